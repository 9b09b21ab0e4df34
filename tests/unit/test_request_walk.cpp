// Request processing inside one process: the walk, the dispatch and the reply documents,
// driven through the HTTP handler's entry point without a network.
#include "padbridge/core/Clock.h"
#include "padbridge/core/HttpListener.h"
#include "padbridge/core/MainForm.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Wraps content in KSTREQUEST inside the body element. bodyName lets a case use another prefix,
// which the walk rejects.
QString Envelope(const QString &wrapperContent, const QString &bodyName = "SOAP-ENV:Body") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
           "  <" +
           bodyName + ">\n    <KSTREQUEST>\n" + wrapperContent + "\n    </KSTREQUEST>\n  </" +
           bodyName + ">\n</SOAP-ENV:Envelope>\n";
}

// A full invoice. The comma in the amount, the escaped "&" and the word "Sale" show how values are
// converted when stored ("1234.50", "C&1", "S") and escaped again in replies.
const char *kInvoice =
    "<Invoice><Batch>12</Batch><CustomerNumber>C&amp;1</CustomerNumber>"
    "<InvoiceNumber>555</InvoiceNumber><TransactionDate>2026-01-31</TransactionDate>"
    "<Location>01</Location><Amount>1,234.50</Amount><Authorization>AUTH</Authorization>"
    "<Sequence>7</Sequence><TransactionCode>Sale</TransactionCode>"
    "<InvoiceAmount>1,300.00</InvoiceAmount></Invoice>";

class RequestWalk : public ::testing::Test {
protected:
    // Creates the Qt application object once for the suite.
    static void SetUpTestSuite() { EnsureCoreApplication(); }

    void SetUp() override {
        UseTestEnvironment(dir);
        // The prog folder is exeDir; the form writes its *.log files there, as read back below.
        QDir().mkpath(dir.path() + "prog");
        // A fixed clock makes the replies' TimeStamp "2026-01-31 09:05:07".
        Clock::Set([] { return QDateTime(QDate(2026, 1, 31), QTime(9, 5, 7)); });
        TMainForm::Options o;
        o.exeDir = dir.path() + "prog/";
        form = std::make_unique<TMainForm>(ui, o);
        // FormCreate runs once the form is built and before any request is sent.
        form->FormCreate();
        // Nobody listens there: a transaction that reaches for the payment server fails,
        // which shows which reply its request kind chose.
        form->EditPort = QString::number(FreePort());
    }
    // Clears the fixed clock so later tests get the real time.
    void TearDown() override { Clock::Set({}); }

    // Hands the document to the HTTP handler as a raw, not form-encoded, body and returns the
    // reply body as UTF-8 text.
    QString Send(const QString &document) {
        RequestParameters p;
        p.formEncoded = false;
        p.raw = document.toUtf8();
        return QString::fromUtf8(form->IdHTTPServer1CommandGet(p).body);
    }
    // The folder where the form writes TEMP/Tender.xml and looks for captured signatures, as the
    // tests below read back.
    QString Drive() const { return dir.path() + "drive/"; }

    TempDir dir;
    RecordingUi ui;
    std::unique_ptr<TMainForm> form;
};

// What a reply says about itself: its return-data element and, for a fault, the error.
struct Outcome {
    QString element;
    QString errorType;
    QString description;
};

// Summarises a reply. If it does not parse, the whole reply is returned as the element, so a text
// such as "No Data" shows in the failure. Otherwise the element after Invoice is the return-data
// element, with any fault details nested inside it. Nodes that are missing give empty names and
// values.
Outcome Read(const QString &reply) {
    pugi::xml_document doc;
    const QByteArray bytes = reply.toUtf8();
    if (!doc.load_buffer(bytes.constData(), size_t(bytes.size())))
        return {reply, {}, {}};
    const pugi::xml_node req =
        doc.child("SOAP-ENV:Envelope").child("SOAP-ENV:Body").child("KSTREQUEST");
    const pugi::xml_node ret = req.child("Invoice").next_sibling();
    const pugi::xml_node details =
        ret.child("SOAP-ENV:Fault").child("SOAP-ENV:detail").child("KST:faultDetails");
    return {QString::fromUtf8(ret.name()), QString::fromUtf8(details.child_value("KST:errorType")),
            QString::fromUtf8(details.child_value("KST:errorDescription"))};
}

}  // namespace

