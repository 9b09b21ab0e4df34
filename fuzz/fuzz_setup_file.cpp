// Arbitrary printer setup files, as a damaged disk or another program might leave them: the
// reader must raise its own error or give back a header that encodes to the same bytes, and
// never read past what the file holds.
#include "print/SetupFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const kestrelon::TSetupRecord r = kestrelon::DecodeSetupHeader(bytes);
        const QByteArray again = kestrelon::EncodeSetupHeader(r);
        if (again.size() != kestrelon::kSetupHeaderSize ||
            kestrelon::DecodeSetupHeader(again).DevModeSize != r.DevModeSize) {
            std::fprintf(stderr, "header does not survive a round trip\n");
            std::abort();
        }
    } catch (const kestrelon::EInOutError &) {
        return 0;
    }
    static QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/PrinterSetup.cfg");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return 0;
    f.close();
    try {
        const kestrelon::TSetupRecord r = kestrelon::ReadSetupHeader(path);
        const QByteArray block = kestrelon::ReadSetupDevMode(path, r);
        if (block.size() != qsizetype(r.DevModeSize) ||
            block != bytes.mid(kestrelon::kSetupHeaderSize, block.size())) {
            std::fprintf(stderr, "device settings block read wrongly\n");
            std::abort();
        }
    } catch (const kestrelon::EInOutError &) {
    }
    return 0;
}
