/*
 * The main window is built over the state object TMainForm. Each operator edit, click or menu
 * choice becomes a job posted to the FormWorker. The job runs on the form, usually under
 * RequestLock, and then calls NotifyFields under that lock so a fresh copy of the fields comes
 * back. The Show and Set methods receive what the UI port delivers: fields, status text, the
 * activity list, a signature image and payments in doubt. They apply it to the widgets with
 * signals blocked, so a change from the form is not sent back to it as an edit. Timers poll the
 * listener's refused-connection count and the journal's payments in doubt. The tray icon, when the
 * desktop has one, takes the place of the minimised window.
 */
#include "padbridge/gui/MainWindow.h"

#include "padbridge/core/MainForm.h"
#include "padbridge/gui/InDoubtDialog.h"
#include "padbridge/gui/QtUi.h"
#include "padbridge/gui/SignatureView.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrelon::gui {

namespace {

// Entries left in doubt by a request, or resolved with padbridge --resolve from another
// process, reach the window within this time.
constexpr int kInDoubtRefreshMs = 5000;
// The panel's tip names this many payments; the dialog lists them all.
constexpr int kInDoubtTipLines = 10;

// The amount field shows its mask's blanks; the state object takes the amount as a number.
QString AmountFromField(const QString &shown) {
    // An untouched amount field shows "       .  "; removing the blanks leaves ".", which is
    // returned as an empty amount. A field showing "25     .50" gives "25.50".
    QString digits = shown;
    digits.remove(' ');
    return digits == QLatin1String(".") ? QString() : digits;
}

QIcon ProgramIcon() {
    // The resource icon is used only if it loaded and reports at least one size; otherwise a card
    // is drawn.
    const QIcon own(QStringLiteral(":/kestrelon/ProgramIcon.png"));
    if (!own.isNull() && !own.availableSizes().isEmpty())
        return own;
    // A drawn card, for a build without the About box's resources.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x5f, 0x9f));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 6, 28, 20), 4, 4);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(2, 11, 28, 4));
    p.drawRect(QRectF(6, 19, 10, 3));
    return QIcon(pixmap);
}

QLabel *Caption(const char *name, const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QLineEdit *Edit(const char *name, QWidget *parent) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

// A request changes fields while the operator may be typing in one of them; what is typed
// wins until the field is left, and the next copy of the fields shows the outcome.
void ShowText(QLineEdit *edit, const QString &text) {
    // A focused field is left as the operator is typing it; the next ShowFields after focus leaves
    // it brings the form's value.
    if (edit->hasFocus())
        return;
    // A masked field shows its blanks, which text() leaves out.
    if ((edit->inputMask().isEmpty() ? edit->text() : edit->displayText()) == text)
        return;
    // Blocking the field's signals keeps a value that came from the form from firing the field's
    // change signals.
    const QSignalBlocker block(edit);
    edit->setText(text);
}

}  // namespace

TMainWindow::TMainWindow(TMainForm &form, QtUi &ui, QWidget *parent)
    : QMainWindow(parent), form_(form), ui_(ui) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromLatin1(kWindowCaption));
    setWindowIcon(ProgramIcon());
    // The controls must exist before ShowFields and ShowActivityList fill them. BuildTray may
    // already log through the worker, which as a member is running before this body.
    BuildControls();
    BuildMenus();
    BuildTray();
    // Nothing runs on the state object yet: no request can come before the first show.
    ShowFields(form_.Fields());
    ShowActivityList(form_.ListBox1);
}

TMainWindow::~TMainWindow() {
    // The worker is stopped first, so no queued job reaches the form or the UI port after Detach.
    // SetBusy(false) then restores the cursor if a wait cursor is still set.
    worker_.Stop();
    ui_.Detach();
    SetBusy(false);
}

