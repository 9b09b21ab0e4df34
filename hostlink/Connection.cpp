#include "hostlink/Connection.h"

#include "hostlink/HostStreams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrelon::hostlink {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never negative; -1 stays "no deadline".
int Remaining(int timeoutMs, Clock::time_point deadline) {
    if (timeoutMs < 0)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

std::string Seconds(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Connection::Connection(const QString &host, uint16_t port, int connectTimeoutMs, std::string what)
    : what_(std::move(what)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const std::string h = host.trimmed().toStdString();
    const std::string p = std::to_string(port);
    const int gai = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
    if (gai != 0)
        throw HostError("Cannot find the host \"" + h + "\" (" + what_ + "): " + ::gai_strerror(gai));
    std::string lastError = "no address";
    for (addrinfo *a = list; a && fd_ < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd pfd{fd, POLLOUT, 0};
                int r;
                do {
                    r = ::poll(&pfd, 1, connectTimeoutMs < 0 ? -1 : connectTimeoutMs);
                } while (r < 0 && errno == EINTR);
                if (r == 0) {
                    ::close(fd);
                    ::freeaddrinfo(list);
                    throw HostError("Connecting to " + what_ + " at " + h + ":" + p +
                                    " timed out after " + Seconds(connectTimeoutMs));
                }
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == 0) {
            fd_ = fd;
            break;
        }
        lastError = std::strerror(err);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    if (fd_ < 0)
        throw HostError("Cannot connect to " + what_ + " at " + h + ":" + p + ": " + lastError);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Connection::Abort() {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Fail(const std::string &step, int err) const {
    if (aborted_)
        throw HostError("The connection to " + what_ + " was closed by this program");
    throw HostError(step + (err ? std::string(": ") + std::strerror(err) : std::string()));
}

bool Connection::WaitFor(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    while (true) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            Fail("Waiting for " + what_ + " failed", errno);
    }
}

void Connection::Send(const QByteArray &bytes, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        if (aborted_)
            Fail("");
        const ssize_t n =
            ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLOUT, Remaining(timeoutMs, deadline)))
                Fail(what_ + " does not take the request within " + Seconds(timeoutMs));
        } else if (n < 0 && errno != EINTR) {
            Fail("Sending to " + what_ + " failed", errno);
        }
    }
}

QByteArray Connection::Receive(int count, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    QByteArray out;
    out.reserve(count);
    char chunk[8192];
    while (out.size() < count) {
        if (aborted_)
            Fail("");
        const size_t want = std::min<size_t>(sizeof chunk, size_t(count - out.size()));
        const ssize_t n = ::recv(fd_, chunk, want, 0);
        if (n > 0) {
            out.append(chunk, n);
        } else if (n == 0) {
            Fail(what_ + " closed the connection");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(POLLIN, Remaining(timeoutMs, deadline)))
                Fail("No reply from " + what_ + " within " + Seconds(timeoutMs));
        } else if (errno != EINTR) {
            Fail("Reading from " + what_ + " failed", errno);
        }
    }
    return out;
}

QByteArray Connection::ReceiveStream(int timeoutMs) {
    QByteArray stream = Receive(4, timeoutMs);
    const auto *b = reinterpret_cast<const unsigned char *>(stream.constData());
    const uint32_t length = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (length < 20 || length > uint32_t(kMaxStreamLength))
        Fail(what_ + " sent a data stream of length " + std::to_string(length));
    // The rest of a stream follows its length at once: only the wait for it may be unbounded.
    stream += Receive(int(length) - 4, timeoutMs < 0 ? ReplyTimeoutMs : timeoutMs);
    return stream;
}

QByteArray Connection::Exchange(const QByteArray &request, int timeoutMs) {
    Send(request, timeoutMs);
    return ReceiveStream(timeoutMs);
}

}  // namespace kestrelon::hostlink
