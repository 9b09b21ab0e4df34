/*
 * Keeps a TReceiptInfo's nine 41-character lines: clearing sets each to type '0' plus 40 blanks,
 * and adding writes one numbered line.
 */
#include "padbridge/core/ReceiptInfo.h"

#include <stdexcept>

namespace kestrelon {

void ClearReceiptLines(TReceiptInfo &info) {
    info.Title.clear();
    info.Status.clear();
    info.Clear = false;
    info.LineCount = 0;
    for (QString &line : info.Lines)
        line = QStringLiteral("0") + QString(40, ' ');
}

void AddReceiptLine(std::array<QString, 9> &lines, int index, const QString &text, QChar lineType) {
    if (index < 1 || index > 9)
        throw std::out_of_range("receipt line number out of range");
    lines[size_t(index - 1)] = QString(lineType) + text.left(40).leftJustified(40, ' ');
}

}  // namespace kestrelon
