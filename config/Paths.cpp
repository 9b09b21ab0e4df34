#include "config/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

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

QString DriveRoot() {
    QString root = qEnvironmentVariable("KESTRELON_DRIVE");
    if (root.isEmpty())
        root = QStringLiteral("/var/tmp/kestrelon");
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    return root;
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
