// The padbridge program end to end: the real executable in a sandbox of its own, driven over
// HTTP on 127.0.0.1, with its request file, daily log and settings file looked at from outside.
#include "config/Settings.h"
#include "padbridge/core/InvoiceData.h"
#include "padbridge/core/Replies.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/Wire.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <gtest/gtest.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Readable failure output for Qt strings.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList &l, std::ostream *os) {
    *os << '[' << l.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace kestrelon {
namespace {

using test::PadBridgeSandbox;
using test::RefusedPort;
using test::ReadFileBytes;
using test::WaitFor;
using test::WriteFileBytes;

// ---------------------------------------------------------------------------------------
// Requests

std::string Envelope(const std::string &content) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
               "<SOAP-ENV:Header><Service>eKestrelonRequest</Service></SOAP-ENV:Header>"
               "<SOAP-ENV:Body><KSTREQUEST version=\"v1.0.0\">") +
           content + "</KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

const std::string kInvoiceXml =
    "<Invoice><Batch>00042</Batch><CustomerNumber>C1001</CustomerNumber>"
    "<InvoiceNumber>INV77</InvoiceNumber><TransactionDate>2024-05-06</TransactionDate>"
    "<Location>LOC1</Location><Amount>1,234.50</Amount><Authorization>AU1</Authorization>"
    "<Sequence>9</Sequence><TransactionCode>Sale</TransactionCode>"
    "<InvoiceAmount>1,300.00</InvoiceAmount><CashBack>5.00</CashBack></Invoice>";

// A zero amount is settled without the payment server.
const std::string kZeroInvoiceXml =
    "<Invoice><Batch>00042</Batch><CustomerNumber>C1001</CustomerNumber>"
    "<InvoiceNumber>INV77</InvoiceNumber><TransactionDate>2024-05-06</TransactionDate>"
    "<Location>LOC1</Location><Amount>0.00</Amount><Authorization>AU1</Authorization>"
    "<Sequence>9</Sequence><TransactionCode>Sale</TransactionCode></Invoice>";

// The activity list a request with kInvoiceXml shows while it is carried out.
const QStringList kInvoiceListLines = {
    "Batch   = 00042",      "Loc     = LOC1",      "tran    = Sale",
    "Date    = 2024-05-06", "Invoice = INV77",     "Customer= C1001",
    "Amount  = 1,234.50",   "InvAmount= 1,300.00", "Cash    = 5.00",
};

std::string BankCard(const std::string &terminal, const std::string &sigId) {
    return Envelope("<BankCardRequest><TerminalID>" + terminal + "</TerminalID><SignatureID>" +
                    sigId + "</SignatureID></BankCardRequest>" + kInvoiceXml);
}

std::string PercentEncoded(const std::string &text) {
    return QUrl::toPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// ---------------------------------------------------------------------------------------
// The payment server

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// Stands in for the payment server: every record, whatever it asks, gets the same answer
// lines, so the answer part of a reply is known in advance.
class ScriptedPaymentServer {
public:
    explicit ScriptedPaymentServer(const std::vector<std::string> &lines)
        : fd_(test::BoundLoopbackSocket(port_)) {
        for (const std::string &line : lines)
            answer_ += line + "\r\n";
        answer_ += ".\r\n";
        if (::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedPaymentServer() {
        ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept()
        thread_.join();
        ::close(fd_);
    }
    ScriptedPaymentServer(const ScriptedPaymentServer &) = delete;
    ScriptedPaymentServer &operator=(const ScriptedPaymentServer &) = delete;
    int Port() const { return port_; }

private:
    void Serve() {
        while (true) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0 && (errno == EINTR || errno == ECONNABORTED))
                continue;
            if (conn < 0)
                return;
            Answer(conn);
            ::close(conn);
        }
    }
    void Answer(int conn) const {
        const timeval limit{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string received;
        char chunk[1024];
        while (received.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            received.append(chunk, size_t(n));
        }
        for (size_t sent = 0; sent < answer_.size();) {
            const ssize_t n =
                ::send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
        // Reading on until the client closes keeps whatever it still sends (a gift record's
        // second CR LF) from turning the close into a reset that could cut the answer off.
        ::shutdown(conn, SHUT_WR);
        while (::recv(conn, chunk, sizeof chunk, 0) > 0) {
        }
    }

    int port_ = 0;
    int fd_;
    std::string answer_;
    std::thread thread_;
};

// Settings that point the sandbox at its own payment server port, so that no test depends on
// what listens on the default one.
QString PaymentServerAt(int port, const QString &more = {}) {
    return QStringLiteral("[PadBridge]\nPort=%1\n").arg(port) + more;
}

// ---------------------------------------------------------------------------------------
// Expected replies

TInvoiceData ClearedInvoice() {
    TInvoiceData d;
    d.Clear();
    return d;
}

// kInvoiceXml as the program keeps it: each value in its fixed-width field.
TInvoiceData SentInvoice() {
    TInvoiceData d = ClearedInvoice();
    d.Batch.Store("00042");
    d.CustomerNumber.Store("C1001");
    d.InvoiceNumber.Store("INV77");
    d.TransactionDate.Store("2024-05-06");
    d.Location.Store("LOC1");
    d.Sequence.Store("9");
    d.TransactionCode.Store("Sale");
    return d;
}

QString Head(const QString &activity, const QString &library, const QString &terminal,
             const QString &sigId, const TInvoiceData &invoice) {
    return BuildResponseHeader(QLatin1String(kService), activity, QLatin1String(kSourceSystem),
                               library, terminal, sigId, invoice, QDateTime::currentDateTime());
}

QString Fault(const QString &activity, const QString &library, const QString &terminal,
              const QString &sigId, const TInvoiceData &invoice, const QString &errorType,
              const QString &description) {
    return Head(activity, library, terminal, sigId, invoice) +
           BuildSoapFault(errorType, description) + BuildResponseClosing(activity);
}

QString SigObject(const QString &type, const QString &path, const QByteArray &content) {
    return SignatureObject(type, path, QString::fromLatin1(content.toBase64()));
}

// The time stamp is the only part of a reply that differs from run to run.
QString MaskTime(QString xml) {
    static const QRegularExpression stamp(
        QStringLiteral("<TimeStamp>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</TimeStamp>"));
    return xml.replace(stamp, QStringLiteral("<TimeStamp>#</TimeStamp>"));
}

// ---------------------------------------------------------------------------------------
// HTTP

struct Reply {
    int status = -1;  // -1: no answer at all
    std::string body;
    std::string contentType;
    std::string error;
    QString Text() const { return QString::fromUtf8(body.data(), qsizetype(body.size())); }
};

httplib::Client Client(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(20);
    cli.set_write_timeout(20);
    cli.set_url_encode(false);  // paths are sent exactly as the test wrote them
    return cli;
}

Reply Send(httplib::Client &cli, const std::string &method, const std::string &path,
           const std::string &body = {},
           const std::string &contentType = "text/xml; charset=utf-8") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty())
        req.set_header("Content-Type", contentType);
    Reply r;
    auto res = cli.send(req);
    if (!res) {
        r.error = httplib::to_string(res.error());
        return r;
    }
    r.status = res->status;
    r.body = res->body;
    r.contentType = res->get_header_value("Content-Type");
    return r;
}

Reply Send(int port, const std::string &method, const std::string &path,
           const std::string &body = {},
           const std::string &contentType = "text/xml; charset=utf-8") {
    httplib::Client cli = Client(port);
    return Send(cli, method, path, body, contentType);
}

Reply Post(int port, const std::string &body) {
    return Send(port, "POST", "/", body);
}

// A connection that sends requests byte for byte, for what the client library will not send.
class RawConnection {
public:
    struct Answer {
        int status = -1;      // -1: the connection ended (or 5 s passed) before a whole reply
        std::string headers;  // the header lines, each ending in CR LF
        std::string body;
    };

    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = Loopback(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // Sends the request and reads one reply, as long as its Content-Length says.
    Answer Exchange(const std::string &request) {
        Answer r;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return r;
        static const QRegularExpression length(
            QStringLiteral("^Content-Length: (\\d+)\r$"),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
        std::string data;
        char chunk[4096];
        pollfd p{fd_, POLLIN, 0};
        while (true) {
            const size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t first = data.find("\r\n");
                r.headers = data.substr(first + 2, end - first);
                const QRegularExpressionMatch m = length.match(QString::fromStdString(r.headers));
                const size_t size = m.hasMatch() ? m.captured(1).toULongLong() : 0;
                if (data.size() >= end + 4 + size) {
                    r.body = data.substr(end + 4, size);
                    if (data.rfind("HTTP/1.1 ", 0) == 0)
                        r.status = std::stoi(data.substr(9, 3));
                    return r;
                }
            }
            if (::poll(&p, 1, 5000) <= 0)
                return r;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return r;
            data.append(chunk, size_t(n));
        }
    }

private:
    int fd_;
};

// ---------------------------------------------------------------------------------------
// Reading replies

// Well-formed by the XML rules themselves, not by a lenient parser's.
::testing::AssertionResult WellFormed(const std::string &body) {
    QXmlStreamReader reader(QByteArray::fromStdString(body));
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError())
        return ::testing::AssertionFailure()
               << reader.errorString().toStdString() << " at line " << reader.lineNumber()
               << " column " << reader.columnNumber() << " of:\n"
               << body;
    return ::testing::AssertionSuccess();
}

// What a reply says, read from its parsed document.
struct Outcome {
    bool parsed = false;
    std::string activity;  // the header's Activity
    std::string element;   // the return-data element after the invoice
    std::string library, customer, invoiceNumber, terminal, signature;
    std::string errorType, description;
    // The answer part: the first value of each tag, and the lines of all receipts.
    std::map<std::string, std::string> answer;
    std::vector<std::string> receiptLines;
};

Outcome Read(const std::string &body) {
    Outcome o;
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size()))
        return o;
    o.parsed = true;
    const pugi::xml_node env = doc.child("SOAP-ENV:Envelope");
    o.activity = env.child("SOAP-ENV:Header").child_value("Activity");
    const pugi::xml_node req = env.child("SOAP-ENV:Body").child("KSTREQUEST");
    o.library = req.child_value("RequestLibrary");
    const pugi::xml_node invoice = req.child("Invoice");
    o.customer = invoice.child_value("CustomerNumber");
    o.invoiceNumber = invoice.child_value("InvoiceNumber");
    const pugi::xml_node data = invoice.next_sibling();
    o.element = data.name();
    o.terminal = data.child_value("TerminalID");
    o.signature = data.child_value("SignatureID");
    const pugi::xml_node details =
        data.child("SOAP-ENV:Fault").child("SOAP-ENV:detail").child("KST:faultDetails");
    o.errorType = details.child_value("KST:errorType");
    o.description = details.child_value("KST:errorDescription");
    for (const pugi::xml_node c : data.children()) {
        const std::string_view name = c.name();
        if (name == "Receipt") {
            for (const pugi::xml_node line : c.children("RcptLine"))
                o.receiptLines.push_back(line.child_value());
        } else if (name != "TerminalID" && name != "SignatureID" && name != "SignatureObjects" &&
                   name != "SOAP-ENV:Fault") {
            o.answer.emplace(c.name(), c.child_value());
        }
    }
    return o;
}

