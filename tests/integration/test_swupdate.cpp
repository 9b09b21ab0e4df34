// SwUpdate against the IBM i stand-in's update folder, headless: the program file is replaced
// only when the published version is newer and the download proves itself: signed by a
// trusted key when one is installed, else whole by the size the host gives; and it must match
// its digest. In every case the target is started again without arguments, and the exit
// status tells whether the check and the download succeeded.

#include "swupdate/core/UpdForm.h"
#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/SwUpdateSandbox.h"
#include "tests/fixtures/TempDir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

struct stat Stat(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Everything in the program folder, hidden files included: a download must leave nothing of
// its own behind.
QStringList FolderEntries(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

class SwUpdateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QDir(folder_).exists()) << folder_.toStdString(); }

    // What the host publishes: the version line, the program file, and its digest file
    // (nothing: none).
    void Publish(const QByteArray &version, const QByteArray &program,
                 const std::optional<QByteArray> &sha256 = std::nullopt) {
        WriteFileBytes(folder_ + "padbridge.txt", version + "\r\n");
        WriteFileBytes(folder_ + "padbridge", program);
        QFile::remove(folder_ + "padbridge.sha256");
        if (sha256)
            WriteFileBytes(folder_ + "padbridge.sha256", *sha256);
    }

    // The ".sig" file beside the program (nothing: none).
    void PublishSignature(const std::optional<QByteArray> &sig) {
        QFile::remove(folder_ + "padbridge.sig");
        if (sig)
            WriteFileBytes(folder_ + "padbridge.sig", *sig);
    }

    HostStandIn host_;
    const QString folder_ = host_.StateDir() + "ftproot/QIBM/ProdData/HTTP/Public/HTTPSVR/HTML/";
};

QByteArray Sha256Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// `text` followed by line ends up to `size` bytes.
QByteArray Padded(const QByteArray &text, qint64 size) {
    return text + QByteArray(size - text.size(), '\n');
}

}  // namespace

TEST_F(SwUpdateTest, NewerVersionReplacesTheProgramAndTheNewOneRuns) {
    enum class Digest { None, Matching, Upper, Wrong };
    const struct {
        const char *published;
        const char *running;
        Digest digest;
        bool updated;
        int status;
        const char *says;
    } cases[] = {
        {"1.0.2.2", "1.0.2.2", Digest::None, false, 0,
         "The application version 1.0.2.2 is the current version"},
        {"2.0.2.3", "2.0.2.4", Digest::Matching, false, 0, "is the current version"},
        {"2.0.2.4", "2.0.2.3", Digest::None, true, 0, "No padbridge.sha256 is published"},
        // As numbers, not as text: 10 > 2.
        {"2.0.10.0", "2.0.2.3", Digest::Matching, true, 0,
         "Published version 2.0.10.0, running 2.0.2.3"},
        {"2.0.2.4", "2.0.2.3", Digest::Upper, true, 0, "Application padbridge Updated"},
        {"2.0.2.4", "2.0.2.3", Digest::Wrong, false, 1,
         "does not match its digest in padbridge.sha256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.published) + " vs " + c.running + " digest " +
                     std::to_string(int(c.digest)));
        SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(host_.FtpPort()));
        const QByteArray old = ReadFileBytes(box.TargetPath());
        const ino_t oldInode = Stat(box.TargetPath()).st_ino;
        // An .old from an update before: replaced by this update, kept when there is none.
        WriteFileBytes(box.TargetPath() + ".old", "an older program");
        const QByteArray fresh = ProgramScript("new", box.StartedPath());
        std::optional<QByteArray> digest;
        if (c.digest == Digest::Matching)
            digest = Sha256Hex(fresh) + "  padbridge\n";
        else if (c.digest == Digest::Upper)
            digest = Sha256Hex(fresh).toUpper();
        else if (c.digest == Digest::Wrong)
            digest = Sha256Hex(fresh + "tampered") + "  padbridge\n";
        Publish(c.published, fresh, digest);

        const auto run = box.Run({box.TargetPath(), c.running});
        const std::string err = run.err.toStdString();
        EXPECT_EQ(run.status, c.status) << err;
        EXPECT_TRUE(run.err.contains(c.says)) << err;
        EXPECT_EQ(run.err.contains("Application padbridge Updated"), c.updated) << err;
        EXPECT_TRUE(run.err.contains(">>- USER UAPTF")) << err;
        EXPECT_TRUE(run.err.contains("<<- 230 ")) << err;
        EXPECT_FALSE(run.err.contains("PASS")) << err;
        EXPECT_FALSE(run.err.contains("QZVRN4")) << err;

        EXPECT_EQ(ReadFileBytes(box.TargetPath()), c.updated ? fresh : old);
        EXPECT_EQ(Stat(box.TargetPath()).st_mode & 07777, 0750u);
        EXPECT_EQ(ReadFileBytes(box.TargetPath() + ".old"),
                  c.updated ? old : QByteArray("an older program"));
        if (c.updated) {  // the same file under a second name, not a copy
            EXPECT_EQ(Stat(box.TargetPath() + ".old").st_ino, oldInode);
        }
        EXPECT_EQ(FolderEntries(box.ProgDir()),
                  (QStringList{"QLMARK.INI", "padbridge", "padbridge.old", "swupdate"}));

        // Started again, without arguments: the new program when there is one.
        ASSERT_TRUE(WaitFor([&] { return !box.Started().isEmpty(); })) << err;
        EXPECT_EQ(box.Started(), QStringList{c.updated ? "new args=0" : "old args=0"});
    }
}

