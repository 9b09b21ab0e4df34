// The console's operations and the start-up contact with the payment server, on a state
// object in this process talking to the pin pad simulator.
#include "config/Settings.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/Records.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Each test gets a temporary folder as its environment, a recording UI, and, when it starts them,
// a pin pad simulator and a state object; TearDown closes the form before it stops the simulator.
class Console : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void SetUp() override { UseTestEnvironment(dir); }
    void TearDown() override {
        if (form)
            form->FormClose();
        if (simulator)
            simulator->Stop();
    }

    // Port is set to 0 and the port in use is read back through Port(); the simulator records the
    // bytes it receives in received.bin in the test folder, which the received tail reads.
    void StartSimulator(sim::SimulatorConfig config = {}) {
        config.port = 0;
        config.outputDir = dir.path().toStdString();
        config.recordFile = (dir.path() + "received.bin").toStdString();
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
    }
    // Starts the state object; its payment server is the simulator when one runs, else a
    // port nobody listens on.
    void StartForm(const QString &extra = {}) {
        // Without a simulator a free port is written as Port, so the start-up status request finds
        // no server.
        const int port = simulator ? simulator->Port() : FreePort();
        // testerPort gets its own free port, and TermID=T1 matches the terminal the expected
        // requests are built with.
        WriteFileBytes(dir.file("QLMARK.INI"),
                       QString("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=T1\nPort=%2\n%3")
                           .arg(FreePort())
                           .arg(port)
                           .arg(extra)
                           .toUtf8());
        TMainForm::Options o;
        o.exeDir = dir.path();
        o.bindAddress = "127.0.0.1";
        form = std::make_unique<TMainForm>(ui, o);
        form->FormCreate();
        form->FormShow();
    }
    // Returns only the bytes recorded since the previous call; tests call it once to drop the
    // start-up status request before the step they check.
    QByteArray Received() { return received.Fresh(); }
    QString Log() const {
        QString all;
        for (const QString &f : QDir(dir.path()).entryList({"*.log"}))
            all += ReadFileText(dir.path() + f);
        return all;
    }

    TempDir dir;
    RecordingUi ui;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<TMainForm> form;
    FileTail received{dir.path() + "received.bin"};
};

}  // namespace

TEST_F(Console, StartUpChecksThePaymentServer) {
    StartSimulator();
    StartForm();
    // The simulator answers with READY and the terminal; ListBox1 holds the answer's lines, the
    // first one empty, and the request is logged after the stamp and a space.
    EXPECT_EQ(Received(), SetStatusrequest("T1") + "\r\n");
    EXPECT_EQ(form->ListBox1, QStringList({"", "DSP:READY", "TRM:T1"}));
    EXPECT_TRUE(Log().contains(" " + QString::fromLatin1(SetStatusrequest("T1")) + "\r\n"));
}

TEST_F(Console, StartUpWithoutPaymentServerIsReportedAndGoesOn) {
    StartForm();
    // Without a server, start-up reports it in a message and in the log, and the HTTP intake still
    // starts.
    EXPECT_TRUE(ui.Events().contains("message:Tender Retail server needs to be started"));
    EXPECT_TRUE(Log().contains(" Tender Retail server needs to be started\r\n"));
    EXPECT_TRUE(form->IdHTTPServer1().Active());
}

TEST_F(Console, LeavingAChangedPortChecksTheServerThere) {
    StartForm();  // the configured port has nobody
    StartSimulator();
    Received();
    form->EditPortEnter();
    // Entering and leaving the field without a change sends nothing.
    form->EditPortExit();  // no change: nothing sent
    EXPECT_TRUE(Received().isEmpty());

    form->EditPortEnter();
    form->EditPort = QString::number(simulator->Port());
    form->EditPortChange();
    form->EditPortExit();
    // After the change, leaving the field sends a status request to the new port and clears
    // PortEdited.
    EXPECT_EQ(Received(), SetStatusrequest("T1") + "\r\n");
    EXPECT_FALSE(form->PortEdited);

    // A server that is not there leaves the edit pending, so the next exit tries again.
    form->EditPortEnter();
    form->EditPort = QString::number(FreePort());
    form->EditPortChange();
    // Nothing listens on a free port, so leaving the field throws and PortEdited stays set for the
    // next try.
    EXPECT_THROW(form->EditPortExit(), std::runtime_error);
    EXPECT_TRUE(form->PortEdited);
}