// ---------------------------------------------------------------------------------------
// Reading the daily log

const QString kStamp = QStringLiteral("\\d{8}  \\d{1,2}:\\d\\d:\\d\\d");

// Offset of the log entry that is exactly `text` (after its time stamp), -1 when none.
qsizetype EntryAt(const QString &log, const QString &text, qsizetype from = 0) {
    const QRegularExpression re('^' + kStamp + ' ' + QRegularExpression::escape(text) + "\r\n",
                                QRegularExpression::MultilineOption);
    return re.match(log, from).capturedStart();
}

// Every activity-list snapshot in the log, as its lines without time stamps. A snapshot
// opened inside another one shows as a line "<LISTBOX START>" in the outer one.
std::vector<QStringList> Snapshots(const QString &log) {
    static const QRegularExpression stamp('^' + kStamp + ' ');
    std::vector<QStringList> out;
    std::optional<QStringList> open;
    for (const QString &line : log.split(QStringLiteral("\r\n"))) {
        const QRegularExpressionMatch m = stamp.match(line);
        const QString text = m.hasMatch() ? line.mid(m.capturedLength()) : "<no stamp>" + line;
        if (text == QLatin1String("<LISTBOX END>") && open) {
            out.push_back(*open);
            open.reset();
        } else if (open) {
            open->append(text);
        } else if (text == QLatin1String("<LISTBOX START>")) {
            open.emplace();
        }
    }
    return out;
}

