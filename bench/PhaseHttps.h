// The door's cost: the invalid work over HTTPS next to plain HTTP with the same client code,
// new connections per second with and without TLS, and the allow-list's cost against none.
#pragma once

#include "bench/BenchLoad.h"

#include <vector>

namespace kestrelon::bench {

bool MeasureHttps(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                  const QString &outputDir, std::vector<Figures> &results, LogSummary &log);

void PrintHttpsTargets(const std::vector<Figures> &all);

}  // namespace kestrelon::bench
