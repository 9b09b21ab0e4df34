/*
 * Edits the program's setup: the host system and data library, the sign-on, the connect mode with
 * its address, port or data queue, the TLS options, the debit and receipt choices and batch
 * closing, all read from and written back to a SettingsStore. Showing the dialog fills every field
 * from the store, then starts a host job that lists the systems and the stored system's data
 * libraries. Leaving the system field starts another job, which lists that system's libraries with
 * the catalog the first job left in the shared HostWork. Each job carries a rising id: only the
 * newest may replace the library list, and text the operator typed during a job is kept. OK
 * gathers every value into one list of entries and writes them in a single call, and
 * RunPadBridgeSetup runs the dialog modally and hands back the chosen address and data queue after
 * OK.
 */
#include "config/gui/SetupDialog.h"

#include "config/Password.h"
#include "config/Settings.h"
#include "config/TransferSecurity.h"
#include "config/gui/HostListWork.h"
#include "hostlink/ObjectList.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>

namespace kestrelon::gui {

using hostlink::ComboList;
using hostlink::HostCatalog;

// What one host job found, for the window to show.
struct HostLists {
    // Set by ListLibraries when no catalog exists yet or the system list failed before; ApplyLists
    // then changes nothing.
    bool Skipped = false;     // nothing was asked: the lists had failed before
    // LoadLists always sets it; ListLibraries sets it only when its listing throws, so the system
    // field falls back to the stored system.
    bool HasSystems = false;  // the system list is part of the answer
    ComboList Systems;
    ComboList Libraries;
    // Copied from the catalog's own flag; once false, leaving the system field starts no library
    // listing until the next loading.
    bool SystemListLoaded = true;
    // Filled through the catalog's ShowError hook and cleared whenever the listing throws, so only
    // messages from a listing that finished reach the operator.
    QStringList Errors;  // listing errors the operator is told of
};

namespace {

// Section holding most keys; the port and allowed senders go to "Connect", the printer choice to
// "Receipt".
const QString kTransfer = QStringLiteral("Transfer");
// The shared address label swaps between this caption and the queue caption as the connect mode
// changes.
const QString kBindCaption = QStringLiteral("&Bind to IP Address");
const QString kQueueCaption = QStringLiteral("Data Queue &Name");
// Used when the store holds no BatchTime.
const QTime kDefaultBatchTime(23, 59, 59);

// The one name a list holds when the host could not be asked.
ComboList OnlyName(const QString &name) {
    // An empty name gives a list with no items, but its Text is still set.
    ComboList list;
    if (!name.isEmpty()) {
        list.Items = QStringList{name};
        list.Selected = 0;
    }
    list.Text = name;
    return list;
}

// The loading's lists. A host that does not answer, or refuses the stored profile, counts as
// the lists failing: both then hold only the stored names, and no message is shown, so the
// dialog still serves as plain text entry.
HostLists LoadLists(HostWork &work, const HostSettings &settings, const QString &system,
                    const QString &library) {
    HostLists r;
    r.HasSystems = true;
    r.Libraries.Text = library;
    // Each loading replaces the catalog kept in the shared work, and later library listings reuse
    // this one.
    work.Catalog = std::make_unique<HostCatalog>(hostlink::Lister::PadBridge, settings.SignOn,
                                                 settings.Options, settings.Host, settings.Systems);
    HostCatalog &catalog = *work.Catalog;
    // The hook points at the local result, so it is cleared again before returning; otherwise the
    // catalog kept in work would hold a reference to a dead object.
    catalog.ShowError = [&r](const QString &e) { r.Errors.append(e); };
    try {
        // Libraries are listed only when the system list ends with a system in its text, and only
        // after that system passes Verify.
        catalog.LoadSystemNames(r.Systems, system);
        if (!r.Systems.Text.isEmpty()) {
            try {
                catalog.System()->Verify();
            } catch (...) {
                // A system that fails Verify marks the list as failed, so later library jobs are
                // skipped, and the error is rethrown.
                catalog.SystemListLoaded = false;
                throw;
            }
            catalog.LoadDataLibraries(r.Libraries, library);
        }
    } catch (const std::exception &) {
        // Fallback: both fields keep just the stored names and any gathered messages are dropped.
        r.Systems = OnlyName(system);
        r.Libraries = OnlyName(library);
        r.Errors.clear();
    }
    catalog.ShowError = nullptr;
    r.SystemListLoaded = catalog.SystemListLoaded;
    return r;
}

// The library list after the system field was left.
HostLists ListLibraries(HostWork &work, const QString &system, const QString &storedSystem) {
    HostLists r;
    // Needs the catalog a loading left behind; without one, or after a failed system list, nothing
    // is asked.
    if (!work.Catalog || !work.Catalog->SystemListLoaded) {
        r.Skipped = true;
        return r;
    }
    HostCatalog &catalog = *work.Catalog;
    catalog.ShowError = [&r](const QString &e) { r.Errors.append(e); };
    try {
        // Switches the catalog to the named system, then lists its libraries with none
        // preselected.
        catalog.DefineSystem(system);
        catalog.LoadDataLibraries(r.Libraries, QString());
    } catch (const std::exception &) {
        // On failure the system field goes back to the stored system and the library list empties.
        r.HasSystems = true;
        r.Systems = OnlyName(storedSystem);
        r.Libraries = ComboList();
        r.Errors.clear();
    }
    catalog.ShowError = nullptr;
    r.SystemListLoaded = catalog.SystemListLoaded;
    return r;
}

// The port is the number the field starts with: "8080x" is 8080, and a field that does not
// start with a digit gives 0.
int64_t LeadingNumber(const QString &text) {
    int64_t n = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            break;
        // Clamped at each digit, so "443abc" gives 4, 44, 443 and stops at 'a', while
        // "99999999999" gives 2147483647 instead of overflowing.
        n = std::min<int64_t>(n * 10 + (c.unicode() - '0'), INT32_MAX);
    }
    return n;
}

// The store's booleans are written as "1" and "0".
QString BoolText(bool on) {
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

// The HostWork is shared with every host job the dialog starts, so the catalog one job builds is
// there for the next.
TSetupForm::TSetupForm(SetupEnvironment env, QWidget *parent)
    : QDialog(parent), env_(std::move(env)), work_(std::make_shared<HostWork>()) {
    BuildControls();
}

TSetupForm::~TSetupForm() {
    // Focus moves while the children go; the handlers must not see it.
    ComboBox1->removeEventFilter(this);
}

void TSetupForm::BuildControls() {
    setWindowTitle(QStringLiteral("Setup"));
    auto *grid = new QGridLayout;

    // A label on the left, its field on the right, the label's accelerator leading there.
    int row = 0;
    // Puts a label and its field on the current row and moves to the next row; the label is
    // returned for callers that later relabel or disable it.
    const auto labelled = [&](const QString &caption, QWidget *field, const char *labelName) {
        auto *label = new QLabel(caption, this);
        label->setObjectName(QLatin1String(labelName));
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
        ++row;
        return label;
    };
    // Returns the same pointer it was given, so the typed widget can be assigned straight to its
    // member.
    const auto named = [](auto *widget, const char *name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };

    ComboBox1 = named(new QComboBox(this), "ComboBox1");
    // Editable with NoInsert: typed text stays in the edit field as currentText and is never added
    // to the item list.
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    // Leaving this field, seen through eventFilter, is what starts a library listing; typing alone
    // does not.
    ComboBox1->installEventFilter(this);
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

    Edit4 = named(new QLineEdit(this), "Edit4");
    labelled(QStringLiteral("iSeries P&rinter"), Edit4, "Label5");

    RadioGroup1 = named(new QGroupBox(QStringLiteral("Connect Using"), this), "RadioGroup1");
    // The button ids are the connect mode: 0 Internet, 1 Data Queues.
    radioButtons_ = new QButtonGroup(RadioGroup1);
    auto *radios = new QHBoxLayout(RadioGroup1);
    const QString choices[] = {QStringLiteral("&Internet"), QStringLiteral("Data &Queues")};
    for (int i = 0; i < 2; ++i) {
        auto *button = new QRadioButton(choices[i], RadioGroup1);
        radioButtons_->addButton(button, i);
        radios->addWidget(button);
    }
    grid->addWidget(RadioGroup1, row++, 0, 1, 2);

    // Edit5 shares ComboBox3's cell: the mode shows one of them.
    ComboBox3 = named(new QComboBox(this), "ComboBox3");
    ComboBox3->setEditable(true);
    ComboBox3->setInsertPolicy(QComboBox::NoInsert);
    Edit5 = named(new QLineEdit(this), "Edit5");
    grid->addWidget(Edit5, row, 1);
    // Edit5 was placed on this row before labelled advanced it, so both fields sit in the same
    // cell; the label's buddy starts as ComboBox3.
    addressLabel_ = labelled(kBindCaption, ComboBox3, "Label6");

    Edit3 = named(new QLineEdit(this), "Edit3");
    portLabel_ = labelled(QStringLiteral("Listen on P&ort"), Edit3, "Label7");

    EditAllowFrom = named(new QLineEdit(this), "EditAllowFrom");
    EditAllowFrom->setPlaceholderText(QStringLiteral("AS/400 and local"));
    EditAllowFrom->setToolTip(QStringLiteral(
        "Who may send requests: addresses, blocks such as 10.1.2.0/24 and host names, separated "
        "by commas; * for everyone. Empty: the AS/400's addresses and this machine."));
    allowLabel_ = labelled(QStringLiteral("Allo&w requests from"), EditAllowFrom, "LabelAllowFrom");

    const auto check = [&](const QString &caption, const char *name) {
        return named(new QCheckBox(caption, this), name);
    };
    CheckBoxSecure =
        check(QStringLiteral("Use TLS (secure &FTP and host servers)"), "CheckBoxSecure");
    grid->addWidget(CheckBoxSecure, row++, 0, 1, 2);
    EditCAFile = named(new QLineEdit(this), "EditCAFile");
    EditCAFile->setPlaceholderText(QStringLiteral("the system's trust store"));
    EditCAFile->setToolTip(QStringLiteral(
        "PEM file of the CA the AS/400's certificate must come from; empty: the system's."));
    labelled(QStringLiteral("&Host's CA file"), EditCAFile, "LabelCAFile");
    CheckBox3 = check(QStringLiteral("Accept &debit cards"), "CheckBox3");
    CheckBox4 = check(QStringLiteral("Allow debit re&turns"), "CheckBox4");
    grid->addWidget(CheckBox3, row, 0);
    grid->addWidget(CheckBox4, row++, 1);
    CheckBox2 = check(QStringLiteral("&Minimize on startup"), "CheckBox2");
    CheckBox6 = check(QStringLiteral("I&gnore receipt req"), "CheckBox6");
    grid->addWidget(CheckBox2, row, 0);
    grid->addWidget(CheckBox6, row++, 1);
    CheckBox1 = check(QStringLiteral("&Save Signature for receipt printer"), "CheckBox1");
    grid->addWidget(CheckBox1, row++, 0, 1, 2);
    // Enabled by the loading and disabled again when the dialog closes.
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);

    cbPrinters = named(new QComboBox(this), "cbPrinters");
    // Kept so the label can be enabled and disabled together with the printer list.
    Label8 = labelled(QStringLiteral("R&eceipt Printer"), cbPrinters, "Label8");

    CheckBox5 = check(QStringLiteral("&Close Batch at"), "CheckBox5");
    DateTimePicker1 = named(new QTimeEdit(this), "DateTimePicker1");
    DateTimePicker1->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    grid->addWidget(CheckBox5, row, 0);
    grid->addWidget(DateTimePicker1, row++, 1);

    BitBtn1 = named(new QPushButton(QStringLiteral("OK"), this), "BitBtn1");
    BitBtn2 = named(new QPushButton(QStringLiteral("Cancel"), this), "BitBtn2");
    BitBtn1->setDefault(true);
    // Stays off until UpdateOkButton finds the required fields filled.
    BitBtn1->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);

