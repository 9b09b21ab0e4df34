#pragma once

// RcptBridge's setup dialog ("Setup"): the host system and data library, the sign-on, the
// name the host knows this workstation's receipt printer by, and which local printer prints
// the receipts. OK writes the settings file itself; the caller applies them afterwards.

#include "hostlink/ObjectList.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrelon {
class SettingsStore;
}

namespace kestrelon::gui {

struct RcptSetupEnvironment {
    SettingsStore *Settings = nullptr;      // must be set
    QString UserName;                       // printer name default: UserName.toUpper() + "RCP"
    std::function<QStringList()> Printers;  // installed printers, in the platform's order
    std::function<void(const hostlink::HostErrorReport &)> ShowHostError;  // null: TerrInfo
};

struct RcptHostLists;
struct HostWork;

class TRcptSetupForm : public QDialog {
    Q_OBJECT

public:
    explicit TRcptSetupForm(RcptSetupEnvironment env, QWidget *parent = nullptr);
    ~TRcptSetupForm() override;

    // Runs when the dialog is shown; the host lists follow on their own once the host answers.
    void FormShow();
    // Another system was picked: its data libraries are listed afresh.
    void ComboBox1Change();
    void ComboBox2Change();
    void Edit1Change();
    void cbPrintersChange();
    // OK: saves the settings and closes the dialog; a save that fails is shown and the
    // dialog stays open.
    void BitBtn1Click();

    // True while a host list is still being fetched.
    bool ListsPending() const { return pendingJobs_ > 0; }

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void BuildControls();
    void UpdateOkButton();
    void RunHostJob(std::function<RcptHostLists(HostWork &)> job);
    void ApplyLists(const RcptHostLists &lists, int job, const QString &libraryAtStart);
    void ShowReports();

    RcptSetupEnvironment env_;
    std::shared_ptr<HostWork> work_;
    int lastJob_ = 0;
    int pendingJobs_ = 0;
    bool loading_ = false;
    bool closed_ = false;  // answers arriving after the dialog closed are dropped
    std::deque<hostlink::HostErrorReport> reports_;
    bool showingReports_ = false;

    // The system and library the dialog stands on.
    QString currentSystem_;
    QString currentLibrary_;

    QComboBox *ComboBox1 = nullptr;
    QComboBox *ComboBox2 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QLineEdit *Edit3 = nullptr;
    QLabel *Label6 = nullptr;
    QComboBox *cbPrinters = nullptr;
    // [Transfer] Secure and CAFile, as in PadBridge's setup: the two programs share them.
    QCheckBox *CheckBoxSecure = nullptr;
    QLineEdit *EditCAFile = nullptr;
    QPushButton *BitBtn1 = nullptr;
    QPushButton *BitBtn2 = nullptr;
};

// Shows the dialog modally; true after OK, by which time the settings are saved.
bool RunRcptBridgeSetup(QWidget *parent, const RcptSetupEnvironment &env);

}  // namespace kestrelon::gui
