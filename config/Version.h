#pragma once

// The version information each program file carries (cmake/VersionInfo.cmake writes it into
// an ELF section of its own at build time), read back from any file by path.

#include <QByteArray>
#include <QString>

namespace kestrelon {

struct TAppInfo {
    QString FileVersion;
    QString FileDescription;
};

// The file's version and description from its string table; both empty for a file without
// version information (not an ELF file, or one without the section). Any failure, a truncated
// or corrupt file among them, raises std::runtime_error with "AppInfo\n" + the reason.
TAppInfo GetAppInfo(const QString &fileName);

// The same for a whole file's bytes already in memory (the fuzzer feeds this one).
TAppInfo GetAppInfoOfImage(const QByteArray &image);

// The running program's file.
QString RunningProgramPath();

// `--version`: prints the running program's file version on standard output; 0, or 1 with the
// reason on standard error as "<program>: ...".
int PrintProgramVersion(const char *program);

}  // namespace kestrelon
