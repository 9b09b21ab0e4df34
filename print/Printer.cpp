#include "print/Printer.h"

#include "print/Cups.h"
#include "print/ImagePage.h"
#include "print/ReplacementFile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPdfWriter>

#include <cmath>
#include <mutex>

namespace kestrelon {

QString OutputFileName;

namespace {

const char kNotValid[] = "Printer selected is not valid";
const char kPrintingInProgress[] = "Printing in progress";
const char kNotPrinting[] = "Printer is not currently printing";
const char kIndexOutOfRange[] = "Printer index out of range";
const char kNoDefault[] = "There is no default printer currently selected";

constexpr int kScreenPpi = 96;

[[noreturn]] void Raise(const QString &text) {
    throw EPrinter(text.toStdString());
}

// Rounded to the nearest pixel rather than cut, so a rescaled font does not come out smaller.
int MulDiv(int value, int numerator, int denominator) {
    return int(std::lround(double(value) * numerator / denominator));
}

// The user's own default where the server has none.
QString DefaultFromEnvironment() {
    for (const char *name : {"PRINTER", "LPDEST"}) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

}  // namespace

// What the platform's device handle gave: the queue and the page it prints on.
struct DeviceContext {
    QString Queue;
    PageGeometry Geometry;
    // Measures text at the device's resolution while no document is open.
    QImage MetricsDevice;
};

// One drawing on the page, kept until the page is made.
struct PageDrawing {
    bool IsText = false;
    // An image scaled into Rect; Encoded is set when the page writer of images can take it.
    QRectF Rect;
    QImage Image;
    std::shared_ptr<const PdfImage> Encoded;
    // A text with its baseline starting at Baseline.
    QPointF Baseline;
    QFont Font;
    QString Text;
};

// The open document: its drawings, made into a one-page PDF at the end.
struct TPrinter::Document {
    QString Queue;
    QString OutputFile;  // empty: the page goes to the queue
    PageGeometry Geometry;
    // Printed pages are working files, made again for every page: no wait for the disk.
    ReplacementFile Output{ReplacementFile::Flush::No};
    std::vector<PageDrawing> Drawings;
};

namespace {

// A page of images only is written directly; any text needs the PDF engine and its fonts.
QByteArray PagePdf(const PageGeometry &geometry, const std::vector<PageDrawing> &drawings,
                   const QString &queue) {
    bool imagesOnly = true;
    for (const PageDrawing &d : drawings)
        imagesOnly = imagesOnly && d.Encoded;
    if (imagesOnly) {
        std::vector<PlacedImage> images;
        images.reserve(drawings.size());
        for (const PageDrawing &d : drawings)
            images.push_back({d.Rect, d.Encoded});
        return ImagePagePdf(geometry.Layout.fullRectPoints().size(), geometry.Dpi, images);
    }

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(geometry.Dpi);
    QPainter painter;
    if (!writer.setPageLayout(geometry.Layout) || !painter.begin(&writer))
        Raise(QStringLiteral("Cannot start a page on %1").arg(queue));
    painter.setRenderHint(QPainter::LosslessImageRendering);
    for (const PageDrawing &d : drawings) {
        if (!d.IsText) {
            // Indexed and 24-bit images are drawn from a 32-bit copy, as the engine expects.
            const QImage::Format format =
                d.Image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
            painter.drawImage(d.Rect, d.Image.convertToFormat(format));
        } else {
            painter.setFont(d.Font);
            painter.setPen(Qt::black);
            painter.drawText(d.Baseline, d.Text);
        }
    }
    painter.end();
    return buffer.data();
}

}  // namespace

const DeviceContext &TPrinterCanvas::Device() {
    if (!device_)
        printer_.SetHandleState(THandleState::HandleInfo);  // attaches the new handle here
    return *device_;
}

void TPrinterCanvas::Attach(const DeviceContext *device) {
    device_ = device;
    if (device_)
        RescaleFont();
}

void TPrinterCanvas::RescaleFont() {
    if (!device_)
        return;
    const int dpi = device_->Geometry.Dpi;
    if (fontPpi_ != dpi) {
        fontHeight_ = MulDiv(fontHeight_, dpi, fontPpi_);
        fontPpi_ = dpi;
    }
}

void TPrinterCanvas::Changing() {
    if (!printer_.documentOpen_)
        Raise(kNotPrinting);
    Device();
    RescaleFont();
}

void TPrinterCanvas::SetFont(const QString &name, int height) {
    fontName_ = name;
    fontHeight_ = height;
    fontPpi_ = device_ ? device_->Geometry.Dpi : kScreenPpi;
}

QFont TPrinterCanvas::MakeFont() const {
    QFont font(fontName_);
    // Unhinted metrics are the same on every device, so a measured text fits the page.
    font.setHintingPreference(QFont::PreferNoHinting);
    int height = fontHeight_;
    if (height == 0)
        height = -MulDiv(10, fontPpi_, 72);
    if (height < 0) {
        font.setPixelSize(-height);
    } else {
        // A cell height: the character height is what is left without the internal leading.
        constexpr int kProbe = 1000;
        font.setPixelSize(kProbe);
        const QFontMetricsF probe(font);
        const double cell = probe.ascent() + probe.descent();
        font.setPixelSize(std::max(1, int(std::lround(height * kProbe / cell))));
    }
    return font;
}

int TPrinterCanvas::TextWidth(const QString &text) {
    const QFontMetricsF metrics(MakeFont(), &Device().MetricsDevice);
    return int(std::lround(metrics.horizontalAdvance(text)));
}

int TPrinterCanvas::TextHeight(const QString &) {
    const QFontMetricsF metrics(MakeFont(), &Device().MetricsDevice);
    return int(std::lround(metrics.ascent() + metrics.descent()));
}

void TPrinterCanvas::TextOut(int x, int y, const QString &text) {
    Changing();
    PageDrawing d;
    d.Font = MakeFont();
    const QFontMetricsF metrics(d.Font, &Device().MetricsDevice);
    d.Baseline = QPointF(x, y + metrics.ascent());
    d.IsText = true;
    d.Text = text;
    printer_.document_->Drawings.push_back(std::move(d));
}

void TPrinterCanvas::StretchDraw(const QRect &rect, const QImage &image) {
    Changing();
    PageDrawing d;
    d.Rect = QRectF(rect);
    d.Image = image;
    d.Encoded = printer_.Encoded(image);
    printer_.document_->Drawings.push_back(std::move(d));
}

int TPrinterCanvas::LogPixelsX() {
    // One resolution serves both directions: the PDF page has a single one.
    return Device().Geometry.Dpi;
}

int TPrinterCanvas::LogPixelsY() {
    return Device().Geometry.Dpi;
}

TPrinter::TPrinter() = default;

TPrinter::~TPrinter() {
    if (documentOpen_) {
        try {
            FinishDocument();
        } catch (const EPrinter &e) {
            qWarning("Printer: the open document was lost: %s", e.what());
        }
    }
    if (canvas_)
        canvas_->Attach(nullptr);
}

const QList<TDeviceListEntry> &TPrinter::DeviceList() {
    if (!listBuilt_)
        BuildDeviceList();
    return devices_;
}

void TPrinter::BuildDeviceList() {
    listBuilt_ = true;
    QStringList names;
    try {
        names = cups::QueueNames();
    } catch (const cups::CupsError &) {
        return;  // a server that cannot be asked lists no printers
    }
    for (const QString &name : names)
        devices_.append({name, {QString(), name, QString()}});
}

void TPrinter::RequireNoDocument() const {
    if (documentOpen_)
        Raise(kPrintingInProgress);
}

int TPrinter::CurrentIndex() {
    if (currentIndex_ == -1)
        SelectDefaultPrinter();
    return currentIndex_;
}

void TPrinter::SetCurrentIndex(int index) {
    RequireNoDocument();
    if (index == -1) {
        SelectDefaultPrinter();
        currentIndex_ = -1;
    } else if (index < 0 || index >= DeviceList().size()) {
        Raise(kIndexOutOfRange);
    } else {
        currentIndex_ = index;
        justRead_.reset();
    }
    SetHandleState(THandleState::HandleNone);
}

TDeviceSettings TPrinter::ReadDevice() {
    const TPrinterDevice &d = devices_[CurrentIndex()].Device;
    return {d.DeviceName, d.DriverName, d.PortName, devMode_};
}

void TPrinter::AssignDevice(const QString &device, const QString &driver, const QString &port,
                            const QByteArray &devMode) {
    RequireNoDocument();
    justRead_.reset();
    devMode_ = devMode;
    SetHandleState(THandleState::HandleNone);

    DeviceList();
    int index = -1;
    for (int i = 0; i < devices_.size(); ++i) {
        TPrinterDevice &d = devices_[i].Device;
        if (d.DeviceName == device && (d.PortName.isEmpty() || d.PortName == port)) {
            d.PortName = port;
            index = i;
            break;
        }
    }
    if (index < 0) {
        devices_.append({QStringLiteral("%1 on %2").arg(device, port), {driver, device, port}});
        index = int(devices_.size()) - 1;
    }
    currentIndex_ = index;

    // A queue the server does not know keeps whatever block it was given; its handle fails
    // later with "Printer selected is not valid".
    if (devMode_.isEmpty()) {
        if (auto defaults = cups::QueueAttributes(device)) {
            devMode_ = DevModeFromDefaults(device, *defaults);
            justRead_ = JustRead{device, std::move(*defaults)};
        }
    }
}

int TPrinter::FindDevice(const QString &name) {
    if (name.isEmpty())
        return -1;
    const QList<TDeviceListEntry> &list = DeviceList();
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].Device.DeviceName.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

void TPrinter::SelectDefaultPrinter() {
    // The user's lpoptions default counts only for a queue this server has: the file is kept
    // per machine, whatever server the process talks to.
    std::optional<QString> name = cups::UserDefault();
    if (name && FindDevice(*name) < 0)
        name.reset();
    if (!name) {
        try {
            name = cups::ServerDefault();
        } catch (const cups::CupsError &e) {
            throw EPrinter(e.what());
        }
    }
    if (!name)
        name = DefaultFromEnvironment();
    const int index = FindDevice(*name);
    if (index < 0)
        Raise(kNoDefault);
    const TPrinterDevice d = devices_[index].Device;
    AssignDevice(d.DeviceName, d.DriverName, d.PortName);
}

std::unique_ptr<DeviceContext> TPrinter::CreateHandle() {
    const TPrinterDevice &d = devices_[CurrentIndex()].Device;
    // The handle of a device just assigned is made from what the assignment read, which
    // halves the questions to the server for every page.
    std::optional<QueueDefaults> defaults;
    if (justRead_ && justRead_->Queue == d.DeviceName)
        defaults = std::move(justRead_->Defaults);
    else
        defaults = cups::QueueAttributes(d.DeviceName);
    justRead_.reset();
    if (!defaults)
        Raise(kNotValid);
    auto context = std::make_unique<DeviceContext>();
    context->Queue = d.DeviceName;
    context->Geometry = GeometryFor(devMode_, *defaults);
    context->MetricsDevice = QImage(1, 1, QImage::Format_RGB32);
    const int dotsPerMeter = int(std::lround(context->Geometry.Dpi / 0.0254));
    context->MetricsDevice.setDotsPerMeterX(dotsPerMeter);
    context->MetricsDevice.setDotsPerMeterY(dotsPerMeter);
    return context;
}

void TPrinter::SetHandleState(THandleState target) {
    if (target == handleState_)
        return;
    if (target == THandleState::HandleInfo && handleState_ == THandleState::HandleDraw)
        return;  // a drawing handle answers queries too
    if (target == THandleState::HandleNone)
        RequireNoDocument();
    if (canvas_)
        canvas_->Attach(nullptr);
    handle_.reset();
    handleState_ = THandleState::HandleNone;
    if (target == THandleState::HandleNone)
        return;
    auto handle = CreateHandle();
    handle_ = std::move(handle);
    handleState_ = target;
    if (canvas_)
        canvas_->Attach(handle_.get());
}

TPrinterCanvas &TPrinter::PageCanvas() {
    if (!canvas_) {
        canvas_.reset(new TPrinterCanvas(*this));
        canvas_->Attach(handle_.get());
    }
    return *canvas_;
}

int TPrinter::PageWidthDots() {
    SetHandleState(THandleState::HandleInfo);
    return handle_->Geometry.Pixels().width();
}

void TPrinter::StartDocument() {
    RequireNoDocument();
    SetHandleState(THandleState::HandleDraw);

    auto doc = std::make_unique<Document>();
    doc->Queue = handle_->Queue;
    doc->OutputFile = OutputFileName;
    doc->Geometry = handle_->Geometry;
    if (!doc->Geometry.Layout.isValid())
        Raise(QStringLiteral("Cannot start a page on %1").arg(doc->Queue));
    QString error;
    if (!doc->OutputFile.isEmpty() && !doc->Output.Open(doc->OutputFile, error))
        Raise(QStringLiteral("Cannot write the printed page to %1").arg(error));

    document_ = std::move(doc);
    documentOpen_ = true;
    cancelled_ = false;
    if (canvas_) {
        canvas_->Attach(handle_.get());
        canvas_->RescaleFont();
    }
}

void TPrinter::FinishDocument() {
    if (!documentOpen_)
        Raise(kNotPrinting);
    // The object is ready for the next document before the page is delivered, so a failed
    // delivery leaves nothing half open.
    const std::unique_ptr<Document> doc = std::move(document_);
    const bool cancelled = cancelled_;
    documentOpen_ = false;
    cancelled_ = false;
    if (cancelled)
        return;
    QByteArray pdf;
    try {
        pdf = PagePdf(doc->Geometry, doc->Drawings, doc->Queue);
    } catch (const std::runtime_error &e) {
        if (dynamic_cast<const EPrinter *>(&e))
            throw;
        throw EPrinter(e.what());
    }
    if (!doc->OutputFile.isEmpty()) {
        QString error;
        if (!doc->Output.Commit(pdf, error))
            Raise(QStringLiteral("Cannot write the printed page to %1").arg(error));
        return;
    }
    try {
        cups::SubmitJob(doc->Queue, QString(), "application/pdf", pdf);
    } catch (const cups::CupsError &e) {
        throw EPrinter(e.what());
    }
}

std::shared_ptr<const PdfImage> TPrinter::Encoded(const QImage &image) {
    if (!EncodablePdfImage(image))
        return nullptr;
    // The pages of one signature show the same image: it is compressed once.
    if (!lastEncoded_ || lastEncodedKey_ != image.cacheKey()) {
        lastEncoded_ = std::make_shared<const PdfImage>(EncodePdfImage(image));
        lastEncodedKey_ = image.cacheKey();
    }
    return lastEncoded_;
}

namespace {

std::mutex globalMutex;
std::unique_ptr<TPrinter> globalPrinter;

// Fonts and paint devices must go before the application that made them.
void DropGlobalPrinter() {
    globalPrinter.reset();
}

}  // namespace

TPrinter &GlobalPrinter() {
    std::lock_guard lock(globalMutex);
    if (!globalPrinter) {
        globalPrinter = std::make_unique<TPrinter>();
        if (QCoreApplication::instance())
            qAddPostRoutine(DropGlobalPrinter);
    }
    return *globalPrinter;
}

QStringList PrinterNames(TPrinter &printer) {
    QStringList names;
    for (const TDeviceListEntry &entry : printer.DeviceList())
        names << entry.DisplayName;
    return names;
}

}  // namespace kestrelon
