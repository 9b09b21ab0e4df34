/*
 * Unit tests for SettingsStore, an INI-style settings file reader and writer, and for the text
 * parsers and password scrambling it uses. Each test builds files in a TempDir, opens a store on a
 * path, and checks both the values read back and the exact bytes left on disk. The tests require
 * that every read goes to the file again, so a store sees other writers and hand edits at once.
 * Writes must keep comments, order and name spelling, keep the file private, follow symlinks, and
 * leave the old file untouched when they throw. A spawned helper program, run twice alongside this
 * process, checks that concurrent writers lose no keys.
 */
#include "config/Password.h"
#include "config/Settings.h"
#include "tests/fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn is handed this process's environment so the writer child runs with the same
// settings.
extern char **environ;

// Readable failure output for QString and QStringList.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace kestrelon {
namespace {

using test::ReadFileText;
using test::TempDir;
using test::WriteFileBytes;

// Name of the settings file inside each test's temporary folder; the lock sidecar is this path
// plus ".lock".
const QString kIni = QStringLiteral("QLMARK.INI");

// Only truly empty pieces are removed, so blank lines and the piece after a final newline are
// ignored, but a line holding spaces or a CR would stay and fail the comparison.
QStringList NonBlankLines(const QString &text) {
    QStringList lines = text.split('\n');
    lines.removeAll(QString());
    return lines;
}

// Every path under the folder with its content, leaving out the lock sidecar (which may stay).
QStringList Snapshot(const QString &dir) {
    QStringList out;
    // Hidden entries are listed so a leftover temporary file starting with a dot would still show
    // up, and Subdirectories makes a folder's contents part of the comparison.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The store may create the lock sidecar and leave it in place, so it is not counted as a
        // change.
        if (path.endsWith(".lock"))
            continue;
        // Entries are relative to the folder, and folders are shown as "/", e.g. "/plain = not a
        // folder".
        out << path.mid(dir.size()) + " = " + (it.fileInfo().isFile() ? ReadFileText(path) : "/");
    }
    // Sorting makes the comparison independent of the iterator's order.
    out.sort();
    return out;
}

// ---- text formats ----------------------------------------------------------------------------

TEST(SettingsParse, IntegerText) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        const char *text;
        std::optional<int64_t> value;
    };
    // Accepted forms are decimal with an optional leading minus, surrounding blanks, and hex after
    // "$" or "0x" in either case, with the minus before "$". A plus sign, a space after the minus,
    // trailing text, hex digits with no prefix, and values one past either int64 limit are
    // refused.
    const Case cases[] = {
        {"42", 42},
        {"-42", -42},
        {"007", 7},
        {" \t17  ", 17},
        {"$1F", 31},
        {"$1f", 31},
        {"0x1f", 31},
        {"0X1F", 31},
        {"-$10", -16},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"$7FFFFFFFFFFFFFFF", max},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"+5", std::nullopt},
        {"- 5", std::nullopt},
        {"1.5", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"yes", std::nullopt},
        {"1F", std::nullopt},
        {"$1G", std::nullopt},
        {"0x-1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"$8000000000000000", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width "12"
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Sentinel that no case parses to, so a failed parse that still wrote to out is caught.
        int64_t out = 12345;
        // The return value must be true exactly when the case has an expected value.
        EXPECT_EQ(ParseIntegerText(QString::fromUtf8(c.text), out), c.value.has_value());
        EXPECT_EQ(out, c.value.value_or(12345));  // untouched on failure
    }
}

