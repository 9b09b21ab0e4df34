// The host's FTP session on one libcurl easy handle: the log-on opens the control connection,
// and every later step is one more transfer on that same connection.

#include "hostlink/Ftp.h"

#include "hostlink/CaFile.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace kestrelon::hostlink {

namespace {

void InitCurlOnce() {
    // curl_global_init is not thread-safe; a function-local static runs it exactly once.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

// A final reply line ("250 ..." or a bare "250"), as opposed to a "250-" continuation.
int ReplyCode(const QString &line) {
    if (line.size() < 3 || (line.size() > 3 && line[3] != QLatin1Char(' ')))
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (!line[i].isDigit())
            return 0;
    }
    return line.left(3).toInt();
}

// The password must never reach the trace, whatever case the client chose for the verb.
QString MaskPassword(const QString &line) {
    return line.startsWith(QLatin1String("PASS "), Qt::CaseInsensitive)
               ? QStringLiteral("PASS ******")
               : line;
}

// libcurl 7.87 lost the TLS layer of active data connections; 8.0 has it back.
bool ActiveTlsDataSupported() {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info->version_num < 0x075700 || info->version_num >= 0x080000;
}

int SocketPort(const sockaddr *address) {
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    return -1;
}

}  // namespace

struct FtpSession::Impl {
    FtpOptions options;
    FtpSession *owner = nullptr;
    CURL *curl = nullptr;
    bool connected = false;
    // Only the log-on may open a control connection. Without this, curl would quietly dial and
    // log on again after the host dropped us, and the folder the caller changed to would be lost.
    bool mayOpenControl = false;
    bool controlRefused = false;
    bool awaitingGreeting = false;
    std::atomic<bool> aborted{false};
    QIODevice *sink = nullptr;  // where a download goes, when not into `body`
    // The most the step's transfer may bring; -1 for a step without one, whose data (curl's
    // own remarks, if any) is dropped.
    qint64 limit = -1;
    const char *limitWhat = "file";  // what the cap is for, in its message
    qint64 received = 0;
    bool overLimit = false;
    bool sinkFailed = false;
    QString sinkError;
    char errorText[CURL_ERROR_SIZE] = {};

    struct Line {
        bool sent;
        QString text;
    };
    std::vector<Line> lines;  // the protocol lines of the step that runs
    QByteArray pendingIn, pendingOut;
    QByteArray body;

    ~Impl() {
        if (curl)
            curl_easy_cleanup(curl);
    }

    // Runs inside curl's C callbacks too, which no exception may cross.
    void Tell(FtpStatus status, const QString &text = QString()) const {
        try {
            if (owner->Status)
                owner->Status(status, text);
        } catch (...) {
        }
    }

