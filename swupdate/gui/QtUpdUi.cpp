/*
 * Each call reaches the window through a guarded pointer and does nothing once the window is gone.
 * The queued lambdas capture the fields by value, so the window draws the copy taken at the call.
 */
#include "swupdate/gui/QtUpdUi.h"

#include "swupdate/core/UpdForm.h"
#include "swupdate/gui/UpdWindow.h"

#include <QMessageBox>
#include <QThread>

namespace kestrelon::gui {

void QtUpdUi::FieldsChanged(const swupdate::TUpdFields &fields) {
    if (TUpdWindow *window = window_.data())
        QMetaObject::invokeMethod(
            window, [window, fields] { window->Render(fields); }, Qt::QueuedConnection);
}

void QtUpdUi::ShowError(const QString &text) {
    TUpdWindow *window = window_.data();
    if (closing_ || !window)
        return;
    const auto show = [this, window, text] {
        if (!closing_)
            QMessageBox::critical(window, QString::fromLatin1(swupdate::kWindowCaption), text);
    };
    // On the window's own thread, a blocking queued call would wait on itself, so the box is shown
    // directly.
    if (QThread::currentThread() == window->thread())
        show();
    else
        QMetaObject::invokeMethod(window, show, Qt::BlockingQueuedConnection);
}

void QtUpdUi::CloseWindow() {
    if (TUpdWindow *window = window_.data())
        QMetaObject::invokeMethod(
            window, [window] { window->close(); }, Qt::QueuedConnection);
}

}  // namespace kestrelon::gui
