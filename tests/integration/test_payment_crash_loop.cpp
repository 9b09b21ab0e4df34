// A crash loop: the real padbridge killed (SIGKILL) at random points of many bank card sales
// and started again, with a host that sends each unanswered sale once more. Wherever a kill
// lands, no sale may reach the pin pad twice unless the journal says the earlier try was
// declined, and every resend is answered without losing what the first try did.
#include "padbridge/core/PaymentJournal.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/ProgramRun.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrelon {
namespace {

using test::PadBridgeSandbox;
using test::TempDir;
using test::WaitFor;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kSales = 200;
constexpr int kFirstInvoice = 300000;
// The slow pin pad's pause before each answer line: an approval (about 45 lines) then takes
// long enough to be killed in the middle, a decline (3 lines) hardly.
constexpr int kSlowLineMs = 2;
constexpr int kSlowApprovalMs = 45 * kSlowLineMs;

// Where the host's first try of a sale is cut off. Some need a pin pad of their own.
enum class Kill { None, BeforeRequest, WhileHeld, MidAnswer, AfterAnswer };
enum class Pad { Normal, Holding, Slow };

const char *KillName(Kill k) {
    switch (k) {
        case Kill::None:
            return "none";
        case Kill::BeforeRequest:
            return "before the request";
        case Kill::WhileHeld:
            return "while the pin pad held the answer";
        case Kill::MidAnswer:
            return "in the slow answer";
        case Kill::AfterAnswer:
            return "after the answer";
    }
    return "?";
}

// What a resend of an unanswered sale got.
enum class Resend { NotNeeded, Fresh, Replayed, OutcomeUnknown, Wrong };

const char *ResendName(Resend r) {
    switch (r) {
        case Resend::NotNeeded:
            return "not needed";
        case Resend::Fresh:
            return "a fresh answer";
        case Resend::Replayed:
            return "the approval from the journal";
        case Resend::OutcomeUnknown:
            return "OutcomeUnknown";
        case Resend::Wrong:
            return "a wrong reply";
    }
    return "?";
}

struct Sale {
    int invoice = 0;
    QString amount;  // "12.34"; cents of 99 are declined by the pin pad
    Kill kill = Kill::None;
    int killAfterUs = 0;    // after the record reached the pin pad
    bool answered = false;  // the first try
    Resend resend = Resend::NotNeeded;
    std::string resendReply;

    bool Declined() const { return amount.endsWith(QLatin1String(".99")); }
    // The invoice reference as the record carries it: batch 12, then the invoice number.
    QString Reference() const { return QStringLiteral("00012%1").arg(invoice, 7, 10, QChar('0')); }
    std::string Expected() const {
        return Declined() ? "<DSP>DECLINED</DSP>" : "<DSP>APPROVED</DSP>";
    }
    std::string Body() const {
        return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas."
               "xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><KSTREQUEST><BankCardRequest>"
               "<TerminalID>T1</TerminalID><SignatureID>A1</SignatureID><Invoice><Batch>12"
               "</Batch><InvoiceNumber>" +
               std::to_string(invoice) + "</InvoiceNumber><Amount>" + amount.toStdString() +
               "</Amount><Sequence>1</Sequence><TransactionCode>S</TransactionCode></Invoice>"
               "</BankCardRequest></KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    }
    std::string Story() const {
        return "invoice " + std::to_string(invoice) + " for " + amount.toStdString() + ", killed " +
               KillName(kill) +
               (kill == Kill::MidAnswer || kill == Kill::AfterAnswer
                    ? " (" + std::to_string(killAfterUs) + " us after the record)"
                    : std::string()) +
               (answered ? ", first try answered" : ", first try unanswered") + ", resend got " +
               ResendName(resend);
    }
};

// Seven in ten sales run through; the others are cut off at a random point. Kills after the
// record has left favour declines, the one case where the pin pad may see a sale again.
std::vector<Sale> PlanSales(std::mt19937 &rng) {
    std::vector<Sale> sales(kSales);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> dollars(1, 99);
    for (int i = 0; i < kSales; ++i) {
        Sale &s = sales[size_t(i)];
        s.invoice = kFirstInvoice + i;
        const int p = percent(rng);
        s.kill = p < 70   ? Kill::None
                 : p < 75 ? Kill::BeforeRequest
                 : p < 82 ? Kill::WhileHeld
                 : p < 88 ? Kill::MidAnswer
                          : Kill::AfterAnswer;
        const bool afterRecord = s.kill == Kill::MidAnswer || s.kill == Kill::AfterAnswer;
        const int cents = percent(rng) < (afterRecord ? 50 : 20) ? 99 : percent(rng);
        s.amount = QStringLiteral("%1.%2").arg(dollars(rng)).arg(cents, 2, 10, QChar('0'));
    }
    return sales;
}

class CrashLoop : public ::testing::Test {
protected:
    void TearDown() override {
        pb.reset();
        if (simulator)
            simulator->Stop();
    }

