/*
 * Keeps a printer of the store's own in step with three sources: a set of imposed initial values,
 * a saved setup file, and the choice made in a dialog. Each of these paths uses the same round
 * trip. ReadCurrentSetup copies the device's names and block into record_ and block_, the block is
 * changed or replaced, and ApplyCurrentSetup hands it back to the printer. ReadBackValues then
 * re-reads what the printer kept into ThisPrinterOptions and ThisPrinterValues. kOptionFields ties
 * each TInitialSetup option to its block field, so the value setters and the block helpers agree
 * on widths. While loading_ is set, the setters only store; Loaded then runs the step that the
 * setup type asks for.
 */
#include "print/PrinterSetupStore.h"

#include "print/DevMode.h"

#include <QFileInfo>

namespace kestrelon {

namespace {

// The block field of each option, in TInitialSetup order; isPrinterName has none.
constexpr const devmode::Field *kOptionFields[kInitialSetupCount] = {
    &devmode::dmCollate,       &devmode::dmColor,       &devmode::dmCopies,
    &devmode::dmDefaultSource, &devmode::dmDitherType,  &devmode::dmDuplex,
    &devmode::dmFormName,      &devmode::dmICMIntent,   &devmode::dmICMMethod,
    &devmode::dmMediaType,     &devmode::dmOrientation, &devmode::dmPaperLength,
    &devmode::dmPaperSize,     &devmode::dmPaperWidth,  nullptr,
    &devmode::dmPrintQuality,  &devmode::dmScale,       &devmode::dmTTOption,
    &devmode::dmYResolution,
};

TInitialSetup Option(int i) {
    return TInitialSetup(i);
}

// A value as its field holds it: 16-bit fields are signed, 32-bit ones unsigned.
int64_t ToFieldWidth(TInitialSetup option, int64_t value) {
    // A null entry is isPrinterName, which has no block field, so its number is always 0.
    const devmode::Field *field = kOptionFields[option];
    if (!field)
        return 0;
    // The low 16 bits are sign-extended and the low 32 bits are not: 0x1FFFF becomes -1 for a
    // 2-byte field, and -1 becomes 4294967295 for a 4-byte one.
    return field->width == 2 ? int64_t(int16_t(value)) : int64_t(uint32_t(value));
}

// A stored name that is empty would match every printer by its first zero characters.
bool PrefixMatches(const QString &displayName, const QString &name) {
    // Case is ignored, and the stored name need only begin the display name.
    return !name.isEmpty() && displayName.left(name.size()).compare(name, Qt::CaseInsensitive) == 0;
}

}  // namespace

void TInitialSetupValues::SetValue(TInitialSetup option, int64_t value) {
    // Without an owner, the values are a read-only copy such as ThisPrinterValues; the two string
    // options have setters of their own.
    if (!owner_ || option == isFormName || option == isPrinterName)
        return;
    // The value is cut before it is compared, so a value that differs only above the field's width
    // counts as unchanged: with 5 stored in a 2-byte field, 0x10005 changes nothing.
    value = ToFieldWidth(option, value);
    // A value for an option outside the store's InitialSetupOptions is dropped, not kept for
    // later.
    if (numbers_[option] == value || !owner_->InitialSetupOptions().Contains(option))
        return;
    numbers_[option] = value;
    Changed();
}

void TInitialSetupValues::SetFormName(const QString &v) {
    if (!owner_ || formName_ == v || !owner_->InitialSetupOptions().Contains(isFormName))
        return;
    formName_ = v;
    Changed();
}

void TInitialSetupValues::SetPrinterName(const QString &v) {
    if (!owner_ || printerName_ == v)
        return;
    printerName_ = v;
    Changed();
}

void TInitialSetupValues::Changed() {
    // Goes to the store's InitialValueChanged, which re-imposes the values only for stInitial and
    // only when not loading.
    owner_->InitialValueChanged();
}

void ImposeInitialValues(QByteArray &block, TInitialSetupOptions options,
                         const TInitialSetupValues &values) {
    // Collects the bits of only those fields whose write succeeded, then declares them in one call
    // after the loop.
    uint32_t declared = 0;
    for (int i = 0; i < kInitialSetupCount; ++i) {
        const devmode::Field *field = kOptionFields[i];
        if (!options.Contains(Option(i)) || !field)
            continue;
        const bool written = Option(i) == isFormName
                                 ? devmode::WriteText(block, *field, values.FormName())
                                 : devmode::Write(block, *field, uint32_t(values.Value(Option(i))));
        if (written)
            declared |= field->bit;
    }
    devmode::Declare(block, declared);
}

TInitialSetupOptions DeclaredOptions(const QByteArray &block) {
    const uint32_t fields = devmode::Read(block, devmode::dmFields);
    TInitialSetupOptions options;
    for (int i = 0; i < kInitialSetupCount; ++i) {
        // isPrinterName has no field, so its bit is 0 and the test (fields & 0) == 0 is always
        // true, which is how it is always included.
        const uint32_t bit = kOptionFields[i] ? kOptionFields[i]->bit : 0;
        if ((fields & bit) == bit)
            options.Include(Option(i));
    }
    return options;
}

void ReadValuesFrom(const QByteArray &block, const QString &deviceName, TInitialSetupValues &out) {
    for (int i = 0; i < kInitialSetupCount; ++i) {
        const devmode::Field *field = kOptionFields[i];
        // The string options get 0 here; the form name is read from its text field below, and the
        // printer name comes from deviceName.
        out.numbers_[i] = field && Option(i) != isFormName
                              ? ToFieldWidth(Option(i), devmode::Read(block, *field))
                              : 0;
    }
    out.formName_ = devmode::ReadText(block, devmode::dmFormName);
    out.printerName_ = deviceName;
}

TPrinterSetupStore::TPrinterSetupStore() = default;

bool TPrinterSetupStore::HavePrinters() {
    return !printer_.DeviceList().isEmpty();
}

void TPrinterSetupStore::SetInitialSetupOptions(TInitialSetupOptions options) {
    // Only a real change to the set re-runs InitialSetup.
    if (options == initialSetupOptions_)
        return;
    initialSetupOptions_ = options;
    if (!loading_ && setupType_ == stInitial)
        InitialSetup();
}

void TPrinterSetupStore::InitialValueChanged() {
    if (!loading_ && setupType_ == stInitial)
        InitialSetup();
}

void TPrinterSetupStore::SetFileName(const QString &name) {
    if (name != setupFileName_)
        setupFileName_ = name;
}

void TPrinterSetupStore::SetSetupType(TSetupType type) {
    // The type is stored first, even while loading or without printers, so that Loaded can act on
    // it later.
    setupType_ = type;
    if (loading_ || !HavePrinters())
        return;
    switch (type) {
        case stDefault:
            ResetToDefault();
            break;
        case stInitial:
            InitialSetup();
            setupType_ = stInitial;
            break;
        case stSaved:
            LoadSetup();
            break;
        case stUser:
            break;
    }
}

void TPrinterSetupStore::Loaded() {
    // Cleared before anything else, so the calls below take effect instead of only storing.
    loading_ = false;
    if (!HavePrinters())
        return;
    switch (setupType_) {
        case stInitial:
            InitialSetup();
            break;
        case stSaved:
        case stUser:
            // A saved or user type with no file on disk falls back to stInitial in name only;
            // InitialSetup is not run here.
            if (QFileInfo::exists(setupFileName_))
                LoadSetup();
            else
                setupType_ = stInitial;
            break;
        case stDefault:
            break;
    }
}

bool TPrinterSetupStore::ReadCurrentSetup() {
    if (!HavePrinters())
        return false;
    // Both are emptied first, so a failure or an empty block leaves no stale setup behind.
    record_ = TSetupRecord();
    block_.clear();
    const TDeviceSettings current = printer_.ReadDevice();
    record_.DeviceName = current.Device;
    record_.DriverName = current.Driver;
    record_.PortName = current.Port;
    block_ = current.DevMode;
    record_.DevModeSize = uint32_t(block_.size());
    // False when the device gives no block, which stops every caller from imposing on or saving an
    // empty setup.
    return record_.DevModeSize != 0;
}

void TPrinterSetupStore::ApplyCurrentSetup() {
    if (!HavePrinters())
        return;
    printer_.AssignDevice(record_.DeviceName, record_.DriverName, record_.PortName, block_);
    // Reads the device back, so the ThisPrinter values show what the printer kept rather than what
    // was sent; this also overwrites record_ and block_.
    ReadBackValues();
}

void TPrinterSetupStore::ReadBackValues() {
    if (!HavePrinters() || !ReadCurrentSetup())
        return;
    thisPrinterOptions_ = DeclaredOptions(block_);
    ReadValuesFrom(block_, record_.DeviceName, thisPrinterValues_);
}

void TPrinterSetupStore::SaveSetup() {
    if (!ReadCurrentSetup())
        return;
    WriteSetupFile(setupFileName_, record_, block_);
    // Set only after the write returns; WriteSetupFile throws EInOutError on failure, which leaves
    // the type as it was.
    setupType_ = stSaved;
}

void TPrinterSetupStore::LoadSetup() {
    if (!HavePrinters() || !QFileInfo::exists(setupFileName_))
        return;
    // Only the header is read first, so a file naming no installed printer is dropped without
    // reading its block.
    const TSetupRecord header = ReadSetupHeader(setupFileName_);
    bool found = false;
    for (const TDeviceListEntry &entry : printer_.DeviceList()) {
        // Any entry whose display name begins with the saved device name, ignoring case, counts as
        // a match.
        if (PrefixMatches(entry.DisplayName, header.DeviceName)) {
            found = true;
            break;
        }
    }
    // With no matching printer, nothing changes and setupType_ stays as it was.
    if (!found)
        return;
    // The block is read into a local before record_ and block_ are touched, so a throw here leaves
    // the store unchanged.
    QByteArray block = ReadSetupDevMode(setupFileName_, header);
    record_ = header;
    block_ = std::move(block);
    ApplyCurrentSetup();
    setupType_ = stSaved;
}

void TPrinterSetupStore::InitialSetup() {
    if (!HavePrinters())
        return;
    const QString &name = initialSetupValues_.PrinterName();
    if (initialSetupOptions_.Contains(isPrinterName) && !name.isEmpty()) {
        const QList<TDeviceListEntry> &list = printer_.DeviceList();
        int index = -1;
        // The search runs from the end, so when several display names share the prefix, the last
        // one wins.
        for (int i = int(list.size()) - 1; i >= 0; --i) {
            if (PrefixMatches(list[i].DisplayName, name)) {
                index = i;
                break;
            }
        }
        // With no match the index stays -1, the same value ResetToDefault passes.
        printer_.SetCurrentIndex(index);
    }
    if (ReadCurrentSetup()) {
        // The values are imposed on the printer's current block, so fields outside the options
        // keep the device's values.
        ImposeInitialValues(block_, initialSetupOptions_, initialSetupValues_);
        ApplyCurrentSetup();
    }
}

void TPrinterSetupStore::ResetToDefault() {
    if (!HavePrinters())
        return;
    printer_.SetCurrentIndex(-1);
    ReadBackValues();
    setupType_ = stDefault;
}

bool TPrinterSetupStore::RunDialog() {
    if (!HavePrinters() || !dialog_)
        return false;
    const std::optional<TDeviceSettings> choice = dialog_(printer_);
    if (!choice)
        return false;
    printer_.AssignDevice(choice->Device, choice->Driver, choice->Port, choice->DevMode);
    // Forcing re-imposes the initial values over the dialog's choice; with isPrinterName among the
    // options, it may even switch the printer again.
    if (forceInitialSetupValues_)
        InitialSetup();
    // Auto-save records the result as stSaved; otherwise the setup is marked stUser and nothing is
    // written.
    if (autoSave_)
        SaveSetup();
    else
        setupType_ = stUser;
    // Run again here because the SaveSetup and stUser branches do not re-read the device.
    ReadBackValues();
    return true;
}

}  // namespace kestrelon
