/*
 * Carries the UI port's calls from any thread to the window on the GUI thread. Calls that only
 * inform go through Post, or through PostLatest, which keeps a single slot per kind of data so
 * only the newest value is shown. Dialogs go through Ask, which runs them on the GUI thread while
 * the caller blocks, and which returns the safe answer once SetClosing has been called. mutex_
 * guards window_, form_, dialogs_ and the pending slots. Attach must come before anything can be
 * delivered, and Detach drops whatever is still waiting.
 */
#include "padbridge/gui/QtUi.h"

#include "config/Paths.h"
#include "config/gui/AboutBox.h"
#include "config/gui/SetupDialog.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/gui/MainWindow.h"
#include "print/Printer.h"
#include "print/gui/PrinterSetupDialog.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QHostAddress>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QThread>

#include <exception>
#include <thread>

namespace kestrelon::gui {

namespace {

// Offered to the setup dialog as the local addresses: every address of every interface, IPv6 ones
// skipped.
QStringList IPv4Addresses() {
    QStringList addresses;
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            addresses << a.toString();
    return addresses;
}

}  // namespace

QtUi::Dialogs QtUi::StandardDialogs() {
    Dialogs d;
    d.Setup = [](QWidget *parent, const SetupEnvironment &env) {
        return RunPadBridgeSetup(parent, env);
    };
    d.PrinterSetup = [](QWidget *parent, TPrinter &printer) {
        return RunPrinterSetupDialog(parent, printer);
    };
    d.About = [](QWidget *parent) {
        TAboutBox box(AboutVariant::PadBridge, parent);
        box.exec();
    };
    return d;
}

QtUi::QtUi(QObject *parent) : QObject(parent), dialogs_(StandardDialogs()) {}

QtUi::~QtUi() = default;

void QtUi::Attach(TMainWindow *window, TMainForm *form) {
    std::lock_guard lock(mutex_);
    window_ = window;
    form_ = form;
}

void QtUi::Detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    // What was queued went with the window.
    pendingLines_.reset();
    pendingFields_.reset();
    pendingInDoubt_.reset();
}

void QtUi::SetDialogs(Dialogs dialogs) {
    std::lock_guard lock(mutex_);
    dialogs_ = std::move(dialogs);
}

void QtUi::SetClosing() {
    closing_ = true;
    // Only the flag is set from another thread, since the open dialogs may be touched only on the
    // GUI thread.
    if (QThread::currentThread() != thread())
        return;
    // A dialog still open is answered as nobody is there to answer it.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible())
            dialog->reject();
}

// Null before Attach or after Detach, so a dialog then opens without a parent.
QWidget *QtUi::DialogParent() const {
    std::lock_guard lock(mutex_);
    return window_;
}

void QtUi::Post(std::function<void(TMainWindow &)> fn) {
    std::lock_guard lock(mutex_);
    if (!window_)
        return;
    TMainWindow *window = window_;
    // The window is the context: what is still queued when it goes is dropped with it.
    QMetaObject::invokeMethod(
        window, [window, fn = std::move(fn)] { fn(*window); }, Qt::QueuedConnection);
}

template <class R>
R QtUi::Ask(std::function<R()> fn, R safe) {
    // A blocking queued call made from the GUI thread would wait on itself, so that thread runs fn
    // directly.
    if (closing_)
        return safe;
    if (QThread::currentThread() == thread())
        return fn();
    R result = safe;
    QMetaObject::invokeMethod(
        this,
        [&] {
            // Checked again because SetClosing may come while this call waits in the queue; result
            // then keeps the safe value.
            if (!closing_)
                result = fn();
        },
        Qt::BlockingQueuedConnection);
    return result;
}

void QtUi::ShowAbout() {
    // dialogs_ is copied under the lock and called outside it, because DialogParent takes mutex_
    // again and a dialog can stay open for a long time.
    Dialogs dialogs;
    {
        std::lock_guard lock(mutex_);
        dialogs = dialogs_;
    }
    if (dialogs.About)
        dialogs.About(DialogParent());
}

void QtUi::StatusText(const QString &text) {
    Post([text](TMainWindow &w) { w.ShowStatus(text); });
}

void QtUi::MessageBox(const QString &text) {
    // The answer is ignored: Ask only makes the caller wait until the box is dismissed.
    Ask<bool>(
        [this, text] {
            QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kProgramTitle), text,
                            QMessageBox::Ok, DialogParent());
            box.exec();
            return true;
        },
        true);
}

