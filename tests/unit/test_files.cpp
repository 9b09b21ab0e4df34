/*
 * Tests the file helpers against real files in a temporary folder. Purging is checked by setting
 * modification times with Age against a fixed now, and lookups and Base64 reading by names that
 * differ only in case. The private-file writers and RenameOver are checked by planting files,
 * symbolic links and hard links at the destination. Each check then confirms that the name holds a
 * new 0600 file, or the moved file, while what a link pointed to is untouched. Error texts are
 * checked to name the files and the system's error.
 */
#include "padbridge/core/Files.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace kestrelon;
using kestrelon::test::TempDir;
using kestrelon::test::WriteFileBytes;

namespace {

// Sets both the access and modification time to when. The ASSERT inside returns only from this
// helper, not from the calling test.
void Age(const QString &path, const QDateTime &when) {
    utimbuf t{};
    t.actime = t.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &t), 0);
}

}  // namespace

TEST(Files, PurgeDeletesOnlyMatchingFilesOlderThanWholeDays) {
    TempDir dir;
    // A fixed now makes the ages exact. 11 * 86400 s is 11 whole days and is purged, while 11 *
    // 86400 - 60 s is still 10 whole days and is kept against the limit of 10.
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
    // The mask is the folder path followed by *.jpg, so old.txt is outside it whatever its age.
    PurgeOldFiles(dir.path() + "*.jpg", 10, now);
    for (const auto &c : cases)
        EXPECT_EQ(QFile::exists(dir.file(c.name)), c.kept) << c.name;
    PurgeOldFiles(dir.path() + "missing-folder/*.jpg", 10, now);  // nothing to do, no error
}

TEST(Files, DeleteFileIfExists) {
    TempDir dir;
    // An absent file counts as success: true means nothing is left at the name.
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
    // The bytes include a NUL, so the length 8 is passed to keep the constructor from stopping at
    // it.
    WriteFileBytes(dir.file("a000001.oly"), QByteArray("\x00\xff\x10hello", 8));
    EXPECT_EQ(FileBase64(dir.file("A000001.OLY")), "AP8QaGVsbG8=");
    // A missing file or missing folder yields an empty string rather than an error.
    EXPECT_EQ(FileBase64(dir.file("missing.OLY")), "");
    EXPECT_EQ(FileBase64("/nonexistent/dir/x"), "");
}

TEST(Files, FileCreatedRightAfterALookupIsFound) {
    TempDir dir;
    WriteFileBytes(dir.file("other.txt"), "x");
    // A spelling no simple case change gives, so the folder itself has to be read.
    EXPECT_EQ(FindFileNoCase(dir.file("mixed.bmp")), "");
    WriteFileBytes(dir.file("MiXeD.Bmp"), "x");
    // The file is found right after a miss on the same name, so no earlier listing of the folder
    // is reused. After removal, the lookup misses again.
    EXPECT_EQ(FindFileNoCase(dir.file("mixed.bmp")), dir.file("MiXeD.Bmp"));
    QFile::remove(dir.file("MiXeD.Bmp"));
    EXPECT_EQ(FindFileNoCase(dir.file("mixed.bmp")), "");
}

namespace {

// lstat reports the link itself rather than its target. Only the permission and special bits are
// returned, or -1 when nothing is at the path.
int Mode(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace

// Whatever already lies at the name, the file written is a new private file there: a link
// planted at the name is replaced, and what it points to is neither changed nor created.
TEST(Files, PrivateFileWritersReplaceWhatLiesAtTheName) {
    TempDir dir;
    const QString name = dir.file("Tender.xml");
    const QString target = dir.file("theirs");
    // Plants a symbolic link at name pointing to target, whether or not target exists.
    const auto link = [&] {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()),
                  0);
    };
    const struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing", [] {}},
        {"an earlier, longer file", [&] { WriteFileBytes(name, "an earlier request, longer"); }},
        {"a link to a file",
         [&] {
             WriteFileBytes(target, "their file");
             link();
         }},
        {"a link to nothing yet", link},
        {"a hard link to a file",
         [&] {
             // A hard link shares its file with target, so writing through the name would change
             // their file; the checks below catch that.
             WriteFileBytes(target, "their file");
             ASSERT_EQ(::link(QFile::encodeName(target).constData(),
                              QFile::encodeName(name).constData()),
                       0);
         }},
    };
    const struct {
        const char *name;
        void (*write)(const QString &, const QByteArray &);
    } writers[] = {{"WritePrivateFile", WritePrivateFile},
                   {"OverwritePrivateFile", OverwritePrivateFile}};
    // With umask 0, a file created with loose permissions would show them, so the 0600 checked
    // below has to come from the writers themselves. The old mask is restored after the loop.
    const mode_t umaskBefore = ::umask(0);
    for (const auto &w : writers) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(w.name) + ": " + c.what);
            // Each case starts with neither the name nor the target present.
            QFile::remove(name);
            QFile::remove(target);
            c.plant();
            // Recorded so the checks after the write can show that the target was neither created
            // nor removed.
            const bool targetExisted = QFile::exists(target);

            w.write(name, "<request/>");

            EXPECT_FALSE(QFileInfo(name).isSymLink());
            // Exact contents show that the earlier, longer file was not left with its tail.
            EXPECT_EQ(test::ReadFileBytes(name), "<request/>");
            EXPECT_EQ(Mode(name), 0600);
            EXPECT_EQ(QFile::exists(target), targetExisted);
            if (targetExisted) {
                EXPECT_EQ(test::ReadFileBytes(target), "their file");
            }
            // Hidden and system entries are listed too, so a leftover temporary file of any name
            // shows up.
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                      targetExisted ? QStringList({"Tender.xml", "theirs"})
                                    : QStringList({"Tender.xml"}))
                << "a temporary file was left behind";
        }
    }
    ::umask(umaskBefore);
}

// Failures throw std::runtime_error whose text names the path, or both paths, followed by the
// system's error. They leave nothing in the folder.
TEST(Files, WriteAndRenameFailuresNameTheFiles) {
    TempDir dir;
    try {
        WritePrivateFile(dir.file("missing/Tender.xml"), "x");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write " + dir.file("missing/Tender.xml").toStdString() +
                                             ": No such file or directory");
    }
    try {
        RenameOver(dir.file("gone.SGN"), dir.file("A1.BMP"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot rename " + dir.file("gone.SGN").toStdString() +
                                             " to " + dir.file("A1.BMP").toStdString() +
                                             ": No such file or directory");
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

// The capture renamed over a link planted at the bitmap's name replaces the link; the file it
// points to, existing or not, is never written.
TEST(Files, RenameOverReplacesALinkAtTheName) {
    TempDir dir;
    const QString to = dir.file("A1.BMP");
    const QString target = dir.file("theirs");
    // Runs once with the link's target present and once with the link dangling.
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists);
        QFile::remove(to);
        QFile::remove(target);
        if (targetExists)
            WriteFileBytes(target, "their file");
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(to).constData()), 0);
        WriteFileBytes(dir.file("T1.SGN"), "captured");

        // The captured file takes the bitmap's name and its source name is gone. The link is
        // replaced, and what it pointed to is unchanged or still absent.
        RenameOver(dir.file("T1.SGN"), to);

        EXPECT_FALSE(QFileInfo(to).isSymLink());
        EXPECT_EQ(test::ReadFileBytes(to), "captured");
        EXPECT_FALSE(QFile::exists(dir.file("T1.SGN")));
        EXPECT_EQ(QFile::exists(target), targetExists);
        if (targetExists) {
            EXPECT_EQ(test::ReadFileBytes(target), "their file");
        }
    }
}
