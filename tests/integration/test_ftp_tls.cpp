// FTP over TLS with the host: the programs' conversations (registration, a receipt, the update
// check, SwUpdate) protected from the first command on, and the hosts a secure session must
// refuse before it logs on. The stand-in keeps what it heard and, through a relay, every byte
// the clients put on the wire, so a password in the clear would show.

#include "config/Password.h"
#include "config/Settings.h"
#include "config/TransferSecurity.h"
#include "config/Update.h"
#include "hostlink/Ftp.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/ProgramRun.h"
#include "tests/fixtures/RcptBridgeSandbox.h"
#include "tests/fixtures/SwUpdateSandbox.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestTls.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// The password goes into every settings file here and is searched for, as plain bytes, in what the
// relay passed on.
constexpr const char *kPassword = "SECRET1";

// A function-local static: the certificates are made on the first call and shared by every test in
// the process.
const TestCertificates &Certificates() {
    static const TestCertificates certificates;
    return certificates;
}

// A host that presents `pem` and `key`, insists on TLS, and keeps the raw bytes the relay passes
// on.
HostStandInOptions SecureHost(const QString &pem, const QString &key) {
    HostStandInOptions o;
    o.ftpTlsCertificate = pem;
    o.ftpTlsKey = key;
    o.ftpTlsRequired = true;
    o.ftpWireLog = true;
    return o;
}

// Settings text with "Secure" and "CAFile" put into its [Transfer] section.
QString WithSecurity(QString settings, const QString &caFile) {
    // Every "[Transfer]\n" gets the two keys after it, e.g. "[Transfer]\nHost=..." becomes
    // "[Transfer]\nSecure=1\nCAFile=<caFile>\nHost=..."; text without that section is returned
    // unchanged.
    settings.replace(QStringLiteral("[Transfer]\n"),
                     QStringLiteral("[Transfer]\nSecure=1\nCAFile=%1\n").arg(caFile));
    return settings;
}

// What one conversation left at the host: its part of the recording and of the wire bytes.
struct Heard {
    QStringList recording;
    QByteArray wire;
};

// One host serves several conversations in turn; Mark remembers how long the recording and the
// wire log are now, and Since returns only what came after, so each conversation is judged alone.
class Listener {
public:
    explicit Listener(const HostStandIn &host) : host_(host) { Mark(); }
    void Mark() {
        lines_ = host_.FtpSessionRecording().size();
        bytes_ = host_.FtpWireBytes().size();
    }
    Heard Since() const {
        return {host_.FtpSessionRecording().mid(lines_), host_.FtpWireBytes().mid(bytes_)};
    }

private:
    const HostStandIn &host_;
    qsizetype lines_ = 0, bytes_ = 0;
};

// Every command after AUTH TLS came over TLS, the log-on among them, the data protected, and
// nothing of the log-on is readable on the wire.
void ExpectProtected(const Heard &h) {
    // Joined only to show the whole recording when an expectation fails.
    const QString all = h.recording.join('\n');
    // Lines from the client start with "C "; the host's replies start with "S ".
    const QStringList commands = h.recording.filter(QRegularExpression(QStringLiteral("^C ")));
    ASSERT_FALSE(commands.isEmpty()) << all.toStdString();
    EXPECT_EQ(commands.first(), QStringLiteral("C clear AUTH TLS")) << all.toStdString();
    EXPECT_TRUE(h.recording.contains(QStringLiteral("S 234 AUTH TLS successful.")));
    // Each command after the first must carry the "tls" mark in the recording.
    for (const QString &c : commands.mid(1))
        EXPECT_TRUE(c.startsWith(QStringLiteral("C tls "))) << c.toStdString();
    // The recording masks the password, yet the PASS command must be there, sent after TLS began.
    EXPECT_TRUE(commands.contains(QStringLiteral("C tls PASS ******"))) << all.toStdString();
    EXPECT_TRUE(commands.contains(QStringLiteral("C tls PROT P"))) << all.toStdString();
    // Only AUTH TLS travels readable; after it the bytes are encrypted, so neither command name
    // nor the password can be found in them.
    EXPECT_TRUE(h.wire.startsWith("AUTH TLS\r\n")) << h.wire.left(40).toStdString();
    for (const char *secret : {"PASS", "USER", kPassword})
        EXPECT_FALSE(h.wire.contains(secret)) << secret;
}

}  // namespace