bool QtUi::Question(const QString &text, bool safeAnswer) {
    return Ask<bool>(
        [this, text, safeAnswer] {
            QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kProgramTitle), text,
                            QMessageBox::Yes | QMessageBox::No, DialogParent());
            // Enter takes the answer an unattended program would take; Escape is No.
            box.setDefaultButton(safeAnswer ? QMessageBox::Yes : QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            return box.exec() == QMessageBox::Yes;
        },
        safeAnswer);
}

template <class T>
void QtUi::PostLatest(T value, std::optional<T> &pending, void (TMainWindow::*show)(const T &)) {
    std::lock_guard lock(mutex_);
    if (!window_)
        return;
    // Example: three FieldsChanged calls arrive before the window runs. The first queues one call;
    // the second and third only replace pending, so the window shows the third.
    const bool queued = pending.has_value();
    pending = std::move(value);
    if (queued)
        return;
    TMainWindow *window = window_;
    QMetaObject::invokeMethod(
        window,
        [this, window, &pending, show] {
            std::optional<T> latest;
            {
                std::lock_guard taken(mutex_);
                // Swapping under the lock empties the slot, so the next value queues a fresh call
                // instead of being lost. latest is empty when Detach cleared the slot first.
                latest.swap(pending);
            }
            if (latest)
                (window->*show)(*latest);
        },
        Qt::QueuedConnection);
}

void QtUi::ActivityListChanged(const QStringList &lines) {
    PostLatest(lines, pendingLines_, &TMainWindow::ShowActivityList);
}

void QtUi::FieldsChanged(const TFormFields &fields) {
    PostLatest(fields, pendingFields_, &TMainWindow::ShowFields);
}

void QtUi::PaymentsInDoubtChanged(const std::vector<JournalEntry> &entries) {
    PostLatest(entries, pendingInDoubt_, &TMainWindow::ShowPaymentsInDoubt);
}

void QtUi::SignatureShown(const QString &imagePath) {
    // Read here, on the thread that made the picture, not on the GUI thread.
    const QImage image(imagePath);
    Post([image](TMainWindow &w) { w.ShowSignature(image); });
}

void QtUi::SignatureHidden() {
    Post([](TMainWindow &w) { w.HideSignature(); });
}

void QtUi::Busy(bool on) {
    Post([on](TMainWindow &w) { w.SetBusy(on); });
}

std::optional<SetupChoice> QtUi::OpenSetup() {
    return Ask<std::optional<SetupChoice>>(
        [this]() -> std::optional<SetupChoice> {
            Dialogs dialogs;
            TMainForm *form = nullptr;
            {
                std::lock_guard lock(mutex_);
                dialogs = dialogs_;
                form = form_;
            }
            if (!dialogs.Setup)
                return std::nullopt;
            SetupEnvironment env;
            // Settings stays null when no form is attached.
            env.Settings = form ? form->Settings.get() : nullptr;
            env.UserName = UserName();
            // Given as functions, so printers and addresses are looked up only when the dialog
            // asks for them.
            env.Printers = [] { return PrinterNames(GlobalPrinter()); };
            env.LocalAddresses = IPv4Addresses;
            return dialogs.Setup(DialogParent(), env);
        },
        std::nullopt);
}

std::optional<TDeviceSettings> QtUi::OpenPrinterSetup(TPrinter &printer) {
    return Ask<std::optional<TDeviceSettings>>(
        [this, &printer]() -> std::optional<TDeviceSettings> {
            Dialogs dialogs;
            {
                std::lock_guard lock(mutex_);
                dialogs = dialogs_;
            }
            if (!dialogs.PrinterSetup)
                return std::nullopt;
            return dialogs.PrinterSetup(DialogParent(), printer);
        },
        std::nullopt);
}

void QtUi::HideToTray() {
    Post([](TMainWindow &w) { w.HideToTray(); });
}

void QtUi::RestoreFromTray() {
    Post([](TMainWindow &w) { w.RestoreFromTray(); });
}

void RunProcessingEvents(const std::function<void()> &fn) {
    QEventLoop loop;
    std::exception_ptr error;
    // The exception is caught inside the thread, because one escaping a std::thread ends the
    // process. quit is queued to the loop, so it takes effect even when fn finishes before
    // loop.exec starts.
    std::thread worker([&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // error is written before quit is posted and read only after join, so reading it here does not
    // race the worker.
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace kestrelon::gui
