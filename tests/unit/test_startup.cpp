// Start-up and close of the state object in one process, against a real settings file and a
// listener on a loopback port of its own.
#include "config/Settings.h"
#include "padbridge/core/MainForm.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <utime.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Each test gets its own sandbox with a "prog/" folder that acts as the executable folder, and a
// free port for the console listener. Tests write that port into [Connect] testerPort, so no two
// listeners in one run compete for a port.
class Startup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    // UseTestEnvironment goes first so that the program folder and every path the form derives
    // later lie inside the sandbox.
    void SetUp() override {
        UseTestEnvironment(dir);
        QDir().mkpath(Prog());
        port = FreePort();
    }
    QString Prog() const { return dir.path() + "prog/"; }
    // Make runs FormCreate only. Each test calls FormShow itself and checks the state after it, so
    // a test can still prepare files between the two calls.
    std::unique_ptr<TMainForm> Make() {
        TMainForm::Options o;
        o.exeDir = Prog();
        o.bindAddress = "127.0.0.1";
        auto f = std::make_unique<TMainForm>(ui, o);
        f->FormCreate();
        return f;
    }
    // The settings file sits beside the executable folder, and SettingsStore reads the same file
    // back to see what start-up or close wrote.
    void Ini(const QString &text) { WriteFileBytes(Prog() + "QLMARK.INI", text.toUtf8()); }

    TempDir dir;
    RecordingUi ui;
    int port = 0;
};

// Both the access and modification times are set back by whole days plus 60 seconds. For example,
// days = 11 gives now − 950400 − 60, so the file is clearly past an 11-day mark rather than on it.
void Age(const QString &path, int days) {
    utimbuf t{};
    t.actime = t.modtime = time(nullptr) - time_t(days) * 86400 - 60;
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &t), 0);
}

}  // namespace

TEST_F(Startup, ReadsSettingsAndSetsUpTheConsole) {
    // Section and key names appear in mixed case ([connect], TESTERPORT), and the expectations
    // show they are still found. IgnoreReceipt leaves one fewer choice in RadioGroup1, 8 against
    // the 9 of the default case.
    Ini(QString("[connect]\nTESTERPORT=%1\n[PadBridge]\nURL=pinpad.local\nPort=4000\nTermID=T77\n"
                "OutputDir=/srv/out/\nTestMode=1\n[Size]\nRatio=55\n[Transfer]\nIgnoreReceipt=$1\n"
                "Host=H\nDataLib=LIB9\nPWD=hjl\nUser=CLERK\n")
            .arg(port));
    auto form = Make();
    form->FormShow();
    EXPECT_EQ(form->HttpPort, port);
    EXPECT_TRUE(form->IdHTTPServer1().Active());
    EXPECT_EQ(form->EditURL, "pinpad.local");
    EXPECT_EQ(form->EditPort, "4000");
    EXPECT_EQ(form->EditTermID, "T77");
    EXPECT_EQ(form->OutputDir, "/srv/out/");
    EXPECT_EQ(form->Ratio, 55);
    // There are 81 sizing entries. Index 80 gives 100 at close, in the next test, so the list runs
    // from 20% to 100% in steps of one, and Ratio 55 selects the entry "55%".
    EXPECT_EQ(form->ComboBox1Items.size(), 81);
    EXPECT_EQ(form->ComboBox1Items[form->ComboBox1Index], "55%");
    EXPECT_EQ(form->DataLib, "LIB9");
    EXPECT_EQ(form->Edit1, "CLERK");
    EXPECT_EQ(form->Edit2, "abc");                // stored scrambled
    EXPECT_EQ(form->RadioGroup1Items.size(), 8);  // no receipt display
    EXPECT_TRUE(form->TestMode);
    EXPECT_TRUE(form->Button1Visible);
    EXPECT_TRUE(form->EditCardNbrVisible);
    EXPECT_FALSE(form->EditCardNbrMasked);
    EXPECT_TRUE(ui.Events().contains("status:serverlogin"));  // test mode traces operations
    // With no amount entered, the field starts in its fixed width: seven digits, a point and two
    // decimals.
    EXPECT_EQ(form->EditAmt(), "0000000.00");
    SettingsStore s(Prog() + "QLMARK.INI");
    // RestartCount is absent from the file written above, yet it is found afterwards as "10".
    // Start-up therefore writes the default into the file before FormClose runs.
    EXPECT_EQ(s.ReadString("Transfer", "RestartCount", "missing"), "10");
    form->FormClose();
    EXPECT_FALSE(form->IdHTTPServer1().Active());
}

