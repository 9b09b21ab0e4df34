#pragma once

// What of outside text may reach the daily log: card numbers masked by meaning and by their
// check digit, track data dropped, signature images summarised, control characters escaped,
// bodies cut. Pure functions, so every rule can be tested on strings.

#include <QString>
#include <QStringView>

namespace kestrelon {

// A logged body is cut past this many bytes (UTF-8), with the number left out.
inline constexpr qsizetype kMaxLoggedBody = 16 << 10;

bool LuhnValid(QStringView digits);

// `digits` with at most the first 6 and the last 4 kept, the others '*'. Numbers too short
// for that keep only their last 4, and 4 digits or fewer keep none.
QString MaskedDigits(QStringView digits);

// Every run of 13 to 19 digits that passes the Luhn check, masked; anything that looks like
// magnetic track 1 or track 2 data replaced by "[track data not logged]". Comments,
// processing instructions and CDATA brackets between digits do not end a run: to a reader of
// the document the digits on either side are one number.
QString MaskCardNumbers(const QString &text);

// The values of card-number and track elements (CardNumber, CRN, PAN, Track2, ...), however
// the tag is written: any case, a namespace prefix, blanks inside the tag, attributes. Every
// digit between the start tag and its end tag counts, whatever stands between the digits.
QString MaskCardFields(const QString &text);

// Control characters as \r, \n, \t or \xNN (and the Unicode line separators as \uNNNN), so
// one call is one line of the log and no text can forge a time-stamped entry.
QString EscapeControls(const QString &text);

// Each <SigObject> content as "[N bytes of base64 not logged]".
QString WithoutSignatureObjects(const QString &reply);

// Cut past kMaxLoggedBody bytes with " ... [N bytes not logged]"; never inside a run of
// digits, so a card number is never cut into pieces too short to be recognised.
QString CutForLog(const QString &text);

// A request's text as it goes to the log: character references to digits written as the
// digits (so they are masked like any), card fields masked, cut. ActivityLog then masks the
// Luhn-valid numbers and escapes the control characters of every line it writes.
QString LoggableRequest(const QString &text);
// A reply's text as it goes to the log: the same, its signature images summarised.
QString LoggableReply(const QString &reply);

}  // namespace kestrelon
