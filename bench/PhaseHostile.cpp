// The attack of the hostile phase, driven from one thread with poll(), and the timed client
// beside it; prints the attack's own summary after its row.
#include "bench/PhaseHostile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrelon::bench {

namespace {

// The host's one client doing the invalid work, with no attack and while other peers hold
// slow and idle connections open.
struct HostileTargets {
    double perSecondWithout;
    double p99MsUnder;
};
constexpr HostileTargets kHostileTargets{8000.0, 50.0};

// Other peers holding connections open while the host's client works: "slow" ones send a
// request line and then one header line a second and never end the header, "idle" ones
// connect and send nothing. Each group comes from addresses of its own with no more
// connections per address than padbridge admits from one peer, so what is measured is the
// weight of held connections, not padbridge turning surplus ones away.
constexpr int kAttackPerGroup = 200;
constexpr int kAttackAddressesPerGroup = 13;  // 13 x 16 >= 200, within the cap of 16 per peer
constexpr int kSlowFirstHost = 2;             // 127.0.0.2 ... 127.0.0.14
constexpr int kIdleFirstHost = 32;            // 127.0.0.32 ... 127.0.0.44
// The most the attack may take to get its connections up before the host's client is timed.
constexpr auto kAttackSetUp = std::chrono::seconds(5);
constexpr auto kSlowLineInterval = std::chrono::seconds(1);
// After a reset or a refused connect, not at once: a peer padbridge keeps refusing would
// otherwise turn into a connect flood, which is another attack than the one measured.
constexpr auto kAttackRetry = std::chrono::milliseconds(10);
constexpr auto kAttackSample = std::chrono::milliseconds(50);

struct AttackTally {
    uint64_t connects = 0;       // begun, the first ones included
    uint64_t closed = 0;         // ended by padbridge in order (end of stream)
    uint64_t timedOut = 0;       // of those closed: after a 408 reply
    uint64_t resets = 0;         // reset by padbridge, or the connect refused
    uint64_t localFailures = 0;  // a socket, bind or connect this side could not make
    std::string firstLocalFailure;
};

struct AttackFigures {
    AttackTally slow;
    AttackTally idle;
    double seconds = 0;   // how long the attack ran
    double openMean = 0;  // while the host's client was timed
    int openPeak = 0;
    int openAtEnd = 0;
};

std::string AttackHost(int host) {
    return "127.0.0." + std::to_string(host);
}

// All attack connections, driven from one thread with poll(). The thread runs until Stop()
// or, should the driver never call it, until `hardEnd`.
class Attack {
public:
    Attack(int port, SteadyClock::time_point hardEnd)
        : server_(LoopbackAddress(port)), hardEnd_(hardEnd), thread_([this] { Run(); }) {}
    ~Attack() { Stop(); }
    Attack(const Attack &) = delete;
    Attack &operator=(const Attack &) = delete;

    int Open() const { return open_.load(); }
    // Whether the open connections are sampled for the mean.
    void Measure(bool on) { measuring_ = on; }
    AttackFigures Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return figures_;
    }

private:
    struct Slot {
        bool slow = false;
        sockaddr_in source{};
        int fd = -1;
        bool connected = false;
        SteadyClock::time_point due{};  // connected slow: next header line; no socket: reconnect
        int lines = 0;
        char head[12] = {};  // the first bytes padbridge sent, to tell a 408 reply
        size_t headLength = 0;
    };

    AttackTally &TallyOf(const Slot &s) { return s.slow ? figures_.slow : figures_.idle; }

