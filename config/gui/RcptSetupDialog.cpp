#include "config/gui/RcptSetupDialog.h"

#include "config/Password.h"
#include "config/Settings.h"
#include "config/TransferSecurity.h"
#include "config/gui/ErrInfoDialog.h"
#include "config/gui/HostListWork.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QValidator>

#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <vector>

namespace kestrelon::gui {

using hostlink::ComboList;
using hostlink::HostCatalog;
using hostlink::HostErrorReport;

// What one host job found, for the window to show.
struct RcptHostLists {
    bool HasSystems = false;  // the system list is part of the answer
    ComboList Systems;
    ComboList Libraries;
    QList<HostErrorReport> Reports;  // in the order the listing met them
};

namespace {

const QString kTransfer = QStringLiteral("Transfer");

// The host knows printers by upper-case names only.
class UpperCase : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &input, int &) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

// The catalogue reports its errors into the job's answer rather than to the window: they are
// shown once the answer is back on the window's thread.
class CollectReports {
public:
    CollectReports(HostCatalog &catalog, RcptHostLists &lists) : catalog_(catalog) {
        catalog_.ShowErrorReport = [&lists](const HostErrorReport &r) { lists.Reports.append(r); };
    }
    ~CollectReports() { catalog_.ShowErrorReport = nullptr; }
    CollectReports(const CollectReports &) = delete;
    CollectReports &operator=(const CollectReports &) = delete;

private:
    HostCatalog &catalog_;
};

// The loading's lists. There is no falling back to the stored names: every step reports its
// own error and the lists hold what was found.
RcptHostLists LoadLists(HostWork &work, const HostSettings &settings, const QString &system,
                        const QString &library) {
    RcptHostLists r;
    r.HasSystems = true;
    r.Libraries.Text = library;
    work.Catalog = std::make_unique<HostCatalog>(hostlink::Lister::RcptBridge, settings.SignOn,
                                                 settings.Options, settings.Host, settings.Systems);
    HostCatalog &catalog = *work.Catalog;
    const CollectReports collect(catalog, r);
    catalog.LoadSystemNames(r.Systems, system);
    if (!r.Systems.Text.isEmpty())
        catalog.LoadDataLibraries(r.Libraries, library);
    return r;
}

// The library list after another system was picked.
RcptHostLists ListLibraries(HostWork &work, const QString &system) {
    RcptHostLists r;
    if (!work.Catalog)
        return r;
    HostCatalog &catalog = *work.Catalog;
    const CollectReports collect(catalog, r);
    catalog.DefineSystem(system);
    catalog.LoadDataLibraries(r.Libraries, QString());
    return r;
}

}  // namespace

TRcptSetupForm::TRcptSetupForm(RcptSetupEnvironment env, QWidget *parent)
    : QDialog(parent), env_(std::move(env)), work_(std::make_shared<HostWork>()) {
    BuildControls();
}

TRcptSetupForm::~TRcptSetupForm() = default;

