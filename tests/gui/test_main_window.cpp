// PadBridge's main window with the state object and the pin pad simulator in this process,
// under the offscreen platform: what it shows, the console, the signature preview around a
// reply, the dialogs asked for from other threads, the menus, and the payments in doubt.
#include "config/Version.h"
#include "config/gui/SetupDialog.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/gui/InDoubtDialog.h"
#include "padbridge/gui/MainWindow.h"
#include "padbridge/gui/QtUi.h"
#include "padbridge/gui/SignatureView.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"
#include "tests/fixtures/Wire.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>

#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;
using gui::QtUi;
using gui::TMainWindow;

namespace {

bool WaitGui(const std::function<bool()> &condition, int ms = 15000) {
    return QTest::qWaitFor(condition, ms);
}

// Answers every message box that comes up, as an operator would, and keeps its text.
class Operator : public QObject {
public:
    Operator() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || answer == QMessageBox::NoButton)
                return;
            seen << box->text();
            QAbstractButton *button = box->button(answer);
            if (!button)
                button = box->defaultButton();
            button->click();
        });
        timer_.start(10);
    }
    QStringList seen;
    QMessageBox::StandardButton answer = QMessageBox::Ok;  // NoButton: leave the boxes open

private:
    QTimer timer_;
};

// What the stand-ins for the other dialogs were asked.
struct DialogCalls {
    std::atomic<int> setup{0}, printerSetup{0}, about{0};
    std::atomic<bool> offGuiThread{false};
    gui::SetupEnvironment lastEnv;
    std::function<std::optional<SetupChoice>()> setupAnswer = [] { return std::nullopt; };
};

// One running window: its own folder, settings, simulator, state object and UI port.
class Session {
public:
    // `beforeStart` prepares the folder once the settings are there.
    explicit Session(const QString &padBridge = {}, const QString &transfer = {},
                     const std::function<void(const TempDir &)> &beforeStart = {}) {
        UseTestEnvironment(dir);
        sim::SimulatorConfig config;
        config.outputDir = dir.path().toStdString();
        config.recordFile = (dir.path() + "received.bin").toStdString();
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
        httpPort = FreePort();
        // The host is there but takes no FTP connection: start-up reports that in a dialog.
        WriteFileBytes(dir.file("QLMARK.INI"),
                       QString("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=T1\nPort=%2\n"
                               "OutputDir=%3\n%4\n[Transfer]\nHost=127.0.0.1\nFtpPort=%5\n%6")
                           .arg(httpPort)
                           .arg(simulator->Port())
                           .arg(dir.path(), padBridge)
                           .arg(FreePort())
                           .arg(transfer)
                           .toUtf8());
        if (beforeStart)
            beforeStart(dir);
        ui.SetDialogs(StandIns());
        TMainForm::Options o;
        o.exeDir = dir.path();
        o.bindAddress = "127.0.0.1";
        form = std::make_unique<TMainForm>(ui, o);
        window = std::make_unique<TMainWindow>(*form, ui);
        ui.Attach(window.get(), form.get());
        form->FormCreate();
        window->show();
        started = WaitGui([this] { return StartedUp(); });
    }
    ~Session() {
        // As the program ends: nobody answers any more, and the threads that might still
        // wait for a dialog are stopped while events flow.
        ui.SetClosing();
        window->hide();
        form->Timer1.stop();
        form->Timer2.stop();
        gui::RunProcessingEvents([this] {
            window->StopWorker();
            form->FormClose();
        });
        window.reset();
        form.reset();
        simulator->Stop();
    }

    template <typename T>
    T *Find(const char *name) const {
        return window->findChild<T *>(QLatin1String(name));
    }
    QStringList ListLines() const {
        QStringList lines;
        auto *list = Find<QListWidget>("ListBox1");
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text();
        return lines;
    }
    QByteArray Received() { return received.Fresh(); }
    QString Log() const { return DailyLogText(dir.path()); }

