#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <mutex>

namespace kestrelon {

// The daily activity log beside the executable. Calls come from the request threads and the
// main thread, so each call is serialised and a list snapshot is written as one unit.
class ActivityLog {
public:
    explicit ActivityLog(QString folder);
    ~ActivityLog();
    ActivityLog(const ActivityLog &) = delete;
    ActivityLog &operator=(const ActivityLog &) = delete;

    // Appends one line, or a framed snapshot of `list` when `text` is exactly "LISTBOX".
    // A log file that cannot be opened loses the call silently; a failing write (full disk)
    // throws std::runtime_error.
    void WriteLog(const QString &text, const QStringList &list);

    // "yyyymmdd  h:nn:ss"
    static QString TimeStamp(const QDateTime &t);
    // "yyyymmdd.log"
    static QString FileName(const QDateTime &t);

    // Card data never reaches the file in clear: a list line naming a card tag or a card
    // number is replaced, and a single text has the value between its first <CardNumber>
    // and </CardNumber> removed.
    static QString MaskListLine(const QString &stamp, const QString &line);
    static QString MaskText(const QString &text);

private:
    std::mutex mutex_;
    QString folder_;
    int fd_ = -1;
    QByteArray openPath_;
};

}  // namespace kestrelon
