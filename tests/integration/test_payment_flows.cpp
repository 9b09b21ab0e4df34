// The transaction flows end to end: the host's request over HTTP to a real padbridge, its
// records to the pin pad simulator, and the reply. What the simulator received is compared
// byte for byte.
#include "config/Settings.h"
#include "padbridge/core/Records.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/QtPrinters.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QDir>

#include <map>

#include <gtest/gtest.h>
#include <httplib.h>
#include <pugixml.hpp>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Wraps a request body in the SOAP envelope and KSTREQUEST element that padbridge reads; every
// request builder below goes through it.
std::string Envelope(const std::string &content) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><KSTREQUEST>" +
           content + "</KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Only the amount, batch and invoice number vary; the customer, date, location, sequence 1 and
// transaction code S are fixed. With the defaults, batch 12 and number 4567 are what the tests
// expect back as the twelve-digit invoice 000120004567.
std::string Invoice(const std::string &amount, const std::string &batch = "12",
                    const std::string &number = "4567") {
    return "<Invoice><Batch>" + batch +
           "</Batch><CustomerNumber>C1</CustomerNumber>"
           "<InvoiceNumber>" +
           number +
           "</InvoiceNumber><TransactionDate>2026-12-12"
           "</TransactionDate><Location>01</Location><Amount>" +
           amount + "</Amount><Sequence>1</Sequence><TransactionCode>S</TransactionCode></Invoice>";
}

// The Function element is left out when empty, so a plain call is a sale and "VOID" makes a void.
// TerminalID T1 matches the TermID that Boot configures, and SignatureID A1 is the name that later
// shows up as A1.BMP.
std::string BankCard(const std::string &amount, const std::string &function = {}) {
    return Envelope("<BankCardRequest>" +
                    (function.empty() ? "" : "<Function>" + function + "</Function>") +
                    "<RequestLibrary>LIB</RequestLibrary><TerminalID>T1</TerminalID>"
                    "<SignatureID>A1</SignatureID>" +
                    Invoice(amount) + "</BankCardRequest>");
}

// The Amount element is left out when empty, as a balance enquiry needs.
std::string Gift(const std::string &function, const std::string &card,
                 const std::string &amount = {}) {
    return Envelope("<GiftCardRequest><Function>" + function + "</Function><CardNumber>" + card +
                    "</CardNumber>" + (amount.empty() ? "" : "<Amount>" + amount + "</Amount>") +
                    "<TerminalID>T1</TerminalID></GiftCardRequest>");
}

std::string Display(int lines, bool clear) {
    std::string items;
    for (int i = 1; i <= lines; ++i)
        items += "<LineItem><LineType>" + std::to_string(i % 2) + "</LineType><Line>line " +
                 std::to_string(i) + "</Line></LineItem>";
    return Envelope("<ReceiptDisplay><Title>Thanks</Title><Status>Paid</Status><Clear>" +
                    std::string(clear ? "Yes" : "No") + "</Clear>" + items + "</ReceiptDisplay>");
}

// What a reply says.
struct Outcome {
    // Name of the node that follows the echoed Invoice; on a parse failure it holds "unparsable: "
    // plus the body, so the failed assertion shows what came back.
    std::string element;  // the return-data element
    // Empty when the reply has no fault, because pugixml returns an empty string for a missing
    // node.
    std::string errorType, description;
    // A repeated element keeps its first value; Receipt elements are counted in receipts and never
    // stored here.
    std::map<std::string, std::string> tags;  // first value of each answer element
    int receipts = 0;
};

