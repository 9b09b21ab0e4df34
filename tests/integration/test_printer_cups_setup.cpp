// The printer setup store against a private cupsd: the dialog's outcomes, saving and loading
// the setup file, the prefix match, a printer gone since the file was written, the initial
// setup and the after-loading step as PadBridge configures the store.

#include "print/DevMode.h"
#include "print/PrinterSetupStore.h"

#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/TempDir.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Builds the dialog callback: it counts each call through shown when given, answers Cancel for an
// empty queue name, and otherwise returns settings naming the queue with the other three fields
// empty.
TPrinterSetupStore::Dialog Choose(const QString &queue, int *shown = nullptr) {
    return [queue, shown](TPrinter &) -> std::optional<TDeviceSettings> {
        if (shown)
            ++*shown;
        if (queue.isEmpty())
            return std::nullopt;  // Cancel
        return TDeviceSettings{queue, {}, {}, {}};
    };
}

// Every test starts with two queues, Alpha on Letter as the server default and Office on A5 at 600
// dpi, so choosing Office differs from the default in paper and resolution.
class SetupStoreCups : public ::testing::Test {
protected:
    SetupStoreCups() {
        EnsureCoreApplication();
        cups_.AddQueue("Alpha", "file:///dev/null", {"media-default=na_letter_8.5x11in"});
        cups_.AddQueue("Office", "file:///dev/null",
                       {"media-default=iso_a5_148x210mm", "printer-resolution-default=600dpi"});
        cups_.SetDefault("Alpha");
    }

    // The file sits in the test's own directory, and every store set up through Use reads and
    // writes that same file.
    QString File() const { return dir_.file("PrinterSetup.cfg"); }

    void Use(TPrinterSetupStore &store) const { store.SetFileName(File()); }

    TempDir dir_;
    PrivateCups cups_;
};

}  // namespace

TEST_F(SetupStoreCups, TheDialogsOutcomes) {
    const struct {
        const char *name;
        bool haveDialog;
        QString choice;  // empty: Cancel
        bool autoSave;
        bool result;
        bool fileWritten;
        TSetupType type;
    } cases[] = {
        {"headless", false, "Office", true, false, false, stInitial},
        {"Cancel", true, "", true, false, false, stInitial},
        {"OK", true, "Office", true, true, true, stSaved},
        {"OK without AutoSave", true, "Office", false, true, false, stUser},
    };
    for (const auto &c : cases) {
        // Removing the file before each row lets fileWritten show what that row's RunDialog did.
        QFile::remove(File());
        TPrinterSetupStore store;
        Use(store);
        store.SetAutoSave(c.autoSave);
        store.SetSetupType(stInitial);
        if (c.haveDialog)
            store.SetDialog(Choose(c.choice));
        // Without a dialog, or on Cancel, RunDialog returns false and the type stays stInitial; OK
        // gives stSaved when AutoSave writes the file and stUser when it does not.
        EXPECT_EQ(store.RunDialog(), c.result) << c.name;
        EXPECT_EQ(QFileInfo::exists(File()), c.fileWritten) << c.name;
        EXPECT_EQ(store.SetupType(), c.type) << c.name;
        if (c.result) {
            EXPECT_EQ(store.Printer().ReadDevice().Device, "Office") << c.name;
            EXPECT_EQ(store.ThisPrinterValues().PrinterName(), "Office") << c.name;
            // Office's A5 media-default shows as paper size 11, and paper size is then among the
            // printer's options.
            EXPECT_EQ(store.ThisPrinterValues().PaperSize(), 11) << c.name;  // A5
            EXPECT_TRUE(store.ThisPrinterOptions().Contains(isPaperSize)) << c.name;
        }
    }

    // ForceInitialSetupValues imposes the initial values on the chosen printer before it is
    // saved.
    TPrinterSetupStore forced;
    Use(forced);
    forced.SetInitialSetupOptions({isOrientation});
    forced.InitialSetupValues().SetOrientation(2);
    forced.SetForceInitialSetupValues(true);
    forced.SetDialog(Choose("Office"));
    ASSERT_TRUE(forced.RunDialog());
    // The file is a 788-byte header followed by the block, so mid(788) is the block; orientation
    // is the forced 2 while paper size is still Office's 11.
    const QByteArray saved = ReadFileBytes(File());
    EXPECT_EQ(devmode::Read(saved.mid(788), devmode::dmOrientation), 2u);
    EXPECT_EQ(devmode::Read(saved.mid(788), devmode::dmPaperSize), 11u);
}

