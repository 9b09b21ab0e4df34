// PadBridge with its host: registration over FTP at start-up, and requests through the data
// queues, against the IBM i stand-in.
#include "config/Password.h"
#include "config/Paths.h"
#include "config/Settings.h"
#include "hostlink/HostText.h"
#include "padbridge/core/MainForm.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestTls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

constexpr const char *kUser = "KESTRELO";
constexpr const char *kPassword = "SECRET1";

std::string Envelope(const std::string &content) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><KSTREQUEST>" +
           content + "</KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Well formed, but no request padbridge knows: answered with a fault without the pin pad.
const std::string kInvalid =
    Envelope("<Unknown><TerminalID>T1</TerminalID></Unknown>");

std::string SignedSale() {
    return Envelope(
        "<BankCardRequest><RequestLibrary>LIB</RequestLibrary><TerminalID>T1</TerminalID>"
        "<SignatureID>A1</SignatureID><Invoice><Batch>12</Batch><CustomerNumber>C1"
        "</CustomerNumber><InvoiceNumber>4567</InvoiceNumber><TransactionDate>2026-12-12"
        "</TransactionDate><Location>01</Location><Amount>75.00</Amount><Sequence>1</Sequence>"
        "<TransactionCode>S</TransactionCode></Invoice></BankCardRequest>");
}

QByteArray ToHost(const std::string &text) {
    return hostlink::TextCodec().ToHost(QString::fromStdString(text));
}

QString FromHost(const QByteArray &bytes) {
    return hostlink::TextCodec().FromHost(bytes);
}

// The [Transfer] settings that point padbridge at the stand-in.
QString TransferSettings(const HostStandIn &host, const QString &password, int transMode) {
    return QStringLiteral("[Transfer]\nHost=127.0.0.1\nUser=%1\nPWD=%2\nDataLib=ZIRUVUZ\n"
                          "PortMapperPort=%3\nFtpPort=%4\nTransMode=%5\nDataQueue=PADQ\n")
        .arg(QLatin1String(kUser), EncodePassword(password))
        .arg(host.PortMapperPort())
        .arg(host.FtpPort())
        .arg(transMode);
}

// The state object in this process, headless, with the given settings.
class Form {
public:
    explicit Form(const QString &settings) {
        EnsureCoreApplication();
        UseTestEnvironment(dir);
        WriteFileBytes(dir.file(QString::fromLatin1(kSettingsFileName)),
                       (QStringLiteral("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=01\n"
                                       "Port=%2\n")
                            .arg(FreePort())
                            .arg(FreePort()) +
                        settings)
                           .toUtf8());
        TMainForm::Options options;
        options.exeDir = dir.path();
        options.bindAddress = QStringLiteral("127.0.0.1");
        form = std::make_unique<TMainForm>(ui, options);
        form->FormCreate();
    }
    ~Form() { form->FormClose(); }
    QString Log() const { return DailyLogText(dir.path()); }

    TempDir dir;
    RecordingUi ui;
    std::unique_ptr<TMainForm> form;
};

}  // namespace

TEST(PadBridgeHost, RegistersAtStartUpOverFtpWithThePasswordMasked) {
    HostStandIn host;
    Form f(TransferSettings(host, QLatin1String(kPassword), 0));
    f.form->FormShow();

    // The stand-in keeps what followed the RCMD verb.
    const QString expected =
        QStringLiteral("RCMD CFGSIGDTA USER(KESTRELO) PRINTER(*ALL) TRANS(*SAME) COMM(*TDR) "
                       "ADDR('%1') PORT(%2) Terminal(01)")
            .arg(f.form->LocalIPAddress())
            .arg(f.form->HttpPort);
    ASSERT_EQ(host.RemoteCommands().size(), 1);
    EXPECT_EQ("RCMD " + QString::fromLatin1(host.RemoteCommands()[0]), expected);

    // Again with an address holding a quote; the conversation is then the activity list.
    {
        std::lock_guard lock(f.form->RequestLock);
        f.form->serverlogin(QStringLiteral("it's"));
    }
    ASSERT_EQ(host.RemoteCommands().size(), 2);
    EXPECT_TRUE(host.RemoteCommands()[1].contains(" ADDR('it''s') PORT("));
    const QStringList list = f.form->ListBox1;
    EXPECT_TRUE(list.contains(QStringLiteral("PASS ******"))) << list.join('\n').toStdString();
    EXPECT_FALSE(list.filter(QStringLiteral("CFGSIGDTA")).isEmpty());
    EXPECT_FALSE(list.join('\n').contains(QLatin1String(kPassword)));
    // The log has both conversations, the password in neither.
    const QString log = f.Log();
    EXPECT_EQ(log.count(QStringLiteral("PASS ******")), 2);
    EXPECT_FALSE(log.contains(QLatin1String(kPassword)));
}

