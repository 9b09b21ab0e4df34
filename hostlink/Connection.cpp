/*
 * Opens a non-blocking TCP socket to the first resolved address that accepts within the connect
 * time-out and, with a HostTls, runs a TLS handshake that checks the certificate against the host
 * name or address. ReadSome and WriteSome each make one attempt, either on the plain socket or
 * through OpenSSL, and report what to poll for when they cannot go on. Send, Receive and
 * ReceiveStream loop over those attempts and WaitFor against one deadline per call. Abort sets a
 * flag and shuts the socket down, which wakes a waiting poll. Every loop then ends in Fail, whose
 * message says the program closed the connection.
 */
#include "hostlink/Connection.h"

#include "hostlink/HostStreams.h"
#include "hostlink/HostTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrelon::hostlink {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never negative; -1 stays "no deadline".
int Remaining(int timeoutMs, Clock::time_point deadline) {
    // A negative time-out means no deadline, and poll takes the -1 returned here as "wait without
    // end".
    if (timeoutMs < 0)
        return -1;
    // Rounding up means that 0.4 ms left becomes 1 ms, not 0. A poll of 0 would report a time-out
    // before the deadline has actually passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Once the deadline has passed, 0 makes poll return at once, and its 0 result is then reported
    // as a time-out.
    return left > 0 ? int(left) : 0;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the host has gone; a
// library must not end the program for that, so the signal is held back during the call and
// one the call caused is taken away again.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // The guard notes whether SIGPIPE was already pending before the call. This lets the
        // destructor remove only a signal that the call itself raised.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        const int saved = errno;
        sigset_t pending;
        sigpending(&pending);
        // A zero sigtimedwait takes the pending SIGPIPE off the thread without blocking. Once the
        // old mask is restored, that signal is therefore never delivered.
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        // The old mask comes back, so a SIGPIPE that was pending before the guard stays pending
        // and is handled as it would have been.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

// Whole seconds print as seconds: 30000 gives "30 s", and 1500 gives "1500 ms".
std::string Seconds(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Connection::Connection(const QString &host, uint16_t port, int connectTimeoutMs, std::string what,
                       std::shared_ptr<const HostTls> tls)
    : what_(std::move(what)), tls_(std::move(tls)) {
    addrinfo hints{};
    // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const std::string h = host.trimmed().toStdString();
    const std::string p = std::to_string(port);
    const int gai = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
    if (gai != 0)
        throw HostError("Cannot find the host \"" + h + "\" (" + what_ + "): " + ::gai_strerror(gai));
    std::string lastError = "no address";
    // Addresses are tried in the resolver's order until one connects. Only the last failure is
    // kept for the message.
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
                    // Each address gets the full connect time-out. A time-out on one address
                    // throws at once instead of trying the next one.
                    r = ::poll(&pfd, 1, connectTimeoutMs < 0 ? -1 : connectTimeoutMs);
                } while (r < 0 && errno == EINTR);
                if (r == 0) {
                    ::close(fd);
                    ::freeaddrinfo(list);
                    throw HostError("Connecting to " + what_ + " at " + h + ":" + p +
                                    " timed out after " + Seconds(connectTimeoutMs));
                }
                // When poll reports the socket writable, SO_ERROR holds the outcome of the
                // connect, with 0 meaning success.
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
    // TCP_NODELAY sends small requests at once instead of holding them back to coalesce with later
    // bytes.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls_) {
        // A destructor does not run when a constructor throws. So the SSL object and the socket
        // are freed here before the error is passed on.
        try {
            Handshake(h, h + ":" + p, connectTimeoutMs);
        } catch (...) {
            if (ssl_)
                SSL_free(ssl_);
            ::close(fd_);
            throw;
        }
    }
}

Connection::~Connection() {
    if (ssl_)
        SSL_free(ssl_);
    if (fd_ >= 0)
        ::close(fd_);
}

