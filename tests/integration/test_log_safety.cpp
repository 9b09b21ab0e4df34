// What the real padbridge writes to its daily log and to the payment server when a request
// carries card numbers in odd spellings, line breaks, or a signature; and how the log stays
// bounded past its daily limit.
#include "padbridge/core/ActivityLog.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

namespace kestrelon {
namespace {

using test::FileTail;
using test::PadBridgeSandbox;
using test::TempDir;
using test::WaitFor;

const std::string kGiftCard = "6035719876543210";  // fails the Luhn check, as gift cards may
const std::string kBankCard = "4532019876543215";

// The XML declaration ends in CRLF before the envelope, so these requests carry line breaks.
std::string Envelope(const std::string &content) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><KSTREQUEST>" +
           content + "</KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// `extra` goes before the Invoice element. Every sale here carries sequence 1.
std::string Sale(const std::string &amount, const std::string &extra = {}) {
    return Envelope("<BankCardRequest><TerminalID>T1</TerminalID><SignatureID>A1</SignatureID>" +
                    extra + "<Invoice><Batch>12</Batch><InvoiceNumber>4567</InvoiceNumber>"
                            "<Amount>" +
                    amount + "</Amount><Sequence>1</Sequence><TransactionCode>S"
                             "</TransactionCode></Invoice></BankCardRequest>");
}

class LogSafety : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorConfig config;
        config.port = 0;
        config.outputDir = out.path().toStdString();
        config.recordFile = (work.path() + "received.bin").toStdString();
        // An activation reads kGiftCard at the pin pad, so the redeem below can name the same
        // card.
        config.swipeCard = kGiftCard;  // what an activation reads at the pin pad
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
    }
    void TearDown() override {
        pb.reset();
        simulator->Stop();
    }

    // `today` is written as today's log before the start, as if the day had been busy.
    void Boot(const QString &more = {}, const QByteArray &today = {}) {
        // %3 is appended as given, so `more` can add whole sections such as [Log].
        pb = std::make_unique<PadBridgeSandbox>(
            PADBRIDGE_EXE, QString("[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n%3")
                               .arg(simulator->Port())
                               .arg(out.path(), more));
        // The prefilled log is written under today's file name in the program directory before
        // Start, so padbridge finds today's log already that large.
        if (!today.isEmpty())
            test::WriteFileBytes(pb->ProgDir() + ActivityLog::FileName(QDateTime::currentDateTime()),
                                 today);
        ASSERT_TRUE(pb->Start());
        ASSERT_TRUE(WaitFor([&] { return received.Fresh().contains("XO1"); }));
    }

    // A failed post records a test failure and returns an empty body; the read timeout is 30
    // seconds.
    std::string Post(const std::string &body) {
        httplib::Client cli("127.0.0.1", pb->Port());
        cli.set_read_timeout(30);
        auto res = cli.Post("/", body, "text/xml; charset=utf-8");
        EXPECT_TRUE(res);
        return res ? res->body : std::string();
    }

    TempDir work;
    TempDir out;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<PadBridgeSandbox> pb;
    FileTail received{work.path() + "received.bin"};
};

TEST_F(LogSafety, CardNumbersInAnySpellingAreCarriedOutButNeverLogged) {
    Boot();
    const std::string activate =
        Envelope("<GiftCardRequest><Function>Activate</Function><Amount>50.00</Amount>"
                 "<TerminalID>T1</TerminalID></GiftCardRequest>");
    // The card must be activated before it can be redeemed.
    ASSERT_NE(Post(activate).find("APPROVED"), std::string::npos);
    // The tag with a blank in it is still the card field: carried out, and masked.
    const std::string redeem = Envelope(
        "<GiftCardRequest><Function>Redeem</Function><CardNumber >" + kGiftCard +
        "</CardNumber ><Amount>5.00</Amount><TerminalID>T1</TerminalID></GiftCardRequest>");
    const std::string redeemed = Post(redeem);
    ASSERT_NE(redeemed.find("APPROVED"), std::string::npos) << redeemed;
    // The search runs on the raw record bytes, which is how the full card number must reach the
    // pin pad.
    ASSERT_NE(received.Fresh().indexOf(QByteArray::fromStdString(kGiftCard)), -1)
        << "the redeem did not reach the pin pad with its card";
    // A bank card number where no card field is, and as form entries.
    Post(Sale("25.00", "<Memo note=\"" + kBankCard + "\">" + kBankCard + "</Memo>"));
    httplib::Client cli("127.0.0.1", pb->Port());
    cli.Post("/", "CardNumber=" + kGiftCard + "&Memo=" + kBankCard,
             "application/x-www-form-urlencoded");

    const QString log = pb->LogText();
    for (const std::string &number : {kGiftCard, kBankCard}) {
        // For a 16-digit number, substr(6, 6) is the middle six digits. For both cards that is
        // "987654", which masking replaces: 6035719876543210 becomes 603571******3210.
        const QString middle = QString::fromStdString(number.substr(6, number.size() - 10));
        EXPECT_FALSE(log.contains(middle)) << number << " in\n" << log.toStdString();
    }
    EXPECT_TRUE(log.contains("<CardNumber >603571******3210</CardNumber >")) << log.toStdString();
    // A number inside an attribute value is masked just like one in element text.
    EXPECT_TRUE(log.contains("<Memo note=\"453201******3215\">453201******3215</Memo>"));
}