Outcome Read(const std::string &body) {
    Outcome o;
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) {
        o.element = "unparsable: " + body;
        return o;
    }
    // The reply is expected to echo the Invoice and put the return data right after it, so the
    // node after Invoice is taken, whatever its name.
    const pugi::xml_node ret = doc.child("SOAP-ENV:Envelope")
                                   .child("SOAP-ENV:Body")
                                   .child("KSTREQUEST")
                                   .child("Invoice")
                                   .next_sibling();
    o.element = ret.name();
    const pugi::xml_node d =
        ret.child("SOAP-ENV:Fault").child("SOAP-ENV:detail").child("KST:faultDetails");
    o.errorType = d.child_value("KST:errorType");
    o.description = d.child_value("KST:errorDescription");
    // Walks only the direct children of the return element, so values nested inside a fault do not
    // land in tags.
    for (pugi::xml_node c : ret.children()) {
        if (std::string(c.name()) == "Receipt")
            ++o.receipts;
        else if (!o.tags.count(c.name()))
            o.tags[c.name()] = c.child_value();
    }
    return o;
}

class Flows : public ::testing::Test {
protected:
    // Starts the simulator, then padbridge talking to it as terminal T1; OutputDir is the
    // simulator's folder, spelled as `outputDir` when one is given.
    void Boot(const QString &transfer = {}, sim::SimulatorConfig config = {},
              const QString &outputDir = {}) {
        // Port 0 lets the simulator pick a free port, which Port() reports once Start has run.
        config.port = 0;
        // The simulator writes its files into out, which is also padbridge's OutputDir unless a
        // different spelling is passed in.
        config.outputDir = out.path().toStdString();
        // The simulator's record file lives in work, at the same path the received tail reads; the
        // concatenation relies on TempDir paths ending with a separator.
        config.recordFile = (work.path() + "received.bin").toStdString();
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
        // The transfer text is appended after the [Transfer] header, so its keys land in that
        // section unless it opens a section of its own, as "[Safety]" does.
        pb = std::make_unique<PadBridgeSandbox>(
            PADBRIDGE_EXE, QString("[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n[Transfer]\n%3")
                               .arg(simulator->Port())
                               .arg(outputDir.isEmpty() ? out.path() : outputDir)
                               .arg(transfer));
        ASSERT_TRUE(pb->Start());
        // Start-up checks the payment server with a status record; take it out of the way.
        ASSERT_TRUE(WaitFor([&] { return Received().startsWith("XO132010"); }));
    }
    void TearDown() override {
        // padbridge is stopped before the simulator it talks to.
        if (pb)
            pb->Terminate();
        if (simulator)
            simulator->Stop();
    }

    std::string Post(const std::string &body) {
        // A fresh client for each request; a 30-second read timeout bounds a hung flow.
        httplib::Client cli("127.0.0.1", pb->Port());
        cli.set_read_timeout(30);
        auto res = cli.Post("/", body, "text/xml; charset=utf-8");
        EXPECT_TRUE(res);
        // With no response the body is empty, which Read turns into an "unparsable" outcome.
        if (!res)
            return {};
        // Faults and refusals are still expected with HTTP 200; only the body tells them apart.
        EXPECT_EQ(res->status, 200);
        return res->body;
    }

    // The bytes the simulator received since the last call.
    QByteArray Received() { return received.Fresh(); }

    // Records as sent, each with its CR LF (a gift record's own CR LF stays inside it).
    static QList<QByteArray> Records(const QByteArray &bytes) {
        QList<QByteArray> out;
        qsizetype at = 0;
        while (at < bytes.size()) {
            // A gift record is 274 bytes ending in its own CR LF plus the terminating CR LF, so
            // bytes 270 to 273 read CR LF CR LF.
            const bool gift = bytes.size() - at >= 274 && bytes.mid(at + 270, 4) == "\r\n\r\n";
            // Any other record runs to the next CR LF inclusive.
            const qsizetype end = gift ? at + 274 : bytes.indexOf("\r\n", at) + 2;
            // When no CR LF is left, indexOf gives -1 and end is 1, so a trailing partial record
            // is dropped; "AB\r\nCD" yields only "AB\r\n".
            if (end < 2)
                break;
            out << bytes.mid(at, end - at);
            at = end;
        }
        return out;
    }

