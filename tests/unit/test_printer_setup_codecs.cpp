// The device-mode block, the printer setup file and the initial-setup field writes, byte for
// byte and without a printing system.

#include "print/DevMode.h"
#include "print/PageSetup.h"
#include "print/PrinterSetupStore.h"
#include "print/SetupFile.h"

#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrelon;
using namespace kestrelon::devmode;
using kestrelon::test::ReadFileBytes;
using kestrelon::test::TempDir;
using kestrelon::test::WriteFileBytes;

namespace {

// Bytes from hex, blanks ignored, so a fixture can be laid out field by field.
QByteArray Hex(const char *text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray Zeros(int n) {
    return QByteArray(n, '\0');
}

// Pads the text with NULs to a fixed field width, so Text("A5", 32) gives the two letters followed
// by 30 zero bytes.
QByteArray Text(const char *text, int width) {
    QByteArray b(text);
    return b + Zeros(width - int(b.size()));
}

}  // namespace

// The queue defaults are translated into block values. Queue orientation 4 is stored as 2,
// "two-sided-long-edge" as duplex 2, A5 as paper code 11, and 600 dpi goes into both print quality
// and y resolution.
TEST(DevModeBlock, FilledFromQueueDefaultsByteForByte) {
    QueueDefaults d;
    d.Media = "iso_a5_148x210mm";
    d.Orientation = 4;  // landscape
    d.Copies = 2;
    d.ColorMode = "color";
    d.Sides = "two-sided-long-edge";
    d.XResolution = 600;
    d.YResolution = 600;

    // Layout: the device name fills bytes 0 to 31, 38 bytes of fields follow, and the form name
    // sits at offset 70 (32 + 38) for 32 bytes. That ends at 102, and zeros pad the rest out to
    // 156. dmFields, at offset 40, is 0x00013d03.
    const QByteArray expected = Text("Office", 32) +
                                Hex("0104 0000 9c00 0000"  // format version, driver, size, extra
                                    "033d0100"             // dmFields
                                    "0200 0b00 0000 0000"  // orientation, paper size, length, width
                                    "0000 0200 0000 5802"  // scale, copies, source, print quality
                                    "0200 0200 5802 0000"  // colour, duplex, y resolution, TT
                                    "0000") +              // collate
                                Text("A5", 32) +
                                Zeros(156 - 102);
    // Check the fixture's own length first, so that a fixture error is not reported as an encoder
    // error.
    EXPECT_EQ(expected.size(), kPublicSize);
    // Hex with separators makes a mismatch point at the differing byte.
    EXPECT_EQ(DevModeFromDefaults("Office", d).toHex(' '), expected.toHex(' '));
}

TEST(DevModeBlock, WhatAQueueLeavesUnsaid) {
    // A raw queue states copies and colour only: the block still says the page as it will
    // come out (fallback paper, portrait, 300 dpi) and leaves duplex undeclared.
    QueueDefaults raw;
    raw.Copies = 1;
    raw.ColorMode = "monochrome";
    const QByteArray b = DevModeFromDefaults("raw", raw);
    // The mask holds orientation, paper size, copies, print quality, colour, y resolution and form
    // name. Duplex's bit 0x1000 is absent, so its field stays zero.
    EXPECT_EQ(Read(b, dmFields), 0x1u | 0x2 | 0x100 | 0x400 | 0x800 | 0x2000 | 0x10000);
    EXPECT_EQ(Read(b, dmPaperSize), uint32_t(PaperSizeCode(FallbackPageSize())));
    EXPECT_EQ(Read(b, dmOrientation), uint32_t(kPortrait));
    EXPECT_EQ(Read(b, dmYResolution), 300u);
    EXPECT_EQ(Read(b, dmColor), uint32_t(kMonochrome));
    EXPECT_EQ(Read(b, dmDuplex), 0u);

    // A size without a published code goes as width and length in tenths of a millimetre.
    QueueDefaults custom;
    custom.Media = "custom_card_120x170mm";
    const QByteArray c = DevModeFromDefaults("c", custom);
    EXPECT_FALSE(Declared(c, dmPaperSize));
    EXPECT_TRUE(Declared(c, dmPaperWidth) && Declared(c, dmPaperLength));
    // 120 mm is 1200 tenths and 170 mm is 1700, taken straight from the media name.
    EXPECT_EQ(Read(c, dmPaperWidth), 1200u);
    EXPECT_EQ(Read(c, dmPaperLength), 1700u);
    // A form name is still written when there is no paper code, so the size is named either way.
    EXPECT_FALSE(ReadText(c, dmFormName).isEmpty());
}

TEST(DevModeBlock, PublishedPaperCodes) {
    const struct {
        const char *media;
        int code;
        const char *form;
    } cases[] = {
        {"na_letter_8.5x11in", 1, "Letter"},
        {"na_legal_8.5x14in", 5, "Legal"},
        {"na_executive_7.25x10.5in", 7, "Executive"},
        {"iso_a4_210x297mm", 9, "A4"},
        {"iso_a5_148x210mm", 11, "A5"},
        {"iso_a3_297x420mm", 8, "A3"},
        {"iso-a4", 9, "A4"},  // a legacy name
    };
    // Each media name must give both the numeric code and the form name. The legacy spelling must
    // resolve to the same A4 entry.
    for (const auto &c : cases) {
        const QPageSize size = PageSizeForMedia(c.media);
        EXPECT_EQ(PaperSizeCode(size), c.code) << c.media;
        EXPECT_EQ(FormNameFor(size), c.form) << c.media;
    }
    // Unknown and empty media give an invalid size rather than a default one.
    EXPECT_FALSE(PageSizeForMedia("no-such-media").isValid());
    EXPECT_FALSE(PageSizeForMedia("").isValid());
}

TEST(DevModeBlock, FieldCodecStaysInsideTheBlock) {
    QByteArray b = Zeros(50);
    // The paper-size field is 16 bits at offset 46, stored low byte first, so 0xBEEF becomes ef
    // be. It reads back signed as a negative value.
    EXPECT_TRUE(Write(b, dmPaperSize, 0xBEEF));
    EXPECT_EQ(b.mid(46, 2).toHex(), "efbe");
    EXPECT_EQ(ReadSigned16(b, dmPaperSize), int16_t(0xBEEF));
    // Fields past the end are neither read nor written.
    const QByteArray before = b;
    // Copies lives at offset 54, beyond a 50-byte block. The write fails and leaves every byte
    // unchanged.
    EXPECT_FALSE(Write(b, dmCopies, 7));
    EXPECT_FALSE(WriteText(b, dmFormName, "A4"));
    EXPECT_EQ(b, before);
    // Reads past the end give 0 or an empty string rather than failing.
    EXPECT_EQ(Read(b, dmDitherType), 0u);
    EXPECT_EQ(ReadText(b, dmFormName), "");
    QByteArray tiny = Zeros(43);
    // dmFields needs bytes 40 to 43, so a 43-byte block cannot take a declaration.
    EXPECT_FALSE(Declare(tiny, 1));  // too short for dmFields

    // Text keeps a NUL: at most 31 bytes, never half a character.
    QByteArray t = NewBlock("x");
    // 30 ASCII bytes leave one byte before the NUL. Each é needs more than that, so the first é is
    // dropped whole rather than split and the field ends with zeros.
    WriteText(t, dmFormName, QString(30, 'a') + QStringLiteral("éé"));
    EXPECT_EQ(t.mid(70, 32), QByteArray(30, 'a') + Zeros(2));
    // A text field without its NUL (a damaged file) is read to the field's end only.
    t.replace(70, 32, QByteArray(32, 'b'));
    EXPECT_EQ(ReadText(t, dmFormName), QString(32, 'b'));
    // A 40-character device name is cut to 31 so the 32-byte field keeps its NUL.
    EXPECT_EQ(ReadText(NewBlock(QString(40, 'n')), dmDeviceName), QString(31, 'n'));
}

TEST(DevModeBlock, PageTakenFromBlockThenQueue) {
    QueueDefaults letterLandscape200;
    letterLandscape200.Media = "na_letter_8.5x11in";
    letterLandscape200.Orientation = 4;
    letterLandscape200.YResolution = 200;

    // Each field written is also declared in dmFields. Without the bit, GeometryFor would fall
    // back to the queue's value.
    auto block = [](std::initializer_list<std::pair<Field, int>> fields) {
        QByteArray b = NewBlock("q");
        for (const auto &[field, value] : fields) {
            Write(b, field, uint32_t(value));
            Declare(b, field.bit);
        }
        return b;
    };
    const QByteArray executive =
        block({{dmPaperSize, 7}, {dmOrientation, kPortrait}, {dmYResolution, 600}});
    // Width and length are in tenths of a millimetre: 1480 by 2100 is A5.
    const QByteArray a5 = block({{dmPaperWidth, 1480}, {dmPaperLength, 2100}});
    const QByteArray a4AndA5 =
        block({{dmPaperSize, 9}, {dmPaperWidth, 1480}, {dmPaperLength, 2100}});
    const QByteArray unknownCode = block({{dmPaperSize, 4000}});
    const QByteArray quality150 = block({{dmPrintQuality, 150}});
    // A y resolution of 0xFFFF is rejected and the queue's 200 dpi is used instead.
    const QByteArray badResolution = block({{dmYResolution, 0xFFFF}});
    constexpr auto kExecutive = QPageSize::ExecutiveStandard;  // 7.25 x 10.5 in
    const struct {
        const char *name;
        QByteArray block;
        QPageSize::PageSizeId size;
        bool landscape;
        int dpi;
        QSize pixels;
    } cases[] = {
        // clang-format off
        {"nothing declared",            NewBlock("q"), QPageSize::Letter, true,  200, {2200, 1700}},
        {"block says it all",           executive,     kExecutive,        false, 600, {4350, 6300}},
        {"width and length",            a5,            QPageSize::A5,     true,  200, {1653, 1167}},
        {"the code before the size",    a4AndA5,       QPageSize::A4,     true,  200, {2339, 1653}},
        {"unknown code",                unknownCode,   QPageSize::Letter, true,  200, {2200, 1700}},
        {"print quality for dpi",       quality150,    QPageSize::Letter, true,  150, {1650, 1275}},
        {"unusable resolution",         badResolution, QPageSize::Letter, true,  200, {2200, 1700}},
        {"short block",                 Zeros(30),     QPageSize::Letter, true,  200, {2200, 1700}},
        // clang-format on
    };
    // Pixels follow the page in inches times dpi, turned for landscape. The queue's landscape
    // Letter at 200 dpi gives 11 × 200 = 2200 by 8.5 × 200 = 1700. Executive portrait at 600 gives
    // 7.25 × 600 = 4350 by 10.5 × 600 = 6300.
    for (const auto &c : cases) {
        const PageGeometry g = GeometryFor(c.block, letterLandscape200);
        EXPECT_EQ(g.Layout.pageSize().id(), c.size) << c.name;
        EXPECT_EQ(g.Layout.orientation() == QPageLayout::Landscape, c.landscape) << c.name;
        EXPECT_EQ(g.Dpi, c.dpi) << c.name;
        EXPECT_EQ(g.Pixels(), c.pixels) << c.name;
    }
    // With no resolution in either the block or the queue, the fixed fallback dpi applies.
    EXPECT_EQ(GeometryFor(NewBlock("q"), QueueDefaults()).Dpi, kFallbackDpi);
}

TEST(SetupFileHeader, ByteForByte) {
    // The header has three 261-byte name fields at 0, 261 and 522, then the block size as 32 bits
    // little-endian at 784. That makes 788 bytes in all.
    QByteArray expected = Zeros(788);
    expected.replace(0, 6, "Office");
    expected.replace(261, 3, "drv");
    expected.replace(522, 5, "LPT1:");
    expected.replace(784, 4, Hex("c8000000"));  // 200, little-endian

    const TSetupRecord r{"Office", "drv", "LPT1:", 200};
    EXPECT_EQ(EncodeSetupHeader(r).toHex(), expected.toHex());
    // Bytes after the 788-byte header are not part of it and are ignored.
    const TSetupRecord back = DecodeSetupHeader(expected + "ignored");
    EXPECT_EQ(back.DeviceName, "Office");
    EXPECT_EQ(back.DriverName, "drv");
    EXPECT_EQ(back.PortName, "LPT1:");
    EXPECT_EQ(back.DevModeSize, 200u);

    // Names keep their NUL (260 bytes at most); one without it is read to its field's end.
    const QByteArray longName = EncodeSetupHeader({QString(300, 'x'), {}, {}, 0});
    // A 300-character name keeps 260 bytes plus its NUL.
    EXPECT_EQ(longName.left(261), QByteArray(260, 'x') + '\0');
    QByteArray damaged = Zeros(788);
    damaged.replace(0, 261, QByteArray(261, 'y'));
    EXPECT_EQ(DecodeSetupHeader(damaged).DeviceName, QString(261, 'y'));
    // rightJustified puts the four 0xff bytes at offset 784. The size is decoded as is, without
    // any check against a file; ReadSetupDevMode is what rejects it.
    EXPECT_EQ(DecodeSetupHeader(Hex("ffffffff").rightJustified(788, '\0')).DevModeSize,
              0xFFFFFFFFu);

    // One byte short of a whole header raises rather than reading past the end.
    EXPECT_THROW(DecodeSetupHeader(Zeros(787)), EInOutError);
}

TEST(SetupFile, RoundTripKeepsTheBlockAndItsSlack) {
    TempDir dir;
    const QString path = dir.file("PrinterSetup.cfg");
    QByteArray block = NewBlock("Office");
    // The 44 bytes after the public part must survive the round trip, bringing the block to 200
    // bytes.
    block += QByteArray("slack of the memory block").leftJustified(44, '\x5a');  // 200 bytes
    WriteFileBytes(path, "an older, longer file that must be replaced whole" + Zeros(2000));

    // The record says size 0, but the header written carries the block's real length, 200
    // (c8000000).
    WriteSetupFile(path, {"Office", "", "FILE:", 0}, block);

    const QByteArray file = ReadFileBytes(path);
    EXPECT_EQ(file.size(), 788 + 200);
    EXPECT_EQ(file.mid(784, 4).toHex(), "c8000000");
    EXPECT_EQ(file.mid(788), block);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one file is left, so no temporary or hidden file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    const TSetupRecord r = ReadSetupHeader(path);
    EXPECT_EQ(r.DeviceName, "Office");
    EXPECT_EQ(r.PortName, "FILE:");
    EXPECT_EQ(ReadSetupDevMode(path, r), block);
}

TEST(SetupFile, ShortOrMissingFilesRaise) {
    TempDir dir;
    const QString path = dir.file("PrinterSetup.cfg");
    const QByteArray header156 = EncodeSetupHeader({"Office", {}, {}, 156});

    EXPECT_THROW(ReadSetupHeader(path), EInOutError);  // missing
    // A missing file, an empty one, a single byte, or a header one byte short must each raise.
    for (const int size : {0, 1, 787}) {
        WriteFileBytes(path, header156.left(size));
        EXPECT_THROW(ReadSetupHeader(path), EInOutError) << size;
    }
    // The header is whole but the block is not: nothing past the end is read.
    const struct {
        QByteArray file;
        const char *name;
    } shortBlocks[] = {
        {header156, "no block"},
        {header156 + Zeros(155), "one byte short"},
        {EncodeSetupHeader({"Office", {}, {}, 0xFFFFFFFFu}) + Zeros(156), "a size past any file"},
    };
    for (const auto &c : shortBlocks) {
        WriteFileBytes(path, c.file);
        const TSetupRecord r = ReadSetupHeader(path);
        EXPECT_THROW(ReadSetupDevMode(path, r), EInOutError) << c.name;
    }
    WriteFileBytes(path, header156 + Zeros(156) + "trailing");
    // Exactly the declared 156 bytes are returned; trailing data is left out.
    EXPECT_EQ(ReadSetupDevMode(path, ReadSetupHeader(path)).size(), 156);

    // A write into a directory that does not exist raises.
    EXPECT_THROW(WriteSetupFile(dir.file("missing/PrinterSetup.cfg"), {}, Zeros(156)), EInOutError);
}

TEST(InitialSetupValues, EachOptionWritesItsFieldAndBit) {
    TPrinterSetupStore store;  // stSaved: setting values does not touch a printer
    TInitialSetupOptions all;
    // Every option is included so that the store accepts every setter below.
    for (int i = 0; i < kInitialSetupCount; ++i)
        all.Include(TInitialSetup(i));
    store.SetInitialSetupOptions(all);
    TInitialSetupValues &v = store.InitialSetupValues();

    const struct {
        TInitialSetup option;
        int64_t value;
        int offset;
        const char *bytes;
        uint32_t bit;
    } cases[] = {
        {isCollate, 1, 68, "0100", 0x8000},
        {isColor, 2, 60, "0200", 0x800},
        {isCopies, 3, 54, "0300", 0x100},
        {isDefaultSource, -2, 56, "feff", 0x200},
        {isDitherType, 0x01020304, 136, "04030201", 0x4000000},
        {isDuplex, 3, 62, "0300", 0x1000},
        {isICMIntent, 0x11223344, 128, "44332211", 0x1000000},
        {isICMMethod, 0x55667788, 124, "88776655", 0x800000},
        {isMediatype, 0x0A0B0C0D, 132, "0d0c0b0a", 0x2000000},
        {isOrientation, 2, 44, "0200", 0x1},
        {isPaperLength, 2794, 48, "ea0a", 0x4},
        {isPaperSize, 7, 46, "0700", 0x2},
        {isPaperWidth, 2159, 50, "6f08", 0x8},
        {isPrintQuality, -4, 58, "fcff", 0x400},
        {isScale, 100, 52, "6400", 0x10},
        {isTTOption, 3, 66, "0300", 0x4000},
        {isYResolution, 600, 64, "5802", 0x2000},
    };
    for (const auto &c : cases)
        v.SetValue(c.option, c.value);
    v.SetFormName("Executive");

    for (const auto &c : cases) {
        QByteArray block = NewBlock("q");
        const QByteArray before = block;
        // Only the one option is imposed, so only its field and its dmFields bit may change.
        ImposeInitialValues(block, {c.option}, v);
        const int width = int(strlen(c.bytes)) / 2;
        EXPECT_EQ(block.mid(c.offset, width).toHex(), c.bytes) << c.option;
        EXPECT_EQ(Read(block, dmFields), c.bit) << c.option;
        // Nothing else changes.
        block.replace(c.offset, width, before.mid(c.offset, width));
        block.replace(40, 4, before.mid(40, 4));
        EXPECT_EQ(block, before) << c.option;
    }

    QByteArray form = NewBlock("q");
    // The form name sets bit 0x10000. The printer name declares no bit of its own.
    ImposeInitialValues(form, {isFormName, isPrinterName}, v);
    EXPECT_EQ(form.mid(70, 32), Text("Executive", 32));
    EXPECT_EQ(Read(form, dmFields), 0x10000u);

    // Everything at once, read back as the store reads back a printer.
    QByteArray full = NewBlock("q");
    ImposeInitialValues(full, all, v);
    EXPECT_EQ(DeclaredOptions(full), all);
    TInitialSetupValues back;
    // The printer name comes from the argument, not from the block.
    ReadValuesFrom(full, "Office", back);
    for (const auto &c : cases)
        EXPECT_EQ(back.Value(c.option), c.value) << c.option;
    EXPECT_EQ(back.FormName(), "Executive");
    EXPECT_EQ(back.PrinterName(), "Office");
}

TEST(InitialSetupValues, WhichChangesAreTaken) {
    TPrinterSetupStore store;
    store.SetInitialSetupOptions({isOrientation});
    TInitialSetupValues &v = store.InitialSetupValues();
    v.SetOrientation(2);
    // Setters for options outside the store's set are ignored, so the paper size stays 0.
    v.SetPaperSize(7);                    // its option is not in the set
    v.SetPrinterName("HP DeskJet 695C");  // taken whatever the options
    EXPECT_EQ(v.Orientation(), 2);
    EXPECT_EQ(v.PaperSize(), 0);
    EXPECT_EQ(v.PrinterName(), "HP DeskJet 695C");
    v.SetValue(isOrientation, 70000);  // cut to the field's 16 signed bits
    // 70000 does not fit in 16 signed bits; 70000 − 65536 gives 4464.
    EXPECT_EQ(v.Orientation(), int16_t(70000));

    // The current printer's values belong to no store: their setters do nothing.
    TInitialSetupValues mine;
    mine.SetOrientation(2);
    mine.SetPrinterName("x");
    EXPECT_EQ(mine.Orientation(), 0);
    EXPECT_EQ(mine.PrinterName(), "");

    QByteArray b = NewBlock("q");
    Write(b, dmFields, 0x1 | 0x2 | 0x800000);
    // Each declared bit maps back to its option, and the printer name is always present.
    EXPECT_EQ(DeclaredOptions(b),
              TInitialSetupOptions({isOrientation, isPaperSize, isICMMethod, isPrinterName}));
    // A block too short for dmFields still reports the printer name.
    EXPECT_EQ(DeclaredOptions(Zeros(10)), TInitialSetupOptions({isPrinterName}));
}
