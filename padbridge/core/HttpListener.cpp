#include "padbridge/core/HttpListener.h"

#include "padbridge/core/HttpRequestReader.h"

#include <QList>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Lines about misbehaving peers: the first in each minute is written, the rest are counted
// into it, so a flood of connections cannot flood the log.
class PeerLogThrottle {
public:
    // The number of lines held back since the last one written, or nothing when this one
    // is held back too.
    std::optional<int> Admit(const std::string &key, SteadyClock::time_point now) {
        if (entries_.size() > 4096) {
            for (auto it = entries_.begin(); it != entries_.end();)
                it = now - it->second.last >= kPeriod ? entries_.erase(it) : std::next(it);
        }
        auto [it, fresh] = entries_.try_emplace(key, Entry{now, 0});
        if (fresh)
            return 0;
        if (now - it->second.last < kPeriod) {
            ++it->second.held;
            return std::nullopt;
        }
        const int held = it->second.held;
        it->second = Entry{now, 0};
        return held;
    }

private:
    static constexpr auto kPeriod = std::chrono::minutes(1);
    struct Entry {
        SteadyClock::time_point last;
        int held;
    };
    std::unordered_map<std::string, Entry> entries_;
};

QString HeldBack(int held) {
    return held > 0 ? QStringLiteral(" (%1 more since the last report)").arg(held) : QString();
}

class Connection;

}  // namespace

// What every instance of one listener shares and the owner may change while they run.
struct HttpListener::Gate {
    mutable std::mutex mutex;
    std::shared_ptr<const PeerAllowList> allow =
        std::make_shared<const PeerAllowList>(PeerAllowList::Everyone());
    std::atomic<uint64_t> refused{0};

    bool Allows(const PeerAddress &peer) const {
        std::lock_guard lock(mutex);
        return allow->Allows(peer);
    }
};

struct HttpListener::Instance {
    Instance(const HttpListener &owner, std::shared_ptr<asio::ssl::context> tlsContext)
        : handler(owner.handler_),
          refusal(owner.refusal_),
          log(owner.log_),
          limits(owner.limits_),
          gate(owner.gate_),
          tls(std::move(tlsContext)) {}

    const Handler handler;
    const RefusalFn refusal;
    const LogFn log;
    const Limits limits;
    const std::shared_ptr<Gate> gate;
    const std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
    int port = 0;

    // Two threads run the I/O, all of it in one strand, so the connections' logic never
    // runs twice at once. A request is carried out outside the strand by whichever of the
    // two took it in: a client waits for no thread to wake, and while one request waits on
    // the payment server the other thread goes on reading and answering.
    asio::io_context io{2};
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    // One clock for every connection's deadline: setting a deadline is then a plain store,
    // with no timer to arm and cancel for each request.
    asio::steady_timer sweep{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        asio::make_work_guard(io)};

    // The I/O thread's own: connections and their counts.
    std::unordered_set<Connection *> connections;
    std::unordered_map<std::string, int> perPeer;
    PeerLogThrottle throttle;
    std::atomic<bool> stopping{false};
    // Where lingering connections drop what they still receive.
    std::array<char, 64 << 10> readBuffer;

    // Complete requests in the order they were complete, carried out one at a time.
    struct Job {
        std::shared_ptr<Connection> connection;
        HttpRequest request;
    };
    std::mutex jobsMutex;
    std::deque<Job> jobs;
    bool jobsRunning = false;

    void Accept();
    void Sweep();
    void Admit(tcp::socket socket);
    void Release(Connection *c, const std::string &peer);
    void Stop();
    void Enqueue(Job job);
    void RunJobs();

    void Log(const QString &text) {
        try {
            if (log)
                log(text);
        } catch (...) {
            // a full disk must not take the listener down
        }
    }
    void LogThrottled(const std::string &key, const QString &text) {
        if (const std::optional<int> held = throttle.Admit(key, SteadyClock::now()))
            Log(text + HeldBack(*held));
    }
};

namespace {

// What the instance needs of a connection, whatever carries its bytes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    virtual void Start() = 0;
    // The listener is going away: a connection waiting for its next request ends now;
    // one in the middle of a request is still answered, then closed.
    virtual void OnStop() = 0;
    virtual void CheckDeadline(SteadyClock::time_point now) = 0;
    // Outside the strand, where the request was carried out. `self` is this connection: the
    // job's reference goes along, so a connection always ends in the strand.
    virtual void SendReply(std::shared_ptr<Connection> self, HttpReply reply) = 0;
    virtual const std::string &Peer() const = 0;
};

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

