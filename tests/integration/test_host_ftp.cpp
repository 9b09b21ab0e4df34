// The host FTP session: the command lines it builds, and the session against the host's FTP
// stand-in and against hosts that go silent or hang up.

#include "hostlink/Ftp.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Wire.h"

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QTime>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon::hostlink;
using namespace kestrelon::test;
using Clock = std::chrono::steady_clock;

namespace {

// Checks the host link's FTP layer end to end: first the builders that turn settings into RCMD
// lines and refuse values the host would misread, then FtpSession run against the HostStandIn
// fixture and against FadingHost, a small server on its own thread. Most session tests call
// Connect, then ChangeDir, Command, List, Get or Size, then Quit, and check both the session's
// trace and what the host recorded. Later tests cover the per-call byte caps, a host that never
// replies and a host that hangs up, timing how long each failure takes on a steady clock.
const QString kReceipts = QStringLiteral("/Kestrelon/ProdData/Receipt");
// A cap far above any file the tests download, where the cap is not what a test is about.
constexpr qint64 kRoomy = qint64(1) << 20;

// Every session goes to loopback with a 5 second connect limit and a 10 second stall limit; the
// user and password default to an account the HostStandIn fixture accepts, and a test passes
// others to be refused or to act as a different user.
FtpOptions Options(int port, const QString &user = QStringLiteral("KESTRELO"),
                   const QString &password = QStringLiteral("SECRET1")) {
    FtpOptions o;
    o.Host = QStringLiteral("127.0.0.1");
    o.Port = port;
    o.User = user;
    o.Password = password;
    o.ConnectTimeoutSeconds = 5;
    o.StallSeconds = 10;
    return o;
}

// A session whose trace is kept.
struct TracedSession {
    // The Trace lambda captures this, so a TracedSession must stay where it was built; a copy or
    // move would leave the lambda writing to the old object's list.
    explicit TracedSession(FtpOptions o) : ftp(std::move(o)) {
        ftp.Trace = [this](const QString &line) { trace << line; };
    }
    // Matches by prefix so a reply code can be counted apart from text that merely contains it;
    // "221 " with its space counts only the QUIT reply line.
    int Count(const QString &prefix) const {
        int n = 0;
        for (const QString &l : trace)
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    FtpSession ftp;
    QStringList trace;
};

// A file as the host stand-in serves it.
QByteArray Served(const HostStandIn &host, const QString &path) {
    // Reads the file from the fixture's ftproot tree, so a download can be compared with the bytes
    // on disk rather than with a copy kept by the test.
    return ReadFileBytes(host.StateDir() + QStringLiteral("ftproot") + path);
}

}  // namespace

// Each builder must give exactly the line shown: single quotes inside a value are doubled, so
// "a'b" becomes 'a''b', and %1 or %2 in a value is left as typed.
TEST(HostFtpCommands, LinesAsTheHostExpectsThem) {
    const struct {
        QString built;
        const char *expected;
    } cases[] = {
        {CfgSigDtaCommand("KESTRELO", "*ALL", "192.168.1.20", 80, "01"),
         "RCMD CFGSIGDTA USER(KESTRELO) PRINTER(*ALL) TRANS(*SAME) COMM(*TDR) "
         "ADDR('192.168.1.20') PORT(80) Terminal(01)"},
        // Data-queue mode: no closing parenthesis inside the quotes.
        {CfgSigDtaCommand("KESTRELO", "PRT01", "DTAQ(PADQ", 8080, "07"),
         "RCMD CFGSIGDTA USER(KESTRELO) PRINTER(PRT01) TRANS(*SAME) COMM(*TDR) "
         "ADDR('DTAQ(PADQ') PORT(8080) Terminal(07)"},
        // Placeholders in the values are not expanded twice.
        {CfgSigDtaCommand("KESTRELO", "*ALL", "%2 a'b %1", 1, "01"),
         "RCMD CFGSIGDTA USER(KESTRELO) PRINTER(*ALL) TRANS(*SAME) COMM(*TDR) ADDR('%2 a''b %1') "
         "PORT(1) Terminal(01)"},
        // Names in lower case go as they are (the host folds them); no terminal ID is
        // "Terminal()", as it always was.
        {CfgSigDtaCommand("kestrelo", "prt01", "10.1.2.3", 80, ""),
         "RCMD CFGSIGDTA USER(kestrelo) PRINTER(prt01) TRANS(*SAME) COMM(*TDR) "
         "ADDR('10.1.2.3') PORT(80) Terminal()"},
        {UaSetLiblCommand("ZIRUVUZ"), "RCMD UASETLIBL R"},
        {UaSetLiblCommand("CODATA1"), "RCMD UASETLIBL D"},
        {UaSetLiblCommand("QG"), "RCMD UASETLIBL "},
        {CfgRcpPrtCommand("KESTRELO", "TESTERRCP", "/opt/kestrelon/rcptbridge"),
         "RCMD CFGRCPPRT USER(KESTRELO) PRINTER(TESTERRCP) PCAPP('/opt/kestrelon/rcptbridge') "
         "COMM(*PCO)"},
        {CfgRcpPrtCommand("KESTRELO", "TESTERRCP", "/home/o'neil/it's"),
         "RCMD CFGRCPPRT USER(KESTRELO) PRINTER(TESTERRCP) PCAPP('/home/o''neil/it''s') "
         "COMM(*PCO)"},
        {CfgRcpPrtCommand("KESTRELO", "*ALL", "/opt/kestrelon/rcptbridge"),
         "RCMD CFGRCPPRT USER(KESTRELO) PRINTER(*ALL) PCAPP('/opt/kestrelon/rcptbridge') "
         "COMM(*PCO)"},
        {QuoteForCommand(""), "''"},
        {QuoteForCommand("'"), "''''"},
        {QuoteForCommand("it''s"), "'it''''s'"},
    };
    // A table rather than one test per case, so a single failing builder shows its own expected
    // and built line without stopping the rest.
    for (const auto &c : cases)
        EXPECT_EQ(c.built, QString::fromUtf8(c.expected));
}

// A ")" in a setting would close the parameter and let the rest of the value add parameters of
// its own to the host's command.
TEST(HostFtpCommands, ValuesTheHostWouldNotTakeBuildNoLine) {
    // Each builder must throw BadCommandValue instead of returning; the expected text is matched
    // as a substring because some messages go on to give the reason after the colon.
    const struct {
        const char *what;
        std::function<QString()> build;
        const char *says;
    } cases[] = {
        {"user", [] { return CfgSigDtaCommand("KESTRELO) X(1", "*ALL", "a", 80, "01"); },
         "\"KESTRELO) X(1\" is not a valid IBM i name for [Transfer] User: "},
        {"printer", [] { return CfgSigDtaCommand("KESTRELO", "*ALL) TRANS(*NEW", "a", 80, "01"); },
         "is not a valid IBM i name for [Transfer] Printer: "},
        {"terminal", [] { return CfgSigDtaCommand("KESTRELO", "*ALL", "a", 80, "01) PORT(1"); },
         "\"01) PORT(1\" is not a valid terminal ID for [PadBridge] TermID: "},
        {"empty user", [] { return CfgSigDtaCommand("", "*ALL", "a", 80, "01"); },
         "\"\" is not a valid IBM i name for [Transfer] User: it is empty"},
        {"library", [] { return UaSetLiblCommand("CO) X"); },
         "is not a valid IBM i name for [Transfer] DataLib: "},
        {"receipt user", [] { return CfgRcpPrtCommand("K)", "TESTERRCP", "/p"); },
         "is not a valid IBM i name for [Transfer] User: "},
        {"receipt printer", [] { return CfgRcpPrtCommand("KESTRELO", "TILL'1RCP", "/p"); },
         "\"TILL'1RCP\" is not a valid IBM i name for [Printer] Name: \"'\" is not allowed"},
        {"long receipt printer",
         [] { return CfgRcpPrtCommand("KESTRELO", "WORKSTATION12RCP", "/p"); },
         "is not a valid IBM i name for [Printer] Name: it has 16 characters"},
    };
    // SCOPED_TRACE labels any failure with the case name, since the lambdas themselves would not
    // show which value was at fault.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const QString line = c.build();
            // Reaching here means a line was built from a value that should have been refused, so
            // the built line is printed to show what would have gone to the host.
            ADD_FAILURE() << "built " << line.toStdString();
        } catch (const BadCommandValue &e) {
            EXPECT_TRUE(QString(e.what()).contains(QLatin1String(c.says))) << e.what();
        }
    }
}

