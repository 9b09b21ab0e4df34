// Loopback load driver: how fast padbridge answers, next to a bare server of the same HTTP
// library doing no work at all, so the cost of padbridge's own request handling stands out.
// Two kinds of work: an invalid request, answered without the payment server, and a bank
// card sale, which costs padbridge one exchange with the pin pad simulator. The sale's
// baseline does the same two round trips without padbridge: one to the bare server and one
// straight to the simulator.
//
// A last phase repeats the invalid work from one client while other peers (other loopback
// addresses) hold hundreds of slow and idle connections open, to show what such an attack
// costs the host's own requests.
//
// Then the signature work, against a private cupsd: the signature pipeline of one capture
// (bitmap, JPEG copy, overlay and receipt pages) timed in this process, whole and step by
// step, and signed sales, each of which costs padbridge that pipeline on top of the exchange.
//
// Every server runs as a process of its own (padbridge in a sandbox folder, the bare server
// and the simulator as this program re-executed with --minimal-server or --pinpad-sim), so
// peak RSS and CPU time are read from /proc for each of them the same way, and this
// process's CPU goes to the clients only.

#include "config/Password.h"
#include "config/Paths.h"
#include "config/Settings.h"
#include "hostlink/DataQueue.h"
#include "hostlink/HostText.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/Records.h"
#include "padbridge/core/SignatureImage.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "sim/pinpad/SignatureBitmap.h"
#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/RecordingUi.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// A bank card sale; cents other than 99, which the simulator declines, so every sale is
// approved.
std::string SaleRequest(const char *amount) {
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

// Below 50.00, so the simulator writes no signature bitmap: a plain approval.
const std::string kSaleRequest = SaleRequest("25.00");
// From 50.00 on the simulator captures a signature first, so padbridge's reply carries the
// stamped bitmap and, with an overlay printer chosen, the overlay page.
const std::string kSignedSaleRequest = SaleRequest("75.00");

constexpr const char *kApprovedReply = "<DSP>APPROVED</DSP>";
constexpr const char *kApprovedLine = "DSP:APPROVED";

// The same sale as padbridge words it for the payment server: batch 12 and invoice 4567 make
// the reference, 25.00 is 250000 in padbridge's amount units.
constexpr const char *kSaleInvoiceRef = "000120004567";
constexpr kestrelon::Amount4 kSaleAmount = 250000;
constexpr const char *kTerminalId = "T1";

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

// The host's one client doing the invalid work, with no attack and while other peers hold
// slow and idle connections open.
struct HostileTargets {
    double perSecondWithout;
    double p99MsUnder;
};
constexpr HostileTargets kHostileTargets{8000.0, 50.0};

// The signature work: one capture through the whole pipeline in this process, and signed
// sales through a padbridge.
struct SignatureTargets {
    double pipelineMeanMs;  // per signature
    double salesPerSecond;  // from one client
    double peakRssMb;       // of the padbridge making the signed sales
};
constexpr SignatureTargets kSignatureTargets{10.0, 200.0, 80.0};

// Connections reach their steady state (keep-alive, caches, thread pool) before timing.
constexpr auto kWarmUp = std::chrono::milliseconds(300);

// Labels of the kinds of work and of what serves them, as printed.
constexpr const char *kInvalid = "invalid";
constexpr const char *kPayment = "payment";
constexpr const char *kPadBridge = "padbridge";
constexpr const char *kMinimal = "minimal";
constexpr const char *kBaseline = "baseline";
constexpr const char *kHostile = "hostile";    // padbridge under attack by other peers
constexpr const char *kSigned = "signed";      // a sale the pin pad asks a signature for
constexpr const char *kPipeline = "pipeline";  // the signature pipeline in this process

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) {
    g_interrupted = true;
}

// ---------------------------------------------------------------------------------------
// Process helpers

// Waits for a child of ours; the exit status (128 + signal when killed), -1 on time-out.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
    return kestrelon::test::WaitExit(pid, int(timeout.count()));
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

