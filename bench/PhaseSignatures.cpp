// The pipeline and signed phases: one capture through MultiSignature and its steps in this
// process, and sales of 75.00 whose replies must carry the stamped bitmap and overlay page.
#include "bench/PhaseSignatures.h"

#include "config/Paths.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/SignatureImage.h"
#include "sim/pinpad/SignatureBitmap.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/RecordingUi.h"
#include "tests/fixtures/TempDir.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace kestrelon::bench {

namespace {

// The signature work: one capture through the whole pipeline in this process, and signed
// sales through a padbridge.
struct SignatureTargets {
    double pipelineMeanMs;  // per signature
    double salesPerSecond;  // from one client
    double peakRssMb;       // of the padbridge making the signed sales
};
constexpr SignatureTargets kSignatureTargets{10.0, 200.0, 80.0};

// The base64 text of a reply's signature object of `type` ("BMP", "OLY"); nothing when the
// reply has no such object.
std::optional<std::string_view> SignatureObjectText(std::string_view body, std::string_view type) {
    static constexpr std::string_view kOpen = "<SigObject>";
    const std::string typeTag = "<SignatureType>" + std::string(type) + "</SignatureType>";
    const size_t at = body.find(typeTag);
    if (at == std::string_view::npos)
        return std::nullopt;
    const size_t end = body.find("</Signature>", at);
    const size_t open = body.find(kOpen, at);
    const size_t close = body.find("</SigObject>", at);
    if (end == std::string_view::npos || open > end || close > end || close < open)
        return std::nullopt;
    return body.substr(open + kOpen.size(), close - open - kOpen.size());
}

// Empty when `head`, the first bytes of a file, begins a 24-bit bitmap of the pin pad's
// capture size; else what it is instead.
std::string BitmapHeaderProblem(const QByteArray &head) {
    if (head.size() < 30 || !head.startsWith("BM"))
        return "no bitmap";
    const auto le = [&head](int at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | uint8_t(head[at + i]);
        return v;
    };
    const auto width = int32_t(le(18, 4));
    const auto height = int32_t(le(22, 4));  // negative for a top-down bitmap
    const uint32_t bits = le(28, 2);
    if (width == kestrelon::sim::kSignatureWidth &&
        std::abs(height) == kestrelon::sim::kSignatureHeight && bits == 24)
        return {};
    return "a bitmap of " + std::to_string(width) + " x " + std::to_string(height) + " at " +
           std::to_string(bits) + " bits, not " + std::to_string(kestrelon::sim::kSignatureWidth) +
           " x " + std::to_string(kestrelon::sim::kSignatureHeight) + " at 24";
}

// What a signed sale's reply weighs.
struct SignedReply {
    size_t bmpBase64 = 0;
    size_t olyBase64 = 0;
};

// A signed sale's reply is right when its signature objects hold the capture as a 24-bit
// bitmap of the pin pad's size and the overlay page as a PDF. Empty when it is right.
std::string SignedReplyProblem(const std::string &body, SignedReply *sizes = nullptr) {
    const std::optional<std::string_view> bmp = SignatureObjectText(body, "BMP");
    const std::optional<std::string_view> oly = SignatureObjectText(body, "OLY");
    if (!bmp)
        return "reply without a BMP signature object: " + Excerpt(body);
    if (bmp->empty())
        return "the BMP signature object is empty: no signature was picked up";
    // 40 characters of base64 are the 30 bytes that reach the bits per pixel.
    const std::string_view start = bmp->substr(0, 40);
    const std::string bitmap = BitmapHeaderProblem(
        QByteArray::fromBase64(QByteArray(start.data(), qsizetype(start.size()))));
    if (!bitmap.empty())
        return "the BMP signature object is " + bitmap;
    if (!oly)
        return "reply without an OLY signature object: " + Excerpt(body);
    if (oly->empty())
        return "the OLY signature object is empty: padbridge made no overlay page";
    // "%PDF-" in base64.
    if (oly->substr(0, 7) != "JVBERi0")
        return "the OLY signature object is no PDF: " + std::string(oly->substr(0, 40));
    if (sizes) {
        sizes->bmpBase64 = bmp->size();
        sizes->olyBase64 = oly->size();
    }
    return {};
}

// A sale of 75.00: the simulator captures a signature, and padbridge's reply must carry it
// with its overlay page.
class SignedSalePost : public HttpPost {
public:
    explicit SignedSalePost(int port) : HttpPost(port, kSignedSaleRequest, kApprovedReply) {}

protected:
    std::string Examine(const std::string &body) const override { return SignedReplyProblem(body); }
};

// CPU time of the calling thread so far, in nanoseconds.
int64_t ThreadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A point in wall-clock time and in this thread's CPU time.
struct Mark {
    SteadyClock::time_point wall = SteadyClock::now();
    int64_t cpuNs = ThreadCpuNs();
};

// Durations of one kind and the CPU time this thread spent in them; figures in microseconds
// (nearest-rank percentiles).
struct Durations {
    std::vector<int64_t> ns;
    int64_t cpuNs = 0;