// The kind is chosen by the element inside KSTREQUEST, and Function is matched after trimming but
// case-sensitively, so "manual" runs a swipe. Function is found even when it comes before its
// request element. A parse failure or an empty element gives an "Exception" element with
// ProgramError. An unknown kind, another body prefix or a missing wrapper gives an XMLRequest
// validation fault.
TEST_F(RequestWalk, KindsFunctionsAndTheirOrder) {
    const struct {
        const char *name;
        QString document;
        int index;  // the selection the request leaves
        Outcome outcome;
    } cases[] = {
        // Without an amount a bank card run ends before the payment server ("Amount is
        // ZERO"); the others reach for a server that is not there, which shows the reply
        // their kind chose.
        {"swipe",
         Envelope("<BankCardRequest><TerminalID>T</TerminalID></BankCardRequest>"),
         1,
         {"BankCardReturnData", "", ""}},
        {"manual with blanks",
         Envelope("<BankCardRequest><Function> Manual </Function></BankCardRequest>"),
         2,
         {"BankCardReturnData", "", ""}},
        {"manual in lower case is a swipe",
         Envelope("<BankCardRequest><Function>manual</Function></BankCardRequest>"),
         1,
         {"BankCardReturnData", "", ""}},
        {"void never selects",
         Envelope("<BankCardRequest><Function>VOID</Function></BankCardRequest>"),
         -1,
         {"XMLRequest", "RequestValidation",
          "000000000000 for 0000000.00 was not the last approved transaction"}},
        {"signature",
         Envelope("<SignatureRequest><TerminalID>T</TerminalID></SignatureRequest>"),
         3,
         {"SignatureReturnData", "ProgramError", "Tender Retail server needs to be started"}},
        {"gift balance",
         Envelope("<GiftCardRequest><Function>Balance</Function><CardNumber>6011</CardNumber>"
                  "</GiftCardRequest>"),
         5,
         {"GiftCardReturnData", "ProgramError", "Tender Retail server needs to be started"}},
        {"gift activate",
         Envelope("<GiftCardRequest><Function>Activate</Function><Amount>25.00</Amount>"
                  "</GiftCardRequest>"),
         4,
         {"GiftCardReturnData", "ProgramError", "Tender Retail server needs to be started"}},
        {"gift redeem without amount ends before the payment server",
         Envelope("<GiftCardRequest><Function>Redeem</Function></GiftCardRequest>"),
         6,
         {"GiftCardReturnData", "", ""}},
        {"gift reload is invalid",
         Envelope("<GiftCardRequest><Function>Reload</Function></GiftCardRequest>"),
         -1,
         {"XMLRequest", "RequestValidation", "Request is Invalid"}},
        {"receipt display",
         Envelope("<ReceiptDisplay><Title>T</Title></ReceiptDisplay>"),
         8,
         {"ReceiptDisplay", "ProgramError", "Tender Retail server needs to be started"}},
        {"unknown element",
         Envelope("<Unknown><TerminalID>T</TerminalID></Unknown>"),
         -1,
         {"XMLRequest", "RequestValidation", "Request is Invalid"}},
        {"another body prefix",
         Envelope("<BankCardRequest><TerminalID>T</TerminalID></BankCardRequest>", "soap:Body"),
         -1,
         {"XMLRequest", "RequestValidation", "Request is Invalid"}},
        {"no wrapper around the kind",
         "<SOAP-ENV:Envelope><SOAP-ENV:Body><SignatureRequest><TerminalID>T</TerminalID>"
         "</SignatureRequest></SOAP-ENV:Body></SOAP-ENV:Envelope>",
         -1,
         {"XMLRequest", "RequestValidation", "Request is Invalid"}},
        {"function before its request element",
         Envelope("<Function>Manual</Function><BankCardRequest><TerminalID>T</TerminalID>"
                  "</BankCardRequest>"),
         1,
         {"BankCardReturnData", "", ""}},
        {"empty element",
         Envelope("<BankCardRequest><TerminalID></TerminalID></BankCardRequest>"),
         -1,
         {"Exception", "ProgramError", "Element TerminalID has no content"}},
        {"empty document",
         "",
         -1,
         {"Exception", "ProgramError", "XML parse error at offset 0: No document element found"}},
        {"document element without child",
         "<a/>",
         -1,
         {"Exception", "ProgramError", "The document element has no child"}},
        {"not an amount",
         Envelope(QString("<BankCardRequest>") + "<Invoice><Amount>12x</Amount>"
                                                 "</Invoice></BankCardRequest>"),
         -1,
         {"Exception", "ProgramError", "Invalid amount \"12x\""}},
    };
    // One form handles all cases in turn, and each request sets its own selection: VOID gives -1
    // right after the manual case gave 2.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString reply = Send(c.document);
        const Outcome got = Read(reply);
        EXPECT_EQ(got.element, c.outcome.element);
        EXPECT_EQ(got.errorType, c.outcome.errorType);
        EXPECT_EQ(got.description, c.outcome.description);
        EXPECT_EQ(form->RadioGroup1Index(), c.index);
    }
}