    struct App {
        App() { EnsureWidgetsApplication(); }
    } app;  // first: the members below need it
    TempDir dir;
    Operator op;
    DialogCalls calls;
    QtUi ui;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<TMainWindow> window;
    int httpPort = 0;
    bool started = false;
    FileTail received{dir.path() + "received.bin"};

private:
    // Start-up has run to its end once the payment server was asked for its status and the
    // answer is on screen.
    bool StartedUp() const {
        return ReadFileBytes(dir.path() + "received.bin").startsWith("XO1") &&
               ListLines().contains("DSP:READY") &&
               Find<QComboBox>("ComboBox1")->count() == 81;
    }
    QtUi::Dialogs StandIns() {
        QtUi::Dialogs d;
        auto onGui = [this] {
            if (QThread::currentThread() != qApp->thread())
                calls.offGuiThread = true;
        };
        d.Setup = [this, onGui](QWidget *, const gui::SetupEnvironment &env) {
            onGui();
            calls.lastEnv = env;
            ++calls.setup;
            return calls.setupAnswer();
        };
        d.PrinterSetup = [this, onGui](QWidget *, TPrinter &) -> std::optional<TDeviceSettings> {
            onGui();
            ++calls.printerSetup;
            return std::nullopt;
        };
        d.About = [this, onGui](QWidget *) {
            onGui();
            ++calls.about;
        };
        return d;
    }
};

// A signed sale of invoice 2 for 75.00 from terminal T1, as the host sends it.
std::string SaleRequest() {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
           "<KSTREQUEST><BankCardRequest><RequestLibrary>LIB</RequestLibrary><TerminalID>T1"
           "</TerminalID><SignatureID>S75</SignatureID><Invoice><Batch>1</Batch><InvoiceNumber>2"
           "</InvoiceNumber><Amount>75.00</Amount></Invoice></BankCardRequest></KSTREQUEST>"
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Posts `body` to PadBridge from another thread while the window's events flow.
std::string PostWhileShowing(int port, const std::string &body) {
    std::future<std::string> reply = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        const auto r = client.Post("/", body, "text/xml");
        return r ? r->body : std::string("no reply");
    });
    WaitGui([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60000);
    return reply.get();
}

QStringList ActionTexts(const QMenu *menu) {
    QStringList texts;
    for (const QAction *a : menu->actions())
        if (!a->isSeparator())
            texts << a->text();
    return texts;
}

}  // namespace

TEST(MainWindow, ShowsEveryControlWithItsCaptionAndTheMenus) {
    Session s("TestMode=1");
    ASSERT_TRUE(s.started);
    EXPECT_EQ(s.window->windowTitle(), "Kestrelon Pin Pad Server");

    const struct {
        const char *name;
        QString caption;
    } captions[] = {
        {"GroupBox1", "Multi Credit/Debit Server"},
        {"LabelTermID", "Terminal ID:"},
        {"LabelURL", "Socket URL:"},
        {"LabelPort", "Socket port:"},
        {"LabelSigId", "Overlay Name"},
        {"LabelSizing", "Print sizing"},
        {"Label4", "Card Number:"},
        {"Label5", "Expire Date:"},
        {"LabelAmt", "Amount:"},
        {"RadioGroup1", "Tender Retail"},
        {"Button1", "Tender Connect"},
    };
    for (const auto &c : captions) {
        QObject *o = s.window->findChild<QObject *>(QLatin1String(c.name));
        ASSERT_TRUE(o) << c.name;
        QString shown;
        if (auto *l = qobject_cast<QLabel *>(o))
            shown = l->text();
        else if (auto *g = qobject_cast<QGroupBox *>(o))
            shown = g->title();
        else if (auto *b = qobject_cast<QPushButton *>(o))
            shown = b->text();
        EXPECT_EQ(shown, c.caption) << c.name;
    }
    for (const char *name : {"EditTermID", "EditURL", "EditPort", "EditSigId", "EditCardNbr",
                             "EditExpire", "EditAmt"})
        EXPECT_TRUE(s.Find<QLineEdit>(name)) << name;
    EXPECT_TRUE(s.Find<QListWidget>("ListBox1"));
    EXPECT_TRUE(s.Find<gui::TSignatureView>("Image1"));
    EXPECT_TRUE(s.Find<QStatusBar>("StatusBar1"));

    // The fields as start-up left them.
    EXPECT_EQ(s.Find<QLineEdit>("EditTermID")->text(), "T1");
    EXPECT_EQ(s.Find<QLineEdit>("EditURL")->text(), "127.0.0.1");
    EXPECT_EQ(s.Find<QLineEdit>("EditPort")->text(), QString::number(s.simulator->Port()));
    EXPECT_EQ(s.Find<QLineEdit>("EditSigId")->displayText(), "A000001 ");
    EXPECT_EQ(s.Find<QLineEdit>("EditAmt")->displayText(), "0000000.00");  // the cleared invoice
    auto *sizing = s.Find<QComboBox>("ComboBox1");
    EXPECT_EQ(sizing->itemText(0), "20%");
    EXPECT_EQ(sizing->itemText(80), "100%");
    EXPECT_EQ(sizing->currentText(), "30%");
    QStringList items;
    for (int i = 0; i < 9; ++i)
        if (auto *b = s.Find<QRadioButton>(QString("RadioGroup1Item%1").arg(i).toLatin1()))
            items << b->text();
    EXPECT_EQ(items, QStringList({"Basic request", "Swipe", "Manual", "Signature", "Gift Activate",
                                  "Gift Balance", "Gift Redeem", "Gift Reload",
                                  "Receipt Display"}));
    EXPECT_TRUE(s.Find<QRadioButton>("RadioGroup1Item0")->isChecked());

    ASSERT_EQ(s.window->menuBar()->actions().size(), 2);
    EXPECT_EQ(s.window->menuBar()->actions()[0]->text(), "&File");
    EXPECT_EQ(s.window->menuBar()->actions()[1]->text(), "&Help");
    EXPECT_EQ(ActionTexts(s.Find<QMenu>("File1")),
              QStringList({"&Printer Setup", "&Setup", "E&xit"}));
    EXPECT_EQ(ActionTexts(s.Find<QMenu>("Help1")), QStringList({"&About", "Check for updates"}));
    EXPECT_TRUE(s.Find<QAction>("Checkforupdates1")->isEnabled());

    // The host that takes no FTP connection was reported in a dialog, and start-up went on.
    ASSERT_EQ(s.op.seen.size(), 1);
    EXPECT_FALSE(s.op.seen[0].isEmpty());
}