// Only the port is given, so every other value shown is a default. Without TestMode the test
// button is hidden and the card number is masked.
TEST_F(Startup, DefaultsWithoutTestModeAndWritesBackAtClose) {
    Ini(QString("[Connect]\ntesterPort=%1\n[Transfer]\nRestartCount=4\n").arg(port));
    auto form = Make();
    form->FormShow();
    EXPECT_EQ(form->EditURL, "127.0.0.1");
    EXPECT_EQ(form->EditPort, "3858");
    EXPECT_EQ(form->Ratio, 30);
    EXPECT_EQ(form->OutputDir, "C:\\MerchantConnectMulti\\OUT\\");
    EXPECT_EQ(form->RestartCount, 4);
    EXPECT_EQ(form->RadioGroup1Items.size(), 9);
    EXPECT_FALSE(form->Button1Visible);
    EXPECT_TRUE(form->EditCardNbrMasked);
    EXPECT_FALSE(form->RadioGroup1Enabled);

    form->EditTermID = "NEW1";
    // Setting the index alone does not change Ratio; ComboBox1Change must run. The last entry
    // (100) is then written to [Size] Ratio at close.
    form->ComboBox1Index = 80;
    form->ComboBox1Change();
    form->FormClose();
    SettingsStore s(Prog() + "QLMARK.INI");
    EXPECT_EQ(s.ReadString("PadBridge", "TermID", {}), "NEW1");
    EXPECT_EQ(s.ReadString("PadBridge", "URL", {}), "127.0.0.1");
    EXPECT_EQ(s.ReadString("PadBridge", "Port", {}), "3858");
    EXPECT_EQ(s.ReadInteger("Size", "Ratio", 0), 100);
    EXPECT_EQ(s.ReadString("Transfer", "RestartCount", {}), "4");  // only 10 is written back
}

TEST_F(Startup, UnusableSettingsFileIsReportedAndNeverWritten) {
    // Creating a folder at the settings path makes the file impossible to open or create. The form
    // must report this, keep running, and leave the folder as it is at close.
    QDir().mkpath(Prog() + "QLMARK.INI");  // a folder where the file should be
    auto form = Make();
    form->FormShow();
    EXPECT_FALSE(form->SettingsAvailable);
    EXPECT_TRUE(ui.Events().contains("message:Unable to create or access the QLMARK.INI file"));
    form->FormClose();
    EXPECT_TRUE(QFileInfo(Prog() + "QLMARK.INI").isDir());
    QString log;
    // Every *.log file in the program folder is read, because the test does not fix the daily
    // log's name. The expected line ends with CRLF and follows a space after the line's prefix.
    for (const QString &f : QDir(Prog()).entryList({"*.log"}))
        log += ReadFileText(Prog() + f);
    EXPECT_TRUE(log.contains(" Unable to create or access the QLMARK.INI file\r\n"));
}

// A stored port of 0 becomes 80, and 80 is also written back to testerPort.
TEST_F(Startup, PortKeyHoldingZeroMeansEighty) {
    Ini("[Connect]\ntesterPort=0\n");
    auto form = Make();
    form->FormShow();  // binding 80 may or may not work here; the setting is what counts
    EXPECT_EQ(form->HttpPort, 80);
    EXPECT_EQ(SettingsStore(Prog() + "QLMARK.INI").ReadString("Connect", "testerPort", {}), "80");
    form->FormClose();
}

