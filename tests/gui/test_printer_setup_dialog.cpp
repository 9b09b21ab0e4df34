// The printer setup dialog against a private cupsd, driven as the operator would while it
// runs modally: what it opens on, what OK gives, Cancel, and the setup file written through
// the setup store.

#include "print/gui/PrinterSetupDialog.h"

#include "print/DevMode.h"
#include "print/PageSetup.h"
#include "print/PrinterSetupStore.h"

#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrelon;
using namespace kestrelon::test;
using gui::RunPrinterSetupDialog;

namespace {

// Looks a widget up by object name anywhere under the dialog and throws if it is missing. Inside
// an Operator action that throw becomes a test failure rather than a hang.
template <typename T>
T *Child(QDialog &dialog, const char *name) {
    T *child = dialog.findChild<T *>(QLatin1String(name));
    if (!child)
        throw std::runtime_error(std::string("the dialog has no ") + name);
    return child;
}

// Collects every entry's text in list order, so comparing with an expected QStringList also checks
// the order the dialog lists them in.
QStringList Items(const QComboBox *box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// What the dialog shows.
struct Shown {
    QStringList Printers;
    QString Printer;
    QString Paper;
    // Taken from the paper entry's item data, not its text. A default-constructed Shown keeps -1,
    // which tells whether WhatIsShown ever ran.
    int PaperCode = -1;
    bool Landscape = false;
    // Every paper entry, kept so the test can check for duplicates and for the common sheets.
    QStringList PaperItems;
};

// Reads both boxes and the landscape button in one pass. Any missing control throws through Child.
Shown WhatIsShown(QDialog &dialog) {
    const auto *printers = Child<QComboBox>(dialog, "PrinterCombo");
    const auto *paper = Child<QComboBox>(dialog, "PaperCombo");
    return {Items(printers), printers->currentText(), paper->currentText(),
            paper->currentData().toInt(),
            Child<QRadioButton>(dialog, "LandscapeButton")->isChecked(), Items(paper)};
}

// Chooses the entry by its visible text. An absent entry throws rather than leaving the old
// selection, so a wrong name fails loudly instead of testing the wrong choice.
void Pick(QDialog &dialog, const char *box, const QString &text) {
    auto *combo = Child<QComboBox>(dialog, box);
    const int index = combo->findText(text);
    if (index < 0)
        throw std::runtime_error("no item " + text.toStdString());
    combo->setCurrentIndex(index);
}

// A real mouse click on the standard button, so the dialog's own button wiring runs. It uses the
// first QDialogButtonBox found under the dialog.
void Click(QDialog &dialog, QDialogButtonBox::StandardButton which) {
    QTest::mouseClick(dialog.findChild<QDialogButtonBox *>()->button(which), Qt::LeftButton);
}

// A key as the operator types it: to whatever has the focus.
void Key(QDialog &dialog, Qt::Key key) {
    QWidget *focus = dialog.focusWidget();
    // Falls back to the dialog itself when nothing has focus, so Escape or Return still reaches
    // the dialog.
    QTest::keyClick(focus ? focus : &dialog, key);
}

// While it lives, does `act` on each modal dialog that comes up; `act` is to close it. A throw
// from `act` fails the test, and a dialog left open is cancelled so the test goes on.
class Operator {
public:
    explicit Operator(std::function<void(QDialog &)> act) : act_(std::move(act)) {
        // RunPrinterSetupDialog blocks in the modal loop, so only a timer firing inside that loop
        // can act on the dialog; it polls every 5 ms.
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] { Act(); });
        poll_.start();
    }
    int Shown() const { return shown_; }

private:
    void Act() {
        // Only a visible modal QDialog counts. last_ stops one dialog from being handled, and
        // counted, again on a later tick.
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog == last_)
            return;
        last_ = dialog;
        ++shown_;
        try {
            act_(*dialog);
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
        // Rejecting a dialog the action left open ends the modal loop, so RunPrinterSetupDialog
        // returns and the test reports instead of hanging.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the dialog is still open";
            dialog->reject();
        }
    }

    std::function<void(QDialog &)> act_;
    QTimer poll_;
    QDialog *last_ = nullptr;
    int shown_ = 0;
};

