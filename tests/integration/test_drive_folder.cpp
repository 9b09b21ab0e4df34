// Every program that keeps working files in the drive folder refuses one that another account
// owns or may write to: it says why, names the folder, ends with status 1 and leaves nothing
// in it. The real programs, each in a sandbox of its own.
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/ProgramRun.h"
#include "tests/fixtures/RcptBridgeSandbox.h"
#include "tests/fixtures/SwUpdateSandbox.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelon::test;

namespace {

// What a refused start left behind.
struct Outcome {
    // -1 means no status was taken; PadBridgeHeadless sets -2 when the program came up at all.
    int status = -1;
    QString said;     // standard error
    QString log;      // the daily log, for PadBridge
    QStringList left; // what the drive folder holds afterwards
    // Lines from the update target's starts; empty when SwUpdate never started it.
    QStringList started;  // SwUpdate's target's starts
};

// Hidden and system entries count too, and "." and ".." do not, so an empty list means the folder
// was truly left empty.
QStringList Entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

using Damage = std::function<void(const QString &drive)>;

Outcome PadBridgeHeadless(const Damage &damage) {
    PadBridgeSandbox sb(PADBRIDGE_EXE);
    damage(sb.DriveDir());
    Outcome o;
    // A successful Start means the program stayed up despite the damaged folder, which is recorded
    // as -2; otherwise Terminate yields the status the program ended with.
    o.status = sb.Start() ? -2 : sb.Terminate();
    o.said = ReadFileText(sb.StderrPath());
    o.log = sb.LogText();
    o.left = Entries(sb.DriveDir());
    return o;
}

Outcome PadBridgeCheckUpdate(const Damage &damage) {
    // The update host is a free port where nothing listens, so the check is refused before any
    // conversation starts.
    PadBridgeSandbox sb(PADBRIDGE_EXE, QStringLiteral("[Update]\nHost=127.0.0.1\nPort=%1\n")
                                           .arg(FreePort()));
    damage(sb.DriveDir());
    const ProgramRun run = RunProgram(sb.ExePath(), {QStringLiteral("--check-update")},
                                      sb.ProgDir(), sb.DriveDir());
    Outcome o;
    o.status = run.status;
    o.said = QString::fromUtf8(run.err);
    o.left = Entries(sb.DriveDir());
    return o;
}

Outcome RcptBridgeListMode(const Damage &damage) {
    RcptBridgeSandbox box(RCPTBRIDGE_EXE, RcptSettings(FreePort()));
    damage(box.DriveDir());
    const ProgramRun run = box.Run({});
    Outcome o;
    o.status = run.status;
    o.said = QString::fromUtf8(run.err);
    o.left = Entries(box.DriveDir());
    return o;
}

Outcome SwUpdateForTarget(const Damage &damage) {
    SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(FreePort()));
    damage(box.DriveDir());
    // Started with only the target's path, as the operator's update for a named program would be.
    const ProgramRun run = box.Run({box.TargetPath()});
    Outcome o;
    o.status = run.status;
    o.said = QString::fromUtf8(run.err);
    o.left = Entries(box.DriveDir());
    o.started = box.Started();
    return o;
}

// Drops one trailing slash: "/tmp/x/drive/" becomes "/tmp/x/drive", the form the messages use for
// the folder's name.
QString Folder(const QString &drive) {
    return drive.endsWith('/') ? drive.chopped(1) : drive;
}

}  // namespace

TEST(DriveFolderRefused, EveryProgramSaysWhyAndEnds) {
    const struct {
        const char *program;
        std::function<Outcome(const Damage &)> run;
    } programs[] = {
        {"padbridge --headless", PadBridgeHeadless},
        {"padbridge --check-update", PadBridgeCheckUpdate},
        {"rcptbridge --headless", RcptBridgeListMode},
        {"swupdate --headless TARGET", SwUpdateForTarget},
    };
    // Only root can hand the folder to another account, so cases that need it are skipped for
    // other users.
    const bool asRoot = ::geteuid() == 0;
    const struct {
        const char *what;
        bool needsRoot;
        Damage damage;
        std::function<QString(const QString &)> says;
    } damages[] = {
        {"owned by another account", true,
         [](const QString &drive) {
             // 65534 is the uid and gid the folder is given; the expected message below names the
             // same uid.
             ASSERT_EQ(::chown(QFile::encodeName(drive).constData(), 65534, 65534), 0);
         },
         [](const QString &drive) {
             return "The drive folder " + Folder(drive) +
                    " is owned by another account (uid 65534): ";
         }},
        {"writable by others", false,
         [](const QString &drive) {
             // Mode 0777 lets every account write the folder; the message is expected to report it
             // as "(mode 0777)".
             ASSERT_EQ(::chmod(QFile::encodeName(drive).constData(), 0777), 0);
         },
         [](const QString &drive) {
             return "The drive folder " + Folder(drive) +
                    " can be written by other accounts (mode 0777): ";
         }},
    };
    for (const auto &p : programs) {
        for (const auto &d : damages) {
            SCOPED_TRACE(std::string(p.program) + ", drive folder " + d.what);
            if (d.needsRoot && !asRoot)
                continue;
            QString drive;
            // The wrapper keeps the folder's path, so the expected message can be built once the
            // program has run.
            const Outcome o = p.run([&](const QString &folder) {
                drive = folder;
                d.damage(folder);
            });
            EXPECT_EQ(o.status, 1);
            EXPECT_TRUE(o.said.contains(d.says(drive))) << o.said.toStdString();
            // Neither working files nor a started target may be left behind.
            EXPECT_EQ(o.left, QStringList());
            EXPECT_EQ(o.started, QStringList());
            // Only the headless PadBridge run has a daily log; its line must carry the same reason
            // as standard error.
            if (QLatin1String(p.program) == QLatin1String("padbridge --headless")) {
                EXPECT_TRUE(o.log.contains("PadBridge cannot take requests (" + d.says(drive)))
                    << o.log.toStdString();
            }
        }
    }
    // Reported after all cases ran, so a run without root still checks the writable folder but
    // shows as skipped.
    if (!asRoot)
        GTEST_SKIP() << "folders of other accounts need root";
}
