#pragma once

#include <QDateTime>
#include <QString>

namespace kestrelon {

// True when the file does not exist; otherwise deletes it and tells whether that worked.
bool DeleteFileIfExists(const QString &path);

// Deletes every entry of the folder matching the mask ("dir/*.jpg") whose last change lies
// more than `days` whole days before `now`. Failures are ignored.
void PurgeOldFiles(const QString &pathWithMask, int days, const QDateTime &now);

// The path of an existing file whose name matches the given one without regard to case
// (an exact match first); empty when there is none.
QString FindFileNoCase(const QString &path);

// The whole file in standard base64 on one line; empty when it is missing or unreadable.
QString FileBase64(const QString &path);

}  // namespace kestrelon