    Memo1 = named(new QPlainTextEdit(this), "Memo1");
    Memo1->setReadOnly(true);
    // Gets the raw Transfer section in FormShow but is kept hidden here.
    Memo1->hide();

    auto *outer = new QVBoxLayout(this);
    outer->addLayout(grid);
    // Spare height goes below the fields, so switching the mode moves nothing.
    outer->addStretch(1);
    outer->addLayout(buttons);

    QWidget *order[] = {ComboBox1, ComboBox2,     Edit1,         Edit2,      Edit4,
                        RadioGroup1, ComboBox3,   Edit5,         Edit3,      EditAllowFrom,
                        CheckBoxSecure, EditCAFile, CheckBox3,   CheckBox4,  CheckBox2,
                        CheckBox6, CheckBox1,     cbPrinters,    CheckBox5,  DateTimePicker1,
                        BitBtn1,   BitBtn2};
    // Chains each widget to the next, from the system field to Cancel.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Made last, so it outlives the field that draws with it.
    auto *style = new AsteriskStyle;
    style->setParent(this);
    Edit2->setStyle(style);

    // Text changes only re-check OK; the library listing waits for the field to lose focus.
    connect(ComboBox1, &QComboBox::currentTextChanged, this, &TSetupForm::UpdateOkButton);
    connect(ComboBox2, &QComboBox::currentTextChanged, this, &TSetupForm::ComboBox2Change);
    connect(Edit1, &QLineEdit::textChanged, this, &TSetupForm::UpdateOkButton);
    connect(cbPrinters, &QComboBox::currentIndexChanged, this, &TSetupForm::UpdateOkButton);
    // idToggled fires for the button turning off as well as the one turning on, so filtering on
    // checked runs the layout switch once per change.
    connect(radioButtons_, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            RadioGroup1Click();
    });
    // clicked fires only on the operator's click, so FormShow's setChecked neither refills the
    // printer list nor clears its choice.
    connect(CheckBox1, &QCheckBox::clicked, this, &TSetupForm::CheckBox1Click);
    // toggled also fires on setChecked, so debit returns follow the debit box even when the
    // program sets it.
    connect(CheckBox3, &QCheckBox::toggled, this, &TSetupForm::CheckBox3Click);
    connect(CheckBox5, &QCheckBox::toggled, DateTimePicker1, &QWidget::setEnabled);
    connect(CheckBoxSecure, &QCheckBox::toggled, EditCAFile, &QWidget::setEnabled);
    connect(BitBtn1, &QPushButton::clicked, this, &TSetupForm::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    // Starting state: Internet mode, debit returns off along with debit cards, batch time off
    // until its box is checked.
    SetMode(0);
    CheckBox3Click();
    DateTimePicker1->setEnabled(false);
}

