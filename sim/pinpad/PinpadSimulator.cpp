/*
 * Runs a TCP server that plays the pin pad for tests. Start binds the listening socket, opens the
 * optional record file and an eventfd that serves as the stop signal, and launches the accept
 * thread. Each accepted connection gets its own worker thread running Serve. Serve appends every
 * received byte to the record file and reads until LineReader yields one line. It answers under
 * stateMutex_ through AnswerRecord, sends the answer shaped by the config's test switches, then
 * half-closes and drains. Every wait also polls the stop eventfd, so Stop can join the accept
 * thread and then each worker.
 */
#include "sim/pinpad/PinpadSimulator.h"

#include "sim/pinpad/SignatureBitmap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrelon::sim {

namespace {

// A client that connects and never completes its record must not hold a thread forever.
constexpr int kRecordTimeoutMs = 60'000;
// After the answer the simulator waits for the client to close, so that nothing it still
// sends is cut off by a reset and all of it reaches the record file.
constexpr int kDrainTimeoutMs = 10'000;
// Each wait for send buffer room may last this long; a client that stops reading fails the send
// after a full minute without progress.
constexpr int kSendTimeoutMs = 60'000;
// In split mode each wire line goes out in 3-byte sends: "DSP:READY\r\n" (11 bytes) takes four.
constexpr std::size_t kSplitPiece = 3;

// Must be called straight after the failing call, while errno still describes it.
std::runtime_error SystemError(const std::string &what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    // Rounded up: poll() waking a fraction early would cut a delay short.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives 0, so poll returns at once instead of blocking.
    return int(std::max<long long>(0, left.count()));
}

}  // namespace

PinpadSimulator::PinpadSimulator(SimulatorConfig config) : config_(std::move(config)) {
    // The directory always ends in '/', an empty one meaning the current directory, so the
    // signature path is simply the directory followed by the file name.
    if (config_.outputDir.empty())
        config_.outputDir = "./";
    else if (config_.outputDir.back() != '/')
        config_.outputDir += '/';
    context_.swipeCard = config_.swipeCard;
    context_.writeSignature = [this](const std::string &fileName) {
        return WriteSignatureFile(config_.outputDir, fileName);
    };
}

PinpadSimulator::~PinpadSimulator() {
    // Stop joins every thread before any descriptor is closed; the checks below cover a Start that
    // threw after opening some of them, when Stop does nothing.
    Stop();
    // Start() may have failed half-way.
    if (listenFd_ >= 0)
        close(listenFd_);
    if (stopFd_ >= 0)
        close(stopFd_);
    if (recordFd_ >= 0)
        close(recordFd_);
}

