/*
 * Checks the activity log: the time stamp and daily file name built from a clock reading, the
 * cutting of card numbers from single texts and from list snapshots, and the writing itself. Tests
 * that need a fixed time install a clock function with PinnedClock, which removes it again when
 * destroyed. Each log goes to a fresh temporary folder, and every file is read back whole so the
 * exact bytes are compared, CRLF line ends included.
 */
#include "padbridge/core/ActivityLog.h"
#include "padbridge/core/Clock.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>

#include <gtest/gtest.h>

#include <thread>

using namespace kestrelon;
using kestrelon::test::ReadFileText;
using kestrelon::test::TempDir;

namespace {

// Installs a clock function that returns this object's now, so a test moves time just by assigning
// now; the destructor hands Clock an empty function so later tests see the normal clock again.
struct PinnedClock {
    explicit PinnedClock(QDateTime t) : now(t) {
        Clock::Set([this] { return now; });
    }
    ~PinnedClock() { Clock::Set({}); }
    QDateTime now;
};

}  // namespace

TEST(ActivityLog, TimeStampAndDailyFileName) {
    const QDateTime t(QDate(2024, 1, 31), QTime(9, 5, 7));
    // The hour gets no leading zero and two spaces separate date and time: 09:05:07 gives
    // "20240131  9:05:07", and 23:00:00 keeps the same two spaces.
    EXPECT_EQ(ActivityLog::TimeStamp(t), "20240131  9:05:07");
    EXPECT_EQ(ActivityLog::FileName(t), "20240131.log");
    EXPECT_EQ(ActivityLog::TimeStamp(QDateTime(QDate(2024, 12, 1), QTime(23, 0, 0))),
              "20241201  23:00:00");
}

// Only the text between a <CardNumber> or <CRN> tag and its closing tag is removed; the tags
// themselves stay, a tag with no close is left as it is, and other text, even a bare CardNumber=,
// is untouched.
TEST(ActivityLog, SingleTextsHaveCardNumbersCut) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"<CardNumber>4111111111111111</CardNumber>", "<CardNumber></CardNumber>"},
        {"a<CardNumber>4111</CardNumber>b<CardNumber>5500</CardNumber>c",
         "a<CardNumber></CardNumber>b<CardNumber></CardNumber>c"},
        {"<CardNumber>4111111111111111", "<CardNumber>4111111111111111"},  // no closing tag
        {"plain text", "plain text"},
        {"<DSP>APPROVED</DSP><CRN>6035710000000001</CRN>", "<DSP>APPROVED</DSP><CRN></CRN>"},
        {"CardNumber=4111 without tags", "CardNumber=4111 without tags"},
        {"<CRN>1</CRN><CardNumber>2</CardNumber><CRN>3</CRN>",
         "<CRN></CRN><CardNumber></CardNumber><CRN></CRN>"},
        // An unclosed tag does not stop the cutting of the others.
        {"<CardNumber>4111<CRN>6035</CRN>", "<CardNumber>4111<CRN></CRN>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ActivityLog::MaskText(c.in), c.out) << c.in;
}

// Each snapshot line gets the stamp and a space in front; a full number after CRN: or TR2: becomes
// a single star, an already starred CRN keeps its form, and the value after "Card Number  :" is
// starred, the four digits of 4111 giving four stars.
TEST(ActivityLog, SnapshotMasksCardLines) {
    const QString st = "20240131  9:05:07";
    const struct {
        const char *in, *out;
    } cases[] = {
        {"CRN:4111111111111111", "20240131  9:05:07 CRN:*"},
        {"CRN:************1111", "20240131  9:05:07 CRN:************1111"},
        {"TR2:;4111=2512?", "20240131  9:05:07 TR2:*"},
        {"Card Number  : 4111", "20240131  9:05:07 Card Number  : ****"},
        {"DSP:APPROVED", "20240131  9:05:07 DSP:APPROVED"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ActivityLog::MaskListLine(st, c.in), c.out) << c.in;
}

TEST(ActivityLog, WritesLinesAndSnapshotsToTheDailyFile) {
    TempDir dir;
    // Pinned one second before midnight, so the first two writes go to the 31 January file and the
    // third, after now moves to 00:00:01, goes to the 1 February file.
    PinnedClock clock(QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59)));
    ActivityLog log(dir.path());
    log.WriteLog("Tender Request <CardNumber>4111</CardNumber>", {});
    log.WriteLog("LISTBOX", {"DSP:APPROVED", "CRN:4111111111111111"});
    clock.now = QDateTime(QDate(2024, 2, 1), QTime(0, 0, 1));
    log.WriteLog("after midnight", {});

    // A snapshot is framed by <LISTBOX START> and <LISTBOX END> lines, all with the same stamp,
    // and its card line is masked as MaskListLine does it.
    EXPECT_EQ(ReadFileText(dir.file("20240131.log")),
              "20240131  23:59:59 Tender Request <CardNumber></CardNumber>\r\n"
              "20240131  23:59:59 <LISTBOX START>\r\n"
              "20240131  23:59:59 DSP:APPROVED\r\n"
              "20240131  23:59:59 CRN:*\r\n"
              "20240131  23:59:59 <LISTBOX END>\r\n");
    EXPECT_EQ(ReadFileText(dir.file("20240201.log")), "20240201  0:00:01 after midnight\r\n");
}

TEST(ActivityLog, ADeletedLogFileIsStartedAgain) {
    TempDir dir;
    PinnedClock clock(QDateTime(QDate(2024, 1, 31), QTime(8, 0, 0)));
    ActivityLog log(dir.path());
    log.WriteLog("first", {});
    // After the file is removed between writes, the second write creates it again, and it holds
    // only the second line.
    ASSERT_TRUE(QFile::remove(dir.file("20240131.log")));
    log.WriteLog("second", {});
    EXPECT_EQ(ReadFileText(dir.file("20240131.log")), "20240131  8:00:00 second\r\n");
}

TEST(ActivityLog, UnopenableFileLosesTheCallQuietly) {
    // This folder does not exist, so the file cannot be opened; the write is still expected to
    // return without throwing.
    ActivityLog log("/nonexistent-folder-for-log-test/");
    EXPECT_NO_THROW(log.WriteLog("text", {}));
}

TEST(ActivityLog, ConcurrentSnapshotsStayWhole) {
    TempDir dir;
    ActivityLog log(dir.path());
    const QStringList lines = {"one", "two", "three", "four"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                log.WriteLog("LISTBOX", lines);
        });
    for (auto &t : threads)
        t.join();
    QString all;
    // No clock is pinned here, so writes may fall on both sides of midnight; every daily file is
    // read and joined.
    for (const QString &name : QDir(dir.path()).entryList({"*.log"}))
        all += ReadFileText(dir.file(name));
    const QStringList got = all.split("\r\n", Qt::SkipEmptyParts);
    // 4 threads times 50 snapshots times 6 lines (start, four lines, end) gives 1200 lines;
    // stepping by 6 checks that no snapshot was interleaved with another.
    ASSERT_EQ(got.size(), 4 * 50 * 6);
    for (qsizetype i = 0; i < got.size(); i += 6) {
        EXPECT_TRUE(got[i].endsWith("<LISTBOX START>"));
        EXPECT_TRUE(got[i + 1].endsWith(" one"));
        EXPECT_TRUE(got[i + 4].endsWith(" four"));
        EXPECT_TRUE(got[i + 5].endsWith("<LISTBOX END>"));
    }
}