TEST_F(SetupStoreCups, SaveThenLoadGivesTheSameFile) {
    TPrinterSetupStore first;
    Use(first);
    first.SetDialog(Choose("Office"));
    ASSERT_TRUE(first.RunDialog());
    const QByteArray saved = ReadFileBytes(File());
    // 788 header bytes plus Office's 156-byte block, and the block is exactly what the printer
    // object holds.
    ASSERT_EQ(saved.size(), 788 + 156);
    EXPECT_EQ(DecodeSetupHeader(saved).DeviceName, "Office");
    EXPECT_EQ(saved.mid(788), first.Printer().ReadDevice().DevMode);

    // A block longer than its public part (a driver's slack) comes back whole, and a save
    // writes the file the load read, byte for byte.
    QByteArray block = saved.mid(788) + QByteArray(44, '\x5a');
    devmode::Write(block, devmode::dmPaperSize, 7);
    WriteFileBytes(File(), EncodeSetupHeader({"Office", {}, "FILE:", 200}) + block);
    const QByteArray written = ReadFileBytes(File());

    TPrinterSetupStore second;
    Use(second);
    second.SetSetupType(stUser);
    second.SetSetupType(stSaved);  // loads
    EXPECT_EQ(second.SetupType(), stSaved);
    // Device, the FILE: port and all 200 block bytes come from the file, not from the queue.
    const TDeviceSettings loaded = second.Printer().ReadDevice();
    EXPECT_EQ(loaded.Device, "Office");
    EXPECT_EQ(loaded.Port, "FILE:");
    EXPECT_EQ(loaded.DevMode, block);
    EXPECT_EQ(second.ThisPrinterValues().PaperSize(), 7);
    // The loaded block decides the page: Executive at the queue's 600 dpi.
    EXPECT_EQ(second.Printer().PageWidthDots(), 4350);

    // With the file removed first, the bytes compared can only come from SaveSetup, and they match
    // the hand-written header and slack exactly.
    QFile::remove(File());
    second.SaveSetup();
    EXPECT_EQ(ReadFileBytes(File()).toHex(), written.toHex());
}

TEST_F(SetupStoreCups, APrefixOfAQueueNameIsAccepted) {
    cups_.AddQueue("OfficeLaser2");
    WriteFileBytes(
        File(), EncodeSetupHeader({"officelaser", {}, {}, 156}) + devmode::NewBlock("officelaser"));
    TPrinterSetupStore store;
    Use(store);
    store.SetSetupType(stUser);
    store.LoadSetup();
    // The prefix is enough for the load to count, so the type becomes stSaved, yet the device
    // keeps the name as written.
    EXPECT_EQ(store.SetupType(), stSaved);
    // The printer object has no such device: it adds one, whose handle cannot be made.
    EXPECT_EQ(store.Printer().ReadDevice().Device, "officelaser");
    // With an empty port the display name ends in "on " with nothing after it.
    EXPECT_EQ(store.Printer().DeviceList().last().DisplayName, "officelaser on ");
    try {
        store.Printer().PageWidthDots();
        ADD_FAILURE() << "the page width of an unknown printer";
    } catch (const EPrinter &e) {
        EXPECT_STREQ(e.what(), "Printer selected is not valid");
    }
}