void PinpadSimulator::Start() {
    if (started_ || stopping_)
        throw std::runtime_error("the simulator starts only once");
    in_addr address{};
    if (inet_pton(AF_INET, config_.bindAddress.c_str(), &address) != 1)
        throw std::runtime_error("not an IPv4 address: " + config_.bindAddress);

    // The stop counter is never read back, so once written it stays readable and wakes every poll
    // that includes it.
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        throw SystemError("eventfd");
    if (!config_.recordFile.empty()) {
        recordFd_ =
            open(config_.recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (recordFd_ < 0)
            throw SystemError("cannot open " + config_.recordFile);
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw SystemError("socket");
    const int one = 1;
    // Lets a restarted simulator bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(config_.port);
    local.sin_addr = address;
    if (bind(listenFd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        throw SystemError("cannot bind " + config_.bindAddress + ":" +
                          std::to_string(config_.port));
    if (listen(listenFd_, SOMAXCONN) != 0)
        throw SystemError("listen");
    socklen_t length = sizeof local;
    // With port 0 the kernel picks a free port; getsockname reads the real one back into port_.
    if (getsockname(listenFd_, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        throw SystemError("getsockname");
    port_ = ntohs(local.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    // Set only after the thread exists, so a Start that threw leaves Stop a no-op.
    started_ = true;
}

void PinpadSimulator::Stop() {
    // The exchange lets only the first caller go on, so a repeated Stop, such as the destructor's,
    // returns at once.
    if (!started_ || stopping_.exchange(true))
        return;
    // Refuses new connections at once, before the threads have noticed.
    shutdown(listenFd_, SHUT_RDWR);
    const std::uint64_t one = 1;
    // Retried only on interruption; this write is what wakes the accept thread and every worker.
    while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    acceptThread_.join();
    // The listener is closed only after the accept thread, its sole user, has been joined.
    close(listenFd_);
    listenFd_ = -1;
    ReapWorkers(true);
}

std::vector<Record> PinpadSimulator::Displayed() const {
    std::lock_guard lock(stateMutex_);
    // Copied under the lock, since workers change state_ while serving.
    return {state_.displayed.begin(), state_.displayed.end()};
}

PinpadState PinpadSimulator::StateSnapshot() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

void PinpadSimulator::ReapWorkers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // With all set, joins every worker, waiting for those still serving; otherwise only those
        // marked done.
        if (all || it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void PinpadSimulator::AcceptLoop() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("pinpad-sim: poll");
            return;
        }
        // Checked before accepting, so no connection is served once stop has been signalled.
        if (fds[1].revents != 0)
            return;
        // Accepted sockets are nonblocking, so every recv and send waits in WaitFor, where the
        // stop signal can end it.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Reaping after every accept attempt keeps finished threads from piling up in workers_.
        ReapWorkers(false);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give finished connections a moment to give theirs back.
                if (!Pause(10))
                    return;
            } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED &&
                       errno != EPROTO) {
                if (!stopping_)
                    std::perror("pinpad-sim: accept");
                return;
            }
            continue;
        }
        const int one = 1;
        // Sends small pieces at once instead of holding them back to join later data, which keeps
        // split and delayed answers apart on the wire.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Worker &worker = workers_.emplace_back();
        try {
            worker.thread = std::thread([this, fd, &worker] {
                Serve(fd);
                worker.done = true;
            });
        } catch (const std::system_error &) {
            close(fd);
            workers_.pop_back();
        }
    }
}

bool PinpadSimulator::WaitFor(int fd, short events, int timeoutMs, bool &timedOut) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (true) {
        // The time left is taken again after each interruption, so retries never stretch the total
        // wait.
        const int r = poll(fds, 2, timeoutMs < 0 ? -1 : MillisecondsLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // False on a poll error or stop; otherwise true, with timedOut telling whether time ran
        // out before fd became ready.
        if (r < 0 || fds[1].revents != 0)
            return false;
        timedOut = r == 0;
        return true;
    }
}

bool PinpadSimulator::Pause(int ms) {
    pollfd stop = {stopFd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        const int r = poll(&stop, 1, MillisecondsLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // poll returning 0 before the deadline goes round again; true only once the full time has
        // passed, false on stop or a poll error.
        if (r == 0 && std::chrono::steady_clock::now() < deadline)
            continue;
        return r == 0;
    }
}

void PinpadSimulator::RecordBytes(const char *data, std::size_t size) {
    if (recordFd_ < 0)
        return;
    // Writes from concurrent connections are serialised, so one chunk's bytes are never
    // interleaved with another's.
    std::lock_guard lock(recordMutex_);
    while (size > 0) {
        const ssize_t n = write(recordFd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed write is reported and the rest of this chunk is dropped; the connection is
        // still served.
        if (n <= 0) {
            std::perror("pinpad-sim: record file");
            return;
        }
        data += n;
        size -= std::size_t(n);
    }
}

bool PinpadSimulator::SendAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // signal.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The send buffer is full: wait for room, failing on timeout or stop.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            bool timedOut = false;
            if (!WaitFor(fd, POLLOUT, kSendTimeoutMs, timedOut) || timedOut)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool PinpadSimulator::SendAnswer(int fd, const std::vector<std::string> &answer) {
    std::vector<std::string> wire;
    // The three extra slots are for the .DOT line, the long line and the closing dot.
    wire.reserve(answer.size() + 3);
    for (const std::string &line : answer)
        AppendWireLine(wire.emplace_back(), line);
    // Test switches: a ".DOT" line goes out dot-stuffed, a long line of 'X' can follow, and
    // closeMid keeps only the first line and no closing dot, so the answer ends midway.
    if (config_.dotLine)
        AppendWireLine(wire.emplace_back(), ".DOT");
    if (config_.longLine > 0)
        AppendWireLine(wire.emplace_back(), std::string(config_.longLine, 'X'));
    if (config_.closeMid)
        wire.resize(1);
    else
        wire.emplace_back(".\r\n");

    // With neither delay nor split, the whole answer goes out in one SendAll.
    if (config_.delayMs <= 0 && !config_.split) {
        std::string all;
        for (const std::string &line : wire)
            all += line;
        return SendAll(fd, all.data(), all.size());
    }
    for (const std::string &line : wire) {
        // The delay comes before each line, the first one included; a stop during it abandons the
        // answer.
        if (config_.delayMs > 0 && !Pause(config_.delayMs))
            return false;
        const std::size_t piece = config_.split ? kSplitPiece : line.size();
        for (std::size_t at = 0; at < line.size(); at += piece) {
            if (!SendAll(fd, line.data() + at, std::min(piece, line.size() - at)))
                return false;
        }
    }
    return true;
}

void PinpadSimulator::Drain(int fd, int idleTimeoutMs) {
    char buffer[4096];
    while (true) {
        bool timedOut = false;
        // A negative idle timeout waits until the client closes or stop is signalled.
        if (!WaitFor(fd, POLLIN, idleTimeoutMs, timedOut) || timedOut)
            return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            RecordBytes(buffer, std::size_t(n));
            continue;
        }
        // Zero means the client closed, which ends the drain, as does any error besides the
        // retried ones.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return;
    }
}

void PinpadSimulator::Serve(int fd) {
    LineReader reader;
    char buffer[4096];
    // One deadline covers the whole record, so a client trickling bytes cannot stretch it past 60
    // seconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordTimeoutMs);
    while (reader.result() == LineReader::Result::NeedMore) {
        bool timedOut = false;
        // Time out, stop, or the client closing before a full line all end the connection
        // unanswered.
        if (!WaitFor(fd, POLLIN, MillisecondsLeft(deadline), timedOut) || timedOut) {
            close(fd);
            return;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            close(fd);
            return;
        }
        // Recorded before parsing, so the record file holds every byte received, including any
        // after the line.
        RecordBytes(buffer, std::size_t(n));
        reader.Feed(std::string_view(buffer, std::size_t(n)));
    }

    // A line starting with holdCode is never answered, and neither is any line when neverAnswer is
    // set; the connection stays open until the client closes or stop is signalled.
    const bool held = !config_.holdCode.empty() && reader.result() == LineReader::Result::Line &&
                      reader.line().rfind(config_.holdCode, 0) == 0;
    if (config_.neverAnswer || held) {
        Drain(fd, -1);
        close(fd);
        return;
    }

    std::vector<std::string> answer;
    if (reader.result() == LineReader::Result::Line) {
        std::lock_guard lock(stateMutex_);
        answer = AnswerRecord(reader.line(), state_, context_);
    } else {
        // A reader error, such as an overlong line or a missing CR, is answered with its reason.
        answer = {"DSP:ERROR " + reader.error()};
    }
    if (SendAnswer(fd, answer)) {
        // Half-closing marks the end of the answer; the drain then records whatever the client
        // still sends until it closes.
        shutdown(fd, SHUT_WR);
        Drain(fd, kDrainTimeoutMs);
    }
    close(fd);
}

}  // namespace kestrelon::sim