// One client connection over plain TCP or TLS, driven by the I/O thread only. It reads one
// request at a time and reads nothing more until that request's reply is written, so
// pipelined requests are answered in order and a connection never has two requests queued.
template <class Stream>
class StreamConnection final : public Connection {
public:
    StreamConnection(HttpListener::Instance &inst, Stream stream, std::string peer)
        : inst_(inst),
          stream_(std::move(stream)),
          peer_(std::move(peer)),
          reader_({inst.limits.maxHeader, inst.limits.maxBody}) {}

    void Start() override {
        boost::system::error_code ignored;
        // Headers and body leave in one write, but a reply must never wait for the
        // client's delayed acknowledgement of the previous one.
        Socket().set_option(tcp::no_delay(true), ignored);
        Socket().non_blocking(true, ignored);
        if constexpr (kTls<Stream>)
            Handshake();
        else
            AwaitRequest();
    }

    void OnStop() override {
        if (state_ == State::Idle || state_ == State::Handshaking)
            Close();
    }

    // While a connection waits for its reply nothing in the strand touches its socket, so
    // the reply starts out from here at once; the strand writes the rest, if any, and reads
    // on.
    void SendReply(std::shared_ptr<Connection> self, HttpReply reply) override {
        keepAlive_ = keepAlive_ && !inst_.stopping.load();
        outHead_ = HttpReplyHead(reply.status, reply.contentType, size_t(reply.body.size()),
                                 keepAlive_, inst_.limits.idleSeconds,
                                 inst_.limits.keepAliveRequests);
        // The reply's bytes move into the connection: no other thread keeps a share of them.
        outBody_ = head_ ? QByteArray() : std::move(reply.body);
        if constexpr (kTls<Stream>) {
            // Queued first, so the strand knows the connection is writing before the write
            // can complete there.
            auto me = std::static_pointer_cast<StreamConnection>(std::move(self));
            asio::post(inst_.strand, [me] {
                if (me->closed_)
                    return;
                me->state_ = State::Writing;
                me->SetDeadline(me->inst_.limits.writeSeconds);
            });
            // The record is encrypted and its first bytes sent on this thread; the write's
            // later steps and its completion run in the strand.
            StartWrite(0);
        } else {
            Send();
            asio::dispatch(inst_.strand, [me = std::static_pointer_cast<StreamConnection>(
                                              std::move(self))] {
                if (me->closed_)
                    return;
                if (me->sendFailed_)
                    me->Close();
                else
                    me->WriteRest(me->sent_);
            });
        }
    }

    const std::string &Peer() const override { return peer_; }

    void CheckDeadline(SteadyClock::time_point now) override {
        if (hasDeadline_ && now >= deadline_ && !closed_) {
            hasDeadline_ = false;
            OnDeadline();
        }
    }

private:
    enum class State { Handshaking, Idle, Reading, Waiting, Writing, Lingering, Closed };

    std::shared_ptr<StreamConnection> Me() {
        return std::static_pointer_cast<StreamConnection>(shared_from_this());
    }

    tcp::socket &Socket() {
        if constexpr (kTls<Stream>)
            return stream_.next_layer();
        else
            return stream_;
    }