TEST_F(SwUpdateTest, FailuresKeepTheOldProgramSayWhyAndStartIt) {
    Publish("9.9.9.9", ProgramScript("new", "/dev/null"));
    const int closedPort = FreePort();
    const struct {
        const char *what;
        bool hasHost;
        bool reachable;
        bool versionFile;
        bool truncate;     // every download breaks off halfway, the version file's too
        bool earlierCopy;  // of the version file, naming a newer version
        const char *says;
    } cases[] = {
        {"no version file", true, true, false, false, false,
         "padbridge.txt could not be fetched: 550"},
        {"host not listening", true, false, true, false, false, "error: FTP log-on at 127.0.0.1:"},
        {"truncated downloads", true, true, true, true, true,
         "error: FTP download of padbridge at 127.0.0.1:"},
        {"no update host", false, true, true, false, false,
         "error: No update host is set: set [Update] Host in "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SwUpdateSandbox box(SWUPDATE_EXE, !c.hasHost    ? QStringLiteral("[Update]\nPort=21\n")
                                          : c.reachable ? UpdateSettings(host_.FtpPort())
                                                        : UpdateSettings(closedPort));
        const QByteArray old = ReadFileBytes(box.TargetPath());
        const QString copy = box.DriveDir() + "tmp/padbridge.txt";
        if (c.earlierCopy) {
            QDir().mkpath(box.DriveDir() + "tmp");
            WriteFileBytes(copy, "9.9.9.9\r\n");
        }
        if (!c.versionFile)
            QFile::rename(folder_ + "padbridge.txt", folder_ + "hidden.txt");
        host_.SetFault("truncate-downloads", c.truncate);

        const auto run = box.Run({box.TargetPath(), "2.0.2.3"});
        const std::string err = run.err.toStdString();
        host_.SetFault("truncate-downloads", false);
        if (!c.versionFile)
            QFile::rename(folder_ + "hidden.txt", folder_ + "padbridge.txt");

        EXPECT_EQ(run.status, 1) << err;
        EXPECT_TRUE(run.err.contains(c.says)) << err;
        EXPECT_FALSE(run.err.contains("Updated")) << err;
        EXPECT_EQ(ReadFileBytes(box.TargetPath()), old);
        EXPECT_EQ(FolderEntries(box.ProgDir()),
                  (QStringList{"QLMARK.INI", "padbridge", "swupdate"}));
        ASSERT_TRUE(WaitFor([&] { return !box.Started().isEmpty(); })) << err;
        EXPECT_EQ(box.Started(), QStringList{"old args=0"});
        if (!c.hasHost) {
            EXPECT_TRUE(run.err.contains(box.SettingsPath().toUtf8())) << err;
        }
        if (!c.versionFile) {
            EXPECT_TRUE(run.err.contains("No copy of padbridge.txt from an earlier run")) << err;
        }
        if (c.earlierCopy) {  // a broken fetch leaves the earlier copy whole, and it is read
            EXPECT_EQ(ReadFileBytes(copy), "9.9.9.9\r\n");
            EXPECT_TRUE(run.err.contains("Reading the copy of padbridge.txt from an earlier run"))
                << err;
        }
    }
}

// A version file that cannot be fetched leaves the copy of an earlier run, which is read.
TEST_F(SwUpdateTest, CopyFromAnEarlierRunIsStillRead) {
    SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(host_.FtpPort()));
    const QByteArray fresh = ProgramScript("new", box.StartedPath());
    Publish("2.0.2.4", fresh);
    QFile::remove(folder_ + "padbridge.txt");
    QDir().mkpath(box.DriveDir() + "tmp");
    WriteFileBytes(box.DriveDir() + "tmp/padbridge.txt", "2.0.2.4\r\n");

    const auto run = box.Run({box.TargetPath(), "2.0.2.3"});
    const std::string err = run.err.toStdString();
    EXPECT_EQ(run.status, 0) << err;
    EXPECT_TRUE(run.err.contains("Reading the copy of padbridge.txt from an earlier run")) << err;
    EXPECT_EQ(ReadFileBytes(box.TargetPath()), fresh);
    EXPECT_EQ(ReadFileBytes(box.DriveDir() + "tmp/padbridge.txt"), "2.0.2.4\r\n");
    ASSERT_TRUE(WaitFor([&] { return !box.Started().isEmpty(); })) << err;
    EXPECT_EQ(box.Started(), QStringList{"new args=0"});

    // Fetched again, the host's file replaces the copy; a current one is no failure.
    Publish("2.0.2.4", fresh);
    const auto again = box.Run({box.TargetPath(), "2.0.2.4"});
    EXPECT_EQ(again.status, 0) << again.err.toStdString();
    EXPECT_FALSE(again.err.contains("earlier run")) << again.err.toStdString();
    // ... and when the host has none, the copy's "current" is not taken for an answer.
    QFile::remove(folder_ + "padbridge.txt");
    const auto stale = box.Run({box.TargetPath(), "2.0.2.4"});
    EXPECT_EQ(stale.status, 1) << stale.err.toStdString();
    EXPECT_TRUE(stale.err.contains("is the current version")) << stale.err.toStdString();
}

