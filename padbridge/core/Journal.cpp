// The state object's side of the payment journal: opening it at start-up, the key of a money
// request, an entry before each money record leaves and its outcome after.
#include "padbridge/core/Clock.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/Replies.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstring>

namespace kestrelon {

namespace {

// Journal entries are kept as long as the logs.
constexpr int kJournalDays = 15;

QString Tagged(const QStringList &lines, const char *tag) {
    for (const QString &line : lines) {
        const qsizetype at = line.indexOf(QLatin1String(tag));
        if (at >= 0)
            return line.mid(at + qsizetype(std::strlen(tag))).trimmed();
    }
    return {};
}

}  // namespace

void TMainForm::OpenJournal() {
    if (SettingsAvailable) {
        ReplayWindow =
            int(std::clamp<int64_t>(Settings->ReadInteger("Safety", "ReplayWindow", 300), 0, 86400));
        // Off only where a site measures what the journal costs, or has no disk to keep it.
        if (Settings->ReadInteger("Safety", "Journal", 1) == 0) {
            WriteLog(QStringLiteral("The payment journal is off ([Safety] Journal=0): a payment "
                                    "the host sends again may be charged twice"));
            return;
        }
    }
    try {
        journalSecret_ = InstallationSecret(options_.dataDir + QStringLiteral("journal.secret"));
        Journal = std::make_unique<PaymentJournal>(options_.dataDir + QStringLiteral("payments.db"));
        Journal->PurgeBefore(Clock::Now().addDays(-kJournalDays));
        // A void after a restart finds the payment it voids, as it would have before.
        LastApprovedAnswer = Journal->LastApprovedAnswer();
    } catch (const std::exception &e) {
        Journal.reset();
        const QString message =
            QStringLiteral("The payment journal cannot be used, so a payment the host sends "
                           "again may be charged twice: %1")
                .arg(QString::fromUtf8(e.what()));
        WriteLog(message);
        ui_.MessageBox(message);
        return;
    }
    const std::vector<JournalEntry> doubt = Journal->AllInDoubt();
    for (const JournalEntry &e : doubt)
        WriteLog(QStringLiteral("Payment in doubt: %1 of invoice %2 for %3, sent %4 with no known "
                                "outcome (key %5); resolve it with padbridge --resolve")
                     .arg(e.function, e.invoice, QString::fromLatin1(AmountText(e.amount)).trimmed(),
                          e.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), e.key));
    if (!doubt.empty()) {
        StatusBar1 = QStringLiteral("%1 payment(s) in doubt: see the log or padbridge --in-doubt")
                         .arg(doubt.size());
        ui_.StatusText(StatusBar1);
    }
    NotifyPaymentsInDoubt();
}

void TMainForm::LogJournalCost() {
    if (!Journal)
        return;
    const PaymentJournal::Cost cost = Journal->Spent();
    if (cost.entries == 0)
        return;
    const double ms = std::chrono::duration<double, std::milli>(cost.waited).count();
    const double flushMs = std::chrono::duration<double, std::milli>(cost.flushing).count();
    WriteLog(QStringLiteral("Payment journal: %1 entries written, %2 ms waiting for the disk "
                            "(%3 ms each); %4 flushes took %5 ms")
                 .arg(cost.entries)
                 .arg(ms, 0, 'f', 1)
                 .arg(ms / double(cost.entries), 0, 'f', 3)
                 .arg(cost.flushes)
                 .arg(flushMs, 0, 'f', 1));
}

QString TMainForm::PaymentKeyFor(QChar kind, const QString &terminal) {
    const char *function = kind == 'C'   ? "BankCard"
                           : kind == 'M' ? "Keyed"
                           : kind == 'V' ? "Void"
                           : kind == 'A' ? "Activate"
                           : kind == 'R' ? "Redeem"
                                         : "Reload";
    Amount4 amount = 0;
    ParseAmount(vInvDta.Amount.Read().left(12).remove(','), amount);
    // Only a card the request names can be part of its key; a swiped one is not known yet.
    const QString card = kind == 'R' ? GiftCardNumber : QString();
    return PaymentKey(terminal, vInvDta.InvoiceNumber.Read(), vInvDta.Sequence.Read(),
                      vInvDta.TransactionCode.Read(), QLatin1String(function), amount, card,
                      journalSecret_);
}

