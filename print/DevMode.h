#pragma once

// The device-mode block: a printer's settings in the DEVMODE field layout that the printer
// setup file carries. A pure codec over bytes; nothing here knows a printing system.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kestrelon::devmode {

// The public part of the block. A block may be longer (a driver's private part, or the slack
// of the memory that held it); the bytes past this stay as they are.
constexpr int kPublicSize = 156;
constexpr int kSpecVersion = 0x0401;

// A field of the block: where it lies, how many bytes it takes, and the bit that declares
// it in dmFields. Text fields are NUL-terminated single-byte text.
struct Field {
    int offset;
    int width;
    uint32_t bit;
};

constexpr Field dmDeviceName{0, 32, 0};
constexpr Field dmSpecVersion{32, 2, 0};
constexpr Field dmDriverVersion{34, 2, 0};
constexpr Field dmSize{36, 2, 0};
constexpr Field dmDriverExtra{38, 2, 0};
constexpr Field dmFields{40, 4, 0};
constexpr Field dmOrientation{44, 2, 0x1};
constexpr Field dmPaperSize{46, 2, 0x2};
constexpr Field dmPaperLength{48, 2, 0x4};
constexpr Field dmPaperWidth{50, 2, 0x8};
constexpr Field dmScale{52, 2, 0x10};
constexpr Field dmCopies{54, 2, 0x100};
constexpr Field dmDefaultSource{56, 2, 0x200};
constexpr Field dmPrintQuality{58, 2, 0x400};
constexpr Field dmColor{60, 2, 0x800};
constexpr Field dmDuplex{62, 2, 0x1000};
constexpr Field dmYResolution{64, 2, 0x2000};
constexpr Field dmTTOption{66, 2, 0x4000};
constexpr Field dmCollate{68, 2, 0x8000};
constexpr Field dmFormName{70, 32, 0x10000};
constexpr Field dmICMMethod{124, 4, 0x800000};
constexpr Field dmICMIntent{128, 4, 0x1000000};
constexpr Field dmMediaType{132, 4, 0x2000000};
constexpr Field dmDitherType{136, 4, 0x4000000};

// Values of the fields, as the published format defines them.
constexpr int kPortrait = 1;
constexpr int kLandscape = 2;
constexpr int kMonochrome = 1;
constexpr int kColor = 2;
constexpr int kSimplex = 1;
constexpr int kDuplexLongEdge = 2;
constexpr int kDuplexShortEdge = 3;

// Little-endian unsigned value of a 2- or 4-byte field; 0 when the field lies past the end
// of the block (a short block from a file must never be read beyond).
uint32_t Read(const QByteArray &block, const Field &field);
// The 2-byte fields are signed in the format.
int16_t ReadSigned16(const QByteArray &block, const Field &field);
// Writes the low bytes of `value`; false, and nothing written, when the field does not fit.
bool Write(QByteArray &block, const Field &field, uint32_t value);

// Text up to the first NUL or the field's width.
QString ReadText(const QByteArray &block, const Field &field);
// NUL-terminated, at most width - 1 bytes (cut at a character boundary), the rest zero.
bool WriteText(QByteArray &block, const Field &field, const QString &text);

// `text` as at most `maxBytes` bytes of UTF-8, never splitting a character.
QByteArray CutText(const QString &text, int maxBytes);

// Adds `bits` to dmFields; false when the block is too short to hold dmFields.
bool Declare(QByteArray &block, uint32_t bits);
bool Declared(const QByteArray &block, const Field &field);

// A zero-filled public part naming the device, with its size and format version set and no
// field declared.
QByteArray NewBlock(const QString &deviceName);

}  // namespace kestrelon::devmode