// A ")" in a setting would close its parameter of the registration command and let the rest
// add parameters of its own: such a value stops the registration before the log-on.
TEST(PadBridgeHost, ASettingTheHostWouldNotTakeSendsNothing) {
    HostStandIn host;
    const struct {
        const char *section;
        const char *key;
        const char *value;
        const char *says;
    } cases[] = {
        {"PadBridge", "TermID", "01) PORT(1",
         "\"01) PORT(1\" is not a valid terminal ID for [PadBridge] TermID: \")\" is not allowed"},
        {"Transfer", "Printer", "*ALL) TRANS(*NEW",
         "\"*ALL) TRANS(*NEW\" is not a valid IBM i name for [Transfer] Printer: "},
        {"Transfer", "User", "KESTRELO)",
         "\"KESTRELO)\" is not a valid IBM i name for [Transfer] User: \")\" is not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        Form f(TransferSettings(host, QLatin1String(kPassword), 0));
        SettingsStore(f.dir.file(QString::fromLatin1(kSettingsFileName)))
            .WriteString(c.section, c.key, QString::fromUtf8(c.value));
        f.form->FormShow();
        EXPECT_TRUE(host.RemoteCommands().isEmpty());
        // Not even a log-on: the host has seen nothing of it.
        EXPECT_TRUE(
            f.form->ListBox1.filter(QRegularExpression(QStringLiteral("^(USER|220)"))).isEmpty())
            << f.form->ListBox1.join('\n').toStdString();
        EXPECT_TRUE(f.Log().contains(QLatin1String(c.says))) << f.Log().toStdString();
        EXPECT_FALSE(f.ui.Events()
                         .filter(QStringLiteral("message:"))
                         .filter(QLatin1String(c.says))
                         .isEmpty())
            << f.ui.Events().join('\n').toStdString();
        // Intake goes on: the registration is the host's convenience, not a condition of it.
        EXPECT_TRUE(Accepts(f.form->HttpPort));
    }
}

TEST(PadBridgeHost, ARegistrationTheHostRefusesStillEndsWithQuit) {
    HostStandInOptions options;
    options.refuseCommands = {QStringLiteral("CFGSIGDTA")};
    HostStandIn host(options);
    Form f(TransferSettings(host, QLatin1String(kPassword), 0));
    f.form->FormShow();
    ASSERT_EQ(host.RemoteCommands().size(), 1);
    // The host's answer to the command is its own business: no message, and the session
    // still says goodbye.
    for (const QString &event : f.ui.Events())
        EXPECT_FALSE(event.contains(QLatin1String("CFGSIGDTA"))) << event.toStdString();
    const QString log = f.Log();
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral(" 5\\d\\d .*\\n.* QUIT\\r?\\n"))))
        << log.toStdString();
}