::testing::AssertionResult Started(PadBridgeSandbox &sb) {
    if (sb.Start())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "padbridge did not come up; stderr:\n"
                                         << test::ReadFileText(sb.StderrPath()).toStdString();
}

QString RequestFile(const PadBridgeSandbox &sb) {
    return sb.DriveDir() + "TEMP/Tender.xml";
}

// ---------------------------------------------------------------------------------------
// Replies

// One program answers every kind in turn, so state one request leaves behind (invoice,
// library, signature files, answer lines) would show in the next one's reply.
TEST(PadBridgeReplies, EachKindAnsweredWithItsDocument) {
    ScriptedPaymentServer server(
        {"DSP:APPROVED", "AUT:A1", "CRN:6035710000000001", "RCT", "THANK YOU"});
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(server.Port()));
    const QString outDir = sb.DriveDir() + "MerchantConnectMulti/OUT/";
    const QString tempDir = sb.DriveDir() + "TEMP/";
    QDir().mkpath(outDir);
    QDir().mkpath(tempDir);
    // Names in other case than the reply's paths: the host's files are found regardless.
    const QByteArray bmp("BM\x00\x01\xff signature", 15);
    const QByteArray oly("OLY overlay\r\n");
    WriteFileBytes(outDir + "b77.bmp", bmp);
    WriteFileBytes(tempDir + "B77.oly", oly);
    ASSERT_TRUE(Started(sb));

    auto sigObjects = [&](const QString &sig, const QByteArray &b, const QByteArray &o) {
        return "<SignatureObjects>" + SigObject("BMP", outDir + sig + ".BMP", b) +
               SigObject("OLY", tempDir + sig + ".OLY", o) + "</SignatureObjects>";
    };
    const QString bank = QStringLiteral("BankCardReturnData");
    const QString signature = QStringLiteral("SignatureReturnData");
    const QString gift = QStringLiteral("GiftCardReturnData");
    // A bank card's number never reaches the host, a gift card's does.
    const QString bankAnswer = QStringLiteral(
        "<DSP>APPROVED</DSP><AUT>A1</AUT><Receipt><RcptLine>THANK YOU</RcptLine></Receipt>");
    const QString giftAnswer = QStringLiteral(
        "<DSP>APPROVED</DSP><AUT>A1</AUT><CRN>6035710000000001</CRN><Receipt><RcptLine>THANK "
        "YOU</RcptLine></Receipt>");
    // What a zero amount gets: no exchange, so no answer lines.
    const QString noAnswer = QStringLiteral("<Receipt></Receipt>");
    const char *xmlType = "text/xml; charset=utf-8";

    const struct {
        const char *label;
        std::string request;
        QString expected;
        const char *contentType;
    } cases[] = {
        {"bank card",
         Envelope("<RequestLibrary>LIBA</RequestLibrary><BankCardRequest><TerminalID>T1"
                  "</TerminalID><SignatureID>b77</SignatureID></BankCardRequest>" +
                  kInvoiceXml),
         Head(bank, "LIBA", "T1", "B77", SentInvoice()) + bankAnswer + sigObjects("B77", bmp, oly) +
             BuildResponseClosing(bank),
         xmlType},
        {"manual bank card without invoice or library",
         Envelope("<BankCardRequest><Function>Manual</Function><TerminalID> T2 </TerminalID>"
                  "<SignatureID>m2</SignatureID></BankCardRequest>"),
         Head(bank, "", "T2", "M2", ClearedInvoice()) + noAnswer + sigObjects("M2", {}, {}) +
             BuildResponseClosing(bank),
         xmlType},
        {"signature",
         Envelope("<RequestLibrary>LIBS</RequestLibrary><SignatureRequest><TerminalID>T3"
                  "</TerminalID><SignatureID>B77</SignatureID></SignatureRequest>" +
                  kInvoiceXml),
         Head(signature, "LIBS", "T3", "B77", SentInvoice()) + sigObjects("B77", bmp, oly) +
             BuildResponseClosing(signature),
         xmlType},
        {"bank card of zero amount",
         Envelope("<RequestLibrary>LIBZ</RequestLibrary><BankCardRequest><TerminalID>T7"
                  "</TerminalID><SignatureID>B77</SignatureID></BankCardRequest>" +
                  kZeroInvoiceXml),
         Head(bank, "LIBZ", "T7", "B77", SentInvoice()) + noAnswer + sigObjects("B77", bmp, oly) +
             BuildResponseClosing(bank),
         xmlType},
        {"gift activate",
         Envelope("<RequestLibrary>LIBG</RequestLibrary><GiftCardRequest><Function>Activate"
                  "</Function><CardNumber>600012</CardNumber><Amount>25.00</Amount>"
                  "<TerminalID>T4</TerminalID><SignatureID>G4</SignatureID></GiftCardRequest>" +
                  kInvoiceXml),
         Head(gift, "", "T4", "", SentInvoice()) + giftAnswer + BuildResponseClosing(gift),
         xmlType},
        {"gift activate of zero amount",
         Envelope("<GiftCardRequest><Function>Activate</Function><CardNumber>600012"
                  "</CardNumber><Amount>0.00</Amount><TerminalID>T8</TerminalID>"
                  "</GiftCardRequest>"),
         Head(gift, "", "T8", "", ClearedInvoice()) + noAnswer + BuildResponseClosing(gift),
         xmlType},
        {"gift balance",
         Envelope("<GiftCardRequest><Function>Balance</Function><TerminalID>T5</TerminalID>"
                  "</GiftCardRequest>"),
         Head(gift, "", "T5", "", ClearedInvoice()) + giftAnswer + BuildResponseClosing(gift),
         xmlType},
        {"gift redeem of zero amount",
         Envelope("<RequestLibrary>LIBG</RequestLibrary><GiftCardRequest><Function>Redeem"
                  "</Function><TerminalID>T6</TerminalID><Amount>0.00</Amount>"
                  "</GiftCardRequest>" +
                  kZeroInvoiceXml),
         Head(gift, "", "T6", "", SentInvoice()) + noAnswer + BuildResponseClosing(gift), xmlType},
        {"receipt display",
         Envelope("<ReceiptDisplay><Title>Thank you</Title><Clear>Yes</Clear><LineItem>"
                  "<LineType>1</LineType><Line>Total 12.50</Line></LineItem></ReceiptDisplay>"),
         "No Data", "text/plain; charset=utf-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Reply r = Post(sb.Port(), c.request);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.contentType, c.contentType);
        EXPECT_EQ(MaskTime(r.Text()), MaskTime(c.expected));
        if (c.contentType == std::string(xmlType)) {
            EXPECT_TRUE(WellFormed(r.body));
        }
    }
}

