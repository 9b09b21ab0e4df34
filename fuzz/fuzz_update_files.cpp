// What the update host sends SwUpdate besides the program: its folder listing, read for the
// program's size when SIZE is refused, and the ".sig" file. A listing line yields a sane
// entry or none, and a signature file yields exactly 64 bytes or nothing.
#include "swupdate/core/ListedSize.h"
#include "swupdate/core/UpdateSignature.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto signature = kestrelon::swupdate::SignatureFromFile(body))
        if (signature->size() != kestrelon::swupdate::kEd25519SignatureBytes)
            std::abort();
    QStringList lines;
    for (QByteArray line : body.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString text = QString::fromUtf8(line);
        lines << text;
        const auto entry = kestrelon::swupdate::ParseListingEntry(text);
        // A folder may be listed as "/" alone; a file always has a name.
        if (entry && (entry->Size < 0 || (entry->File && entry->Name.isEmpty()) ||
                      entry->Name.size() > text.size()))
            std::abort();
    }
    if (const auto listed = kestrelon::swupdate::ListedSize(lines, QStringLiteral("padbridge")))
        if (*listed < 0)
            std::abort();
    return 0;
}
