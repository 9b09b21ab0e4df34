/*
 * Checks the fixed-width text records exchanged with the payment terminal and the helpers that
 * fill them: the amount text, zero filling, the invoice reference and amount parsing. The records
 * themselves are compared byte for byte, including the transaction code chosen from the card, the
 * amount's sign and the debit settings. A last test checks that the loggable form of a record
 * masks the card number. Amounts are Amount4 values in ten-thousandths, so 1250000 is 125.00.
 */
#include "padbridge/core/Records.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace kestrelon;

namespace {

// Returns n blanks, the filler between fixed-width fields in the expected records.
QByteArray Sp(int n) {
    return QByteArray(n, ' ');
}

// Fixed time for the records' date and time fields, which appear below as "013126" (month, day,
// year) and "090507" (hours, minutes, seconds).
const QDateTime kNow(QDate(2026, 1, 31), QTime(9, 5, 7));

}  // namespace

// Amount text is right-aligned in 10 characters with two decimals, rounded half up: 50 (0.0050)
// gives 0.01, 5 (0.0005) gives 0.00, 12345 (1.2345) gives 1.23. Eleven digits give 11 characters
// here; the record builder cuts them (see the huge amount below).
TEST(Records, AmountTextAndZeroFill) {
    const struct {
        Amount4 amount;
        const char *text;
    } amounts[] = {
        {1250000, "    125.00"},     {0, "      0.00"},
        {-1250000, "   -125.00"},    {5, "      0.00"},
        {50, "      0.01"},          {12345, "      1.23"},
        {99999999900, "9999999.99"}, {100000000000, "10000000.00"},  // cut by the caller
    };
    for (const auto &c : amounts)
        EXPECT_EQ(AmountText(c.amount), c.text) << c.amount;

    // ZeroFill trims blanks, then pads with zeros on the left to the width. Longer text is kept
    // whole, and empty text becomes all zeros.
    EXPECT_EQ(ZeroFill(" 12 ", 5), "00012");
    EXPECT_EQ(ZeroFill("123456", 5), "123456");
    EXPECT_EQ(ZeroFill("", 3), "000");
    // InvoiceRef is the batch zero-filled to 5 followed by the invoice number zero-filled to 7:
    // "12" and "4567" give "00012" + "0004567", 12 characters.
    TInvoiceData inv;
    inv.Clear();
    EXPECT_EQ(InvoiceRef(inv), "000000000000");
    inv.Batch.Store("12");
    inv.InvoiceNumber.Store("4567");
    EXPECT_EQ(InvoiceRef(inv), "000120004567");
}

