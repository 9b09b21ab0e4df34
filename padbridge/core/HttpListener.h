#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrelon {

// What a request carries for the handler. A form-encoded request (or one without a body)
// comes as its decoded entries in the order sent, query string first; any other body
// comes exactly as received.
struct RequestParameters {
    bool formEncoded = true;
    std::vector<QByteArray> entries;  // each "name=value" (or the bare piece), URL-decoded
    QByteArray raw;                   // the undecoded text, or the body as received
};

RequestParameters DecodeRequestParameters(const std::string &target, const std::string &contentType,
                                          const std::string &body);
QByteArray UrlDecode(const QByteArray &text);

struct HttpReply {
    int status = 200;
    QByteArray body;
    const char *contentType = "text/xml; charset=utf-8";
};

// The HTTP listener. Each activation binds a fresh server; deactivating it never waits for
// a slow client: the old server finishes its connections on its own threads.
class HttpListener {
public:
    using Handler = std::function<HttpReply(const RequestParameters &)>;
    using RefusalFn = std::function<HttpReply(int status, const QString &description)>;

    struct Limits {
        size_t maxBody = 1 << 20;
        int threads = 16;             // connections served at once
        int keepAliveRequests = 100;  // per connection
        int idleSeconds = 5;          // keep-alive idle time and per-read time-out
    };

    HttpListener(Handler handler, RefusalFn refusal, Limits limits);
    ~HttpListener();

    void SetBinding(const QString &address, int port);
    // Throws std::runtime_error naming the address when the port cannot be bound.
    void Activate();
    void Deactivate();
    bool Active() const;

    // Waits up to `ms` for every deactivated server to finish its connections.
    bool WaitIdle(int ms) const;

private:
    struct Instance;
    Handler handler_;
    RefusalFn refusal_;
    Limits limits_;
    QString address_ = QStringLiteral("0.0.0.0");
    int port_ = 80;
    std::shared_ptr<Instance> current_;
    mutable std::mutex mutex_;
    std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace kestrelon