    void Run() {
        std::vector<Slot> peers(2 * kAttackPerGroup);
        for (size_t i = 0; i < peers.size(); ++i) {
            Slot &s = peers[i];
            s.slow = i < size_t(kAttackPerGroup);
            const int host = (s.slow ? kSlowFirstHost : kIdleFirstHost) +
                             int(i % size_t(kAttackPerGroup)) % kAttackAddressesPerGroup;
            s.source.sin_family = AF_INET;
            s.source.sin_addr.s_addr = htonl((127u << 24) | unsigned(host));
        }
        const auto started = SteadyClock::now();
        for (Slot &s : peers)
            Connect(s, started);

        std::vector<pollfd> fds;
        std::vector<Slot *> owners;
        fds.reserve(peers.size());
        owners.reserve(peers.size());
        double sum = 0;
        uint64_t samples = 0;
        auto nextSample = started;
        while (!stop_ && !g_interrupted) {
            auto now = SteadyClock::now();
            if (now >= hardEnd_)
                break;
            auto wake = std::min(now + kAttackSample, hardEnd_);
            for (Slot &s : peers) {
                if (s.fd < 0 && s.due <= now)
                    Connect(s, now);
                else if (s.fd >= 0 && s.connected && s.slow && s.due <= now)
                    SendLine(s, now);
                if (s.fd < 0 || (s.connected && s.slow))
                    wake = std::min(wake, s.due);
            }
            fds.clear();
            owners.clear();
            for (Slot &s : peers) {
                if (s.fd < 0)
                    continue;
                fds.push_back({s.fd, short(s.connected ? POLLIN : POLLOUT), 0});
                owners.push_back(&s);
            }
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            const int r = ::poll(fds.data(), nfds_t(fds.size()), int(std::max<int64_t>(0, waitMs)));
            if (r < 0 && errno != EINTR)
                break;
            now = SteadyClock::now();
            for (size_t i = 0; r > 0 && i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                if (owners[i]->connected)
                    OnReadable(*owners[i], now);
                else
                    OnConnectDone(*owners[i], now);
            }
            if (now >= nextSample) {
                if (measuring_) {
                    sum += open_;
                    ++samples;
                }
                nextSample = now + kAttackSample;
            }
        }
        figures_.openAtEnd = open_;
        figures_.openMean = samples > 0 ? sum / double(samples) : 0;
        figures_.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        for (Slot &s : peers)
            if (s.fd >= 0)
                ::close(s.fd);
        open_ = 0;
    }

    void Connect(Slot &s, SteadyClock::time_point now) {
        AttackTally &t = TallyOf(s);
        ++t.connects;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LocalFailure(s, now, "socket");
            return;
        }
        // Linux routes all of 127/8 to loopback, so padbridge sees each source as a peer.
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&s.source), sizeof s.source) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            LocalFailure(s, now, "bind");
            return;
        }
        s.fd = fd;
        s.connected = false;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) == 0) {
            Established(s, now);
            return;
        }
        if (errno == EINPROGRESS)
            return;
        const int e = errno;
        if (e == ECONNREFUSED || e == ECONNRESET) {
            Drop(s, now, false);
            return;
        }
        ::close(fd);
        s.fd = -1;
        errno = e;
        LocalFailure(s, now, "connect");
    }

    void LocalFailure(Slot &s, SteadyClock::time_point now, const char *what) {
        AttackTally &t = TallyOf(s);
        ++t.localFailures;
        if (t.firstLocalFailure.empty()) {
            const int e = errno;
            char address[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &s.source.sin_addr, address, sizeof address);
            t.firstLocalFailure = std::string(what) + " from " + address + ": " + std::strerror(e);
        }
        s.due = now + kAttackRetry;
    }

    void OnConnectDone(Slot &s, SteadyClock::time_point now) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0)
            Established(s, now);
        else
            Drop(s, now, false);
    }

    void Established(Slot &s, SteadyClock::time_point now) {
        s.connected = true;
        s.headLength = 0;
        s.lines = 0;
        figures_.openPeak = std::max(figures_.openPeak, ++open_);
        if (s.slow) {
            static constexpr std::string_view kRequestLine = "POST / HTTP/1.1\r\n";
            if (!Send(s, now, kRequestLine))
                return;
            s.due = now + kSlowLineInterval;
        }
    }

    void SendLine(Slot &s, SteadyClock::time_point now) {
        char line[48];
        ++s.lines;
        const int n = std::snprintf(line, sizeof line, "X-Slow-%d: %d\r\n", s.lines, s.lines);
        if (Send(s, now, std::string_view(line, size_t(n))))
            s.due = now + kSlowLineInterval;
    }

    // False when the connection broke and was dropped.
    bool Send(Slot &s, SteadyClock::time_point now, std::string_view data) {
        const ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        Drop(s, now, false);
        return false;
    }

    void OnReadable(Slot &s, SteadyClock::time_point now) {
        char buf[1024];
        while (true) {
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                const size_t take = std::min(sizeof s.head - s.headLength, size_t(n));
                std::memcpy(s.head + s.headLength, buf, take);
                s.headLength += take;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            Drop(s, now, n == 0);
            return;
        }
    }

    // An orderly close is answered with a new connection at once, as an attacker would;
    // a reset or refusal after kAttackRetry.
    void Drop(Slot &s, SteadyClock::time_point now, bool orderly) {
        AttackTally &t = TallyOf(s);
        if (orderly) {
            ++t.closed;
            const std::string_view head(s.head, s.headLength);
            if (head.size() == sizeof s.head && head.substr(8) == " 408")
                ++t.timedOut;
        } else {
            ++t.resets;
        }
        ::close(s.fd);
        s.fd = -1;
        if (s.connected)
            --open_;
        s.connected = false;
        s.due = orderly ? now : now + kAttackRetry;
    }

    const sockaddr_in server_;
    const SteadyClock::time_point hardEnd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> measuring_{false};
    std::atomic<int> open_{0};
    AttackFigures figures_;  // the attack thread's until it has ended
    std::thread thread_;     // last, so it starts once everything it uses is ready
};