// ParseAmount drops comma separators and accepts leading blanks and zeros. Decimals past four are
// rounded: 12.34567 becomes 123456.7, then 123457. Blank text and a lone dot parse as zero.
// Letters, a second dot or an inner blank fail.
TEST(Records, ParseAmount) {
    const struct {
        const char *text;
        bool ok;
        Amount4 value;
    } cases[] = {
        {"   1234.50", true, 12345000},
        {"1,234.50", true, 12345000},
        {"0000125.00", true, 1250000},
        {"    -25.00", true, -250000},
        {"12.34567", true, 123457},
        {"       .  ", true, 0},
        {"", true, 0},
        {"abc", false, 0},
        {"1.2.3", false, 0},
        {"12 34", false, 0},
    };
    for (const auto &c : cases) {
        // Preset to -1 so that a success which never writes the value shows up; on failure the
        // value is not checked.
        Amount4 v = -1;
        EXPECT_EQ(ParseAmount(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The 458-byte bank card request: a 2-character transaction code, then the card (40 from offset
// 3), the expiry (4 from offset 43), the amount text (10 from offset 47), the 12-character invoice
// reference, and the terminal padded to 12. Further on come the date and time from kNow, and the
// record ends with "~~".
TEST(Records, BankCardRecordByteForByte) {
    const QByteArray r =
        SetExtendedRequest("000120004567", 1250000, "", "", "T1", false, false, kNow);
    const QByteArray expected = "008" + Sp(40) + Sp(4) + "    125.00" + "000120004567" + "T1" +
                                Sp(10) + Sp(76) + "0.0" + Sp(7) + "0.0" + Sp(7) + " " + "013126" +
                                "0000000.00" + Sp(27) + "090507" + QByteArray(13, '0') + Sp(25) +
                                QByteArray(24, '0') + "0.0" + Sp(7) + Sp(89) + "01" + Sp(66) + "~~";
    EXPECT_EQ(expected.size(), 458);
    EXPECT_EQ(r, expected);
}

// The code's first character is "4" for a negative amount and "0" otherwise. "G" is the second
// character only when no card number is given and debit cards are on, and then only if the amount
// is not negative or debit returns are allowed. For example, "", true, -1, false gives "40".
TEST(Records, TransactionCodes) {
    const struct {
        const char *card;
        bool debitCards;
        Amount4 amount;
        bool debitReturns;
        const char *code;
    } cases[] = {
        {"4111", false, 1, false, "00"}, {"4111", true, 1, true, "00"},
        {"4111", true, -1, true, "40"},  {"", false, 1, true, "00"},
        {"", false, -1, true, "40"},     {"", true, 0, false, "0G"},
        {"", true, -1, true, "4G"},      {"", true, -1, false, "40"},
        {"key", true, 1, true, "00"},
    };
    for (const auto &c : cases) {
        const QByteArray r = SetExtendedRequest("000000000000", c.amount * 1250000, c.card, "", "",
                                                c.debitCards, c.debitReturns, kNow);
        EXPECT_EQ(r.left(2), c.code) << c.card << c.debitCards << c.amount << c.debitReturns;
        // The amount field holds the value without its sign: -125.00 still shows as "    125.00",
        // and the sign is carried only by the code.
        EXPECT_EQ(r.mid(47, 10), c.amount == 0 ? "      0.00" : "    125.00");
    }
    // The expiry keeps four characters; a huge amount keeps the start of its text.
    const QByteArray r =
        SetExtendedRequest("1", 100000000000, "4111111111111111", "12/25", "T", false, false, kNow);
    EXPECT_EQ(r.mid(43, 4), "12/2");
    EXPECT_EQ(r.mid(47, 10), "10000000.0");
    EXPECT_EQ(r.size(), 458);
}

// The terminal ID is padded or cut to 12 characters at the end of each record;
// "TERMINAL-ID-TOO-LONG" keeps "TERMINAL-ID-". The swipe record is 81 bytes whatever its text.
TEST(Records, FixedRecordsByteForByte) {
    EXPECT_EQ(SetStatusrequest("T1"),
              "XO1"
              "32010" +
                  Sp(61) + "T1" + Sp(10));
    EXPECT_EQ(SetCloseBatchrequest("T1"), "TS1" + Sp(66) + "T1" + Sp(10));
    EXPECT_EQ(SetCloseBatchrequest("TERMINAL-ID-TOO-LONG").mid(69), "TERMINAL-ID-");
    EXPECT_EQ(SetSwipeRequest("SK1", "1", "", "T1"),
              "SK11" + Sp(15) + Sp(16) + Sp(34) + "T1" + Sp(10));
    EXPECT_EQ(SetSwipeRequest("SM1", "Thank You", "", "").size(), 81);
    EXPECT_EQ(SetSignrequest("T1"),
              "SG160 0030" + Sp(37) + "0000001.00" + Sp(12) + "T1" + Sp(10) + "E" + Sp(550));
}

// The gift record is 272 bytes and ends in CR LF. The amount 250000 (25.00) is left-aligned in 13
// characters at offset 83, and a zero amount shows as "0.00".
TEST(Records, GiftRecordByteForByte) {
    const QByteArray r = GiftRecord("83", "6035710000000001", 250000, "T1");
    EXPECT_EQ(r,
              "834"
              "6035710000000001" +
                  Sp(64) + "25.00" + Sp(8) + Sp(17) + "T1" + Sp(10) + Sp(141) + "0000\r\n");
    EXPECT_EQ(r.size(), 272);
    EXPECT_EQ(GiftRecord("D3", "", 0, "").mid(83, 13), "0.00" + Sp(9));
}

// The display record stays 490 bytes. Text is stored as single bytes: "é" becomes the one byte
// 0xE9, and "✓", outside that set, becomes "?". Title and status each fill 40 bytes. Each of the 9
// lines is a type character plus 40 characters of text, so the 7 unused lines are "0" and blanks.
TEST(Records, ReceiptDisplayRecordKeepsItsWidthWithAnyText) {
    TReceiptInfo info;
    ClearReceiptLines(info);
    info.Clear = true;
    info.Title = "Café";
    info.Status = "Paid ✓";  // outside the single-byte set
    AddReceiptLine(info.Lines, 1, "TOTAL", '1');
    AddReceiptLine(info.Lines, 2, "line", '0');
    const QByteArray r = SetReceiptDspRequest(info, "T1");
    ASSERT_EQ(r.size(), 490);
    QByteArray blankLine = "0" + Sp(40);
    EXPECT_EQ(r, "RD1E1" + Sp(16) + "TRANINFO" + QByteArray("Caf\xE9") + Sp(36) + "T1" + Sp(10) +
                     "Paid ?" + Sp(34) + "1TOTAL" + Sp(35) + "0line" + Sp(36) +
                     blankLine.repeated(7));
}

// Card digits 1-12 in the card field (offsets 3-18) become "*", and the last four stay visible.
// All other bytes match the record, and a record with no card number logs unchanged.
TEST(Records, LoggedBankCardRecordShowsAtMostTheLastFourDigits) {
    const QByteArray r =
        SetExtendedRequest("1", 1250000, "4111111111111111", "1229", "T1", false, false, kNow);
    const QString logged = LoggableRecord(r);
    EXPECT_FALSE(logged.contains("4111111111111111"));
    EXPECT_EQ(logged.mid(3, 16), "************1111");
    EXPECT_EQ(logged.mid(19), QString::fromLatin1(r.mid(19)));  // the rest unchanged
    EXPECT_EQ(LoggableRecord(SetStatusrequest("T1")), QString::fromLatin1(SetStatusrequest("T1")));
}
