// PadBridge's update check against the stand-in's update folder, headless (--check-update),
// and the hand-over: PadBridge starts swupdate, which replaces it with the published program
// and starts that again; an installed copy only reports a newer version.

#include "config/Update.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/ProgramRun.h"
#include "tests/fixtures/TempDir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

QByteArray FileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}


class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(Prog());
        QDir().mkpath(dir_.path() + "drive");
        ASSERT_TRUE(QFile::copy(PADBRIDGE_EXE, Prog() + "padbridge"));
        published_ = host_.StateDir() + "ftproot" + QString::fromLatin1(kUpdateFolder) + "/";
        ASSERT_TRUE(QDir(published_).exists()) << published_.toStdString();
        Settings(QStringLiteral("[Update]\nHost=127.0.0.1\nPort=%1\n").arg(host_.FtpPort()));
    }

    QString Prog() const { return dir_.path() + "prog/"; }
    void Settings(const QString &text) { WriteFileBytes(Prog() + "QLMARK.INI", text.toUtf8()); }
    void Publish(const QString &name, const QByteArray &bytes) {
        WriteFileBytes(published_ + name, bytes);
    }

    ProgramRun Start(const QString &program, const QStringList &args) {
        return RunProgram(program, args, Prog(), dir_.path() + "drive", 60000);
    }

    HostStandIn host_;
    TempDir dir_;
    QString published_;
};

}  // namespace

TEST_F(UpdateCheck, PublishedVersionAgainstOurs) {
    const QByteArray newer = "Newer version is available.  Exit program and download now?";
    const QByteArray current = "The application version 2.0.2.3 is the current version";
    const struct {
        const char *line;
        int status;
        QByteArray says;
    } cases[] = {
        {"2.0.2.4\n", 3, newer},
        {"2.0.2.3\n", 0, current},
        {"2.0.10.0\r\n", 3, newer},  // newer as a number, though not as text
        {"2.0.2.3   \n", 0, current},
        {"2.0.1.9\n", 0, current},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Publish("padbridge.txt", c.line);
        const ProgramRun r = Start(Prog() + "padbridge", {"--check-update"});
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        EXPECT_EQ(r.out.trimmed(), c.says);
        EXPECT_TRUE(r.err.contains("PASS ******"));
        EXPECT_FALSE(r.err.contains(kUpdatePassword));
    }
}