// What a lane installs from a host it cannot trust. With a key installed, only a program
// signed by that key; without one, only a download as long as the host says, by SIZE or in its
// listing (either form). Refused, the old program stays and runs, the reason is given and the
// status is 1.
TEST_F(SwUpdateTest, OnlyADownloadThatProvesItselfIsInstalled) {
    enum class Sig { None, Raw, Base64, OverOtherBytes, ByOtherKey };
    const struct {
        const char *what;
        bool keyInstalled;
        Sig sig;
        const char *faults;  // the stand-in's, separated by blanks
        bool updated;
        const char *says;  // %1: the program's size, %2: the half of it a truncated RETR sends
    } cases[] = {
        {"signed", true, Sig::Raw, "", true,
         "The download of padbridge is checked by its size, %1 bytes as SIZE gives it; its "
         "signature in padbridge.sig by the update key publisher.pem"},
        // The signature alone shows the download whole.
        {"signed in base64, SIZE refused", true, Sig::Base64, "refuse-size", true,
         "is checked by its signature in padbridge.sig by the update key publisher.pem"},
        {"signed over other bytes", true, Sig::OverOtherBytes, "", false,
         "error: The signature in padbridge.sig is not valid for the download of padbridge under "
         "any update key in "},
        {"signed by another key", true, Sig::ByOtherKey, "", false,
         "error: The signature in padbridge.sig is not valid"},
        {"not signed", true, Sig::None, "", false,
         "error: padbridge is not installed: no padbridge.sig is published, and a program must be "
         "signed by an update key in "},
        {"signed, half sent, SIZE refused", true, Sig::Base64, "truncate-downloads refuse-size",
         false, "error: The signature in padbridge.sig is not valid"},
        {"no key, SIZE", false, Sig::None, "", true, "is checked by its size, %1 bytes as SIZE"},
        {"no key, SIZE refused, the host's listing", false, Sig::None, "refuse-size", true,
         "is checked by its size, %1 bytes as the folder listing gives it"},
        {"no key, SIZE refused, a Unix listing", false, Sig::None, "refuse-size unix-listings",
         true, "%1 bytes as the folder listing gives it"},
        {"no key, half sent, SIZE refused", false, Sig::None, "truncate-downloads refuse-size",
         false, "error: The download of padbridge is incomplete: %2 of %1 bytes"},
        {"no key, half sent, SIZE refused, a Unix listing", false, Sig::None,
         "truncate-downloads refuse-size unix-listings", false,
         "error: The download of padbridge is incomplete: %2 of %1 bytes"},
        {"no key, half sent, no SIZE, no listing", false, Sig::None,
         "truncate-downloads refuse-size refuse-listings", false,
         "error: padbridge is not installed: the host gives no size for it, by SIZE or in its "
         "folder listing, and no update key is installed in "},
        // A signature proves nothing to a lane without a key: the size still must.
        {"no key, signed, no SIZE, no listing", false, Sig::Raw, "refuse-size refuse-listings",
         false, "the host gives no size for it"},
    };
    const UpdateSigningKey publisher, stranger;
    TempDir scratch;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(host_.FtpPort()));
        if (c.keyInstalled)
            box.InstallKey(publisher);
        const QByteArray old = ReadFileBytes(box.TargetPath());
        const QByteArray fresh = ProgramScript("new", box.StartedPath());
        // Long enough that half of it still holds the version line, for the rows that halve
        // every download.
        Publish(Padded("2.0.2.4\r\n", 20), fresh);
        const QString other = scratch.file("other");
        WriteFileBytes(other, fresh + "# and something else\n");
        switch (c.sig) {
            case Sig::None:
                PublishSignature(std::nullopt);
                break;
            case Sig::Raw:
                PublishSignature(publisher.Sign(folder_ + "padbridge"));
                break;
            case Sig::Base64: {
                // As `openssl base64` writes it, in lines of 64 characters; with line ends
                // after it, so that half the file still holds it whole.
                const QByteArray text = publisher.Sign(folder_ + "padbridge").toBase64();
                PublishSignature(Padded(text.left(64) + "\n" + text.mid(64) + "\n", 200));
                break;
            }
            case Sig::OverOtherBytes:
                PublishSignature(publisher.Sign(other));
                break;
            case Sig::ByOtherKey:
                PublishSignature(stranger.Sign(folder_ + "padbridge"));
                break;
        }
        for (const char *fault :
             {"truncate-downloads", "refuse-size", "refuse-listings", "unix-listings"})
            host_.SetFault(fault, QString(c.faults).split(' ').contains(fault));

        const auto run = box.Run({box.TargetPath(), "2.0.2.3"});
        const std::string err = run.err.toStdString();
        const QString says = QString::fromUtf8(c.says)
                                 .replace("%1", QString::number(fresh.size()))
                                 .replace("%2", QString::number(fresh.size() / 2));
        EXPECT_EQ(run.status, c.updated ? 0 : 1) << err;
        EXPECT_TRUE(run.err.contains(says.toUtf8())) << says.toStdString() << "\n" << err;
        EXPECT_EQ(run.err.contains("Application padbridge Updated"), c.updated) << err;
        EXPECT_EQ(ReadFileBytes(box.TargetPath()), c.updated ? fresh : old);
        EXPECT_EQ(FolderEntries(box.ProgDir()),
                  (c.updated ? QStringList{"QLMARK.INI", "padbridge", "padbridge.old", "swupdate"}
                             : QStringList{"QLMARK.INI", "padbridge", "swupdate"}));
        ASSERT_TRUE(WaitFor([&] { return !box.Started().isEmpty(); })) << err;
        EXPECT_EQ(box.Started(), QStringList{c.updated ? "new args=0" : "old args=0"});
    }
}

