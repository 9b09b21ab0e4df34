#include "print/gui/PrinterSetupDialog.h"

#include "print/Cups.h"
#include "print/DevMode.h"
#include "print/PageSetup.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPageSize>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kestrelon::gui {

namespace {

using namespace devmode;

// Paper codes above this mean "user-defined size" in the block's format.
constexpr int kLastPaperCode = 255;
// Item data of the paper entry that stands for the block's own size, which no code of the
// list names (a custom size, or a sheet fed turned); choosing it leaves the paper as it was.
constexpr int kKeepPaper = 0;

struct PaperChoice {
    int Code;
    QString Name;
};

// Every size the block's paper code can express, once each, in code order.
const QList<PaperChoice> &PaperChoices() {
    static const QList<PaperChoice> choices = [] {
        QList<PaperChoice> list;
        for (int code = 1; code <= kLastPaperCode; ++code) {
            const QPageSize::PageSizeId id = QPageSize::id(code);
            if (id == QPageSize::Custom)
                continue;
            const QPageSize size(id);
            // The codes of sheets fed turned lead back to the upright sheet's code: that one
            // is listed, the turned ones would repeat its name.
            if (size.windowsId() == code)
                list.append({code, size.name()});
        }
        return list;
    }();
    return choices;
}

// Where the server does not know the queue (or cannot be asked) the block takes the
// fallbacks a page of that printer would get.
QByteArray DefaultsBlock(const QString &queue) {
    return DevModeFromDefaults(queue, cups::QueueAttributes(queue).value_or(QueueDefaults{}));
}

void Undeclare(QByteArray &block, uint32_t bits) {
    Write(block, dmFields, Read(block, dmFields) & ~bits);
}

class PrinterSetupDialog : public QDialog {
public:
    PrinterSetupDialog(TPrinter &printer, QWidget *parent);
    TDeviceSettings Choice() const;

private:
    void ShowPrinter(int index);

    QList<TDeviceListEntry> devices_;
    // Each printer's block, fetched when the printer is first shown.
    QList<QByteArray> blocks_;
    QComboBox *printers_;
    QComboBox *paper_;
    QRadioButton *portrait_;
    QRadioButton *landscape_;
};

PrinterSetupDialog::PrinterSetupDialog(TPrinter &printer, QWidget *parent)
    : QDialog(parent),
      devices_(printer.DeviceList()),
      blocks_(devices_.size()),
      printers_(new QComboBox),
      paper_(new QComboBox),
      portrait_(new QRadioButton(QStringLiteral("&Portrait"))),
      landscape_(new QRadioButton(QStringLiteral("&Landscape"))) {
    setWindowTitle(QStringLiteral("Printer Setup"));

    int current = 0;
    try {
        current = printer.CurrentIndex();
        // The current printer's own block carries what was imposed on it or loaded for it.
        blocks_[current] = printer.ReadDevice().DevMode;
    } catch (const EPrinter &) {
        // No default printer: the dialog opens on the first one.
    }

    printers_->setObjectName(QStringLiteral("PrinterCombo"));
    paper_->setObjectName(QStringLiteral("PaperCombo"));
    portrait_->setObjectName(QStringLiteral("PortraitButton"));
    landscape_->setObjectName(QStringLiteral("LandscapeButton"));
    for (const TDeviceListEntry &entry : devices_)
        printers_->addItem(entry.DisplayName);
    printers_->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    auto *printerBox = new QGroupBox(QStringLiteral("Printer"));
    auto *printerForm = new QFormLayout(printerBox);
    printerForm->addRow(QStringLiteral("&Name:"), printers_);

    auto *paperBox = new QGroupBox(QStringLiteral("Paper"));
    auto *paperForm = new QFormLayout(paperBox);
    paperForm->addRow(QStringLiteral("Si&ze:"), paper_);

    auto *orientationBox = new QGroupBox(QStringLiteral("Orientation"));
    auto *orientationColumn = new QVBoxLayout(orientationBox);
    orientationColumn->addWidget(portrait_);
    orientationColumn->addWidget(landscape_);

    auto *pageRow = new QHBoxLayout;
    pageRow->addWidget(paperBox, 1);
    pageRow->addWidget(orientationBox);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(printerBox);
    layout->addLayout(pageRow);
    layout->addWidget(buttons);

    printers_->setCurrentIndex(current);
    ShowPrinter(current);
    connect(printers_, &QComboBox::currentIndexChanged, this,
            [this](int index) { ShowPrinter(index); });
    printers_->setFocus();
}

// Paper and orientation as the printer's block has them; what was picked for the printer
// shown before is dropped, as its settings belong to that printer.
void PrinterSetupDialog::ShowPrinter(int index) {
    if (index < 0 || index >= devices_.size())
        return;
    QByteArray &block = blocks_[index];
    if (block.isEmpty())
        block = DefaultsBlock(devices_[index].Device.DeviceName);

    paper_->clear();
    for (const PaperChoice &choice : PaperChoices())
        paper_->addItem(choice.Name, choice.Code);
    const int code = Declared(block, dmPaperSize) ? ReadSigned16(block, dmPaperSize) : 0;
    int paperIndex = code > 0 ? paper_->findData(code) : -1;
    if (paperIndex < 0) {
        const QString formName = ReadText(block, dmFormName);
        paper_->insertItem(0, formName.isEmpty() ? QStringLiteral("Custom size") : formName,
                           kKeepPaper);
        paperIndex = 0;
    }
    paper_->setCurrentIndex(paperIndex);

    const bool landscape =
        Declared(block, dmOrientation) && ReadSigned16(block, dmOrientation) == kLandscape;
    (landscape ? landscape_ : portrait_)->setChecked(true);
}

TDeviceSettings PrinterSetupDialog::Choice() const {
    const int index = printers_->currentIndex();
    const TPrinterDevice &device = devices_[index].Device;
    QByteArray block = blocks_[index];

    const int code = paper_->currentData().toInt();
    if (code != kKeepPaper) {
        Write(block, dmPaperSize, uint32_t(code));
        WriteText(block, dmFormName, FormNameFor(QPageSize(QPageSize::id(code))));
        // Declared width and length would contradict the code (the format lets them override
        // it), so the chosen sheet is the only size the block states.
        Undeclare(block, dmPaperWidth.bit | dmPaperLength.bit);
        Declare(block, dmPaperSize.bit | dmFormName.bit);
    }
    Write(block, dmOrientation, uint32_t(landscape_->isChecked() ? kLandscape : kPortrait));
    Declare(block, dmOrientation.bit);

    return {device.DeviceName, device.DriverName, device.PortName, block};
}

}  // namespace

std::optional<TDeviceSettings> RunPrinterSetupDialog(QWidget *parent, TPrinter &printer) {
    if (printer.DeviceList().isEmpty())
        return std::nullopt;
    PrinterSetupDialog dialog(printer, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Choice();
}

}  // namespace kestrelon::gui
