// The HTTP listener as HTTPS, in this process: who gets through the handshake, what a
// stalled handshake costs, and the certificate and key files that must stop it starting.
#include "padbridge/core/HttpListener.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/TestTls.h"

#include <QFile>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrelon {
namespace {

using test::TestCertificates;
using test::TlsClient;
using test::TlsClientOptions;
using test::WaitFor;

// Content-Length 5 is the length of "hello"; the handler echoes the body, so a served reply ends
// in "hello".
const std::string kRequest = "POST / HTTP/1.1\r\nHost: lane\r\nContent-Length: 5\r\n\r\nhello";

// A listener whose handler counts the requests that reached it and echoes the body.
class Served {
public:
    // The listener takes three callbacks, one for requests, one to build error replies and one for
    // log lines, plus the limits. `handled` is atomic and log_ is mutex-guarded so the test thread
    // can read them while the callbacks update them.
    explicit Served(const ServerTlsFiles &files, HttpListener::Limits limits = {})
        : listener_(
              [this](const RequestParameters &p) {
                  ++handled;
                  return HttpReply{200, p.raw, "text/plain"};
              },
              [](int status, const QString &text) {
                  return HttpReply{status, text.toUtf8(), "text/plain"};
              },
              [this](const QString &line) {
                  std::lock_guard lock(mutex_);
                  log_.push_back(line.toStdString());
              },
              limits) {
        // TLS files and binding are set before Activate. Port 0 picks a free port, which Port()
        // reads back as BoundPort.
        listener_.SetTls(files);
        listener_.SetBinding(QStringLiteral("127.0.0.1"), 0);
    }

    // Activate throws std::runtime_error when the TLS files cannot serve, as the last test relies
    // on.
    void Activate() { listener_.Activate(); }
    HttpListener &Listener() { return listener_; }
    int Port() const { return listener_.BoundPort(); }
    // The lines are joined with "\n" so a single find can search the whole log.
    std::string Log() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string &l : log_)
            all += l + "\n";
        return all;
    }

    std::atomic<int> handled{0};

private:
    // The mutex is mutable so that the const Log() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    // listener_ is declared last, so it is built after mutex_ and log_, which its log callback
    // uses, and destroyed before them.
    HttpListener listener_;
};

class IntakeTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new TestCertificates; }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    // Without a client CA the field is an empty QString, and then any client is served without a
    // certificate of its own.
    static ServerTlsFiles Files(bool clientCA) {
        return {certs->ServerPem(), certs->ServerKey(), clientCA ? certs->CaPem() : QString()};
    }
    // Every client trusts the test CA. Empty pem and key mean the client offers no certificate.
    static TlsClientOptions Client(const QString &pem = {}, const QString &key = {}) {
        TlsClientOptions o;
        o.caFile = certs->CaPem().toStdString();
        o.certFile = pem.toStdString();
        o.keyFile = key.toStdString();
        return o;
    }
    static TestCertificates *certs;
};
TestCertificates *IntakeTls::certs = nullptr;

// A raw TCP connection; true when the server closed it (or reset it) within `ms`.
bool ClosedWithin(int fd, int ms) {
    // A timeout or poll error gives false. Once the socket is readable, recv returning 0 (close)
    // or -1 (reset) gives true, while a received byte gives false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

int ConnectRaw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // This throws instead of failing an expectation, so the test stops at the exception.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

TEST_F(IntakeTls, OnlyClientsWithACertificateFromTheNamedCaAreServed) {
    Served s(Files(true));
    s.Activate();

    struct Case {
        const char *who;
        TlsClientOptions options;
        bool served;
    };
    TlsClientOptions old = Client(certs->HostPem(), certs->HostKey());
    // Capping the client at TLS 1.1 makes the handshake fail against this server, even with the
    // host's own certificate.
    old.maxVersion = TLS1_1_VERSION;
    const std::vector<Case> cases = {
        {"the host's certificate", Client(certs->HostPem(), certs->HostKey()), true},
        {"no certificate", Client(), false},
        {"a certificate from another CA", Client(certs->StrangerPem(), certs->StrangerKey()), false},
        {"TLS 1.1", old, false},
    };
    // `expected` counts the served cases so far. After every case `handled` must equal it, which
    // shows that no refused client reached the handler.
    int expected = 0;
    for (const Case &c : cases) {
        TlsClient client(s.Port(), c.options);
        const std::string reply = client.Exchange(kRequest);
        if (c.served) {
            ++expected;
            // The first 15 bytes are the status line "HTTP/1.1 200 OK".
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << c.who << ": " << client.Error();
            EXPECT_EQ(reply.substr(reply.size() - 5), "hello") << c.who;
        } else {
            EXPECT_EQ(reply, "") << c.who;
            EXPECT_FALSE(client.Error().empty()) << c.who;
        }
        EXPECT_EQ(s.handled.load(), expected) << c.who << " reached the handler";
    }
    EXPECT_NE(s.Log().find("TLS handshake with 127.0.0.1 failed"), std::string::npos) << s.Log();

    // Plain HTTP on the HTTPS port is no handshake: nothing is answered, nothing handled.
    const int fd = ConnectRaw(s.Port());
    ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), ssize_t(kRequest.size()));
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Either the server closed or reset the connection, or whatever it sent back is not an HTTP
    // reply.
    EXPECT_TRUE(n <= 0 || std::string(buffer, size_t(n)).find("HTTP/") == std::string::npos);
    ::close(fd);
    EXPECT_EQ(s.handled.load(), expected);
}

