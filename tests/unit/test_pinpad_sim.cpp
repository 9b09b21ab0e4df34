// The pin pad simulator: its records are built here byte by byte from the record layouts, so
// an offset mistake in the parser shows up as a disagreement.
#include "sim/pinpad/Answers.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "sim/pinpad/Records.h"
#include "sim/pinpad/SignatureBitmap.h"
#include "tests/fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the simulator runs with this process's environment.
extern char **environ;

namespace {

using namespace kestrelon::sim;
using kestrelon::test::TempDir;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// --- Records ----------------------------------------------------------------------------

std::string Layout(std::size_t length,
                   std::initializer_list<std::pair<std::size_t, std::string>> fields) {
    // Starts with a blank record of fixed length and writes each field at its offset; replace over
    // value.size() characters keeps the length, as long as each field ends within it.
    std::string s(length, ' ');
    for (const auto &[offset, value] : fields)
        s.replace(offset, value.size(), value);
    return s;
}

std::string Right(const std::string &value, std::size_t width) {
    // Right-aligns a value in a field of width characters; the value must not be longer than
    // width.
    return std::string(width - value.size(), ' ') + value;
}

// Fills the whole field, so a terminal ID taken from the wrong offset shows.
const std::string kTerminal = "LANE00000001";

std::string StatusRecord(const std::string &terminal = kTerminal) {
    // 81 characters: code at 0, "32010" at 3, the 12-character terminal at 69 to the end.
    return Layout(81, {{0, "XO1"}, {3, "32010"}, {69, terminal}});
}

std::string CloseBatchRecord() {
    return Layout(81, {{0, "TS1"}, {69, kTerminal}});
}

std::string PromptRecord(const std::string &code, const std::string &text1,
                         const std::string &text2 = "") {
    return Layout(81, {{0, code}, {3, text1}, {19, text2}, {69, kTerminal}});
}

// Defaults make an approved sale of "125.00"; blank card and expiry are read at the simulated pin
// pad.
struct Bank {
    std::string code = "00";
    std::string card;
    std::string expiry;
    std::string amount = "125.00";
    std::string invoice = "000000000123";
    std::string terminal = kTerminal;
};

std::string BankRecord(const Bank &b) {
    // 458 characters with the amount right-aligned in 10 at 47 and "~~" at 456; the other fixed
    // values fill the constant fields the parser checks byte by byte.
    return Layout(458, {{0, b.code},
                        {2, "8"},
                        {3, b.card},
                        {43, b.expiry},
                        {47, Right(b.amount, 10)},
                        {57, b.invoice},
                        {69, b.terminal},
                        {157, "0.0"},
                        {167, "0.0"},
                        {178, "031524"},
                        {184, "0000000.00"},
                        {221, "134501"},
                        {227, std::string(13, '0')},
                        {265, std::string(24, '0')},
                        {289, "0.0"},
                        {388, "01"},
                        {456, "~~"}});
}

std::string SignatureRecord(const std::string &terminal = kTerminal) {
    return Layout(
        632, {{0, "SG1"}, {3, "60"}, {6, "0030"}, {47, "0000001.00"}, {69, terminal}, {81, "E"}});
}

// The line of a gift record: the record's own CR LF becomes its line end.
std::string GiftRecord(const std::string &code, const std::string &card,
                       const std::string &amount) {
    return Layout(270,
                  {{0, code}, {2, "4"}, {3, card}, {83, amount}, {113, kTerminal}, {266, "0000"}});
}

std::string ReceiptDisplayRecord(bool clear, const std::string &title) {
    // Nine lines of 41 characters start at 121, the last at 121 + 8 * 41 = 449 and ending at 490;
    // each begins with "TLINE n   " so their order can be checked.
    std::string r = Layout(490, {{0, "RD1E"},
                                 {4, clear ? "1" : "0"},
                                 {21, "TRANINFO"},
                                 {29, title},
                                 {69, kTerminal},
                                 {81, "PLEASE WAIT"}});
    for (std::size_t i = 0; i < 9; ++i)
        r.replace(121 + i * 41, 10, "TLINE " + std::to_string(i) + "   ");
    return r;
}

// Overwrites one field in a copy, to make a record with a single bad value.
std::string With(std::string record, std::size_t offset, const std::string &value) {
    record.replace(offset, value.size(), value);
    return record;
}

TEST(PinpadRecordParse, RecognisesEachKindByLengthAndCode) {
    struct Case {
        const char *name;
        std::string line;
        RecordKind kind;
        const char *code;
    };
    // The receipt display record begins "RD1E", yet its code comes back as "RD".
    const Case cases[] = {
        {"status", StatusRecord(), RecordKind::Status, "XO1"},
        {"close batch", CloseBatchRecord(), RecordKind::CloseBatch, "TS1"},
        {"swipe prompt", PromptRecord("SK1", "1"), RecordKind::Prompt, "SK1"},
        {"message prompt", PromptRecord("SM1", "Thank You"), RecordKind::Prompt, "SM1"},
        {"sale", BankRecord({.code = "00"}), RecordKind::BankCard, "00"},
        {"return", BankRecord({.code = "40"}), RecordKind::BankCard, "40"},
        {"debit sale", BankRecord({.code = "0G"}), RecordKind::BankCard, "0G"},
        {"debit return", BankRecord({.code = "4G"}), RecordKind::BankCard, "4G"},
        {"void", BankRecord({.code = "R0"}), RecordKind::BankCard, "R0"},
        {"signature", SignatureRecord(), RecordKind::Signature, "SG1"},
        {"gift activate", GiftRecord("23", "G1", "25.00"), RecordKind::Gift, "23"},
        {"gift balance", GiftRecord("D3", "G1", ""), RecordKind::Gift, "D3"},
        {"gift redeem", GiftRecord("83", "G1", "1.00"), RecordKind::Gift, "83"},
        {"gift reload", GiftRecord("Y3", "G1", "1.00"), RecordKind::Gift, "Y3"},
        {"receipt display", ReceiptDisplayRecord(true, "TITLE"), RecordKind::ReceiptDisplay, "RD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome parsed = ParseRecord(c.line);
        ASSERT_TRUE(parsed.record) << parsed.error;
        EXPECT_EQ(parsed.record->kind, c.kind);
        EXPECT_EQ(parsed.record->code, c.code);
        // The whole 12-character terminal must come back, so a field taken from a wrong offset or
        // cut short shows.
        EXPECT_EQ(parsed.record->terminalId, kTerminal);
    }
}

TEST(PinpadRecordParse, TakesTheVariableFieldsFromTheirOffsets) {
    const ParseOutcome bank = ParseRecord(BankRecord({.card = "5454545454545454",
                                                      .expiry = "0526",
                                                      .amount = "1234.56",
                                                      .invoice = "987654321012"}));
    ASSERT_TRUE(bank.record) << bank.error;
    EXPECT_EQ(bank.record->cardNumber, "5454545454545454");
    EXPECT_EQ(bank.record->expiry, "0526");
    EXPECT_EQ(bank.record->amountText, "1234.56");
    // "1234.56" becomes 123456 cents; the gift "7.05" below becomes 705.
    EXPECT_EQ(bank.record->amountCents, 123456);
    EXPECT_EQ(bank.record->invoice, "987654321012");
    EXPECT_EQ(bank.record->date, "031524");
    EXPECT_EQ(bank.record->time, "134501");

    const ParseOutcome gift = ParseRecord(GiftRecord("83", "MANUAL", "7.05"));
    ASSERT_TRUE(gift.record) << gift.error;
    EXPECT_EQ(gift.record->cardNumber, "MANUAL");
    EXPECT_EQ(gift.record->amountCents, 705);

    const ParseOutcome display = ParseRecord(ReceiptDisplayRecord(false, "THE TITLE"));
    ASSERT_TRUE(display.record) << display.error;
    EXPECT_FALSE(display.record->clearDisplay);
    EXPECT_EQ(display.record->title, "THE TITLE");
    EXPECT_EQ(display.record->status, "PLEASE WAIT");
    ASSERT_EQ(display.record->lines.size(), 9u);
    EXPECT_EQ(display.record->lines[8].substr(0, 7), "TLINE 8");
    // Display lines keep their full 41-character width, trailing blanks included.
    EXPECT_EQ(display.record->lines[8].size(), 41u);

    const ParseOutcome prompt = ParseRecord(PromptRecord("SM1", "Thank You", "Come again"));
    ASSERT_TRUE(prompt.record) << prompt.error;
    EXPECT_EQ(prompt.record->text1, "Thank You");
    EXPECT_EQ(prompt.record->text2, "Come again");
}

// Every byte of every constant field matters: one wrong byte makes the record malformed.
TEST(PinpadRecordParse, RejectsAnyWrongByteInAConstantField) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char *name;
        std::string line;
        Ranges constants;
    };
    // Each range is an offset and a length of bytes that must be exactly as built; e.g. status {8,
    // 61} covers bytes 8 to 68 between "32010" and the terminal.
    const Case cases[] = {
        {"status", StatusRecord(), {{3, 5}, {8, 61}}},
        {"close batch", CloseBatchRecord(), {{3, 66}}},
        {"prompt", PromptRecord("SK1", "1"), {{35, 34}}},
        {"bank card",
         BankRecord({}),
         {{2, 1},
          {81, 76},
          {157, 10},
          {167, 10},
          {177, 1},
          {184, 10},
          {194, 27},
          {227, 13},
          {240, 25},
          {265, 24},
          {289, 10},
          {299, 89},
          {388, 2},
          {390, 66},
          {456, 2}}},
        {"signature",
         SignatureRecord(),
         {{0, 3}, {3, 3}, {6, 4}, {10, 37}, {47, 10}, {57, 12}, {81, 1}, {82, 550}}},
        {"gift", GiftRecord("23", "G1", "25.00"), {{2, 1}, {96, 17}, {125, 141}, {266, 4}}},
        {"receipt display", ReceiptDisplayRecord(true, "T"), {{0, 4}, {5, 16}, {21, 8}}},
    };
    for (const Case &c : cases) {
        // The untouched record must parse first, so any failure in the loop comes from the one
        // changed byte.
        ASSERT_TRUE(ParseRecord(c.line).record) << c.name;
        for (const auto &[offset, length] : c.constants) {
            for (std::size_t at = offset; at < offset + length; ++at) {
                std::string broken = c.line;
                broken[at] = '#';
                EXPECT_FALSE(ParseRecord(broken).record) << c.name << ", byte " << at;
            }
        }
    }
}

