/*
 * Carries out one request-and-answer conversation with a TCP server over a non-blocking socket.
 * Connect resolves the host and tries each address in turn, using poll to wait for a connect that
 * is still pending. The descriptor it returns is owned by a Socket, which closes it however
 * ExchangeRecord ends. ExchangeRecord sends the record followed by CR LF. It then reads into a
 * buffer and splits it into lines until a line holding a single dot, handing every other line to
 * the caller. Every wait goes through Wait, which restarts after a signal and turns a time-out
 * into false.
 */
#include "padbridge/core/Exchange.h"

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

namespace kestrelon {

namespace {

// Owns one descriptor and closes it on destruction; copying is deleted so two owners never close
// the same descriptor, and a negative descriptor is left alone.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string SysMessage(int err) {
    return std::strerror(err);
}

// Waits for the events; false on time-out.
bool Wait(int fd, short events, int timeoutMs) {
    // A positive poll result means ready, or an error or hang-up that the caller's next send or
    // recv reports; EINTR restarts the wait with the whole time-out.
    pollfd p{fd, events, 0};
    while (true) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            throw ExchangeFailed("poll: " + SysMessage(errno));
    }
}

int Connect(const ExchangeOptions &o) {
    addrinfo hints{};
    // AF_UNSPEC accepts IPv4 and IPv6 addresses alike, tried in the resolver's order; the first
    // that connects is returned.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const std::string host = o.host.toStdString();
    const std::string port = std::to_string(o.port);
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0)
        throw ExchangeFailed("Cannot resolve payment server address \"" + host +
                             "\": " + ::gai_strerror(gai));
    std::string lastError = "no address";
    bool refused = false;
    for (addrinfo *a = list; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = SysMessage(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            // A non-blocking connect normally reports EINPROGRESS; writability then means it
            // finished, and SO_ERROR tells how, while any other errno is this address's own
            // failure.
            if (err == EINPROGRESS) {
                if (!Wait(fd, POLLOUT, o.connectTimeoutMs)) {
                    ::close(fd);
                    ::freeaddrinfo(list);
                    // A time-out ends the attempt without trying the remaining addresses; the
                    // message shows whole seconds, so 10000 ms reads "10 s" and 1500 ms reads "1
                    // s".
                    throw ExchangeFailed("Connection to " + host + ":" + port +
                                         " timed out after " +
                                         std::to_string(o.connectTimeoutMs / 1000) + " s");
                }
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == 0) {
            ::freeaddrinfo(list);
            // The short record goes out without Nagle's delay; a failure to set the option is
            // ignored.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        refused |= err == ECONNREFUSED;
        lastError = SysMessage(err);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    const std::string message =
        "Socket error connecting to " + host + ":" + port + ": " + lastError;
    // Refused wins when any address refused, even if a later one failed otherwise; the message
    // still carries only the last address's reason.
    if (refused)
        throw ExchangeRefused(message);
    throw ExchangeFailed(message);
}

}  // namespace

int PortFromText(const QString &text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    // Blanks around the number are ignored: " 8080 " gives 8080, while "0", "70000" or "abc" give
    // 3858.
    return ok && port > 0 && port <= 65535 ? port : 3858;
}

void ExchangeRecord(const ExchangeOptions &o, const QByteArray &record,
                    const std::function<void()> &onConnected,
                    const std::function<void(const QString &)> &onLine) {
    Socket sock(Connect(o));
    if (onConnected)
        onConnected();

    const QByteArray out = record + "\r\n";
    qsizetype sent = 0;
    while (sent < out.size()) {
        const ssize_t n =
            ::send(sock.fd(), out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Wait(sock.fd(), POLLOUT, o.answerTimeoutMs))
                throw ExchangeFailed("Payment server does not take the request");
        } else if (n < 0 && errno != EINTR) {
            throw ExchangeFailed("Sending to the payment server failed: " + SysMessage(errno));
        }
    }

    QByteArray buffer;
    char chunk[4096];
    qint64 answerBytes = 0;
    int answerLines = 0;
    while (true) {
        const qsizetype lf = buffer.indexOf('\n');
        // lf counts the bytes before LF, so a line with its CR may be maxLineLength + 1 bytes:
        // with 16384, 16385 bytes before LF pass and 16386 fail; a buffer without LF is rejected
        // at the same size, so an endless line cannot grow it without bound.
        if (lf > o.maxLineLength + 1 || (lf < 0 && buffer.size() > o.maxLineLength + 1))
            throw ExchangeFailed("Answer line longer than " + std::to_string(o.maxLineLength) +
                                 " characters");
        if (lf >= 0) {
            QByteArray line = buffer.left(lf);
            buffer.remove(0, lf + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            // The closing dot is checked before the counters, so it counts against neither limit.
            if (line == ".")
                return;
            // Each line counts with its line end: "OK\r\n" adds 4.
            answerBytes += lf + 1;
            if (++answerLines > o.maxAnswerLines)
                throw ExchangeFailed("Answer longer than " + std::to_string(o.maxAnswerLines) +
                                     " lines");
            if (answerBytes > o.maxAnswerBytes)
                throw ExchangeFailed("Answer longer than " + std::to_string(o.maxAnswerBytes) +
                                     " bytes");
            // Undoes dot-stuffing: ".." arrives as "." and "..x" as ".x".
            if (line.startsWith(".."))
                line.remove(0, 1);
            // The payment server speaks single-byte text.
            onLine(QString::fromLatin1(line));
            continue;
        }
        // Reading happens only when no whole line is buffered, so received lines are delivered
        // first; the time-out applies to each wait, not to the whole answer.
        if (!Wait(sock.fd(), POLLIN, o.answerTimeoutMs))
            throw ExchangeFailed("No answer from the payment server within " +
                                 std::to_string(o.answerTimeoutMs / 1000) + " s");
        const ssize_t n = ::recv(sock.fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, n);
        } else if (n == 0) {
            // End of stream before the dot line is a failure, even after some lines were
            // delivered.
            throw ExchangeFailed(
                "Connection closed by the payment server before the end of "
                "its answer");
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw ExchangeFailed("Reading from the payment server failed: " + SysMessage(errno));
        }
    }
}

}  // namespace kestrelon