TEST_F(SetupStoreCups, AFileThatNamesNoPrinterChangesNothing) {
    cups_.AddQueue("Gone");
    {
        TPrinterSetupStore writer;
        Use(writer);
        writer.SetDialog(Choose("Gone"));
        ASSERT_TRUE(writer.RunDialog());
    }
    cups_.RemoveQueue("Gone");
    const struct {
        const char *name;
        QByteArray file;
    } cases[] = {
        {"a printer gone since", ReadFileBytes(File())},
        {"an empty device name", EncodeSetupHeader({"", {}, {}, 156}) + QByteArray(156, '\0')},
    };
    for (const auto &c : cases) {
        WriteFileBytes(File(), c.file);
        TPrinterSetupStore store;
        Use(store);
        // stDefault selects Alpha; the move to stUser keeps it without loading anything.
        store.SetSetupType(stDefault);  // the default printer, Alpha
        store.SetSetupType(stUser);
        const TDeviceSettings before = store.Printer().ReadDevice();
        // Neither file can be applied, so the load leaves the type stUser and both device and
        // block unchanged.
        store.LoadSetup();
        EXPECT_EQ(store.SetupType(), stUser) << c.name;
        const TDeviceSettings after = store.Printer().ReadDevice();
        EXPECT_EQ(after.Device, "Alpha") << c.name;
        EXPECT_EQ(after.DevMode, before.DevMode) << c.name;
        EXPECT_EQ(store.ThisPrinterValues().PrinterName(), "Alpha") << c.name;
    }
}

TEST_F(SetupStoreCups, AShortFileRaisesAndLeavesTheStoreAsItWas) {
    const QByteArray header = EncodeSetupHeader({"Office", {}, {}, 156});
    // 700 bytes is shorter than the 788-byte header, and the header plus 100 bytes is shorter than
    // the 156-byte block the header declares.
    for (const QByteArray &file : {header.left(700), header + QByteArray(100, '\0')}) {
        WriteFileBytes(File(), file);
        TPrinterSetupStore store;
        Use(store);
        store.SetSetupType(stDefault);
        const TDeviceSettings before = store.Printer().ReadDevice();
        // The load raises EInOutError, and type, device and block are all as they were before it.
        EXPECT_THROW(store.LoadSetup(), EInOutError) << file.size();
        EXPECT_EQ(store.SetupType(), stDefault);
        EXPECT_EQ(store.Printer().ReadDevice().Device, before.Device);
        EXPECT_EQ(store.Printer().ReadDevice().DevMode, before.DevMode);
    }
}

TEST_F(SetupStoreCups, AsPadBridgeConfiguresIt) {
    const auto configure = [&](TPrinterSetupStore &store, TSetupType type) {
        // Between BeginLoading and Loaded the settings are only recorded, as the empty printer
        // name before Loaded shows; Loaded then applies the setup type.
        store.BeginLoading();
        store.SetInitialSetupOptions({isOrientation, isPaperSize});
        store.InitialSetupValues().SetOrientation(2);
        store.InitialSetupValues().SetPaperSize(7);
        store.InitialSetupValues().SetPrinterName("HP DeskJet 695C");
        store.SetFileName(File());
        store.SetSetupType(type);
        EXPECT_EQ(store.ThisPrinterValues().PrinterName(), "");  // nothing ran yet
        store.Loaded();
    };

    // stInitial imposes landscape Executive on the default printer; PrinterName is not among
    // the options, so it plays no part.
    TPrinterSetupStore initial;
    configure(initial, stInitial);
    EXPECT_EQ(initial.SetupType(), stInitial);
    EXPECT_EQ(initial.Printer().ReadDevice().Device, "Alpha");
    EXPECT_EQ(initial.ThisPrinterValues().Orientation(), 2);
    EXPECT_EQ(initial.ThisPrinterValues().PaperSize(), 7);
    EXPECT_TRUE(initial.ThisPrinterOptions().Contains(isOrientation));
    EXPECT_EQ(initial.Printer().PageWidthDots(), 3150);  // 10.5 in across at 300 dpi
    EXPECT_FALSE(QFileInfo::exists(File()));

    // stSaved without a file falls back to stInitial without running it.
    TPrinterSetupStore noFile;
    configure(noFile, stSaved);
    // Without a file stSaved ends as stInitial, yet the initial setup is not applied, so no
    // printer name is filled in.
    EXPECT_EQ(noFile.SetupType(), stInitial);
    EXPECT_EQ(noFile.ThisPrinterValues().PrinterName(), "");

    // With the file, stSaved and stUser load it.
    {
        TPrinterSetupStore writer;
        Use(writer);
        writer.SetDialog(Choose("Office"));
        ASSERT_TRUE(writer.RunDialog());
    }
    // Once the file exists, either type loads it, and the store reports stSaved with Office on A5.
    for (const TSetupType type : {stSaved, stUser}) {
        TPrinterSetupStore saved;
        configure(saved, type);
        EXPECT_EQ(saved.SetupType(), stSaved) << type;
        EXPECT_EQ(saved.Printer().ReadDevice().Device, "Office") << type;
        EXPECT_EQ(saved.ThisPrinterValues().PaperSize(), 11) << type;
    }

    // A value changed later, with SetupType stInitial, is imposed at once.
    initial.InitialSetupValues().SetOrientation(1);
    EXPECT_EQ(initial.ThisPrinterValues().Orientation(), 1);
}