TEST(PinpadRecordParse, MalformedRecordsAreAnsweredWithTheReason) {
    struct Case {
        std::string line;
        const char *reason;
    };
    // Each reason names the field or its offset: a CR after a 270-character gift record is
    // reported at 270, amounts need two decimals right-aligned in their field, and a blank amount
    // is refused for a redeem though a balance allows it.
    const Case cases[] = {
        {StatusRecord().substr(0, 80), "record of 80 characters is not known"},
        {StatusRecord() + " ", "record of 82 characters is not known"},
        {GiftRecord("23", "G1", "25.00") + "\r", "control character 0x0D at 270"},
        {With(StatusRecord(), 0, "XO2"), "code \"XO2\" is not known"},
        {With(StatusRecord(), 3, "32011"), "\"32011\", not \"32010\""},
        {With(StatusRecord(), 70, "\t"), "control character 0x09 at 70"},
        {BankRecord({.code = "99"}), "transaction code \"99\" is not known"},
        {BankRecord({.card = "4111-1111"}), "card number"},
        {BankRecord({.card = " 4111"}), "card number"},
        {BankRecord({.expiry = "12a9"}), "expiry"},
        {BankRecord({.amount = "125.0"}), "amount at 47"},
        {BankRecord({.amount = "12500"}), "amount at 47"},
        {BankRecord({.amount = "125.00 "}), "amount at 47"},
        {BankRecord({.amount = ""}), "amount at 47"},
        {BankRecord({.invoice = "00000000012A"}), "invoice reference"},
        {With(BankRecord({}), 178, "0315 4"), "date"},
        {With(BankRecord({}), 221, "1345x1"), "time"},
        {With(BankRecord({}), 456, "~ "), "end mark"},
        {GiftRecord("99", "G1", "1.00"), "transaction code \"99\" is not known"},
        {GiftRecord("23", "G1", "25"), "amount at 83"},
        {GiftRecord("23", "G1", " 25.00"), "amount at 83"},
        {GiftRecord("83", "G1", ""), "amount at 83 is blank"},
        {With(ReceiptDisplayRecord(true, "T"), 4, "2"), "clear flag"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const ParseOutcome parsed = ParseRecord(c.line);
        ASSERT_FALSE(parsed.record);
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
        PinpadState state;
        // A record that does not parse is answered with one "DSP:ERROR " line carrying the
        // parser's own reason.
        EXPECT_EQ(AnswerRecord(c.line, state, {}), Lines{"DSP:ERROR " + parsed.error});
    }
}

// --- Answers ----------------------------------------------------------------------------

class PinpadAnswers : public ::testing::Test {
protected:
    // Records each signature file name asked for and returns signatureError; an empty one means
    // the write succeeded.
    PinpadAnswers() {
        context.writeSignature = [this](const std::string &name) {
            written.push_back(name);
            return signatureError;
        };
    }

    // state lives as long as the fixture, so answers within one test build on earlier ones (sales,
    // voids, gift balances).
    Lines Answer(const std::string &line) { return AnswerRecord(line, state, context); }

    Lines Sale(const std::string &amount, const std::string &invoice,
               const std::string &code = "00") {
        return Answer(BankRecord({.code = code, .amount = amount, .invoice = invoice}));
    }

    Lines Void(const std::string &amount, const std::string &invoice) {
        return Answer(BankRecord({.code = "R0", .amount = amount, .invoice = invoice}));
    }

    // Returns what follows the first line that starts with the tag; a missing tag gives "(no
    // TAG)", so a mismatch names it.
    static std::string Tag(const Lines &lines, const std::string &tag) {
        for (const std::string &line : lines) {
            if (line.rfind(tag, 0) == 0)
                return line.substr(tag.size());
        }
        return "(no " + tag + ")";
    }

    PinpadState state;
    AnswerContext context;
    std::vector<std::string> written;
    std::string signatureError;
};

TEST_F(PinpadAnswers, StatusSaysReadyWithTheTerminal) {
    EXPECT_EQ(Answer(StatusRecord("T 42")), (Lines{"DSP:READY", "TRM:T 42"}));
}

TEST_F(PinpadAnswers, ApprovedSaleGivesTagsInOrderThenTwoReceiptCopies) {
    const Lines answer = Answer(BankRecord({.card = "5454545454545454",
                                            .expiry = "0526",
                                            .amount = "25.00",
                                            .invoice = "000000000777"}));
    ASSERT_GT(answer.size(), 12u);
    EXPECT_EQ(Lines(answer.begin(), answer.begin() + 12),
              (Lines{"DSP:APPROVED", "CRN:5454545454545454", "EXP:0526", "AUT:000001",
                     "INV:000000000777", "AMT:25.00", "SEQ:000001", "DAT:031524", "TIM:134501",
                     "TRM:LANE00000001", "RES:[00] APPROVED", "RCT"}));
    // The receipt is what lies between the twelve tags, which end with "RCT", and the final "END".
    const Lines receipt(answer.begin() + 12, answer.end() - 1);
    EXPECT_EQ(answer.back(), "END");
    EXPECT_TRUE(written.empty());

    const auto esc = std::find(receipt.begin(), receipt.end(), std::string(1, '\x1b'));
    ASSERT_NE(esc, receipt.end());
    EXPECT_EQ(std::count(receipt.begin(), receipt.end(), std::string(1, '\x1b')), 1);
    // The two copies are split at the single ESC line; each must be 40 characters a line, show the
    // total once, and never hold the full card number.
    for (const Lines &copy : {Lines(receipt.begin(), esc), Lines(esc + 1, receipt.end())}) {
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(std::count(copy.begin(), copy.end(), "TOTAL:       25.00" + std::string(22, ' ')),
                  1);
        for (const std::string &line : copy) {
            EXPECT_EQ(line.size(), 40u) << line;
            EXPECT_EQ(line.find("5454545454545454"), std::string::npos) << "card in clear";
        }
    }
}

TEST_F(PinpadAnswers, BankCardVariants) {
    struct Case {
        Bank record;
        const char *crn;
        const char *exp;
        const char *last;  // "SGN" when a signature was captured
    };
    // A blank or "key" card gets the simulator's number and expiry 1229; 49.98 ends in "END" while
    // 50.00 ends in "SGN" with a signature file written.
    const Case cases[] = {
        {{.card = "", .amount = "10.00"}, "4111111111111111", "1229", "END"},
        {{.card = "key", .amount = "10.00"}, "4111111111111111", "1229", "END"},
        {{.card = "6011000990139424", .expiry = "0130", .amount = "49.98"},
         "6011000990139424",
         "0130",
         "END"},
        {{.amount = "50.00"}, "4111111111111111", "1229", "SGN"},
        {{.code = "40", .amount = "60.00"}, "4111111111111111", "1229", "SGN"},
        {{.code = "0G", .amount = "9999999.98"}, "4111111111111111", "1229", "SGN"},
        {{.code = "4G", .amount = "0.01"}, "4111111111111111", "1229", "END"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record.code + " " + c.record.card + " " + c.record.amount);
        written.clear();
        const Lines answer = Answer(BankRecord(c.record));
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.front(), "DSP:APPROVED");
        EXPECT_EQ(Tag(answer, "CRN:"), c.crn);
        EXPECT_EQ(Tag(answer, "EXP:"), c.exp);
        EXPECT_EQ(Tag(answer, "AMT:"), c.record.amount);
        EXPECT_EQ(answer.back(), c.last);
        // The signature file is named after the terminal with ".SGN".
        EXPECT_EQ(written, std::string(c.last) == "SGN" ? Lines{"LANE00000001.SGN"} : Lines{});
    }
}

