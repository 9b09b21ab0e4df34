/*
 * Turns one record line from padbridge into a Record or an error text. ParseRecord first rejects
 * control characters, then picks a parser by the line's exact length; the 81-character length is
 * shared by three kinds, told apart by their leading code. Each parser fills the Record from fixed
 * offsets and runs a Fields checker over the rest of the layout, whose first failed check becomes
 * the error. Finish then turns that checker into a ParseOutcome holding either the record or the
 * error. FormatCents goes the other way, writing cents back as digits with two decimals for
 * answers.
 */
#include "sim/pinpad/Records.h"

#include <cstdio>

namespace kestrelon::sim {

namespace {

// Strips only spaces, the fill character of the fixed-width fields; any other character stays in
// place.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// An empty view counts as not digits, so a required numeric field that is missing fails.
bool AllDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Also true for an empty view.
bool AllBlank(std::string_view s) {
    return s.find_first_not_of(' ') == std::string_view::npos;
}

// "digits.dd" into cents; false for anything else. At most 13 characters arrive, so the
// value always fits.
bool ParseAmount(std::string_view s, std::int64_t &cents) {
    // The dot needs at least one character before it and exactly two after it: "125.00" gives dot
    // 3 and 6 - 3 = 3, while "1.5" and ".50" fail here.
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 0 || s.size() - dot != 3)
        return false;
    const std::string_view whole = s.substr(0, dot);
    const std::string_view fraction = s.substr(dot + 1);
    if (!AllDigits(whole) || !AllDigits(fraction))
        return false;
    std::int64_t value = 0;
    for (char c : whole)
        value = value * 10 + (c - '0');
    // For "125.07": the whole part gives 125 * 100 = 12500, plus 0 * 10 and 7, so 12507 cents.
    cents = value * 100 + (fraction[0] - '0') * 10 + (fraction[1] - '0');
    return true;
}

std::string Quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Field checks for one record; the first failure is kept as the error.
class Fields {
public:
    // Holds views into the caller's line, so the line must outlive the checker; the offsets the
    // parsers pass stay in range only because ParseRecord dispatches on exact length.
    Fields(std::string_view line, const char *kind) : line_(line), kind_(kind) {}

    std::string_view At(size_t offset, size_t length) const { return line_.substr(offset, length); }

    bool Ok() const { return error_.empty(); }
    const std::string &Error() const { return error_; }

    // Each check is skipped once a failure is recorded, so the parsers can call checks back to
    // back without testing Ok, and a later check never replaces the first error.
    void Constant(size_t offset, std::string_view expected, const char *name) {
        if (!Ok())
            return;
        const std::string_view got = At(offset, expected.size());
        if (got != expected)
            Fail(std::string(name) + " at " + std::to_string(offset) + " is " + Quoted(got) +
                 ", not " + Quoted(expected));
    }

    void Blanks(size_t offset, size_t length) {
        if (!Ok())
            return;
        const std::string_view got = At(offset, length);
        // The reported position is that of the first offending character: a blank field at 35
        // whose third byte is "A" gives "blank expected at 37".
        const size_t bad = got.find_first_not_of(' ');
        if (bad != std::string_view::npos)
            Fail("blank expected at " + std::to_string(offset + bad) + ", found " +
                 Quoted(got.substr(bad, 1)));
    }

    void Digits(size_t offset, size_t length, const char *name) {
        if (!Ok())
            return;
        const std::string_view got = At(offset, length);
        if (!AllDigits(got))
            Fail(std::string(name) + " at " + std::to_string(offset) + " is " + Quoted(got) +
                 ", not " + std::to_string(length) + " digits");
    }

