#pragma once

#include "padbridge/core/FormFields.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/gui/FormWorker.h"

#include <QMainWindow>

#include <atomic>
#include <functional>
#include <vector>

class QAction;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSystemTrayIcon;
class QToolButton;

namespace kestrelon {
class TMainForm;
}

namespace kestrelon::gui {

class QtUi;
class TInDoubtDialog;
class TSignatureView;

// PadBridge's main window: draws TMainForm's fields from the copies the UI port delivers and
// hands every operator action to the state object on a worker thread, so nothing here waits
// for the network, the disk or the request lock.
class TMainWindow : public QMainWindow {
    Q_OBJECT
public:
    TMainWindow(TMainForm &form, QtUi &ui, QWidget *parent = nullptr);
    ~TMainWindow() override;

    // Carried out on the worker thread under the request lock (or without it, for an
    // operation that must not hold it while it waits for other threads); the window then
    // gets a fresh copy of the fields. An error reaches the operator in a message box.
    void RunOnForm(std::function<void(TMainForm &)> job, bool underLock = true);
    // Ends the worker; the job being carried out finishes first. That job may be waiting
    // for a dialog, so call this where the GUI thread goes on processing events
    // (RunProcessingEvents), after QtUi::SetClosing.
    void StopWorker() { worker_.Stop(); }

    bool TrayAvailable() const { return tray_ != nullptr; }

    // What the UI port delivers, on the GUI thread.
    void ShowStatus(const QString &text);
    void ShowActivityList(const QStringList &lines);
    void ShowFields(const TFormFields &fields);
    void ShowSignature(const QImage &image);
    void HideSignature();
    void SetBusy(bool on);
    void HideToTray();
    void RestoreFromTray();
    void ShowPaymentsInDoubt(const std::vector<JournalEntry> &entries);

signals:
    // The operator closed the window (E&xit or the close button): the program ends.
    void Closed();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildControls();
    void BuildMenus();
    void BuildTray();
    void SetRadioItems(const QStringList &items);
    void LogLine(const QString &text);
    void ShowRefused();
    void OpenInDoubtDialog();
    // Asks the state object for the payments in doubt; one asking at a time is queued.
    void RefreshPaymentsInDoubt();

    TMainForm &form_;
    QtUi &ui_;

    QGroupBox *GroupBox1 = nullptr;
    QLineEdit *EditTermID = nullptr;
    QLineEdit *EditURL = nullptr;
    QLineEdit *EditPort = nullptr;
    QLineEdit *EditSigId = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *EditCardNbr = nullptr;
    QLineEdit *EditExpire = nullptr;
    QLineEdit *EditAmt = nullptr;
    QListWidget *ListBox1 = nullptr;
    TSignatureView *Image1 = nullptr;
    QGroupBox *RadioGroup1 = nullptr;
    QButtonGroup *radioButtons_ = nullptr;
    QStringList radioItems_;
    QPushButton *Button1 = nullptr;
    QLabel *StatusBar1 = nullptr;
    // How many connections the allow-list turned away; shown once there is one.
    QLabel *refusedPanel_ = nullptr;
    // Shown while payments are in doubt; opens the dialog that resolves them.
    QToolButton *inDoubtPanel_ = nullptr;
    TInDoubtDialog *inDoubtDialog_ = nullptr;
    std::vector<JournalEntry> inDoubt_;  // as last delivered, for a dialog opened later
    std::atomic<bool> inDoubtRefreshQueued_{false};
    QSystemTrayIcon *tray_ = nullptr;

    bool busy_ = false;
    bool closing_ = false;
    // Declared last: it ends, and stops touching the state object, before anything above goes.
    FormWorker worker_;
};

}  // namespace kestrelon::gui
