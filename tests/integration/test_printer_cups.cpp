// The printer object against a private cupsd: the queue list, the default printer, handles,
// documents, pages printed to a file and jobs sent to a queue.

#include "print/Cups.h"
#include "print/DevMode.h"
#include "print/Printer.h"

#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Wire.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// The raised text of an EPrinter, or "" when nothing was raised.
QString Raised(const std::function<void()> &f) {
    // Only EPrinter is caught, so any other exception still fails the test; callers compare the
    // UTF-8 text with exact messages or test it with isEmpty.
    try {
        f();
    } catch (const EPrinter &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Keeps DeviceList order, so comparing with a QStringList checks both the order and that no name
// appears twice.
QStringList DisplayNames(TPrinter &p) {
    QStringList names;
    for (const TDeviceListEntry &e : p.DeviceList())
        names << e.DisplayName;
    return names;
}

QString Poppler(const QString &tool, const QStringList &args) {
    // A nonzero exit status is recorded as a failure together with the tool's output, but the test
    // goes on and the caller still gets that output.
    const ToolRun run = RunTool(QStringLiteral("/usr/bin/") + tool, args);
    EXPECT_EQ(run.status, 0) << tool.toStdString() << ": " << run.output.toStdString();
    return QString::fromUtf8(run.output);
}

// "Pages:" and the page size in points, as pdfinfo reads the file.
struct PdfFacts {
    int pages = 0;
    double widthPt = 0;
    double heightPt = 0;
};
PdfFacts PdfInfo(const QString &path) {
    const QString info = Poppler(QStringLiteral("pdfinfo"), {path});
    PdfFacts f;
    // When a pattern does not match, captured gives an empty string that parses to 0, so a missing
    // "Pages:" or "Page size:" line shows as a zero count or size rather than as an error.
    const auto pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    const auto size =
        QRegularExpression(QStringLiteral("Page size:\\s+([\\d.]+) x ([\\d.]+) pts")).match(info);
    f.pages = pages.captured(1).toInt();
    f.widthPt = size.captured(1).toDouble();
    f.heightPt = size.captured(2).toDouble();
    return f;
}

// The image lines of `pdfimages -list`: "width height enc" each.
QStringList PdfImages(const QString &path) {
    QStringList images;
    for (const QString &line : Poppler(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path})
                                   .split('\n', Qt::SkipEmptyParts)) {
        // simplified collapses runs of spaces so the columns can be taken by position: type is
        // third, width and height fourth and fifth, encoding ninth; the size check keeps that
        // index in range and, with the type test, drops the header and rule lines.
        const QStringList cols = line.simplified().split(' ');
        if (cols.size() > 8 && cols[2] == QLatin1String("image"))
            images << cols[3] + ' ' + cols[4] + ' ' + cols[8];
    }
    return images;
}

// The page rendered by poppler at `dpi`.
QImage Render(const QString &pdf, int dpi, const TempDir &dir) {
    const QString root = dir.file(QStringLiteral("render"));
    // With -singlefile, pdftoppm writes root plus .png with no page number, which is the name read
    // back; each call overwrites that same file.
    Poppler(QStringLiteral("pdftoppm"),
            {QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-png"),
             QStringLiteral("-singlefile"), pdf, root});
    return QImage(root + QStringLiteral(".png"));
}

// The bounding box of the pixels the predicate picks.
QRect BoxOf(const QImage &image, const std::function<bool(QRgb)> &pick) {
    // A null QRect drops out of a union, so the result is the smallest rectangle over every picked
    // pixel, or a null, invalid rectangle when no pixel is picked.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (pick(image.pixel(x, y)))
                box |= QRect(x, y, 1, 1);
    return box;
}

bool Red(QRgb c) {
    // Loose thresholds let edge pixels that were blended or colour-converted still count as red.
    return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60;
}

bool Dark(QRgb c) {
    // The red image fails this test on its red channel, so on a white page only the text counts as
    // dark.
    return qRed(c) < 100 && qGreen(c) < 100 && qBlue(c) < 100;
}

QRect Scaled(const QRect &r, double factor) {
    // Scales the exclusive right and bottom edges, then makes them inclusive again, so widths
    // scale along with the position; for example left 10 and width 30 (right 39) at 0.1 give left
    // 1 and right lround(4.0) - 1 = 3, three pixels wide.
    return QRect(QPoint(int(std::lround(r.left() * factor)), int(std::lround(r.top() * factor))),
                 QPoint(int(std::lround((r.right() + 1) * factor)) - 1,
                        int(std::lround((r.bottom() + 1) * factor)) - 1));
}

// Each test gets a fresh temporary directory and private print server; the destructor clears the
// global OutputFileName, so a test that stops before clearing it does not leave the next test
// printing to a file.
class PrinterCups : public ::testing::Test {
protected:
    PrinterCups() { EnsureCoreApplication(); }
    ~PrinterCups() override { OutputFileName.clear(); }

    TempDir dir_;
    PrivateCups cups_;
};

}  // namespace

