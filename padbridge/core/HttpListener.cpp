#include "padbridge/core/HttpListener.h"

#include <QList>

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kestrelon {

QByteArray UrlDecode(const QByteArray &text) {
    QByteArray out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

RequestParameters DecodeRequestParameters(const std::string &target, const std::string &contentType,
                                          const std::string &body) {
    RequestParameters p;
    std::string media = contentType.substr(0, contentType.find(';'));
    for (char &c : media)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    while (!media.empty() && media.back() == ' ')
        media.pop_back();

    if (!body.empty() && media != "application/x-www-form-urlencoded") {
        p.formEncoded = false;
        p.raw = QByteArray(body.data(), qsizetype(body.size()));
        return p;
    }

    QByteArray query;
    const size_t q = target.find('?');
    if (q != std::string::npos) {
        size_t end = target.find('#', q + 1);
        if (end == std::string::npos)
            end = target.size();
        query = QByteArray(target.data() + q + 1, qsizetype(end - q - 1));
    }
    const QByteArray form(body.data(), qsizetype(body.size()));
    for (const QByteArray *part : std::array<const QByteArray *, 2>{&query, &form}) {
        for (const QByteArray &piece : part->split('&')) {
            if (!piece.isEmpty())
                p.entries.push_back(UrlDecode(piece));
        }
    }
    if (!query.isEmpty() && !form.isEmpty())
        p.raw = query + '&' + form;
    else
        p.raw = query.isEmpty() ? form : query;
    return p;
}

struct HttpListener::Instance {
    httplib::Server server;
    std::atomic<bool> done{false};
};

HttpListener::HttpListener(Handler handler, RefusalFn refusal, Limits limits)
    : handler_(std::move(handler)),
      refusal_(std::move(refusal)),
      limits_(limits),
      running_(std::make_shared<std::atomic<int>>(0)) {}

HttpListener::~HttpListener() {
    Deactivate();
    WaitIdle(2000);
}

void HttpListener::SetBinding(const QString &address, int port) {
    std::lock_guard lock(mutex_);
    address_ = address;
    port_ = port;
}

bool HttpListener::Active() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
}

void HttpListener::Activate() {
    std::lock_guard lock(mutex_);
    if (current_)
        return;
    auto inst = std::make_shared<Instance>();
    httplib::Server &svr = inst->server;
    const int threads = limits_.threads;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    svr.set_payload_max_length(limits_.maxBody);
    // The library writes headers and body separately; without this every reply waits for the
    // client's delayed acknowledgement (about 40 ms).
    svr.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second program bind
    // the same port and silently take half of the host's requests.
    svr.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.set_keep_alive_max_count(size_t(limits_.keepAliveRequests));
    svr.set_keep_alive_timeout(limits_.idleSeconds);
    svr.set_read_timeout(limits_.idleSeconds, 0);
    svr.set_write_timeout(limits_.idleSeconds, 0);

    auto send = [](httplib::Response &res, const HttpReply &reply) {
        res.status = reply.status;
        res.set_content(reply.body.constData(), size_t(reply.body.size()), reply.contentType);
    };
    auto handle = [this, send](const httplib::Request &req, httplib::Response &res) {
        // The library reads a body only for the methods that carry one (DELETE only with a
        // length); what another method sent along would be lost, so it is refused instead of
        // answered without it.
        const std::string &m = req.method;
        const bool bodyMethod = m == "POST" || m == "PUT" || m == "PATCH";
        const bool lengthRead = bodyMethod || m == "DELETE";
        const bool bodyUnread =
            req.body.empty() &&
            ((!lengthRead && std::atoll(req.get_header_value("Content-Length").c_str()) > 0) ||
             (!bodyMethod && req.has_header("Transfer-Encoding")));
        if (bodyUnread) {
            send(res, refusal_(400, QStringLiteral("A request document must be sent with POST")));
            res.set_header("Connection", "close");
            return;
        }
        send(res, handler_(DecodeRequestParameters(req.target, req.get_header_value("Content-Type"),
                                                   req.body)));
    };
    // Every method and path reaches the same handler.
    const char *any = R"(.*)";
    svr.Get(any, handle);
    svr.Post(any, handle);
    svr.Put(any, handle);
    svr.Delete(any, handle);
    svr.Patch(any, handle);
    svr.Options(any, handle);

    svr.set_error_handler([this, send](const httplib::Request &, httplib::Response &res) {
        if (res.status == 413)
            send(res,
                 refusal_(413,
                          QStringLiteral("Request is larger than %1 bytes").arg(limits_.maxBody)));
    });
    svr.set_exception_handler(
        [this, send](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
            QString what = QStringLiteral("Request could not be handled");
            try {
                if (ep)
                    std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                what = QString::fromUtf8(e.what());
            } catch (...) {
            }
            send(res, refusal_(500, what));
        });

    const std::string host = address_.toStdString();
    if (!svr.bind_to_port(host, port_)) {
        throw std::runtime_error("Cannot listen on " + host + ":" + std::to_string(port_) + ": " +
                                 std::strerror(errno));
    }
    running_->fetch_add(1);
    // The thread owns its instance until the last connection is finished, so a deactivated
    // server is never waited for.
    std::thread([inst, running = running_]() mutable {
        inst->server.listen_after_bind();
        inst->done = true;
        inst.reset();
        running->fetch_sub(1);
    }).detach();
    // Return only once the server accepts, so a client connecting right after start-up is
    // never refused.
    while (!svr.is_running() && !inst->done)
        std::this_thread::yield();
    current_ = std::move(inst);
}

void HttpListener::Deactivate() {
    std::shared_ptr<Instance> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(current_);
    }
    if (old)
        old->server.stop();
}

bool HttpListener::WaitIdle(int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running_->load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kestrelon