// The card number is stored, trimmed, only when it follows Function. Sent before Function, it
// leaves GiftCardNumber empty, which also drops the earlier "6011".
TEST_F(RequestWalk, GiftCardNumberOnlyAfterItsFunction) {
    // A redeem without amount ends before the payment server, so the number stays.
    Send(
        Envelope("<GiftCardRequest><Function>Redeem</Function><CardNumber> 6011 </CardNumber>"
                 "</GiftCardRequest>"));
    EXPECT_EQ(form->GiftCardNumber, "6011");
    Send(
        Envelope("<GiftCardRequest><CardNumber>6011</CardNumber><Function>Redeem</Function>"
                 "</GiftCardRequest>"));
    EXPECT_EQ(form->GiftCardNumber, "");
}

// The invoice is stored even for an unknown kind. "Sale" is stored as "S", and the amount becomes
// the 10-character "   1234.50" in both EditAmt and the invoice. ListBox1 lists the values as
// sent, such as "1,234.50".
TEST_F(RequestWalk, InvoiceIsStoredShownAndListed) {
    // Any request kind stores the invoice; an unknown one runs no transaction after it.
    Send(Envelope(QString("<Other>") + kInvoice + "</Other>"));
    EXPECT_EQ(form->vInvDta.Batch.Read(), "12");
    EXPECT_EQ(form->vInvDta.CustomerNumber.Read(), "C&1");
    EXPECT_EQ(form->vInvDta.TransactionDate.Read(), "2026-01-31");
    EXPECT_EQ(form->vInvDta.TransactionCode.Read(), "S");
    EXPECT_EQ(form->vInvDta.Authorization.Read(), "AUTH");
    EXPECT_EQ(form->EditAmt(), "   1234.50");
    EXPECT_EQ(form->vInvDta.Amount.Read(), "   1234.50");
    EXPECT_EQ(form->ListBox1.mid(0, 9),
              QStringList({"Batch   = 12", "Loc     = 01", "tran    = Sale", "Date    = 2026-01-31",
                           "Invoice = 555", "Customer= C&1", "Amount  = 1,234.50",
                           "InvAmount= 1,300.00", "Cash    = "}));
}

// A gift amount is kept as the text sent ("25.5") and not formatted into 10 characters.
TEST_F(RequestWalk, GiftAmountIsStoredAsSent) {
    Send(
        Envelope("<GiftCardRequest><Function>Redeem</Function><Amount>25.5</Amount>"
                 "</GiftCardRequest>"));
    EXPECT_EQ(form->vInvDta.Amount.Read(), "25.5");
}

TEST_F(RequestWalk, ReceiptDisplayLines) {
    QString items;
    for (int i = 1; i <= 10; ++i)
        items += QString("<LineItem><LineType>%1</LineType><Line>line %2</Line></LineItem>")
                     .arg(i % 3)
                     .arg(i);
    Send(Envelope("<ReceiptDisplay><Title>Thanks</Title><Status>Paid</Status><Clear>Yes</Clear>" +
                  items + "</ReceiptDisplay>"));
    EXPECT_EQ(form->ReceiptInfo.Title, "Thanks");
    EXPECT_EQ(form->ReceiptInfo.Status, "Paid");
    EXPECT_TRUE(form->ReceiptInfo.Clear);
    EXPECT_EQ(form->ReceiptInfo.LineCount, 9);
    EXPECT_EQ(form->ReceiptInfo.Lines[0], "1line 1" + QString(34, ' '));
    EXPECT_EQ(form->ReceiptInfo.Lines[8], "0line 9" + QString(34, ' '));
    ASSERT_EQ(form->ReceiptDisplayLines.size(), 10);
    EXPECT_EQ(form->ReceiptDisplayLines[9], "1line 10");

    // "Clear" alone still makes one (blank) line, so the display is cleared.
    Send(Envelope("<ReceiptDisplay><Clear>Yes</Clear></ReceiptDisplay>"));
    // With no line items, a single blank line of type "0" and 40 blanks is stored and the display
    // list is empty.
    EXPECT_EQ(form->ReceiptInfo.LineCount, 1);
    EXPECT_EQ(form->ReceiptInfo.Lines[0], "0" + QString(40, ' '));
    EXPECT_TRUE(form->ReceiptDisplayLines.isEmpty());

    // An empty line type shows as a blank.
    Send(Envelope(
        "<ReceiptDisplay><LineItem><LineType/><Line>x</Line></LineItem></ReceiptDisplay>"));
    // An empty LineType puts a blank in the type position.
    EXPECT_EQ(form->ReceiptInfo.Lines[0], " x" + QString(39, ' '));
}