TEST_F(PrinterCups, ListsEachQueueOnceInTheServersOrder) {
    {
        // Made while the server has no queues, so the list is empty and asking for the current
        // index raises instead of returning a sentinel.
        TPrinter none;
        EXPECT_TRUE(none.DeviceList().isEmpty());
        EXPECT_EQ(Raised([&] { none.CurrentIndex(); }),
                  "There is no default printer currently selected");
    }
    // Added out of order so the check below cannot pass by echoing insertion order; the server's
    // order here is alphabetical without regard to case.
    cups_.AddQueue("Gamma");
    cups_.AddQueue("Alpha");
    cups_.AddQueue("beta");
    TPrinter p;
    EXPECT_EQ(DisplayNames(p), QStringList({"Alpha", "beta", "Gamma"}));
    for (const TDeviceListEntry &e : p.DeviceList()) {
        // For a server queue the device name is the display name and driver and port stay empty,
        // unlike devices assigned with a port, whose display name gains the port.
        EXPECT_EQ(e.Device.DeviceName, e.DisplayName);
        EXPECT_TRUE(e.Device.DriverName.isEmpty() && e.Device.PortName.isEmpty());
    }
    // The list is taken once per object.
    cups_.AddQueue("Delta");
    // p still holds the three queues it listed; only a new object sees Delta.
    EXPECT_EQ(p.DeviceList().size(), 3);
    EXPECT_EQ(TPrinter().DeviceList().size(), 4);
}

TEST_F(PrinterCups, DefaultPrinterFromUserServerThenEnvironment) {
    for (const char *q : {"Alpha", "beta", "Gamma"})
        cups_.AddQueue(q);
    // The rows below write both files by hand; where they live comes from HOME and CUPS_SERVERROOT
    // in this process's environment.
    const QString userFile = qEnvironmentVariable("HOME") + "/.cups/lpoptions";
    const QString machineFile = qEnvironmentVariable("CUPS_SERVERROOT") + "/lpoptions";
    // Each row changes what it names and keeps what the rows before it set.
    const struct {
        const char *name;
        const char *serverDefault;  // lpadmin -d
        const char *userDefault;    // lpoptions -d, which keeps it in the user's file
        const char *user;           // the user's lpoptions file, written by hand
        const char *machine;        // the machine's
        const char *printer;
        const char *lpdest;
        const char *expected;  // a queue, or the error text
    } cases[] = {
        {"nothing anywhere", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         "There is no default printer currently selected"},
        {"$PRINTER first, without regard to case", nullptr, nullptr, nullptr, nullptr, "gamma",
         "Alpha", "Gamma"},
        {"$LPDEST without $PRINTER", nullptr, nullptr, nullptr, nullptr, nullptr, " Alpha",
         "Alpha"},
        {"$PRINTER naming no queue", nullptr, nullptr, nullptr, nullptr, "Nowhere", "Alpha",
         "There is no default printer currently selected"},
        {"the server's before the environment", "beta", nullptr, nullptr, nullptr, "Gamma", "Alpha",
         "beta"},
        {"the user's before the server's", nullptr, "Gamma", nullptr, nullptr, "Alpha", nullptr,
         "Gamma"},
        {"an instance names its queue", nullptr, nullptr, "Dest beta\nDefault alpha/draft x=1\n",
         nullptr, nullptr, nullptr, "Alpha"},
        {"one this server lacks", nullptr, nullptr, "Default Nowhere\n", nullptr, "Alpha", nullptr,
         "beta"},
        {"the machine's where the user names none", nullptr, nullptr, "Dest beta\n",
         "Default Gamma\n", nullptr, nullptr, "Gamma"},
        {"the user's over the machine's", nullptr, nullptr, "Default Alpha\n", nullptr, nullptr,
         nullptr, "Alpha"},
    };
    for (const auto &c : cases) {
        if (c.serverDefault)
            cups_.SetDefault(c.serverDefault);
        if (c.userDefault)
            cups_.SetUserDefault(c.userDefault);
        if (c.user)
            WriteFileBytes(userFile, c.user);
        if (c.machine)
            WriteFileBytes(machineFile, c.machine);
        // A null field unsets the variable, so an earlier row's value never leaks into a later
        // row.
        c.printer ? setenv("PRINTER", c.printer, 1) : unsetenv("PRINTER");
        c.lpdest ? setenv("LPDEST", c.lpdest, 1) : unsetenv("LPDEST");
        TPrinter p;
        // Both kinds of mismatch fail: an expected queue with an error raised fails the comparison
        // after the call, and an expected error text with nothing raised fails the comparisons
        // inside, where a queue name meets the error text.
        const QString error = Raised([&] {
            const int i = p.CurrentIndex();
            EXPECT_EQ(p.DeviceList()[i].DisplayName, c.expected) << c.name;
            EXPECT_EQ(p.ReadDevice().Device, c.expected) << c.name;
        });
        if (!error.isEmpty()) {
            EXPECT_EQ(error, c.expected) << c.name;
        }
    }
}

