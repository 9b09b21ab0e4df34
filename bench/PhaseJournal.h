// The journal phase: padbridge's bank card sales with the payment journal and without it, so
// what the journal costs a payment shows beside what it would cost without.
#pragma once

#include "bench/BenchLoad.h"

#include <QString>

#include <vector>

namespace kestrelon::bench {

inline constexpr const char *kJournal = "journal";       // padbridge with its payment journal
inline constexpr const char *kNoJournal = "no-journal";  // the same with [Safety] Journal=0

// Both padbridges, 1 and 8 clients each; `logs` gets the journal's own account of its disk
// waits (from padbridge's log) for the one with the journal.
bool MeasureJournal(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                    const QString &outputDir, std::vector<Figures> &results, LogSummary &log);

// The two side by side, with the disk wait per payment and each against the bare round trips
// (the payment baseline), when those were measured.
void PrintJournalFigures(const std::vector<Figures> &all, const LogSummary &log);

}  // namespace kestrelon::bench