TEST(HostFtp, LogOnChangeFolderAndRemoteCommandsOnOneConnection) {
    HostStandIn host;
    // The lower-case user shows that log-on does not depend on the case the settings use.
    TracedSession s(Options(host.FtpPort(), QStringLiteral("kestrelo")));
    const QString command = CfgSigDtaCommand("KESTRELO", "*ALL", "192.168.1.20", 80, "01");
    const QString accented = QStringLiteral("RCMD CFGRCPPRT PCAPP('/home/andré/rcpt')");

    s.ftp.Connect();
    EXPECT_TRUE(s.ftp.Connected());
    s.ftp.ChangeDir(QStringLiteral("/qsys.lib/ziruvuz.lib"));
    // Command returns the host's reply code rather than throwing on success; 250 is the code these
    // remote commands come back with.
    EXPECT_EQ(s.ftp.Command(command), 250);
    EXPECT_EQ(s.ftp.Command(accented), 250);
    // A folder that is not there fails the step, not the session.
    EXPECT_THROW(s.ftp.ChangeDir(QStringLiteral("/QSYS.LIB/NOSUCH.LIB")), FtpError);
    // The failed ChangeDir must leave the connection usable, which the next Command proves by
    // getting 250 on the same session.
    EXPECT_TRUE(s.ftp.Connected());
    EXPECT_EQ(s.ftp.Command(UaSetLiblCommand("ZIRUVUZ")), 250);
    s.ftp.Quit();
    EXPECT_FALSE(s.ftp.Connected());

    // mid(5) drops the "RCMD " prefix, which the host does not record; the list also shows the
    // command sent with accented characters reached the host as UTF-8.
    EXPECT_EQ(host.RemoteCommands(), QList<QByteArray>({command.mid(5).toUtf8(),
                                                        accented.mid(5).toUtf8(), "UASETLIBL R"}));
    // One USER and one 220 greeting prove all steps shared one connection with no second log-on.
    EXPECT_EQ(s.Count("USER "), 1) << s.trace.join('\n').toStdString();
    EXPECT_EQ(s.Count("220"), 1);
    EXPECT_TRUE(s.trace.contains("CWD /qsys.lib/ziruvuz.lib"));
    EXPECT_TRUE(s.trace.contains(command));
    EXPECT_EQ(s.Count("QUIT"), 1);
    EXPECT_EQ(s.Count("221 "), 1);
    // Trace lines arrive without their CR or LF, and no line may contain the password in any
    // letter case.
    for (const QString &line : s.trace) {
        EXPECT_FALSE(line.endsWith('\r') || line.endsWith('\n')) << line.toStdString();
        EXPECT_FALSE(line.contains("SECRET1", Qt::CaseInsensitive)) << line.toStdString();
    }
    // The PASS line is traced with the password replaced by asterisks.
    EXPECT_TRUE(s.trace.contains("PASS ******"));
}

