// The signature pick-up: the captured file renamed after the request's signature ID,
// stamped with the date and time, shown, and copied as a JPEG; on a state object in this
// process, with the pin pad's output folder and the working folder in a sandbox.
#include "config/Paths.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/SignatureImage.h"
#include "padbridge/core/SignaturePages.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// A capture as the pin pad leaves it: a 346 x 84 bitmap with a stroke across it.
QImage Capture(int width = 346, int height = 84) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(200, 210, 220));
    for (int x = 0; x < width; ++x)
        image.setPixelColor(x, (x * 7) % height, Qt::darkBlue);
    return image;
}

const QDateTime kCaptured(QDate(2024, 7, 3), QTime(9, 5, 41));

TEST(SignatureFooter, TextAndCellHeight) {
    EXPECT_EQ(FooterStampText(kCaptured), "7/3/24  9:05");
    EXPECT_EQ(FooterStampText(QDateTime(QDate(2026, 12, 12), QTime(23, 59, 59))), "12/12/26  23:59");
    EXPECT_EQ(FooterStampText(QDateTime(QDate(2030, 1, 1), QTime(0, 0))), "1/1/30  0:00");
    EXPECT_EQ(FooterCellHeight(96), 11);
    EXPECT_EQ(FooterCellHeight(72), 8);
    EXPECT_EQ(FooterCellHeight(300), 33);
}

// The footer changes its own strip and nothing else, and one that starts above the top
// edge of a low image is drawn as far as it shows.
TEST(SignatureFooter, ChangesOnlyItsArea) {
    EnsureCoreApplication();
    for (const int height : {84, 10}) {
        SCOPED_TRACE(height);
        const QImage before = Capture(346, height).convertToFormat(QImage::Format_RGB32);
        QImage after = before;
        DrawFooter(after, 5, height - 15, FooterStampText(kCaptured), 96);
        ASSERT_EQ(after.size(), before.size());
        QRect changed;
        int black = 0, white = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < 346; ++x) {
                if (after.pixel(x, y) == before.pixel(x, y))
                    continue;
                changed |= QRect(x, y, 1, 1);
                black += qGray(after.pixel(x, y)) < 100;
                white += after.pixel(x, y) == qRgb(255, 255, 255);
            }
        }
        EXPECT_GE(changed.left(), 5);
        EXPECT_GE(changed.top(), std::max(0, height - 15));
        EXPECT_LE(changed.bottom(), std::min(height - 1, height - 15 + 11));
        EXPECT_LT(changed.right(), 5 + 120) << "the footer is one short line";
        EXPECT_GT(black, 20) << "no text drawn";
        EXPECT_GT(white, 20) << "no opaque background";
    }
}

// Left, top, right (left + width) and height of the signature on each page: widths are
// rounded, heights keep the bitmap's proportions with the remainder dropped.
TEST(SignaturePages, LayoutRectangles) {
    const struct {
        const char *page;
        int width, line, sizing;
        QSize bitmap;
        int left, top, right, height;
    } cases[] = {
        {"overlay", 2400, 50, 30, {346, 84}, 240, 100, 960, 174},
        {"overlay", 2400, 50, 100, {346, 84}, 240, 100, 2640, 582},
        {"overlay", 2550, 50, 45, {346, 84}, 255, 100, 1403, 278},
        {"overlay", 2400, 50, 0, {346, 84}, 240, 100, 240, 0},
        {"receipt", 576, 25, 0, {346, 84}, 29, 125, 547, 125},
        {"receipt", 2400, 50, 0, {346, 84}, 120, 250, 2280, 524},
        {"receipt", 576, 25, 0, {0, 0}, 29, 125, 547, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + std::to_string(c.width) + " " +
                     std::to_string(c.sizing));
        const QRect r = std::string(c.page) == "overlay"
                            ? OverlayRect(c.width, c.line, c.sizing, c.bitmap)
                            : ReceiptRect(c.width, c.line, c.bitmap);
        EXPECT_EQ(r.left(), c.left);
        EXPECT_EQ(r.top(), c.top);
        EXPECT_EQ(r.left() + r.width(), c.right);
        EXPECT_EQ(r.height(), c.height);
    }
    EXPECT_EQ(PageFontCellHeight(300), 50);
    EXPECT_EQ(PageFontCellHeight(96), 16);
    EXPECT_EQ(PageFontCellHeight(203), 34);
}

class SignaturePickUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void SetUp() override {
        UseTestEnvironment(dir);
        Clock::Set([] { return kCaptured; });
        QFile::copy(QStringLiteral(PADBRIDGE_PLACEHOLDER), dir.file("NOSIG.BMP"));
        out = dir.path() + "drive/MerchantConnectMulti/OUT/";
        temp = dir.path() + "drive/TEMP/";
        QDir().mkpath(out);
    }
    void TearDown() override {
        Clock::Set({});
        if (form)
            form->FormClose();
    }
    void StartForm(const QString &outputDir) {
        WriteFileBytes(dir.file("QLMARK.INI"),
                       QString("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=T1\nPort=%2\n"
                               "OutputDir=%3\n")
                           .arg(FreePort())
                           .arg(FreePort())
                           .arg(outputDir)
                           .toUtf8());
        TMainForm::Options o;
        o.exeDir = dir.path();
        o.bindAddress = "127.0.0.1";
        form = std::make_unique<TMainForm>(ui, o);
        form->FormCreate();
        form->FormShow();
    }

    TempDir dir;
    RecordingUi ui;
    std::unique_ptr<TMainForm> form;
    QString out, temp;
};

TEST_F(SignaturePickUp, CapturedFileBecomesTheStampedBitmapAndItsJpegCopy) {
    StartForm(QStringLiteral("C:\\MerchantConnectMulti\\OUT\\"));
    form->SetEditSigId(QStringLiteral("A000001 "));
    ASSERT_TRUE(Capture().save(out + "T1.SGN", "BMP"));

    form->MultiSignature();

    EXPECT_FALSE(QFile::exists(out + "T1.SGN"));
    QImageReader bmp(out + "A000001.BMP");
    const QImage stamped = bmp.read();
    ASSERT_FALSE(stamped.isNull()) << bmp.errorString().toStdString();
    EXPECT_EQ(stamped.size(), QSize(346, 84));
    EXPECT_EQ(stamped.depth(), 32) << "as Qt reads a 24-bit file";
    EXPECT_EQ(ReadFileBytes(out + "A000001.BMP").mid(28, 2), QByteArray("\x18\x00", 2))
        << "24 bits per pixel on disk";
    EXPECT_NE(stamped.convertToFormat(QImage::Format_RGB888), Capture()) << "not stamped";
    EXPECT_EQ(stamped.copy(0, 0, 346, 60).convertToFormat(QImage::Format_RGB888),
              Capture().copy(0, 0, 346, 60))
        << "changed above the footer";

    EXPECT_EQ(form->JpegCopyPath, temp + "A000001.jpg");
    EXPECT_EQ(form->ReceiptFilePath, temp + "A000001.prn");
    QImageReader jpeg(temp + "A000001.jpg");
    EXPECT_EQ(jpeg.format(), "jpeg");
    EXPECT_EQ(jpeg.read().size(), QSize(346, 84));

    EXPECT_EQ(form->SignatureBitmap.format(), QImage::Format_RGB888);
    EXPECT_EQ(form->SignatureBitmap, stamped.convertToFormat(QImage::Format_RGB888));
    EXPECT_TRUE(form->Image1Visible);
    EXPECT_FALSE(form->ListBox1Visible);
    EXPECT_TRUE(ui.Events().contains("signature:" + out + "A000001.BMP"));

    // A second "SGN" line of the same answer finds nothing to pick up.
    const QByteArray bytes = ReadFileBytes(out + "A000001.BMP");
    Clock::Set([] { return kCaptured.addSecs(600); });
    form->MultiSignature();
    EXPECT_EQ(ReadFileBytes(out + "A000001.BMP"), bytes);
}