    // The bank card record padbridge must send, with the date and time it used.
    static QByteArray ExpectedBankCard(const QByteArray &sent, const char *code, Amount4 amount,
                                       const QString &card = {}) {
        // The record is built with the invoice 000120004567 and then patched into place.
        QByteArray r = SetExtendedRequest("000120004567", amount, card, "", "T1", false, false,
                                          QDateTime::currentDateTime());
        // The first two bytes carry the transaction code, for example "00" for a sale, "R0" for a
        // void and "40" for a return.
        r.replace(0, 2, code);
        // The six-byte fields at offsets 178 and 221 are copied from what was sent, so a clock
        // tick between padbridge's record and this one cannot fail the byte comparison.
        r.replace(178, 6, sent.mid(178, 6));
        r.replace(221, 6, sent.mid(221, 6));
        return r + "\r\n";
    }

    TempDir work;
    TempDir out;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<PadBridgeSandbox> pb;
    // Declared after work because members are initialised in declaration order and this
    // initialiser uses work's path.
    FileTail received{work.path() + "received.bin"};
};

}  // namespace

TEST_F(Flows, SaleThenVoidOfIt) {
    Boot();
    Outcome sale = Read(Post(BankCard("125.00")));
    QList<QByteArray> sent = Records(Received());
    ASSERT_EQ(sent.size(), 1);
    // Amount4 counts ten-thousandths: 125.00 becomes 1250000.
    EXPECT_EQ(sent[0], ExpectedBankCard(sent[0], "00", 1250000));
    EXPECT_EQ(sale.element, "BankCardReturnData");
    EXPECT_EQ(sale.tags["DSP"], "APPROVED");
    EXPECT_EQ(sale.tags["INV"], "000120004567");
    EXPECT_EQ(sale.tags["RES"], "00 APPROVED");
    EXPECT_EQ(sale.receipts, 2);
    EXPECT_FALSE(sale.tags.count("CRN"));  // a bank card number never reaches the host

    // A void of another amount is refused without the pin pad.
    Outcome wrong = Read(Post(BankCard("99.00", "VOID")));
    EXPECT_TRUE(Received().isEmpty());
    // The refusal comes back as an XMLRequest element, and the description pads the amount to ten
    // characters.
    EXPECT_EQ(wrong.element, "XMLRequest");
    EXPECT_EQ(wrong.description,
              "000120004567 for      99.00 was not the last approved transaction");

    // The same amount as the approved sale is accepted and goes to the pin pad as an R0 record.
    Outcome voided = Read(Post(BankCard("125.00", "VOID")));
    sent = Records(Received());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], ExpectedBankCard(sent[0], "R0", 1250000));
    EXPECT_EQ(voided.element, "VoidTransaction");
    EXPECT_EQ(voided.tags["DSP"], "APPROVED");
    EXPECT_EQ(voided.tags["RES"], "00 VOIDED");
}

TEST_F(Flows, ReturnsDebitAndKeyedCards) {
    // The same invoice again and again, each time for another record: nothing to replay.
    Boot("[Safety]\nReplayWindow=0\n");
    // Writes straight into padbridge's own settings file, so the running process picks up each
    // case's flags.
    SettingsStore settings(pb->SettingsPath());
    const struct {
        const char *name;
        bool debitCards, debitReturns;
        const char *amount;
        const char *function;
        const char *code;
        const char *card;
    } cases[] = {
        {"sale", false, false, "25.00", "", "00", ""},
        {"return", false, false, "-25.00", "", "40", ""},
        {"debit sale", true, false, "25.00", "", "0G", ""},
        {"debit return", true, true, "-25.00", "", "4G", ""},
        {"debit return not allowed", true, false, "-25.00", "", "40", ""},
        {"keyed card ignores debit", true, true, "25.00", "Manual", "00", "key"},
    };
    for (const auto &c : cases) {
        // Labels any failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        // Settings are read for every record, so a change applies to the next request.
        settings.WriteBool("Transfer", "DebitCards", c.debitCards);
        settings.WriteBool("Transfer", "DebitReturns", c.debitReturns);
        Outcome o = Read(Post(BankCard(c.amount, c.function)));
        const QList<QByteArray> sent = Records(Received());
        ASSERT_EQ(sent.size(), 1);
        // A return of -25.00 is expected as a positive 250000; the sign is carried by the code,
        // not the amount.
        EXPECT_EQ(sent[0], ExpectedBankCard(sent[0], c.code, 250000, c.card));
        EXPECT_EQ(o.element, "BankCardReturnData");
        EXPECT_EQ(o.tags["DSP"], "APPROVED");
    }
}