// A key per user in the "Connect" section, e.g. UserName "POS1" gives "POS1Port".
QString TSetupForm::PortKey() const {
    return env_.UserName + QStringLiteral("Port");
}

// Only the Data Queues button gives 1; no checked button counts as Internet.
int TSetupForm::Mode() const {
    return radioButtons_->checkedId() == 1 ? 1 : 0;
}

// index must be 0 or 1. The layout is switched explicitly because checking a button that is
// already checked emits no signal.
void TSetupForm::SetMode(int index) {
    radioButtons_->button(index)->setChecked(true);
    RadioGroup1Click();
}

void TSetupForm::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // Spontaneous shows, such as the window system restoring the window, do not reload the fields;
    // only the program's own show does.
    if (!event->spontaneous())
        FormShow();
}

void TSetupForm::FormShow() {
    const SettingsStore &s = *env_.Settings;
    // Stops eventFilter from treating the focus moves below as leaving the system field.
    loading_ = true;

    // Kept apart from currentSystem_ as the name a failed library listing falls back to.
    storedSystem_ = s.ReadString(kTransfer, QStringLiteral("Host"), QString());
    currentSystem_ = storedSystem_;
    currentLibrary_ = s.ReadString(kTransfer, QStringLiteral("DataLib"), QString());
    // The system field gets only the stored text and no items until the host answers; the false
    // argument lets the given text replace the field's.
    FillCombo(ComboBox1, ComboList{{}, -1, currentSystem_}, false);
    Edit1->setText(s.ReadString(kTransfer, QStringLiteral("User"), QString()));
    // Stored encoded; BitBtn1Click encodes it again with EncodePassword.
    Edit2->setText(DecodePassword(s.ReadString(kTransfer, QStringLiteral("PWD"), QString())));
    Edit4->setText(s.ReadString(kTransfer, QStringLiteral("Printer"), QStringLiteral("*ALL")));
    // Port 80 when none is stored for this user.
    Edit3->setText(QString::number(s.ReadInteger(QStringLiteral("Connect"), PortKey(), 80)));
    EditAllowFrom->setText(s.ReadString(QStringLiteral("Connect"), QStringLiteral("AllowFrom"), {}));
    CheckBoxSecure->setChecked(ReadTransferSecurity(s).Secure);
    EditCAFile->setText(s.ReadString(kTransfer, QStringLiteral("CAFile"), QString()).trimmed());
    EditCAFile->setEnabled(CheckBoxSecure->isChecked());
    // Any non-zero TransMode selects Data Queues.
    radioButtons_->button(s.ReadInteger(kTransfer, QStringLiteral("TransMode"), 0) != 0 ? 1 : 0)
        ->setChecked(true);
    const QString queue = s.ReadString(kTransfer, QStringLiteral("DataQueue"), QString());
    // Must follow setting the user ID: an empty stored queue defaults to the user ID upper-cased,
    // e.g. "clerk" gives "CLERK".
    Edit5->setText(queue.isEmpty() ? Edit1->text().toUpper() : queue);

    const bool receipts = s.ReadBool(kTransfer, QStringLiteral("RcptSig"), false);
    CheckBox1->setChecked(receipts);
    // The printer list is filled only when signatures go to a printer; a stored index outside the
    // list, e.g. 3 with two printers, leaves none chosen and OK off.
    if (receipts) {
        FillPrinters();
        const int64_t index =
            s.ReadInteger(QStringLiteral("Receipt"), QStringLiteral("PrintIndex"), -1);
        cbPrinters->setCurrentIndex(index >= 0 && index < cbPrinters->count() ? int(index) : -1);
    }
    const bool debit = s.ReadBool(kTransfer, QStringLiteral("DebitCards"), false);
    CheckBox3->setChecked(debit);
    // Debit returns read as on only together with debit cards.
    CheckBox4->setChecked(debit && s.ReadBool(kTransfer, QStringLiteral("DebitReturns"), false));
    // Called again because toggled does not fire when the checked state did not change.
    CheckBox3Click();
    CheckBox2->setChecked(s.ReadBool(kTransfer, QStringLiteral("Minimize"), false));
    CheckBox6->setChecked(s.ReadBool(kTransfer, QStringLiteral("IgnoreReceipt"), false));
    CheckBox5->setChecked(s.ReadBool(kTransfer, QStringLiteral("CloseBatch"), false));
    // Set directly for the same reason: toggled does not fire when the box kept its state.
    DateTimePicker1->setEnabled(CheckBox5->isChecked());
    DateTimePicker1->setTime(s.ReadTime(kTransfer, QStringLiteral("BatchTime"), kDefaultBatchTime));
    Memo1->setPlainText(s.ReadSectionValues(kTransfer).join(QLatin1Char('\n')));
    RadioGroup1Click();

    (currentSystem_.isEmpty() ? static_cast<QWidget *>(ComboBox1) : Edit2)->setFocus();
    FillCombo(ComboBox2, ComboList{{}, -1, currentLibrary_}, false);

    // Reset before the new loading; its answer sets it from the catalog.
    systemListLoaded_ = true;
    // The job takes copies of the settings and names, so it reads nothing from the dialog while it
    // runs.
    const HostSettings host = ReadHostSettings(s);
    const QString system = currentSystem_;
    const QString library = currentLibrary_;
    RunHostJob(
        [host, system, library](HostWork &work) { return LoadLists(work, host, system, library); });

    // OK can be enabled from the stored values before the host answers.
    UpdateOkButton();
    CheckBox1->setEnabled(true);
    CheckBox2->setEnabled(true);
    cbPrinters->setEnabled(CheckBox1->isChecked());
    Label8->setEnabled(CheckBox1->isChecked());

    FillAddresses();
    loading_ = false;
}

