#include "config/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelon {

QString ExePath() {
    // /proc/self/exe names the file even when started through a symlink or a relative path.
    QFileInfo fi(QStringLiteral("/proc/self/exe"));
    QString target = fi.symLinkTarget();
    return target.isEmpty() ? fi.absoluteFilePath() : target;
}

QString ExeDir() {
    QString dir = QFileInfo(ExePath()).absolutePath();
    if (!dir.endsWith('/'))
        dir += '/';
    return dir;
}

QString NamedDataDir() {
    const QString named = qEnvironmentVariable("KESTRELON_DATA");
    if (named.isEmpty())
        return {};
    QString dir = QDir::cleanPath(QDir::current().absoluteFilePath(named));
    if (!dir.endsWith('/'))
        dir += '/';
    return dir;
}

QString DataDir() {
    const QString named = NamedDataDir();
    return named.isEmpty() ? ExeDir() : named;
}

namespace {

QString HomeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    if (home.startsWith('/'))
        return home;
    if (const passwd *pw = getpwuid(geteuid()))
        return QFile::decodeName(pw->pw_dir);
    return QStringLiteral("/");
}

}  // namespace

QString DriveRoot() {
    QString root = qEnvironmentVariable("KESTRELON_DRIVE");
    if (root.isEmpty()) {
        QString state = qEnvironmentVariable("XDG_STATE_HOME");
        // The XDG base directory rules: a relative value is to be ignored.
        if (!state.startsWith('/'))
            state = HomeFolder() + QStringLiteral("/.local/state");
        root = QDir::cleanPath(state + QStringLiteral("/kestrelon"));
    }
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    return root;
}

QString PrepareDriveRoot() {
    const QString root = DriveRoot();
    const QByteArray path = QFile::encodeName(root);
    const auto failed = [&root](const char *what, int error) {
        return QStringLiteral("The drive folder %1 %2: %3")
            .arg(root, QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
    };
    struct stat link {};
    if (::lstat(path.constData(), &link) != 0) {
        if (errno != ENOENT)
            return failed("cannot be examined", errno);
        if (!EnsureDir(root))
            return failed("cannot be created", errno);
        if (::lstat(path.constData(), &link) != 0)
            return failed("cannot be examined", errno);
    }
    const uid_t me = geteuid();
    struct stat st = link;
    if (S_ISLNK(link.st_mode)) {
        // Whoever owns the link can point it somewhere else between two requests.
        if (link.st_uid != me && link.st_uid != 0)
            return QStringLiteral("The drive folder %1 is a symbolic link owned by another account "
                                  "(uid %2): that account can point it elsewhere at any time; set "
                                  "KESTRELON_DRIVE to the folder itself")
                .arg(root, QString::number(link.st_uid));
        if (::stat(path.constData(), &st) != 0)
            return failed("cannot be examined", errno);
    }
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("The drive folder %1 is not a folder: remove it or set "
                              "KESTRELON_DRIVE to another folder")
            .arg(root);
    if (st.st_uid != me)
        return QStringLiteral("The drive folder %1 is owned by another account (uid %2): that "
                              "account could replace the working files kept there; remove the "
                              "folder or set KESTRELON_DRIVE to a folder of this account (uid %3)")
            .arg(root, QString::number(st.st_uid), QString::number(me));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("The drive folder %1 can be written by other accounts (mode %2): "
                              "they could replace the working files kept there; make it writable "
                              "by its owner only (chmod go-w) or set KESTRELON_DRIVE to another "
                              "folder")
            .arg(root, QStringLiteral("%1").arg(uint(st.st_mode & 07777), 4, 8, QChar('0')));
    return {};
}

QString MapPath(const QString &windowsPath) {
    QString p = windowsPath;
    p.replace('\\', '/');
    if (p.size() >= 2 && p[1] == ':' && p[0].isLetter()) {
        QString rest = p.mid(2);
        if (!rest.startsWith('/'))
            rest.prepend('/');
        return DriveRoot() + rest;
    }
    return p;
}

QString UserName() {
    QString name = qEnvironmentVariable("USERNAME");
    if (name.isEmpty())
        name = qEnvironmentVariable("USER");
    if (name.isEmpty()) {
        if (const passwd *pw = getpwuid(geteuid()))
            name = QString::fromLocal8Bit(pw->pw_name);
    }
    return name;
}

bool EnsureDir(const QString &dir) {
    // Every folder made here holds working files with card data: each one created along
    // the way is its owner's alone. Folders that exist keep their modes.
    const QByteArray path = QFile::encodeName(QDir::cleanPath(QDir(dir).absolutePath()));
    for (qsizetype at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const QByteArray prefix = path.left(at);
        if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DisplayAvailable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return !platform.startsWith("offscreen") && !platform.startsWith("minimal");
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace kestrelon
