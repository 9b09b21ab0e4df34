// The operator's side of the payment journal: which payments are in doubt, and the word of
// someone who checked the pin pad or the batch report on what became of one.
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/Records.h"

namespace kestrelon {

namespace {

// How start-up's status text ends; recognised, so the count it gave never outlives a
// resolution.
constexpr QLatin1String kDoubtStatus("payment(s) in doubt: see the log or padbridge --in-doubt");

}  // namespace

std::vector<JournalEntry> TMainForm::PaymentsInDoubt() {
    if (!Journal)
        return {};
    std::vector<JournalEntry> entries = Journal->AllInDoubt();
    // What went to the host stays in the journal; a window shows none of it.
    for (JournalEntry &e : entries) {
        e.reply.clear();
        e.answer.clear();
    }
    return entries;
}

bool TMainForm::ResolvePayment(const QString &key, const QString &outcome) {
    // The journal takes any word; only these two let a resend go ahead knowingly.
    if (!Journal || (outcome != QLatin1String("approved") && outcome != QLatin1String("declined")))
        return false;
    // Read first: once resolved, the entry is no longer found as in doubt.
    const JournalEntry e = Journal->InDoubt(key).value_or(JournalEntry{});
    const bool resolved = Journal->Resolve(key, outcome) > 0;
    if (resolved)
        WriteLog(QStringLiteral("Payment in doubt resolved as %1 by the operator: invoice %2 for "
                                "%3, sent %4 (key %5)")
                     .arg(outcome, e.invoice, QString::fromLatin1(AmountText(e.amount)).trimmed(),
                          e.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), key));
    NotifyPaymentsInDoubt();
    return resolved;
}

void TMainForm::NotifyPaymentsInDoubt() {
    const std::vector<JournalEntry> entries = PaymentsInDoubt();
    if (StatusBar1.endsWith(kDoubtStatus)) {
        const QString text = entries.empty()
                                 ? QStringLiteral("No payment is in doubt")
                                 : QStringLiteral("%1 %2").arg(entries.size()).arg(kDoubtStatus);
        if (text != StatusBar1) {
            StatusBar1 = text;
            ui_.StatusText(StatusBar1);
        }
    }
    ui_.PaymentsInDoubtChanged(entries);
}

}  // namespace kestrelon
