#include "padbridge/core/ActivityLog.h"

#include "padbridge/core/Clock.h"
#include "padbridge/core/LogText.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelon {

ActivityLog::ActivityLog(QString folder) : folder_(std::move(folder)) {}

// Both are made for every line: formatted by hand, at a fraction of QDateTime's cost.
QString ActivityLog::TimeStamp(const QDateTime &t) {
    const QDate d = t.date();
    const QTime c = t.time();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d  %d:%02d:%02d", d.year(), d.month(), d.day(),
                  c.hour(), c.minute(), c.second());
    return QString::fromLatin1(text);
}

QString ActivityLog::FileName(const QDateTime &t) {
    const QDate d = t.date();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d.log", d.year(), d.month(), d.day());
    return QString::fromLatin1(text);
}

QString ActivityLog::MaskListLine(const QString &stamp, const QString &line) {
    const bool masked = line.contains(QLatin1String("****"));
    if (!masked) {
        if (line.contains(QLatin1String("CRN:")))
            return stamp + QStringLiteral(" CRN:*");
        if (line.contains(QLatin1String("TR2:")))
            return stamp + QStringLiteral(" TR2:*");
        if (line.contains(QLatin1String("Card Number")))
            return stamp + QStringLiteral(" Card Number  : ****");
    }
    return stamp + ' ' + line;
}

QString ActivityLog::MaskText(const QString &text) {
    // Every tagged value is cut, not only the first: a request carrying two card numbers
    // must not leave the second one in the file. A reply's gift card number (<CRN>) is cut
    // the same way. One pass over the tags: replies carry large signature objects, and
    // those hold no '<' to stop at.
    static const QLatin1String kTags[][2] = {
        {QLatin1String("<CardNumber>"), QLatin1String("</CardNumber>")},
        {QLatin1String("<CRN>"), QLatin1String("</CRN>")}};
    QString out;
    qsizetype copied = 0;
    qsizetype at = text.indexOf(u'<');
    while (at >= 0) {
        qsizetype next = at + 1;
        for (const auto &[open, close] : kTags) {
            if (!QStringView(text).sliced(at).startsWith(open))
                continue;
            const qsizetype valueStart = at + open.size();
            const qsizetype end = text.indexOf(close, valueStart);
            if (end >= 0) {
                if (out.isNull())
                    out.reserve(text.size());
                out += QStringView(text).sliced(copied, valueStart - copied);
                copied = end;
                next = end + close.size();
            }
            break;
        }
        at = text.indexOf(u'<', next);
    }
    if (out.isNull())
        return text;
    out += QStringView(text).sliced(copied);
    return out;
}

namespace {
thread_local bool tQuiet = false;
}

ActivityLog::QuietScope::QuietScope(bool quiet) : previous_(tQuiet) {
    tQuiet = tQuiet || quiet;
}

ActivityLog::QuietScope::~QuietScope() {
    tQuiet = previous_;
}

void ActivityLog::WriteLog(const QString &text, const QStringList &list) {
    if (tQuiet)
        return;
    const QDateTime now = Clock::Now();
    const QString stamp = TimeStamp(now);

    QByteArray out;
    if (text == QLatin1String("LISTBOX")) {
        out += (stamp + QStringLiteral(" <LISTBOX START>\r\n")).toUtf8();
        for (const QString &line : list)
            out += (EscapeControls(MaskCardNumbers(MaskListLine(stamp, line))) + "\r\n").toUtf8();
        out += (stamp + QStringLiteral(" <LISTBOX END>\r\n")).toUtf8();
    } else {
        const QString masked = LineText(text);
        out.reserve(stamp.size() + 1 + masked.size() + 2);
        out += stamp.toUtf8();
        out += ' ';
        out += masked.toUtf8();
        out += "\r\n";
    }
    std::lock_guard lock(mutex_);
    Append(now, out);
}

QString ActivityLog::LineText(const QString &text) {
    return EscapeControls(MaskCardNumbers(MaskText(text)));
}

void ActivityLog::Append(const QDateTime &now, const QByteArray &out) {
    const QByteArray path = QFile::encodeName(folder_ + FileName(now));
    // The file stays open between calls; a new day's name, or a file that was deleted or
    // moved away meanwhile, opens the file again.
    struct stat st {};
    if (fd_ >= 0 && (path != openPath_ || ::fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        fd_ = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        openPath_ = path;
    }
    // One write per call keeps a snapshot whole even if another process appends too.
    const char *p = out.constData();
    qsizetype left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("Cannot write log file " + path.toStdString() + ": " +
                                     strerror(err));
        }
        p += n;
        left -= n;
    }
}

void ActivityLog::SetDailyLimit(qint64 bytes) {
    std::lock_guard lock(mutex_);
    dailyLimit_ = std::max<qint64>(bytes, 0);
}

qint64 ActivityLog::BytesTodayLocked(const QDateTime &now) {
    // Asked of the file, not counted here: another process may append to it too.
    const QByteArray path = QFile::encodeName(folder_ + FileName(now));
    struct stat st {};
    if (fd_ >= 0 && path == openPath_)
        return ::fstat(fd_, &st) == 0 ? qint64(st.st_size) : 0;
    return ::stat(path.constData(), &st) == 0 ? qint64(st.st_size) : 0;
}

qint64 ActivityLog::BytesToday() {
    std::lock_guard lock(mutex_);
    return BytesTodayLocked(Clock::Now());
}

ActivityLog::RequestLogging ActivityLog::RequestMode() {
    const QDateTime now = Clock::Now();
    std::lock_guard lock(mutex_);
    if (dailyLimit_ <= 0)
        return RequestLogging::Full;
    const qint64 bytes = BytesTodayLocked(now);
    const RequestLogging mode = bytes >= 2 * dailyLimit_ ? RequestLogging::Off
                                : bytes >= dailyLimit_   ? RequestLogging::Summary
                                                         : RequestLogging::Full;
    const QString day = FileName(now);
    if (day != announcedDay_) {
        announcedDay_ = day;
        announced_ = RequestLogging::Full;
    }
    if (mode > announced_) {
        announced_ = mode;
        const qint64 mb = dailyLimit_ >> 20;
        const QString text =
            mode == RequestLogging::Summary
                ? QStringLiteral("Today's log has reached [Log] MaxDailyMB (%1 MB): until "
                                 "midnight each HTTP request is logged as one summary line")
                      .arg(mb)
                : QStringLiteral("Today's log has reached twice [Log] MaxDailyMB (%1 MB): no "
                                 "more requests are logged until midnight")
                      .arg(2 * mb);
        try {
            Append(now, (TimeStamp(now) + ' ' + text + QStringLiteral("\r\n")).toUtf8());
        } catch (const std::exception &) {
            // the request goes on; the full disk is reported by its next line
        }
    }
    return mode;
}

ActivityLog::~ActivityLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace kestrelon
