// Loopback load driver: how fast padbridge answers, next to a bare server of the same HTTP
// library doing no work at all, so the cost of padbridge's own request handling stands out.
//
// Every server runs as a process of its own (padbridge in a sandbox folder, the bare server
// as this program re-executed with --minimal-server), so peak RSS and CPU time are read from
// /proc for each of them the same way.

#include "tests/fixtures/PadBridgeSandbox.h"

#include <QDir>
#include <QFileInfo>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PADBRIDGE_EXE
#define PADBRIDGE_EXE ""
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

// A well-formed envelope whose body wrapper names no request padbridge knows: it goes the
// whole way through intake, request file, parsing and logging, and ends in a fault reply.
const std::string kInvalidRequest =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<SOAP-ENV:Body><KSTREQUEST><Unknown><TerminalID>T1</TerminalID></Unknown></KSTREQUEST>)"
    R"(</SOAP-ENV:Body></SOAP-ENV:Envelope>)";

constexpr const char *kExpectedText = "Request is Invalid";

// The bare server's fixed answer carries the same marker, so one reply check serves both.
constexpr const char *kMinimalReply =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>Server</faultcode>)"
    R"(<faultstring>Request is Invalid</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>)"
    R"(</SOAP-ENV:Envelope>)";

// Reference targets for padbridge; shown beside the figures, never turned into an exit code.
constexpr double kTargetRepliesPerSecond = 2000.0;
constexpr double kTargetP99Ms = 2.0;
constexpr double kTargetPeakRssMb = 60.0;
constexpr double kTargetRatio = 4.0;

// Connections reach their steady state (keep-alive, caches, thread pool) before timing.
constexpr auto kWarmUp = std::chrono::milliseconds(300);

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) {
    g_interrupted = true;
}

// ---------------------------------------------------------------------------------------
// Process helpers

// Waits for a child of ours; the exit status (128 + signal when killed), -1 on time-out.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (SteadyClock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ProcStatusField(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    }
    return {};
}

long PeakRssKb(pid_t pid) {
    return std::atol(ProcStatusField(pid, "VmHWM").c_str());
}

// User plus system CPU time of the process so far, in seconds; negative when unknown.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; fields are counted after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return -1;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A helper process that outlives us only to stop the servers we started when we end without
// stopping them ourselves (SIGKILL, a crash): it learns each server's pid through a pipe and,
// when the pipe closes, terminates whatever is still registered. Created before any thread.
class Guardian {
public:
    Guardian() {
        int fds[2];
        // Close-on-exec, so no server inherits the write end and holds the pipe open.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(fds[1]);
            Serve(fds[0]);
        }
        ::close(fds[0]);
        fd_ = fds[1];
        pid_ = pid;
    }
    ~Guardian() {
        ::close(fd_);
        WaitChild(pid_, std::chrono::seconds(15));
    }
    Guardian(const Guardian &) = delete;
    Guardian &operator=(const Guardian &) = delete;

    void Watch(pid_t pid) { Send(int32_t(pid)); }
    // Called before the process is reaped, so a reused pid is never signalled.
    void Forget(pid_t pid) { Send(-int32_t(pid)); }

private:
    void Send(int32_t value) {
        [[maybe_unused]] const ssize_t n = ::write(fd_, &value, sizeof value);
    }

    // An orphan that has ended stays a zombie until some reaper collects it, which in a
    // container may be never; it counts as gone.
    static bool Alive(pid_t pid) {
        if (::kill(pid, 0) != 0)
            return false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0)
            return false;
        buf[n] = '\0';
        const char *close = std::strrchr(buf, ')');
        return !(close && close[1] == ' ' && close[2] == 'Z');
    }

    [[noreturn]] static void Serve(int fd) {
        // A terminal's Ctrl-C reaches the whole group; this process must still do its job.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        pid_t watched[16] = {};
        int32_t value = 0;
        while (true) {
            const ssize_t n = ::read(fd, &value, sizeof value);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != ssize_t(sizeof value))
                break;
            for (pid_t &w : watched) {
                if (value > 0 && w == 0) {
                    w = value;
                    break;
                }
                if (value < 0 && w == -value) {
                    w = 0;
                    break;
                }
            }
        }
        for (const pid_t w : watched)
            if (w > 0)
                ::kill(w, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            bool any = false;
            for (const pid_t w : watched)
                any = any || (w > 0 && Alive(w));
            if (!any)
                ::_exit(0);
            ::usleep(10000);
        }
        for (const pid_t w : watched)
            if (w > 0)
                ::kill(w, SIGKILL);
        ::_exit(0);
    }

    int fd_ = -1;
    pid_t pid_ = -1;
};