void TRcptSetupForm::BuildControls() {
    setWindowTitle(QStringLiteral("Setup"));
    auto *grid = new QGridLayout;

    // A label on the left, its field on the right, the label's accelerator leading there.
    int row = 0;
    const auto labelled = [&](const QString &caption, QWidget *field, const char *labelName) {
        auto *label = new QLabel(caption, this);
        label->setObjectName(QLatin1String(labelName));
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
        ++row;
        return label;
    };
    const auto named = [](auto *widget, const char *name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };

    // Pick-only: a system is one of those configured here.
    ComboBox1 = named(new QComboBox(this), "ComboBox1");
    labelled(QStringLiteral("&AS/400"), ComboBox1, "Label1");

    ComboBox2 = named(new QComboBox(this), "ComboBox2");
    ComboBox2->setEditable(true);
    ComboBox2->setInsertPolicy(QComboBox::NoInsert);
    labelled(QStringLiteral("Data &Library"), ComboBox2, "Label2");

    Edit1 = named(new QLineEdit(this), "Edit1");
    labelled(QStringLiteral("&User ID"), Edit1, "Label3");

    Edit2 = named(new QLineEdit(this), "Edit2");
    Edit2->setEchoMode(QLineEdit::Password);
    labelled(QStringLiteral("&Password"), Edit2, "Label4");

    Edit3 = named(new QLineEdit(this), "Edit3");
    Edit3->setValidator(new UpperCase(Edit3));
    labelled(QStringLiteral("P&rinter Name"), Edit3, "Label5");

    cbPrinters = named(new QComboBox(this), "cbPrinters");
    Label6 = labelled(QStringLiteral("R&eceipt Printer"), cbPrinters, "Label6");

    CheckBoxSecure = named(new QCheckBox(QStringLiteral("Use TLS (secure &FTP and host servers)"),
                                         this),
                           "CheckBoxSecure");
    grid->addWidget(CheckBoxSecure, row++, 0, 1, 2);
    EditCAFile = named(new QLineEdit(this), "EditCAFile");
    EditCAFile->setPlaceholderText(QStringLiteral("the system's trust store"));
    EditCAFile->setToolTip(QStringLiteral(
        "PEM file of the CA the AS/400's certificate must come from; empty: the system's."));
    labelled(QStringLiteral("&Host's CA file"), EditCAFile, "LabelCAFile");

    BitBtn1 = named(new QPushButton(QStringLiteral("OK"), this), "BitBtn1");
    BitBtn2 = named(new QPushButton(QStringLiteral("Cancel"), this), "BitBtn2");
    BitBtn1->setDefault(true);
    BitBtn1->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);

    auto *outer = new QVBoxLayout(this);
    outer->addLayout(grid);
    outer->addStretch(1);
    outer->addLayout(buttons);

    QWidget *order[] = {ComboBox1,      ComboBox2,  Edit1,   Edit2,  Edit3, cbPrinters,
                        CheckBoxSecure, EditCAFile, BitBtn1, BitBtn2};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Made last, so it outlives the field that draws with it.
    auto *style = new AsteriskStyle;
    style->setParent(this);
    Edit2->setStyle(style);

    connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this] {
        if (!loading_)
            ComboBox1Change();
    });
    connect(ComboBox2, &QComboBox::currentTextChanged, this, &TRcptSetupForm::ComboBox2Change);
    connect(Edit1, &QLineEdit::textChanged, this, &TRcptSetupForm::Edit1Change);
    connect(cbPrinters, &QComboBox::currentIndexChanged, this, &TRcptSetupForm::cbPrintersChange);
    connect(CheckBoxSecure, &QCheckBox::toggled, EditCAFile, &QWidget::setEnabled);
    connect(BitBtn1, &QPushButton::clicked, this, &TRcptSetupForm::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
}

void TRcptSetupForm::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TRcptSetupForm::FormShow() {
    const SettingsStore &s = *env_.Settings;
    loading_ = true;
    closed_ = false;

    currentSystem_ = s.ReadString(kTransfer, QStringLiteral("Host"), QString());
    currentLibrary_ = s.ReadString(kTransfer, QStringLiteral("DataLib"), QString());
    FillCombo(ComboBox1, ComboList(), false);
    Edit1->setText(s.ReadString(kTransfer, QStringLiteral("User"), QString()));
    Edit2->setText(DecodePassword(s.ReadString(kTransfer, QStringLiteral("PWD"), QString())));
    Edit3->setText(s.ReadString(QStringLiteral("Printer"), QStringLiteral("Name"),
                                env_.UserName.toUpper() + QStringLiteral("RCP")));
    {
        const QSignalBlocker block(cbPrinters);
        cbPrinters->clear();
        cbPrinters->addItems(ListOrNothing(env_.Printers));
        const int64_t index =
            s.ReadInteger(QStringLiteral("Receipt"), QStringLiteral("PrintIndex"), -1);
        cbPrinters->setCurrentIndex(index >= 0 && index < cbPrinters->count() ? int(index) : -1);
    }
    CheckBoxSecure->setChecked(ReadTransferSecurity(s).Secure);
    EditCAFile->setText(s.ReadString(kTransfer, QStringLiteral("CAFile"), QString()).trimmed());
    EditCAFile->setEnabled(CheckBoxSecure->isChecked());

    (currentSystem_.isEmpty() ? static_cast<QWidget *>(ComboBox1) : Edit2)->setFocus();
    FillCombo(ComboBox2, ComboList{{}, -1, currentLibrary_}, false);

    const HostSettings host = ReadHostSettings(s);
    const QString system = currentSystem_;
    const QString library = currentLibrary_;
    RunHostJob(
        [host, system, library](HostWork &work) { return LoadLists(work, host, system, library); });

    UpdateOkButton();
    loading_ = false;
}

void TRcptSetupForm::RunHostJob(std::function<RcptHostLists(HostWork &)> job) {
    const int id = ++lastJob_;
    if (pendingJobs_++ == 0)
        setCursor(Qt::BusyCursor);

    const QString libraryAtStart = ComboBox2->currentText();
    RunOnHost<RcptHostLists>(this, work_, std::move(job),
                             [this, id, libraryAtStart](const std::optional<RcptHostLists> &lists) {
                                 if (--pendingJobs_ == 0)
                                     unsetCursor();
                                 if (!closed_ && lists)
                                     ApplyLists(*lists, id, libraryAtStart);
                             });
}

