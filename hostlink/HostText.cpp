/*
 * Converts text between Qt strings and a host CCSID through iconv, and lays out fixed-size host
 * values. UTF-32LE is the pivot: ToHost builds UTF-32LE from the string's code points and converts
 * it, and FromHost converts to UTF-32LE and rebuilds code points. A character that cannot be
 * converted becomes a substitute instead of ending the conversion. StringConverter pads or cuts
 * converted text to a fixed length, LongConverter handles big-endian 32-bit integers, and
 * Structure keeps named fields at running offsets over one byte image.
 */
#include "hostlink/HostText.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <iconv.h>

namespace kestrelon::hostlink {

namespace {

// iconv's name for a CCSID. The EBCDIC code pages glibc carries are "IBMnnn" (three digits
// at least); the few CCSIDs that are not EBCDIC get their usual names.
std::string IconvName(int ccsid) {
    // Examples: 37 becomes IBM037, 1140 becomes IBM1140, 819 becomes ISO-8859-1.
    switch (ccsid) {
    case 819:
        return "ISO-8859-1";
    case 1200:
    case 13488:
        return "UTF-16BE";
    case 1208:
        return "UTF-8";
    case 367:
        return "ASCII";
    default:
        break;
    }
    std::string digits = std::to_string(ccsid);
    while (digits.size() < 3)
        digits.insert(digits.begin(), '0');
    return "IBM" + digits;
}

// One iconv descriptor for one conversion call; iconv_t keeps state and is not shared.
class Iconv {
public:
    // toHost opens UTF-32LE to the CCSID, otherwise the reverse; iconv_open reports failure as
    // (iconv_t)-1, not null.
    Iconv(int ccsid, bool toHost) {
        const std::string host = IconvName(ccsid);
        cd_ = toHost ? ::iconv_open(host.c_str(), "UTF-32LE") : ::iconv_open("UTF-32LE", host.c_str());
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw HostError("CCSID " + std::to_string(ccsid) + " is not supported here (iconv " +
                            host + ")");
    }
    ~Iconv() { ::iconv_close(cd_); }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    // Converts as much as it can; returns false at a sequence it cannot convert, with `in`
    // pointing at it.
    bool Run(const char *&in, size_t &inLeft, QByteArray &out) {
        // Output goes through a 1024-byte buffer appended after each call, so input of any length
        // works: E2BIG only means the buffer filled, and the loop resumes where iconv stopped.
        char buffer[1024];
        while (inLeft > 0) {
            char *to = buffer;
            size_t toLeft = sizeof buffer;
            char *from = const_cast<char *>(in);
            // iconv advances from and inLeft even when it fails, so after the copy back the caller
            // sees the offending position.
            const size_t r = ::iconv(cd_, &from, &inLeft, &to, &toLeft);
            in = from;
            // Bytes converted before an error are kept before the failure is returned.
            out.append(buffer, qsizetype(sizeof buffer - toLeft));
            if (r != size_t(-1))
                continue;
            if (errno == E2BIG)
                continue;
            return false;  // EILSEQ, or EINVAL for a cut sequence at the end
        }
        return true;
    }

private:
    iconv_t cd_;
};

// Four little-endian bytes per code point, matching the UTF-32LE that iconv is opened with; U+00E9
// gives E9 00 00 00.
QByteArray Utf32(const QString &text) {
    QByteArray out;
    for (const char32_t cp : text.toUcs4()) {
        out.append(char(cp & 0xFF));
        out.append(char((cp >> 8) & 0xFF));
        out.append(char((cp >> 16) & 0xFF));
        out.append(char((cp >> 24) & 0xFF));
    }
    return out;
}

// At each unconvertible code point the substitute is appended and one 4-byte unit skipped, so each
// input character yields output. The substitute is found once, lazily, by converting U+001A with a
// second descriptor; X'3F' is used if that gives nothing.
QByteArray Convert(int ccsid, const QByteArray &utf32) {
    Iconv cd(ccsid, true);
    QByteArray out;
    const char *in = utf32.constData();
    size_t left = size_t(utf32.size());
    QByteArray substitute;
    while (!cd.Run(in, left, out)) {
        if (substitute.isNull()) {
            // The code page's own substitute: where U+001A (SUB) lands, X'3F' in EBCDIC.
            Iconv sub(ccsid, true);
            const char sub32[4] = {0x1A, 0, 0, 0};
            const char *p = sub32;
            size_t n = 4;
            // QByteArray("") is not null, so later failures reuse the substitute instead of
            // converting SUB again.
            substitute = QByteArray("");
            sub.Run(p, n, substitute);
            if (substitute.isEmpty())
                substitute = QByteArray(1, '\x3F');
        }
        out += substitute;
        // The input is whole 4-byte units, so one full unit is skipped; min only guards a shorter
        // remainder.
        const size_t skip = std::min<size_t>(4, left);
        in += skip;
        left -= skip;
    }
    return out;
}

}  // namespace

// The descriptor is opened and closed only to validate the CCSID; each later conversion opens its
// own.
TextCodec::TextCodec(int ccsid) : ccsid_(ccsid) {
    Iconv check(ccsid, true);  // an unknown CCSID fails here, not in the middle of a request
}

QByteArray TextCodec::ToHost(const QString &text) const {
    return Convert(ccsid_, Utf32(text));
}

QString TextCodec::FromHost(const QByteArray &bytes) const {
    Iconv cd(ccsid_, false);
    QByteArray utf32;
    const char *in = bytes.constData();
    size_t left = size_t(bytes.size());
    // Each undefined host byte becomes one SUB (little-endian UTF-32) and the input moves on by
    // one byte.
    while (!cd.Run(in, left, utf32)) {
        // A byte the code page leaves undefined: keep the place with SUB, as the host does.
        utf32.append("\x1A\0\0\0", 4);
        ++in;
        --left;
    }
    QList<char32_t> cps;
    cps.reserve(utf32.size() / 4);
    const auto *u = reinterpret_cast<const unsigned char *>(utf32.constData());
    // The condition i + 3 < size reads only whole 4-byte units.
    for (qsizetype i = 0; i + 3 < utf32.size(); i += 4)
        cps.append(char32_t(u[i]) | char32_t(u[i + 1]) << 8 | char32_t(u[i + 2]) << 16 |
                   char32_t(u[i + 3]) << 24);
    return QString::fromUcs4(cps.constData(), cps.size());
}

StringConverter::StringConverter(int length, const TextCodec &codec)
    : Length(length), codec_(codec) {}

// A Length of 0 or less returns the converted text as is. Otherwise the converted blank pads it,
// or X'40' if the blank converts to nothing. With Length 10 and "*ALL" in CCSID 37, that gives 4
// bytes plus 6 blanks; the final left() cuts any overshoot from a blank of several bytes.
QByteArray StringConverter::ToBytes(const QString &text) const {
    QByteArray bytes = codec_.ToHost(text);
    if (Length <= 0)
        return bytes;
    if (bytes.size() > Length)
        return bytes.left(Length);
    const QByteArray blank = codec_.ToHost(QStringLiteral(" "));
    while (bytes.size() < Length)
        bytes += blank.isEmpty() ? QByteArray(1, '\x40') : blank;
    return bytes.left(Length);
}

// Only U+0020 is trimmed, after conversion; other trailing characters such as NUL stay.
QString StringConverter::FromBytes(const QByteArray &bytes) const {
    QString text = codec_.FromHost(bytes);
    if (TrimOnRead) {
        qsizetype n = text.size();
        while (n > 0 && text[n - 1] == QLatin1Char(' '))
            --n;
        text.truncate(n);
    }
    return text;
}

QByteArray LongConverter::ToBytes(int32_t value) {
    const auto v = uint32_t(value);
    QByteArray out(4, '\0');
    out[0] = char(v >> 24);
    out[1] = char(v >> 16);
    out[2] = char(v >> 8);
    out[3] = char(v);
    return out;
}

int32_t LongConverter::FromBytes(const QByteArray &bytes) {
    if (bytes.size() != 4)
        throw HostError("A 4-byte integer was expected, " + std::to_string(bytes.size()) +
                        " bytes were given");
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    // The bytes are read as unsigned before shifting, so FF FF FF FE gives -2 with no sign
    // extension from the low bytes.
    return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
}

// The offset is the image size before appending, so fields lie end to end; a negative length
// counts as 0. A repeated name can be added, but Find returns its first entry.
void Structure::AddField(const QString &name, int length) {
    const int n = std::max(0, length);
    fields_.append(Entry{name, int(image_.size()), n});
    image_.append(QByteArray(n, '\0'));
}

int Structure::Length() const {
    return int(image_.size());
}

// The image keeps the layout's length: with Length 140, 100 bytes given gain 40 zeros, and 200
// given keep their first 140.
void Structure::SetBytes(const QByteArray &image) {
    const qsizetype length = image_.size();
    image_ = image.left(length);
    if (image_.size() < length)
        image_.append(QByteArray(length - image_.size(), '\0'));
}

// Empty names mark filler and never match, even when an empty name is asked for.
const Structure::Entry &Structure::Find(const QString &name) const {
    if (!name.isEmpty()) {
        for (const Entry &e : fields_)
            if (e.Name == name)
                return e;
    }
    throw HostError("The structure has no field \"" + name.toStdString() + "\"");
}

QByteArray Structure::Field(const QString &name) const {
    const Entry &e = Find(name);
    return image_.mid(e.Offset, e.Length);
}

// The value is cut to the field's length or padded with X'00'; the image's size never changes.
void Structure::SetField(const QString &name, const QByteArray &value) {
    const Entry &e = Find(name);
    for (int i = 0; i < e.Length; ++i)
        image_[e.Offset + i] = i < value.size() ? value[i] : '\0';
}

}  // namespace kestrelon::hostlink
