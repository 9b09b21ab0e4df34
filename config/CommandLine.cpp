#include "config/CommandLine.h"

#include "config/Version.h"

#include <cstring>

namespace kestrelon {

ProgramCommandLine ParseProgramCommandLine(int argc, char **argv, const char *program,
                                           void (*usage)(std::FILE *)) {
    ProgramCommandLine line;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            line.ExitNow = PrintProgramVersion(program);
            return line;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            line.ExitNow = 0;
            return line;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            line.Headless = true;
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] == '-') {
            std::fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
            usage(stderr);
            line.ExitNow = 2;
            return line;
        }
        line.Arguments << QString::fromLocal8Bit(argv[i]);
    }
    return line;
}

}  // namespace kestrelon
