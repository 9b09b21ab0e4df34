#include "swupdate/core/ProgramFile.h"

#include "swupdate/core/UpdateSignature.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelon::swupdate {

namespace {

[[noreturn]] void Fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

QString SystemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray Native(const QString &path) {
    return QFile::encodeName(path);
}

// A file the new program replaces gets 0755 when there was none before.
constexpr mode_t kNewProgramMode = 0755;

// The folder's entry for the renamed file must outlive a crash as well as the file's bytes.
void SyncFolder(const QString &folder) {
    const int fd = ::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<QByteArray> Sha256FromText(const QByteArray &text) {
    const QList<QByteArray> tokens = text.simplified().split(' ');
    const QByteArray token = tokens.first().toLower();
    if (token.size() != 64)
        return std::nullopt;
    for (const char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return token;
}

QString OldProgramPath(const QString &target) {
    return target + QStringLiteral(".old");
}

NewProgramFile::NewProgramFile(const QString &target)
    : target_(target), name_(QFileInfo(target).fileName()) {
    // Hidden and in the target's own folder, so the last step is a rename within one file
    // system, which replaces the target in one go.
    const QString folder = QFileInfo(target).absolutePath();
    file_.setFileTemplate(folder + QStringLiteral("/.") + name_ + QStringLiteral(".XXXXXX"));
    file_.setAutoRemove(true);
    if (!file_.open())
        Fail(QStringLiteral("Cannot create a file in %1: %2").arg(folder, file_.errorString()));
}

void NewProgramFile::Check(qint64 expectedSize, const std::optional<QByteArray> &sha256File,
                           const QString &sha256Name) {
    if (!file_.flush())
        Fail(QStringLiteral("Cannot write %1: %2").arg(file_.fileName(), file_.errorString()));
    const qint64 size = file_.size();
    if (expectedSize >= 0 && size != expectedSize)
        Fail(QStringLiteral("The download of %1 is incomplete: %2 of %3 bytes")
                 .arg(name_)
                 .arg(size)
                 .arg(expectedSize));
    if (!sha256File)
        return;
    const std::optional<QByteArray> published = Sha256FromText(*sha256File);
    if (!published)
        Fail(QStringLiteral("%1 holds no SHA-256 digest").arg(sha256Name));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file_.seek(0) || !hash.addData(&file_))
        Fail(QStringLiteral("Cannot read %1: %2").arg(file_.fileName(), file_.errorString()));
    if (hash.result().toHex() != *published)
        Fail(QStringLiteral("The download of %1 does not match its digest in %2")
                 .arg(name_, sha256Name));
}

QString NewProgramFile::CheckSignature(const UpdateKeys &keys, const QByteArray &sigFile,
                                       const QString &sigName) {
    const std::optional<QByteArray> signature = SignatureFromFile(sigFile);
    if (!signature)
        Fail(QStringLiteral("%1 holds no Ed25519 signature (64 bytes, raw or as base64 text)")
                 .arg(sigName));
    if (!file_.flush())
        Fail(QStringLiteral("Cannot write %1: %2").arg(file_.fileName(), file_.errorString()));
    const qint64 size = file_.size();
    // Ed25519 signs the message as a whole: mapped, a program near the cap is not copied into
    // memory to be checked.
    uchar *bytes = size > 0 ? file_.map(0, size) : nullptr;
    if (size > 0 && !bytes)
        Fail(QStringLiteral("Cannot read %1: %2").arg(file_.fileName(), file_.errorString()));
    const std::optional<QString> signer =
        keys.Verify(QByteArrayView(bytes, size), QByteArrayView(*signature));
    if (bytes)
        file_.unmap(bytes);
    if (!signer)
        Fail(QStringLiteral("The signature in %1 is not valid for the download of %2 under any "
                            "update key in %3")
                 .arg(sigName, name_, keys.Folder()));
    return *signer;
}

void NewProgramFile::Install() {
    const int fd = file_.handle();
    struct stat old {};
    const bool hadTarget = ::stat(Native(target_).constData(), &old) == 0;
    if (!hadTarget && errno != ENOENT)
        Fail(QStringLiteral("Cannot read %1: %2").arg(target_, SystemError(errno)));
    if (hadTarget) {
        // Only root may give a file away; for anyone else the owner is already right.
        (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    // After the chown, which clears set-id bits.
    if (::fchmod(fd, hadTarget ? old.st_mode & 07777 : kNewProgramMode) != 0 || ::fsync(fd) != 0)
        Fail(QStringLiteral("Cannot prepare %1: %2").arg(file_.fileName(), SystemError(errno)));

    if (hadTarget) {
        const QString kept = OldProgramPath(target_);
        if (::unlink(Native(kept).constData()) != 0 && errno != ENOENT)
            Fail(QStringLiteral("Cannot replace %1: %2").arg(kept, SystemError(errno)));
        // A second name for the running program, so the target never goes missing; a file
        // system without hard links gets a copy.
        if (::link(Native(target_).constData(), Native(kept).constData()) != 0 &&
            !QFile::copy(target_, kept))
            Fail(QStringLiteral("Cannot keep the old program as %1").arg(kept));
    }
    if (::rename(Native(file_.fileName()).constData(), Native(target_).constData()) != 0)
        Fail(QStringLiteral("Cannot replace %1: %2").arg(target_, SystemError(errno)));
    // The name now belongs to the target: nothing to remove any more.
    file_.setAutoRemove(false);
    SyncFolder(QFileInfo(target_).absolutePath());
}

}  // namespace kestrelon::swupdate