    // Only the first call sets the message, prefixed with the record kind, as in "gift record:
    // ...".
    void Fail(const std::string &what) {
        if (Ok())
            error_ = std::string(kind_) + " record: " + what;
    }

private:
    std::string_view line_;
    const char *kind_;
    std::string error_;
};

// Fields filled before a failure are thrown away together with the record.
ParseOutcome Finish(Fields &f, Record &&record) {
    if (!f.Ok())
        return {std::nullopt, f.Error()};
    return {std::move(record), {}};
}

ParseOutcome ParseShort(std::string_view line) {
    // All three short kinds keep the terminal id at 69..80, so it is read before the code is
    // known.
    const std::string_view code = line.substr(0, 3);
    Record r;
    r.code = std::string(code);
    r.terminalId = std::string(Trim(line.substr(69, 12)));
    if (code == "XO1") {
        Fields f(line, "status");
        r.kind = RecordKind::Status;
        // A status record carries the fixed code, then blanks up to the terminal id: 8 + 61 = 69.
        f.Constant(3, "32010", "status code");
        f.Blanks(8, 61);
        return Finish(f, std::move(r));
    }
    if (code == "TS1") {
        Fields f(line, "close batch");
        r.kind = RecordKind::CloseBatch;
        f.Blanks(3, 66);
        return Finish(f, std::move(r));
    }
    if (code == "SK1" || code == "SM1") {
        Fields f(line, "prompt");
        r.kind = RecordKind::Prompt;
        // Two prompt lines of 16 characters each, then blanks from 35 up to the terminal id at 69.
        r.text1 = std::string(Trim(line.substr(3, 16)));
        r.text2 = std::string(Trim(line.substr(19, 16)));
        f.Blanks(35, 34);
        return Finish(f, std::move(r));
    }
    return {std::nullopt, "record of 81 characters with code " + Quoted(code) + " is not known"};
}

ParseOutcome ParseBankCard(std::string_view line) {
    const std::string_view code = line.substr(0, 2);
    // Any code other than these five is rejected before a single field is checked.
    if (code != "00" && code != "40" && code != "0G" && code != "4G" && code != "R0")
        return {std::nullopt,
                "bank card record: transaction code " + Quoted(code) + " is not known"};
    Fields f(line, "bank card");
    Record r;
    r.kind = RecordKind::BankCard;
    r.code = std::string(code);
    f.Constant(2, "8", "record type");

    // After trimming, the 40-character field must be empty, the word "key" or all digits.
    const std::string_view card = Trim(line.substr(3, 40));
    if (!card.empty() && card != "key" && !AllDigits(card))
        f.Fail("card number " + Quoted(card) + " is not blank, \"key\" or digits");
    // Trim hides leading blanks, so the raw first character is checked as well: " 12345" trims to
    // digits but starts with a blank and fails.
    if (f.Ok() && line[3] == ' ' && !card.empty())
        f.Fail("card number at 3 is not left-justified");
    r.cardNumber = std::string(card);

    const std::string_view expiry = line.substr(43, 4);
    // A blank expiry is allowed and leaves expiry empty; anything else must be four digits.
    if (!AllBlank(expiry)) {
        f.Digits(43, 4, "expiry");
        r.expiry = std::string(expiry);
    }

    // Right-justified: nothing after the amount, only blanks before it.
    const std::string_view amountField = line.substr(47, 10);
    const std::string_view amount = Trim(amountField);
    // A trailing blank means the amount is not right-justified: "    125.00" passes, while "125.00
    // " fails although both trim to "125.00".
    if (f.Ok() && (amountField.back() == ' ' || !ParseAmount(amount, r.amountCents)))
        f.Fail("amount at 47 is " + Quoted(amountField) +
               ", not a right-justified amount with two decimals");
    // Set even when the amount check failed; in that case Finish discards the whole record.
    r.hasAmount = true;
    r.amountText = std::string(amount);

    f.Digits(57, 12, "invoice reference");
    r.invoice = std::string(line.substr(57, 12));
    r.terminalId = std::string(Trim(line.substr(69, 12)));
    // From here the checks pin the fixed layout up to the end mark at 456, whose two characters
    // bring the line to its 458-character length.
    f.Blanks(81, 76);
    f.Constant(157, "0.0       ", "amount field");
    f.Constant(167, "0.0       ", "amount field");
    f.Blanks(177, 1);
    f.Digits(178, 6, "date");
    r.date = std::string(line.substr(178, 6));
    f.Constant(184, "0000000.00", "amount field");
    f.Blanks(194, 27);
    f.Digits(221, 6, "time");
    r.time = std::string(line.substr(221, 6));
    f.Constant(227, "0000000000000", "zero field");
    f.Blanks(240, 25);
    f.Constant(265, "000000000000000000000000", "zero field");
    f.Constant(289, "0.0       ", "amount field");
    f.Blanks(299, 89);
    f.Constant(388, "01", "count field");
    f.Blanks(390, 66);
    f.Constant(456, "~~", "end mark");
    return Finish(f, std::move(r));
}

ParseOutcome ParseSignature(std::string_view line) {
    Fields f(line, "signature");
    Record r;
    r.kind = RecordKind::Signature;
    r.code = "SG1";
    // Every field except the terminal id is fixed, so only that is kept; the blanks from 82 run to
    // the end, 82 + 550 = 632.
    f.Constant(0, "SG1", "record code");
    f.Constant(3, "60 ", "prompt field");
    f.Constant(6, "0030", "time-out field");
    f.Blanks(10, 37);
    f.Constant(47, "0000001.00", "amount field");
    f.Blanks(57, 12);
    r.terminalId = std::string(Trim(line.substr(69, 12)));
    f.Constant(81, "E", "language field");
    f.Blanks(82, 550);
    return Finish(f, std::move(r));
}

ParseOutcome ParseGift(std::string_view line) {
    const std::string_view code = line.substr(0, 2);
    // Only these four codes are accepted, again before any field is checked.
    if (code != "23" && code != "D3" && code != "83" && code != "Y3")
        return {std::nullopt, "gift record: transaction code " + Quoted(code) + " is not known"};
    Fields f(line, "gift");
    Record r;
    r.kind = RecordKind::Gift;
    r.code = std::string(code);
    f.Constant(2, "4", "record type");
    // The 80-character gift card field is free text, only trimmed.
    r.cardNumber = std::string(Trim(line.substr(3, 80)));

    // Left-justified: the amount, then only blanks.
    const std::string_view amountField = line.substr(83, 13);
    const std::string_view amount = Trim(amountField);
    // Only code "D3" may leave the amount blank; hasAmount then stays false and amountCents 0.
    if (amount.empty()) {
        if (code != "D3")
            f.Fail("amount at 83 is blank");
    } else if (amountField.front() == ' ' || !ParseAmount(amount, r.amountCents)) {
        f.Fail("amount at 83 is " + Quoted(amountField) +
               ", not a left-justified amount with two decimals");
    } else {
        r.hasAmount = true;
        r.amountText = std::string(amount);
    }
    f.Blanks(96, 17);
    // In this kind the terminal id sits at 113, not at 69.
    r.terminalId = std::string(Trim(line.substr(113, 12)));
    f.Blanks(125, 141);
    f.Constant(266, "0000", "end field");
    return Finish(f, std::move(r));
}

ParseOutcome ParseReceiptDisplay(std::string_view line) {
    Fields f(line, "receipt display");
    Record r;
    r.kind = RecordKind::ReceiptDisplay;
    // The stored code is "RD", although the line must begin with "RD1E".
    r.code = "RD";
    f.Constant(0, "RD1E", "record code");
    const char flag = line[4];
    // Guarded by Ok so that an earlier record-code error stays the reported one.
    if (f.Ok() && flag != '0' && flag != '1')
        f.Fail("clear flag at 4 is " + Quoted(line.substr(4, 1)) + ", not \"0\" or \"1\"");
    r.clearDisplay = flag == '1';
    f.Blanks(5, 16);
    f.Constant(21, "TRANINFO", "display kind");
    r.title = std::string(Trim(line.substr(29, 40)));
    r.terminalId = std::string(Trim(line.substr(69, 12)));
    r.status = std::string(Trim(line.substr(81, 40)));
    // Nine lines of 41 characters each, kept untrimmed: 121 + 9 * 41 = 490, the full record
    // length.
    for (size_t i = 0; i < 9; ++i)
        r.lines.emplace_back(line.substr(121 + i * 41, 41));
    return Finish(f, std::move(r));
}

}  // namespace