// This program re-executed as the bare server, stopped when the object goes away.
class MinimalServer {
public:
    MinimalServer(Guardian &guardian, int port) : guardian_(guardian), port_(port) {
        const std::string portText = std::to_string(port);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::execl("/proc/self/exe", "padbridge_bench", "--minimal-server", portText.c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        guardian_.Watch(pid_);
    }
    ~MinimalServer() { Stop(); }
    MinimalServer(const MinimalServer &) = delete;
    MinimalServer &operator=(const MinimalServer &) = delete;

    bool WaitReady(std::chrono::milliseconds timeout) const {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            if (!Running())
                return false;
            if (Accepts(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool Running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void Stop() {
        if (pid_ <= 0)
            return;
        guardian_.Forget(pid_);
        ::kill(pid_, SIGTERM);
        if (WaitChild(pid_, std::chrono::seconds(5)) < 0) {
            ::kill(pid_, SIGKILL);
            WaitChild(pid_, std::chrono::seconds(5));
        }
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }
    int Port() const { return port_; }

private:
    Guardian &guardian_;
    int port_;
    pid_t pid_ = -1;
};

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

// ---------------------------------------------------------------------------------------
// Load

struct Figures {
    std::string target;
    int clients = 0;
    uint64_t replies = 0;  // well-formed replies within the timed window
    uint64_t errors = 0;   // no reply, a status other than 200, or a reply without the marker
    double seconds = 0;
    double repliesPerSecond = 0;
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
    double serverCpuUsPerReply = -1;
    double peakRssMb = 0;
};

double Percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty())
        return 0;
    // Nearest rank.
    size_t rank = size_t(p * double(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return double(sorted[rank - 1]) / 1000.0;
}

struct ClientTally {
    std::vector<int64_t> latencyNs;
    uint64_t errors = 0;
    SteadyClock::time_point lastEnd{};
};

// Each client sends one request after the other on its own keep-alive connection: warm-up
// until `start`, then timed until `end`.
void ClientLoop(int port, SteadyClock::time_point start, SteadyClock::time_point end,
                ClientTally &tally) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // The library sends a request's headers and body as two writes; without this the body
    // would wait for the server's delayed ACK, a cost of this driver and not of the server.
    client.set_tcp_nodelay(true);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    tally.latencyNs.reserve(200000);
    while (!g_interrupted) {
        const auto t0 = SteadyClock::now();
        if (t0 >= end)
            break;
        const httplib::Result res = client.Post("/", kInvalidRequest, "text/xml");
        const auto t1 = SteadyClock::now();
        const bool good =
            res && res->status == 200 && res->body.find(kExpectedText) != std::string::npos;
        if (t0 < start)
            continue;
        if (good) {
            tally.latencyNs.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
            ++tally.errors;
            // A server that is gone refuses at once; do not spin on it.
            if (!res)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tally.lastEnd = t1;
    }
}

Figures RunLoad(const std::string &target, int port, pid_t server, int clients, double seconds) {
    const auto start = SteadyClock::now() + kWarmUp;
    const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<ClientTally> tallies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    threads.reserve(size_t(clients));
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(ClientLoop, port, start, end, std::ref(tallies[size_t(i)]));
    std::this_thread::sleep_until(start);
    const double cpuBefore = CpuSeconds(server);
    for (std::thread &t : threads)
        t.join();
    const double cpuAfter = CpuSeconds(server);

    Figures f;
    f.target = target;
    f.clients = clients;
    std::vector<int64_t> all;
    SteadyClock::time_point lastEnd = start;
    for (ClientTally &t : tallies) {
        all.insert(all.end(), t.latencyNs.begin(), t.latencyNs.end());
        f.errors += t.errors;
        lastEnd = std::max(lastEnd, t.lastEnd);
    }
    std::sort(all.begin(), all.end());
    f.replies = all.size();
    f.seconds = std::chrono::duration<double>(lastEnd - start).count();
    if (f.seconds > 0)
        f.repliesPerSecond = double(f.replies) / f.seconds;
    if (!all.empty()) {
        long double sum = 0;
        for (const int64_t ns : all)
            sum += ns;
        f.meanUs = double(sum / all.size()) / 1000.0;
    }
    f.p50Us = Percentile(all, 0.50);
    f.p99Us = Percentile(all, 0.99);
    if (cpuBefore >= 0 && cpuAfter >= 0 && f.replies > 0)
        f.serverCpuUsPerReply = (cpuAfter - cpuBefore) * 1e6 / double(f.replies);
    f.peakRssMb = double(PeakRssKb(server)) / 1024.0;
    return f;
}

// ---------------------------------------------------------------------------------------
// Report

void PrintHeader() {
    std::printf("%-10s %7s %9s %6s %9s %9s %9s %9s %12s %11s\n", "target", "clients", "replies",
                "errors", "req/s", "mean_us", "p50_us", "p99_us", "srv_cpu_us/r", "peak_rss_MB");
    std::fflush(stdout);
}

void PrintRow(const Figures &f) {
    char cpu[32];
    if (f.serverCpuUsPerReply >= 0)
        std::snprintf(cpu, sizeof cpu, "%.1f", f.serverCpuUsPerReply);
    else
        std::snprintf(cpu, sizeof cpu, "?");
    std::printf("%-10s %7d %9llu %6llu %9.0f %9.1f %9.1f %9.1f %12s %11.1f\n", f.target.c_str(),
                f.clients, static_cast<unsigned long long>(f.replies),
                static_cast<unsigned long long>(f.errors), f.repliesPerSecond, f.meanUs, f.p50Us,
                f.p99Us, cpu, f.peakRssMb);
    std::fflush(stdout);
}

const Figures *Find(const std::vector<Figures> &all, const std::string &target, int clients) {
    for (const Figures &f : all)
        if (f.target == target && f.clients == clients && f.replies > 0)
            return &f;
    return nullptr;
}

void PrintReference(const std::vector<Figures> &all) {
    const Figures *p1 = Find(all, "padbridge", 1);
    const Figures *p8 = Find(all, "padbridge", 8);
    const Figures *m1 = Find(all, "minimal", 1);
    const Figures *m8 = Find(all, "minimal", 8);

    std::printf("\nTime per request, padbridge / minimal (ratio of mean latencies):");
    for (const auto &[p, m, n] : {std::tuple{p1, m1, 1}, std::tuple{p8, m8, 8}}) {
        if (p && m && m->meanUs > 0)
            std::printf("  %d client%s %.2fx", n, n == 1 ? "" : "s", p->meanUs / m->meanUs);
        else
            std::printf("  %d client%s n/a", n, n == 1 ? "" : "s");
    }
    std::printf("\n\nReference targets for padbridge (for comparison only; not a verdict):\n");
    std::printf("  %-40s %12s %10s %8s\n", "figure", "measured", "target", "within");
    auto line = [](const char *name, std::optional<double> value, const char *unit,
                   const char *target, bool within) {
        char measured[32] = "n/a";
        if (value)
            std::snprintf(measured, sizeof measured, "%.2f%s", *value, unit);
        std::printf("  %-40s %12s %10s %8s\n", name, measured, target,
                    value ? (within ? "yes" : "no") : "-");
    };
    auto opt = [](const Figures *f, double Figures::*field) -> std::optional<double> {
        if (!f)
            return std::nullopt;
        return f->*field;
    };
    char buf[4][32];
    std::snprintf(buf[0], sizeof buf[0], ">= %.0f", kTargetRepliesPerSecond);
    std::snprintf(buf[1], sizeof buf[1], "< %.0f ms", kTargetP99Ms);
    std::snprintf(buf[2], sizeof buf[2], "< %.0f MB", kTargetPeakRssMb);
    std::snprintf(buf[3], sizeof buf[3], "<= %.0fx", kTargetRatio);

    line("replies per second, 1 client", opt(p1, &Figures::repliesPerSecond), "", buf[0],
         p1 && p1->repliesPerSecond >= kTargetRepliesPerSecond);
    for (const auto &[p, name] :
         {std::pair{p1, "p99 latency, 1 client"}, std::pair{p8, "p99 latency, 8 clients"}}) {
        const std::optional<double> ms =
            p ? std::optional<double>(p->p99Us / 1000.0) : std::nullopt;
        line(name, ms, " ms", buf[1], ms && *ms < kTargetP99Ms);
    }
    double peak = 0;
    for (const Figures *p : {p1, p8})
        if (p)
            peak = std::max(peak, p->peakRssMb);
    line("peak RSS", (p1 || p8) ? std::optional<double>(peak) : std::nullopt, " MB", buf[2],
         peak < kTargetPeakRssMb);
    for (const auto &[p, m, name] :
         {std::tuple{p1, m1, "time per request vs minimal, 1 client"},
          std::tuple{p8, m8, "time per request vs minimal, 8 clients"}}) {
        const std::optional<double> r =
            (p && m && m->meanUs > 0) ? std::optional<double>(p->meanUs / m->meanUs) : std::nullopt;
        line(name, r, "x", buf[3], r && *r <= kTargetRatio);
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------

void Usage() {
    std::printf(
        "usage: padbridge_bench [--seconds N] [PADBRIDGE]\n"
        "  --seconds N   timed load per phase, default 3 (four phases: padbridge and the\n"
        "                minimal server, each with 1 and with 8 clients)\n"
        "  PADBRIDGE     the padbridge executable to measure (default: the one built with\n"
        "                this program, %s)\n"
        "Runs everything on 127.0.0.1. Latencies are in microseconds.\n",
        PADBRIDGE_EXE);
}

struct Options {
    double seconds = 3.0;
    std::string padbridge = PADBRIDGE_EXE;
};

std::optional<Options> ParseArgs(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            char *endp = nullptr;
            o.seconds = std::strtod(argv[++i], &endp);
            if (*endp != '\0' || !(o.seconds >= 0.1 && o.seconds <= 600)) {
                std::fprintf(stderr, "padbridge_bench: --seconds wants 0.1 to 600\n");
                return std::nullopt;
            }
        } else if (a == "--help" || a == "-h") {
            Usage();
            std::exit(0);
        } else if (!a.empty() && a[0] != '-') {
            o.padbridge = a;
        } else {
            std::fprintf(stderr, "padbridge_bench: unknown argument %s\n", a.c_str());
            Usage();
            return std::nullopt;
        }
    }
    return o;
}

struct LogSize {
    qint64 bytes = 0;
    uint64_t replies = 0;
};

// Measures padbridge with 1 and 8 clients; false when it could not be measured properly.
bool MeasurePadBridge(Guardian &guardian, const Options &o, std::vector<Figures> &results,
                      LogSize &log) {
    kestrelon::test::PadBridgeSandbox sandbox(QString::fromStdString(o.padbridge));
    if (!sandbox.Start()) {
        std::fprintf(stderr, "padbridge_bench: padbridge did not come up; its stderr:\n%s\n",
                     kestrelon::test::ReadFileText(sandbox.StderrPath()).toStdString().c_str());
        return false;
    }
    const pid_t pid = sandbox.Pid();
    guardian.Watch(pid);
    bool ok = true;
    for (const int clients : {1, 8}) {
        if (g_interrupted)
            break;
        results.push_back(RunLoad("padbridge", sandbox.Port(), pid, clients, o.seconds));
        PrintRow(results.back());
        if (!sandbox.Running()) {
            std::fprintf(stderr, "padbridge_bench: padbridge ended during the load\n");
            ok = false;
            break;
        }
    }
    uint64_t replies = 0;
    for (const Figures &f : results)
        replies += f.replies;

    guardian.Forget(pid);
    const int status = sandbox.Terminate();
    if (status != 0) {
        std::fprintf(stderr, "padbridge_bench: padbridge ended with status %d\n", status);
        ok = false;
    }
    qint64 logBytes = 0;
    for (const QFileInfo &fi :
         QDir(sandbox.ProgDir()).entryInfoList({QStringLiteral("*.log")}, QDir::Files))
        logBytes += fi.size();
    log.bytes = logBytes;
    log.replies = replies;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--minimal-server") == 0)
        return RunMinimalServer(std::atoi(argv[2]));

    const std::optional<Options> options = ParseArgs(argc, argv);
    if (!options)
        return 2;
    if (!QFileInfo(QString::fromStdString(options->padbridge)).isExecutable()) {
        std::fprintf(stderr, "padbridge_bench: %s is not an executable\n",
                     options->padbridge.c_str());
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        Guardian guardian;
        std::vector<Figures> results;
        std::printf(
            "padbridge_bench: %s\n%.1f s per phase after %lld ms warm-up, "
            "request: invalid SOAP request (%zu bytes), POST text/xml, keep-alive\n\n",
            options->padbridge.c_str(), options->seconds, static_cast<long long>(kWarmUp.count()),
            kInvalidRequest.size());
        PrintHeader();
        LogSize log;
        bool ok = MeasurePadBridge(guardian, *options, results, log);

        // Without padbridge figures the baseline has nothing to be compared with.
        if (!g_interrupted && !results.empty()) {
            MinimalServer minimal(guardian, kestrelon::test::FreePort());
            if (!minimal.WaitReady(std::chrono::seconds(10))) {
                std::fprintf(stderr, "padbridge_bench: the minimal server did not come up\n");
                ok = false;
            } else {
                for (const int clients : {1, 8}) {
                    if (g_interrupted)
                        break;
                    results.push_back(RunLoad("minimal", minimal.Port(), minimal.Pid(), clients,
                                              options->seconds));
                    PrintRow(results.back());
                }
            }
        }

        PrintReference(results);
        uint64_t errors = 0;
        for (const Figures &f : results)
            errors += f.errors;
        std::printf("\nErrors (no reply, wrong status or reply without \"%s\"): %llu\n",
                    kExpectedText, static_cast<unsigned long long>(errors));
        if (log.replies > 0)
            std::printf("padbridge daily log: %.1f MB written, %.0f bytes per reply\n",
                        double(log.bytes) / (1024.0 * 1024.0),
                        double(log.bytes) / double(log.replies));
        if (g_interrupted) {
            std::fprintf(stderr, "padbridge_bench: interrupted\n");
            return 130;
        }
        return ok && errors == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: %s\n", e.what());
        return 1;
    }
}
