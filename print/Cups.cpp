/*
 * Talks to the print server that cupsServer() names. Read-only questions (the queue list, the
 * default destination, a queue's defaults) go through Ask, which keeps one connection per thread
 * and retries once on a fresh connection when the kept one fails. Each job opens its own
 * connection through Connect. Every failure becomes a CupsError built by Fail as "step: reason";
 * when no connection can be made, WhyUnreachable swaps libcups's reason for the error of a direct
 * socket attempt. SubmitJob sends a whole document in one call, while RawJob opens a raw document
 * in its constructor, streams it through Write and closes it with Finish, cancelling the job if a
 * step fails or if it is destroyed while still open.
 */
#include "print/Cups.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <cups/cups.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrelon::cups {

namespace {

// Serves as the connect timeout in Connect and, divided to 30.0 seconds, as the read and write
// timeout that httpSetTimeout installs.
constexpr int kTimeoutMs = 30000;
// The second look at a server that could not be reached, for its reason only.
constexpr int kProbeTimeoutMs = 5000;

// Deleters that let unique_ptr release libcups connections and IPP messages on every exit path,
// including the throws from Fail.
struct HttpClose {
    void operator()(http_t *http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t *ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// The server as error messages show it. A path starting with '/' is a local socket and gets no
// port; anything else gets ':' and the IPP port, so "printhost" with port 631 becomes
// "printhost:631".
QString ServerName() {
    const char *server = cupsServer();
    if (server[0] == '/')
        return QString::fromUtf8(server);
    return QStringLiteral("%1:%2").arg(QString::fromUtf8(server)).arg(ippPort());
}

[[noreturn]] void Fail(const QString &step, const QString &reason) {
    throw CupsError((step + QStringLiteral(": ") + reason).toStdString());
}

QString LastError() {
    return QString::fromUtf8(cupsLastErrorString());
}

// One connection attempt to an address; 0 when it connects, else the error number (ETIMEDOUT
// once `timeoutMs` has passed).
int TryConnect(int family, const sockaddr *address, socklen_t length, int timeoutMs) {
    // Non-blocking, so connect returns EINPROGRESS at once and the wait below can be bounded by
    // timeoutMs.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::connect(fd, address, length) != 0) {
        error = errno;
        // An interrupted poll is retried. Once the socket is writable, SO_ERROR holds the outcome
        // of the connect: 0 on success, or an errno such as ECONNREFUSED.
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, timeoutMs);
            } while (ready < 0 && errno == EINTR);
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    ::close(fd);
    return error;
}

// Why the server cannot be reached. libcups keeps no reason worth showing: its connect loop
// sums up every failed address as "Host is down", and the clean-up after it overwrites errno
// too. One plain connection attempt of our own tells the real one (refused, no such socket).
QString WhyUnreachable() {
    // Kept as the answer whenever the probe cannot name a better reason.
    const QString libraryWord = LastError();
    QByteArray server = cupsServer();
    if (server.startsWith('/')) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The zeroed sun_path needs room for the path plus a terminating NUL, so a path of sizeof
        // sun_path bytes or more cannot be probed.
        if (size_t(server.size()) >= sizeof a.sun_path)
            return libraryWord;
        std::memcpy(a.sun_path, server.constData(), size_t(server.size()));
        const int error = TryConnect(AF_UNIX, reinterpret_cast<const sockaddr *>(&a), sizeof a,
                                     kProbeTimeoutMs);
        // Error 0 means the socket accepts connections now, so only the library's text remains.
        return error ? QString::fromLocal8Bit(std::strerror(error)) : libraryWord;
    }
    // A bracketed IPv6 literal such as "[::1]" becomes "::1", because getaddrinfo takes the bare
    // address.
    if (server.startsWith('[') && server.endsWith(']'))
        server = server.mid(1, server.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int lookup =
        ::getaddrinfo(server.constData(), QByteArray::number(ippPort()).constData(), &hints, &found);
    // A failed lookup, such as an unknown host name, is reported in the resolver's own words.
    if (lookup != 0)
        return QString::fromLocal8Bit(::gai_strerror(lookup));
    // Holds the error of the first address that failed. Any address that connects clears it and
    // ends the loop.
    int first = 0;
    for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
        const int error = TryConnect(ai->ai_family, ai->ai_addr, ai->ai_addrlen, kProbeTimeoutMs);
        if (error == 0) {
            // Reachable again already: the library's word is all there is.
            first = 0;
            break;
        }
        if (first == 0)
            first = error;
    }
    ::freeaddrinfo(found);
    return first ? QString::fromLocal8Bit(std::strerror(first)) : libraryWord;
}