// A peer the allow-list turns away is counted where the operator sees it.
TEST(MainWindow, StatusBarCountsRefusedConnections) {
    Session s;
    ASSERT_TRUE(s.started);
    auto *panel = s.Find<QLabel>("RefusedPanel");
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isVisible());
    for (int i = 0; i < 2; ++i) {
        // 127.0.0.2: neither the host nor this machine's own loopback address.
        const int fd = ConnectFrom("127.0.0.2", "127.0.0.1", s.httpPort);
        ASSERT_GE(fd, 0);
        char c;
        EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed unread, no reply
        ::close(fd);
    }
    EXPECT_TRUE(WaitGui([&] {
        return panel->isVisible() && panel->text() == "Refused connections: 2";
    })) << panel->text().toStdString();
}

// Payments an earlier run left in doubt: the status bar counts and names them, the dialog lists
// them, and only an operator's confirmed word resolves one in the journal, after which the
// host's resend of it is carried out as a new payment. One resolved with padbridge --resolve
// while the window is open leaves the list as well.
TEST(MainWindow, PaymentsInDoubtAreListedAndResolvedFromTheWindow) {
    // Within the days the journal keeps, on whole seconds as the window shows them.
    const QDateTime hourAgo = QDateTime::fromSecsSinceEpoch(
        QDateTime::currentDateTime().addSecs(-3600).toSecsSinceEpoch());
    auto shown = [&](int seconds) {
        return hourAgo.addSecs(seconds).toString("yyyy-MM-dd HH:mm:ss");
    };
    auto entry = [&](int seconds, const QString &function, const QString &invoice,
                     const QString &sequence, int64_t amount, const QString &last4) {
        JournalEntry e;
        e.time = hourAgo.addSecs(seconds);
        e.terminal = "T1";
        e.function = function;
        e.invoice = invoice;
        e.sequence = sequence;
        e.amount = amount;
        e.last4 = last4;
        e.key = QString("T1|%1|%2||%3|%4").arg(invoice, sequence, function).arg(amount);
        return e;
    };
    JournalEntry sale = entry(123, "BankCard", "2", "", 750000, "");
    JournalEntry redeem = entry(300, "Redeem", "3", "2", 1234500, "0001");
    JournalEntry keyed = entry(0, "Keyed", "4", "1", 500, "4242");
    JournalEntry settled = entry(600, "BankCard", "5", "", 100000, "");
    Session s({}, {}, [&](const TempDir &dir) {
        // The sale's key is the one a request for it has under this installation's secret.
        sale.key = PaymentKey("T1", "2", "", "", "BankCard", 750000, {},
                              InstallationSecret(dir.file("journal.secret")));
        PaymentJournal journal(dir.file("payments.db"));
        for (const JournalEntry *e : {&sale, &redeem, &keyed})
            journal.Sent(*e);  // and PadBridge was killed before the answer
        journal.Outcome(journal.Sent(settled), "approved", "A1", "", {});
    });
    ASSERT_TRUE(s.started);
    PaymentJournal journal(s.dir.file("payments.db"));  // as support staff would open it
    auto resolution = [&](const QString &key) {
        for (const JournalEntry &e : journal.Recent(10))
            if (e.key == key)
                return e.resolution.toStdString();
        return std::string("(not in the journal)");
    };

    auto *panel = s.Find<QToolButton>("InDoubtPanel");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(WaitGui([&] { return panel->isVisible(); }));
    EXPECT_EQ(panel->text(), "Payments in doubt: 3");
    for (const QString &named : {"invoice 2 for 75.00, sent " + shown(123),
                                 "invoice 3 for 123.45, sent " + shown(300),
                                 "invoice 4 for 0.05, sent " + shown(0)})
        EXPECT_TRUE(panel->toolTip().contains(named)) << panel->toolTip().toStdString();
    EXPECT_FALSE(panel->toolTip().contains("invoice 5"));

    // While the sale is in doubt the host's resend of it is refused, so the key is its own.
    EXPECT_NE(PostWhileShowing(s.httpPort, SaleRequest()).find("OutcomeUnknown"),
              std::string::npos);
    {
        // Only the two outcomes an operator can have seen are taken, and only for a payment in
        // doubt.
        std::lock_guard lock(s.form->RequestLock);
        EXPECT_FALSE(s.form->ResolvePayment(redeem.key, "maybe"));
        EXPECT_FALSE(s.form->ResolvePayment(settled.key, "declined"));
    }
    EXPECT_EQ(resolution(redeem.key), "");
    EXPECT_EQ(resolution(settled.key), "");

    panel->click();
    auto *dialog = s.window->findChild<gui::TInDoubtDialog *>("InDoubtDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Payments in doubt");
    auto *table = dialog->findChild<QTableWidget *>("InDoubtList");
    auto *approve = dialog->findChild<QPushButton *>("ApproveButton");
    auto *decline = dialog->findChild<QPushButton *>("DeclineButton");
    auto *close = dialog->findChild<QPushButton *>("CloseButton");
    ASSERT_TRUE(table && approve && decline && close);
    EXPECT_EQ(approve->text(), "&Approved");
    EXPECT_EQ(decline->text(), "&Declined");
    EXPECT_EQ(close->text(), "&Close");
    auto cells = [&] {
        QList<QStringList> rows;
        for (int r = 0; r < table->rowCount(); ++r) {
            QStringList row;
            for (int c = 0; c < table->columnCount(); ++c)
                row << table->item(r, c)->text();
            rows << row;
        }
        return rows;
    };
    EXPECT_EQ(cells(), (QList<QStringList>{
                           {shown(300), "Redeem", "3", "2", "123.45", "ending 0001"},
                           {shown(123), "BankCard", "2", "", "75.00", ""},
                           {shown(0), "Keyed", "4", "1", "0.05", "ending 4242"},
                       }));
    // Nothing is marked until the operator picks a payment.
    EXPECT_FALSE(approve->isEnabled());
    EXPECT_FALSE(decline->isEnabled());

    auto selectInvoice = [&](const QString &invoice) {
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 2)->text() == invoice)
                table->selectRow(r);
    };
    // Whatever the window asked of the state object before this has been carried out.
    auto settle = [&] {
        std::atomic<bool> done{false};
        s.window->RunOnForm([&](TMainForm &) { done = true; });
        return WaitGui([&] { return done.load(); });
    };
    const struct {
        const char *what;
        const JournalEntry &entry;
        QPushButton *button;
        QMessageBox::StandardButton answer;
        std::string resolution;
        QString panel;
    } steps[] = {
        {"declined, but the operator thinks again", redeem, decline, QMessageBox::No, "",
         "Payments in doubt: 3"},
        {"declined", redeem, decline, QMessageBox::Yes, "declined", "Payments in doubt: 2"},
        {"approved", sale, approve, QMessageBox::Yes, "approved", "Payments in doubt: 1"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        selectInvoice(step.entry.invoice);
        ASSERT_TRUE(step.button->isEnabled());
        s.op.seen.clear();
        s.op.answer = step.answer;
        step.button->click();
        ASSERT_EQ(s.op.seen.size(), 1);
        const QString asked = s.op.seen[0];
        EXPECT_TRUE(asked.contains("invoice " + step.entry.invoice)) << asked.toStdString();
        EXPECT_TRUE(asked.contains("as " + (step.button == approve ? QString("approved")
                                                                     : QString("declined"))))
            << asked.toStdString();
        EXPECT_TRUE(asked.contains("check the pin pad's last transaction or the batch report"))
            << asked.toStdString();
        ASSERT_TRUE(settle());
        EXPECT_EQ(resolution(step.entry.key), step.resolution);
        EXPECT_TRUE(WaitGui([&] { return panel->text() == step.panel; }))
            << panel->text().toStdString();
        EXPECT_EQ(table->rowCount(), step.panel.section(' ', -1).toInt());
    }
    EXPECT_EQ(resolution(keyed.key), "");
    const QString log = s.Log();
    EXPECT_TRUE(log.contains("Payment in doubt resolved as declined by the operator: invoice 3 "
                             "for 123.45, sent " + shown(300) + " (key " + redeem.key + ")"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Payment in doubt resolved as approved by the operator: invoice 2"));

    // The command line resolves the last one while the window is open.
    ASSERT_EQ(journal.Resolve(keyed.key, "declined"), 1);
    EXPECT_TRUE(WaitGui([&] { return panel->isHidden() && table->rowCount() == 0; }))
        << panel->text().toStdString();
    EXPECT_FALSE(approve->isEnabled());

    // The host sends the resolved sale again: it goes to the pin pad as a new payment.
    s.Received();
    const std::string reply = PostWhileShowing(s.httpPort, SaleRequest());
    EXPECT_EQ(reply.find("OutcomeUnknown"), std::string::npos) << reply;
    EXPECT_NE(reply.find("APPROVED"), std::string::npos) << reply;
    EXPECT_TRUE(s.Received().startsWith("00"));
}

TEST(MainWindow, TestModeOpensTheConsole) {
    const struct {
        QString setting;
        bool on;
    } rows[] = {{"TestMode=1", true}, {"TestMode=0", false}, {"", false}};
    for (const auto &row : rows) {
        Session s(row.setting);
        ASSERT_TRUE(s.started) << row.setting.toStdString();
        const std::string why = "with \"" + row.setting.toStdString() + "\"";
        EXPECT_EQ(!s.Find<QPushButton>("Button1")->isHidden(), row.on) << why;
        EXPECT_EQ(s.Find<QGroupBox>("RadioGroup1")->isEnabled(), row.on) << why;
        EXPECT_EQ(s.Find<QLineEdit>("EditAmt")->isEnabled(), row.on) << why;
        EXPECT_EQ(s.Find<QLineEdit>("EditSigId")->isEnabled(), row.on) << why;
        EXPECT_EQ(!s.Find<QLineEdit>("EditCardNbr")->isHidden(), row.on) << why;
        EXPECT_EQ(!s.Find<QLineEdit>("EditExpire")->isHidden(), row.on) << why;
        EXPECT_EQ(!s.Find<QLabel>("Label4")->isHidden(), row.on) << why;
        EXPECT_EQ(!s.Find<QLabel>("Label5")->isHidden(), row.on) << why;
        EXPECT_EQ(s.Find<QLineEdit>("EditCardNbr")->echoMode(),
                  row.on ? QLineEdit::Normal : QLineEdit::Password)
            << why;
    }
}

// The operator types an amount and picks "Swipe": the sale goes to the pin pad on the
// worker, and the answer lines appear in the list, masked, while the window stays live.
TEST(MainWindow, ConsoleSaleRunsAndTheListFollows) {
    Session s("TestMode=1");
    ASSERT_TRUE(s.started);
    s.Received();

    auto *amount = s.Find<QLineEdit>("EditAmt");
    amount->setFocus();
    amount->selectAll();
    QTest::keyClick(amount, Qt::Key_Delete);
    QTest::keyClicks(amount, "12.00");
    EXPECT_EQ(amount->displayText(), "12     .00");
    s.Find<QRadioButton>("RadioGroup1Item1")->click();

    ASSERT_TRUE(WaitGui([&] { return s.ListLines().contains("DSP:APPROVED"); }));
    const QByteArray sent = s.Received();
    ASSERT_GE(sent.size(), 57);
    EXPECT_EQ(sent.left(2), "00");
    EXPECT_EQ(sent.mid(47, 10), "     12.00");
    // The card number is masked in the list, as the state object leaves it.
    const QStringList cardLines = s.ListLines().filter("CRN:");
    ASSERT_FALSE(cardLines.isEmpty());
    for (const QString &line : cardLines)
        EXPECT_TRUE(line.contains('*')) << line.toStdString();
    EXPECT_TRUE(WaitGui([&] { return s.Find<QPushButton>("Button1")->isEnabled(); }));
    EXPECT_TRUE(s.Find<QRadioButton>("RadioGroup1Item1")->isChecked());

    // "Tender Connect" runs the selected item again.
    s.Find<QPushButton>("Button1")->click();
    ASSERT_TRUE(WaitGui([&] { return s.Received().startsWith("00"); }));
}

// A signed sale arrives over HTTP: the captured signature replaces the list while the reply
// is built, and the list comes back with the reply.
TEST(MainWindow, SignaturePreviewIsShownAndHiddenAroundAReply) {
    Session s;
    ASSERT_TRUE(s.started);
    auto *image = s.Find<gui::TSignatureView>("Image1");
    auto *list = s.Find<QListWidget>("ListBox1");

    struct Seen {
        QStringList events;
        QSize imageSize;
        bool listHiddenWhileShown = false;
    } seen;
    struct Watch : QObject {
        Seen &seen;
        QWidget *list;
        gui::TSignatureView *image;
        Watch(Seen &s, QWidget *l, gui::TSignatureView *i) : seen(s), list(l), image(i) {}
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Show) {
                seen.events << "show";
                seen.imageSize = image->Image().size();
                seen.listHiddenWhileShown = list->isHidden();
            } else if (e->type() == QEvent::Hide) {
                seen.events << "hide";
            }
            return false;
        }
    } watch(seen, list, image);
    image->installEventFilter(&watch);

    const std::string text = PostWhileShowing(s.httpPort, SaleRequest());
    EXPECT_NE(text.find("<SignatureObjects>"), std::string::npos) << text;
    ASSERT_TRUE(WaitGui([&] { return seen.events.size() >= 2; })) << seen.events.join(',').toStdString();

    EXPECT_EQ(seen.events.mid(0, 2), QStringList({"show", "hide"}));
    EXPECT_TRUE(seen.listHiddenWhileShown);
    const QImage captured(s.dir.path() + "S75.BMP");
    ASSERT_FALSE(captured.isNull());
    EXPECT_EQ(seen.imageSize, captured.size());
    EXPECT_FALSE(list->isHidden());
    EXPECT_TRUE(image->isHidden());
    EXPECT_TRUE(WaitGui([&] { return s.ListLines().contains("DSP:APPROVED"); }));
}

