// Version information: read back from the programs the build writes it into, from ELF images
// built here in every word size and byte order, and from damaged files, which must fail with
// an "AppInfo" error rather than read outside the file.

#include "config/Update.h"
#include "config/Version.h"

#include "tests/fixtures/TempDir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

using namespace kestrelon;
using kestrelon::test::TempDir;

namespace {

// A description with a non-ASCII character and double quotes, built from UTF-8 bytes; the probe
// program must report exactly this text.
const QString kProbeDescription = QString::fromUtf8("Kestrelon Pr\xC3\xBC" "fung \"probe\"");

// Writes the low size bytes of value at offset at, least significant first, or most significant
// first when big is set. E.g. size 2 and value 0x1234 give 34 12, or 12 34 when big. bytes must
// already reach at+size.
void Put(QByteArray &bytes, qsizetype at, int size, quint64 value, bool big = false) {
    for (int i = 0; i < size; ++i)
        bytes[at + (big ? size - 1 - i : i)] = char((value >> (8 * i)) & 0xFF);
}

QByteArray Uint(int size, quint64 value, bool big = false) {
    QByteArray bytes(size, '\0');
    Put(bytes, 0, size, value, big);
    return bytes;
}

// A version information block as cmake/VersionInfo.cmake lays it out.
QByteArray Block(const QList<std::pair<QByteArray, QByteArray>> &entries) {
    QByteArray body;
    // Each entry is a 2-byte key length, a 2-byte value length, then the key and then the value,
    // all little-endian.
    for (const auto &[key, value] : entries)
        body += Uint(2, quint64(key.size())) + Uint(2, quint64(value.size())) + key + value;
    // The 12-byte header holds the magic, format 1, the entry count and a total size that includes
    // the header itself; e.g. a 40-byte body gives a size of 52.
    return "KVER" + Uint(2, 1) + Uint(2, quint64(entries.size())) + Uint(4, quint64(12 + body.size())) + body;
}

const QByteArray kUtf8Translation = Uint(2, 0x0409) + Uint(2, 0xFDE9);

// A valid block whose strings table key is the first translation's two 16-bit values written as
// eight hex digits, 0409 then FDE9.
QByteArray StandardBlock() {
    return Block({{"\\VarFileInfo\\Translation", kUtf8Translation},
                  {"\\StringFileInfo\\0409FDE9\\FileVersion", "2.0.2.3"},
                  {"\\StringFileInfo\\0409FDE9\\FileDescription", "Kestrelon Interface"}});
}

// A small ELF file: the header, the sections' bytes, the name table, then the section table
// (where the linker puts it too). Sections: 0 null, 1 .text, 2 the given one, 3 .shstrtab.
struct Elf {
    QByteArray image;
    bool is64 = true;
    bool big = false;
    qsizetype table = 0;