TEST_F(PrinterCups, SelectionByIndex) {
    cups_.AddQueue("Alpha", "file:///dev/null", {"media-default=iso_a5_148x210mm"});
    cups_.AddQueue("beta");
    cups_.SetDefault("Alpha");
    TPrinter p;
    p.SetCurrentIndex(-1);
    // -1 is looked up again at the next read, and only then.
    cups_.SetDefault("beta");
    // Resolved only now, after the server default moved to beta: beta is entry 1 of Alpha, beta.
    EXPECT_EQ(p.CurrentIndex(), 1);
    cups_.SetDefault("Alpha");
    // The resolved index stays: moving the server default back to Alpha has no effect until -1 is
    // set again.
    EXPECT_EQ(p.CurrentIndex(), 1);
    p.SetCurrentIndex(-1);
    EXPECT_EQ(p.CurrentIndex(), 0);

    // A new index keeps the block of the printer before it, as callers are warned.
    const QByteArray alphaBlock = p.ReadDevice().DevMode;
    EXPECT_EQ(devmode::ReadText(alphaBlock, devmode::dmDeviceName), "Alpha");
    // The queue's A5 media-default shows in the block as paper size 11, the Windows DMPAPER_A5
    // code.
    EXPECT_EQ(devmode::Read(alphaBlock, devmode::dmPaperSize), 11u);
    p.SetCurrentIndex(1);
    // The device name follows the new index while the block bytes stay Alpha's, and selecting
    // opens no handle.
    EXPECT_EQ(p.ReadDevice().Device, "beta");
    EXPECT_EQ(p.ReadDevice().DevMode, alphaBlock);
    EXPECT_EQ(p.HandleState(), THandleState::HandleNone);

    // With two entries, 2 is one past the end and -2 is below the -1 default marker; each raises
    // and leaves the index at 1.
    for (const int bad : {2, -2, 100})
        EXPECT_EQ(Raised([&] { p.SetCurrentIndex(bad); }), "Printer index out of range") << bad;
    EXPECT_EQ(p.CurrentIndex(), 1);
}

TEST_F(PrinterCups, DevicesTheServerDoesNotKnow) {
    cups_.AddQueue("OfficeLaser2");
    cups_.AddQueue("Gone");
    TPrinter p;
    // No queue is named exactly OfficeLaser, so a new entry, shown as name on port, is appended
    // after the server's queues and selected; OfficeLaser2 is not taken for it.
    p.AssignDevice("OfficeLaser", "", "LPT1:");
    EXPECT_EQ(DisplayNames(p), QStringList({"Gone", "OfficeLaser2", "OfficeLaser on LPT1:"}));
    EXPECT_EQ(p.CurrentIndex(), 2);
    // The appended entry has no block, so calls that need a handle raise, and the failed
    // StartDocument leaves no document open.
    EXPECT_TRUE(p.ReadDevice().DevMode.isEmpty());
    EXPECT_EQ(Raised([&] { p.PageWidthDots(); }), "Printer selected is not valid");
    EXPECT_EQ(Raised([&] { p.StartDocument(); }), "Printer selected is not valid");
    EXPECT_FALSE(p.DocumentOpen());

    // A known device takes the port it is assigned with; another port is another entry.
    p.AssignDevice("Gone", "", "P1");
    // Assigning a listed queue selects that entry and stores the port there; unlike the unknown
    // device, it now has a block.
    EXPECT_EQ(p.CurrentIndex(), 0);
    EXPECT_EQ(p.DeviceList()[0].Device.PortName, "P1");
    EXPECT_FALSE(p.ReadDevice().DevMode.isEmpty());
    p.AssignDevice("Gone", "", "P2");
    EXPECT_EQ(p.DeviceList().last().DisplayName, "Gone on P2");

    // A queue removed after it was listed.
    p.SetCurrentIndex(0);
    cups_.RemoveQueue("Gone");
    EXPECT_EQ(Raised([&] { p.PageWidthDots(); }), "Printer selected is not valid");
}

