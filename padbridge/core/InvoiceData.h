#pragma once

#include <QChar>
#include <QString>

#include <array>

namespace kestrelon {

// A fixed-width character field. A shorter value is followed by a NUL inside the field and
// the rest of the field keeps what it held before; readers stop at the first NUL.
template <int N>
struct FixedField {
    std::array<QChar, N> chars{};

    void Store(const QString &value) {
        const int n = int(std::min<qsizetype>(value.size(), N));  // a longer value is cut
        for (int i = 0; i < n; ++i)
            chars[size_t(i)] = value[i];
        if (n < N)
            chars[size_t(n)] = QChar(0);
    }
    void Fill(QChar c) { chars.fill(c); }
    QString Read() const {
        int n = 0;
        while (n < N && chars[size_t(n)] != QChar(0))
            ++n;
        return QString(chars.data(), n);
    }
    static constexpr int Width = N;
};

// The invoice being paid.
struct TInvoiceData {
    FixedField<5> Batch;
    FixedField<7> CustomerNumber;
    FixedField<7> InvoiceNumber;
    FixedField<10> TransactionDate;
    FixedField<5> Location;
    FixedField<5> Sequence;
    FixedField<1> TransactionCode;
    FixedField<12> Amount;
    FixedField<10> Authorization;

    // Every character '0', the amount "00000000.00", the authorization blank.
    void Clear();
};

}  // namespace kestrelon
