// What every phase of padbridge_bench shares: the requests and labels, the options, the
// processes it starts (and the helper that stops them), and a padbridge run in a sandbox.
#pragma once

#include "tests/fixtures/PadBridgeSandbox.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

#ifndef PADBRIDGE_EXE
#define PADBRIDGE_EXE ""
#endif

namespace kestrelon::bench {

using SteadyClock = std::chrono::steady_clock;

// A well-formed envelope whose body wrapper names no request padbridge knows: it goes the
// whole way through intake, request file, parsing and logging, and ends in a fault reply.
extern const std::string kInvalidRequest;

inline constexpr const char *kExpectedText = "Request is Invalid";

// Below 50.00, so the simulator writes no signature bitmap: a plain approval.
extern const std::string kSaleRequest;
// From 50.00 on the simulator captures a signature first, so padbridge's reply carries the
// stamped bitmap and, with an overlay printer chosen, the overlay page.
extern const std::string kSignedSaleRequest;

inline constexpr const char *kApprovedReply = "<DSP>APPROVED</DSP>";
inline constexpr const char *kTerminalId = "T1";

// Connections reach their steady state (keep-alive, caches, thread pool) before timing.
inline constexpr auto kWarmUp = std::chrono::milliseconds(300);

// Labels of the kinds of work and of what serves them, as printed.
inline constexpr const char *kInvalid = "invalid";
inline constexpr const char *kPayment = "payment";
inline constexpr const char *kPadBridge = "padbridge";
inline constexpr const char *kMinimal = "minimal";
inline constexpr const char *kBaseline = "baseline";
inline constexpr const char *kHostile = "hostile";    // padbridge under attack by other peers
inline constexpr const char *kSigned = "signed";      // a sale the pin pad asks a signature for
inline constexpr const char *kPipeline = "pipeline";  // the signature pipeline in this process

extern std::atomic<bool> g_interrupted;

struct Options {
    double seconds = 3.0;
    bool signaturesOnly = false;
    bool queuesOnly = false;
    bool windowsOnly = false;
    bool httpsOnly = false;
    bool paymentsOnly = false;
    std::string padbridge = PADBRIDGE_EXE;
};

// Waits for a child of ours; the exit status (128 + signal when killed), -1 on time-out.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout);

long PeakRssKb(pid_t pid);

// User plus system CPU time of the process so far, in seconds; negative when unknown.
double CpuSeconds(pid_t pid);

sockaddr_in LoopbackAddress(int port);

bool Accepts(int port);

// A helper process that outlives us only to stop the servers we started when we end without
// stopping them ourselves (SIGKILL, a crash): it learns each server's pid through a pipe and,
// when the pipe closes, terminates whatever is still registered. Created before any thread.
class Guardian {
public:
    Guardian();
    ~Guardian();
    Guardian(const Guardian &) = delete;
    Guardian &operator=(const Guardian &) = delete;

    void Watch(pid_t pid) { Send(int32_t(pid)); }
    // Called before the process is reaped, so a reused pid is never signalled.
    void Forget(pid_t pid) { Send(-int32_t(pid)); }

private:
    void Send(int32_t value);

    // An orphan that has ended stays a zombie until some reaper collects it, which in a
    // container may be never; it counts as gone.
    static bool Alive(pid_t pid);

    [[noreturn]] static void Serve(int fd);

    int fd_ = -1;
    pid_t pid_ = -1;
};

// This program re-executed in another role, stopped when the object goes away. With
// `captureStdout` what the child prints comes back through a pipe, read with ReadLine().
class ChildProcess {
public:
    ChildProcess(Guardian &guardian, const std::vector<std::string> &args, bool captureStdout);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next line the child printed, without its line end; nothing when the child ends or
    // stays silent until the time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    bool Running() const;
    void Stop();
    pid_t Pid() const { return pid_; }

private:
    Guardian &guardian_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// The pin pad simulator, re-executed as `padbridge_bench --pinpad-sim OUTPUT_DIR`. It picks
// its own port and reports it, so no other program can take the port between choice and bind.
class SimulatorProcess {
public:
    SimulatorProcess(Guardian &guardian, const std::string &outputDir)
        : child_(guardian, {"--pinpad-sim", outputDir}, true) {}

    bool WaitReady(std::chrono::milliseconds timeout);
    bool Running() const { return child_.Running(); }
    pid_t Pid() const { return child_.Pid(); }
    int Port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
};

// Prints the port once the simulator accepts, then serves until SIGTERM or SIGINT.
int RunPinpadSimulator(const char *outputDir);

// What one padbridge process wrote to its daily log.
struct LogSummary {
    qint64 bytes = 0;
    uint64_t ok = 0;
    uint64_t connectFailures = 0;   // its connections to the payment server that failed
    uint64_t exchangeFailures = 0;  // exchanges that broke off after connecting
    // The payment journal's own account at shutdown: entries written and the time their
    // records waited for the disk (the flushes overlap other work; the wait is what is left).
    uint64_t journalEntries = 0;
    double journalWaitMs = 0;
    uint64_t journalFlushes = 0;  // the journal's flushes of its file, and their time
    double journalFlushMs = 0;
};

void ReadLog(const QString &folder, LogSummary &log);
void PrintLog(const char *work, const LogSummary &log);

// The settings that make a signature produce both pages: after the overlay, the receipt on
// the second queue (index 1, kReceiptQueue).
inline constexpr const char *kPageSettings = "[Transfer]\nRcptSig=1\n[Receipt]\nPrintIndex=1\n";
inline constexpr const char *kOverlayQueue = "Overlay";
inline constexpr const char *kReceiptQueue = "Receipt";

// Makes a folder the working folder of this process until the object goes away: padbridge
// reads its printer setup file from its working folder, and the processes this one starts
// begin in this one's.
class WorkingFolder {
public:
    explicit WorkingFolder(const QString &folder);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;

private:
    std::string previous_;
};

// What an operator does once on a machine that prints overlays: `padbridge --printer-setup
// QUEUE` writes the printer setup file into the working folder. False, with padbridge's own
// words, when that fails.
bool ChooseOverlayPrinter(const std::string &padbridge);

using MeasureFn = std::function<bool(const kestrelon::test::PadBridgeSandbox &)>;

// Runs `measure` on a padbridge of its own, so that its peak RSS and its log belong to that
// measurement alone; false when it could not be measured properly. `moreSettings` is added
// to its QLMARK.INI; with `choosePrinter` its working folder holds a printer setup file that
// chooses kOverlayQueue.
bool WithPadBridge(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                   const QString &outputDir, LogSummary &log, const MeasureFn &measure,
                   const QString &moreSettings = {}, bool choosePrinter = false);

}  // namespace kestrelon::bench