    void Emit(bool sent, QByteArray raw) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QString text = MaskPassword(QString::fromUtf8(raw));
        lines.push_back({sent, text});
        try {
            if (owner->Trace)
                owner->Trace(text);
            if (owner->TraceLine)
                owner->TraceLine(sent, text);
        } catch (...) {
        }
        if (!sent && awaitingGreeting) {
            awaitingGreeting = false;
            Tell(FtpStatus::Connected);
        }
    }

    // curl may hand over a reply in pieces or several lines at once; the trace wants lines.
    void Feed(bool sent, const char *data, size_t size) {
        QByteArray &pending = sent ? pendingOut : pendingIn;
        pending.append(data, qsizetype(size));
        qsizetype lf;
        while ((lf = pending.indexOf('\n')) >= 0) {
            Emit(sent, pending.left(lf));
            pending.remove(0, lf + 1);
        }
    }

    static int OnDebug(CURL *, curl_infotype type, char *data, size_t size, void *self) {
        auto *impl = static_cast<Impl *>(self);
        if (type == CURLINFO_HEADER_IN)
            impl->Feed(false, data, size);
        else if (type == CURLINFO_HEADER_OUT)
            impl->Feed(true, data, size);
        return 0;
    }

    static size_t OnData(char *data, size_t size, size_t count, void *self) {
        auto *impl = static_cast<Impl *>(self);
        const qint64 n = qint64(size * count);
        if (impl->limit < 0)
            return size * count;
        // Checked before a byte of the piece is kept, so nothing past the cap is ever held;
        // the short count makes curl break the transfer off.
        if (n > impl->limit - impl->received) {
            impl->overLimit = true;
            return 0;
        }
        if (!impl->sink) {
            impl->body.append(data, qsizetype(n));
        } else if (impl->sink->write(data, n) != n) {
            impl->sinkFailed = true;
            impl->sinkError = impl->sink->errorString();
            return 0;  // curl ends the transfer with a write error
        }
        impl->received += n;
        return size * count;
    }

    static int OnProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Impl *>(self)->aborted.load() ? 1 : 0;
    }

    static curl_socket_t OnOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *address) {
        auto *impl = static_cast<Impl *>(self);
        if (purpose == CURLSOCKTYPE_IPCXN && SocketPort(&address->addr) == impl->options.Port) {
            if (!impl->mayOpenControl) {
                impl->controlRefused = true;
                return CURL_SOCKET_BAD;
            }
            impl->Tell(FtpStatus::Connecting);
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    QString HostForUrl() const {
        const QString host = options.Host.trimmed();
        return host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
                   ? QLatin1Char('[') + host + QLatin1Char(']')
                   : host;
    }

    // The folder URL names no path, so curl sends no CWD of its own and the server's current
    // folder stays what the caller made it.
    QByteArray Url(const QString &remote = QString()) const {
        QByteArray url =
            "ftp://" + HostForUrl().toUtf8() + ':' + QByteArray::number(options.Port) + '/';
        if (remote.startsWith(QLatin1Char('/')))
            url += "%2F" + QUrl::toPercentEncoding(remote.mid(1), "/");
        else
            url += QUrl::toPercentEncoding(remote, "/");
        return url;
    }

    void Setup() {
        InitCurlOnce();
        curl = curl_easy_init();
        if (!curl)
            throw FtpError("FTP: cannot create a libcurl handle");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");  // an ftp_proxy of the environment is not ours
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // the debug callback sees nothing without it
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Impl::OnDebug);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        const QByteArray user = options.User.toUtf8(), password = options.Password.toUtf8();
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(options.ConnectTimeoutSeconds));
        const long stall = options.StallSeconds > 0 ? options.StallSeconds : 60;
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
        curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, stall * 1000);
        curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
        // The plain PORT and PASV that every host understands, not their extended forms.
        curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);
        curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 0L);
        if (!options.Passive && (!options.Secure || ActiveTlsDataSupported()))
            curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
        if (options.Secure)
            SetupTls();
    }

    void SetupTls() {
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.CAFile.isEmpty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, QFile::encodeName(options.CAFile).constData());
            // The built-in CA folder would let every public CA vouch for the host as well.
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
    }

    void CheckCaFile() const {
        if (!options.Secure || options.CAFile.isEmpty())
            return;
        const std::string why = CaFileProblem(options.CAFile);
        if (!why.empty())
            throw FtpError("The CA file " + options.CAFile.toStdString() + " cannot be read: " +
                           why);
    }

    std::string Where() const {
        return options.Host.toStdString() + ':' + std::to_string(options.Port);
    }

    // A TLS step that failed, in words a site can act on; empty for any other failure.
    std::string TlsFailure(CURLcode result) const {
        const std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
        switch (result) {
        case CURLE_USE_SSL_FAILED: {
            const QString reply = Reply(QStringLiteral("AUTH TLS"));
            return "The host at " + Where() + " does not offer FTP over TLS (AUTH TLS: " +
                   (reply.isEmpty() ? std::string("no reply") : reply.toStdString()) +
                   "); no log-on was sent, since a secure session never logs on in the clear";
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = X509_V_OK;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
            const std::string prefix = "The host's certificate is not trusted: ";
            // curl checks the name itself once the chain has passed, and then reports the
            // "unspecified" result.
            if (verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED ||
                verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                return prefix + "it is not made out to " + options.Host.trimmed().toStdString() +
                       " (" + detail + ')';
            std::string text = prefix + X509_verify_cert_error_string(verify);
            if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
                text += " (its CA is not in " +
                        (options.CAFile.isEmpty() ? std::string("the system's trust store")
                                                  : options.CAFile.toStdString()) +
                        ')';
            return text;
        }
        case CURLE_SSL_CACERT_BADFILE:
            return "The CA file " + options.CAFile.toStdString() + " cannot be used: " + detail;
        case CURLE_SSL_CONNECT_ERROR:
            return "The TLS handshake with the host at " + Where() + " failed: " + detail;
        default:
            return {};
        }
    }

    struct Step {
        QByteArray url;
        QStringList quote;  // raw command lines sent before the transfer
        bool transfer = false;
        qint64 maxBytes = 0;  // for a transfer: the most it may bring
        const char *what = "file";
        QByteArray listCommand;
        bool fresh = false;
        bool closeAfter = false;
    };

    // Runs one request on the connection; the curl result, with the step's lines in `lines`.
    CURLcode Run(const Step &step) {
        lines.clear();
        pendingIn.clear();
        pendingOut.clear();
        body.clear();
        errorText[0] = '\0';
        limit = step.transfer ? std::max<qint64>(step.maxBytes, 0) : -1;
        limitWhat = step.what;
        received = 0;
        overLimit = false;
        sinkFailed = false;
        if (aborted)
            return CURLE_ABORTED_BY_CALLBACK;

        curl_slist *quote = nullptr;
        for (const QString &q : step.quote)
            quote = curl_slist_append(quote, q.toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_URL, step.url.constData());
        curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
        curl_easy_setopt(curl, CURLOPT_NOBODY, step.transfer ? 0L : 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                         step.listCommand.isEmpty() ? nullptr : step.listCommand.constData());
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, step.fresh ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, step.closeAfter ? 1L : 0L);
        mayOpenControl = step.fresh;
        awaitingGreeting = step.fresh;
        controlRefused = false;
        const CURLcode result = curl_easy_perform(curl);
        mayOpenControl = false;
        awaitingGreeting = false;
        curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_slist_free_all(quote);
        if (!pendingIn.isEmpty())
            Emit(false, pendingIn);
        connected = ControlSocket() != CURL_SOCKET_BAD;
        return result;
    }

    curl_socket_t ControlSocket() const {
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
            return CURL_SOCKET_BAD;
        return socket;
    }

    // The last final reply of the step, or the first one after `sent` was sent.
    QString Reply(const QString &sent = QString()) const {
        QString found;
        bool armed = sent.isNull();
        for (const Line &l : lines) {
            if (l.sent) {
                armed = armed || l.text == MaskPassword(sent);
                continue;
            }
            if (armed && ReplyCode(l.text) != 0) {
                found = l.text;
                if (!sent.isNull())
                    break;
            }
        }
        return found;
    }

    [[noreturn]] void Fail(const std::string &step, CURLcode result) const {
        std::string text;
        const QString reply = Reply();
        if (aborted) {
            text = "FTP " + step + ": stopped";
        } else if (controlRefused) {
            text = "FTP " + step + ": the host has closed the connection";
        } else if (overLimit) {
            text = "FTP " + step + " broken off: the " + limitWhat + " is larger than the " +
                   ByteCountText(limit).toStdString() + " allowed for it";
            Tell(FtpStatus::Text, QString::fromStdString(text));
            throw FtpTooLarge(text);
        } else if (sinkFailed) {
            text = "FTP " + step + ": cannot write the local copy: " + sinkError.toStdString();
        } else if (const std::string tls = options.Secure ? TlsFailure(result) : std::string();
                   !tls.empty()) {
            text = tls;  // the host's reply to AUTH, if that is what failed, is part of it
        } else if (ReplyCode(reply) >= 400) {
            text = reply.toStdString();
        } else {
            const std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
            text = "FTP " + step + " at " + Where() + " failed: " + reason;
        }
        Tell(FtpStatus::Text, QString::fromStdString(text));
        throw FtpError(text);
    }

    void RequireConnection(const char *step, const QString &argument = QString()) const {
        if (!connected)
            throw FtpError(std::string("FTP ") + step + ": not connected");
        // A line break would smuggle a second command onto the control connection.
        if (argument.contains(QLatin1Char('\r')) || argument.contains(QLatin1Char('\n')))
            throw FtpError(std::string("FTP ") + step + ": line break in \"" +
                           argument.toStdString() + '"');
    }
};