// Opens a blocking connection to the configured server with its configured encryption, over any
// address family. It throws CupsError instead of returning null, so callers always get a live
// connection.
Http Connect() {
    http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kTimeoutMs, nullptr);
    if (!http)
        Fail(QStringLiteral("Cannot reach the print server %1").arg(ServerName()), WhyUnreachable());
    // Without this a server that stops answering would hold the caller for good.
    httpSetTimeout(http, kTimeoutMs / 1000.0, nullptr, nullptr);
    return Http(http);
}

// One connection per thread to the server the process uses now, kept between questions:
// a connection costs the server more than a question does. A question that finds the kept
// connection dead is asked again once on a new one; questions change nothing, so asking
// twice is harmless.
class SharedConnection {
public:
    // The response (owned by the caller), or null with cupsLastError() set. `make` builds
    // the request, once for each try.
    template <typename Make>
    ipp_t *Ask(const Make &make) {
        // The server is checked on every question, so a change of the server libcups reports drops
        // the old connection before it can be reused.
        const QString server = ServerName();
        if (server != server_)
            http_.reset();
        server_ = server;
        // cupsDoRequest takes ownership of the request it is given, which is why each try builds a
        // fresh one with make().
        if (http_) {
            if (ipp_t *response = cupsDoRequest(http_.get(), make(), "/"))
                return response;
            // A kept connection that yields no response is treated as dead and replaced.
            http_.reset();
        }
        // Connect throws when the server cannot be reached, so a null return from Ask only ever
        // follows a failed request. A failure on the new connection also drops it, so the next
        // question starts clean.
        http_ = Connect();
        ipp_t *response = cupsDoRequest(http_.get(), make(), "/");
        if (!response)
            http_.reset();
        return response;
    }

private:
    QString server_;
    Http http_;
};

template <typename Make>
ipp_t *Ask(const Make &make) {
    // Each thread gets its own SharedConnection, created on first use and destroyed when the
    // thread ends; no http_t is shared between threads.
    thread_local SharedConnection connection;
    return connection.Ask(make);
}

// Every request names the user and lists the attributes wanted, so the server returns only those.
ipp_t *NewRequest(ipp_op_t op, std::initializer_list<const char *> attributes) {
    ipp_t *request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    // ippAddStrings needs a pointer and a count, which the initializer list is copied into a
    // vector to provide.
    const std::vector<const char *> names(attributes);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(names.size()), nullptr, names.data());
    return request;
}

// IPP status codes up to ok-conflicting-attributes count as success; anything above is an error.
bool Succeeded() {
    return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

// Takes the first attribute of that name from any group. Types other than keyword or name give an
// empty string, which callers treat the same as a missing attribute.
QString StringOf(ipp_t *response, const char *name) {
    ipp_attribute_t *a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    if (!a)
        return {};
    const ipp_tag_t tag = ippGetValueTag(a);
    if (tag != IPP_TAG_KEYWORD && tag != IPP_TAG_NAME && tag != IPP_TAG_NAMELANG)
        return {};
    return QString::fromUtf8(ippGetString(a, 0, nullptr));
}

// A missing attribute or one of another type gives 0, so a stated 0 and an absent value look the
// same; an orientation enum of 3 comes back as 3.
int IntegerOf(ipp_t *response, const char *name) {
    ipp_attribute_t *a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    if (!a)
        return 0;
    const ipp_tag_t tag = ippGetValueTag(a);
    return tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM ? ippGetInteger(a, 0) : 0;
}

// Resolutions given per centimetre are turned into dots per inch, so 118 dpcm times 2.54 gives
// 299.72, which rounds to 300. When the attribute is absent, the fields of d are left as they
// were.
void ResolutionOf(ipp_t *response, QueueDefaults &d) {
    ipp_attribute_t *a =
        ippFindAttribute(response, "printer-resolution-default", IPP_TAG_RESOLUTION);
    if (!a)
        return;
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(a, 0, &y, &units);
    if (units == IPP_RES_PER_CM) {
        x = int(std::lround(x * 2.54));
        y = int(std::lround(y * 2.54));
    }
    d.XResolution = x;
    d.YResolution = y;
}

}  // namespace

