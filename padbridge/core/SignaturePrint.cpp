// The signature's two printer-ready pages: the overlay, on the printer chosen once in the
// printer setup file, and the receipt, on the receipt printer of the settings.
#include "config/Paths.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/SignaturePages.h"
#include "print/Printer.h"
#include "print/PrinterSetupStore.h"
#include "print/SetupFile.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace kestrelon {

namespace {

// OutputFileName holds for one document only, whatever happens in it.
struct OutputTo {
    explicit OutputTo(const QString &path) { OutputFileName = path; }
    ~OutputTo() { OutputFileName.clear(); }
    OutputTo(const OutputTo &) = delete;
    OutputTo &operator=(const OutputTo &) = delete;
};

// One page with the bitmap in the rectangle the layout gives for the page's width and the
// page font's line height. A page that fails is still finished, so the printer object can
// start the next one.
template <typename Layout>
void PrintSignaturePage(TPrinter &printer, const QImage &bitmap, Layout layout) {
    printer.StartDocument();
    try {
        TPrinterCanvas &canvas = printer.PageCanvas();
        canvas.SetFont(QStringLiteral("Arial"), PageFontCellHeight(canvas.LogPixelsY()));
        const int line = canvas.TextHeight(QStringLiteral("X"));
        TMainForm::DrawBitmapStretched(canvas, layout(printer.PageWidthDots(), line), bitmap);
    } catch (...) {
        try {
            printer.FinishDocument();
        } catch (...) {
        }
        throw;
    }
    printer.FinishDocument();
}

}  // namespace

void TMainForm::CreatePrinterSetupStore() {
    PrinterSetupStore1 = std::make_unique<TPrinterSetupStore>();
    TPrinterSetupStore &store = *PrinterSetupStore1;
    store.BeginLoading();
    store.SetInitialSetupOptions({isOrientation, isPaperSize});
    store.InitialSetupValues().SetOrientation(2);
    store.InitialSetupValues().SetPaperSize(7);
    store.InitialSetupValues().SetPrinterName(QStringLiteral("HP DeskJet 695C"));
    store.SetFileName(options_.printerSetupFile);
    store.SetSetupType(stInitial);
    store.SetDialog([this](TPrinter &printer) -> std::optional<TDeviceSettings> {
        if (ui_.HasOperator())
            return ui_.OpenPrinterSetup(printer);
        // Without an operator the dialog's safe answer is Cancel; saying so here is what
        // tells whoever reads the log how to set the printer up.
        ui_.OpenPrinterSetup(printer);
        WriteLog(QStringLiteral("No overlay printer is chosen: %1 is missing; run \"padbridge "
                                "--printer-setup QUEUE\" to choose one")
                     .arg(QFileInfo(options_.printerSetupFile).absoluteFilePath()));
        return std::nullopt;
    });
}

void TMainForm::DrawBitmapStretched(TPrinterCanvas &canvas, const QRect &rect,
                                    const QImage &bitmap) {
    canvas.StretchDraw(rect, bitmap);
}

bool TMainForm::RenderOverlayPage() {
    const OutputTo output(OverlayFilePath);
    TPrinterSetupStore &store = *PrinterSetupStore1;
    store.SetFileName(options_.printerSetupFile);
    if (QFile::exists(store.SetupFileName())) {
        store.SetSetupType(stSaved);
        store.LoadSetup();
    } else if (!store.RunDialog()) {
        return false;
    }

    const QString device = ReadSetupHeader(store.SetupFileName()).DeviceName;
    TPrinter &printer = GlobalPrinter();
    int index = -1;
    const QList<TDeviceListEntry> &devices = printer.DeviceList();
    for (int i = 0; i < devices.size(); ++i) {
        if (devices[i].DisplayName.compare(device, Qt::CaseInsensitive) == 0) {
            index = i;
            break;
        }
    }
    printer.SetCurrentIndex(index);
    // The driver's own defaults, not the settings stored with the choice.
    const TDeviceSettings chosen = printer.ReadDevice();
    printer.AssignDevice(chosen.Device, chosen.Driver, chosen.Port);

    ui_.Busy(true);
    Ratio = ReadPrintSizing();
    const int sizing = Ratio;
    const QSize size = SignatureBitmap.size();
    PrintSignaturePage(printer, SignatureBitmap, [&](int width, int line) {
        return OverlayRect(width, line, sizing, size);
    });
    return true;
}

void TMainForm::RecptPrintClick(const QImage &bitmap) {
    TestStatus("RecptPrintClick");
    if (bitmap.depth() != 24 && bitmap.format() != QImage::Format_RGB888)
        throw std::logic_error("Assertion failure");
    struct PointerBack {
        UiPort &ui;
        ~PointerBack() { ui.Busy(false); }
    } pointerBack{ui_};
    const int index =
        SettingsAvailable ? int(Settings->ReadInteger("Receipt", "PrintIndex", -1)) : -1;
    TPrinter &printer = GlobalPrinter();
    printer.SetCurrentIndex(index);
    const TDeviceSettings chosen = printer.ReadDevice();
    printer.AssignDevice(chosen.Device, chosen.Driver, chosen.Port);
    if (index < 0)
        return;
    ui_.Busy(true);
    const OutputTo output(ReceiptFilePath);
    const QSize size = bitmap.size();
    PrintSignaturePage(printer, bitmap,
                       [&](int width, int line) { return ReceiptRect(width, line, size); });
}

void TMainForm::PrinterSetup1Click() {
    TPrinterSetupStore &store = *PrinterSetupStore1;
    store.InitialSetup();
    store.SetFileName(options_.printerSetupFile);
    if (QFile::exists(store.SetupFileName()))
        store.LoadSetup();
    store.RunDialog();
}

}  // namespace kestrelon
