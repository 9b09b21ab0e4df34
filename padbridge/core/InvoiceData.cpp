/*
 * Resets every invoice field to '0' characters, then gives the amount and authorization their own
 * cleared values.
 */
#include "padbridge/core/InvoiceData.h"

namespace kestrelon {

void TInvoiceData::Clear() {
    const QChar zero('0');
    Batch.Fill(zero);
    CustomerNumber.Fill(zero);
    InvoiceNumber.Fill(zero);
    TransactionDate.Fill(zero);
    Location.Fill(zero);
    Sequence.Fill(zero);
    TransactionCode.Fill(zero);
    Amount.Fill(zero);
    Authorization.Fill(zero);
    // Eleven characters then a NUL in the twelfth place, so Read returns exactly this text.
    Amount.Store(QStringLiteral("00000000.00"));
    Authorization.Fill(QChar(' '));
}

}  // namespace kestrelon