// Without an exchange the activity list holds only the invoice lines; the host's own values
// must not come back as answer elements or receipt lines.
TEST(PadBridgeReplies, ZeroAmountAnswerHoldsNothingOfTheInvoice) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    // Values a host may well use: an invoice number that starts with "RCT", a location code
    // holding a colon.
    const std::string invoice =
        "<Invoice><Batch>1</Batch><CustomerNumber>C1</CustomerNumber><InvoiceNumber>RCT77"
        "</InvoiceNumber><Location>RES:9</Location><Amount>0.00</Amount></Invoice>";
    for (const std::string &wrapper :
         {std::string("<BankCardRequest><TerminalID>Z1</TerminalID></BankCardRequest>"),
          std::string("<GiftCardRequest><Function>Redeem</Function><TerminalID>Z2</TerminalID>"
                      "</GiftCardRequest>")}) {
        SCOPED_TRACE(wrapper);
        const Reply r = Post(sb.Port(), Envelope(wrapper + invoice));
        ASSERT_EQ(r.status, 200) << r.error;
        const Outcome o = Read(r.body);
        EXPECT_EQ(o.errorType, "");
        EXPECT_EQ(o.answer, (std::map<std::string, std::string>{})) << r.body;
        EXPECT_EQ(o.receiptLines, std::vector<std::string>{}) << r.body;
    }
}

// Whatever kind needs the payment server, its absence is named inside that kind's own
// element, where the host looks for the outcome.
TEST(PadBridgeReplies, PaymentServerDownIsAFaultOfTheKind) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    const struct {
        const char *label;
        std::string request;
        std::string element;
        std::string terminal;
    } cases[] = {
        {"bank card", BankCard("D1", "S1"), "BankCardReturnData", "D1"},
        {"signature",
         Envelope("<SignatureRequest><TerminalID>D2</TerminalID><SignatureID>S2</SignatureID>"
                  "</SignatureRequest>"),
         "SignatureReturnData", "D2"},
        {"gift activate",
         Envelope("<GiftCardRequest><Function>Activate</Function><Amount>5.00</Amount>"
                  "<TerminalID>D3</TerminalID></GiftCardRequest>"),
         "GiftCardReturnData", "D3"},
        // A balance has no amount to be zero: it always asks.
        {"gift balance",
         Envelope("<GiftCardRequest><Function>Balance</Function><TerminalID>D4</TerminalID>"
                  "</GiftCardRequest>"),
         "GiftCardReturnData", "D4"},
        {"gift redeem",
         Envelope("<GiftCardRequest><Function>Redeem</Function><Amount>5.00</Amount>"
                  "<TerminalID>D5</TerminalID></GiftCardRequest>"),
         "GiftCardReturnData", "D5"},
        {"receipt display",
         Envelope("<ReceiptDisplay><TerminalID>D6</TerminalID><Title>T</Title></ReceiptDisplay>"),
         "ReceiptDisplay", "D6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Reply r = Post(sb.Port(), c.request);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.contentType, "text/xml; charset=utf-8");
        ASSERT_TRUE(WellFormed(r.body));
        const Outcome o = Read(r.body);
        EXPECT_EQ(o.activity, c.element);
        EXPECT_EQ(o.element, c.element);
        EXPECT_EQ(o.terminal, c.terminal);
        EXPECT_EQ(o.errorType, "ProgramError");
        EXPECT_EQ(o.description, "Tender Retail server needs to be started");
    }
}

// Requests the program cannot carry out still get a SOAP document naming why.
TEST(PadBridgeReplies, FaultsNameTheirCause) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    const struct {
        const char *label;
        std::string request;
        std::string element;  // the return-data element holding the fault
        std::string errorType;
        std::string description;  // how the description starts
        std::optional<QString> exact;
    } cases[] = {
        {"empty body", "", "Exception", "ProgramError", "XML parse error", {}},
        {"not well-formed",
         "<SOAP-ENV:Envelope><SOAP-ENV:Body><KSTREQUEST>",
         "Exception",
         "ProgramError",
         "XML parse error",
         {}},
        {"empty SOAP body",
         "<SOAP-ENV:Envelope><SOAP-ENV:Header>h</SOAP-ENV:Header><SOAP-ENV:Body/>"
         "</SOAP-ENV:Envelope>",
         "Exception",
         "ProgramError",
         "SOAP-ENV:Body has no child",
         {}},
        {"element without content",
         Envelope("<BankCardRequest><TerminalID>T6</TerminalID><SignatureID>E1</SignatureID>"
                  "<Function/></BankCardRequest>"),
         "Exception", "ProgramError", "Element Function has no content",
         Fault("Exception", "", "T6", "E1", ClearedInvoice(), "ProgramError",
               "Element Function has no content")},
        {"no request kind",
         Envelope("<RequestLibrary>LIBX</RequestLibrary><CheckRequest><TerminalID>T7"
                  "</TerminalID><SignatureID>V7</SignatureID></CheckRequest>" +
                  kInvoiceXml),
         "XMLRequest", "RequestValidation", "Request is Invalid",
         Fault("XMLRequest", "LIBX", "T7", "V7", SentInvoice(), "RequestValidation",
               "Request is Invalid")},
        {"unknown gift card function",
         Envelope("<GiftCardRequest><Function>Reload</Function><TerminalID>T8</TerminalID>"
                  "</GiftCardRequest>"),
         "XMLRequest",
         "RequestValidation",
         "Request is Invalid",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Reply r = Post(sb.Port(), c.request);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.contentType, "text/xml; charset=utf-8");
        ASSERT_TRUE(WellFormed(r.body));
        const Outcome o = Read(r.body);
        EXPECT_EQ(o.activity, c.element);
        EXPECT_EQ(o.element, c.element);
        EXPECT_EQ(o.errorType, c.errorType);
        EXPECT_EQ(o.description.rfind(c.description, 0), 0u) << o.description;
        if (c.exact) {
            EXPECT_EQ(MaskTime(r.Text()), MaskTime(*c.exact));
        }
    }
}