// Negates in unsigned arithmetic so that even the most negative value has a magnitude without
// overflow; 12345 gives "123.45" and -5 gives "-0.05".
std::string FormatCents(std::int64_t cents) {
    char buffer[32];
    const bool negative = cents < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t(0) - std::uint64_t(cents) : std::uint64_t(cents);
    std::snprintf(buffer, sizeof buffer, "%s%llu.%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 100),
                  static_cast<unsigned long long>(magnitude % 100));
    return buffer;
}

ParseOutcome ParseRecord(std::string_view line) {
    // A control character would end up in an answer line and could break its framing.
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            char what[64];
            std::snprintf(what, sizeof what, "control character 0x%02X at %zu", c, i);
            return {std::nullopt, what};
        }
    }
    // Only exact lengths are accepted, which also keeps every fixed offset read by the parsers
    // inside the line.
    switch (line.size()) {
        case kShortRecordLength:
            return ParseShort(line);
        case kBankCardLength:
            return ParseBankCard(line);
        case kSignatureLength:
            return ParseSignature(line);
        case kGiftLength:
            return ParseGift(line);
        case kReceiptDisplayLength:
            return ParseReceiptDisplay(line);
        default:
            return {std::nullopt,
                    "record of " + std::to_string(line.size()) + " characters is not known"};
    }
}

}  // namespace kestrelon::sim