void TSetupForm::FillAddresses() {
    QStringList addresses = ListOrNothing(env_.LocalAddresses);
    addresses << QString() << QStringLiteral("0.0.0.0");
    addresses.removeDuplicates();
    addresses.sort();
    ComboBox3->clear();
    ComboBox3->addItems(addresses);
    ComboBox3->setCurrentIndex(0);
}

void TSetupForm::FillPrinters() {
    // Blocked so clearing and refilling do not run UpdateOkButton for each change; the final -1
    // leaves no printer chosen.
    const QSignalBlocker block(cbPrinters);
    cbPrinters->clear();
    cbPrinters->addItems(ListOrNothing(env_.Printers));
    cbPrinters->setCurrentIndex(-1);
}

void TSetupForm::RunHostJob(std::function<HostLists(HostWork &)> job) {
    // Each job gets the next id; the busy cursor goes up with the first pending job and comes down
    // with the last.
    const int id = ++lastJob_;
    if (pendingJobs_++ == 0)
        setCursor(Qt::BusyCursor);

    // The texts at the start let ApplyLists tell whether the operator typed while the job ran.
    const QString systemAtStart = ComboBox1->currentText();
    const QString libraryAtStart = ComboBox2->currentText();
    RunOnHost<HostLists>(
        this, work_, std::move(job),
        [this, id, systemAtStart, libraryAtStart](const std::optional<HostLists> &lists) {
            if (--pendingJobs_ == 0)
                unsetCursor();
            // An empty answer applies nothing, but the count has already dropped, so the cursor is
            // still restored.
            if (lists)
                ApplyLists(*lists, id, systemAtStart, libraryAtStart);
        });
}

