/*
 * Makes signed-on connections to the services of one host. Connect first takes the shared TLS
 * context (secure hosts only). It then asks the port mapper for the service's port, falling back
 * to the shipped port when the mapper cannot be reached, and opens the connection. The sign-on
 * server is signed on through SignOnExchange, which yields the password level. Every other service
 * goes through a seed exchange and start-server request at that level, then its own attribute
 * exchange. passwordLevel_ and tls_ are shared between threads under mutex_, and a first Connect
 * to another service signs on through Verify to learn the level.
 */
#include "hostlink/HostSystem.h"

#include "hostlink/Connection.h"
#include "hostlink/HostStreams.h"
#include "hostlink/HostTls.h"

#include <openssl/rand.h>

#include <cstdio>

namespace kestrelon::hostlink {

namespace {

// RAND_bytes returns 1 on success; any other result throws HostError, so no sign-on goes ahead
// with an unfilled client seed.
QByteArray RandomSeed() {
    QByteArray seed(8, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(seed.data()), 8) != 1)
        throw HostError("No random numbers for the sign-on seed");
    return seed;
}

// Formats a 32-bit return code for error texts as eight uppercase hex digits, e.g. 131073 becomes
// 0x00020001.
std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Same for 16-bit codes: 5 becomes 0x0005, 0x0100 stays 0x0100.
std::string Hex4(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

}  // namespace

AS400System::AS400System(QString name, SignOn signOn, HostOptions options)
    : name_(std::move(name)), signOn_(std::move(signOn)), options_(options) {}

AS400System::~AS400System() = default;

// Names the service in error texts, e.g. "the secure data queue server of SYSA" when Secure is
// set.
std::string AS400System::Describe(Service service) const {
    const std::string system = name_.toStdString();
    const char *secure = options_.Secure ? "secure " : "";
    switch (service) {
    case Service::SignOn:
        return std::string("the ") + secure + "sign-on server of " + system;
    case Service::DataQueue:
        return std::string("the ") + secure + "data queue server of " + system;
    case Service::RemoteCommand:
        return std::string("the ") + secure + "remote command server of " + system;
    }
    // Reached only for a Service value outside the three enumerators; the bare system name is
    // returned then.
    return system;
}

// Number holds the port to use; MapperError is empty when the mapper answered and holds the
// connect failure when the shipped default was chosen, so Connect can explain a later failure on
// that port.
AS400System::Port AS400System::ServicePort(Service service) {
    const QByteArray name = PortMapperRequest(service, options_.Secure);
    std::unique_ptr<Connection> mapper;
    try {
        mapper = std::make_unique<Connection>(name_, options_.PortMapperPort,
                                              options_.ConnectTimeoutMs,
                                              "the port mapper of " + name_.toStdString());
    } catch (const HostError &e) {
        // A host whose port mapper is not reachable (a firewall that lets only the servers
        // through) may still have its servers on the ports IBM ships them on.
        return {DefaultServicePort(service, options_.Secure), e.what()};
    }
    // The send is outside the try, so a send failure propagates without the request name and host
    // appended; only failures of the 5-byte receive or the parse get that context.
    mapper->Send(name, options_.ReplyTimeoutMs);
    try {
        return {ParsePortMapperReply(mapper->Receive(5, options_.ReplyTimeoutMs)), {}};
    } catch (const HostError &e) {
        throw HostError(std::string(e.what()) + " (" + name.toStdString() + " on " +
                        name_.toStdString() + ")");
    }
}

// Plain hosts get null without taking the lock. The context is built once under mutex_ and shared;
// a constructor that throws leaves tls_ empty, so the next secure Connect tries again.
std::shared_ptr<const HostTls> AS400System::Tls() {
    if (!options_.Secure)
        return nullptr;
    std::lock_guard lock(mutex_);
    if (!tls_)
        tls_ = std::make_shared<const HostTls>(options_.CAFile);
    return tls_;
}

// Two exchanges on the sign-on connection: the attributes request sends the client seed and
// returns the server seed, return code and password level; the sign-on info request then sends the
// substitute made from both seeds at that level.
int AS400System::SignOnExchange(Connection &c) {
    const QByteArray clientSeed = RandomSeed();
    const SignOnAttributes a = ParseSignOnAttributesReply(
        c.Exchange(SignOnAttributesRequest(clientSeed), options_.ReplyTimeoutMs));
    if (a.ReturnCode != 0)
        throw HostError("The sign-on server of " + name_.toStdString() +
                        " did not start the sign-on (return code " + Hex8(a.ReturnCode) + ")");
    // A server that announces no level predates the SHA-1 substitute.
    const int level = a.PasswordLevel < 0 ? 0 : a.PasswordLevel;
    const QByteArray substitute =
        PasswordSubstitute(signOn_.User, signOn_.Password, level, clientSeed, a.ServerSeed);
    const uint32_t rc = ParseSignOnInfoReply(c.Exchange(
        SignOnInfoRequest(UserIdBytes(signOn_.User, 0), substitute, a.ServerLevel),
        options_.ReplyTimeoutMs));
    if (rc != 0)
        throw HostError("The host " + name_.toStdString() + " refused the sign-on of user " +
                        signOn_.User.trimmed().toUpper().toStdString() + ": " +
                        SignOnReturnCodeText(rc).toStdString() + " (return code " + Hex8(rc) + ")");
    // The clamped level is returned (a negative announcement becomes 0), and Connect stores it in
    // passwordLevel_.
    return level;
}

// The lock is dropped before Verify because Verify reaches Connect, which locks mutex_ in Tls and
// when storing the level; std::mutex is not recursive. Two threads may both sign on the first
// time, and each stores the level it got.
int AS400System::PasswordLevel() {
    {
        std::lock_guard lock(mutex_);
        if (passwordLevel_ >= 0)
            return passwordLevel_;
    }
    Verify();
    std::lock_guard lock(mutex_);
    return passwordLevel_;
}

void AS400System::Verify() {
    // The returned connection is dropped right away; only the stored password level, or the
    // HostError thrown, remains.
    Connect(Service::SignOn);
}

std::unique_ptr<Connection> AS400System::Connect(Service service) {
    const std::string what = Describe(service);
    const std::shared_ptr<const HostTls> tls = Tls();
    const Port port = ServicePort(service);
    std::unique_ptr<Connection> c;
    try {
        c = std::make_unique<Connection>(name_, port.Number, options_.ConnectTimeoutMs, what, tls);
    } catch (const HostError &e) {
        // When the mapper answered, the connect error is rethrown unchanged; otherwise the text
        // adds that the shipped port was tried and why the mapper was not reached.
        if (port.MapperError.empty())
            throw;
        throw HostError(std::string(e.what()) + " (the port IBM ships it on; " +
                        port.MapperError + ")");
    }
    c->Kind = service;
    c->ReplyTimeoutMs = options_.ReplyTimeoutMs;
    const int timeout = options_.ReplyTimeoutMs;

    // The sign-on server needs no seed exchange of its own; its sign-on also refreshes
    // passwordLevel_ for later connections.
    if (service == Service::SignOn) {
        const int level = SignOnExchange(*c);
        std::lock_guard lock(mutex_);
        passwordLevel_ = level;
        return c;
    }

    // The other servers take a substitute made with their own seeds, at the level the
    // sign-on server announced.
    const int level = PasswordLevel();
    // PasswordLevel may open and close a sign-on connection first, so the first data-queue or
    // command connection costs an extra sign-on.
    const uint16_t id = ServerId(service);
    const QByteArray clientSeed = RandomSeed();
    const SeedsReply seeds =
        ParseExchangeSeedsReply(c->Exchange(ExchangeSeedsRequest(id, clientSeed), timeout));
    if (seeds.ReturnCode != 0)
        throw HostError(what + " did not start (return code " + Hex8(seeds.ReturnCode) + ")");
    const QByteArray substitute =
        PasswordSubstitute(signOn_.User, signOn_.Password, level, clientSeed, seeds.ServerSeed);
    const uint32_t rc = ParseStartServerReply(
        c->Exchange(StartServerRequest(id, UserIdBytes(signOn_.User, 0), substitute), timeout));
    if (rc != 0)
        throw HostError("The host " + name_.toStdString() + " refused the sign-on of user " +
                        signOn_.User.trimmed().toUpper().toStdString() + " to " + what + ": " +
                        SignOnReturnCodeText(rc).toStdString() + " (return code " + Hex8(rc) + ")");

    // Success is judged by the reply id alone; the return code only goes into the message.
    if (service == Service::DataQueue) {
        const DqReply r = ParseDqReply(c->Exchange(DqExchangeAttributesRequest(), timeout));
        if (r.ReplyId != kDqReplyAttributes)
            throw HostError(what + " refused its attributes (return code " + Hex4(r.ReturnCode) + ")");
    } else {
        // Return codes 0, 0x0100 and 0x0104 to 0x0108 count as success; any other throws with
        // RcReturnCodeText's wording.
        const RcAttributes a =
            ParseRcExchangeAttributesReply(c->Exchange(RcExchangeAttributesRequest(options_.Ccsid), timeout));
        // 0x0100 (limited user) and 0x0104-0x0108 (language choices) are warnings only.
        const bool ok = a.ReturnCode == 0 || a.ReturnCode == 0x0100 ||
                        (a.ReturnCode >= 0x0104 && a.ReturnCode <= 0x0108);
        if (!ok)
            throw HostError(what + " refused its attributes: " +
                            RcReturnCodeText(a.ReturnCode).toStdString());
        // The server's CCSID and data stream level stay on the connection for the requests that
        // follow on it.
        c->ServerCcsid = a.Ccsid;
        c->DataStreamLevel = a.DataStreamLevel;
    }
    return c;
}

}  // namespace kestrelon::hostlink
