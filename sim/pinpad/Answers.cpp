/*
 * Builds the simulated pin pad's answer to one received record line and frames it for the wire.
 * AnswerRecord parses the line and dispatches on its kind to helpers that read and update the
 * caller's PinpadState. That state holds bank card approvals kept for voids under an
 * invoice-and-amount key, gift card balances, and a batch total and count that close-batch reports
 * and resets. It also holds a bounded queue of displayed receipts. Answers are plain lines;
 * AppendWireLine and EncodeAnswer dot-stuff them, end each with CR LF and close with a lone dot.
 * LineReader sits in front, gathering bytes until the first non-empty CR LF line.
 */
#include "sim/pinpad/Answers.h"

#include <cstdio>

namespace kestrelon::sim {

namespace {

constexpr std::size_t kReceiptWidth = 40;
// Gift balances stay far below what an int64 of cents holds.
constexpr std::int64_t kMaxGiftBalanceCents = 999'999'999'999'999;

using Lines = std::vector<std::string>;

// Keeps only the last six decimal digits, zero-padded: 7 gives "000007", 1234567 gives "234567",
// so the counters wrap on the receipt.
std::string SixDigits(std::uint32_t n) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%06u", n % 1'000'000u);
    return buffer;
}

// Pads to 40 columns with spaces; longer text is kept whole, never cut.
std::string ReceiptLine(std::string text) {
    if (text.size() < kReceiptWidth)
        text.resize(kReceiptWidth, ' ');
    return text;
}

std::string ReceiptColumns(std::string_view label, std::string_view value) {
    std::string text(label);
    // The label is padded or cut to 20 columns, so the value always starts in column 21: "AUTH" is
    // followed by 16 spaces and then the code.
    text.resize(20, ' ');
    text += value;
    return ReceiptLine(std::move(text));
}

std::string Centered(std::string_view text) {
    // The left margin is half the free width, rounded down: "MERCHANT COPY" (13 characters) gets
    // (40 - 13) / 2 = 13 spaces.
    return ReceiptLine(std::string((kReceiptWidth - text.size()) / 2, ' ') + std::string(text));
}

std::string Masked(std::string_view card) {
    // Only the last four characters stay readable: a 16-digit number becomes twelve '*' followed
    // by its last four digits.
    if (card.size() <= 4)
        return std::string(card);
    return std::string(card.size() - 4, '*') + std::string(card.substr(card.size() - 4));
}

const char *TransactionName(std::string_view code) {
    if (code == "00")
        return "SALE";
    if (code == "40")
        return "RETURN";
    if (code == "0G")
        return "DEBIT SALE";
    // Every code other than "00", "40" and "0G" is named DEBIT RETURN.
    return "DEBIT RETURN";
}

bool IsReturn(std::string_view code) {
    // These two codes count against the batch total, both when approved and when voided.
    return code == "40" || code == "4G";
}

std::string TransactionKey(const Record &r) {
    // For example, invoice "A1" for 1250 cents gives "A1|1250"; a void must carry the same invoice
    // and amount to find it.
    return r.invoice + '|' + std::to_string(r.amountCents);
}

// Terminal IDs name the signature file, so one that would leave the output folder or name
// no file at all is refused.
bool UsableFileStem(std::string_view stem) {
    // Rejects the empty stem, "." and "..", and any stem that contains a slash.
    return !stem.empty() && stem != "." && stem != ".." && stem.find('/') == std::string_view::npos;
}

std::string WriteSignature(const Record &r, const AnswerContext &context) {
    // The stem is checked even when no writer is set; with no writer and a usable stem, the answer
    // counts as success and nothing is written.
    if (!UsableFileStem(r.terminalId))
        return "terminal ID \"" + r.terminalId + "\" cannot name a signature file";
    if (!context.writeSignature)
        return {};
    const std::string error = context.writeSignature(r.terminalId + ".SGN");
    return error.empty() ? std::string() : "signature file not written: " + error;
}

void AppendReceiptCopy(Lines &out, const Record &r, std::string_view card,
                       const std::string &authorization, const std::string &sequence,
                       bool signature, const char *copyName) {
    out.push_back(Centered("TEST MERCHANT"));
    out.push_back(ReceiptColumns("TERMINAL", r.terminalId));
    // Date and time are each split into three two-character pairs: time "143005" prints as
    // "14.30.05".
    out.push_back(ReceiptLine("DATE " + r.date.substr(0, 2) + '/' + r.date.substr(2, 2) + '/' +
                              r.date.substr(4, 2) + "   TIME " + r.time.substr(0, 2) + '.' +
                              r.time.substr(2, 2) + '.' + r.time.substr(4, 2)));
    out.push_back(ReceiptLine(TransactionName(r.code)));
    out.push_back(ReceiptColumns("CARD", Masked(card)));
    out.push_back(ReceiptColumns("INVOICE", r.invoice));
    out.push_back(ReceiptColumns("AUTH", authorization));
    out.push_back(ReceiptColumns("SEQUENCE", sequence));
    char total[64];
    // The amount text is right-aligned in 12 columns after "TOTAL:".
    std::snprintf(total, sizeof total, "TOTAL:%12s", r.amountText.c_str());
    out.push_back(ReceiptLine(total));
    out.push_back(ReceiptLine("APPROVED"));
    if (signature) {
        out.push_back(ReceiptLine(""));
        out.push_back(ReceiptLine("X______________________________"));
    }
    out.push_back(Centered(copyName));
}

Lines AnswerBankCard(const Record &r, PinpadState &state, const AnswerContext &context) {
    // Amounts ending in 99 cents are declined before any state changes: 1099 is declined, 1100
    // goes on.
    if (r.amountCents % 100 == 99)
        return {"DSP:DECLINED", "RES:[05] DO NOT HONOUR"};

    const bool signature = r.amountCents >= kSignatureFromCents;
    // From 5000 cents on, the signature file is written before any counter moves, so a failed
    // write leaves the state untouched.
    if (signature) {
        const std::string error = WriteSignature(r, context);
        if (!error.empty())
            return {"DSP:ERROR " + error};
    }

    const std::string card =
        r.cardNumber.empty() || r.cardNumber == "key" ? kTestCardNumber : r.cardNumber;
    // The counters are incremented first, so the first approval gets authorization and sequence
    // "000001".
    const std::string authorization = SixDigits(++state.authorizations);
    const std::string sequence = SixDigits(++state.sequence);
    // Approvals with the same invoice and amount pile up under one key, in order; voids take them
    // oldest first.
    state.transactions[TransactionKey(r)].push_back({r.code, r.amountCents, authorization});
    state.batchTotalCents += IsReturn(r.code) ? -r.amountCents : r.amountCents;
    ++state.batchCount;

    Lines out = {
        "DSP:APPROVED",
        "CRN:" + card,
        "EXP:" + (r.expiry.empty() ? std::string(kDefaultExpiry) : r.expiry),
        "AUT:" + authorization,
        "INV:" + r.invoice,
        "AMT:" + r.amountText,
        "SEQ:" + sequence,
        "DAT:" + r.date,
        "TIM:" + r.time,
        "TRM:" + r.terminalId,
        "RES:[00] APPROVED",
        "RCT",
    };
    AppendReceiptCopy(out, r, card, authorization, sequence, signature, "MERCHANT COPY");
    // A line holding a single ESC separates the merchant copy from the customer copy; only the
    // merchant copy carries the signature line.
    out.emplace_back(1, '\x1b');
    AppendReceiptCopy(out, r, card, authorization, sequence, false, "CUSTOMER COPY");
    // The last line is SGN when a signature was captured, else END.
    out.emplace_back(signature ? "SGN" : "END");
    return out;
}

Lines AnswerVoid(const Record &r, PinpadState &state) {
    // Voiding reverses the entry's effect on the total: voiding a 2000-cent return adds 2000 back.
    // Voided entries stay listed and are skipped, so a second void takes the next entry or gets
    // NOT FOUND.
    const auto found = state.transactions.find(TransactionKey(r));
    if (found != state.transactions.end()) {
        for (BankTransaction &t : found->second) {
            if (t.voided)
                continue;
            t.voided = true;
            state.batchTotalCents -= IsReturn(t.code) ? -t.cents : t.cents;
            --state.batchCount;
            return {"DSP:APPROVED",           "AMT:" + r.amountText, "INV:" + r.invoice,
                    "AUT:" + t.authorization, "TRM:" + r.terminalId, "RES:[00] VOIDED"};
        }
    }
    return {"DSP:NOT FOUND", "RES:[25] NO ORIGINAL"};
}

// The record is taken by value, so filling in the swiped card changes only this copy.
Lines AnswerGift(Record r, PinpadState &state, const AnswerContext &context) {
    // A blank card number means the card is read at the pin pad, as the host leaves it for
    // activations and balances.
    if (r.cardNumber.empty())
        r.cardNumber = context.swipeCard;
    if (r.cardNumber.empty())
        return {"DSP:NO CARD"};
    const auto found = state.giftBalances.find(r.cardNumber);
    const bool known = found != state.giftBalances.end();
    auto approved = [&r](std::int64_t balance) -> Lines {
        return {"DSP:APPROVED", "CRN:" + r.cardNumber, "NBA:" + FormatCents(balance)};
    };

    // Activation: the amount becomes the opening balance; a card that is already active is
    // refused.
    if (r.code == "23") {
        // The card read is named, so that the client can load it instead.
        if (known)
            return {"DSP:CARD ALREADY ACTIVE", "CRN:" + r.cardNumber};
        state.giftBalances.emplace(r.cardNumber, r.amountCents);
        return approved(r.amountCents);
    }
    if (r.code == "Y3") {
        // A reload onto an unknown card starts from zero and so also activates it; the cap is
        // checked before the balance is stored.
        const std::int64_t balance = (known ? found->second : 0) + r.amountCents;
        if (balance > kMaxGiftBalanceCents)
            return {"DSP:ERROR gift balance would exceed " + FormatCents(kMaxGiftBalanceCents)};
        state.giftBalances[r.cardNumber] = balance;
        return approved(balance);
    }
    // The remaining codes, balance and redeem, need an active card.
    if (!known)
        return {"DSP:CARD NOT ACTIVE"};
    if (r.code == "D3")
        return approved(found->second);
    // "83", redeem.
    if (found->second < r.amountCents)
        return {"DSP:INSUFFICIENT FUNDS", "NBA:" + FormatCents(found->second)};
    found->second -= r.amountCents;
    return approved(found->second);
}

Lines AnswerCloseBatch(PinpadState &state) {
    // The totals are reported before they are reset.
    Lines out = {"DSP:BATCH CLOSED", "AMT:" + FormatCents(state.batchTotalCents),
                 "SEQ:" + std::to_string(state.batchCount)};
    // A closed batch is settled: its transactions can no longer be voided.
    state.transactions.clear();
    state.batchTotalCents = 0;
    state.batchCount = 0;
    return out;
}

}  // namespace