// Get-Printers returns one attribute group per queue. The loop walks every attribute, so each
// printer-name with a name tag adds one entry. A CupsError thrown by Connect passes straight
// through.
QStringList QueueNames() {
    Ipp response(Ask([] { return NewRequest(IPP_OP_CUPS_GET_PRINTERS, {"printer-name"}); }));
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return {};  // a server without queues
    // A null response also lands here, because cupsLastError then reports the failure.
    if (!Succeeded())
        Fail(QStringLiteral("Cannot list the queues of %1").arg(ServerName()), LastError());
    QStringList names;
    for (ipp_attribute_t *a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char *name = ippGetName(a);
        if (name && std::strcmp(name, "printer-name") == 0 && ippGetValueTag(a) == IPP_TAG_NAME)
            names << QString::fromUtf8(ippGetString(a, 0, nullptr));
    }
    return names;
}

std::optional<QString> ServerDefault() {
    Ipp response(Ask([] { return NewRequest(IPP_OP_CUPS_GET_DEFAULT, {"printer-name"}); }));
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return std::nullopt;
    if (!Succeeded())
        Fail(QStringLiteral("Cannot ask %1 for its default printer").arg(ServerName()),
             LastError());
    // An empty or non-name printer-name counts as no default.
    const QString name = StringOf(response.get(), "printer-name");
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

std::optional<QString> UserDefault() {
    // The system file is read before the user's, and every Default line overwrites found, so the
    // last one read wins. For example, "Default office/duplex" gives "office". An empty HOME
    // yields an empty path, which is skipped.
    const QString home = qEnvironmentVariable("HOME");
    const QStringList files{
        qEnvironmentVariable("CUPS_SERVERROOT", QStringLiteral("/etc/cups")) + "/lpoptions",
        home.isEmpty() ? QString() : home + "/.cups/lpoptions"};
    std::optional<QString> found;
    for (const QString &path : files) {
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
            continue;
        // Lines are "Dest name[/instance] options..." or "Default name[/instance] options...".
        while (!file.atEnd()) {
            const QStringList words = QString::fromUtf8(file.readLine())
                                          .split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            // The keyword is matched without regard to case; Dest lines and lines shorter than two
            // words are ignored.
            if (words.size() >= 2 && words[0].compare("Default", Qt::CaseInsensitive) == 0)
                found = words[1].section('/', 0, 0);
        }
    }
    return found;
}

std::optional<QueueDefaults> QueueAttributes(const QString &queue) {
    // An empty queue name is answered without asking the server.
    if (queue.isEmpty())
        return std::nullopt;
    char uri[HTTP_MAX_URI];
    // The scheduler finds printers and classes alike under /printers/.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", queue.toUtf8().constData());
    Ipp response;
    try {
        // uri is captured by reference because make may run twice, once for each try in Ask.
        response.reset(Ask([&uri] {
            ipp_t *request = NewRequest(
                IPP_OP_GET_PRINTER_ATTRIBUTES,
                {"printer-name", "media-default", "orientation-requested-default",
                 "copies-default", "print-color-mode-default", "sides-default",
                 "printer-resolution-default"});
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
            return request;
        }));
    } catch (const CupsError &) {
        return std::nullopt;
    }
    // An error status, such as one for an unknown queue, also gives nothing.
    if (!response || !Succeeded())
        return std::nullopt;
    QueueDefaults d;
    d.Media = StringOf(response.get(), "media-default");
    d.Orientation = IntegerOf(response.get(), "orientation-requested-default");
    d.Copies = IntegerOf(response.get(), "copies-default");
    d.ColorMode = StringOf(response.get(), "print-color-mode-default");
    d.Sides = StringOf(response.get(), "sides-default");
    ResolutionOf(response.get(), d);
    return d;
}

// Uses a connection of its own, because the document upload spans several calls on that
// connection. The steps must run in order: create the job, start its only document, write the
// bytes, then finish. An empty title passes null and leaves the name to the server.
void SubmitJob(const QString &queue, const QString &title, const char *format,
               const QByteArray &document) {
    Http http = Connect();
    const QByteArray name = queue.toUtf8();
    const QByteArray titleBytes = title.toUtf8();
    const char *jobTitle = title.isEmpty() ? nullptr : titleBytes.constData();
    const int job = cupsCreateJob(http.get(), name.constData(), jobTitle, 0, nullptr);
    if (job == 0)
        Fail(QStringLiteral("Cannot create a job on %1").arg(queue), LastError());
    // The reason is read before cupsCancelJob2 runs, since the cancel request replaces the last
    // error.
    auto failed = [&](const QString &step) {
        const QString reason = LastError();
        cupsCancelJob2(http.get(), name.constData(), job, 0);
        Fail(step.arg(queue), reason);
    };
    if (cupsStartDocument(http.get(), name.constData(), job, jobTitle, format, 1) !=
        HTTP_STATUS_CONTINUE)
        failed(QStringLiteral("Cannot start the document on %1"));
    if (cupsWriteRequestData(http.get(), document.constData(), size_t(document.size())) !=
        HTTP_STATUS_CONTINUE)
        failed(QStringLiteral("Cannot send the document to %1"));
    // cupsFinishDocument returns the server's IPP status; anything above ok-conflicting-attributes
    // means the document was refused.
    if (cupsFinishDocument(http.get(), name.constData()) > IPP_STATUS_OK_CONFLICTING)
        failed(QStringLiteral("The document was not accepted by %1"));
}

// Keeps the libcups connection type out of the header.
struct RawJob::Connection {
    Http http;
};

// A throw from the constructor skips ~RawJob. So open_ is set right after the job exists, letting
// Failed cancel it if starting the document fails.
RawJob::RawJob(const QString &queue, const QString &title)
    : http_(std::make_unique<Connection>(Connection{Connect()})), queue_(queue.toUtf8()) {
    const QByteArray titleBytes = title.toUtf8();
    const char *jobTitle = title.isEmpty() ? nullptr : titleBytes.constData();
    job_ = cupsCreateJob(http_->http.get(), queue_.constData(), jobTitle, 0, nullptr);
    if (job_ == 0)
        Fail(QStringLiteral("Cannot create a job on %1").arg(queue), LastError());
    open_ = true;
    if (cupsStartDocument(http_->http.get(), queue_.constData(), job_, jobTitle, CUPS_FORMAT_RAW,
                          1) != HTTP_STATUS_CONTINUE)
        Failed(QStringLiteral("Cannot start the document on %1"));
}

// Only a job whose document was neither finished nor already cancelled by Failed is cancelled
// here.
RawJob::~RawJob() {
    if (open_)
        cupsCancelJob2(http_->http.get(), queue_.constData(), job_, 0);
}

// open_ is cleared before cancelling, so neither the destructor nor a later call cancels the job a
// second time.
void RawJob::Failed(const QString &step) {
    const QString reason = LastError();
    if (open_) {
        open_ = false;
        cupsCancelJob2(http_->http.get(), queue_.constData(), job_, 0);
    }
    Fail(step.arg(QString::fromUtf8(queue_)), reason);
}

void RawJob::Write(const char *data, size_t size) {
    if (!open_)
        Fail(QStringLiteral("Cannot send to %1").arg(QString::fromUtf8(queue_)),
             QStringLiteral("the job is no longer open"));
    // An empty piece makes no call to the server.
    if (size > 0 &&
        cupsWriteRequestData(http_->http.get(), data, size) != HTTP_STATUS_CONTINUE)
        Failed(QStringLiteral("Cannot send the document to %1"));
}

void RawJob::Finish() {
    if (!open_)
        Fail(QStringLiteral("Cannot finish the document on %1").arg(QString::fromUtf8(queue_)),
             QStringLiteral("the job is no longer open"));
    if (cupsFinishDocument(http_->http.get(), queue_.constData()) > IPP_STATUS_OK_CONFLICTING)
        Failed(QStringLiteral("The document was not accepted by %1"));
    // Cleared only after success, so the destructor leaves a completed job alone.
    open_ = false;
}

}  // namespace kestrelon::cups