void Connection::Handshake(const std::string &host, const std::string &where, int timeoutMs) {
    ssl_ = SSL_new(tls_->Native());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
        throw HostError("TLS cannot be set up for " + what_ + ": " + TakeTlsErrors());
    // The name the certificate must be made out to: an address is checked against the
    // certificate's IP entries, a name against its DNS entries (and sent as SNI).
    const std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']'
                                 ? host.substr(1, host.size() - 2)
                                 : host;
    unsigned char address[16];
    const bool isAddress = ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
                           ::inet_pton(AF_INET6, name.c_str(), address) == 1;
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
    // Addresses are matched against IP entries and are not sent as SNI. Names get both the DNS
    // check and SNI, and either call failing is reported.
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1 &&
                                       SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1;
    if (!named)
        throw HostError("TLS cannot be set up for " + what_ + ": the name " + name +
                        " cannot be checked (" + TakeTlsErrors() + ")");
    // A negative time-out still gives a deadline of now, but Remaining ignores it and returns -1.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    while (true) {
        // This check lets Abort from another thread end a handshake between its rounds.
        if (aborted_)
            Fail("");
        int r, e, err;
        {
            const NoSigpipe guard;
            // The error queue and errno are cleared first, so SSL_get_error and the saved errno
            // describe only this call.
            ERR_clear_error();
            errno = 0;
            r = SSL_connect(ssl_);
            e = SSL_get_error(ssl_, r);
            err = errno;
        }
        if (r == 1)
            return;
        short events = 0;
        if (e == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else if (!(e == SSL_ERROR_SYSCALL && err == EINTR))
            FailHandshake(e, err, where);
        if (events && !WaitFor(events, Remaining(timeoutMs, deadline)))
            Fail("The TLS handshake with " + what_ + " at " + where + " timed out after " +
                 Seconds(timeoutMs));
    }
}

void Connection::FailHandshake(int sslError, int err, const std::string &where) {
    if (aborted_)
        Fail("");
    // A failed certificate check explains the failure better than the queued errors. TakeTlsErrors
    // still runs so the queue is left empty.
    const long verify = SSL_get_verify_result(ssl_);
    const std::string errors = TakeTlsErrors();
    if (verify != X509_V_OK) {
        // Nothing but the handshake has crossed: the sign-on and the entries never leave.
        std::string text = "The certificate of " + what_ + " at " + where + " is not trusted: ";
        // `where` is "host:port", and rfind strips only the port, so "[::1]:9471" is shown as
        // "[::1]".
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            text += "it is not made out to " + where.substr(0, where.rfind(':'));
        else
            text += X509_verify_cert_error_string(verify);
        // These results mean the chain did not end in a known CA, so the message names where the
        // trusted CAs come from.
        if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
            verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
            verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
            verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
            text += " (its CA is not in " + tls_->TrustedCAs() + ")";
        throw HostError(text);
    }
    std::string why = errors;
    if (why.empty() && sslError == SSL_ERROR_SYSCALL && err != 0)
        why = std::strerror(err);
    // With no queued error and no errno, the peer closed during the handshake.
    if (why.empty())
        why = "the server ended the connection";
    // A server in the clear ends the connection or answers with bytes that are no TLS record;
    // either way nothing is sent in the clear instead.
    throw HostError("The TLS handshake with " + what_ + " at " + where + " failed: " + why +
                    " (is it a secure server?)");
}

void Connection::Abort() {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

// Queued OpenSSL errors come first, then the errno of a failed system call, then a generic text.
std::string Connection::TlsFailure(int sslError, int err) {
    const std::string errors = TakeTlsErrors();
    if (!errors.empty())
        return errors;
    if (sslError == SSL_ERROR_SYSCALL && err != 0)
        return std::strerror(err);
    return "TLS error";
}

long Connection::ReadSome(char *buffer, size_t size, short &events) {
    events = 0;
    if (!ssl_) {
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0)
            return long(n);
        // A would-block result asks the caller to poll for input. EINTR returns -1 with events at
        // 0, so the caller tries again at once.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            events = POLLIN;
        else if (errno != EINTR)
            Fail("Reading from " + what_ + " failed", errno);
        return -1;
    }
    int n, e, err;
    {
        const NoSigpipe guard;
        ERR_clear_error();
        errno = 0;
        // SSL_read takes an int, so a larger buffer is capped at 1 GiB per call.
        n = SSL_read(ssl_, buffer, int(std::min<size_t>(size, 1 << 30)));
        e = SSL_get_error(ssl_, n);
        err = errno;
    }
    if (n > 0)
        return n;
    switch (e) {
    case SSL_ERROR_WANT_READ:
        events = POLLIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        return -1;
    // The peer sent close_notify, which is reported like a plain close.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (err == EINTR)
            return -1;
        // A system-call error with neither errno nor a queued error means the peer closed the
        // socket without close_notify. This is also taken as an orderly end.
        if (err == 0 && ERR_peek_error() == 0)
            return 0;
        break;
    default:
        break;
    }
    Fail("Reading from " + what_ + " failed: " + TlsFailure(e, err));
}

