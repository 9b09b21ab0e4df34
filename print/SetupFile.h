#pragma once

// The printer setup file ("PrinterSetup.cfg"): a 788-byte header naming the printer, then
// its device-mode block. The header codec is pure; the file functions never read past the
// end of the file and replace it whole.
//
//   offset  size  field
//        0   261  DeviceName, NUL-terminated, the rest zero
//      261   261  DriverName, likewise
//      522   261  PortName, likewise
//      783     1  reserved, zero
//      784     4  DevModeSize, little-endian
//      788     *  the device-mode block, DevModeSize bytes

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace kestrelon {

// A setup file that cannot be read or written, or that ends before what its header
// promises.
struct EInOutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int kSetupHeaderSize = 788;
constexpr int kSetupNameSize = 261;

struct TSetupRecord {
    QString DeviceName;
    QString DriverName;
    QString PortName;
    uint32_t DevModeSize = 0;
};

// Names longer than 260 bytes are cut at a character boundary.
QByteArray EncodeSetupHeader(const TSetupRecord &record);
// The first 788 bytes of `bytes`; throws EInOutError when there are fewer.
TSetupRecord DecodeSetupHeader(const QByteArray &bytes);

// The header of the file at `path`. Throws EInOutError.
TSetupRecord ReadSetupHeader(const QString &path);
// The block the header announces, read from offset 788. Throws EInOutError when the file
// holds fewer bytes than DevModeSize, before anything is allocated for them.
QByteArray ReadSetupDevMode(const QString &path, const TSetupRecord &record);
// Header (DevModeSize taken from the block) and block, replacing the file whole, mode 0600.
// Throws EInOutError.
void WriteSetupFile(const QString &path, const TSetupRecord &record, const QByteArray &devMode);

}  // namespace kestrelon