    void Add(const Mark &from, const Mark &to) {
        ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(to.wall - from.wall).count());
        cpuNs += to.cpuNs - from.cpuNs;
    }
    double MeanUs() const {
        long double sum = 0;
        for (const int64_t v : ns)
            sum += v;
        return ns.empty() ? 0 : double(sum / ns.size()) / 1000.0;
    }
    void Print(const char *label) const {
        std::vector<int64_t> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-24s %8zu %9.1f %9.1f %9.1f %9.1f\n", label, sorted.size(), MeanUs(),
                    Percentile(sorted, 0.50), Percentile(sorted, 0.99),
                    ns.empty() ? 0.0 : double(cpuNs) / double(ns.size()) / 1000.0);
    }
};

// The child of this process that runs `name`, 0 when there is none. The private cupsd's
// fixture keeps its pid to itself.
pid_t ChildNamed(const std::string &name) {
    const pid_t self = ::getpid();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        std::ifstream in("/proc/" + entry.toStdString() + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...", and the name may hold anything.
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent && parent == self &&
            text.compare(open + 1, close - open - 1, name) == 0)
            return pid_t(pid);
    }
    return 0;
}

// The steps of the pipeline as the step-by-step pass times them.
constexpr const char *kPipelineSteps[] = {"load", "stamp",       "save BMP (24-bit)",
                                          "JPEG", "overlay PDF", "receipt PDF"};
constexpr size_t kStepCount = std::size(kPipelineSteps);

