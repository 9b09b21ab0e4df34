// The plain HTTP phases: padbridge answering the invalid request and making bank card sales,
// then the same work done by the bare server and by the driver's own exchange with the simulator.
#include "bench/PhaseHttp.h"

#include "padbridge/core/Records.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrelon::bench {

namespace {

constexpr const char *kApprovedLine = "DSP:APPROVED";

// The same sale as padbridge words it for the payment server: batch 12 and invoice 4567 make
// the reference, 25.00 is 250000 in padbridge's amount units.
constexpr const char *kSaleInvoiceRef = "000120004567";
constexpr kestrelon::Amount4 kSaleAmount = 250000;

// The bare server's fixed answer carries the same marker, so one reply check serves both.
constexpr const char *kMinimalReply =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>Server</faultcode>)"
    R"(<faultstring>Request is Invalid</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>)"
    R"(</SOAP-ENV:Envelope>)";

// Reference targets for padbridge; shown beside the figures, never turned into an exit code.
struct Targets {
    double perSecond;  // from one client
    double p99Ms;
    double peakRssMb;
    double ratio;  // padbridge's time per operation over the baseline's
};
constexpr Targets kInvalidTargets{2000.0, 2.0, 60.0, 4.0};
constexpr Targets kPaymentTargets{1000.0, 5.0, 60.0, 4.0};

// The bare HTTP server, re-executed as `padbridge_bench --minimal-server PORT`.
class MinimalServer {
public:
    MinimalServer(Guardian &guardian, int port)
        : port_(port), child_(guardian, {"--minimal-server", std::to_string(port)}, false) {}

    bool WaitReady(std::chrono::milliseconds timeout) const {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            if (!child_.Running())
                return false;
            if (Accepts(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    pid_t Pid() const { return child_.Pid(); }
    int Port() const { return port_; }

private:
    int port_;
    ChildProcess child_;
};

// A sale without padbridge: the host's HTTP round trip, made to the bare server with the same
// request document, then the exchange padbridge would have with the payment server, done as
// plainly as it can be done.
class BaselineSale : public Work {
public:
    BaselineSale(int httpPort, int simPort)
        : http_(httpPort, kSaleRequest, kExpectedText), simulator_(LoopbackAddress(simPort)) {
        // Built once: the simulator takes any date and time, and the builder's cost belongs to
        // padbridge, not to the floor it is compared with.
        const QByteArray record =
            kestrelon::SetExtendedRequest(kSaleInvoiceRef, kSaleAmount, {}, {}, kTerminalId, false,
                                          false, QDateTime::currentDateTime());
        wire_ = record.toStdString() + "\r\n";
        buffer_.reserve(16384);
    }
    Attempt Once() override {
        Attempt a = http_.Once();
        return a.good ? Exchange() : a;
    }

private:
    // Connect, send the record and CR LF in one write, read answer lines until the line ".",
    // close. The simulator closes first, so its side, not ours, keeps the TIME_WAIT.
    Attempt Exchange() {
        Attempt a;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            a.backOff = true;
            a.error = std::string("socket: ") + std::strerror(errno);
            return a;
        }
        // A simulator that stalls costs one attempt, not the phase.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&simulator_), sizeof simulator_) !=
            0) {
            a.backOff = true;
            a.connectError = true;
            a.error = std::string("connect to the simulator: ") + std::strerror(errno);
            ::close(fd);
            return a;
        }
        // One write of the whole record: Nagle has nothing to hold back, so TCP_NODELAY would
        // change nothing.
        size_t sent = 0;
        while (sent < wire_.size()) {
            const ssize_t n = ::send(fd, wire_.data() + sent, wire_.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                a.error = std::string("send to the simulator: ") + std::strerror(errno);
                ::close(fd);
                return a;
            }
            sent += size_t(n);
        }
        buffer_.clear();
        size_t lineStart = 0;
        bool approved = false;
        bool ended = false;
        std::string firstLine;
        char chunk[4096];
        while (!ended) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                a.error = n == 0 ? std::string("the simulator closed before the line \".\"")
                                 : std::string("recv from the simulator: ") + std::strerror(errno);
                break;
            }
            buffer_.append(chunk, size_t(n));
            for (size_t lf; !ended && (lf = buffer_.find('\n', lineStart)) != std::string::npos;) {
                std::string_view line(buffer_.data() + lineStart, lf - lineStart);
                lineStart = lf + 1;
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                if (line == ".")
                    ended = true;
                else if (line == kApprovedLine)
                    approved = true;
                else if (firstLine.empty())
                    firstLine = line;
            }
        }
        ::close(fd);
        if (ended && approved)
            a.good = true;
        else if (ended)
            a.error = std::string("simulator answer without ") + kApprovedLine + ": " + firstLine;
        return a;
    }

    HttpPost http_;
    sockaddr_in simulator_;
    std::string wire_;
    std::string buffer_;
};

