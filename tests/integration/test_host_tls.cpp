// The host access layer against the stand-in's secure host servers: sign-on and the data
// queues inside TLS with every wait and release of the plain mode, and the certificates and
// hosts it must refuse before anything of the sign-on leaves.
#include "hostlink/Connection.h"
#include "hostlink/DataQueue.h"
#include "hostlink/HostStreams.h"
#include "hostlink/Program.h"
#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestTls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

using namespace kestrelon::hostlink;
using kestrelon::test::HostStandIn;
using kestrelon::test::HostStandInOptions;
using kestrelon::test::TestCertificates;
using namespace std::chrono_literals;

namespace {

class HostTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCertificates; }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    static HostStandInOptions Serving(const QString &pem, const QString &key, int level = 2) {
        HostStandInOptions o;
        o.passwordLevel = level;
        o.tlsCertificate = pem;
        o.tlsKey = key;
        return o;
    }
    static HostStandInOptions Trusted(int level = 2) {
        return Serving(certs_->ServerPem(), certs_->ServerKey(), level);
    }

    static HostOptions Secure(const HostStandIn &host, const QString &caFile) {
        HostOptions o;
        o.PortMapperPort = host.PortMapperPort();
        o.ConnectTimeoutMs = 5000;
        o.ReplyTimeoutMs = 10000;
        o.Secure = true;
        o.CAFile = caFile;
        return o;
    }
    static std::shared_ptr<AS400System> System(const HostStandIn &host,
                                               const QString &name = "127.0.0.1") {
        return std::make_shared<AS400System>(name, SignOn{"kestrelo", "SECRET1"},
                                             Secure(host, certs_->CaPem()));
    }

    static TestCertificates *certs_;
};

TestCertificates *HostTlsTest::certs_ = nullptr;

