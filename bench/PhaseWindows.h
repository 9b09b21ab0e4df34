// The window phase: padbridge started headless and with its window on a virtual X display,
// each registered with the host stand-in; start-up time and memory.
#pragma once

#include "bench/BenchCommon.h"

#include <QString>

#include <vector>

namespace kestrelon::bench {

struct WindowFigures {
    bool windowed = false;
    double startMs = 0;     // from start to the listener accepting
    double idleRssMb = 0;   // peak RSS after start-up, idle
    double afterRssMb = 0;  // peak RSS after the payments
    int payments = 0;       // right replies of kWindowPayments
};

// padbridge headless and with its window, each registered with the host stand-in and started
// afresh: how long until it listens, its peak RSS idle, and after kWindowPayments sales.
bool MeasureWindows(const Options &o, const SimulatorProcess &simulator, const QString &outputDir,
                    std::vector<WindowFigures> &figures);

void PrintWindowTargets(const std::vector<WindowFigures> &figures);

}  // namespace kestrelon::bench
