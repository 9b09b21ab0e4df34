#pragma once

#include "padbridge/core/FormFields.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/UiPort.h"
#include "print/Printer.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QWidget;

namespace kestrelon {
class TMainForm;
}

namespace kestrelon::gui {

class TMainWindow;
struct SetupEnvironment;

// The UI port with windows. Calls come from request threads, the data-queue reader and the
// window's worker: what only informs is queued to the GUI thread; a dialog runs on the GUI
// thread while the calling thread alone waits for its answer.
class QtUi : public QObject, public UiPort {
    Q_OBJECT
public:
    // The dialogs that other parts of the program provide; tests put stand-ins here.
    struct Dialogs {
        std::function<std::optional<SetupChoice>(QWidget *, const SetupEnvironment &)> Setup;
        std::function<std::optional<TDeviceSettings>(QWidget *, TPrinter &)> PrinterSetup;
        std::function<void(QWidget *)> About;
    };
    static Dialogs StandardDialogs();

    explicit QtUi(QObject *parent = nullptr);
    ~QtUi() override;

    // Created before the window, since the state object needs its port first.
    void Attach(TMainWindow *window, TMainForm *form);
    void Detach();
    void SetDialogs(Dialogs dialogs);
    // From now on nobody answers: a dialog asked for takes its safe answer at once, so the
    // threads being stopped at exit are never left waiting for one.
    void SetClosing();

    void ShowAbout();

    void StatusText(const QString &text) override;
    void MessageBox(const QString &text) override;
    bool Question(const QString &text, bool safeAnswer) override;
    void ActivityListChanged(const QStringList &lines) override;
    void FieldsChanged(const TFormFields &fields) override;
    void SignatureShown(const QString &imagePath) override;
    void SignatureHidden() override;
    void Busy(bool on) override;
    std::optional<SetupChoice> OpenSetup() override;
    bool HasOperator() const override { return true; }
    std::optional<TDeviceSettings> OpenPrinterSetup(TPrinter &printer) override;
    void HideToTray() override;
    void RestoreFromTray() override;
    void PaymentsInDoubtChanged(const std::vector<JournalEntry> &entries) override;

private:
    // Runs `fn` on the window's thread, queued behind what was posted before.
    void Post(std::function<void(TMainWindow &)> fn);
    // Runs `fn` on the GUI thread and waits for it; `safe` when nobody can answer.
    template <class R>
    R Ask(std::function<R()> fn, R safe);
    QWidget *DialogParent() const;

    // Only the newest list, fields and payments in doubt matter: while one is queued for the
    // window, later ones replace it instead of queueing more, so a busy window never piles up
    // copies.
    template <class T>
    void PostLatest(T value, std::optional<T> &pending,
                    void (TMainWindow::*show)(const T &));

    mutable std::mutex mutex_;
    TMainWindow *window_ = nullptr;
    std::optional<QStringList> pendingLines_;
    std::optional<TFormFields> pendingFields_;
    std::optional<std::vector<JournalEntry>> pendingInDoubt_;
    TMainForm *form_ = nullptr;
    Dialogs dialogs_;
    std::atomic<bool> closing_{false};
};

// Runs `fn` on a thread of its own while the calling GUI thread goes on processing events,
// so a dialog that `fn` waits for can still be answered (or refused). Rethrows its error.
void RunProcessingEvents(const std::function<void()> &fn);

}  // namespace kestrelon::gui
