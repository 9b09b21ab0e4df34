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
    // number is replaced, and a single text has the values between <CardNumber> and
    // </CardNumber> removed. On top of these, every line has its Luhn-valid card numbers and
    // track data masked and its control characters escaped, so a line is one entry.
    static QString MaskListLine(const QString &stamp, const QString &line);
    static QString MaskText(const QString &text);
    // A single text as it is written: MaskText, then Luhn-valid numbers and track data
    // masked and control characters escaped.
    static QString LineText(const QString &text);

    // How much of a request may be logged today: all of it; past the daily limit one summary
    // line; past twice the limit nothing. The first call past each mark says so in the log.
    enum class RequestLogging { Full, Summary, Off };
    // 0: no limit.
    void SetDailyLimit(qint64 bytes);
    RequestLogging RequestMode();
    // The size of today's file.
    qint64 BytesToday();

    // While one is alive, what its thread writes is dropped: a request past the day's limit
    // leaves nothing but its summary, whoever logs on its way (the status line included).
    class QuietScope {
    public:
        explicit QuietScope(bool quiet);
        ~QuietScope();
        QuietScope(const QuietScope &) = delete;
        QuietScope &operator=(const QuietScope &) = delete;

    private:
        bool previous_;
    };

private:
    void Append(const QDateTime &now, const QByteArray &bytes);
    qint64 BytesTodayLocked(const QDateTime &now);

    std::mutex mutex_;
    QString folder_;
    int fd_ = -1;
    QByteArray openPath_;
    qint64 dailyLimit_ = 0;
    QString announcedDay_;  // the day the limit was announced, and the mark announced
    RequestLogging announced_ = RequestLogging::Full;
};

}  // namespace kestrelon
