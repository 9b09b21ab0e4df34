#include "padbridge/core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kestrelon {

bool DeleteFileIfExists(const QString &path) {
    QFileInfo fi(path);
    if (!fi.exists() && !fi.isSymLink())
        return true;
    return QFile::remove(path);
}

void PurgeOldFiles(const QString &pathWithMask, int days, const QDateTime &now) {
    const QFileInfo spec(pathWithMask);
    QDir dir(spec.path());
    if (!dir.exists())
        return;
    const QFileInfoList entries =
        dir.entryInfoList({spec.fileName()}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &fi : entries) {
        // Whole days between the two moments, as a calendar-free count of 24-hour spans.
        const qint64 wholeDays = fi.lastModified().msecsTo(now) / 86400000;
        if (wholeDays > days)
            QFile::remove(fi.absoluteFilePath());
    }
}

QString FindFileNoCase(const QString &path) {
    QFileInfo fi(path);
    if (fi.isFile())
        return fi.absoluteFilePath();
    QDir dir(fi.path());
    if (!dir.exists())
        return {};
    const QString wanted = fi.fileName();
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            return dir.absoluteFilePath(name);
    return {};
}

QString FileBase64(const QString &path) {
    const QString found = FindFileNoCase(path);
    if (found.isEmpty())
        return {};
    QFile f(found);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.readAll().toBase64());
}

}  // namespace kestrelon