// With item 8 removed, a receipt display is ignored. The reply is "No Data", nothing is selected,
// and RequestCount stays 0 even though RestartCount is 1.
TEST_F(RequestWalk, ReceiptDisplayIgnoredWhenTheItemIsRemoved) {
    form->RadioGroup1Items.removeAt(8);
    form->RestartCount = 1;
    EXPECT_EQ(Send(Envelope("<ReceiptDisplay><Title>T</Title></ReceiptDisplay>")), "No Data");
    EXPECT_EQ(form->RadioGroup1Index(), -1);
    EXPECT_EQ(form->RequestCount, 0);
}

TEST_F(RequestWalk, SignatureIdCannotLeaveItsFolder) {
    // Each reply has two Path elements (BMP and OLY). Whatever the ID holds, neither path contains
    // "..", each is already in cleaned form, and neither file name starts with a dot.
    for (const char *id : {"../../x", "A/B", "a1b2", "ABCDEFGHIJKLMNOPQRST"}) {
        SCOPED_TRACE(id);
        const QString reply = Send(Envelope(
            QString("<BankCardRequest><SignatureID>%1</SignatureID></BankCardRequest>").arg(id)));
        pugi::xml_document doc;
        const QByteArray bytes = reply.toUtf8();
        ASSERT_TRUE(doc.load_buffer(bytes.constData(), size_t(bytes.size())));
        const pugi::xpath_node_set paths = doc.select_nodes("//Path");
        EXPECT_EQ(paths.size(), 2u);
        for (pugi::xpath_node n : paths) {
            const QString path = QString::fromUtf8(n.node().child_value());
            EXPECT_FALSE(path.contains("..")) << path.toStdString();
            const QString name = path.section('/', -1);
            EXPECT_TRUE(path == QDir::cleanPath(path)) << path.toStdString();
            EXPECT_FALSE(name.startsWith('.')) << path.toStdString();
        }
    }
    // The last ID shows that EditSigId keeps only the first 8 characters.
    EXPECT_EQ(form->EditSigId, "ABCDEFGH");
}