class PrinterSetupDialogCups : public ::testing::Test {
protected:
    PrinterSetupDialogCups() {
        // The application must exist before any dialog or QTimer is made.
        EnsureWidgetsApplication();
        // Added out of order: the server lists them by name.
        cups_.AddQueue("Gamma", "file:///dev/null", {"media-default=na_letter_8.5x11in"});
        // orientation-requested-default=4 is the IPP value for landscape, which is why Alpha opens
        // turned.
        cups_.AddQueue("Alpha", "file:///dev/null",
                       {"media-default=iso_a5_148x210mm", "orientation-requested-default=4"});
        // This 600 dpi default comes back later as the resolution in the block that OK returns for
        // beta.
        cups_.AddQueue("beta", "file:///dev/null",
                       {"media-default=na_legal_8.5x14in", "printer-resolution-default=600dpi"});
        // A TPrinter with nothing assigned opens on this default.
        cups_.SetDefault("Gamma");
    }

    TempDir dir_;
    PrivateCups cups_;
};

}  // namespace

TEST_F(PrinterSetupDialogCups, OpensOnTheCurrentPrinterAndItsBlock) {
    // Starts from Alpha's own block and then changes the paper, so Executive can only be shown if
    // the dialog reads the imposed block rather than Alpha's A5 default.
    QByteArray imposed = DevModeFromDefaults("Alpha", {});
    devmode::Write(imposed, devmode::dmPaperSize, 7);  // Executive
    devmode::Write(imposed, devmode::dmOrientation, devmode::kLandscape);
    const QStringList all{"Alpha", "beta", "Gamma"};

    const struct {
        const char *name;
        std::function<void(TPrinter &)> prepare;
        Shown expected;
        std::function<void(QDialog &)> cancel;
    } cases[] = {
        {"the default printer with its queue's defaults, Escape",
         [](TPrinter &) {}, {all, "Gamma", "Letter / ANSI A", 1, false},
         [](QDialog &d) { Key(d, Qt::Key_Escape); }},
        {"a printer with a block imposed on it, Cancel",
         [&](TPrinter &p) { p.AssignDevice("Alpha", {}, {}, imposed); },
         {all, "Alpha", "Executive (7.25 x 10.5 in)", 7, true},
         [](QDialog &d) { Click(d, QDialogButtonBox::Cancel); }},
    };
    // Each case gets a fresh TPrinter and Operator, so nothing carries over from one dialog to the
    // next.
    for (const auto &c : cases) {
        TPrinter printer;
        c.prepare(printer);
        // A snapshot taken before the dialog runs, used afterwards to prove that cancelling
        // changed neither the device nor its block.
        const TDeviceSettings before = printer.ReadDevice();
        Shown shown;
        // Runs inside the modal loop and copies what is shown before closing. The checks after
        // RunPrinterSetupDialog read only this copy.
        Operator op([&](QDialog &d) {
            EXPECT_EQ(d.windowTitle(), "Printer Setup");
            shown = WhatIsShown(d);
            c.cancel(d);
        });
        // Escape and Cancel must both give an empty optional.
        EXPECT_EQ(RunPrinterSetupDialog(nullptr, printer), std::nullopt) << c.name;
        EXPECT_EQ(op.Shown(), 1) << c.name;
        EXPECT_EQ(shown.Printers, c.expected.Printers) << c.name;
        EXPECT_EQ(shown.Printer, c.expected.Printer) << c.name;
        EXPECT_EQ(shown.Paper, c.expected.Paper) << c.name;
        EXPECT_EQ(shown.PaperCode, c.expected.PaperCode) << c.name;
        EXPECT_EQ(shown.Landscape, c.expected.Landscape) << c.name;
        // Each sheet once, the common ones among them.
        EXPECT_EQ(QSet<QString>(shown.PaperItems.begin(), shown.PaperItems.end()).size(),
                  shown.PaperItems.size())
            << c.name;
        // Whatever the printer, these sheets must be offered.
        for (const char *sheet : {"Letter / ANSI A", "Legal", "A4", "A5", "A3"})
            EXPECT_TRUE(shown.PaperItems.contains(sheet)) << c.name << ": " << sheet;
        // Cancel leaves the printer object as it was.
        EXPECT_EQ(printer.ReadDevice().Device, before.Device) << c.name;
        EXPECT_EQ(printer.ReadDevice().DevMode, before.DevMode) << c.name;
    }
}