TEST_F(Startup, PurgesOldWorkingFilesAndLogs) {
    Ini(QString("[Connect]\ntesterPort=%1\n").arg(port));
    const QString temp = dir.path() + "drive/TEMP/";
    const QString out = dir.path() + "drive/MerchantConnectMulti/OUT/";
    QDir().mkpath(temp);
    QDir().mkpath(out);
    // The ages bracket the cut-offs. Working files in TEMP and bitmaps in OUT are kept at 9 days
    // and removed at 11, and logs are kept at 14 and removed at 16. Tender.xml stays even at 30
    // days.
    const struct {
        QString path;
        int days;
        bool kept;
    } files[] = {
        {temp + "A1.jpg", 11, false},        {temp + "A1.oly", 11, false},
        {temp + "A1.prn", 11, false},        {temp + "A2.jpg", 9, true},
        {temp + "Tender.xml", 30, true},     {out + "A1.BMP", 11, false},
        {out + "A2.bmp", 2, true},           {Prog() + "20200101.log", 16, false},
        {Prog() + "20200102.log", 14, true},
    };
    // Files are written and aged before the form is created, so start-up sees the old times.
    for (const auto &f : files) {
        WriteFileBytes(f.path, "x");
        Age(f.path, f.days);
    }
    auto form = Make();
    form->FormShow();
    for (const auto &f : files)
        EXPECT_EQ(QFile::exists(f.path), f.kept) << f.path.toStdString();
    form->FormClose();
}

TEST_F(Startup, ListenerThatCannotBindIsReportedAndStartUpStops) {
    Ini(QString("[Connect]\ntesterPort=%1\n[Transfer]\nMinimize=1\n").arg(port));
    // The first form holds the port. The second uses the same program folder and settings, so it
    // tries to bind the same port.
    auto holder = Make();
    holder->FormShow();
    ASSERT_TRUE(holder->IdHTTPServer1().Active());

    TMainForm::Options o;
    o.exeDir = Prog();
    o.bindAddress = "127.0.0.1";
    RecordingUi otherUi;
    TMainForm second(otherUi, o);
    second.FormCreate();
    second.FormShow();
    EXPECT_FALSE(second.IdHTTPServer1().Active());
    bool reported = false;
    for (const QString &e : otherUi.Events())
        reported |= e.startsWith("message:Cannot listen on 127.0.0.1:" + QString::number(port));
    EXPECT_TRUE(reported);
    EXPECT_FALSE(second.Timer1.isActive());  // the steps after the listener did not run
    EXPECT_TRUE(holder->Timer1.isActive());
    second.FormClose();
    holder->FormClose();
}

// RestartCount=1 makes a single ReceiptDisplay request enough to trigger a listener restart.
TEST_F(Startup, ListenerIsRestartedAfterTheCountedReceiptDisplays) {
    Ini(QString("[Connect]\ntesterPort=%1\n[PadBridge]\nPort=%2\n[Transfer]\nRestartCount=1\n")
            .arg(port)
            .arg(FreePort()));
    auto form = Make();
    form->FormShow();
    RequestParameters display;
    display.formEncoded = false;
    // The request is a raw SOAP envelope rather than form fields, so formEncoded is switched off.
    display.raw =
        "<SOAP-ENV:Envelope><SOAP-ENV:Body><W><ReceiptDisplay><Title>T</Title></ReceiptDisplay>"
        "</W></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    form->IdHTTPServer1CommandGet(display);
    // The count is already back to 0 after the one counted display, so it is reset when the
    // restart is scheduled.
    EXPECT_EQ(form->RequestCount, 0);
    // The restart runs from the event loop: listener off, 30 ms, on again at the same port.
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return form->Timer1.isActive();
    }));
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return !form->Timer1.isActive();
    }));
    EXPECT_TRUE(form->IdHTTPServer1().Active());
    // A raw loopback connect proves the restarted listener accepts connections on the same port,
    // not merely that it reports itself active.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
    form->FormClose();
}
