#include "padbridge/core/Files.h"

#include "print/ReplacementFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// What a folder held when it was last listed, by lower-case name. A listing is reused only
// while the folder's modification time is unchanged and was already two seconds old when the
// listing was made, so a file created within the same coarse time stamp is never missed.
struct FolderNames {
    qint64 modifiedNs = 0;
    QHash<QString, QString> byLowerName;
};

QString LookUpListed(const QString &dirPath, const QString &lowerName) {
    static std::mutex mutex;
    static QHash<QString, FolderNames> cache;
    struct stat st {};
    if (::stat(QFile::encodeName(dirPath).constData(), &st) != 0)
        return {};
    const qint64 modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::lock_guard lock(mutex);
    auto it = cache.find(dirPath);
    if (it == cache.end() || it->modifiedNs != modifiedNs) {
        FolderNames names;
        names.modifiedNs = modifiedNs;
        const QStringList entries =
            QDir(dirPath).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : entries)
            names.byLowerName.insert(name.toLower(), name);
        const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
        if (nowNs - modifiedNs < 2000000000LL) {
            cache.remove(dirPath);
            return names.byLowerName.value(lowerName);
        }
        if (cache.size() > 64)
            cache.clear();
        it = cache.insert(dirPath, std::move(names));
    }
    return it->byLowerName.value(lowerName);
}

}  // namespace

QString FindFileNoCase(const QString &path) {
    const QFileInfo fi(path);
    if (fi.isFile())
        return fi.absoluteFilePath();
    // The spellings files are really given, before any folder listing.
    const QString name = fi.fileName();
    const qsizetype dot = name.lastIndexOf('.');
    const QString base = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    const QString dir = fi.path() + '/';
    for (const QString &candidate : {name.toUpper(), name.toLower(), base + ext.toLower(),
                                     base + ext.toUpper(), base.toLower() + ext.toUpper()}) {
        if (candidate != name && QFileInfo(dir + candidate).isFile())
            return QFileInfo(dir + candidate).absoluteFilePath();
    }
    const QString listed = LookUpListed(fi.path(), name.toLower());
    if (listed.isEmpty())
        return {};
    const QFileInfo found(dir + listed);
    return found.isFile() ? found.absoluteFilePath() : QString();
}

void WritePrivateFile(const QString &path, const QByteArray &bytes) {
    ReplacementFile file(ReplacementFile::Flush::No);
    QString error;
    if (!file.Open(path, error) || !file.Commit(bytes, error))
        throw std::runtime_error("Cannot write " + error.toStdString());
}

void OverwritePrivateFile(const QString &path, const QByteArray &bytes) {
    const QByteArray name = QFile::encodeName(path);
    const auto fail = [&](int err) {
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + std::strerror(err));
    };
    // Whatever holds the name goes (a link is removed, not followed), and the file is made
    // anew exclusively, so nothing that appears there meanwhile is opened either. Not a
    // truncation in place: ext4 writes a file truncated and rewritten back at once.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            fail(errno);
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            fail(errno);
    }
    if (fd < 0)
        fail(EEXIST);
    if (::fchmod(fd, 0600) != 0) {  // whatever the umask
        const int err = errno;
        ::close(fd);
        fail(err);
    }
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            fail(err);
        }
        p += n;
        left -= n;
    }
    if (::close(fd) != 0)
        fail(errno);
}

void RenameOver(const QString &from, const QString &to) {
    // Not QFile::rename: when the name is taken by a link to nothing, it falls back to copying
    // the bytes through that link.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw std::runtime_error("Cannot rename " + from.toStdString() + " to " + to.toStdString() +
                                 ": " + std::strerror(errno));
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
