/*
 * Checks a host for a newer version of the program and hands over to an updater. CheckForUpdate
 * reads the running version, deletes the local version file and fetches it over FTP into that
 * path. It then reads the first line back and compares it with IsNewerVersion. Every failure
 * before the read-back returns with the default outcome Failed and a message. UpdatesAppliedByUnit
 * decides whether the caller may offer an update or only report one with PublishedForUnitText.
 * StartUpdater launches the updater from the program's folder without waiting.
 */
#include "padbridge/core/UpdateCheck.h"

#include "config/Paths.h"
#include "config/Version.h"
#include "hostlink/Ftp.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <unistd.h>

namespace kestrelon {

UpdateCheckResult CheckForUpdate(const QString &programPath, const UpdateHost &host,
                                 const std::function<void(const QString &)> &trace) {
    UpdateCheckResult r;
    try {
        // Failed is the default outcome, so this and the other early returns need only set error.
        r.running = GetAppInfo(programPath).FileVersion;
    } catch (const std::exception &e) {
        r.error = QString::fromUtf8(e.what());
        return r;
    }
    const QString versionFile = VersionFileName(QFileInfo(programPath).fileName());
    const QString local = MapPath(QStringLiteral("C:\\tmp\\") + versionFile);
    // An old copy must not pass for what the host publishes now.
    QFile::remove(local);
    if (host.Host.isEmpty()) {
        r.error = QStringLiteral("No update host is set: set [Update] Host in QLMARK.INI");
        return r;
    }

    hostlink::FtpOptions options;
    options.Host = host.Host;
    options.Port = host.Port;
    options.User = QString::fromLatin1(kUpdateUser);
    options.Password = QString::fromLatin1(kUpdatePassword);
    options.Secure = host.Security.Secure;
    options.CAFile = host.Security.CAFile;
    hostlink::FtpSession ftp(options);
    ftp.Trace = trace;
    try {
        ftp.Connect();
    } catch (const std::exception &e) {
        r.error = QString::fromUtf8(e.what());
        return r;
    }
    QString fetchError;
    try {
        ftp.ChangeDir(QString::fromLatin1(kUpdateFolder));
        const QByteArray published = ftp.Get(versionFile, kMaxVersionFileBytes);
        EnsureDir(QFileInfo(local).path());
        // QSaveFile replaces the file only on commit, so a failed write leaves no truncated copy
        // behind.
        QSaveFile copy(local);
        if (!copy.open(QIODevice::WriteOnly) || copy.write(published) != published.size() ||
            !copy.commit())
            fetchError = QStringLiteral("Cannot write %1: %2").arg(local, copy.errorString());
    } catch (const std::exception &e) {
        fetchError = QString::fromUtf8(e.what());
    }
    // Quit runs whether or not the fetch succeeded.
    ftp.Quit();

    QFile copy(local);
    // The file is read back rather than the fetched bytes being used, so any path that left no
    // file gives NoVersionFile. A fetch error, when there is one, is the message.
    if (!copy.open(QIODevice::ReadOnly)) {
        r.outcome = UpdateCheckResult::NoVersionFile;
        r.error = fetchError.isEmpty() ? QStringLiteral("No version file %1").arg(versionFile)
                                       : fetchError;
        return r;
    }
    QByteArray line = copy.readLine();
    // Trailing line ends are stripped, so "2.4.1\r\n" becomes "2.4.1".
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    r.published = QString::fromUtf8(line);
    r.outcome = IsNewerVersion(r.published, r.running) ? UpdateCheckResult::Newer
                                                       : UpdateCheckResult::Current;
    return r;
}

QString CurrentVersionText(const QString &running) {
    return QStringLiteral("The application version ") + running +
           QStringLiteral(" is the current version");
}

QString NewerVersionQuestion() {
    return QStringLiteral("Newer version is available.  Exit program and download now?");
}

bool UpdatesAppliedByUnit(const QString &programPath) {
    const QFileInfo program(programPath);
    const QString named = NamedDataDir();
    if (!named.isEmpty()) {
        // Compared as the folders they are, whatever links or spellings name them.
        const QString data = QFileInfo(named).canonicalFilePath();
        const QString own = QFileInfo(program.absolutePath()).canonicalFilePath();
        // A data folder that does not resolve gives an empty canonical path and counts as apart
        // from the program.
        if (data.isEmpty() || data != own)
            return true;
    }
    // access returns nonzero when this account cannot write the program's folder, making the
    // result true.
    return ::access(QFile::encodeName(program.absolutePath()).constData(), W_OK) != 0;
}

QString PublishedForUnitText(const QString &published) {
    return QStringLiteral("Version %1 is published; on this machine kestrelon-update.service "
                          "installs it, signed, within a day (at once: systemctl start "
                          "kestrelon-update.service)")
        .arg(published);
}

bool StartUpdater(const QString &programPath, const QString &runningVersion, QString *error) {
    const QString updater = QFileInfo(programPath).absolutePath() + QStringLiteral("/swupdate");
    // The updater gets the program's path and the running version as its two arguments.
    if (QProcess::startDetached(updater, {programPath, runningVersion}))
        return true;
    if (error)
        *error = QStringLiteral("Cannot start %1").arg(updater);
    return false;
}

}  // namespace kestrelon
