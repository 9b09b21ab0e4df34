#pragma once

// PadBridge's setup dialog ("Setup"): the host system, data library and sign-on, how requests
// arrive, and the operating options. OK writes the settings file itself; the caller applies
// them afterwards.

#include "config/SetupChoice.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;

namespace kestrelon {
class SettingsStore;
}

namespace kestrelon::gui {

struct SetupEnvironment {
    SettingsStore *Settings = nullptr;      // must be set
    QString UserName;                       // the HTTP port key is UserName + "Port" in [Connect]
    std::function<QStringList()> Printers;  // installed printers, in the platform's order
    std::function<QStringList()> LocalAddresses;  // this machine's IPv4 addresses
};

struct HostLists;
struct HostWork;

class TSetupForm : public QDialog {
    Q_OBJECT

public:
    explicit TSetupForm(SetupEnvironment env, QWidget *parent = nullptr);
    ~TSetupForm() override;

    // Runs when the dialog is shown; the host lists follow on their own once the host answers.
    void FormShow();
    // The system field was left: the library list is rebuilt for the system it names.
    void ComboBox1Change();
    void ComboBox2Change();
    void RadioGroup1Click();
    void CheckBox1Click();
    void CheckBox3Click();
    // OK: saves the settings and closes the dialog; a save that fails is shown and the
    // dialog stays open.
    void BitBtn1Click();
    void FormClose();

    // What the caller needs beyond the saved settings: valid after OK.
    SetupChoice Choice() const;

    // True while a host list is still being fetched.
    bool ListsPending() const { return pendingJobs_ > 0; }

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildControls();
    void UpdateOkButton();
    void FillPrinters();
    void FillAddresses();
    int Mode() const;
    void SetMode(int index);
    void RunHostJob(std::function<HostLists(HostWork &)> job);
    void ApplyLists(const HostLists &lists, int job, const QString &systemAtStart,
                    const QString &libraryAtStart);
    void ShowError(const QString &text);
    QString PortKey() const;

    SetupEnvironment env_;
    std::shared_ptr<HostWork> work_;
    int lastJob_ = 0;
    int pendingJobs_ = 0;
    bool loading_ = false;

    // The system and library the dialog stands on, shared with the listing.
    QString currentSystem_;
    QString currentLibrary_;
    QString storedSystem_;          // [Transfer] Host as the dialog found it
    bool systemListLoaded_ = true;  // false once the host lists could not be had

    QComboBox *ComboBox1 = nullptr;
    QComboBox *ComboBox2 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QLineEdit *Edit4 = nullptr;
    QGroupBox *RadioGroup1 = nullptr;
    QButtonGroup *radioButtons_ = nullptr;
    QLabel *addressLabel_ = nullptr;  // names ComboBox3 or Edit5, whichever the mode shows
    QComboBox *ComboBox3 = nullptr;
    QLineEdit *Edit5 = nullptr;
    QLabel *allowLabel_ = nullptr;
    QLabel *portLabel_ = nullptr;
    QLineEdit *Edit3 = nullptr;
    // [Connect] AllowFrom: who may send requests over HTTP.
    QLineEdit *EditAllowFrom = nullptr;
    // [Transfer] Secure and CAFile: TLS with the host, and the CA its certificate comes from.
    QCheckBox *CheckBoxSecure = nullptr;
    QLineEdit *EditCAFile = nullptr;
    QCheckBox *CheckBox3 = nullptr;
    QCheckBox *CheckBox4 = nullptr;
    QCheckBox *CheckBox2 = nullptr;
    QCheckBox *CheckBox6 = nullptr;
    QCheckBox *CheckBox1 = nullptr;
    QLabel *Label8 = nullptr;
    QComboBox *cbPrinters = nullptr;
    QCheckBox *CheckBox5 = nullptr;
    QTimeEdit *DateTimePicker1 = nullptr;
    QPushButton *BitBtn1 = nullptr;
    QPushButton *BitBtn2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;  // [Transfer] as loaded; never shown
};

// Shows the dialog modally. After OK (the settings are saved by then) the address to bind to
// and the data queue name as typed; nothing when it was cancelled.
std::optional<SetupChoice> RunPadBridgeSetup(QWidget *parent, const SetupEnvironment &env);

}  // namespace kestrelon::gui
