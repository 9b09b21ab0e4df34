// The load of the HTTP phases: clients on threads of their own, their figures, and the rows
// they print as.
#include "bench/BenchLoad.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <unistd.h>

namespace kestrelon::bench {

namespace {

// One tally belongs to each thread, so filling it needs no locking. RunLoad merges the tallies
// after the joins. lastEnd is when the last timed attempt, good or failed, finished.
struct ClientTally {
    std::vector<int64_t> latencyNs;
    uint64_t errors = 0;
    uint64_t connectErrors = 0;
    std::string firstError;
    SteadyClock::time_point lastEnd{};
};

// Each client does one operation after the other: warm-up until `start`, then timed until
// `end`.
void ClientLoop(const WorkFactory &factory, SteadyClock::time_point start,
                SteadyClock::time_point end, ClientTally &tally) {
    // Each client builds its own Work, so no connection is shared between threads.
    const std::unique_ptr<Work> work = factory();
    // Reserving up front keeps vector growth out of the timed loop.
    tally.latencyNs.reserve(200000);
    while (!g_interrupted) {
        const auto t0 = SteadyClock::now();
        // Only the start of an attempt is checked against end. One begun just before end finishes
        // after it, and lastEnd records that.
        if (t0 >= end)
            break;
        Attempt a = work->Once();
        const auto t1 = SteadyClock::now();
        // Whether an attempt counts is decided by its start time. An attempt begun during warm-up
        // is dropped, error or not, even if it ends after start.
        if (t0 < start)
            continue;
        if (a.good) {
            tally.latencyNs.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
            ++tally.errors;
            if (a.connectError)
                ++tally.connectErrors;
            if (tally.firstError.empty())
                tally.firstError = std::move(a.error);
            // The pause keeps a client that gets no reply at all from spinning.
            if (a.backOff)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tally.lastEnd = t1;
    }
}

}  // namespace

// Keeps the first 300 characters and turns CR and LF into spaces, so an error prints on one line.
// "..." marks that text was cut.
std::string Excerpt(const std::string &text) {
    std::string out = text.substr(0, 300);
    for (char &c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text.size() > out.size() ? out + "..." : out;
}

HttpPost::HttpPost(int port, const std::string &body, const char *marker)
    : client_("127.0.0.1", port), body_(body), marker_(marker) {
    client_.set_keep_alive(true);
    // The library sends a request's headers and body as two writes; without this the body
    // would wait for the server's delayed ACK, a cost of this driver and not of the server.
    client_.set_tcp_nodelay(true);
    client_.set_connection_timeout(2, 0);
    client_.set_read_timeout(5, 0);
    client_.set_write_timeout(5, 0);
}

// Checks, in order: that there is a reply at all, status 200, the marker, then Examine (empty
// means acceptable). Only the first failure is reported, and only a missing reply asks for
// back-off.
Attempt HttpPost::Once() {
    Attempt a;
    const httplib::Result res = client_.Post("/", body_, "text/xml");
    if (!res) {
        a.backOff = true;
        a.error = "no HTTP reply: " + httplib::to_string(res.error());
    } else if (res->status != 200) {
        a.error = "HTTP status " + std::to_string(res->status) + ": " + Excerpt(res->body);
    } else if (res->body.find(marker_) == std::string::npos) {
        a.error = std::string("reply without ") + marker_ + ": " + Excerpt(res->body);
    } else if (std::string wrong = Examine(res->body); !wrong.empty()) {
        a.error = std::move(wrong);
    } else {
        a.good = true;
    }
    return a;
}

// Takes sorted nanoseconds and returns microseconds. Adding 0.999999 rounds p·n up. For example,
// n=200 and p=0.99 give rank 198, which is sorted[197]. n=1 and p=0.5 give rank 1. The clamp keeps
// p=0 at rank 1.
double Percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty())
        return 0;
    // Nearest rank.
    size_t rank = size_t(p * double(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return double(sorted[rank - 1]) / 1000.0;
}

// Threads start at once and warm up for kWarmUp while this thread sleeps until start. CPU is then
// sampled before and after the joins. Per-reply CPU is the delta ×1e6 / ok. For example, 1.2 s of
// server CPU over 40000 replies gives 30 µs.
Figures RunLoad(const char *work, const char *target, const WorkFactory &factory, pid_t server,
                pid_t simulator, int clients, double seconds, pid_t cupsd) {
    const auto start = SteadyClock::now() + kWarmUp;
    const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<ClientTally> tallies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    threads.reserve(size_t(clients));
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(ClientLoop, std::cref(factory), start, end,
                             std::ref(tallies[size_t(i)]));
    std::this_thread::sleep_until(start);
    const pid_t self = ::getpid();
    const auto cpu = [&] {
        return std::array<double, 4>{CpuSeconds(server), simulator > 0 ? CpuSeconds(simulator) : -1,
                                     CpuSeconds(self), cupsd > 0 ? CpuSeconds(cupsd) : -1};
    };
    const std::array<double, 4> before = cpu();
    for (std::thread &t : threads)
        t.join();
    const std::array<double, 4> after = cpu();

    Figures f;
    f.work = work;
    f.target = target;
    f.clients = clients;
    std::vector<int64_t> all;
    SteadyClock::time_point lastEnd = start;
    for (ClientTally &t : tallies) {
        all.insert(all.end(), t.latencyNs.begin(), t.latencyNs.end());
        f.errors += t.errors;
        f.connectErrors += t.connectErrors;
        if (f.firstError.empty())
            f.firstError = t.firstError;
        lastEnd = std::max(lastEnd, t.lastEnd);
    }
    std::sort(all.begin(), all.end());
    f.ok = all.size();
    // Elapsed time runs from start to the latest attempt end rather than the nominal duration, so
    // the tail past end is counted. With no timed attempts, lastEnd stays at start and perSecond
    // is left unset.
    f.seconds = std::chrono::duration<double>(lastEnd - start).count();
    if (f.seconds > 0)
        f.perSecond = double(f.ok) / f.seconds;
    if (!all.empty()) {
        long double sum = 0;
        for (const int64_t ns : all)
            sum += ns;
        f.meanUs = double(sum / all.size()) / 1000.0;
    }
    f.p50Us = Percentile(all, 0.50);
    f.p99Us = Percentile(all, 0.99);
    double *const perOk[4] = {&f.serverCpuUs, &f.simulatorCpuUs, &f.driverCpuUs, &f.cupsdCpuUs};
    // A -1 sample, meaning an absent pid or an unreadable stat, or zero replies leaves that field
    // untouched.
    for (size_t i = 0; i < 4; ++i)
        if (before[i] >= 0 && after[i] >= 0 && f.ok > 0)
            *perOk[i] = (after[i] - before[i]) * 1e6 / double(f.ok);
    // VmHWM is the server's peak over its whole life so far, not just during this row.
    f.peakRssMb = double(PeakRssKb(server)) / 1024.0;
    return f;
}

void PrintHeader() {
    std::printf("%-8s %-10s %7s %8s %6s %8s %8s %8s %8s %10s %10s %10s %11s\n", "work", "target",
                "clients", "ok", "errors", "per_s", "mean_us", "p50_us", "p99_us", "srv_cpu_us",
                "sim_cpu_us", "drv_cpu_us", "peak_rss_MB");
    std::fflush(stdout);
}

// Negative values print as "-".
std::string CpuText(double us) {
    char text[32] = "-";
    if (us >= 0)
        std::snprintf(text, sizeof text, "%.1f", us);
    return text;
}

void PrintRow(const Figures &f) {
    std::printf("%-8s %-10s %7d %8llu %6llu %8.0f %8.1f %8.1f %8.1f %10s %10s %10s %11.1f\n",
                f.work.c_str(), f.target.c_str(), f.clients, static_cast<unsigned long long>(f.ok),
                static_cast<unsigned long long>(f.errors), f.perSecond, f.meanUs, f.p50Us, f.p99Us,
                CpuText(f.serverCpuUs).c_str(), CpuText(f.simulatorCpuUs).c_str(),
                CpuText(f.driverCpuUs).c_str(), f.peakRssMb);
    if (f.errors > 0)
        std::printf("    first error: %s\n", f.firstError.c_str());
    std::fflush(stdout);
}

// Returns the first row with matching labels and client count that has at least one right reply.
const Figures *Find(const std::vector<Figures> &all, const char *work, const char *target,
                    int clients) {
    for (const Figures &f : all)
        if (f.work == work && f.target == target && f.clients == clients && f.ok > 0)
            return &f;
    return nullptr;
}

// For example, means of 150 and 100 give 1.5. There is no value when either row is missing or the
// baseline mean is 0.
std::optional<double> Ratio(const Figures *p, const Figures *b) {
    if (p && b && b->meanUs > 0)
        return p->meanUs / b->meanUs;
    return std::nullopt;
}

void PrintTargetLine(const std::string &name, std::optional<double> value, const char *unit,
                     const std::string &target, bool within) {
    char measured[32] = "n/a";
    if (value)
        std::snprintf(measured, sizeof measured, "%.2f%s", *value, unit);
    std::printf("  %-50s %12s %10s %8s\n", name.c_str(), measured, target.c_str(),
                value ? (within ? "yes" : "no") : "-");
}

// Adds this row's right replies to log.ok, which PrintLog divides by. A server that died during
// the load fails the row after it has been printed.
bool LoadRow(const kestrelon::test::PadBridgeSandbox &sandbox, const Options &o, const char *work,
             const char *target, const WorkFactory &factory, int clients,
             std::vector<Figures> &results, LogSummary &log, pid_t simulator, pid_t cupsd) {
    results.push_back(
        RunLoad(work, target, factory, sandbox.Pid(), simulator, clients, o.seconds, cupsd));
    PrintRow(results.back());
    log.ok += results.back().ok;
    if (!sandbox.Running()) {
        std::fprintf(stderr, "padbridge_bench: padbridge ended during the load\n");
        return false;
    }
    return true;
}

// Runs rows at 1 and then 8 clients against the sandbox's port. An interrupt stops it before the
// next row starts.
bool LoadPadBridge(const kestrelon::test::PadBridgeSandbox &sandbox, const Options &o,
                   pid_t simulator, const char *work, const PortWorkFactory &make,
                   std::vector<Figures> &results, LogSummary &log, pid_t cupsd) {
    const int port = sandbox.Port();
    const WorkFactory factory = [port, &make] { return make(port); };
    for (const int clients : {1, 8}) {
        if (g_interrupted)
            break;
        if (!LoadRow(sandbox, o, work, kPadBridge, factory, clients, results, log, simulator,
                     cupsd))
            return false;
    }
    return true;
}

}  // namespace kestrelon::bench
