// Print-mode throughput of rcptbridge: receipts of 4 KB, one after the other, each fetched from
// the IBM i stand-in's FTP server and sent raw to a private cupsd whose queue prints to a socket
// of this program. The baseline does the same fetch and raw job with the usual tools, curl and
// lp, in the same run, against the same servers; both start one process per step as the host
// starts rcptbridge once per receipt. It measures and prints; it never fails on timing.

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/RcptBridgeSandbox.h"
#include "tests/fixtures/TempDir.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#ifndef RCPTBRIDGE_EXE
#error RCPTBRIDGE_EXE names the program under measure
#endif

using namespace kestrelon::test;

namespace {

constexpr int kReceiptBytes = 4096;

struct Figures {
    int count = 0;
    double seconds = 0;
    double mean = 0, p50 = 0, p99 = 0;  // ms per receipt
    double drainMs = 0;                 // from the last step to the printer's last byte
};

bool RunOne(const QString &program, const QStringList &args, const QProcessEnvironment &env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(program);
    p.setArguments(args);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start();
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs `receipt` for `seconds`, then waits until the printer has every job.
Figures Measure(double seconds, SocketPrinter &printer, const std::function<bool()> &receipt) {
    Figures f;
    std::vector<double> ms;
    const int jobsBefore = printer.Finished();
    QElapsedTimer all;
    all.start();
    while (all.elapsed() < seconds * 1000) {
        QElapsedTimer one;
        one.start();
        if (!receipt()) {
            std::fprintf(stderr, "rcptbridge_bench: a receipt failed; stopping the phase\n");
            break;
        }
        ms.push_back(one.nsecsElapsed() / 1e6);
    }
    f.count = int(ms.size());
    f.seconds = all.elapsed() / 1000.0;
    QElapsedTimer drain;
    drain.start();
    WaitFor([&] { return printer.Finished() >= jobsBefore + f.count; }, std::chrono::seconds(60));
    f.drainMs = drain.nsecsElapsed() / 1e6;
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    f.mean = sum / ms.size();
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))];
    return f;
}

void Print(const char *name, const Figures &f) {
    std::printf("%-12s %6d receipts in %5.2f s  %7.1f /s  mean %6.2f ms  p50 %6.2f ms  p99 %6.2f ms"
                "  (printer had them all %.0f ms after the last)\n",
                name, f.count, f.seconds, f.count / f.seconds, f.mean, f.p50, f.p99, f.drainMs);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: rcptbridge_bench [--seconds N]   (default 5 per phase)\n");
            return 2;
        }
    }
    if (!(seconds >= 0.5 && seconds <= 600)) {
        std::fprintf(stderr, "rcptbridge_bench: --seconds wants 0.5 to 600\n");
        return 2;
    }

    HostStandIn host;
    PrivateCups cups;
    SocketPrinter printer;
    cups.AddQueue(QStringLiteral("Receipt"), printer.Uri());
    QByteArray receipt(kReceiptBytes, Qt::Uninitialized);
    for (int i = 0; i < kReceiptBytes; ++i)
        receipt[i] = char((i * 31 + 7) & 0xFF);
    WriteFileBytes(host.StateDir() + QStringLiteral("ftproot/Kestrelon/ProdData/Receipt/B4K.rcp"),
                   receipt);
    const QString remote = QStringLiteral("/Kestrelon/ProdData/Receipt/B4K.rcp");

    RcptBridgeSandbox box(QStringLiteral(RCPTBRIDGE_EXE),
                          RcptSettings(host.FtpPort(), QStringLiteral("KESTRELO"),
                                       QStringLiteral("SECRET1"), 0));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRELON_DRIVE"), box.DriveDir());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    TempDir scratch;
    const QString copy = scratch.file(QStringLiteral("Receipt.rcp"));
    const QString url = QStringLiteral("ftp://KESTRELO:SECRET1@127.0.0.1:%1/%2B4K.rcp")
                            .arg(host.FtpPort())
                            .arg(QStringLiteral("%2FKestrelon/ProdData/Receipt/"));

    std::printf("rcptbridge_bench: %d-byte receipts, %.1f s per phase, one after the other\n",
                kReceiptBytes, seconds);
    // Both sides once before measuring, so neither pays for a cold cache.
    RunOne(box.ExePath(), {QStringLiteral("--headless"), remote}, env);
    const auto baseline = [&] {
        // curl in active mode, as rcptbridge fetches; lp sends the file as a raw job.
        return RunOne(QStringLiteral("curl"),
                      {QStringLiteral("-sS"), QStringLiteral("--ftp-port"), QStringLiteral("-"),
                       QStringLiteral("--disable-eprt"), QStringLiteral("-o"), copy, url},
                      env) &&
               RunOne(QStringLiteral("lp"),
                      {QStringLiteral("-d"), QStringLiteral("Receipt"), QStringLiteral("-o"),
                       QStringLiteral("raw"), QStringLiteral("-t"), QStringLiteral("Receipt.rcp"),
                       copy},
                      env);
    };
    baseline();
    WaitFor([&] { return printer.Finished() >= 2; }, std::chrono::seconds(30));

    const Figures ours = Measure(seconds, printer, [&] {
        return RunOne(box.ExePath(), {QStringLiteral("--headless"), remote}, env);
    });
    const Figures base = Measure(seconds, printer, baseline);
    Print("rcptbridge", ours);
    Print("curl + lp", base);
    if (ours.count > 0 && base.count > 0)
        std::printf("ratio: rcptbridge takes %.2fx the time of curl + lp per receipt (target <= 2x)\n",
                    ours.mean / base.mean);

    // Every byte must have arrived as it was: a fast wrong answer is no answer.
    const QByteArray got = printer.Received();
    const int jobs = printer.Finished();
    bool exact = got.size() == qsizetype(jobs) * kReceiptBytes;
    for (int j = 0; exact && j < jobs; ++j)
        exact = got.mid(qsizetype(j) * kReceiptBytes, kReceiptBytes) == receipt;
    std::printf("printer received %d jobs, %s\n", jobs,
                exact ? "each the receipt byte for byte" : "NOT all equal to the receipt");
    return exact ? 0 : 1;
}