TEST(MainWindow, PictureKeepsItsProportions) {
    const struct {
        QSize image, area;
        QRect expected;
    } rows[] = {
        {{400, 100}, {200, 200}, {0, 0, 200, 50}},    // wide: the width decides
        {{100, 400}, {200, 200}, {0, 0, 50, 200}},    // tall: the height decides
        {{346, 84}, {692, 500}, {0, 0, 692, 168}},    // smaller pictures are enlarged
        {{100, 100}, {300, 200}, {0, 0, 200, 200}},
        {{0, 0}, {300, 200}, {}},
        {{30000, 20000}, {60000, 10000}, {0, 0, 15000, 10000}},  // no overflow
    };
    for (const auto &r : rows)
        EXPECT_EQ(gui::FitProportional(r.image, r.area), r.expected)
            << r.image.width() << "x" << r.image.height() << " in " << r.area.width() << "x"
            << r.area.height();
}

// A question from a request thread is a dialog on the GUI thread; only the asking thread
// waits, and the window's event loop goes on meanwhile.
TEST(MainWindow, QuestionFromAnotherThreadBlocksOnlyThatThread) {
    Session s;
    ASSERT_TRUE(s.started);
    s.op.answer = QMessageBox::NoButton;  // this test answers on its own
    const struct {
        QMessageBox::StandardButton click;
        bool expected;
    } rows[] = {{QMessageBox::Yes, true}, {QMessageBox::No, false}};
    for (const auto &row : rows) {
        std::promise<bool> asked;
        std::future<bool> answer = asked.get_future();
        auto answered = [&] {
            return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        std::thread worker([&] {
            asked.set_value(s.ui.Question("Last Batch close was on X\nDo you want?", false));
        });

        // The dialog runs its own loop; what happens while it is open is seen from a timer,
        // which fires only if that loop turns.
        struct {
            int ticks = 0, ticksAtBox = -1;
            QString text;
            QMessageBox::Icon icon = QMessageBox::NoIcon;
            bool answeredWhileOpen = false, statusWhileOpen = false, clicked = false;
        } probe;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            ++probe.ticks;
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || probe.clicked)
                return;
            if (probe.ticksAtBox < 0) {
                probe.ticksAtBox = probe.ticks;
                probe.text = box->text();
                probe.icon = box->icon();
                std::thread([&] { s.ui.StatusText("while asking"); }).join();
            } else if (probe.ticks > probe.ticksAtBox + 5 &&
                       s.Find<QLabel>("Panel0")->text() == "while asking") {
                probe.statusWhileOpen = true;
                probe.answeredWhileOpen = answered();
                probe.clicked = true;
                box->button(row.click)->click();
            }
        });
        tick.start(5);
        if (!WaitGui(answered)) {
            s.ui.SetClosing();  // lets the asking thread go
            WaitGui(answered);
            worker.join();
            FAIL() << "the question was never answered";
        }
        worker.join();
        EXPECT_EQ(answer.get(), row.expected);
        EXPECT_EQ(probe.text, "Last Batch close was on X\nDo you want?");
        EXPECT_EQ(probe.icon, QMessageBox::Warning);
        EXPECT_TRUE(probe.statusWhileOpen);
        EXPECT_FALSE(probe.answeredWhileOpen);
    }
}