void TSetupForm::ApplyLists(const HostLists &lists, int job, const QString &systemAtStart,
                            const QString &libraryAtStart) {
    // A skipped job leaves every field and the OK button as they are.
    if (lists.Skipped)
        return;
    // A later system change has the last word on the libraries, and what the operator typed
    // meanwhile stays.
    const bool latest = job == lastJob_;
    // Example: a loading (job 1) answers after leaving the system field started job 2; job 1 then
    // refills the system list keeping its text and leaves the libraries to job 2.
    if (lists.HasSystems) {
        systemListLoaded_ = lists.SystemListLoaded;
        // The last argument keeps the field's current text; it is true when a newer job exists or
        // the operator changed the system meanwhile.
        FillCombo(ComboBox1, lists.Systems, !latest || ComboBox1->currentText() != systemAtStart);
    }
    if (latest) {
        FillCombo(ComboBox2, lists.Libraries, ComboBox2->currentText() != libraryAtStart);
        // Records the system and library pair once the library field holds a name.
        ComboBox2Change();
    }
    UpdateOkButton();
    if (!lists.Errors.isEmpty())
        ShowError(lists.Errors.join(QLatin1Char('\n')));
}

void TSetupForm::ShowError(const QString &text) {
    // Not exec(): the dialog and its host work go on while the message is up.
    auto *box = new QMessageBox(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                                text, QMessageBox::Ok, this);
    // The box deletes itself once closed, so none pile up on the dialog.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool TSetupForm::eventFilter(QObject *watched, QEvent *event) {
    // Only while the dialog is visible and not loading, so focus moves from showing, closing or
    // filling the fields start no listing.
    if (watched == ComboBox1 && event->type() == QEvent::FocusOut && !loading_ && isVisible()) {
        // Its own drop-down opening, or the window losing the focus, does not leave the field.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
            ComboBox1Change();
    }
    return QDialog::eventFilter(watched, event);
}

