// The shared parts of padbridge_bench: the processes it starts and stops, /proc readings,
// and a padbridge run in a sandbox with its daily log read afterwards.
#include "bench/BenchCommon.h"

#include "padbridge/core/MainForm.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrelon::bench {

namespace {

// A bank card sale; cents other than 99, which the simulator declines, so every sale is
// approved.
std::string SaleRequest(const char *amount) {
    // Only the amount varies between the requests built here: it is spliced between the Amount
    // tags, and every other field of the envelope stays the same.
    return std::string(
               R"(<?xml version="1.0" encoding="UTF-8"?>)"
               R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)"
               R"(<SOAP-ENV:Body><KSTREQUEST><BankCardRequest><RequestLibrary>LIB</RequestLibrary>)"
               R"(<TerminalID>T1</TerminalID><SignatureID>A1</SignatureID><Invoice><Batch>12</Batch>)"
               R"(<CustomerNumber>C1</CustomerNumber><InvoiceNumber>4567</InvoiceNumber>)"
               R"(<TransactionDate>2026-12-12</TransactionDate><Location>01</Location><Amount>)") +
           amount +
           R"(</Amount><Sequence>1</Sequence><TransactionCode>S</TransactionCode>)"
           R"(</Invoice></BankCardRequest></KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
}

// Returns the text after "Field:" on the matching line of /proc/PID/status, with its leading
// whitespace and unit kept. For "VmHWM:\t  12345 kB" it returns "\t  12345 kB". It returns an
// empty string when the process or the field is missing.
std::string ProcStatusField(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test. The key carries the colon, so a field whose name
        // merely begins with the same letters never matches.
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    }
    return {};
}

}  // namespace

const std::string kInvalidRequest =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<SOAP-ENV:Body><KSTREQUEST><Unknown><TerminalID>T1</TerminalID></Unknown></KSTREQUEST>)"
    R"(</SOAP-ENV:Body></SOAP-ENV:Envelope>)";

// Both are built once, during static initialization, and differ only in their amount.
const std::string kSaleRequest = SaleRequest("25.00");
const std::string kSignedSaleRequest = SaleRequest("75.00");

// The load loops read this flag and stop starting new work once it is true.
std::atomic<bool> g_interrupted{false};

int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
    return kestrelon::test::WaitExit(pid, int(timeout.count()));
}

// VmHWM is the resident-set high-water mark in kB. std::atol skips the leading tab and stops at "
// kB". A missing process gives an empty string, which reads as 0.
long PeakRssKb(pid_t pid) {
    return std::atol(ProcStatusField(pid, "VmHWM").c_str());
}

