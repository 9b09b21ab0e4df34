// SwUpdate's core without a host: the rules by which logged blocks become log lines, the key
// that toggles log and picture, the report of a missing update host, and the new program
// file: what its checks refuse, and how it takes the old one's place.

#include "config/Paths.h"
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

class RecordingUi : public UpdUi {
public:
    void FieldsChanged(const TUpdFields &f) override { last = f; }
    void ShowError(const QString &text) override { errors << text; }
    void CloseWindow() override { closed = true; }

    TUpdFields last;
    QStringList errors;
    bool closed = false;
};

struct stat Stat(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

QStringList FolderEntries(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray Sha256Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

}  // namespace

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
    bool shown = form.Fields().ImageShown;
    for (const auto &c : cases) {
        form.FormKeyUp(c.key, c.modifiers);
        shown = c.toggles ? !shown : shown;
        EXPECT_EQ(form.Fields().ImageShown, shown) << c.key << " " << c.modifiers.toInt();
    }
}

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
    EXPECT_TRUE(ui.last.Button1Enabled);
    EXPECT_FALSE(ui.last.ImageShown);
    EXPECT_EQ(form.ExitCode(), 1);
}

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
    EXPECT_EQ(ReadFileBytes(OldProgramPath(target)), "old program");
    EXPECT_EQ(Stat(OldProgramPath(target)).st_ino, oldInode);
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
    EXPECT_EQ(Stat(fresh).st_mode & 07777, 0755u);
    EXPECT_FALSE(QFile::exists(OldProgramPath(fresh)));
}