void TSetupForm::ComboBox1Change() {
    {
        // Cleared with signals blocked so ComboBox2Change does not run on the empty text; OK goes
        // off until a library arrives or is typed.
        const QSignalBlocker block(ComboBox2);
        ComboBox2->clear();
        ComboBox2->setEditText(QString());
    }
    currentLibrary_.clear();
    BitBtn1->setEnabled(false);
    const QString system = ComboBox1->currentText();
    // Without a system, or after the system list failed, no listing starts and the library must be
    // typed.
    if (system.isEmpty() || !systemListLoaded_)
        return;
    const QString stored = storedSystem_;
    RunHostJob([system, stored](HostWork &work) { return ListLibraries(work, system, stored); });
}

void TSetupForm::ComboBox2Change() {
    // Only a non-empty library updates the pair, so currentSystem_ and currentLibrary_ keep the
    // last complete choice.
    if (!ComboBox2->currentText().isEmpty()) {
        currentSystem_ = ComboBox1->currentText();
        currentLibrary_ = ComboBox2->currentText();
    }
    UpdateOkButton();
}

// OK needs a system, a library and a user ID, and a receipt printer while signatures go to
// one.
void TSetupForm::UpdateOkButton() {
    BitBtn1->setEnabled(!ComboBox1->currentText().isEmpty() &&
                        !ComboBox2->currentText().isEmpty() && !Edit1->text().isEmpty() &&
                        (!CheckBox1->isChecked() || cbPrinters->currentIndex() >= 0));
}

