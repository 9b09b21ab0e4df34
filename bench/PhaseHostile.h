// The hostile phase: padbridge's invalid work from one client while other loopback peers hold
// hundreds of slow and idle connections open against it.
#pragma once

#include "bench/BenchLoad.h"

#include <QString>

#include <vector>

namespace kestrelon::bench {

// The attack holds some 400 sockets in this process at once; a soft limit set low by the
// environment must not be what cuts it short.
void RaiseDescriptorLimit();

// The invalid work from one client while other peers attack: once the attack's connections
// are up (or kAttackSetUp has passed), the client is timed like any phase, then the attack
// stops.
bool MeasureHostile(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                    const QString &outputDir, std::vector<Figures> &results, LogSummary &log);

void PrintHostileTargets(const std::vector<Figures> &all);

}  // namespace kestrelon::bench
