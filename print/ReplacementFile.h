#pragma once

// A file written whole or not at all: the bytes go to a temporary file beside it, which is
// renamed over the old one only when complete, so a crash or a full disk never leaves half a
// file. The new file is its owner's alone (0600): printed pages and printer setups of the
// programs may carry signatures.

#include <QByteArray>
#include <QString>

namespace kestrelon {

class ReplacementFile {
public:
    // Whether Commit waits until the bytes are on the disk. Without it the file is still whole
    // or absent after a crash of the program, but a crash of the machine may leave it empty,
    // and the old file is removed just before the new one takes its name: fine for a working
    // file that is made again for every use and read by the one who made it.
    enum class Flush { ToDisk, No };

    explicit ReplacementFile(Flush flush = Flush::ToDisk) : flush_(flush) {}
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Creates the temporary file in the folder of `path` at once, so a folder that cannot
    // take the file is known before any work is done. False with `error` set when it fails.
    bool Open(const QString &path, QString &error);
    // Writes `bytes`, flushes them to the disk (unless made with Flush::No) and renames the
    // file into place.
    bool Commit(const QByteArray &bytes, QString &error);

private:
    void Discard();
    Flush flush_;
    QString path_;
    QByteArray temp_;
    int fd_ = -1;
};

// Open and Commit in one step; throws std::runtime_error with the reason.
void ReplaceFile(const QString &path, const QByteArray &bytes,
                 ReplacementFile::Flush flush = ReplacementFile::Flush::ToDisk);

}  // namespace kestrelon
