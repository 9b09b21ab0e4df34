// SwUpdate's window under the offscreen platform: started for a target it updates at once and
// shows the picture in the log's place; Ctrl+L toggles them; a failure is shown in a message
// box and leaves the old program; OK starts the target and closes the window.

#include "config/Paths.h"
#include "swupdate/core/UpdForm.h"
#include "swupdate/gui/QtUpdUi.h"
#include "swupdate/gui/UpdWindow.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/MessageBoxOperator.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/SwUpdateSandbox.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// A program folder with the target's old script, the settings, and the drive folder.
struct Workplace {
    explicit Workplace(int ftpPort) {
        QDir().mkpath(dir.file("prog"));
        qputenv("KESTRELON_DRIVE", QFile::encodeName(dir.path() + "drive"));
        WriteFileBytes(Settings(), UpdateSettings(ftpPort).toUtf8());
        WriteFileBytes(Target(), ProgramScript("old", Started()));
        QFile::setPermissions(Target(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Settings() const { return dir.file("prog/QLMARK.INI"); }
    QString Target() const { return dir.file("prog/padbridge"); }
    QString Started() const { return dir.file("started.txt"); }
    TempDir dir;
};

// The window over a form, as main.cpp puts them together.
struct Program {
    Program(const QStringList &arguments, const QString &settings)
        : form(ui, arguments, settings), window(form) {
        ui.Attach(&window);
        QObject::connect(&window, &gui::TUpdWindow::Closed, [this] { closed = true; });
        window.show();
        memo = window.findChild<QPlainTextEdit *>("Memo1");
        image = window.findChild<QLabel *>("Image1");
        label = window.findChild<QLabel *>("Label1");
        status = window.findChild<QLabel *>("StatusBar1");
        download = window.findChild<QPushButton *>("Button1");
        ok = window.findChild<QPushButton *>("Button2");
    }
    ~Program() {
        window.close();
        window.StopWorker();
    }
    // Waits until the form's thread has done everything posted so far and the window has
    // drawn what it reported.
    bool Settle() {
        // Shared: a job that comes after the time-out must still find it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        window.Post([done] { *done = true; });
        const bool settled = QTest::qWaitFor([&] { return done->load(); }, 20000);
        QCoreApplication::processEvents();
        return settled;
    }
    bool LogShown() const { return memo->isVisible() && !image->isVisible(); }
    bool PictureShown() const { return image->isVisible() && !memo->isVisible(); }

    gui::QtUpdUi ui;
    swupdate::TUpdForm form;
    gui::TUpdWindow window;
    bool closed = false;
    QPlainTextEdit *memo = nullptr;
    QLabel *image = nullptr;
    QLabel *label = nullptr;
    QLabel *status = nullptr;
    QPushButton *download = nullptr;
    QPushButton *ok = nullptr;
};

class SwUpdateWindowTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureWidgetsApplication(); }

    void Publish(const QByteArray &version, const QByteArray &program) {
        WriteFileBytes(folder_ + "padbridge.txt", version + "\r\n");
        WriteFileBytes(folder_ + "padbridge", program);
    }

    HostStandIn host_;
    const QString folder_ = host_.StateDir() + "ftproot/QIBM/ProdData/HTTP/Public/HTTPSVR/HTML/";
};

}  // namespace

TEST_F(SwUpdateWindowTest, UpdatesAtOnceShowsThePictureAndOkStartsTheNewProgram) {
    Workplace place(host_.FtpPort());
    const QByteArray fresh = ProgramScript("new", place.Started());
    Publish("2.0.2.4", fresh);
    MessageBoxOperator op;
    Program p({place.Target(), "2.0.2.3"}, place.Settings());
    ASSERT_TRUE(p.memo && p.image && p.label && p.status && p.download && p.ok);
    EXPECT_EQ(p.window.windowTitle(), "Kestrelon Software Update");
    EXPECT_EQ(p.download->text(), "DownLoad");
    EXPECT_EQ(p.ok->text(), "OK");
    EXPECT_TRUE(p.LogShown());
    EXPECT_EQ(p.label->text(), "");
    EXPECT_TRUE(p.memo->isReadOnly());

    // Started for a target, DownLoad is off from the start and stays off.
    bool offWhileRunning = true;
    p.window.Post([&p] { p.form.FormShow(); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            offWhileRunning =
                offWhileRunning && (p.memo->toPlainText().isEmpty() || !p.download->isEnabled());
            return p.label->text() == "Application padbridge Updated";
        },
        20000))
        << p.memo->toPlainText().toStdString();
    ASSERT_TRUE(p.Settle());
    EXPECT_TRUE(offWhileRunning);
    EXPECT_FALSE(p.download->isEnabled());
    EXPECT_EQ(p.status->text(), "Application padbridge Updated");
    EXPECT_TRUE(p.PictureShown());
    EXPECT_FALSE(p.image->pixmap().isNull());
    EXPECT_EQ(ReadFileBytes(place.Target()), fresh);
    EXPECT_TRUE(op.seen.isEmpty()) << op.seen.join('\n').toStdString();
    const QString log = p.memo->toPlainText();
    EXPECT_TRUE(log.contains(">>- USER UAPTF")) << log.toStdString();
    EXPECT_TRUE(log.contains("<<- 226 ")) << log.toStdString();
    EXPECT_FALSE(log.contains("PASS")) << log.toStdString();

    // Ctrl+L, also from the focused log; any other modifier with it does nothing.
    QTest::keyClick(&p.window, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(p.Settle());
    EXPECT_TRUE(p.LogShown());
    QTest::keyClick(p.memo, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(p.memo, Qt::Key_L, Qt::NoModifier);
    ASSERT_TRUE(p.Settle());
    EXPECT_TRUE(p.LogShown());
    QTest::keyClick(p.memo, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(p.Settle());
    EXPECT_TRUE(p.PictureShown());

    p.ok->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.closed; }, 10000));
    ASSERT_TRUE(WaitFor([&] { return !StartedLines(place.Started()).isEmpty(); }));
    EXPECT_EQ(StartedLines(place.Started()), QStringList{"new args=0"});
}

