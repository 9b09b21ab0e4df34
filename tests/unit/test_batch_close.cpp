// The daily batch close: when it is armed, the overdue question at start-up, and the close.
#include "config/Settings.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/MainForm.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/QtPrinters.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kestrelon;
using namespace kestrelon::test;

TEST(BatchClose, IntervalToTheNextCloseTime) {
    const QDate d(2026, 3, 10);
    const struct {
        QTime now;
        QTime at;
        qint64 ms;
    } cases[] = {
        {QTime(10, 0, 0), QTime(23, 59, 59), 50399000},
        {QTime(3, 0, 0), QTime(2, 0, 0), 23 * 3600000LL},  // passed today: tomorrow
        {QTime(23, 59, 59, 500), QTime(23, 59, 59), 86400000 - 500},
        {QTime(2, 0, 0), QTime(2, 0, 0), 0},
    };
    // At 10:00:00 the 23:59:59 close is 13 h 59 min 59 s away, which is 50399000 ms; at 03:00 the
    // 02:00 close has passed, so it waits 23 hours; at 23:59:59.500 it waits one day less 500 ms;
    // a close time equal to now gives 0, not a full day.
    for (const auto &c : cases)
        EXPECT_EQ(CloseTimerInterval(QDateTime(d, c.now), c.at), c.ms)
            << c.now.toString().toStdString();
}

namespace {

// Each test writes its own QLMARK.INI with fresh free ports and installs a clock that returns the
// now field, which a test can move before firing the timer.
class BatchStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void SetUp() override {
        UseTestEnvironment(dir);
        Clock::Set([this] { return now; });
    }
    void TearDown() override { Clock::Set({}); }

    // Starts a state object whose payment server port has nobody listening.
    std::unique_ptr<TMainForm> Start(const QString &transfer) {
        WriteFileBytes(dir.file("QLMARK.INI"),
                       QString("[Connect]\ntesterPort=%1\n[PadBridge]\nPort=%2\n[Transfer]\n%3")
                           .arg(FreePort())
                           .arg(FreePort())
                           .arg(transfer)
                           .toUtf8());
        TMainForm::Options o;
        o.exeDir = dir.path();
        o.bindAddress = "127.0.0.1";
        auto form = std::make_unique<TMainForm>(ui, o);
        form->FormCreate();
        form->FormShow();
        return form;
    }
    // True when the UI recorded the overdue question; questions are recorded as events that begin
    // with question:.
    bool Asked() const {
        for (const QString &e : ui.Events())
            if (e.startsWith("question:Last Batch close was on "))
                return true;
        return false;
    }

    TempDir dir;
    RecordingUi ui;
    QDateTime now{QDate(2026, 3, 10), QTime(10, 0, 0)};
};

}  // namespace

TEST_F(BatchStartup, OverdueCloseIsOfferedAfterTwentyFourHours) {
    auto form = Start("CloseBatch=1\nBatchDateTime=2026-03-09 10:01:00\nBatchTime=23:59:59\n");
    // The last close was 23 hours 59 minutes before now, just short of the 24 hours that make it
    // overdue; the timer is still armed for tonight's 23:59:59.
    EXPECT_FALSE(Asked());  // 23 hours 59 minutes
    EXPECT_TRUE(form->Timer2.isActive());
    EXPECT_EQ(form->Timer2.interval(), 50399000);
    form->FormClose();
}

TEST_F(BatchStartup, UnattendedAnswerIsNoAndLeavesTheLastCloseAlone) {
    // Exactly 24 hours since the last close is enough for the question.
    auto form = Start("CloseBatch=1\nBatchDateTime=2026-03-09 10:00:00\n");
    EXPECT_TRUE(Asked());
    bool question = false;
    for (const QString &e : ui.Events())
        question |= e ==
                    "question:Last Batch close was on 2026-03-09 10:00:00\n"
                    "Do you want to close the current batch now?";
    EXPECT_TRUE(question);
    // The recording UI answers no, so the stored last close is not rewritten, and the timer stays
    // armed.
    EXPECT_EQ(SettingsStore(dir.file("QLMARK.INI")).ReadString("Transfer", "BatchDateTime", {}),
              "2026-03-09 10:00:00");
    EXPECT_TRUE(form->Timer2.isActive());
    form->FormClose();
}

TEST_F(BatchStartup, NoCloseWithoutTheSettingOrWithoutALastClose) {
    // Without CloseBatch=1 there is neither a question nor a timer, even with an old last close;
    // with CloseBatch=1 but no BatchDateTime the timer is armed and nothing is asked.
    auto off = Start("BatchDateTime=2020-01-01 00:00:00\n");
    EXPECT_FALSE(Asked());
    EXPECT_FALSE(off->Timer2.isActive());
    off->FormClose();
    auto never = Start("CloseBatch=1\n");
    EXPECT_FALSE(Asked());
    EXPECT_TRUE(never->Timer2.isActive());
    never->FormClose();
}

TEST_F(BatchStartup, CloseRecordsTheAttemptEvenWithoutAServerAndRearms) {
    auto form = Start("CloseBatch=1\nBatchTime=02:00:00\n");
    // Fired 5 ms after 02:00 on the 11th with no server: the attempt is still stored, to whole
    // seconds, and since 02:00 has just passed the next close is one day less 5 ms away.
    now = QDateTime(QDate(2026, 3, 11), QTime(2, 0, 0, 5));
    form->Timer2Timer();
    EXPECT_EQ(SettingsStore(dir.file("QLMARK.INI")).ReadString("Transfer", "BatchDateTime", {}),
              "2026-03-11 02:00:00");
    EXPECT_TRUE(form->Timer2.isActive());
    EXPECT_EQ(form->Timer2.interval(), 86400000 - 5);
    form->FormClose();
}