// Values the host sends escaped come back escaped, in every kind of reply, and so do the
// payment server's answer values, so the host can always parse what it gets.
TEST(PadBridgeReplies, ValuesHoldingMarkupKeepRepliesWellFormed) {
    // The payment server speaks single-byte text and may put anything into a value.
    ScriptedPaymentServer server(
        {"DSP:A&B <ok>", "AUT:A\x01Z", "CRN:60&<1>", "RES:[00] <&>", "RCT", " <b>\x07&</b> "});
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(server.Port()));
    ASSERT_TRUE(Started(sb));

    const std::string head =
        "<RequestLibrary>L&amp;&lt;1</RequestLibrary>"
        "<Invoice><Batch>1</Batch><CustomerNumber>A&amp;B</CustomerNumber>"
        "<InvoiceNumber>1&lt;2&gt;3</InvoiceNumber><Amount>1.00</Amount></Invoice>";
    const std::string terminal = "<TerminalID>T&amp;&lt;9</TerminalID>";
    const struct {
        const char *label;
        std::string wrapper;
        std::string element;
        std::string library;  // gift card replies carry none
        bool answered;
        std::optional<std::string> cardNumber;  // a bank card's never reaches the host
    } cases[] = {
        {"bank card", "<BankCardRequest>" + terminal + "</BankCardRequest>", "BankCardReturnData",
         "L&<1", true, std::nullopt},
        {"signature", "<SignatureRequest>" + terminal + "</SignatureRequest>",
         "SignatureReturnData", "L&<1", false, std::nullopt},
        {"gift card",
         "<GiftCardRequest><Function>Balance</Function>" + terminal + "</GiftCardRequest>",
         "GiftCardReturnData", "", true, "60&<1>"},
        {"invalid request", "<CheckRequest>" + terminal + "</CheckRequest>", "XMLRequest", "L&<1",
         false, std::nullopt},
        {"program error", "<BankCardRequest>" + terminal + "<Function/></BankCardRequest>",
         "Exception", "L&<1", false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Reply r = Post(sb.Port(), Envelope(head + c.wrapper));
        ASSERT_EQ(r.status, 200) << r.error;
        ASSERT_TRUE(WellFormed(r.body));
        EXPECT_NE(r.body.find("<CustomerNumber>A&amp;B</CustomerNumber>"), std::string::npos);
        const Outcome o = Read(r.body);
        EXPECT_EQ(o.element, c.element);
        EXPECT_EQ(o.library, c.library);
        EXPECT_EQ(o.customer, "A&B");
        EXPECT_EQ(o.invoiceNumber, "1<2>3");
        EXPECT_EQ(o.terminal, "T&<9");
        // Control characters inside a value show as "?"; a receipt line is trimmed.
        std::map<std::string, std::string> answer;
        std::vector<std::string> receipt;
        if (c.answered) {
            answer = {{"DSP", "A&B <ok>"}, {"AUT", "A?Z"}, {"RES", "00 <&>"}};
            receipt = {"<b>?&</b>"};
        }
        if (c.cardNumber)
            answer["CRN"] = *c.cardNumber;
        EXPECT_EQ(o.answer, answer);
        EXPECT_EQ(o.receiptLines, receipt);
    }

    // A control character is no XML character even when the host sends it as a reference;
    // it must not reach the reply as it is.
    const Reply control = Post(sb.Port(), Envelope("<BankCardRequest><TerminalID>T&#1;X"
                                                   "</TerminalID></BankCardRequest>"));
    ASSERT_EQ(control.status, 200) << control.error;
    EXPECT_TRUE(WellFormed(control.body));
}

// A host on a Windows code page declares it; the reply is UTF-8 as it says it is.
TEST(PadBridgeReplies, Latin1RequestAnsweredInUtf8) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    const std::string request =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><KSTREQUEST><BankCardRequest><TerminalID>Caf\xe9</TerminalID>"
        "</BankCardRequest></KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const Reply r = Send(sb.Port(), "POST", "/", request, "text/xml; charset=ISO-8859-1");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(ReadFileBytes(RequestFile(sb)).toStdString(), request);
    ASSERT_TRUE(WellFormed(r.body));
    EXPECT_EQ(Read(r.body).terminal, "Caf\xc3\xa9");
}

// ---------------------------------------------------------------------------------------
// The request file

TEST(PadBridgeRequestFile, HoldsExactlyTheLastRequest) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    const char *form = "application/x-www-form-urlencoded";
    const struct {
        const char *label;
        std::string method, path, body, contentType;
        std::string file;
    } cases[] = {
        {"xml body as received", "POST", "/",
         "<?xml version=\"1.0\"?>\r\n<Doc>\r\n\t<A>Zo\xc3\xab &amp; 100%25+1</A>\n</Doc>\r\n",
         "text/xml",
         "<?xml version=\"1.0\"?>\r\n<Doc>\r\n\t<A>Zo\xc3\xab &amp; 100%25+1</A>\n</Doc>\r\n"},
        // A shorter request must not leave the tail of the longer one behind.
        {"shorter body replaces a longer one", "POST", "/", "<a>b</a>", "text/xml", "<a>b</a>"},
        {"other body type as received", "PUT", "/x?ignored=1", "{\"a\":\"b&c=d%41\"}",
         "application/json", "{\"a\":\"b&c=d%41\"}"},
        {"form entries decoded and joined, query first", "POST", "/tender?first=1&second=a%20b",
         "third=%3Cx%3E&&bare&plus=a+b&pct=100%25&amp=%26%3D", form,
         "first=1second=a bthird=<x>bareplus=a bpct=100%amp=&="},
        {"form type with parameters", "POST", "/", "k=v%2Fw", std::string(form) + "; charset=UTF-8",
         "k=v/w"},
        {"query string alone", "GET", "/q?name=caf%C3%A9&x=%3C", "", "", "name=caf\xc3\xa9x=<"},
        // A host on a Windows code page sends its own bytes; they reach the file unchanged.
        {"query byte that is no UTF-8", "GET", "/?name=caf%E9", "", "", "name=caf\xe9"},
        {"form byte that is no UTF-8", "POST", "/", "name=caf%E9&x=%FF%00y", form,
         std::string("name=caf\xe9x=\xff\0y", 14)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Reply r = Send(sb.Port(), c.method, c.path, c.body, c.contentType);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(ReadFileBytes(RequestFile(sb)).toStdString(), c.file);
    }

    // A form is one log entry, its entries decoded and side by side in the order sent; a
    // body's line breaks are shown escaped, so one request is one line.
    const QString log = sb.LogText();
    for (const QString entry :
         {"first=1&second=a b&third=<x>&bare&plus=a b&pct=100%&amp=&=",
          "<?xml version=\"1.0\"?>\\r\\n<Doc>\\r\\n\\t<A>Zo\u00eb &amp; 100%25+1</A>\\n</Doc>\\r\\n"})
        EXPECT_GE(EntryAt(log, entry), 0) << "no log entry " << entry.toStdString() << " in\n"
                                          << log.toStdString();
}