void TMainWindow::BuildControls() {
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);

    auto *top = new QHBoxLayout;
    GroupBox1 = new QGroupBox(QStringLiteral("Multi Credit/Debit Server"), central);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    auto *server = new QFormLayout(GroupBox1);
    EditTermID = Edit("EditTermID", GroupBox1);
    EditURL = Edit("EditURL", GroupBox1);
    EditPort = Edit("EditPort", GroupBox1);
    server->addRow(Caption("LabelTermID", QStringLiteral("Terminal ID:"), GroupBox1), EditTermID);
    server->addRow(Caption("LabelURL", QStringLiteral("Socket URL:"), GroupBox1), EditURL);
    server->addRow(Caption("LabelPort", QStringLiteral("Socket port:"), GroupBox1), EditPort);
    top->addWidget(GroupBox1, 1);

    auto *console = new QGridLayout;
    EditSigId = Edit("EditSigId", central);
    // The mask forces upper case and allows up to eight letters or digits, with the first a
    // letter; unfilled places show as blanks.
    EditSigId->setInputMask(QStringLiteral(">annnnnnn; "));
    ComboBox1 = new QComboBox(central);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    Label4 = Caption("Label4", QStringLiteral("Card Number:"), central);
    EditCardNbr = Edit("EditCardNbr", central);
    // The mask character is "*", whatever the style's own choice would be.
    EditCardNbr->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    Label5 = Caption("Label5", QStringLiteral("Expire Date:"), central);
    EditExpire = Edit("EditExpire", central);
    EditAmt = Edit("EditAmt", central);
    // Seven digits before the point and two after, so at most 9999999.99; unfilled places show as
    // spaces, which AmountFromField removes.
    EditAmt->setInputMask(QStringLiteral("0000000.00; "));
    console->addWidget(Caption("LabelSigId", QStringLiteral("Overlay Name"), central), 0, 0);
    console->addWidget(EditSigId, 0, 1);
    console->addWidget(Caption("LabelSizing", QStringLiteral("Print sizing"), central), 1, 0);
    console->addWidget(ComboBox1, 1, 1);
    console->addWidget(Label4, 2, 0);
    console->addWidget(EditCardNbr, 2, 1);
    console->addWidget(Label5, 3, 0);
    console->addWidget(EditExpire, 3, 1);
    console->addWidget(Caption("LabelAmt", QStringLiteral("Amount:"), central), 4, 0);
    console->addWidget(EditAmt, 4, 1);
    top->addLayout(console);
    layout->addLayout(top);

    // The signature preview takes the activity list's place, never both at once.
    auto *activity = new QGridLayout;
    ListBox1 = new QListWidget(central);
    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListBox1->setMinimumHeight(250);
    Image1 = new TSignatureView(central);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->hide();
    // The list and the signature view share one grid cell; ShowSignature and HideSignature switch
    // which one is visible.
    activity->addWidget(ListBox1, 0, 0);
    activity->addWidget(Image1, 0, 0);
    layout->addLayout(activity, 1);

    auto *bottom = new QHBoxLayout;
    RadioGroup1 = new QGroupBox(QStringLiteral("Tender Retail"), central);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    // The layout is owned by the group box and not kept here; SetRadioItems gets it back through
    // layout() and casts it to a grid.
    new QGridLayout(RadioGroup1);
    // Each radio button's id in this group is its item index, which is what is sent to the form as
    // RadioGroup1Index.
    radioButtons_ = new QButtonGroup(RadioGroup1);
    bottom->addWidget(RadioGroup1, 1);
    Button1 = new QPushButton(QStringLiteral("Tender Connect"), central);
    Button1->setObjectName(QStringLiteral("Button1"));
    bottom->addWidget(Button1, 0, Qt::AlignBottom);
    layout->addLayout(bottom);
    setCentralWidget(central);

    statusBar()->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1 = new QLabel(statusBar());
    StatusBar1->setObjectName(QStringLiteral("Panel0"));
    statusBar()->addWidget(StatusBar1, 1);
    refusedPanel_ = new QLabel(statusBar());
    refusedPanel_->setObjectName(QStringLiteral("RefusedPanel"));
    refusedPanel_->setToolTip(QStringLiteral("Connections from peers not in [Connect] AllowFrom, "
                                             "closed unread; each address is in the log once a "
                                             "minute"));
    refusedPanel_->hide();
    statusBar()->addPermanentWidget(refusedPanel_);
    // A counter the listener keeps: read on the GUI thread, it waits for nothing.
    auto *refusedTimer = new QTimer(this);
    connect(refusedTimer, &QTimer::timeout, this, &TMainWindow::ShowRefused);
    // ShowRefused only reads a counter, so polling it every second on the GUI thread costs no
    // wait.
    refusedTimer->start(1000);

    inDoubtPanel_ = new QToolButton(statusBar());
    inDoubtPanel_->setObjectName(QStringLiteral("InDoubtPanel"));
    inDoubtPanel_->setAutoRaise(true);
    // A payment nobody knows the outcome of blocks the host's resend of it: it must catch
    // the eye among the other panels.
    inDoubtPanel_->setStyleSheet(
        QStringLiteral("QToolButton { color: #a00000; font-weight: bold; }"));
    inDoubtPanel_->hide();
    statusBar()->addPermanentWidget(inDoubtPanel_);
    connect(inDoubtPanel_, &QToolButton::clicked, this, &TMainWindow::OpenInDoubtDialog);
    auto *inDoubtTimer = new QTimer(this);
    connect(inDoubtTimer, &QTimer::timeout, this, &TMainWindow::RefreshPaymentsInDoubt);
    inDoubtTimer->start(kInDoubtRefreshMs);

    // The tab order follows the screen: the server fields, then the console fields, then the
    // tender group, the button and the list.
    setTabOrder(EditTermID, EditURL);
    setTabOrder(EditURL, EditPort);
    setTabOrder(EditPort, EditSigId);
    setTabOrder(EditSigId, ComboBox1);
    setTabOrder(ComboBox1, EditCardNbr);
    setTabOrder(EditCardNbr, EditExpire);
    setTabOrder(EditExpire, EditAmt);
    setTabOrder(EditAmt, RadioGroup1);
    setTabOrder(RadioGroup1, Button1);
    setTabOrder(Button1, ListBox1);

    // Every change the operator makes goes to the state object; nothing is kept here.
    connect(EditTermID, &QLineEdit::textEdited, this, [this](const QString &text) {
        RunOnForm([text](TMainForm &f) { f.EditTermID = text; });
    });
    connect(EditURL, &QLineEdit::textEdited, this, [this](const QString &text) {
        RunOnForm([text](TMainForm &f) { f.EditURL = text; });
    });
    connect(EditPort, &QLineEdit::textEdited, this, [this](const QString &text) {
        RunOnForm([text](TMainForm &f) {
            f.EditPort = text;
            f.EditPortChange();
        });
    });
    // The filter catches focus entering and leaving the port field, which eventFilter turns into
    // EditPortEnter and EditPortExit.
    EditPort->installEventFilter(this);
    // The text sent is displayText read when the signal fires, mask blanks included. It is sent on
    // each edit and again when editing finishes, so the form gets the value as it stands when the
    // field is left.
    auto sigId = [this] {
        RunOnForm([text = EditSigId->displayText()](TMainForm &f) { f.SetEditSigId(text); });
    };
    connect(EditSigId, &QLineEdit::textEdited, this, sigId);
    connect(EditSigId, &QLineEdit::editingFinished, this, sigId);
    auto amount = [this] {
        // The amount is read and stripped of its blanks on the GUI thread when the signal fires,
        // not when the job runs.
        RunOnForm([text = AmountFromField(EditAmt->displayText())](TMainForm &f) {
            f.SetEditAmt(text);
        });
    };
    connect(EditAmt, &QLineEdit::textEdited, this, amount);
    connect(EditAmt, &QLineEdit::editingFinished, this, amount);
    connect(EditCardNbr, &QLineEdit::textEdited, this, [this](const QString &text) {
        RunOnForm([text](TMainForm &f) { f.EditCardNbr = text; });
    });
    connect(EditExpire, &QLineEdit::textEdited, this, [this](const QString &text) {
        RunOnForm([text](TMainForm &f) { f.EditExpire = text; });
    });
    // activated fires only for a choice the operator makes, so ShowFields setting the index never
    // sends it back to the form.
    connect(ComboBox1, &QComboBox::activated, this, [this](int index) {
        RunOnForm([index](TMainForm &f) {
            f.ComboBox1Index = index;
            f.ComboBox1Change();
        });
    });
    // idClicked comes only from a click; setChecked in ShowFields emits no click, so a selection
    // from the form is not echoed back.
    connect(radioButtons_, &QButtonGroup::idClicked, this, [this](int index) {
        RunOnForm([index](TMainForm &f) { f.SetRadioGroup1Index(index); });
    });
    connect(Button1, &QPushButton::clicked, this, [this] {
        Button1->setEnabled(false);  // one run per press, before the state object says so
        RunOnForm([](TMainForm &f) { f.Button1Click(); });
    });
}

