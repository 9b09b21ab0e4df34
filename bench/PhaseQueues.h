// The data-queue phases: padbridge taking requests from a queue on the host stand-in and
// answering into another, next to the same queue round trip without padbridge.
#pragma once

#include "bench/BenchLoad.h"

#include <QString>

#include <vector>

namespace kestrelon::bench {

// Requests through the data queues from one host writer: the invalid request and a bank card
// sale against the simulator, then the bare round trip of the invalid request's bytes.
bool MeasureDataQueues(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                       const QString &outputDir, std::vector<Figures> &results);

void PrintQueueTargets(const std::vector<Figures> &all);

}  // namespace kestrelon::bench
