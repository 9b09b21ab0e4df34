// The values that settings put into host command lines, checked against what the host accepts.

#include "hostlink/CommandValue.h"

namespace kestrelon::hostlink {

namespace {

constexpr int kMaxNameLength = 10;

// Only ASCII letters: the names are compared without regard to case, and the host folds them.
bool IsLetter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

bool IsDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// $, # and @ are letters to the host (its national characters in CCSID 37).
bool IsNameStart(QChar c) {
    return IsLetter(c) || c == QLatin1Char('$') || c == QLatin1Char('#') || c == QLatin1Char('@');
}

bool IsNameRest(QChar c) {
    return IsNameStart(c) || IsDigit(c) || c == QLatin1Char('_') || c == QLatin1Char('.');
}

bool IsTerminalIdCharacter(QChar c) {
    return IsLetter(c) || IsDigit(c) || c == QLatin1Char('-') || c == QLatin1Char('_') ||
           c == QLatin1Char('.');
}

// A blank or a control character would be invisible between quotes.
QString Shown(QChar c) {
    if (c.isPrint() && !c.isSpace())
        return QLatin1Char('"') + c + QLatin1Char('"');
    return QStringLiteral("U+%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper();
}

QString NameProblem(const QString &value) {
    if (value.isEmpty())
        return QStringLiteral("it is empty");
    // A character out of place says more than the length of what it spoiled.
    if (!IsNameStart(value[0]))
        return QStringLiteral("it starts with %1").arg(Shown(value[0]));
    for (const QChar c : value) {
        if (!IsNameRest(c))
            return QStringLiteral("%1 is not allowed").arg(Shown(c));
    }
    if (value.size() > kMaxNameLength)
        return QStringLiteral("it has %1 characters").arg(value.size());
    return QString();
}

// "*ALL", "*SAME": a star, a letter, then letters and digits, as long as a name.
bool IsSpecialValue(const QString &value) {
    if (value.size() < 2 || value.size() > kMaxNameLength + 1 || value[0] != QLatin1Char('*') ||
        !IsLetter(value[1]))
        return false;
    for (qsizetype i = 2; i < value.size(); ++i) {
        if (!IsLetter(value[i]) && !IsDigit(value[i]))
            return false;
    }
    return true;
}

}  // namespace

QString CommandValueProblem(CommandValueKind kind, const QString &value) {
    switch (kind) {
        case CommandValueKind::Name:
            return NameProblem(value);
        case CommandValueKind::NameOrSpecial:
            return IsSpecialValue(value) ? QString() : NameProblem(value);
        case CommandValueKind::TerminalId:
            for (const QChar c : value) {
                if (!IsTerminalIdCharacter(c))
                    return QStringLiteral("%1 is not allowed").arg(Shown(c));
            }
            return QString();
    }
    return QStringLiteral("unknown kind of value");
}

QString CheckedCommandValue(CommandValueKind kind, const QString &value, const char *setting) {
    const QString problem = CommandValueProblem(kind, value);
    if (problem.isEmpty())
        return value;
    QString rule;
    switch (kind) {
        case CommandValueKind::Name:
            rule =
                QStringLiteral("1 to 10 characters, A-Z, $, # or @ first, then also 0-9, _ or .");
            break;
        case CommandValueKind::NameOrSpecial:
            rule = QStringLiteral(
                "1 to 10 characters, A-Z, $, # or @ first, then also 0-9, _ or ., "
                "or a special value such as *ALL");
            break;
        case CommandValueKind::TerminalId:
            rule = QStringLiteral("letters, digits, -, _ and . only");
            break;
    }
    const QString what = kind == CommandValueKind::TerminalId ? QStringLiteral("terminal ID")
                                                              : QStringLiteral("IBM i name");
    throw BadCommandValue(QStringLiteral("\"%1\" is not a valid %2 for %3: %4 (%5)")
                              .arg(value, what, QLatin1String(setting), problem, rule)
                              .toStdString());
}

}  // namespace kestrelon::hostlink