std::vector<std::string> AnswerRecord(std::string_view line, PinpadState &state,
                                      const AnswerContext &context) {
    ParseOutcome parsed = ParseRecord(line);
    // An unparseable line gets a single error line carrying the parser's reason.
    if (!parsed.record)
        return {"DSP:ERROR " + parsed.error};
    Record &r = *parsed.record;
    switch (r.kind) {
        case RecordKind::Status:
            return {"DSP:READY", "TRM:" + r.terminalId};
        case RecordKind::CloseBatch:
            return AnswerCloseBatch(state);
        case RecordKind::Prompt:
            // An "SM1" prompt echoes its text; any other prompt simulates a swipe with the
            // configured card.
            if (r.code == "SM1")
                return {"DSP:" + r.text1};
            if (context.swipeCard.empty())
                return {"DSP:NO CARD"};
            return {"DSP:CARD READ", "CRN:" + context.swipeCard};
        case RecordKind::BankCard:
            // A bank card record with code "R0" is a void; every other code is a transaction.
            if (r.code == "R0")
                return AnswerVoid(r, state);
            return AnswerBankCard(r, state, context);
        case RecordKind::Signature: {
            const std::string error = WriteSignature(r, context);
            if (!error.empty())
                return {"DSP:ERROR " + error};
            return {"SP:SIGNATURE CAPTURED", "DSP:SIGNATURE OK"};
        }
        case RecordKind::Gift:
            return AnswerGift(r, state, context);
        case RecordKind::ReceiptDisplay:
            // A record flagged to clear the display empties the queue first; the queue then keeps
            // only the newest kDisplayedKept records, dropping the oldest.
            if (r.clearDisplay)
                state.displayed.clear();
            state.displayed.push_back(std::move(r));
            while (state.displayed.size() > kDisplayedKept)
                state.displayed.pop_front();
            return {"DSP:DISPLAYED"};
    }
    // Reached only for a kind value that no case above names.
    return {"DSP:ERROR record kind not answered"};
}

