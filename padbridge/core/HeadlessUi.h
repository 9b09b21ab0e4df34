#pragma once

#include "padbridge/core/UiPort.h"

#include <functional>

namespace kestrelon {

// The port without a window: what would be shown goes to standard error and, through the
// given log function, to the activity log; a question takes its safe answer, which is
// logged.
class HeadlessUi : public UiPort {
public:
    using LogFn = std::function<void(const QString &)>;
    explicit HeadlessUi(LogFn log);

    void StatusText(const QString &text) override;
    void MessageBox(const QString &text) override;
    bool Question(const QString &text, bool safeAnswer) override;
    void ActivityListChanged(const QStringList &) override {}
    void FieldsChanged(const TFormFields &) override {}
    void SignatureShown(const QString &) override {}
    void SignatureHidden() override {}
    void Busy(bool) override {}
    std::optional<SetupChoice> OpenSetup() override;
    bool HasOperator() const override { return false; }
    std::optional<TDeviceSettings> OpenPrinterSetup(TPrinter &printer) override;
    void HideToTray() override {}
    void RestoreFromTray() override;
    // Start-up already logged each one, and the log is where a machine nobody sits at is read.
    void PaymentsInDoubtChanged(const std::vector<JournalEntry> &) override {}

private:
    void Say(const QString &line);
    LogFn log_;
    QString lastStatus_;
};

}  // namespace kestrelon