TEST(HostFtp, RefusedLogOnThrowsTheHostsWords) {
    HostStandIn host;
    TracedSession s(Options(host.FtpPort(), QStringLiteral("kestrelo"), QStringLiteral("WRONG1")));
    try {
        s.ftp.Connect();
        FAIL() << "log-on with a wrong password succeeded";
    } catch (const FtpError &e) {
        // The exception text is the host's own reply line, code included; the host reports the
        // user name in upper case although it was given in lower case.
        EXPECT_STREQ(e.what(), "530 Log on attempt by user KESTRELO rejected.");
    }
    EXPECT_FALSE(s.ftp.Connected());
    EXPECT_FALSE(s.trace.join('\n').contains("WRONG1"));
    // Once log-on has failed the session is not connected, so a command throws instead of
    // reconnecting.
    EXPECT_THROW(s.ftp.Command(QStringLiteral("RCMD X")), FtpError);
    // Quit on a session that never logged on must do nothing and not throw, so callers can always
    // end with Quit.
    s.ftp.Quit();  // nothing to end, and no throw
    EXPECT_TRUE(host.RemoteCommands().isEmpty());
}

TEST(HostFtp, RefusedCommandReturnsItsCodeAndTheSessionStillQuits) {
    // The fixture is set to refuse CFGSIGDTA, so the command reaches the host and is recorded, but
    // gets a failing reply.
    HostStandIn host({.refuseCommands = {QStringLiteral("CFGSIGDTA")}});
    TracedSession s(Options(host.FtpPort()));
    s.ftp.Connect();
    // A refused command returns its code, 550 here and 500 for an unknown verb, rather than
    // throwing, and the session stays connected for the next step.
    EXPECT_EQ(s.ftp.Command(CfgSigDtaCommand("KESTRELO", "*ALL", "DTAQ(PADQ", 80, "01")), 550);
    EXPECT_EQ(s.ftp.Command(QStringLiteral("NOSUCHVERB x")), 500);
    EXPECT_TRUE(s.ftp.Connected());
    EXPECT_EQ(s.ftp.Command(UaSetLiblCommand("ZIRUVUZ")), 250);
    s.ftp.Quit();
    EXPECT_EQ(s.Count("USER "), 1);
    EXPECT_EQ(s.Count("221 "), 1);
    // The refused CFGSIGDTA is still recorded because the host was asked to run it; the unknown
    // verb never reached the command runner and is absent.
    EXPECT_EQ(host.RemoteCommands(),
              QList<QByteArray>({"CFGSIGDTA USER(KESTRELO) PRINTER(*ALL) TRANS(*SAME) COMM(*TDR) "
                                 "ADDR('DTAQ(PADQ') PORT(80) Terminal(01)",
                                 "UASETLIBL R"}));
}

