#include "padbridge/core/ActivityLog.h"

#include "padbridge/core/Clock.h"

#include <QFile>

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelon {

ActivityLog::ActivityLog(QString folder) : folder_(std::move(folder)) {}

QString ActivityLog::TimeStamp(const QDateTime &t) {
    return t.toString(QStringLiteral("yyyyMMdd  H:mm:ss"));
}

QString ActivityLog::FileName(const QDateTime &t) {
    return t.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log");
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

void ActivityLog::WriteLog(const QString &text, const QStringList &list) {
    const QDateTime now = Clock::Now();
    const QString stamp = TimeStamp(now);

    QByteArray out;
    if (text == QLatin1String("LISTBOX")) {
        out += (stamp + QStringLiteral(" <LISTBOX START>\r\n")).toUtf8();
        for (const QString &line : list)
            out += (MaskListLine(stamp, line) + "\r\n").toUtf8();
        out += (stamp + QStringLiteral(" <LISTBOX END>\r\n")).toUtf8();
    } else {
        const QString masked = MaskText(text);
        out.reserve(stamp.size() + 1 + masked.size() + 2);
        out += stamp.toUtf8();
        out += ' ';
        out += masked.toUtf8();
        out += "\r\n";
    }

    std::lock_guard lock(mutex_);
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

ActivityLog::~ActivityLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace kestrelon