TEST_F(PrinterCups, PageToFileIsOnePdfPageAtTheQueuesSizeAndResolution) {
    cups_.AddQueue("Overlay", "file:///dev/null",
                   {"media-default=iso_a5_148x210mm", "printer-resolution-default=600dpi"});
    TPrinter p;
    p.AssignDevice("Overlay", "", "");
    TPrinterCanvas &canvas = p.PageCanvas();
    // A font set before the canvas has a device counts at 96 pixels per inch: 16 px is
    // 12 points, which is 100 px at 600 dpi.
    canvas.SetFont("Arial", 16);

    const int width = p.PageWidthDots();
    // Read after PageWidthDots, the canvas reports the queue's printer-resolution-default rather
    // than the 96 assumed for the font.
    EXPECT_EQ(canvas.LogPixelsY(), 600);
    EXPECT_EQ(canvas.FontHeight(), 100);

    const QString out = dir_.file("overlay.oly");
    // Set before StartDocument, this sends the page to the file instead of the queue; it is
    // cleared after FinishDocument so later documents go to the queue.
    OutputFileName = out;
    p.StartDocument();
    const int h = canvas.TextHeight("X");
    EXPECT_NEAR(h, 100, 1);  // a positive height is the cell height
    QImage signature(346, 84, QImage::Format_RGB888);
    signature.fill(Qt::red);
    // A5 is about 3500 dots across at 600 dpi, so the image starts near x = 350 and is about 1050
    // by 254 dots, its height from integer division keeping the 346:84 ratio; its top is 2h, about
    // 200.
    const int left = int(std::lround(width * 0.10));
    const int w = int(std::lround(width * 0.30));
    const QRect rect(left, 2 * h, w, w * 84 / 346);
    canvas.StretchDraw(rect, signature);
    canvas.TextOut(left, 10 * h, "XXXX");
    p.FinishDocument();
    OutputFileName.clear();

    const PdfFacts pdf = PdfInfo(out);
    EXPECT_EQ(pdf.pages, 1);
    EXPECT_NEAR(pdf.widthPt, 420, 1);  // A5
    EXPECT_NEAR(pdf.heightPt, 595, 1);
    // The device width in dots equals the PDF width in points converted at 600 per 72, so
    // coordinates in dots map one to one onto the page.
    EXPECT_EQ(width, int(std::lround(pdf.widthPt * 600 / 72)));
    // The signature goes in once, losslessly, at its own size.
    EXPECT_EQ(PdfImages(out), QStringList({"346 84 image"}));

    const QImage page = Render(out, 60, dir_);  // a tenth of the device's pixels
    const QRect red = BoxOf(page, Red);
    // Scaling the device rectangle by 0.1 gives where the red should land in the render, near x =
    // 35 and y = 20; each edge may differ by one pixel for rounding.
    const QRect expected = Scaled(rect, 0.1);
    EXPECT_LE(std::abs(red.left() - expected.left()), 1) << red.left() << " " << expected.left();
    EXPECT_LE(std::abs(red.top() - expected.top()), 1) << red.top() << " " << expected.top();
    EXPECT_LE(std::abs(red.right() - expected.right()), 1);
    EXPECT_LE(std::abs(red.bottom() - expected.bottom()), 1);
    const QRect text = BoxOf(page, Dark);
    EXPECT_TRUE(text.isValid());
    // TextOut at y = 10h puts the text at rendered row h, so with h = 100 it must lie within rows
    // 99 to 111, one text cell.
    EXPECT_GE(text.top(), (10 * h) / 10 - 1);
    EXPECT_LE(text.bottom(), (11 * h) / 10 + 1);

    // Nothing went to the queue, and the file is its owner's alone with nothing left beside.
    EXPECT_TRUE(cups_.Jobs().isEmpty()) << cups_.Jobs().join('\n').toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &st), 0);
    // Only the owner may read and write the page: every group and other bit is clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The patterns also match hidden names and anything after .oly, so any sibling left next to
    // the output fails the check.
    EXPECT_EQ(QDir(dir_.path()).entryList({"*.oly*", ".*.oly*"}, QDir::Files | QDir::Hidden),
              QStringList({"overlay.oly"}));
}