TEST(SettingsParse, TimeText) {
    struct Case {
        const char *text;
        QTime value;  // invalid: the text must be refused
    };
    // Hours take one or two digits, while minutes and seconds take exactly two, and seconds may be
    // left out. Hour 24, a minute or second of 60, a three-digit hour, another separator, an AM/PM
    // suffix and a fourth field are refused.
    const Case cases[] = {
        {"23:59:59", QTime(23, 59, 59)},
        {"00:00:00", QTime(0, 0)},
        {"7:05:09", QTime(7, 5, 9)},
        {"7:05", QTime(7, 5)},
        {"07:05", QTime(7, 5)},
        {" 13:05:00 ", QTime(13, 5)},
        {"24:00:00", QTime()},
        {"12:60", QTime()},
        {"12:00:60", QTime()},
        {"12:5", QTime()},
        {"12:00:0", QTime()},
        {"123:00", QTime()},
        {":30", QTime()},
        {"12-00", QTime()},
        {"12:00:00 PM", QTime()},
        {"12:00:00:00", QTime()},
        {"", QTime()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QTime out;
        EXPECT_EQ(ParseTimeText(QString::fromUtf8(c.text), out), c.value.isValid());
        // On refusal out stays a default QTime, which is invalid and equals the expected QTime().
        EXPECT_EQ(out, c.value);
    }
    // Output always has two digits per field and includes seconds, even when the input had
    // one-digit hours.
    EXPECT_EQ(TimeToText(QTime(7, 5, 9)), "07:05:09");
}

TEST(SettingsParse, DateTimeText) {
    QDateTime out;
    ASSERT_TRUE(ParseDateTimeText("2026-12-12 13:05:00", out));
    // The text is read as local time.
    EXPECT_EQ(out, QDateTime(QDate(2026, 12, 12), QTime(13, 5), Qt::LocalTime));
    EXPECT_EQ(DateTimeToText(out), "2026-12-12 13:05:00");

    // Refused: an impossible date, a 'T' separator, a date alone, a two-digit year, hour 25, no
    // seconds, a one-digit month, trailing text and empty text.
    for (const char *bad : {"2026-02-30 10:00:00", "2026-12-12T13:05:00", "2026-12-12",
                            "26-12-12 13:05:00", "2026-12-12 25:00:00", "2026-12-12 13:05",
                            "2026-1-12 13:05:00", "2026-12-12 13:05:00x", ""}) {
        SCOPED_TRACE(bad);
        QDateTime untouched;
        EXPECT_FALSE(ParseDateTimeText(bad, untouched));
        EXPECT_FALSE(untouched.isValid());
    }

    // Written in local time whatever the value's own zone; the instant survives.
    const QDateTime utc(QDate(2026, 6, 15), QTime(12, 30, 45), Qt::UTC);
    QDateTime back;
    // The UTC value is written as local-time text and parsed back as local time; QDateTime
    // equality compares instants, so the two match although their zones differ.
    ASSERT_TRUE(ParseDateTimeText(DateTimeToText(utc), back));
    EXPECT_EQ(back, utc);
}

// ---- reading ---------------------------------------------------------------------------------

TEST(SettingsRead, TypedValuesAndDefaults) {
    TempDir dir;
    WriteFileBytes(dir.file(kIni),
                   "[Types]\n"
                   "dec=42\n"
                   "neg = -3\n"
                   "zero=0\n"
                   "hex=$1F\n"
                   "empty=\n"
                   "word=yes\n"
                   "time=7:05\n"
                   "badtime=25:00\n"
                   "stamp=2026-12-12 13:05:00\n");
    SettingsStore store(dir.file(kIni));

    struct Case {
        const char *key;
        std::optional<int64_t> integer;  // nullopt: reads as the default
        std::optional<bool> boolean;
    };
    // A boolean reads true for any nonzero integer and false for 0. Text that is not an integer
    // ("yes", "7:05", empty) or a missing key falls back to the default for both kinds.
    const Case cases[] = {
        {"dec", 42, true}, {"neg", -3, true}, {"zero", 0, false}, {"hex", 31, true},
        {"empty", {}, {}}, {"word", {}, {}},  {"time", {}, {}},   {"missing", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // For example "time=7:05" is no integer, so the -99 default comes back.
        EXPECT_EQ(store.ReadInteger("Types", c.key, -99), c.integer.value_or(-99));
        // Both defaults, so a default that happens to match the value cannot hide a miss.
        EXPECT_EQ(store.ReadBool("Types", c.key, true), c.boolean.value_or(true));
        EXPECT_EQ(store.ReadBool("Types", c.key, false), c.boolean.value_or(false));
    }

    EXPECT_EQ(store.ReadString("Types", "neg", "def"), "-3");
    // A present empty value reads as "", not as the default, which ValueExists below also tells
    // apart from a missing key.
    EXPECT_EQ(store.ReadString("Types", "empty", "def"), "");
    EXPECT_EQ(store.ReadString("Types", "missing", "def"), "def");
    EXPECT_EQ(store.ReadString("Nowhere", "dec", "def"), "def");
    EXPECT_TRUE(store.ValueExists("Types", "empty"));
    EXPECT_FALSE(store.ValueExists("Types", "missing"));
    EXPECT_FALSE(store.ValueExists("Nowhere", "dec"));

    const QTime noon(12, 0);
    EXPECT_EQ(store.ReadTime("Types", "time", noon), QTime(7, 5));
    // "25:00" is refused by the time parser, so the default is returned.
    EXPECT_EQ(store.ReadTime("Types", "badtime", noon), noon);
    EXPECT_EQ(store.ReadTime("Types", "empty", noon), noon);
    const QDateTime someday(QDate(2000, 1, 1), QTime(0, 0));
    EXPECT_EQ(store.ReadDateTime("Types", "stamp", someday),
              QDateTime(QDate(2026, 12, 12), QTime(13, 5)));
    // "42" is not a date-time, so the default is returned.
    EXPECT_EQ(store.ReadDateTime("Types", "dec", someday), someday);
}

TEST(SettingsRead, MissingOrUnreadableFileGivesDefaults) {
    TempDir dir;
    QDir().mkdir(dir.file("folder"));
    // A file not yet created, a folder and a path whose parent is missing all read as if empty.
    for (const QString &path : {dir.file(kIni), dir.file("folder"), dir.file("no/such/dir.ini")}) {
        SCOPED_TRACE(path.toStdString());
        SettingsStore store(path);
        EXPECT_EQ(store.ReadString("A", "b", "def"), "def");
        EXPECT_EQ(store.ReadInteger("A", "b", 5), 5);
        EXPECT_FALSE(store.ValueExists("A", "b"));
        EXPECT_TRUE(store.ReadSectionValues("A").isEmpty());
    }
}

TEST(SettingsRead, NamesIgnoreCase) {
    TempDir dir;
    WriteFileBytes(dir.file(kIni), "[Main]\nShopName=Corner\n");
    SettingsStore store(dir.file(kIni));
    EXPECT_EQ(store.ReadString("MAIN", "shopname", "def"), "Corner");
    EXPECT_TRUE(store.ValueExists("main", "SHOPNAME"));

    // A write in other case replaces the value in place, keeping the spelling in the file.
    store.WriteString("mAiN", "SHOPNAME", "Kiosk");
    // The whole file is compared, so the header and key keep their original spelling and only the
    // value changes.
    EXPECT_EQ(ReadFileText(dir.file(kIni)), "[Main]\nShopName=Kiosk\n");
}

TEST(SettingsRead, SectionValuesInFileOrder) {
    TempDir dir;
    WriteFileBytes(dir.file(kIni),
                   "[Pay]\n"
                   "Zcash=1\n"
                   "Card = 2\n"
                   "; not a value\n"
                   "voucher=\n"
                   "[Other]\n"
                   "x=9\n");
    SettingsStore store(dir.file(kIni));
    // The section name matches in any case. Values come back as key=value in file order, with the
    // blanks around '=' dropped ("Card = 2" becomes "Card=2"). Comment lines are skipped, and the
    // list ends at the next section.
    EXPECT_EQ(store.ReadSectionValues("pay"), QStringList({"Zcash=1", "Card=2", "voucher="}));
    EXPECT_TRUE(store.ReadSectionValues("Absent").isEmpty());

    // A key not yet in the section is added after its last value.
    store.WriteString("Pay", "Added", "3");
    EXPECT_EQ(store.ReadSectionValues("Pay"),
              QStringList({"Zcash=1", "Card=2", "voucher=", "Added=3"}));
}

TEST(SettingsRead, SeesEveryOtherWriterAtOnce) {
    TempDir dir;
    const QString path = dir.file(kIni);
    // Two stores on one path; the test passes only if neither keeps file content between calls.
    SettingsStore reader(path);
    SettingsStore writer(path);

    EXPECT_EQ(reader.ReadInteger("Till", "Number", -1), -1);
    writer.WriteInteger("Till", "Number", 4);
    EXPECT_EQ(reader.ReadInteger("Till", "Number", -1), 4);

    // Edited by hand (or by a program that does not use this store) between two reads.
    WriteFileBytes(path, "[Till]\nOther=1\n");
    EXPECT_EQ(reader.ReadInteger("Till", "Number", -1), -1);
    EXPECT_FALSE(reader.ValueExists("Till", "Number"));
    EXPECT_EQ(reader.ReadSectionValues("Till"), QStringList({"Other=1"}));

    // And the next write starts from that edit, not from anything remembered.
    writer.WriteBool("Till", "Open", true);
    // The hand-edited Other=1 survives, the earlier Number=4 is gone, and true is written as 1.
    EXPECT_EQ(ReadFileText(path), "[Till]\nOther=1\nOpen=1\n");
}

// ---- writing ---------------------------------------------------------------------------------

TEST(SettingsWrite, TypedValuesRoundTrip) {
    TempDir dir;
    SettingsStore store(dir.file(kIni));
    const int64_t min = std::numeric_limits<int64_t>::min();
    const QTime time(7, 5, 9);
    const QDateTime stamp(QDate(2026, 12, 12), QTime(13, 5));
    // The '=' inside the value must read back, so only the first '=' on a line can split key from
    // value.
    const QString text = QString::fromUtf8("Café Ünïcødé € 1=2");

    store.WriteInteger("Types", "Int", min);
    store.WriteBool("Types", "On", true);
    store.WriteBool("Types", "Off", false);
    store.WriteTime("Types", "Time", time);
    store.WriteDateTime("Types", "Stamp", stamp);
    store.WriteString("Types", "Text", text);
    store.WriteString("Types", "Empty", "");

    // Keys appear in the order they were first written, and the text is stored as written.
    EXPECT_EQ(ReadFileText(dir.file(kIni)),
              "[Types]\n"
              "Int=-9223372036854775808\n"
              "On=1\n"
              "Off=0\n"
              "Time=07:05:09\n"
              "Stamp=2026-12-12 13:05:00\n" +
                  QString("Text=") + text +
                  "\n"
                  "Empty=\n");
    // int64 minimum survives the round trip through decimal text.
    EXPECT_EQ(store.ReadInteger("Types", "Int", 0), min);
    EXPECT_TRUE(store.ReadBool("Types", "On", false));
    EXPECT_FALSE(store.ReadBool("Types", "Off", true));
    EXPECT_EQ(store.ReadTime("Types", "Time", QTime()), time);
    EXPECT_EQ(store.ReadDateTime("Types", "Stamp", QDateTime()), stamp);
    EXPECT_EQ(store.ReadString("Types", "Text", ""), text);
    EXPECT_EQ(store.ReadString("Types", "Empty", "def"), "");
}

TEST(SettingsWrite, KeepsCommentsAndOrder) {
    TempDir dir;
    WriteFileBytes(dir.file(kIni),
                   "; Shared by both programs\n"
                   "\n"
                   "[Shop]\n"
                   "Zeta=1\n"
                   "; why alpha\n"
                   "Alpha=2\n"
                   "[Till]\r\n"
                   "Number=3\r\n"
                   "; last words\n"
                   "; really last\n");
    SettingsStore store(dir.file(kIni));
    // "alpha" matches Alpha in any case and is replaced in place below its comment. Mid is added
    // at the end of [Shop], before [Till]. The new section goes after the trailing comments, which
    // stay with [Till].
    store.WriteStrings({{"Shop", "alpha", "20"}, {"Shop", "Mid", "x"}, {"New", "K", "v"}});
    store.WriteString("Till", "Number", "4");

    // The expected lines have no CR, so lines that were read with CRLF endings must come out with
    // plain newlines.
    EXPECT_EQ(NonBlankLines(ReadFileText(dir.file(kIni))),
              QStringList({"; Shared by both programs", "[Shop]", "Zeta=1", "; why alpha",
                           "Alpha=20", "Mid=x", "[Till]", "Number=4", "; last words",
                           "; really last", "[New]", "K=v"}));
}

// The file holds the host password: a mode that lets other accounts read it is tightened,
// any other mode is kept, and a new file is private whatever the umask.
TEST(SettingsWrite, PermissionsStayPrivateAndSymlinkIsKept) {
    // When any group or other read bit is set, the mode becomes exactly 0600 (0660 loses group
    // write too). Otherwise it is kept, so 0620 and 0700 stay.
    const struct {
        mode_t before, after;
    } modes[] = {
        {0640, 0600}, {0644, 0600}, {0604, 0600}, {0660, 0600},
        {0600, 0600}, {0620, 0620}, {0700, 0700},
    };
    for (const auto &m : modes) {
        // The trace shows the mode in decimal, so 0640 appears as 416.
        SCOPED_TRACE(std::to_string(m.before));
        TempDir dir;
        const QString real = dir.file("shared.ini");
        const QString link = dir.file(kIni);
        WriteFileBytes(real, "[A]\nx=1\n");
        ASSERT_EQ(::chmod(real.toLocal8Bit().constData(), m.before), 0);
        // The settings path is a symlink to the real file, so the write must go through the link
        // and not replace it with a plain file.
        ASSERT_TRUE(QFile::link(real, link));

        SettingsStore(link).WriteString("A", "y", "2");

        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(ReadFileText(real), "[A]\nx=1\ny=2\n");
        struct stat st {};
        ASSERT_EQ(::stat(real.toLocal8Bit().constData(), &st), 0);
        // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
        EXPECT_EQ(st.st_mode & 07777, m.after);

        // Tightening without a write does the same, once.
        ASSERT_EQ(::chmod(real.toLocal8Bit().constData(), m.before), 0);
        // done must be true only when the mode actually changed, and error must stay 0 in every
        // case here.
        const SettingsStore::Tightening first = SettingsStore(link).TightenPermissions();
        EXPECT_EQ(first.done, m.before != m.after);
        EXPECT_EQ(first.error, 0);
        ASSERT_EQ(::stat(real.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.after);
        // A second call finds nothing left to change.
        EXPECT_FALSE(SettingsStore(link).TightenPermissions().done);
    }

    TempDir dir;
    // With the umask cleared, nothing would mask out group or other bits, so a 0600 result shows
    // the store sets the mode itself; the old umask is restored right after the write.
    const mode_t umaskBefore = ::umask(0);
    SettingsStore(dir.file(kIni)).WriteString("A", "x", "1");
    ::umask(umaskBefore);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(kIni).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The lock sidecar created beside the new file must be private too.
    ASSERT_EQ(::stat((dir.file(kIni) + ".lock").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SettingsWrite, RefusesTextThatWouldNotReadBack) {
    TempDir dir;
    const QByteArray before = "[A]\nx=1\n";
    WriteFileBytes(dir.file(kIni), before);
    SettingsStore store(dir.file(kIni));

    // Each entry would not read back as written: a value holding a newline or CR would start new
    // lines or sections. Section names with a newline or ']' are refused, as are keys that are
    // empty, contain '=' or a newline, or start with a space, '[' or ';'.
    const SettingsStore::Entry bad[] = {
        {"A", "x", "1\n[B]\ny=2"}, {"A", "x", "a\rb"}, {"A\n", "x", "1"},
        {"A]", "x", "1"},          {"A", "", "1"},     {"A", "k=v", "1"},
        {"A", " x", "1"},          {"A", "[x", "1"},   {"A", ";x", "1"},
        {"A", "x\ny", "1"},
    };
    for (const auto &e : bad) {
        SCOPED_TRACE((e.section + "|" + e.key + "|" + e.value).toStdString());
        // Paired with a good entry: a group is written whole or not at all.
        EXPECT_THROW(store.WriteStrings({{"A", "good", "1"}, e}), std::runtime_error);
        EXPECT_EQ(test::ReadFileBytes(dir.file(kIni)), before);
    }
}

// Each case leaves the write unable to finish, in a way that also stops root.
TEST(SettingsWrite, FailedWriteThrowsAndKeepsOldFile) {
    // setUp builds the failing layout and returns the path to open; the capture-less lambdas below
    // convert to this function pointer.
    struct Case {
        const char *name;
        QString (*setUp)(const TempDir &);  // returns the settings path
    };
    const Case cases[] = {
        {"folder is a file",
         [](const TempDir &d) {
             WriteFileBytes(d.file("plain"), "not a folder");
             // The settings path lies under a regular file, so no file can be created there.
             return d.file("plain/") + kIni;
         }},
        {"lock file is a folder",
         [](const TempDir &d) {
             WriteFileBytes(d.file(kIni), "[A]\nx=1\n");
             // The lock path is taken by a folder, so the lock cannot be opened as a file.
             QDir().mkdir(d.file(kIni + ".lock"));
             return d.file(kIni);
         }},
        {"settings file is a folder",
         [](const TempDir &d) {
             QDir().mkdir(d.file(kIni));
             // A file inside makes the folder non-empty, and the snapshot then also checks that
             // its contents survive.
             WriteFileBytes(d.file(kIni + "/inside"), "keep");
             return d.file(kIni);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = c.setUp(dir);
        const QStringList before = Snapshot(dir.path());

        try {
            SettingsStore(path).WriteString("A", "x", "2");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            // The message must name the settings path.
            EXPECT_NE(std::string(e.what()).find(path.toStdString()), std::string::npos)
                << e.what();
        }
        // Nothing created, changed or left behind, apart from a lock sidecar, which Snapshot
        // ignores.
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

// The file size limit makes the temporary file's write fail part-way, as a full disk would.
// It applies to the whole process, so the write runs in a child.
TEST(SettingsWrite, DiskFullMidWriteKeepsOldFile) {
    TempDir dir;
    const QString path = dir.file(kIni);
    const QByteArray old = "[A]\nx=1\n";
    WriteFileBytes(path, old);
    const QStringList before = Snapshot(dir.path());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The 1024-byte limit is above the 8-byte old file but below the new content, which holds
        // a 4096-character value.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            SettingsStore(path).WriteString("A", "big", QString(4096, 'z'));
        } catch (const std::runtime_error &e) {
            // Exit code 0 means the exception named the path. _exit skips the exit handlers and
            // test state copied from the parent.
            _exit(std::string(e.what()).find(path.toStdString()) != std::string::npos ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no exception, 2: message without the file name";
    EXPECT_EQ(Snapshot(dir.path()), before);  // old content, and no temporary file left behind
}

// ---- sharing ---------------------------------------------------------------------------------

pid_t StartWriter(const QString &ini, const char *prefix, int count, const QString &startFile) {
    // argv points into these buffers, so they are kept in locals until posix_spawn returns.
    const QByteArray iniArg = ini.toLocal8Bit(), startArg = startFile.toLocal8Bit();
    const std::string countArg = std::to_string(count);
    // The helper gets the settings path, a key prefix, a count and the start file's path;
    // SETTINGS_WRITER is both the program run and argv[0].
    const char *argv[] = {SETTINGS_WRITER,  iniArg.constData(),   prefix,
                          countArg.c_str(), startArg.constData(), nullptr};
    pid_t pid = -1;
    // posix_spawn takes a non-const argv array, hence the cast; a spawn failure returns -1, which
    // the callers' ASSERT_GT catches.
    if (::posix_spawn(&pid, SETTINGS_WRITER, nullptr, nullptr, const_cast<char **>(argv),
                      environ) != 0)
        return -1;
    return pid;
}

// Exit code of the child, or -1 when it did not end in time (it is then killed).
int WaitForWriter(pid_t pid) {
    int status = 0;
    // Polls a non-blocking waitpid until the child is reaped, giving up after 30 seconds.
    const bool ended = test::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     std::chrono::seconds(30));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal also counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SettingsShared, ConcurrentWritersKeepEachOthersKeys) {
    constexpr int kPerWriter = 200;
    constexpr int kOwn = 50;
    TempDir dir;
    const QString path = dir.file(kIni);
    const QString startFile = dir.file("start");
    WriteFileBytes(path, "; shared\n[Shared]\nSeed=1\n");

    // Both children are running before the start file is created.
    const pid_t first = StartWriter(path, "first", kPerWriter, startFile);
    const pid_t second = StartWriter(path, "second", kPerWriter, startFile);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    WriteFileBytes(startFile, "");
    // This process writes too, as the two programs' own settings code would.
    SettingsStore store(path);
    for (int i = 0; i < kOwn; ++i)
        store.WriteInteger("shared", "own" + QString::number(i), i);

    EXPECT_EQ(WaitForWriter(first), 0);
    EXPECT_EQ(WaitForWriter(second), 0);

    const QStringList lines = store.ReadSectionValues("Shared");
    // One Seed line, 200 keys from each writer and 50 own keys: 1 + 400 + 50 = 451.
    EXPECT_EQ(lines.size(), 1 + 2 * kPerWriter + kOwn);
    int missing = 0;
    for (const char *prefix : {"first", "second"}) {
        for (int i = 0; i < kPerWriter; ++i)
            missing += store.ReadInteger("Shared", prefix + QString::number(i), -1) != i;
    }
    for (int i = 0; i < kOwn; ++i)
        missing += store.ReadInteger("Shared", "own" + QString::number(i), -1) != i;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(store.ReadInteger("Shared", "Seed", -1), 1);
    // The leading comment must survive all the concurrent rewrites.
    EXPECT_TRUE(ReadFileText(path).startsWith("; shared\n"));
}

// ---- availability ----------------------------------------------------------------------------

TEST(SettingsOpen, ReportsWhetherTheFileCanBeUsed) {
    TempDir dir;
    WriteFileBytes(dir.file("existing.ini"), "[A]\nx=1\n");
    WriteFileBytes(dir.file("plain"), "");
    QDir().mkdir(dir.file("folder"));
    struct Case {
        QString path;
        bool usable;
    };
    // Usable means an existing file or a new file in an existing folder; a folder, a missing
    // parent, and a parent that is a regular file are not.
    const Case cases[] = {
        {dir.file("existing.ini"), true},   {dir.file("new.ini"), true},
        {dir.file("folder"), false},        {dir.file("missing/new.ini"), false},
        {dir.file("plain/new.ini"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(SettingsStore(c.path).Open(), c.usable);
    }
    EXPECT_FALSE(QFileInfo::exists(dir.file("new.ini")));  // Open() only looks
}

}  // namespace
}  // namespace kestrelon

TEST(Password, ScrambledAsStoredAndBack) {
    // The exact encoded text is pinned, so any change to the scrambling fails here.
    EXPECT_EQ(kestrelon::EncodePassword("abc"), "hjl");
    EXPECT_EQ(kestrelon::DecodePassword("hjl"), "abc");
    const QString long_ = QString(300, 'z');  // positions past 248 wrap around
    EXPECT_EQ(kestrelon::DecodePassword(kestrelon::EncodePassword(long_)), long_);
    // Non-ASCII characters must survive encoding and decoding.
    EXPECT_EQ(kestrelon::DecodePassword(kestrelon::EncodePassword(QString::fromUtf8("pä\xC3\xB1"))),
              QString::fromUtf8("pä\xC3\xB1"));
    // Empty text encodes to empty text.
    EXPECT_EQ(kestrelon::EncodePassword(""), "");
}