TEST(PadBridgeHost, WithoutAnOperatorARefusedOrMissingHostIsExplainedAndIntakeGoesOn) {
    HostStandIn host;
    const struct {
        const char *name;
        QString settings;
        const char *logged;
    } cases[] = {
        {"wrong password", TransferSettings(host, QStringLiteral("WRONG"), 0),
         "Correct [Transfer] User and PWD"},
        {"no host", QStringLiteral("[Transfer]\nUser=KESTRELO\n"), "no host is set"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Form f(c.settings);
        f.form->FormShow();
        EXPECT_TRUE(host.RemoteCommands().isEmpty());
        EXPECT_TRUE(f.Log().contains(QLatin1String(c.logged))) << f.Log().toStdString();
        EXPECT_FALSE(f.ui.Events().contains(QStringLiteral("setup")));
        // The listener was never stopped for a dialog nobody can answer.
        EXPECT_TRUE(Accepts(f.form->HttpPort));
    }
    Form refused(TransferSettings(host, QStringLiteral("WRONG"), 0));
    refused.form->FormShow();
    EXPECT_TRUE(refused.ui.Events().contains(
        QStringLiteral("message:530 Log on attempt by user KESTRELO rejected.")))
        << refused.ui.Events().join('\n').toStdString();
}

TEST(PadBridgeHost, ARefusedLogOnOpensTheSetupAndTriesAgainAfterOk) {
    HostStandIn host;
    Form f(TransferSettings(host, QStringLiteral("WRONG"), 0));
    // The operator types the right password and confirms.
    f.ui.SetOperator(SetupChoice{});
    f.ui.OnSetup = [&] {
        SettingsStore(f.dir.file(QString::fromLatin1(kSettingsFileName)))
            .WriteString("Transfer", "PWD", EncodePassword(QLatin1String(kPassword)));
    };
    f.form->FormShow();
    EXPECT_EQ(f.ui.Events().count(QStringLiteral("setup")), 1);
    ASSERT_EQ(host.RemoteCommands().size(), 1);
    EXPECT_TRUE(host.RemoteCommands()[0].startsWith("CFGSIGDTA USER(KESTRELO)"));
    EXPECT_TRUE(WaitFor([&] { return Accepts(f.form->HttpPort); }));
}

TEST(PadBridgeHost, SetupCancelledLeavesIntakeStoppedAndConfirmedSwitchesToDataQueues) {
    HostStandIn host;
    Form f(TransferSettings(host, QLatin1String(kPassword), 0));
    f.form->FormShow();
    ASSERT_TRUE(Accepts(f.form->HttpPort));

    // Cancelled: the listener stays stopped until the next setup or start.
    f.ui.SetOperator(std::nullopt);
    f.form->SeClick();
    EXPECT_FALSE(Accepts(f.form->HttpPort));
    EXPECT_FALSE(f.form->Timer2.isActive());

    // Confirmed with data queues: registered with the queue's name, queues opened with the
    // name as typed, requests answered through them.
    f.ui.SetOperator(SetupChoice{QString(), QStringLiteral("PADQ2")});
    f.ui.OnSetup = [&] {
        SettingsStore settings(f.dir.file(QString::fromLatin1(kSettingsFileName)));
        settings.WriteString("Transfer", "TransMode", QStringLiteral("1"));
        settings.WriteString("Transfer", "DataQueue", QStringLiteral("PADQ2"));
    };
    f.form->SeClick();
    EXPECT_TRUE(host.Queues().contains(QStringLiteral("ZIRUVUZ/PADQ2 8192")));
    EXPECT_TRUE(host.Queues().contains(QStringLiteral("ZIRUVUZ/PADQ2O 64512")));
    EXPECT_TRUE(host.RemoteCommands().last().contains("ADDR('DTAQ(PADQ2')"));
    EXPECT_FALSE(Accepts(f.form->HttpPort));
    host.WriteEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQ2"), ToHost(kInvalid));
    const std::optional<QByteArray> reply =
        host.ReadEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQ2O"), 15000);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(FromHost(*reply).contains(QLatin1String("Request is Invalid")));
}

class DataQueueIntake : public ::testing::Test {
protected:
    void Boot() {
        sim::SimulatorConfig config;
        config.port = 0;
        config.outputDir = out.path().toStdString();
        simulator = std::make_unique<sim::PinpadSimulator>(config);
        simulator->Start();
        pb = std::make_unique<PadBridgeSandbox>(
            PADBRIDGE_EXE, QStringLiteral("[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n")
                                   .arg(simulator->Port())
                                   .arg(out.path()) +
                               TransferSettings(host, QLatin1String(kPassword), 1));
        ASSERT_TRUE(pb->StartUntil([&] {
            const QStringList queues = host.Queues();
            return queues.contains(QStringLiteral("ZIRUVUZ/PADQ 8192")) &&
                   queues.contains(QStringLiteral("ZIRUVUZ/PADQO 64512"));
        })) << host.Queues().join(',').toStdString();
    }
    void TearDown() override {
        if (pb) {
            EXPECT_EQ(pb->Terminate(), 0);
        }
        if (simulator)
            simulator->Stop();
    }
    // The reply entry for one request entry, as text; empty when none came.
    QString Ask(const QByteArray &request, int timeoutMs = 15000) {
        host.WriteEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQ"), request);
        const std::optional<QByteArray> reply =
            host.ReadEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQO"), timeoutMs);
        return reply ? FromHost(*reply) : QString();
    }

    HostStandIn host;
    TempDir out;
    std::unique_ptr<sim::PinpadSimulator> simulator;
    std::unique_ptr<PadBridgeSandbox> pb;
};

TEST_F(DataQueueIntake, RequestsInTheRequestQueueAreAnsweredInTheReplyQueue) {
    Boot();
    // Registered with the queue's name as its address.
    ASSERT_TRUE(WaitFor([&] { return !host.RemoteCommands().isEmpty(); }));
    EXPECT_TRUE(host.RemoteCommands()[0].contains("ADDR('DTAQ(PADQ')"));

    const QString reply = Ask(ToHost(kInvalid));
    EXPECT_TRUE(reply.contains(QLatin1String("Request is Invalid"))) << reply.toStdString();

    // A request filling the request queue's whole entry.
    std::string full = kInvalid;
    full.insert(full.find("<SOAP-ENV:Body>"), 8192 - full.size(), ' ');
    ASSERT_EQ(ToHost(full).size(), 8192);
    EXPECT_TRUE(Ask(ToHost(full)).contains(QLatin1String("Request is Invalid")));

    // A signed sale's reply is too long for the reply queue: its approval still reaches the
    // host, without the signature images (type and path kept), and the log says it was cut.
    const QString signedReply = Ask(ToHost(SignedSale()));
    EXPECT_TRUE(signedReply.contains(QLatin1String("<DSP>APPROVED</DSP>")))
        << signedReply.toStdString();
    EXPECT_FALSE(signedReply.contains(QLatin1String("Fault")));
    EXPECT_TRUE(signedReply.contains(
        QRegularExpression("<SignatureType>BMP</SignatureType><Path>[^<]+</Path><SigObject>"
                           "</SigObject>")));
    EXPECT_TRUE(pb->LogText().contains(QLatin1String("sent without its signature images")));

    // The data-queue path logs neither request nor reply.
    EXPECT_FALSE(pb->LogText().contains(QLatin1String("<Unknown>")));
}

TEST_F(DataQueueIntake, QuitFromTheHostEndsIntakeAndCloseIsPrompt) {
    Boot();
    ASSERT_FALSE(Ask(ToHost(kInvalid)).isEmpty());
    host.WriteEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQ"), ToHost("QUIT"));
    // No reply to QUIT, and nobody reads the queue afterwards.
    EXPECT_TRUE(Ask(ToHost(kInvalid), 1500).isEmpty());
    EXPECT_TRUE(pb->Running());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(pb->Terminate(), 0);
    EXPECT_LT(t.elapsed(), 4000);
}

TEST_F(DataQueueIntake, ClosingReleasesTheReaderWithQuit) {
    Boot();
    ASSERT_FALSE(Ask(ToHost(kInvalid)).isEmpty());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(pb->Terminate(), 0);
    // Well before the cut-off for a reader that cannot take its QUIT.
    EXPECT_LT(t.elapsed(), 4000);
    EXPECT_TRUE(host.Queues().contains(QStringLiteral("ZIRUVUZ/PADQ 8192")));
}

TEST_F(DataQueueIntake, AHostThatDropsTheConnectionIsReadAgainWhenItIsBack) {
    Boot();
    ASSERT_FALSE(Ask(ToHost(kInvalid)).isEmpty());
    host.SetFault(QStringLiteral("drop-connections"), true);
    host.WriteEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQ"), ToHost(kInvalid));
    ASSERT_TRUE(WaitFor([&] { return pb->LogText().contains(QLatin1String("Reading the request queue PADQ failed")); },
                        std::chrono::seconds(15)))
        << pb->LogText().toStdString();
    host.SetFault(QStringLiteral("drop-connections"), false);
    // The entry written while the host was dropping connections is still answered, or a new
    // one is; either way intake is back.
    const std::optional<QByteArray> pending =
        host.ReadEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQO"), 20000);
    const QString reply = pending ? FromHost(*pending) : Ask(ToHost(kInvalid), 20000);
    EXPECT_TRUE(reply.contains(QLatin1String("Request is Invalid"))) << reply.toStdString();
}

// Headless and unable to bring up its intake, the service ends with a failure instead of
// running on without it, so the service manager restarts it and shows why.
TEST(PadBridgeHost, HeadlessWithoutItsIntakeEndsWithAFailure) {
    HostStandIn host;
    const struct {
        const char *what;
        int transMode;
        bool holdPort;
        const char *logged;
    } cases[] = {
        {"the port is taken", 0, true, "Cannot listen on 127.0.0.1:"},
        {"the data queues cannot be opened", 1, false, "The data queues cannot be opened"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // For the data queues: the host's server port mapper does not answer.
        const QString transfer =
            c.transMode == 0 ? TransferSettings(host, QLatin1String(kPassword), 0)
                             : TransferSettings(host, QLatin1String(kPassword), 1)
                                   .replace(QStringLiteral("PortMapperPort=%1").arg(host.PortMapperPort()),
                                            QStringLiteral("PortMapperPort=%1").arg(FreePort()));
        PadBridgeSandbox pb(PADBRIDGE_EXE, transfer);
        int holder = -1;
        if (c.holdPort) {
            holder = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(pb.Port()));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(holder, 4), 0);
        }
        EXPECT_FALSE(pb.StartUntil([] { return false; }, 30000)) << "still running";
        EXPECT_EQ(pb.Terminate(), 1);
        EXPECT_TRUE(pb.LogText().contains(QLatin1String(c.logged))) << pb.LogText().toStdString();
        EXPECT_TRUE(pb.LogText().contains(QLatin1String("PadBridge cannot take requests")));
        if (holder >= 0)
            ::close(holder);
    }
}

