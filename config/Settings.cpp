#include "config/Settings.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The distribution ships SimpleIni's implementation behind this switch; instantiating it here
// keeps the library's own build (with a different character converter) out of our link.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace kestrelon {

namespace {

// SimpleIni keeps a comment only when an entry follows it, so comment lines at the end of the
// file would vanish on every rewrite. A section with this name is appended while loading for a
// write so those lines attach to it; its header line is taken out again before saving. The
// control characters keep it from ever matching a real section.
constexpr char kTailSection[] = "\x01kestrelon-tail\x01";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    // Returns close()'s result: on some file systems a delayed write error only shows here.
    int Close() {
        int rc = 0;
        if (fd_ >= 0)
            rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string LocalPath(const QString &path) {
    return QFile::encodeName(path).toStdString();
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

[[noreturn]] void Fail(const QString &path, const std::string &what, int err = 0) {
    std::string message = "settings file \"" + path.toStdString() + "\": " + what;
    if (err != 0)
        message += ": " + ErrnoText(err);
    throw std::runtime_error(message);
}

// Reads the whole file of a regular file; 0 or the errno of what went wrong.
int ReadWholeFile(const std::string &path, std::string &out, struct stat *info = nullptr) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    out.clear();
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (info)
        *info = st;
    return 0;
}

bool WriteAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void NewIni(CSimpleIniA &ini) {
    ini.SetSpaces(false);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetQuotes(false);
}

// The file as it is now; an unreadable or missing file reads as empty.
void LoadForRead(const QString &path, CSimpleIniA &ini) {
    NewIni(ini);
    std::string text;
    if (ReadWholeFile(LocalPath(path), text) != 0)
        return;
    if (ini.LoadData(text) < 0)
        ini.Reset();
}

std::optional<QString> LookUp(const QString &path, const QString &section, const QString &key) {
    CSimpleIniA ini;
    LoadForRead(path, ini);
    const char *value = ini.GetValue(section.toUtf8().constData(), key.toUtf8().constData());
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

bool HasLineBreak(const QString &s) {
    return s.contains('\n') || s.contains('\r');
}

// Rejects names and values whose written line would read back as something else, or as a
// different line altogether: the file is shared, so a stray line break could plant a key in
// another program's section.
void CheckWritable(const QString &path, const SettingsStore::Entry &e) {
    auto reject = [&](const char *why) {
        Fail(path,
             "cannot store [" + e.section.toStdString() + "] " + e.key.toStdString() + ": " + why);
    };
    if (HasLineBreak(e.section) || e.section.contains(']'))
        reject("section name holds a line break or ']'");
    if (e.key.isEmpty() || e.key.trimmed() != e.key)
        reject("key is empty or has outer blanks");
    if (HasLineBreak(e.key) || e.key.contains('=') || e.key.startsWith('[') ||
        e.key.startsWith(';') || e.key.startsWith('#'))
        reject("key holds a line break or '=', or starts with '[', ';' or '#'");
    if (HasLineBreak(e.value))
        reject("value holds a line break");
}

// Writes go to the file a symlink names, so a link that shares one file between programs
// stays a link.
std::string WriteTarget(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved))
            return resolved;
    }
    return path;
}

std::string Folder(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string Render(CSimpleIniA &ini, const QString &path) {
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto &s : sections) {
        if (std::strcmp(s.pItem, kTailSection) == 0 && !s.pComment) {
            ini.Delete(kTailSection, nullptr);
            break;
        }
    }

    std::string text;
    if (ini.Save(text, false) < 0)
        Fail(path, "cannot render the new content");

    const std::string header = std::string("[") + kTailSection + "]\n";
    size_t at = text.find(header);
    if (at != std::string::npos)
        text.erase(at, header.size());
    while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n')
        text.pop_back();
    return text;
}

