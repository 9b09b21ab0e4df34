// The host's detailed listing of the receipt folder, as a damaged or foreign FTP server might
// send it: every line must give a row whose pieces fit their columns, or no row, and nothing
// may read past the line.
#include "rcptbridge/core/ReceiptList.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    for (QByteArray line : body.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const auto row = kestrelon::rcpt::ParseListingLine(QString::fromUtf8(line));
        if (row && (row->Name.size() > 51 || row->Size.size() > 11 || row->Date.size() > 9 ||
                    row->Time.size() > 9))
            std::abort();
    }
    return 0;
}
