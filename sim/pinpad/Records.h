#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::sim {

enum class RecordKind { Status, CloseBatch, Prompt, BankCard, Signature, Gift, ReceiptDisplay };

// One record from padbridge, split into its fields. Text fields are trimmed of their fill
// blanks; only the fields of the record's own kind are set.
struct Record {
    RecordKind kind = RecordKind::Status;
    // "XO1", "TS1", "SK1"/"SM1", "SG1", "RD"; bank card "00", "40", "0G", "4G", "R0";
    // gift "23", "D3", "83", "Y3".
    std::string code;
    std::string terminalId;

    // Prompt.
    std::string text1;
    std::string text2;

    // Bank card and gift. A bank card number is empty (read at the pin pad), "key" (keyed
    // at the pin pad) or digits; a gift card number is any text.
    std::string cardNumber;
    std::string expiry;      // bank card: empty or four digits
    bool hasAmount = false;  // a gift balance inquiry may leave the amount blank
    std::string amountText;  // blanks removed, e.g. "125.00"
    std::int64_t amountCents = 0;
    std::string invoice;  // twelve digits
    std::string date;     // mmddyy
    std::string time;     // hhmmss

    // Receipt display.
    bool clearDisplay = false;
    std::string title;
    std::string status;
    std::vector<std::string> lines;  // nine lines: type character and 40 characters of text
};

struct ParseOutcome {
    std::optional<Record> record;
    std::string error;  // why there is no record
};

// Exact lengths of each record as a line, without its line end.
inline constexpr std::size_t kShortRecordLength = 81;  // status, close batch, prompt
inline constexpr std::size_t kBankCardLength = 458;
inline constexpr std::size_t kSignatureLength = 632;
inline constexpr std::size_t kGiftLength = 270;  // the record's own CR LF ends the line
inline constexpr std::size_t kReceiptDisplayLength = 490;

ParseOutcome ParseRecord(std::string_view line);

// Amounts on the wire and in answers: digits, "." and two decimals.
std::string FormatCents(std::int64_t cents);

}  // namespace kestrelon::sim