TEST_F(SetupStoreCups, InitialSetupPicksThePrinterByName) {
    cups_.AddQueue("Gamma");
    cups_.AddQueue("GammaTwo");
    TPrinterSetupStore store;
    // Printer name and copies are the initial options, so both are imposed each time the name
    // changes.
    store.SetInitialSetupOptions({isPrinterName, isCopies});
    store.InitialSetupValues().SetCopies(3);
    store.SetSetupType(stInitial);

    // The last entry whose name starts so, without regard to case.
    store.InitialSetupValues().SetPrinterName("gamma");
    // Both Gamma and GammaTwo match, and GammaTwo comes later in the list Alpha, Gamma, GammaTwo,
    // Office.
    EXPECT_EQ(store.Printer().ReadDevice().Device, "GammaTwo");
    EXPECT_EQ(store.ThisPrinterValues().Copies(), 3);
    // None: the default printer.
    store.InitialSetupValues().SetPrinterName("Nothing like it");
    EXPECT_EQ(store.Printer().ReadDevice().Device, "Alpha");
    // Copies stays 3 even when no queue matches and the default printer is used.
    EXPECT_EQ(store.ThisPrinterValues().Copies(), 3);

    // ResetToDefault returns to the server default, Alpha, with the type stDefault.
    store.ResetToDefault();
    EXPECT_EQ(store.SetupType(), stDefault);
    EXPECT_EQ(store.ThisPrinterValues().PrinterName(), "Alpha");
}

TEST(SetupStoreWithoutPrinters, EveryOperationDoesNothing) {
    EnsureCoreApplication();
    TempDir dir;
    // The private server has no queues, so the store has no printer to act on.
    PrivateCups cups;
    const QString file = dir.file("PrinterSetup.cfg");
    WriteFileBytes(file, "short");  // would raise if anything read it
    int shown = 0;
    TPrinterSetupStore store;
    store.SetFileName(file);
    store.SetDialog(Choose("Alpha", &shown));
    store.SetInitialSetupOptions({isOrientation});
    // Every type is set in turn, then each operation is called once; none of them may read the
    // short file, show the dialog or raise.
    for (const TSetupType type : {stDefault, stInitial, stSaved, stUser})
        store.SetSetupType(type);
    store.InitialSetup();
    store.LoadSetup();
    store.SaveSetup();
    store.ResetToDefault();
    EXPECT_FALSE(store.RunDialog());
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(ReadFileBytes(file), "short");
    // The type reports the last one set, stUser, so none of the operations after the setters
    // changed it.
    EXPECT_EQ(store.SetupType(), stUser);
}