template <typename F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const HostError &e) {
        return e.what();
    }
    return "";
}

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST_F(HostTlsTest, SignOnQueuesAndCallsGoInsideTls) {
    const struct {
        int level;
        const char *name;  // checked against the certificate as an address or as a DNS name
    } cases[] = {{0, "127.0.0.1"}, {2, "127.0.0.1"}, {2, "localhost"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at password level " + std::to_string(c.level));
        HostStandIn host(Trusted(c.level));
        auto system = System(host, c.name);
        EXPECT_EQ(ErrorOf([&] { system->Verify(); }), "");

        DataQueue input(system, "PADQ", "CODATA1");
        DataQueue output(system, OutputQueueName("PADQ"), "CODATA1");
        input.Create(8192);
        output.Create(64512);
        const QByteArray request = TextCodec().ToHost(QString(8192, 'R'));
        host.WriteEntry("CODATA1", "PADQ", request);
        EXPECT_EQ(input.Read(), request);
        const QByteArray response(64512, '\xC1');
        output.Write(response);
        EXPECT_EQ(host.ReadEntry("CODATA1", "PADQO", 5000), response);

        Program program(system);
        program.Library = "QSYS";
        program.Name = "NOSUCHPGM";
        ProgramParameters none;
        EXPECT_TRUE(Has(ErrorOf([&] { program.Call(none); }), "MCH3401"));

        // Every stream reached the servers inside TLS, and the plain servers got none.
        const QStringList streams = host.StreamsReceived();
        EXPECT_FALSE(streams.isEmpty());
        for (const QString &line : streams)
            EXPECT_TRUE(line.contains(QLatin1String(" tls "))) << line.toStdString();
        for (const char *server : {"signon tls 7004", "dataqueue tls 0005", "command tls 1003"})
            EXPECT_TRUE(streams.contains(QLatin1String(server))) << server;
    }
}

TEST_F(HostTlsTest, WaitsAndReleasesWorkAsInTheClear) {
    HostStandIn host(Trusted());
    auto system = System(host);
    DataQueue input(system, "PADQ", "CODATA1");
    input.Create(8192);

    // Released by the QUIT entry the program writes over its other connection.
    auto reading = std::async(std::launch::async, [&] { return input.Read(); });
    EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
    input.Write("QUIT");
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), "QUIT");

    // Released by CancelRead (the connection's Abort); the next read works on a new one.
    auto cancelled = std::async(std::launch::async, [&] { return ErrorOf([&] { input.Read(); }); });
    EXPECT_EQ(cancelled.wait_for(300ms), std::future_status::timeout);
    input.CancelRead();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Has(cancelled.get(), "cancelled"));
    // Until the stand-in sees the cancelled read's connection end, that read would take the
    // entry; over TLS its end passes one more thread.
    ASSERT_TRUE(kestrelon::test::WaitFor([&] { return host.WaitingReads() == 0; }));
    host.WriteEntry("CODATA1", "PADQ", "\xC1\xC2");
    EXPECT_EQ(input.Read(), "\xC1\xC2");

    // A reply that does not come ends the wait at its time limit, not later.
    auto c = system->Connect(Service::DataQueue);
    const StringConverter name(10);
    c->Send(DqReadRequest(name.ToBytes("PADQ"), name.ToBytes("CODATA1"), -1), 5000);
    const auto start = std::chrono::steady_clock::now();
    const std::string late = ErrorOf([&] { c->ReceiveStream(400); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(late, "No reply from the secure data queue server of 127.0.0.1 within 400 ms");
    EXPECT_GE(waited, 350ms);
    EXPECT_LT(waited, 3s);

    // The host going away ends a read too.
    auto dropped = std::async(std::launch::async, [&] { return ErrorOf([&] { input.Read(); }); });
    EXPECT_EQ(dropped.wait_for(300ms), std::future_status::timeout);
    host.SetFault("drop-connections", true);
    ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(dropped.get().empty());
}

// A certificate that must not be trusted ends the connection in the handshake: the servers
// take no data stream at all, so neither the user nor the password substitute has left.
TEST_F(HostTlsTest, UntrustedCertificatesAreRefusedBeforeTheSignOn) {
    const struct {
        const char *what;
        QString pem, key, caFile;
        std::string reason;
    } cases[] = {
        {"a certificate from another CA", certs_->ForeignServerPem(), certs_->ForeignServerKey(),
         certs_->CaPem(),
         "is not trusted: unable to get local issuer certificate (its CA is not in " +
             certs_->CaPem().toStdString() + ")"},
        {"a certificate for another name", certs_->MisnamedServerPem(),
         certs_->MisnamedServerKey(), certs_->CaPem(),
         "is not trusted: it is not made out to 127.0.0.1"},
        {"an expired certificate", certs_->ExpiredServerPem(), certs_->ExpiredServerKey(),
         certs_->CaPem(), "is not trusted: certificate has expired"},
        {"a CA file that is not there", certs_->ServerPem(), certs_->ServerKey(),
         certs_->Dir() + "missing.pem",
         "The CA file " + (certs_->Dir() + "missing.pem").toStdString() +
             " cannot be read: no such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostStandIn host(Serving(c.pem, c.key));
        auto system = std::make_shared<AS400System>("127.0.0.1", SignOn{"kestrelo", "SECRET1"},
                                                    Secure(host, c.caFile));
        const std::string refused = ErrorOf([&] { system->Verify(); });
        EXPECT_TRUE(Has(refused, c.reason)) << refused;
        EXPECT_FALSE(ErrorOf([&] { system->Connect(Service::DataQueue); }).empty());
        EXPECT_EQ(host.StreamsReceived().join(" | ").toStdString(), "");
    }
}

// Secure mode never falls back to the plain servers, whatever the host offers.
TEST_F(HostTlsTest, NoFallbackToTheClear) {
    const struct {
        const char *what;
        bool secureServers;
        const char *fault;
        bool mapperReachable;
        std::string reason;
    } cases[] = {
        {"a host with plain servers only", false, "", true,
         "The port mapper does not know the service (as-signon-s on 127.0.0.1)"},
        {"a port mapper that gives the plain server", true, "map-secure-to-plain", true,
         "The TLS handshake with the secure sign-on server of 127.0.0.1 at 127.0.0.1:"},
        // Then the port IBM ships the secure server on, which nothing here listens on.
        {"no port mapper", true, "", false,
         "Cannot connect to the secure sign-on server of 127.0.0.1 at 127.0.0.1:9476"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostStandIn host(c.secureServers ? Trusted() : HostStandInOptions());
        if (*c.fault)
            host.SetFault(c.fault, true);
        HostOptions o = Secure(host, certs_->CaPem());
        if (!c.mapperReachable)
            o.PortMapperPort = uint16_t(kestrelon::test::FreePort());
        AS400System system("127.0.0.1", {"kestrelo", "SECRET1"}, o);
        const std::string refused = ErrorOf([&] { system.Verify(); });
        EXPECT_TRUE(Has(refused, c.reason)) << refused;
        EXPECT_EQ(host.StreamsReceived().join(" | ").toStdString(), "");
    }
}