TEST_F(UpdateCheck, FailuresSayWhy) {
    QFile::remove(published_ + "padbridge.txt");
    ProgramRun r = Start(Prog() + "padbridge", {"--check-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("the update host gave no version to compare: 550")) << r.err.toStdString();

    Settings(QStringLiteral("[Update]\nHost=127.0.0.1\nPort=%1\n").arg(FreePort()));
    r = Start(Prog() + "padbridge", {"--check-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("the update check failed: FTP log-on at 127.0.0.1")) << r.err.toStdString();

    Settings(QString());
    r = Start(Prog() + "padbridge", {"--check-update", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("No update host is set: set [Update] Host")) << r.err.toStdString();
}

// The version file is one line: one larger than 4 KiB is no answer, and no copy of it stays.
TEST_F(UpdateCheck, AVersionFilePastItsCapIsNoAnswer) {
    const QString copy = dir_.path() + "drive/tmp/padbridge.txt";
    const struct {
        qint64 size;
        int status;
        const char *says;
    } cases[] = {
        {4096, 3, "Newer version is available."},
        {4097, 1,
         "the update host gave no version to compare: FTP download of padbridge.txt broken off: "
         "the file is larger than the 4 KiB allowed for it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray line = "2.0.2.4\n";
        Publish("padbridge.txt", line + QByteArray(c.size - line.size(), '\n'));
        const ProgramRun r = Start(Prog() + "padbridge", {"--check-update"});
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        EXPECT_TRUE((r.out + r.err).contains(c.says)) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(QFileInfo::exists(copy), c.status != 1);
    }
}

// Who applies a newer version: a copy that is not installed hands it over to the swupdate
// beside it; an installed one (its data folder named apart from it, or its folder not writable
// by the account running it) only reports it, for kestrelon-update.service to install. The
// swupdate here only writes down what it was started with.
TEST_F(UpdateCheck, OnlyACopyThatIsNotInstalledHandsOver) {
    const QString data = dir_.path() + "data/";
    QDir().mkpath(data);
    const QString handedOver = Prog() + "handed-over.txt";
    WriteFileBytes(Prog() + "swupdate", "#!/bin/sh\necho \"$@\" > \"${0%/*}/handed-over.txt\"\n");
    QFile::setPermissions(Prog() + "swupdate", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Publish("padbridge.txt", "2.0.2.4\n");
    const QString hostSettings = QStringLiteral("[Update]\nHost=127.0.0.1\nPort=%1\n").arg(host_.FtpPort());

    enum class Folder { Unset, Program, Apart };
    const struct {
        const char *copy;
        Folder data;
        bool programFolderWritable;
        int status;
        const char *says;
        bool handsOver;
    } cases[] = {
        {"not installed", Folder::Unset, true, 0, "Yes: swupdate replaces", true},
        {"its data folder named as its own", Folder::Program, true, 0, "Yes: swupdate replaces", true},
        {"installed: its data folder apart", Folder::Apart, true, 3,
         "Version 2.0.2.4 is published; on this machine kestrelon-update.service installs it", false},
        {"installed: its folder not writable", Folder::Unset, false, 3,
         "Version 2.0.2.4 is published; on this machine kestrelon-update.service installs it", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        if (!c.programFolderWritable && ::geteuid() == 0) {
            std::printf("skipped \"%s\": root may write any folder\n", c.copy);
            continue;
        }
        QFile::remove(handedOver);
        // The settings are where the program looks for them; the other file names no host.
        const bool apart = c.data == Folder::Apart;
        Settings(apart ? QString() : hostSettings);
        WriteFileBytes(data + "QLMARK.INI", (apart ? hostSettings : QString()).toUtf8());
        if (c.data == Folder::Unset)
            ::unsetenv("KESTRELON_DATA");
        else
            ::setenv("KESTRELON_DATA", QFile::encodeName(apart ? data : Prog()).constData(), 1);
        const QFile::Permissions writable = QFileInfo(Prog()).permissions();
        if (!c.programFolderWritable)
            QFile::setPermissions(Prog(), writable & ~(QFile::WriteOwner | QFile::WriteUser |
                                                      QFile::WriteGroup | QFile::WriteOther));
        const ProgramRun r = Start(Prog() + "padbridge", {"--check-update", "--yes"});
        QFile::setPermissions(Prog(), writable);
        ::unsetenv("KESTRELON_DATA");

        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.says)) << r.out.toStdString();
        if (c.handsOver) {
            EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(handedOver).endsWith('\n'); }))
                << "swupdate was not started";
            EXPECT_EQ(ReadFileBytes(handedOver), (Prog() + "padbridge 2.0.2.3\n").toUtf8());
        } else {
            EXPECT_FALSE(r.out.contains("Exit program and download now?"));
            EXPECT_FALSE(QFileInfo::exists(handedOver));
        }
    }
}

#ifdef SWUPDATE_EXE
// The whole hand-over, as an unattended machine does it: the check finds a newer version,
// swupdate replaces the program (keeping the old one) and starts the new one.
TEST_F(UpdateCheck, HandOverReplacesAndRestartsTheProgram) {
    ASSERT_TRUE(QFile::copy(SWUPDATE_EXE, Prog() + "swupdate"));
    const QByteArray program = FileBytes(UPDATE_PROBE_EXE);
    ASSERT_FALSE(program.isEmpty());
    Publish("padbridge", program);
    Publish("padbridge.sha256",
            QCryptographicHash::hash(program, QCryptographicHash::Sha256).toHex() + "  padbridge\n");
    Publish("padbridge.txt", "2.0.10.0\n");

    QElapsedTimer t;
    t.start();
    const ProgramRun r = Start(Prog() + "padbridge", {"--check-update", "--yes"});
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    // The file appears before its line is written: wait for the line.
    ASSERT_TRUE(WaitFor([&] { return FileBytes(Prog() + "started.txt").endsWith('\n'); },
                        std::chrono::seconds(60)))
        << "the new program was not started";
    std::printf("update from check to restarted program: %lld ms\n", static_cast<long long>(t.elapsed()));
    EXPECT_EQ(FileBytes(Prog() + "started.txt"), "0 arguments\n");
    EXPECT_EQ(FileBytes(Prog() + "padbridge"), program);
    EXPECT_EQ(Start(Prog() + "padbridge", {"--version"}).out, "2.0.10.0\n");
    EXPECT_EQ(Start(Prog() + "padbridge.old", {"--version"}).out, "2.0.2.3\n");
    EXPECT_TRUE(QFileInfo(Prog() + "padbridge").isExecutable());
}
#endif
