// Writes keys <prefix>0 .. <prefix><count-1> into section [Shared] of a settings file, one
// locked write each, once the start file exists, so that several writers overlap.
//
//   settings_writer <settings file> <key prefix> <count> <start file>

#include "config/Settings.h"

#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <settings file> <key prefix> <count> <start file>\n",
                     argv[0]);
        return 2;
    }
    const QString prefix = QString::fromUtf8(argv[2]);
    const int count = QByteArray(argv[3]).toInt();
    const QString startFile = QString::fromLocal8Bit(argv[4]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!QFileInfo::exists(startFile)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "start file never appeared\n");
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    kestrelon::SettingsStore store(QString::fromLocal8Bit(argv[1]));
    try {
        for (int i = 0; i < count; ++i)
            store.WriteInteger(QStringLiteral("Shared"), prefix + QString::number(i), i);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