// The menus open the dialogs on the GUI thread; the setup's OK is applied by SeClick.
TEST(MainWindow, MenusOpenTheDialogsAndTheSetupIsApplied) {
    PrivateCups cups;  // the printer setup is offered only where there is a printer
    cups.AddQueue("Office");
    cups.SetDefault("Office");
    Session s;
    ASSERT_TRUE(s.started);

    s.Find<QAction>("About1")->trigger();
    EXPECT_EQ(s.calls.about, 1);

    s.Find<QAction>("PrinterSetup1")->trigger();
    EXPECT_TRUE(WaitGui([&] { return s.calls.printerSetup == 1; }))
        << s.op.seen.join('|').toStdString();

    // Setup: OK after moving the listener to another port on this address.
    const int newPort = FreePort();
    s.calls.setupAnswer = [&]() -> std::optional<SetupChoice> {
        s.form->Settings->WriteInteger("Connect", "testerPort", newPort);
        return SetupChoice{"127.0.0.1", {}};
    };
    s.Find<QAction>("Se")->trigger();
    ASSERT_TRUE(WaitGui([&] { return s.calls.setup == 1; }));
    EXPECT_EQ(s.calls.lastEnv.UserName, "tester");
    EXPECT_EQ(s.calls.lastEnv.Settings, s.form->Settings.get());
    EXPECT_TRUE(s.calls.lastEnv.LocalAddresses().contains("127.0.0.1"));
    ASSERT_TRUE(s.calls.lastEnv.Printers);
    EXPECT_TRUE(WaitGui([&] { return Accepts(newPort); }));
    EXPECT_FALSE(Accepts(s.httpPort));
    EXPECT_FALSE(s.calls.offGuiThread);
}

// This desktop has no notification area: minimising keeps its meaning, the log says so
// once, `Minimize` minimises after start-up, and a second start brings the window back.
TEST(MainWindow, WithoutNotificationAreaMinimiseIsOrdinary) {
    Session s({}, "Minimize=1");
    ASSERT_TRUE(s.started);
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this test is for offscreen";
    EXPECT_FALSE(s.window->TrayAvailable());
    ASSERT_TRUE(WaitGui([&] { return s.window->isMinimized(); }));
    EXPECT_TRUE(s.window->isVisible());
    EXPECT_EQ(s.Log().count("There is no notification area"), 1);

    s.form->RestoreFromTray();  // what a second start asks for
    EXPECT_TRUE(WaitGui([&] { return !s.window->isMinimized() && s.window->isVisible(); }));
}

TEST(MainWindow, VersionOptionPrintsTheProgramsVersion) {
    QProcess p;
    p.start(PADBRIDGE_EXE, {"--version"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString version = GetAppInfo(PADBRIDGE_EXE).FileVersion;
    ASSERT_FALSE(version.isEmpty());
    EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed(), version);
}
