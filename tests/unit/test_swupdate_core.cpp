// SwUpdate's core without a host: the rules by which logged blocks become log lines, the key
// that toggles log and picture, the report of a missing update host, the listing lines a
// program's size is read from, and the new program file: what its checks refuse, and how it
// takes the old one's place.

#include "config/Paths.h"
#include "swupdate/core/ListedSize.h"
#include "swupdate/core/ProgramFile.h"
#include "swupdate/core/UpdForm.h"

#include "tests/fixtures/TempDir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrelon;
using namespace kestrelon::swupdate;
using namespace kestrelon::test;

namespace {

// Stands in for the window. It keeps the last field set it was given, every error text in order,
// and whether closing was asked for.
class RecordingUi : public UpdUi {
public:
    void FieldsChanged(const TUpdFields &f) override { last = f; }
    void ShowError(const QString &text) override { errors << text; }
    void CloseWindow() override { closed = true; }

    TUpdFields last;
    QStringList errors;
    bool closed = false;
};

// On failure stat leaves the zero-filled struct. The tests read only st_ino and st_mode from it.
struct stat Stat(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Hidden files are included, sorted by name, so a leftover download file beginning with a dot
// would also break the exact list comparisons.
QStringList FolderEntries(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// toHex gives lowercase, so the "digest in capitals" case has to upper-case it on purpose.
QByteArray Sha256Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

}  // namespace

// Sent blocks get the prefix ">>- " and received ones "<<- ". Any line containing capital PASS is
// dropped, which is why "331 Send PASS now" vanishes while the line after it stays.
TEST(SwUpdateLog, BlocksSplitAtCarriageReturnsWithoutThePasswordLine) {
    const struct {
        const char *block;
        bool sent;
        QStringList lines;
    } cases[] = {
        {"USER UAPTF\r\nPASS QZVRN4\r\n", true, {">>- USER UAPTF"}},
        // One line as the session hands it over: no line end.
        {"220 Ready.", false, {"<<- 220 Ready."}},
        {"PASS ******", true, {}},
        {"230-Welcome\r\n230 UAPTF logged on.\r\n",
         false,
         {"<<- 230-Welcome", "<<- 230 UAPTF logged on."}},
        // A bare carriage return ends a line too; only a line feed right after one goes.
        {"a\rb\r\n\nc", false, {"<<- a", "<<- b", "<<- \nc"}},
        {"x\n y\r\n", true, {">>- x\n y"}},
        // "PASS" anywhere in the line, in capitals only.
        {"331 Send PASS now\r\n227 Entering Passive Mode",
         false,
         {"<<- 227 Entering Passive Mode"}},
        {"\r\n", false, {"<<- "}},
    };
    for (const auto &c : cases) {
        // The block is percent-encoded in the failure message so that carriage returns and line
        // feeds show up.
        EXPECT_EQ(LogBlockLines(QString::fromUtf8(c.block), c.sent), c.lines)
            << QByteArray(c.block).toPercentEncoding(" ").constData();
    }
}

TEST(SwUpdateForm, CtrlLAloneTogglesLogAndPicture) {
    RecordingUi ui;
    TUpdForm form(ui, {});
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool toggles;
    } cases[] = {
        {Qt::Key_L, Qt::ControlModifier, true},
        {Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier, false},
        {Qt::Key_L, Qt::ControlModifier | Qt::AltModifier, false},
        {Qt::Key_L, Qt::NoModifier, false},
        {Qt::Key_K, Qt::ControlModifier, false},
        {Qt::Key_L, Qt::ControlModifier, true},
    };
    // The expected state starts from the form's own initial value and flips only on plain Ctrl+L.
    // Any extra modifier, or another key, leaves it alone.
    bool shown = form.Fields().ImageShown;
    for (const auto &c : cases) {
        form.FormKeyUp(c.key, c.modifiers);
        shown = c.toggles ? !shown : shown;
        EXPECT_EQ(form.Fields().ImageShown, shown) << c.key << " " << c.modifiers.toInt();
    }
}

// The settings give only [Update] Port. The form waits without error until Button1Click, which
// then names the missing Host with the settings file's path and ends with exit code 1.
TEST(SwUpdateForm, WithoutArgumentsWaitsWithDefaultsAndNamesAMissingUpdateHost) {
    TempDir dir;
    UseTestEnvironment(dir);
    WriteFileBytes(dir.file("QLMARK.INI"), "[Update]\nPort=2121\n");
    RecordingUi ui;
    TUpdForm form(ui, {}, dir.file("QLMARK.INI"));
    form.FormShow();
    EXPECT_EQ(form.Target, ExeDir() + "padbridge");
    EXPECT_EQ(form.RunningVersion, "1.0.2.2");
    EXPECT_TRUE(ui.last.Memo1.isEmpty());
    EXPECT_TRUE(ui.errors.isEmpty());

    form.Button1Click();
    EXPECT_EQ(ui.errors,
              QStringList{"No update host is set: set [Update] Host in " + dir.file("QLMARK.INI")});
    // After the refusal the button is enabled again and the picture is hidden, so the log is what
    // remains on view.
    EXPECT_TRUE(ui.last.Button1Enabled);
    EXPECT_FALSE(ui.last.ImageShown);
    EXPECT_EQ(form.ExitCode(), 1);
}

TEST(SwUpdateListing, LinesInTheHostsColumnsAndInUnixFormGiveTheSize) {
    const struct {
        const char *line;
        std::optional<ListingEntry> entry;
    } cases[] = {
        // The stand-in's own lines: owner in 10 columns, size in 11.
        {"UAPTF            4027 12/13/25 07:19:00 *STMF      padbridge",
         ListingEntry{"padbridge", 4027, true}},
        {"UAPTF            4027 12/13/25 07:19:00 *STMF      padbridge\r",
         ListingEntry{"padbridge", 4027, true}},
        {"LONGOWNER112345678901 01/02/03 04:05:06 *STMF      big file",
         ListingEntry{"big file", 12345678901, true}},
        {"QSYS                0 12/13/25 07:19:00 *DIR       Update/",
         ListingEntry{"Update", 0, false}},
        {"QSYS             8192 12/13/25 07:19:00 *FILE      PADLIB.FILE",
         ListingEntry{"PADLIB.FILE", 8192, false}},
        // As a Unix server lists: with and without a group, a year for an old file.
        {"-rw-r--r--   1 root     root         4027 Dec 13 07:19 padbridge",
         ListingEntry{"padbridge", 4027, true}},
        {"-rwxr-xr-x   1 1000     1000    123456789 Jan 02  2023 padbridge",
         ListingEntry{"padbridge", 123456789, true}},
        {"-rw-r--r-- 1 ftp 77 Feb  3  3:40 a name with  spaces",
         ListingEntry{"a name with  spaces", 77, true}},
        {"lrwxrwxrwx   1 root     root            9 Dec 13 07:19 padbridge -> elsewhere",
         ListingEntry{"padbridge -> elsewhere", 9, false}},
        {"drwxr-xr-x   2 root     root         4096 Dec 13 07:19 Update",
         ListingEntry{"Update", 4096, false}},
        {"total 8", std::nullopt},
        {"", std::nullopt},
        {"550 No such file.", std::nullopt},
        {"-rw-r--r--   1 root     root  99999999999999999999 Dec 13 07:19 huge", std::nullopt},
        {"UAPTF            4027 12/13/25 07:19:00 STMF       padbridge", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<ListingEntry> entry = ParseListingEntry(QString::fromUtf8(c.line));
        ASSERT_EQ(entry.has_value(), c.entry.has_value());
        if (entry) {
            EXPECT_EQ(entry->Name, c.entry->Name);
            EXPECT_EQ(entry->Size, c.entry->Size);
            EXPECT_EQ(entry->File, c.entry->File);
        }
    }

    // The order matters. "PADBRIDGE" comes before "padbridge", so the exact-case rule must win
    // over position, while "PadBridge" falls back to the first match in any case, which is 11.
    const QStringList listing = {
        "total 3",
        "drwxr-xr-x   2 root     root         4096 Dec 13 07:19 padbridge.d",
        "-rw-r--r--   1 root     root           11 Dec 13 07:19 PADBRIDGE",
        "-rw-r--r--   1 root     root           22 Dec 13 07:19 padbridge",
        "UAPTF              33 12/13/25 07:19:00 *STMF      /QIBM/Update/rcptbridge",
        "drwxr-xr-x   2 root     root         4096 Dec 13 07:19 swupdate",
    };
    const struct {
        const char *name;
        std::optional<qint64> size;
    } sizes[] = {
        {"padbridge", 22},           // the exact name before one in other case
        {"PadBridge", 11},           // else the first in any case
        {"rcptbridge", 33},          // a path ending in the name
        {"swupdate", std::nullopt},  // a folder has no size of a file
        {"bridge", std::nullopt},
    };
    for (const auto &c : sizes)
        EXPECT_EQ(ListedSize(listing, c.name), c.size) << c.name;
}

// The published size is -1 when none is given. The optional text is the digest file's content, and
// the last argument names that file in messages.
TEST(SwUpdateProgramFile, ChecksRefuseWhatTheHostDidNotPublish) {
    const QByteArray program = "#!/bin/sh\necho new\n";
    const QByteArray digest = Sha256Hex(program);
    const struct {
        const char *what;
        qint64 size;
        std::optional<QByteArray> sha256;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {"size as published", program.size(), std::nullopt, nullptr},
        {"no size given", -1, std::nullopt, nullptr},
        {"short", program.size() + 1, std::nullopt,
         "The download of padbridge is incomplete: 19 of 20 bytes"},
        {"long", program.size() - 1, std::nullopt, "incomplete"},
        {"digest with a name", program.size(), digest + "  padbridge\n", nullptr},
        {"digest in capitals", -1, " " + digest.toUpper() + "\r\n", nullptr},
        {"other digest", program.size(), Sha256Hex(program + "x"),
         "The download of padbridge does not match its digest in padbridge.sha256"},
        {"not a digest", program.size(), QByteArray("checksum pending"),
         "padbridge.sha256 holds no SHA-256 digest"},
        {"digest cut short", program.size(), digest.left(63), "holds no SHA-256 digest"},
        {"empty digest file", program.size(), QByteArray(), "holds no SHA-256 digest"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const QString target = dir.file("padbridge");
        WriteFileBytes(target, "old");
        {
            NewProgramFile file(target);
            file.Sink().write(program);
            try {
                file.Check(c.size, c.sha256, "padbridge.sha256");
                EXPECT_EQ(c.refusal, nullptr) << "accepted";
            } catch (const std::runtime_error &e) {
                ASSERT_NE(c.refusal, nullptr) << e.what();
                EXPECT_TRUE(QString(e.what()).contains(c.refusal)) << e.what();
            }
        }
        // Refused or never installed, the download leaves nothing behind.
        EXPECT_EQ(FolderEntries(dir.path()), QStringList{"padbridge"});
        EXPECT_EQ(ReadFileBytes(target), "old");
    }
}

TEST(SwUpdateProgramFile, InstallKeepsModeAndTheOldFileUnderASecondName) {
    TempDir dir;
    const QString target = dir.file("padbridge");
    WriteFileBytes(target, "old program");
    ::chmod(QFile::encodeName(target).constData(), 0751);
    WriteFileBytes(target + ".old", "an older program");
    // The inode is recorded so the test can later show that the old program was renamed aside, not
    // copied.
    const ino_t oldInode = Stat(target).st_ino;
    {
        NewProgramFile file(target);
        file.Sink().write("new program");
        file.Check(11, std::nullopt, "padbridge.sha256");
        // Until the rename the target is the old program, whole.
        EXPECT_EQ(ReadFileBytes(target), "old program");
        file.Install();
    }
    EXPECT_EQ(ReadFileBytes(target), "new program");
    EXPECT_EQ(Stat(target).st_mode & 07777, 0751u);
    // The earlier padbridge.old is replaced by the program just superseded.
    EXPECT_EQ(ReadFileBytes(OldProgramPath(target)), "old program");
    EXPECT_EQ(Stat(OldProgramPath(target)).st_ino, oldInode);
    // Exactly two entries remain, so no download file survives the install.
    EXPECT_EQ(FolderEntries(dir.path()), (QStringList{"padbridge", "padbridge.old"}));

    // No program there before: nothing to keep, and the mode of a program.
    const QString fresh = dir.file("rcptbridge");
    {
        NewProgramFile file(fresh);
        file.Sink().write("first");
        file.Check(5, std::nullopt, "rcptbridge.sha256");
        file.Install();
    }
    EXPECT_EQ(ReadFileBytes(fresh), "first");
    // With nothing to inherit from, the new file gets mode 0755, and no old copy is made.
    EXPECT_EQ(Stat(fresh).st_mode & 07777, 0755u);
    EXPECT_FALSE(QFile::exists(OldProgramPath(fresh)));
}
