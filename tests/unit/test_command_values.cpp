// The values settings put into host command lines: what the host takes as a name, a special
// value or a terminal ID, and the error that names the setting when it would not.

#include "hostlink/CommandValue.h"

#include <gtest/gtest.h>

using namespace kestrelon::hostlink;

namespace {

using enum CommandValueKind;

}  // namespace

// A name has 1 to 10 characters, starts with A-Z, $, # or @, and after that may also use 0-9, _
// and .; lower case is taken, letters outside A-Z are refused, and spaces and control characters
// are reported by code point. The first bad character is reported before the length, as
// ABCDEFGHIJ) shows with 11 characters.
TEST(CommandValues, WhatTheHostTakes) {
    // NameOrSpecial also takes a star followed by letters, in any case; a star followed by
    // anything else, as *1, *ALL) or **ALL, fails the name rule on its star. A terminal ID takes
    // letters, digits, -, _ and ., and may be empty.
    const struct {
        CommandValueKind kind;
        QString value;
        const char *problem;  // empty: taken
    } cases[] = {
        {Name, "KESTRELO", ""},
        {Name, "kestrelo", ""},  // the host folds the case
        {Name, "Q", ""},
        {Name, "ABCDEFGHIJ", ""},
        {Name, "$A#B@C_1.2", ""},
        {Name, "@1", ""},
        {Name, "#", ""},
        {Name, "", "it is empty"},
        {Name, "ABCDEFGHIJK", "it has 11 characters"},
        {Name, "1ABC", "it starts with \"1\""},
        {Name, "_ABC", "it starts with \"_\""},
        {Name, ".ABC", "it starts with \".\""},
        {Name, "KESTRELO)", "\")\" is not allowed"},
        {Name, "A) X(Y", "\")\" is not allowed"},
        {Name, "A(B", "\"(\" is not allowed"},
        {Name, "A'B", "\"'\" is not allowed"},
        {Name, "A B", "U+0020 is not allowed"},
        {Name, "AB\n", "U+000A is not allowed"},
        {Name, "A-B", "\"-\" is not allowed"},
        {Name, "A*", "\"*\" is not allowed"},
        {Name, QStringLiteral("ÄB"), "it starts with \"Ä\""},
        {Name, QStringLiteral("AÉ"), "\"É\" is not allowed"},
        {Name, "*ALL", "it starts with \"*\""},
        {NameOrSpecial, "*ALL", ""},
        {NameOrSpecial, "*all", ""},
        {NameOrSpecial, "*SAME", ""},
        {NameOrSpecial, "PRT01", ""},
        {NameOrSpecial, "*", "it starts with \"*\""},
        {NameOrSpecial, "*1", "it starts with \"*\""},
        {NameOrSpecial, "*ALL)", "it starts with \"*\""},
        {NameOrSpecial, "**ALL", "it starts with \"*\""},
        {NameOrSpecial, "PRT) X(", "\")\" is not allowed"},
        {Name, "ABCDEFGHIJ)", "\")\" is not allowed"},
        {NameOrSpecial, "", "it is empty"},
        {TerminalId, "01", ""},
        {TerminalId, "T-1_a.b", ""},
        {TerminalId, "", ""},  // what the registration has always sent without one
        {TerminalId, "01)", "\")\" is not allowed"},
        {TerminalId, "01 X", "U+0020 is not allowed"},
        {TerminalId, "'01'", "\"'\" is not allowed"},
        {TerminalId, "0/1", "\"/\" is not allowed"},
    };
    for (const auto &c : cases) {
        // Each problem text is compared whole; the failure message prints the kind as its number.
        EXPECT_EQ(CommandValueProblem(c.kind, c.value), QString::fromUtf8(c.problem))
            << "kind " << int(c.kind) << " value \"" << c.value.toStdString() << '"';
    }
}

TEST(CommandValues, ARefusedValueNamesItsSettingAndTheRule) {
    // A taken value comes back unchanged, lower case included, and an empty terminal ID passes.
    EXPECT_EQ(CheckedCommandValue(Name, "kestrelo", "[Transfer] User"), "kestrelo");
    EXPECT_EQ(CheckedCommandValue(TerminalId, "", "[PadBridge] TermID"), "");
    const struct {
        CommandValueKind kind;
        const char *value;
        const char *setting;
        const char *message;
    } cases[] = {
        {Name, "KESTRELO) X(1", "[Transfer] User",
         "\"KESTRELO) X(1\" is not a valid IBM i name for [Transfer] User: \")\" is not "
         "allowed (1 to 10 characters, A-Z, $, # or @ first, then also 0-9, _ or .)"},
        {NameOrSpecial, "PRT)", "[Transfer] Printer",
         "\"PRT)\" is not a valid IBM i name for [Transfer] Printer: \")\" is not allowed (1 to "
         "10 characters, A-Z, $, # or @ first, then also 0-9, _ or ., or a special value such "
         "as *ALL)"},
        {TerminalId, "01)", "[PadBridge] TermID",
         "\"01)\" is not a valid terminal ID for [PadBridge] TermID: \")\" is not allowed "
         "(letters, digits, -, _ and . only)"},
    };
    // The message quotes the value, names the setting and the broken rule, then states the kind's
    // whole rule in parentheses.
    for (const auto &c : cases) {
        try {
            CheckedCommandValue(c.kind, QString::fromUtf8(c.value), c.setting);
            // Reached only when no BadCommandValue was thrown.
            ADD_FAILURE() << c.value << " was taken";
        } catch (const BadCommandValue &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
