/*
 * Exercises fixed-width field helpers and a fair mutex with tables of inputs and expected results.
 * Invoice fields are checked character by character, with Raw making NUL terminators visible.
 * Receipt lines, the signature id and the amount are checked by the strings their shaping
 * functions produce. The mutex test checks that blocked threads get the lock in the order they
 * queued.
 */
#include "padbridge/core/EditMasks.h"
#include "padbridge/core/FairMutex.h"
#include "padbridge/core/InvoiceData.h"
#include "padbridge/core/ReceiptInfo.h"
#include "tests/fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace kestrelon;

namespace {

// Copies a field's chars into a string with each NUL shown as '|', so the terminator and whatever
// lies past it can be compared. Any type with a chars sequence of QChar fits.
QString Raw(const auto &field) {
    QString s;
    for (QChar c : field.chars)
        s += c == QChar(0) ? QChar('|') : c;
    return s;
}

}  // namespace

TEST(InvoiceData, ShorterValueEndsInNulAndKeepsTheRestOfTheField) {
    TInvoiceData inv;
    inv.Clear();
    EXPECT_EQ(Raw(inv.Batch), "00000");
    EXPECT_EQ(Raw(inv.Amount), "00000000.00|");
    EXPECT_EQ(Raw(inv.Authorization), "          ");

    // Each case stores two values in the five-character Location field. A shorter second value is
    // written with a NUL after it, and the older characters behind it stay: ABCDE then XY gives
    // XY|DE, and Read stops at the NUL, giving XY. A full-width value gets no NUL.
    struct Case {
        QString first, second, raw, read;
    } cases[] = {
        {"ABCDE", "XY", "XY|DE", "XY"},
        {"ABCDE", "", "|BCDE", ""},
        {"AB", "WXYZV", "WXYZV", "WXYZV"},
        {"AB", "TOO LONG FOR IT", "TOO L", "TOO L"},  // a longer value is cut to the field
    };
    for (const Case &c : cases) {
        TInvoiceData d;
        d.Clear();
        d.Location.Store(c.first);
        d.Location.Store(c.second);
        EXPECT_EQ(Raw(d.Location), c.raw)
            << c.first.toStdString() << " then " << c.second.toStdString();
        EXPECT_EQ(d.Location.Read(), c.read);
    }
}

TEST(ReceiptInfo, ClearAndAddLines) {
    TReceiptInfo info;
    info.Title = "x";
    info.LineCount = 4;
    // Each line becomes a '0' flag followed by 40 spaces.
    ClearReceiptLines(info);
    EXPECT_TRUE(info.Title.isEmpty());
    EXPECT_EQ(info.LineCount, 0);
    for (const QString &line : info.Lines)
        EXPECT_EQ(line, "0" + QString(40, ' '));

    // Line numbers start at 1, so 1 writes Lines[0]. The text follows the flag character and is
    // padded with spaces or cut to 40; 10 is out of range.
    AddReceiptLine(info.Lines, 1, "TOTAL", '1');
    EXPECT_EQ(info.Lines[0], "1TOTAL" + QString(35, ' '));
    AddReceiptLine(info.Lines, 9, QString(50, 'x'), '0');
    EXPECT_EQ(info.Lines[8], "0" + QString(40, 'x'));
    AddReceiptLine(info.Lines, 2, "", '3');
    EXPECT_EQ(info.Lines[1], "3" + QString(40, ' '));
    EXPECT_EQ(info.LineCount, 0);  // the caller keeps the count
    EXPECT_THROW(AddReceiptLine(info.Lines, 10, "x", '0'), std::out_of_range);
}

// The id comes back eight characters wide and upper case. Every character that is not a letter or
// digit becomes a space, and a leading digit is blanked, so ../../x keeps only X and no separator
// or dot remains.
TEST(EditMasks, SignatureIdIsShapedSoItCanNeverLeaveItsFolder) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"A000001", "A000001 "},
        {"a1b2", "A1B2    "},
        {"../../x", "      X "},
        {"A/B", "A B     "},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGH"},
        {"1ABC", " ABC    "},  // the first position takes a letter only
        {"", "        "},
        {"Ab\\c.d", "AB C D  "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShapeSignatureId(c.in), c.out) << c.in;
}

// Amounts become a right-aligned 10-character field with two decimals: 12.5 gives five spaces then
// 12.50. Input already in that shape is kept, including an all-blank one.
TEST(EditMasks, AmountKeepsItsValue) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"   1234.50", "   1234.50"},  // the field's own shape is kept as it is
        {"0001234.50", "0001234.50"}, {"       .  ", "       .  "},
        {"1234.50", "   1234.50"},    {"00000000.00", "0000000.00"},
        {"12.5", "     12.50"},       {"125", "    125.00"},
        {"-25.00", "    -25.00"},     {".5", "      0.50"},
        {"1.230", "      1.23"},      {"", "       .  "},
        {"9999999.99", "9999999.99"},
    };
    for (const auto &c : cases) {
        QString out;
        ASSERT_TRUE(ShapeAmount(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    // A rejected amount returns false and leaves out as it was. Rejected here are letters, commas,
    // a third decimal, eight whole digits and a lone sign or point.
    for (const char *bad : {"abc", "12,34", "1.234", "12345678.00", "1-2", "-", "."}) {
        QString out = "unchanged";
        EXPECT_FALSE(ShapeAmount(bad, out)) << bad;
        EXPECT_EQ(out, "unchanged");
    }
}

// The main thread holds the lock twice. Each waiter starts only after Queued reaches i + 2, so the
// five block in order 0 to 4, and the push order shows the order in which the lock was granted.
TEST(FairRecursiveMutex, GrantedInArrivalOrderAndReentrant) {
    kestrelon::FairRecursiveMutex m;
    std::vector<int> order;
    std::mutex orderMutex;
    m.lock();
    m.lock();  // the holder may take it again
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            std::lock_guard lock(m);
            std::lock_guard o(orderMutex);
            order.push_back(i);
        });
        // Each waiter is in the queue before the next one starts.
        ASSERT_TRUE(kestrelon::test::WaitFor([&] { return m.Queued() == uint64_t(i) + 2; }));
    }
    // The first unlock leaves the lock held once; only the second lets the first waiter in.
    m.unlock();
    m.unlock();
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
}