    // A simulator of the given kind and padbridge on it: the one of the sandbox, started
    // again with its journal, when there is one.
    void Boot(Pad pad) {
        if (simulator)
            simulator->Stop();
        sim::SimulatorConfig config;
        config.outputDir = out.path().toStdString();
        config.recordFile = ReceivedPath().toStdString();
        if (pad == Pad::Holding)
            config.holdCode = "00";
        if (pad == Pad::Slow)
            config.delayMs = kSlowLineMs;
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
        pad_ = pad;
        if (!pb) {
            // Short time-outs: a sale that went astray must not stall the loop.
            const QString settings = QString(
                                         "[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n"
                                         "ConnectTimeout=2\nAnswerTimeout=2\n")
                                         .arg(simulator->Port())
                                         .arg(out.path());
            pb = std::make_unique<PadBridgeSandbox>(PADBRIDGE_EXE, settings);
        } else {
            QString ini = test::ReadFileText(pb->SettingsPath());
            ini.replace(QRegularExpression("(?m)^Port=\\d+"),
                        QString("Port=%1").arg(simulator->Port()));
            test::WriteFileBytes(pb->SettingsPath(), ini.toUtf8());
        }
        ++boots_;
        ASSERT_TRUE(pb->Start()) << test::ReadFileText(pb->StderrPath()).toStdString();
        // Its status check at start-up is done before the first sale goes out.
        ASSERT_TRUE(WaitFor([&] { return status.Fresh().contains("XO1"); }));
    }

    void KillPadBridge() {
        // Running() also reaps it; Pid() is -1 then, which kill() must never get.
        if (pb->Running() && pb->Pid() > 0)
            ::kill(pb->Pid(), SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return !pb->Running(); }));
    }

    std::optional<std::string> Post(const std::string &body) {
        httplib::Client cli("127.0.0.1", pb->Port());
        cli.set_connection_timeout(2);
        cli.set_read_timeout(10);
        const auto res = cli.Post("/", body, "text/xml");
        if (!res)
            return std::nullopt;
        return res->body;
    }

    QString ReceivedPath() const { return work.path() + "received.bin"; }

    // Each sale record the pin pad received, by invoice reference, with its amount.
    std::map<QString, QStringList> SalesReceived() const {
        std::map<QString, QStringList> sales;
        for (const QByteArray &line : test::ReadFileBytes(ReceivedPath()).split('\n')) {
            if (line.startsWith("00") && line.size() >= 69)
                sales[QString::fromLatin1(line.mid(57, 12))]
                    << QString::fromLatin1(line.mid(47, 10)).trimmed();
        }
        return sales;
    }

    int ReceivedOf(const Sale &s) const {
        const auto all = SalesReceived();
        const auto found = all.find(s.Reference());
        return found == all.end() ? 0 : int(found->second.size());
    }

    // Polled closely, since the kill that follows is meant to land within milliseconds.
    bool WaitForRecord(const Sale &s, int before) const {
        const QByteArray path = ReceivedPath().toLocal8Bit();
        const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
        off_t seen = -1;
        while (SteadyClock::now() < deadline) {
            struct stat st {};
            if (::stat(path.constData(), &st) == 0 && st.st_size != seen) {
                seen = st.st_size;
                if (ReceivedOf(s) > before)
                    return true;
            }
            std::this_thread::sleep_for(microseconds(200));
        }
        return false;
    }