// This program re-executed in another role, stopped when the object goes away. With
// `captureStdout` what the child prints comes back through a pipe, read with ReadLine().
class ChildProcess {
public:
    ChildProcess(Guardian &guardian, const std::vector<std::string> &args, bool captureStdout)
        : guardian_(guardian) {
        // Everything exec needs is ready before the fork: the child may only exec or exit.
        std::string name = "padbridge_bench";
        std::vector<char *> argv{name.data()};
        std::vector<std::string> copies = args;
        for (std::string &a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2] = {-1, -1};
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
        if (captureStdout) {
            ::close(fds[1]);
            out_ = fds[0];
        }
        guardian_.Watch(pid_);
    }
    ~ChildProcess() {
        Stop();
        if (out_ >= 0)
            ::close(out_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next line the child printed, without its line end; nothing when the child ends or
    // stays silent until the time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (out_ >= 0) {
            const size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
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
            if (n <= 0)
                return std::nullopt;
            pending_.append(buf, size_t(n));
        }
        return std::nullopt;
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

private:
    Guardian &guardian_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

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

// The pin pad simulator, re-executed as `padbridge_bench --pinpad-sim OUTPUT_DIR`. It picks
// its own port and reports it, so no other program can take the port between choice and bind.
class SimulatorProcess {
public:
    SimulatorProcess(Guardian &guardian, const std::string &outputDir)
        : child_(guardian, {"--pinpad-sim", outputDir}, true) {}

    bool WaitReady(std::chrono::milliseconds timeout) {
        const std::optional<std::string> line = child_.ReadLine(timeout);
        if (line)
            port_ = std::atoi(line->c_str());
        return port_ > 0 && port_ < 65536;
    }
    bool Running() const { return child_.Running(); }
    pid_t Pid() const { return child_.Pid(); }
    int Port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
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

// Prints the port once the simulator accepts, then serves until SIGTERM or SIGINT.
int RunPinpadSimulator(const char *outputDir) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the simulator starts its threads, which inherit the mask, so the signal
    // can only end the sigwait below and the simulator is stopped in order.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    kestrelon::sim::SimulatorConfig config;
    config.port = 0;
    config.outputDir = outputDir;
    kestrelon::sim::PinpadSimulator simulator(config);
    try {
        simulator.Start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: the simulator cannot start: %s\n", e.what());
        return 1;
    }
    std::printf("%u\n", unsigned(simulator.Port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    simulator.Stop();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Work

// One operation as a client saw it.
struct Attempt {
    bool good = false;
    bool backOff = false;       // the other side is gone or refuses: do not spin on it
    bool connectError = false;  // no connection to the simulator could be made
    std::string error;          // what was wrong, shown for the first error of a phase
};

std::string Excerpt(const std::string &text) {
    std::string out = text.substr(0, 300);
    for (char &c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text.size() > out.size() ? out + "..." : out;
}

// One client's way of doing one operation after the other; made on the client's own thread.
class Work {
public:
    virtual ~Work() = default;
    virtual Attempt Once() = 0;
};
using WorkFactory = std::function<std::unique_ptr<Work>()>;

// A POST on a keep-alive connection; the reply is right when it has status 200 and holds the
// marker.
class HttpPost : public Work {
public:
    HttpPost(int port, const std::string &body, const char *marker)
        : client_("127.0.0.1", port), body_(body), marker_(marker) {
        client_.set_keep_alive(true);
        // The library sends a request's headers and body as two writes; without this the body
        // would wait for the server's delayed ACK, a cost of this driver and not of the server.
        client_.set_tcp_nodelay(true);
        client_.set_connection_timeout(2, 0);
        client_.set_read_timeout(5, 0);
        client_.set_write_timeout(5, 0);
    }
    Attempt Once() override {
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

protected:
    // What else is wrong with a reply that has the marker; empty when it is right.
    virtual std::string Examine(const std::string &) const { return {}; }

private:
    httplib::Client client_;
    const std::string &body_;
    const char *marker_;
};

// The base64 text of a reply's signature object of `type` ("BMP", "OLY"); nothing when the
// reply has no such object.
std::optional<std::string_view> SignatureObjectText(std::string_view body, std::string_view type) {
    static constexpr std::string_view kOpen = "<SigObject>";
    const std::string typeTag = "<SignatureType>" + std::string(type) + "</SignatureType>";
    const size_t at = body.find(typeTag);
    if (at == std::string_view::npos)
        return std::nullopt;
    const size_t end = body.find("</Signature>", at);
    const size_t open = body.find(kOpen, at);
    const size_t close = body.find("</SigObject>", at);
    if (end == std::string_view::npos || open > end || close > end || close < open)
        return std::nullopt;
    return body.substr(open + kOpen.size(), close - open - kOpen.size());
}

// Empty when `head`, the first bytes of a file, begins a 24-bit bitmap of the pin pad's
// capture size; else what it is instead.
std::string BitmapHeaderProblem(const QByteArray &head) {
    if (head.size() < 30 || !head.startsWith("BM"))
        return "no bitmap";
    const auto le = [&head](int at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | uint8_t(head[at + i]);
        return v;
    };
    const auto width = int32_t(le(18, 4));
    const auto height = int32_t(le(22, 4));  // negative for a top-down bitmap
    const uint32_t bits = le(28, 2);
    if (width == kestrelon::sim::kSignatureWidth &&
        std::abs(height) == kestrelon::sim::kSignatureHeight && bits == 24)
        return {};
    return "a bitmap of " + std::to_string(width) + " x " + std::to_string(height) + " at " +
           std::to_string(bits) + " bits, not " + std::to_string(kestrelon::sim::kSignatureWidth) +
           " x " + std::to_string(kestrelon::sim::kSignatureHeight) + " at 24";
}

// What a signed sale's reply weighs.
struct SignedReply {
    size_t bmpBase64 = 0;
    size_t olyBase64 = 0;
};

// A signed sale's reply is right when its signature objects hold the capture as a 24-bit
// bitmap of the pin pad's size and the overlay page as a PDF. Empty when it is right.
std::string SignedReplyProblem(const std::string &body, SignedReply *sizes = nullptr) {
    const std::optional<std::string_view> bmp = SignatureObjectText(body, "BMP");
    const std::optional<std::string_view> oly = SignatureObjectText(body, "OLY");
    if (!bmp)
        return "reply without a BMP signature object: " + Excerpt(body);
    if (bmp->empty())
        return "the BMP signature object is empty: no signature was picked up";
    // 40 characters of base64 are the 30 bytes that reach the bits per pixel.
    const std::string_view start = bmp->substr(0, 40);
    const std::string bitmap = BitmapHeaderProblem(
        QByteArray::fromBase64(QByteArray(start.data(), qsizetype(start.size()))));
    if (!bitmap.empty())
        return "the BMP signature object is " + bitmap;
    if (!oly)
        return "reply without an OLY signature object: " + Excerpt(body);
    if (oly->empty())
        return "the OLY signature object is empty: padbridge made no overlay page";
    // "%PDF-" in base64.
    if (oly->substr(0, 7) != "JVBERi0")
        return "the OLY signature object is no PDF: " + std::string(oly->substr(0, 40));
    if (sizes) {
        sizes->bmpBase64 = bmp->size();
        sizes->olyBase64 = oly->size();
    }
    return {};
}

// A sale of 75.00: the simulator captures a signature, and padbridge's reply must carry it
// with its overlay page.
class SignedSalePost : public HttpPost {
public:
    explicit SignedSalePost(int port) : HttpPost(port, kSignedSaleRequest, kApprovedReply) {}

protected:
    std::string Examine(const std::string &body) const override { return SignedReplyProblem(body); }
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

// ---------------------------------------------------------------------------------------
// Load

struct Figures {
    std::string work;    // kInvalid or kPayment
    std::string target;  // kPadBridge, kMinimal or kBaseline
    int clients = 0;
    uint64_t ok = 0;             // right results within the timed window
    uint64_t errors = 0;         // anything else
    uint64_t connectErrors = 0;  // of the errors: the driver's own connects to the simulator
    std::string firstError;
    double seconds = 0;
    double perSecond = 0;
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
    // CPU time per right result, in microseconds; negative when not measured.
    double serverCpuUs = -1;
    double simulatorCpuUs = -1;
    double driverCpuUs = -1;
    double cupsdCpuUs = -1;  // the print server's, when the work prints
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
    uint64_t connectErrors = 0;
    std::string firstError;
    SteadyClock::time_point lastEnd{};
};

// Each client does one operation after the other: warm-up until `start`, then timed until
// `end`.
void ClientLoop(const WorkFactory &factory, SteadyClock::time_point start,
                SteadyClock::time_point end, ClientTally &tally) {
    const std::unique_ptr<Work> work = factory();
    tally.latencyNs.reserve(200000);
    while (!g_interrupted) {
        const auto t0 = SteadyClock::now();
        if (t0 >= end)
            break;
        Attempt a = work->Once();
        const auto t1 = SteadyClock::now();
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
            if (a.backOff)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tally.lastEnd = t1;
    }
}

// `simulator` is 0 when the work does not reach it, `cupsd` when it prints nothing.
Figures RunLoad(const char *work, const char *target, const WorkFactory &factory, pid_t server,
                pid_t simulator, int clients, double seconds, pid_t cupsd = 0) {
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
    for (size_t i = 0; i < 4; ++i)
        if (before[i] >= 0 && after[i] >= 0 && f.ok > 0)
            *perOk[i] = (after[i] - before[i]) * 1e6 / double(f.ok);
    f.peakRssMb = double(PeakRssKb(server)) / 1024.0;
    return f;
}

// ---------------------------------------------------------------------------------------
// Attack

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

// ---------------------------------------------------------------------------------------
// Report

void PrintHeader() {
    std::printf("%-8s %-10s %7s %8s %6s %8s %8s %8s %8s %10s %10s %10s %11s\n", "work", "target",
                "clients", "ok", "errors", "per_s", "mean_us", "p50_us", "p99_us", "srv_cpu_us",
                "sim_cpu_us", "drv_cpu_us", "peak_rss_MB");
    std::fflush(stdout);
}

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

const Figures *Find(const std::vector<Figures> &all, const char *work, const char *target,
                    int clients) {
    for (const Figures &f : all)
        if (f.work == work && f.target == target && f.clients == clients && f.ok > 0)
            return &f;
    return nullptr;
}

std::optional<double> Ratio(const Figures *p, const Figures *b) {
    if (p && b && b->meanUs > 0)
        return p->meanUs / b->meanUs;
    return std::nullopt;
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

void PrintTargetLine(const std::string &name, std::optional<double> value, const char *unit,
                     const std::string &target, bool within) {
    char measured[32] = "n/a";
    if (value)
        std::snprintf(measured, sizeof measured, "%.2f%s", *value, unit);
    std::printf("  %-50s %12s %10s %8s\n", name.c_str(), measured, target.c_str(),
                value ? (within ? "yes" : "no") : "-");
}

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

void PrintReference(const std::vector<Figures> &all) {
    PrintRatios(all);
    std::printf("\nReference targets for padbridge (for comparison only; not a verdict):\n");
    std::printf("  %-50s %12s %10s %8s\n", "figure", "measured", "target", "within");
    PrintTargets(all, kInvalid, kMinimal, kInvalidTargets);
    PrintTargets(all, kPayment, kBaseline, kPaymentTargets);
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

    const SignatureTargets &t = kSignatureTargets;
    const Figures *pipeline = Find(all, kPipeline, kPipeline, 1);
    const std::optional<double> pipelineMs =
        pipeline ? std::optional<double>(pipeline->meanUs / 1000.0) : std::nullopt;
    char buf[3][32];
    std::snprintf(buf[0], sizeof buf[0], "<= %.0f ms", t.pipelineMeanMs);
    std::snprintf(buf[1], sizeof buf[1], ">= %.0f", t.salesPerSecond);
    std::snprintf(buf[2], sizeof buf[2], "< %.0f MB", t.peakRssMb);
    PrintTargetLine("signature: pipeline, mean per signature", pipelineMs, " ms", buf[0],
                    pipelineMs && *pipelineMs <= t.pipelineMeanMs);
    const Figures *signed1 = Find(all, kSigned, kPadBridge, 1);
    const Figures *signed8 = Find(all, kSigned, kPadBridge, 8);
    PrintTargetLine("signed: sales per second, 1 client",
                    signed1 ? std::optional<double>(signed1->perSecond) : std::nullopt, "", buf[1],
                    signed1 && signed1->perSecond >= t.salesPerSecond);
    double peak = 0;
    for (const Figures *p : {signed1, signed8})
        if (p)
            peak = std::max(peak, p->peakRssMb);
    PrintTargetLine("signed: peak RSS",
                    (signed1 || signed8) ? std::optional<double>(peak) : std::nullopt, " MB",
                    buf[2], peak < t.peakRssMb);
    std::fflush(stdout);
}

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

// ---------------------------------------------------------------------------------------

void Usage() {
    std::printf(
        "usage: padbridge_bench [--seconds N] [--signatures | --queues | --windows] [PADBRIDGE]\n"
        "  --seconds N   timed load per phase, default 3 (eight phases, each with 1 and with\n"
        "                8 clients: padbridge answering an invalid request, padbridge making\n"
        "                a bank card sale with the pin pad simulator, the minimal server\n"
        "                answering the same request, and the sale's baseline: the minimal\n"
        "                server plus one exchange straight with the simulator; then one more:\n"
        "                padbridge answering one client's invalid requests while 200 slow and\n"
        "                200 idle connections from other local addresses attack it, after up\n"
        "                to 5 s for the attack to set up); then the signature pipeline in\n"
        "                this process, whole and step by step, and signed sales of 75.00\n"
        "                (1 and 8 clients), both printing to a private cupsd\n"
        "  PADBRIDGE     the padbridge executable to measure (default: the one built with\n"
        "                this program, %s)\n"
        "Runs everything on 127.0.0.1. Latencies are in microseconds.\n",
        PADBRIDGE_EXE);
}

// The attack holds some 400 sockets in this process at once; a soft limit set low by the
// environment must not be what cuts it short.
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

struct Options {
    double seconds = 3.0;
    bool signaturesOnly = false;
    bool queuesOnly = false;
    bool windowsOnly = false;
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
        } else if (a == "--signatures") {
            o.signaturesOnly = true;
        } else if (a == "--queues") {
            o.queuesOnly = true;
        } else if (a == "--windows") {
            o.windowsOnly = true;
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

// What one padbridge process wrote to its daily log.
struct LogSummary {
    qint64 bytes = 0;
    uint64_t ok = 0;
    uint64_t connectFailures = 0;   // its connections to the payment server that failed
    uint64_t exchangeFailures = 0;  // exchanges that broke off after connecting
};

void ReadLog(const QString &folder, LogSummary &log) {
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
        }
    }
}

using MeasureFn = std::function<bool(const kestrelon::test::PadBridgeSandbox &)>;

// The settings that make a signature produce both pages: after the overlay, the receipt on
// the second queue (index 1, kReceiptQueue).
constexpr const char *kPageSettings = "[Transfer]\nRcptSig=1\n[Receipt]\nPrintIndex=1\n";
constexpr const char *kOverlayQueue = "Overlay";
constexpr const char *kReceiptQueue = "Receipt";

// Makes a folder the working folder of this process until the object goes away: padbridge
// reads its printer setup file from its working folder, and the processes this one starts
// begin in this one's.
class WorkingFolder {
public:
    explicit WorkingFolder(const QString &folder) {
        if (char *previous = ::getcwd(nullptr, 0)) {
            previous_ = previous;
            std::free(previous);
        }
        if (::chdir(QFile::encodeName(folder).constData()) != 0)
            throw std::runtime_error("cannot change to " + folder.toStdString() + ": " +
                                     std::strerror(errno));
    }
    ~WorkingFolder() {
        if (!previous_.empty()) {
            [[maybe_unused]] const int r = ::chdir(previous_.c_str());
        }
    }
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;

private:
    std::string previous_;
};

// What an operator does once on a machine that prints overlays: `padbridge --printer-setup
// QUEUE` writes the printer setup file into the working folder. False, with padbridge's own
// words, when that fails.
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

// Runs `measure` on a padbridge of its own, so that its peak RSS and its log belong to that
// measurement alone; false when it could not be measured properly. `moreSettings` is added
// to its QLMARK.INI; with `choosePrinter` its working folder holds a printer setup file that
// chooses kOverlayQueue.
bool WithPadBridge(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                   const QString &outputDir, LogSummary &log, const MeasureFn &measure,
                   const QString &moreSettings = {}, bool choosePrinter = false) {
    kestrelon::test::PadBridgeSandbox sandbox(
        QString::fromStdString(o.padbridge),
        QStringLiteral("[PadBridge]\nTermID=%1\nPort=%2\nOutputDir=%3\n")
                .arg(QString::fromLatin1(kTerminalId))
                .arg(simulator.Port())
                .arg(outputDir) +
            moreSettings);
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
    const int status = sandbox.Terminate();
    if (status != 0) {
        std::fprintf(stderr, "padbridge_bench: padbridge ended with status %d\n", status);
        ok = false;
    }
    ReadLog(sandbox.ProgDir(), log);
    return ok;
}

// One client's work against the padbridge listening on `port`.
using PortWorkFactory = std::function<std::unique_ptr<Work>(int port)>;

// The load with 1 and then 8 clients, a row printed for each.
bool LoadPadBridge(const kestrelon::test::PadBridgeSandbox &sandbox, const Options &o,
                   pid_t simulator, const char *work, const PortWorkFactory &make,
                   std::vector<Figures> &results, LogSummary &log, pid_t cupsd = 0) {
    const int port = sandbox.Port();
    const WorkFactory factory = [port, &make] { return make(port); };
    for (const int clients : {1, 8}) {
        if (g_interrupted)
            break;
        results.push_back(RunLoad(work, kPadBridge, factory, sandbox.Pid(), simulator, clients,
                                  o.seconds, cupsd));
        PrintRow(results.back());
        log.ok += results.back().ok;
        if (!sandbox.Running()) {
            std::fprintf(stderr, "padbridge_bench: padbridge ended during the load\n");
            return false;
        }
    }
    return true;
}

// One kind of work with 1 and 8 clients.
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

// The invalid work from one client while other peers attack: once the attack's connections
// are up (or kAttackSetUp has passed), the client is timed like any phase, then the attack
// stops.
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
    return WithPadBridge(guardian, o, simulator, outputDir, log, measure);
}

// ---------------------------------------------------------------------------------------
// Signatures

// CPU time of the calling thread so far, in nanoseconds.
int64_t ThreadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A point in wall-clock time and in this thread's CPU time.
struct Mark {
    SteadyClock::time_point wall = SteadyClock::now();
    int64_t cpuNs = ThreadCpuNs();
};

// Durations of one kind and the CPU time this thread spent in them; figures in microseconds
// (nearest-rank percentiles).
struct Durations {
    std::vector<int64_t> ns;
    int64_t cpuNs = 0;

    void Add(const Mark &from, const Mark &to) {
        ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(to.wall - from.wall).count());
        cpuNs += to.cpuNs - from.cpuNs;
    }
    double MeanUs() const {
        long double sum = 0;
        for (const int64_t v : ns)
            sum += v;
        return ns.empty() ? 0 : double(sum / ns.size()) / 1000.0;
    }
    void Print(const char *label) const {
        std::vector<int64_t> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-24s %8zu %9.1f %9.1f %9.1f %9.1f\n", label, sorted.size(), MeanUs(),
                    Percentile(sorted, 0.50), Percentile(sorted, 0.99),
                    ns.empty() ? 0.0 : double(cpuNs) / double(ns.size()) / 1000.0);
    }
};

// The child of this process that runs `name`, 0 when there is none. The private cupsd's
// fixture keeps its pid to itself.
pid_t ChildNamed(const std::string &name) {
    const pid_t self = ::getpid();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        std::ifstream in("/proc/" + entry.toStdString() + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...", and the name may hold anything.
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent && parent == self &&
            text.compare(open + 1, close - open - 1, name) == 0)
            return pid_t(pid);
    }
    return 0;
}

// The steps of the pipeline as the step-by-step pass times them.
constexpr const char *kPipelineSteps[] = {"load", "stamp",       "save BMP (24-bit)",
                                          "JPEG", "overlay PDF", "receipt PDF"};
constexpr size_t kStepCount = std::size(kPipelineSteps);

// The signature pipeline in this process, on a state object of its own with the settings and
// printer setup file of a signing padbridge: first whole, as a signed sale runs it
// (MultiSignature on a fresh capture), then step by step on the same functions, to show
// where the time goes. Pages go to files. Its figures join `results` as the one row of work
// kPipeline.
bool MeasurePipeline(const Options &o, const SimulatorProcess &simulator, pid_t cupsd,
                     std::vector<Figures> &results) {
    namespace kt = kestrelon::test;
    const kt::TempDir dir;
    // The program's C:\TEMP\ (JPEG copy, pages) lies under this folder; the processes started
    // later set these variables for themselves.
    kt::UseTestEnvironment(dir);
    const WorkingFolder working(dir.path());
    if (!ChooseOverlayPrinter(o.padbridge))
        return false;
    const QString out = dir.file(QStringLiteral("out/"));
    QDir().mkpath(out);
    // The state object asks the simulator for its status at start-up.
    kt::WriteFileBytes(dir.file(QString::fromLatin1(kestrelon::kSettingsFileName)),
                       (QStringLiteral("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=%2\nPort="
                                       "%3\nOutputDir=%4\n")
                            .arg(kt::FreePort())
                            .arg(QString::fromLatin1(kTerminalId))
                            .arg(simulator.Port())
                            .arg(out) +
                        QString::fromLatin1(kPageSettings))
                           .toUtf8());
    kt::RecordingUi ui;
    kestrelon::TMainForm::Options formOptions;
    formOptions.exeDir = dir.path();
    formOptions.bindAddress = QStringLiteral("127.0.0.1");
    kestrelon::TMainForm form(ui, formOptions);
    form.FormCreate();
    form.FormShow();
    struct CloseForm {
        kestrelon::TMainForm &form;
        ~CloseForm() { form.FormClose(); }
    } closeForm{form};
    for (const QString &event : ui.Events())
        if (event.startsWith(QLatin1String("message:")))
            std::printf("  the state object said at start-up: %s\n",
                        event.mid(8).toLocal8Bit().constData());

    const QString id = QStringLiteral("A1");
    form.SetEditSigId(id);
    const QString temp = kestrelon::MapPath(QString::fromLatin1(kestrelon::kTempDir));
    const std::string capture = std::string(kTerminalId) + ".SGN";
    const QString produced[] = {out + id + ".BMP", temp + id + ".jpg", temp + id + ".oly",
                                temp + id + ".prn"};

    uint64_t errors = 0;
    std::string firstError;
    const auto fail = [&](bool timed, const std::string &what) {
        if (!timed)
            return;
        ++errors;
        if (firstError.empty())
            firstError = what;
    };
    // `once(timed)` after the same warm-up as the loads, then for --seconds.
    const auto runFor = [&](const std::function<void(bool)> &once) {
        const auto start = SteadyClock::now() + kWarmUp;
        const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(o.seconds));
        while (!g_interrupted) {
            const auto now = SteadyClock::now();
            if (now >= end)
                break;
            once(now >= start);
        }
    };
    // Every file of a signature is made anew each time, so one that is not made shows.
    const auto missing = [](const auto &files) {
        for (const QString &f : files)
            if (!QFile::exists(f))
                return f.toStdString() + " was not written";
        return std::string();
    };

    Durations whole;
    // cupsd's share: its CPU time over the timed signatures, whatever became of them.
    double cupsdBefore = -1;
    uint64_t timedRuns = 0;
    runFor([&](bool timed) {
        if (timed && timedRuns++ == 0)
            cupsdBefore = cupsd > 0 ? CpuSeconds(cupsd) : -1;
        for (const QString &f : produced)
            QFile::remove(f);
        const std::string written = kestrelon::sim::WriteSignatureFile(out.toStdString(), capture);
        if (!written.empty())
            return fail(timed, "writing the capture: " + written);
        const Mark m0;
        try {
            form.MultiSignature();
        } catch (const std::exception &e) {
            return fail(timed, std::string("MultiSignature: ") + e.what());
        }
        const Mark m1;
        if (const std::string gone = missing(produced); !gone.empty())
            return fail(timed, gone);
        if (timed)
            whole.Add(m0, m1);
    });
    const double cupsdAfter = cupsd > 0 ? CpuSeconds(cupsd) : -1;

    // The same work through the functions the pipeline calls, each timed on its own.
    const QString bitmap = out + "S1.BMP";
    const QString stepFiles[] = {bitmap, temp + "S1.jpg", temp + "S1.oly", temp + "S1.prn"};
    std::array<Durations, kStepCount> steps;
    Durations together;
    runFor([&](bool timed) {
        for (const QString &f : stepFiles)
            QFile::remove(f);
        const std::string written = kestrelon::sim::WriteSignatureFile(out.toStdString(), "S1.BMP");
        if (!written.empty())
            return fail(timed, "writing the capture: " + written);
        std::array<std::pair<Mark, Mark>, kStepCount> took{};
        const auto step = [&took](size_t i, const auto &work) {
            took[i].first = Mark();
            work();
            took[i].second = Mark();
        };
        try {
            QImage image;
            step(0, [&] { image = kestrelon::LoadImageFile(bitmap); });
            // Where the pipeline stamps: 5 pixels in, 15 above the bottom edge, sized for a
            // 96 dpi screen.
            step(1, [&] {
                kestrelon::DrawFooter(image, 5, image.height() - 15,
                                      kestrelon::FooterStampText(kestrelon::Clock::Now()), 96);
            });
            step(2, [&] { kestrelon::SaveImageFile(image, bitmap, "BMP"); });
            step(3, [&] { form.ConvertBmpToJpeg(bitmap, stepFiles[1]); });
            form.SignatureBitmap = image.convertToFormat(QImage::Format_RGB888);
            form.OverlayFilePath = stepFiles[2];
            bool rendered = false;
            step(4, [&] { rendered = form.RenderOverlayPage(); });
            if (!rendered)
                return fail(timed, "RenderOverlayPage made no page");
            form.ReceiptFilePath = stepFiles[3];
            step(5, [&] { form.RecptPrintClick(form.SignatureBitmap); });
        } catch (const std::exception &e) {
            return fail(timed, std::string("step by step: ") + e.what());
        }
        if (const std::string gone = missing(stepFiles); !gone.empty())
            return fail(timed, gone);
        if (!timed)
            return;
        Mark sum = took[0].first;
        for (size_t i = 0; i < kStepCount; ++i) {
            steps[i].Add(took[i].first, took[i].second);
            sum.wall += took[i].second.wall - took[i].first.wall;
            sum.cpuNs += took[i].second.cpuNs - took[i].first.cpuNs;
        }
        together.Add(took[0].first, sum);
    });

    // What the whole pipeline left, checked once: a bitmap of the capture's size and two PDFs.
    const std::string bitmapProblem = BitmapHeaderProblem(kt::ReadFileBytes(produced[0]).left(30));
    if (!whole.ns.empty() && !bitmapProblem.empty())
        fail(true, produced[0].toStdString() + " is " + bitmapProblem);
    for (const QString &page : {produced[2], produced[3]})
        if (!whole.ns.empty() && !kt::ReadFileBytes(page).startsWith("%PDF-"))
            fail(true, page.toStdString() + " is no PDF");

    std::printf(
        "\nSignature pipeline in this process, per signature: a %d x %d capture (%s, written "
        "afresh each time) picked up by MultiSignature: load, stamp, save, JPEG, the overlay on "
        "queue %s and the receipt on queue %s of a private cupsd, both as PDF files; then the "
        "same steps one by one:\n",
        kestrelon::sim::kSignatureWidth, kestrelon::sim::kSignatureHeight, capture.c_str(),
        kOverlayQueue, kReceiptQueue);
    std::printf("  %-24s %8s %9s %9s %9s %9s\n", "", "count", "mean_us", "p50_us", "p99_us",
                "cpu_us");
    whole.Print("whole (MultiSignature)");
    for (size_t i = 0; i < kStepCount; ++i)
        steps[i].Print(kPipelineSteps[i]);
    together.Print("steps together");
    std::printf(
        "  files: bitmap %lld bytes, JPEG %lld bytes, overlay PDF %lld bytes, receipt "
        "PDF %lld bytes\n",
        static_cast<long long>(QFileInfo(produced[0]).size()),
        static_cast<long long>(QFileInfo(produced[1]).size()),
        static_cast<long long>(QFileInfo(produced[2]).size()),
        static_cast<long long>(QFileInfo(produced[3]).size()));
    if (cupsdBefore >= 0 && cupsdAfter >= 0 && timedRuns > 0)
        std::printf("  cupsd CPU per signature (whole): %.1f us\n",
                    (cupsdAfter - cupsdBefore) * 1e6 / double(timedRuns));
    std::printf("  errors: %llu\n", static_cast<unsigned long long>(errors));
    if (errors > 0)
        std::printf("    first error: %s\n", firstError.c_str());
    std::fflush(stdout);

    Figures f;
    f.work = kPipeline;
    f.target = kPipeline;
    f.clients = 1;
    f.ok = whole.ns.size();
    f.errors = errors;
    f.firstError = firstError;
    std::vector<int64_t> sorted = whole.ns;
    std::sort(sorted.begin(), sorted.end());
    f.meanUs = whole.MeanUs();
    f.p50Us = Percentile(sorted, 0.50);
    f.p99Us = Percentile(sorted, 0.99);
    results.push_back(f);
    return true;
}

// One signed sale before the load, untimed: what a signed reply weighs, or why it is wrong.
void ProbeSignedSale(const kestrelon::test::PadBridgeSandbox &sandbox) {
    httplib::Client client("127.0.0.1", sandbox.Port());
    client.set_read_timeout(10, 0);
    const httplib::Result res = client.Post("/", kSignedSaleRequest, "text/xml");
    std::string problem;
    SignedReply sizes;
    if (!res)
        problem = "no HTTP reply: " + httplib::to_string(res.error());
    else if (res->status != 200)
        problem = "HTTP status " + std::to_string(res->status) + ": " + Excerpt(res->body);
    else if (res->body.find(kApprovedReply) == std::string::npos)
        problem = std::string("reply without ") + kApprovedReply + ": " + Excerpt(res->body);
    else
        problem = SignedReplyProblem(res->body, &sizes);
    if (!problem.empty()) {
        std::printf("  first signed sale, untimed: %s\n", problem.c_str());
        return;
    }
    // The bank card reply carries no receipt page; padbridge leaves it in its TEMP folder.
    const QFileInfo receipt(sandbox.DriveDir() + QStringLiteral("TEMP/A1.prn"));
    std::printf(
        "  first signed sale, untimed: reply %zu bytes; its BMP object %zu bytes and OLY "
        "object %zu bytes of base64; receipt page %s\n",
        res->body.size(), sizes.bmpBase64, sizes.olyBase64,
        receipt.exists() ? (std::to_string(receipt.size()) + " bytes").c_str() : "not written");
}

// Sales of 75.00 through a padbridge of its own whose working folder holds the printer
// setup file: every sale brings a signature through the whole pipeline.
bool MeasureSignedSales(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                        pid_t cupsd, const QString &outputDir, std::vector<Figures> &results,
                        LogSummary &log) {
    std::printf(
        "\nSigned sales: bank card sale of 75.00 (%zu bytes), so the simulator captures a "
        "signature and padbridge picks it up, makes the overlay page (queue %s) and the "
        "receipt page (queue %s) and returns bitmap and overlay in its reply\n",
        kSignedSaleRequest.size(), kOverlayQueue, kReceiptQueue);
    const auto measure = [&](const kestrelon::test::PadBridgeSandbox &sandbox) {
        ProbeSignedSale(sandbox);
        PrintHeader();
        const size_t first = results.size();
        const bool loaded = LoadPadBridge(
            sandbox, o, simulator.Pid(), kSigned,
            [](int port) { return std::make_unique<SignedSalePost>(port); }, results, log, cupsd);
        for (size_t i = first; i < results.size(); ++i)
            std::printf("  cupsd CPU per sale, %d client%s: %s us\n", results[i].clients,
                        results[i].clients == 1 ? "" : "s", CpuText(results[i].cupsdCpuUs).c_str());
        return loaded;
    };
    return WithPadBridge(guardian, o, simulator, outputDir, log, measure,
                         QString::fromLatin1(kPageSettings), true);
}

// Both signature phases share a private cupsd with the two queues; it stops when they end.
bool MeasureSignatures(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                       const QString &outputDir, std::vector<Figures> &results, LogSummary &log) {
    // The footer is drawn text and the pages are drawn too, as in padbridge.
    kestrelon::test::EnsureCoreApplication();
    std::optional<kestrelon::test::PrivateCups> cups;
    try {
        cups.emplace();
        cups->AddQueue(QLatin1String(kOverlayQueue), QStringLiteral("file:///dev/null"),
                       {QStringLiteral("media-default=na_letter_8.5x11in")});
        cups->AddQueue(QLatin1String(kReceiptQueue));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: no signature phases: %s\n", e.what());
        return false;
    }
    const pid_t cupsd = ChildNamed("cupsd");
    bool ok = MeasurePipeline(o, simulator, cupsd, results);
    if (!g_interrupted)
        ok = MeasureSignedSales(guardian, o, simulator, cupsd, outputDir, results, log) && ok;
    return ok;
}

// ---------------------------------------------------------------------------------------
// Data queues

constexpr const char *kQueues = "dtaq";          // padbridge taking requests from data queues
constexpr const char *kBareQueues = "bare-dtaq";  // the same round trip without padbridge
constexpr double kQueueRequestsPerSecond = 500.0;
constexpr double kQueueRatio = 3.0;
constexpr const char *kQueueLibrary = "ZIRUVUZ";
constexpr const char *kQueueUser = "KESTRELO";
constexpr const char *kQueuePassword = "SECRET1";

std::shared_ptr<kestrelon::hostlink::AS400System> QueueHost(const kestrelon::test::HostStandIn &host) {
    kestrelon::hostlink::HostOptions options;
    options.PortMapperPort = host.PortMapperPort();
    return std::make_shared<kestrelon::hostlink::AS400System>(
        QStringLiteral("127.0.0.1"),
        kestrelon::hostlink::SignOn{QLatin1String(kQueueUser), QLatin1String(kQueuePassword)},
        options);
}

// The host application's side: one request entry written, its reply entry read.
class QueueRoundTrip : public Work {
public:
    QueueRoundTrip(const kestrelon::test::HostStandIn &host, const char *requestQueue,
                   const char *replyQueue, const std::string &request, const char *marker)
        : system_(QueueHost(host)),
          requests_(system_, QLatin1String(requestQueue), QLatin1String(kQueueLibrary)),
          replies_(system_, QLatin1String(replyQueue), QLatin1String(kQueueLibrary)),
          request_(codec_.ToHost(QString::fromStdString(request))),
          marker_(marker) {}
    Attempt Once() override {
        Attempt a;
        try {
            requests_.Write(request_);
            const QString reply = codec_.FromHost(replies_.Read());
            a.good = reply.contains(QLatin1String(marker_));
            if (!a.good)
                a.error = std::string("reply without ") + marker_ + ": " +
                          Excerpt(reply.toStdString());
        } catch (const std::exception &e) {
            a.backOff = true;
            a.error = e.what();
        }
        return a;
    }

private:
    kestrelon::hostlink::TextCodec codec_;
    std::shared_ptr<kestrelon::hostlink::AS400System> system_;
    kestrelon::hostlink::DataQueue requests_;
    kestrelon::hostlink::DataQueue replies_;
    QByteArray request_;
    const char *marker_;
};

// The bare round trip's other end: every entry of one queue written back into another, as
// fast as the queues allow.
class QueueEcho {
public:
    explicit QueueEcho(const kestrelon::test::HostStandIn &host)
        : system_(QueueHost(host)),
          in_(std::make_shared<kestrelon::hostlink::DataQueue>(system_, QStringLiteral("BAREIN"),
                                                               QLatin1String(kQueueLibrary))),
          out_(std::make_shared<kestrelon::hostlink::DataQueue>(system_, QStringLiteral("BAREOUT"),
                                                                QLatin1String(kQueueLibrary))) {
        in_->Create(8192);
        out_->Create(64512);
        thread_ = std::thread([this] {
            try {
                while (!stop_)
                    out_->Write(in_->Read());
            } catch (const std::exception &) {
                // cancelled at the end, or the stand-in went away
            }
        });
    }
    ~QueueEcho() {
        stop_ = true;
        in_->CancelRead();
        thread_.join();
    }

private:
    std::shared_ptr<kestrelon::hostlink::AS400System> system_;
    std::shared_ptr<kestrelon::hostlink::DataQueue> in_;
    std::shared_ptr<kestrelon::hostlink::DataQueue> out_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Requests through the data queues from one host writer: the invalid request and a bank card
// sale against the simulator, then the bare round trip of the invalid request's bytes.
bool MeasureDataQueues(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                       const QString &outputDir, std::vector<Figures> &results) {
    std::optional<kestrelon::test::HostStandIn> host;
    try {
        kestrelon::test::HostStandInOptions options;
        options.users = {QStringLiteral("%1:%2").arg(QLatin1String(kQueueUser),
                                                     QLatin1String(kQueuePassword))};
        host.emplace(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: no data-queue phases: %s\n", e.what());
        return false;
    }
    std::printf(
        "\nData queues: the host stand-in (sim/host) holds the queues; one host writer writes "
        "each request as an entry into PADQ and reads its reply from PADQO; bare-dtaq: the "
        "same writer and an echo that reads BAREIN and writes the entry back into BAREOUT\n");
    PrintHeader();
    kestrelon::test::PadBridgeSandbox sandbox(
        QString::fromStdString(o.padbridge),
        QStringLiteral("[PadBridge]\nTermID=%1\nPort=%2\nOutputDir=%3\n[Transfer]\nHost=127.0.0.1\n"
                       "User=%4\nPWD=%5\nDataLib=%6\nPortMapperPort=%7\nFtpPort=%8\nTransMode=1\n"
                       "DataQueue=PADQ\n")
            .arg(QString::fromLatin1(kTerminalId))
            .arg(simulator.Port())
            .arg(outputDir)
            .arg(QLatin1String(kQueueUser))
            .arg(kestrelon::EncodePassword(QLatin1String(kQueuePassword)))
            .arg(QLatin1String(kQueueLibrary))
            .arg(host->PortMapperPort())
            .arg(host->FtpPort()));
    const auto queuesReady = [&] {
        const QStringList queues = host->Queues();
        return queues.contains(QStringLiteral("ZIRUVUZ/PADQ 8192")) &&
               queues.contains(QStringLiteral("ZIRUVUZ/PADQO 64512"));
    };
    if (!sandbox.StartUntil(queuesReady, 20000)) {
        std::fprintf(stderr, "padbridge_bench: padbridge did not open its data queues; stderr:\n%s\n",
                     kestrelon::test::ReadFileText(sandbox.StderrPath()).toStdString().c_str());
        return false;
    }
    guardian.Watch(sandbox.Pid());
    const kestrelon::test::HostStandIn &h = *host;
    for (const auto &[work, request, marker, sim] :
         {std::tuple{kInvalid, &kInvalidRequest, kExpectedText, pid_t(0)},
          std::tuple{kPayment, &kSaleRequest, kApprovedReply, simulator.Pid()}}) {
        if (g_interrupted)
            break;
        const WorkFactory factory = [&h, request = request, marker = marker] {
            return std::make_unique<QueueRoundTrip>(h, "PADQ", "PADQO", *request, marker);
        };
        Figures f = RunLoad(work, kQueues, factory, sandbox.Pid(), sim, 1, o.seconds);
        PrintRow(f);
        results.push_back(std::move(f));
    }
    guardian.Forget(sandbox.Pid());
    bool ok = sandbox.Terminate() == 0;
    if (!ok)
        std::fprintf(stderr, "padbridge_bench: padbridge did not end cleanly\n");

    if (!g_interrupted) {
        try {
            QueueEcho echo(h);
            const WorkFactory factory = [&h] {
                // The echo gives the request back as it was.
                return std::make_unique<QueueRoundTrip>(h, "BAREIN", "BAREOUT", kInvalidRequest,
                                                        "<Unknown>");
            };
            Figures f = RunLoad(kInvalid, kBareQueues, factory, ::getpid(), 0, 1, o.seconds);
            PrintRow(f);
            results.push_back(std::move(f));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "padbridge_bench: the bare queue round trip failed: %s\n", e.what());
            ok = false;
        }
    }
    return ok;
}

void PrintQueueTargets(const std::vector<Figures> &all) {
    const Figures *bare = Find(all, kInvalid, kBareQueues, 1);
    for (const char *work : {kInvalid, kPayment}) {
        const Figures *f = Find(all, work, kQueues, 1);
        char target[32];
        std::snprintf(target, sizeof target, ">= %.0f", kQueueRequestsPerSecond);
        PrintTargetLine(std::string("dtaq ") + work + ": requests per second, 1 writer",
                        f ? std::optional<double>(f->perSecond) : std::nullopt, "", target,
                        f && f->perSecond >= kQueueRequestsPerSecond);
        const std::optional<double> ratio = Ratio(f, bare);
        std::snprintf(target, sizeof target, "<= %.0fx", kQueueRatio);
        PrintTargetLine(std::string("dtaq ") + work + ": time per request vs bare round trip",
                        ratio, "x", target, ratio && *ratio <= kQueueRatio);
        PrintTargetLine(std::string("dtaq ") + work + ": p99 latency",
                        f ? std::optional<double>(f->p99Us / 1000.0) : std::nullopt, " ms", "-",
                        true);
    }
}

// ---------------------------------------------------------------------------------------
// Windows

constexpr double kWindowedIdleRssMb = 80.0;
constexpr double kStartToListeningMs = 1000.0;
constexpr int kWindowPayments = 1000;

// A virtual X display of this run's own, for padbridge's window.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int n = 90; n < 190 && pid_ <= 0; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (::access(socket.c_str(), F_OK) == 0)
                continue;
            const std::string display = ":" + std::to_string(n);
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
            const auto until = SteadyClock::now() + std::chrono::seconds(10);
            while (::access(socket.c_str(), F_OK) != 0 && SteadyClock::now() < until &&
                   ::waitpid(pid_, nullptr, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::access(socket.c_str(), F_OK) == 0)
                display_ = QString::fromStdString(display);
            else
                Stop();
        }
    }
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

struct WindowFigures {
    bool windowed = false;
    double startMs = 0;      // from start to the listener accepting
    double idleRssMb = 0;    // peak RSS after start-up, idle
    double afterRssMb = 0;   // peak RSS after the payments
    int payments = 0;        // right replies of kWindowPayments
};

// padbridge headless and with its window, each registered with the host stand-in and started
// afresh: how long until it listens, its peak RSS idle, and after kWindowPayments sales.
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
    for (const bool windowed : {false, true}) {
        kestrelon::test::PadBridgeSandbox sandbox(
            QString::fromStdString(o.padbridge),
            QStringLiteral("[PadBridge]\nTermID=%1\nPort=%2\nOutputDir=%3\n[Transfer]\n"
                           "Host=127.0.0.1\nUser=KESTRELO\nPWD=%4\nPortMapperPort=%5\nFtpPort=%6\n")
                .arg(QString::fromLatin1(kTerminalId))
                .arg(simulator.Port())
                .arg(outputDir)
                .arg(kestrelon::EncodePassword(QStringLiteral("SECRET1")))
                .arg(host->PortMapperPort())
                .arg(host->FtpPort()));
        if (windowed)
            sandbox.UseDisplay(display.Display());
        WindowFigures f;
        f.windowed = windowed;
        const auto start = SteadyClock::now();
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
        for (int i = 0; i < kWindowPayments && !g_interrupted; ++i)
            f.payments += sale.Once().good ? 1 : 0;
        f.afterRssMb = double(sandbox.PeakRssKb()) / 1024.0;
        ok = sandbox.Terminate() == 0 && f.payments == kWindowPayments && ok;
        figures.push_back(f);
        std::printf("  %-9s start to listening %7.1f ms, peak RSS idle %6.1f MB, after %d "
                    "payments %6.1f MB (%d right)\n",
                    windowed ? "window" : "headless", f.startMs, f.idleRssMb, kWindowPayments,
                    f.afterRssMb, f.payments);
    }
    return ok;
}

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

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--minimal-server") == 0)
        return RunMinimalServer(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--pinpad-sim") == 0)
        return RunPinpadSimulator(argv[2]);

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
    RaiseDescriptorLimit();

    try {
        Guardian guardian;
        // The simulator's signature files and padbridge's bitmaps made from them.
        const kestrelon::test::TempDir output;
        SimulatorProcess simulator(guardian, output.path().toStdString());
        if (!simulator.WaitReady(std::chrono::seconds(10))) {
            std::fprintf(stderr, "padbridge_bench: the pin pad simulator did not come up\n");
            return 1;
        }
        std::vector<Figures> results;
        std::printf(
            "padbridge_bench: %s\n%.1f s per phase after %lld ms warm-up; POST text/xml, "
            "keep-alive\n"
            "  invalid: invalid SOAP request (%zu bytes)\n"
            "  payment: bank card sale of 25.00 (%zu bytes); padbridge's payment server is the "
            "pin pad simulator on port %d, answering at once\n\n",
            options->padbridge.c_str(), options->seconds, static_cast<long long>(kWarmUp.count()),
            kInvalidRequest.size(), kSaleRequest.size(), simulator.Port());
        PrintHeader();
        LogSummary invalidLog;
        LogSummary paymentLog;
        bool ok = true;
        const bool some = options->signaturesOnly || options->queuesOnly || options->windowsOnly;
        if (!some)
            ok = MeasurePadBridge(guardian, *options, simulator, output.path(), kInvalid,
                                  kInvalidRequest, kExpectedText, results, invalidLog);
        if (!g_interrupted && !some)
            ok = MeasurePadBridge(guardian, *options, simulator, output.path(), kPayment,
                                  kSaleRequest, kApprovedReply, results, paymentLog) &&
                 ok;

        // Without padbridge figures the baseline has nothing to be compared with.
        if (!g_interrupted && !results.empty() && !some) {
            MinimalServer minimal(guardian, kestrelon::test::FreePort());
            if (!minimal.WaitReady(std::chrono::seconds(10))) {
                std::fprintf(stderr, "padbridge_bench: the minimal server did not come up\n");
                ok = false;
            } else {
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
                        results.push_back(RunLoad(work, target, *factory, minimal.Pid(), sim,
                                                  clients, options->seconds));
                        PrintRow(results.back());
                    }
                }
            }
        }
        LogSummary hostileLog;
        if (!g_interrupted && !some)
            ok =
                MeasureHostile(guardian, *options, simulator, output.path(), results, hostileLog) &&
                ok;
        if (!g_interrupted && (!some || options->queuesOnly))
            ok = MeasureDataQueues(guardian, *options, simulator, output.path(), results) && ok;
        std::vector<WindowFigures> windowFigures;
        if (!g_interrupted && (!some || options->windowsOnly)) {
            std::printf("\nWindow: padbridge headless and with its window on a virtual X display, "
                        "each registered with the host stand-in\n");
            ok = MeasureWindows(*options, simulator, output.path(), windowFigures) && ok;
        }
        LogSummary signedLog;
        if (!g_interrupted && (!some || options->signaturesOnly))
            ok = MeasureSignatures(guardian, *options, simulator, output.path(), results,
                                   signedLog) &&
                 ok;
        if (!simulator.Running()) {
            std::fprintf(stderr, "padbridge_bench: the pin pad simulator ended during the run\n");
            ok = false;
        }

        PrintReference(results);
        PrintQueueTargets(results);
        PrintWindowTargets(windowFigures);
        uint64_t errors = 0;
        uint64_t connectErrors = 0;
        for (const Figures &f : results) {
            errors += f.errors;
            connectErrors += f.connectErrors;
        }
        std::printf(
            "\nErrors (no reply, wrong status, a reply without its marker or, in a signed "
            "sale, without its bitmap or overlay, a failed exchange with the simulator, a "
            "signature the pipeline did not finish): %llu\n  of them the baseline's connects to "
            "the simulator that "
            "failed: %llu\n",
            static_cast<unsigned long long>(errors),
            static_cast<unsigned long long>(connectErrors));
        PrintLog(kInvalid, invalidLog);
        PrintLog(kPayment, paymentLog);
        PrintLog(kHostile, hostileLog);
        PrintLog(kSigned, signedLog);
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