FtpSession::FtpSession(FtpOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->owner = this;
    impl_->Setup();
}

FtpSession::~FtpSession() {
    // The trace's receiver may already be gone; and curl's own farewell at clean-up would wait
    // for the host without our time limits.
    Trace = nullptr;
    TraceLine = nullptr;
    Status = nullptr;
    Quit();
}

void FtpSession::Connect() {
    if (impl_->connected)
        Quit();
    try {
        impl_->CheckCaFile();
    } catch (const FtpError &e) {
        impl_->Tell(FtpStatus::Text, QString::fromUtf8(e.what()));
        throw;
    }
    Impl::Step step{impl_->Url()};
    step.fresh = true;
    impl_->Tell(FtpStatus::Resolving);
    const CURLcode result = impl_->Run(step);
    if (result != CURLE_OK)
        impl_->Fail("log-on", result);
}

bool FtpSession::Connected() const {
    if (!impl_->connected)
        return false;
    // A host that hung up leaves the socket readable at its end; anything else keeps it quiet.
    const curl_socket_t socket = impl_->ControlSocket();
    if (socket == CURL_SOCKET_BAD)
        return false;
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return true;
    char c;
    const ssize_t n = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void FtpSession::ChangeDir(const QString &folder) {
    impl_->RequireConnection("change of folder", folder);
    // Sent as a failure-tolerant command: curl drops the connection when a plain one fails.
    const QString cwd = QStringLiteral("CWD ") + folder;
    Impl::Step step{impl_->Url()};
    step.quote = {QLatin1Char('*') + cwd};
    const CURLcode result = impl_->Run(step);
    if (result != CURLE_OK)
        impl_->Fail("change of folder", result);
    const QString reply = impl_->Reply(cwd);
    if (ReplyCode(reply) >= 400)
        throw FtpError(reply.toStdString());
    if (reply.isEmpty())
        throw FtpError("FTP change of folder to " + folder.toStdString() + ": no reply");
}

int FtpSession::Command(const QString &line) {
    impl_->RequireConnection("command", line);
    Impl::Step step{impl_->Url()};
    step.quote = {QLatin1Char('*') + line};
    const CURLcode result = impl_->Run(step);
    if (result != CURLE_OK)
        impl_->Fail("command", result);
    return ReplyCode(impl_->Reply(line));
}

QStringList FtpSession::List(const QString &folder, qint64 maxBytes) {
    impl_->RequireConnection("listing", folder);
    Impl::Step step{impl_->Url()};
    step.transfer = true;
    step.maxBytes = maxBytes;
    step.what = "listing";
    step.listCommand = folder.isEmpty() ? QByteArray("LIST") : "LIST " + folder.toUtf8();
    const CURLcode result = impl_->Run(step);
    if (result != CURLE_OK)
        impl_->Fail(folder.isEmpty() ? "listing" : "listing of " + folder.toStdString(), result);
    QStringList out;
    for (QByteArray line : impl_->body.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            out << QString::fromUtf8(line);
    }
    return out;
}

QByteArray FtpSession::Get(const QString &remote, qint64 maxBytes) {
    impl_->RequireConnection("download", remote);
    Impl::Step step{impl_->Url(remote)};
    step.transfer = true;
    step.maxBytes = maxBytes;
    impl_->Tell(FtpStatus::Transferring, remote);
    const CURLcode result = impl_->Run(step);
    if (result != CURLE_OK) {
        impl_->body.clear();
        impl_->Fail("download of " + remote.toStdString(), result);
    }
    return std::exchange(impl_->body, QByteArray());
}

qint64 FtpSession::Get(const QString &remote, QIODevice &out, qint64 maxBytes) {
    impl_->RequireConnection("download", remote);
    Impl::Step step{impl_->Url(remote)};
    step.transfer = true;
    step.maxBytes = maxBytes;
    impl_->sink = &out;
    impl_->Tell(FtpStatus::Transferring, remote);
    const CURLcode result = impl_->Run(step);
    impl_->sink = nullptr;
    if (result != CURLE_OK)
        impl_->Fail("download of " + remote.toStdString(), result);
    return impl_->received;
}

qint64 FtpSession::Size(const QString &remote) {
    impl_->RequireConnection("size", remote);
    // A size is only meaningful for the bytes a binary download gives, and many servers
    // refuse SIZE in ASCII mode, which is where a fresh connection starts.
    const QString size = QStringLiteral("SIZE ") + remote;
    Impl::Step step{impl_->Url()};
    step.quote = {QStringLiteral("*TYPE I"), QLatin1Char('*') + size};
    const CURLcode result = impl_->Run(step);
    if (result != CURLE_OK)
        impl_->Fail("size", result);
    const QString reply = impl_->Reply(size);
    if (ReplyCode(reply) != 213)
        return -1;
    bool ok = false;
    const qint64 bytes = reply.mid(4).trimmed().toLongLong(&ok);
    return ok && bytes >= 0 ? bytes : -1;
}

void FtpSession::Abort() {
    impl_->aborted = true;
}

void FtpSession::Quit() {
    if (!impl_->connected)
        return;
    // With reuse forbidden curl ends the connection itself, through this handle, so the trace
    // shows its QUIT and the reply.
    Impl::Step step{impl_->Url()};
    step.closeAfter = true;
    impl_->Tell(FtpStatus::Disconnecting);
    impl_->Run(step);
    impl_->connected = false;
    impl_->Tell(FtpStatus::Disconnected);
}

void FtpSessionSlot::Set(std::shared_ptr<FtpSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
    if (aborted_ && session_)
        session_->Abort();
}

std::shared_ptr<FtpSession> FtpSessionSlot::Get() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void FtpSessionSlot::End() {
    std::shared_ptr<FtpSession> session;
    {
        std::lock_guard lock(mutex_);
        session = std::move(session_);
    }
    if (session)
        session->Quit();
}

void FtpSessionSlot::Abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (session_)
        session_->Abort();
}

