#pragma once

#include <QString>

#include <array>

namespace kestrelon {

// What a receipt display shows on the pin pad: a title, a status and nine lines of one
// type character and 40 text characters each.
struct TReceiptInfo {
    QString Title;
    QString Status;
    bool Clear = false;
    int LineCount = 0;
    std::array<QString, 9> Lines;  // line number i is Lines[i - 1]
};

void ClearReceiptLines(TReceiptInfo &info);

// Line `index` (1..9) becomes the type character and the first 40 characters of `text`,
// blank-filled to 40. LineCount is the caller's to keep.
void AddReceiptLine(std::array<QString, 9> &lines, int index, const QString &text, QChar lineType);

}  // namespace kestrelon
