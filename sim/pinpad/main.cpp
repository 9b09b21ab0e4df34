// pinpad-sim: stands in for the payment server that drives the pin pad, so padbridge can be
// run and tested on a machine without one.
#include "sim/pinpad/PinpadSimulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

// Used unless --port is given; a port of 0 asks the system for a free one, which the startup line
// then prints.
constexpr std::uint16_t kDefaultPort = 3858;

void PrintUsage(std::FILE *out) {
    std::fprintf(out,
                 "usage: pinpad-sim [options]\n"
                 "  --port N            listen on port N (default %u, 0 = any free port)\n"
                 "  --bind ADDR         listen on this IPv4 address (default 127.0.0.1)\n"
                 "  --output-dir DIR    folder for signature files (default\n"
                 "                      $KESTRELON_DRIVE/MerchantConnectMulti/OUT/,\n"
                 "                      KESTRELON_DRIVE defaulting to PadBridge's,\n"
                 "                      $XDG_STATE_HOME/kestrelon or ~/.local/state/kestrelon)\n"
                 "  --record FILE       append every byte received to FILE\n"
                 "  --swipe-card NUMBER card number of a pin pad swipe (default %s;\n"
                 "                      empty: the swipe fails)\n"
                 "faults:\n"
                 "  --close-mid         send the first answer line, then close without \".\"\n"
                 "  --never-answer      read the record, then hold the connection silently\n"
                 "  --hold CODE         the same for records beginning with CODE only (\"00\": sales)\n"
                 "  --delay-ms N        wait N ms before each answer line\n"
                 "  --split             send answer lines in pieces of at most 3 bytes\n"
                 "  --dot-line          add the line \".DOT\" (sent as \"..DOT\") to answers\n"
                 "  --long-line N       add a line of N \"X\" to answers\n"
                 "  --help              show this text\n",
                 unsigned(kDefaultPort), kestrelon::sim::kDefaultSwipeCard);
}

// Digits only, so the signs, blanks and prefixes that strtoul would accept are refused; errno
// catches values beyond unsigned long, and max catches the rest.
std::optional<unsigned long> ParseNumber(const std::string &text, unsigned long max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value > max)
        return std::nullopt;
    return value;
}

// PadBridge's drive folder, so that both meet without options: $KESTRELON_DRIVE, else
// $XDG_STATE_HOME/kestrelon, else ~/.local/state/kestrelon.
std::string DefaultOutputDir() {
    const auto variable = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    std::string dir = variable("KESTRELON_DRIVE");
    if (dir.empty()) {
        std::string state = variable("XDG_STATE_HOME");
        // A relative XDG_STATE_HOME is ignored in favour of the home fallback; with HOME unset
        // that becomes "/.local/state".
        if (state.empty() || state[0] != '/')
            state = variable("HOME") + "/.local/state";
        dir = state + "/kestrelon";
    }
    // dir is never empty here, so back() is valid; KESTRELON_DRIVE=/srv/k gives
    // /srv/k/MerchantConnectMulti/OUT/.
    if (dir.back() != '/')
        dir += '/';
    return dir + "MerchantConnectMulti/OUT/";
}

int Usage(const std::string &problem) {
    std::fprintf(stderr, "pinpad-sim: %s\n", problem.c_str());
    PrintUsage(stderr);
    // Exit status 2 marks command-line mistakes; runtime failures in main return 1.
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    kestrelon::sim::SimulatorConfig config;
    config.port = kDefaultPort;
    config.outputDir = DefaultOutputDir();

    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> inlineValue;
        // Only options starting with "--" may carry "=value": "--port=0" becomes option "--port"
        // with value "0", while "-h" is never split.
        if (const size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != option.npos) {
            inlineValue = option.substr(eq + 1);
            option.resize(eq);
        }
        // Without an inline value the next argument is taken and i advanced past it, so "--hold
        // 00" consumes two entries; past the last argument it yields nothing.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < argc)
                return std::string(argv[++i]);
            return std::nullopt;
        };
        // Flags refuse an inline value, so "--split=1" is reported as taking no value.
        auto flag = [&](bool &target) {
            if (inlineValue)
                return false;
            target = true;
            return true;
        };

        if (option == "--help" || option == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        bool ok = true;
        if (option == "--close-mid") {
            ok = flag(config.closeMid);
        } else if (option == "--never-answer") {
            ok = flag(config.neverAnswer);
        } else if (option == "--split") {
            ok = flag(config.split);
        } else if (option == "--dot-line") {
            ok = flag(config.dotLine);
        } else if (option == "--port" || option == "--delay-ms" || option == "--long-line") {
            const auto text = value();
            // The cap of 100,000,000 keeps --delay-ms within a 32-bit int when it is converted
            // below.
            const unsigned long max = option == "--port" ? 65535 : 100'000'000;
            const auto number = text ? ParseNumber(*text, max) : std::nullopt;
            if (!number)
                return Usage(option + " needs a number up to " + std::to_string(max));
            if (option == "--port")
                config.port = std::uint16_t(*number);
            else if (option == "--delay-ms")
                config.delayMs = int(*number);
            else
                config.longLine = *number;
        } else if (option == "--bind" || option == "--output-dir" || option == "--record" ||
                   option == "--swipe-card" || option == "--hold") {
            const auto text = value();
            if (!text)
                return Usage(option + " needs a value");
            if (option == "--bind")
                config.bindAddress = *text;
            else if (option == "--output-dir")
                config.outputDir = *text;
            else if (option == "--record")
                config.recordFile = *text;
            else if (option == "--hold")
                config.holdCode = *text;
            else
                config.swipeCard = *text;
        } else {
            return Usage("unknown option " + option);
        }
        if (!ok)
            return Usage(option + " takes no value");
    }
    // Catches an explicitly empty value such as "--output-dir=".
    if (config.outputDir.empty())
        return Usage("--output-dir needs a folder");

    // Every thread inherits the blocked signals, so only the sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Done before Start, so the accept and connection threads are created with the mask already in
    // place.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a peer that has closed then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        kestrelon::sim::PinpadSimulator simulator(config);
        simulator.Start();
        std::printf("pinpad-sim listening on %s:%u\n", config.bindAddress.c_str(),
                    unsigned(simulator.Port()));
        // Flushed so that a script reading stdout through a pipe sees the port at once.
        std::fflush(stdout);
        int received = 0;
        // Repeated until sigwait succeeds, so the loop ends only on SIGTERM or SIGINT.
        while (sigwait(&stopSignals, &received) != 0) {
        }
        // Runs before the simulator leaves scope; an exception from the constructor or Start skips
        // it and ends with status 1.
        simulator.Stop();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pinpad-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
