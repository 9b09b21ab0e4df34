#pragma once

#include <QString>

namespace kestrelon {

// The signature ID field: a letter, then up to seven letters or digits, upper-cased, eight
// positions. Text is placed position by position; a character that does not fit its
// position becomes a blank and text past the eighth position is dropped. The signature ID
// names files, so nothing that could leave a folder ("/", ".", "\") ever survives.
QString ShapeSignatureId(const QString &text);

// The amount field: ten positions, up to seven integer digits, the point, two decimals,
// unfilled digit positions shown as leading blanks ("       .  " when empty).
// A text already of that shape is kept unchanged. Any other decimal text (an optional "-",
// digits, an optional point and decimals) is laid out right-justified in the ten positions,
// with the decimals made two and surplus leading zeros dropped, so the value is kept: "12.5"
// shows as "     12.50", "-25" as "    -25.00", "00000000.00" as "0000000.00".
// Returns false, leaving `out` untouched, for a text that is no amount or does not fit.
bool ShapeAmount(const QString &text, QString &out);

inline constexpr const char *kEmptyAmount = "       .  ";

}  // namespace kestrelon