    // The host's first try of a sale, with padbridge killed where the sale says; the reply,
    // when the host got one.
    std::optional<std::string> FirstTry(Sale &s, std::mt19937 &rng) {
        if (s.kill == Kill::None) {
            const auto start = SteadyClock::now();
            auto reply = Post(s.Body());
            // What a sale takes here, the span the kills after the answer are spread over.
            const auto took = std::chrono::duration_cast<microseconds>(SteadyClock::now() - start);
            if (pad_ == Pad::Normal)
                saleUs_ = (3 * saleUs_ + int(took.count())) / 4;
            return reply;
        }
        if (s.kill == Kill::BeforeRequest) {
            KillPadBridge();
            return Post(s.Body());
        }
        if (s.kill == Kill::MidAnswer)
            s.killAfterUs = std::uniform_int_distribution<int>(0, kSlowApprovalMs * 1000)(rng);
        if (s.kill == Kill::AfterAnswer)
            s.killAfterUs = std::uniform_int_distribution<int>(0, saleUs_)(rng);
        const int before = ReceivedOf(s);
        std::optional<std::string> reply;
        std::thread host([&] { reply = Post(s.Body()); });
        const bool arrived = WaitForRecord(s, before);
        std::this_thread::sleep_for(microseconds(s.killAfterUs));
        KillPadBridge();
        host.join();
        EXPECT_TRUE(arrived) << "the record never reached the pin pad: " << s.Story();
        return reply;
    }

    // The host sends the unanswered sale once more.
    void SendAgain(Sale &s) {
        const int before = ReceivedOf(s);
        const std::optional<std::string> reply = Post(s.Body());
        const int sent = ReceivedOf(s) - before;
        s.resendReply = reply.value_or(std::string());
        if (!reply)
            s.resend = Resend::Wrong;
        else if (sent == 1 && reply->find(s.Expected()) != std::string::npos)
            s.resend = Resend::Fresh;
        else if (sent == 0 &&
                 reply->find("<KST:errorType>OutcomeUnknown</KST:errorType>") != std::string::npos)
            s.resend = Resend::OutcomeUnknown;
        else if (sent == 0 && !s.Declined() &&
                 reply->find("<DSP>APPROVED</DSP>") != std::string::npos)
            s.resend = Resend::Replayed;
        else
            s.resend = Resend::Wrong;
        EXPECT_NE(s.resend, Resend::Wrong)
            << s.Story() << "; the pin pad got " << sent
            << " record(s) of it for: " << s.resendReply.substr(0, 2000);
    }

    TempDir work;
    TempDir out;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<PadBridgeSandbox> pb;
    test::FileTail status{work.path() + "received.bin"};
    Pad pad_ = Pad::Normal;
    int saleUs_ = 20000;
    int boots_ = 0;
};

