#pragma once

// Where the programs' files live on this machine: the program folder, the data folder of what
// they write, and the drive folder onto which the Windows program's fixed "C:\" paths are
// mapped.

#include <QString>

namespace kestrelon {

// Folder of the running executable, with a trailing "/". The program's own files (NOSIG.BMP,
// SwUpdate) live there.
QString ExeDir();
QString ExePath();

// The data folder named by $KESTRELON_DATA, absolute and with a trailing "/"; empty when the
// variable is unset or empty. An installed system sets it so that what the programs write
// (settings, daily logs, the payment journal, the printer setup) lives apart from the program
// files, which the account the service runs as must not be able to replace.
QString NamedDataDir();

// Folder of what the programs write: NamedDataDir(), else ExeDir(), as a copy of the programs
// that is not installed keeps everything beside itself.
QString DataDir();

// The drive folder that stands in for "C:\": $KESTRELON_DRIVE, else a folder of the
// account's own, $XDG_STATE_HOME/kestrelon (~/.local/state/kestrelon when XDG_STATE_HOME is
// unset or not absolute). Never a folder shared between accounts by default: another account
// could make it first and then swap the working files in it.
QString DriveRoot();

// Readies the drive folder to hold working files with card data; every program calls it at
// start-up and refuses to go on when it fails. A missing folder is made, its missing parents
// too, each its owner's alone (0700). One that exists must be a folder of this process's
// account that neither its group nor others may write to, and when it is a symbolic link,
// the link must be this account's or root's. Empty when the folder can be used; otherwise
// the reason, naming the folder.
QString PrepareDriveRoot();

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
