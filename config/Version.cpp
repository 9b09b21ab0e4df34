#include "config/Version.h"

#include "config/Paths.h"

#include <QFile>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrelon {

namespace {

// The section cmake/VersionInfo.cmake writes the block into.
constexpr char kSectionName[] = ".kestrelon_version";
// Real blocks are a few hundred bytes; anything this large is damage, not information.
constexpr quint64 kMaxBlockSize = 64 * 1024;
// Bounds what a corrupt header can make us read; real programs stay far below both.
constexpr quint64 kMaxSections = 1 << 20;
constexpr quint64 kMaxNameTableSize = 16 * 1024 * 1024;

constexpr quint32 kNoBits = 8;             // SHT_NOBITS: a section that takes no file space
constexpr quint64 kExtendedIndex = 0xFFFF;  // SHN_XINDEX: the real index is in section 0

[[noreturn]] void Fail(const std::string &reason) {
    throw std::runtime_error(reason);
}

// The bytes of the file being read: the file itself, read piecewise so a large program is not
// loaded whole, or an image already in memory. Every read is checked against the size first,
// so no header value, however corrupt, reads past the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual quint64 Size() const = 0;

    QByteArray Read(quint64 offset, quint64 length, const char *what) {
        if (!Holds(offset, length))
            Fail(std::string("file truncated: the ") + what + " lies beyond its end");
        return ReadChecked(offset, length);
    }

    bool Holds(quint64 offset, quint64 length) const {
        return offset <= Size() && length <= Size() - offset;
    }

protected:
    virtual QByteArray ReadChecked(quint64 offset, quint64 length) = 0;
};

class FileSource : public ByteSource {
public:
    explicit FileSource(const QString &path) : file_(path) {
        if (!file_.open(QIODevice::ReadOnly))
            Fail("cannot open the file: " + file_.errorString().toStdString());
    }
    quint64 Size() const override { return quint64(file_.size()); }

protected:
    QByteArray ReadChecked(quint64 offset, quint64 length) override {
        QByteArray bytes;
        if (file_.seek(qint64(offset)))
            bytes = file_.read(qint64(length));
        if (quint64(bytes.size()) != length)
            Fail("cannot read the file: " + file_.errorString().toStdString());
        return bytes;
    }

private:
    QFile file_;
};

class ImageSource : public ByteSource {
public:
    explicit ImageSource(const QByteArray &image) : image_(image) {}
    quint64 Size() const override { return quint64(image_.size()); }

protected:
    QByteArray ReadChecked(quint64 offset, quint64 length) override {
        return image_.mid(qsizetype(offset), qsizetype(length));
    }

private:
    const QByteArray &image_;
};

// An unsigned field of `size` bytes at `at`; the caller has made sure the bytes are there.
quint64 Field(const QByteArray &bytes, qsizetype at, int size, bool bigEndian) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[at + (bigEndian ? i : size - 1 - i)]);
    return value;
}

// Where the ELF header and the section headers keep what we need, for the two word sizes.
struct ElfLayout {
    int headerSize, shoff, shoffSize, shentsize, shnum, shstrndx;
    int entrySize, name, type, offset, size, link, wordSize;
};
constexpr ElfLayout kElf32 = {52, 0x20, 4, 0x2E, 0x30, 0x32, 40, 0, 4, 0x10, 0x14, 0x18, 4};
constexpr ElfLayout kElf64 = {64, 0x28, 8, 0x3A, 0x3C, 0x3E, 64, 0, 4, 0x18, 0x20, 0x28, 8};

struct Section {
    quint64 name = 0;
    quint64 type = 0;
    quint64 offset = 0;
    quint64 size = 0;
    quint64 link = 0;
};

