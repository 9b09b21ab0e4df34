/*
 * Reports what a window would show as one prefixed line on standard error and through the log
 * function. One process-wide mutex keeps lines from several threads from interleaving. A status
 * text equal to the previous one is dropped, a question gets the caller's safe answer, and the
 * setup dialogs are declined by returning nothing.
 */
#include "padbridge/core/HeadlessUi.h"

#include "print/Printer.h"

#include <cstdio>
#include <mutex>

namespace kestrelon {

namespace {
std::mutex g_stderrMutex;
}

HeadlessUi::HeadlessUi(LogFn log) : log_(std::move(log)) {}

void HeadlessUi::Say(const QString &line) {
    {
        std::lock_guard lock(g_stderrMutex);
        const QByteArray bytes = line.toUtf8();
        std::fprintf(stderr, "padbridge: %s\n", bytes.constData());
        std::fflush(stderr);
    }
    // The log function runs after the stderr lock is released.
    if (log_)
        log_(line);
}

void HeadlessUi::StatusText(const QString &text) {
    // Status texts repeat for every request; only a change is worth a line.
    {
        std::lock_guard lock(g_stderrMutex);
        // Comparison and update share the stderr mutex, so two threads sending the same new text
        // print it once.
        if (text == lastStatus_)
            return;
        lastStatus_ = text;
    }
    Say(QStringLiteral("Status: ") + text);
}

void HeadlessUi::MessageBox(const QString &text) {
    Say(QStringLiteral("Message: ") + text);
}

bool HeadlessUi::Question(const QString &text, bool safeAnswer) {
    QString flat = text;
    // Line breaks become spaces so the question stays on one output line.
    flat.replace('\n', ' ');
    Say(QStringLiteral("Question: ") + flat + QStringLiteral(" Answered ") +
        (safeAnswer ? QStringLiteral("Yes") : QStringLiteral("No")) +
        QStringLiteral(" (no operator)"));
    return safeAnswer;
}

std::optional<SetupChoice> HeadlessUi::OpenSetup() {
    Say(QStringLiteral("Setup needed: edit QLMARK.INI"));
    return std::nullopt;
}

std::optional<TDeviceSettings> HeadlessUi::OpenPrinterSetup(TPrinter &) {
    Say(QStringLiteral("Printer setup is not available without a window"));
    return std::nullopt;
}

void HeadlessUi::RestoreFromTray() {
    Say(QStringLiteral("Another start asked this instance to show itself"));
}

}  // namespace kestrelon