TEST(HostFtp, ListsAndDownloadsInActiveAndPassiveMode) {
    HostStandIn host;
    const QString folder = host.StateDir() + QStringLiteral("ftproot") + kReceipts + '/';
    const QStringList receipts = QDir(folder).entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(receipts.isEmpty());
    // The same steps run once in active and once in passive mode, each on a fresh session against
    // the same host.
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        FtpOptions o = Options(host.FtpPort());
        o.Passive = passive;
        TracedSession s(o);
        s.ftp.Connect();

        // Listing by name and of the current folder; each line in the host's fixed columns.
        const QStringList named = s.ftp.List(kReceipts);
        s.ftp.ChangeDir(kReceipts);
        const QStringList current = s.ftp.List();
        // Listing a folder by path must give the same lines as listing the current folder after
        // changing into it.
        EXPECT_EQ(named, current);
        ASSERT_EQ(current.size(), receipts.size()) << current.join('\n').toStdString();
        // The host's listing uses fixed columns: size in 10 to 20, date MM/dd/yy in 21 to 29, time
        // in 30 to 38, and the name from 51 to the end, in the same order as the folder sorted by
        // name.
        for (int i = 0; i < receipts.size(); ++i) {
            const QString &line = current[i];
            EXPECT_EQ(line.mid(51), receipts[i]);
            EXPECT_EQ(line.mid(10, 11).trimmed().toLongLong(),
                      QFileInfo(folder + receipts[i]).size());
            EXPECT_TRUE(QDate::fromString(line.mid(21, 9).trimmed(), "MM/dd/yy").isValid())
                << line.toStdString();
            EXPECT_TRUE(QTime::fromString(line.mid(30, 9).trimmed(), "HH:mm:ss").isValid())
                << line.toStdString();
            EXPECT_FALSE(line.endsWith('\r'));
        }

        // Binary: the bytes as stored, carriage returns, NULs and all.
        EXPECT_EQ(s.ftp.Get(kReceipts + "/R0001.rcp", kRoomy), ReadFileBytes(folder + "R0001.rcp"));
        EXPECT_EQ(s.ftp.Get("R0002.rcp", kRoomy), ReadFileBytes(folder + "R0002.rcp"));
        // Each List and Get opens its own data connection: two listings and two downloads make 4
        // PORT or PASV commands.
        EXPECT_EQ(s.Count(passive ? "PASV" : "PORT "), 4);
        try {
            // A missing file throws with the host's 550 reply, and the session must still download
            // the next file on the same connection.
            s.ftp.Get("R9999.rcp", kRoomy);
            ADD_FAILURE() << "a missing file downloaded";
        } catch (const FtpError &e) {
            EXPECT_TRUE(QString(e.what()).startsWith("550")) << e.what();
        }
        EXPECT_TRUE(s.ftp.Connected());
        EXPECT_EQ(s.ftp.Get("R0001.rcp", kRoomy), ReadFileBytes(folder + "R0001.rcp"));
        s.ftp.Quit();
        EXPECT_EQ(s.Count("USER "), 1);
    }
}

