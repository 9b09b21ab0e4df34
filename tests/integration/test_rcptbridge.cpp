// RcptBridge against the IBM i stand-in's FTP server and a private cupsd whose queue prints to
// a socket of the test: what the printer receives is the host's file, byte for byte, or
// nothing at all with the reason said and a failing exit status.

#include "config/Paths.h"
#include "rcptbridge/core/RcptMain.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/RcptBridgeSandbox.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

constexpr const char *kFolder = "/Kestrelon/ProdData/Receipt/";

// An unreadable or absent file yields "(missing)" rather than an empty array, so a local copy that
// was never written fails a comparison with an empty receipt instead of passing it.
QByteArray FileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Every byte value, over more than two of the printer's blocks and not a multiple of one.
QByteArray BinaryReceipt() {
    // Because 7 is odd, i * 7 runs through all 256 residues in each span of 256 values of i; the i
    // / 256 term shifts each span, e.g. i = 1 gives 7 and i = 256 gives 1793 & 0xFF = 1. The 40000
    // bytes come out unchanged only if nothing on the way treats any byte value specially.
    QByteArray b;
    for (int i = 0; i < 40000; ++i)
        b.append(char((i * 7 + i / 256) & 0xFF));
    return b;
}

class RcptBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        cups_.AddQueue(QStringLiteral("Receipt"), printer_.Uri());
        receipts_ = host_.StateDir() + QStringLiteral("ftproot/Kestrelon/ProdData/Receipt/");
        ASSERT_TRUE(QDir(receipts_).exists()) << receipts_.toStdString();
    }

    // Writes straight into the FTP root, so the next download or listing by the bridge sees the
    // file.
    void PutReceipt(const QString &name, const QByteArray &bytes) {
        WriteFileBytes(receipts_ + name, bytes);
    }

    // The bytes of the next job the printer takes, once its connection has ended.
    QByteArray NextJob() {
        // jobs_ counts the jobs the test has asked for so far, and Finished() counts ended printer
        // connections; waiting for the count rather than for bytes makes sure the whole job has
        // arrived. A timeout returns "(no job)", which fails any comparison with real receipt
        // bytes.
        const int want = ++jobs_;
        if (!WaitFor([&] { return printer_.Finished() >= want; }, std::chrono::seconds(20)))
            return QByteArray("(no job)");
        // Received() holds every byte since the fixture started; seen_ marks where the previous
        // job ended, e.g. after a 357-byte job seen_ is 357 and the next call returns the bytes
        // from offset 357 on. Calls must therefore follow the jobs in order, one call per job.
        const QByteArray all = printer_.Received();
        const QByteArray job = all.mid(seen_);
        seen_ = all.size();
        return job;
    }

    HostStandIn host_;
    PrivateCups cups_;
    SocketPrinter printer_;
    QString receipts_;
    int jobs_ = 0;
    qsizetype seen_ = 0;
};

}  // namespace

