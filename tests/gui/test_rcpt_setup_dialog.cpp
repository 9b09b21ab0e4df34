// RcptBridge's setup dialog under the offscreen platform: its controls, the loading, the
// OK-button rule, the host lists from the IBM i stand-in, the error reports of a host that
// cannot be asked, what OK saves; and the error dialog those reports are shown in.

#include "config/gui/ErrInfoDialog.h"
#include "config/gui/RcptSetupDialog.h"

#include "config/Password.h"
#include "config/Settings.h"
#include "hostlink/ObjectList.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;
using gui::RcptSetupEnvironment;
using gui::TerrInfo;
using gui::TRcptSetupForm;
using hostlink::HostErrorReport;

namespace {

// Every entry's text in list order, so comparisons also check the order.
QStringList Items(const QComboBox *box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// The caption as shown: the accelerator marks taken out.
QString Shown(QString caption) {
    // Removes every '&' from the caption, leaving the text the operator reads.
    return caption.remove(QLatin1Char('&'));
}

template <typename T>
T *Child(const QWidget *parent, const char *name) {
    // Searches all descendants by object name. A missing control throws, and the throw fails the
    // test that asked for it.
    T *child = parent->findChild<T *>(QLatin1String(name));
    if (!child)
        throw std::runtime_error(std::string("no child ") + name);
    return child;
}

// A loopback port nobody listens on.
uint16_t ClosedPort() {
    // Binds a loopback socket to port 0 so the kernel picks a free port, then reads the number
    // back with getsockname. Closing the socket leaves nothing listening there, so a connection to
    // it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        throw std::runtime_error("cannot pick a loopback port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// Answers every modal window that comes up while it lives, noting what each one was. The
// dialog's own reports are shown with exec(), so the test cannot click them itself.
class ModalAnswerer {
public:
    struct Seen {
        QString Kind;  // "TerrInfo" or "QMessageBox"
        QString Title;
        QString Text;  // errDesc, or the message box's text
        QString ReturnCode;
        QStringList Messages;
        // True when the frame's centre lies within 2 pixels (Manhattan distance) of the centre of
        // the screen's available area.
        bool Centred = false;
    };

    ModalAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
        // Reports are shown with exec(), so only a timer firing inside those nested loops can read
        // and close them. It polls every 10 ms.
        timer_.start(10);
    }
    QList<Seen> seen;

private:
    void Answer() {
        QWidget *w = QApplication::activeModalWidget();
        // Nothing modal, or a window that is already hidden, is skipped until the next tick.
        if (!w || !w->isVisible())
            return;
        Seen s;
        s.Title = w->windowTitle();
        // TerrInfo is read through its named labels and its message list before OK is clicked.
        if (auto *info = qobject_cast<TerrInfo *>(w)) {
            s.Kind = "TerrInfo";
            s.Text = Child<QLabel>(info, "errDesc")->text();
            s.ReturnCode = Child<QLabel>(info, "caRC")->text();
            const QListWidget *list = Child<QListWidget>(info, "caMessages");
            for (int i = 0; i < list->count(); ++i)
                s.Messages << list->item(i)->text();
            const QRect screen = info->screen()->availableGeometry();
            s.Centred = (info->frameGeometry().center() - screen.center()).manhattanLength() <= 2;
            seen.append(s);
            // Clicking OK ends that report's exec(), so the code that showed it carries on.
            Child<QPushButton>(info, "okBtn")->click();
        } else if (auto *box = qobject_cast<QMessageBox *>(w)) {
            s.Kind = "QMessageBox";
            s.Text = box->text();
            seen.append(s);
            // Accepting ends the message box's exec(); only its text is recorded.
            box->accept();
        }
    }
    QTimer timer_;
};

class RcptSetup : public ::testing::Test {
protected:
    void SetUp() override { EnsureWidgetsApplication(); }

    // Keys go to the Transfer section unless another section is named.
    void Set(const char *key, const QString &value, const char *section = "Transfer") {
        settings_.WriteString(QLatin1String(section), QLatin1String(key), value);
    }
    // "(none)" tells a missing key apart from an empty stored value.
    QString Stored(const char *key, const char *section = "Transfer") const {
        return settings_.ReadString(QLatin1String(section), QLatin1String(key),
                                    QStringLiteral("(none)"));
    }

    // The settings of a host the stand-in serves, with a second name for the same host.
    void UseHost(uint16_t portMapper) {
        // Host and Systems name the same machine two ways, so the system box lists both, with Host
        // first.
        Set("Host", "127.0.0.1");
        Set("Systems", "localhost");
        Set("User", "KESTRELO");
        // PWD is stored encoded; the dialog shows it decoded as SECRET1.
        Set("PWD", EncodePassword("SECRET1"));
        Set("DataLib", "CODATA1");
        Set("PortMapperPort", QString::number(portMapper));
    }

    // Passing false leaves ShowHostError unset, which sends reports to the dialog's own error
    // windows instead of reports_.
    RcptSetupEnvironment Environment(bool recordReports = true) {
        RcptSetupEnvironment env;
        env.Settings = &settings_;
        env.UserName = "tester";
        // Read through a callback, so printers_ can be changed before a form is opened.
        env.Printers = [this] { return printers_; };
        if (recordReports)
            env.ShowHostError = [this](const HostErrorReport &r) { reports_.append(r); };
        return env;
    }

    // Shows a new dialog (which loads itself) and waits for its host lists.
    TRcptSetupForm &Open(bool recordReports = true) {
        reports_.clear();
        // Replacing form_ destroys any previous form before the new one loads itself from the
        // settings.
        form_ = std::make_unique<TRcptSetupForm>(Environment(recordReports));
        form_->show();
        WaitForLists();
        return *form_;
    }
    void WaitForLists() {
        // qWaitFor keeps processing events, so the listing's results arrive and any ModalAnswerer
        // runs. It allows up to 20 s.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !form_->ListsPending(); }, 20000));
    }

    QComboBox *Box(const char *name) const { return Child<QComboBox>(form_.get(), name); }
    QLineEdit *Edit(const char *name) const { return Child<QLineEdit>(form_.get(), name); }
    // BitBtn1 is the OK button.
    QPushButton *Ok() const { return Child<QPushButton>(form_.get(), "BitBtn1"); }

    // The label that leads to `field`.
    QLabel *LabelOf(const QWidget *field) const {
        // A field's label is the one whose buddy it is; nullptr when no label leads to it.
        for (QLabel *label : form_->findChildren<QLabel *>())
            if (label->buddy() == field)
                return label;
        return nullptr;
    }

    TempDir dir_;
    // The settings file lives in the test's temporary directory and starts empty.
    SettingsStore settings_{dir_.file("QLMARK.INI")};
    // Two installed printers, at indices 0 and 1.
    QStringList printers_ = {"Front", "Back"};
    QList<HostErrorReport> reports_;
    std::unique_ptr<TRcptSetupForm> form_;
};

TEST_F(RcptSetup, ControlsAndCaptions) {
    Open();
    EXPECT_EQ(form_->windowTitle(), "Setup");
    const struct {
        const char *field;
        const char *caption;
    } labelled[] = {
        {"ComboBox1", "AS/400"}, {"ComboBox2", "Data Library"}, {"Edit1", "User ID"},
        {"Edit2", "Password"},   {"Edit3", "Printer Name"},     {"cbPrinters", "Receipt Printer"},
        {"EditCAFile", "Host's CA file"},
    };
    // Collects the upper-cased letter after each '&'. A caption without one adds nothing, so the
    // first count check below fails.
    QStringList accelerators;
    for (const auto &c : labelled) {
        const QLabel *label = LabelOf(Child<QWidget>(form_.get(), c.field));
        ASSERT_NE(label, nullptr) << c.field;
        EXPECT_EQ(Shown(label->text()), c.caption) << c.field;
        const qsizetype at = label->text().indexOf(QLatin1Char('&'));
        if (at >= 0)
            accelerators << label->text().mid(at + 1, 1).toUpper();
    }
    const QString secure = Child<QCheckBox>(form_.get(), "CheckBoxSecure")->text();
    EXPECT_EQ(Shown(secure), "Use TLS (secure FTP and host servers)");
    accelerators << secure.mid(secure.indexOf(QLatin1Char('&')) + 1, 1).toUpper();
    EXPECT_EQ(accelerators.size(), qsizetype(std::size(labelled)) + 1);
    accelerators.removeDuplicates();
    // The count is unchanged by removeDuplicates only when all eight accelerator letters differ.
    EXPECT_EQ(accelerators.size(), qsizetype(std::size(labelled)) + 1)
        << accelerators.join(' ').toStdString();

    EXPECT_FALSE(Box("ComboBox1")->isEditable());  // pick-only
    EXPECT_TRUE(Box("ComboBox2")->isEditable());
    EXPECT_EQ(Ok()->text(), "OK");
    EXPECT_TRUE(Ok()->isDefault());
    EXPECT_EQ(Child<QPushButton>(form_.get(), "BitBtn2")->text(), "Cancel");

    Edit("Edit2")->setText("abc");
    EXPECT_EQ(Edit("Edit2")->echoMode(), QLineEdit::Password);
    // Three characters typed, three asterisks shown.
    EXPECT_EQ(Edit("Edit2")->displayText(), "***");

    // The printer name is typed in upper case.
    Edit("Edit3")->clear();
    // Typed as key presses, so the field's upper-casing of input is exercised.
    QTest::keyClicks(Edit("Edit3"), "front1");
    EXPECT_EQ(Edit("Edit3")->text(), "FRONT1");

    // Escape rejects the form and hides it.
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_EQ(form_->result(), QDialog::Rejected);
    EXPECT_FALSE(form_->isVisible());
}

TEST_F(RcptSetup, LoadsTheSettings) {
    // An empty file: nothing to ask the host, and the defaults.
    Open();
    // An empty file lists no systems, so nothing is asked of a host.
    EXPECT_EQ(Box("ComboBox1")->count(), 0);
    EXPECT_EQ(Box("ComboBox2")->currentText(), "");
    EXPECT_EQ(Edit("Edit1")->text(), "");
    EXPECT_EQ(Edit("Edit2")->text(), "");
    // With no stored name, the printer name is built from the environment's user name "tester".
    EXPECT_EQ(Edit("Edit3")->text(), "TESTERRCP");
    EXPECT_EQ(Items(Box("cbPrinters")), QStringList({"Front", "Back"}));
    // No stored PrintIndex, so no receipt printer is chosen.
    EXPECT_EQ(Box("cbPrinters")->currentIndex(), -1);
    EXPECT_EQ(form_->focusWidget(), Box("ComboBox1"));  // no system yet: that first
    // OK stays off because system, library, user and printer are all empty.
    EXPECT_FALSE(Ok()->isEnabled());
    EXPECT_TRUE(reports_.isEmpty());

    // A receipt printer index past the installed ones chooses none.
    Set("PrintIndex", "2", "Receipt");
    Open();
    EXPECT_EQ(Box("cbPrinters")->currentIndex(), -1);

    // Stored values, listed by the host; a library whose name is longer than seven
    // characters is one of RcptBridge's.
    HostStandIn host;
    UseHost(host.PortMapperPort());
    // Overrides CODATA1 from UseHost, so the stored library differs from the first one listed.
    Set("DataLib", "COXDATA1");
    Set("Name", "TILL4RCP", "Printer");
    Set("PrintIndex", "1", "Receipt");
    Open();
    EXPECT_EQ(Items(Box("ComboBox1")), QStringList({"127.0.0.1", "localhost"}));
    EXPECT_EQ(Box("ComboBox1")->currentIndex(), 0);
    EXPECT_EQ(Items(Box("ComboBox2")), QStringList({"CODATA1", "COMDATA", "COXDATA1"}));
    EXPECT_EQ(Box("ComboBox2")->currentIndex(), 2);
    EXPECT_EQ(Box("ComboBox2")->currentText(), "COXDATA1");
    EXPECT_EQ(Edit("Edit1")->text(), "KESTRELO");
    EXPECT_EQ(Edit("Edit2")->text(), "SECRET1");
    EXPECT_EQ(Edit("Edit3")->text(), "TILL4RCP");
    // PrintIndex 1 picks the second printer, Back.
    EXPECT_EQ(Box("cbPrinters")->currentIndex(), 1);
    EXPECT_EQ(form_->focusWidget(), Edit("Edit2"));  // a known system: the password next
    EXPECT_TRUE(Ok()->isEnabled());
    EXPECT_TRUE(reports_.isEmpty());
}

TEST_F(RcptSetup, OkButtonRule) {
    // Everything stored; the host cannot be asked, which leaves the stored names standing.
    UseHost(ClosedPort());
    Set("PrintIndex", "0", "Receipt");
    const struct {
        const char *blanked;
        bool enabled;
    } cases[] = {
        {"", true}, {"system", false}, {"library", false}, {"user", false}, {"printer", false},
    };
    // Each case opens a fresh form. The library is typed in because a host that cannot be asked
    // lists none.
    for (const auto &c : cases) {
        Open();
        const std::string blanked = c.blanked;
        if (blanked == "system")
            Box("ComboBox1")->setCurrentIndex(-1);
        Box("ComboBox2")->setEditText(blanked == "library" ? "" : "CODATA1");
        if (blanked == "user")
            Edit("Edit1")->clear();
        if (blanked == "printer")
            Box("cbPrinters")->setCurrentIndex(-1);
        // The failed listing has finished, so OK reflects only the fields.
        EXPECT_FALSE(form_->ListsPending()) << c.blanked;
        EXPECT_EQ(Ok()->isEnabled(), c.enabled) << "blanked: " << c.blanked;
    }

    // A receipt printer chosen again, or a user ID typed again, brings OK back.
    Box("cbPrinters")->setCurrentIndex(1);
    EXPECT_TRUE(Ok()->isEnabled());
    Edit("Edit1")->clear();
    EXPECT_FALSE(Ok()->isEnabled());
    QTest::keyClicks(Edit("Edit1"), "k");
    EXPECT_TRUE(Ok()->isEnabled());
}

TEST_F(RcptSetup, SystemChangeRebuildsTheLibraries) {
    HostStandIn host;
    UseHost(host.PortMapperPort());
    Set("PrintIndex", "0", "Receipt");
    Open();
    ASSERT_EQ(Box("ComboBox2")->currentText(), "CODATA1");
    ASSERT_TRUE(Ok()->isEnabled());

    // Index 1 is localhost. Changing the system clears the libraries at once and starts a new
    // listing.
    Box("ComboBox1")->setCurrentIndex(1);
    EXPECT_EQ(Box("ComboBox2")->count(), 0);
    EXPECT_EQ(Box("ComboBox2")->currentText(), "");
    EXPECT_FALSE(Ok()->isEnabled());
    EXPECT_TRUE(form_->ListsPending());
    WaitForLists();
    EXPECT_EQ(Items(Box("ComboBox2")), QStringList({"CODATA1", "COMDATA", "COXDATA1"}));
    // The new list arrives with nothing chosen, so the operator must pick a library again.
    EXPECT_EQ(Box("ComboBox2")->currentIndex(), -1);  // nothing chosen on the new system
    EXPECT_EQ(Box("ComboBox2")->currentText(), "");
    EXPECT_FALSE(Ok()->isEnabled());
    Box("ComboBox2")->setCurrentIndex(1);
    EXPECT_TRUE(Ok()->isEnabled());
    Ok()->click();
    EXPECT_EQ(form_->result(), QDialog::Accepted);
    // The chosen system name is saved as Host, and the library chosen at index 1 as DataLib.
    EXPECT_EQ(Stored("Host"), "localhost");
    EXPECT_EQ(Stored("DataLib"), "COMDATA");
    EXPECT_TRUE(reports_.isEmpty());

    // No system: the libraries are cleared and nobody is asked.
    Open();
    // Blanking the system starts no listing.
    Box("ComboBox1")->setCurrentIndex(-1);
    EXPECT_FALSE(form_->ListsPending());
    EXPECT_EQ(Box("ComboBox2")->count(), 0);
    EXPECT_EQ(Box("ComboBox2")->currentText(), "");
    EXPECT_FALSE(Ok()->isEnabled());
}

TEST_F(RcptSetup, HostErrorsAreReported) {
    HostStandIn host;
    host.SetFault("refuse-signon", true);
    const struct {
        const char *what;
        uint16_t portMapper;
        const char *inText;
    } cases[] = {
        {"nothing listening", ClosedPort(), ""},
        {"sign-on refused", host.PortMapperPort(), "refused the sign-on"},
    };
    // Each case reopens the form on its own port-mapper port.
    for (const auto &c : cases) {
        UseHost(c.portMapper);
        Open();
        // Every step of the listing fails after the first; the operator sees the first, which
        // names the cause. Creating the space carries an error list.
        ASSERT_EQ(reports_.size(), 1) << c.what;
        const HostErrorReport &r = reports_.first();
        EXPECT_FALSE(r.Text.isEmpty()) << c.what;
        // An empty inText matches any text, so the first case checks only that a report came.
        EXPECT_TRUE(r.Text.contains(QLatin1String(c.inText))) << r.Text.toStdString();
        EXPECT_TRUE(r.HasErrorList) << c.what;
        EXPECT_EQ(r.HelpContext, 0);
        // The host never answered a call: no return code, no messages.
        EXPECT_EQ(r.ReturnCode, 0) << c.what;
        EXPECT_TRUE(r.Messages.isEmpty()) << c.what;
        // No falling back: the system list is the configured one, the library stays as
        // stored, with nothing listed under it.
        EXPECT_EQ(Items(Box("ComboBox1")), QStringList({"127.0.0.1", "localhost"})) << c.what;
        // No fallback listing: the library box stays empty while its text keeps the stored name.
        EXPECT_EQ(Box("ComboBox2")->count(), 0) << c.what;
        EXPECT_EQ(Box("ComboBox2")->currentText(), "CODATA1") << c.what;
        // No message box under the form: reports went to the recording callback.
        EXPECT_TRUE(form_->findChildren<QMessageBox *>().isEmpty()) << c.what;
    }
}

TEST_F(RcptSetup, ReportsGoToTheErrorDialogUnlessRedirected) {
    UseHost(ClosedPort());
    // Created before Open so that its timer runs inside the report dialogs' exec() loops.
    ModalAnswerer answerer;
    // false leaves ShowHostError unset, so the dialog's own report path is taken.
    Open(false);
    // The report in TerrInfo; a call that carries an error list is followed by the message box
    // with the same text.
    QStringList kinds;
    for (const auto &s : answerer.seen)
        kinds << s.Kind;
    EXPECT_EQ(kinds, QStringList({"TerrInfo", "QMessageBox"}));
    ASSERT_GE(answerer.seen.size(), 2);
    const auto &first = answerer.seen[0];
    EXPECT_EQ(first.Title, "Error Information");
    // The report dialog is centred on the screen, not on the form.
    EXPECT_TRUE(first.Centred);
    EXPECT_TRUE(first.Text.startsWith("Error description: ")) << first.Text.toStdString();
    EXPECT_GT(first.Text.size(), QString("Error description: ").size());
    // The host never answered, so the code is 0; the caption and the number are separated by two
    // spaces.
    EXPECT_EQ(first.ReturnCode, "Client Access return code:  0");
    // The message box repeats the description without its caption prefix.
    EXPECT_EQ("Error description: " + answerer.seen[1].Text, first.Text);
    // The form stays open after both reports are closed.
    EXPECT_TRUE(form_->isVisible());
}

TEST_F(RcptSetup, SavesWhatTheOperatorChose) {
    UseHost(ClosedPort());
    // User and PWD start empty, so typed values are not appended to stored ones.
    Set("User", "");
    Set("PWD", "");
    Open();
    Box("ComboBox2")->setEditText("COXDATA1");
    QTest::keyClicks(Edit("Edit1"), "kestrelo");
    Edit("Edit2")->setText("abc");
    Edit("Edit3")->clear();
    QTest::keyClicks(Edit("Edit3"), "till4rcp");
    Box("cbPrinters")->setCurrentIndex(1);
    Child<QCheckBox>(form_.get(), "CheckBoxSecure")->click();
    Edit("EditCAFile")->setText("host-ca.pem");
    // Enter takes the default button.
    QTest::keyClick(Edit("Edit1"), Qt::Key_Return);
    ASSERT_EQ(form_->result(), QDialog::Accepted);

    // PWD holds the encoded form of "abc", not the typed text. The printer name is saved
    // upper-case, and the receipt printer is saved both by index and by name. Systems keeps
    // localhost although it was never touched.
    const std::map<std::pair<std::string, std::string>, QString> expected = {
        {{"Transfer", "Host"}, "127.0.0.1"},  {{"Transfer", "DataLib"}, "COXDATA1"},
        {{"Transfer", "User"}, "kestrelo"},   {{"Transfer", "PWD"}, "hjl"},
        {{"Printer", "Name"}, "TILL4RCP"},    {{"Receipt", "PrintIndex"}, "1"},
        {{"Receipt", "PrintDevice"}, "Back"}, {{"Transfer", "Systems"}, "localhost"},
        {{"Transfer", "Secure"}, "1"},        {{"Transfer", "CAFile"}, "host-ca.pem"},
    };
    // A second store on the same path reads what reached the file, not the form's store.
    const SettingsStore file(settings_.FilePath());
    for (const auto &[where, value] : expected)
        EXPECT_EQ(file.ReadString(QString::fromStdString(where.first),
                                  QString::fromStdString(where.second), "(none)"),
                  value)
            << where.first << "/" << where.second;
}

TEST_F(RcptSetup, ASaveThatFailsKeepsTheDialogOpen) {
    // The settings file would lie under a plain file: it cannot be written.
    WriteFileBytes(dir_.file("plain"), "x");
    SettingsStore unwritable(dir_.file("plain/QLMARK.INI"));
    RcptSetupEnvironment env = Environment();
    // Only the store is swapped; the rest of the environment is the fixture's.
    env.Settings = &unwritable;
    form_ = std::make_unique<TRcptSetupForm>(env);
    form_->show();
    WaitForLists();
    Edit("Edit1")->setText("kestrelo");
    // Calls the OK handler directly.
    form_->BitBtn1Click();
    EXPECT_TRUE(form_->isVisible());
    EXPECT_NE(form_->result(), QDialog::Accepted);
    // The failure is shown in a message box owned by the form, visible while the form stays open.
    const QList<QMessageBox *> shown = form_->findChildren<QMessageBox *>();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0]->isVisible());
    EXPECT_FALSE(shown[0]->text().isEmpty());
}