    void Send() {
        iovec parts[2] = {{outHead_.data(), outHead_.size()},
                          {const_cast<char *>(outBody_.constData()), size_t(outBody_.size())}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t n = ::sendmsg(Socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        sendFailed_ = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        sent_ = n > 0 ? size_t(n) : 0;
    }

    void Close() {
        if (closed_)
            return;
        closed_ = true;
        state_ = State::Closed;
        boost::system::error_code ignored;
        hasDeadline_ = false;
        Socket().close(ignored);
        inst_.Release(this, peer_);
    }

    // The handshake has a deadline of its own: a client that connects and stalls in it
    // holds a slot no longer than one that sends half a header.
    void Handshake() {
        state_ = State::Handshaking;
        SetDeadline(inst_.limits.handshakeSeconds);
        if constexpr (kTls<Stream>) {
            stream_.async_handshake(
                asio::ssl::stream_base::server,
                asio::bind_executor(inst_.strand, [me = Me()](const boost::system::error_code &ec) {
                    if (me->closed_ || ec == asio::error::operation_aborted)
                        return;
                    if (ec) {
                        me->inst_.LogThrottled(
                            me->peer_, QStringLiteral("TLS handshake with %1 failed: %2")
                                           .arg(QString::fromStdString(me->peer_),
                                                QString::fromStdString(ec.message())));
                        me->Close();
                        return;
                    }
                    me->AwaitRequest();
                }));
        }
    }

    void AwaitRequest() {
        if (readBuffer_.size() > (4 << 10))
            std::vector<char>(4 << 10).swap(readBuffer_);  // a body is over
        reader_.Reset();
        state_ = State::Idle;
        bodyDeadline_ = false;
        SetDeadline(inst_.limits.idleSeconds);
        if (!in_.empty())
            Process();  // a pipelined request arrived with the last one
        else
            Read();
    }

    void SetDeadline(int seconds) {
        deadline_ = SteadyClock::now() + std::chrono::seconds(seconds);
        hasDeadline_ = true;
    }

    void ClearDeadline() { hasDeadline_ = false; }

    void OnDeadline() {
        switch (state_) {
        case State::Handshaking:
            inst_.LogThrottled(peer_, QStringLiteral("TLS handshake with %1 not complete within "
                                                     "its time; connection closed")
                                          .arg(QString::fromStdString(peer_)));
            Close();
            return;
        case State::Reading:
            if (!writing_) {
                inst_.LogThrottled(peer_, QStringLiteral("HTTP request from %1 not complete "
                                                         "within its time; connection closed")
                                              .arg(QString::fromStdString(peer_)));
                keepAlive_ = false;
                boost::system::error_code ignored;
                Socket().cancel(ignored);  // the read under way
                Refuse(408, QStringLiteral("Request was not complete in time"));
                return;
            }
            Close();
            return;
        case State::Idle:
        case State::Writing:
        case State::Lingering:
            Close();
            return;
        case State::Waiting:
        case State::Closed:
            return;
        }
    }

    void Read() {
        // While the header is incomplete, no more is read than the header may hold, so a
        // line without an end costs a bounded amount of memory; a waiting connection holds
        // a small buffer.
        size_t room = 64 << 10;
        if (!reader_.HeaderDone())
            room = std::min<size_t>(4 << 10, inst_.limits.maxHeader + 1 -
                                                 std::min(in_.size(), inst_.limits.maxHeader));
        if (readBuffer_.size() < room)
            readBuffer_.resize(room);
        stream_.async_read_some(
            asio::buffer(readBuffer_.data(), room),
            asio::bind_executor(inst_.strand, [me = Me()](const boost::system::error_code &ec,
                                                          size_t n) {
                // A cancelled read belongs to a request that was already given up.
                if (me->closed_ || ec == asio::error::operation_aborted)
                    return;
                if (ec || n == 0) {
                    me->Close();  // the client went away, with or without a half-sent request
                    return;
                }
                me->in_.append(me->readBuffer_.data(), n);
                me->Process();
            }));
    }

    void Process() {
        const HttpRequestReader::Outcome outcome = reader_.Feed(in_);
        if (state_ == State::Idle && reader_.Started()) {
            state_ = State::Reading;
            SetDeadline(inst_.limits.headerSeconds);
        }
        if (reader_.HeaderDone() && !bodyDeadline_ &&
            outcome == HttpRequestReader::Outcome::NeedMore) {
            bodyDeadline_ = true;
            SetDeadline(inst_.limits.bodySeconds);
        }
        switch (outcome) {
        case HttpRequestReader::Outcome::NeedMore:
            if (reader_.TakeContinue()) {
                WriteInterim();
                return;
            }
            Read();
            return;
        case HttpRequestReader::Outcome::Complete:
            Dispatch();
            return;
        case HttpRequestReader::Outcome::Refused: {
            const QString text = QString::fromStdString(reader_.RefusalText());
            const int status = reader_.RefusalStatus();
            // A request whose header was read is logged like any request (a body over the
            // limit is known from a whole header too); a malformed one is trouble from that
            // peer, reported once a minute.
            if (reader_.HeaderDone() || status == 413)
                inst_.Log(QStringLiteral("Request refused (HTTP %1): %2").arg(status).arg(text));
            else
                inst_.LogThrottled(peer_, QStringLiteral("HTTP request from %1 refused (HTTP "
                                                         "%2): %3")
                                              .arg(QString::fromStdString(peer_))
                                              .arg(status)
                                              .arg(text));
            keepAlive_ = false;
            Refuse(status, text);
            return;
        }
        }
    }

    void Dispatch() {
        ClearDeadline();
        state_ = State::Waiting;
        ++requests_;
        HttpRequest request = reader_.TakeRequest();
        head_ = request.head;
        keepAlive_ = request.keepAlive && requests_ < inst_.limits.keepAliveRequests &&
                     !inst_.stopping;
        inst_.Enqueue({shared_from_this(), std::move(request)});
    }

    void Refuse(int status, const QString &text) {
        HttpReply reply;
        try {
            reply = inst_.refusal(status, text);
        } catch (...) {
            reply.body.clear();
        }
        reply.status = status;
        Write(reply.status, reply.body, reply.contentType, false);
    }

    void WriteInterim() {
        writing_ = true;
        asio::async_write(stream_, asio::buffer(kHttpContinue.data(), kHttpContinue.size()),
                          asio::bind_executor(inst_.strand, [me = Me()](
                                                                const boost::system::error_code &ec,
                                                                size_t) {
                              me->writing_ = false;
                              if (me->closed_)
                                  return;
                              if (ec) {
                                  me->Close();
                                  return;
                              }
                              me->Read();
                          }));
    }

    void Write(int status, const QByteArray &body, const char *contentType, bool headersOnly) {
        outHead_ = HttpReplyHead(status, contentType, size_t(body.size()), keepAlive_,
                                 inst_.limits.idleSeconds, inst_.limits.keepAliveRequests);
        outBody_ = headersOnly ? QByteArray() : body;
        WriteRest(0);
    }

    // Writes what is left of the reply after its first `sent` bytes.
    void WriteRest(size_t sent) {
        state_ = State::Writing;
        const size_t total = outHead_.size() + size_t(outBody_.size());
        if (sent >= total) {
            Written();
            return;
        }
        SetDeadline(inst_.limits.writeSeconds);
        StartWrite(sent);
    }

    void StartWrite(size_t sent) {
        writing_ = true;
        const size_t inHead = std::min(sent, outHead_.size());
        const std::array<asio::const_buffer, 2> buffers = {
            asio::buffer(outHead_.data() + inHead, outHead_.size() - inHead),
            asio::buffer(outBody_.constData() + (sent - inHead),
                         size_t(outBody_.size()) - (sent - inHead))};
        asio::async_write(stream_, buffers,
                          asio::bind_executor(inst_.strand, [me = Me()](
                                                                const boost::system::error_code &ec,
                                                                size_t) {
                              me->writing_ = false;
                              if (me->closed_)
                                  return;
                              if (ec)
                                  me->Close();
                              else
                                  me->Written();
                          }));
    }

    void Written() {
        outHead_.clear();
        outBody_.clear();
        if (keepAlive_)
            AwaitRequest();
        else
            Linger();
    }

    // Closing with unread input makes the kernel reset the connection, and the client could
    // lose the reply it was just sent; so the sending side is shut first and what the
    // client still sends is read and dropped for a moment. Over TLS the close is announced
    // first, so the client can tell the end from a cut.
    void Linger() {
        state_ = State::Lingering;
        in_.clear();
        in_.shrink_to_fit();
        SetDeadline(2);
        if constexpr (kTls<Stream>) {
            stream_.async_shutdown(
                asio::bind_executor(inst_.strand, [me = Me()](const boost::system::error_code &) {
                    if (!me->closed_)
                        me->ShutAndDrain();
                }));
        } else {
            ShutAndDrain();
        }
    }

    void ShutAndDrain() {
        boost::system::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        Drain();
    }

    void Drain() {
        Socket().async_wait(tcp::socket::wait_read,
                            asio::bind_executor(inst_.strand, [me = Me()](
                                                                  const boost::system::error_code &ec) {
                                if (me->closed_)
                                    return;
                                boost::system::error_code rc;
                                size_t n = 0;
                                if (!ec)
                                    n = me->Socket().read_some(asio::buffer(me->inst_.readBuffer),
                                                               rc);
                                if (ec || (rc && rc != asio::error::would_block) ||
                                    (!rc && n == 0)) {
                                    me->Close();
                                    return;
                                }
                                me->Drain();
                            }));
    }

    HttpListener::Instance &inst_;
    Stream stream_;
    const std::string peer_;
    HttpRequestReader reader_;
    std::string in_;
    std::vector<char> readBuffer_;  // lives as long as the connection: a read may be under way
    std::string outHead_;
    QByteArray outBody_;
    State state_ = State::Idle;
    SteadyClock::time_point deadline_;
    bool hasDeadline_ = false;
    int requests_ = 0;
    bool keepAlive_ = true;
    bool head_ = false;
    bool bodyDeadline_ = false;
    bool writing_ = false;
    bool closed_ = false;
    size_t sent_ = 0;  // by the worker
    bool sendFailed_ = false;
};

using PlainConnection = StreamConnection<tcp::socket>;
using TlsConnection = StreamConnection<asio::ssl::stream<tcp::socket>>;

}  // namespace

void HttpListener::Instance::Accept() {
    acceptor.async_accept(asio::bind_executor(strand, [this](const boost::system::error_code &ec,
                                                             tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors, most likely: wait instead of spinning on the error.
            LogThrottled("accept", QStringLiteral("Cannot accept HTTP connections: %1")
                                       .arg(QString::fromStdString(ec.message())));
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait(asio::bind_executor(strand, [this](const boost::system::error_code &e) {
                if (!e && !stopping)
                    Accept();
            }));
            return;
        }
        Admit(std::move(socket));
        Accept();
    }));
}

