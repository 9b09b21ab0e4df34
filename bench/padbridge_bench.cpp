// Loopback load driver: how fast padbridge answers, next to a bare server of the same HTTP
// library doing no work at all, so the cost of padbridge's own request handling stands out.
// Two kinds of work: an invalid request, answered without the payment server, and a bank
// card sale, which costs padbridge one exchange with the pin pad simulator. The sale's
// baseline does the same two round trips without padbridge: one to the bare server and one
// straight to the simulator.
//
// A last phase repeats the invalid work from one client while other peers (other loopback
// addresses) hold hundreds of slow and idle connections open, to show what such an attack
// costs the host's own requests. The door phases then show what HTTPS and the allow-list
// cost: the invalid work over TLS next to plain HTTP, new connections per second, and a long
// allow-list against none.
//
// Then the signature work, against a private cupsd: the signature pipeline of one capture
// (bitmap, JPEG copy, overlay and receipt pages) timed in this process, whole and step by
// step, and signed sales, each of which costs padbridge that pipeline on top of the exchange.
//
// Every server runs as a process of its own (padbridge in a sandbox folder, the bare server
// and the simulator as this program re-executed with --minimal-server or --pinpad-sim), so
// peak RSS and CPU time are read from /proc for each of them the same way, and this
// process's CPU goes to the clients only.

#include "bench/BenchCommon.h"
#include "bench/BenchLoad.h"
#include "bench/PhaseHostile.h"
#include "bench/PhaseHttp.h"
#include "bench/PhaseHttps.h"
#include "bench/PhaseJournal.h"
#include "bench/PhaseQueues.h"
#include "bench/PhaseSignatures.h"
#include "bench/PhaseWindows.h"
#include "tests/fixtures/TempDir.h"

#include <QFileInfo>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::bench {

namespace {

void OnInterrupt(int) {
    g_interrupted = true;
}

void Usage() {
    std::printf(
        "usage: padbridge_bench [--seconds N]\n"
        "                       [--signatures | --queues | --windows | --https | --payments]\n"
        "                       [PADBRIDGE]\n"
        "  --seconds N   timed load per phase, default 3 (eight phases, each with 1 and with\n"
        "                8 clients: padbridge answering an invalid request, padbridge making\n"
        "                a bank card sale with the pin pad simulator, the minimal server\n"
        "                answering the same request, and the sale's baseline: the minimal\n"
        "                server plus one exchange straight with the simulator; then one more:\n"
        "                padbridge answering one client's invalid requests while 200 slow and\n"
        "                200 idle connections from other local addresses attack it, after up\n"
        "                to 5 s for the attack to set up); the door phases: the invalid\n"
        "                request over HTTPS and plain HTTP (1 and 8 clients, kept\n"
        "                connections), a new connection per request with and without TLS,\n"
        "                and both kinds with an allow-list of 64 entries (--https runs only\n"
        "                these); the journal phase: sales by a padbridge with its\n"
        "                payment journal and by one without (--payments runs only these and\n"
        "                the baselines); then the signature pipeline in\n"
        "                this process, whole and step by step, and signed sales of 75.00\n"
        "                (1 and 8 clients), both printing to a private cupsd\n"
        "  PADBRIDGE     the padbridge executable to measure (default: the one built with\n"
        "                this program, %s)\n"
        "Runs everything on 127.0.0.1. Latencies are in microseconds.\n",
        PADBRIDGE_EXE);
}

std::optional<Options> ParseArgs(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            char *endp = nullptr;
            o.seconds = std::strtod(argv[++i], &endp);
            if (*endp != '\0' || !(o.seconds >= 0.1 && o.seconds <= 600)) {
                std::fprintf(stderr, "padbridge_bench: --seconds wants 0.1 to 600\n");
                return std::nullopt;
            }
        } else if (a == "--signatures") {
            o.signaturesOnly = true;
        } else if (a == "--queues") {
            o.queuesOnly = true;
        } else if (a == "--windows") {
            o.windowsOnly = true;
        } else if (a == "--https") {
            o.httpsOnly = true;
        } else if (a == "--payments") {
            o.paymentsOnly = true;
        } else if (a == "--help" || a == "-h") {
            Usage();
            std::exit(0);
        } else if (!a.empty() && a[0] != '-') {
            o.padbridge = a;
        } else {
            std::fprintf(stderr, "padbridge_bench: unknown argument %s\n", a.c_str());
            Usage();
            return std::nullopt;
        }
    }
    return o;
}

void PrintReference(const std::vector<Figures> &all) {
    PrintRatios(all);
    std::printf("\nReference targets for padbridge (for comparison only; not a verdict):\n");
    std::printf("  %-50s %12s %10s %8s\n", "figure", "measured", "target", "within");
    PrintHttpTargets(all);
    PrintHostileTargets(all);
    PrintHttpsTargets(all);
    PrintSignatureTargets(all);
    std::fflush(stdout);
}

}  // namespace

}  // namespace kestrelon::bench

