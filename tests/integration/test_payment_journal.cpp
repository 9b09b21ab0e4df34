// No double charge, no lost answer: the real padbridge with its journal against the pin pad
// simulator, a host that hangs up and sends again, and a padbridge killed mid-payment.
#include "padbridge/core/PaymentJournal.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/ProgramRun.h"
#include "tests/fixtures/Wire.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace kestrelon {
namespace {

using test::FileTail;
using test::PadBridgeSandbox;
using test::TempDir;
using test::WaitFor;

// The same envelope as the flow tests, without the encoding declaration.
std::string Envelope(const std::string &content) {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap."
           "org/soap/envelope/\"><SOAP-ENV:Body><KSTREQUEST>" +
           content + "</KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Only the amount, sequence and function vary; invoice 4567 of batch 12 with transaction code S is
// what the journal keys on, together with the terminal.
std::string BankCard(const std::string &amount, const std::string &sequence = "1",
                     const std::string &function = {}) {
    return Envelope("<BankCardRequest>" +
                    (function.empty() ? "" : "<Function>" + function + "</Function>") +
                    "<TerminalID>T1</TerminalID><SignatureID>A1</SignatureID><Invoice><Batch>12"
                    "</Batch><InvoiceNumber>4567</InvoiceNumber><Amount>" +
                    amount + "</Amount><Sequence>" + sequence +
                    "</Sequence><TransactionCode>S</TransactionCode></Invoice></BankCardRequest>");
}

class Journal : public ::testing::Test {
protected:
    void TearDown() override {
        // padbridge goes first, so it is not left talking to a stopped simulator.
        pb.reset();
        if (simulator)
            simulator->Stop();
    }

    void StartSimulator(sim::SimulatorConfig config = {}) {
        // A new simulator gets a new port but writes to the same record file and output folder.
        if (simulator)
            simulator->Stop();
        config.port = 0;
        config.outputDir = out.path().toStdString();
        config.recordFile = (work.path() + "received.bin").toStdString();
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
    }

    // A padbridge on the running simulator, a fresh one or the one of the last Boot again.
    void Boot(const QString &more = {}) {
        // The extra text follows OutputDir inside [PadBridge], unless it opens its own section.
        const QString settings = QString("[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n%3")
                                     .arg(simulator->Port())
                                     .arg(out.path(), more);
        if (!pb) {
            pb = std::make_unique<PadBridgeSandbox>(PADBRIDGE_EXE, settings);
        } else {
            // Restarted in its own folder, journal and all, pointed at today's simulator.
            QString ini = test::ReadFileText(pb->SettingsPath());
            ini.replace(QRegularExpression("(?m)^Port=\\d+"), QString("Port=%1").arg(simulator->Port()));
            test::WriteFileBytes(pb->SettingsPath(), ini.toUtf8());
        }
        ASSERT_TRUE(pb->Start()) << test::ReadFileText(pb->StderrPath()).toStdString();
        // The start-up status record is consumed here so that RecordsReceived counts only records
        // caused by requests.
        ASSERT_TRUE(WaitFor([&] { return received.Fresh().contains("XO1"); }));
    }

    std::string Post(const std::string &body) {
        httplib::Client cli("127.0.0.1", pb->Port());
        cli.set_read_timeout(30);
        auto res = cli.Post("/", body, "text/xml");
        EXPECT_TRUE(res);
        // An empty string when no response came back at all.
        return res ? res->body : std::string();
    }

    // Bank card records (sales and voids) the simulator received since the last call.
    int RecordsReceived(const char *code = "00") {
        // Consumes the fresh bytes, so each call counts only what arrived since the previous call.
        const QByteArray fresh = received.Fresh();
        int n = 0;
        // Counts lines that start with the code: "00" for sales, "R0" for voids, "23" for gift
        // activations.
        for (const QByteArray &line : fresh.split('\n'))
            if (line.startsWith(code))
                ++n;
        return n;
    }

    test::ProgramRun Run(const QStringList &arguments) {
        // Runs padbridge's own executable with the sandbox's program and drive folders, for its
        // command-line modes.
        return test::RunProgram(pb->ExePath(), arguments, pb->ProgDir(), pb->DriveDir());
    }

    TempDir work;
    TempDir out;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<PadBridgeSandbox> pb;
    FileTail received{work.path() + "received.bin"};
};

TEST_F(Journal, AHostThatHungUpIsAnsweredFromTheJournalAndChargedOnce) {
    sim::SimulatorConfig slow;
    slow.delayMs = 30;  // the host's time-out comes first
    StartSimulator(slow);
    Boot();
    {
        // A raw socket, so the connection can be closed after the request while padbridge is still
        // waiting on the pin pad.
        const int fd = test::ConnectFrom("127.0.0.1", "127.0.0.1", pb->Port());
        ASSERT_GE(fd, 0);
        const std::string body = BankCard("25.00");
        const std::string request = "POST / HTTP/1.1\r\nHost: lane\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        // MSG_NOSIGNAL keeps a dropped connection from raising SIGPIPE in the test.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        ASSERT_TRUE(WaitFor([&] { return RecordsReceived() == 1; }));
        ::close(fd);  // gone before the answer
    }
    // Waits until the answer to the abandoned request has been produced.
    ASSERT_TRUE(WaitFor([&] { return pb->LogText().contains("BankCardReturnData"); }));

    const std::string again = Post(BankCard("25.00"));
    EXPECT_NE(again.find("<DSP>APPROVED</DSP>"), std::string::npos) << again;
    EXPECT_EQ(RecordsReceived(), 0) << "the resend reached the pin pad";
    EXPECT_TRUE(pb->LogText().contains("answered from the journal: same as the approved request of"));
    PaymentJournal journal(pb->ProgDir() + "payments.db");
    const std::vector<JournalEntry> entries = journal.Recent(10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, "approved");
    // The resend gets the journal's stored reply, byte for byte.
    EXPECT_EQ(QString::fromStdString(again), entries[0].reply) << "not the reply of the first";
}

TEST_F(Journal, WhatIsNoRetryOfAnApprovalGoesToThePinPad) {
    StartSimulator();
    Boot();
    // A decline sent again is a new attempt (cents of 99 are declined).
    EXPECT_NE(Post(BankCard("10.99")).find("DECLINED"), std::string::npos);
    // The second decline is a new attempt, so two records arrive.
    Post(BankCard("10.99"));
    EXPECT_EQ(RecordsReceived(), 2);
    // A second tender of the same invoice has its own sequence number.
    Post(BankCard("25.00", "1"));
    Post(BankCard("25.00", "2"));
    // Sequences 1 and 2 are distinct tenders, and both reach the pin pad.
    EXPECT_EQ(RecordsReceived(), 2);
    Post(BankCard("25.00", "2"));
    // Repeating sequence 2 after its approval is answered from the journal.
    EXPECT_EQ(RecordsReceived(), 0);

    // Activations name no card (it is swiped at the pin pad): two for the same amount are two.
    const std::string activate =
        Envelope("<GiftCardRequest><Function>Activate</Function><Amount>50.00</Amount>"
                 "<TerminalID>T1</TerminalID></GiftCardRequest>");
    Post(activate);
    Post(activate);
    EXPECT_EQ(RecordsReceived("23"), 2);

    // With replay off, every request is carried out.
    pb->Terminate();
    // Replaced by a fresh padbridge whose settings add the [Safety] section.
    pb.reset();
    Boot("[Safety]\nReplayWindow=0\n");
    Post(BankCard("25.00"));
    Post(BankCard("25.00"));
    EXPECT_EQ(RecordsReceived(), 2);
}

TEST_F(Journal, APaymentCutOffByAKillIsInDoubtUntilResolved) {
    sim::SimulatorConfig holding;
    holding.holdCode = "00";  // sales are read and never answered
    StartSimulator(holding);
    Boot();
    // The request runs on its own thread because it blocks on a sale the simulator never answers.
    std::thread host([&] {
        httplib::Client cli("127.0.0.1", pb->Port());
        cli.set_read_timeout(20);
        cli.Post("/", BankCard("25.00"), "text/xml");
    });
    const bool sent = WaitFor([&] { return RecordsReceived() == 1; });
    ::kill(pb->Pid(), SIGKILL);
    host.join();
    // Checked only after join, since a fatal assertion would otherwise leave a joinable thread to
    // be destroyed, and that terminates the program.
    ASSERT_TRUE(sent);
    // Reaps the killed process before it is started again in the same folder.
    pb->Terminate();

    StartSimulator();
    // The restart keeps the journal, so the unfinished payment is found on start-up.
    Boot();
    EXPECT_TRUE(pb->LogText().contains("Payment in doubt: BankCard of invoice 4567 for 25.00"));
    const test::ProgramRun doubt = Run({"--in-doubt"});
    // --in-doubt exits with 1 while any payment remains unresolved.
    EXPECT_EQ(doubt.status, 1) << doubt.out.toStdString();
    // The key is terminal, invoice, sequence, transaction code, kind and amount in
    // ten-thousandths, so 25.00 becomes 250000.
    EXPECT_TRUE(doubt.out.contains("T1|4567|1|S|BankCard|250000")) << doubt.out.toStdString();

    const std::string refused = Post(BankCard("25.00"));
    EXPECT_NE(refused.find("<KST:errorType>OutcomeUnknown</KST:errorType>"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("Check the pin pad's last transaction or the batch report"),
              std::string::npos);
    // While in doubt, the same payment is refused without contacting the pin pad.
    EXPECT_EQ(RecordsReceived(), 0);

    // Marking it declined clears the doubt, so the same sale may go to the pin pad again.
    const test::ProgramRun resolve = Run({"--resolve", "T1|4567|1|S|BankCard|250000", "declined"});
    EXPECT_EQ(resolve.status, 0) << resolve.out.toStdString();
    EXPECT_EQ(Run({"--in-doubt"}).status, 0);
    EXPECT_NE(Post(BankCard("25.00")).find("<DSP>APPROVED</DSP>"), std::string::npos);
    EXPECT_EQ(RecordsReceived(), 1);
    const test::ProgramRun listed = Run({"--journal"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(listed.out.contains("resolved declined")) << listed.out.toStdString();
}

TEST_F(Journal, AnAnswerLostBeforeItsFirstLineIsNoDecline) {
    sim::SimulatorConfig silent;
    silent.holdCode = "00";
    StartSimulator(silent);
    // A one-second answer timeout against a simulator that never answers sales.
    Boot("AnswerTimeout=1\n");
    const std::string reply = Post(BankCard("25.00"));
    EXPECT_NE(reply.find("<KST:errorType>OutcomeUnknown</KST:errorType>"), std::string::npos)
        << reply;
    // An answer that never came is not reported as a decline.
    EXPECT_EQ(reply.find("<DSP>"), std::string::npos);
    EXPECT_EQ(Run({"--in-doubt"}).status, 1);
}

TEST_F(Journal, AVoidAfterARestartFindsThePaymentItVoids) {
    StartSimulator();
    Boot();
    EXPECT_NE(Post(BankCard("125.00")).find("<DSP>APPROVED</DSP>"), std::string::npos);
    EXPECT_EQ(RecordsReceived(), 1);
    // A clean shutdown is expected to exit with 0 before the restart.
    EXPECT_EQ(pb->Terminate(), 0);
    Boot();
    const std::string voided = Post(BankCard("125.00", "1", "VOID"));
    EXPECT_NE(voided.find("<DSP>APPROVED</DSP>"), std::string::npos) << voided;
    // The void reaches the pin pad as an R0 record, so the approved sale was found after the
    // restart.
    EXPECT_EQ(RecordsReceived("R0"), 1);
}

}  // namespace
}  // namespace kestrelon
