#pragma once

#include "padbridge/core/InvoiceData.h"
#include "padbridge/core/ReceiptInfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace kestrelon {

// Amounts travel between operations as the value times 10000.
using Amount4 = int64_t;

// Single-byte text for the payment server: each character outside ISO-8859-1 becomes "?",
// one byte per character, so every fixed width holds.
QByteArray ToRecordText(const QString &text);

// The amount in units with exactly two decimals and "." whatever the locale, a leading "-"
// when negative, right-justified in 10 (longer values are not cut here).
QByteArray AmountText(Amount4 amount);

// Blanks and control characters trimmed, then "0" put in front up to the width.
QString ZeroFill(const QString &text, int width);

// Batch zero-filled to 5 and InvoiceNumber zero-filled to 7.
QString InvoiceRef(const TInvoiceData &invoice);

// The amount text of an invoice field read as a decimal number ("," removed), times 10000
// to the nearest integer; false for a text that is no plain decimal number.
bool ParseAmount(const QString &text, Amount4 &out);

// Bank card record, 458 characters. The transaction code follows the card number, the sign
// and the two debit settings; the date and time fields come from one clock reading.
QByteArray SetExtendedRequest(const QString &invoiceRef, Amount4 amount, const QString &cardNumber,
                              const QString &expiry, const QString &terminalId, bool debitCards,
                              bool debitReturns, const QDateTime &now);
QByteArray SetSwipeRequest(const QString &code, const QString &first, const QString &second,
                           const QString &terminalId);
QByteArray SetSignrequest(const QString &terminalId);
// Gift card record, 272 characters including its own CR LF.
QByteArray GiftRecord(const QString &code, const QString &cardNumber, Amount4 amount,
                      const QString &terminalId);
QByteArray SetStatusrequest(const QString &terminalId);
QByteArray SetCloseBatchrequest(const QString &terminalId);
QByteArray SetReceiptDspRequest(const TReceiptInfo &info, const QString &terminalId);

// The record as it may be logged: the card number of a bank card record shows at most its
// last four digits.
QString LoggableRecord(const QByteArray &record);

}  // namespace kestrelon
