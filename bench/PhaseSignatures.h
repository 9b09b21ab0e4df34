// The signature phases, printing to a private cupsd: the signature pipeline timed in this
// process, then signed sales through a padbridge of their own.
#pragma once

#include "bench/BenchLoad.h"

#include <QString>

#include <vector>

namespace kestrelon::bench {

// Both signature phases share a private cupsd with the two queues; it stops when they end.
bool MeasureSignatures(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                       const QString &outputDir, std::vector<Figures> &results, LogSummary &log);

void PrintSignatureTargets(const std::vector<Figures> &all);

}  // namespace kestrelon::bench
