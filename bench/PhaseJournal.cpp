// The journal phase: the same bank card sale as the payment phase, made by a padbridge with
// its payment journal and by one without, one after the other.
#include "bench/PhaseJournal.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace kestrelon::bench {

namespace {

// Reference target for the journal: payments per second from one client with it on.
constexpr double kJournalPerSecond = 1000.0;
// Payment without the journal over its bare round trips (the baseline), 1 client.
constexpr double kBareRatio = 2.5;

// Starts one padbridge with moreSettings appended and runs the sale with 1 and then 8 clients. The
// first failed row ends it with false; an interrupt ends it early with true.
bool Measure(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
             const QString &outputDir, const char *target, const QString &moreSettings,
             std::vector<Figures> &results, LogSummary &log) {
    const auto measure = [&](const kestrelon::test::PadBridgeSandbox &sandbox) {
        const int port = sandbox.Port();
        // The factory copies the port. Every Work it makes posts kSaleRequest, with kApprovedReply
        // as the expected reply text.
        const WorkFactory factory = [port] {
            return std::make_unique<HttpPost>(port, kSaleRequest, kApprovedReply);
        };
        for (const int clients : {1, 8}) {
            if (g_interrupted)
                break;
            if (!LoadRow(sandbox, o, kPayment, target, factory, clients, results, log,
                         simulator.Pid()))
                return false;
        }
        return true;
    };
    return WithPadBridge(guardian, o, simulator, outputDir, log, measure, moreSettings);
}

}  // namespace

bool MeasureJournal(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                    const QString &outputDir, std::vector<Figures> &results, LogSummary &log) {
    // The sandbox's settings end in its [Safety] section, so a bare key line lands there.
    LogSummary without;
    // `log` gets only the journal run. The run without the journal writes to `without`, which is
    // then dropped, so PrintJournalFigures sees only the journal's disk waits.
    bool ok = Measure(guardian, o, simulator, outputDir, kJournal, {}, results, log);
    // The second Measure comes before `&& ok`, so it runs even when the first one failed.
    if (!g_interrupted)
        ok = Measure(guardian, o, simulator, outputDir, kNoJournal, QStringLiteral("Journal=0\n"),
                     results, without) &&
             ok;
    return ok;
}

void PrintJournalFigures(const std::vector<Figures> &all, const LogSummary &log) {
    std::printf(
        "\nPayment journal (bank card sales; replay off, so every sale reaches the "
        "payment server):\n");
    std::printf("  %-12s %8s %12s %10s %10s %14s\n", "padbridge", "clients", "payments/s",
                "mean ms", "p99 ms", "vs bare trips");
    // At most four rows, journal then no-journal, 1 then 8 clients each; rows that were never
    // measured are left out.
    for (const char *target : {kJournal, kNoJournal})
        for (const int n : {1, 8}) {
            const Figures *f = Find(all, kPayment, target, n);
            if (!f)
                continue;
            // Each row is set against the baseline with the same client count; without a baseline,
            // the column shows n/a.
            const std::optional<double> r = Ratio(f, Find(all, kPayment, kBaseline, n));
            char ratio[32] = "n/a";
            if (r)
                std::snprintf(ratio, sizeof ratio, "%.2fx", *r);
            // Times are kept in microseconds and shown in milliseconds, so a mean of 2500 µs
            // prints as 2.500.
            std::printf("  %-12s %8d %12.0f %10.3f %10.3f %14s\n", target, n, f->perSecond,
                        f->meanUs / 1000.0, f->p99Us / 1000.0, ratio);
        }
    // Both counts must be positive because they divide. Example: 1000 entries with 500 ms of waits
    // show 0.500 ms per entry.
    if (log.journalEntries > 0 && log.journalFlushes > 0)
        std::printf(
            "  journal: %llu entries written; records waited for the disk %.1f ms in "
            "all, %.3f ms per entry; %llu flushes of %.3f ms each\n",
            static_cast<unsigned long long>(log.journalEntries), log.journalWaitMs,
            log.journalWaitMs / double(log.journalEntries),
            static_cast<unsigned long long>(log.journalFlushes),
            log.journalFlushMs / double(log.journalFlushes));
    else
        std::printf("  journal: padbridge logged no account of its disk waits\n");

    std::printf("\nReference targets for the journal (for comparison only; not a verdict):\n");
    const Figures *on = Find(all, kPayment, kJournal, 1);
    char target[32];
    std::snprintf(target, sizeof target, ">= %.0f", kJournalPerSecond);
    PrintTargetLine("journal on: payments per second, 1 client",
                    on ? std::optional<double>(on->perSecond) : std::nullopt, "", target,
                    on && on->perSecond >= kJournalPerSecond);
    // Only the run without the journal is held to kBareRatio, and only at one client.
    const std::optional<double> r =
        Ratio(Find(all, kPayment, kNoJournal, 1), Find(all, kPayment, kBaseline, 1));
    std::snprintf(target, sizeof target, "<= %.1fx", kBareRatio);
    PrintTargetLine("journal off: time per payment vs bare round trips", r, "x", target,
                    r && *r <= kBareRatio);
}

}  // namespace kestrelon::bench