    // Section header size: 64 bytes in a 64-bit ELF, 40 in a 32-bit one.
    int EntrySize() const { return is64 ? 64 : 40; }
    // Header entry index lies at table + index * EntrySize(); e.g. in a 64-bit image entry 3
    // starts 192 bytes into the table.
    qsizetype Section(int index) const { return table + index * EntrySize(); }
    // Fields of the ELF header and of section headers, by their 64-bit offsets.
    void SetHeader(int field, quint64 value) {
        // 0x28, the section table offset, is written as 8 bytes and every other field as 2, so
        // only 64-bit images may be changed this way, as every caller here does.
        if (field == 0x28)
            Put(image, 0x28, 8, value, big);
        else
            Put(image, field, 2, value, big);
    }
    void SetSection(int index, int field, quint64 value) {
        // In a 64-bit section header the name (0), type (4) and link (0x28) are 4 bytes, and the
        // offset (0x18) and size (0x20) are 8, which is the width this test picks for those
        // fields.
        Put(image, Section(index) + field, field >= 0x18 && field != 0x28 ? 8 : 4, value, big);
    }
};

// Lays out the header, then the four sections' bytes back to back, then the section table, and
// last of all points the header at the table.
Elf BuildElf(const QByteArray &contents, bool is64 = true, bool big = false,
             const QByteArray &name = ".kestrelon_version", quint32 type = 1) {
    Elf elf;
    elf.is64 = is64;
    elf.big = big;
    const int headerSize = is64 ? 64 : 52;
    QByteArray image(headerSize, '\0');
    // The ELF magic. Byte 4 is the class (1 for 32-bit, 2 for 64-bit), byte 5 the byte order (1
    // little, 2 big) and byte 6 the ELF version, 1.
    image.replace(0, 4, "\x7F" "ELF");
    image[4] = char(is64 ? 2 : 1);
    image[5] = char(big ? 2 : 1);
    image[6] = 1;

    const QByteArray text(16, '\x90');
    // Name offsets are 1 for ".text", 7 for the given name and 8 plus the name's length for
    // ".shstrtab". With the default 18-character name that last offset is 26.
    const QByteArray names = QByteArray("\0.text\0", 7) + name + '\0' + ".shstrtab" + '\0';
    const struct {
        quint32 name, type;
        QByteArray bytes;
    } sections[] = {{0, 0, {}}, {1, 1, text}, {7, type, contents}, {quint32(8 + name.size()), 3, names}};
    QList<std::pair<qsizetype, qsizetype>> places;
    for (const auto &s : sections) {
        // Records each section's offset and size before appending its bytes, so each offset is the
        // image size reached so far.
        places.append({image.size(), s.bytes.size()});
        image += s.bytes;
    }
    elf.table = image.size();
    for (int i = 0; i < 4; ++i) {
        QByteArray entry(elf.EntrySize(), '\0');
        Put(entry, 0, 4, sections[i].name, big);
        Put(entry, 4, 4, sections[i].type, big);
        const int at = is64 ? 0x18 : 0x10;
        const int width = is64 ? 8 : 4;
        // The null section keeps offset 0. The others get their recorded place: at 0x18 and 0x20
        // in a 64-bit entry, or at 0x10 and 0x14 in a 32-bit one.
        Put(entry, at, width, i == 0 ? 0 : quint64(places[i].first), big);
        Put(entry, at + width, width, quint64(places[i].second), big);
        image += entry;
    }
    // The header is patched last, once the table's offset is known: offset, entry size, a count of
    // 4, and index 3 for the name table.
    Put(image, is64 ? 0x28 : 0x20, is64 ? 8 : 4, quint64(elf.table), big);
    Put(image, is64 ? 0x3A : 0x2E, 2, quint64(elf.EntrySize()), big);
    Put(image, is64 ? 0x3C : 0x30, 2, 4, big);
    Put(image, is64 ? 0x3E : 0x32, 2, 3, big);
    elf.image = image;
    return elf;
}

// GetAppInfo's outcome as one text: "version|description", or the error.
std::string Outcome(const std::function<TAppInfo()> &read) {
    try {
        const TAppInfo info = read();
        return (info.FileVersion + '|' + info.FileDescription).toStdString();
    } catch (const std::exception &e) {
        return e.what();
    }
}

std::string OfImage(const QByteArray &image) {
    return Outcome([&] { return GetAppInfoOfImage(image); });
}

std::string OfFile(const QString &path) {
    return Outcome([&] { return GetAppInfo(path); });
}

}  // namespace

