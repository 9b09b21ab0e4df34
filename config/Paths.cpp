#include "config/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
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
    return QDir().mkpath(dir);
}

}  // namespace kestrelon
