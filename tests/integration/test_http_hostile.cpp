// The real padbridge under hostile clients on the store's network: oversized and malformed
// requests, slow senders and connection floods, each from peer addresses of its own
// (127.0.0.2 and up), while the host on 127.0.0.1 must go on being answered.
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelon {
namespace {

using test::PadBridgeSandbox;
using test::RefusedPort;
using test::ReadFileBytes;
using test::ReadFileText;
using test::Gzip;
using Clock = std::chrono::steady_clock;

const std::string kInvalid =
    "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
    "soap/envelope/\"><SOAP-ENV:Body><KSTREQUEST><Unknown><TerminalID>T1</TerminalID></Unknown></KSTREQUEST>"
    "</SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";

std::string Post(const std::string &body, const std::string &extra = {}) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A TCP connection to padbridge from a loopback address of the test's choosing.
class Peer {
public:
    Peer(const std::string &from, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot connect from " + from + ": " + std::strerror(errno));
        const timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // False once the server no longer takes bytes.
    bool Send(const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }

    struct Reply {
        int status = -1;  // -1: no whole reply came
        std::string head, body;
    };
    // One reply, as long as its Content-Length says.
    Reply Read(int timeoutMs = 5000) {
        Reply r;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string head = in_.substr(0, end + 4);
                size_t length = 0;
                const size_t at = head.find("Content-Length: ");
                if (at != std::string::npos)
                    length = std::stoul(head.substr(at + 16));
                if (in_.size() >= end + 4 + length) {
                    r.head = head;
                    r.body = in_.substr(end + 4, length);
                    r.status = std::stoi(head.substr(9, 3));
                    in_.erase(0, end + 4 + length);
                    return r;
                }
            }
            if (!Fill(deadline))
                return r;
        }
    }
    // Only the status line and header fields of a reply, as for HEAD.
    Reply ReadHead(int timeoutMs = 5000) {
        Reply r;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (in_.find("\r\n\r\n") == std::string::npos) {
            if (!Fill(deadline))
                return r;
        }
        const size_t end = in_.find("\r\n\r\n") + 4;
        r.head = in_.substr(0, end);
        r.status = std::stoi(r.head.substr(9, 3));
        in_.erase(0, end);
        return r;
    }
    // True when the server ends the connection within the time-out; what it still sends
    // is kept for Read.
    bool Closed(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Fill(deadline)) {
        }
        return ended_;
    }

private:
    bool Fill(Clock::time_point deadline) {
        if (ended_)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        // A time-out already passed still looks once at what has arrived.
        if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        in_.append(buf, size_t(n));
        return true;
    }

    int fd_;
    std::string in_;
    bool ended_ = false;
};

// The host's request: an invalid one, answered without the payment server.
double HostAnswered(int port) {
    const auto start = Clock::now();
    Peer host("127.0.0.1", port);
    if (!host.Send(Post(kInvalid)))
        return -1;
    const Peer::Reply r = host.Read(10000);
    if (r.status != 200 || r.body.find("Request is Invalid") == std::string::npos)
        return -1;
    return SecondsSince(start);
}

struct Observed {
    int status = -1;  // the reply's status, -1 when none came
    bool closed = false;
    double seconds = 0;  // from the attack's start to the end of its connection
};

struct Attack {
    int port;
    PadBridgeSandbox &sb;
};

// Settings that keep the attacks short: the deadlines are the program's own, only smaller.
constexpr int kHeaderSeconds = 2;
constexpr int kBodySeconds = 3;

Observed ChunkedOverTheCap(const Attack &a) {
    const long rssBefore = a.sb.PeakRssKb();
    const QByteArray fileBefore = ReadFileBytes(a.sb.DriveDir() + "TEMP/Tender.xml");
    const auto start = Clock::now();
    Peer p("127.0.0.2", a.port);
    Observed o;
    p.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    // 64 MiB offered; the server refuses after 1 MiB and drops the rest unread.
    for (int i = 0; i < 1024 && p.Send(chunk); ++i) {
    }
    o.status = p.Read().status;
    o.closed = p.Closed(5000);
    o.seconds = SecondsSince(start);
    // Memory stays near idle: the body is counted as it arrives, never held past the cap.
    EXPECT_LT(a.sb.PeakRssKb() - rssBefore, 8 * 1024) << "peak resident set grew, in kB";
    EXPECT_EQ(ReadFileBytes(a.sb.DriveDir() + "TEMP/Tender.xml"), fileBefore);
    return o;
}

