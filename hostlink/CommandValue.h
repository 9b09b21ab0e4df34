#pragma once

// What a setting must look like before it goes into a host command line: the host parses the
// line as CL, so a ")" or a blank in a value would end the parameter and start another.

#include <QString>

#include <stdexcept>

namespace kestrelon::hostlink {

// A setting the host would not take in a command; nothing has been sent when it is thrown.
struct BadCommandValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class CommandValueKind {
    // An IBM i simple object name: 1 to 10 characters, the first A-Z, $, # or @, the rest
    // also 0-9, _ or . (letters in either case: the host folds them).
    Name,
    // The same, or a special value: "*" and a word of letters and digits, such as *ALL.
    NameOrSpecial,
    // Letters, digits, -, _ and . ; empty too, which the registration has always sent.
    TerminalId,
};

// Why the host would not take `value` as `kind`, in a few words; empty when it would.
QString CommandValueProblem(CommandValueKind kind, const QString &value);

// `value` as it is when the host takes it; else throws BadCommandValue, naming `setting`
// ("[Transfer] User") and why: "\"A)B\" is not a valid IBM i name for [Transfer] User: ...".
QString CheckedCommandValue(CommandValueKind kind, const QString &value, const char *setting);

}  // namespace kestrelon::hostlink
