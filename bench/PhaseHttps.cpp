// The door phases. Plain and TLS requests are made by the same small client code (a raw
// socket or OpenSSL, one request text), so the ratio shows TLS and not two HTTP libraries.
#include "bench/PhaseHttps.h"

#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/TestTls.h"
#include "tests/fixtures/Wire.h"

#include <QStringList>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace kestrelon::bench {

namespace {

// These names label the Figures rows, and PrintHttpsTargets looks the rows up by the same names,
// so a renamed value must change in both places.
inline constexpr const char *kConnect = "connect";   // a new connection for every request
inline constexpr const char *kHttp = "http";         // plain, allow-list *
inline constexpr const char *kHttps = "https";       // TLS with a client certificate
inline constexpr const char *kAllowList = "allow-64";  // plain, 64 entries, the client's last
inline constexpr int kListEntries = 64;

// With `close` set, the request asks the server to close after its reply, which the
// fresh-connection rows rely on; Content-Length is taken from kInvalidRequest so the body goes out
// whole.
std::string PostText(bool close) {
    return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n") +
           (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(kInvalidRequest.size()) + "\r\n\r\n" +
           kInvalidRequest;
}

// Empty when `reply` is a 200 carrying the marker; else what is wrong with it.
std::string ReplyProblem(const std::string &reply) {
    // A reply shorter than twelve bytes also compares unequal, so an empty or cut-off reply counts
    // as no 200.
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0)
        return "no 200 reply: " + Excerpt(reply);
    if (reply.find(kExpectedText) == std::string::npos)
        return std::string("reply without ") + kExpectedText + ": " + Excerpt(reply);
    return {};
}

// A plain connection that reads replies the way TlsClient does.
class PlainClient {
public:
    // A failed connect leaves fd_ negative and the errno text in error_; every later Exchange then
    // returns empty at once.
    explicit PlainClient(int port) : fd_(test::ConnectFrom("127.0.0.1", "127.0.0.1", port)) {
        if (fd_ < 0)
            error_ = std::string("connect: ") + std::strerror(errno);
    }
    ~PlainClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    const std::string &Error() const { return error_; }

    std::string Exchange(const std::string &request) {
        if (!error_.empty())
            return {};
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; a short send counts
        // as failure, and the rest is not retried.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            error_ = std::string("send: ") + std::strerror(errno);
            return {};
        }
        // ReadHttpReply pulls through recv until one whole reply is in; an empty result means the
        // socket ended or failed first.
        std::string in = test::ReadHttpReply(
            [this](char *buffer, size_t size) { return long(::recv(fd_, buffer, size, 0)); });
        if (in.empty())
            error_ = "no whole reply";
        return in;
    }

private:
    int fd_;
    std::string error_;
};

// The invalid request, one after the other: on one kept connection, or on a new connection
// each time (made, used for one request and closed, all inside the timed operation).
template <class Client, class Make>
class Requests : public Work {
public:
    // The request text is built once, with Connection: close when `fresh`, so the server drops
    // each new connection after its reply.
    Requests(Make make, bool fresh) : make_(std::move(make)), fresh_(fresh), text_(PostText(fresh)) {}

    // With fresh false, the first call makes a client and later calls reuse it. An empty reply
    // marks back-off and drops the client, so the next call connects again. A whole but wrong
    // reply is an error without back-off and keeps the connection.
    Attempt Once() override {
        Attempt a;
        if (!client_ || fresh_)
            client_ = make_();
        const std::string reply = client_->Exchange(text_);
        if (reply.empty()) {
            a.backOff = true;
            a.error = "no HTTP reply: " + client_->Error();
            client_.reset();
        } else if (std::string wrong = ReplyProblem(reply); !wrong.empty()) {
            a.error = std::move(wrong);
        } else {
            a.good = true;
        }
        // The server ends a kept connection after its hundredth request, as it says.
        if (client_ && reply.find("Connection: close") != std::string::npos)
            client_.reset();
        return a;
    }

private:
    Make make_;
    const bool fresh_;
    const std::string text_;
    std::unique_ptr<Client> client_;
};

// Client must be named; Make is deduced from the lambda, so each caller gets its own Requests
// type.
template <class Client, class Make>
std::unique_ptr<Work> MakeRequests(Make make, bool fresh) {
    return std::make_unique<Requests<Client, Make>>(std::move(make), fresh);
}

std::unique_ptr<Work> PlainWork(int port, bool fresh) {
    return MakeRequests<PlainClient>([port] { return std::make_unique<PlainClient>(port); },
                                     fresh);
}

// Every client this Work makes shares one context, and the lambda holds its own copy of the shared
// pointer, so the context lives as long as the Work.
std::unique_ptr<Work> TlsWork(int port, std::shared_ptr<const test::TlsClientContext> context,
                              bool fresh) {
    return MakeRequests<test::TlsClient>(
        [port, context] { return std::make_unique<test::TlsClient>(port, context); }, fresh);
}

// One load to run; `fresh` true opens a new connection for every request.
struct Row {
    const char *work;
    int clients;
    bool fresh;
};

// The rows on one padbridge, printed as they finish.
bool Load(const test::PadBridgeSandbox &sandbox, const Options &o, const char *target,
          const std::vector<Row> &rows,
          const std::function<std::unique_ptr<Work>(int port, bool fresh)> &make,
          std::vector<Figures> &results, LogSummary &log) {
    // Rows run in order. The first failed LoadRow ends the rest and gives false, while an
    // interrupt stops early but still gives true.
    const int port = sandbox.Port();
    for (const Row &r : rows) {
        if (g_interrupted)
            break;
        const bool fresh = r.fresh;
        // fresh is copied out of the row so the factory holds no reference into the loop.
        if (!LoadRow(sandbox, o, r.work, target, [&make, port, fresh] { return make(port, fresh); },
                     r.clients, results, log))
            return false;
    }
    return true;
}

