/*
 * Reads and writes the setup file's fixed 788-byte header and the device-mode block that follows
 * it. EncodeSetupHeader and DecodeSetupHeader convert between header bytes and a TSetupRecord
 * without touching any file. ReadSetupHeader and ReadSetupDevMode read the two parts separately,
 * so a caller can check the header before reading the block. WriteSetupFile writes both parts in
 * one whole-file replacement. Every failure, whether in opening, a short file or a failed write,
 * becomes an EInOutError through Fail.
 */
#include "print/SetupFile.h"

#include "print/DevMode.h"
#include "print/ReplacementFile.h"

#include <QFile>

namespace kestrelon {

namespace {

// The names lie back to back in 261-byte fields: the driver at 261 and the port at 522.
constexpr int kDriverOffset = kSetupNameSize;
constexpr int kPortOffset = 2 * kSetupNameSize;
// Byte 783 is left zero between the port name and the size.
constexpr int kSizeOffset = 784;

void PutName(QByteArray &header, int offset, const QString &name) {
    // At most 260 bytes go into a 261-byte field of a zero-filled header, so the field's last byte
    // always stays NUL: a 300-byte name ends at or before byte 260.
    const QByteArray bytes = devmode::CutText(name, kSetupNameSize - 1);
    for (int i = 0; i < bytes.size(); ++i)
        header[offset + i] = bytes[i];
}

// A name without its NUL (a damaged file) is taken as far as its field goes.
QString GetName(const QByteArray &header, int offset) {
    // mid returns fewer bytes when the input is short, so no read goes past its end.
    const QByteArray field = header.mid(offset, kSetupNameSize);
    const qsizetype nul = field.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? field : field.left(nul));
}

[[noreturn]] void Fail(const QString &text) {
    throw EInOutError(text.toStdString());
}

void OpenForReading(QFile &file) {
    if (!file.open(QIODevice::ReadOnly))
        Fail(QStringLiteral("Cannot read the printer setup file %1: %2")
                 .arg(file.fileName(), file.errorString()));
}

}  // namespace

QByteArray EncodeSetupHeader(const TSetupRecord &record) {
    QByteArray header(kSetupHeaderSize, '\0');
    PutName(header, 0, record.DeviceName);
    PutName(header, kDriverOffset, record.DriverName);
    PutName(header, kPortOffset, record.PortName);
    devmode::Write(header, {kSizeOffset, 4, 0}, record.DevModeSize);
    return header;
}

TSetupRecord DecodeSetupHeader(const QByteArray &bytes) {
    if (bytes.size() < kSetupHeaderSize)
        Fail(QStringLiteral("The printer setup file ends inside its header (%1 of %2 bytes)")
                 .arg(bytes.size())
                 .arg(kSetupHeaderSize));
    TSetupRecord r;
    r.DeviceName = GetName(bytes, 0);
    r.DriverName = GetName(bytes, kDriverOffset);
    r.PortName = GetName(bytes, kPortOffset);
    r.DevModeSize = devmode::Read(bytes, {kSizeOffset, 4, 0});
    return r;
}

TSetupRecord ReadSetupHeader(const QString &path) {
    QFile file(path);
    OpenForReading(file);
    const QByteArray header = file.read(kSetupHeaderSize);
    // A file shorter than the header fails here with the count it had, for example 500 of 788
    // bytes.
    if (header.size() < kSetupHeaderSize)
        Fail(QStringLiteral("The printer setup file %1 ends inside its header (%2 of %3 bytes)")
                 .arg(path)
                 .arg(header.size())
                 .arg(kSetupHeaderSize));
    return DecodeSetupHeader(header);
}

QByteArray ReadSetupDevMode(const QString &path, const TSetupRecord &record) {
    QFile file(path);
    OpenForReading(file);
    // Checked against the file size before any block bytes are read, so a damaged header that
    // announces a huge DevModeSize fails without allocating it: an 800-byte file promising 100
    // gives 12 available and fails. A negative count is reported as 0.
    const qint64 available = file.size() - kSetupHeaderSize;
    if (available < qint64(record.DevModeSize))
        Fail(QStringLiteral("The printer setup file %1 ends inside its device settings (%2 of "
                            "%3 bytes)")
                 .arg(path)
                 .arg(std::max<qint64>(available, 0))
                 .arg(record.DevModeSize));
    if (!file.seek(kSetupHeaderSize))
        Fail(QStringLiteral("Cannot read the printer setup file %1: %2")
                 .arg(path, file.errorString()));
    const QByteArray block = file.read(qint64(record.DevModeSize));
    // A read that still comes back short after the size check also fails.
    if (block.size() != qsizetype(record.DevModeSize))
        Fail(QStringLiteral("Cannot read the printer setup file %1: %2")
                 .arg(path, file.errorString()));
    return block;
}

void WriteSetupFile(const QString &path, const TSetupRecord &record, const QByteArray &devMode) {
    TSetupRecord r = record;
    // The size written is always the block's own, whatever record.DevModeSize says.
    r.DevModeSize = uint32_t(devMode.size());
    try {
        ReplaceFile(path, EncodeSetupHeader(r) + devMode);
    } catch (const std::runtime_error &e) {
        // The reason from ReplaceFile already begins with the path, so the message names it only
        // once.
        Fail(QStringLiteral("Cannot write the printer setup file %1")
                 .arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace kestrelon
