/*
 * Starts the receipt bridge with a window or without one. main masks group and other bits from new
 * files, ignores SIGPIPE and parses the command line. It runs headless when asked to or when no
 * display is available. Both paths create the Qt application object first and return status 1 if
 * the drive folder is refused; only then do they build a TRcptForm over a UI adapter and the
 * settings file. Headless, FormShow and FormClose run on the calling thread; windowed, FormShow is
 * posted to the window's form thread once the event loop runs. The form's ExitCode becomes the
 * process status.
 */
#include "config/CommandLine.h"
#include "config/Paths.h"
#include "rcptbridge/core/HeadlessRcptUi.h"
#include "rcptbridge/core/RcptMain.h"
#include "rcptbridge/gui/QtRcptUi.h"
#include "rcptbridge/gui/RcptWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <sys/stat.h>

namespace {

void Usage(std::FILE *out) {
    std::fprintf(
        out,
        "usage: rcptbridge [--headless] [PATH] | --version\n"
        "  PATH        remote path of a receipt on the host, e.g.\n"
        "              /Kestrelon/ProdData/Receipt/R0001.rcp: fetch it, send it unchanged to the\n"
        "              receipt printer and exit (status 0 printed, 1 not printed)\n"
        "  (no PATH)   the host's receipt list to pick from; headless, the list is printed on\n"
        "              standard output\n"
        "  --headless  run without a window; chosen anyway when there is no display (neither\n"
        "              DISPLAY nor WAYLAND_DISPLAY set, or QT_QPA_PLATFORM offscreen or minimal)\n"
        "  --version   print the program's version and exit\n"
        "Settings: QLMARK.INI in $KESTRELON_DATA, else beside the executable ([Transfer]\n"
        "Host, User, PWD, FtpPort; [Receipt] PrintIndex: the CUPS queue's position, -1 for the\n"
        "default). The local copy goes to $KESTRELON_DRIVE/tmp/Receipt.rcp (default\n"
        "$XDG_STATE_HOME/kestrelon, else ~/.local/state/kestrelon); a drive folder that is not\n"
        "this account's alone to write ends rcptbridge with status 1 before it fetches anything.\n");
}

// Shared with PadBridge, which keeps it in the same data folder.
QString SettingsFile() {
    return kestrelon::DataDir() + QStringLiteral("QLMARK.INI");
}

// The drive folder holds the program's working files; one that another account could
// tamper with is refused before anything is fetched. False, having said why, when refused.
bool DriveFolderUsable(bool windowed) {
    // An empty result means the folder passed; any other text is the reason, written to stderr
    // and, with a window, also shown in a dialog.
    const QString problem = kestrelon::PrepareDriveRoot();
    if (problem.isEmpty())
        return true;
    std::fprintf(stderr, "rcptbridge: %s\n", problem.toLocal8Bit().constData());
    // The dialog needs a QApplication, which is why RunWindowed constructs its application before
    // calling this.
    if (windowed)
        QMessageBox::critical(nullptr, QString::fromLatin1(kestrelon::rcpt::kProgramTitle), problem);
    return false;
}

int RunHeadless(int argc, char **argv, const QStringList &arguments) {
    QCoreApplication app(argc, argv);
    if (!DriveFolderUsable(false))
        return 1;
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::rcpt::kProgramTitle));
    kestrelon::rcpt::HeadlessRcptUi ui;
    kestrelon::rcpt::TRcptForm form(ui, arguments, SettingsFile());
    form.FormShow();
    // Outside print mode, the list rows are printed one per line: a number counting from 1, then
    // the trimmed name, size, date and time, separated by tabs.
    if (!form.PrintMode()) {
        const auto &rows = form.Fields().StringGrid1;
        for (qsizetype i = 0; i < rows.size(); ++i)
            std::printf("%lld\t%s\t%s\t%s\t%s\n", static_cast<long long>(i + 1),
                        rows[i].Name.trimmed().toLocal8Bit().constData(),
                        rows[i].Size.trimmed().toLocal8Bit().constData(),
                        rows[i].Date.trimmed().toLocal8Bit().constData(),
                        rows[i].Time.trimmed().toLocal8Bit().constData());
    }
    form.FormClose();
    return form.ExitCode();
}

int RunWindowed(int argc, char **argv, const QStringList &arguments) {
    QApplication app(argc, argv);
    if (!DriveFolderUsable(true))
        return 1;
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::rcpt::kProgramTitle));
    kestrelon::gui::QtRcptUi ui;
    kestrelon::rcpt::TRcptForm form(ui, arguments, SettingsFile());
    kestrelon::gui::TRcptWindow window(form);
    ui.Attach(&window, &form);
    // Closing the window emits Closed, which ends app.exec() below.
    QObject::connect(&window, &kestrelon::gui::TRcptWindow::Closed, &app, &QCoreApplication::quit);
    window.show();
    // The start-up runs once the window is on the screen, on the form's own thread.
    QTimer::singleShot(0, &window, [&] { window.Post([&form] { form.FormShow(); }); });
    app.exec();
    // The form's thread may still be running a job when the loop ends; StopWorker lets that job
    // finish while serving the GUI thread, so ExitCode is read only once the form has stopped.
    ui.SetClosing();
    window.hide();
    window.StopWorker();
    return form.ExitCode();
}

}  // namespace

int main(int argc, char **argv) {
    // The settings file holds the host password and the local copy a customer's receipt.
    ::umask(077);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const kestrelon::ProgramCommandLine line =
        kestrelon::ParseProgramCommandLine(argc, argv, "rcptbridge", Usage);
    // Set when the parser has already answered the command line itself, as for --version; Qt is
    // never started.
    if (line.ExitNow)
        return *line.ExitNow;
    const bool headless = line.Headless;
    const QStringList &arguments = line.Arguments;
    // Headless when asked for, or when DisplayAvailable reports no usable display.
    if (headless || !kestrelon::DisplayAvailable())
        return RunHeadless(argc, argv, arguments);
    return RunWindowed(argc, argv, arguments);
}