// Every method and path reaches the same handler, and a document sent URL-encoded (as a
// query or as a bare form entry) is processed like one sent as the body.
TEST(PadBridgeRequestFile, EncodedDocumentsAndAnyMethodAreProcessed) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    const struct {
        const char *label;
        std::string method, path, terminal;
        bool asQuery, asForm;
    } cases[] = {
        {"GET query", "GET", "/tender", "Q1", true, false},
        {"POST form", "POST", "/some/path", "F1", false, true},
        {"PUT xml", "PUT", "/x", "P1", false, false},
        {"DELETE xml", "DELETE", "/", "D1", false, false},
        {"PATCH xml", "PATCH", "/y/z", "H1", false, false},
        {"POST xml", "POST", "/", "B1", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string doc = BankCard(c.terminal, "S1");
        Reply r;
        if (c.asQuery)
            r = Send(sb.Port(), c.method, c.path + "?" + PercentEncoded(doc));
        else if (c.asForm)
            r = Send(sb.Port(), c.method, c.path, PercentEncoded(doc),
                     "application/x-www-form-urlencoded");
        else
            r = Send(sb.Port(), c.method, c.path, doc);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(ReadFileBytes(RequestFile(sb)).toStdString(), doc);
        const Outcome o = Read(r.body);
        EXPECT_EQ(o.element, "BankCardReturnData") << r.body;
        EXPECT_EQ(o.terminal, c.terminal);
    }
}

// The HTTP library reads no body for these methods: answering without the document would
// carry out something other than what the host sent.
TEST(PadBridgeRequestFile, BodyOfAMethodThatCarriesNoneIsRefused) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));
    const std::string kept = BankCard("K1", "S1");
    ASSERT_EQ(Post(sb.Port(), kept).status, 200);

    const std::string doc = BankCard("G1", "S2");
    const std::string length = "Content-Length: " + std::to_string(doc.size()) + "\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n" +
                                QByteArray::number(qsizetype(doc.size()), 16).toStdString() +
                                "\r\n" + doc + "\r\n0\r\n\r\n";
    // Unread, these bytes could be taken for the connection's next request.
    const std::string inner =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" +
        doc;
    const struct {
        const char *label;
        std::string request;
    } cases[] = {
        {"GET with a length", "GET / HTTP/1.1\r\nHost: x\r\n" + length + "\r\n" + doc},
        {"OPTIONS with a length", "OPTIONS /x HTTP/1.1\r\nHost: x\r\n" + length + "\r\n" + doc},
        {"GET chunked", "GET / HTTP/1.1\r\nHost: x\r\n" + chunked},
        {"GET whose body is a request", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                            std::to_string(inner.size()) + "\r\n\r\n" + inner},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        RawConnection conn(sb.Port());
        const RawConnection::Answer a = conn.Exchange(c.request);
        ASSERT_EQ(a.status, 400) << a.headers;
        EXPECT_NE(a.headers.find("Connection: close\r\n"), std::string::npos) << a.headers;
        ASSERT_TRUE(WellFormed(a.body));
        const Outcome o = Read(a.body);
        EXPECT_EQ(o.element, "XMLRequest");
        EXPECT_EQ(o.errorType, "RequestValidation");
        EXPECT_EQ(o.description, "A request document must be sent with POST");
    }
    // Requests are carried out one at a time, so a smuggled one would be done by now.
    const Reply after = Post(sb.Port(), Envelope("<Check/>"));
    ASSERT_EQ(after.status, 200) << after.error;
    const QString log = sb.LogText();
    EXPECT_FALSE(log.contains(QLatin1String("<TerminalID>G1</TerminalID>"))) << log.toStdString();
    EXPECT_EQ(log.count(QLatin1String("Request refused (HTTP 400)")), 4);

    // Without a body these methods are requests like any other.
    const Reply get = Send(sb.Port(), "GET", "/?" + PercentEncoded(doc));
    ASSERT_EQ(get.status, 200) << get.error;
    EXPECT_EQ(Read(get.body).terminal, "G1");
}

// A POST or PUT whose chunked body is empty is processed like any empty body, not refused.
TEST(PadBridgeRequestFile, EmptyChunkedBodyOfAMethodWithBodiesIsProcessed) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    for (const char *method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        RawConnection conn(sb.Port());
        const RawConnection::Answer a =
            conn.Exchange(std::string(method) +
                          " / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
        // The same answer as for an empty body sent with a length.
        EXPECT_EQ(a.status, 200);
        const Outcome o = Read(a.body);
        EXPECT_EQ(o.element, "Exception");
        EXPECT_EQ(o.description.rfind("XML parse error", 0), 0u) << o.description;
    }
}

// ---------------------------------------------------------------------------------------
// The daily log

