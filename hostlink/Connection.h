#pragma once

// One TCP connection to a host server, in the clear or inside TLS: whole data streams out and
// in, each step with its own deadline. AS400System::Connect hands it over with the service's
// start-up exchange done.

#include "hostlink/HostSystem.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct ssl_st;

namespace kestrelon::hostlink {

class HostTls;

class Connection {
public:
    // Connects to `host`:`port` within `connectTimeoutMs`. `what` names the peer in error
    // texts ("the data queue server of HOST"). With `tls`, the TLS handshake is part of the
    // connecting, and a certificate that is not trusted for `host` ends it before a byte of
    // data is sent. Throws HostError.
    Connection(const QString &host, uint16_t port, int connectTimeoutMs, std::string what,
               std::shared_ptr<const HostTls> tls = nullptr);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Throws HostError when the bytes cannot be handed over within the time.
    void Send(const QByteArray &bytes, int timeoutMs);
    // Exactly `count` bytes. A negative time-out waits as long as it takes, without using the
    // processor, until the bytes arrive, the peer closes or Abort is called.
    QByteArray Receive(int count, int timeoutMs);
    // One whole data stream, its length taken from its first four bytes; time-out as Receive.
    QByteArray ReceiveStream(int timeoutMs);
    // Send, then ReceiveStream, both within `timeoutMs` each.
    QByteArray Exchange(const QByteArray &request, int timeoutMs);

    // From any thread: makes a wait in progress, and every later one, end with HostError. The
    // socket is shut down, not closed, so no other thread can be handed its number meanwhile;
    // the TLS state is left to the thread that uses it.
    void Abort();
    bool Aborted() const { return aborted_; }

    Service Kind = Service::SignOn;
    int ServerCcsid = 0;       // the server job's CCSID, when its start-up tells it
    int DataStreamLevel = 0;   // the server's data stream level, likewise
    int ReplyTimeoutMs = 60000;

private:
    [[noreturn]] void Fail(const std::string &step, int err = 0) const;
    bool WaitFor(short events, int timeoutMs) const;
    void Handshake(const std::string &host, const std::string &where, int timeoutMs);
    [[noreturn]] void FailHandshake(int sslError, int err, const std::string &where);
    // Bytes moved; 0 when the peer ended the connection (reads only); -1 with `events` set to
    // what to wait for (0: try again at once).
    long ReadSome(char *buffer, size_t size, short &events);
    long WriteSome(const char *bytes, size_t size, short &events);
    std::string TlsFailure(int sslError, int err);

    int fd_ = -1;
    std::string what_;
    std::shared_ptr<const HostTls> tls_;
    ssl_st *ssl_ = nullptr;
    std::atomic<bool> aborted_{false};
};

}  // namespace kestrelon::hostlink