// Pages of images only, as signature pages are: every pixel arrives exactly, gray images as
// gray, and the image shown on two pages is the same on both.
TEST_F(PrinterCups, ImagePagesKeepEveryPixel) {
    cups_.AddQueue("Overlay", "file:///dev/null",
                   {"media-default=na_letter_8.5x11in", "printer-resolution-default=300dpi"});
    // The gray image is stored as RGB with equal channels, yet the PDF must hold it as one gray
    // component, as checked below; the colour image uses a 32-bit format.
    QImage gray(346, 84, QImage::Format_RGB888);
    QImage colour(120, 40, QImage::Format_RGB32);
    colour.fill(Qt::red);
    unsigned seed = 7;
    // A fixed-seed linear congruential generator gives the same pixels on every run, with the
    // shift taking its high bits. With seed 7 the first gray level is ((7 × 1103515245 + 12345)
    // mod 2^32) >> 16 = 52332, and 52332 % 256 = 108.
    const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int y = 0; y < gray.height(); ++y)
        for (int x = 0; x < gray.width(); ++x) {
            const int level = int(next() % 256);
            gray.setPixel(x, y, qRgb(level, level, level));
        }
    // Red edges to find it on the page by, any colours inside.
    for (int y = 4; y < colour.height() - 4; ++y)
        for (int x = 4; x < colour.width() - 4; ++x)
            colour.setPixel(x, y, qRgb(int(next() % 256), int(next() % 256), int(next() % 256)));

    TPrinter p;
    p.AssignDevice("Overlay", "", "");
    // The gray rectangle is exactly twice the image's size and the colour one three times, so the
    // extracted images can only match if the PDF keeps the original pixels rather than a resampled
    // copy.
    const QRect grayRect(300, 300, 692, 168);
    const QRect colourRect(1200, 900, 360, 120);
    const QString pages[] = {dir_.file("first.oly"), dir_.file("second.oly")};
    // The same TPrinter writes both files, so the second shows that drawing again after a finished
    // document on that object gives the same images.
    for (const QString &page : pages) {
        OutputFileName = page;
        p.StartDocument();
        p.PageCanvas().StretchDraw(grayRect, gray);
        p.PageCanvas().StretchDraw(colourRect, colour);
        p.FinishDocument();
    }
    OutputFileName.clear();

    for (const QString &page : pages) {
        SCOPED_TRACE(page.toStdString());
        const PdfFacts pdf = PdfInfo(page);
        EXPECT_EQ(pdf.pages, 1);
        // Letter is 8.5 by 11 inches, 612 by 792 points.
        EXPECT_NEAR(pdf.widthPt, 612, 0.5);
        EXPECT_NEAR(pdf.heightPt, 792, 0.5);
        const QString list = Poppler(QStringLiteral("pdfimages"), {QStringLiteral("-list"), page});
        // After "image" come width, height, colour space, components and bits per component.
        EXPECT_TRUE(list.contains(QRegularExpression("image\\s+346\\s+84\\s+gray\\s+1\\s+8")))
            << list.toStdString();
        EXPECT_TRUE(list.contains(QRegularExpression("image\\s+120\\s+40\\s+rgb\\s+3\\s+8")))
            << list.toStdString();

        const QString root = dir_.file(QStringLiteral("extracted"));
        // pdfimages numbers its output in order of appearance, so -000 is the gray image drawn
        // first and -001 the colour one; both sides are converted to one format because a gray
        // image can come back in a gray format, and the comparison is per pixel.
        Poppler(QStringLiteral("pdfimages"), {QStringLiteral("-png"), page, root});
        EXPECT_EQ(QImage(root + "-000.png").convertToFormat(QImage::Format_RGB888),
                  gray.convertToFormat(QImage::Format_RGB888));
        EXPECT_EQ(QImage(root + "-001.png").convertToFormat(QImage::Format_RGB888),
                  colour.convertToFormat(QImage::Format_RGB888));

        const QImage rendered = Render(page, 30, dir_);  // a tenth of the device's pixels
        const QRect red = BoxOf(rendered, Red);
        // At 30 dpi the colour rectangle at 1200,900, 360 by 120 dots, should be red from 120,90
        // to 155,101.
        const QRect expected = Scaled(colourRect, 0.1);
        // Each corner may be off by one pixel in x and y together.
        EXPECT_LE((red.topLeft() - expected.topLeft()).manhattanLength(), 1)
            << red.left() << "," << red.top();
        EXPECT_LE((red.bottomRight() - expected.bottomRight()).manhattanLength(), 1)
            << red.right() << "," << red.bottom();
    }
}

