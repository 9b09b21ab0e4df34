// The drive folder: where it is by default, and which existing folders the programs refuse to
// keep working files in because another account could replace them.
#include "config/Paths.h"
#include "tests/fixtures/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelon;
using kestrelon::test::TempDir;

namespace {

// Sets the variables for one case and puts back what the process had.
class Environment {
public:
    // Records, for each of the three names, whether it is set and its value, so an unset variable
    // is put back unset rather than empty.
    Environment() {
        for (const char *name : kNames) {
            if (qEnvironmentVariableIsSet(name))
                saved_.emplace_back(name, qgetenv(name));
            else
                saved_.emplace_back(name, std::nullopt);
        }
    }
    // Runs at scope end, also when an ASSERT ends the test early, so one case cannot leave its
    // variables to the next test.
    ~Environment() {
        for (const auto &[name, value] : saved_)
            Set(name, value);
    }
    // Copying is refused so that no second object restores the saved values a second time.
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;

    // nullopt unsets the variable, which differs from setting it empty; the case with
    // XDG_STATE_HOME "" depends on that difference.
    static void Set(const char *name, const std::optional<QByteArray> &value) {
        if (value)
            ::setenv(name, value->constData(), 1);
        else
            ::unsetenv(name);
    }

private:
    // Only these variables are saved and restored; a test that sets any other one keeps it
    // changed.
    static constexpr const char *kNames[] = {"KESTRELON_DRIVE", "XDG_STATE_HOME", "HOME"};
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved_;
};

// Gives the permission bits with setuid, setgid and sticky (07777), following links, or -1 when
// stat fails, so a missing folder never matches an expected mode.
int Mode(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

void Link(const QString &target, const QString &link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()),
              0);
}

// The uid folders are given to by giveAway; the expected refusals name "uid 65534".
constexpr uid_t kNobody = 65534;

}  // namespace

// The cases trace the choice: a set KESTRELON_DRIVE wins, without its trailing slash; otherwise an
// absolute XDG_STATE_HOME plus "/kestrelon"; otherwise HOME plus "/.local/state/kestrelon", also
// when XDG_STATE_HOME is empty or relative.
TEST(DriveFolder, DefaultIsTheAccountsOwnStateFolder) {
    const std::nullopt_t unset = std::nullopt;
    const struct {
        std::optional<QByteArray> drive, state, home;
        const char *root;
    } cases[] = {
        {unset, "/x/state", "/home/ann", "/x/state/kestrelon"},
        {unset, "/x/state/", "/home/ann", "/x/state/kestrelon"},
        {unset, unset, "/home/ann", "/home/ann/.local/state/kestrelon"},
        {unset, "", "/home/ann/", "/home/ann/.local/state/kestrelon"},
        // The XDG rules: a relative XDG_STATE_HOME is ignored.
        {unset, "state", "/home/ann", "/home/ann/.local/state/kestrelon"},
        {"/srv/drive/", "/x/state", "/home/ann", "/srv/drive"},
        {"/srv/drive", unset, unset, "/srv/drive"},
    };
    Environment restore;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drive.value_or("-").toStdString() + " " +
                     c.state.value_or("-").toStdString() + " " + c.home.value_or("-").toStdString());
        Environment::Set("KESTRELON_DRIVE", c.drive);
        Environment::Set("XDG_STATE_HOME", c.state);
        Environment::Set("HOME", c.home);
        EXPECT_EQ(DriveRoot(), c.root);
        // A drive-letter path is mapped under the root: "C:" is dropped and backslashes become
        // slashes.
        EXPECT_EQ(MapPath(QStringLiteral("C:\\TEMP\\Tender.xml")),
                  QString::fromLatin1(c.root) + "/TEMP/Tender.xml");
    }
}

// A missing drive folder is made, with its missing parents, each its owner's alone whatever
// the umask: the default one too.
TEST(DriveFolder, MissingFolderIsMadePrivate) {
    TempDir dir;
    Environment restore;
    // With umask 0 a folder made with broad modes would show them, so 0700 below shows
    // PrepareDriveRoot sets the mode itself; the umask is put back at the end.
    const mode_t umaskBefore = ::umask(0);
    ::setenv("KESTRELON_DRIVE", QFile::encodeName(dir.file("a/b/drive")).constData(), 1);
    // An empty string means the folder is ready to use; any other text is the refusal.
    EXPECT_EQ(PrepareDriveRoot(), "");
    // Every missing parent is made 0700 too, not only the last folder.
    for (const char *made : {"a", "a/b", "a/b/drive"})
        EXPECT_EQ(Mode(dir.file(made)), 0700) << made;

    ::unsetenv("KESTRELON_DRIVE");
    ::setenv("XDG_STATE_HOME", QFile::encodeName(dir.file("state")).constData(), 1);
    // The default root is made the same way: both XDG_STATE_HOME and its kestrelon folder come out
    // 0700.
    EXPECT_EQ(PrepareDriveRoot(), "");
    EXPECT_EQ(Mode(dir.file("state")), 0700);
    EXPECT_EQ(Mode(dir.file("state/kestrelon")), 0700);
    ::umask(umaskBefore);
}