TEST_F(IntakeTls, WithoutAClientCaAnyClientIsServedOverKeepAlive) {
    Served s(Files(false));
    s.Activate();
    // The one client is reused for every exchange, so all the requests travel over a single
    // kept-alive connection.
    TlsClient client(s.Port(), Client());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.Exchange(kRequest).substr(0, 15), "HTTP/1.1 200 OK") << client.Error();
    // The last request closes: the reply comes, then the server's close.
    const std::string closing =
        "POST / HTTP/1.1\r\nHost: lane\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
    const std::string reply = client.Exchange(closing);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    // Four requests were handled: three kept alive plus the one that closed.
    EXPECT_EQ(s.handled.load(), 4);
}

TEST_F(IntakeTls, AStalledHandshakeIsClosedAtItsDeadline) {
    HttpListener::Limits limits;
    // A one-second handshake deadline keeps this test short.
    limits.handshakeSeconds = 1;
    Served s(Files(true), limits);
    s.Activate();

    // One sends nothing, one half a ClientHello; the connection's slot is freed for both.
    const int silent = ConnectRaw(s.Port());
    const int half = ConnectRaw(s.Port());
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    ASSERT_EQ(::send(half, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
    // The clock starts only after both connections are made, and the server's deadline may have
    // started before that.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedWithin(silent, 5000));
    EXPECT_TRUE(ClosedWithin(half, 5000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The 0.7 s lower bound shows the close waited for the deadline instead of coming at once. It
    // sits below the 1 s limit because the deadline may have begun before `start`.
    EXPECT_GE(seconds, 0.7);
    ::close(silent);
    ::close(half);
    EXPECT_TRUE(WaitFor([&] {
        return s.Log().find("TLS handshake with 127.0.0.1 not complete") != std::string::npos;
    })) << s.Log();

    // The listener is still there for the host.
    TlsClient client(s.Port(), Client(certs->HostPem(), certs->HostKey()));
    EXPECT_EQ(client.Exchange(kRequest).substr(0, 15), "HTTP/1.1 200 OK") << client.Error();
}

TEST_F(IntakeTls, FilesThatCannotServeStopTheActivation) {
    test::TempDir dir;
    const QString openKey = dir.file("open.key");
    // 0644 lets others read the key and 0640 lets the group read it, and both must be refused.
    // certAsKey holds the certificate's text under mode 0600, so only its content is wrong.
    QFile::copy(certs->ServerKey(), openKey);
    ::chmod(openKey.toLocal8Bit().constData(), 0644);
    const QString certAsKey = dir.file("cert-as.key");
    QFile::copy(certs->ServerPem(), certAsKey);
    ::chmod(certAsKey.toLocal8Bit().constData(), 0600);
    const QString groupKey = dir.file("group.key");
    QFile::copy(certs->ServerKey(), groupKey);
    ::chmod(groupKey.toLocal8Bit().constData(), 0640);

    struct Case {
        ServerTlsFiles files;
        std::string says;
    };
    // In order, the cases are: a key readable by others, one readable by the group, a missing key,
    // a key from another pair, a key file given as the certificate, a certificate given as the
    // key, no key, a CA alone, a missing CA file, and a key given as the CA.
    const std::vector<Case> cases = {
        {{certs->ServerPem(), openKey, {}},
         "can be read or changed by other accounts (mode 0644): make it readable by its owner only"},
        {{certs->ServerPem(), groupKey, {}}, "(mode 0640)"},
        {{certs->ServerPem(), dir.file("none.key"), {}},
         "TLS key file " + dir.file("none.key").toStdString() +
             " cannot be read: No such file or directory"},
        {{certs->ServerPem(), certs->HostKey(), {}}, "does not belong to the certificate in"},
        {{certs->ServerKey(), certs->ServerKey(), {}}, "holds no usable certificate"},
        {{certs->ServerPem(), certAsKey, {}}, "holds no usable private key"},
        {{certs->ServerPem(), {}, {}}, "HTTPS needs both [Connect] TlsCertificate and TlsKey"},
        {{{}, {}, certs->CaPem()}, "HTTPS needs both"},
        {{certs->ServerPem(), certs->ServerKey(), dir.file("none.pem")}, "TLS client CA file"},
        {{certs->ServerPem(), certs->ServerKey(), certs->ServerKey()}, "holds no usable certificate"},
    };
    for (const Case &c : cases) {
        Served s(c.files);
        try {
            // A successful Activate is itself the failure here; the reason to expect is recorded
            // with it.
            s.Activate();
            ADD_FAILURE() << "activated; expected: " << c.says;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // Never a word of the key itself.
            EXPECT_EQ(std::string(e.what()).find("PRIVATE KEY"), std::string::npos) << e.what();
        }
        // After a failed activation the listener must not be left active.
        EXPECT_FALSE(s.Listener().Active()) << c.says;
    }
}

}  // namespace
}  // namespace kestrelon