int main(int argc, char **argv) {
    using namespace kestrelon::bench;
    if (argc == 3 && std::strcmp(argv[1], "--minimal-server") == 0)
        return RunMinimalServer(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--pinpad-sim") == 0)
        return RunPinpadSimulator(argv[2]);

    const std::optional<Options> options = ParseArgs(argc, argv);
    if (!options)
        return 2;
    if (!QFileInfo(QString::fromStdString(options->padbridge)).isExecutable()) {
        std::fprintf(stderr, "padbridge_bench: %s is not an executable\n",
                     options->padbridge.c_str());
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    try {
        Guardian guardian;
        // The simulator's signature files and padbridge's bitmaps made from them.
        const kestrelon::test::TempDir output;
        SimulatorProcess simulator(guardian, output.path().toStdString());
        if (!simulator.WaitReady(std::chrono::seconds(10))) {
            std::fprintf(stderr, "padbridge_bench: the pin pad simulator did not come up\n");
            return 1;
        }
        std::vector<Figures> results;
        std::printf(
            "padbridge_bench: %s\n%.1f s per phase after %lld ms warm-up; POST text/xml, "
            "keep-alive\n"
            "  invalid: invalid SOAP request (%zu bytes)\n"
            "  payment: bank card sale of 25.00 (%zu bytes); padbridge's payment server is the "
            "pin pad simulator on port %d, answering at once\n\n",
            options->padbridge.c_str(), options->seconds, static_cast<long long>(kWarmUp.count()),
            kInvalidRequest.size(), kSaleRequest.size(), simulator.Port());
        PrintHeader();
        LogSummary invalidLog;
        LogSummary paymentLog;
        bool ok = true;
        const bool some = options->signaturesOnly || options->queuesOnly ||
                          options->windowsOnly || options->httpsOnly || options->paymentsOnly;
        if (!some)
            ok = MeasurePadBridge(guardian, *options, simulator, output.path(), kInvalid,
                                  kInvalidRequest, kExpectedText, results, invalidLog);
        if (!g_interrupted && !some)
            ok = MeasurePadBridge(guardian, *options, simulator, output.path(), kPayment,
                                  kSaleRequest, kApprovedReply, results, paymentLog) &&
                 ok;

        LogSummary journalLog;
        if (!g_interrupted && (!some || options->paymentsOnly))
            ok = MeasureJournal(guardian, *options, simulator, output.path(), results,
                                journalLog) &&
                 ok;

        // Without padbridge figures the baseline has nothing to be compared with.
        if (!g_interrupted && !results.empty() && (!some || options->paymentsOnly))
            ok = MeasureBaselines(guardian, *options, simulator, results) && ok;
        LogSummary hostileLog;
        if (!g_interrupted && !some)
            ok =
                MeasureHostile(guardian, *options, simulator, output.path(), results, hostileLog) &&
                ok;
        LogSummary httpsLog;
        if (!g_interrupted && (!some || options->httpsOnly))
            ok = MeasureHttps(guardian, *options, simulator, output.path(), results, httpsLog) &&
                 ok;
        if (!g_interrupted && (!some || options->queuesOnly))
            ok = MeasureDataQueues(guardian, *options, simulator, output.path(), results) && ok;
        std::vector<WindowFigures> windowFigures;
        if (!g_interrupted && (!some || options->windowsOnly)) {
            std::printf(
                "\nWindow: padbridge headless and with its window on a virtual X display, "
                "each registered with the host stand-in\n");
            ok = MeasureWindows(*options, simulator, output.path(), windowFigures) && ok;
        }
        LogSummary signedLog;
        if (!g_interrupted && (!some || options->signaturesOnly))
            ok = MeasureSignatures(guardian, *options, simulator, output.path(), results,
                                   signedLog) &&
                 ok;
        if (!simulator.Running()) {
            std::fprintf(stderr, "padbridge_bench: the pin pad simulator ended during the run\n");
            ok = false;
        }

        if (!options->paymentsOnly)
            PrintReference(results);
        if (!some || options->paymentsOnly)
            PrintJournalFigures(results, journalLog);
        PrintQueueTargets(results);
        PrintWindowTargets(windowFigures);
        uint64_t errors = 0;
        uint64_t connectErrors = 0;
        for (const Figures &f : results) {
            errors += f.errors;
            connectErrors += f.connectErrors;
        }
        std::printf(
            "\nErrors (no reply, wrong status, a reply without its marker or, in a signed "
            "sale, without its bitmap or overlay, a failed exchange with the simulator, a "
            "signature the pipeline did not finish): %llu\n  of them the baseline's connects to "
            "the simulator that "
            "failed: %llu\n",
            static_cast<unsigned long long>(errors),
            static_cast<unsigned long long>(connectErrors));
        PrintLog(kInvalid, invalidLog);
        PrintLog(kPayment, paymentLog);
        PrintLog(kHostile, hostileLog);
        PrintLog("https", httpsLog);
        PrintLog(kSigned, signedLog);
        if (g_interrupted) {
            std::fprintf(stderr, "padbridge_bench: interrupted\n");
            return 130;
        }
        return ok && errors == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: %s\n", e.what());
        return 1;
    }
}
