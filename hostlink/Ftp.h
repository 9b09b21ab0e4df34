#pragma once

// The host's FTP server: log-on, change of folder, raw remote commands ("RCMD ..."), listing,
// file sizes and binary download, through libcurl in active mode, in the clear or over TLS.
// Every protocol line goes to the trace callback, the password line as "PASS ******"; every
// listing and download has a byte cap, since what the host sends is held in memory or written
// to disk.

#include "hostlink/CommandValue.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kestrelon::hostlink {

// A failed FTP step: the text is the server's reply line when there is one (so a refused
// log-on says "530 Log on attempt by user X rejected."), else what failed.
struct FtpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A listing or download that grew past the step's byte cap: it is broken off there, what came
// of it must not be used, and the session is disconnected (the host may still be sending).
struct FtpTooLarge : FtpError {
    using FtpError::FtpError;
};

// The most a host's listing may hold. A real receipt folder lists in kilobytes; the cap is
// there so that a host that never stops sending cannot fill the memory.
inline constexpr qint64 kMaxListingBytes = qint64(4) << 20;

// "4 KiB", "16 MiB" for whole multiples, else "N bytes": how the caps read in messages.
QString ByteCountText(qint64 bytes);

struct FtpOptions {
    QString Host;
    int Port = 21;
    QString User;
    QString Password;
    int ConnectTimeoutSeconds = 10;
    int StallSeconds = 60;  // a transfer or reply that makes no progress for this long fails
    bool Passive = false;   // active mode unless asked
    // Explicit TLS (AUTH TLS, then PBSZ 0 and PROT P) on the control and every data connection,
    // TLS 1.2 at least, the host's certificate and name always checked. A host without TLS is
    // refused before the log-on: the password never travels in the clear. With libcurl 7.87 and
    // 7.88, which never start TLS on a data connection the host opens (PORT) and wait for ever,
    // a secure session makes its data connections passively.
    bool Secure = false;
    QString CAFile;  // PEM certificates the host's must come from; empty: the system's store
};

// What the session is doing, for a status line: the first five in the order a session goes
// through them; Text carries a message of its own (a step's failure); Transferring comes with
// each download.
enum class FtpStatus { Resolving, Connecting, Connected, Disconnecting, Disconnected, Text,
                       Transferring };

class FtpSession {
public:
    explicit FtpSession(FtpOptions options);
    ~FtpSession();
    FtpSession(const FtpSession &) = delete;
    FtpSession &operator=(const FtpSession &) = delete;

    // Each protocol line, sent or received, without its line end; the password masked.
    std::function<void(const QString &line)> Trace;
    // The same lines with their direction, for callers that show the two apart.
    std::function<void(bool sent, const QString &line)> TraceLine;
    std::function<void(FtpStatus status, const QString &text)> Status;

    // Connects and logs on. Throws FtpError.
    void Connect();
    bool Connected() const;
    // Throws FtpError.
    void ChangeDir(const QString &folder);
    // Sends one raw command line; returns the reply code (0 when none came). Throws FtpError
    // only when the connection fails; a refused command is not an error here.
    int Command(const QString &line);
    // The folder's listing lines as the server sends them (LIST). Throws FtpError, and
    // FtpTooLarge when the listing holds more than `maxBytes`.
    QStringList List(const QString &folder = QString(), qint64 maxBytes = kMaxListingBytes);
    // Downloads `remote` in binary, at most `maxBytes` of it. Throws FtpError, and FtpTooLarge
    // when the file is larger.
    QByteArray Get(const QString &remote, qint64 maxBytes);
    // The same into `out` as it arrives; the bytes written. A write to `out` that fails ends
    // the transfer with FtpError. Past `maxBytes` nothing more is written and FtpTooLarge is
    // thrown: `out` then holds part of the file, which the caller throws away.
    qint64 Get(const QString &remote, QIODevice &out, qint64 maxBytes);
    // The size in bytes the server gives for `remote` (SIZE, in binary), or -1 when it does not
    // say: no such file, or a server without the command. Throws FtpError only when the
    // connection fails.
    qint64 Size(const QString &remote);
    // From another thread: the step that runs, and every later one, fail at once (within a
    // second) instead of waiting for the host. For a window that closes.
    void Abort();
    // Sends QUIT when connected, then disconnects; never throws.
    void Quit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The FTP session a form holds: set, used and ended on the form's thread, stopped from any
// other (a window that closes while the host is slow). A session set after Abort is stopped at
// once, so a step that starts late does not wait either.
class FtpSessionSlot {
public:
    void Set(std::shared_ptr<FtpSession> session);
    std::shared_ptr<FtpSession> Get() const;
    // Removes the session and ends it: QUIT when connected; never throws.
    void End();
    void Abort();
    bool Aborted() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<FtpSession> session_;
    bool aborted_ = false;
};

// "'" + text with each "'" doubled + "'".
QString QuoteForCommand(const QString &text);

// The command lines the programs send. The values that are not quoted are checked first and
// sent as they are; one the host would not take throws BadCommandValue naming its setting, so
// a caller that builds the line before it connects sends nothing at all.

// RCMD CFGSIGDTA USER(u) PRINTER(p) TRANS(*SAME) COMM(*TDR) ADDR('a') PORT(n) Terminal(t):
// PadBridge's registration. `user` is [Transfer] User, `printer` [Transfer] Printer (a name or
// a special value such as *ALL), `terminalId` [PadBridge] TermID.
QString CfgSigDtaCommand(const QString &user, const QString &printer, const QString &address,
                         int httpPort, const QString &terminalId);
// RCMD UASETLIBL <third character of the library>: RcptBridge's setup; the library is
// [Transfer] DataLib.
QString UaSetLiblCommand(const QString &dataLibrary);
// RCMD CFGRCPPRT USER(u) PRINTER(p) PCAPP('path') COMM(*PCO): RcptBridge's setup. `user` is
// [Transfer] User, `printer` [Printer] Name (a name or a special value).
QString CfgRcpPrtCommand(const QString &user, const QString &printer, const QString &programPath);

}  // namespace kestrelon::hostlink
