#pragma once

// A named IBM i system reached through its host servers: the server port mapper tells the
// port of each service, the sign-on server checks the user profile and password, and each
// service (data queues, remote command / program call) gets its own connection, signed on
// with the same profile. Connections are made when first needed and kept.

#include "hostlink/HostText.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrelon::hostlink {

struct SignOn {
    QString User;      // the user profile, as stored in the settings
    QString Password;  // plain text; never logged, never shown
};

struct HostOptions {
    uint16_t PortMapperPort = 449;
    int ConnectTimeoutMs = 10000;  // connecting to any service gives up after this
    int ReplyTimeoutMs = 60000;    // a reply that takes longer fails (a data-queue read waits)
    int Ccsid = 37;                // text of entries and parameters
    // The secure host servers ("as-signon-s" and so on), TLS 1.2 or later, the host's
    // certificate and name always checked; never the plain ones instead.
    bool Secure = false;
    QString CAFile;  // PEM certificates the host's must come from; empty: the system's store
};

// The host services a connection can be made to.
enum class Service { SignOn, DataQueue, RemoteCommand };

class Connection;
class HostTls;

class AS400System {
public:
    AS400System(QString name, SignOn signOn, HostOptions options = {});
    ~AS400System();
    AS400System(const AS400System &) = delete;
    AS400System &operator=(const AS400System &) = delete;

    const QString &Name() const { return name_; }
    const HostOptions &Options() const { return options_; }

    // Checks the profile and password with the sign-on server. Throws HostError, whose
    // text says the sign-on was refused when the host refused it.
    void Verify();

    // A new connection to the service, signed on (port from the port mapper). Throws
    // HostError. The caller owns it; one connection is used by one thread at a time.
    std::unique_ptr<Connection> Connect(Service service);

private:
    // Signs on over `connection` (the sign-on server's) and returns the password level.
    int SignOnExchange(Connection &connection);
    int PasswordLevel();
    struct Port {
        uint16_t Number = 0;
        std::string MapperError;  // why the shipped port is used: the port mapper was not reached
    };
    Port ServicePort(Service service);
    std::string Describe(Service service) const;
    std::shared_ptr<const HostTls> Tls();

    QString name_;
    SignOn signOn_;
    HostOptions options_;
    // Guards passwordLevel_ and tls_: connections are made from several threads.
    std::mutex mutex_;
    int passwordLevel_ = -1;  // as the sign-on server announced it; -1 before the first sign-on
    std::shared_ptr<const HostTls> tls_;  // loaded at the first secure connection
};

}  // namespace kestrelon::hostlink
