/*
 * Links the form's thread to the window. Field snapshots are queued to the window to render.
 * Questions, errors and the setup dialog run on the window's thread, and the thread that asked is
 * blocked until they return. Once SetClosing is called or the window is gone, those blocking calls
 * return their fallback answer at once.
 */
#include "rcptbridge/gui/QtRcptUi.h"

#include "config/Paths.h"
#include "config/Settings.h"
#include "config/gui/RcptSetupDialog.h"
#include "print/Printer.h"
#include "rcptbridge/core/RcptMain.h"
#include "rcptbridge/gui/RcptWindow.h"

#include <QMessageBox>
#include <QThread>

namespace kestrelon::gui {

void QtRcptUi::Attach(TRcptWindow *window, rcpt::TRcptForm *form) {
    window_ = window;
    form_ = form;
}

template <typename F>
auto QtRcptUi::OnGuiThread(F f, decltype(f()) closedAnswer) -> decltype(f()) {
    TRcptWindow *window = window_.data();
    if (closing_ || !window)
        return closedAnswer;
    // On the window's own thread f runs directly, because a blocking queued call from that thread
    // would wait on itself forever.
    if (QThread::currentThread() == window->thread())
        return f();
    auto result = closedAnswer;
    QMetaObject::invokeMethod(
        window, [&] {
            // closing_ is checked again because it may be set while the call is still waiting in
            // the queue.
            if (!closing_)
                result = f();
        },
        Qt::BlockingQueuedConnection);
    return result;
}

void QtRcptUi::FieldsChanged(const rcpt::TRcptFields &fields) {
    if (TRcptWindow *window = window_.data())
        QMetaObject::invokeMethod(window, [window, fields] { window->Render(fields); },
                                  Qt::QueuedConnection);
}

bool QtRcptUi::Question(const QString &text) {
    return OnGuiThread(
        [this, &text] {
            return QMessageBox::question(window_, QString::fromLatin1(rcpt::kProgramTitle), text,
                                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        },
        false);
}

void QtRcptUi::ShowError(const QString &text) {
    OnGuiThread(
        [this, &text] {
            QMessageBox::critical(window_, QString::fromLatin1(rcpt::kProgramTitle), text);
            return true;
        },
        false);
}

bool QtRcptUi::OpenSetup() {
    return OnGuiThread(
        [this] {
            // A store of the dialog's own on the same file, as the form's is for the form.
            SettingsStore store(form_->Settings().FilePath());
            RcptSetupEnvironment env;
            env.Settings = &store;
            env.UserName = UserName();
            // The printer names are read only when the dialog asks for them.
            env.Printers = [] { return PrinterNames(GlobalPrinter()); };
            return RunRcptBridgeSetup(window_, env);
        },
        false);
}

void QtRcptUi::CloseWindow() {
    if (TRcptWindow *window = window_.data())
        QMetaObject::invokeMethod(window, [window] { window->close(); }, Qt::QueuedConnection);
}

}  // namespace kestrelon::gui
