#include "config/CommandLine.h"
#include "config/Paths.h"
#include "swupdate/core/HeadlessUpdUi.h"
#include "swupdate/core/UpdForm.h"
#include "swupdate/gui/QtUpdUi.h"
#include "swupdate/gui/UpdWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

void Usage(std::FILE *out) {
    std::fprintf(
        out,
        "usage: swupdate [--headless] [TARGET [VERSION]] | --version\n"
        "  TARGET      the program file to update, e.g. /opt/kestrelon/padbridge; it is started\n"
        "              again, without arguments, once the updater is done\n"
        "  VERSION     its running version (default 1.0.2.2)\n"
        "  (none)      the window waits for DownLoad, for the padbridge beside swupdate\n"
        "  --headless  run without a window; chosen anyway when there is no display (neither\n"
        "              DISPLAY nor WAYLAND_DISPLAY set, or QT_QPA_PLATFORM offscreen or minimal);\n"
        "              needs TARGET\n"
        "  --version   print the program's version and exit\n"
        "Headless, the exit status is 0 when TARGET is current or was updated, 1 when the check\n"
        "or the download failed or was refused (TARGET is started in every case), 2 for a wrong\n"
        "command line. With a public key in KeysDir, only a program signed by it is installed;\n"
        "without one, only a download whose size the host gives.\n"
        "Settings: QLMARK.INI beside the executable ([Update] Host, Port, KeysDir, default\n"
        "/etc/kestrelon/update-keys). The version file's copy goes to $KESTRELON_DRIVE/tmp/\n"
        "(default $XDG_STATE_HOME/kestrelon, else ~/.local/state/kestrelon); a drive folder\n"
        "that is not this account's alone to write ends swupdate with status 1 before it does\n"
        "anything, TARGET not started.\n");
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

int RunHeadless(int argc, char **argv, const QStringList &arguments) {
    QCoreApplication app(argc, argv);
    if (!DriveFolderUsable(false))
        return 1;
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::swupdate::kWindowCaption));
    kestrelon::swupdate::HeadlessUpdUi ui;
    kestrelon::swupdate::TUpdForm form(ui, arguments);
    form.FormShow();
    form.Button2Click();
    return form.ExitCode();
}

int RunWindowed(int argc, char **argv, const QStringList &arguments) {
    QApplication app(argc, argv);
    if (!DriveFolderUsable(true))
        return 1;
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::swupdate::kWindowCaption));
    kestrelon::gui::QtUpdUi ui;
    kestrelon::swupdate::TUpdForm form(ui, arguments);
    kestrelon::gui::TUpdWindow window(form);
    ui.Attach(&window);
    QObject::connect(&window, &kestrelon::gui::TUpdWindow::Closed, &app, &QCoreApplication::quit);
    window.show();
    // The check runs once the window is on the screen, on the form's own thread.
    QTimer::singleShot(0, &window, [&] { window.Post([&form] { form.FormShow(); }); });
    app.exec();
    ui.SetClosing();
    window.hide();
    window.StopWorker();
    return form.ExitCode();
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const kestrelon::ProgramCommandLine line =
        kestrelon::ParseProgramCommandLine(argc, argv, "swupdate", Usage);
    if (line.ExitNow)
        return *line.ExitNow;
    const bool headless = line.Headless;
    const QStringList &arguments = line.Arguments;
    if (headless || !kestrelon::DisplayAvailable()) {
        // Without a window nobody can press DownLoad: the target must be named.
        if (arguments.isEmpty()) {
            Usage(stderr);
            return 2;
        }
        return RunHeadless(argc, argv, arguments);
    }
    return RunWindowed(argc, argv, arguments);
}