// Both readers must agree on every case. An empty file and "0", even with spaces, mean in the
// clear; a non-number means secure; a relative CAFile is taken against the settings file's folder,
// so "certs/site-ca.pem" becomes dir.path() + "certs/site-ca.pem", while an absolute one is kept.
TEST(FtpTls, SettingsReadOnceForEveryConversation) {
    TempDir dir;
    const QString ini = dir.file(QStringLiteral("QLMARK.INI"));
    const struct {
        const char *text;
        bool secure;
        QString caFile;
    } cases[] = {
        {"", false, {}},
        {"[Transfer]\nSecure=0\n", false, {}},
        {"[Transfer]\nSecure= 0 \nCAFile=\n", false, {}},
        {"[Transfer]\nSecure=1\n", true, {}},
        // A value that is no number must not quietly mean "in the clear".
        {"[Transfer]\nSecure=yes\n", true, {}},
        {"[Transfer]\nSecure=1\nCAFile=certs/site-ca.pem\n", true,
         dir.path() + "certs/site-ca.pem"},
        {"[Transfer]\nSecure=1\nCAFile=/etc/site/ca.pem\n", true, "/etc/site/ca.pem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        WriteFileBytes(ini, c.text);
        // Read afresh from the file just written, so no case sees the one before it.
        const SettingsStore settings(ini);
        const TransferSecurity s = ReadTransferSecurity(settings);
        EXPECT_EQ(s.Secure, c.secure);
        EXPECT_EQ(s.CAFile, c.caFile);
        const UpdateHost update = ReadUpdateHost(settings);
        EXPECT_EQ(update.Security.Secure, c.secure);
        EXPECT_EQ(update.Security.CAFile, c.caFile);
    }
}

// The relay must be able to show a password: in the clear it does.
TEST(FtpTls, InTheClearThePasswordIsOnTheWire) {
    HostStandInOptions o;
    o.ftpWireLog = true;
    HostStandIn host(o);
    hostlink::FtpOptions options;
    options.Host = QStringLiteral("127.0.0.1");
    options.Port = host.FtpPort();
    options.User = QStringLiteral("KESTRELO");
    options.Password = QLatin1String(kPassword);
    hostlink::FtpSession ftp(options);
    // Connect and Quit alone send USER and PASS in the clear.
    ftp.Connect();
    ftp.Quit();
    // The raw bytes show the password, while the recording still masks it.
    EXPECT_TRUE(host.FtpWireBytes().contains("PASS SECRET1\r\n"));
    EXPECT_TRUE(host.FtpSessionRecording().contains(QStringLiteral("C clear PASS ******")));
}

TEST(FtpTls, TheProgramsConverseOverTls) {
    const TestCertificates &certs = Certificates();
    HostStandIn host(SecureHost(certs.ServerPem(), certs.ServerKey()));
    // Marked at once, so the registration is judged from the host's first byte.
    Listener listener(host);

    {
        SCOPED_TRACE("PadBridge's registration");
        PadBridgeSandbox pb(
            PADBRIDGE_EXE,
            WithSecurity(QStringLiteral("[Transfer]\nHost=127.0.0.1\nUser=KESTRELO\nPWD=%1\n"
                                        "DataLib=ZIRUVUZ\nPortMapperPort=%2\nFtpPort=%3\n")
                             .arg(EncodePassword(QLatin1String(kPassword)))
                             .arg(host.PortMapperPort())
                             .arg(host.FtpPort()),
                         certs.CaPem()));
        ASSERT_TRUE(pb.Start());
        ASSERT_TRUE(WaitFor([&] { return !host.RemoteCommands().isEmpty(); }))
            << pb.LogText().toStdString();
        // Registration's first remote command carries the user name from the settings.
        EXPECT_TRUE(host.RemoteCommands()[0].startsWith("CFGSIGDTA USER(KESTRELO)"));
        // Ended before the check, so its whole conversation is in the recording.
        pb.Terminate();
        ExpectProtected(listener.Since());
    }
    {
        SCOPED_TRACE("RcptBridge's receipt");
        PrivateCups cups;
        SocketPrinter printer;
        cups.AddQueue(QStringLiteral("Receipt"), printer.Uri());
        const QString receipts =
            host.StateDir() + QStringLiteral("ftproot/Kestrelon/ProdData/Receipt/");
        const QByteArray receipt = ReadFileBytes(receipts + "R0001.rcp");
        ASSERT_FALSE(receipt.isEmpty());
        // Marked after the registration, so only the receipt's conversation is checked.
        listener.Mark();
        RcptBridgeSandbox box(
            RCPTBRIDGE_EXE,
            WithSecurity(RcptSettings(host.FtpPort(), "KESTRELO", kPassword, 0), certs.CaPem()));
        const ProgramRun run = box.Run({QStringLiteral("/Kestrelon/ProdData/Receipt/R0001.rcp")});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
        // Waits up to 20 s for the socket printer to finish one job.
        ASSERT_TRUE(WaitFor([&] { return printer.Finished() >= 1; }, std::chrono::seconds(20)));
        EXPECT_EQ(printer.Received(), receipt);
        ExpectProtected(listener.Since());
    }
    {
        SCOPED_TRACE("PadBridge's update check");
        TempDir dir;
        QDir().mkpath(dir.path() + "prog");
        QDir().mkpath(dir.path() + "drive");
        ASSERT_TRUE(QFile::copy(PADBRIDGE_EXE, dir.path() + "prog/padbridge"));
        // The published version file under the update folder that the check fetches.
        WriteFileBytes(
            host.StateDir() + "ftproot" + QString::fromLatin1(kUpdateFolder) + "/padbridge.txt",
            "2.0.2.4\n");
        WriteFileBytes(dir.path() + "prog/QLMARK.INI",
                       QStringLiteral("[Update]\nHost=127.0.0.1\nPort=%1\n[Transfer]\nSecure=1\n"
                                      "CAFile=%2\n")
                           .arg(host.FtpPort())
                           .arg(certs.CaPem())
                           .toUtf8());
        listener.Mark();
        const ProgramRun run = RunProgram(dir.path() + "prog/padbridge", {"--check-update"},
                                          dir.path() + "prog/", dir.path() + "drive", 60000);
        // Status 3 comes with the message that a newer version is available.
        EXPECT_EQ(run.status, 3) << run.err.toStdString();
        EXPECT_TRUE(run.out.contains("Newer version is available.")) << run.out.toStdString();
        ExpectProtected(listener.Since());
    }
    {
        SCOPED_TRACE("SwUpdate");
        SwUpdateSandbox box(
            SWUPDATE_EXE,
            UpdateSettings(host.FtpPort()) +
                QStringLiteral("[Transfer]\nSecure=1\nCAFile=%1\n").arg(certs.CaPem()));
        listener.Mark();
        // The target claims the published version, so SwUpdate only fetches the version file, says
        // the target is current and ends with 0; that fetch must still go over TLS.
        const ProgramRun run = box.Run({box.TargetPath(), QStringLiteral("2.0.2.4")});
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("is the current version")) << run.err.toStdString();
        ExpectProtected(listener.Since());
    }
}

