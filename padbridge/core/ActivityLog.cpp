#include "padbridge/core/ActivityLog.h"

#include "padbridge/core/Clock.h"

#include <QFile>

#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace kestrelon {

ActivityLog::ActivityLog(QString folder) : folder_(std::move(folder)) {}

void ActivityLog::SetFolder(const QString &folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
}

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
    // the same way.
    QString out = text;
    for (const auto &[open, close] :
         {std::pair{QStringLiteral("<CardNumber>"), QStringLiteral("</CardNumber>")},
          std::pair{QStringLiteral("<CRN>"), QStringLiteral("</CRN>")}}) {
        qsizetype from = 0;
        while (true) {
            const qsizetype start = out.indexOf(open, from);
            if (start < 0)
                break;
            const qsizetype valueStart = start + open.size();
            const qsizetype end = out.indexOf(close, valueStart);
            if (end < 0)
                break;
            out.remove(valueStart, end - valueStart);
            from = valueStart + close.size();
        }
    }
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
        out = (stamp + ' ' + MaskText(text) + "\r\n").toUtf8();
    }

    std::lock_guard lock(mutex_);
    const QByteArray path = QFile::encodeName(folder_ + FileName(now));
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per call keeps a snapshot whole even if another process appends too.
    const char *p = out.constData();
    qsizetype left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("Cannot write log file " + path.toStdString() + ": " +
                                     strerror(err));
        }
        p += n;
        left -= n;
    }
    ::close(fd);
}

}  // namespace kestrelon