TEST_F(PrinterSetupDialogCups, OkGivesTheChosenPrinterWithItsPaperAndOrientation) {
    // Nothing is assigned, so the dialog opens on the default Gamma.
    TPrinter printer;
    Shown alpha;
    Operator op([&](QDialog &d) {
        Pick(d, "PrinterCombo", "Alpha");
        // Read between the two picks: switching printers must reload that queue's defaults, which
        // are A5 and landscape for Alpha.
        alpha = WhatIsShown(d);  // its queue's own defaults
        Pick(d, "PrinterCombo", "beta");
        Pick(d, "PaperCombo", "A4");
        QTest::mouseClick(Child<QRadioButton>(d, "LandscapeButton"), Qt::LeftButton);
        // Return goes to the focused widget and must still take the default OK button.
        Key(d, Qt::Key_Return);
    });
    const std::optional<TDeviceSettings> choice = RunPrinterSetupDialog(nullptr, printer);
    EXPECT_EQ(alpha.Paper, "A5");
    EXPECT_TRUE(alpha.Landscape);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->Device, "beta");
    // Only the device name is set for a CUPS queue; driver and port come back empty.
    EXPECT_EQ(choice->Driver, "");
    EXPECT_EQ(choice->Port, "");

    using namespace devmode;
    const QByteArray &block = choice->DevMode;
    EXPECT_TRUE(Declared(block, dmPaperSize));
    // 9 is the code stored for A4, matching the form name checked next.
    EXPECT_EQ(ReadSigned16(block, dmPaperSize), 9);
    EXPECT_EQ(ReadText(block, dmFormName), "A4");
    EXPECT_TRUE(Declared(block, dmOrientation));
    EXPECT_EQ(ReadSigned16(block, dmOrientation), kLandscape);
    // The rest is beta's own: its name and its resolution.
    EXPECT_EQ(ReadText(block, dmDeviceName), "beta");
    // beta's 600 dpi queue default survives while paper and orientation are replaced.
    EXPECT_EQ(ReadSigned16(block, dmYResolution), 600);
    // Reads the block back as page geometry with no extra settings, to show that the code and
    // orientation together mean A4 landscape.
    const PageGeometry page = GeometryFor(block, {});
    EXPECT_EQ(page.Layout.pageSize().id(), QPageSize::A4);
    EXPECT_EQ(page.Layout.orientation(), QPageLayout::Landscape);
    // Nothing was assigned: the current printer is still the default.
    EXPECT_EQ(printer.ReadDevice().Device, "Gamma");
}