void TMainWindow::BuildMenus() {
    menuBar()->setObjectName(QStringLiteral("MainMenu1"));
    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    QAction *printerSetup = file->addAction(QStringLiteral("&Printer Setup"));
    printerSetup->setObjectName(QStringLiteral("PrinterSetup1"));
    QAction *setup = file->addAction(QStringLiteral("&Setup"));
    setup->setObjectName(QStringLiteral("Se"));
    file->addSeparator();
    QAction *exit = file->addAction(QStringLiteral("E&xit"));
    exit->setObjectName(QStringLiteral("Exit1"));

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("Help1"));
    QAction *about = help->addAction(QStringLiteral("&About"));
    about->setObjectName(QStringLiteral("About1"));
    QAction *update = help->addAction(QStringLiteral("Check for updates"));
    update->setObjectName(QStringLiteral("Checkforupdates1"));

    connect(printerSetup, &QAction::triggered, this,
            [this] { RunOnForm([](TMainForm &f) { f.PrinterSetup1Click(); }); });
    // The setup stops the data-queue reader and waits for it; the reader may be waiting for
    // the request lock, so the lock must not be held here.
    connect(setup, &QAction::triggered, this,
            [this] { RunOnForm([](TMainForm &f) { f.SeClick(); }, false); });
    // Exit goes through close and so through closeEvent, which emits Closed only once.
    connect(exit, &QAction::triggered, this, &QWidget::close);
    connect(about, &QAction::triggered, this, [this] { ui_.ShowAbout(); });
    connect(update, &QAction::triggered, this,
            [this] { RunOnForm([](TMainForm &f) { f.Checkforupdates1Click(); }); });
}