long Connection::WriteSome(const char *bytes, size_t size, short &events) {
    events = 0;
    if (!ssl_) {
        // MSG_NOSIGNAL keeps a plain send from raising SIGPIPE, so this path needs no NoSigpipe
        // guard.
        const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (n >= 0)
            return long(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            events = POLLOUT;
        else if (errno != EINTR)
            Fail("Sending to " + what_ + " failed", errno);
        return -1;
    }
    int n, e, err;
    {
        const NoSigpipe guard;
        ERR_clear_error();
        errno = 0;
        n = SSL_write(ssl_, bytes, int(std::min<size_t>(size, 1 << 30)));
        e = SSL_get_error(ssl_, n);
        err = errno;
    }
    if (n > 0)
        return n;
    switch (e) {
    // TLS may need to read from the peer before the write can go on.
    case SSL_ERROR_WANT_READ:
        events = POLLIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (err == EINTR)
            return -1;
        break;
    default:
        break;
    }
    Fail("Sending to " + what_ + " failed: " + TlsFailure(e, err));
}

void Connection::Fail(const std::string &step, int err) const {
    if (aborted_)
        throw HostError("The connection to " + what_ + " was closed by this program");
    throw HostError(step + (err ? std::string(": ") + std::strerror(err) : std::string()));
}

bool Connection::WaitFor(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    while (true) {
        // An interrupted poll is retried with the same time-out, not the time still left. A
        // positive result also covers hang-up and error, which the next read or write then
        // reports.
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
    // One deadline covers the whole request, however many partial writes it takes.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        if (aborted_)
            Fail("");
        short events = 0;
        // After a WANT result nothing counts as sent, so the retry passes the same bytes from the
        // same offset.
        const long n = WriteSome(bytes.constData() + sent, size_t(bytes.size() - sent), events);
        if (n > 0)
            sent += n;
        else if (events && !WaitFor(events, Remaining(timeoutMs, deadline)))
            Fail(what_ + " does not take the request within " + Seconds(timeoutMs));
    }
}

QByteArray Connection::Receive(int count, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    QByteArray out;
    out.reserve(count);
    char chunk[8192];
    // Each read asks for at most 8 KiB and never more than is still missing. A stream of 20000
    // bytes therefore arrives as 8192, 8192 and 3616, and the bytes of the next stream stay
    // unread.
    while (out.size() < count) {
        if (aborted_)
            Fail("");
        const size_t want = std::min<size_t>(sizeof chunk, size_t(count - out.size()));
        short events = 0;
        const long n = ReadSome(chunk, want, events);
        if (n > 0)
            out.append(chunk, qsizetype(n));
        else if (n == 0)
            Fail(what_ + " closed the connection");
        else if (events && !WaitFor(events, Remaining(timeoutMs, deadline)))
            Fail("No reply from " + what_ + " within " + Seconds(timeoutMs));
    }
    return out;
}

QByteArray Connection::ReceiveStream(int timeoutMs) {
    QByteArray stream = Receive(4, timeoutMs);
    const auto *b = reinterpret_cast<const unsigned char *>(stream.constData());
    // The length is big-endian and counts its own four bytes: 00 00 00 28 gives 40, so 36 more
    // bytes are read.
    const uint32_t length = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    // An impossible length is refused before any buffer is sized from it.
    if (length < 20 || length > uint32_t(kMaxStreamLength))
        Fail(what_ + " sent a data stream of length " + std::to_string(length));
    // The rest of a stream follows its length at once: only the wait for it may be unbounded.
    stream += Receive(int(length) - 4, timeoutMs < 0 ? ReplyTimeoutMs : timeoutMs);
    return stream;
}

QByteArray Connection::Exchange(const QByteArray &request, int timeoutMs) {
    // Each step has its own deadline, so the whole exchange may take up to twice `timeoutMs`.
    Send(request, timeoutMs);
    return ReceiveStream(timeoutMs);
}

}  // namespace kestrelon::hostlink
