#pragma once

// A new program file on its way in. It is downloaded beside the target under a name of its
// own, checked against the size, digest and signature the host gives, and only then renamed
// over the target, with the old file kept as "<target>.old". Whatever fails on the way, the
// target is the old program, whole.

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <optional>

namespace kestrelon::swupdate {

class UpdateKeys;

// The most a published ".sha256" file may hold: one digest line.
inline constexpr qint64 kMaxDigestFileBytes = 4096;
// The most a new program file may hold, a generous multiple of what PadBridge is; the
// download is broken off past it.
inline constexpr qint64 kMaxProgramBytes = qint64(256) << 20;

// The lower-case hex SHA-256 digest a ".sha256" file publishes: its first whitespace-separated
// token, in either case. Nothing when that token is not 64 hex digits.
std::optional<QByteArray> Sha256FromText(const QByteArray &text);

// Where the program that was replaced is kept.
QString OldProgramPath(const QString &target);

class NewProgramFile {
public:
    // Creates the download file in the target's folder. Throws std::runtime_error.
    explicit NewProgramFile(const QString &target);

    // The download goes here.
    QIODevice &Sink() { return file_; }

    // Throws std::runtime_error with the reason when the bytes are not what the host
    // published: a size other than `expectedSize` (-1: the host gave none), or a digest other
    // than the `sha256File`'s (nothing: none published; `sha256Name` names it in the reason).
    void Check(qint64 expectedSize, const std::optional<QByteArray> &sha256File,
               const QString &sha256Name);

    // The name of the key in `keys` that signed the downloaded bytes, as `sigFile` (the
    // published ".sig" file, named `sigName` in the reason) says. Throws std::runtime_error
    // when the file holds no signature or none of the keys made it.
    QString CheckSignature(const UpdateKeys &keys, const QByteArray &sigFile,
                           const QString &sigName);

    // Gives the new file the target's owner and permissions, keeps the target as its ".old"
    // and renames the new file over the target. Throws std::runtime_error; the target is then
    // unchanged.
    void Install();

private:
    QString target_;
    QString name_;  // the target's file name, for the reasons
    QTemporaryFile file_;
};

}  // namespace kestrelon::swupdate