TEST_F(RcptSetup, ClosedBeforeTheListsArrive) {
    // Every listing fails here, so a late answer would come with reports to show.
    UseHost(ClosedPort());
    // Covers a form that is closed but alive and a form that is destroyed.
    for (const bool destroyed : {false, true}) {
        reports_.clear();
        form_ = std::make_unique<TRcptSetupForm>(Environment());
        form_->show();
        // Asserted pending, so the close happens before the listing finishes.
        ASSERT_TRUE(form_->ListsPending());
        form_->reject();
        if (destroyed)
            form_.reset();
        // Waits for the listing's work on the global pool, then delivers anything it posted. A
        // late answer must not produce a report in either case.
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(reports_.isEmpty()) << (destroyed ? "destroyed" : "closed");
    }
}

TEST(ErrInfo, ControlsAndCaptions) {
    EnsureWidgetsApplication();
    TerrInfo dialog;
    EXPECT_EQ(dialog.windowTitle(), "Error Information");
    const struct {
        const char *name;
        const char *caption;
    } labels[] = {
        {"errNumber", "Error Help Context:"},
        {"errDesc", "Error description:"},
        {"caRC", "Client Access return code:"},
        {"Label1", "Client Access Messages:"},
    };
    // Design captions, before anything is filled in.
    for (const auto &l : labels)
        EXPECT_EQ(Child<QLabel>(&dialog, l.name)->text(), l.caption) << l.name;
    EXPECT_EQ(Child<QListWidget>(&dialog, "caMessages")->count(), 0);
    const QPushButton *ok = Child<QPushButton>(&dialog, "okBtn");
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_TRUE(ok->isDefault());
}