TEST(PadBridgeLog, RequestSnapshotAndReplyInOrderWithoutCardNumbers) {
    const std::string giftCard = "6035710000000001";
    ScriptedPaymentServer server({"DSP:APPROVED", "CRN:" + giftCard});
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(server.Port()));
    ASSERT_TRUE(Started(sb));

    const std::string card1 = "4111111111111111";
    const std::string card2 = "5500005555555559";
    const std::string request =
        Envelope("<BankCardRequest><TerminalID>L1</TerminalID><CardNumber>" + card1 +
                 "</CardNumber><Track><CardNumber>" + card2 +
                 "</CardNumber></Track></BankCardRequest>" + kInvoiceXml);
    const Reply r = Post(sb.Port(), request);
    ASSERT_EQ(r.status, 200) << r.error;
    // The same card number inside a form entry.
    const Reply f =
        Send(sb.Port(), "POST", "/",
             "xml=" + PercentEncoded("<CardNumber>" + card1 + "</CardNumber>") + "&other=1",
             "application/x-www-form-urlencoded");
    ASSERT_EQ(f.status, 200) << f.error;
    // A gift card's number is the host's to see, in the reply, but not the log's.
    const Reply g = Post(sb.Port(), Envelope("<GiftCardRequest><Function>Balance</Function>"
                                             "<TerminalID>L2</TerminalID></GiftCardRequest>"));
    ASSERT_EQ(g.status, 200) << g.error;
    ASSERT_NE(g.body.find("<CRN>" + giftCard + "</CRN>"), std::string::npos) << g.body;

    const QString log = sb.LogText();
    for (const std::string &number : {card1, card2, giftCard})
        EXPECT_FALSE(log.contains(QString::fromStdString(number))) << number << " in\n"
                                                                   << log.toStdString();
    // Line breaks are logged escaped, so each document is one line.
    const auto escaped = [](QString text) {
        return text.replace(QLatin1String("\r"), QLatin1String("\\r"))
            .replace(QLatin1String("\n"), QLatin1String("\\n"));
    };
    EXPECT_GE(EntryAt(log, escaped(g.Text().remove(QString::fromStdString(giftCard)))), 0)
        << log.toStdString();

    // The card field's value goes; so does the whole of a track element.
    const QString masked = escaped(QString::fromStdString(
        Envelope("<BankCardRequest><TerminalID>L1</TerminalID><CardNumber></CardNumber><Track>"
                 "[track data not logged]</Track></BankCardRequest>" +
                 kInvoiceXml)));
    const qsizetype requestAt = EntryAt(log, masked);
    ASSERT_GE(requestAt, 0) << log.toStdString();
    const qsizetype listAt = log.indexOf(QLatin1String("<LISTBOX START>"), requestAt);
    ASSERT_GT(listAt, requestAt);
    // Each request's own list, and after each exchange the answer with its card line masked.
    // The form entry and the gift request carry no invoice.
    const QStringList answer = {"", "DSP:APPROVED", "CRN:*"};
    EXPECT_EQ(Snapshots(log),
              (std::vector<QStringList>{kInvoiceListLines, answer, {}, {}, answer}));
    EXPECT_GT(EntryAt(log, escaped(r.Text()), listAt), listAt)
        << "reply not logged after the snapshot";

    EXPECT_GE(EntryAt(log, "xml=<CardNumber></CardNumber>&other=1"), 0) << log.toStdString();

    // The file is named by the day of its entries.
    const QStringList files = QDir(sb.ProgDir()).entryList({"*.log"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.front(), log.left(8) + ".log");
}

// ---------------------------------------------------------------------------------------
// Limits and concurrency

TEST(PadBridgeLimits, BodyOverOneMebibyteRefusedAndServiceGoesOn) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));
    const size_t limit = 1 << 20;

    // A request of exactly the limit is still carried out.
    std::string atLimit = BankCard("BIG1", "S1");
    atLimit.insert(atLimit.find("<SOAP-ENV:Envelope"), "<!--");
    atLimit.insert(atLimit.find("<SOAP-ENV:Envelope"),
                   std::string(limit - atLimit.size() - 3, 'x') + "-->");
    ASSERT_EQ(atLimit.size(), limit);
    const Reply ok = Post(sb.Port(), atLimit);
    ASSERT_EQ(ok.status, 200) << ok.error;
    EXPECT_EQ(Read(ok.body).terminal, "BIG1");

    const Reply refused = Post(sb.Port(), std::string(limit + 1, '<'));
    ASSERT_EQ(refused.status, 413) << refused.error;
    ASSERT_TRUE(WellFormed(refused.body));
    const Outcome o = Read(refused.body);
    EXPECT_EQ(o.element, "XMLRequest");
    EXPECT_EQ(o.errorType, "RequestValidation");
    EXPECT_NE(o.description.find("1048576"), std::string::npos) << o.description;
    // The refused request never reached the request file.
    EXPECT_EQ(size_t(ReadFileBytes(RequestFile(sb)).size()), limit);
    EXPECT_TRUE(sb.LogText().contains(QLatin1String("Request refused (HTTP 413)")));

    const Reply after = Post(sb.Port(), BankCard("AFTER", "S2"));
    ASSERT_EQ(after.status, 200) << after.error;
    EXPECT_EQ(Read(after.body).terminal, "AFTER");
}

TEST(PadBridgeConcurrency, ParallelClientsEachGetTheirOwnReply) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    constexpr int kThreads = 8;
    constexpr int kEach = 5;
    struct Result {
        std::string terminal, signature;
        Reply reply;
    };
    std::vector<std::vector<Result>> results(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the clients keep their connection open between requests.
            httplib::Client cli = Client(sb.Port());
            cli.set_keep_alive(t % 2 == 0);
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                Result res;
                res.terminal = "TERM-" + std::to_string(t) + "-" + std::to_string(i);
                res.signature = "S" + std::to_string(t) + "X" + std::to_string(i);
                res.reply = Send(cli, "POST", "/", BankCard(res.terminal, res.signature));
                results[size_t(t)].push_back(std::move(res));
            }
        });
    }
    for (std::thread &th : threads)
        th.join();

    for (const auto &perThread : results) {
        for (const Result &res : perThread) {
            SCOPED_TRACE(res.terminal);
            ASSERT_EQ(res.reply.status, 200) << res.reply.error;
            ASSERT_TRUE(WellFormed(res.reply.body));
            const Outcome o = Read(res.reply.body);
            EXPECT_EQ(o.element, "BankCardReturnData");
            EXPECT_EQ(o.terminal, res.terminal);
            EXPECT_EQ(o.signature, res.signature);
            EXPECT_EQ(o.customer, "C1001");
        }
    }
    // One request at a time: every snapshot is one request's list, whole.
    const std::vector<QStringList> lists = Snapshots(sb.LogText());
    EXPECT_EQ(lists.size(), size_t(kThreads * kEach));
    for (const QStringList &list : lists)
        EXPECT_EQ(list, kInvoiceListLines);
}

