#pragma once

// SwUpdate's window, "Kestrelon Software Update": the log, or the picture in its place after
// an update, the label that names the update, DownLoad and OK, and the status line. It draws
// the form's state and hands the operator's actions to the form's own thread; it never waits
// on the host.

#include "swupdate/core/UpdUi.h"

#include "config/gui/FormThread.h"

#include <QMainWindow>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kestrelon::swupdate {
class TUpdForm;
}

namespace kestrelon::gui {

class TUpdWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit TUpdWindow(swupdate::TUpdForm &form, QWidget *parent = nullptr);
    ~TUpdWindow() override;

    // Runs `job` on the form's thread, after the jobs posted before it.
    void Post(std::function<void()> job);
    // Lets the running job end (its FTP step gives up at once) and stops the form's thread,
    // serving the GUI thread meanwhile.
    void StopWorker();

    // Draws the form's state.
    void Render(const swupdate::TUpdFields &fields);

signals:
    void Closed();

protected:
    void keyReleaseEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildControls();

    swupdate::TUpdForm &form_;
    FormThread worker_{QStringLiteral("UpdForm")};
    swupdate::TUpdFields shown_;
    bool renderedOnce_ = false;

    QPlainTextEdit *Memo1 = nullptr;
    QLabel *Image1 = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
    QLabel *statusText_ = nullptr;
};

}  // namespace kestrelon::gui
