#pragma once

// The printer setup store: lets the operator pick and configure a printer (through a dialog
// its owner supplies), keeps that choice in the setup file, restores it, and imposes a set of
// initial settings on the printer. It works on a TPrinter of its own, apart from
// GlobalPrinter; the programs find the chosen printer again by the device name in the file.

#include "print/Printer.h"
#include "print/SetupFile.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

namespace kestrelon {

enum TSetupType { stDefault, stInitial, stSaved, stUser };

enum TInitialSetup {
    isCollate,
    isColor,
    isCopies,
    isDefaultSource,
    isDitherType,
    isDuplex,
    isFormName,
    isICMIntent,
    isICMMethod,
    isMediatype,
    isOrientation,
    isPaperLength,
    isPaperSize,
    isPaperWidth,
    isPrinterName,
    isPrintQuality,
    isScale,
    isTTOption,
    isYResolution,
};
constexpr int kInitialSetupCount = 19;

// A set of TInitialSetup.
class TInitialSetupOptions {
public:
    constexpr TInitialSetupOptions() = default;
    constexpr TInitialSetupOptions(std::initializer_list<TInitialSetup> options) {
        for (const TInitialSetup o : options)
            bits_ |= 1u << o;
    }
    constexpr bool Contains(TInitialSetup o) const { return (bits_ >> o) & 1u; }
    constexpr void Include(TInitialSetup o) { bits_ |= 1u << o; }
    constexpr bool operator==(const TInitialSetupOptions &) const = default;

private:
    uint32_t bits_ = 0;
};

class TPrinterSetupStore;

// One value per option. The store's own InitialSetupValues takes changes; ThisPrinterValues
// belongs to no store, so its setters do nothing.
class TInitialSetupValues {
public:
    explicit TInitialSetupValues(TPrinterSetupStore *owner = nullptr) : owner_(owner) {}
    TInitialSetupValues(const TInitialSetupValues &) = delete;
    TInitialSetupValues &operator=(const TInitialSetupValues &) = delete;

    // The numeric value of an option (0 for isFormName and isPrinterName).
    int64_t Value(TInitialSetup option) const { return numbers_[option]; }
    // Taken only when it differs and its option is in the store's InitialSetupOptions; it is
    // cut to its field's width first. With SetupType stInitial, InitialSetup runs at once.
    void SetValue(TInitialSetup option, int64_t value);

    int16_t Collate() const { return int16_t(Value(isCollate)); }
    void SetCollate(int16_t v) { SetValue(isCollate, v); }
    int16_t Color() const { return int16_t(Value(isColor)); }
    void SetColor(int16_t v) { SetValue(isColor, v); }
    int16_t Copies() const { return int16_t(Value(isCopies)); }
    void SetCopies(int16_t v) { SetValue(isCopies, v); }
    int16_t DefaultSource() const { return int16_t(Value(isDefaultSource)); }
    void SetDefaultSource(int16_t v) { SetValue(isDefaultSource, v); }
    uint32_t DitherType() const { return uint32_t(Value(isDitherType)); }
    void SetDitherType(uint32_t v) { SetValue(isDitherType, v); }
    int16_t Duplex() const { return int16_t(Value(isDuplex)); }
    void SetDuplex(int16_t v) { SetValue(isDuplex, v); }
    uint32_t ICMIntent() const { return uint32_t(Value(isICMIntent)); }
    void SetICMIntent(uint32_t v) { SetValue(isICMIntent, v); }
    uint32_t ICMMethod() const { return uint32_t(Value(isICMMethod)); }
    void SetICMMethod(uint32_t v) { SetValue(isICMMethod, v); }
    uint32_t Mediatype() const { return uint32_t(Value(isMediatype)); }
    void SetMediatype(uint32_t v) { SetValue(isMediatype, v); }
    int16_t Orientation() const { return int16_t(Value(isOrientation)); }
    void SetOrientation(int16_t v) { SetValue(isOrientation, v); }
    int16_t PaperLength() const { return int16_t(Value(isPaperLength)); }
    void SetPaperLength(int16_t v) { SetValue(isPaperLength, v); }
    int16_t PaperSize() const { return int16_t(Value(isPaperSize)); }
    void SetPaperSize(int16_t v) { SetValue(isPaperSize, v); }
    int16_t PaperWidth() const { return int16_t(Value(isPaperWidth)); }
    void SetPaperWidth(int16_t v) { SetValue(isPaperWidth, v); }
    int16_t PrintQuality() const { return int16_t(Value(isPrintQuality)); }
    void SetPrintQuality(int16_t v) { SetValue(isPrintQuality, v); }
    int16_t Scale() const { return int16_t(Value(isScale)); }
    void SetScale(int16_t v) { SetValue(isScale, v); }
    int16_t TTOption() const { return int16_t(Value(isTTOption)); }
    void SetTTOption(int16_t v) { SetValue(isTTOption, v); }
    int16_t YResolution() const { return int16_t(Value(isYResolution)); }
    void SetYResolution(int16_t v) { SetValue(isYResolution, v); }