// Key files that are no keys are named and left out; with none left, the lane is as one
// without a key. A keys folder that cannot be read stops the update: what it holds is unknown.
TEST_F(SwUpdateTest, KeyFilesThatAreNoKeysAreSkippedAndAnUnreadableFolderStopsTheUpdate) {
    const UpdateSigningKey publisher;
    const struct {
        const char *what;
        bool validKey;
        bool unreadableFolder;
        bool updated;
        const char *says;
    } cases[] = {
        {"a broken key file beside a key", true, false, true, "by the update key publisher.pem"},
        {"only a broken key file", false, false, true, "No update key is installed in "},
        {"the keys folder is a file", false, true, false,
         "error: Cannot read the update keys folder "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(host_.FtpPort()));
        const QByteArray old = ReadFileBytes(box.TargetPath());
        const QByteArray fresh = ProgramScript("new", box.StartedPath());
        Publish("2.0.2.4", fresh);
        PublishSignature(publisher.Sign(folder_ + "padbridge"));
        if (c.validKey)
            box.InstallKey(publisher);
        WriteFileBytes(box.KeysDir() + "broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n");
        if (c.unreadableFolder) {
            QDir(box.KeysDir()).removeRecursively();
            WriteFileBytes(box.KeysDir().chopped(1), "not a folder");
        }

        const auto run = box.Run({box.TargetPath(), "2.0.2.3"});
        const std::string err = run.err.toStdString();
        EXPECT_EQ(run.status, c.updated ? 0 : 1) << err;
        EXPECT_TRUE(run.err.contains(c.says)) << err;
        EXPECT_EQ(run.err.contains("broken.pem: holds no PEM public key"), !c.unreadableFolder)
            << err;
        EXPECT_EQ(ReadFileBytes(box.TargetPath()), c.updated ? fresh : old);
    }
}

