#pragma once

// The UI port with a window: state goes to the window queued; the error message box runs on
// the GUI thread and blocks only the form's thread that shows it. Once the program closes,
// nothing is shown any more.

#include "swupdate/core/UpdUi.h"

#include <QPointer>

#include <atomic>

namespace kestrelon::gui {

class TUpdWindow;

class QtUpdUi : public swupdate::UpdUi {
public:
    void Attach(TUpdWindow *window) { window_ = window; }
    void SetClosing() { closing_ = true; }

    void FieldsChanged(const swupdate::TUpdFields &fields) override;
    void ShowError(const QString &text) override;
    void CloseWindow() override;

private:
    QPointer<TUpdWindow> window_;
    std::atomic<bool> closing_{false};
};

}  // namespace kestrelon::gui