TEST_F(LogSafety, ASignedSaleIsLoggedWithoutItsImages) {
    Boot();
    // The log size is taken in bytes before the sale, so its growth can be measured afterwards.
    const qint64 before = pb->LogText().toUtf8().size();
    const std::string reply = Post(Sale("75.00"));
    ASSERT_NE(reply.find("<SignatureType>BMP</SignatureType>"), std::string::npos);
    const QString log = pb->LogText();
    // 200 base64 characters in a row would mean image data reached the log.
    static const QRegularExpression base64("[A-Za-z0-9+/]{200}");
    EXPECT_FALSE(base64.match(log).hasMatch());
    EXPECT_TRUE(log.contains(QRegularExpression(
        "<SignatureType>BMP</SignatureType><Path>[^<]+\\.BMP</Path><SigObject>\\[\\d+ bytes of "
        "base64 not logged\\]</SigObject>")))
        << log.toStdString();
    // The reply went out whole: the host still gets the bitmap.
    EXPECT_GT(reply.size(), 100000u);
    // The reply is over 100000 bytes, yet the log grows by less than 16 KiB.
    EXPECT_LT(log.toUtf8().size() - before, 16 << 10);
}

TEST_F(LogSafety, LineBreaksNeitherForgeLogEntriesNorEnterARecord) {
    Boot();
    // The body breaks a line and then writes text shaped like a log entry header.
    Post("<x>\r\n20261213  7:00:00 Forged entry\r\n</x>");
    const QString log = pb->LogText();
    // With MultilineOption, ^ matches at every line start, so any line beginning with a date and
    // time followed by "Forged" would be a forged entry.
    EXPECT_FALSE(log.contains(QRegularExpression("^\\d{8}  \\d{1,2}:\\d\\d:\\d\\d Forged",
                                                 QRegularExpression::MultilineOption)))
        << log.toStdString();
    // The C++ escapes give a literal backslash-r-backslash-n, so the line breaks show up as
    // escapes inside one entry.
    EXPECT_TRUE(log.contains("<x>\\r\\n20261213  7:00:00 Forged entry\\r\\n</x>"));

    // Records received so far are consumed, leaving only what this request sends.
    received.Fresh();
    // The numeric character references stand for CR, LF, byte 1 and tab, all of which must leave
    // the record as plain spaces.
    EXPECT_EQ(Post(Envelope("<ReceiptDisplay><Title>A&#13;&#10;408 INJECTED</Title><Status>"
                            "P&#1;aid</Status><Clear>Yes</Clear><LineItem><LineType>1</LineType>"
                            "<Line>x&#9;y</Line></LineItem></ReceiptDisplay>")),
              "No Data");
    const QByteArray sent = test::ReadFileBytes(work.path() + "received.bin");
    // lastIndexOf finds the newest RD1E record in the file.
    const qsizetype at = sent.lastIndexOf("RD1E");
    ASSERT_GE(at, 0) << sent.toStdString();
    // The record is 490 bytes long and must be followed directly by CRLF.
    const QByteArray record = sent.mid(at, 490);
    EXPECT_EQ(sent.mid(at + 490, 2), "\r\n");
    // CR and LF each became a space: "A", two spaces, then "408 INJECTED" make the 15 bytes at
    // offset 29.
    EXPECT_EQ(record.mid(29, 15), "A  408 INJECTED");
    EXPECT_EQ(record.mid(81, 5), "P aid");
    // Every byte of the record must be 0x20 or above, so no control byte remains.
    for (char c : record)
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control byte inside the record";
}

TEST_F(LogSafety, PastTheDailyLimitARequestIsOneSummaryLine) {
    // A busy day: today's log already holds 1 MiB when padbridge starts.
    Boot("[Log]\nMaxDailyMB=1\n", QByteArray(1 << 20, 'x') + "\r\n");
    Post(Sale("25.00", "<Note>" + kBankCard + "</Note>"));
    Post(Envelope("<Unknown/>"));
    const QString log = pb->LogText();
    // The notice that the limit was reached appears once, not once per request.
    EXPECT_EQ(log.count("Today's log has reached [Log] MaxDailyMB (1 MB)"), 1) << log.right(2000).toStdString();
    // Each request is reduced to one summary line giving its size, its kind and the reply's status
    // and size.
    EXPECT_EQ(log.count(QRegularExpression("HTTP request from 127\\.0\\.0\\.1, \\d+ bytes, "
                                           "BankCardRequest: reply 200, \\d+ bytes\r\n")),
              1)
        << log.right(2000).toStdString();
    EXPECT_EQ(log.count(QRegularExpression("HTTP request from 127\\.0\\.0\\.1, \\d+ bytes, no "
                                           "known request: reply 200, \\d+ bytes, fault "
                                           "ProgramError\r\n")),
              1)
        << log.mid(log.indexOf("Today's")).toStdString();
    // Nothing else of the requests: neither their text nor what carrying them out logs.
    const QString after = log.mid(log.indexOf("Today's log has reached"));
    EXPECT_FALSE(after.contains("Tender Request"));
    EXPECT_FALSE(after.contains("Status: "));
    EXPECT_FALSE(after.contains("<LISTBOX START>"));
    EXPECT_FALSE(after.contains("BankCardRequest><TerminalID>"));

    // Past twice the limit, requests are no longer logged at all.
    pb->Terminate();
    pb.reset();
    Boot("[Log]\nMaxDailyMB=1\n", QByteArray(2 << 20, 'x') + "\r\n");
    Post(Sale("25.00"));
    const QString full = pb->LogText();
    EXPECT_EQ(full.count("reached twice [Log] MaxDailyMB (2 MB)"), 1);
    // Past that point, not even a summary line is written for a request.
    EXPECT_FALSE(full.contains("HTTP request from"));
}

}  // namespace
}  // namespace kestrelon
