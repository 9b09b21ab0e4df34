// The signature's printer-ready pages: the overlay on the printer the setup file names and
// the receipt on the settings' receipt printer, rendered by a state object in this process
// against a private cupsd.
#include "padbridge/core/Clock.h"
#include "padbridge/core/MainForm.h"
#include "print/Printer.h"
#include "print/PrinterSetupStore.h"
#include "print/SetupFile.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <iterator>

#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// "Pages:" of pdfinfo and the image lines of pdfimages -list.
int PdfPages(const QString &path) {
    const QString info = QString::fromUtf8(RunTool(QStringLiteral("/usr/bin/pdfinfo"), {path}).output);
    const auto m = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}
QStringList PdfImages(const QString &path) {
    QStringList images;
    const QString list = QString::fromUtf8(
        RunTool(QStringLiteral("/usr/bin/pdfimages"), {QStringLiteral("-list"), path}).output);
    for (const QString &line : list.split('\n')) {
        const QStringList f = line.simplified().split(' ');
        if (f.size() > 8 && f[2] == QLatin1String("image"))
            images << f[3] + 'x' + f[4] + ' ' + f[8];  // the last is the encoding
    }
    return images;
}

class SignaturePages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void SetUp() override {
        UseTestEnvironment(dir);
        // The setup file lives in the working folder of the process.
        ASSERT_EQ(::chdir(QFile::encodeName(dir.path()).constData()), 0);
        QFile::copy(QStringLiteral(PADBRIDGE_PLACEHOLDER), dir.file("NOSIG.BMP"));
        out = dir.path() + "drive/MerchantConnectMulti/OUT/";
        temp = dir.path() + "drive/TEMP/";
        QDir().mkpath(out);
        cups.AddQueue(QStringLiteral("Overlay"), QStringLiteral("file:///dev/null"),
                      {QStringLiteral("media-default=na_letter_8.5x11in")});
        cups.AddQueue(QStringLiteral("Receipt"));
    }
    void TearDown() override {
        if (form)
            form->FormClose();
    }
    void StartForm(const QString &more = {}) {
        WriteFileBytes(dir.file("QLMARK.INI"),
                       QString("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=T1\nPort=%2\n%3")
                           .arg(FreePort())
                           .arg(FreePort())
                           .arg(more)
                           .toUtf8());
        TMainForm::Options o;
        o.exeDir = dir.path();
        o.bindAddress = "127.0.0.1";
        form = std::make_unique<TMainForm>(ui, o);
        form->FormCreate();
        form->FormShow();
    }
    // What "padbridge --printer-setup Overlay" leaves: the queue chosen and saved.
    void ChooseOverlayPrinter() {
        TPrinterSetupStore &store = *form->PrinterSetupStore1;
        TPrinter &p = store.Printer();
        for (int i = 0; i < p.DeviceList().size(); ++i) {
            if (p.DeviceList()[i].DisplayName == QLatin1String("Overlay"))
                p.SetCurrentIndex(i);
        }
        const TDeviceSettings chosen = p.ReadDevice();
        p.AssignDevice(chosen.Device, chosen.Driver, chosen.Port);  // the queue's defaults
        store.SaveSetup();
        ASSERT_EQ(ReadSetupHeader(dir.file("PrinterSetup.cfg")).DeviceName, "Overlay");
    }
    void Capture() { ASSERT_TRUE(QImage(QStringLiteral(PADBRIDGE_PLACEHOLDER)).save(out + "T1.SGN", "BMP")); }
    QString LogText() const { return DailyLogText(dir.path()); }

    TempDir dir;
    PrivateCups cups;
    RecordingUi ui;
    std::unique_ptr<TMainForm> form;
    QString out, temp;
};

TEST_F(SignaturePages, OverlayAndReceiptAreOnePdfPageWithTheSignature) {
    StartForm("[Transfer]\nRcptSig=1\n[Receipt]\nPrintIndex=1\n");
    ChooseOverlayPrinter();
    form->SetEditSigId(QStringLiteral("A000001 "));
    Capture();

    form->MultiSignature();

    EXPECT_EQ(form->OverlayFilePath, temp + "A000001.oly");
    ASSERT_TRUE(QFile::exists(temp + "A000001.oly"));
    EXPECT_TRUE(ReadFileBytes(temp + "A000001.oly").startsWith("%PDF"));
    EXPECT_EQ(PdfPages(temp + "A000001.oly"), 1);
    EXPECT_EQ(PdfImages(temp + "A000001.oly"), QStringList({"346x84 image"}));
    ASSERT_TRUE(QFile::exists(temp + "A000001.prn"));
    EXPECT_EQ(PdfPages(temp + "A000001.prn"), 1);
    EXPECT_EQ(PdfImages(temp + "A000001.prn"), QStringList({"346x84 image"}));
    EXPECT_TRUE(OutputFileName.isEmpty());
}