TEST_F(CrashLoop, NoSaleReachesThePinPadTwiceUnlessItWasDeclined) {
    // KESTRELON_CRASH_SEED replays a failed run's choices (its timing may still differ).
    const char *given = std::getenv("KESTRELON_CRASH_SEED");
    const unsigned seed =
        given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("KESTRELON_CRASH_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<Sale> sales = PlanSales(rng);
    const auto started = SteadyClock::now();

    ASSERT_NO_FATAL_FAILURE(Boot(Pad::Normal));
    for (size_t i = 0; i < sales.size(); ++i) {
        Sale &s = sales[i];
        // Only a pin pad that holds every sale or answers slowly gives the kill its place;
        // padbridge killed while idle to get one is one more kill before a request.
        const Pad needed = s.kill == Kill::WhileHeld     ? Pad::Holding
                           : s.kill == Kill::MidAnswer   ? Pad::Slow
                           : s.kill == Kill::AfterAnswer ? Pad::Normal
                                                         : pad_;
        if (needed != pad_) {
            ASSERT_NO_FATAL_FAILURE(KillPadBridge());
            ASSERT_NO_FATAL_FAILURE(Boot(needed));
        }
        const std::optional<std::string> reply = FirstTry(s, rng);
        if (reply) {
            s.answered = true;
            EXPECT_NE(reply->find(s.Expected()), std::string::npos)
                << s.Story() << ": " << reply->substr(0, 2000);
        }
        EXPECT_TRUE(reply || s.kill != Kill::None) << s.Story();
        if (!pb->Running()) {
            // A resend never meets the holding pin pad: a resend that may go out again
            // (after a decline) must get its answer.
            const bool slowNext = i + 1 < sales.size() && sales[i + 1].kill == Kill::MidAnswer;
            ASSERT_NO_FATAL_FAILURE(Boot(slowNext ? Pad::Slow : Pad::Normal));
        }
        if (!reply)
            SendAgain(s);
        // The record reached the pin pad and its answer never came back: nobody knows.
        if (s.kill == Kill::WhileHeld) {
            EXPECT_EQ(s.resend, Resend::OutcomeUnknown) << s.Story();
        }
        if (s.kill == Kill::BeforeRequest) {
            EXPECT_EQ(s.resend, Resend::Fresh) << s.Story();
        }
    }
    EXPECT_EQ(pb->Terminate(), 0);

    const std::map<QString, QStringList> received = SalesReceived();
    PaymentJournal journal(pb->ProgDir() + "payments.db");
    std::map<QString, std::vector<JournalEntry>> entries;  // by invoice number, oldest first
    for (const JournalEntry &e : journal.Recent(100000))
        entries[e.invoice].insert(entries[e.invoice].begin(), e);

    int chargedTwice = 0;
    std::set<int> refusedAsInDoubt;
    for (const Sale &s : sales) {
        const QStringList amounts =
            received.count(s.Reference()) ? received.at(s.Reference()) : QStringList();
        const std::vector<JournalEntry> &tries = entries[QString::number(s.invoice)];
        QString states;
        for (const JournalEntry &e : tries)
            states += e.state + (e.resolution.isEmpty() ? "" : " resolved " + e.resolution) + "; ";
        const std::string story = s.Story() + "; journal: " + states.toStdString();

        EXPECT_GE(amounts.size(), 1) << "never charged: " << story;
        EXPECT_EQ(amounts.count(s.amount), amounts.size()) << story;
        EXPECT_LE(amounts.size(), qsizetype(tries.size()))
            << "sent without a journal entry: " << story;
        if (amounts.size() >= 2) {
            ++chargedTwice;
            for (size_t t = 0; t + 1 < tries.size(); ++t) {
                EXPECT_TRUE(tries[t].state == "declined" || tries[t].resolution == "declined" ||
                            tries[t].state == "not sent")
                    << "sent to the pin pad " << amounts.size() << " times: " << story;
            }
        }
        if (s.resend == Resend::Replayed) {
            // The host gets what the lost reply said, word for word.
            const auto approved = std::find_if(tries.begin(), tries.end(),
                                               [](const auto &e) { return e.state == "approved"; });
            ASSERT_NE(approved, tries.end()) << story;
            EXPECT_EQ(s.resendReply, approved->reply.toStdString()) << story;
        }
        if (s.resend == Resend::OutcomeUnknown)
            refusedAsInDoubt.insert(s.invoice);
    }

    std::set<int> inDoubt;
    for (const JournalEntry &e : journal.AllInDoubt())
        inDoubt.insert(e.invoice.toInt());
    EXPECT_EQ(inDoubt, refusedAsInDoubt) << "in doubt in the journal, or refused as in doubt";
    const test::ProgramRun listed =
        test::RunProgram(pb->ExePath(), {"--in-doubt"}, pb->ProgDir(), pb->DriveDir());
    EXPECT_EQ(listed.status, inDoubt.empty() ? 0 : 1) << listed.out.toStdString();
    std::set<int> listedInvoices;
    const QRegularExpression listedKey(QStringLiteral("key T1\\|(\\d+)\\|1\\|S\\|BankCard\\|"));
    for (const QString &line : QString::fromUtf8(listed.out).split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = listedKey.match(line);
        if (m.hasMatch())
            listedInvoices.insert(m.captured(1).toInt());
    }
    EXPECT_EQ(listedInvoices, inDoubt) << listed.out.toStdString();

    std::map<Resend, int> resends;
    for (const Sale &s : sales)
        ++resends[s.resend];
    std::printf(
        "%d sales, %d starts of padbridge in %lld ms; resends: %d fresh, %d replayed, %d "
        "OutcomeUnknown; %d sales reached the pin pad twice\n",
        kSales, boots_,
        static_cast<long long>(
            std::chrono::duration_cast<milliseconds>(SteadyClock::now() - started).count()),
        resends[Resend::Fresh], resends[Resend::Replayed], resends[Resend::OutcomeUnknown],
        chargedTwice);
}

}  // namespace
}  // namespace kestrelon
