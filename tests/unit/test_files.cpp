#include "padbridge/core/Files.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <utime.h>

using namespace kestrelon;
using kestrelon::test::TempDir;
using kestrelon::test::WriteFileBytes;

namespace {

void Age(const QString &path, const QDateTime &when) {
    utimbuf t{};
    t.actime = t.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &t), 0);
}

}  // namespace

TEST(Files, PurgeDeletesOnlyMatchingFilesOlderThanWholeDays) {
    TempDir dir;
    const QDateTime now(QDate(2026, 3, 20), QTime(12, 0, 0));
    const struct {
        const char *name;
        qint64 ageSeconds;
        bool kept;
    } cases[] = {
        {"old.jpg", 11 * 86400, false},
        {"OLD2.JPG", 12 * 86400, false},        // masks match without regard to case
        {"almost.jpg", 11 * 86400 - 60, true},  // ten whole days and some hours
        {"new.jpg", 3600, true},
        {"old.txt", 30 * 86400, true},  // another mask
    };
    for (const auto &c : cases) {
        WriteFileBytes(dir.file(c.name), "x");
        Age(dir.file(c.name), now.addSecs(-c.ageSeconds));
    }
    PurgeOldFiles(dir.path() + "*.jpg", 10, now);
    for (const auto &c : cases)
        EXPECT_EQ(QFile::exists(dir.file(c.name)), c.kept) << c.name;
    PurgeOldFiles(dir.path() + "missing-folder/*.jpg", 10, now);  // nothing to do, no error
}

TEST(Files, DeleteFileIfExists) {
    TempDir dir;
    EXPECT_TRUE(DeleteFileIfExists(dir.file("none")));
    WriteFileBytes(dir.file("f"), "x");
    EXPECT_TRUE(DeleteFileIfExists(dir.file("f")));
    EXPECT_FALSE(QFile::exists(dir.file("f")));
    QDir().mkdir(dir.file("sub"));
    WriteFileBytes(dir.file("sub/x"), "x");
    EXPECT_FALSE(DeleteFileIfExists(dir.file("sub")));  // a folder is not a file to delete
}

TEST(Files, Base64FindsTheFileWithoutRegardToCase) {
    TempDir dir;
    WriteFileBytes(dir.file("a000001.oly"), QByteArray("\x00\xff\x10hello", 8));
    EXPECT_EQ(FileBase64(dir.file("A000001.OLY")), "AP8QaGVsbG8=");
    EXPECT_EQ(FileBase64(dir.file("missing.OLY")), "");
    EXPECT_EQ(FileBase64("/nonexistent/dir/x"), "");
}

TEST(Files, FileCreatedRightAfterALookupIsFound) {
    TempDir dir;
    WriteFileBytes(dir.file("other.txt"), "x");
    // A spelling no simple case change gives, so the folder itself has to be read.
    EXPECT_EQ(FindFileNoCase(dir.file("mixed.bmp")), "");
    WriteFileBytes(dir.file("MiXeD.Bmp"), "x");
    EXPECT_EQ(FindFileNoCase(dir.file("mixed.bmp")), dir.file("MiXeD.Bmp"));
    QFile::remove(dir.file("MiXeD.Bmp"));
    EXPECT_EQ(FindFileNoCase(dir.file("mixed.bmp")), "");
}