// Without the setup file and without an operator the dialog's answer is Cancel: no overlay,
// no receipt, and the log says how to choose the printer.
TEST_F(SignaturePages, NoSetupFileAndNobodyToChooseMeansNoPages) {
    StartForm("[Transfer]\nRcptSig=1\n[Receipt]\nPrintIndex=1\n");
    form->SetEditSigId(QStringLiteral("B2"));
    Capture();

    form->MultiSignature();

    EXPECT_TRUE(QFile::exists(temp + "B2.jpg"));
    EXPECT_FALSE(QFile::exists(temp + "B2.oly"));
    EXPECT_FALSE(QFile::exists(temp + "B2.prn"));
    EXPECT_TRUE(ui.Events().contains("printer setup"));
    EXPECT_TRUE(LogText().contains("padbridge --printer-setup QUEUE")) << LogText().toStdString();
}

// A receipt printer index outside the list is reported after the overlay is complete; -1
// produces no receipt at all.
TEST_F(SignaturePages, ReceiptPrinterIndex) {
    cups.SetDefault(QStringLiteral("Receipt"));
    for (const char *index : {"-1", "7"}) {
        SCOPED_TRACE(index);
        if (form)
            form->FormClose();
        QFile::remove(temp + "C3.oly");
        StartForm(QString("[Transfer]\nRcptSig=1\n[Receipt]\nPrintIndex=%1\n").arg(index));
        ChooseOverlayPrinter();
        form->SetEditSigId(QStringLiteral("C3"));
        Capture();
        if (QLatin1String(index) == QLatin1String("-1")) {
            EXPECT_NO_THROW(form->MultiSignature());
        } else {
            try {
                form->MultiSignature();
                ADD_FAILURE() << "no error";
            } catch (const std::exception &e) {
                EXPECT_STREQ(e.what(), "Printer index out of range");
            }
        }
        EXPECT_TRUE(QFile::exists(temp + "C3.oly"));
        EXPECT_FALSE(QFile::exists(temp + "C3.prn"));
    }
}

// Someone who could write in the working folders might plant links at the names of a
// signature's files, to have PadBridge write its files where they point. Every file is made
// anew under its name instead, and the files the links point to stay as they were, or absent.
// The bitmap's link points nowhere yet and sits beside an earlier bitmap of the same ID in
// other letter case: the pick-up then removes that one and meets the link when it renames.
TEST_F(SignaturePages, LinksPlantedAtTheWorkingFilesAreReplacedNotFollowed) {
    StartForm("[Transfer]\nRcptSig=1\n[Receipt]\nPrintIndex=1\n");
    ChooseOverlayPrinter();
    form->SetEditSigId(QStringLiteral("L1"));
    TempDir elsewhere;
    const struct {
        QString name;       // where the link is planted
        QByteArray target;  // what the file it points to holds; empty: it does not exist
        QByteArray starts;  // how the file made under the name starts
    } cases[] = {
        {out + "L1.BMP", {}, "BM"},
        {temp + "L1.jpg", "their picture", "\xFF\xD8"},
        {temp + "L1.oly", "their overlay", "%PDF"},
        {temp + "L1.prn", {}, "%PDF"},
    };
    QDir().mkpath(temp);
    WriteFileBytes(out + "l1.bmp", "an earlier bitmap");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const QString target = elsewhere.file(QString::number(i));
        if (!cases[i].target.isEmpty())
            WriteFileBytes(target, cases[i].target);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(cases[i].name).constData()),
                  0);
    }
    Capture();

    form->MultiSignature();

    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name.toStdString());
        const QString target = elsewhere.file(QString::number(i));
        EXPECT_FALSE(QFileInfo(cases[i].name).isSymLink());
        EXPECT_TRUE(ReadFileBytes(cases[i].name).startsWith(cases[i].starts));
        EXPECT_EQ(QFile::exists(target), !cases[i].target.isEmpty());
        EXPECT_EQ(ReadFileBytes(target), cases[i].target);
    }
}

// Headless, the printer is chosen from the command line, as the dialog's OK would.
TEST_F(SignaturePages, PrinterSetupFromTheCommandLine) {
    const ToolRun ok = RunTool(QStringLiteral(PADBRIDGE_EXE),
                               {QStringLiteral("--printer-setup"), QStringLiteral("Overlay")});
    EXPECT_EQ(ok.status, 0) << ok.output.toStdString();
    EXPECT_TRUE(ok.output.contains("device \"Overlay\"")) << ok.output.toStdString();
    const TSetupRecord written = ReadSetupHeader(dir.file("PrinterSetup.cfg"));
    EXPECT_EQ(written.DeviceName, "Overlay");
    EXPECT_GE(written.DevModeSize, 156u);
    EXPECT_EQ(ReadSetupDevMode(dir.file("PrinterSetup.cfg"), written).left(7), "Overlay");

    const ToolRun unknown = RunTool(QStringLiteral(PADBRIDGE_EXE),
                                    {QStringLiteral("--printer-setup"), QStringLiteral("Nope")});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.output.contains("there is no print queue \"Nope\"; the queues are: "
                                        "Overlay, Receipt"))
        << unknown.output.toStdString();
}

}  // namespace