// Internet shows the address list, port and allowed senders; Data Queues hides them and shows the
// queue field in the shared cell, and the label's accelerator follows whichever field is visible.
void TSetupForm::RadioGroup1Click() {
    const bool internet = Mode() == 0;
    addressLabel_->setText(internet ? kBindCaption : kQueueCaption);
    addressLabel_->setBuddy(internet ? static_cast<QWidget *>(ComboBox3) : Edit5);
    for (QWidget *w : {static_cast<QWidget *>(ComboBox3), static_cast<QWidget *>(Edit3),
                       static_cast<QWidget *>(portLabel_), static_cast<QWidget *>(EditAllowFrom),
                       static_cast<QWidget *>(allowLabel_)}) {
        w->setVisible(internet);
        w->setEnabled(internet);
    }
    Edit5->setVisible(!internet);
    Edit5->setEnabled(!internet);
}

// Each click refills the printer list from the environment with no printer chosen, so turning
// signatures on leaves OK off until one is picked.
void TSetupForm::CheckBox1Click() {
    const bool on = CheckBox1->isChecked();
    cbPrinters->setEnabled(on);
    Label8->setEnabled(on);
    FillPrinters();
    if (!on)
        cbPrinters->setCurrentIndex(-1);
    UpdateOkButton();
}

void TSetupForm::CheckBox3Click() {
    CheckBox4->setEnabled(CheckBox3->isChecked());
}