// ---------------------------------------------------------------------------------------
// Life cycle

TEST(PadBridgeLifecycle, SecondStartOfTheSameCopyEndsAtOnce) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));

    EXPECT_EQ(sb.RunSecond(5000), 0);
    EXPECT_TRUE(WaitFor([&] {
        return sb.LogText().contains(
            QLatin1String("Another start asked this instance to show itself"));
    }));
    EXPECT_TRUE(sb.Running());
    EXPECT_EQ(Read(Post(sb.Port(), BankCard("FIRST", "S1")).body).terminal, "FIRST");

    // A copy in another folder is another installation and runs beside it.
    PadBridgeSandbox other(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(other));
    EXPECT_EQ(Read(Post(other.Port(), BankCard("OTHER", "S2")).body).terminal, "OTHER");
    EXPECT_EQ(Read(Post(sb.Port(), BankCard("FIRST2", "S3")).body).terminal, "FIRST2");
    EXPECT_TRUE(other.LogText().contains(QLatin1String("OTHER")));
    EXPECT_FALSE(sb.LogText().contains(QLatin1String("OTHER")));
}

TEST(PadBridgeLifecycle, SigtermWritesSettingsBackAndExits) {
    // The payment server's port is always the test's own; the default port is left alone.
    RefusedPort down;
    const QString port = QString::number(down.Port());
    const struct {
        const char *label;
        QString ini;
        QString url, port, termId;
        int ratio, restartCount;
        bool urlInIni;
    } cases[] = {
        {"defaults but the port", PaymentServerAt(down.Port()), "127.0.0.1", port, "", 30, 10,
         false},
        // Another loopback address: a value of its own, and still nothing leaves the machine.
        {"values of an earlier run",
         "[PadBridge]\nURL=127.0.0.2\nPort=" + port +
             "\nTermID=TERM9\n[Size]\nRatio=45\n[Transfer]\nRestartCount=7\n",
         "127.0.0.2", port, "TERM9", 45, 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        PadBridgeSandbox sb(PADBRIDGE_EXE, c.ini);
        ASSERT_TRUE(Started(sb));
        SettingsStore ini(sb.SettingsPath());
        // The restart count is settled at start-up, the window values only at close.
        EXPECT_EQ(ini.ReadInteger("Transfer", "RestartCount", -1), c.restartCount);
        if (!c.urlInIni) {
            EXPECT_FALSE(ini.ValueExists("PadBridge", "URL"));
        }
        ASSERT_EQ(Post(sb.Port(), BankCard("T1", "S1")).status, 200);

        ASSERT_EQ(sb.Terminate(), 0);
        EXPECT_EQ(ini.ReadString("PadBridge", "URL", "?"), c.url);
        EXPECT_EQ(ini.ReadString("PadBridge", "Port", "?"), c.port);
        EXPECT_EQ(ini.ReadString("PadBridge", "TermID", "?"), c.termId);
        EXPECT_EQ(ini.ReadInteger("Size", "Ratio", -1), c.ratio);
        EXPECT_EQ(ini.ReadInteger("Transfer", "RestartCount", -1), c.restartCount);
        EXPECT_EQ(ini.ReadInteger("Connect", "testerPort", -1), sb.Port());
        EXPECT_TRUE(sb.LogText().contains(QLatin1String("PadBridge closed")));
        EXPECT_EQ(Post(sb.Port(), BankCard("T2", "S2")).status, -1) << "still listening";
    }
}

// The settings hold the host password, requests and logs card data: nothing the program
// creates is readable by another account, whatever umask it was started with, and a
// settings file that others could read is made private once, with a line in the log.
TEST(PadBridgeLifecycle, FilesAndFoldersArePrivateWhateverTheUmask) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    auto mode = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777)
                                                                      : -1;
    };
    ASSERT_EQ(::chmod(QFile::encodeName(sb.SettingsPath()).constData(), 0644), 0);
    const QString notice = QStringLiteral("could be read by other accounts");

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const mode_t before = ::umask(0);
        const bool started = sb.Start();
        ::umask(before);
        ASSERT_TRUE(started) << test::ReadFileText(sb.StderrPath()).toStdString();
        ASSERT_EQ(Post(sb.Port(), BankCard("T1", "S1")).status, 200);
        ASSERT_EQ(sb.Terminate(), 0);

        EXPECT_EQ(mode(sb.SettingsPath()), 0600);
        EXPECT_EQ(mode(RequestFile(sb)), 0600);
        EXPECT_EQ(mode(sb.DriveDir() + "TEMP"), 0700);
        const QStringList logs = QDir(sb.ProgDir()).entryList({QStringLiteral("*.log")});
        ASSERT_FALSE(logs.isEmpty());
        for (const QString &log : logs)
            EXPECT_EQ(mode(sb.ProgDir() + log), 0600) << log.toStdString();
        EXPECT_EQ(sb.LogText().count(notice), 1);
    }
}

TEST(PadBridgeLifecycle, KilledInstanceDoesNotBlockTheNextStart) {
    RefusedPort down;
    PadBridgeSandbox sb(PADBRIDGE_EXE, PaymentServerAt(down.Port()));
    ASSERT_TRUE(Started(sb));
    ASSERT_EQ(Post(sb.Port(), BankCard("BEFORE", "S1")).status, 200);

    ASSERT_EQ(::kill(sb.Pid(), SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !sb.Running(); }));

    ASSERT_TRUE(Started(sb));
    EXPECT_EQ(Read(Post(sb.Port(), BankCard("AFTER", "S2")).body).terminal, "AFTER");
    // The new instance holds the single-instance lock in its turn.
    EXPECT_EQ(sb.RunSecond(5000), 0);
    EXPECT_TRUE(sb.Running());
}

}  // namespace
}  // namespace kestrelon