TEST_F(PrinterSetupDialogCups, BlocksWithoutAPaperCode) {
    using namespace devmode;
    // A media-default that is not a named sheet makes the queue's block state its size by width
    // and length, as the asserts below require.
    cups_.AddQueue("Odd", "file:///dev/null", {"media-default=custom_odd_100x123mm"});
    TPrinter reference;
    // Assigning without a block gives the block built from the queue's defaults, which is the
    // starting point for the cases.
    reference.AssignDevice("Odd", {}, {});
    const QByteArray custom = reference.ReadDevice().DevMode;
    ASSERT_FALSE(Declared(custom, dmPaperSize));
    ASSERT_TRUE(Declared(custom, dmPaperWidth));

    // A4 replaces the custom size: the code alone states the sheet.
    QByteArray customToA4 = custom;
    Write(customToA4, dmPaperSize, 9);
    WriteText(customToA4, dmFormName, "A4");
    // Choosing A4 clears the width and length bits from dmFields and sets the paper-size bit,
    // keeping every other declared field.
    Write(customToA4, dmFields,
          (Read(custom, dmFields) & ~(dmPaperWidth.bit | dmPaperLength.bit)) | dmPaperSize.bit);
    // A block that states nothing keeps its paper unstated and gains the orientation.
    const QByteArray bare = NewBlock("Odd");
    // NewBlock declares nothing. After the dialog only the orientation is added, with dmFields
    // holding just its bit.
    QByteArray bareTurned = bare;
    Write(bareTurned, dmOrientation, kLandscape);
    Write(bareTurned, dmFields, dmOrientation.bit);

    const struct {
        const char *name;
        QByteArray block;
        QString shownPaper;
        const char *paper;  // nullptr: left as shown
        bool landscape;
        QByteArray expected;
    } cases[] = {
        {"the queue's custom size, left", custom, ReadText(custom, dmFormName), nullptr, false,
         custom},
        {"the queue's custom size, A4 chosen", custom, ReadText(custom, dmFormName), "A4", false,
         customToA4},
        {"nothing stated, turned", bare, "Custom size", nullptr, true, bareTurned},
    };
    for (const auto &c : cases) {
        TPrinter printer;
        // Imposes the case's block, so the dialog opens on Odd with that block rather than the
        // queue's defaults.
        printer.AssignDevice("Odd", {}, {}, c.block);
        Shown shown;
        Operator op([&](QDialog &d) {
            shown = WhatIsShown(d);
            // A null paper leaves the box as shown, so the first case proves that OK alone changes
            // no byte.
            if (c.paper)
                Pick(d, "PaperCombo", c.paper);
            if (c.landscape)
                QTest::mouseClick(Child<QRadioButton>(d, "LandscapeButton"), Qt::LeftButton);
            Click(d, QDialogButtonBox::Ok);
        });
        const std::optional<TDeviceSettings> choice = RunPrinterSetupDialog(nullptr, printer);
        ASSERT_TRUE(choice.has_value()) << c.name;
        EXPECT_EQ(shown.Printer, "Odd") << c.name;
        EXPECT_EQ(shown.Paper, c.shownPaper) << c.name;
        // The whole block must match, not just the paper fields. Comparing as hex prints readable
        // bytes on a mismatch.
        EXPECT_EQ(choice->DevMode.toHex(), c.expected.toHex()) << c.name;
    }
}

TEST_F(PrinterSetupDialogCups, TheStoreSavesWhatWasChosen) {
    // Inside the test's temporary directory, so each run starts without a setup file.
    const QString file = dir_.file("PrinterSetup.cfg");
    TPrinterSetupStore store;
    store.SetFileName(file);
    // The store runs the real dialog through this callback.
    store.SetDialog([](TPrinter &p) { return RunPrinterSetupDialog(nullptr, p); });
    Operator op([](QDialog &d) {
        Pick(d, "PrinterCombo", "Alpha");
        Pick(d, "PaperCombo", "A4");
        // Portrait is clicked explicitly because Alpha opens in landscape.
        QTest::mouseClick(Child<QRadioButton>(d, "PortraitButton"), Qt::LeftButton);
        Click(d, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(store.RunDialog());
    EXPECT_EQ(store.SetupType(), stSaved);

    const QByteArray saved = ReadFileBytes(file);
    // The file holds a header followed by the block. The header's DevModeSize must equal the
    // number of bytes after kSetupHeaderSize.
    const TSetupRecord header = DecodeSetupHeader(saved);
    EXPECT_EQ(header.DeviceName, "Alpha");
    const QByteArray block = saved.mid(kSetupHeaderSize);
    EXPECT_EQ(int(header.DevModeSize), block.size());
    EXPECT_EQ(devmode::ReadSigned16(block, devmode::dmPaperSize), 9);
    // 595 points at 300 dpi: 595 × 300 / 72 ≈ 2479.2, checked below as 2479 dots.
    EXPECT_EQ(devmode::ReadSigned16(block, devmode::dmOrientation), devmode::kPortrait);
    // The printer works with it: A4 upright (595 points) at the fallback 300 dpi.
    EXPECT_EQ(store.Printer().PageWidthDots(), 2479);
}

TEST(PrinterSetupDialogWithoutPrinters, ShowsNothing) {
    EnsureWidgetsApplication();
    // A private cupsd with no queues added.
    PrivateCups cups;
    TPrinter printer;
    // The reject only keeps the test moving if a dialog does appear; that case still fails the
    // count below.
    Operator op([](QDialog &d) { d.reject(); });
    EXPECT_EQ(RunPrinterSetupDialog(nullptr, printer), std::nullopt);
    // With no printers the dialog is never shown and the call returns empty at once.
    EXPECT_EQ(op.Shown(), 0);
}