void TRcptSetupForm::ApplyLists(const RcptHostLists &lists, int job,
                                const QString &libraryAtStart) {
    if (lists.HasSystems)
        FillCombo(ComboBox1, lists.Systems, false);
    // A later system change has the last word on the libraries, and what the operator typed
    // meanwhile stays.
    if (job == lastJob_) {
        FillCombo(ComboBox2, lists.Libraries, ComboBox2->currentText() != libraryAtStart);
        ComboBox2Change();
    }
    UpdateOkButton();
    // A failure at one step makes the later steps of the same listing fail as well (no
    // sign-on, no user space): the first report names the cause, and the operator is not
    // made to click through one dialog per step.
    if (!lists.Reports.isEmpty())
        reports_.push_back(lists.Reports.front());
    ShowReports();
}

void TRcptSetupForm::ShowReports() {
    // Showing one runs an event loop in which further answers may arrive: they queue behind
    // it instead of stacking dialogs on top of each other.
    if (showingReports_)
        return;
    showingReports_ = true;
    const QPointer<TRcptSetupForm> self = this;
    while (!reports_.empty() && !closed_) {
        const HostErrorReport report = reports_.front();
        reports_.pop_front();
        if (env_.ShowHostError)
            env_.ShowHostError(report);
        else
            ShowHostErrorReport(this, report);
        if (!self)
            return;
    }
    reports_.clear();
    showingReports_ = false;
}

void TRcptSetupForm::ComboBox1Change() {
    {
        const QSignalBlocker block(ComboBox2);
        ComboBox2->clear();
        ComboBox2->setEditText(QString());
    }
    currentLibrary_.clear();
    BitBtn1->setEnabled(false);
    const QString system = ComboBox1->currentText();
    if (system.isEmpty())
        return;
    RunHostJob([system](HostWork &work) { return ListLibraries(work, system); });
}

void TRcptSetupForm::ComboBox2Change() {
    if (!ComboBox2->currentText().isEmpty()) {
        currentSystem_ = ComboBox1->currentText();
        currentLibrary_ = ComboBox2->currentText();
    }
    UpdateOkButton();
}

void TRcptSetupForm::Edit1Change() {
    UpdateOkButton();
}

void TRcptSetupForm::cbPrintersChange() {
    UpdateOkButton();
}

// OK needs a system, a library, a user ID and the printer the receipts go to.
void TRcptSetupForm::UpdateOkButton() {
    BitBtn1->setEnabled(!ComboBox1->currentText().isEmpty() &&
                        !ComboBox2->currentText().isEmpty() && !Edit1->text().isEmpty() &&
                        cbPrinters->currentIndex() >= 0);
}

void TRcptSetupForm::BitBtn1Click() {
    currentSystem_ = ComboBox1->currentText();
    currentLibrary_ = ComboBox2->currentText();
    const std::vector<SettingsStore::Entry> e = {
        {kTransfer, QStringLiteral("Host"), currentSystem_},
        {kTransfer, QStringLiteral("DataLib"), currentLibrary_},
        {kTransfer, QStringLiteral("User"), Edit1->text()},
        {kTransfer, QStringLiteral("PWD"), EncodePassword(Edit2->text())},
        {kTransfer, QStringLiteral("Secure"), CheckBoxSecure->isChecked() ? QStringLiteral("1")
                                                                         : QStringLiteral("0")},
        {kTransfer, QStringLiteral("CAFile"), EditCAFile->text().trimmed()},
        {QStringLiteral("Printer"), QStringLiteral("Name"), Edit3->text()},
        {QStringLiteral("Receipt"), QStringLiteral("PrintIndex"),
         QString::number(cbPrinters->currentIndex())},
        {QStringLiteral("Receipt"), QStringLiteral("PrintDevice"), cbPrinters->currentText()},
    };
    // One locked write: the other program sharing the file never reads half a setup.
    try {
        env_.Settings->WriteStrings(e);
    } catch (const std::exception &error) {
        // Not exec(): the dialog and its host work go on while the message is up.
        auto *box =
            new QMessageBox(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                            QString::fromUtf8(error.what()), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    accept();
}

void TRcptSetupForm::done(int result) {
    closed_ = true;
    reports_.clear();
    QDialog::done(result);
}

bool RunRcptBridgeSetup(QWidget *parent, const RcptSetupEnvironment &env) {
    if (!env.Settings)
        return false;
    // On the heap: a parent closed during exec() takes the dialog with it.
    QPointer<TRcptSetupForm> form = new TRcptSetupForm(env, parent);
    const int result = form->exec();
    if (!form)
        return false;
    delete form;
    return result == QDialog::Accepted;
}

}  // namespace kestrelon::gui
