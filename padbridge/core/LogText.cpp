// The rules for outside text on its way to the log. They read a document as a reader of it
// would, without needing it to be well-formed: what is logged never depends on whether, or
// how far, a request could be processed.
#include "padbridge/core/LogText.h"

#include <QRegularExpression>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace kestrelon {

namespace {

bool IsDigit(QChar c) {
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Elements whose value is a card number or track data, by local name, any case. The request
// walk reads CardNumber; replies carry CRN; the rest are what a host or a pin pad might send.
constexpr std::array<const char *, 9> kCardFields = {
    "cardnumber", "crn", "cardnbr", "cardno", "pan", "accountnumber", "primaryaccountnumber",
    "cardnum", "giftcardnumber"};
constexpr std::array<const char *, 6> kTrackFields = {"track1", "track2", "tr1",
                                                      "tr2",    "track",  "trackdata"};

enum class FieldKind { None, Card, Track };

// Called for every tag of every logged document: no allocation.
FieldKind KindOf(QStringView localName) {
    if (localName.size() < 3 || localName.size() > 20)
        return FieldKind::None;
    for (const char *n : kCardFields)
        if (localName.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return FieldKind::Card;
    for (const char *n : kTrackFields)
        if (localName.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return FieldKind::Track;
    return FieldKind::None;
}

bool IsNameChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'-' || c == u'.' || c == u':';
}

qsizetype SkipBlanks(const QString &t, qsizetype i) {
    while (i < t.size() && (t[i] == u' ' || t[i] == u'\t' || t[i] == u'\r' || t[i] == u'\n'))
        ++i;
    return i;
}

// The local part of the name that starts at `i`; `end` is set past the name.
QStringView NameAt(const QString &t, qsizetype i, qsizetype &end) {
    end = i;
    while (end < t.size() && IsNameChar(t[end]))
        ++end;
    QStringView name = QStringView(t).sliced(i, end - i);
    return name.sliced(name.lastIndexOf(u':') + 1);
}

// Where the end tag of an element with this local name starts, at or after `from`; the
// text's end when there is none.
qsizetype EndTagOf(const QString &t, qsizetype from, QStringView local) {
    for (qsizetype at = t.indexOf(QLatin1String("</"), from); at >= 0;
         at = t.indexOf(QLatin1String("</"), at + 2)) {
        qsizetype end;
        const qsizetype nameStart = SkipBlanks(t, at + 2);
        if (NameAt(t, nameStart, end).compare(local, Qt::CaseInsensitive) == 0 &&
            SkipBlanks(t, end) < t.size() && t[SkipBlanks(t, end)] == u'>')
            return at;
    }
    return t.size();
}

// Past markup that is no text of a document (comments, processing instructions, the
// brackets of a CDATA section) starting at `i`: digits on either side of it are one number
// to a reader of the document. `i` itself when none starts there.
qsizetype SkipInvisibleMarkup(const QString &t, qsizetype i) {
    while (i < t.size() && !IsDigit(t[i])) {
        const QStringView rest = QStringView(t).sliced(i);
        qsizetype past = -1;
        if (rest.startsWith(QLatin1String("<!--"))) {
            const qsizetype close = t.indexOf(QLatin1String("-->"), i + 4);
            past = close < 0 ? -1 : close + 3;
        } else if (rest.startsWith(QLatin1String("<?"))) {
            const qsizetype close = t.indexOf(QLatin1String("?>"), i + 2);
            past = close < 0 ? -1 : close + 2;
        } else if (rest.startsWith(QLatin1String("<![CDATA["))) {
            past = i + 9;
        } else if (rest.startsWith(QLatin1String("]]>"))) {
            past = i + 3;
        }
        if (past < 0)
            break;
        i = past;
    }
    return i;
}

// A separator of track data right after a digit (or a digit masked already): the check that
// spares every other line the regular expression.
bool MayHoldTrackData(const QString &t) {
    for (qsizetype i = 1; i < t.size(); ++i) {
        if ((t[i] == u'=' || t[i] == u'^') && (IsDigit(t[i - 1]) || t[i - 1] == u'*'))
            return true;
    }
    return false;
}

// The digits of `content` masked where they stand, whatever stands between them.
void MaskDigitsInPlace(QString &content) {
    QString digits;
    for (QChar c : content)
        if (IsDigit(c))
            digits += c;
    if (digits.isEmpty())
        return;
    const QString masked = MaskedDigits(digits);
    qsizetype k = 0;
    for (QChar &c : content)
        if (IsDigit(c))
            c = masked[k++];
}

// Character references that stand for digits, written as the digits: split by references a
// number would not be seen as one.
QString DecodeDigitReferences(const QString &text) {
    if (!text.contains(QLatin1String("&#")))
        return text;
    static const QRegularExpression ref(QStringLiteral("&#(?:0*(4[89]|5[0-7])|[xX]0*(3[0-9]));"));
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (auto it = ref.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).sliced(copied, m.capturedStart() - copied);
        const int code =
            m.captured(1).isEmpty() ? m.captured(2).toInt(nullptr, 16) : m.captured(1).toInt();
        out += QChar(code);
        copied = m.capturedEnd();
    }
    out += QStringView(text).sliced(copied);
    return out;
}

}  // namespace

bool LuhnValid(QStringView digits) {
    int sum = 0;
    bool twice = false;
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        int d = digits[i].unicode() - '0';
        if (twice && (d *= 2) > 9)
            d -= 9;
        sum += d;
        twice = !twice;
    }
    return !digits.isEmpty() && sum % 10 == 0;
}

