/*
 * Reads and writes fields at fixed offsets in a device-mode byte block: integers are
 * little-endian, and text is NUL-terminated UTF-8 cut at character boundaries. Every access is
 * first checked by Fits against the block's length, so a short block is never read or written past
 * its end. Declare and Declared handle the flag bits in dmFields, and NewBlock builds a fresh
 * public part.
 */
#include "print/DevMode.h"

#include <QList>

namespace kestrelon::devmode {

namespace {

// dmFields at offset 40 with width 4, for example, needs a block of at least 44 bytes.
bool Fits(const QByteArray &block, const Field &field) {
    return field.offset >= 0 && field.offset + field.width <= block.size();
}

}  // namespace

uint32_t Read(const QByteArray &block, const Field &field) {
    if (!Fits(block, field))
        return 0;
    uint32_t value = 0;
    // The highest byte comes in first, so the bytes 0x01 0x04 give (0x04 << 8) | 0x01 = 0x0401.
    for (int i = field.width - 1; i >= 0; --i)
        value = (value << 8) | uint8_t(block[field.offset + i]);
    return value;
}

int16_t ReadSigned16(const QByteArray &block, const Field &field) {
    return int16_t(uint16_t(Read(block, field)));
}

bool Write(QByteArray &block, const Field &field, uint32_t value) {
    if (!Fits(block, field))
        return false;
    for (int i = 0; i < field.width; ++i) {
        block[field.offset + i] = char(value & 0xFF);
        value >>= 8;
    }
    return true;
}

QString ReadText(const QByteArray &block, const Field &field) {
    if (!Fits(block, field))
        return {};
    const QByteArray raw = block.mid(field.offset, field.width);
    const qsizetype nul = raw.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? raw : raw.left(nul));
}

// Encodes one code point at a time and stops at the first that would overflow. "Aé" with maxBytes
// 2 keeps "A" (1 byte), because "é" needs 2 more.
QByteArray CutText(const QString &text, int maxBytes) {
    QByteArray out;
    for (const char32_t cp : text.toUcs4()) {
        const QByteArray one = QString::fromUcs4(&cp, 1).toUtf8();
        if (out.size() + one.size() > maxBytes)
            break;
        out += one;
    }
    return out;
}

bool WriteText(QByteArray &block, const Field &field, const QString &text) {
    if (!Fits(block, field))
        return false;
    // width - 1 leaves room for the terminating NUL, and every byte after the text is zeroed.
    const QByteArray bytes = CutText(text, field.width - 1);
    for (int i = 0; i < field.width; ++i)
        block[field.offset + i] = i < bytes.size() ? bytes[i] : '\0';
    return true;
}

bool Declare(QByteArray &block, uint32_t bits) {
    return Write(block, dmFields, Read(block, dmFields) | bits);
}

bool Declared(const QByteArray &block, const Field &field) {
    // Header fields carry bit 0 and are never reported as declared.
    return field.bit != 0 && (Read(block, dmFields) & field.bit) == field.bit;
}

QByteArray NewBlock(const QString &deviceName) {
    QByteArray block(kPublicSize, '\0');
    WriteText(block, dmDeviceName, deviceName);
    Write(block, dmSpecVersion, kSpecVersion);
    Write(block, dmSize, kPublicSize);
    return block;
}

}  // namespace kestrelon::devmode
