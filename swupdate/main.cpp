/*
 * Starts swupdate: takes the service-only options out of the command line, reads the shared ones,
 * then runs one TUpdForm, either on the main thread without a window or behind a window that gives
 * the form a thread of its own. Both paths refuse an unusable drive folder first and return the
 * form's exit code.
 */
#include "config/CommandLine.h"
#include "config/Paths.h"
#include "swupdate/core/HeadlessUpdUi.h"
#include "swupdate/core/UpdForm.h"
#include "swupdate/gui/QtUpdUi.h"
#include "swupdate/gui/UpdWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void Usage(std::FILE *out) {
    std::fprintf(
        out,
        "usage: swupdate [--headless] [--keys-dir DIR] [--no-restart] [TARGET [VERSION]] |\n"
        "                --version\n"
        "  TARGET      the program file to update, e.g. /opt/kestrelon/padbridge; it is started\n"
        "              again, without arguments, once the updater is done\n"
        "  VERSION     its running version (default 1.0.2.2)\n"
        "  (none)      the window waits for DownLoad, for the padbridge beside swupdate\n"
        "  --headless  run without a window; chosen anyway when there is no display (neither\n"
        "              DISPLAY nor WAYLAND_DISPLAY set, or QT_QPA_PLATFORM offscreen or minimal);\n"
        "              needs TARGET\n"
        "  --keys-dir DIR  install only a program signed by an update key in DIR, whatever\n"
        "              [Update] KeysDir says; with no usable key there nothing is installed\n"
        "  --no-restart  headless, leave TARGET not started afterwards (a service manager\n"
        "              starts it)\n"
        "  --version   print the program's version and exit\n"
        "Headless, the exit status is 0 when TARGET is current or was updated, 1 when the check\n"
        "or the download failed or was refused (TARGET is started in every case, unless\n"
        "--no-restart), 2 for a wrong command line. With a public key in KeysDir, only a program\n"
        "signed by it is installed; without one, only a download whose size the host gives.\n"
        "Settings: QLMARK.INI in $KESTRELON_DATA, else beside the executable ([Update] Host,\n"
        "Port, KeysDir, default /etc/kestrelon/update-keys). The version file's copy goes to\n"
        "$KESTRELON_DRIVE/tmp/ (default $XDG_STATE_HOME/kestrelon, else ~/.local/state/kestrelon);\n"
        "a drive folder that is not this account's alone to write ends swupdate with status 1\n"
        "before it does anything, TARGET not started.\n");
}

// The drive folder holds the program's working files; one that another account could
// tamper with is refused before anything is fetched. False, having said why, when refused.
bool DriveFolderUsable(bool windowed) {
    const QString problem = kestrelon::PrepareDriveRoot();
    if (problem.isEmpty())
        return true;
    std::fprintf(stderr, "swupdate: %s\n", problem.toLocal8Bit().constData());
    if (windowed)
        QMessageBox::critical(nullptr, QString::fromLatin1(kestrelon::swupdate::kWindowCaption), problem);
    return false;
}

// The options for running from kestrelon-update.service, as root, taken out of the command
// line before the options every small program shares are read.
struct UnitOptions {
    QString keysDir;
    bool noRestart = false;
    bool wrong = false;
};

// Removes --keys-dir DIR and --no-restart from argv in place, keeping argv[0] and the rest in
// order; e.g. swupdate --keys-dir /k app 1.0 leaves argc 3 with swupdate app 1.0.
UnitOptions TakeUnitOptions(int &argc, char **argv) {
    UnitOptions taken;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keys-dir") == 0) {
            // A missing or empty folder only marks the line wrong; main then prints the usage and
            // returns 2.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "swupdate: --keys-dir needs a folder\n");
                taken.wrong = true;
                continue;
            }
            // Made absolute against the working directory at start-up: run in /srv, keys becomes
            // /srv/keys.
            taken.keysDir = QFileInfo(QString::fromLocal8Bit(argv[++i])).absoluteFilePath();
        } else if (std::strcmp(argv[i], "--no-restart") == 0) {
            taken.noRestart = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Ends the shortened argv with a null, as at start-up; kept never exceeds the old argc.
    argv[argc] = nullptr;
    return taken;
}

QString SettingsFile() {
    return kestrelon::DataDir() + QStringLiteral("QLMARK.INI");
}

// FormShow runs the whole check and download here on the main thread, so the form's exit code is
// final when it returns.
int RunHeadless(int argc, char **argv, const QStringList &arguments, const UnitOptions &unit) {
    QCoreApplication app(argc, argv);
    if (!DriveFolderUsable(false))
        return 1;
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::swupdate::kWindowCaption));
    kestrelon::swupdate::HeadlessUpdUi ui;
    kestrelon::swupdate::TUpdForm form(ui, arguments, SettingsFile());
    form.RequiredKeysDir = unit.keysDir;
    form.FormShow();
    // Button2Click starts the target again, also after a failed check; --no-restart leaves that to
    // the service manager.
    if (!unit.noRestart)
        form.Button2Click();
    return form.ExitCode();
}

int RunWindowed(int argc, char **argv, const QStringList &arguments, const UnitOptions &unit) {
    QApplication app(argc, argv);
    if (!DriveFolderUsable(true))
        return 1;
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::swupdate::kWindowCaption));
    kestrelon::gui::QtUpdUi ui;
    // The form is declared before the window, so it is destroyed after it and outlives the
    // window's reference to it.
    kestrelon::swupdate::TUpdForm form(ui, arguments, SettingsFile());
    form.RequiredKeysDir = unit.keysDir;
    kestrelon::gui::TUpdWindow window(form);
    // Until Attach the UI port has no window and drops every call.
    ui.Attach(&window);
    QObject::connect(&window, &kestrelon::gui::TUpdWindow::Closed, &app, &QCoreApplication::quit);
    window.show();
    // The check runs once the window is on the screen, on the form's own thread.
    QTimer::singleShot(0, &window, [&] { window.Post([&form] { form.FormShow(); }); });
    app.exec();
    // SetClosing comes first, so a ShowError from the job still running returns without waiting on
    // the GUI thread, whose event loop has ended.
    ui.SetClosing();
    window.hide();
    // StopWorker lets that job end before ExitCode is read, so the code comes from the finished
    // form.
    window.StopWorker();
    return form.ExitCode();
}

}  // namespace

int main(int argc, char **argv) {
    // With SIGPIPE ignored, a write to a peer that has closed its socket or pipe fails with EPIPE
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    const UnitOptions unit = TakeUnitOptions(argc, argv);
    if (unit.wrong) {
        Usage(stderr);
        return 2;
    }
    const kestrelon::ProgramCommandLine line =
        kestrelon::ParseProgramCommandLine(argc, argv, "swupdate", Usage);
    if (line.ExitNow)
        return *line.ExitNow;
    const bool headless = line.Headless;
    const QStringList &arguments = line.Arguments;
    // Headless also when no display is there; the window path is taken only with a display and no
    // --headless.
    if (headless || !kestrelon::DisplayAvailable()) {
        // Without a window nobody can press DownLoad: the target must be named.
        if (arguments.isEmpty()) {
            Usage(stderr);
            return 2;
        }
        return RunHeadless(argc, argv, arguments, unit);
    }
    return RunWindowed(argc, argv, arguments, unit);
}
