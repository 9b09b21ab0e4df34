/*
 * Shapes typed text into the fixed signature ID and amount fields. ShapeSignatureId filters text
 * position by position into eight places. ShapeAmount keeps an already-shaped field unchanged.
 * Otherwise it parses sign, digits and decimals and right-justifies them in ten positions.
 */
#include "padbridge/core/EditMasks.h"

namespace kestrelon {

namespace {

bool IsAsciiLetter(QChar c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAsciiDigit(QChar c) {
    return c >= '0' && c <= '9';
}

}  // namespace

QString ShapeSignatureId(const QString &text) {
    QString out(8, ' ');
    // Example: "ab.c9" becomes "AB C9" followed by three blanks, since "." fits no position.
    for (int i = 0; i < 8 && i < text.size(); ++i) {
        const QChar c = text[i];
        const bool fits = i == 0 ? IsAsciiLetter(c) : (IsAsciiLetter(c) || IsAsciiDigit(c));
        if (fits)
            out[i] = c.toUpper();
    }
    return out;
}

bool ShapeAmount(const QString &text, QString &out) {
    // Exact shape of the field: seven digit-or-blank positions, the point, two more.
    if (text.size() == 10 && text[7] == '.') {
        bool shaped = true;
        for (int i = 0; i < 10 && shaped; ++i)
            if (i != 7)
                shaped = text[i] == ' ' || IsAsciiDigit(text[i]);
        if (shaped) {
            out = text;
            return true;
        }
    }

    const QString t = text.trimmed();
    if (t.isEmpty()) {
        out = QString::fromLatin1(kEmptyAmount);
        return true;
    }
    qsizetype i = 0;
    const bool negative = t[0] == '-';
    if (negative)
        ++i;
    QString integer;
    while (i < t.size() && IsAsciiDigit(t[i]))
        integer += t[i++];
    QString decimals;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && IsAsciiDigit(t[i]))
            decimals += t[i++];
    }
    if (i != t.size() || (integer.isEmpty() && decimals.isEmpty()))
        return false;
    // More than two decimals would change the amount if cut; only zeros may go.
    while (decimals.size() > 2 && decimals.endsWith('0'))
        decimals.chop(1);
    if (decimals.size() > 2)
        return false;
    decimals = decimals.leftJustified(2, '0');
    if (integer.isEmpty())
        integer = QStringLiteral("0");

    // A minus takes one integer position. Blanks plus sign plus integer always fill seven places,
    // so with ".dd" the result is ten: "-25" gives "    -25.00".
    const int room = 7 - (negative ? 1 : 0);
    // Leading zeros go only while the integer is too long: "00000000" shrinks to "0000000", but
    // "0012" keeps its zeros.
    while (integer.size() > room && integer.size() > 1 && integer[0] == '0')
        integer.remove(0, 1);
    if (integer.size() > room)
        return false;
    out = QString(room - integer.size(), ' ') + (negative ? QStringLiteral("-") : QString()) +
          integer + '.' + decimals;
    return true;
}

}  // namespace kestrelon
