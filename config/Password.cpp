#include "config/Password.h"

namespace kestrelon {

namespace {

QString Shift(const QString &text, int direction) {
    QString out(text.size(), QChar());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int code = text[i].unicode() <= 0xFF ? text[i].unicode() : '?';
        out[i] = QChar((code + direction * int((i + 7) % 256) + 256) % 256);
    }
    return out;
}

}  // namespace

QString EncodePassword(const QString &plain) {
    return Shift(plain, 1);
}
QString DecodePassword(const QString &stored) {
    return Shift(stored, -1);
}

}  // namespace kestrelon
