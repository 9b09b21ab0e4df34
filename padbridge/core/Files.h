#pragma once

// File chores of PadBridge's working folders: deleting, purging, finding a file whatever the
// case of its name, and writing a working file so that nothing planted at its name is followed.

#include <QByteArray>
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

// Writes `bytes` as the file `path`, whole or not at all and readable by its owner only
// (0600), whatever the umask: the bytes go to a new temporary file in the same folder (created
// exclusively, so nothing there is opened through a link), which is then renamed to `path`.
// Whatever `path` named before, a file or a symbolic link, is replaced and never written
// through. It does not wait for the disk: for working files made again for every use. The
// folder must exist. Throws std::runtime_error "Cannot write <path>: <reason>".
void WritePrivateFile(const QString &path, const QByteArray &bytes);

// Writes `bytes` as the file `path`, readable by its owner only (0600): what held the name
// is removed (a symbolic link or a hard link goes, what it pointed at is left alone) and the
// file is created anew, exclusively. Not whole-or-nothing like WritePrivateFile, and cheaper:
// for a file rewritten for every request. Throws std::runtime_error
// "Cannot write <path>: <reason>".
void OverwritePrivateFile(const QString &path, const QByteArray &bytes);

// Renames the file `from` to `to` in the same file system, replacing what `to` named (a
// symbolic link there is replaced, not followed). Throws std::runtime_error
// "Cannot rename <from> to <to>: <reason>".
void RenameOver(const QString &from, const QString &to);

// The whole file in standard base64 on one line; empty when it is missing or unreadable.
QString FileBase64(const QString &path);

}  // namespace kestrelon