// An existing drive folder is used only when it is this account's and nobody else may write
// to it; otherwise the reason names the folder. The owner cases need root, to give folders
// away.
TEST(DriveFolder, ExistingFolderOthersCouldTamperWithIsRefused) {
    TempDir dir;
    const QString root = dir.file("drive");
    const QString folder = dir.file("folder");
    // Giving a folder or link to another uid needs root, so those cases run only as root.
    const bool asRoot = ::geteuid() == 0;
    // mkdir's mode is cut by the umask, so chmod afterwards sets the exact mode, sticky bit
    // included for 01777.
    const auto make = [](const QString &path, mode_t mode) {
        ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    };
    // lchown changes the link itself, not its target, so the link case gives away only the link.
    const auto giveAway = [](const QString &path) {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);
    };
    const QString me = QString::number(::geteuid());
    const struct {
        const char *what;
        bool needsRoot;
        std::function<void()> make;
        QString refusal;  // empty: the folder is used
    } cases[] = {
        {"own, 0700", false, [&] { make(root, 0700); }, {}},
        {"own, 0755", false, [&] { make(root, 0755); }, {}},
        {"own, group may write", false, [&] { make(root, 0775); },
         "The drive folder " + root +
             " can be written by other accounts (mode 0775): they could replace the working "
             "files kept there; make it writable by its owner only (chmod go-w) or set "
             "KESTRELON_DRIVE to another folder"},
        {"own, others may write", false, [&] { make(root, 0757); }, "(mode 0757)"},
        {"shared like /tmp", false, [&] { make(root, 01777); }, "(mode 1777)"},
        {"another account's", true,
         [&] {
             make(root, 0700);
             giveAway(root);
         },
         "The drive folder " + root +
             " is owned by another account (uid 65534): that account could replace the working "
             "files kept there; remove the folder or set KESTRELON_DRIVE to a folder of this "
             "account (uid " + me + ")"},
        {"own link to an own folder", false,
         [&] {
             make(folder, 0700);
             Link(folder, root);
         },
         {}},
        {"another account's link to an own folder", true,
         [&] {
             make(folder, 0700);
             Link(folder, root);
             giveAway(root);
         },
         "The drive folder " + root +
             " is a symbolic link owned by another account (uid 65534): that account can point "
             "it elsewhere at any time; set KESTRELON_DRIVE to the folder itself"},
        {"own link to another account's folder", true,
         [&] {
             make(folder, 0700);
             giveAway(folder);
             Link(folder, root);
         },
         "is owned by another account (uid 65534)"},
        {"own link to a folder others may write", false,
         [&] {
             make(folder, 0777);
             Link(folder, root);
         },
         "(mode 0777)"},
        {"a file", false, [&] { test::WriteFileBytes(root, "x"); },
         "The drive folder " + root +
             " is not a folder: remove it or set KESTRELON_DRIVE to another folder"},
    };
    Environment restore;
    ::setenv("KESTRELON_DRIVE", QFile::encodeName(root).constData(), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !asRoot)
            continue;
        // Clears what the last case left: a file or link through QFile::remove, empty folders
        // through rmdir, the link's target too.
        QFile::remove(root);
        ::rmdir(QFile::encodeName(root).constData());
        ::rmdir(QFile::encodeName(folder).constData());
        c.make();
        const QString refusal = PrepareDriveRoot();
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(refusal, "");
        } else if (c.refusal.startsWith("The drive folder")) {
            EXPECT_EQ(refusal, c.refusal);
        } else {
            EXPECT_TRUE(refusal.startsWith("The drive folder " + root + " ") &&
                        refusal.contains(c.refusal))
                << refusal.toStdString();
        }
        // Nothing is made in a folder that is refused, and nothing is changed about it.
        if (!refusal.isEmpty() && QFileInfo(root).isDir()) {
            EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                      QStringList());
        }
    }
    // Runs after all cases, so a run without root still checks the others but is reported as
    // skipped, not passed.
    if (!asRoot)
        GTEST_SKIP() << "the cases of folders of other accounts need root";
}

// A drive folder that cannot be looked at or made says why.
TEST(DriveFolder, FolderThatCannotBeMadeSaysWhy) {
    TempDir dir;
    Environment restore;
    // "file" is a plain file, so "file/drive" cannot be looked at (ENOTDIR); "dangling" points to
    // the missing "nowhere", so "dangling/drive" cannot be made (ENOENT).
    test::WriteFileBytes(dir.file("file"), "x");
    Link(dir.file("nowhere"), dir.file("dangling"));
    const struct {
        const char *root;
        const char *says;
    } cases[] = {
        {"file/drive", "cannot be examined: Not a directory"},
        {"dangling/drive", "cannot be created: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        ::setenv("KESTRELON_DRIVE", QFile::encodeName(dir.file(c.root)).constData(), 1);
        EXPECT_EQ(PrepareDriveRoot(),
                  "The drive folder " + dir.file(c.root) + " " + QString::fromLatin1(c.says));
    }
    // The failed attempt does not make the missing target of the dangling link.
    EXPECT_FALSE(QFile::exists(dir.file("nowhere")));
}