TEST(HostFtp, UpdateFolderForTheUpdateUser) {
    HostStandIn host;
    FtpSession ftp(Options(host.FtpPort(), QStringLiteral("UAPTF"), QStringLiteral("QZVRN4")));
    ftp.Connect();
    const QString folder = QStringLiteral("/QIBM/ProdData/HTTP/Public/HTTPSVR/HTML/");
    ftp.ChangeDir(folder);
    const QByteArray version = ftp.Get("padbridge.txt", kRoomy);
    EXPECT_EQ(version, Served(host, folder + "padbridge.txt"));
    EXPECT_FALSE(version.trimmed().isEmpty());
    EXPECT_EQ(ftp.Get("padbridge", kRoomy), Served(host, folder + "padbridge"));
    ftp.Quit();
}

TEST(HostFtp, SizeAsTheServerGivesItOrMinusOne) {
    HostStandIn host;
    const QString folder = host.StateDir() + QStringLiteral("ftproot") + kReceipts + '/';
    // 70000 bytes plus CR, LF, LF gives 70003; a size counted in ASCII mode would treat the line
    // ends differently and not match.
    QByteArray big(70000, 'x');
    big.append("\r\n\n");  // what an ASCII-mode size would count differently
    WriteFileBytes(folder + "Big.rcp", big);
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        FtpOptions o = Options(host.FtpPort());
        o.Passive = passive;
        FtpSession ftp(o);
        ftp.Connect();
        // Asked first thing on a fresh connection, before any binary transfer.
        EXPECT_EQ(ftp.Size(kReceipts + "/Big.rcp"), big.size());
        ftp.ChangeDir(kReceipts);
        EXPECT_EQ(ftp.Size("R0001.rcp"), QFileInfo(folder + "R0001.rcp").size());
        // A missing file and a folder both give -1 instead of throwing, so a caller can test for a
        // file without catching.
        EXPECT_EQ(ftp.Size("R9999.rcp"), -1);
        EXPECT_EQ(ftp.Size(kReceipts), -1);  // a folder has no size
        // The session goes on as before: listing and downloads.
        EXPECT_EQ(ftp.List().size(), QDir(folder).entryList(QDir::Files).size());
        EXPECT_EQ(ftp.Get("Big.rcp", kRoomy), big);
        EXPECT_TRUE(ftp.Connected());
        ftp.Quit();
        // Unlike Quit, Size after Quit throws, since there is no connection to ask.
        EXPECT_THROW(ftp.Size("R0001.rcp"), FtpError);
    }
}