TEST(ErrInfo, FilledFromTheErrorAndItsList) {
    EnsureWidgetsApplication();
    TerrInfo dialog;
    const auto messages = [&dialog] {
        const QListWidget *list = Child<QListWidget>(&dialog, "caMessages");
        QStringList lines;
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text();
        return lines;
    };
    // The caption is joined to its value with a single space for the description and two spaces
    // before the help context.
    dialog.setD4Info("The call of QSYS/QUSCRTUS failed: CPF9870 Object exists.", 0);
    EXPECT_EQ(Child<QLabel>(&dialog, "errNumber")->text(), "Error help context:  0");
    EXPECT_EQ(Child<QLabel>(&dialog, "errDesc")->text(),
              "Error description: The call of QSYS/QUSCRTUS failed: CPF9870 Object exists.");
    dialog.setD4Info("x", 1234);
    EXPECT_EQ(Child<QLabel>(&dialog, "errNumber")->text(), "Error help context:  1234");

    // An error list without messages: the return code alone.
    dialog.setCWBInfo(1281, {});
    // With an empty message list, the return code alone is set.
    EXPECT_EQ(Child<QLabel>(&dialog, "caRC")->text(), "Client Access return code:  1281");
    EXPECT_TRUE(messages().isEmpty());

    dialog.setCWBInfo(-5, {"CPF9870 Object exists.", "CPF3C1D Length not valid."});
    EXPECT_EQ(Child<QLabel>(&dialog, "caRC")->text(), "Client Access return code:  -5");
    EXPECT_EQ(messages(), QStringList({"CPF9870 Object exists.", "CPF3C1D Length not valid."}));

    // OK empties the list, so the next failure shows only its own messages.
    dialog.show();
    // A real click on OK accepts the dialog and empties the message list.
    QTest::mouseClick(Child<QPushButton>(&dialog, "okBtn"), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(messages().isEmpty());
    dialog.setCWBInfo(1281, {"CPF9801 Object not found."});
    EXPECT_EQ(messages(), QStringList({"CPF9801 Object not found."}));
}

TEST(ErrInfo, ShowHostErrorReport) {
    EnsureWidgetsApplication();
    const struct {
        bool errorList;
        QStringList kinds;
        QString returnCode;
        QStringList messages;
    } cases[] = {
        {true,
         {"TerrInfo", "QMessageBox"},
         "Client Access return code:  1281",
         {"CPF9870 Object exists.", "CPF0001 Second."}},
        // Without a list the return code keeps its design caption and no message box follows.
        {false, {"TerrInfo"}, "Client Access return code:", {}},
    };
    for (const auto &c : cases) {
        // Messages are given in both cases, so the second case shows that they are not displayed
        // without a list.
        HostErrorReport report;
        report.Text = "The call of QSYS/QUSCRTUS failed";
        report.HasErrorList = c.errorList;
        report.ReturnCode = 1281;
        report.Messages = {"CPF9870 Object exists.", "CPF0001 Second."};
        // A new answerer per case, created before the call that blocks in exec().
        ModalAnswerer answerer;
        gui::ShowHostErrorReport(nullptr, report);
        QStringList kinds;
        for (const auto &s : answerer.seen)
            kinds << s.Kind;
        EXPECT_EQ(kinds, c.kinds) << c.errorList;
        ASSERT_FALSE(answerer.seen.isEmpty());
        EXPECT_EQ(answerer.seen[0].Text, "Error description: The call of QSYS/QUSCRTUS failed");
        // Without a list the return-code caption keeps its design text and gains no number.
        EXPECT_EQ(answerer.seen[0].ReturnCode, c.returnCode);
        EXPECT_EQ(answerer.seen[0].Messages, c.messages);
        if (c.errorList) {
            // The last window seen is the message box, showing the report text without the prefix.
            EXPECT_EQ(answerer.seen.back().Text, report.Text);
        }
    }
}

}  // namespace
