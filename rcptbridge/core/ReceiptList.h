#pragma once

// The host FTP server's detailed listing of the receipt folder, cut into the rows of the
// receipt list. The host writes fixed columns, so the pieces are cut by position, blanks kept.

#include <QString>

#include <optional>

namespace kestrelon::rcpt {

struct ReceiptListing {
    QString Name;
    QString Size;
    QString Date;
    QString Time;
};

// Nothing for a line that names no receipt (no ".rcp", case counts). Of the first 250
// characters: size 11-21, date 22-30, time 31-39, name from 52 on, at most 51 characters
// (columns counted from 1); a piece past the end of the line is empty.
std::optional<ReceiptListing> ParseListingLine(const QString &line);

}  // namespace kestrelon::rcpt