// Every listing and download has a cap: a host that sends more is broken off there, and no
// byte past the cap reaches the caller.
TEST(HostFtp, ListingsAndDownloadsStopAtTheirCap) {
    HostStandIn host;
    const QString folder = host.StateDir() + QStringLiteral("ftproot") + kReceipts + '/';
    // Filled with i * 13 wrapped to a byte, so the file holds NULs, CRs and every other byte value
    // rather than text.
    QByteArray file(2048, '\0');
    for (int i = 0; i < file.size(); ++i)
        file[i] = char(i * 13);
    WriteFileBytes(folder + "Cap.rcp", file);
    // The listing as the session takes it: its lines with their line ends, which curl hands
    // over as LF alone in the listing's ASCII mode.
    qint64 listing = 0;
    {
        FtpSession ftp(Options(host.FtpPort()));
        ftp.Connect();
        for (const QString &line : ftp.List(kReceipts))
            listing += line.toUtf8().size() + 1;
        ftp.Quit();
    }
    // The listing must be large enough that a cap one byte below it is a real limit.
    ASSERT_GT(listing, 100);

    enum class Step { Memory, ToFile, Listing };
    const QString download = QStringLiteral(
        "FTP download of Cap.rcp broken off: the file is larger "
        "than the %1 allowed for it");
    const QString list = QStringLiteral("FTP listing of ") + kReceipts +
                         QStringLiteral(
                             " broken off: the listing is larger than the %1 allowed "
                             "for it");
    // Pairs each cap with its result: a cap equal to the size takes the whole, one byte less
    // breaks off; the message gives the cap in readable units, so 1024 reads "1 KiB" and 1 reads
    // "1 byte".
    const struct {
        const char *what;
        Step step;
        qint64 cap;
        QString says;  // empty: taken whole
    } cases[] = {
        {"in memory, the cap exactly", Step::Memory, 2048, {}},
        {"in memory, a byte over", Step::Memory, 2047, download.arg("2047 bytes")},
        {"in memory, far over", Step::Memory, 1024, download.arg("1 KiB")},
        {"in memory, nothing allowed", Step::Memory, 0, download.arg("0 bytes")},
        {"to a file, the cap exactly", Step::ToFile, 2048, {}},
        {"to a file, a byte over", Step::ToFile, 2047, download.arg("2047 bytes")},
        {"to a file, far over", Step::ToFile, 1, download.arg("1 byte")},
        {"listing, the cap exactly", Step::Listing, listing, {}},
        {"listing, a byte over", Step::Listing, listing - 1,
         list.arg(QString::number(listing - 1) + " bytes")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FtpSession ftp(Options(host.FtpPort()));
        QStringList statuses;
        // Collects only text statuses, so the check below can require exactly one, the same words
        // as the exception.
        ftp.Status = [&](FtpStatus status, const QString &text) {
            if (status == FtpStatus::Text)
                statuses << text;
        };
        ftp.Connect();
        ftp.ChangeDir(kReceipts);
        // The file download writes into this buffer, so the test can see how much reached the
        // caller before the break.
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            switch (c.step) {
                case Step::Memory:
                    EXPECT_EQ(ftp.Get("Cap.rcp", c.cap), file);
                    break;
                case Step::ToFile:
                    EXPECT_EQ(ftp.Get("Cap.rcp", sink, c.cap), file.size());
                    EXPECT_EQ(sink.data(), file);
                    break;
                case Step::Listing:
                    EXPECT_EQ(ftp.List(kReceipts, c.cap).size(),
                              QDir(folder).entryList(QDir::Files).size());
                    break;
            }
            // Reached only when the step finished, which is right only for the cases that expect
            // no error.
            EXPECT_TRUE(c.says.isEmpty()) << "taken whole";
        } catch (const FtpTooLarge &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.says);
            // However the transfer stopped, no more than the cap may have been written to the
            // sink.
            EXPECT_LE(sink.data().size(), c.cap);
            EXPECT_EQ(statuses, QStringList{c.says});
            // The host may still be sending: the connection is not used for another step.
            EXPECT_FALSE(ftp.Connected());
        }
        // Quit after a broken-off session must not throw, as the session is already disconnected.
        ftp.Quit();
    }
}

// A host whose listing never seems to end is stopped at the listing cap, 4 MiB.
TEST(HostFtp, AFloodedListingStopsAtTheListingCap) {
    HostStandIn host;
    // With this fault the fixture keeps sending listing lines; List is called without a cap, so
    // the session's own default listing cap applies.
    host.SetFault(QStringLiteral("flood-listings"), true);
    FtpSession ftp(Options(host.FtpPort()));
    ftp.Connect();
    try {
        ftp.List(kReceipts);
        ADD_FAILURE() << "a listing of 8 MiB was taken";
    } catch (const FtpTooLarge &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("FTP listing of ") + kReceipts +
                      QStringLiteral(" broken off: the listing is larger than the 4 MiB allowed "
                                     "for it"));
    }
    ftp.Quit();
    // The cap is the session's, not the host's: without the flood the same folder lists.
    host.SetFault(QStringLiteral("flood-listings"), false);
    // The same FtpSession object can connect again after Quit, and the same folder then lists
    // normally.
    ftp.Connect();
    EXPECT_FALSE(ftp.List(kReceipts).isEmpty());
    ftp.Quit();
}