// A bitmap of the same ID from an earlier sale is replaced, whatever the case of its name.
TEST_F(SignaturePickUp, EarlierBitmapOfTheSameIdIsReplaced) {
    StartForm(QStringLiteral("C:\\MerchantConnectMulti\\OUT\\"));
    form->SetEditSigId(QStringLiteral("B7"));
    ASSERT_TRUE(Capture(100, 40).save(out + "b7.bmp", "BMP"));
    ASSERT_TRUE(Capture().save(out + "t1.sgn", "BMP"));

    form->MultiSignature();

    EXPECT_EQ(QDir(out).entryList(QDir::Files), QStringList({"B7.BMP"}));
    EXPECT_EQ(QImage(out + "B7.BMP").size(), QSize(346, 84));
    EXPECT_TRUE(QFile::exists(temp + "B7.jpg"));
}

// OutputDir names the pin pad's folder however it is spelled: the capture is picked up from
// there, with or without the trailing separator, and the bitmap stays beside it, where the
// reply names it. An empty setting is the default folder, never the root. A spelling without
// the separator is logged once at start-up.
TEST_F(SignaturePickUp, OutputFolderWithOrWithoutSeparator) {
    const struct {
        const char *stored;
        int logged;  // start-up lines about the missing separator
    } cases[] = {
        {"C:\\MerchantConnectMulti\\OUT\\", 0},
        {"C:\\MerchantConnectMulti\\OUT", 1},
        {"C:/MerchantConnectMulti/OUT", 1},
        {"", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        if (form)
            form->FormClose();
        for (const QString &log : QDir(dir.path()).entryList({QStringLiteral("*.log")}))
            QFile::remove(dir.file(log));
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        StartForm(QString::fromLatin1(c.stored));
        EXPECT_EQ(form->MappedOutputDir(), out);
        form->SetEditSigId(QStringLiteral("A000001 "));
        ASSERT_TRUE(Capture().save(out + "T1.SGN", "BMP"));

        form->MultiSignature();

        EXPECT_EQ(QDir(out).entryList(QDir::Files), QStringList({"A000001.BMP"}));
        EXPECT_TRUE(QFile::exists(temp + "A000001.jpg"));
        EXPECT_TRUE(ui.Events().contains("signature:" + out + "A000001.BMP"));
        const QString log = DailyLogText(dir.path());
        EXPECT_EQ(log.count("does not end with a folder separator: it is taken as the folder " + out),
                  c.logged)
            << log.toStdString();
    }

    // The "Print sizing" list: the selected item gives the overlay's width and what goes
    // back to the settings; no selection gives 0.
    form->ComboBox1Index = 45 - 20;
    form->ComboBox1Change();
    EXPECT_EQ(form->ReadPrintSizing(), 45);
    EXPECT_EQ(form->Ratio, 45);
    form->ComboBox1Index = -1;
    form->ComboBox1Change();
    EXPECT_EQ(form->Ratio, 0);
}

// Without a bitmap the placeholder is shown and the pipeline stops before the JPEG copy.
TEST_F(SignaturePickUp, NoBitmapShowsThePlaceholderAndStops) {
    StartForm(QStringLiteral("C:\\MerchantConnectMulti\\OUT\\"));
    EXPECT_THROW(form->SignatureCap(out + "NONE.BMP", QStringLiteral("NONE")), std::runtime_error);
    EXPECT_EQ(form->SignatureBitmap.size(), QSize(346, 84));
    EXPECT_EQ(form->SignatureBitmap.format(), QImage::Format_RGB888);
    EXPECT_FALSE(QFile::exists(temp + "NONE.jpg"));
    EXPECT_TRUE(ui.Events().contains("signature:" + dir.path() + "NOSIG.BMP"));

    // And without the placeholder the load itself fails, naming the file.
    QFile::remove(dir.file("NOSIG.BMP"));
    try {
        form->SignatureCap(out + "NONE.BMP", QStringLiteral("NONE"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("NOSIG.BMP"), std::string::npos) << e.what();
    }
}

}  // namespace