    const QString &FormName() const { return formName_; }
    void SetFormName(const QString &v);
    // Taken whatever the options.
    const QString &PrinterName() const { return printerName_; }
    void SetPrinterName(const QString &v);

private:
    friend class TPrinterSetupStore;
    friend void ReadValuesFrom(const QByteArray &, const QString &, TInitialSetupValues &);
    void Changed();

    TPrinterSetupStore *owner_;
    std::array<int64_t, kInitialSetupCount> numbers_{};
    QString formName_;
    QString printerName_;
};

// The block's side of the options, pure so that it can be checked byte for byte.
//
// Writes the value of every option in `options` but isPrinterName into its field (the form
// name NUL-terminated, at most 31 bytes) and declares each in dmFields. A field that lies past
// the end of a short block is neither written nor declared.
void ImposeInitialValues(QByteArray &block, TInitialSetupOptions options,
                         const TInitialSetupValues &values);
// The options whose dmFields bits the block declares; isPrinterName always.
TInitialSetupOptions DeclaredOptions(const QByteArray &block);
// Every value from its field, whether declared or not; PrinterName is `deviceName`.
void ReadValuesFrom(const QByteArray &block, const QString &deviceName, TInitialSetupValues &out);

class TPrinterSetupStore {
public:
    // Shows the printer-setup dialog on the store's printer and gives the chosen printer
    // (device, driver, port, and its block or none), or nothing for Cancel.
    using Dialog = std::function<std::optional<TDeviceSettings>(TPrinter &printer)>;

    TPrinterSetupStore();
    TPrinterSetupStore(const TPrinterSetupStore &) = delete;
    TPrinterSetupStore &operator=(const TPrinterSetupStore &) = delete;

    bool AutoSave() const { return autoSave_; }
    void SetAutoSave(bool v) { autoSave_ = v; }
    bool ForceInitialSetupValues() const { return forceInitialSetupValues_; }
    void SetForceInitialSetupValues(bool v) { forceInitialSetupValues_ = v; }
    TInitialSetupOptions InitialSetupOptions() const { return initialSetupOptions_; }
    void SetInitialSetupOptions(TInitialSetupOptions options);
    TInitialSetupValues &InitialSetupValues() { return initialSetupValues_; }
    const QString &SetupFileName() const { return setupFileName_; }
    // Stores the name; loads nothing. A name without a folder is relative to the working
    // folder.
    void SetFileName(const QString &name);
    TSetupType SetupType() const { return setupType_; }
    // stDefault resets to the default printer, stInitial runs InitialSetup, stSaved loads
    // the setup file, stUser does nothing; none of it while loading or without printers.
    void SetSetupType(TSetupType type);
    TInitialSetupOptions ThisPrinterOptions() const { return thisPrinterOptions_; }
    const TInitialSetupValues &ThisPrinterValues() const { return thisPrinterValues_; }
    static QString Version() { return QStringLiteral("1.0.0.0"); }

    // Without a dialog, RunDialog is a Cancel (headless).
    void SetDialog(Dialog dialog) { dialog_ = std::move(dialog); }

    // A window that sets the properties from its definition brackets them with these, as
    // the owner of a loaded component: in between, setters only store. Loaded then runs the
    // after-loading step.
    void BeginLoading() { loading_ = true; }
    void Loaded();

    void InitialSetup();
    // Raises EInOutError for a file that cannot be read or ends early; the store is then as
    // it was.
    void LoadSetup();
    void SaveSetup();
    bool RunDialog();
    void ReadBackValues();
    void ResetToDefault();

    TPrinter &Printer() { return printer_; }

private:
    friend class TInitialSetupValues;
    bool HavePrinters();
    bool ReadCurrentSetup();
    void ApplyCurrentSetup();
    void InitialValueChanged();

    TPrinter printer_;
    bool autoSave_ = true;
    bool forceInitialSetupValues_ = false;
    TInitialSetupOptions initialSetupOptions_;
    TInitialSetupValues initialSetupValues_{this};
    QString setupFileName_ = QStringLiteral("PrinterSetup.cfg");
    TSetupType setupType_ = stSaved;
    TInitialSetupOptions thisPrinterOptions_;
    TInitialSetupValues thisPrinterValues_;
    bool loading_ = false;
    Dialog dialog_;
    TSetupRecord record_;
    QByteArray block_;
};

}  // namespace kestrelon