TEST_F(PinpadAnswers, NinetyNineCentsDeclinesAndLeavesNoTrace) {
    // Amounts ending in .99 are declined with code 05, and the decline is kept nowhere: no void
    // finds it and the batch stays empty.
    for (const char *amount : {"0.99", "10.99", "150.99"}) {
        EXPECT_EQ(Sale(amount, "000000000001"), (Lines{"DSP:DECLINED", "RES:[05] DO NOT HONOUR"}))
            << amount;
        EXPECT_EQ(Void(amount, "000000000001").front(), "DSP:NOT FOUND") << amount;
    }
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(Answer(CloseBatchRecord()), (Lines{"DSP:BATCH CLOSED", "AMT:0.00", "SEQ:0"}));
}

TEST_F(PinpadAnswers, VoidFindsTheTransactionByInvoiceAndAmountOnlyOnce) {
    Sale("12.00", "000000000001");
    const std::string authorization = Tag(Sale("20.00", "000000000002"), "AUT:");

    const Lines notFound = {"DSP:NOT FOUND", "RES:[25] NO ORIGINAL"};
    // A void must match both invoice and amount; 20.01 or another invoice is not found.
    EXPECT_EQ(Void("20.01", "000000000002"), notFound);
    EXPECT_EQ(Void("20.00", "000000000003"), notFound);
    // A void gives back the sale's own authorization, and a second void of it is not found.
    EXPECT_EQ(Void("20.00", "000000000002"),
              (Lines{"DSP:APPROVED", "AMT:20.00", "INV:000000000002", "AUT:" + authorization,
                     "TRM:LANE00000001", "RES:[00] VOIDED"}));
    EXPECT_EQ(Void("20.00", "000000000002"), notFound);
    EXPECT_EQ(Void("12.00", "000000000001").front(), "DSP:APPROVED");
}