Observed OneShot(const std::string &from, const std::string &bytes, const Attack &a) {
    const auto start = Clock::now();
    Peer p(from, a.port);
    Observed o;
    p.Send(bytes);
    o.status = p.Read().status;
    o.closed = p.Closed(5000);
    o.seconds = SecondsSince(start);
    return o;
}

// Many connections that each keep sending a little, never finishing: more of them than
// the old thread pool had threads. The host is served all the while.
Observed Slowloris(const std::string &head, const std::string &drip, const Attack &a) {
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(std::make_unique<Peer>("127.0.0." + std::to_string(10 + i / 10), a.port));
        peers.back()->Send(head);
    }
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        while (!done) {
            for (auto &p : peers)
                p->Send(drip);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    double slowest = 0;
    int unanswered = 0;
    for (int i = 0; i < 5; ++i) {
        const double t = HostAnswered(a.port);
        if (t < 0)
            ++unanswered;
        slowest = std::max(slowest, t);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(unanswered, 0);
    EXPECT_LT(slowest, 1.0) << "the host waited behind the attack";

    Observed o;
    o.closed = true;
    o.status = 0;
    for (auto &p : peers) {
        const int status = p->Read(10000).status;
        o.status = o.status == 0 || o.status == status ? status : -2;
        o.closed = p->Closed(4000) && o.closed;
    }
    o.seconds = SecondsSince(start);
    done = true;
    dripper.join();
    return o;
}

// Idle connections up to the per-peer cap are kept; every one over it is closed at once.
Observed TooManyFromOnePeer(const Attack &a) {
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Peer>> kept;
    for (int i = 0; i < 16; ++i)
        kept.push_back(std::make_unique<Peer>("127.0.0.20", a.port));
    Observed o;
    o.closed = true;
    for (int i = 0; i < 5; ++i) {
        Peer over("127.0.0.20", a.port);
        o.closed = over.Closed(1000) && o.closed;
        if (over.Read(0).status != -1)
            o.status = 0;
    }
    o.seconds = SecondsSince(start);
    // The ones within the cap were not disturbed.
    for (auto &p : kept)
        EXPECT_FALSE(p->Closed(0));
    return o;
}

// Two requests in one write: both answered, in the order sent, on the same connection.
Observed Pipeline(const Attack &a) {
    const auto start = Clock::now();
    Peer p("127.0.0.21", a.port);
    p.Send(Post(kInvalid + "<!--first-->") + Post(kInvalid + "<!--second-->"));
    const Peer::Reply one = p.Read();
    const Peer::Reply two = p.Read();
    const QString log = a.sb.LogText();
    EXPECT_LT(log.indexOf(QLatin1String("<!--first-->")), log.indexOf(QLatin1String("<!--second-->")));
    EXPECT_NE(log.indexOf(QLatin1String("<!--first-->")), -1);
    Observed o;
    o.status = one.status == two.status ? one.status : -2;
    o.closed = p.Closed(500);
    o.seconds = SecondsSince(start);
    return o;
}

// A refused request says it closes, and the bytes after it are never taken for a request.
Observed RefusedThenMore(const Attack &a) {
    const std::string smuggled = Post(kInvalid + "<!--smuggled-->");
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(kInvalid.size()) + "\r\n\r\n" + kInvalid;
    const auto start = Clock::now();
    Peer p("127.0.0.22", a.port);
    p.Send(get + smuggled);
    const Peer::Reply r = p.Read();
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    Observed o;
    o.status = r.status;
    o.closed = p.Closed(5000);
    EXPECT_EQ(p.Read(0).status, -1) << "a second reply came";
    o.seconds = SecondsSince(start);
    EXPECT_FALSE(a.sb.LogText().contains(QLatin1String("<!--smuggled-->")));
    return o;
}

TEST(HttpHostile, EachAttackIsRefusedAndTheHostIsStillAnswered) {
    const RefusedPort none;
    // The attackers are on loopback's other addresses: let them in, so what is tested is
    // what the listener does with what they send.
    PadBridgeSandbox sb(PADBRIDGE_EXE,
                        QStringLiteral("[PadBridge]\nPort=%1\nHeaderTimeout=%2\nBodyTimeout=%3\n"
                                       "[Connect]\nAllowFrom=127.0.0.0/8\n")
                            .arg(none.Port())
                            .arg(kHeaderSeconds)
                            .arg(kBodySeconds));
    ASSERT_TRUE(sb.Start()) << ReadFileText(sb.StderrPath()).toStdString();
    ASSERT_GT(HostAnswered(sb.Port()), 0);
    const Attack attack{sb.Port(), sb};

    const struct {
        const char *label;
        std::function<Observed(const Attack &)> run;
        int status;
        bool closes;
        double withinSeconds;
    } cases[] = {
        {"chunked body over the cap", ChunkedOverTheCap, 413, true, 10},
        {"chunk size that overflows",
         [](const Attack &a) {
             return OneShot("127.0.0.3",
                            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "fffffffffffffffffffff\r\nabc",
                            a);
         },
         400, true, 5},
        {"header field too long",
         [](const Attack &a) {
             return OneShot("127.0.0.4",
                            "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
                            a);
         },
         431, true, 5},
        {"request line too long",
         [](const Attack &a) {
             return OneShot("127.0.0.5", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", a);
         },
         414, true, 5},
        {"a line with no end",
         [](const Attack &a) { return OneShot("127.0.0.6", std::string(100000, 'a'), a); }, 414,
         true, 5},
        {"slowloris of headers",
         [](const Attack &a) {
             return Slowloris("GET / HTTP/1.1\r\nHost: x\r\n", "X-Drip: 1\r\n", a);
         },
         408, true, kHeaderSeconds + 5},
        {"slowloris of the body",
         [](const Attack &a) {
             return Slowloris("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "<",
                              a);
         },
         408, true, kBodySeconds + 5},
        {"too many connections from one peer", TooManyFromOnePeer, -1, true, 5},
        {"a pipeline of two requests", Pipeline, 200, false, 5},
        {"a refused request followed by more bytes", RefusedThenMore, 400, true, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Observed o = c.run(attack);
        std::printf("%-45s status %d, %s after %.2f s\n", c.label, o.status,
                    o.closed ? "closed" : "open", o.seconds);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.closed, c.closes);
        EXPECT_LT(o.seconds, c.withinSeconds);
        ASSERT_TRUE(sb.Running());
        EXPECT_GT(HostAnswered(sb.Port()), 0) << "the host's next request was not answered";
    }

    // Nothing of the refused bodies reached the log.
    const QString log = sb.LogText();
    EXPECT_FALSE(log.contains(QString(1000, 'x')));
    EXPECT_FALSE(log.contains(QString(1000, '<')));
    // The flood from one peer is reported once, not once per connection.
    EXPECT_EQ(log.count(QLatin1String("HTTP connection from 127.0.0.20 closed")), 1) << log.toStdString();
}

}  // namespace
}  // namespace kestrelon

