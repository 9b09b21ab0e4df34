#pragma once

// The command line of the small programs (RcptBridge, SwUpdate): --headless, --version, --help
// and what they take as arguments.

#include <QStringList>

#include <cstdio>
#include <optional>

namespace kestrelon {

struct ProgramCommandLine {
    bool Headless = false;
    QStringList Arguments;       // the arguments that are not options, in order
    std::optional<int> ExitNow;  // --version, --help or an unknown option: end with this status
};

// `usage` prints the program's usage into the stream it is given: standard output for
// --help, standard error after an unknown option.
ProgramCommandLine ParseProgramCommandLine(int argc, char **argv, const char *program,
                                           void (*usage)(std::FILE *));

}  // namespace kestrelon
