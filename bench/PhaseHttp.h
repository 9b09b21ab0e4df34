// The invalid and payment work over plain HTTP: padbridge next to the bare server of the same
// library, and the sale next to the bare server plus one exchange straight with the simulator.
#pragma once

#include "bench/BenchLoad.h"

#include <string>
#include <vector>

namespace kestrelon::bench {

// The bare server's role, `padbridge_bench --minimal-server PORT`; serves until it is stopped.
int RunMinimalServer(int port);

// One kind of work with 1 and 8 clients.
bool MeasurePadBridge(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                      const QString &outputDir, const char *work, const std::string &request,
                      const char *marker, std::vector<Figures> &results, LogSummary &log);

// The same two kinds of work without padbridge, 1 and 8 clients each, against a bare server
// started for them; false when it did not come up.
bool MeasureBaselines(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                      std::vector<Figures> &results);

void PrintRatios(const std::vector<Figures> &all);
void PrintHttpTargets(const std::vector<Figures> &all);

}  // namespace kestrelon::bench
