#pragma once

// Why a CA file named in the settings cannot be read, before any connection is made: a file
// that is not there would otherwise show only as an unclear handshake failure later.

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <string>

namespace kestrelon::hostlink {

// Empty when the file can be opened for reading.
inline std::string CaFileProblem(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists())
        return "no such file";
    if (!info.isFile())
        return "it is not a file";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString().toStdString();
    return {};
}

}  // namespace kestrelon::hostlink