namespace kestrelon {
namespace {

// What the host's HTTP clients have always met, whatever it is they rely on.
TEST(HttpIntake, BehavioursTheHostMayRelyOn) {
    const RefusedPort none;
    PadBridgeSandbox sb(PADBRIDGE_EXE, QStringLiteral("[PadBridge]\nPort=%1\n").arg(none.Port()));
    ASSERT_TRUE(sb.Start()) << ReadFileText(sb.StderrPath()).toStdString();
    const QString requestFile = sb.DriveDir() + "TEMP/Tender.xml";

    {
        SCOPED_TRACE("a client that waits for 100 Continue before its body");
        Peer p("127.0.0.1", sb.Port());
        p.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(kInvalid.size()) + "\r\n\r\n");
        const Peer::Reply interim = p.ReadHead(2000);
        EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
        p.Send(kInvalid);
        EXPECT_EQ(p.Read().status, 200);
    }
    {
        SCOPED_TRACE("HEAD: the length of the reply, no body, and the connection goes on");
        Peer p("127.0.0.1", sb.Port());
        p.Send("HEAD /?x HTTP/1.1\r\nHost: x\r\n\r\n");
        const Peer::Reply head = p.ReadHead();
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.head.find("Content-Length: 0\r\n"), std::string::npos) << head.head;
        // Had a body followed, it would be read here in place of the next reply.
        p.Send(Post(kInvalid));
        const Peer::Reply next = p.Read();
        EXPECT_EQ(next.status, 200);
        EXPECT_NE(next.body.find("Request is Invalid"), std::string::npos);
    }
    {
        SCOPED_TRACE("a gzip-compressed body is stored decompressed");
        const std::string gz = Gzip(kInvalid);
        Peer p("127.0.0.1", sb.Port());
        p.Send(Post(gz, "Content-Encoding: gzip\r\n"));
        const Peer::Reply r = p.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("Request is Invalid"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(requestFile).toStdString(), kInvalid);
    }
    {
        SCOPED_TRACE("keep-alive: 100 requests a connection, the last one says it closes");
        Peer p("127.0.0.1", sb.Port());
        for (int i = 1; i <= 100; ++i) {
            p.Send(Post(kInvalid));
            const Peer::Reply r = p.Read();
            ASSERT_EQ(r.status, 200) << "request " << i;
            if (i == 1) {
                EXPECT_NE(r.head.find("Keep-Alive: timeout=5, max=100\r\n"), std::string::npos);
            }
            EXPECT_EQ(r.head.find("Connection: close\r\n") != std::string::npos, i == 100)
                << "request " << i;
        }
        EXPECT_TRUE(p.Closed(2000));
    }
    {
        SCOPED_TRACE("HTTP/1.0 without keep-alive closes after its reply");
        Peer p("127.0.0.1", sb.Port());
        p.Send("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(kInvalid.size()) +
               "\r\n\r\n" + kInvalid);
        const Peer::Reply r = p.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(p.Closed(2000));
    }
    {
        SCOPED_TRACE("no second program can share the port");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(sb.Port()));
        EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ::close(fd);
    }
    {
        SCOPED_TRACE("an idle keep-alive connection is closed after 5 s");
        Peer p("127.0.0.1", sb.Port());
        p.Send(Post(kInvalid));
        ASSERT_EQ(p.Read().status, 200);
        const auto idleFrom = Clock::now();
        EXPECT_FALSE(p.Closed(4000));
        EXPECT_TRUE(p.Closed(3000));
        EXPECT_GE(SecondsSince(idleFrom), 4.9);
    }
    EXPECT_TRUE(sb.Running());
}

}  // namespace
}  // namespace kestrelon

