#include "print/ReplacementFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <stdlib.h>
#include <unistd.h>

namespace kestrelon {

namespace {

QString Reason(const QString &path, int error) {
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace

ReplacementFile::~ReplacementFile() {
    Discard();
}

void ReplacementFile::Discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temp_.constData());
    }
    fd_ = -1;
}

bool ReplacementFile::Open(const QString &path, QString &error) {
    Discard();
    path_ = path;
    const QFileInfo info(path);
    // mkstemp creates the file 0600 whatever the umask.
    temp_ =
        QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    fd_ = ::mkstemp(temp_.data());
    if (fd_ < 0) {
        error = Reason(path, errno);
        return false;
    }
    return true;
}

bool ReplacementFile::Commit(const QByteArray &bytes, QString &error) {
    if (fd_ < 0) {
        error = Reason(path_, EBADF);
        return false;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = Reason(path_, n < 0 ? errno : ENOSPC);
            Discard();
            return false;
        }
        done += n;
    }
    int failure = flush_ == Flush::No || ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(fd_) != 0 && failure == 0)
        failure = errno;
    fd_ = -1;
    if (failure != 0) {
        error = Reason(path_, failure);
        ::unlink(temp_.constData());
        return false;
    }
    const QByteArray target = QFile::encodeName(path_);
    // Replacing a file by rename makes some file systems (ext4) write the new data out at
    // once, which is the wait for the disk a working file does without. Removed first, the
    // old file is simply gone a moment before the new one is there.
    if (flush_ == Flush::No)
        ::unlink(target.constData());
    if (::rename(temp_.constData(), target.constData()) != 0) {
        error = Reason(path_, errno);
        ::unlink(temp_.constData());
        return false;
    }
    return true;
}

void ReplaceFile(const QString &path, const QByteArray &bytes, ReplacementFile::Flush flush) {
    ReplacementFile file(flush);
    QString error;
    if (!file.Open(path, error) || !file.Commit(bytes, error))
        throw std::runtime_error(error.toStdString());
}

}  // namespace kestrelon
