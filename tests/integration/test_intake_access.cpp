// Who may start a payment: the real padbridge with its allow-list and HTTPS, peers on
// loopback's other addresses (127.0.0.2 and up) and on ::1, and the pin pad simulator
// showing whether a record was ever sent.
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/TestTls.h"
#include "tests/fixtures/Wire.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kestrelon {
namespace {

using test::FileTail;
using test::PadBridgeSandbox;
using test::TempDir;
using test::WaitFor;

// Each sale its own tender (sequence number), so none is answered from the journal as a
// retry of another.
std::string Sale() {
    // The counter is static, so it lives for the whole test binary and keeps rising across cases
    // and fixtures. The pre-increment makes the first sale carry sequence 1.
    static int sequence = 0;
    // The body is built first so that Content-Length can be its exact byte count; every character
    // here is ASCII, so bytes and characters agree.
    const std::string body =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
        "soap/envelope/\"><SOAP-ENV:Body><KSTREQUEST><BankCardRequest><TerminalID>T1"
        "</TerminalID><SignatureID>A1</SignatureID><Invoice><Batch>12</Batch><InvoiceNumber>4567"
        "</InvoiceNumber><Amount>25.00</Amount><Sequence>" +
        std::to_string(++sequence) + "</Sequence><TransactionCode>S"
        "</TransactionCode></Invoice></BankCardRequest></KSTREQUEST></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>";
    // Connection: close asks the server to close after its reply, and that close is what ends the
    // read loop in ExchangeFrom.
    return "POST / HTTP/1.1\r\nHost: lane\r\nContent-Type: text/xml\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `request` from the local address `from` and reads until the server closes; what
// came back, empty when the connection was closed or reset without a reply.
std::string ExchangeFrom(const std::string &from, int port, const std::string &request) {
    const std::string to = from.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    const int fd = test::ConnectFrom(from, to, port, 15000);
    std::string in;
    // A failed connect is a failure of the test itself, not a refusal; the empty string returned
    // after it is only there so the caller can go on.
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect from " << from << ": " << std::strerror(errno);
        return in;
    }
    // A refused peer may find its connection reset before the request is out: that is the
    // refusal too.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The loop ends when recv returns 0 on an orderly close or -1 on a reset. Whatever arrived
    // before that is kept, so a reset after a partial reply still returns those bytes.
    char buffer[16 << 10];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        in.append(buffer, size_t(n));
    ::close(fd);
    return in;
}

// Each test gets a pin pad simulator on a free port, which writes every record it receives to
// received.bin in `work`. `received` tails that file, and Boot starts a fresh padbridge pointed at
// the simulator.
class IntakeAccess : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorConfig config;
        // Port 0 lets the system pick a free port; Boot reads the real one back through
        // simulator->Port().
        config.port = 0;
        config.outputDir = out.path().toStdString();
        config.recordFile = (work.path() + "received.bin").toStdString();
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
    }
    void TearDown() override {
        // The padbridge goes down first, while the simulator it talks to is still running.
        pb.reset();
        simulator->Stop();
    }

    // A padbridge with these [Connect] and [Transfer] lines; false when it did not come up.
    bool Boot(const QString &connect, const QString &transfer = {},
              const QString &bind = QStringLiteral("127.0.0.1")) {
        // Boot may run several times in one test, once per case, so the previous padbridge is
        // destroyed before the next one is built.
        pb.reset();
        // The arguments fill the template in order: %1 the simulator port, %2 the output
        // directory, %3 the [Transfer] lines and %4 the [Connect] lines.
        pb = std::make_unique<PadBridgeSandbox>(
            PADBRIDGE_EXE, QString("[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n[Transfer]\n%3\n"
                                   "[Connect]\n%4\n")
                               .arg(simulator->Port())
                               .arg(out.path(), transfer, connect));
        pb->BindTo(bind);
        if (!pb->Start())
            return false;
        // Start-up checks the payment server with a status record; take it out of the way.
        return WaitFor([&] { return received.Fresh().startsWith("XO1"); });
    }

    // The bank card records the simulator received since the last call.
    int SalesReceived() { return int(received.Fresh().count("\r\n")); }

    // `work` is declared before `received`, and that order matters: members are initialised in
    // declaration order, and `received` needs work.path().
    TempDir work;
    TempDir out;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<PadBridgeSandbox> pb;
    FileTail received{work.path() + "received.bin"};
};