namespace kestrelon {
namespace {

// A payment server that takes the connection and never answers: the request that reaches it
// holds the worker until the answer time-out.
class SilentPaymentServer {
public:
    SilentPaymentServer() : fd_(test::BoundLoopbackSocket(port_, true)) {}
    ~SilentPaymentServer() { ::close(fd_); }
    SilentPaymentServer(const SilentPaymentServer &) = delete;
    SilentPaymentServer &operator=(const SilentPaymentServer &) = delete;
    int Port() const { return port_; }

private:
    int port_ = 0;
    int fd_;
};

// Requests that arrive while one is carried out wait their turn in the order they arrived,
// whichever connection they came on.
TEST(HttpIntake, RequestsAreCarriedOutInArrivalOrder) {
    SilentPaymentServer silent;
    PadBridgeSandbox sb(PADBRIDGE_EXE,
                        QStringLiteral("[PadBridge]\nPort=%1\nAnswerTimeout=1\nTermID=T1\n"
                                       "[Connect]\nAllowFrom=127.0.0.0/8\n")
                            .arg(silent.Port()));
    ASSERT_TRUE(sb.Start()) << ReadFileText(sb.StderrPath()).toStdString();
    const std::string sale =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
        "soap/envelope/\"><SOAP-ENV:Body><KSTREQUEST><BankCardRequest><TerminalID>T1</TerminalID>"
        "<SignatureID>S1</SignatureID></BankCardRequest><Invoice><Amount>12.00</Amount>"
        "<TransactionCode>Sale</TransactionCode></Invoice></KSTREQUEST></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope><!--first-->";

    Peer first("127.0.0.1", sb.Port());
    const auto start = Clock::now();
    first.Send(Post(sale));
    ASSERT_TRUE(test::WaitFor([&] { return sb.LogText().contains(QLatin1String("<!--first-->")); },
                              std::chrono::seconds(5)));
    std::vector<std::unique_ptr<Peer>> later;
    for (const char *mark : {"second", "third", "fourth"}) {
        later.push_back(std::make_unique<Peer>("127.0.0." + std::to_string(30 + later.size()),
                                               sb.Port()));
        later.back()->Send(Post(kInvalid + "<!--" + mark + "-->"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(first.Read(10000).status, 200);
    EXPECT_GE(SecondsSince(start), 0.9) << "the sale did not wait for its answer";
    for (auto &p : later)
        EXPECT_EQ(p->Read(10000).status, 200);

    const QString log = sb.LogText();
    qsizetype at = 0;
    for (const char *mark : {"<!--first-->", "<!--second-->", "<!--third-->", "<!--fourth-->"}) {
        const qsizetype next = log.indexOf(QLatin1String(mark));
        EXPECT_GT(next, at) << mark;
        at = next;
    }
}

}  // namespace
}  // namespace kestrelon
