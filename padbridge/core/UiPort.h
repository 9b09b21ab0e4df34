#pragma once

#include "config/SetupChoice.h"
#include "padbridge/core/FormFields.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kestrelon {

class TPrinter;
struct TDeviceSettings;
struct JournalEntry;

// Everything PadBridge shows or asks goes through this port, so the core never knows
// whether a window exists. Calls may come from any thread.
class UiPort {
public:
    virtual ~UiPort() = default;

    virtual void StatusText(const QString &text) = 0;
    // A message the operator must confirm.
    virtual void MessageBox(const QString &text) = 0;
    // A Yes/No question; `safeAnswer` is what an unattended program takes.
    virtual bool Question(const QString &text, bool safeAnswer) = 0;
    virtual void ActivityListChanged(const QStringList &lines) = 0;
    // The window's other fields changed; `fields` is a consistent copy of them.
    virtual void FieldsChanged(const TFormFields &fields) = 0;
    virtual void SignatureShown(const QString &imagePath) = 0;
    virtual void SignatureHidden() = 0;
    virtual void Busy(bool on) = 0;
    // Shows the setup dialog; nothing when it was cancelled or nobody can answer it.
    virtual std::optional<SetupChoice> OpenSetup() = 0;
    // Whether an operator is there to answer a dialog.
    virtual bool HasOperator() const = 0;
    // Shows the printer setup dialog for `printer`; the chosen device and its settings, or
    // nothing when it was cancelled or nobody can answer it.
    virtual std::optional<TDeviceSettings> OpenPrinterSetup(TPrinter &printer) = 0;
    virtual void HideToTray() = 0;
    virtual void RestoreFromTray() = 0;
    // The payments whose outcome nobody knows, each time that list may have changed; the
    // entries carry nothing of the card but its last four digits. A port with nowhere to
    // show them has nothing to do.
    virtual void PaymentsInDoubtChanged(const std::vector<JournalEntry> &) {}
};

}  // namespace kestrelon