int64_t TMainForm::JournalSent(const QString &function, Amount4 amount, const QString &card) {
    if (!Journal)
        return 0;
    JournalEntry e;
    // Within a request every exchange it makes carries the request's key, so a retry of it
    // finds them whatever became of the first try (an activation that fell back to a reload).
    e.key = !requestKey_.isEmpty()
                ? requestKey_
                : PaymentKey(EditTermID, vInvDta.InvoiceNumber.Read(), vInvDta.Sequence.Read(),
                             vInvDta.TransactionCode.Read(), function, amount, card,
                             journalSecret_);
    e.time = Clock::Now();
    e.terminal = EditTermID.trimmed();
    e.invoice = vInvDta.InvoiceNumber.Read().trimmed();
    e.sequence = vInvDta.Sequence.Read().trimmed();
    e.transactionCode = vInvDta.TransactionCode.Read().trimmed();
    e.function = function;
    e.amount = amount;
    QString digits = card;
    digits.remove(QRegularExpression(QStringLiteral("[^0-9]")));
    e.last4 = digits.right(4);
    // No record leaves before its entry is on disk (sendrequest waits for it once connected):
    // a journal that cannot write stops it.
    const int64_t id = Journal->Begin(e);
    awaitJournal_ = true;
    requestEntries_.push_back(id);
    return id;
}

void TMainForm::SendJournaled(const QByteArray &record, int64_t entry, const QString &logLine) {
    try {
        if (!logLine.isEmpty())
            WriteLog(logLine);
        sendrequest(record);
        awaitJournal_ = false;
    } catch (...) {
        awaitJournal_ = false;
        // The payment server could not be reached: nothing was sent.
        if (entry && Journal)
            RecordOutcome(entry, {QStringLiteral("not sent"), {}, {}, {}});
        throw;
    }
    JournalAfterExchange(entry);
}

void TMainForm::JournalAfterExchange(int64_t entry) {
    if (!Journal || entry == 0)
        return;
    bool answered = false;
    bool approved = false;
    bool decided = false;
    QStringList kept;
    for (const QString &line : ListBox1) {
        const QString t = line.trimmed();
        answered = answered || !t.isEmpty();
        approved = approved || t.contains(QLatin1String("DSP:APPROVED"));
        decided = decided || t.startsWith(QLatin1String("DSP:"));
        // What a void compares, and nothing of the card.
        if (t.startsWith(QLatin1String("DSP:")) || t.startsWith(QLatin1String("AMT:")) ||
            t.startsWith(QLatin1String("INV:")) || t.startsWith(QLatin1String("AUT:")))
            kept << line;
    }
    const QString state = approved  ? QStringLiteral("approved")
                          : decided ? QStringLiteral("declined")
                          : answered ? QStringLiteral("cut short")
                                     : QStringLiteral("no answer");
    QString last4 = Tagged(ListBox1, "CRN:");
    last4.remove(QRegularExpression(QStringLiteral("[^0-9]")));
    RecordOutcome(entry, {state, Tagged(ListBox1, "AUT:"), last4.right(4),
                          approved ? kept : QStringList()});
    if (PaymentJournal::InDoubtState(state))
        outcomeUnknown_ = true;
}

void TMainForm::RecordOutcome(int64_t entry, JournalOutcome outcome) {
    // A host's request writes it with its reply, one write for both.
    if (inRequest_) {
        pendingOutcomes_.emplace_back(entry, std::move(outcome));
        return;
    }
    try {
        Journal->Outcome(entry, outcome.state, outcome.authorization, outcome.last4,
                         outcome.answer);
    } catch (const std::exception &e) {
        WriteLog(QString::fromUtf8(e.what()));
    }
}

void TMainForm::FinishJournal(const QString &reply) {
    if (Journal) {
        try {
            for (const int64_t id : requestEntries_) {
                std::optional<JournalOutcome> outcome;
                for (auto &[entry, pending] : pendingOutcomes_)
                    if (entry == id)
                        outcome = std::move(pending);
                Journal->Finish(id, outcome, reply);
            }
        } catch (const std::exception &e) {
            WriteLog(QString::fromUtf8(e.what()));
        }
    }
    pendingOutcomes_.clear();
    requestEntries_.clear();
    requestKey_.clear();
    inRequest_ = false;
}

QString TMainForm::OutcomeUnknownReply(const TParsedRequest &parsed, const QString &description) {
    const QChar kind = parsed.Kind.value_or(QChar());
    const QString activity = kind == 'C' || kind == 'M' ? QStringLiteral("BankCardReturnData")
                             : kind == 'V'               ? QStringLiteral("VoidTransaction")
                                                         : QStringLiteral("GiftCardReturnData");
    return BuildResponseHeader(QLatin1String(kService), activity, QLatin1String(kSourceSystem),
                               parsed.RequestLibrary, parsed.TerminalID, SignatureId(), vInvDta,
                               Clock::Now()) +
           BuildSoapFault(QStringLiteral("OutcomeUnknown"), description) +
           BuildResponseClosing(activity);
}

}  // namespace kestrelon
