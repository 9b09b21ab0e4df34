// Interpreting the payment server's answer lines: masking, tag elements, receipts, approval.
#include "padbridge/core/Answers.h"
#include "padbridge/core/MainForm.h"
#include "tests/fixtures/QtPrinters.h"

#include <gtest/gtest.h>

using namespace kestrelon;

namespace {

// The tag list ReadAnswer checks line tags against; the SP case shows a tag counts when it is any
// piece of this text.
const QString kTags = QString::fromLatin1(kTenderTags);
const QString kEsc = QString(QChar(27));

// Everything one reading gives back: the fragment, the lines after ReadAnswer has masked them in
// place, the approval, how often the signature callback ran, and the texts passed to the display
// callback.
struct Read {
    QString fragment;
    QStringList lines;
    bool approved;
    int signatures;
    QStringList shown;
};

// Takes the lines by value, so the caller's list is kept and the masked copy can be returned; the
// two callbacks count signatures and collect the displayed texts.
Read ReadLines(QStringList lines, bool gift = false, const QString &tags = kTags) {
    int signatures = 0;
    QStringList shown;
    const AnswerReading r = ReadAnswer(
        lines, gift, tags, [&] { ++signatures; }, [&](const QString &s) { shown << s; });
    return {r.fragment, lines, r.approved, signatures, shown};
}

}  // namespace

TEST(Answers, FragmentsByLine) {
    // In the receipts case an RCT line opens a receipt, receipt lines are trimmed and lose control
    // characters such as \x01, and the ESC line closes one receipt and opens the next; TRM:T1,
    // read after that, lands inside the open receipt. An answer with no receipt still ends in an
    // empty <Receipt></Receipt>.
    const struct {
        const char *name;
        QStringList lines;
        bool gift;
        QString fragment;
    } cases[] = {
        {"empty answer", {}, false, "<Receipt></Receipt>"},
        {"approved with tags",
         {"", "DSP:APPROVED", "AUT:123456", "XYZ:not a tag", "INV:000120004567"},
         false,
         "<DSP>APPROVED</DSP><AUT>123456</AUT><INV>000120004567</INV><Receipt></Receipt>"},
        {"a tag is any piece of the tag list",
         {"SP:SIGNATURE CAPTURED"},
         false,
         "<SP>SIGNATURE CAPTURED</SP><Receipt></Receipt>"},
        {"colon too early", {"D:x", ":DSP"}, false, "<Receipt></Receipt>"},
        {"value kept as is but escaped",
         {"DSP: A&B <ok> "},
         false,
         "<DSP> A&amp;B &lt;ok&gt; </DSP><Receipt></Receipt>"},
        {"RES loses its first brackets",
         {"RES:[00] APPROVED", "RES:[[1]] x"},
         false,
         "<RES>00 APPROVED</RES><RES>[1] x</RES><Receipt></Receipt>"},
        {"bank card number is masked and gives no element",
         {"CRN:4111111111111111"},
         false,
         "<Receipt></Receipt>"},
        {"gift card number stays",
         {"CRN:6035710000000001"},
         true,
         "<CRN>6035710000000001</CRN><Receipt></Receipt>"},
        {"receipts",
         {"", "DSP:APPROVED", "AUT:1", "RCT", "  MERCHANT COPY  ", "TOTAL:  1.00", kEsc,
          "CUSTOMER\x01", "SGN", "TRM:T1"},
         false,
         "<DSP>APPROVED</DSP><AUT>1</AUT><Receipt><RcptLine>MERCHANT COPY</RcptLine>"
         "<RcptLine>TOTAL:  1.00</RcptLine></Receipt><Receipt><RcptLine>CUSTOMER</RcptLine>"
         "<TRM>T1</TRM></Receipt>"},
        {"second receipt section after a signature",
         {"RCT", "a", "SGN", "RCT", "b"},
         false,
         "<Receipt><RcptLine>a</RcptLine></Receipt><Receipt><RcptLine>b</RcptLine></Receipt>"},
        {"receipt never closed",
         {"RCT", "line"},
         false,
         "<Receipt><RcptLine>line</RcptLine></Receipt>"},
        {"no tag list yet", {"DSP:APPROVED"}, false, "<Receipt></Receipt>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last case reads with an empty tag list, and then no tag element is built.
        const QString tags = QString(c.name) == "no tag list yet" ? QString() : kTags;
        EXPECT_EQ(ReadLines(c.lines, c.gift, tags).fragment, c.fragment);
    }
}

TEST(Answers, MaskingInTheLinesThemselves) {
    // A full CRN or TR2 value becomes one star with a space in front of the line, "Card Number:
    // 4111" is rewritten with two spaces before the colon and stars, and already masked or
    // card-free lines keep their text.
    const Read r = ReadLines({"CRN:4111111111111111", "CRN:************1111", "TR2:;4111=29?",
                              "Card Number: 4111", "Card Number  : ****", "DSP:APPROVED"});
    EXPECT_EQ(r.lines, QStringList({" CRN:*", "CRN:************1111", " TR2:*",
                                    "Card Number  : ****", "Card Number  : ****", "DSP:APPROVED"}));
    // A gift item keeps its card line and tries no other rule on it.
    EXPECT_EQ(ReadLines({"CRN:6035 Card Number"}, true).lines,
              QStringList({"CRN:6035 Card Number"}));
}

TEST(Answers, ApprovalSignatureAndDisplay) {
    // DSP:DECLINED leaves the answer unapproved and sends DECLINED to the display; both the lone
    // SGN and the one inside "x SGN y" run the signature callback, and DSP:APPROVED found inside a
    // longer line still approves.
    const Read r = ReadLines({"DSP:DECLINED", "SGN", "x SGN y"});
    EXPECT_FALSE(r.approved);
    EXPECT_EQ(r.signatures, 2);
    EXPECT_EQ(r.shown, QStringList({"DECLINED"}));
    EXPECT_TRUE(ReadLines({"x DSP:APPROVED"}).approved);
    // Reading twice gives the same fragment: the masking is already done.
    QStringList lines = {"CRN:4111111111111111", "DSP:APPROVED", "RCT", "a", "SGN"};
    // Empty callbacks are passed; the second reading sees lines the first has already masked, so
    // the two fragments must match.
    const AnswerReading first = ReadAnswer(lines, false, kTags, {}, {});
    const AnswerReading second = ReadAnswer(lines, false, kTags, {}, {});
    EXPECT_EQ(first.fragment, second.fragment);
}