QString MaskedDigits(QStringView digits) {
    const qsizetype n = digits.size();
    const qsizetype head = n >= 13 ? 6 : 0;
    const qsizetype tail = n > 4 ? 4 : 0;
    QString out = digits.toString();
    for (qsizetype i = head; i < n - tail; ++i)
        out[i] = u'*';
    return out;
}

QString MaskCardNumbers(const QString &text) {
    QString out = text;
    std::vector<qsizetype> at;  // where the digits of one run stand
    for (qsizetype i = 0; i < out.size();) {
        if (!IsDigit(out[i])) {
            ++i;
            continue;
        }
        at.clear();
        qsizetype end = i;
        qsizetype firstEnd = -1;
        while (true) {
            while (end < out.size() && IsDigit(out[end]))
                at.push_back(end++);
            if (firstEnd < 0)
                firstEnd = end;
            const qsizetype next = SkipInvisibleMarkup(out, end);
            if (next == end || next >= out.size() || !IsDigit(out[next]))
                break;
            end = next;
        }
        const qsizetype n = qsizetype(at.size());
        if (n >= 13 && n <= 19) {
            QString digits;
            for (const qsizetype k : at)
                digits += out[k];
            if (LuhnValid(digits)) {
                const QString masked = MaskedDigits(digits);
                for (qsizetype k = 0; k < n; ++k)
                    out[at[size_t(k)]] = masked[k];
            }
        }
        // On from the end of the first digits only: what looked like markup between them may
        // hold digits of a number of its own (an unclosed "<?" reaches far).
        i = firstEnd;
    }
    // Track 2: ;PAN=YYMM...? and track 1: %BPAN^NAME^YYMM...? with or without sentinels.
    if (MayHoldTrackData(out)) {
        static const QRegularExpression track(
            QStringLiteral("(?:;?[0-9*]{12,19}=[0-9]{4}[0-9]*[?]?)|"
                           "(?:%?[Bb][0-9*]{12,19}\\^[^^\\r\\n<]{0,26}\\^[0-9]{4}[^?\\r\\n<]*[?]?)"));
        out.replace(track, QStringLiteral("[track data not logged]"));
    }
    return out;
}