void TMainWindow::BuildTray() {
    // Without a tray, tray_ stays null, so HideToTray minimises and changeEvent does not hide the
    // window.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        LogLine(QStringLiteral("There is no notification area on this desktop: minimising the "
                               "window minimises it"));
        return;
    }
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    tray_->setObjectName(QStringLiteral("TrayIcon"));
    tray_->setToolTip(QString::fromLatin1(kProgramTitle));
    // A plain click on the icon brings the window back; the context click hides it.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger)
            RestoreFromTray();
        else if (r == QSystemTrayIcon::Context)
            HideToTray();
    });
    tray_->show();
}

void TMainWindow::ShowRefused() {
    const uint64_t refused = form_.IdHTTPServer1().RefusedConnections();
    // A zero count leaves the panel hidden; once shown, the panel stays visible and only its
    // number changes.
    if (refused == 0)
        return;
    refusedPanel_->setText(QStringLiteral("Refused connections: %1").arg(refused));
    refusedPanel_->show();
}

void TMainWindow::RefreshPaymentsInDoubt() {
    // exchange returns the previous flag, so at most one refresh waits in the queue. For example,
    // if the worker is busy for a minute, the 5-second timer queues one refresh, not twelve. The
    // job clears the flag when it starts, so a later tick can queue the next one.
    if (inDoubtRefreshQueued_.exchange(true))
        return;
    worker_.Post([this] {
        inDoubtRefreshQueued_ = false;
        try {
            // NotifyPaymentsInDoubt runs under RequestLock like any other request.
            std::lock_guard lock(form_.RequestLock);
            form_.NotifyPaymentsInDoubt();
        } catch (const std::exception &) {
            // A journal that cannot be read said so when it failed; asking again every few
            // seconds must not bring up a message box each time.
        }
    });
}

void TMainWindow::OpenInDoubtDialog() {
    // The dialog is made once, owned by the window and reused; its Resolve is connected only at
    // creation.
    if (!inDoubtDialog_) {
        inDoubtDialog_ = new TInDoubtDialog(this);
        connect(inDoubtDialog_, &TInDoubtDialog::Resolve, this,
                [this](const QString &key, const QString &outcome) {
                    // Under the request lock: a resend of this payment may be under way.
                    RunOnForm([key, outcome](TMainForm &f) { f.ResolvePayment(key, outcome); });
                });
    }
    // The dialog first shows the last list received, then a fresh one follows when the refresh job
    // has run.
    inDoubtDialog_->ShowEntries(inDoubt_);
    inDoubtDialog_->show();
    inDoubtDialog_->raise();
    inDoubtDialog_->activateWindow();
    RefreshPaymentsInDoubt();
}

