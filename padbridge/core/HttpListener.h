#pragma once

#include "padbridge/core/PeerAllowList.h"
#include "padbridge/core/ServerTls.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrelon {

// What a request carries for the handler. A form-encoded request (or one without a body)
// comes as its decoded entries in the order sent, query string first; any other body
// comes exactly as received.
struct RequestParameters {
    bool formEncoded = true;
    std::vector<QByteArray> entries;  // each "name=value" (or the bare piece), URL-decoded
    QByteArray raw;                   // the undecoded text, or the body as received
    std::string peer;                 // the client's address, for the log
};

RequestParameters DecodeRequestParameters(const std::string &target, const std::string &contentType,
                                          const std::string &body);
QByteArray UrlDecode(const QByteArray &text);

struct HttpReply {
    int status = 200;
    QByteArray body;
    const char *contentType = "text/xml; charset=utf-8";
};

// The HTTP listener: event-driven, it reads requests from every connection under limits
// and deadlines and carries them out one at a time, in the order they were complete. A slow
// or hostile client costs a connection slot, never a thread. Each activation binds afresh;
// deactivating never waits for a slow client: the old instance finishes its connections on
// its own threads.
class HttpListener {
public:
    using Handler = std::function<HttpReply(const RequestParameters &)>;
    // Builds the document sent with a refusal; the listener logs the refusal itself.
    using RefusalFn = std::function<HttpReply(int status, const QString &description)>;
    using LogFn = std::function<void(const QString &text)>;

    struct Limits {
        size_t maxBody = 1 << 20;
        size_t maxHeader = 8 << 10;    // request line and header fields together
        int keepAliveRequests = 100;   // per connection
        int idleSeconds = 5;           // for the first byte of each request
        int headerSeconds = 10;        // from the first byte to the end of the header
        int bodySeconds = 30;          // from the end of the header to the end of the body
        int writeSeconds = 30;         // for a whole reply
        int handshakeSeconds = 10;     // for a TLS handshake, from the connection's accept
        int maxConnectionsPerPeer = 16;
        int maxConnections = 512;
    };

    HttpListener(Handler handler, RefusalFn refusal, LogFn log, Limits limits);
    ~HttpListener();

    void SetBinding(const QString &address, int port);
    // Take effect at the next activation.
    void SetLimits(const Limits &limits);
    Limits GetLimits() const;
    // Who may connect; takes effect at once, for the connections accepted from then on. By
    // default everyone may.
    void SetAllowList(std::shared_ptr<const PeerAllowList> list);
    // Connections closed at accept because their peer is not on the allow-list, since start.
    uint64_t RefusedConnections() const;
    // HTTPS when the files are named, plain HTTP when not; takes effect at the next activation.
    void SetTls(const ServerTlsFiles &files);
    bool TlsEnabled() const;

    // Throws std::runtime_error naming the address when the port cannot be bound, or the
    // file when the TLS files cannot be used.
    void Activate();
    void Deactivate();
    bool Active() const;
    // The port the active instance listens on (the one the system chose for port 0); 0 when
    // inactive.
    int BoundPort() const;

    // Waits up to `ms` for every deactivated instance to finish its connections.
    bool WaitIdle(int ms) const;

    struct Instance;
    struct Gate;

private:
    Handler handler_;
    RefusalFn refusal_;
    LogFn log_;
    Limits limits_;
    ServerTlsFiles tls_;
    std::shared_ptr<Gate> gate_;
    QString address_ = QStringLiteral("0.0.0.0");
    int port_ = 80;
    std::shared_ptr<Instance> current_;
    mutable std::mutex mutex_;
    std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace kestrelon