TEST(Version, BuiltProgramsCarryWhatTheirBuildDeclares) {
    TempDir dir;
    // A text file that is no program reads as empty information rather than failing.
    kestrelon::test::WriteFileBytes(dir.file("notes.txt"), "not a program\n");
    const struct {
        QString path;
        std::string outcome;
    } cases[] = {
        {PADBRIDGE_EXE, "2.0.2.3|"},
        {VERSION_PROBE_EXE, ("1.2.3.4|" + kProbeDescription).toStdString()},
        {RunningProgramPath(), "|"},  // this test declares none
        {dir.file("notes.txt"), "|"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OfFile(c.path), c.outcome) << c.path.toStdString();

    // RunningProgramPath must name this test's own executable; canonical paths make links and
    // relative parts compare equal.
    EXPECT_EQ(QFileInfo(RunningProgramPath()).canonicalFilePath(),
              QFileInfo(QStringLiteral(TEST_VERSION_EXE)).canonicalFilePath());
}

TEST(Version, ImagesOfEveryWordSizeAndByteOrder) {
    // The table key 040704E4 contains an upper-case E, so the lookup must match the hex spelling
    // that the translation values produce.
    const QByteArray germanTable = Block({{"\\VarFileInfo\\Translation", Uint(2, 0x0407) + Uint(2, 0x04E4)},
                                          {"\\StringFileInfo\\040704E4\\FileVersion", "3.1"}});
    // Only the first translation names the table that is read.
    const QByteArray secondTranslation =
        Block({{"\\VarFileInfo\\Translation", kUtf8Translation + Uint(2, 0x0407) + Uint(2, 0x04E4)},
               {"\\StringFileInfo\\040704E4\\FileVersion", "3.1"}});
    // A missing description and an empty one both read back as empty, so the result cannot tell
    // them apart.
    const QByteArray noDescription = Block(
        {{"\\VarFileInfo\\Translation", kUtf8Translation}, {"\\StringFileInfo\\0409FDE9\\FileVersion", "1.0"}});
    const QByteArray emptyDescription = Block({{"\\VarFileInfo\\Translation", kUtf8Translation},
                                               {"\\StringFileInfo\\0409FDE9\\FileVersion", "1.0"},
                                               {"\\StringFileInfo\\0409FDE9\\FileDescription", ""}});
    Elf extended = BuildElf(StandardBlock());
    extended.SetHeader(0x3C, 0);       // the count lives in section 0's size
    extended.SetHeader(0x3E, 0xFFFF);  // and the name table's index in its link
    // Section 0's size holds the real count of 4 and its link holds the real name table index of
    // 3.
    extended.SetSection(0, 0x20, 4);
    extended.SetSection(0, 0x28, 3);
    // A table offset of 0 reads as no section table, and a name table index of 0 as no names; both
    // give empty information, not an error.
    Elf noTable = BuildElf(StandardBlock());
    noTable.SetHeader(0x28, 0);
    Elf noNames = BuildElf(StandardBlock());
    noNames.SetHeader(0x3E, 0);

    const struct {
        const char *what;
        QByteArray image;
        std::string outcome;
    } cases[] = {
        {"64-bit little-endian", BuildElf(StandardBlock()).image, "2.0.2.3|Kestrelon Interface"},
        {"64-bit big-endian", BuildElf(StandardBlock(), true, true).image, "2.0.2.3|Kestrelon Interface"},
        {"32-bit little-endian", BuildElf(StandardBlock(), false).image, "2.0.2.3|Kestrelon Interface"},
        {"32-bit big-endian", BuildElf(StandardBlock(), false, true).image, "2.0.2.3|Kestrelon Interface"},
        {"extended section numbering", extended.image, "2.0.2.3|Kestrelon Interface"},
        {"table named in upper-case hex", BuildElf(germanTable).image, "3.1|"},
        {"strings under the second translation", BuildElf(secondTranslation).image, "|"},
        {"no description", BuildElf(noDescription).image, "1.0|"},
        {"empty description", BuildElf(emptyDescription).image, "1.0|"},
        {"no section of ours", BuildElf(StandardBlock(), true, false, ".rodata").image, "|"},
        {"empty section of ours", BuildElf({}).image, "|"},
        {"no section table", noTable.image, "|"},
        {"no section names", noNames.image, "|"},
        {"text", "#!/bin/sh\nexit 0\n", "|"},
        {"empty", {}, "|"},
        {"shorter than the magic", "\x7F" "EL", "|"},
    };
    // Images that are not ELF at all, even shorter than the four magic bytes, give empty
    // information rather than an error.
    for (const auto &c : cases)
        EXPECT_EQ(OfImage(c.image), c.outcome) << c.what;
}

TEST(Version, DamagedImagesFailWithTheReason) {
    const Elf good = BuildElf(StandardBlock());
    const qsizetype size = good.image.size();
    // Each helper turns one change into a damage step; block replaces the whole image with a fresh
    // one whose version section holds the given contents.
    const auto header = [](int field, quint64 value) {
        return [=](Elf &e) { e.SetHeader(field, value); };
    };
    const auto section = [](int index, int field, quint64 value) {
        return [=](Elf &e) { e.SetSection(index, field, value); };
    };
    const auto block = [](QByteArray contents) {
        return [=](Elf &e) { e = BuildElf(contents); };
    };
    QByteArray badFormat = StandardBlock();
    // The format field, written as 1 by Block, becomes 2.
    Put(badFormat, 4, 2, 2);
    QByteArray oversized = StandardBlock();
    // The total size claims one byte more than the block, and so more than its section.
    Put(oversized, 8, 4, quint64(oversized.size() + 1));
    // Messages count entries from 0: the fourth entry claimed here is reported as entry 3, and in
    // valuePastEnd the last of three as entry 2.
    QByteArray entryPastEnd = StandardBlock();
    Put(entryPastEnd, 6, 2, 4);  // one entry more than there is
    QByteArray valuePastEnd = StandardBlock();
    valuePastEnd.chop(1);  // the last value loses a byte, the block's size says so
    // The size field is set to the shortened length, so the block itself looks whole and only its
    // last value overruns.
    Put(valuePastEnd, 8, 4, quint64(valuePastEnd.size()));

    // Of the cases: a name table size of 9 ends inside the version section's name, which starts at
    // 7, so that name has no terminating zero. Section type 8 marks a section with no bytes in the
    // file. ~0x3F as an offset, or ~0 as a size, wraps when added to a position.
    const struct {
        const char *what;
        std::function<void(Elf &)> damage;
        const char *reason;
    } cases[] = {
        {"cut inside the header", [](Elf &e) { e.image.truncate(20); }, "ELF header lies beyond"},
        {"cut inside the section table", [](Elf &e) { e.image.chop(1); }, "section table lies beyond"},
        {"unknown class", [](Elf &e) { e.image[4] = 3; }, "unknown ELF class 3"},
        {"unknown byte order", [](Elf &e) { e.image[5] = 0; }, "unknown ELF data encoding 0"},
        {"section table past the end", header(0x28, quint64(size) + 1), "section table lies beyond"},
        {"section table offset that wraps", header(0x28, ~quint64(0x3F)), "section table lies beyond"},
        {"section header size too small", header(0x3A, 16), "section header size 16 is too small"},
        {"section count past the end", header(0x3C, 0xFF00), "section table lies beyond"},
        {"extended section count beyond reason", [](Elf &e) {
             e.SetHeader(0x3C, 0);
             // With the count read from section 0, a count of 2 to the 40th is refused as more
             // sections than a program has.
             e.SetSection(0, 0x20, quint64(1) << 40);
         }, "more than a program has"},
        {"name table index out of range", header(0x3E, 9), "index 9 is out of range"},
        {"name table past the end", section(3, 0x18, quint64(size)), "section name table lies beyond"},
        {"name table without bytes", section(3, 4, 8), "section name table is damaged"},
        {"name outside the name table", section(2, 0, 0x10000), "outside the section name table"},
        {"unterminated name", section(3, 0x20, 9),
         "outside the section name table"},
        {"version section past the end", section(2, 0x18, quint64(size) - 4), "version section lies beyond"},
        {"version section size that wraps", section(2, 0x20, ~quint64(0)), "version section lies beyond"},
        {"version section without bytes", section(2, 4, 8), "version section holds no bytes"},
        {"no block in the section", block("KVEX" + QByteArray(20, '\0')), "no version information block"},
        {"block shorter than its header", block("KVER"), "no version information block"},
        {"unknown block format", block(badFormat), "unknown version information format 2"},
        {"block larger than its section", block(oversized), "does not fit its section"},
        {"entry past the block", block(entryPastEnd), "entry 3 runs past the block"},
        {"value past the block", block(valuePastEnd), "entry 2 runs past the block"},
        {"no translation", block(Block({{"\\StringFileInfo\\0409FDE9\\FileVersion", "1"}})),
         "no translation entry"},
        {"short translation", block(Block({{"\\VarFileInfo\\Translation", "\x09\x04"}})),
         "translation entry is too short"},
        {"block beyond reason", block(Block({{"\\VarFileInfo\\Translation", QByteArray(65000, 'x')},
                                             {"\\StringFileInfo\\0409FDE9\\FileVersion", QByteArray(5000, 'x')}})),
         "more than version information takes"},
    };
    for (const auto &c : cases) {
        // Each case starts from a copy of the good image, so damage never accumulates.
        Elf elf = good;
        c.damage(elf);
        const std::string outcome = OfImage(elf.image);
        // rfind at position 0 is a prefix test: every failure must begin with the "AppInfo" line
        // and give its reason somewhere after it.
        EXPECT_EQ(outcome.rfind("AppInfo\n", 0), 0u) << c.what << ": " << outcome;
        EXPECT_NE(outcome.find(c.reason), std::string::npos) << c.what << ": " << outcome;
    }
}

TEST(Version, DamagedOrMissingFilesFailWithTheirPath) {
    TempDir dir;
    // The real built program; it must exceed 4096 bytes so each cut lands inside the parts the
    // expected reasons name.
    const QByteArray program = kestrelon::test::ReadFileBytes(PADBRIDGE_EXE);
    ASSERT_GT(program.size(), 4096);
    const struct {
        const char *name;
        QByteArray bytes;
        const char *reason;
    } cases[] = {
        {"header", program.left(40), "ELF header lies beyond"},
        {"half", program.left(program.size() / 2), "lies beyond its end"},
        {"all but one byte", program.left(program.size() - 1), "section table lies beyond"},
    };
    for (const auto &c : cases) {
        const QString path = dir.file(QString::fromLatin1(c.name));
        kestrelon::test::WriteFileBytes(path, c.bytes);
        const std::string outcome = OfFile(path);
        // Errors for files put the path and a colon right after the "AppInfo" line, before the
        // reason.
        EXPECT_EQ(outcome.rfind("AppInfo\n" + path.toStdString() + ": ", 0), 0u) << c.name << ": " << outcome;
        EXPECT_NE(outcome.find(c.reason), std::string::npos) << c.name << ": " << outcome;
    }

    // A missing path and a folder both fail when opened or read, with a reason that starts with
    // "cannot".
    for (const QString &path : {dir.file("missing"), dir.path()}) {
        const std::string outcome = OfFile(path);
        EXPECT_EQ(outcome.rfind("AppInfo\n" + path.toStdString() + ": cannot ", 0), 0u) << outcome;
    }
}

TEST(UpdateVersions, NewerAsNumbersWhenBothAreNumbersElseAsText) {
    const struct {
        const char *published;
        const char *running;
        bool newer;
    } cases[] = {
        {"2.0.2.4", "2.0.2.3", true},
        {"2.0.2.3", "2.0.2.3", false},
        {"2.0.10.0", "2.0.2.3", true},  // as text it would not be
        {"2.0.2.3   ", "2.0.2.3", false},
        {"2.0.2.3\r", "2.0.2.3", false},
        {"2.0.2", "2.0.2.0", false},
        {"2.1", "2.0.9.9", true},
        {"1.9.9.9", "2.0", false},
        {"2.0.2.3", "", true},  // no version information: anything published is newer
        {"", "", false},
        {"2.0.2.3b", "2.0.2.3", true},  // not a number: text, longer is greater
        {"2.0.2.3", "2.0.2.3b", false},
        {"beta", "2.0.2.3", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsNewerVersion(c.published, c.running), c.newer)
            << '"' << c.published << "\" vs \"" << c.running << '"';
}

TEST(UpdateVersions, VersionFileNamedAfterTheProgram) {
    // Only the last suffix, if there is one, is replaced by ".txt"; earlier dots stay.
    EXPECT_EQ(VersionFileName("padbridge"), "padbridge.txt");
    EXPECT_EQ(VersionFileName("PadBridge.exe"), "PadBridge.txt");
    EXPECT_EQ(VersionFileName("swupdate.v2.bin"), "swupdate.v2.txt");
}