void HttpListener::Instance::Sweep() {
    sweep.expires_after(std::chrono::milliseconds(250));
    sweep.async_wait(asio::bind_executor(strand, [this](const boost::system::error_code &ec) {
        if (ec)
            return;
        const SteadyClock::time_point now = SteadyClock::now();
        std::vector<std::shared_ptr<Connection>> open;
        open.reserve(connections.size());
        for (Connection *c : connections)
            open.push_back(c->shared_from_this());
        for (const auto &c : open)
            c->CheckDeadline(now);
        if (!(stopping && connections.empty()))
            Sweep();
    }));
}

void HttpListener::Instance::Admit(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return;  // gone already
    asio::ip::address address = remote.address();
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; they are logged and
    // counted as the IPv4 addresses they are.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    std::string peer = address.to_string();
    const PeerAddress from = address.is_v4() ? PeerAddress::FromV4(address.to_v4().to_uint())
                                             : PeerAddress::FromV6(address.to_v6().to_bytes());
    if (!gate->Allows(from)) {
        // Nothing of the peer's is read, and it learns nothing: the connection is reset.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        gate->refused.fetch_add(1, std::memory_order_relaxed);
        LogThrottled("refused " + peer,
                     QStringLiteral("Refused a connection from %1: not in [Connect] AllowFrom")
                         .arg(QString::fromStdString(peer)));
        return;
    }
    const bool tooMany = int(connections.size()) >= limits.maxConnections;
    int &fromPeer = perPeer[peer];
    if (tooMany || fromPeer >= limits.maxConnectionsPerPeer) {
        // A reset frees the slot at once, without a closing handshake the peer could stall.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        if (fromPeer == 0)
            perPeer.erase(peer);
        const QString who = QString::fromStdString(peer);
        if (tooMany)
            LogThrottled("*", QStringLiteral("HTTP connection from %1 closed: %2 connections are "
                                             "open already")
                                  .arg(who)
                                  .arg(limits.maxConnections));
        else
            LogThrottled(peer, QStringLiteral("HTTP connection from %1 closed: it has %2 "
                                              "connections open already")
                                   .arg(who)
                                   .arg(limits.maxConnectionsPerPeer));
        return;
    }
    ++fromPeer;
    std::shared_ptr<Connection> c;
    if (tls)
        c = std::make_shared<TlsConnection>(
            *this, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), std::move(peer));
    else
        c = std::make_shared<PlainConnection>(*this, std::move(socket), std::move(peer));
    connections.insert(c.get());
    c->Start();
}

