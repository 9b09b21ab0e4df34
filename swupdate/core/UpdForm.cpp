/*
 * Checks whether the update host publishes a newer program than the running one, and if so
 * downloads, checks and installs it. A run starts from FormShow or Button1Click and goes through
 * CheckAndDownload. FetchVersionFile fetches the version file in one FTP session. DownloadProgram
 * then opens a second session and hands the bytes to NewProgramFile to be checked and installed.
 * Every change to fields_ is passed to ui_ through Changed, and the session's trace and status
 * callbacks add their lines to Memo1 as they arrive. IdFTP1 holds the current session, and EndFtp
 * ends it before a new one opens, on failure and on close.
 */
#include "swupdate/core/UpdForm.h"

#include "config/Paths.h"
#include "config/Update.h"
#include "swupdate/core/ListedSize.h"
#include "swupdate/core/ProgramFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrelon::swupdate {

using hostlink::FtpStatus;

namespace {

[[noreturn]] void Fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

QString ErrorText(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

// Splits a block at each CR, and a LF right after a CR is dropped from the following piece. For
// example, the sent block "USER x\r\nPASS y\r\n" gives the pieces "USER x", "\nPASS y" and "\n",
// which become the single line ">>- USER x".
QStringList LogBlockLines(const QString &block, bool sent) {
    const QString prefix = sent ? QStringLiteral(">>- ") : QStringLiteral("<<- ");
    const QStringList pieces = block.split(QLatin1Char('\r'));
    QStringList lines;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        QString line = pieces[i];
        // Only pieces after the first lose a leading LF, so a block that starts with LF keeps it.
        if (i > 0 && line.startsWith(QLatin1Char('\n')))
            line.remove(0, 1);
        // What follows the block's last line end is no line of its own.
        if (i > 0 && i == pieces.size() - 1 && line.isEmpty())
            continue;
        // Any line holding "PASS" anywhere, sent or received, is left out, so the login password
        // line never reaches the log.
        if (line.contains(QLatin1String("PASS")))
            continue;
        lines << prefix + line;
    }
    return lines;
}

// An empty result means "show nothing" to IdFTP1Status; this is always the case for Transferring,
// and for Text when the host's text is empty.
QString StatusText(FtpStatus status, const QString &text) {
    switch (status) {
        case FtpStatus::Resolving:
            return QStringLiteral("Resolving...");
        case FtpStatus::Connecting:
            return QStringLiteral("Connecting...");
        case FtpStatus::Connected:
            return QStringLiteral("Connected.");
        case FtpStatus::Disconnecting:
            return QStringLiteral("Disconnecting...");
        case FtpStatus::Disconnected:
            return QStringLiteral("Disconnected.");
        case FtpStatus::Text:
            return text;
        case FtpStatus::Transferring:
            break;
    }
    return QString();
}

// Sets the target to padbridge beside the executable and reads settings from QLMARK.INI there,
// unless a settings path is given.
TUpdForm::TUpdForm(UpdUi &ui, const QStringList &arguments, const QString &settingsPath)
    : Target(ExeDir() + QStringLiteral("padbridge")),
      RunningVersion(QString::fromLatin1(kDefaultVersion)),
      MaxProgramBytes(kMaxProgramBytes),
      ui_(ui),
      settings_(settingsPath.isEmpty() ? ExeDir() + QStringLiteral("QLMARK.INI") : settingsPath),
      arguments_(arguments) {}

TUpdForm::~TUpdForm() {
    EndFtp();
}

void TUpdForm::Changed() {
    ui_.FieldsChanged(fields_);
}

void TUpdForm::AddMemo(const QString &line) {
    fields_.Memo1.append(line);
    Changed();
}

// With no arguments this only restores the defaults. With arguments {"bin/padbridge", "2.1"},
// Target becomes the absolute path of bin/padbridge, RunningVersion becomes "2.1", and the check
// starts at once.
void TUpdForm::FormShow() {
    Target = ExeDir() + QStringLiteral("padbridge");
    RunningVersion = QString::fromLatin1(kDefaultVersion);
    if (arguments_.isEmpty())
        return;
    fields_.ImageShown = false;
    fields_.Button1Enabled = false;
    Changed();
    // Absolute, so that starting it again never looks it up on the PATH.
    Target = QFileInfo(arguments_[0]).absoluteFilePath();
    if (arguments_.size() >= 2)
        RunningVersion = arguments_[1];
    Button1Click();
}

void TUpdForm::Button1Click() {
    fields_.Memo1.clear();
    fields_.ImageShown = false;
    fields_.Button1Enabled = false;
    Changed();
    // Stays 1 unless CheckAndDownload reaches one of its success points, so any exception leaves
    // the run marked as failed.
    exitCode_ = 1;
    try {
        CheckAndDownload();
    } catch (const std::exception &e) {
        // The session of the step that threw is ended before the window is told anything.
        EndFtp();
        fields_.ImageShown = false;
        fields_.Button1Enabled = true;
        Changed();
        // Stopped by OK or the closing window: nobody is waiting for a message box.
        if (Aborted())
            AddMemo(ErrorText(e));
        else
            ui_.ShowError(ErrorText(e));
        return;
    }
    // Started for a target, there is nothing more to do here but OK.
    if (arguments_.isEmpty()) {
        fields_.Button1Enabled = true;
        Changed();
    }
}

// If the version file cannot be fetched, a copy from an earlier run is read instead. Only when
// neither exists does the run end with nothing compared.
void TUpdForm::CheckAndDownload() {
    const QString programFile = QFileInfo(Target).fileName();
    const QString versionFile = VersionFileName(programFile);
    const QString localCopy = MapPath(QString::fromLatin1(kLocalFolder) + versionFile);
    const bool fresh = FetchVersionFile(versionFile, localCopy);

    QFile copy(localCopy);
    if (!copy.open(QIODevice::ReadOnly | QIODevice::Text)) {
        AddMemo(QStringLiteral("No copy of %1 from an earlier run either: nothing to compare")
                    .arg(versionFile));
        return;
    }
    if (!fresh)
        AddMemo(QStringLiteral("Reading the copy of %1 from an earlier run").arg(versionFile));
    // Only the first line holds the version; "2.3\r\n" becomes "2.3".
    QString published = QString::fromUtf8(copy.readLine());
    copy.close();
    while (published.endsWith(QLatin1Char('\n')) || published.endsWith(QLatin1Char('\r')))
        published.chop(1);
    AddMemo(QStringLiteral("Published version %1, running %2").arg(published, RunningVersion));
    if (!IsNewerVersion(published, RunningVersion)) {
        AddMemo(QStringLiteral("The application version ") + RunningVersion +
                QStringLiteral(" is the current version"));
        // A copy from an earlier run says nothing about what the host publishes now.
        if (fresh)
            exitCode_ = 0;
        return;
    }

    // Throws on any failed check or install, so the "Updated" status and exit code 0 below are
    // reached only after Install succeeded.
    DownloadProgram(programFile);
    const QString done = QStringLiteral("Application ") + programFile + QStringLiteral(" Updated");
    fields_.StatusBar1 = done;
    fields_.Label1 = done;
    fields_.ImageShown = true;
    Changed();
    exitCode_ = 0;
}

// Returns true only when a freshly fetched copy has replaced localCopy. Failures inside the try
// are logged and give false, but a failure of OpenUpdateHost itself, such as no host being set,
// reaches Button1Click.
bool TUpdForm::FetchVersionFile(const QString &versionFile, const QString &localCopy) {
    const std::shared_ptr<hostlink::FtpSession> session = OpenUpdateHost();
    bool fetched = false;
    try {
        session->ChangeDir(QString::fromLatin1(kUpdateFolder));
        const QFileInfo local(localCopy);
        if (!EnsureDir(local.path()))
            Fail(QStringLiteral("Cannot create the folder %1").arg(local.path()));
        // Fetched under a name of its own: a fetch that fails leaves an earlier copy whole.
        QTemporaryFile part(local.path() + QStringLiteral("/.") + local.fileName() +
                            QStringLiteral(".XXXXXX"));
        if (!part.open())
            Fail(QStringLiteral("Cannot create a file in %1: %2")
                     .arg(local.path(), part.errorString()));
        // The fetch is capped at kMaxVersionFileBytes.
        session->Get(versionFile, part, kMaxVersionFileBytes);
        if (!part.flush())
            Fail(QStringLiteral("Cannot write %1: %2").arg(part.fileName(), part.errorString()));
        // The temporary file sits in the same folder, so the rename swaps in the new copy in one
        // step.
        if (::rename(QFile::encodeName(part.fileName()).constData(),
                     QFile::encodeName(localCopy).constData()) != 0)
            Fail(QStringLiteral("Cannot replace %1: %2")
                     .arg(localCopy, QString::fromLocal8Bit(std::strerror(errno))));
        // The bytes now live under localCopy, and QTemporaryFile is told not to remove the file.
        part.setAutoRemove(false);
        fetched = true;
    } catch (const std::exception &e) {
        AddMemo(QStringLiteral("%1 could not be fetched: %2").arg(versionFile, ErrorText(e)));
    }
    // Ended on both outcomes, so DownloadProgram always opens a session of its own.
    EndFtp();
    return fetched;
}

void TUpdForm::DownloadProgram(const QString &programFile) {
    // Keys are loaded before connecting, so a required key that is missing fails before any
    // transfer.
    const UpdateKeys keys = LoadKeys();
    const std::shared_ptr<hostlink::FtpSession> session = OpenUpdateHost();
    session->ChangeDir(QString::fromLatin1(kUpdateFolder));
    qint64 size = session->Size(programFile);
    QString sizeSource = QStringLiteral("SIZE");
    // The size comes from SIZE first. If that gives none and keys exist, size stays -1 and the
    // signature must vouch for the whole file. With no keys, the folder listing is tried:
    // "-rw-r--r-- 1 u g 4027 Dec 13 07:19 padbridge" gives 4027 with source "the folder listing".
    if (size < 0 && !keys.Empty()) {
        AddMemo(QStringLiteral("The host gives no size for %1: its signature must show it whole")
                    .arg(programFile));
    } else if (size < 0) {
        // Without a key, only the host's own count of the bytes tells a download that broke off
        // quietly from a whole one.
        AddMemo(QStringLiteral("The host gives no size for %1 by SIZE: looking in its folder "
                               "listing")
                    .arg(programFile));
        size = ListingSize(*session, programFile);
        sizeSource = QStringLiteral("the folder listing");
        if (size < 0)
            Fail(QStringLiteral("%1 is not installed: the host gives no size for it, by SIZE or "
                                "in its folder listing, and no update key is installed in %2 to "
                                "check a signature instead, so the download cannot be shown "
                                "to be whole")
                     .arg(programFile, keys.Folder()));
    }
    const QString digestName = programFile + QStringLiteral(".sha256");
    const QString sigName = programFile + QStringLiteral(".sig");
    // A missing digest is allowed. When keys exist, a missing signature throws here, before any
    // temporary file is made beside the target.
    const std::optional<QByteArray> digest = PublishedDigest(*session, programFile);
    std::optional<QByteArray> signature;
    if (!keys.Empty())
        signature = PublishedSignature(*session, programFile, keys);

    NewProgramFile file(Target);
    // MaxProgramBytes caps the download.
    session->Get(programFile, file.Sink(), MaxProgramBytes);
    // Size and digest are checked before the signature. A throw from either check leaves the
    // target untouched, and the temporary file is auto-removed.
    file.Check(size, digest, digestName);
    const QString signer = signature ? file.CheckSignature(keys, *signature, sigName) : QString();
    // The log line names only the checks that were actually made.
    QStringList checks;
    if (size >= 0)
        checks << QStringLiteral("its size, %1 bytes as %2 gives it").arg(size).arg(sizeSource);
    if (digest)
        checks << QStringLiteral("its SHA-256 digest in %1").arg(digestName);
    if (signature)
        checks << QStringLiteral("its signature in %1 by the update key %2").arg(sigName, signer);
    AddMemo(QStringLiteral("The download of %1 is checked by %2")
                .arg(programFile, checks.join(QStringLiteral("; "))));
    // Install comes before EndFtp. If Install throws, Button1Click's handler ends the session.
    file.Install();
    EndFtp();
}

UpdateKeys TUpdForm::LoadKeys() {
    // The folder is chosen in order: RequiredKeysDir, then the trimmed [Update] KeysDir setting,
    // then kDefaultKeysDir. A relative folder such as "keys" becomes ExeDir() + "keys".
    QString folder = RequiredKeysDir;
    if (folder.isEmpty())
        folder = settings_.ReadString(QStringLiteral("Update"), QStringLiteral("KeysDir"), QString())
                     .trimmed();
    // An empty value must not turn signing off by accident: it means the default.
    if (folder.isEmpty())
        folder = QString::fromLatin1(kDefaultKeysDir);
    else if (QFileInfo(folder).isRelative())
        folder = ExeDir() + folder;
    const UpdateKeys keys = UpdateKeys::Load(QDir::cleanPath(folder));
    // Skipped key files are reported but do not stop the update.
    for (const QString &skipped : keys.Skipped())
        AddMemo(QStringLiteral("Update key file skipped: %1/%2").arg(keys.Folder(), skipped));
    // Only a RequiredKeysDir makes an empty key set fatal; otherwise the update goes on unsigned,
    // and the log says so.
    if (keys.Empty() && !RequiredKeysDir.isEmpty())
        Fail(QStringLiteral("No update key is installed in %1, and only a signed program may be "
                            "installed (--keys-dir): nothing is installed")
                 .arg(keys.Folder()));
    if (keys.Empty())
        AddMemo(QStringLiteral("No update key is installed in %1: the program is not checked "
                               "for a signature")
                    .arg(keys.Folder()));
    else
        AddMemo(QStringLiteral("%1 in %2: the program must be signed by one")
                    .arg(keys.Count() == 1 ? QStringLiteral("1 update key")
                                           : QStringLiteral("%1 update keys").arg(keys.Count()),
                         keys.Folder()));
    return keys;
}

// Returns -1 when the listing cannot be fetched or no line lists programFile as a plain file. Only
// FtpError is caught; any other exception propagates.
qint64 TUpdForm::ListingSize(hostlink::FtpSession &session, const QString &programFile) {
    QStringList lines;
    try {
        lines = session.List(programFile);
    } catch (const hostlink::FtpError &e) {
        AddMemo(QStringLiteral("The folder listing of %1 could not be fetched: %2")
                    .arg(programFile, ErrorText(e)));
        return -1;
    }
    const std::optional<qint64> size = ListedSize(lines, programFile);
    if (!size) {
        AddMemo(QStringLiteral("The folder listing gives no size for %1").arg(programFile));
        return -1;
    }
    return *size;
}

// Returns the raw file, up to kMaxDigestFileBytes. It is parsed later, in NewProgramFile::Check.
std::optional<QByteArray> TUpdForm::PublishedDigest(hostlink::FtpSession &session,
                                                    const QString &programFile) {
    const QString name = programFile + QStringLiteral(".sha256");
    try {
        return session.Get(name, kMaxDigestFileBytes);
    } catch (const hostlink::FtpError &e) {
        // 550: no such file. Any other failure may hide a digest that does not match.
        if (!QByteArray(e.what()).startsWith("550"))
            throw;
    }
    AddMemo(QStringLiteral("No %1 is published").arg(name));
    return std::nullopt;
}

// Called only when keys are installed, so unlike a missing digest, a missing ".sig" (reply 550)
// ends the update. The function never returns after the catch.
QByteArray TUpdForm::PublishedSignature(hostlink::FtpSession &session, const QString &programFile,
                                        const UpdateKeys &keys) {
    const QString name = programFile + QStringLiteral(".sig");
    try {
        return session.Get(name, kMaxSignatureFileBytes);
    } catch (const hostlink::FtpError &e) {
        if (!QByteArray(e.what()).startsWith("550"))
            throw;
    }
    Fail(QStringLiteral("%1 is not installed: no %2 is published, and a program must be signed "
                        "by an update key in %3")
             .arg(programFile, name, keys.Folder()));
}

std::shared_ptr<hostlink::FtpSession> TUpdForm::OpenUpdateHost() {
    const UpdateHost host = ReadUpdateHost(settings_);
    // Fails before touching the current session, so a missing host leaves any open session as it
    // is.
    if (host.Host.isEmpty())
        Fail(QStringLiteral("No update host is set: set [Update] Host in %1")
                 .arg(settings_.FilePath()));
    // Any earlier session is ended, so at most one session is held in IdFTP1.
    EndFtp();
    hostlink::FtpOptions options;
    options.Host = host.Host;
    options.Port = host.Port;
    options.User = QString::fromLatin1(kUpdateUser);
    options.Password = QString::fromLatin1(kUpdatePassword);
    // Passive mode is used, and the user and password are fixed constants; only the host, port and
    // security settings come from the settings file.
    options.Passive = true;
    options.Secure = host.Security.Secure;
    options.CAFile = host.Security.CAFile;
    auto session = std::make_shared<hostlink::FtpSession>(options);
    // Each line comes alone and without its line end: one block each.
    session->TraceLine = [this](bool sent, const QString &line) {
        if (sent)
            IdLogEvent1Sent(line);
        else
            IdLogEvent1Received(line);
    };
    session->Status = [this](FtpStatus status, const QString &text) {
        IdFTP1Status(status, text);
        if (status == FtpStatus::Disconnected)
            IdFTP1Disconnected();
    };
    // Registered before Connect, so AbortTransfers and EndFtp already reach a connect still in
    // progress.
    IdFTP1.Set(session);
    session->Connect();
    return session;
}

// Ends the session, starts the target detached with no arguments and its own folder as working
// directory, then closes the window whether or not the start worked.
void TUpdForm::Button2Click() {
    EndFtp();
    const QFileInfo target(Target);
    if (QProcess::startDetached(target.absoluteFilePath(), {}, target.absolutePath()))
        AddMemo(QStringLiteral("Started ") + Target);
    else
        AddMemo(QStringLiteral("Cannot start ") + Target);
    ui_.CloseWindow();
}

void TUpdForm::FormKeyUp(int key, Qt::KeyboardModifiers modifiers) {
    // Only Ctrl+L with no other modifier toggles the image.
    if (key != Qt::Key_L || modifiers != Qt::ControlModifier)
        return;
    fields_.ImageShown = !fields_.ImageShown;
    Changed();
}

void TUpdForm::FormClose() {
    EndFtp();
}

void TUpdForm::IdFTP1Status(FtpStatus status, const QString &text) {
    const QString shown = StatusText(status, text);
    if (shown.isEmpty())
        return;
    // The same text goes to both the status bar and the log.
    fields_.StatusBar1 = shown;
    AddMemo(shown);
}

// For Disconnected, IdFTP1Status has already set this text and logged it. This sets the status bar
// again and passes the fields on once more.
void TUpdForm::IdFTP1Disconnected() {
    fields_.StatusBar1 = QStringLiteral("Disconnected.");
    Changed();
}

void TUpdForm::IdLogEvent1Received(const QString &block) {
    const QStringList lines = LogBlockLines(block, false);
    // A block that yields no lines, such as a lone PASS line, causes no update of the window.
    if (lines.isEmpty())
        return;
    fields_.Memo1.append(lines);
    Changed();
}

void TUpdForm::IdLogEvent1Sent(const QString &block) {
    const QStringList lines = LogBlockLines(block, true);
    // As for received blocks: when every line is filtered out, the window is not updated.
    if (lines.isEmpty())
        return;
    fields_.Memo1.append(lines);
    Changed();
}

void TUpdForm::AbortTransfers() {
    IdFTP1.Abort();
}

// Button1Click uses this to choose between a log line and a message box for an error.
bool TUpdForm::Aborted() {
    return IdFTP1.Aborted();
}

void TUpdForm::EndFtp() {
    IdFTP1.End();
}

}  // namespace kestrelon::swupdate
