// The window phase on an Xvfb display of the run's own: how long padbridge takes to listen and
// how much memory it holds idle and after a run of sales, headless and windowed.
#include "bench/PhaseWindows.h"

#include "bench/BenchLoad.h"
#include "config/Password.h"
#include "tests/fixtures/HostStandIn.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrelon::bench {

namespace {

constexpr double kWindowedIdleRssMb = 80.0;
constexpr double kStartToListeningMs = 1000.0;
constexpr int kWindowPayments = 1000;

// A virtual X display of this run's own, for padbridge's window.
class VirtualDisplay {
public:
    // Tries display numbers 90 through 189, skipping any whose X socket already exists, until one
    // Xvfb comes up; when none does, display_ stays empty and pid_ stays -1, which MeasureWindows
    // takes as no window phase.
    VirtualDisplay() {
        for (int n = 90; n < 190 && pid_ <= 0; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (::access(socket.c_str(), F_OK) == 0)
                continue;
            const std::string display = ":" + std::to_string(n);
            // The child sends its stdout and stderr to /dev/null and runs Xvfb without TCP
            // listening; if exec fails it exits with 127, so the parent's WNOHANG wait sees it
            // gone and stops waiting early.
            pid_ = ::fork();
            if (pid_ == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                if (null >= 0) {
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                }
                ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp", static_cast<char *>(nullptr));
                ::_exit(127);
            }
            // Polls every 20 ms for up to 10 seconds until the socket appears, leaving early once
            // the child has exited.
            const auto until = SteadyClock::now() + std::chrono::seconds(10);
            while (::access(socket.c_str(), F_OK) != 0 && SteadyClock::now() < until &&
                   ::waitpid(pid_, nullptr, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The socket's presence is the only test of success; otherwise Stop ends the child and
            // resets pid_ to -1, so the loop goes on to the next number.
            if (::access(socket.c_str(), F_OK) == 0)
                display_ = QString::fromStdString(display);
            else
                Stop();
        }
    }
    // Stopping here ends the Xvfb along with the object; a second Stop does nothing because pid_
    // is already -1.
    ~VirtualDisplay() { Stop(); }
    const QString &Display() const { return display_; }

private:
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
    QString display_;
};

}  // namespace

bool MeasureWindows(const Options &o, const SimulatorProcess &simulator, const QString &outputDir,
                    std::vector<WindowFigures> &figures) {
    std::optional<kestrelon::test::HostStandIn> host;
    try {
        host.emplace();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: no window phase: %s\n", e.what());
        return false;
    }
    VirtualDisplay display;
    if (display.Display().isEmpty()) {
        std::fprintf(stderr, "padbridge_bench: no window phase: Xvfb did not start\n");
        return false;
    }
    bool ok = true;
    // Headless first, then windowed, each in a sandbox built anew inside the loop, so each run
    // starts its own padbridge process.
    for (const bool windowed : {false, true}) {
        kestrelon::test::PadBridgeSandbox sandbox(
            QString::fromStdString(o.padbridge),
            QStringLiteral("[PadBridge]\nTermID=%1\nPort=%2\nOutputDir=%3\n[Transfer]\n"
                           "Host=127.0.0.1\nUser=KESTRELO\nPWD=%4\nPortMapperPort=%5\nFtpPort=%6\n"
                           "[Safety]\nReplayWindow=0\n")
                .arg(QString::fromLatin1(kTerminalId))
                .arg(simulator.Port())
                .arg(outputDir)
                .arg(kestrelon::EncodePassword(QStringLiteral("SECRET1")))
                .arg(host->PortMapperPort())
                .arg(host->FtpPort()));
        // Only the windowed run is given the Xvfb display.
        if (windowed)
            sandbox.UseDisplay(display.Display());
        WindowFigures f;
        f.windowed = windowed;
        // startMs runs from just before Start to its return, so a start of 0.4 s gives startMs of
        // about 400.
        const auto start = SteadyClock::now();
        // A failed start marks the phase failed but still tries the other mode; no figures are
        // pushed for that run.
        if (!sandbox.Start()) {
            std::fprintf(stderr, "padbridge_bench: padbridge (%s) did not come up; stderr:\n%s\n",
                         windowed ? "window" : "headless",
                         kestrelon::test::ReadFileText(sandbox.StderrPath()).toStdString().c_str());
            ok = false;
            continue;
        }
        f.startMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        // Start-up goes on after the listener is up (registration, the status check).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        f.idleRssMb = double(sandbox.PeakRssKb()) / 1024.0;
        HttpPost sale(sandbox.Port(), kSaleRequest, kApprovedReply);
        // Sales go one at a time from this thread; an interrupt stops them early, leaving payments
        // short of kWindowPayments.
        for (int i = 0; i < kWindowPayments && !g_interrupted; ++i)
            f.payments += sale.Once().good ? 1 : 0;
        f.afterRssMb = double(sandbox.PeakRssKb()) / 1024.0;
        // The run counts as good only when padbridge exits with 0 and all kWindowPayments sales
        // got a right reply; its figures are kept and printed either way.
        ok = sandbox.Terminate() == 0 && f.payments == kWindowPayments && ok;
        figures.push_back(f);
        std::printf(
            "  %-9s start to listening %7.1f ms, peak RSS idle %6.1f MB, after %d "
            "payments %6.1f MB (%d right)\n",
            windowed ? "window" : "headless", f.startMs, f.idleRssMb, kWindowPayments, f.afterRssMb,
            f.payments);
    }
    return ok;
}

// Only the windowed run is judged against the targets; the comparisons are strict, so an idle peak
// of 79.9 MB passes and 80.0 MB fails.
void PrintWindowTargets(const std::vector<WindowFigures> &figures) {
    for (const WindowFigures &f : figures) {
        if (!f.windowed)
            continue;
        char target[32];
        std::snprintf(target, sizeof target, "< %.0f MB", kWindowedIdleRssMb);
        PrintTargetLine("window: peak RSS idle", f.idleRssMb, " MB", target,
                        f.idleRssMb < kWindowedIdleRssMb);
        std::snprintf(target, sizeof target, "< %.0f ms", kStartToListeningMs);
        PrintTargetLine("window: start to listening", f.startMs, " ms", target,
                        f.startMs < kStartToListeningMs);
    }
}

}  // namespace kestrelon::bench