TEST_F(IntakeAccess, OnlyListedPeersReachThePinPad) {
    struct Peer {
        const char *from;
        bool served;
    };
    struct Case {
        const char *what;
        QString connect, transfer, bind;
        std::vector<Peer> peers;
    };
    const std::vector<Case> cases = {
        {"no key and no host: this machine only", "", "", "127.0.0.1",
         {{"127.0.0.1", true}, {"127.0.0.2", false}}},
        {"no key: the host and loopback", "", "Host=127.0.0.3\nFtpPort=1", "127.0.0.1",
         {{"127.0.0.3", true}, {"127.0.0.1", true}, {"127.0.0.2", false}}},
        {"a block", "AllowFrom=127.0.0.8/29", "", "127.0.0.1",
         {{"127.0.0.9", true}, {"127.0.0.15", true}, {"127.0.0.16", false}, {"127.0.0.1", false}}},
        {"a host name", "AllowFrom=localhost", "", "127.0.0.1",
         {{"127.0.0.1", true}, {"127.0.0.2", false}}},
        {"IPv6 loopback on a dual-stack listener", "AllowFrom=::1", "", "::",
         {{"::1", true}, {"127.0.0.1", false}}},
        {"everyone", "AllowFrom=*", "", "127.0.0.1", {{"127.0.0.2", true}, {"127.0.0.1", true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT ends the whole test if one case's padbridge fails to start, since none of its
        // peers could be checked.
        ASSERT_TRUE(Boot(c.connect, c.transfer, c.bind));
        for (const Peer &p : c.peers) {
            const std::string reply = ExchangeFrom(p.from, pb->Port(), Sale());
            if (p.served) {
                EXPECT_NE(reply.find("APPROVED"), std::string::npos) << p.from << ": " << reply;
                // SalesReceived consumes as it counts, so the next peer starts again from zero
                // records.
                EXPECT_TRUE(WaitFor([&] { return SalesReceived() == 1; })) << p.from;
            } else {
                // A refused peer gets no bytes at all: not an error page, only the closed
                // connection.
                EXPECT_EQ(reply, "") << p.from;
                EXPECT_EQ(SalesReceived(), 0) << p.from << " reached the pin pad";
                // The refusal line may be written after the connection closes, so the log is
                // polled rather than read once.
                EXPECT_TRUE(WaitFor([&] {
                    return pb->LogText().contains(
                        QStringLiteral("Refused a connection from %1: not in [Connect] AllowFrom")
                            .arg(QLatin1String(p.from)));
                })) << pb->LogText().toStdString();
            }
        }
    }
}

TEST_F(IntakeAccess, RefusalsAreLoggedOncePerAddressAndMinute) {
    // The list has one usable entry and two the start-up must skip: a name that is no host and a
    // /33 prefix that IPv4 cannot have.
    ASSERT_TRUE(Boot("AllowFrom=127.0.0.1, gone name!, 10.1.2.0/33"));
    // Five refusals from one address within the minute must leave a single log line for it.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ExchangeFrom("127.0.0.2", pb->Port(), Sale()), "");
    EXPECT_EQ(ExchangeFrom("127.0.0.4", pb->Port(), Sale()), "");
    EXPECT_NE(ExchangeFrom("127.0.0.1", pb->Port(), Sale()).find("APPROVED"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return pb->LogText().contains("127.0.0.4"); }));
    const QString log = pb->LogText();
    EXPECT_EQ(log.count("Refused a connection from 127.0.0.2: not in [Connect] AllowFrom"), 1) << log.toStdString();
    EXPECT_EQ(log.count("Refused a connection from 127.0.0.4"), 1);
    // What start-up said about the list: the entries it skipped and what it takes.
    EXPECT_TRUE(log.contains("\"gone name!\" is neither an address, a block nor a host name"));
    EXPECT_TRUE(log.contains("\"10.1.2.0/33\" is no address block"));
    EXPECT_TRUE(log.contains("HTTP requests are taken from 127.0.0.1\n") ||
                log.contains("HTTP requests are taken from 127.0.0.1\r\n"))
        << log.toStdString();
}

// The certificates are made once for the whole suite and shared by its tests; the fixture's
// simulator and padbridge setup is inherited.
class IntakeHttps : public IntakeAccess {
protected:
    static void SetUpTestSuite() { certs = new test::TestCertificates; }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    // The server certificate is fixed while the key file is a parameter, so a test can hand in a
    // key copied with other permissions. TlsClientCA is what makes the server ask for a client
    // certificate.
    static QString TlsKeys(const QString &key) {
        return QString("TlsCertificate=%1\nTlsKey=%2\nTlsClientCA=%3\n")
            .arg(certs->ServerPem(), key, certs->CaPem());
    }
    static inline test::TestCertificates *certs = nullptr;
};

TEST_F(IntakeHttps, TheHostWithItsCertificatePaysAndNobodyElseReachesThePinPad) {
    ASSERT_TRUE(Boot(TlsKeys(certs->ServerKey())));
    test::TlsClientOptions host;
    host.caFile = certs->CaPem().toStdString();
    host.certFile = certs->HostPem().toStdString();
    host.keyFile = certs->HostKey().toStdString();
    test::TlsClient client(pb->Port(), host);
    const std::string reply = client.Exchange(Sale());
    EXPECT_NE(reply.find("APPROVED"), std::string::npos) << client.Error() << reply;
    EXPECT_TRUE(WaitFor([&] { return SalesReceived() == 1; }));

    // This is a copy of the host options with only the client certificate and key swapped, so the
    // stranger trusts the same CA and differs only in who signed its certificate.
    test::TlsClientOptions stranger = host;
    stranger.certFile = certs->StrangerPem().toStdString();
    stranger.keyFile = certs->StrangerKey().toStdString();
    test::TlsClient other(pb->Port(), stranger);
    EXPECT_EQ(other.Exchange(Sale()), "");
    // Plain HTTP on the HTTPS port may draw some bytes back, but never an HTTP reply.
    EXPECT_EQ(ExchangeFrom("127.0.0.1", pb->Port(), Sale()).find("HTTP/"), std::string::npos);
    EXPECT_EQ(SalesReceived(), 0);
    // Neither the key's text nor its PEM header may reach the log.
    EXPECT_FALSE(pb->LogText().contains("PRIVATE KEY"));
}

TEST_F(IntakeHttps, AKeyOthersCanReadStopsStartUp) {
    TempDir keys;
    const QString key = keys.file("server.key");
    ASSERT_TRUE(QFile::copy(certs->ServerKey(), key));
    ::chmod(key.toLocal8Bit().constData(), 0644);
    EXPECT_FALSE(Boot(TlsKeys(key)));
    EXPECT_EQ(pb->Terminate(), 1);
    const QString log = pb->LogText();
    EXPECT_TRUE(log.contains(QStringLiteral("TLS key file %1 can be read or changed by other "
                                            "accounts (mode 0644)")
                                 .arg(key)))
        << log.toStdString();
    EXPECT_TRUE(log.contains("PadBridge cannot take requests"));
    EXPECT_EQ(SalesReceived(), 0);
}

}  // namespace
}  // namespace kestrelon
