#pragma once

// RcptBridge's window, "Kestrelon Receipt": the protocol lines or the receipt list, the log-on
// fields, OK and Cancel, the status line and the menus. It draws the form's state and hands
// the operator's actions to the form's own thread; it never waits on the host or the printer.

#include "rcptbridge/core/RcptUi.h"

#include "config/gui/FormThread.h"

#include <QMainWindow>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace kestrelon::rcpt {
class TRcptForm;
}

namespace kestrelon::gui {

class TRcptWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit TRcptWindow(rcpt::TRcptForm &form, QWidget *parent = nullptr);
    ~TRcptWindow() override;

    // Runs `job` on the form's thread, after the jobs posted before it.
    void Post(std::function<void()> job);
    // Lets the running job end (its FTP step gives up at once) and stops the form's thread,
    // serving the GUI thread meanwhile.
    void StopWorker();

    // Draws the form's state.
    void Render(const rcpt::TRcptFields &fields);

signals:
    void Closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildControls();
    void RunReporting(std::function<void()> operation);

    rcpt::TRcptForm &form_;
    FormThread worker_{QStringLiteral("RcptForm")};
    rcpt::TRcptFields shown_;
    bool renderedOnce_ = false;

    QPlainTextEdit *Memo1 = nullptr;
    QTableWidget *StringGrid1 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QPushButton *BitBtn1 = nullptr;
    QPushButton *BitBtn2 = nullptr;
    QLabel *statusText_ = nullptr;
};

}  // namespace kestrelon::gui