// The loop reads the expected bytes from the host folder before each run, then checks the printed
// job and the bridge's local copy against them, and that the log masks the password instead of
// showing it.
TEST_F(RcptBridgeTest, PrintModeSendsTheHostFileUnchanged) {
    RcptBridgeSandbox box(RCPTBRIDGE_EXE, RcptSettings(host_.FtpPort(), "KESTRELO", "SECRET1", 0));
    PutReceipt("Big.rcp", BinaryReceipt());
    PutReceipt("Empty.rcp", QByteArray());
    for (const char *name : {"R0001.rcp", "Big.rcp"}) {
        SCOPED_TRACE(name);
        const QByteArray expected = FileBytes(receipts_ + name);
        const auto run = box.Run({QString::fromLatin1(kFolder) + name});
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("Receipt Printed")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("PASS ******"));
        EXPECT_FALSE(run.err.contains("SECRET1"));
        EXPECT_EQ(NextJob(), expected) << cups_.ErrorLog().toStdString();
        EXPECT_EQ(FileBytes(box.LocalCopy()), expected);
    }

    // An empty receipt has nothing to print: no job at all, and no claim that one printed.
    const QStringList before = cups_.Jobs();
    const auto run = box.Run({QString::fromLatin1(kFolder) + "Empty.rcp"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Receipt Empty.rcp is empty: nothing was sent to the printer"))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("Receipt Printed"));
    EXPECT_EQ(cups_.Jobs(), before);
    // The empty download replaces the copy left by Big.rcp, so the local copy is empty rather than
    // the previous receipt.
    EXPECT_EQ(FileBytes(box.LocalCopy()), QByteArray());
}

// The earlier-receipt text written before each run tells the two kinds of failure apart: a failure
// before the fetch leaves it, and a failure after a good fetch replaces it with the host's file
// although nothing prints.
TEST_F(RcptBridgeTest, FailuresPrintNothingSayWhyAndKeepTheLastCopy) {
    const struct {
        const char *what;
        QString settings;
        const char *receipt;
        const char *says;
        bool fetched;  // the failure comes after a good fetch
    } cases[] = {
        {"no such receipt", RcptSettings(host_.FtpPort(), "KESTRELO", "SECRET1", 0), "NOPE.rcp",
         "550", false},
        {"refused log-on", RcptSettings(host_.FtpPort(), "KESTRELO", "WRONG", 0), "R0001.rcp",
         "rejected", false},
        {"no host", QStringLiteral("[Receipt]\nPrintIndex=0\n"), "R0001.rcp", "No host is set",
         false},
        {"printer index out of range", RcptSettings(host_.FtpPort(), "KESTRELO", "SECRET1", 7),
         "R0001.rcp", "Printer index out of range", true},
        {"no default printer", RcptSettings(host_.FtpPort(), "KESTRELO", "SECRET1", -1),
         "R0001.rcp", "There is no default printer", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RcptBridgeSandbox box(RCPTBRIDGE_EXE, c.settings);
        // The tmp folder is created so the local copy can be seeded before the bridge runs.
        QDir().mkpath(box.DriveDir() + "tmp");
        WriteFileBytes(box.LocalCopy(), "an earlier receipt");
        const auto run = box.Run({QString::fromLatin1(kFolder) + c.receipt});
        EXPECT_EQ(run.status, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains("Receipt Printed"));
        EXPECT_EQ(FileBytes(box.LocalCopy()),
                  c.fetched ? FileBytes(receipts_ + c.receipt) : QByteArray("an earlier receipt"));
    }
    // Nothing reached the printer, not even an empty job.
    EXPECT_EQ(cups_.Jobs(), QStringList());
    // printer_ is shared by all cases, so an empty Received() here shows that no case sent even a
    // partial job.
    EXPECT_EQ(printer_.Received(), QByteArray());
}

TEST_F(RcptBridgeTest, HeadlessListModePrintsTheReceiptRows) {
    RcptBridgeSandbox box(RCPTBRIDGE_EXE, RcptSettings(host_.FtpPort()));
    const auto run = box.Run({});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // trimmed() drops the final line end, so split yields exactly one entry per row.
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("1\tR0001.rcp\t357\t")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("2\tR0002.rcp\t85\t")) << lines[1].toStdString();
    // The name column holds 51 characters; this one loses its extension there.
    EXPECT_TRUE(lines[2].startsWith("3\tR0004_a_receipt_whose_name_is_longer_than_the_listi\t"))
        << lines[2].toStdString();
    // R0003.RCP and NOTES.TXT are in the folder but must not be listed.
    EXPECT_FALSE(run.out.contains("R0003.RCP"));
    EXPECT_FALSE(run.out.contains("NOTES.TXT"));
    EXPECT_TRUE(run.err.contains("PASS ******"));
}

namespace {

// Stands in for the operator: Question answers with yes, OpenSetup with setupOk, and every call is
// recorded for the checks.
class ScriptedUi : public rcpt::RcptUi {
public:
    void FieldsChanged(const rcpt::TRcptFields &f) override {
        last = f;
        // Only changes of the status text are kept, e.g. "Connecting...", "Connecting...",
        // "Connected..." is recorded as two entries.
        if (statuses.isEmpty() || statuses.last() != f.StatusBar1)
            statuses << f.StatusBar1;
    }
    bool Question(const QString &text) override {
        questions << text;
        return yes;
    }
    void ShowError(const QString &text) override { errors << text; }
    bool OpenSetup() override { return setupOk; }
    bool HasOperator() const override { return true; }
    void CloseWindow() override { closed = true; }

    rcpt::TRcptFields last;
    QStringList statuses, questions, errors;
    bool yes = true;
    bool setupOk = true;
    bool closed = false;
};

}  // namespace

TEST_F(RcptBridgeTest, OperatorPicksConfirmsAndPrints) {
    TempDir dir;
    // The drive folder is taken from the environment, and the variable stays set for the rest of
    // the test process.
    qputenv("KESTRELON_DRIVE", QFile::encodeName(dir.path() + "drive"));
    WriteFileBytes(dir.file("QLMARK.INI"), RcptSettings(host_.FtpPort(), "KESTRELO", "SECRET1", 0).toUtf8());
    ScriptedUi ui;
    rcpt::TRcptForm form(ui, {}, dir.file("QLMARK.INI"));
    // FormShow logs on, lists and disconnects; the full status sequence, including
    // Disconnected..., must have been passed through.
    form.FormShow();
    ASSERT_TRUE(ui.errors.isEmpty()) << ui.errors.join('\n').toStdString();
    EXPECT_TRUE(ui.last.ListShown);
    EXPECT_FALSE(ui.last.LogonShown);
    ASSERT_EQ(ui.last.StringGrid1.size(), 3);
    EXPECT_EQ(ui.last.StringGrid1[0].Name, "R0001.rcp");
    for (const char *s : {"Resolving...", "Connecting...", "Connected...", "Disconnecting...",
                          "Disconnected..."})
        EXPECT_TRUE(ui.statuses.contains(s)) << s << " in " << ui.statuses.join('|').toStdString();

    // Row indexes here start at 1: row 1 is StringGrid1[0], and row 3 is the name cut at the
    // column's width.
    form.StringGrid1Click(3);  // its name lost ".rcp" to the column's width
    EXPECT_FALSE(ui.last.OkEnabled);
    form.StringGrid1Click(1);
    ASSERT_TRUE(ui.last.OkEnabled);

    // Declining the question keeps the list on screen and queues nothing; the question is still
    // recorded, hence the two identical entries below.
    ui.yes = false;
    form.BitBtn1Click();
    EXPECT_TRUE(ui.last.ListShown);
    EXPECT_EQ(cups_.Jobs(), QStringList());

    ui.yes = true;
    form.BitBtn1Click();
    EXPECT_EQ(ui.questions, (QStringList{"Print Receipt R0001.rcp now?", "Print Receipt R0001.rcp now?"}));
    EXPECT_FALSE(ui.last.ListShown);
    EXPECT_TRUE(ui.last.Memo1.contains("PASS ******"));
    EXPECT_FALSE(ui.last.Memo1.join('\n').contains("SECRET1"));
    EXPECT_EQ(ui.last.Memo1.last(), "Receipt Printed");
    EXPECT_EQ(NextJob(), FileBytes(receipts_ + "R0001.rcp"));
    // Closing the form adds one more line to the memo after the printed receipt.
    form.FormClose();
    EXPECT_EQ(ui.last.Memo1.last(), "Indy FTP disconnected");
}

TEST_F(RcptBridgeTest, SetupTellsTheHostTheLibraryAndThePrinter) {
    TempDir dir;
    WriteFileBytes(dir.file("QLMARK.INI"),
                   (RcptSettings(host_.FtpPort()) + "[Printer]\nName=till.1rcp\n").toUtf8());
    ScriptedUi ui;
    rcpt::TRcptForm form(ui, {}, dir.file("QLMARK.INI"));
    form.Setup1Click();
    // Both commands go to the host in this order, the second carrying the user, the [Printer] Name
    // and this program's path.
    EXPECT_EQ(host_.RemoteCommands(),
              (QList<QByteArray>{"UASETLIBL D", ("CFGRCPPRT USER(KESTRELO) PRINTER(till.1rcp) PCAPP('" +
                                                 QFile::encodeName(ExePath()) + "') COMM(*PCO)")}));
    EXPECT_TRUE(ui.last.Memo1.contains("QUIT")) << ui.last.Memo1.join('\n').toStdString();

    // Cancelled, it tells the host nothing.
    ui.setupOk = false;
    // host_ records commands for the whole fixture, so a count that is still 2 shows the cancelled
    // setup sent nothing.
    form.Setup1Click();
    EXPECT_EQ(host_.RemoteCommands().size(), 2);
}

// A ")" or a quote in a setting would end its parameter of the host's command and let the rest
// add parameters of its own: such a value stops the setup before the log-on.
TEST_F(RcptBridgeTest, SetupWithAValueTheHostWouldNotTakeSendsNothing) {
    const struct {
        const char *settings;  // added after the usual ones, so they win
        const char *says;
    } cases[] = {
        {"[Printer]\nName=TILL'1RCP\n",
         "\"TILL'1RCP\" is not a valid IBM i name for [Printer] Name: \"'\" is not allowed"},
        {"[Printer]\nName=TILL) COMM(*X\n",
         "\"TILL) COMM(*X\" is not a valid IBM i name for [Printer] Name: \")\" is not allowed"},
        {"[Transfer]\nUser=KESTRELO)\n",
         "\"KESTRELO)\" is not a valid IBM i name for [Transfer] User: \")\" is not allowed"},
        {"[Transfer]\nDataLib=CO)DATA\n",
         "\"CO)DATA\" is not a valid IBM i name for [Transfer] DataLib: \")\" is not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        // The usual User and DataLib lines are removed so that a [Transfer] value appended by a
        // case is the only one for its key.
        WriteFileBytes(dir.file("QLMARK.INI"), (RcptSettings(host_.FtpPort())
                                                    .replace("User=KESTRELO\n", "")
                                                    .replace("DataLib=CODATA1\n", "") +
                                                c.settings)
                                                   .toUtf8());
        ScriptedUi ui;
        rcpt::TRcptForm form(ui, {}, dir.file("QLMARK.INI"));
        // The bad value surfaces as a BadCommandValue thrown out of Setup1Click; the message is
        // checked with startsWith, so text after it is allowed.
        try {
            form.Setup1Click();
            ADD_FAILURE() << "the setup went through";
        } catch (const hostlink::BadCommandValue &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String(c.says))) << e.what();
        }
        // host_ is shared across the cases, so an empty list after each case also covers all
        // earlier ones.
        EXPECT_TRUE(host_.RemoteCommands().isEmpty());
        // Not even a log-on.
        EXPECT_TRUE(ui.last.Memo1.filter(QStringLiteral("USER")).isEmpty())
            << ui.last.Memo1.join('\n').toStdString();
    }
}