TEST_F(PinpadAnswers, CloseBatchTotalsSalesLessReturnsAndVoidsThenStartsOver) {
    Sale("10.00", "000000000001");
    Sale("5.00", "000000000002", "0G");
    Sale("2.50", "000000000003", "40");
    Void("5.00", "000000000002");
    // 10.00 + 5.00 - 2.50 - 5.00 voided = 7.50; the voided sale is dropped, so 2 transactions
    // remain; the next close finds none.
    EXPECT_EQ(Answer(CloseBatchRecord()), (Lines{"DSP:BATCH CLOSED", "AMT:7.50", "SEQ:2"}));
    EXPECT_EQ(Answer(CloseBatchRecord()), (Lines{"DSP:BATCH CLOSED", "AMT:0.00", "SEQ:0"}));

    // A settled transaction can no longer be voided.
    EXPECT_EQ(Void("10.00", "000000000001").front(), "DSP:NOT FOUND");
    Sale("2.50", "000000000004", "4G");
    // A debit return alone makes a negative total, -2.50 over one transaction.
    EXPECT_EQ(Answer(CloseBatchRecord()), (Lines{"DSP:BATCH CLOSED", "AMT:-2.50", "SEQ:1"}));
}

TEST_F(PinpadAnswers, GiftCardsKeepTheirBalances) {
    struct Step {
        std::string record;
        Lines answer;
    };
    // D3 asks the balance, 83 redeems, 23 activates and Y3 reloads: 25.00 + 10.50 = 35.50, so
    // 35.51 is refused and 35.50 leaves 0.00; "G10" is a different card from "G100".
    const Step steps[] = {
        {GiftRecord("D3", "G100", ""), {"DSP:CARD NOT ACTIVE"}},
        {GiftRecord("83", "G100", "1.00"), {"DSP:CARD NOT ACTIVE"}},
        {GiftRecord("23", "G100", "25.00"), {"DSP:APPROVED", "CRN:G100", "NBA:25.00"}},
        {GiftRecord("23", "G100", "5.00"), {"DSP:CARD ALREADY ACTIVE", "CRN:G100"}},
        {GiftRecord("Y3", "G100", "10.50"), {"DSP:APPROVED", "CRN:G100", "NBA:35.50"}},
        {GiftRecord("D3", "G100", "0.00"), {"DSP:APPROVED", "CRN:G100", "NBA:35.50"}},
        {GiftRecord("83", "G100", "35.51"), {"DSP:INSUFFICIENT FUNDS", "NBA:35.50"}},
        {GiftRecord("83", "G100", "35.50"), {"DSP:APPROVED", "CRN:G100", "NBA:0.00"}},
        {GiftRecord("D3", "G100", ""), {"DSP:APPROVED", "CRN:G100", "NBA:0.00"}},
        // A reload needs no activation; cards are told apart by their trimmed number.
        {GiftRecord("Y3", "MANUAL", "3.00"), {"DSP:APPROVED", "CRN:MANUAL", "NBA:3.00"}},
        {GiftRecord("D3", "G10", ""), {"DSP:CARD NOT ACTIVE"}},
        // A blank card is read at the pin pad.
        {GiftRecord("23", "", "5.00"), {"DSP:APPROVED", "CRN:6035710000000001", "NBA:5.00"}},
        {GiftRecord("D3", "", ""), {"DSP:APPROVED", "CRN:6035710000000001", "NBA:5.00"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.record.substr(0, 10));
        EXPECT_EQ(Answer(step.record), step.answer);
    }
}

TEST_F(PinpadAnswers, PromptsReadACardOrShowTheText) {
    EXPECT_EQ(Answer(PromptRecord("SK1", "1")), (Lines{"DSP:CARD READ", "CRN:6035710000000001"}));
    EXPECT_EQ(Answer(PromptRecord("SM1", "Thank You", "Goodbye")), (Lines{"DSP:Thank You"}));
    // swipeCard replaces the number read at the prompt; cleared, the prompt reports that no card
    // was read.
    context.swipeCard = "7777000011112222";
    EXPECT_EQ(Answer(PromptRecord("SK1", "1")), (Lines{"DSP:CARD READ", "CRN:7777000011112222"}));
    context.swipeCard.clear();
    EXPECT_EQ(Answer(PromptRecord("SK1", "1")), (Lines{"DSP:NO CARD"}));
}

TEST_F(PinpadAnswers, SignatureIsWrittenUnderTheTerminalId) {
    // A signature is answered with an "SP:" line first; the space in the terminal ID is kept in
    // the file name.
    EXPECT_EQ(Answer(SignatureRecord("LANE 3")),
              (Lines{"SP:SIGNATURE CAPTURED", "DSP:SIGNATURE OK"}));
    EXPECT_EQ(written, Lines{"LANE 3.SGN"});
}

TEST_F(PinpadAnswers, ASignatureThatCannotBeWrittenFailsTheTransactionWithoutTrace) {
    // The failed write ends both the signature and a sale that needs one, with the same line; the
    // batch stays empty, so the failed sale is not kept.
    signatureError = "disk full";
    const Lines failed = {"DSP:ERROR signature file not written: disk full"};
    EXPECT_EQ(Answer(SignatureRecord()), failed);
    EXPECT_EQ(Sale("75.00", "000000000001"), failed);

    signatureError.clear();
    // Empty, ".." and slash-bearing terminal IDs are refused before any file write is asked for.
    for (const char *terminal : {"", "..", "LANE/1"}) {
        written.clear();
        EXPECT_EQ(Answer(SignatureRecord(terminal)).front().rfind("DSP:ERROR terminal ID", 0), 0u)
            << terminal;
        EXPECT_TRUE(written.empty()) << terminal;
    }
    EXPECT_EQ(Answer(CloseBatchRecord()), (Lines{"DSP:BATCH CLOSED", "AMT:0.00", "SEQ:0"}));
}

TEST_F(PinpadAnswers, ReceiptDisplaysAreKeptUntilCleared) {
    // A clear flag of 1 empties what is shown before adding; 0 adds to it.
    EXPECT_EQ(Answer(ReceiptDisplayRecord(true, "FIRST")), Lines{"DSP:DISPLAYED"});
    EXPECT_EQ(Answer(ReceiptDisplayRecord(false, "SECOND")), Lines{"DSP:DISPLAYED"});
    ASSERT_EQ(state.displayed.size(), 2u);
    EXPECT_EQ(state.displayed.back().title, "SECOND");
    Answer(ReceiptDisplayRecord(true, "THIRD"));
    ASSERT_EQ(state.displayed.size(), 1u);
    EXPECT_EQ(state.displayed.front().title, "THIRD");
}

// --- Line framing -----------------------------------------------------------------------

TEST(PinpadLineReader, TakesTheFirstNonEmptyLineHoweverTheBytesArrive) {
    const std::string gift = GiftRecord("D3", "G1", "");
    struct Case {
        Lines chunks;
        LineReader::Result result;
        std::string lineOrError;
    };
    // Leading empty lines are skipped; a CR with no LF yet waits for more; a bare LF is an error,
    // and so is a line of kMaxLine + 1 bytes.
    const Case cases[] = {
        {{"ABC\r\n"}, LineReader::Result::Line, "ABC"},
        {{"AB", "C\r", "\nDEF\r\n"}, LineReader::Result::Line, "ABC"},
        {{"\r\n\r\nABC\r\nDEF\r\n"}, LineReader::Result::Line, "ABC"},
        {{gift + "\r\n\r\n"}, LineReader::Result::Line, gift},
        {{"ABC", "\r"}, LineReader::Result::NeedMore, ""},
        {{"ABC\n"}, LineReader::Result::Error, "does not end in CR LF"},
        {{"\r\n\n"}, LineReader::Result::Error, "does not end in CR LF"},
        {{std::string(LineReader::kMaxLine, 'A'), "A"},
         LineReader::Result::Error,
         "line longer than"},
    };
    for (const Case &c : cases) {
        std::string all;
        for (const std::string &chunk : c.chunks)
            all += chunk;
        SCOPED_TRACE(all.substr(0, 20));
        LineReader chunked;
        LineReader bytewise;
        // The same bytes are fed once in their chunks and once a byte at a time; both readers must
        // agree, so no state may be lost between Feed calls.
        for (const std::string &chunk : c.chunks)
            chunked.Feed(chunk);
        for (char byte : all)
            bytewise.Feed(std::string_view(&byte, 1));
        for (const LineReader *reader : {&chunked, &bytewise}) {
            ASSERT_EQ(reader->result(), c.result);
            if (c.result == LineReader::Result::Line) {
                EXPECT_EQ(reader->line(), c.lineOrError);
            } else if (c.result == LineReader::Result::Error) {
                EXPECT_NE(reader->error().find(c.lineOrError), std::string::npos)
                    << reader->error();
            }
        }
    }
}

// --- The server over loopback -----------------------------------------------------------

int Connect(std::uint16_t port) {
    // Returns -1 when nothing accepts the connection, which the stopped-server test relies on.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string &bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// Reads until the peer closes; stops short at the deadline.
std::string ReadToEnd(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Polls for the time left until the deadline; recv of 0 means the peer closed and ends the
    // answer, and a timeout records a failure but returns what arrived.
    const auto deadline = Clock::now() + timeout;
    std::string out;
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
            ADD_FAILURE() << "no end of answer; so far: " << out;
            return out;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return out;
        out.append(buffer, std::size_t(n));
    }
}

// One connection per exchange: the simulator answers once and closes, which ends ReadToEnd.
std::string Exchange(std::uint16_t port, const std::string &bytes) {
    const int fd = Connect(port);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    SendAll(fd, bytes);
    std::string answer = ReadToEnd(fd);
    close(fd);
    return answer;
}

std::string Wire(const Lines &lines) {
    std::string out;
    for (const std::string &line : lines)
        out += line + "\r\n";
    return out;
}

// Reads four bytes little-endian; each is cast to uint8_t first, so a byte of 0x80 or more does
// not fill the high bits.
std::uint32_t Le32(const std::string &b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

class PinpadServer : public ::testing::Test {
protected:
    // Output folder and record file are put in the temporary folder; the port is read only after
    // Start.
    std::uint16_t Start(SimulatorConfig config = {}) {
        config.outputDir = dir.path().toStdString() + "OUT";
        config.recordFile = RecordPath();
        simulator = std::make_unique<PinpadSimulator>(config);
        simulator->Start();
        return simulator->Port();
    }

    std::string RecordPath() const { return dir.path().toStdString() + "record.bin"; }
    std::string Recorded() const {
        return kestrelon::test::ReadFileBytes(QString::fromStdString(RecordPath())).toStdString();
    }

    TempDir dir;
    std::unique_ptr<PinpadSimulator> simulator;
};

TEST_F(PinpadServer, AnswersTheFirstNonEmptyLineOnceThenCloses) {
    const std::uint16_t port = Start();
    struct Case {
        std::string sent;
        std::string answer;
    };
    const std::string gift = GiftRecord("23", "G7", "25.00");
    // Every answer ends with a line holding only "."; only the first non-empty line is answered,
    // so the second status gets no answer.
    const Case cases[] = {
        {StatusRecord() + "\r\n", "DSP:READY\r\nTRM:LANE00000001\r\n.\r\n"},
        // A gift record brings its own CR LF: the empty line after it is no second record.
        {gift + "\r\n\r\n", "DSP:APPROVED\r\nCRN:G7\r\nNBA:25.00\r\n.\r\n"},
        {"\r\n" + StatusRecord() + "\r\n" + StatusRecord() + "\r\n",
         "DSP:READY\r\nTRM:LANE00000001\r\n.\r\n"},
        {"GARBAGE\r\n", "DSP:ERROR record of 7 characters is not known\r\n.\r\n"},
        {StatusRecord() + "\n", "DSP:ERROR line at byte 0 does not end in CR LF\r\n.\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Exchange(port, c.sent), c.answer) << c.sent.substr(0, 20);
}

TEST_F(PinpadServer, ExtraLinesAreDotStuffedOnTheWire) {
    // The added line "DOT" goes out as "..DOT", so a lone "." still marks the end; longLine 5 adds
    // a line of five 'X'.
    const std::uint16_t port = Start({.dotLine = true, .longLine = 5});
    EXPECT_EQ(Exchange(port, StatusRecord() + "\r\n"),
              "DSP:READY\r\nTRM:LANE00000001\r\n..DOT\r\nXXXXX\r\n.\r\n");
}

TEST_F(PinpadServer, SplitAnswersStillFormWholeLines) {
    const std::uint16_t port = Start({.split = true, .dotLine = true, .longLine = 7});
    EXPECT_EQ(Exchange(port, PromptRecord("SK1", "1") + "\r\n"),
              "DSP:CARD READ\r\nCRN:6035710000000001\r\n..DOT\r\nXXXXXXX\r\n.\r\n");
}

TEST_F(PinpadServer, CloseMidSendsOnlyTheFirstLine) {
    const std::uint16_t port = Start({.closeMid = true});
    // The connection is closed after the first line, with no "." to end it.
    EXPECT_EQ(Exchange(port, StatusRecord() + "\r\n"), "DSP:READY\r\n");
}

TEST_F(PinpadServer, DelayComesBeforeEveryLine) {
    const std::uint16_t port = Start({.delayMs = 40});
    const auto started = Clock::now();
    EXPECT_EQ(Exchange(port, StatusRecord() + "\r\n"), "DSP:READY\r\nTRM:LANE00000001\r\n.\r\n");
    // Three lines, each delayed 40 ms, take at least 120 ms.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(3 * 40));
}

// The record file keeps all bytes in arrival order, the CR LF sent after the answer included;
// waiting for it before the next connection fixes the order of the two.
TEST_F(PinpadServer, RecordFileHoldsExactlyTheBytesReceived) {
    const std::uint16_t port = Start();
    const std::string gift = GiftRecord("D3", "G1", "") + "\r\n";
    const std::string status = StatusRecord() + "\r\n";
    // The gift record's extra line end comes only after the answer, as from a slow client:
    // it is recorded all the same.
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, gift);
    EXPECT_EQ(ReadToEnd(fd), "DSP:CARD NOT ACTIVE\r\n.\r\n");
    SendAll(fd, "\r\n");
    close(fd);
    // Connections are recorded as the simulator reads them, so the next one waits.
    ASSERT_TRUE(kestrelon::test::WaitFor([&] { return Recorded() == gift + "\r\n"; }));
    Exchange(port, status);
    const std::string expected = gift + "\r\n" + status;
    EXPECT_TRUE(kestrelon::test::WaitFor([&] { return Recorded().size() >= expected.size(); }));
    EXPECT_EQ(Recorded(), expected);
}

TEST_F(PinpadServer, NeverAnswerHoldsTheConnectionUntilStop) {
    const std::uint16_t port = Start({.neverAnswer = true});
    const std::string status = StatusRecord() + "\r\n";
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, status);
    ASSERT_TRUE(kestrelon::test::WaitFor([&] { return Recorded() == status; }));

    pollfd p = {fd, POLLIN, 0};
    // Within 200 ms neither answer bytes nor a close arrive.
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the connection was answered or closed";

    // Stop closes the held connection, so ReadToEnd sees a close with no data, and the listening
    // socket too.
    simulator->Stop();
    EXPECT_EQ(ReadToEnd(fd), "");
    close(fd);
    // Nothing listens any more.
    const int refused = Connect(port);
    EXPECT_LT(refused, 0);
    if (refused >= 0)
        close(refused);
}

TEST_F(PinpadServer, SignatureBitmapIsCompleteBeforeTheAnswerArrives) {
    const std::uint16_t port = Start();
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    // 125.00 needs a signature, so the answer ends in "SGN" and the file is named after TERM07.
    SendAll(fd, BankRecord({.amount = "125.00", .terminal = "TERM07"}) + "\r\n");
    pollfd p = {fd, POLLIN, 0};
    // Waits only for the first answer byte; the file is read right then.
    ASSERT_EQ(poll(&p, 1, 10'000), 1);

    // Read as soon as the answer begins: the file must already be whole.
    const QString folder = dir.path() + "OUT/";
    const std::string bmp = kestrelon::test::ReadFileBytes(folder + "TERM07.SGN").toStdString();
    const std::string answer = ReadToEnd(fd);
    close(fd);
    ASSERT_GE(answer.size(), 8u);
    EXPECT_EQ(answer.substr(answer.size() - 8), "SGN\r\n.\r\n");

    // 346 pixels of 3 bytes are 1038 bytes, padded to 1040, a multiple of 4; with the 54-byte
    // headers (14 + 40) the file holds 54 + 1040 * 84 = 87414 bytes.
    const std::size_t rowBytes = (346 * 3 + 3) / 4 * 4;
    ASSERT_EQ(bmp.size(), 54 + rowBytes * 84);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(Le32(bmp, 2), bmp.size());
    EXPECT_EQ(Le32(bmp, 10), 54u);
    EXPECT_EQ(Le32(bmp, 14), 40u);
    EXPECT_EQ(Le32(bmp, 18), 346u);
    EXPECT_EQ(Le32(bmp, 22), 84u);
    // The 16-bit plane count and 16-bit bits per pixel are read together as one 32-bit value.
    EXPECT_EQ(Le32(bmp, 26), 1u | 24u << 16);  // one plane, 24 bits per pixel
    EXPECT_EQ(Le32(bmp, 30), 0u);              // uncompressed

    std::size_t black = 0;
    std::size_t white = 0;
    for (std::size_t row = 0; row < 84; ++row) {
        for (std::size_t x = 0; x < 346; ++x) {
            const std::string pixel = bmp.substr(54 + row * rowBytes + x * 3, 3);
            black += pixel == std::string(3, '\0');
            white += pixel == std::string(3, '\xff');
        }
    }
    // Every pixel is pure black or pure white, with over 300 black and more white than black.
    EXPECT_EQ(black + white, 346u * 84u);
    EXPECT_GT(black, 300u);
    EXPECT_GT(white, black);

    // No temporary file is left behind.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"TERM07.SGN"});
}

TEST_F(PinpadServer, ParallelClientsShareOneState) {
    const std::uint16_t port = Start();
    constexpr int kClients = 4;
    constexpr int kEach = 25;
    std::vector<std::vector<std::string>> authorizations(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // Four threads send 25 sales each with 12-digit invoices "%06d%06d" (13 bytes with the
        // NUL); 100 distinct authorizations and a batch of 100 × 1.00 show no update was lost.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                char invoice[13];
                std::snprintf(invoice, sizeof invoice, "%06d%06d", c, i);
                const std::string answer =
                    Exchange(port, BankRecord({.amount = "1.00", .invoice = invoice}) + "\r\n");
                const std::size_t at = answer.find("AUT:");
                if (at != std::string::npos)
                    authorizations[c].push_back(answer.substr(at + 4, 6));
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    std::set<std::string> distinct;
    for (const auto &list : authorizations)
        distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), std::size_t(kClients * kEach));
    EXPECT_EQ(Exchange(port, CloseBatchRecord() + "\r\n"),
              Wire({"DSP:BATCH CLOSED", "AMT:100.00", "SEQ:100", "."}));
}

// --- The executable ---------------------------------------------------------------------

class RunningSim {
public:
    // Runs the simulator with its standard output on a pipe; O_CLOEXEC leaves only the dup2 copy
    // in the child, and closing the write end here lets a read see end of file once the child
    // exits.
    explicit RunningSim(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // Its usage text on a refused option is no part of the test's output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        args.insert(args.begin(), PINPAD_SIM_EXE);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PINPAD_SIM_EXE, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }

    // Kills and reaps the child unless WaitExit already reaped it.
    ~RunningSim() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    // The first line the program writes to its standard output.
    std::string FirstLine() {
        // Reads until a newline or 10 seconds; one read may bring more than one line, which the
        // caller's regex would then refuse.
        std::string line;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, std::size_t(n));
        }
        return line;
    }

    // The exit status, or -1 when the program has not ended in time.
    int WaitExit() {
        // Polls waitpid without blocking; a child ended by a signal is reported as 128 plus its
        // number.
        int status = 0;
        const bool ended = kestrelon::test::WaitFor(
            [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
        if (!ended)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

TEST(PinpadSimProgram, AnnouncesItsPortAnswersAndStopsOnSigterm) {
    TempDir dir;
    // Port 0 lets the program pick a free port, which it names on its first line; an empty
    // "--swipe-card=" makes a prompt read no card.
    RunningSim sim({"--port", "0", "--output-dir", dir.path().toStdString() + "OUT", "--record",
                    dir.path().toStdString() + "rec", "--swipe-card="});
    ASSERT_GT(sim.pid(), 0);
    std::smatch match;
    const std::string line = sim.FirstLine();
    ASSERT_TRUE(std::regex_match(line, match,
                                 std::regex("pinpad-sim listening on 127\\.0\\.0\\.1:(\\d+)\n")))
        << line;
    const auto port = std::uint16_t(std::stoi(match[1]));
    EXPECT_EQ(Exchange(port, PromptRecord("SK1", "1") + "\r\n"), "DSP:NO CARD\r\n.\r\n");
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    // SIGTERM is a normal stop with exit status 0.
    EXPECT_EQ(sim.WaitExit(), 0);
}

TEST(PinpadSimProgram, RefusesUnknownOptions) {
    RunningSim sim({"--port", "0", "--no-such-option"});
    ASSERT_GT(sim.pid(), 0);
    // An unknown option ends the program with status 2.
    EXPECT_EQ(sim.WaitExit(), 2);
}

}  // namespace