QString MaskCardFields(const QString &text) {
    QString out = text;
    // A form entry or a key=value text naming a card field: its value up to the next entry.
    for (qsizetype eq = out.indexOf(u'='); eq > 0; eq = out.indexOf(u'=', eq + 1)) {
        qsizetype start = eq;
        while (start > 0 && IsNameChar(out[start - 1]))
            --start;
        const QStringView name = QStringView(out).sliced(start, eq - start);
        const FieldKind kind = KindOf(name.sliced(name.lastIndexOf(u':') + 1));
        if (kind == FieldKind::None)
            continue;
        qsizetype end = eq + 1;
        while (end < out.size() && out[end] != u'&' && !out[end].isSpace() && out[end] != u'<' &&
               out[end] != u'>' && out[end] != u'"' && out[end] != u'\'')
            ++end;
        QString value = out.mid(eq + 1, end - eq - 1);
        if (kind == FieldKind::Track)
            value.fill(u'*');
        else
            MaskDigitsInPlace(value);
        out.replace(eq + 1, value.size(), value);
    }
    if (!out.contains(u'<'))
        return out;
    for (qsizetype at = out.indexOf(u'<'); at >= 0; at = out.indexOf(u'<', at + 1)) {
        const qsizetype nameStart = SkipBlanks(out, at + 1);
        if (nameStart >= out.size())
            break;
        qsizetype nameEnd;
        const QStringView local = NameAt(out, nameStart, nameEnd);
        const FieldKind kind = local.isEmpty() ? FieldKind::None : KindOf(local);
        if (kind == FieldKind::None)
            continue;
        const QString name = local.toString();
        const qsizetype close = out.indexOf(u'>', nameEnd);
        // A start tag that never closes: everything after its name is taken as its value.
        const qsizetype start = close < 0 ? nameEnd : close + 1;
        if (close > 0 && out[close - 1] == u'/')
            continue;
        const qsizetype end = EndTagOf(out, start, name);
        QString value = out.mid(start, end - start);
        if (kind == FieldKind::Track && !value.trimmed().isEmpty())
            value = QStringLiteral("[track data not logged]");
        else
            MaskDigitsInPlace(value);
        out.replace(start, end - start, value);
        at = start + value.size() - 1;
    }
    return out;
}

QString EscapeControls(const QString &text) {
    qsizetype i = 0;
    const auto special = [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029;
    };
    while (i < text.size() && !special(text[i]))
        ++i;
    if (i == text.size())
        return text;
    QString out = text.left(i);
    out.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!special(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += c.unicode() < 0x100
                       ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                       : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QString WithoutSignatureObjects(const QString &reply) {
    static const QLatin1String open("<SigObject>");
    static const QLatin1String close("</SigObject>");
    qsizetype at = reply.indexOf(open);
    if (at < 0)
        return reply;
    QString out;
    qsizetype copied = 0;
    while (at >= 0) {
        const qsizetype start = at + open.size();
        const qsizetype end = reply.indexOf(close, start);
        if (end < 0)
            break;
        out += QStringView(reply).sliced(copied, start - copied);
        if (end > start)  // an empty object hides nothing
            out += QStringLiteral("[%1 bytes of base64 not logged]").arg(end - start);
        copied = end;
        at = reply.indexOf(open, end + close.size());
    }
    out += QStringView(reply).sliced(copied);
    return out;
}

QString CutForLog(const QString &text) {
    if (text.size() <= kMaxLoggedBody / 4)
        return text;  // no UTF-8 form of it can be longer
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= kMaxLoggedBody)
        return text;
    qsizetype cut = kMaxLoggedBody;
    // Not inside a character, nor inside a run of digits: half a card number would no longer
    // be seen as one by the masking that follows.
    while (cut > 0 && ((uchar(utf8[cut]) & 0xC0) == 0x80 ||
                       (std::isdigit(uchar(utf8[cut])) && std::isdigit(uchar(utf8[cut - 1])))))
        --cut;
    return QString::fromUtf8(utf8.left(cut)) +
           QStringLiteral(" ... [%1 bytes not logged]").arg(utf8.size() - cut);
}

QString LoggableRequest(const QString &text) {
    // The log itself masks Luhn-valid numbers and escapes control characters in every line.
    return CutForLog(MaskCardFields(DecodeDigitReferences(text)));
}

QString LoggableReply(const QString &reply) {
    return LoggableRequest(WithoutSignatureObjects(reply));
}

}  // namespace kestrelon