// The signature pipeline in this process, on a state object of its own with the settings and
// printer setup file of a signing padbridge: first whole, as a signed sale runs it
// (MultiSignature on a fresh capture), then step by step on the same functions, to show
// where the time goes. Pages go to files. Its figures join `results` as the one row of work
// kPipeline.
bool MeasurePipeline(const Options &o, const SimulatorProcess &simulator, pid_t cupsd,
                     std::vector<Figures> &results) {
    namespace kt = kestrelon::test;
    const kt::TempDir dir;
    // The program's C:\TEMP\ (JPEG copy, pages) lies under this folder; the processes started
    // later set these variables for themselves.
    kt::UseTestEnvironment(dir);
    const WorkingFolder working(dir.path());
    if (!ChooseOverlayPrinter(o.padbridge))
        return false;
    const QString out = dir.file(QStringLiteral("out/"));
    QDir().mkpath(out);
    // The state object asks the simulator for its status at start-up.
    kt::WriteFileBytes(dir.file(QString::fromLatin1(kestrelon::kSettingsFileName)),
                       (QStringLiteral("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=%2\nPort="
                                       "%3\nOutputDir=%4\n")
                            .arg(kt::FreePort())
                            .arg(QString::fromLatin1(kTerminalId))
                            .arg(simulator.Port())
                            .arg(out) +
                        QString::fromLatin1(kPageSettings))
                           .toUtf8());
    kt::RecordingUi ui;
    kestrelon::TMainForm::Options formOptions;
    formOptions.exeDir = dir.path();
    formOptions.bindAddress = QStringLiteral("127.0.0.1");
    kestrelon::TMainForm form(ui, formOptions);
    form.FormCreate();
    form.FormShow();
    struct CloseForm {
        kestrelon::TMainForm &form;
        ~CloseForm() { form.FormClose(); }
    } closeForm{form};
    for (const QString &event : ui.Events())
        if (event.startsWith(QLatin1String("message:")))
            std::printf("  the state object said at start-up: %s\n",
                        event.mid(8).toLocal8Bit().constData());

    const QString id = QStringLiteral("A1");
    form.SetEditSigId(id);
    const QString temp = kestrelon::MapPath(QString::fromLatin1(kestrelon::kTempDir));
    const std::string capture = std::string(kTerminalId) + ".SGN";
    const QString produced[] = {out + id + ".BMP", temp + id + ".jpg", temp + id + ".oly",
                                temp + id + ".prn"};

    uint64_t errors = 0;
    std::string firstError;
    const auto fail = [&](bool timed, const std::string &what) {
        if (!timed)
            return;
        ++errors;
        if (firstError.empty())
            firstError = what;
    };
    // `once(timed)` after the same warm-up as the loads, then for --seconds.
    const auto runFor = [&](const std::function<void(bool)> &once) {
        const auto start = SteadyClock::now() + kWarmUp;
        const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(o.seconds));
        while (!g_interrupted) {
            const auto now = SteadyClock::now();
            if (now >= end)
                break;
            once(now >= start);
        }
    };
    // Every file of a signature is made anew each time, so one that is not made shows.
    const auto missing = [](const auto &files) {
        for (const QString &f : files)
            if (!QFile::exists(f))
                return f.toStdString() + " was not written";
        return std::string();
    };

    Durations whole;
    // cupsd's share: its CPU time over the timed signatures, whatever became of them.
    double cupsdBefore = -1;
    uint64_t timedRuns = 0;
    runFor([&](bool timed) {
        if (timed && timedRuns++ == 0)
            cupsdBefore = cupsd > 0 ? CpuSeconds(cupsd) : -1;
        for (const QString &f : produced)
            QFile::remove(f);
        const std::string written = kestrelon::sim::WriteSignatureFile(out.toStdString(), capture);
        if (!written.empty())
            return fail(timed, "writing the capture: " + written);
        const Mark m0;
        try {
            form.MultiSignature();
        } catch (const std::exception &e) {
            return fail(timed, std::string("MultiSignature: ") + e.what());
        }
        const Mark m1;
        if (const std::string gone = missing(produced); !gone.empty())
            return fail(timed, gone);
        if (timed)
            whole.Add(m0, m1);
    });
    const double cupsdAfter = cupsd > 0 ? CpuSeconds(cupsd) : -1;

    // The same work through the functions the pipeline calls, each timed on its own.
    const QString bitmap = out + "S1.BMP";
    const QString stepFiles[] = {bitmap, temp + "S1.jpg", temp + "S1.oly", temp + "S1.prn"};
    std::array<Durations, kStepCount> steps;
    Durations together;
    runFor([&](bool timed) {
        for (const QString &f : stepFiles)
            QFile::remove(f);
        const std::string written = kestrelon::sim::WriteSignatureFile(out.toStdString(), "S1.BMP");
        if (!written.empty())
            return fail(timed, "writing the capture: " + written);
        std::array<std::pair<Mark, Mark>, kStepCount> took{};
        const auto step = [&took](size_t i, const auto &work) {
            took[i].first = Mark();
            work();
            took[i].second = Mark();
        };
        try {
            QImage image;
            step(0, [&] { image = kestrelon::LoadImageFile(bitmap); });
            // Where the pipeline stamps: 5 pixels in, 15 above the bottom edge, sized for a
            // 96 dpi screen.
            step(1, [&] {
                kestrelon::DrawFooter(image, 5, image.height() - 15,
                                      kestrelon::FooterStampText(kestrelon::Clock::Now()), 96);
            });
            step(2, [&] { kestrelon::SaveImageFile(image, bitmap, "BMP"); });
            step(3, [&] { form.ConvertBmpToJpeg(bitmap, stepFiles[1]); });
            form.SignatureBitmap = image.convertToFormat(QImage::Format_RGB888);
            form.OverlayFilePath = stepFiles[2];
            bool rendered = false;
            step(4, [&] { rendered = form.RenderOverlayPage(); });
            if (!rendered)
                return fail(timed, "RenderOverlayPage made no page");
            form.ReceiptFilePath = stepFiles[3];
            step(5, [&] { form.RecptPrintClick(form.SignatureBitmap); });
        } catch (const std::exception &e) {
            return fail(timed, std::string("step by step: ") + e.what());
        }
        if (const std::string gone = missing(stepFiles); !gone.empty())
            return fail(timed, gone);
        if (!timed)
            return;
        Mark sum = took[0].first;
        for (size_t i = 0; i < kStepCount; ++i) {
            steps[i].Add(took[i].first, took[i].second);
            sum.wall += took[i].second.wall - took[i].first.wall;
            sum.cpuNs += took[i].second.cpuNs - took[i].first.cpuNs;
        }
        together.Add(took[0].first, sum);
    });

    // What the whole pipeline left, checked once: a bitmap of the capture's size and two PDFs.
    const std::string bitmapProblem = BitmapHeaderProblem(kt::ReadFileBytes(produced[0]).left(30));
    if (!whole.ns.empty() && !bitmapProblem.empty())
        fail(true, produced[0].toStdString() + " is " + bitmapProblem);
    for (const QString &page : {produced[2], produced[3]})
        if (!whole.ns.empty() && !kt::ReadFileBytes(page).startsWith("%PDF-"))
            fail(true, page.toStdString() + " is no PDF");

    std::printf(
        "\nSignature pipeline in this process, per signature: a %d x %d capture (%s, written "
        "afresh each time) picked up by MultiSignature: load, stamp, save, JPEG, the overlay on "
        "queue %s and the receipt on queue %s of a private cupsd, both as PDF files; then the "
        "same steps one by one:\n",
        kestrelon::sim::kSignatureWidth, kestrelon::sim::kSignatureHeight, capture.c_str(),
        kOverlayQueue, kReceiptQueue);
    std::printf("  %-24s %8s %9s %9s %9s %9s\n", "", "count", "mean_us", "p50_us", "p99_us",
                "cpu_us");
    whole.Print("whole (MultiSignature)");
    for (size_t i = 0; i < kStepCount; ++i)
        steps[i].Print(kPipelineSteps[i]);
    together.Print("steps together");
    std::printf(
        "  files: bitmap %lld bytes, JPEG %lld bytes, overlay PDF %lld bytes, receipt "
        "PDF %lld bytes\n",
        static_cast<long long>(QFileInfo(produced[0]).size()),
        static_cast<long long>(QFileInfo(produced[1]).size()),
        static_cast<long long>(QFileInfo(produced[2]).size()),
        static_cast<long long>(QFileInfo(produced[3]).size()));
    if (cupsdBefore >= 0 && cupsdAfter >= 0 && timedRuns > 0)
        std::printf("  cupsd CPU per signature (whole): %.1f us\n",
                    (cupsdAfter - cupsdBefore) * 1e6 / double(timedRuns));
    std::printf("  errors: %llu\n", static_cast<unsigned long long>(errors));
    if (errors > 0)
        std::printf("    first error: %s\n", firstError.c_str());
    std::fflush(stdout);

    Figures f;
    f.work = kPipeline;
    f.target = kPipeline;
    f.clients = 1;
    f.ok = whole.ns.size();
    f.errors = errors;
    f.firstError = firstError;
    std::vector<int64_t> sorted = whole.ns;
    std::sort(sorted.begin(), sorted.end());
    f.meanUs = whole.MeanUs();
    f.p50Us = Percentile(sorted, 0.50);
    f.p99Us = Percentile(sorted, 0.99);
    results.push_back(f);
    return true;
}