// The host's client without and under attack side by side, then what the attack did.
void PrintAttack(const std::vector<Figures> &all, const AttackFigures &a, int openBefore,
                 double setUpSeconds, double peakRssMb) {
    const auto range = [](int first) {
        return AttackHost(first) + "-" + AttackHost(first + kAttackAddressesPerGroup - 1);
    };
    std::printf(
        "\nInvalid requests from one client on 127.0.0.1, without and under attack by %d "
        "slow connections from %s and %d idle ones from %s:\n",
        kAttackPerGroup, range(kSlowFirstHost).c_str(), kAttackPerGroup,
        range(kIdleFirstHost).c_str());
    std::printf("  %-15s %8s %8s %8s %8s %6s\n", "", "per_s", "p50_us", "p99_us", "ok", "errors");
    for (const auto &[target, label] :
         {std::pair{kPadBridge, "without attack"}, std::pair{kHostile, "under attack"}}) {
        const auto f = std::find_if(all.begin(), all.end(), [target = target](const Figures &x) {
            return x.work == kInvalid && x.target == target && x.clients == 1;
        });
        if (f == all.end())
            std::printf("  %-15s %8s\n", label, "n/a");
        else
            std::printf("  %-15s %8.0f %8.1f %8.1f %8llu %6llu\n", label, f->perSecond, f->p50Us,
                        f->p99Us, static_cast<unsigned long long>(f->ok),
                        static_cast<unsigned long long>(f->errors));
    }
    std::printf("  reference: p99 under attack below %.0f ms\n", kHostileTargets.p99MsUnder);
    std::printf(
        "Attack: %d of %d connections open after %.2f s of set-up; while timed %.1f open "
        "on average (peak %d), %d at the end; %.1f s in all\n",
        openBefore, 2 * kAttackPerGroup, setUpSeconds, a.openMean, a.openPeak, a.openAtEnd,
        a.seconds);
    for (const auto &[t, name] : {std::pair{&a.slow, "slow"}, std::pair{&a.idle, "idle"}}) {
        std::printf("  %s: %llu connects, %llu of them reconnects; closed by padbridge %llu", name,
                    static_cast<unsigned long long>(t->connects),
                    static_cast<unsigned long long>(
                        t->connects - std::min<uint64_t>(t->connects, kAttackPerGroup)),
                    static_cast<unsigned long long>(t->closed));
        if (t == &a.slow)
            std::printf(" (%llu after a 408 reply)", static_cast<unsigned long long>(t->timedOut));
        std::printf(", reset or refused %llu\n", static_cast<unsigned long long>(t->resets));
        if (t->localFailures > 0)
            std::printf("    failed on this side: %llu, first: %s\n",
                        static_cast<unsigned long long>(t->localFailures),
                        t->firstLocalFailure.c_str());
    }
    std::printf("  padbridge peak RSS after the attack: %.1f MB\n", peakRssMb);
    std::fflush(stdout);
}

}  // namespace

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t needed = 2 * kAttackPerGroup + 64;
    if (limit.rlim_cur < needed)
        std::fprintf(stderr,
                     "padbridge_bench: only %llu file descriptors allowed; the attack phase "
                     "needs about %llu\n",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(needed));
}