bool FtpSessionSlot::Aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

QString ByteCountText(qint64 bytes) {
    constexpr qint64 kKiB = 1024, kMiB = kKiB * 1024;
    if (bytes > 0 && bytes % kMiB == 0)
        return QStringLiteral("%1 MiB").arg(bytes / kMiB);
    if (bytes > 0 && bytes % kKiB == 0)
        return QStringLiteral("%1 KiB").arg(bytes / kKiB);
    return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
}

QString QuoteForCommand(const QString &text) {
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

QString CfgSigDtaCommand(const QString &user, const QString &printer, const QString &address,
                         int httpPort, const QString &terminalId) {
    using enum CommandValueKind;
    return QStringLiteral(
               "RCMD CFGSIGDTA USER(%1) PRINTER(%2) TRANS(*SAME) COMM(*TDR) ADDR(%3) "
               "PORT(%4) Terminal(%5)")
        .arg(CheckedCommandValue(Name, user, "[Transfer] User"),
             CheckedCommandValue(NameOrSpecial, printer, "[Transfer] Printer"),
             QuoteForCommand(address), QString::number(httpPort),
             CheckedCommandValue(TerminalId, terminalId, "[PadBridge] TermID"));
}

QString UaSetLiblCommand(const QString &dataLibrary) {
    const QString library =
        CheckedCommandValue(CommandValueKind::Name, dataLibrary, "[Transfer] DataLib");
    // A library name shorter than three characters gives an empty argument, not an error.
    return QStringLiteral("RCMD UASETLIBL ") + library.mid(2, 1);
}

QString CfgRcpPrtCommand(const QString &user, const QString &printer, const QString &programPath) {
    using enum CommandValueKind;
    return QStringLiteral("RCMD CFGRCPPRT USER(%1) PRINTER(%2) PCAPP(%3) COMM(*PCO)")
        .arg(CheckedCommandValue(Name, user, "[Transfer] User"),
             CheckedCommandValue(NameOrSpecial, printer, "[Printer] Name"),
             QuoteForCommand(programPath));
}

}  // namespace kestrelon::hostlink