// One signed sale before the load, untimed: what a signed reply weighs, or why it is wrong.
void ProbeSignedSale(const kestrelon::test::PadBridgeSandbox &sandbox) {
    httplib::Client client("127.0.0.1", sandbox.Port());
    client.set_read_timeout(10, 0);
    const httplib::Result res = client.Post("/", kSignedSaleRequest, "text/xml");
    std::string problem;
    SignedReply sizes;
    if (!res)
        problem = "no HTTP reply: " + httplib::to_string(res.error());
    else if (res->status != 200)
        problem = "HTTP status " + std::to_string(res->status) + ": " + Excerpt(res->body);
    else if (res->body.find(kApprovedReply) == std::string::npos)
        problem = std::string("reply without ") + kApprovedReply + ": " + Excerpt(res->body);
    else
        problem = SignedReplyProblem(res->body, &sizes);
    if (!problem.empty()) {
        std::printf("  first signed sale, untimed: %s\n", problem.c_str());
        return;
    }
    // The bank card reply carries no receipt page; padbridge leaves it in its TEMP folder.
    const QFileInfo receipt(sandbox.DriveDir() + QStringLiteral("TEMP/A1.prn"));
    std::printf(
        "  first signed sale, untimed: reply %zu bytes; its BMP object %zu bytes and OLY "
        "object %zu bytes of base64; receipt page %s\n",
        res->body.size(), sizes.bmpBase64, sizes.olyBase64,
        receipt.exists() ? (std::to_string(receipt.size()) + " bytes").c_str() : "not written");
}

