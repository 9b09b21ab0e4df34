// The load every HTTP phase runs: one client's work, clients doing it one request after the
// other with a warm-up, the figures of a run, and the rows and target lines they print as.
#pragma once

#include "bench/BenchCommon.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrelon::bench {

// One operation as a client saw it.
struct Attempt {
    bool good = false;
    bool backOff = false;       // the other side is gone or refuses: do not spin on it
    bool connectError = false;  // no connection to the simulator could be made
    std::string error;          // what was wrong, shown for the first error of a phase
};

std::string Excerpt(const std::string &text);

// One client's way of doing one operation after the other; made on the client's own thread.
class Work {
public:
    virtual ~Work() = default;
    virtual Attempt Once() = 0;
};
using WorkFactory = std::function<std::unique_ptr<Work>()>;

// A POST on a keep-alive connection; the reply is right when it has status 200 and holds the
// marker.
class HttpPost : public Work {
public:
    HttpPost(int port, const std::string &body, const char *marker);
    Attempt Once() override;

protected:
    // What else is wrong with a reply that has the marker; empty when it is right.
    virtual std::string Examine(const std::string &) const { return {}; }

private:
    httplib::Client client_;
    const std::string &body_;
    const char *marker_;
};

// One client's work against the padbridge listening on `port`.
using PortWorkFactory = std::function<std::unique_ptr<Work>(int port)>;

struct Figures {
    std::string work;    // kInvalid or kPayment
    std::string target;  // kPadBridge, kMinimal or kBaseline
    int clients = 0;
    uint64_t ok = 0;             // right results within the timed window
    uint64_t errors = 0;         // anything else
    uint64_t connectErrors = 0;  // of the errors: the driver's own connects to the simulator
    std::string firstError;
    double seconds = 0;
    double perSecond = 0;
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
    // CPU time per right result, in microseconds; negative when not measured.
    double serverCpuUs = -1;
    double simulatorCpuUs = -1;
    double driverCpuUs = -1;
    double cupsdCpuUs = -1;  // the print server's, when the work prints
    double peakRssMb = 0;
};

double Percentile(const std::vector<int64_t> &sorted, double p);

// `simulator` is 0 when the work does not reach it, `cupsd` when it prints nothing.
Figures RunLoad(const char *work, const char *target, const WorkFactory &factory, pid_t server,
                pid_t simulator, int clients, double seconds, pid_t cupsd = 0);

void PrintHeader();
std::string CpuText(double us);
void PrintRow(const Figures &f);
const Figures *Find(const std::vector<Figures> &all, const char *work, const char *target,
                    int clients);
std::optional<double> Ratio(const Figures *p, const Figures *b);
void PrintTargetLine(const std::string &name, std::optional<double> value, const char *unit,
                     const std::string &target, bool within);

// One load on a running padbridge, its row printed; false when padbridge ended meanwhile.
bool LoadRow(const kestrelon::test::PadBridgeSandbox &sandbox, const Options &o, const char *work,
             const char *target, const WorkFactory &factory, int clients,
             std::vector<Figures> &results, LogSummary &log, pid_t simulator = 0, pid_t cupsd = 0);

// The load with 1 and then 8 clients, a row printed for each.
bool LoadPadBridge(const kestrelon::test::PadBridgeSandbox &sandbox, const Options &o,
                   pid_t simulator, const char *work, const PortWorkFactory &make,
                   std::vector<Figures> &results, LogSummary &log, pid_t cupsd = 0);

}  // namespace kestrelon::bench