TEST_F(Flows, ZeroAmountAndDeclineAndNoServer) {
    Boot();
    Outcome zero = Read(Post(BankCard("0.00")));
    // A zero amount never reaches the pin pad, and the reply carries no DSP.
    EXPECT_TRUE(Received().isEmpty());
    EXPECT_EQ(zero.element, "BankCardReturnData");
    EXPECT_FALSE(zero.tags.count("DSP"));

    // Cents of 99 make the simulator decline.
    Outcome declined = Read(Post(BankCard("10.99")));
    EXPECT_EQ(Records(Received()).size(), 1);
    EXPECT_EQ(declined.tags["DSP"], "DECLINED");

    // With the simulator stopped, padbridge's reply is still a BankCardReturnData, but it carries
    // a ProgramError.
    simulator->Stop();
    Outcome down = Read(Post(BankCard("10.00")));
    EXPECT_EQ(down.element, "BankCardReturnData");
    EXPECT_EQ(down.errorType, "ProgramError");
    EXPECT_EQ(down.description, "Tender Retail server needs to be started");
}

TEST_F(Flows, GiftActivationFallsBackToReload) {
    Boot();
    // Outside test mode the pin pad reads the card for an activation.
    Outcome first = Read(Post(Gift("Activate", "6035710000000001", "50.00")));
    QList<QByteArray> sent = Records(Received());
    ASSERT_EQ(sent.size(), 1);
    // The host's card number is not forwarded: the activation record has an empty card field, and
    // the card comes from the simulator's swipe.
    EXPECT_EQ(sent[0], GiftRecord("23", "", 500000, "T1") + "\r\n");
    EXPECT_EQ(first.element, "GiftCardReturnData");
    EXPECT_EQ(first.tags["DSP"], "APPROVED");
    EXPECT_EQ(first.tags["CRN"], sim::kDefaultSwipeCard);

    // The same card again is not activated: the amount is loaded onto it instead.
    Outcome again = Read(Post(Gift("Activate", "x", "20.00")));
    sent = Records(Received());
    ASSERT_EQ(sent.size(), 2);
    // Both records carry 200000, the ten-thousandths of 20.00.
    EXPECT_EQ(sent[0], GiftRecord("23", "", 200000, "T1") + "\r\n");
    EXPECT_EQ(sent[1], GiftRecord("Y3", sim::kDefaultSwipeCard, 200000, "T1") + "\r\n");
    EXPECT_EQ(again.tags["DSP"], "APPROVED");
    // The new balance is 50.00 plus 20.00.
    EXPECT_EQ(again.tags["NBA"], "70.00");

    Outcome redeem = Read(Post(Gift("Redeem", sim::kDefaultSwipeCard, "30.00")));
    sent = Records(Received());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], GiftRecord("83", sim::kDefaultSwipeCard, 300000, "T1") + "\r\n");
    // The redeem leaves 70.00 less 30.00.
    EXPECT_EQ(redeem.tags["NBA"], "40.00");
}