// Sales of 75.00 through a padbridge of its own whose working folder holds the printer
// setup file: every sale brings a signature through the whole pipeline.
bool MeasureSignedSales(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                        pid_t cupsd, const QString &outputDir, std::vector<Figures> &results,
                        LogSummary &log) {
    std::printf(
        "\nSigned sales: bank card sale of 75.00 (%zu bytes), so the simulator captures a "
        "signature and padbridge picks it up, makes the overlay page (queue %s) and the "
        "receipt page (queue %s) and returns bitmap and overlay in its reply\n",
        kSignedSaleRequest.size(), kOverlayQueue, kReceiptQueue);
    const auto measure = [&](const kestrelon::test::PadBridgeSandbox &sandbox) {
        ProbeSignedSale(sandbox);
        PrintHeader();
        const size_t first = results.size();
        const bool loaded = LoadPadBridge(
            sandbox, o, simulator.Pid(), kSigned,
            [](int port) { return std::make_unique<SignedSalePost>(port); }, results, log, cupsd);
        for (size_t i = first; i < results.size(); ++i)
            std::printf("  cupsd CPU per sale, %d client%s: %s us\n", results[i].clients,
                        results[i].clients == 1 ? "" : "s", CpuText(results[i].cupsdCpuUs).c_str());
        return loaded;
    };
    return WithPadBridge(guardian, o, simulator, outputDir, log, measure,
                         QString::fromLatin1(kPageSettings), true);
}

}  // namespace

bool MeasureSignatures(Guardian &guardian, const Options &o, const SimulatorProcess &simulator,
                       const QString &outputDir, std::vector<Figures> &results, LogSummary &log) {
    // The footer is drawn text and the pages are drawn too, as in padbridge.
    kestrelon::test::EnsureCoreApplication();
    std::optional<kestrelon::test::PrivateCups> cups;
    try {
        cups.emplace();
        cups->AddQueue(QLatin1String(kOverlayQueue), QStringLiteral("file:///dev/null"),
                       {QStringLiteral("media-default=na_letter_8.5x11in")});
        cups->AddQueue(QLatin1String(kReceiptQueue));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge_bench: no signature phases: %s\n", e.what());
        return false;
    }
    const pid_t cupsd = ChildNamed("cupsd");
    bool ok = MeasurePipeline(o, simulator, cupsd, results);
    if (!g_interrupted)
        ok = MeasureSignedSales(guardian, o, simulator, cupsd, outputDir, results, log) && ok;
    return ok;
}

void PrintSignatureTargets(const std::vector<Figures> &all) {
    const SignatureTargets &t = kSignatureTargets;
    const Figures *pipeline = Find(all, kPipeline, kPipeline, 1);
    const std::optional<double> pipelineMs =
        pipeline ? std::optional<double>(pipeline->meanUs / 1000.0) : std::nullopt;
    char buf[3][32];
    std::snprintf(buf[0], sizeof buf[0], "<= %.0f ms", t.pipelineMeanMs);
    std::snprintf(buf[1], sizeof buf[1], ">= %.0f", t.salesPerSecond);
    std::snprintf(buf[2], sizeof buf[2], "< %.0f MB", t.peakRssMb);
    PrintTargetLine("signature: pipeline, mean per signature", pipelineMs, " ms", buf[0],
                    pipelineMs && *pipelineMs <= t.pipelineMeanMs);
    const Figures *signed1 = Find(all, kSigned, kPadBridge, 1);
    const Figures *signed8 = Find(all, kSigned, kPadBridge, 8);
    PrintTargetLine("signed: sales per second, 1 client",
                    signed1 ? std::optional<double>(signed1->perSecond) : std::nullopt, "", buf[1],
                    signed1 && signed1->perSecond >= t.salesPerSecond);
    double peak = 0;
    for (const Figures *p : {signed1, signed8})
        if (p)
            peak = std::max(peak, p->peakRssMb);
    PrintTargetLine("signed: peak RSS",
                    (signed1 || signed8) ? std::optional<double>(peak) : std::nullopt, " MB",
                    buf[2], peak < t.peakRssMb);
}

}  // namespace kestrelon::bench