void AppendWireLine(std::string &out, std::string_view line) {
    // A line that starts with '.' gets one more dot, so ".DOT" goes out as "..DOT" and cannot be
    // taken for the closing line.
    if (!line.empty() && line.front() == '.')
        out += '.';
    out += line;
    out += "\r\n";
}

std::string EncodeAnswer(const std::vector<std::string> &lines) {
    std::string out;
    // The 3 counts the closing ".\r\n"; each line gets room for a stuffing dot and CR LF, so out
    // never has to grow.
    size_t size = 3;
    for (const std::string &line : lines)
        size += line.size() + 3;
    out.reserve(size);
    for (const std::string &line : lines)
        AppendWireLine(out, line);
    out += ".\r\n";
    return out;
}

LineReader::Result LineReader::Feed(std::string_view bytes) {
    // Once a line or an error is found, later bytes are ignored and the same result is returned,
    // which also keeps buffer_, and so line_'s view into it, unchanged.
    if (result_ != Result::NeedMore)
        return result_;
    buffer_.append(bytes);
    while (true) {
        // The search starts at scanned_, so bytes already searched are not searched again.
        const size_t lf = buffer_.find('\n', scanned_);
        if (lf == std::string::npos) {
            scanned_ = buffer_.size();
            // Counted from the start of the pending line, so skipped empty lines before it do not
            // count toward the 64 KiB limit.
            if (buffer_.size() - lineStart_ > kMaxLine) {
                error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
                result_ = Result::Error;
            }
            return result_;
        }
        // A line feed with no carriage return before it is an error; comparing lf with lineStart_
        // first also keeps the check from reading before the line, as for a lone "\n".
        if (lf == lineStart_ || buffer_[lf - 1] != '\r') {
            error_ = "line at byte " + std::to_string(lineStart_) + " does not end in CR LF";
            result_ = Result::Error;
            return result_;
        }
        const size_t length = lf - 1 - lineStart_;
        // A bare CR LF is an empty line; the start moves past it and the search goes on.
        if (length == 0) {
            lineStart_ = scanned_ = lf + 1;
            continue;
        }
        line_ = std::string_view(buffer_).substr(lineStart_, length);
        result_ = Result::Line;
        return result_;
    }
}

}  // namespace kestrelon::sim
