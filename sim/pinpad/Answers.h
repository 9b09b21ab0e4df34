#pragma once

#include "sim/pinpad/Records.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrelon::sim {

inline constexpr const char *kDefaultSwipeCard = "6035710000000001";
// Card number answered when the card was read or keyed at the pin pad. It goes out in clear
// so that the client's masking is exercised.
inline constexpr const char *kTestCardNumber = "4111111111111111";
inline constexpr const char *kDefaultExpiry = "1229";
// From this amount on, an approved bank card transaction captures a signature.
inline constexpr std::int64_t kSignatureFromCents = 5000;
inline constexpr std::size_t kDisplayedKept = 64;

struct BankTransaction {
    std::string code;
    std::int64_t cents = 0;
    std::string authorization;
    bool voided = false;
};

// Everything the pin pad remembers between exchanges. Not locked: whoever shares it
// serialises the calls to AnswerRecord.
struct PinpadState {
    std::unordered_map<std::string, std::int64_t> giftBalances;  // by trimmed card number
    // Approved bank card transactions of the open batch, by invoice reference and amount.
    std::unordered_map<std::string, std::vector<BankTransaction>> transactions;
    std::int64_t batchTotalCents = 0;  // sales less returns, voids taken out
    std::int64_t batchCount = 0;
    std::uint32_t authorizations = 0;
    std::uint32_t sequence = 0;
    std::deque<Record> displayed;  // receipt display records, oldest first
};

struct AnswerContext {
    std::string swipeCard = kDefaultSwipeCard;  // empty: the swipe fails
    // Writes the signature bitmap under this file name; returns why it could not, or "".
    // Called before any state changes, so a failed write leaves no trace.
    std::function<std::string(const std::string &fileName)> writeSignature;
};

// The answer lines (without line ends, not dot-stuffed, without the closing ".") to one
// received record line.
std::vector<std::string> AnswerRecord(std::string_view line, PinpadState &state,
                                      const AnswerContext &context);

// One answer line as it goes on the wire: dot-stuffed and ended with CR LF.
void AppendWireLine(std::string &out, std::string_view line);
// The whole answer as it goes on the wire, closing "." line included.
std::string EncodeAnswer(const std::vector<std::string> &lines);

// Collects the bytes of one connection up to its first non-empty line. Empty lines before
// it are skipped; so is everything after it, such as the extra line end that follows a
// gift record.
class LineReader {
public:
    enum class Result { NeedMore, Line, Error };
    static constexpr std::size_t kMaxLine = 64 * 1024;

    LineReader() { buffer_.reserve(1024); }

    Result Feed(std::string_view bytes);
    Result result() const { return result_; }
    // Valid after Result::Line.
    std::string_view line() const { return line_; }
    // Valid after Result::Error.
    const std::string &error() const { return error_; }

private:
    std::string buffer_;
    std::size_t lineStart_ = 0;
    std::size_t scanned_ = 0;
    std::string_view line_;
    std::string error_;
    Result result_ = Result::NeedMore;
};

}  // namespace kestrelon::sim
