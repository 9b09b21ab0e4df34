/*
 * Builds the fixed-width byte records for the payment server and parses request amounts. Each
 * builder starts from a blank record of its exact length and writes fields at fixed offsets
 * through Put, which cuts a value to its width, so later fields never move. QString values pass
 * through ToRecordText, one byte per character. Amounts are Amount4 values in ten-thousandths,
 * read by ParseAmount and formatted by AmountText.
 */
#include "padbridge/core/Records.h"

#include "padbridge/core/Replies.h"

#include <cstdlib>

namespace kestrelon {

namespace {

// Writes `value` left-justified at `offset`, cut to `width`; the rest stays as it is
// (records start all blanks).
void Put(QByteArray &record, int offset, int width, const QByteArray &value) {
    // A shorter value leaves the rest of the field blank; a longer one is cut, so "ABCDEFG" in a
    // width of 4 writes ABCD.
    const int n = int(std::min<qsizetype>(value.size(), width));
    for (int i = 0; i < n; ++i)
        record[offset + i] = value[i];
}

void Put(QByteArray &record, int offset, int width, const QString &value) {
    Put(record, offset, width, ToRecordText(value));
}

QByteArray Blank(int length) {
    return QByteArray(length, ' ');
}

}  // namespace

QByteArray ToRecordText(const QString &text) {
    QByteArray out;
    out.reserve(text.size());
    // toUcs4 turns a surrogate pair into one code point, so a character outside the BMP becomes
    // one '?' byte, like anything above 0xFF.
    for (const char32_t cp : text.toUcs4()) {
        // A control byte from a request would end the record early (CR LF) or be read as
        // the server's own framing: it becomes a blank, so every field keeps its width.
        if (cp < 0x20 || cp == 0x7F)
            out += ' ';
        else
            out += cp <= 0xFF ? char(cp) : '?';
    }
    return out;
}

// 123456 means 12.3456, which rounds to 1235 cents and gives "     12.35". -49 rounds to zero
// cents and prints unsigned as "0.00".
QByteArray AmountText(Amount4 amount) {
    const bool negative = amount < 0;
    // Two decimals, rounded half away from zero like the value's own formatting.
    const uint64_t magnitude = negative ? uint64_t(-(amount + 1)) + 1 : uint64_t(amount);
    const uint64_t cents = (magnitude + 50) / 100;
    QByteArray text = QByteArray::number(qulonglong(cents / 100)) + '.' +
                      QByteArray::number(qulonglong(cents % 100)).rightJustified(2, '0');
    if (negative && cents != 0)
        text.prepend('-');
    return text.rightJustified(10, ' ');
}

QString ZeroFill(const QString &text, int width) {
    QString out = TrimControl(text);
    if (out.size() < width)
        out = QString(width - out.size(), '0') + out;
    return out;
}

QString InvoiceRef(const TInvoiceData &invoice) {
    // Batch 12 and invoice 345 give "00012" + "0000345" = "000120000345". A longer part is kept
    // whole, so the result can exceed 12 characters.
    return ZeroFill(invoice.Batch.Read(), 5) + ZeroFill(invoice.InvoiceNumber.Read(), 7);
}

bool ParseAmount(const QString &text, Amount4 &out) {
    QString t = text;
    t.remove(',');
    t = t.trimmed();
    // Empty text and a lone dot count as zero, while a lone sign has no digits and fails.
    if (t.isEmpty() || t == QLatin1String(".")) {
        out = 0;
        return true;
    }
    qsizetype i = 0;
    bool negative = false;
    if (t[0] == '-' || t[0] == '+') {
        negative = t[0] == '-';
        ++i;
    }
    int64_t units = 0;
    int digits = 0;
    for (; i < t.size() && t[i].isDigit(); ++i, ++digits) {
        // The check runs before each new digit, so the whole part stays near 10^12 at most and
        // units * 10000 cannot overflow.
        if (units > 100000000000LL)
            return false;  // far beyond any amount the records hold
        units = units * 10 + (t[i].unicode() - '0');
    }
    int64_t fraction = 0;  // in 1/10000, rounded to the nearest
    if (i < t.size() && t[i] == '.') {
        ++i;
        // Fraction digits fill 1000, 100, 10 and 1 ten-thousandths. "1234.56789" gives 5678, the
        // next digit 9 rounds it to 5679, and the value is 12345679.
        int64_t scale = 1000;
        int64_t rest = 0;
        for (; i < t.size() && t[i].isDigit(); ++i, ++digits) {
            const int d = t[i].unicode() - '0';
            if (scale > 0) {
                fraction += d * scale;
                scale /= 10;
            } else if (rest == 0) {
                rest = d;  // only the first digit past the fourth decides the rounding
                if (d >= 5)
                    ++fraction;
            }
        }
    }
    if (i != t.size() || digits == 0)
        return false;
    const int64_t value = units * 10000 + fraction;
    out = negative ? -value : value;
    return true;
}

QByteArray SetExtendedRequest(const QString &invoiceRef, Amount4 amount, const QString &cardNumber,
                              const QString &expiry, const QString &terminalId, bool debitCards,
                              bool debitReturns, const QDateTime &now) {
    QByteArray r = Blank(458);
    const bool negative = amount < 0;
    QByteArray code;
    // The code's first character carries the sign (4 if negative, otherwise 0), and the amount
    // field holds the magnitude. The G forms are used only with no card number and debitCards set,
    // and a negative amount gets 4G only with debitReturns.
    if (!cardNumber.isEmpty() || !debitCards)
        code = negative ? "40" : "00";
    else if (!negative)
        code = "0G";
    else
        code = debitReturns ? "4G" : "40";
    Put(r, 0, 2, code);
    // LoggableRecord tests this '8' together with the length 458 to find the card number field.
    Put(r, 2, 1, QByteArray("8"));
    Put(r, 3, 40, cardNumber);
    Put(r, 43, 4, expiry);
    Put(r, 47, 10, AmountText(negative ? -amount : amount));  // a longer text keeps its start
    Put(r, 57, 12, invoiceRef);
    Put(r, 69, 12, terminalId);
    Put(r, 157, 10, QByteArray("0.0"));
    Put(r, 167, 10, QByteArray("0.0"));
    // One clock reading for both fields.
    const QString stamp = now.toString(QStringLiteral("MMddyy HH:mm:ss"));
    Put(r, 178, 6, stamp.left(6));
    Put(r, 184, 10, QByteArray("0000000.00"));
    // The stamp has the date in its first six characters and HH, mm and ss at 7, 10 and 13; this
    // field joins them as HHmmss.
    Put(r, 221, 6, stamp.mid(7, 2) + stamp.mid(10, 2) + stamp.mid(13, 2));
    Put(r, 227, 13, QByteArray(13, '0'));
    Put(r, 265, 24, QByteArray(24, '0'));
    Put(r, 289, 10, QByteArray("0.0"));
    Put(r, 388, 2, QByteArray("01"));
    Put(r, 456, 2, QByteArray("~~"));
    return r;
}

QByteArray SetSwipeRequest(const QString &code, const QString &first, const QString &second,
                           const QString &terminalId) {
    QByteArray r = Blank(81);
    Put(r, 0, 3, code);
    Put(r, 3, 16, first);
    Put(r, 19, 16, second);
    // Every record here puts the terminal id at offset 69, width 12, except GiftRecord, which puts
    // it at 113.
    Put(r, 69, 12, terminalId);
    return r;
}

QByteArray SetSignrequest(const QString &terminalId) {
    QByteArray r = Blank(632);
    Put(r, 0, 3, QByteArray("SG1"));
    Put(r, 3, 3, QByteArray("60 "));
    Put(r, 6, 4, QByteArray("0030"));
    Put(r, 47, 10, QByteArray("0000001.00"));
    Put(r, 69, 12, terminalId);
    Put(r, 81, 1, QByteArray("E"));
    return r;
}

QByteArray GiftRecord(const QString &code, const QString &cardNumber, Amount4 amount,
                      const QString &terminalId) {
    QByteArray r = Blank(272);
    Put(r, 0, 2, code);
    Put(r, 2, 1, QByteArray("4"));
    Put(r, 3, 80, cardNumber);
    // The gift amount keeps its sign but not the left padding, so -50000 is written as "-5.00".
    Put(r, 83, 13, AmountText(amount).trimmed());
    Put(r, 113, 12, terminalId);
    Put(r, 266, 4, QByteArray("0000"));
    // Unlike the other records built here, this one ends in CR LF.
    r[270] = '\r';
    r[271] = '\n';
    return r;
}

QByteArray SetStatusrequest(const QString &terminalId) {
    QByteArray r = Blank(81);
    Put(r, 0, 3, QByteArray("XO1"));
    Put(r, 3, 5, QByteArray("32010"));
    Put(r, 69, 12, terminalId);
    return r;
}

QByteArray SetCloseBatchrequest(const QString &terminalId) {
    QByteArray r = Blank(81);
    Put(r, 0, 3, QByteArray("TS1"));
    Put(r, 69, 12, terminalId);
    return r;
}

QByteArray SetReceiptDspRequest(const TReceiptInfo &info, const QString &terminalId) {
    // 490 = 121 + 9 × 41: the header fields end at 121, and each line takes 41 bytes, as
    // AddReceiptLine lays them out.
    QByteArray r = Blank(490);
    Put(r, 0, 4, QByteArray("RD1E"));
    Put(r, 4, 1, QByteArray(info.Clear ? "1" : "0"));
    Put(r, 21, 8, QByteArray("TRANINFO"));
    Put(r, 29, 40, info.Title);
    Put(r, 69, 12, terminalId);
    Put(r, 81, 40, info.Status);
    for (int i = 0; i < 9; ++i)
        Put(r, 121 + 41 * i, 41, info.Lines[size_t(i)]);
    return r;
}

QString LoggableRecord(const QByteArray &record) {
    QByteArray shown = record;
    if (record.size() == 458 && record[2] == '8') {
        // Only the last four digits of the card number field may show.
        QByteArray field = record.mid(3, 40);
        int digitsKept = 0;
        // Scanning from the end, blanks are skipped, the last four digits stay and everything else
        // becomes '*'. "4111111111111111" shows as "************1111", and a separator among the
        // last digits is starred without counting.
        for (qsizetype i = field.size() - 1; i >= 0; --i) {
            if (field[i] == ' ')
                continue;
            const bool digit = field[i] >= '0' && field[i] <= '9';
            if (digit && digitsKept < 4)
                ++digitsKept;
            else
                field[i] = '*';
        }
        shown.replace(3, 40, field);
    }
    return QString::fromLatin1(shown);
}

}  // namespace kestrelon
