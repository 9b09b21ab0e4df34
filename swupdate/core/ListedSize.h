#pragma once

// A program file's size as the update host's folder listing gives it, for a host that will
// not answer SIZE: the download is then measured against the listing instead. The host may
// list in the IBM i's fixed columns or as a Unix server does.

#include <QString>
#include <QStringList>

#include <optional>

namespace kestrelon::swupdate {

// One listing line taken apart; only what the size check needs.
struct ListingEntry {
    QString Name;
    qint64 Size = 0;
    bool File = false;  // a plain file, not a folder, link or anything else
};

// Nothing for a line in neither form (a "total" line, a blank one, a server's own remark).
//   IBM i:  owner (10 columns), size (11, right-aligned), " MM/DD/YY HH:MM:SS ", kind
//           ("*STMF", "*DIR", ...) padded, then the name; a folder's name ends in "/".
//   Unix:   "-rw-r--r--   1 owner    group        4027 Dec 13 07:19 name"; the group may be
//           missing, and the time may be a year.
std::optional<ListingEntry> ParseListingEntry(const QString &line);

// The size the listing gives the plain file `name` (or a path ending in "/name"); the exact
// name counts before one that differs only in case, as the IBM i's folders do not tell case
// apart. Nothing when no line lists it as a plain file.
std::optional<qint64> ListedSize(const QStringList &lines, const QString &name);

}  // namespace kestrelon::swupdate