// The version section's place in the file; nothing when the file is not an ELF file or has no
// such section. A header that points outside the file raises.
std::optional<Section> FindVersionSection(ByteSource &source) {
    const QByteArray ident = source.Read(0, std::min<quint64>(source.Size(), 6), "ELF header");
    if (!ident.startsWith("\x7F" "ELF"))
        return std::nullopt;
    if (ident.size() < 6)
        Fail("file truncated: the ELF header lies beyond its end");
    const int wordClass = quint8(ident[4]);
    const int encoding = quint8(ident[5]);
    if (wordClass != 1 && wordClass != 2)
        Fail("unknown ELF class " + std::to_string(wordClass));
    if (encoding != 1 && encoding != 2)
        Fail("unknown ELF data encoding " + std::to_string(encoding));
    const ElfLayout &elf = wordClass == 2 ? kElf64 : kElf32;
    const bool big = encoding == 2;

    const QByteArray header = source.Read(0, quint64(elf.headerSize), "ELF header");
    const quint64 tableOffset = Field(header, elf.shoff, elf.shoffSize, big);
    const quint64 entrySize = Field(header, elf.shentsize, 2, big);
    quint64 count = Field(header, elf.shnum, 2, big);
    quint64 namesIndex = Field(header, elf.shstrndx, 2, big);
    if (tableOffset == 0)
        return std::nullopt;  // a program may do without section headers
    if (!source.Holds(tableOffset, 0))
        Fail("file truncated: the section table lies beyond its end");
    if (entrySize < quint64(elf.entrySize))
        Fail("section header size " + std::to_string(entrySize) + " is too small");

    const auto sectionAt = [&](const QByteArray &bytes, qsizetype at) {
        Section s;
        s.name = Field(bytes, at + elf.name, 4, big);
        s.type = Field(bytes, at + elf.type, 4, big);
        s.offset = Field(bytes, at + elf.offset, elf.wordSize, big);
        s.size = Field(bytes, at + elf.size, elf.wordSize, big);
        s.link = Field(bytes, at + elf.link, 4, big);
        return s;
    };
    // Past 0xFF00 sections the header's fields overflow into section 0.
    if (count == 0 || namesIndex == kExtendedIndex) {
        const Section first = sectionAt(source.Read(tableOffset, entrySize, "section table"), 0);
        if (count == 0)
            count = first.size;
        if (namesIndex == kExtendedIndex)
            namesIndex = first.link;
    }
    if (count == 0)
        return std::nullopt;
    if (count > kMaxSections)
        Fail(std::to_string(count) + " sections are more than a program has");
    const QByteArray table = source.Read(tableOffset, count * entrySize, "section table");
    if (namesIndex == 0)
        return std::nullopt;  // no section names, so no section of ours either
    if (namesIndex >= count)
        Fail("the section name table's index " + std::to_string(namesIndex) + " is out of range");

    const Section namesSection = sectionAt(table, qsizetype(namesIndex * entrySize));
    if (namesSection.type == kNoBits || namesSection.size > kMaxNameTableSize)
        Fail("the section name table is damaged");
    const QByteArray names = source.Read(namesSection.offset, namesSection.size, "section name table");

    for (quint64 i = 0; i < count; ++i) {
        const Section s = sectionAt(table, qsizetype(i * entrySize));
        const qsizetype end = s.name < quint64(names.size()) ? names.indexOf('\0', qsizetype(s.name)) : -1;
        if (end < 0)
            Fail("the name of section " + std::to_string(i) + " lies outside the section name table");
        if (names.sliced(qsizetype(s.name), end - qsizetype(s.name)) != kSectionName)
            continue;
        if (s.type == kNoBits)
            Fail("the version section holds no bytes");
        if (!source.Holds(s.offset, s.size))
            Fail("file truncated: the version section lies beyond its end");
        return s;
    }
    return std::nullopt;
}

quint64 LittleEndian(const QByteArray &bytes, qsizetype at, int size) {
    return Field(bytes, at, size, false);
}

using VersionEntries = QList<std::pair<QString, QByteArray>>;

