// The dtaq and bare-dtaq phases: one host writer through our host client, against padbridge in
// data-queue mode and against a plain echo between two queues; each in the clear and through
// the secure host servers ([Transfer] Secure=1), and the time one sign-on takes either way.
#include "bench/PhaseQueues.h"

#include "config/Password.h"
#include "hostlink/DataQueue.h"
#include "hostlink/HostText.h"
#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/TestTls.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <unistd.h>

namespace kestrelon::bench {

namespace {

// These names label the Figures rows, and PrintQueueTargets looks the rows up by the same names.
constexpr const char *kQueues = "dtaq";           // padbridge taking requests from data queues
constexpr const char *kBareQueues = "bare-dtaq";  // the same round trip without padbridge
constexpr const char *kSecureQueues = "dtaq-tls";  // both through the secure host servers
constexpr const char *kSecureBareQueues = "bare-tls";
constexpr const char *kSignOn = "sign-on";  // one whole sign-on, a new system object each time
constexpr const char *kPlain = "plain";
constexpr const char *kSecure = "tls";
// The bounds the report checks: requests per second for the dtaq work, and dtaq's time per request
// over the bare round trip.
constexpr double kQueueRequestsPerSecond = 500.0;
constexpr double kQueueRatio = 3.0;
constexpr const char *kQueueLibrary = "ZIRUVUZ";
constexpr const char *kQueueUser = "KESTRELO";
constexpr const char *kQueuePassword = "SECRET1";

// How one run of the phases reaches the host: in the clear, or through the secure servers
// trusting the test CA.
struct QueueMode {
    const char *queues;
    const char *bare;
    const char *signOn;
    QString caFile;  // empty: in the clear
};

std::shared_ptr<kestrelon::hostlink::AS400System> QueueHost(
    const kestrelon::test::HostStandIn &host, const QString &caFile) {
    kestrelon::hostlink::HostOptions options;
    options.PortMapperPort = host.PortMapperPort();
    options.Secure = !caFile.isEmpty();
    options.CAFile = caFile;
    return std::make_shared<kestrelon::hostlink::AS400System>(
        QStringLiteral("127.0.0.1"),
        kestrelon::hostlink::SignOn{QLatin1String(kQueueUser), QLatin1String(kQueuePassword)},
        options);
}

// The host application's side: one request entry written, its reply entry read.
class QueueRoundTrip : public Work {
public:
    // The request is turned into host text once, here, so every Once sends the same bytes.
    QueueRoundTrip(const kestrelon::test::HostStandIn &host, const QString &caFile,
                   const char *requestQueue, const char *replyQueue, const std::string &request,
                   const char *marker)
        : system_(QueueHost(host, caFile)),
          requests_(system_, QLatin1String(requestQueue), QLatin1String(kQueueLibrary)),
          replies_(system_, QLatin1String(replyQueue), QLatin1String(kQueueLibrary)),
          request_(codec_.ToHost(QString::fromStdString(request))),
          marker_(marker) {}
    // A write or read that throws sets back-off; a reply that was read but lacks the marker is an
    // error without back-off.
    Attempt Once() override {
        Attempt a;
        try {
            requests_.Write(request_);
            const QString reply = codec_.FromHost(replies_.Read());
            a.good = reply.contains(QLatin1String(marker_));
            if (!a.good)
                a.error =
                    std::string("reply without ") + marker_ + ": " + Excerpt(reply.toStdString());
        } catch (const std::exception &e) {
            a.backOff = true;
            a.error = e.what();
        }
        return a;
    }

private:
    // Declaration order matters: codec_ must exist before request_ is converted with it, and
    // system_ before the two queues that take it.
    kestrelon::hostlink::TextCodec codec_;
    std::shared_ptr<kestrelon::hostlink::AS400System> system_;
    kestrelon::hostlink::DataQueue requests_;
    kestrelon::hostlink::DataQueue replies_;
    QByteArray request_;
    const char *marker_;
};

// The bare round trip's other end: every entry of one queue written back into another, as
// fast as the queues allow.
class QueueEcho {
public:
    QueueEcho(const kestrelon::test::HostStandIn &host, const QString &caFile)
        : system_(QueueHost(host, caFile)),
          in_(std::make_shared<kestrelon::hostlink::DataQueue>(system_, QStringLiteral("BAREIN"),
                                                               QLatin1String(kQueueLibrary))),
          out_(std::make_shared<kestrelon::hostlink::DataQueue>(system_, QStringLiteral("BAREOUT"),
                                                                QLatin1String(kQueueLibrary))) {
        in_->Create(8192);
        out_->Create(64512);
        // The thread copies each entry from BAREIN to BAREOUT until stop_ is set or a read throws;
        // a throw ends the loop quietly.
        thread_ = std::thread([this] {
            try {
                while (!stop_)
                    out_->Write(in_->Read());
            } catch (const std::exception &) {
                // cancelled at the end, or the stand-in went away
            }
        });
    }
    // stop_ is set before the read is cancelled, so a loop that wakes without an exception still
    // stops at its next check. The join comes before the queues and the system are freed.
    ~QueueEcho() {
        stop_ = true;
        in_->CancelRead();
        thread_.join();
    }

private:
    std::shared_ptr<kestrelon::hostlink::AS400System> system_;
    std::shared_ptr<kestrelon::hostlink::DataQueue> in_;
    std::shared_ptr<kestrelon::hostlink::DataQueue> out_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One sign-on after the other, each by a new system object, so none is spared its connects.
class SignOnOnce : public Work {
public:
    SignOnOnce(const kestrelon::test::HostStandIn &host, const QString &caFile)
        : host_(host), caFile_(caFile) {}
    Attempt Once() override {
        Attempt a;
        try {
            QueueHost(host_, caFile_)->Verify();
            a.good = true;
        } catch (const std::exception &e) {
            a.backOff = true;
            a.error = e.what();
        }
        return a;
    }

private:
    const kestrelon::test::HostStandIn &host_;
    QString caFile_;
};

bool MeasureQueueMode(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                      const QString &outputDir, const QueueMode &mode,
                      const kestrelon::test::TestCertificates &certs,
                      std::vector<Figures> &results) {
    std::optional<kestrelon::test::HostStandIn> host;
    try {
        kestrelon::test::HostStandInOptions options;
        // Its one user is the same user and password that padbridge and the writers sign on with.
        options.users = {
            QStringLiteral("%1:%2").arg(QLatin1String(kQueueUser), QLatin1String(kQueuePassword))};
        if (!mode.caFile.isEmpty()) {
            // padbridge's registration goes over FTP with TLS too.
            options.tlsCertificate = options.ftpTlsCertificate = certs.ServerPem();
            options.tlsKey = options.ftpTlsKey = certs.ServerKey();
        }
        host.emplace(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: no %s phases: %s\n", mode.queues, e.what());
        return false;
    }
    const QString secure = mode.caFile.isEmpty()
                               ? QString()
                               : QStringLiteral("Secure=1\nCAFile=%1\n").arg(mode.caFile);
    kestrelon::test::PadBridgeSandbox sandbox(
        QString::fromStdString(o.padbridge),
        QStringLiteral("[PadBridge]\nTermID=%1\nPort=%2\nOutputDir=%3\n[Transfer]\nHost=127.0.0.1\n"
                       "User=%4\nPWD=%5\nDataLib=%6\nPortMapperPort=%7\nFtpPort=%8\nTransMode=1\n"
                       "DataQueue=PADQ\n%9[Safety]\nReplayWindow=0\n")
            .arg(QString::fromLatin1(kTerminalId))
            .arg(simulator.Port())
            .arg(outputDir)
            .arg(QLatin1String(kQueueUser))
            .arg(kestrelon::EncodePassword(QLatin1String(kQueuePassword)))
            .arg(QLatin1String(kQueueLibrary))
            .arg(host->PortMapperPort())
            .arg(host->FtpPort())
            .arg(secure));
    const auto queuesReady = [&] {
        const QStringList queues = host->Queues();
        return queues.contains(QStringLiteral("ZIRUVUZ/PADQ 8192")) &&
               queues.contains(QStringLiteral("ZIRUVUZ/PADQO 64512"));
    };
    // StartUntil is given 20000 to wait. If padbridge does not get there, its stderr is printed
    // and this mode gives false.
    if (!sandbox.StartUntil(queuesReady, 20000)) {
        std::fprintf(stderr,
                     "padbridge_bench: padbridge did not open its data queues; stderr:\n%s\n",
                     kestrelon::test::ReadFileText(sandbox.StderrPath()).toStdString().c_str());
        return false;
    }
    // Padbridge is watched only between its start and Terminate.
    guardian.Watch(sandbox.Pid());
    const kestrelon::test::HostStandIn &h = *host;
    // Two loads with one writer each: the invalid request with pid 0 for the simulator, then the
    // sale with the simulator's pid.
    for (const auto &[work, request, marker, sim] :
         {std::tuple{kInvalid, &kInvalidRequest, kExpectedText, pid_t(0)},
          std::tuple{kPayment, &kSaleRequest, kApprovedReply, simulator.Pid()}}) {
        if (g_interrupted)
            break;
        // The bindings are copied by init-capture; request stays a pointer to the shared constant
        // and is dereferenced when each Work is made.
        const WorkFactory factory = [&h, &mode, request = request, marker = marker] {
            return std::make_unique<QueueRoundTrip>(h, mode.caFile, "PADQ", "PADQO", *request,
                                                    marker);
        };
        Figures f = RunLoad(work, mode.queues, factory, sandbox.Pid(), sim, 1, o.seconds);
        PrintRow(f);
        results.push_back(std::move(f));
    }
    guardian.Forget(sandbox.Pid());
    // If padbridge does not end with 0, the mode fails, but the bare and sign-on loads still run.
    bool ok = sandbox.Terminate() == 0;
    if (!ok)
        std::fprintf(stderr, "padbridge_bench: padbridge did not end cleanly\n");

    if (!g_interrupted) {
        try {
            // The echo lives only inside this block, so leaving it, even by an exception, stops
            // and joins its thread.
            QueueEcho echo(h, mode.caFile);
            const WorkFactory factory = [&h, &mode] {
                // The echo gives the request back as it was.
                return std::make_unique<QueueRoundTrip>(h, mode.caFile, "BAREIN", "BAREOUT",
                                                        kInvalidRequest, "<Unknown>");
            };
            // The bench's own pid is passed where padbridge's was, and 0 for the simulator.
            Figures f = RunLoad(kInvalid, mode.bare, factory, ::getpid(), 0, 1, o.seconds);
            PrintRow(f);
            results.push_back(std::move(f));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "padbridge_bench: the bare queue round trip failed: %s\n",
                         e.what());
            ok = false;
        }
    }
    // Sign-on runs even when padbridge or the echo failed.
    if (!g_interrupted) {
        const WorkFactory factory = [&h, &mode] {
            return std::make_unique<SignOnOnce>(h, mode.caFile);
        };
        Figures f = RunLoad(kSignOn, mode.signOn, factory, ::getpid(), 0, 1, o.seconds);
        PrintRow(f);
        results.push_back(std::move(f));
    }
    return ok;
}

}  // namespace

// Certificates are made once for both modes; the plain mode does not use them, but a failure to
// make them skips both modes.
bool MeasureDataQueues(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                       const QString &outputDir, std::vector<Figures> &results) {
    std::optional<kestrelon::test::TestCertificates> certs;
    try {
        certs.emplace();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: no data-queue phases: %s\n", e.what());
        return false;
    }
    std::printf(
        "\nData queues: the host stand-in (sim/host) holds the queues; one host writer writes "
        "each request as an entry into PADQ and reads its reply from PADQO; bare-dtaq: the "
        "same writer and an echo that reads BAREIN and writes the entry back into BAREOUT; "
        "dtaq-tls and bare-tls: the same through the secure host servers; sign-on: one whole "
        "sign-on (port mapper, sign-on server) after the other, plain and tls\n");
    PrintHeader();
    // Plain first, then TLS with the test CA. Each mode's result joins ok after it runs, so one
    // failing mode does not skip the other.
    const QueueMode modes[] = {{kQueues, kBareQueues, kPlain, QString()},
                               {kSecureQueues, kSecureBareQueues, kSecure, certs->CaPem()}};
    bool ok = true;
    for (const QueueMode &mode : modes)
        if (!g_interrupted)
            ok = MeasureQueueMode(guardian, o, simulator, outputDir, mode, *certs, results) && ok;
    return ok;
}

void PrintQueueTargets(const std::vector<Figures> &all) {
    // Only the plain bare round trip is measured, and both works, invalid and payment, are set
    // against this invalid echo.
    const Figures *bare = Find(all, kInvalid, kBareQueues, 1);
    for (const char *work : {kInvalid, kPayment}) {
        const Figures *f = Find(all, work, kQueues, 1);
        const Figures *secure = Find(all, work, kSecureQueues, 1);
        char target[32];
        // For 500, the bound text is ">= 500"; the lines after reuse the same buffer.
        std::snprintf(target, sizeof target, ">= %.0f", kQueueRequestsPerSecond);
        PrintTargetLine(std::string("dtaq ") + work + ": requests per second, 1 writer",
                        f ? std::optional<double>(f->perSecond) : std::nullopt, "", target,
                        f && f->perSecond >= kQueueRequestsPerSecond);
        const std::optional<double> ratio = Ratio(f, bare);
        std::snprintf(target, sizeof target, "<= %.0fx", kQueueRatio);
        PrintTargetLine(std::string("dtaq ") + work + ": time per request vs bare round trip",
                        ratio, "x", target, ratio && *ratio <= kQueueRatio);
        // p99 is kept in microseconds and shown in ms. It and the tls ratio have no bound and are
        // always marked met.
        PrintTargetLine(std::string("dtaq ") + work + ": p99 latency",
                        f ? std::optional<double>(f->p99Us / 1000.0) : std::nullopt, " ms", "-",
                        true);
        PrintTargetLine(std::string("dtaq ") + work + ": time per request, tls vs plain",
                        Ratio(secure, f), "x", "-", true);
    }
    // Sign-on rows are found by kPlain and kSecure, the names each mode gives them.
    const Figures *plainSignOn = Find(all, kSignOn, kPlain, 1);
    const Figures *secureSignOn = Find(all, kSignOn, kSecure, 1);
    const std::optional<double> secureMs =
        secureSignOn ? std::optional<double>(secureSignOn->meanUs / 1000.0) : std::nullopt;
    PrintTargetLine("sign-on: mean time, tls", secureMs, " ms", "-", true);
    PrintTargetLine("sign-on: time, tls vs plain", Ratio(secureSignOn, plainSignOn), "x", "-",
                    true);
}

}  // namespace kestrelon::bench