void TSetupForm::BitBtn1Click() {
    // The fields are saved as they stand, not only a pair confirmed by ComboBox2Change.
    currentSystem_ = ComboBox1->currentText();
    currentLibrary_ = ComboBox2->currentText();

    std::vector<SettingsStore::Entry> e;
    const auto put = [&e](const QString &key, const QString &value) {
        e.push_back({kTransfer, key, value});
    };
    put(QStringLiteral("Host"), currentSystem_);
    put(QStringLiteral("DataLib"), currentLibrary_);
    put(QStringLiteral("User"), Edit1->text());
    put(QStringLiteral("PWD"), EncodePassword(Edit2->text()));
    put(QStringLiteral("Printer"), Edit4->text());
    // An empty or non-numeric port field is saved as 0.
    e.push_back(
        {QStringLiteral("Connect"), PortKey(), QString::number(LeadingNumber(Edit3->text()))});
    e.push_back({QStringLiteral("Connect"), QStringLiteral("AllowFrom"),
                 EditAllowFrom->text().trimmed()});
    put(QStringLiteral("Secure"), BoolText(CheckBoxSecure->isChecked()));
    put(QStringLiteral("CAFile"), EditCAFile->text().trimmed());
    put(QStringLiteral("RcptSig"), BoolText(CheckBox1->isChecked()));
    // The printer index and name are written only with signatures on, so turning them off leaves
    // the old values in the store.
    if (CheckBox1->isChecked()) {
        e.push_back({QStringLiteral("Receipt"), QStringLiteral("PrintIndex"),
                     QString::number(cbPrinters->currentIndex())});
        e.push_back(
            {QStringLiteral("Receipt"), QStringLiteral("PrintDevice"), cbPrinters->currentText()});
    }
    put(QStringLiteral("Minimize"), BoolText(CheckBox2->isChecked()));
    put(QStringLiteral("DebitCards"), BoolText(CheckBox3->isChecked()));
    // Debit returns are saved as off whenever debit cards are off, whatever its box shows.
    put(QStringLiteral("DebitReturns"), BoolText(CheckBox3->isChecked() && CheckBox4->isChecked()));
    put(QStringLiteral("TransMode"), QString::number(Mode()));
    // Saved upper-cased, whatever case was typed.
    put(QStringLiteral("DataQueue"), Edit5->text().toUpper());
    put(QStringLiteral("CloseBatch"), BoolText(CheckBox5->isChecked()));
    put(QStringLiteral("IgnoreReceipt"), BoolText(CheckBox6->isChecked()));
    // The batch time is written only while batch closing is on; otherwise the stored time stays.
    if (CheckBox5->isChecked())
        put(QStringLiteral("BatchTime"), TimeToText(DateTimePicker1->time()));

    // One locked write: the other program sharing the file never reads half a setup.
    try {
        env_.Settings->WriteStrings(e);
    } catch (const std::exception &error) {
        // The dialog stays open after a failed write, so nothing is accepted.
        ShowError(QString::fromUtf8(error.what()));
        return;
    }
    accept();
}

void TSetupForm::FormClose() {
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);
}

// Both accept and reject end here, so FormClose runs for OK and Cancel alike.
void TSetupForm::done(int result) {
    FormClose();
    QDialog::done(result);
}

// Read after OK: the bind address text and the queue text as the fields hold them.
SetupChoice TSetupForm::Choice() const {
    return SetupChoice{ComboBox3->currentText(), Edit5->text()};
}

std::optional<SetupChoice> RunPadBridgeSetup(QWidget *parent, const SetupEnvironment &env) {
    // Without a settings store the dialog is never shown.
    if (!env.Settings)
        return std::nullopt;
    // On the heap: a parent closed during exec() takes the dialog with it.
    QPointer<TSetupForm> form = new TSetupForm(env, parent);
    const int result = form->exec();
    // A dialog deleted during exec() yields no choice.
    if (!form)
        return std::nullopt;
    std::optional<SetupChoice> choice;
    // Cancel gives an empty optional; OK gives the address and queue from the fields.
    if (result == QDialog::Accepted)
        choice = form->Choice();
    delete form;
    return choice;
}

}  // namespace kestrelon::gui
