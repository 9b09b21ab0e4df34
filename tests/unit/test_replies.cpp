/*
 * Checks the builders of the SOAP reply documents: the header, the closing tags, the fault element
 * and the signature element. The header echoes the trimmed request values and the invoice fields
 * in a fixed order. Also checked are the split of a reply into one list entry per tag and the
 * treatment of control characters in values. Values are XML-escaped wherever they are inserted.
 */
#include "padbridge/core/Replies.h"

#include <gtest/gtest.h>

using namespace kestrelon;

namespace {

// Fixed time that the header shows as TimeStamp "2026-01-31 09:05:07".
const QDateTime kNow(QDate(2026, 1, 31), QTime(9, 5, 7));

// The part of a reply header before the request-specific values, for the service
// "eKestrelonRequest" and the activity "BankCardReturnData".
const char *kHeadStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Header><Service>eKestrelonRequest</Service><Activity>BankCardReturnData</Activity>"
    "<SourceSystem>ekestrelon</SourceSystem><SourceID>1000</SourceID>"
    "<ISFmsgVersion>2.0</ISFmsgVersion><ActivityMsgVersion>1.0</ActivityMsgVersion>"
    "<Locale>en_US</Locale><TimeStamp>2026-01-31 09:05:07</TimeStamp></SOAP-ENV:Header>"
    "<SOAP-ENV:Body><KSTREQUEST version=\"v1.0.0\" vendor=\"kestrelon\">";

}  // namespace

// Blanks and tabs around the library, terminal and signature ID are trimmed. A cleared invoice
// echoes its zero-filled fields in the order Batch, Location, TransactionCode, CustomerNumber,
// TransType, TransactionDate, InvoiceNumber, Sequence. The header ends with the return element
// opened but not closed.
TEST(Replies, HeaderEchoesTheClearedInvoiceTrimmedAndInOrder) {
    TInvoiceData inv;
    inv.Clear();
    const QString head = BuildResponseHeader("eKestrelonRequest", "BankCardReturnData",
                                             "ekestrelon", " LIB1 ", "T1\t", "A000001 ", inv, kNow);
    EXPECT_EQ(head, QString(kHeadStart) +
                        "<RequestLibrary>LIB1</RequestLibrary><Invoice><Batch>00000</Batch>"
                        "<Location>00000</Location><TransactionCode>0</TransactionCode>"
                        "<CustomerNumber>0000000</CustomerNumber><TransType>R</TransType>"
                        "<TransactionDate>0000000000</TransactionDate>"
                        "<InvoiceNumber>0000000</InvoiceNumber><Sequence>00000</Sequence>"
                        "</Invoice><BankCardReturnData><TerminalID>T1</TerminalID>"
                        "<SignatureID>A000001</SignatureID>");
}

// An empty stored field gives an empty element, and "&", "<" and ">" are escaped. A leading blank
// is trimmed without zero filling, so " 12" becomes "12". An empty library still yields its
// element.
TEST(Replies, FieldsAreReadUpToTheirNulAndEscaped) {
    TInvoiceData inv;
    inv.Clear();
    inv.TransactionCode.Store("");
    inv.CustomerNumber.Store("A&B<C>");
    inv.Batch.Store(" 12");
    const QString head = BuildResponseHeader("eKestrelonRequest", "BankCardReturnData",
                                             "ekestrelon", "", "", "", inv, kNow);
    EXPECT_TRUE(head.contains("<TransactionCode></TransactionCode>"));
    EXPECT_TRUE(head.contains("<CustomerNumber>A&amp;B&lt;C&gt;</CustomerNumber>"));
    EXPECT_TRUE(head.contains("<Batch>12</Batch>"));
    EXPECT_TRUE(head.contains("<RequestLibrary></RequestLibrary>"));
}

// The closing ends the named return element and then the wrappers. In the fault, the code, string
// and actor are fixed; only the error type and the escaped description vary.
TEST(Replies, ClosingAndFault) {
    EXPECT_EQ(BuildResponseClosing("XMLRequest"),
              "</XMLRequest></KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_EQ(BuildSoapFault("ProgramError", "Bad <thing> & more"),
              "<SOAP-ENV:Fault xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
              "<SOAP-ENV:faultcode>Server.generalException</SOAP-ENV:faultcode>"
              "<SOAP-ENV:faultstring>A general exception has occurred.</SOAP-ENV:faultstring>"
              "<SOAP-ENV:faultactor>RequestBroker</SOAP-ENV:faultactor><SOAP-ENV:detail>"
              "<KST:faultDetails xmlns:KST=\"urn:kestrelon:faultDetails\">"
              "<KST:errorType>ProgramError</KST:errorType>"
              "<KST:errorDescription>Bad &lt;thing&gt; &amp; more</KST:errorDescription>"
              "</KST:faultDetails></SOAP-ENV:detail></SOAP-ENV:Fault>");
}

// Signature data with no content still gives an empty SigObject element.
TEST(Replies, SignatureObject) {
    EXPECT_EQ(SignatureObject("BMP", "/x/A1.BMP", "QUJD"),
              "<Signature><SignatureType>BMP</SignatureType><Path>/x/A1.BMP</Path>"
              "<SigObject>QUJD</SigObject></Signature>");
    EXPECT_EQ(SignatureObject("OLY", "/x/A1.OLY", ""),
              "<Signature><SignatureType>OLY</SignatureType><Path>/x/A1.OLY</Path>"
              "<SigObject></SigObject></Signature>");
}

// The split starts a new entry at each tag, so nested tags each get their own entry. Text without
// tags stays one entry, and empty text gives one empty entry rather than an empty list.
TEST(Replies, SplitForTheActivityList) {
    const struct {
        QString in;
        QStringList out;
    } cases[] = {
        {"<a>1</a><b>2</b>", {"<a>1</a>", "<b>2</b>"}},
        {"no elements", {"no elements"}},
        {"<a><b/></a>", {"<a>", "<b/>", "</a>"}},
        {"", {""}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SplitXmlForList(c.in), c.out) << c.in.toStdString();
}

// The trailing escape character is dropped, the inner 0x01 becomes "?", and the tab is kept.
TEST(Replies, ControlCharactersInsideAValueCannotBreakTheDocument) {
    EXPECT_EQ(ReplyValue(QString("T\x01X\tY\x1b")), "T?X\tY");
}

// Blanks and control characters are removed from both ends only; the inner blank of "x y" stays,
// and text of blanks alone becomes empty.
TEST(Replies, TrimRemovesBlanksAndControlCharacters) {
    EXPECT_EQ(TrimControl(QString("\r\n\t x y \x01")), "x y");
    EXPECT_EQ(TrimControl("   "), "");
}