// A list as a site with many lanes and hosts might write it; the client's address is last,
// so every entry is tried before the one that lets it in.
QString LongAllowList() {
    QStringList entries;
    for (int i = 0; i < kListEntries - 1; ++i)
        entries << (i % 2 ? QStringLiteral("10.%1.0.0/16").arg(i) : QStringLiteral("fd00:%1::7").arg(i));
    entries << QStringLiteral("127.0.0.1");
    return entries.join(QStringLiteral(", "));
}

}  // namespace

bool MeasureHttps(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                  const QString &outputDir, std::vector<Figures> &results, LogSummary &log) {
    // The plain and TLS runs use these same rows, so every https row has an http row with the same
    // work and client count to be divided by.
    const std::vector<Row> plainRows = {{kInvalid, 1, false}, {kInvalid, 8, false}, {kConnect, 1, true}};
    // Each WithPadBridge starts its own padbridge, with the extra settings passed as its last
    // argument.
    bool ok = WithPadBridge(
        guardian, o, simulator, outputDir, log,
        [&](const test::PadBridgeSandbox &sandbox) {
            return Load(sandbox, o, kHttp, plainRows, PlainWork, results, log);
        },
        QStringLiteral("[Connect]\nAllowFrom=*\n"));

    // WithPadBridge comes before `&& ok`, so the allow-list run happens even after the plain run
    // failed, while ok keeps any failure.
    if (!g_interrupted)
        ok = WithPadBridge(
                 guardian, o, simulator, outputDir, log,
                 [&](const test::PadBridgeSandbox &sandbox) {
                     // Only single-client rows, because PrintHttpsTargets compares only those
                     // against the plain run.
                     return Load(sandbox, o, kAllowList, {{kInvalid, 1, false}, {kConnect, 1, true}},
                                 PlainWork, results, log);
                 },
                 QStringLiteral("[Connect]\nAllowFrom=%1\n").arg(LongAllowList())) &&
             ok;

    // Returning here skips making the certificates and the TLS context when interrupted.
    if (g_interrupted)
        return ok;
    // certs is kept until the function returns, because both the client context and padbridge's
    // TLS settings take from it.
    const test::TestCertificates certs;
    test::TlsClientOptions client;
    client.caFile = certs.CaPem().toStdString();
    // The client presents the host certificate from the same test CA that padbridge is told to
    // require with TlsClientCA.
    client.certFile = certs.HostPem().toStdString();
    client.keyFile = certs.HostKey().toStdString();
    // One context is made here and shared by all TLS clients, so its setup is not part of any
    // Once.
    const auto context = std::make_shared<const test::TlsClientContext>(client);
    return WithPadBridge(
               guardian, o, simulator, outputDir, log,
               [&](const test::PadBridgeSandbox &sandbox) {
                   return Load(sandbox, o, kHttps, plainRows,
                               [&context](int port, bool fresh) {
                                   return TlsWork(port, context, fresh);
                               },
                               results, log);
               },
               QStringLiteral("[Connect]\nAllowFrom=*\nTlsCertificate=%1\nTlsKey=%2\n"
                              "TlsClientCA=%3\n")
                   .arg(certs.ServerPem(), certs.ServerKey(), certs.CaPem())) &&
           ok;
}

void PrintHttpsTargets(const std::vector<Figures> &all) {
    // Gives nullopt when either row is missing or the base mean is not positive, which also avoids
    // dividing by zero. Example: https at 150 µs over http at 100 µs gives 1.5.
    const auto ratio = [&](const char *work, const char *target, const char *base, int clients) {
        const Figures *t = Find(all, work, target, clients);
        const Figures *b = Find(all, work, base, clients);
        return t && b && b->meanUs > 0 ? std::optional<double>(t->meanUs / b->meanUs)
                                       : std::nullopt;
    };
    // Formats the bound, so 1.5 becomes "<= 1.50x", and passes only when a value exists and does
    // not exceed it.
    const auto line = [](const char *name, std::optional<double> value, double most) {
        char target[16];
        std::snprintf(target, sizeof target, "<= %.2fx", most);
        PrintTargetLine(name, value, "x", target, value && *value <= most);
    };
    line("https invalid, 1 client: time per request / http's", ratio(kInvalid, kHttps, kHttp, 1),
         1.5);
    line("https invalid, 8 clients: time per request / http's", ratio(kInvalid, kHttps, kHttp, 8),
         1.5);
    // The new-connection rate is only reported: it has no bound and is always marked as met.
    const Figures *fresh = Find(all, kConnect, kHttps, 1);
    PrintTargetLine("new TLS connections per second, 1 client",
                    fresh ? std::optional<double>(fresh->perSecond) : std::nullopt, "", "-", true);
    // A bound of 1.05 lets the 64-entry list cost at most five percent over the open list, both
    // per request and per new connection.
    line("allow-list of 64: time per request / none's", ratio(kInvalid, kAllowList, kHttp, 1), 1.05);
    line("allow-list of 64: time per new connection / none's",
         ratio(kConnect, kAllowList, kHttp, 1), 1.05);
}

}  // namespace kestrelon::bench
