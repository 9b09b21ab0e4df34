#pragma once

// The UI port with a window: state goes to the window queued; questions and dialogs run on
// the GUI thread and block only the form's thread that asked. Once the program closes,
// questions take their safe answer at once.

#include "rcptbridge/core/RcptUi.h"

#include <QPointer>

#include <atomic>

namespace kestrelon::rcpt {
class TRcptForm;
}

namespace kestrelon::gui {

class TRcptWindow;

class QtRcptUi : public rcpt::RcptUi {
public:
    void Attach(TRcptWindow *window, rcpt::TRcptForm *form);
    void SetClosing() { closing_ = true; }

    void FieldsChanged(const rcpt::TRcptFields &fields) override;
    bool Question(const QString &text) override;
    void ShowError(const QString &text) override;
    bool OpenSetup() override;
    bool HasOperator() const override { return !closing_; }
    void CloseWindow() override;

private:
    template <typename F>
    auto OnGuiThread(F f, decltype(f()) closedAnswer) -> decltype(f());

    QPointer<TRcptWindow> window_;
    rcpt::TRcptForm *form_ = nullptr;
    std::atomic<bool> closing_{false};
};

}  // namespace kestrelon::gui
