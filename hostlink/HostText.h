#pragma once

// Text and numbers as the host keeps them: text in the host's CCSID (EBCDIC, 37 unless the
// settings say otherwise), integers as 4-byte big-endian values, and named fields laid end
// to end over a byte image.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace kestrelon::hostlink {

// Every failure of the host access layer: the text says what failed and why.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text to and from a host CCSID through iconv. A character the CCSID cannot hold becomes the
// CCSID's substitute character (X'3F' in EBCDIC); nothing is dropped, so lengths hold.
class TextCodec {
public:
    explicit TextCodec(int ccsid = 37);
    int Ccsid() const { return ccsid_; }
    QByteArray ToHost(const QString &text) const;
    QString FromHost(const QByteArray &bytes) const;

private:
    int ccsid_;
};

// Fixed-length host text: blank-padded (host blank, X'40' in EBCDIC) or cut to Length.
// With TrimOnRead, text read back has no trailing blanks.
class StringConverter {
public:
    explicit StringConverter(int length = 0, const TextCodec &codec = TextCodec());
    int Length = 0;
    bool TrimOnRead = false;
    QByteArray ToBytes(const QString &text) const;
    QString FromBytes(const QByteArray &bytes) const;

private:
    TextCodec codec_;
};

// 4-byte integers in the host's byte order (big-endian).
struct LongConverter {
    static QByteArray ToBytes(int32_t value);
    // Throws HostError when `bytes` is not 4 bytes long.
    static int32_t FromBytes(const QByteArray &bytes);
};

// Named fields (empty name for filler) lying end to end in the order appended.
class Structure {
public:
    void AddField(const QString &name, int length);
    int Length() const;
    QByteArray Bytes() const { return image_; }
    // Takes the image; a shorter one is padded with X'00', a longer one cut.
    void SetBytes(const QByteArray &image);
    // Throws HostError for an unknown name.
    QByteArray Field(const QString &name) const;
    void SetField(const QString &name, const QByteArray &value);

private:
    struct Entry {
        QString Name;
        int Offset;
        int Length;
    };
    const Entry &Find(const QString &name) const;
    QList<Entry> fields_;
    QByteArray image_;
};

}  // namespace kestrelon::hostlink
