// Arbitrary bytes as one connection of the pin pad simulator delivers them: however they
// arrive, the first line is found the same way, and every answer is a well-formed set of
// lines that survives the wire's dot-stuffing unchanged. Never a crash or a hang.
#include "sim/pinpad/Answers.h"
#include "sim/pinpad/Records.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrelon::sim::LineReader;

void Require(bool ok, const char *what, const std::string &detail = "") {
    if (ok)
        return;
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// What padbridge does with the bytes: lines up to ".", one dot taken off a line that
// begins with "..".
std::vector<std::string> DecodeAnswer(std::string_view wire) {
    std::vector<std::string> lines;
    while (true) {
        const size_t end = wire.find("\r\n");
        Require(end != std::string_view::npos, "answer without its closing line");
        std::string_view line = wire.substr(0, end);
        wire.remove_prefix(end + 2);
        if (line == ".")
            break;
        if (line.substr(0, 2) == "..")
            line.remove_prefix(1);
        lines.emplace_back(line);
    }
    Require(wire.empty(), "bytes after the closing line");
    return lines;
}

void CheckAnswer(const std::vector<std::string> &answer) {
    Require(!answer.empty(), "empty answer");
    for (const std::string &line : answer)
        Require(line.find_first_of("\r\n") == std::string::npos, "line end inside a line", line);
    Require(DecodeAnswer(kestrelon::sim::EncodeAnswer(answer)) == answer,
            "answer changed on the wire");
}

kestrelon::sim::AnswerContext Context() {
    kestrelon::sim::AnswerContext context;
    context.writeSignature = [](const std::string &name) {
        Require(name.size() > 4 && name.find('/') == std::string::npos &&
                    name.substr(name.size() - 4) == ".SGN",
                "signature file name", name);
        return std::string();
    };
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const kestrelon::sim::AnswerContext context = Context();

    LineReader whole;
    LineReader bytewise;
    whole.Feed(bytes);
    for (size_t i = 0; i < size; ++i)
        bytewise.Feed(bytes.substr(i, 1));
    Require(whole.result() == bytewise.result(), "framing depends on how bytes arrive");
    if (whole.result() == LineReader::Result::Line) {
        Require(whole.line() == bytewise.line(), "a different first line");
        kestrelon::sim::PinpadState state;
        CheckAnswer(kestrelon::sim::AnswerRecord(whole.line(), state, context));
    }

    // Each line in turn against one state, so that sequences such as a sale and its void,
    // or an activation and a redemption, are explored too.
    kestrelon::sim::PinpadState state;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const kestrelon::sim::ParseOutcome parsed = kestrelon::sim::ParseRecord(line);
        Require(parsed.record.has_value() != !parsed.error.empty(), "record and error disagree");
        CheckAnswer(kestrelon::sim::AnswerRecord(line, state, context));
    }
    return 0;
}