// A receipt larger than any receipt is broken off at 16 MiB: nothing is printed, and the copy
// of the last receipt stays as it was, with no part of the new one beside it.
TEST_F(RcptBridgeTest, AReceiptPastItsCapPrintsNothingAndKeepsTheLastCopy) {
    RcptBridgeSandbox box(RCPTBRIDGE_EXE, RcptSettings(host_.FtpPort(), "KESTRELO", "SECRET1", 0));
    // One byte over the cap is the smallest file that must be broken off.
    PutReceipt("Huge.rcp", QByteArray(rcpt::kMaxReceiptBytes + 1, 'x'));
    QDir().mkpath(box.DriveDir() + "tmp");
    WriteFileBytes(box.LocalCopy(), "an earlier receipt");
    const auto run = box.Run({QString::fromLatin1(kFolder) + "Huge.rcp"});
    EXPECT_EQ(run.status, 1) << run.err.toStdString();
    EXPECT_TRUE(
        run.err.contains("Receipt not printed: FTP download of "
                         "/Kestrelon/ProdData/Receipt/Huge.rcp broken off: the file is "
                         "larger than the 16 MiB allowed for it"))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("Receipt Printed"));
    EXPECT_EQ(FileBytes(box.LocalCopy()), "an earlier receipt");
    // Hidden files are included, so a partial download under a dot-prefixed name would also fail
    // this check.
    EXPECT_EQ(
        QDir(box.DriveDir() + "tmp").entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"Receipt.rcp"});
    EXPECT_EQ(cups_.Jobs(), QStringList());
    EXPECT_EQ(printer_.Received(), QByteArray());
}

// A receipt folder whose listing runs past 4 MiB lists nothing at all, and says why.
TEST_F(RcptBridgeTest, AFloodedListingListsNoRows) {
    RcptBridgeSandbox box(RCPTBRIDGE_EXE, RcptSettings(host_.FtpPort()));
    host_.SetFault("flood-listings", true);
    const auto run = box.Run({});
    EXPECT_EQ(run.status, 1) << run.err.toStdString();
    EXPECT_EQ(run.out, QByteArray());
    EXPECT_TRUE(
        run.err.contains("FTP listing broken off: the listing is larger than the 4 MiB "
                         "allowed for it"))
        << run.err.toStdString();
}
