// Arbitrary program files, as a damaged disk or a foreign file might present them: the version
// reader must give fields or raise its own error, never read past what the file holds.
#include "config/Version.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        kestrelon::GetAppInfoOfImage(bytes);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