TEST_F(Console, TestModeSampleDisplayAndZeroAmount) {
    StartSimulator();
    StartForm("TestMode=1\n");
    Received();
    form->SetRadioGroup1Index(8);
    const QByteArray sent = Received();
    ASSERT_EQ(sent.size(), 492);
    EXPECT_EQ(sent.mid(4, 1), "1");
    EXPECT_EQ(sent.mid(29, 25), "Test Mode Receipt Display");
    EXPECT_EQ(sent.mid(81, 16), "Status = Testing");
    EXPECT_EQ(sent.mid(121, 41), "1this is my total line 1" + QByteArray(17, ' '));
    EXPECT_EQ(sent.mid(121 + 41 * 2, 41), "3this is my total line 3" + QByteArray(17, ' '));
    EXPECT_EQ(sent.mid(121 + 41 * 8, 41), "0this is my line 9" + QByteArray(23, ' '));
    EXPECT_TRUE(ui.Events().contains("status:SetReceiptDspRequest"));  // test mode traces

    // A swipe with no amount asks for one and sends nothing; the card fields are emptied.
    form->EditCardNbr = "4111";
    // Index 1 is the swipe; with no amount it stops at the Amount is ZERO message, empties the
    // card field and leaves it visible, with Button1 enabled.
    form->SetRadioGroup1Index(1);
    EXPECT_TRUE(ui.Events().contains("message:Amount is ZERO"));
    EXPECT_TRUE(Received().isEmpty());
    EXPECT_TRUE(form->EditCardNbr.isEmpty());
    EXPECT_TRUE(form->EditCardNbrVisible);
    EXPECT_TRUE(form->Button1Enabled);

    // "Signature" keeps a typed card number.
    form->EditCardNbr = "4111";
    // Index 3 sends the signature request at once and hides the card field, keeping its text.
    form->SetRadioGroup1Index(3);
    EXPECT_EQ(form->EditCardNbr, "4111");
    EXPECT_FALSE(form->EditCardNbrVisible);
    EXPECT_EQ(Received(), SetSignrequest("T1") + "\r\n");
    EXPECT_TRUE(ui.Events().contains("status:Sign pinpad"));
}

TEST_F(Console, ConsoleSaleWithTypedCardIsLoggedMasked) {
    StartSimulator();
    StartForm("TestMode=1\n");
    Received();
    form->SetEditAmt("12.00");
    form->EditCardNbr = "4111111111111111";
    form->EditExpire = "1229";
    ASSERT_EQ(form->RadioGroup1Index(), 0);  // "Basic request", run by the button only
    form->Button1Click();
    const QByteArray sent = Received();
    // The 460-byte record carries the typed card number at offset 3 and a blank amount, while the
    // log shows the request with every card digit but the last four starred.
    ASSERT_EQ(sent.size(), 460);
    EXPECT_EQ(sent.mid(3, 16), "4111111111111111");  // the card goes to the pin pad as typed
    EXPECT_EQ(sent.mid(47, 10), "      0.00");       // "Basic request" sends no amount
    const QString log = Log();
    EXPECT_TRUE(log.contains("Tender Request 008************1111"));
    EXPECT_FALSE(log.contains("4111111111111111"));
    // The answer's CRN line shows in ListBox1 masked as ReadAnswer masks it, with its leading
    // space.
    EXPECT_TRUE(form->ListBox1.contains(" CRN:*"));
}

TEST_F(Console, BrokenAnswerIsShownAndKeepsWhatArrived) {
    sim::SimulatorConfig config;
    // closeMid makes the simulator close the connection partway through its answer; the form keeps
    // the lines that arrived and shows a Connection closed message.
    config.closeMid = true;
    StartSimulator(config);
    StartForm();
    EXPECT_EQ(form->ListBox1, QStringList({"", "DSP:READY"}));
    bool shown = false;
    for (const QString &e : ui.Events())
        shown |= e.startsWith("message:Connection closed");
    EXPECT_TRUE(shown);
}

TEST_F(Console, BatchCloseSendsItsRecord) {
    StartSimulator();
    StartForm("[Transfer]\nCloseBatch=1\n");
    Received();
    // Firing the batch timer by hand sends the close batch request, puts the simulator's answer in
    // ListBox1 and stores the attempt time as BatchDateTime.
    form->Timer2Timer();
    EXPECT_EQ(Received(), SetCloseBatchrequest("T1") + "\r\n");
    EXPECT_EQ(form->ListBox1.value(1), "DSP:BATCH CLOSED");
    EXPECT_FALSE(SettingsStore(dir.file("QLMARK.INI"))
                     .ReadString("Transfer", "BatchDateTime", {})
                     .isEmpty());
}