TEST_F(Flows, GiftBalanceSwipedAtThePinPad) {
    Boot();
    // The activation loads 15.00 onto the default swipe card; its reply and records are discarded
    // so only the balance flow is counted.
    Post(Gift("Activate", "x", "15.00"));
    Received();
    Outcome balance = Read(Post(Gift("Balance", "manual")));
    const QList<QByteArray> sent = Records(Received());
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0], SetSwipeRequest("SK1", "1", "", "T1") + "\r\n");
    EXPECT_EQ(sent[1], SetSwipeRequest("SM1", "Thank You", "", "T1") + "\r\n");
    // A balance record carries amount 0 and the card read by the SK1 and SM1 prompts.
    EXPECT_EQ(sent[2], GiftRecord("D3", sim::kDefaultSwipeCard, 0, "T1") + "\r\n");
    EXPECT_EQ(balance.tags["NBA"], "15.00");
}

TEST_F(Flows, GiftBalanceSwipeTooShortSendsNoGiftRecord) {
    sim::SimulatorConfig config;
    config.swipeCard = "603571000000001";  // 15 digits
    Boot({}, config);
    // The swipe reply is one digit short, so neither the SM1 prompt nor a gift record follows the
    // SK1 request, yet the host still gets a GiftCardReturnData.
    Outcome balance = Read(Post(Gift("Balance", "MANUAL")));
    const QList<QByteArray> sent = Records(Received());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], SetSwipeRequest("SK1", "1", "", "T1") + "\r\n");
    EXPECT_EQ(balance.element, "GiftCardReturnData");
}

TEST_F(Flows, SignatureAndReceiptDisplays) {
    Boot();
    Outcome sig = Read(
        Post(Envelope("<SignatureRequest><TerminalID>T1</TerminalID><SignatureID>S9</SignatureID>"
                      "</SignatureRequest>")));
    QList<QByteArray> sent = Records(Received());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], SetSignrequest("T1") + "\r\n");
    EXPECT_EQ(sig.element, "SignatureReturnData");

    // Lines posted and the records they should fill: 9 lines fit in one record, 10 need two, and
    // 18 need three.
    const struct {
        int lines;
        int records;
    } displays[] = {{9, 1}, {10, 2}, {18, 3}};
    for (const auto &d : displays) {
        SCOPED_TRACE(d.lines);
        // A display is answered with the literal body "No Data", not a SOAP reply.
        EXPECT_EQ(Post(Display(d.lines, true)), "No Data");
        sent = Records(Received());
        ASSERT_EQ(sent.size(), d.records);
        for (int i = 0; i < d.records; ++i) {
            // Each record is 492 bytes including its CR LF; the clear flag sits at offset 4 and
            // the title at offset 29.
            EXPECT_EQ(sent[i].size(), 492);
            EXPECT_EQ(sent[i].mid(4, 1), i == 0 ? "1" : "0");  // only the first clears
            EXPECT_EQ(sent[i].mid(29, 6), "Thanks");
        }
        // The tenth line opens the second record.
        if (d.records > 1) {
            EXPECT_EQ(sent[1].mid(121, 8), "0line 10");
        }
        if (d.records == 3) {
            // With 18 lines, the third record's first slot is blank: type 0 followed by 40 spaces.
            EXPECT_EQ(sent[2].mid(121, 41), "0" + QByteArray(40, ' '));
        }
    }
}

TEST_F(Flows, NoCardNumberInTheLogAfterAnyFlow) {
    Boot();
    Post(BankCard("125.00"));
    Post(BankCard("125.00", "VOID"));
    Post(Gift("Activate", "6035710000000001", "50.00"));
    Post(Gift("Balance", "MANUAL"));
    Post(Gift("Redeem", "6035710000000001", "5.00"));
    // Read after all five flows, so masking is checked for bank card, void and every gift path at
    // once.
    const QString log = pb->LogText();
    ASSERT_TRUE(log.contains("Tender Request "));
    EXPECT_FALSE(log.contains(sim::kTestCardNumber));
    EXPECT_FALSE(log.contains(sim::kDefaultSwipeCard));
    // Card numbers are expected in the log only in their masked form.
    EXPECT_TRUE(log.contains(" CRN:*"));
}