void TMainWindow::LogLine(const QString &text) {
    // Log lines go through the worker so the GUI thread never waits on the log file; they are
    // written in order with the jobs.
    worker_.Post([this, text] {
        try {
            form_.Log().WriteLog(text, {});
        } catch (const std::exception &) {
            // a full disk loses this line, as it loses any other
        }
    });
}

// With underLock false the job runs without RequestLock, for jobs that wait on something that may
// itself need the lock.
void TMainWindow::RunOnForm(std::function<void(TMainForm &)> job, bool underLock) {
    worker_.Post([this, job = std::move(job), underLock] {
        try {
            if (underLock) {
                std::lock_guard lock(form_.RequestLock);
                job(form_);
            } else {
                job(form_);
            }
        } catch (const std::exception &e) {
            // A failing job becomes a message box through the UI port, and the fields are still
            // sent afterwards.
            ui_.MessageBox(QString::fromUtf8(e.what()));
        }
        // NotifyFields always runs under the lock, even after a job that ran without it, so the
        // window gets the fields after every job, failed or not.
        std::lock_guard lock(form_.RequestLock);
        form_.NotifyFields();
    });
}

// ---------------------------------------------------------------------------------------
// What the UI port delivers

void TMainWindow::ShowStatus(const QString &text) {
    StatusBar1->setText(text);
}

void TMainWindow::ShowPaymentsInDoubt(const std::vector<JournalEntry> &entries) {
    // A copy is kept so OpenInDoubtDialog has something to show before the next refresh arrives.
    inDoubt_ = entries;
    if (inDoubtDialog_)
        inDoubtDialog_->ShowEntries(entries);
    if (entries.empty()) {
        inDoubtPanel_->hide();
        return;
    }
    QStringList tip;
    // With 13 entries the tip names the first 10, adds "and 3 more", then the line asking for a
    // click.
    for (size_t i = 0; i < entries.size() && i < size_t(kInDoubtTipLines); ++i)
        tip << InDoubtSummary(entries[i]);
    if (entries.size() > size_t(kInDoubtTipLines))
        tip << QStringLiteral("and %1 more").arg(entries.size() - size_t(kInDoubtTipLines));
    tip << QStringLiteral("Click to check and resolve them.");
    inDoubtPanel_->setText(QStringLiteral("Payments in doubt: %1").arg(entries.size()));
    inDoubtPanel_->setToolTip(tip.join('\n'));
    inDoubtPanel_->show();
}

void TMainWindow::ShowActivityList(const QStringList &lines) {
    // Updates are off while the list is refilled, so it is repainted once and then scrolled to the
    // newest line.
    ListBox1->setUpdatesEnabled(false);
    ListBox1->clear();
    ListBox1->addItems(lines);
    ListBox1->scrollToBottom();
    ListBox1->setUpdatesEnabled(true);
}

void TMainWindow::SetRadioItems(const QStringList &items) {
    // An unchanged list is not rebuilt, so the existing buttons, their check state and focus stay
    // as they are.
    if (items == radioItems_)
        return;
    radioItems_ = items;
    for (QAbstractButton *b : radioButtons_->buttons()) {
        radioButtons_->removeButton(b);
        // Deleting a button also takes it out of the grid layout.
        delete b;
    }
    auto *grid = static_cast<QGridLayout *>(RadioGroup1->layout());
    // Items fill three rows per column: item 4 goes to row 1, column 1, and item 6 starts column
    // 2.
    const int rows = 3;
    for (int i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items[i], RadioGroup1);
        button->setObjectName(QStringLiteral("RadioGroup1Item%1").arg(i));
        radioButtons_->addButton(button, i);
        grid->addWidget(button, i % rows, i / rows);
    }
}

