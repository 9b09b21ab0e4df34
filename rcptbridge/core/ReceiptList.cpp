#include "rcptbridge/core/ReceiptList.h"

namespace kestrelon::rcpt {

namespace {

constexpr int kLineLimit = 250;

// Columns `first` to `last`, counted from 1, of what the line holds.
QString Columns(const QString &line, int first, int last) {
    return line.mid(first - 1, last - first + 1);
}

}  // namespace

std::optional<ReceiptListing> ParseListingLine(const QString &line) {
    if (!line.contains(QLatin1String(".rcp")))
        return std::nullopt;
    const QString used = line.left(kLineLimit);
    return ReceiptListing{Columns(used, 52, 102), Columns(used, 11, 21), Columns(used, 22, 30),
                          Columns(used, 31, 39)};
}

}  // namespace kestrelon::rcpt