namespace {

// A host that greets and takes the log-on, then stops answering or hangs up.
class FadingHost {
public:
    enum class After { Silence, HangUp };
    // port_ is declared before listener_, so its zero value is set first and BoundLoopbackSocket
    // then writes the chosen port into it; the serving thread starts only once both exist.
    explicit FadingHost(After after) : after_(after), listener_(BoundLoopbackSocket(port_, true)) {
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set and the thread joined before the listener is closed, because Serve polls and
    // accepts on listener_ until it exits.
    ~FadingHost() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int Port() const { return port_; }
    int Connections() const { return connections_; }

private:
    // One thread serves every socket with poll; the 50 millisecond timeout lets the loop see stop_
    // and a due hang-up even when no bytes arrive.
    void Serve() {
        int fd = -1;
        QByteArray in;
        std::optional<Clock::time_point> hangUpAt;
        while (!stop_) {
            // The hang-up is done here, at the top of the loop, so it happens on time even while
            // the client sends nothing.
            if (fd >= 0 && hangUpAt && Clock::now() >= *hangUpAt) {
                ::close(fd);
                fd = -1;
            }
            // When there is no session fd the count passed to poll is 1, so the second entry
            // holding -1 is never watched.
            pollfd p[2] = {{listener_, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, fd >= 0 ? 2 : 1, 50) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // Every accept is counted, including refused ones, so a test can tell whether the
                // client tried to connect again.
                ++connections_;
                if (fd >= 0)
                    ::close(c);  // one session only
                else
                    Send(fd = c, "220 Ready.");
            }
            // POLLHUP is taken along with POLLIN so a client that closed is found by recv
            // returning 0 and its fd is closed.
            if (fd < 0 || !(p[1].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            in.append(buf, n);
            qsizetype lf;
            // Lines are split on LF and trimmed, so CRLF from the client is handled; any command
            // other than USER, PASS and PWD gets no answer, which is the silence the tests rely
            // on.
            while (fd >= 0 && (lf = in.indexOf('\n')) >= 0) {
                const QByteArray line = in.left(lf).trimmed();
                in.remove(0, lf + 1);
                if (line.startsWith("USER"))
                    Send(fd, "331 Enter password.");
                else if (line.startsWith("PASS"))
                    Send(fd, "230 Logged on.");
                else if (line.startsWith("PWD")) {
                    Send(fd, "257 \"/\" is current directory.");
                    // Not at once: the client must first have taken the log-on as done.
                    if (after_ == After::HangUp)
                        hangUpAt = Clock::now() + std::chrono::milliseconds(200);
                }
            }
        }
        if (fd >= 0)
            ::close(fd);
    }
    static void Send(int fd, const char *reply) {
        // MSG_NOSIGNAL keeps a send to a client that has already gone from raising SIGPIPE and
        // killing the test process.
        const QByteArray line = QByteArray(reply) + "\r\n";
        (void)::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL);
    }

    After after_;
    int port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(HostFtp, SilentHostFailsWithinTheStallLimit) {
    // Accepts connections (the kernel completes them) but never says a word.
    int port = 0;
    const int listener = BoundLoopbackSocket(port, true);
    FtpOptions o = Options(port);
    o.StallSeconds = 1;
    FtpSession ftp(o);
    const auto start = Clock::now();
    EXPECT_THROW(ftp.Connect(), FtpError);
    // With a 1 second stall limit the failure must come well before 4 seconds, leaving room for a
    // slow machine.
    EXPECT_LT(SecondsSince(start), 4.0);
    EXPECT_FALSE(ftp.Connected());
    ::close(listener);

    // This host greets and answers the log-on, so Connect succeeds and only the command that
    // follows meets the silence.
    FadingHost fading(FadingHost::After::Silence);
    o.Port = fading.Port();
    FtpSession late(o);
    late.Connect();
    const auto commandStart = Clock::now();
    EXPECT_THROW(late.Command(QStringLiteral("RCMD X")), FtpError);
    EXPECT_LT(SecondsSince(commandStart), 4.0);
    late.Quit();
}

TEST(HostFtp, HostThatHangsUpEndsTheSessionWithoutASecondLogOn) {
    FadingHost host(FadingHost::After::HangUp);
    TracedSession s(Options(host.Port()));
    s.ftp.Connect();
    // WaitFor polls until the session reports the connection gone, without the test issuing a
    // command.
    EXPECT_TRUE(WaitFor([&] { return !s.ftp.Connected(); }));
    try {
        s.ftp.Command(QStringLiteral("RCMD X"));
        ADD_FAILURE() << "a command went through on a closed connection";
    } catch (const FtpError &e) {
        // The failure must say the connection was closed, and neither a second connection to the
        // host nor a second USER may appear.
        EXPECT_TRUE(QString(e.what()).contains("closed")) << e.what();
    }
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_EQ(s.Count("USER "), 1);
    s.ftp.Quit();
}
