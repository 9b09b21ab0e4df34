// What of outside text may reach the log: card numbers however they are spelt, track data,
// signature images, control characters and long bodies.
#include "padbridge/core/ActivityLog.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/LogText.h"
#include "tests/fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrelon;
using kestrelon::test::ReadFileText;
using kestrelon::test::TempDir;

namespace {

const QString kGift = QStringLiteral("6035710000000001");  // fails the Luhn check
const QString kVisa = QStringLiteral("4532019876543215");

// The digits between the first 6 and the last 4: what must never reach the log.
QString Middle(const QString &number) {
    // For a 16-digit number this is the six digits after the first six, e.g. "987654" for kVisa;
    // masked output keeps those positions as '*', so finding them in the log means a number
    // leaked.
    return number.mid(6, number.size() - 10);
}

// Spells each digit as an XML character reference, decimal or hex, e.g. '6' (code 54) as "&#54;"
// or "&#x36;", so the text holds no plain digits and masking must resolve references first.
QString References(const QString &digits, bool hex) {
    QString out;
    for (QChar c : digits)
        out += hex ? QStringLiteral("&#x%1;").arg(c.unicode(), 0, 16)
                   : QStringLiteral("&#%1;").arg(c.unicode());
    return out;
}

// A request's text as the log file receives it.
QString Logged(const QString &request) {
    // Goes through LoggableRequest and then LineText, the same path a request takes to the file,
    // so the checks see masking and escaping together.
    return ActivityLog::LineText(LoggableRequest(request));
}

// kGift fails the Luhn check, so it can only be caught by the field or track it sits in; the kVisa
// cases show a Luhn-valid number is caught wherever it stands, even split by a comment, CDATA or
// references.
TEST(LogText, CardNumbersNeverReachTheLogHoweverTheyAreSpelt) {
    const QString g = kGift;
    const QString v = kVisa;
    const struct {
        QString in;
        QString number;
    } cases[] = {
        // Card fields, by meaning: any spelling of the tag, any number.
        {"<CardNumber>" + g + "</CardNumber>", g},
        {"<CardNumber >" + g + "</CardNumber>", g},
        {"<CardNumber\r\n>" + g + "</CardNumber\t>", g},
        {"<k:CardNumber xmlns:k=\"urn:k\">" + g + "</k:CardNumber>", g},
        {"<cardnumber>" + g + "</cardnumber>", g},
        {"<CardNumber a=\"1\">" + g + "</CardNumber>", g},
        {"<CardNumber><!-- keyed -->" + g + "</CardNumber>", g},
        {"<CardNumber><![CDATA[" + g + "]]></CardNumber>", g},
        {"<CardNumber>" + References(g, false) + "</CardNumber>", g},
        {"<CardNumber>" + References(g, true) + "</CardNumber>", g},
        {"<CardNumber>6035 7100 0000 0001</CardNumber>", g},
        {"<CRN>" + g + "</CRN>", g},
        {"<PAN>" + g + "</PAN>", g},
        {"<GiftCardRequest><CardNumber>" + g + "</GiftCardRequest>", g},  // never closed
        {"<CardNumber>" + g, g},
        {"CardNumber=" + g + "&Amount=5.00", g},  // form entries name card fields too
        {"a=1&k:crn=" + g, g},
        {"Track2=;" + g + "=2912?&x=1", g},
        // Numbers that pass the Luhn check, anywhere.
        {"<Note>" + v + "</Note>", v},
        {"<X ref=\"" + v + "\"/>", v},
        {"CardNumber=" + v + "&x=1", v},
        {"card " + v + " here", v},
        {"<Note>4532<!---->019876543215</Note>", v},
        {"<Note>4532<![CDATA[019876543215]]></Note>", v},
        {"<Note>" + References(v.left(4), false) + v.mid(4) + "</Note>", v},
        {"<a>x</a><!-- " + v + " -->", v},
        {"<broken " + References(v, false), v},  // unparsable, references still resolved
        // Track data.
        {";" + v + "=29121010000000000000?", v},
        {"%B" + v + "^DOE/JOHN^2912101000000000000000?", v},
        {"<Track2>;" + v + "=2912101000000?</Track2>", v},
    };
    for (const auto &c : cases) {
        const QString out = Logged(c.in);
        // Two checks: the middle six must be gone, and the first ten digits must not appear
        // unbroken, so output that kept more than the leading six in a row would also fail.
        EXPECT_FALSE(out.contains(Middle(c.number)))
            << c.in.toStdString() << " -> " << out.toStdString();
        EXPECT_FALSE(out.contains(c.number.left(10))) << c.in.toStdString();
    }
}

// Each input must come back unchanged: digit runs that fail the check, or are too short or too
// long, plus letter references and other IDs, are not card numbers.
TEST(LogText, WhatIsNoCardNumberStays) {
    const char *kept[] = {
        "<Invoice><InvoiceNumber>0000004567</InvoiceNumber><Amount>1234.50</Amount></Invoice>",
        "4111111111111112",      // fails the check
        "411111111111",          // too short
        "41111111111111111111",  // too long
        "<Note>&#65;&#66;</Note>",
        "<SignatureID>A000001</SignatureID>",
    };
    for (const char *in : kept)
        EXPECT_EQ(MaskCardNumbers(QString::fromUtf8(in)), QString::fromUtf8(in)) << in;
    // A bare Luhn-valid number is masked on its own, keeping its first six and last four with six
    // '*' between.
    EXPECT_EQ(MaskCardNumbers(kVisa), "453201******3215");
}

TEST(LogText, MaskedKeepsAtMostTheFirstSixAndTheLastFour) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"4111111111111111", "411111******1111"},
        {"6011000990139424123", "601100*********4123"},
        {"1234567890123", "123456***0123"},
        {"12345678", "****5678"},
        {"12345", "*2345"},
        {"1234", "****"},
        {"", ""},
    };
    // The cases trace the rule: 16 digits keep 6 and 4 with 6 stars; 13 keep 6 and 4 with 3; with
    // 8 digits keeping 6 and 4 would show all, so only the last four stay ("****5678"); with 5 one
    // star and the last four; with 4 every digit is starred; empty stays empty.
    for (const auto &c : cases)
        EXPECT_EQ(MaskedDigits(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(LogText, ControlCharactersCannotForgeAnEntry) {
    const struct {
        QString in, out;
    } cases[] = {
        {"a\r\n20261213  7:00:00 Forged", "a\\r\\n20261213  7:00:00 Forged"},
        {"tab\there", "tab\\there"},
        {QString("nul") + QChar(0) + "esc\x1b" + "del\x7f", "nul\\x00esc\\x1bdel\\x7f"},
        {QString("line") + QChar(0x2028) + "sep" + QChar(0x85), "line\\u2028sep\\x85"},
        {"plain text, C:\\TEMP\\", "plain text, C:\\TEMP\\"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EscapeControls(c.in), c.out) << c.in.toStdString();
}

TEST(LogText, RepliesShowSignatureObjectsBySize) {
    const QString reply =
        "<Signature><SignatureType>BMP</SignatureType><Path>OUT/A1.BMP</Path><SigObject>QUJD"
        "REVG</SigObject></Signature><Signature><SignatureType>OLY</SignatureType><Path>T/A1.OLY"
        "</Path><SigObject></SigObject></Signature><CRN>" +
        kGift + "</CRN>";
    // Each base64 SigObject body is replaced by a note of its length, 8 characters here; an empty
    // one stays empty, paths and types are kept, and the CRN value is still masked in a reply.
    EXPECT_EQ(LoggableReply(reply),
              "<Signature><SignatureType>BMP</SignatureType><Path>OUT/A1.BMP</Path><SigObject>[8 "
              "bytes of base64 not logged]</SigObject></Signature><Signature><SignatureType>OLY"
              "</SignatureType><Path>T/A1.OLY</Path><SigObject></SigObject></Signature><CRN>603571"
              "******0001</CRN>");
}

TEST(LogText, LongBodiesAreCutWithTheCountLeftOut) {
    // A body of exactly kMaxLoggedBody passes whole; 20000 characters leave 3616 unlogged, so
    // kMaxLoggedBody is 20000 - 3616 = 16384 here.
    EXPECT_EQ(CutForLog(QString(kMaxLoggedBody, 'a')), QString(kMaxLoggedBody, 'a'));
    const QString cut = CutForLog(QString(20000, 'a'));
    EXPECT_EQ(cut, QString(kMaxLoggedBody, 'a') + " ... [3616 bytes not logged]");
    // A character of two bytes is never cut in half.
    const QString wide = CutForLog("a" + QString(kMaxLoggedBody, QChar(0xe9)));
    EXPECT_TRUE(wide.startsWith("a" + QString(kMaxLoggedBody / 2 - 1, QChar(0xe9)) + " ... ["))
        << wide.right(40).toStdString();
    // Never inside a number: its first digits alone would no longer be seen as a card number.
    const QString edge = Logged(QString(kMaxLoggedBody - 8, 'x') + " " + kVisa);
    EXPECT_TRUE(edge.endsWith("xx  ... [16 bytes not logged]")) << edge.right(40).toStdString();
}

// The log file itself: every line is masked and escaped, whoever wrote it.
TEST(LogText, TheLogFileHoldsOneLinePerEntryAndNoCardNumber) {
    // WriteLog gets raw text with card numbers and CR LF; masking and escaping are expected inside
    // the log itself, not from the caller.
    TempDir dir;
    ActivityLog log(dir.path());
    log.WriteLog("Answer CRN:" + kVisa + "\r\n20261213  7:00:00 Forged", {});
    log.WriteLog("LISTBOX", {"DSP:APPROVED", "Account " + kVisa, "x\ry"});
    const QString text = ReadFileText(dir.path() + ActivityLog::FileName(Clock::Now()));
    EXPECT_FALSE(text.contains(Middle(kVisa))) << text.toStdString();
    // The CR LF inside the first entry and the CR in "x\ry" are escaped, so only line ends the log
    // writes itself are counted.
    EXPECT_EQ(text.count("\r\n"), 6) << text.toStdString();  // a line, a snapshot of 3
    EXPECT_TRUE(text.contains("\\r\\n20261213  7:00:00 Forged\r\n")) << text.toStdString();
    EXPECT_TRUE(text.contains(" x\\ry\r\n")) << text.toStdString();
}

TEST(LogText, PastTheDailyLimitRequestsAreSummarisedThenDropped) {
    TempDir dir;
    ActivityLog log(dir.path());
    // With no daily limit set, requests are logged in full.
    EXPECT_EQ(log.RequestMode(), ActivityLog::RequestLogging::Full);  // no limit
    // 1 << 20 bytes is the 1 MB the notice below names; Summary starts once BytesToday reaches it.
    log.SetDailyLimit(1 << 20);
    EXPECT_EQ(log.RequestMode(), ActivityLog::RequestLogging::Full);
    const QString line(1000, 'a');
    while (log.BytesToday() < (1 << 20))
        log.WriteLog(line, {});
    // The mode is asked three times in Summary, yet the file gets a single notice line, as the
    // count at the end checks.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(log.RequestMode(), ActivityLog::RequestLogging::Summary);
    // 2 << 20 is twice the limit, where request logging turns Off; asking again keeps it Off and
    // writes no second notice.
    while (log.BytesToday() < (2 << 20))
        log.WriteLog(line, {});
    EXPECT_EQ(log.RequestMode(), ActivityLog::RequestLogging::Off);
    EXPECT_EQ(log.RequestMode(), ActivityLog::RequestLogging::Off);
    const QString text = ReadFileText(dir.path() + ActivityLog::FileName(Clock::Now()));
    EXPECT_EQ(text.count("reached [Log] MaxDailyMB (1 MB): until midnight each HTTP request "
                         "is logged as one summary line"),
              1);
    EXPECT_EQ(text.count("reached twice [Log] MaxDailyMB (2 MB): no more requests are logged"), 1);
}

}  // namespace