TEST_F(SwUpdateWindowTest, FailuresKeepTheWindowAndTheOldProgram) {
    Publish("2.0.2.4", "#!/bin/sh\n");
    const struct {
        const char *what;
        bool reachable;
        bool versionFile;
        const char *box;  // the message box's text starts so; nullptr: no box
        const char *logged;
    } cases[] = {
        {"host not listening", false, true, "FTP log-on at 127.0.0.1:", "Connecting..."},
        // Nothing to compare: no message, and nothing more to do but OK.
        {"no version file", true, false, nullptr, "No copy of padbridge.txt from an earlier run"},
        {"truncated download", true, true, "FTP download of padbridge at ",
         "Published version 2.0.2.4"},
    };
    const int closedPort = FreePort();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Workplace place(c.reachable ? host_.FtpPort() : closedPort);
        const QByteArray old = ReadFileBytes(place.Target());
        if (!c.versionFile)
            QFile::rename(folder_ + "padbridge.txt", folder_ + "hidden.txt");
        // The version file's fetch breaks off too; the copy of an earlier run then speaks.
        if (QByteArray(c.what) == "truncated download") {
            QDir().mkpath(place.dir.file("drive/tmp"));
            WriteFileBytes(place.dir.file("drive/tmp/padbridge.txt"), "2.0.2.4\n");
            host_.SetFault("truncate-downloads", true);
        }
        MessageBoxOperator op;
        {
            Program p({place.Target(), "2.0.2.3"}, place.Settings());
            p.window.Post([&p] { p.form.FormShow(); });
            ASSERT_TRUE(p.Settle());
            host_.SetFault("truncate-downloads", false);
            if (!c.versionFile)
                QFile::rename(folder_ + "hidden.txt", folder_ + "padbridge.txt");

            const QString log = p.memo->toPlainText();
            EXPECT_TRUE(log.contains(c.logged)) << log.toStdString();
            if (c.box) {
                ASSERT_EQ(op.seen.size(), 1);
                EXPECT_TRUE(op.seen.first().startsWith(c.box)) << op.seen.first().toStdString();
            } else {
                EXPECT_TRUE(op.seen.isEmpty()) << op.seen.join('\n').toStdString();
            }
            // After a failure DownLoad may try again.
            EXPECT_EQ(p.download->isEnabled(), c.box != nullptr);
            EXPECT_TRUE(p.LogShown());
            EXPECT_EQ(p.label->text(), "");
            EXPECT_EQ(ReadFileBytes(place.Target()), old);

            p.ok->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.closed; }, 10000));
        }
        ASSERT_TRUE(WaitFor([&] { return !StartedLines(place.Started()).isEmpty(); }));
        EXPECT_EQ(StartedLines(place.Started()), QStringList{"old args=0"});
    }
}

TEST_F(SwUpdateWindowTest, WithoutArgumentsNothingHappensUntilDownLoad) {
    Workplace place(host_.FtpPort());
    const QByteArray fresh = ProgramScript("new", place.Started());
    Publish("1.0.2.3", fresh);
    Program p({}, place.Settings());
    p.window.Post([&p] { p.form.FormShow(); });
    ASSERT_TRUE(p.Settle());
    EXPECT_EQ(p.form.Target, ExeDir() + "padbridge");
    EXPECT_EQ(p.form.RunningVersion, "1.0.2.2");
    EXPECT_TRUE(p.download->isEnabled());
    EXPECT_TRUE(p.memo->toPlainText().isEmpty());
    EXPECT_EQ(ReadFileBytes(folder_ + "padbridge.txt"), "1.0.2.3\r\n");

    // The operator points it at this folder's program; the built-in version is older.
    p.window.Post([&p, &place] { p.form.Target = place.Target(); });
    p.download->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return p.label->text() == "Application padbridge Updated"; }, 20000))
        << p.memo->toPlainText().toStdString();
    ASSERT_TRUE(p.Settle());
    EXPECT_TRUE(p.download->isEnabled());
    EXPECT_EQ(ReadFileBytes(place.Target()), fresh);
}
