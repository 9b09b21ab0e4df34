// A program file published as the next padbridge: it answers --version from its own version
// information, and notes every start without arguments beside itself, so a test sees it run.
#include "config/Version.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0)
        return kestrelon::PrintProgramVersion("padbridge");
    QFile started(QFileInfo(kestrelon::RunningProgramPath()).absolutePath() +
                  QStringLiteral("/started.txt"));
    if (started.open(QIODevice::Append))
        started.write(QByteArray::number(argc - 1) + " arguments\n");
    return 0;
}
