#pragma once

#include <QString>

namespace kestrelon {

// Folder of the running executable, with a trailing "/". Settings, daily logs and the
// program's own files live there.
QString ExeDir();
QString ExePath();

// The drive folder that stands in for "C:\": $KESTRELON_DRIVE, default /var/tmp/kestrelon.
QString DriveRoot();

// Maps a Windows-style path onto this machine: "C:\A\B\x.txt" becomes
// DriveRoot() + "/A/B/x.txt" (any drive letter maps to the same root); every "\" becomes
// "/". A path without a drive letter only has its separators turned.
QString MapPath(const QString &windowsPath);

// The account name used where the Windows program used %USERNAME%: USERNAME, else USER,
// else the name of the process's account.
QString UserName();

// Whether a window can be shown: the platform named outright ($QT_QPA_PLATFORM) decides, else
// the session's DISPLAY or WAYLAND_DISPLAY.
bool DisplayAvailable();

// Creates the folder and its parents when missing; true when it exists afterwards.
bool EnsureDir(const QString &dir);

}  // namespace kestrelon