void TMainWindow::ShowFields(const TFormFields &f) {
    ShowText(EditTermID, f.EditTermID);
    ShowText(EditURL, f.EditURL);
    ShowText(EditPort, f.EditPort);
    ShowText(EditSigId, f.EditSigId);
    ShowText(EditAmt, f.EditAmt);
    ShowText(EditCardNbr, f.EditCardNbr);
    ShowText(EditExpire, f.EditExpire);

    // The combo box is refilled only when the count differs or its first item's text differs from
    // the form's first item.
    if (ComboBox1->count() != f.ComboBox1Items.size() ||
        (ComboBox1->count() > 0 && ComboBox1->itemText(0) != f.ComboBox1Items.first())) {
        const QSignalBlocker block(ComboBox1);
        ComboBox1->clear();
        ComboBox1->addItems(f.ComboBox1Items);
    }
    // The signal blocker keeps the programmatic index change from reaching any connected slot.
    if (ComboBox1->currentIndex() != f.ComboBox1Index) {
        const QSignalBlocker block(ComboBox1);
        ComboBox1->setCurrentIndex(f.ComboBox1Index);
    }

    SetRadioItems(f.RadioGroup1Items);
    {
        const QSignalBlocker block(radioButtons_);
        // An index with no button, such as -1, clears the check instead of setting one.
        if (QAbstractButton *b = radioButtons_->button(f.RadioGroup1Index)) {
            b->setChecked(true);
        } else if (QAbstractButton *checked = radioButtons_->checkedButton()) {
            // No selection: an exclusive group cannot uncheck its last button on its own.
            radioButtons_->setExclusive(false);
            checked->setChecked(false);
            radioButtons_->setExclusive(true);
        }
    }

    RadioGroup1->setEnabled(f.RadioGroup1Enabled);
    EditAmt->setEnabled(f.EditAmtEnabled);
    EditSigId->setEnabled(f.EditSigIdEnabled);
    Button1->setVisible(f.Button1Visible);
    Button1->setEnabled(f.Button1Enabled);
    // The echo mode, visibility and enabled state all come straight from the form's flags on each
    // copy of the fields.
    EditCardNbr->setEchoMode(f.EditCardNbrMasked ? QLineEdit::Password : QLineEdit::Normal);
    EditCardNbr->setVisible(f.EditCardNbrVisible);
    EditExpire->setVisible(f.EditExpireVisible);
    Label4->setVisible(f.Label4Visible);
    Label5->setVisible(f.Label5Visible);
}

void TMainWindow::ShowSignature(const QImage &image) {
    Image1->SetImage(image);
    ListBox1->hide();
    Image1->show();
}

void TMainWindow::HideSignature() {
    Image1->hide();
    ListBox1->show();
}

void TMainWindow::SetBusy(bool on) {
    // The busy_ flag keeps set and restore paired, since each override cursor set needs exactly
    // one restore.
    if (on == busy_)
        return;
    busy_ = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TMainWindow::HideToTray() {
    if (tray_) {
        hide();
        return;
    }
    // Hidden without an icon to bring it back, the window would be lost for good.
    showMinimized();
}

void TMainWindow::RestoreFromTray() {
    // The minimised bit is cleared before show, or the window would come back still minimised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// ---------------------------------------------------------------------------------------
// Window events

void TMainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // The window system's own shows (coming back from the taskbar) are no new showing.
    if (!event->spontaneous()) {
        // FormShow runs without the request lock, like the setup.
        RunOnForm([](TMainForm &f) { f.FormShow(); }, false);
        // FormShow opens the journal: what it finds in doubt is on screen at once, not at the
        // next periodic look.
        RefreshPaymentsInDoubt();
    }
}

void TMainWindow::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    // The hide is deferred to the event loop so the state change completes before the window is
    // unminimised and moved to the tray.
    if (event->type() == QEvent::WindowStateChange && tray_ && (windowState() & Qt::WindowMinimized))
        QTimer::singleShot(0, this, [this] {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            HideToTray();
        });
}

void TMainWindow::closeEvent(QCloseEvent *event) {
    // The close is always accepted; closing_ makes a repeated close, for example after
    // CloseRequested, emit Closed only the first time.
    event->accept();
    if (!closing_) {
        closing_ = true;
        emit Closed();
    }
}

bool TMainWindow::eventFilter(QObject *watched, QEvent *event) {
    // The port field is checked when the operator leaves it for another control, not when
    // a dialog or another window takes the focus for a while.
    if (watched == EditPort && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        // Focus moving to or from another window or a popup is ignored, so only a move between
        // this window's controls counts.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            // Entering runs under the request lock; leaving runs without it.
            if (event->type() == QEvent::FocusIn)
                RunOnForm([](TMainForm &f) { f.EditPortEnter(); });
            else
                RunOnForm([](TMainForm &f) { f.EditPortExit(); }, false);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace kestrelon::gui
