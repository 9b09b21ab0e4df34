#pragma once

// One TCP connection to a host server: whole data streams out and in, each step with its own
// deadline. AS400System::Connect hands it over with the service's start-up exchange done.

#include "hostlink/HostSystem.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>

namespace kestrelon::hostlink {

class Connection {
public:
    // Connects to `host`:`port` within `connectTimeoutMs`. `what` names the peer in error
    // texts ("the data queue server of HOST"). Throws HostError.
    Connection(const QString &host, uint16_t port, int connectTimeoutMs, std::string what);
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
    // socket is shut down, not closed, so no other thread can be handed its number meanwhile.
    void Abort();
    bool Aborted() const { return aborted_; }

    Service Kind = Service::SignOn;
    int ServerCcsid = 0;       // the server job's CCSID, when its start-up tells it
    int DataStreamLevel = 0;   // the server's data stream level, likewise
    int ReplyTimeoutMs = 60000;

private:
    [[noreturn]] void Fail(const std::string &step, int err = 0) const;
    bool WaitFor(short events, int timeoutMs) const;

    int fd_ = -1;
    std::string what_;
    std::atomic<bool> aborted_{false};
};

}  // namespace kestrelon::hostlink
