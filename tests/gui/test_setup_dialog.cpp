// PadBridge's setup dialog under the offscreen platform: its controls, the OK-button rule, the
// mode switch, what OK saves, and the host lists from the IBM i stand-in with their fallbacks.

#include "config/gui/SetupDialog.h"

#include "config/Password.h"
#include "config/Settings.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QThreadPool>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;
using gui::SetupEnvironment;
using gui::TSetupForm;

namespace {

// Returns a combo box's item texts in order, for whole-list comparisons.
QStringList Items(const QComboBox *box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// The caption as shown: the accelerator marks taken out.
QString Shown(QString caption) {
    // Takes the accelerator marks out, so a caption can be compared with plain text.
    return caption.remove(QLatin1Char('&'));
}

// A loopback port nobody listens on.
uint16_t ClosedPort() {
    // Binding to port 0 lets the kernel choose a free loopback port. getsockname reads that port
    // back, and the socket is closed before returning, so nothing listens there.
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

// Each test gets a fresh temporary directory and settings file. form_ holds the current dialog,
// and every Open replaces it.
class SetupDialog : public ::testing::Test {
protected:
    void SetUp() override { EnsureWidgetsApplication(); }

    // Keys go to the Transfer section unless another section is named.
    void Set(const char *key, const QString &value, const char *section = "Transfer") {
        settings_.WriteString(QLatin1String(section), QLatin1String(key), value);
    }
    QString Stored(const char *key, const char *section = "Transfer") const {
        // "(none)" tells a key that was never written apart from one written as empty.
        return settings_.ReadString(QLatin1String(section), QLatin1String(key),
                                    QStringLiteral("(none)"));
    }

    // The settings of a host the stand-in serves.
    void UseHost(const HostStandIn &host) {
        Set("Host", "127.0.0.1");
        Set("Systems", "AS400B");
        Set("User", "KESTRELO");
        Set("PWD", EncodePassword("SECRET1"));
        Set("DataLib", "CODATA1");
        Set("PortMapperPort", QString::number(host.PortMapperPort()));
    }

    // Shows a new dialog (which loads itself) and waits for its host lists.
    TSetupForm &Open() {
        // UserName "tester" decides the per-user port key, testerPort in the Connect section, that
        // the tests read and write.
        SetupEnvironment env;
        env.Settings = &settings_;
        env.UserName = "tester";
        // Printers reads printers_ each time it is called, but addresses_ is copied here, so a
        // test must change addresses_ before calling Open.
        env.Printers = [this] { return printers_; };
        env.LocalAddresses = addresses_;
        // Replacing form_ destroys the previous dialog, so widget pointers from before an Open
        // must not be kept.
        form_ = std::make_unique<TSetupForm>(env);
        form_->show();
        // The dialog starts its host listing as it loads, so a test begins only after the lists
        // settle.
        WaitForLists();
        return *form_;
    }
    void WaitForLists() {
        // An EXPECT rather than an ASSERT: a timeout records the failure, but the test goes on.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !form_->ListsPending(); }, 20000));
    }

    template <typename T>
    T *Get(const char *name) const {
        T *child = form_->findChild<T *>(QLatin1String(name));
        // Throwing instead of returning null makes a missing control fail the test with its name.
        // So EXPECT_NE(Get..., nullptr) can only fail through that exception.
        if (!child)
            throw std::runtime_error(std::string("the dialog has no ") + name);
        return child;
    }
    QComboBox *Box(const char *name) const { return Get<QComboBox>(name); }
    QLineEdit *Edit(const char *name) const { return Get<QLineEdit>(name); }
    QCheckBox *Check(const char *name) const { return Get<QCheckBox>(name); }
    QPushButton *Ok() const { return Get<QPushButton>("BitBtn1"); }
    QRadioButton *Radio(int index) const {
        // Radio indexes follow findChildren order, with Internet at 0 and Data Queues at 1 as
        // ControlsAndCaptions checks.
        return Get<QGroupBox>("RadioGroup1")->findChildren<QRadioButton *>().at(index);
    }
    // Only message boxes parented to the dialog are counted.
    QList<QMessageBox *> Messages() const { return form_->findChildren<QMessageBox *>(); }

    // The label that leads to `field`.
    QLabel *LabelOf(const QWidget *field) const {
        // Returns the first label whose buddy is field, or null if no label leads to it.
        for (QLabel *label : form_->findChildren<QLabel *>())
            if (label->buddy() == field)
                return label;
        return nullptr;
    }

    // Enough for OK: a system, a library and a user ID.
    void FillRequired() {
        Box("ComboBox1")->setEditText("SYS1");
        Box("ComboBox2")->setEditText("CODATA1");
        Edit("Edit1")->setText("kestrelo");
    }

    void LeaveSystemField(Qt::FocusReason reason = Qt::TabFocusReason) {
        // Sends a synthetic focus-out instead of moving focus, so the reason the dialog sees can
        // be chosen. PopupFocusReason stands for the drop-down opening.
        QFocusEvent out(QEvent::FocusOut, reason);
        QCoreApplication::sendEvent(Box("ComboBox1"), &out);
    }

    TempDir dir_;
    // Declared after dir_, so the temporary directory exists before the settings file in it is
    // opened.
    SettingsStore settings_{dir_.file("QLMARK.INI")};
    QStringList printers_ = {"Front", "Back"};
    std::function<QStringList()> addresses_ = [] { return QStringList{"192.168.1.20"}; };
    std::unique_ptr<TSetupForm> form_;
};

TEST_F(SetupDialog, ControlsAndCaptions) {
    Open();
    EXPECT_EQ(form_->windowTitle(), "Setup");

    const struct {
        const char *field;
        const char *caption;
    } labelled[] = {
        {"ComboBox1", "AS/400"},      {"ComboBox2", "Data Library"},
        {"Edit1", "User ID"},         {"Edit2", "Password"},
        {"Edit4", "iSeries Printer"}, {"ComboBox3", "Bind to IP Address"},
        {"Edit3", "Listen on Port"},  {"cbPrinters", "Receipt Printer"},
        {"EditAllowFrom", "Allow requests from"}, {"EditCAFile", "Host's CA file"},
    };
    // Collects, for each caption, the upper-cased letter after its first '&'.
    QStringList accelerators;
    const auto noteAccelerator = [&accelerators](const QString &caption) {
        const qsizetype at = caption.indexOf(QLatin1Char('&'));
        if (at >= 0)
            accelerators << caption.mid(at + 1, 1).toUpper();
    };
    for (const auto &c : labelled) {
        const QLabel *label = LabelOf(Get<QWidget>(c.field));
        ASSERT_NE(label, nullptr) << c.field;
        EXPECT_EQ(Shown(label->text()), c.caption) << c.field;
        noteAccelerator(label->text());
    }
    EXPECT_EQ(LabelOf(Box("cbPrinters"))->objectName(), "Label8");

    const struct {
        const char *name;
        const char *caption;
    } checks[] = {
        {"CheckBox3", "Accept debit cards"},
        {"CheckBox4", "Allow debit returns"},
        {"CheckBox2", "Minimize on startup"},
        {"CheckBox6", "Ignore receipt req"},
        {"CheckBox1", "Save Signature for receipt printer"},
        {"CheckBox5", "Close Batch at"},
        {"CheckBoxSecure", "Use TLS (secure FTP and host servers)"},
    };
    for (const auto &c : checks) {
        EXPECT_EQ(Shown(Check(c.name)->text()), c.caption) << c.name;
        noteAccelerator(Check(c.name)->text());
    }
    EXPECT_EQ(Get<QGroupBox>("RadioGroup1")->title(), "Connect Using");
    EXPECT_EQ(Shown(Radio(0)->text()), "Internet");
    EXPECT_EQ(Shown(Radio(1)->text()), "Data Queues");
    noteAccelerator(Radio(0)->text());
    noteAccelerator(Radio(1)->text());
    // In data-queue mode the address label leads to Edit5 under a new caption, and that caption's
    // key is counted as well.
    Radio(1)->click();
    noteAccelerator(LabelOf(Edit("Edit5"))->text());
    // Every caption has its own key, and no two share one.
    const qsizetype captions = qsizetype(std::size(labelled) + std::size(checks) + 3);
    EXPECT_EQ(accelerators.size(), captions);
    // If the count is unchanged after removing duplicates, no two captions share a key.
    accelerators.removeDuplicates();
    EXPECT_EQ(accelerators.size(), captions) << accelerators.join(' ').toStdString();

    EXPECT_NE(Get<QTimeEdit>("DateTimePicker1"), nullptr);
    EXPECT_EQ(Ok()->text(), "OK");
    EXPECT_TRUE(Ok()->isDefault());
    EXPECT_EQ(Get<QPushButton>("BitBtn2")->text(), "Cancel");

    Edit("Edit2")->setText("abc");
    // The password field echoes one mask character for each character typed.
    EXPECT_EQ(Edit("Edit2")->displayText(), "***");

    // Escape cancels, and closing disables the two boxes the loading enabled.
    EXPECT_TRUE(Check("CheckBox1")->isEnabled());
    // Escape rejects the dialog. Closing also disables the signature and minimize boxes, which
    // loading had enabled.
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_EQ(form_->result(), QDialog::Rejected);
    EXPECT_FALSE(form_->isVisible());
    EXPECT_FALSE(Check("CheckBox1")->isEnabled());
    EXPECT_FALSE(Check("CheckBox2")->isEnabled());
}

TEST_F(SetupDialog, LoadsTheSettings) {
    // An empty file: the defaults.
    Open();
    // With an empty settings file, the defaults are printer *ALL, port 80, Internet mode, and an
    // 23:59:59 batch time that stays disabled.
    EXPECT_EQ(Edit("Edit4")->text(), "*ALL");
    EXPECT_EQ(Edit("Edit3")->text(), "80");
    EXPECT_EQ(Edit("Edit5")->text(), "");
    EXPECT_TRUE(Radio(0)->isChecked());
    EXPECT_EQ(Get<QTimeEdit>("DateTimePicker1")->time(), QTime(23, 59, 59));
    EXPECT_FALSE(Get<QTimeEdit>("DateTimePicker1")->isEnabled());
    EXPECT_FALSE(Box("cbPrinters")->isEnabled());
    EXPECT_FALSE(Get<QLabel>("Label8")->isEnabled());
    EXPECT_TRUE(Check("CheckBox1")->isEnabled());
    EXPECT_TRUE(Check("CheckBox2")->isEnabled());
    EXPECT_EQ(form_->focusWidget(), Box("ComboBox1"));  // no system yet: that first

    // These keys go into the same file after the first dialog; the second Open reads them afresh.
    Set("Host", "SYS1");
    Set("DataLib", "CODATA1");
    Set("User", "kestrelo");
    Set("PWD", EncodePassword("s3cret"));
    Set("DebitCards", "0");
    Set("DebitReturns", "1");
    Set("RcptSig", "1");
    Set("PrintIndex", "1", "Receipt");
    Set("TransMode", "2");
    // Only the port under testerPort is used, because it matches UserName; otherPort is ignored.
    Set("testerPort", "8081", "Connect");
    Set("otherPort", "9999", "Connect");
    Set("AllowFrom", "10.1.2.0/24, ibmi", "Connect");
    Set("Secure", "1");
    Set("CAFile", "host-ca.pem");
    Set("CloseBatch", "1");
    Set("BatchTime", "06:30:00");
    Set("Minimize", "1");
    Open();
    EXPECT_EQ(Box("ComboBox1")->currentText(), "SYS1");
    EXPECT_EQ(Box("ComboBox2")->currentText(), "CODATA1");
    EXPECT_EQ(Edit("Edit1")->text(), "kestrelo");
    EXPECT_EQ(Edit("Edit2")->text(), "s3cret");
    EXPECT_EQ(Edit("Edit3")->text(), "8081");
    EXPECT_EQ(Edit("EditAllowFrom")->text(), "10.1.2.0/24, ibmi");
    EXPECT_TRUE(Check("CheckBoxSecure")->isChecked());
    EXPECT_EQ(Edit("EditCAFile")->text(), "host-ca.pem");  // as written, not made absolute
    EXPECT_TRUE(Edit("EditCAFile")->isEnabled());
    // DataQueue is unset, so the user ID is proposed in upper case.
    EXPECT_EQ(Edit("Edit5")->text(), "KESTRELO");  // the user ID proposed, upper-cased
    EXPECT_TRUE(Radio(1)->isChecked());            // any mode but 0 is data queues
    EXPECT_TRUE(Edit("Edit5")->isVisibleTo(form_.get()));
    EXPECT_FALSE(Check("CheckBox3")->isChecked());
    // Returns are unticked and disabled whenever debit cards are off, even though DebitReturns was
    // 1.
    EXPECT_FALSE(Check("CheckBox4")->isChecked());  // returns only with debit cards
    EXPECT_FALSE(Check("CheckBox4")->isEnabled());
    EXPECT_TRUE(Check("CheckBox2")->isChecked());
    EXPECT_EQ(Items(Box("cbPrinters")), QStringList({"Front", "Back"}));
    // PrintIndex 1 picks the second printer, Back, and the stored RcptSig enables the list.
    EXPECT_EQ(Box("cbPrinters")->currentIndex(), 1);
    EXPECT_TRUE(Box("cbPrinters")->isEnabled());
    EXPECT_EQ(Get<QTimeEdit>("DateTimePicker1")->time(), QTime(6, 30));
    EXPECT_TRUE(Get<QTimeEdit>("DateTimePicker1")->isEnabled());
    EXPECT_EQ(form_->focusWidget(), Edit("Edit2"));  // a known system: the password next
    EXPECT_TRUE(Ok()->isEnabled());
}

TEST_F(SetupDialog, OkButtonRule) {
    const struct {
        const char *system;
        const char *library;
        const char *user;
        bool receipts;
        int printer;
        bool enabled;
    } cases[] = {
        {"SYS1", "CODATA1", "kestrelo", false, -1, true},
        {"", "CODATA1", "kestrelo", false, -1, false},
        {"SYS1", "", "kestrelo", false, -1, false},
        {"SYS1", "CODATA1", "", false, -1, false},
        {"SYS1", "CODATA1", "kestrelo", true, -1, false},
        {"SYS1", "CODATA1", "kestrelo", true, 1, true},
    };
    // Each case opens a fresh dialog, so nothing carries over from the case before.
    for (const auto &c : cases) {
        Open();
        Box("ComboBox1")->setEditText(c.system);
        Box("ComboBox2")->setEditText(c.library);
        Edit("Edit1")->setText(c.user);
        if (c.receipts)
            Check("CheckBox1")->click();
        // Index -1 leaves no printer chosen. With signatures on, that alone keeps OK disabled.
        Box("cbPrinters")->setCurrentIndex(c.printer);
        EXPECT_EQ(Ok()->isEnabled(), c.enabled)
            << "'" << c.system << "' '" << c.library << "' '" << c.user << "' " << c.receipts;
    }

    // Switching signatures on asks for a printer afresh; off again, none is needed.
    Open();
    FillRequired();
    // Turning signatures on clears any chosen printer, so OK waits for a new pick. Turning them
    // off clears it again and drops the requirement.
    Check("CheckBox1")->click();
    EXPECT_TRUE(Box("cbPrinters")->isEnabled());
    EXPECT_EQ(Items(Box("cbPrinters")), QStringList({"Front", "Back"}));
    EXPECT_EQ(Box("cbPrinters")->currentIndex(), -1);
    EXPECT_FALSE(Ok()->isEnabled());
    Box("cbPrinters")->setCurrentIndex(0);
    EXPECT_TRUE(Ok()->isEnabled());
    Check("CheckBox1")->click();
    EXPECT_FALSE(Box("cbPrinters")->isEnabled());
    EXPECT_EQ(Box("cbPrinters")->currentIndex(), -1);
    EXPECT_TRUE(Ok()->isEnabled());
}

TEST_F(SetupDialog, ModeSwitch) {
    Open();
    QWidget *form = form_.get();
    QLabel *address = LabelOf(Box("ComboBox3"));
    ASSERT_NE(address, nullptr);
    QWidget *port = LabelOf(Edit("Edit3"));
    ASSERT_NE(port, nullptr);
    // One mode shows the bind address, port and allow-list, and the other shows only the queue
    // name. The shared label switches its caption and its buddy.
    const auto showsInternet = [&](bool internet) {
        EXPECT_EQ(Shown(address->text()), internet ? "Bind to IP Address" : "Data Queue Name");
        EXPECT_EQ(address->buddy(),
                  internet ? static_cast<QWidget *>(Box("ComboBox3")) : Edit("Edit5"));
        for (QWidget *w : {static_cast<QWidget *>(Box("ComboBox3")),
                           static_cast<QWidget *>(Edit("Edit3")), port,
                           static_cast<QWidget *>(Edit("EditAllowFrom"))}) {
            EXPECT_EQ(w->isVisibleTo(form), internet) << w->objectName().toStdString();
            EXPECT_EQ(w->isEnabled(), internet) << w->objectName().toStdString();
        }
        EXPECT_EQ(Edit("Edit5")->isVisibleTo(form), !internet);
        EXPECT_EQ(Edit("Edit5")->isEnabled(), !internet);
    };
    showsInternet(true);
    Radio(1)->click();
    showsInternet(false);
    // In ComboBox3's place.
    form->layout()->activate();
    EXPECT_EQ(Edit("Edit5")->geometry().topLeft(), Box("ComboBox3")->geometry().topLeft());
    Radio(0)->click();
    showsInternet(true);
}

TEST_F(SetupDialog, SavesWhatTheOperatorChose) {
    // Preset values that the choices below must override or, where a switch is off, leave alone.
    Set("DebitCards", "1");
    Set("DebitReturns", "1");
    Set("BatchTime", "22:00:00");
    Set("PrintIndex", "5", "Receipt");
    Open();
    FillRequired();
    Edit("Edit2")->setText("abc");
    Edit("Edit3")->setText("8080x");
    Edit("EditAllowFrom")->setText(" 10.1.2.7, ibmi ");
    ASSERT_FALSE(Edit("EditCAFile")->isEnabled());  // until TLS is chosen
    Check("CheckBoxSecure")->click();
    Edit("EditCAFile")->setText(" /etc/kestrelon/host-ca.pem ");
    Radio(1)->click();
    Edit("Edit5")->setText("padq");
    // With debit cards off, returns stay ticked on screen but are saved as 0.
    Check("CheckBox3")->click();  // debit off: returns stay ticked but no longer count
    ASSERT_TRUE(Check("CheckBox4")->isChecked());
    Check("CheckBox2")->click();
    Get<QTimeEdit>("DateTimePicker1")->setTime(QTime(21, 0));
    // Enter takes the default button.
    QTest::keyClick(Edit("Edit1"), Qt::Key_Return);
    ASSERT_EQ(form_->result(), QDialog::Accepted);

    // PWD is saved in encoded form, not as typed. BatchTime keeps 22:00:00 because the batch close
    // is off, so the 21:00 typed is dropped. TransMode 1 means data queues. The queue name is
    // stored upper-cased.
    const std::map<std::string, QString> expected = {
        {"Host", "SYS1"},       {"DataLib", "CODATA1"},    {"User", "kestrelo"},
        {"PWD", "hjl"},         {"Printer", "*ALL"},       {"RcptSig", "0"},
        {"Minimize", "1"},      {"DebitCards", "0"},       {"DebitReturns", "0"},
        {"TransMode", "1"},     {"DataQueue", "PADQ"},     {"CloseBatch", "0"},
        {"IgnoreReceipt", "0"}, {"BatchTime", "22:00:00"}, {"Secure", "1"},
        {"CAFile", "/etc/kestrelon/host-ca.pem"},
    };
    for (const auto &[key, value] : expected)
        EXPECT_EQ(Stored(key.c_str()), value) << key;
    // "8080x" is saved as its leading number, under the tester key.
    EXPECT_EQ(Stored("testerPort", "Connect"), "8080");
    // The allow-list is trimmed of outer spaces only; the inner spacing stays.
    EXPECT_EQ(Stored("AllowFrom", "Connect"), "10.1.2.7, ibmi");
    EXPECT_EQ(Stored("PrintIndex", "Receipt"), "5");  // left alone while signatures are off
    EXPECT_EQ(Stored("PrintDevice", "Receipt"), "(none)");
    // The queues opened next use the name as typed.
    EXPECT_EQ(form_->Choice().DataQueue, "padq");
    EXPECT_EQ(form_->Choice().BindAddress, "");

    // Signatures and the batch close on: their keys are written too.
    Open();
    FillRequired();
    Check("CheckBox1")->click();
    Box("cbPrinters")->setCurrentIndex(1);
    Check("CheckBox5")->click();
    // With the batch close ticked, the time is saved, seconds included.
    Get<QTimeEdit>("DateTimePicker1")->setTime(QTime(21, 5, 30));
    Ok()->click();
    ASSERT_EQ(form_->result(), QDialog::Accepted);
    EXPECT_EQ(Stored("RcptSig"), "1");
    EXPECT_EQ(Stored("PrintIndex", "Receipt"), "1");
    EXPECT_EQ(Stored("PrintDevice", "Receipt"), "Back");
    EXPECT_EQ(Stored("CloseBatch"), "1");
    EXPECT_EQ(Stored("BatchTime"), "21:05:30");
    EXPECT_EQ(Stored("TransMode"), "1");  // as loaded
    EXPECT_EQ(Stored("DataQueue"), "PADQ");
}

TEST_F(SetupDialog, PortIsTheLeadingNumber) {
    const struct {
        const char *typed;
        const char *stored;
    } cases[] = {
        {"8080x", "8080"}, {"x", "0"},   {"443", "443"},
        {"", "0"},         {" 81", "0"}, {"99999999999", "2147483647"},
    };
    for (const auto &c : cases) {
        Open();
        FillRequired();
        Edit("Edit3")->setText(c.typed);
        Ok()->click();
        EXPECT_EQ(Stored("testerPort", "Connect"), c.stored) << c.typed;
    }
}

TEST_F(SetupDialog, AddressList) {
    const struct {
        std::function<QStringList()> addresses;
        QStringList items;
    } cases[] = {
        {[] {
             return QStringList{"192.168.1.20", "10.0.0.5", "9.1.1.1", "127.0.0.1", "0.0.0.0"};
         },
         {"", "0.0.0.0", "10.0.0.5", "127.0.0.1", "192.168.1.20", "9.1.1.1"}},
        {[]() -> QStringList { throw std::runtime_error("no network"); }, {"", "0.0.0.0"}},
    };
    for (const auto &c : cases) {
        addresses_ = c.addresses;
        Open();
        EXPECT_EQ(Items(Box("ComboBox3")), c.items);
        // The empty first entry means no bind address, and index 1 binds to 0.0.0.0.
        EXPECT_EQ(Box("ComboBox3")->currentIndex(), 0);
        EXPECT_EQ(form_->Choice().BindAddress, "");
        Box("ComboBox3")->setCurrentIndex(1);
        EXPECT_EQ(form_->Choice().BindAddress, "0.0.0.0");
    }
}

TEST_F(SetupDialog, ListsFromTheHost) {
    HostStandIn host;
    UseHost(host);
    Open();
    // The system list holds the stored host followed by the system the host reports. The library
    // list holds the libraries it reports, with the stored one chosen.
    EXPECT_EQ(Items(Box("ComboBox1")), QStringList({"127.0.0.1", "AS400B"}));
    EXPECT_EQ(Box("ComboBox1")->currentIndex(), 0);
    EXPECT_EQ(Items(Box("ComboBox2")), QStringList({"CODATA1", "COMDATA"}));
    EXPECT_EQ(Box("ComboBox2")->currentIndex(), 0);
    EXPECT_TRUE(Ok()->isEnabled());
    EXPECT_TRUE(Messages().isEmpty());

    // The drop-down opening does not leave the field.
    LeaveSystemField(Qt::PopupFocusReason);
    EXPECT_FALSE(form_->ListsPending());
    EXPECT_EQ(Box("ComboBox2")->count(), 2);

    // Another system: the library list is rebuilt with nothing chosen.
    Box("ComboBox1")->setEditText("localhost");
    LeaveSystemField();
    EXPECT_EQ(Box("ComboBox2")->count(), 0);
    EXPECT_FALSE(Ok()->isEnabled());
    EXPECT_TRUE(form_->ListsPending());
    WaitForLists();
    EXPECT_EQ(Items(Box("ComboBox2")), QStringList({"CODATA1", "COMDATA"}));
    EXPECT_EQ(Box("ComboBox2")->currentText(), "");
    EXPECT_EQ(Box("ComboBox1")->currentText(), "localhost");
    EXPECT_FALSE(Ok()->isEnabled());
    Box("ComboBox2")->setCurrentIndex(1);
    ASSERT_TRUE(Ok()->isEnabled());
    Ok()->click();
    EXPECT_EQ(Stored("Host"), "localhost");
    EXPECT_EQ(Stored("DataLib"), "COMDATA");
    EXPECT_TRUE(Messages().isEmpty());
}

TEST_F(SetupDialog, FallsBackWhenTheHostCannotBeAsked) {
    HostStandIn host;
    host.SetFault("refuse-signon", true);
    const struct {
        const char *what;
        uint16_t portMapper;
    } cases[] = {
        {"nothing listening", ClosedPort()},
        {"sign-on refused", host.PortMapperPort()},
    };
    for (const auto &c : cases) {
        UseHost(host);
        Set("PortMapperPort", QString::number(c.portMapper));
        Open();
        // When the host cannot be asked, each list holds only the stored value, chosen, and no
        // message box appears.
        EXPECT_EQ(Items(Box("ComboBox1")), QStringList({"127.0.0.1"})) << c.what;
        EXPECT_EQ(Box("ComboBox1")->currentText(), "127.0.0.1") << c.what;
        EXPECT_EQ(Items(Box("ComboBox2")), QStringList({"CODATA1"})) << c.what;
        EXPECT_EQ(Box("ComboBox2")->currentText(), "CODATA1") << c.what;
        EXPECT_TRUE(Messages().isEmpty()) << c.what;
        EXPECT_TRUE(Ok()->isEnabled()) << c.what;

        // Plain text entry from here: a new system asks the host no more.
        Box("ComboBox1")->setEditText("localhost");
        LeaveSystemField();
        EXPECT_FALSE(form_->ListsPending()) << c.what;
        EXPECT_EQ(Box("ComboBox2")->count(), 0) << c.what;
        Box("ComboBox2")->setEditText("MYDATA1");
        EXPECT_TRUE(Ok()->isEnabled()) << c.what;
    }
}

TEST_F(SetupDialog, ListingErrorsAreShown) {
    HostStandIn host;
    UseHost(host);
    Open();
    ASSERT_EQ(Box("ComboBox2")->count(), 2);

    // The host goes away after the loading: the listing for a new system fails and says so.
    host.SetFault("refuse-connections", true);
    Box("ComboBox1")->setEditText("localhost");
    LeaveSystemField();
    WaitForLists();
    EXPECT_EQ(Box("ComboBox2")->count(), 0);
    EXPECT_FALSE(Ok()->isEnabled());
    const QList<QMessageBox *> shown = Messages();
    // Exactly one box, parented to the dialog, is visible with some text. The test keeps editing
    // while it is shown, so the box does not block here.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0]->isVisible());
    EXPECT_FALSE(shown[0]->text().isEmpty());
    // The dialog is still in charge, and still works.
    Box("ComboBox2")->setEditText("CODATA1");
    EXPECT_TRUE(Ok()->isEnabled());
}

TEST_F(SetupDialog, ClosedBeforeTheListsArrive) {
    HostStandIn host;
    UseHost(host);
    SetupEnvironment env;
    env.Settings = &settings_;
    env.UserName = "tester";
    // Three dialogs are destroyed with their listing still pending, the second after being
    // rejected first.
    for (int i = 0; i < 3; ++i) {
        auto form = std::make_unique<TSetupForm>(env);
        form->show();
        ASSERT_TRUE(form->ListsPending());
        if (i == 1)
            form->reject();
        form.reset();
        QCoreApplication::processEvents();
    }
    // The abandoned listings finish on their own, and their answers find nobody.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace
