#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

#include <cstdint>
#include <vector>

namespace kestrelon {

// The shared settings file ("QLMARK.INI"): sections of key=value lines, section and key
// names compared without regard to case.
//
// Nothing is cached. PadBridge and RcptBridge may share one file, so every read parses
// the file as it is on disk now and every write reaches the disk before it returns.
// A write is a locked read-modify-write that replaces the file by rename, so two
// processes writing at once keep each other's keys and a crash or a full disk never
// leaves a truncated file behind.
//
// Reads never fail: a missing file, section or key, or a value that does not parse in
// its type, gives the default. Writes raise std::runtime_error when the file cannot be
// replaced.
//
// Text formats that read back unchanged:
//   integer    decimal, "-" for negative; read also as "$1F" or "0x1F" hexadecimal
//   boolean    written "1"/"0"; read as an integer, any non-zero value is true
//   time       "HH:mm:ss" (24-hour), e.g. "23:59:59"; read also "H:mm:ss" and "H:mm"
//   date-time  "yyyy-MM-dd HH:mm:ss", e.g. "2026-12-12 13:05:00"
class SettingsStore {
public:
    explicit SettingsStore(QString filePath);

    const QString &FilePath() const { return path_; }

    // True when the file exists and can be read and written, or can be created.
    bool Open() const;

    // The file holds the host password. One that other accounts can read is made its
    // owner's alone (0600); any other mode is left as it is. `error` is an errno value
    // when that was needed but failed.
    struct Tightening {
        bool done = false;
        int error = 0;
    };
    Tightening TightenPermissions() const;

    QString ReadString(const QString &section, const QString &key, const QString &def) const;
    void WriteString(const QString &section, const QString &key, const QString &value);

    int64_t ReadInteger(const QString &section, const QString &key, int64_t def) const;
    void WriteInteger(const QString &section, const QString &key, int64_t value);

    bool ReadBool(const QString &section, const QString &key, bool def) const;
    void WriteBool(const QString &section, const QString &key, bool value);

    QTime ReadTime(const QString &section, const QString &key, const QTime &def) const;
    void WriteTime(const QString &section, const QString &key, const QTime &value);

    QDateTime ReadDateTime(const QString &section, const QString &key, const QDateTime &def) const;
    void WriteDateTime(const QString &section, const QString &key, const QDateTime &value);

    bool ValueExists(const QString &section, const QString &key) const;

    // Every "key=value" line of a section in file order; empty when the section is missing.
    QStringList ReadSectionValues(const QString &section) const;

    // Several keys in one locked read-modify-write, for callers that write a group together.
    struct Entry {
        QString section;
        QString key;
        QString value;
    };
    void WriteStrings(const std::vector<Entry> &entries);

private:
    QString path_;
};

// Parsers shared by the store and its callers.
bool ParseIntegerText(const QString &text, int64_t &out);
QString TimeToText(const QTime &t);
bool ParseTimeText(const QString &text, QTime &out);
QString DateTimeToText(const QDateTime &dt);
bool ParseDateTimeText(const QString &text, QDateTime &out);

}  // namespace kestrelon
