#include "swupdate/core/ListedSize.h"

#include <QRegularExpression>

namespace kestrelon::swupdate {

namespace {

// The owner fills ten columns and the size the next eleven, so a long owner name may touch
// the size: the owner is cut by position, not at a blank.
const QRegularExpression kIbmiLine(
    QStringLiteral(R"(^\S.{9}\s*(\d+) \d\d/\d\d/\d\d \d\d:\d\d:\d\d (\*\w+)\s+(.+)$)"));

// Numeric owners and groups are common, so the size is the number right before the date;
// the month is any word, as a server may list in its own language.
const QRegularExpression kUnixLine(QStringLiteral(
    R"(^([-a-zA-Z])[-rwxsStTlL]{9}[.+@]?\s+\d+\s+(?:\S+\s+){1,2}(\d+)\s+\S+\s+\d{1,2}\s+(?:\d{1,2}:\d\d|\d{4}) (.+)$)"));

std::optional<qint64> Number(const QString &digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

bool Names(const QString &listed, const QString &name, Qt::CaseSensitivity cs) {
    return listed.compare(name, cs) == 0 || listed.endsWith(QLatin1Char('/') + name, cs);
}

}  // namespace

std::optional<ListingEntry> ParseListingEntry(const QString &line) {
    QString text = line;
    while (text.endsWith(QLatin1Char('\r')) || text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    if (const QRegularExpressionMatch m = kIbmiLine.match(text); m.hasMatch()) {
        const std::optional<qint64> size = Number(m.captured(1));
        if (!size)
            return std::nullopt;
        QString name = m.captured(3);
        const bool folder = name.endsWith(QLatin1Char('/'));
        if (folder)
            name.chop(1);
        return ListingEntry{name, *size, !folder && m.captured(2) == QLatin1String("*STMF")};
    }
    if (const QRegularExpressionMatch m = kUnixLine.match(text); m.hasMatch()) {
        const std::optional<qint64> size = Number(m.captured(2));
        if (!size)
            return std::nullopt;
        return ListingEntry{m.captured(3), *size, m.captured(1) == QLatin1String("-")};
    }
    return std::nullopt;
}

std::optional<qint64> ListedSize(const QStringList &lines, const QString &name) {
    std::optional<qint64> caseless;
    for (const QString &line : lines) {
        const std::optional<ListingEntry> entry = ParseListingEntry(line);
        if (!entry || !entry->File)
            continue;
        if (Names(entry->Name, name, Qt::CaseSensitive))
            return entry->Size;
        if (!caseless && Names(entry->Name, name, Qt::CaseInsensitive))
            caseless = entry->Size;
    }
    return caseless;
}

}  // namespace kestrelon::swupdate