// Each refusal comes before the log-on: the host hears no USER and no PASS, in the clear or
// not, and the message names what is wrong.
TEST(FtpTls, HostsASecureSessionRefuses) {
    const TestCertificates &certs = Certificates();
    TempDir scratch;
    const QString junk = scratch.file(QStringLiteral("junk.pem"));
    WriteFileBytes(junk, "not a certificate\n");
    const struct {
        const char *what;
        QString pem, key;  // empty: a host of plain FTP only
        QString caFile;
        QString says;
    } cases[] = {
        {"a certificate from another CA", certs.ForeignServerPem(), certs.ForeignServerKey(),
         certs.CaPem(),
         "The host's certificate is not trusted: unable to get local issuer certificate (its CA "
         "is not in " +
             certs.CaPem() + ")"},
        {"a certificate for another name", certs.MisnamedServerPem(), certs.MisnamedServerKey(),
         certs.CaPem(), "The host's certificate is not trusted: it is not made out to 127.0.0.1"},
        {"an expired certificate", certs.ExpiredServerPem(), certs.ExpiredServerKey(),
         certs.CaPem(), "The host's certificate is not trusted: certificate has expired"},
        {"a CA the system does not know", certs.ServerPem(), certs.ServerKey(), QString(),
         "The host's certificate is not trusted: unable to get local issuer certificate (its CA "
         "is not in the system's trust store)"},
        {"a host without TLS", QString(), QString(), certs.CaPem(),
         "does not offer FTP over TLS (AUTH TLS: 500 Command \"AUTH\" not understood.); no "
         "log-on was sent"},
        {"a CA file that is not there", certs.ServerPem(), certs.ServerKey(),
         certs.Dir() + "missing.pem",
         "The CA file " + certs.Dir() + "missing.pem cannot be read: no such file"},
        {"a CA file that is a folder", certs.ServerPem(), certs.ServerKey(), scratch.path(),
         "The CA file " + scratch.path() + " cannot be read: it is not a file"},
        {"a CA file without a certificate", certs.ServerPem(), certs.ServerKey(), junk,
         "The CA file " + junk + " cannot be used: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The host requires TLS only when it has a certificate; the "without TLS" case leaves it
        // plain FTP.
        HostStandInOptions o = SecureHost(c.pem, c.key);
        o.ftpTlsRequired = !c.pem.isEmpty();
        HostStandIn host(o);
        hostlink::FtpOptions options;
        options.Host = QStringLiteral("127.0.0.1");
        options.Port = host.FtpPort();
        options.User = QStringLiteral("KESTRELO");
        options.Password = QLatin1String(kPassword);
        // Short time-outs keep a refused handshake from holding the loop up.
        options.ConnectTimeoutSeconds = 5;
        options.StallSeconds = 10;
        options.Secure = true;
        options.CAFile = c.caFile;
        hostlink::FtpSession ftp(options);
        QStringList trace, told;
        ftp.Trace = [&](const QString &line) { trace << line; };
        // Only Text statuses are kept; the refusal's message must be among them.
        ftp.Status = [&](hostlink::FtpStatus s, const QString &text) {
            if (s == hostlink::FtpStatus::Text)
                told << text;
        };
        QString error;
        // A refused session throws FtpError; its message is what the operator would see.
        try {
            ftp.Connect();
        } catch (const hostlink::FtpError &e) {
            error = QString::fromUtf8(e.what());
        }
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
        // The same text must also have gone out through Status.
        EXPECT_TRUE(told.contains(error));
        EXPECT_FALSE(ftp.Connected());
        // The stand-in's log is written as it hears; the relay may still be passing on the end.
        const QStringList heard = host.FtpSessionRecording();
        // "\\w+" matches both the "clear" and the "tls" mark, so neither kind of log-on may
        // appear.
        EXPECT_TRUE(
            heard.filter(QRegularExpression(QStringLiteral("^C \\w+ (USER|PASS)"))).isEmpty())
            << heard.join('\n').toStdString();
        // The trace holds what the session sent; none of it may start with USER or PASS.
        EXPECT_TRUE(trace.filter(QRegularExpression(QStringLiteral("^(USER|PASS)"))).isEmpty())
            << trace.join('\n').toStdString();
        const QByteArray wire = host.FtpWireBytes();
        EXPECT_FALSE(wire.contains("USER") || wire.contains("PASS") || wire.contains(kPassword));
    }
}

// What PadBridge shows when its host's certificate is refused: the reason, in its log (written
// with the activity list), and no log-on.
TEST(FtpTls, PadBridgeSaysWhyItDidNotRegister) {
    const TestCertificates &certs = Certificates();
    // The expired certificate makes the sign-on's TLS handshake fail before any log-on.
    HostStandIn host(SecureHost(certs.ExpiredServerPem(), certs.ExpiredServerKey()));
    PadBridgeSandbox pb(
        PADBRIDGE_EXE,
        WithSecurity(QStringLiteral("[Transfer]\nHost=127.0.0.1\nUser=KESTRELO\nPWD=%1\n"
                                    "DataLib=ZIRUVUZ\nPortMapperPort=%2\nFtpPort=%3\n")
                         .arg(EncodePassword(QLatin1String(kPassword)))
                         .arg(host.PortMapperPort())
                         .arg(host.FtpPort()),
                     certs.CaPem()));
    ASSERT_TRUE(pb.Start());
    const QString reason =
        QStringLiteral("The host's certificate is not trusted: certificate has expired");
    // The reason must reach PadBridge's log; WaitFor allows time for registration to be tried.
    EXPECT_TRUE(WaitFor([&] { return pb.LogText().contains(reason); }))
        << pb.LogText().toStdString();
    // Refused before log-on, so no remote command ever reached the host.
    EXPECT_TRUE(host.RemoteCommands().isEmpty());
    EXPECT_TRUE(host.FtpSessionRecording().filter(QStringLiteral(" USER ")).isEmpty());
}