// The block's entries, keyed by their value paths; see cmake/VersionInfo.cmake for the layout.
VersionEntries ParseBlock(const QByteArray &block) {
    constexpr qsizetype kHeaderSize = 12;
    if (block.size() < kHeaderSize || !block.startsWith("KVER"))
        Fail("the version section holds no version information block");
    if (const quint64 format = LittleEndian(block, 4, 2); format != 1)
        Fail("unknown version information format " + std::to_string(format));
    const quint64 count = LittleEndian(block, 6, 2);
    const quint64 size = LittleEndian(block, 8, 4);
    if (size < quint64(kHeaderSize) || size > quint64(block.size()))
        Fail("the version information block's size " + std::to_string(size) + " does not fit its section");

    VersionEntries entries;
    qsizetype at = kHeaderSize;
    for (quint64 i = 0; i < count; ++i) {
        const auto pastEnd = [&] {
            Fail("version information entry " + std::to_string(i) + " runs past the block");
        };
        if (quint64(at) + 4 > size)
            pastEnd();
        const qsizetype keySize = qsizetype(LittleEndian(block, at, 2));
        const qsizetype valueSize = qsizetype(LittleEndian(block, at + 2, 2));
        at += 4;
        if (quint64(at + keySize + valueSize) > size)
            pastEnd();
        entries.append({QString::fromUtf8(block.sliced(at, keySize)), block.sliced(at + keySize, valueSize)});
        at += keySize + valueSize;
    }
    return entries;
}

// Value paths name their parts between "\" separators; callers write each separator doubled
// ("\\\\VarFileInfo\\\\Translation"), so empty parts do not count.
QString PathParts(const QString &path) {
    return path.split('\\', Qt::SkipEmptyParts).join('\\');
}

std::optional<QByteArray> QueryValue(const VersionEntries &entries, const QString &path) {
    const QString wanted = PathParts(path);
    for (const auto &[key, value] : entries) {
        if (PathParts(key) == wanted)
            return value;
    }
    return std::nullopt;
}

QString TextValue(const VersionEntries &entries, const QString &path) {
    const std::optional<QByteArray> value = QueryValue(entries, path);
    return value ? QString::fromUtf8(*value) : QString();
}

TAppInfo AppInfoOf(ByteSource &source) {
    const std::optional<Section> section = FindVersionSection(source);
    const quint64 size = section ? section->size : 0;
    if (size == 0)
        return {};
    if (size > kMaxBlockSize)
        Fail("the version section's " + std::to_string(size) + " bytes are more than version information takes");
    const VersionEntries entries = ParseBlock(source.Read(section->offset, size, "version section"));

    const std::optional<QByteArray> translation =
        QueryValue(entries, QStringLiteral("\\\\VarFileInfo\\\\Translation"));
    if (!translation)
        Fail("the version information has no translation entry");
    if (translation->size() < 4)
        Fail("the version information's translation entry is too short");
    // The string table is named after the first translation: language, then code page.
    const QString prefix = QStringLiteral("\\\\StringFileInfo\\\\") +
                           QString::asprintf("%04X%04X", unsigned(LittleEndian(*translation, 0, 2)),
                                             unsigned(LittleEndian(*translation, 2, 2))) +
                           QStringLiteral("\\\\");

    TAppInfo info;
    info.FileVersion = TextValue(entries, prefix + QStringLiteral("FileVersion"));
    info.FileDescription = TextValue(entries, prefix + QStringLiteral("FileDescription"));
    return info;
}

[[noreturn]] void RaiseAppInfo(const std::string &reason) {
    throw std::runtime_error("AppInfo\n" + reason);
}

}  // namespace

TAppInfo GetAppInfo(const QString &fileName) {
    try {
        FileSource source(fileName);
        return AppInfoOf(source);
    } catch (const std::exception &e) {
        RaiseAppInfo(fileName.toStdString() + ": " + e.what());
    }
}

TAppInfo GetAppInfoOfImage(const QByteArray &image) {
    try {
        ImageSource source(image);
        return AppInfoOf(source);
    } catch (const std::exception &e) {
        RaiseAppInfo(e.what());
    }
}

QString RunningProgramPath() {
    return ExePath();
}

int PrintProgramVersion(const char *program) {
    try {
        const TAppInfo info = GetAppInfo(RunningProgramPath());
        std::printf("%s\n", info.FileVersion.toLocal8Bit().constData());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

}  // namespace kestrelon