namespace {

// The signature files a reply carries: type, path and the decoded bytes.
struct SigFile {
    // Path as the reply names it.
    std::string path;
    // The SigObject content after Base64 decoding.
    QByteArray bytes;
};
// Keyed by SignatureType; a repeated type overwrites the earlier entry, and an unparsable body
// gives an empty map, which fails the count checks.
std::map<std::string, SigFile> SignatureFiles(const std::string &body) {
    std::map<std::string, SigFile> files;
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str()))
        return files;
    for (const pugi::xpath_node &n : doc.select_nodes("//SignatureObjects/Signature")) {
        const pugi::xml_node s = n.node();
        files[s.child_value("SignatureType")] = {
            s.child_value("Path"), QByteArray::fromBase64(QByteArray(s.child_value("SigObject")))};
    }
    return files;
}

}  // namespace

// A sale of 50.00 or more makes the pin pad capture a signature; the reply carries the
// stamped bitmap exactly as it lies on disk, and a signature request its JPEG copy too.
TEST_F(Flows, SignedSaleAndSignatureRequestReturnTheStampedFiles) {
    // Only Boot is needed; 75.00 is above the signature threshold.
    Boot();
    const std::map<std::string, SigFile> sale = SignatureFiles(Post(BankCard("75.00")));
    ASSERT_TRUE(sale.count("BMP"));
    // The bitmap is named after the request's SignatureID A1 and lies in the simulator's folder.
    const QString bitmap = out.path() + "A1.BMP";
    EXPECT_EQ(sale.at("BMP").path, bitmap.toStdString());
    EXPECT_FALSE(sale.at("BMP").bytes.isEmpty());
    EXPECT_EQ(sale.at("BMP").bytes, ReadFileBytes(bitmap));
    // In a BMP header the two bytes at offset 28 hold the bits per pixel; 0x18 is 24.
    EXPECT_EQ(sale.at("BMP").bytes.mid(28, 2), QByteArray("\x18\x00", 2)) << "24 bits per pixel";
    EXPECT_FALSE(QFile::exists(out.path() + "T1.SGN")) << "the capture was not picked up";

    const std::map<std::string, SigFile> request = SignatureFiles(
        Post(Envelope("<SignatureRequest><TerminalID>T1</TerminalID><SignatureID>S9</SignatureID>"
                      "</SignatureRequest>")));
    ASSERT_TRUE(request.count("BMP"));
    ASSERT_TRUE(request.count("JPG"));
    EXPECT_EQ(request.at("BMP").bytes, ReadFileBytes(out.path() + "S9.BMP"));
    // The JPEG copy is written under the sandbox's TEMP folder, not beside the bitmap.
    const QString jpeg = pb->DriveDir() + "TEMP/S9.jpg";
    EXPECT_EQ(request.at("JPG").path, jpeg.toStdString());
    EXPECT_EQ(request.at("JPG").bytes, ReadFileBytes(jpeg));
    QImage decoded;
    EXPECT_TRUE(decoded.loadFromData(request.at("JPG").bytes, "JPEG"));
    // Decoding checks that the copy is a real JPEG with the same dimensions as the bitmap.
    EXPECT_EQ(decoded.size(), QImage(out.path() + "S9.BMP").size());
}

// OutputDir stored without its trailing separator still names the pin pad's folder: the
// capture is picked up there and the reply carries the bitmap that lies beside it.
TEST_F(Flows, SignedSaleWithOutputDirWithoutItsSeparator) {
    QString folder = out.path();
    // out.path() ends with a separator; chop(1) removes it.
    folder.chop(1);
    Boot({}, {}, folder);
    const std::map<std::string, SigFile> sale = SignatureFiles(Post(BankCard("75.00")));
    ASSERT_TRUE(sale.count("BMP"));
    const QString bitmap = out.path() + "A1.BMP";
    EXPECT_EQ(sale.at("BMP").path, bitmap.toStdString());
    EXPECT_FALSE(sale.at("BMP").bytes.isEmpty());
    EXPECT_EQ(sale.at("BMP").bytes, ReadFileBytes(bitmap));
    EXPECT_FALSE(QFile::exists(out.path() + "T1.SGN")) << "the capture was not picked up";
    // The missing separator is warned about exactly once, not once per use.
    EXPECT_EQ(pb->LogText().count("does not end with a folder separator"), 1);
}