// utime and stime are counted in clock ticks, so the sum is divided by the tick rate. For example,
// 250 + 50 ticks at 100 ticks per second gives 3.0 seconds. An unreadable file leaves the text
// empty, and the search below then yields -1.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; fields are counted after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skipping ") " makes the stream begin at field 3, the state letter.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    // A truncated line fails this extraction, and that failure is the "unknown" result.
    if (!(fields >> utime >> stime))
        return -1;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = LoopbackAddress(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The child keeps only the read end and never returns from Serve. The parent keeps only the write
// end, so the pipe reaches end of file the moment this process ends for any reason, and that wakes
// the guardian.
Guardian::Guardian() {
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

// Closing the write end is also the orderly shutdown. Serve sees end of file, terminates whatever
// is still registered (within about 3 seconds before it escalates to SIGKILL), and exits; the 15
// seconds here cover that.
Guardian::~Guardian() {
    ::close(fd_);
    WaitChild(pid_, std::chrono::seconds(15));
}

// A 4-byte write to a pipe is atomic, since it is below PIPE_BUF. Watch and Forget calls from
// several threads therefore never interleave their bytes.
void Guardian::Send(int32_t value) {
    [[maybe_unused]] const ssize_t n = ::write(fd_, &value, sizeof value);
}

// Signal 0 only tests whether the pid exists. The state letter is then read after the last ')' of
// /proc/PID/stat, because the command name may itself contain ')'. A stat file that cannot be read
// counts as gone.
bool Guardian::Alive(pid_t pid) {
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

// Uses a small protocol on the pipe. A positive value registers that pid, and its negation
// unregisters it. Anything other than a full 4-byte read, including end of file, ends the loop.
void Guardian::Serve(int fd) {
    // A terminal's Ctrl-C reaches the whole group; this process must still do its job.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    // There are 16 slots. A registration that finds no free slot is dropped, and unregistering a
    // pid that is not held changes nothing.
    pid_t watched[16] = {};
    int32_t value = 0;
    while (true) {
        const ssize_t n = ::read(fd, &value, sizeof value);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof value))
            break;
        // A positive value takes the first free slot. A negative value clears the slot holding its
        // pid and passes over empty slots on the way.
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
    // Polls up to 300 times at 10 ms intervals, about 3 seconds, and exits as soon as nothing
    // registered is alive. _exit keeps this forked copy from running the parent's static
    // destructors and atexit handlers.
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

// The argv pointers point into name and copies. Neither is modified after this point, so the
// pointers stay valid through execv. "/proc/self/exe" re-runs this same binary, and exit status
// 127 reports a failed exec.
ChildProcess::ChildProcess(Guardian &guardian, const std::vector<std::string> &args,
                           bool captureStdout)
    : guardian_(guardian) {
    // Everything exec needs is ready before the fork: the child may only exec or exit.
    std::string name = "padbridge_bench";
    std::vector<char *> argv{name.data()};
    std::vector<std::string> copies = args;
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    // Both ends of the pipe are close-on-exec. The descriptor that dup2 creates as standard output
    // does not carry that flag, so only fd 1 reaches the new program.
    if (captureStdout && ::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ < 0) {
        if (captureStdout) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (captureStdout)
            ::dup2(fds[1], STDOUT_FILENO);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    // The parent's copy of the write end must be closed. Otherwise the read end would never report
    // end of file after the child exits.
    if (captureStdout) {
        ::close(fds[1]);
        out_ = fds[0];
    }
    // The child is registered only after the fork succeeded. Stop unregisters it before reaping.
    guardian_.Watch(pid_);
}

ChildProcess::~ChildProcess() {
    Stop();
    if (out_ >= 0)
        ::close(out_);
}

// Returns the first complete line already in pending_. Otherwise it polls with the time still left
// and appends up to 256 bytes at a time, retrying on EINTR. For example, a child printing
// "40123\n" yields "40123". Text after the last line end stays buffered.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (out_ >= 0) {
        const size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        // The remaining time is recomputed on each pass, so any number of partial reads still fits
        // within the single time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
                .count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes means the child closed its standard output, which usually means it
        // ended.
        if (n <= 0)
            return std::nullopt;
        pending_.append(buf, size_t(n));
    }
    return std::nullopt;
}

// With WNOHANG, waitpid returns 0 while the child still runs. Once the child has ended, this call
// reaps it.
bool ChildProcess::Running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Forget comes first, so the guardian never signals this pid after it is reaped here. The sequence
// is SIGTERM, up to 5 seconds, then SIGKILL and up to 5 more. Setting pid_ to -1 makes a second
// Stop, such as the destructor's, do nothing.
void ChildProcess::Stop() {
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

// The first line the simulator prints is its port. std::atoi turns non-numeric text into 0, and no
// line leaves port_ unchanged, so both cases fail the 1..65535 check.
bool SimulatorProcess::WaitReady(std::chrono::milliseconds timeout) {
    const std::optional<std::string> line = child_.ReadLine(timeout);
    if (line)
        port_ = std::atoi(line->c_str());
    return port_ > 0 && port_ < 65536;
}

int RunPinpadSimulator(const char *outputDir) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the simulator starts its threads, which inherit the mask, so the signal
    // can only end the sigwait below and the simulator is stopped in order.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // With SIGPIPE ignored, a write to a closed connection or pipe returns an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    kestrelon::sim::SimulatorConfig config;
    // Port 0 leaves the port choice to the simulator, which reports it on the line below.
    config.port = 0;
    config.outputDir = outputDir;
    kestrelon::sim::PinpadSimulator simulator(config);
    try {
        simulator.Start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: the simulator cannot start: %s\n", e.what());
        return 1;
    }
    // stdout is a pipe here and therefore fully buffered. Without the flush, WaitReady would not
    // see the port until the process exits.
    std::printf("%u\n", unsigned(simulator.Port()));
    std::fflush(stdout);
    int received = 0;
    // sigwait consumes the blocked signal synchronously. Which of the two signals arrived does not
    // matter.
    sigwait(&stop, &received);
    simulator.Stop();
    return 0;
}

void ReadLog(const QString &folder, LogSummary &log) {
    static const char *const kJournalCost = "Payment journal: ";
    // The messages padbridge logs when an exchange with the payment server fails.
    static const char *const kConnect[] = {"Socket error connecting to", "timed out after"};
    static const char *const kExchange[] = {
        "Payment server does not take",           "Sending to the payment server failed",
        "No answer from the payment server",      "Connection closed by the payment server",
        "Reading from the payment server failed", "Answer line longer than"};
    for (const QFileInfo &fi : QDir(folder).entryInfoList({QStringLiteral("*.log")}, QDir::Files)) {
        log.bytes += fi.size();
        std::ifstream in(fi.absoluteFilePath().toStdString(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            for (const char *m : kConnect)
                if (line.find(m) != std::string::npos)
                    ++log.connectFailures;
            for (const char *m : kExchange)
                if (line.find(m) != std::string::npos)
                    ++log.exchangeFailures;
            const size_t journal = line.find(kJournalCost);
            if (journal != std::string::npos) {
                unsigned long long entries = 0;
                unsigned long long flushes = 0;
                double ms = 0;
                double each = 0;
                double flushMs = 0;
                if (std::sscanf(line.c_str() + journal + std::strlen(kJournalCost),
                                "%llu entries written, %lf ms waiting for the disk (%lf ms "
                                "each); %llu flushes took %lf ms",
                                &entries, &ms, &each, &flushes, &flushMs) == 5) {
                    log.journalEntries += entries;
                    log.journalWaitMs += ms;
                    log.journalFlushes += flushes;
                    log.journalFlushMs += flushMs;
                }
            }
        }
    }
}

// Prints nothing without right replies, which also avoids a division by zero. For example, 2 MB
// over 1000 replies prints as 2097 bytes per reply. Failure counts appear only for payment and
// signed work. They are compared as std::string, because comparing the char pointers would compare
// addresses.
void PrintLog(const char *work, const LogSummary &log) {
    if (log.ok == 0)
        return;
    std::printf("padbridge daily log, %s: %.1f MB written, %.0f bytes per right reply", work,
                double(log.bytes) / (1024.0 * 1024.0), double(log.bytes) / double(log.ok));
    if (work == std::string(kPayment) || work == std::string(kSigned))
        std::printf("; exchanges that failed: %llu to connect, %llu later",
                    static_cast<unsigned long long>(log.connectFailures),
                    static_cast<unsigned long long>(log.exchangeFailures));
    std::printf("\n");
}

// getcwd with a null buffer allocates the string, which is freed once copied. If getcwd fails,
// previous_ stays empty and the destructor does not change back. A failed chdir throws with the
// errno text.
WorkingFolder::WorkingFolder(const QString &folder) {
    if (char *previous = ::getcwd(nullptr, 0)) {
        previous_ = previous;
        std::free(previous);
    }
    if (::chdir(QFile::encodeName(folder).constData()) != 0)
        throw std::runtime_error("cannot change to " + folder.toStdString() + ": " +
                                 std::strerror(errno));
}

WorkingFolder::~WorkingFolder() {
    if (!previous_.empty()) {
        [[maybe_unused]] const int r = ::chdir(previous_.c_str());
    }
}

// Runs in the current working folder. Success needs both exit status 0 and the setup file, which
// is checked by a relative path resolved against that same folder.
bool ChooseOverlayPrinter(const std::string &padbridge) {
    const kestrelon::test::ToolRun run =
        kestrelon::test::RunTool(QString::fromStdString(padbridge),
                                 {QStringLiteral("--printer-setup"), QLatin1String(kOverlayQueue)});
    if (run.status == 0 && QFile::exists(QString::fromLatin1(kestrelon::kPrinterSetupFile)))
        return true;
    std::fprintf(stderr, "padbridge_bench: padbridge --printer-setup %s failed (status %d): %s\n",
                 kOverlayQueue, run.status, run.output.constData());
    return false;
}

// The order is: optional printer setup, start, watch, measure, forget, terminate, read log. Forget
// precedes Terminate so the guardian never signals the pid once it is reaped. An early return on
// setup or start failure leaves log untouched.
bool WithPadBridge(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                   const QString &outputDir, LogSummary &log, const MeasureFn &measure,
                   const QString &moreSettings, bool choosePrinter) {
    // Every padbridge of the run sends the same requests again and again: replay is off, so
    // each one reaches the payment server (the journal is still written).
    kestrelon::test::PadBridgeSandbox sandbox(
        QString::fromStdString(o.padbridge),
        QStringLiteral("[PadBridge]\nTermID=%1\nPort=%2\nOutputDir=%3\n[Safety]\nReplayWindow=0\n")
                .arg(QString::fromLatin1(kTerminalId))
                .arg(simulator.Port())
                .arg(outputDir) +
            moreSettings);
    // The WorkingFolder scope ends at the closing brace, so this process's own folder is restored
    // before Start.
    if (choosePrinter) {
        // The sandbox starts padbridge in its program folder.
        const WorkingFolder working(sandbox.ProgDir());
        if (!ChooseOverlayPrinter(o.padbridge))
            return false;
    }
    if (!sandbox.Start()) {
        std::fprintf(stderr, "padbridge_bench: padbridge did not come up; its stderr:\n%s\n",
                     kestrelon::test::ReadFileText(sandbox.StderrPath()).toStdString().c_str());
        return false;
    }
    const pid_t pid = sandbox.Pid();
    guardian.Watch(pid);
    bool ok = measure(sandbox);
    guardian.Forget(pid);
    // A nonzero exit status fails the run even if measure returned true.
    const int status = sandbox.Terminate();
    if (status != 0) {
        std::fprintf(stderr, "padbridge_bench: padbridge ended with status %d\n", status);
        ok = false;
    }
    // The log is read only after padbridge has ended, so lines written at shutdown, such as the
    // journal's account, are present.
    ReadLog(sandbox.ProgDir(), log);
    return ok;
}

}  // namespace kestrelon::bench