TEST_F(PrinterCups, DocumentStates) {
    cups_.AddQueue("Q");
    TPrinter p;
    p.AssignDevice("Q", "", "");
    TPrinterCanvas &canvas = p.PageCanvas();
    const QString notPrinting = "Printer is not currently printing";
    // Before StartDocument, both drawing calls and FinishDocument raise the same text.
    EXPECT_EQ(Raised([&] { canvas.TextOut(0, 0, "x"); }), notPrinting);
    EXPECT_EQ(
        Raised([&] { canvas.StretchDraw(QRect(0, 0, 1, 1), QImage(1, 1, QImage::Format_RGB32)); }),
        notPrinting);
    EXPECT_EQ(Raised([&] { p.FinishDocument(); }), notPrinting);

    OutputFileName = dir_.file("first.pdf");
    p.StartDocument();
    EXPECT_TRUE(p.DocumentOpen());
    EXPECT_EQ(p.HandleState(), THandleState::HandleDraw);
    // Each call that would change the device or start another document raises while one is open,
    // and the document stays open after all of them.
    const struct {
        const char *name;
        std::function<void()> call;
    } whileOpen[] = {
        {"StartDocument", [&] { p.StartDocument(); }},
        {"CurrentIndex", [&] { p.SetCurrentIndex(0); }},
        {"CurrentIndex -1", [&] { p.SetCurrentIndex(-1); }},
        {"AssignDevice", [&] { p.AssignDevice("Q", "", ""); }},
    };
    for (const auto &c : whileOpen)
        EXPECT_EQ(Raised(c.call), "Printing in progress") << c.name;
    EXPECT_TRUE(p.DocumentOpen());
    p.FinishDocument();
    EXPECT_FALSE(p.DocumentOpen());

    // The same object starts a second document to another file once the first is finished.
    OutputFileName = dir_.file("second.pdf");
    p.StartDocument();
    p.FinishDocument();
    EXPECT_EQ(PdfInfo(dir_.file("first.pdf")).pages, 1);
    EXPECT_EQ(PdfInfo(dir_.file("second.pdf")).pages, 1);
}

TEST_F(PrinterCups, AFailedDocumentLeavesThePrinterReady) {
    // The socket device gives Gone a real destination, so a page sent to it is submitted as a job.
    SocketPrinter device;
    cups_.AddQueue("Q");
    cups_.AddQueue("Gone", device.Uri());
    TPrinter p;
    p.AssignDevice("Q", "", "");

    // An output file that cannot be made fails at once, not after the page.
    OutputFileName = dir_.file("missing/page.pdf");
    // Only the start of the message is checked.
    EXPECT_TRUE(Raised([&] { p.StartDocument(); }).startsWith("Cannot write the printed page"));
    EXPECT_FALSE(p.DocumentOpen());

    // A job whose queue goes away while the page is drawn.
    OutputFileName.clear();
    // With OutputFileName cleared the page goes to Gone as a job, and removing the queue after
    // StartDocument makes FinishDocument raise.
    p.AssignDevice("Gone", "", "");
    p.StartDocument();
    cups_.RemoveQueue("Gone");
    EXPECT_FALSE(Raised([&] { p.FinishDocument(); }).isEmpty());
    // Even after that failure no document stays open, so the object can start another, which the
    // steps below do on Q.
    EXPECT_FALSE(p.DocumentOpen());

    p.AssignDevice("Q", "", "");
    OutputFileName = dir_.file("next.pdf");
    p.StartDocument();
    p.FinishDocument();
    EXPECT_EQ(PdfInfo(dir_.file("next.pdf")).pages, 1);
}

