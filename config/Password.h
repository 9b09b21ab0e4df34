#pragma once

#include <QString>

namespace kestrelon {

// The stored host password is scrambled, not encrypted: the character at 0-based position i
// is moved i + 7 codes up (modulo 256) when written and back down when read. Characters are
// taken as single-byte codes; one outside that range cannot be stored and becomes "?".
QString EncodePassword(const QString &plain);
QString DecodePassword(const QString &stored);

}  // namespace kestrelon