TEST(SwUpdateCommandLine, VersionUsageAndWrongOptions) {
    SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(FreePort()));
    const auto version = box.Run({"--version"});
    EXPECT_EQ(version.status, 0) << version.err.toStdString();
    EXPECT_TRUE(version.out.contains("2.0.0.0")) << version.out.toStdString();

    // Headless, nobody can press DownLoad: a target is needed.
    for (const QStringList &args : {QStringList{}, QStringList{"--frobnicate", "x"}}) {
        const auto run = box.Run(args);
        EXPECT_EQ(run.status, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("usage: swupdate")) << run.err.toStdString();
    }
}

// What the host publishes beside the program is read up to 4 KiB: a version file or a digest
// file larger than that is no answer, and the program stays as it was with nothing of the
// download left behind. At 4 KiB exactly both are read.
TEST_F(SwUpdateTest, VersionAndDigestFilesPastTheirCapUpdateNothing) {
    const struct {
        const char *what;
        qint64 versionBytes;
        qint64 digestBytes;
        bool updated;
        const char *says;
    } cases[] = {
        {"both at their cap", 4096, 4096, true, "Application padbridge Updated"},
        {"version file a byte over", 4097, 4096, false,
         "padbridge.txt could not be fetched: FTP download of padbridge.txt broken off: the file "
         "is larger than the 4 KiB allowed for it"},
        {"digest file a byte over", 4096, 4097, false,
         "error: FTP download of padbridge.sha256 broken off: the file is larger than the 4 KiB "
         "allowed for it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SwUpdateSandbox box(SWUPDATE_EXE, UpdateSettings(host_.FtpPort()));
        const QByteArray old = ReadFileBytes(box.TargetPath());
        const QByteArray fresh = ProgramScript("new", box.StartedPath());
        // Publish adds the version line's CR LF.
        Publish(Padded("2.0.2.4\r\n", c.versionBytes - 2), fresh,
                Padded(Sha256Hex(fresh) + "  padbridge\n", c.digestBytes));
        ASSERT_EQ(QFileInfo(folder_ + "padbridge.txt").size(), c.versionBytes);

        const auto run = box.Run({box.TargetPath(), "2.0.2.3"});
        const std::string err = run.err.toStdString();
        EXPECT_EQ(run.status, c.updated ? 0 : 1) << err;
        EXPECT_TRUE(run.err.contains(c.says)) << err;
        EXPECT_EQ(ReadFileBytes(box.TargetPath()), c.updated ? fresh : old);
        EXPECT_EQ(FolderEntries(box.ProgDir()),
                  (c.updated ? QStringList{"QLMARK.INI", "padbridge", "padbridge.old", "swupdate"}
                             : QStringList{"QLMARK.INI", "padbridge", "swupdate"}));
        // No copy of a version file that was too large, and no part of it either.
        EXPECT_EQ(FolderEntries(box.DriveDir() + "tmp"),
                  (c.versionBytes > 4096 ? QStringList{} : QStringList{"padbridge.txt"}));
        ASSERT_TRUE(WaitFor([&] { return !box.Started().isEmpty(); })) << err;
        EXPECT_EQ(box.Started(), QStringList{c.updated ? "new args=0" : "old args=0"});
    }
}

namespace {

class RecordingUpdUi : public swupdate::UpdUi {
public:
    void FieldsChanged(const swupdate::TUpdFields &f) override { last = f; }
    void ShowError(const QString &text) override { errors << text; }
    void CloseWindow() override {}

    swupdate::TUpdFields last;
    QStringList errors;
};

}  // namespace

// The program download is broken off at its cap (256 MiB; here a small one, so that the test
// need not publish a program that large), and the old program stays, alone in its folder.
TEST_F(SwUpdateTest, AProgramPastItsCapIsNotInstalled) {
    TempDir dir;
    qputenv("KESTRELON_DRIVE", QFile::encodeName(dir.path() + "drive"));
    // No trusted keys: the download shows itself whole by its size.
    WriteFileBytes(
        dir.file("QLMARK.INI"),
        (UpdateSettings(host_.FtpPort()) + "KeysDir=" + dir.file("keys") + "\n").toUtf8());
    const QString target = dir.file("padbridge");
    const QByteArray fresh(4096, 'p');
    Publish("2.0.2.4", fresh, Sha256Hex(fresh));
    {
        RecordingUpdUi ui;
        EXPECT_EQ(swupdate::TUpdForm(ui, {}, dir.file("QLMARK.INI")).MaxProgramBytes, qint64(256)
                                                                                          << 20);
    }
    const struct {
        qint64 cap;
        const char *says;  // empty: installed
    } cases[] = {
        {4096, ""},
        {4095,
         "FTP download of padbridge broken off: the file is larger than the 4095 bytes "
         "allowed for it"},
        {1024,
         "FTP download of padbridge broken off: the file is larger than the 1 KiB allowed "
         "for it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        WriteFileBytes(target, "the old program");
        QFile::remove(target + ".old");
        RecordingUpdUi ui;
        swupdate::TUpdForm form(ui, {target, "2.0.2.3"}, dir.file("QLMARK.INI"));
        form.MaxProgramBytes = c.cap;
        form.FormShow();
        const bool installed = *c.says == '\0';
        EXPECT_EQ(form.ExitCode(), installed ? 0 : 1) << ui.last.Memo1.join('\n').toStdString();
        EXPECT_EQ(ui.errors, (installed ? QStringList{} : QStringList{QString::fromUtf8(c.says)}));
        EXPECT_EQ(ReadFileBytes(target), installed ? fresh : QByteArray("the old program"));
        EXPECT_EQ(FolderEntries(dir.path()),
                  (installed ? QStringList{"QLMARK.INI", "padbridge", "padbridge.old"}
                             : QStringList{"QLMARK.INI", "padbridge"}));
    }
}