void HttpListener::Instance::Release(Connection *c, const std::string &peer) {
    if (connections.erase(c) == 0)
        return;
    auto it = perPeer.find(peer);
    if (it != perPeer.end() && --it->second <= 0)
        perPeer.erase(it);
    if (stopping && connections.empty()) {
        sweep.cancel();
        guard.reset();
    }
}

void HttpListener::Instance::Stop() {
    if (stopping)
        return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    const std::vector<Connection *> open(connections.begin(), connections.end());
    for (Connection *c : open)
        c->OnStop();
    if (connections.empty()) {
        sweep.cancel();
        guard.reset();
    }
}

void HttpListener::Instance::Enqueue(Job job) {
    bool start = false;
    {
        std::lock_guard lock(jobsMutex);
        jobs.push_back(std::move(job));
        start = !jobsRunning;
        jobsRunning = true;
    }
    // Deferred, so the thread in the strand now carries the request out itself as soon as
    // it leaves the strand, instead of waking the other thread for it.
    if (start)
        asio::defer(io.get_executor(), [this] { RunJobs(); });
}

void HttpListener::Instance::RunJobs() {
    while (true) {
        Job job;
        {
            std::lock_guard lock(jobsMutex);
            if (jobs.empty()) {
                jobsRunning = false;
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        HttpReply reply;
        try {
            RequestParameters params = DecodeRequestParameters(
                job.request.target, job.request.contentType, job.request.body);
            params.peer = job.connection->Peer();
            reply = handler(params);
        } catch (const std::exception &e) {
            const QString what = QString::fromUtf8(e.what());
            Log(QStringLiteral("Request refused (HTTP 500): %1").arg(what));
            reply = refusal(500, what);
            reply.status = 500;
        } catch (...) {
            reply = refusal(500, QStringLiteral("Request could not be handled"));
            reply.status = 500;
        }
        Connection &connection = *job.connection;
        connection.SendReply(std::move(job.connection), std::move(reply));
    }
}

HttpListener::HttpListener(Handler handler, RefusalFn refusal, LogFn log, Limits limits)
    : handler_(std::move(handler)),
      refusal_(std::move(refusal)),
      log_(std::move(log)),
      limits_(limits),
      gate_(std::make_shared<Gate>()),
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

void HttpListener::SetLimits(const Limits &limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

HttpListener::Limits HttpListener::GetLimits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void HttpListener::SetAllowList(std::shared_ptr<const PeerAllowList> list) {
    if (!list)
        list = std::make_shared<const PeerAllowList>(PeerAllowList::Everyone());
    std::lock_guard lock(gate_->mutex);
    gate_->allow = std::move(list);
}

uint64_t HttpListener::RefusedConnections() const {
    return gate_->refused.load(std::memory_order_relaxed);
}

void HttpListener::SetTls(const ServerTlsFiles &files) {
    std::lock_guard lock(mutex_);
    tls_ = files;
}

bool HttpListener::TlsEnabled() const {
    std::lock_guard lock(mutex_);
    return tls_.Enabled();
}

bool HttpListener::Active() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
}

int HttpListener::BoundPort() const {
    std::lock_guard lock(mutex_);
    return current_ ? current_->port : 0;
}

void HttpListener::Activate() {
    std::lock_guard lock(mutex_);
    if (current_)
        return;
    // A wrong certificate or key stops the activation before the port is taken: a listener
    // that cannot complete a handshake would look up to the host and refuse everything.
    std::shared_ptr<asio::ssl::context> tls;
    if (tls_.Enabled())
        tls = MakeServerTlsContext(tls_);
    auto inst = std::make_shared<Instance>(*this, std::move(tls));
    const std::string host = address_.toStdString();
    auto fail = [&](const boost::system::error_code &ec) {
        throw std::runtime_error("Cannot listen on " + host + ":" + std::to_string(port_) + ": " +
                                 ec.message());
    };
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec)
        fail(ec);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port_));
    inst->acceptor.open(endpoint.protocol(), ec);
    if (ec)
        fail(ec);
    // SO_REUSEADDR only: a restart binds again at once, but no second program can share
    // the port and silently take half of the host's requests.
    inst->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    inst->acceptor.bind(endpoint, ec);
    if (ec)
        fail(ec);
    inst->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        fail(ec);
    inst->port = inst->acceptor.local_endpoint(ec).port();
    asio::post(inst->strand, [i = inst.get()] {
        i->Accept();
        i->Sweep();
    });

    running_->fetch_add(1);
    // The thread owns its instance until the last connection is finished, so a deactivated
    // instance is never waited for.
    std::thread([inst, running = running_]() mutable {
        std::thread second([&inst] { inst->io.run(); });
        inst->io.run();
        second.join();
        inst.reset();
        running->fetch_sub(1);
    }).detach();
    current_ = std::move(inst);
}

void HttpListener::Deactivate() {
    std::shared_ptr<Instance> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(current_);
    }
    if (!old)
        return;
    // Returns once the port is free again, so a restart can bind it at once; the instance's
    // connections finish on its own threads.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    asio::post(old->strand, [inst = old.get(), stopped] {
        inst->Stop();
        stopped->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
}

bool HttpListener::WaitIdle(int ms) const {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (running_->load() > 0) {
        if (SteadyClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kestrelon