void SyncFolder(const std::string &folder) {
    // Makes the rename itself durable. Some file systems refuse fsync on a folder; the
    // rename has happened by then, so that is not a failed write.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// A file keeps the mode it has, unless other accounts could read it.
mode_t PrivateMode(mode_t mode) {
    return (mode & (S_IRGRP | S_IROTH)) ? mode_t(0600) : mode_t(mode & 07777);
}

void ReplaceFile(const QString &path, const std::string &target, const std::string &content,
                 const struct stat *old) {
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = target + ".tmp-" + std::to_string(::getpid()) + "-" +
               QString::number(QRandomGenerator::global()->generate(), 16).toStdString();
        // The file holds the host password: a new one is its owner's alone.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST)
            break;
    }
    if (raw < 0)
        Fail(path, "cannot create a temporary file beside it", errno);
    Fd fd(raw);

    auto failAndRemove = [&](const std::string &what, int err) {
        fd.Close();
        ::unlink(temp.c_str());
        Fail(path, what, err);
    };
    if (old) {
        // Ownership first: changing the owner may clear set-id bits that fchmod then restores.
        // Only a privileged process can give a file away, so a refusal is not an error.
        if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
            ::fchown(fd.get(), old->st_uid, old->st_gid) != 0 && errno != EPERM)
            failAndRemove("cannot set the owner of the new file", errno);
        if (::fchmod(fd.get(), PrivateMode(old->st_mode)) != 0)
            failAndRemove("cannot set the permissions of the new file", errno);
    }
    if (!WriteAll(fd.get(), content))
        failAndRemove("cannot write the new content", errno);
    if (::fsync(fd.get()) != 0)
        failAndRemove("cannot flush the new content", errno);
    if (fd.Close() != 0)
        failAndRemove("cannot close the new file", errno);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        failAndRemove("cannot replace the file", errno);
    SyncFolder(Folder(target));
}

}  // namespace

SettingsStore::SettingsStore(QString filePath) : path_(std::move(filePath)) {}

bool SettingsStore::Open() const {
    const std::string path = LocalPath(path_);
    const std::string folder = LocalPath(QFileInfo(path_).absolutePath());
    // Writes replace the file by rename, so the folder must take new entries either way.
    const bool folderUsable = ::access(folder.c_str(), W_OK | X_OK) == 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK | W_OK) == 0 && folderUsable;
    if (errno != ENOENT)
        return false;
    struct stat dirSt {};
    return ::stat(folder.c_str(), &dirSt) == 0 && S_ISDIR(dirSt.st_mode) && folderUsable;
}

SettingsStore::Tightening SettingsStore::TightenPermissions() const {
    const std::string path = LocalPath(path_);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        PrivateMode(st.st_mode) == (st.st_mode & 07777))
        return {};
    if (::chmod(path.c_str(), PrivateMode(st.st_mode)) != 0)
        return {false, errno};
    return {true, 0};
}

QString SettingsStore::ReadString(const QString &section, const QString &key,
                                  const QString &def) const {
    return LookUp(path_, section, key).value_or(def);
}

void SettingsStore::WriteString(const QString &section, const QString &key, const QString &value) {
    WriteStrings({{section, key, value}});
}

int64_t SettingsStore::ReadInteger(const QString &section, const QString &key, int64_t def) const {
    auto text = LookUp(path_, section, key);
    int64_t value = 0;
    return text && ParseIntegerText(*text, value) ? value : def;
}

void SettingsStore::WriteInteger(const QString &section, const QString &key, int64_t value) {
    WriteString(section, key, QString::number(value));
}

bool SettingsStore::ReadBool(const QString &section, const QString &key, bool def) const {
    auto text = LookUp(path_, section, key);
    int64_t value = 0;
    return text && ParseIntegerText(*text, value) ? value != 0 : def;
}

void SettingsStore::WriteBool(const QString &section, const QString &key, bool value) {
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

QTime SettingsStore::ReadTime(const QString &section, const QString &key, const QTime &def) const {
    auto text = LookUp(path_, section, key);
    QTime value;
    return text && ParseTimeText(*text, value) ? value : def;
}

void SettingsStore::WriteTime(const QString &section, const QString &key, const QTime &value) {
    WriteString(section, key, TimeToText(value));
}

QDateTime SettingsStore::ReadDateTime(const QString &section, const QString &key,
                                      const QDateTime &def) const {
    auto text = LookUp(path_, section, key);
    QDateTime value;
    return text && ParseDateTimeText(*text, value) ? value : def;
}

void SettingsStore::WriteDateTime(const QString &section, const QString &key,
                                  const QDateTime &value) {
    WriteString(section, key, DateTimeToText(value));
}

bool SettingsStore::ValueExists(const QString &section, const QString &key) const {
    return LookUp(path_, section, key).has_value();
}

QStringList SettingsStore::ReadSectionValues(const QString &section) const {
    CSimpleIniA ini;
    LoadForRead(path_, ini);
    const CSimpleIniA::TKeyVal *entries = ini.GetSection(section.toUtf8().constData());
    if (!entries)
        return {};
    std::vector<std::pair<CSimpleIniA::Entry, const char *>> lines(entries->begin(),
                                                                   entries->end());
    std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) {
        return CSimpleIniA::Entry::LoadOrder()(a.first, b.first);
    });
    QStringList out;
    out.reserve(static_cast<qsizetype>(lines.size()));
    for (const auto &[key, value] : lines)
        out << QString::fromUtf8(key.pItem) + '=' + QString::fromUtf8(value);
    return out;
}