TEST_F(PrinterCups, WithoutOutputFileThePageIsAJobOnTheQueue) {
    SocketPrinter device;
    cups_.AddQueue("Receipt", device.Uri(), {"media-default=na_letter_8.5x11in"});
    TPrinter p;
    p.AssignDevice("Receipt", "", "");
    // No OutputFileName is set, so FinishDocument submits the page to Receipt as a job.
    p.StartDocument();
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::red);
    p.PageCanvas().StretchDraw(QRect(300, 300, 600, 600), image);
    p.FinishDocument();

    // The server delivers the job asynchronously; the test waits up to 20 seconds for the device
    // to report a finished job and shows the server's error log if it never does.
    ASSERT_TRUE(WaitFor([&] { return device.Finished() >= 1; }, std::chrono::seconds(20)))
        << cups_.ErrorLog().toStdString();
    const QByteArray job = device.Received();
    // The device receives the page as PDF bytes; they are copied to a file so the poppler tools
    // can read them.
    EXPECT_TRUE(job.startsWith("%PDF-"));
    const QString copy = dir_.file("received.pdf");
    WriteFileBytes(copy, job);
    const PdfFacts pdf = PdfInfo(copy);
    EXPECT_EQ(pdf.pages, 1);
    EXPECT_NEAR(pdf.widthPt, 612, 1);  // Letter
    EXPECT_EQ(PdfImages(copy).size(), 1);
}

// With the print server down, the error says why the connection failed, whichever part of the
// print layer asked: the queue list, a page sent as a job (PadBridge), a raw job (RcptBridge).
TEST(PrintServerDown, TheReasonIsTheConnections) {
    TempDir dir;
    RefusedPort port;
    // A socket file nobody listens on refuses connections as a port does.
    const QString deaf = dir.file("deaf.sock");
    const int deafFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray deafPath = QFile::encodeName(deaf);
    // The path must be shorter than sun_path so the zeroed structure keeps a terminating zero
    // after the copy.
    ASSERT_LT(size_t(deafPath.size()), sizeof a.sun_path);
    std::memcpy(a.sun_path, deafPath.constData(), size_t(deafPath.size()));
    ASSERT_EQ(::bind(deafFd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);

    const QString tcp = QStringLiteral("127.0.0.1:%1").arg(port.Port());
    // Three servers, each with the errno text expected: a TCP port that refuses, a socket file
    // with no listener, and a path that does not exist.
    const struct {
        QString server;
        const char *reason;
    } cases[] = {
        {tcp, "Connection refused"},
        {deaf, "Connection refused"},
        {dir.file("missing.sock"), "No such file or directory"},
    };
    // Each ask is a different entry point of the cups layer; none may succeed, and each must raise
    // CupsError naming the server as given and the reason.
    const struct {
        const char *what;
        std::function<void()> ask;
    } asks[] = {
        {"queue list", [] { cups::QueueNames(); }},
        {"job", [] { cups::SubmitJob("Receipt", "t", "application/pdf", "%PDF-1.4"); }},
        {"raw job", [] { cups::RawJob("Receipt", "t"); }},
    };
    // The old value is kept with whether it was set at all, so an unset variable is unset again
    // rather than left empty.
    const QByteArray saved = qgetenv("CUPS_SERVER");
    const bool wasSet = qEnvironmentVariableIsSet("CUPS_SERVER");
    for (const auto &c : cases) {
        ::setenv("CUPS_SERVER", QFile::encodeName(c.server).constData(), 1);
        cupsSetServer(nullptr);  // libcups keeps the server it read first
        for (const auto &q : asks) {
            SCOPED_TRACE(c.server.toStdString() + ", " + q.what);
            // An ask that returns records a failure, and the loop still goes on to the others.
            try {
                q.ask();
                ADD_FAILURE() << "no error";
            } catch (const cups::CupsError &e) {
                EXPECT_EQ(QString::fromUtf8(e.what()), "Cannot reach the print server " +
                                                           c.server + ": " + c.reason);
            }
        }
    }
    if (wasSet)
        ::setenv("CUPS_SERVER", saved.constData(), 1);
    else
        ::unsetenv("CUPS_SERVER");
    // Reset after restoring so libcups rereads CUPS_SERVER for whatever runs next in this process.
    cupsSetServer(nullptr);
    ::close(deafFd);
}
