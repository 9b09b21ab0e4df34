#pragma once

// The printer object: the list of print queues, the current printer with its device-mode
// block, a drawing surface, and documents of one page that go to the queue as a job or, with
// OutputFileName set, into that file as a PDF.
//
// Queues are those of the CUPS server the process would use (see Cups.h). Pages are PDF at
// the page size, orientation and resolution of the current device-mode block, which starts
// from the queue's defaults. Drawing needs a QGuiApplication (fonts), headless too.
// One object is used from one thread.

#include "print/PageSetup.h"

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrelon {

// Every error of the printer object.
struct EPrinter : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// When set, the next document goes to this file instead of the queue. Callers set it just
// before StartDocument and clear it after FinishDocument, also when the document fails.
extern QString OutputFileName;

struct TPrinterDevice {
    QString DriverName;
    QString DeviceName;
    QString PortName;
};

// One entry of DeviceList.
struct TDeviceListEntry {
    QString DisplayName;
    TPrinterDevice Device;
};

// What ReadDevice gives: the current printer and a copy of its device-mode block (empty when
// there is none).
struct TDeviceSettings {
    QString Device;
    QString Driver;
    QString Port;
    QByteArray DevMode;
};

enum class THandleState { HandleNone, HandleInfo, HandleDraw };

class TPrinter;
struct DeviceContext;
struct PdfImage;

// The drawing surface of one printer. Positions and sizes are in the device's pixels.
// Measuring needs the printer's device (it is created on demand); drawing needs an open
// document.
class TPrinterCanvas {
public:
    TPrinterCanvas(const TPrinterCanvas &) = delete;
    TPrinterCanvas &operator=(const TPrinterCanvas &) = delete;

    // `height` counts as the platform's font heights do: above 0 the cell height (character
    // plus internal leading), below 0 the character height. It is in pixels of the device
    // when the canvas has one, else at 96 pixels per inch; when the canvas later meets a
    // device of another resolution, the font keeps its point size.
    void SetFont(const QString &name, int height);
    QString FontName() const { return fontName_; }
    int FontHeight() const { return fontHeight_; }
    int FontPixelsPerInch() const { return fontPpi_; }

    int TextWidth(const QString &text);
    // The cell height of the text's line.
    int TextHeight(const QString &text);
    // `x`, `y` is the top left of the text's cell.
    void TextOut(int x, int y, const QString &text);
    // The whole image scaled into `rect`; stored losslessly and once in the page.
    void StretchDraw(const QRect &rect, const QImage &image);

    // The device's resolution (LOGPIXELSX, LOGPIXELSY).
    int LogPixelsX();
    int LogPixelsY();

private:
    friend class TPrinter;
    explicit TPrinterCanvas(TPrinter &printer) : printer_(printer) {}
    const DeviceContext &Device();
    void Attach(const DeviceContext *device);
    void RescaleFont();
    void Changing();
    QFont MakeFont() const;

    TPrinter &printer_;
    const DeviceContext *device_ = nullptr;
    QString fontName_ = QStringLiteral("Arial");
    int fontHeight_ = -13;  // 10 points at 96 pixels per inch
    int fontPpi_ = 96;
};

class TPrinter {
public:
    TPrinter();
    ~TPrinter();
    TPrinter(const TPrinter &) = delete;
    TPrinter &operator=(const TPrinter &) = delete;

    // One entry per queue in the server's order: display name and device name are the queue
    // name, driver and port empty. Built on first use and kept; AssignDevice may add entries.
    // Empty when the server cannot be asked.
    const QList<TDeviceListEntry> &DeviceList();

    // -1 stands for the default printer and is resolved here (SelectDefaultPrinter).
    int CurrentIndex();
    // -1 selects the default printer now and leaves -1, so the default is looked up again on
    // the next read. The device-mode block stays as it is.
    void SetCurrentIndex(int index);

    TDeviceSettings ReadDevice();
    // An empty `devMode` means none: a queue that can be opened then gets its defaults. The
    // next handle for this device is made from what was read here, unless another printer
    // is selected first.
    void AssignDevice(const QString &device, const QString &driver, const QString &port,
                      const QByteArray &devMode = {});
    // The user's default (`lpoptions -d`) where the server has that queue, else the server's
    // default; where neither names one, $PRINTER, else $LPDEST.
    void SelectDefaultPrinter();

    TPrinterCanvas &PageCanvas();
    // The page width in device pixels.
    int PageWidthDots();

    void StartDocument();
    // Delivers the page. A delivery that fails raises, and the object is ready for the next
    // document all the same.
    void FinishDocument();

    bool DocumentOpen() const { return documentOpen_; }
    bool Cancelled() const { return cancelled_; }
    THandleState HandleState() const { return handleState_; }

private:
    friend class TPrinterCanvas;
    struct Document;

    void BuildDeviceList();
    // The first entry whose device name is `name` without regard to case; -1 when none.
    int FindDevice(const QString &name);
    void SetHandleState(THandleState target);
    // The image ready for the page writer; null when that writer cannot take it.
    std::shared_ptr<const PdfImage> Encoded(const QImage &image);
    std::unique_ptr<DeviceContext> CreateHandle();
    void RequireNoDocument() const;

    QList<TDeviceListEntry> devices_;
    bool listBuilt_ = false;
    int currentIndex_ = -1;
    bool documentOpen_ = false;
    bool cancelled_ = false;
    THandleState handleState_ = THandleState::HandleNone;
    std::unique_ptr<DeviceContext> handle_;
    QByteArray devMode_;
    // What AssignDevice last read from the server, kept for the handle made next.
    struct JustRead {
        QString Queue;
        QueueDefaults Defaults;
    };
    std::optional<JustRead> justRead_;
    std::unique_ptr<TPrinterCanvas> canvas_;
    std::unique_ptr<Document> document_;
    std::shared_ptr<const PdfImage> lastEncoded_;
    qint64 lastEncodedKey_ = 0;
};

// The display names of `printer`'s list, in its order: the position a setup dialog stores is
// the one CurrentIndex selects.
QStringList PrinterNames(TPrinter &printer);

// The process-wide printer object, created on first use. With a QCoreApplication it goes
// away with the application, else at exit.
TPrinter &GlobalPrinter();

}  // namespace kestrelon