void SettingsStore::WriteStrings(const std::vector<Entry> &entries) {
    for (const Entry &e : entries)
        CheckWritable(path_, e);

    const std::string target = WriteTarget(LocalPath(path_));

    // The lock file is never removed: deleting it would let a waiting writer lock a file that
    // a newcomer then recreates, and two writers would each hold "the" lock.
    Fd lock(::open((target + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        Fail(path_, "cannot open the lock file", errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            Fail(path_, "cannot lock", errno);
    }

    std::string text;
    struct stat old {};
    const int readError = ReadWholeFile(target, text, &old);
    // Never replace a file whose keys could not be read: they would be lost.
    if (readError != 0 && readError != ENOENT)
        Fail(path_, "cannot read the current content", readError);

    CSimpleIniA ini;
    NewIni(ini);
    text += std::string("\n[") + kTailSection + "]\n";
    if (ini.LoadData(text) < 0)
        Fail(path_, "cannot parse the current content");
    for (const Entry &e : entries) {
        if (ini.SetValue(e.section.toUtf8().constData(), e.key.toUtf8().constData(),
                         e.value.toUtf8().constData()) < 0)
            Fail(path_, "cannot set [" + e.section.toStdString() + "] " + e.key.toStdString());
    }
    ReplaceFile(path_, target, Render(ini, path_), readError == 0 ? &old : nullptr);
}

bool ParseIntegerText(const QString &text, int64_t &out) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    const bool negative = t.startsWith('-');
    if (negative)
        ++i;
    int base = 10;
    if (t.mid(i).startsWith('$')) {
        base = 16;
        i += 1;
    } else if (t.mid(i).startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        i += 2;
    }
    if (i >= t.size())
        return false;

    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        unsigned digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        if (magnitude > (limit - digit) / static_cast<uint64_t>(base))
            return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + digit;
    }
    if (!negative)
        out = static_cast<int64_t>(magnitude);
    else if (magnitude == limit)
        out = std::numeric_limits<int64_t>::min();
    else
        out = -static_cast<int64_t>(magnitude);
    return true;
}

namespace {

// Digits of text[from, from + count) as a number; -1 unless they are all ASCII digits.
int DigitsAt(const QString &text, qsizetype from, qsizetype count) {
    if (count <= 0 || from + count > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

}  // namespace

QString TimeToText(const QTime &t) {
    return t.isValid() ? t.toString(QStringLiteral("HH:mm:ss")) : QString();
}

bool ParseTimeText(const QString &text, QTime &out) {
    const QString t = text.trimmed();
    // Hours take one or two digits; minutes and seconds always two.
    const qsizetype colon = t.indexOf(':');
    if (colon < 1 || colon > 2)
        return false;
    const int h = DigitsAt(t, 0, colon);
    const int m = DigitsAt(t, colon + 1, 2);
    int s = 0;
    const qsizetype rest = colon + 3;
    if (t.size() == rest + 3 && t[rest] == ':')
        s = DigitsAt(t, rest + 1, 2);
    else if (t.size() != rest)
        return false;
    if (h < 0 || m < 0 || s < 0 || !QTime::isValid(h, m, s))
        return false;
    out = QTime(h, m, s);
    return true;
}

QString DateTimeToText(const QDateTime &dt) {
    return dt.isValid() ? dt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                        : QString();
}

bool ParseDateTimeText(const QString &text, QDateTime &out) {
    const QString t = text.trimmed();
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':')
        return false;
    const int year = DigitsAt(t, 0, 4), month = DigitsAt(t, 5, 2), day = DigitsAt(t, 8, 2);
    const int h = DigitsAt(t, 11, 2), m = DigitsAt(t, 14, 2), s = DigitsAt(t, 17, 2);
    if (year < 0 || month < 0 || day < 0 || h < 0 || m < 0 || s < 0)
        return false;
    if (!QDate::isValid(year, month, day) || !QTime::isValid(h, m, s))
        return false;
    QDateTime dt(QDate(year, month, day), QTime(h, m, s), Qt::LocalTime);
    if (!dt.isValid())
        return false;
    out = dt;
    return true;
}

}  // namespace kestrelon
