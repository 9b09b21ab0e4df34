#pragma once

// What PadBridge's update check and SwUpdate share: the update host and its fixed log-on and
// folder, the version file published beside each program file, and how versions compare.

#include "config/TransferSecurity.h"

#include <QString>
#include <QtGlobal>

namespace kestrelon {

class SettingsStore;

inline constexpr const char *kUpdateUser = "UAPTF";
inline constexpr const char *kUpdatePassword = "QZVRN4";
inline constexpr const char *kUpdateFolder = "/QIBM/ProdData/HTTP/Public/HTTPSVR/HTML";
// The most a version file may hold: it is one line, and a larger one is no version file.
inline constexpr qint64 kMaxVersionFileBytes = 4096;

// [Update] Host (no default) and Port (default 21); the update host is spoken to as securely
// as the host ([Transfer] Secure and CAFile).
struct UpdateHost {
    QString Host;
    int Port = 21;
    TransferSecurity Security;
};
UpdateHost ReadUpdateHost(const SettingsStore &settings);

// The one-line file that holds the newest version of `programFile` (a file name, no folder):
// the name up to and including the dot before its extension, then "txt"; a name without an
// extension gets ".txt" ("padbridge" gives "padbridge.txt", "PadBridge.exe" "PadBridge.txt").
QString VersionFileName(const QString &programFile);

// Whether the published version is newer than the running one. Two dotted numbers compare
// part by part as numbers (a missing part counts as 0, blanks around them are ignored), so
// 2.0.10.0 is newer than 2.0.2.3; anything else compares as text, character by character.
bool IsNewerVersion(const QString &published, const QString &running);

}  // namespace kestrelon
