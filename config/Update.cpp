/*
 * Reads the update host's settings and compares a published version with a running one.
 * DottedNumber splits a version into numeric parts, which IsNewerVersion compares; when either
 * side is not plain dotted digits, it compares the texts instead.
 */
#include "config/Update.h"

#include "config/Settings.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace kestrelon {

namespace {

// The parts of a dotted number ("2.0.10.0"); nothing for any other text.
std::optional<QList<qulonglong>> DottedNumber(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QList<qulonglong> parts;
    for (const QString &part : trimmed.split(QLatin1Char('.'))) {
        // The nine-digit cap keeps each part far inside qulonglong, so toULongLong cannot
        // overflow. An empty part, as in "2..0", rejects the whole text.
        if (part.isEmpty() || part.size() > 9)
            return std::nullopt;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        parts.append(part.toULongLong());
    }
    return parts;
}

}  // namespace

UpdateHost ReadUpdateHost(const SettingsStore &settings) {
    UpdateHost h;
    h.Host = settings.ReadString(QStringLiteral("Update"), QStringLiteral("Host"), QString()).trimmed();
    const int64_t port = settings.ReadInteger(QStringLiteral("Update"), QStringLiteral("Port"), 21);
    // An out-of-range port such as 0 or 70000 falls back to 21 rather than being narrowed into an
    // int.
    h.Port = port > 0 && port <= 65535 ? int(port) : 21;
    h.Security = ReadTransferSecurity(settings);
    return h;
}

QString VersionFileName(const QString &programFile) {
    const qsizetype dot = programFile.lastIndexOf(QLatin1Char('.'));
    // A dot at index 0 also counts as no extension: ".profile" gives ".profile.txt".
    if (dot <= 0)
        return programFile + QStringLiteral(".txt");
    return programFile.left(dot + 1) + QStringLiteral("txt");
}

bool IsNewerVersion(const QString &published, const QString &running) {
    const auto p = DottedNumber(published);
    const auto r = DottedNumber(running);
    if (p && r) {
        for (qsizetype i = 0; i < std::max(p->size(), r->size()); ++i) {
            // value(i) gives 0 past the end, so "2.0" equals "2.0.0" and is not newer.
            const qulonglong a = p->value(i), b = r->value(i);
            if (a != b)
                return a > b;
        }
        return false;
    }
    // QString compares UTF-16 code units, and a longer text after an equal start is greater.
    return published > running;
}

}  // namespace kestrelon