namespace {

int PdfPages(const QString &path) {
    // Runs pdfinfo and reads its "Pages:" line.
    const QString info =
        QString::fromUtf8(test::RunTool(QStringLiteral("/usr/bin/pdfinfo"), {path}).output);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    // -1 when no page count can be read, for example when the tool fails.
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// "WIDTHxHEIGHT ENCODING" of each image, as pdfimages -list reads the file.
QStringList PdfImages(const QString &path) {
    QStringList images;
    const QString list = QString::fromUtf8(
        test::RunTool(QStringLiteral("/usr/bin/pdfimages"), {QStringLiteral("-list"), path}).output);
    for (const QString &line : list.split('\n')) {
        // simplified collapses runs of spaces, so the columns split cleanly: type is field 2,
        // width 3, height 4 and encoding 8.
        const QStringList f = line.simplified().split(' ');
        // The header row ("type" in field 2) and the dashed separator row are skipped.
        if (f.size() > 8 && f[2] == QLatin1String("image"))
            images << f[3] + 'x' + f[4] + ' ' + f[8];
    }
    return images;
}

}  // namespace

// With an overlay printer chosen and a receipt printer set, a signature request returns all
// four files, each exactly as it lies on disk; the two pages are one-page PDFs holding the
// signature once, losslessly.
TEST_F(Flows, SignatureRequestReturnsOverlayAndReceiptPages) {
    // Two queues, one for the overlay printer and one for the receipt printer.
    test::PrivateCups cups;  // the sandboxed program inherits its CUPS_SERVER
    cups.AddQueue(QStringLiteral("Overlay"));
    cups.AddQueue(QStringLiteral("Receipt"));
    // RcptSig lands in [Transfer]; the [Receipt] section then sets PrintIndex.
    Boot("RcptSig=1\n[Receipt]\nPrintIndex=1\n");
    const QString previous = QDir::currentPath();
    // The printer setup is run from padbridge's program folder; the working directory is restored
    // before the status assertion, so a failure cannot leave it changed.
    ASSERT_TRUE(QDir::setCurrent(pb->ProgDir()));
    const test::ToolRun chosen =
        test::RunTool(pb->ExePath(), {QStringLiteral("--printer-setup"), QStringLiteral("Overlay")});
    QDir::setCurrent(previous);
    ASSERT_EQ(chosen.status, 0) << chosen.output.toStdString();

    const std::map<std::string, SigFile> files = SignatureFiles(
        Post(Envelope("<SignatureRequest><TerminalID>T1</TerminalID><SignatureID>S7</SignatureID>"
                      "</SignatureRequest>")));
    const QString temp = pb->DriveDir() + "TEMP/";
    // The bitmap lies in the simulator's folder; the overlay, JPEG and receipt page lie in TEMP.
    const std::map<std::string, QString> onDisk = {{"BMP", out.path() + "S7.BMP"},
                                                   {"OLY", temp + "S7.oly"},
                                                   {"JPG", temp + "S7.jpg"},
                                                   {"PRN", temp + "S7.prn"}};
    for (const auto &[type, path] : onDisk) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(files.count(type));
        EXPECT_FALSE(files.at(type).bytes.isEmpty());
        EXPECT_EQ(files.at(type).bytes, ReadFileBytes(path));
    }
    for (const char *page : {"S7.oly", "S7.prn"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(PdfPages(temp + page), 1);
        // An encoding of "image" means raw, not JPEG: each page holds one 346x84 image stored
        // losslessly.
        EXPECT_EQ(PdfImages(temp + page), QStringList({"346x84 image"}));
    }
}