bool MeasureHostile(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                    const QString &outputDir, std::vector<Figures> &results, LogSummary &log) {
    const auto measure = [&](const kestrelon::test::PadBridgeSandbox &sandbox) {
        const int port = sandbox.Port();
        const pid_t pid = sandbox.Pid();
        const WorkFactory factory = [port] {
            return std::make_unique<HttpPost>(port, kInvalidRequest, kExpectedText);
        };
        const auto phase = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(o.seconds));
        const auto setUpStart = SteadyClock::now();
        // The bound only matters if the driver fails to stop the attack; a client's last
        // request may outlast the phase by its own time-outs.
        Attack attack(port, setUpStart + kAttackSetUp + kWarmUp + phase + std::chrono::seconds(30));
        while (attack.Open() < 2 * kAttackPerGroup &&
               SteadyClock::now() < setUpStart + kAttackSetUp && !g_interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int openBefore = attack.Open();
        const double setUpSeconds =
            std::chrono::duration<double>(SteadyClock::now() - setUpStart).count();
        attack.Measure(true);
        results.push_back(RunLoad(kInvalid, kHostile, factory, pid, 0, 1, o.seconds));
        attack.Measure(false);
        const AttackFigures figures = attack.Stop();
        PrintRow(results.back());
        log.ok += results.back().ok;
        const bool running = sandbox.Running();
        PrintAttack(results, figures, openBefore, setUpSeconds, double(PeakRssKb(pid)) / 1024.0);
        if (!running)
            std::fprintf(stderr, "padbridge_bench: padbridge ended during the attack\n");
        return running;
    };
    // The attackers come from loopback's other addresses: they must get in to be measured.
    return WithPadBridge(guardian, o, simulator, outputDir, log, measure,
                         QStringLiteral("[Connect]\nAllowFrom=127.0.0.0/8\n"));
}

void PrintHostileTargets(const std::vector<Figures> &all) {
    const Figures *quiet = Find(all, kInvalid, kPadBridge, 1);
    const Figures *hostile = Find(all, kInvalid, kHostile, 1);
    char perSecond[32];
    char p99[32];
    std::snprintf(perSecond, sizeof perSecond, ">= %.0f", kHostileTargets.perSecondWithout);
    std::snprintf(p99, sizeof p99, "< %.0f ms", kHostileTargets.p99MsUnder);
    PrintTargetLine("invalid: replies per second, 1 client, no attack",
                    quiet ? std::optional<double>(quiet->perSecond) : std::nullopt, "", perSecond,
                    quiet && quiet->perSecond >= kHostileTargets.perSecondWithout);
    const std::optional<double> p99Under =
        hostile ? std::optional<double>(hostile->p99Us / 1000.0) : std::nullopt;
    PrintTargetLine("invalid: p99 latency, 1 client, under attack", p99Under, " ms", p99,
                    p99Under && *p99Under < kHostileTargets.p99MsUnder);
}

}  // namespace kestrelon::bench