TEST_F(RequestWalk, BankCardReplyByteForByte) {
    // The captured signature is found whatever the case of its name.
    QDir().mkpath(Drive() + "MerchantConnectMulti/OUT");
    // The file is written in lower case, yet the reply finds it and shows the ID and path in upper
    // case. SigObject "Qk0=" is the base64 of its two bytes "BM".
    WriteFileBytes(Drive() + "MerchantConnectMulti/OUT/s1234.bmp", "BM");
    // A zero amount keeps the payment server out of it.
    QString invoice = kInvoice;
    // With a zero amount, the run ends before it contacts the payment server.
    invoice.replace("1,234.50", "0.00");
    const QString reply =
        Send(Envelope(QString("<BankCardRequest><RequestLibrary>LIB1</RequestLibrary>"
                              "<TerminalID>T1</TerminalID><SignatureID>s1234</SignatureID>") +
                      invoice + "</BankCardRequest>"));
    const QString d = Drive();
    EXPECT_EQ(reply,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
              "<SOAP-ENV:Header><Service>eKestrelonRequest</Service>"
              "<Activity>BankCardReturnData</Activity><SourceSystem>ekestrelon</SourceSystem>"
              "<SourceID>1000</SourceID><ISFmsgVersion>2.0</ISFmsgVersion>"
              "<ActivityMsgVersion>1.0</ActivityMsgVersion><Locale>en_US</Locale>"
              "<TimeStamp>2026-01-31 09:05:07</TimeStamp></SOAP-ENV:Header><SOAP-ENV:Body>"
              "<KSTREQUEST version=\"v1.0.0\" vendor=\"kestrelon\">"
              "<RequestLibrary>LIB1</RequestLibrary><Invoice><Batch>12</Batch>"
              "<Location>01</Location><TransactionCode>S</TransactionCode>"
              "<CustomerNumber>C&amp;1</CustomerNumber><TransType>R</TransType>"
              "<TransactionDate>2026-01-31</TransactionDate><InvoiceNumber>555</InvoiceNumber>"
              "<Sequence>7</Sequence></Invoice><BankCardReturnData><TerminalID>T1</TerminalID>"
              "<SignatureID>S1234</SignatureID><Receipt></Receipt><SignatureObjects><Signature>"
              "<SignatureType>BMP</SignatureType><Path>" +
                  d +
                  "MerchantConnectMulti/OUT/S1234.BMP</Path><SigObject>Qk0=</SigObject>"
                  "</Signature><Signature><SignatureType>OLY</SignatureType><Path>" +
                  d +
                  "TEMP/S1234.OLY</Path><SigObject></SigObject></Signature></SignatureObjects>"
                  "</BankCardReturnData></KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    // ListBox1 lists the reply, so the base64 text appears there as well.
    EXPECT_TRUE(form->ListBox1.contains("Qk0="));  // the base64 text is shown too
}

// Both replies echo the terminal "T9" and a cleared, zero-filled invoice. The redeem reply leaves
// RequestLibrary and SignatureID empty although "LIB" and "B7" were sent, while the validation
// fault echoes both.
TEST_F(RequestWalk, GiftAndInvalidRepliesByteForByte) {
    const QString head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Header><Service>eKestrelonRequest</Service><Activity>%1</Activity>"
        "<SourceSystem>ekestrelon</SourceSystem><SourceID>1000</SourceID>"
        "<ISFmsgVersion>2.0</ISFmsgVersion><ActivityMsgVersion>1.0</ActivityMsgVersion>"
        "<Locale>en_US</Locale><TimeStamp>2026-01-31 09:05:07</TimeStamp></SOAP-ENV:Header>"
        "<SOAP-ENV:Body><KSTREQUEST version=\"v1.0.0\" vendor=\"kestrelon\">"
        "<RequestLibrary>%2</RequestLibrary><Invoice><Batch>00000</Batch>"
        "<Location>00000</Location><TransactionCode>0</TransactionCode>"
        "<CustomerNumber>0000000</CustomerNumber><TransType>R</TransType>"
        "<TransactionDate>0000000000</TransactionDate><InvoiceNumber>0000000</InvoiceNumber>"
        "<Sequence>00000</Sequence></Invoice><%1><TerminalID>T9</TerminalID>"
        "<SignatureID>%3</SignatureID>";
    // Closes the return element named by %1 and then the wrappers.
    const QString closing = "</%1></KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";

    EXPECT_EQ(Send(Envelope("<GiftCardRequest><Function>Redeem</Function>"
                            "<RequestLibrary>LIB</RequestLibrary><TerminalID>T9</TerminalID>"
                            "<SignatureID>B7</SignatureID></GiftCardRequest>")),
              head.arg("GiftCardReturnData", "", "") + "<Receipt></Receipt>" +
                  closing.arg("GiftCardReturnData"));

    EXPECT_EQ(Send(Envelope("<Other><RequestLibrary>LIB</RequestLibrary>"
                            "<TerminalID>T9</TerminalID><SignatureID>B7</SignatureID></Other>")),
              head.arg("XMLRequest", "LIB", "B7") +
                  "<SOAP-ENV:Fault xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                  "<SOAP-ENV:faultcode>Server.generalException</SOAP-ENV:faultcode>"
                  "<SOAP-ENV:faultstring>A general exception has occurred.</SOAP-ENV:faultstring>"
                  "<SOAP-ENV:faultactor>RequestBroker</SOAP-ENV:faultactor><SOAP-ENV:detail>"
                  "<KST:faultDetails xmlns:KST=\"urn:kestrelon:faultDetails\">"
                  "<KST:errorType>RequestValidation</KST:errorType>"
                  "<KST:errorDescription>Request is Invalid</KST:errorDescription>"
                  "</KST:faultDetails></SOAP-ENV:detail></SOAP-ENV:Fault>" +
                  closing.arg("XMLRequest"));
}

TEST_F(RequestWalk, ProgramErrorIsShownInTheListAndLogged) {
    // The reply to a broken document is listed line by line in ListBox1, from the XML declaration
    // to the closing envelope tag. The log files in prog hold its description after a blank and
    // before CR LF.
    const QString reply = Send("<broken");
    EXPECT_EQ(Read(reply).errorType, "ProgramError");
    EXPECT_TRUE(form->ListBox1.first().startsWith("<?xml"));
    EXPECT_EQ(form->ListBox1.last(), "</SOAP-ENV:Envelope>");
    QString log;
    for (const QString &f : QDir(dir.path() + "prog").entryList({"*.log"}))
        log += ReadFileText(dir.path() + "prog/" + f);
    EXPECT_TRUE(log.contains(" " + Read(reply).description + "\r\n"));
}

TEST_F(RequestWalk, RequestFileHoldsExactlyTheRequest) {
    // Tender.xml holds the raw body exactly as sent, including its blanks, CR LF and control byte,
    // whether or not it is XML.
    const QByteArray body = "  <not even xml> \r\n\x01";
    RequestParameters raw;
    raw.formEncoded = false;
    raw.raw = body;
    form->IdHTTPServer1CommandGet(raw);
    EXPECT_EQ(ReadFileBytes(Drive() + "TEMP/Tender.xml"), body);

    // For a form request, the decoded entries are written with no separator, query first and body
    // after: "a=1&2", "b", "c=x y", "d=<z>". The empty piece between "&&" adds nothing.
    form->IdHTTPServer1CommandGet(DecodeRequestParameters(
        "/soap?a=1%262&b", "application/x-www-form-urlencoded; charset=UTF-8", "c=x+y&&d=%3Cz%3E"));
    EXPECT_EQ(ReadFileBytes(Drive() + "TEMP/Tender.xml"), "a=1&2bc=x yd=<z>");

    // A request with no query and no body empties the file.
    form->IdHTTPServer1CommandGet(DecodeRequestParameters("/", "", ""));
    EXPECT_EQ(ReadFileBytes(Drive() + "TEMP/Tender.xml"), "");
}

TEST_F(RequestWalk, ListenerRestartIsCountedOnReceiptDisplays) {
    // Every request adds to RequestCount, but only a receipt display restarts. After two swipes
    // the count is 2, which is RestartCount, so the next display resets it to 0 and the one after
    // counts 1.
    form->RestartCount = 2;
    const QString display = Envelope("<ReceiptDisplay><Title>T</Title></ReceiptDisplay>");
    const QString swipe = Envelope("<BankCardRequest><TerminalID>T</TerminalID></BankCardRequest>");
    Send(swipe);
    Send(swipe);
    EXPECT_EQ(form->RequestCount, 2);  // over the count, but only a display restarts
    Send(display);
    EXPECT_EQ(form->RequestCount, 0);
    Send(display);
    EXPECT_EQ(form->RequestCount, 1);
}

// A body is form-encoded only if its content type says so, compared case-insensitively; otherwise
// the raw body is kept and a query is ignored. With no content type and no body, the query becomes
// the form, and the fragment is dropped. Entries are percent-decoded, with bad escapes and
// non-UTF-8 bytes kept as sent and empty pieces skipped. raw keeps the text before decoding.
TEST(RequestDecoding, FormsAndBodies) {
    const struct {
        std::string target, type, body;
        bool form;
        std::vector<QByteArray> entries;
        QByteArray raw;
    } cases[] = {
        {"/", "text/xml", "<a/>", false, {}, "<a/>"},
        {"/?q=1", "text/xml; charset=utf-8", "<a/>", false, {}, "<a/>"},
        {"/", "", "<a/>", false, {}, "<a/>"},
        {"/?x=%41&y", "", "", true, {"x=A", "y"}, "x=%41&y"},
        {"/",
         "Application/X-WWW-Form-Urlencoded",
         "doc=%3Ca%20b%3D%221%22%2F%3E",
         true,
         {"doc=<a b=\"1\"/>"},
         "doc=%3Ca%20b%3D%221%22%2F%3E"},
        {"/p#frag", "", "", true, {}, ""},
        {"/?&&", "", "", true, {}, "&&"},
        {"/?bad=%zz%4", "", "", true, {"bad=%zz%4"}, "bad=%zz%4"},
        {"/?name=caf%E9", "", "", true, {"name=caf\xE9"}, "name=caf%E9"},  // bytes kept as sent
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " " + c.type + " " + c.body);
        const RequestParameters p = DecodeRequestParameters(c.target, c.type, c.body);
        EXPECT_EQ(p.formEncoded, c.form);
        EXPECT_EQ(p.entries, c.entries);
        EXPECT_EQ(p.raw, c.raw);
    }
}