// With [Transfer] Secure=1 the data-queue intake goes through the secure host servers: every
// request and reply crosses inside TLS, the reader's release by QUIT works as in the clear, and
// a host whose certificate is not trusted gets nothing, not even the sign-on.
TEST(PadBridgeHost, SecureDataQueueIntake) {
    const TestCertificates certs;
    const struct {
        const char *what;
        QString pem, key;
        bool answered;
    } cases[] = {
        {"a certificate from the named CA", certs.ServerPem(), certs.ServerKey(), true},
        {"a certificate from another CA", certs.ForeignServerPem(), certs.ForeignServerKey(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostStandInOptions o;
        o.tlsCertificate = o.ftpTlsCertificate = c.pem;
        o.tlsKey = o.ftpTlsKey = c.key;
        HostStandIn host(o);
        sim::SimulatorConfig config;
        config.port = 0;
        TempDir out;
        config.outputDir = out.path().toStdString();
        sim::PinpadSimulator simulator(config);
        simulator.Start();
        PadBridgeSandbox pb(PADBRIDGE_EXE,
                            QStringLiteral("[PadBridge]\nTermID=T1\nPort=%1\nOutputDir=%2\n")
                                    .arg(simulator.Port())
                                    .arg(out.path()) +
                                TransferSettings(host, QLatin1String(kPassword), 1) +
                                QStringLiteral("Secure=1\nCAFile=%1\n").arg(certs.CaPem()));
        const auto queuesReady = [&] {
            return host.Queues().contains(QStringLiteral("ZIRUVUZ/PADQO 64512"));
        };
        if (c.answered) {
            ASSERT_TRUE(pb.StartUntil(queuesReady)) << pb.LogText().toStdString();
            host.WriteEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQ"), ToHost(kInvalid));
            const std::optional<QByteArray> reply =
                host.ReadEntry(QStringLiteral("ZIRUVUZ"), QStringLiteral("PADQO"), 15000);
            ASSERT_TRUE(reply.has_value()) << pb.LogText().toStdString();
            EXPECT_TRUE(FromHost(*reply).contains(QLatin1String("Request is Invalid")));
            QElapsedTimer t;
            t.start();
            EXPECT_EQ(pb.Terminate(), 0);
            EXPECT_LT(t.elapsed(), 4000);
            const QStringList streams = host.StreamsReceived();
            // The request was read and the reply written by the secure data queue server.
            EXPECT_TRUE(streams.contains(QStringLiteral("dataqueue tls 0002")));
            EXPECT_TRUE(streams.contains(QStringLiteral("dataqueue tls 0005")));
            for (const QString &line : streams)
                EXPECT_TRUE(line.contains(QLatin1String(" tls "))) << line.toStdString();
        } else {
            EXPECT_FALSE(pb.StartUntil(queuesReady, 30000)) << "still running";
            EXPECT_EQ(pb.Terminate(), 1);
            EXPECT_TRUE(pb.LogText().contains(
                QLatin1String("is not trusted: unable to get local issuer certificate")))
                << pb.LogText().toStdString();
            EXPECT_EQ(host.StreamsReceived().join(QLatin1String(" | ")).toStdString(), "");
            EXPECT_TRUE(host.Queues().isEmpty());
        }
    }
}