void PrintTargets(const std::vector<Figures> &all, const char *work, const char *baseline,
                  const Targets &t) {
    const Figures *p1 = Find(all, work, kPadBridge, 1);
    const Figures *p8 = Find(all, work, kPadBridge, 8);
    const std::string kind = work == std::string(kPayment) ? "payments" : "replies";
    const std::string prefix = std::string(work) + ": ";
    char buf[4][32];
    std::snprintf(buf[0], sizeof buf[0], ">= %.0f", t.perSecond);
    std::snprintf(buf[1], sizeof buf[1], "< %.0f ms", t.p99Ms);
    std::snprintf(buf[2], sizeof buf[2], "< %.0f MB", t.peakRssMb);
    std::snprintf(buf[3], sizeof buf[3], "<= %.0fx", t.ratio);

    PrintTargetLine(prefix + kind + " per second, 1 client",
                    p1 ? std::optional<double>(p1->perSecond) : std::nullopt, "", buf[0],
                    p1 && p1->perSecond >= t.perSecond);
    for (const auto &[p, n] : {std::pair{p1, 1}, std::pair{p8, 8}}) {
        const std::optional<double> ms =
            p ? std::optional<double>(p->p99Us / 1000.0) : std::nullopt;
        PrintTargetLine(
            prefix + "p99 latency, " + std::to_string(n) + " client" + (n == 1 ? "" : "s"), ms,
            " ms", buf[1], ms && *ms < t.p99Ms);
    }
    double peak = 0;
    for (const Figures *p : {p1, p8})
        if (p)
            peak = std::max(peak, p->peakRssMb);
    PrintTargetLine(prefix + "peak RSS", (p1 || p8) ? std::optional<double>(peak) : std::nullopt,
                    " MB", buf[2], peak < t.peakRssMb);
    for (const int n : {1, 8}) {
        const std::optional<double> r =
            Ratio(Find(all, work, kPadBridge, n), Find(all, work, baseline, n));
        PrintTargetLine(prefix + "time per op vs " + baseline + ", " + std::to_string(n) +
                            " client" + (n == 1 ? "" : "s"),
                        r, "x", buf[3], r && *r <= t.ratio);
    }
}

}  // namespace

// Configured like padbridge's listener (thread pool, keep-alive count and time-outs), so the
// two differ in what they do for a request. One exception: this server sets TCP_NODELAY. The
// library writes a reply's headers and body as two sends, and without it the body waits for
// the client's delayed ACK (about 40 ms on Linux); the baseline is the library used well, so
// a server that leaves Nagle on shows up in the ratio instead of hiding in both figures.
int RunMinimalServer(int port) {
    std::signal(SIGPIPE, SIG_IGN);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(1 << 20);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_tcp_nodelay(true);
    server.Post(".*", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kMinimalReply, "text/xml; charset=utf-8");
    });
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "padbridge_bench: the minimal server cannot listen on port %d\n",
                     port);
        return 1;
    }
    return 0;
}

bool MeasurePadBridge(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                      const QString &outputDir, const char *work, const std::string &request,
                      const char *marker, std::vector<Figures> &results, LogSummary &log) {
    const auto measure = [&](const kestrelon::test::PadBridgeSandbox &sandbox) {
        const bool payment = work == std::string(kPayment);
        return LoadPadBridge(
            sandbox, o, payment ? simulator.Pid() : 0, work,
            [&request, marker](int port) {
                return std::make_unique<HttpPost>(port, request, marker);
            },
            results, log);
    };
    return WithPadBridge(guardian, o, simulator, outputDir, log, measure);
}

bool MeasureBaselines(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                      std::vector<Figures> &results) {
    MinimalServer minimal(guardian, kestrelon::test::FreePort());
    if (!minimal.WaitReady(std::chrono::seconds(10))) {
        std::fprintf(stderr, "padbridge_bench: the minimal server did not come up\n");
        return false;
    }
    const int httpPort = minimal.Port();
    const int simPort = simulator.Port();
    const WorkFactory invalid = [httpPort] {
        return std::make_unique<HttpPost>(httpPort, kInvalidRequest, kExpectedText);
    };
    const WorkFactory sale = [httpPort, simPort] {
        return std::make_unique<BaselineSale>(httpPort, simPort);
    };
    for (const auto &[work, target, factory, sim] :
         {std::tuple{kInvalid, kMinimal, &invalid, pid_t(0)},
          std::tuple{kPayment, kBaseline, &sale, simulator.Pid()}}) {
        for (const int clients : {1, 8}) {
            if (g_interrupted)
                break;
            results.push_back(
                RunLoad(work, target, *factory, minimal.Pid(), sim, clients, o.seconds));
            PrintRow(results.back());
        }
    }
    return true;
}

void PrintRatios(const std::vector<Figures> &all) {
    std::printf("\nTime per operation, padbridge / baseline (ratio of mean latencies):\n");
    for (const auto &[work, baseline, label] :
         {std::tuple{kInvalid, kMinimal, "invalid request vs minimal server"},
          std::tuple{kPayment, kBaseline, "payment vs minimal server + simulator exchange"}}) {
        std::printf("  %-48s", label);
        for (const int n : {1, 8}) {
            const std::optional<double> r =
                Ratio(Find(all, work, kPadBridge, n), Find(all, work, baseline, n));
            if (r)
                std::printf("  %d client%s %.2fx", n, n == 1 ? "" : "s", *r);
            else
                std::printf("  %d client%s n/a", n, n == 1 ? "" : "s");
        }
        std::printf("\n");
    }
}

void PrintHttpTargets(const std::vector<Figures> &all) {
    PrintTargets(all, kInvalid, kMinimal, kInvalidTargets);
    PrintTargets(all, kPayment, kBaseline, kPaymentTargets);
}

}  // namespace kestrelon::bench
