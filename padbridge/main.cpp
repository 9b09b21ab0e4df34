#include "config/Paths.h"
#include "config/Settings.h"
#include "config/Update.h"
#include "config/Version.h"
#include "padbridge/core/HeadlessUi.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/SingleInstance.h"
#include "padbridge/core/UpdateCheck.h"
#include "padbridge/gui/MainWindow.h"
#include "padbridge/gui/QtUi.h"
#include "print/Printer.h"
#include "print/PrinterSetupStore.h"
#include "print/SetupFile.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &c, 1);
}

void Usage() {
    std::printf(
        "usage: padbridge [--headless] [--bind ADDRESS] | --printer-setup QUEUE |\n"
        "                 --check-update [--yes] | --journal | --in-doubt |\n"
        "                 --resolve KEY approved|declined | --version\n"
        "  --headless       run without a window; chosen anyway when there is no display\n"
        "                   (neither DISPLAY nor WAYLAND_DISPLAY set, or QT_QPA_PLATFORM\n"
        "                   offscreen or minimal)\n"
        "  --bind ADDRESS   listen for the host's requests on this address only\n"
        "                   (default: every IPv4 address, 0.0.0.0)\n"
        "  --printer-setup QUEUE  choose the overlay printer: writes PrinterSetup.cfg (in the\n"
        "                   data folder when $KESTRELON_DATA names one, else in the working\n"
        "                   folder) for that print queue, with its defaults, and exits\n"
        "  --check-update   ask the update host ([Update] Host, Port) for the published version:\n"
        "                   exit 0 when this one is current, 3 when a newer one exists, 1 when\n"
        "                   the check failed; with --yes, hand a newer version over to swupdate\n"
        "                   (beside this program), which replaces and restarts it, and exit 0;\n"
        "                   an installed copy only reports it (kestrelon-update.service applies\n"
        "                   updates there)\n"
        "  --journal        print the payment journal's recent entries (payments.db in the\n"
        "                   data folder); a running PadBridge is not disturbed\n"
        "  --in-doubt       print the payments whose outcome is unknown: exit 1 when there\n"
        "                   are any, 0 when there are none\n"
        "  --resolve KEY approved|declined  say what became of a payment in doubt (after\n"
        "                   checking the pin pad or the batch report): a resend of it is\n"
        "                   then carried out like any request\n"
        "  --version        print the program's version and exit\n"
        "Data folder: $KESTRELON_DATA, else the executable's folder; it holds QLMARK.INI, the\n"
        "daily logs and the payment journal. Working files: $KESTRELON_DRIVE\n"
        "(default $XDG_STATE_HOME/kestrelon, else ~/.local/state/kestrelon) stands in for\n"
        "C:\\; it must be this account's and writable by nobody else.\n");
}

// What the printer setup dialog's OK does, for a machine nobody sits at: the queue becomes
// the store's printer with its own defaults and the setup file is written.
int PrinterSetup(const QString &queue, const QString &setupFile) {
    kestrelon::TPrinterSetupStore store;
    store.SetFileName(setupFile);
    try {
        kestrelon::TPrinter &printer = store.Printer();
        const QList<kestrelon::TDeviceListEntry> &devices = printer.DeviceList();
        int index = -1;
        QStringList names;
        for (int i = 0; i < devices.size(); ++i) {
            names << devices[i].DisplayName;
            if (devices[i].DisplayName == queue)
                index = i;
        }
        if (index < 0) {
            std::fprintf(stderr, "padbridge: there is no print queue \"%s\"; the queues are: %s\n",
                         queue.toLocal8Bit().constData(),
                         names.isEmpty() ? "(none)" : names.join(", ").toLocal8Bit().constData());
            return 1;
        }
        printer.SetCurrentIndex(index);
        const kestrelon::TDeviceSettings chosen = printer.ReadDevice();
        printer.AssignDevice(chosen.Device, chosen.Driver, chosen.Port);
        store.SaveSetup();
        const kestrelon::TSetupRecord written = kestrelon::ReadSetupHeader(store.SetupFileName());
        std::printf("%s: device \"%s\", driver \"%s\", port \"%s\", %u bytes of device settings\n",
                    QFileInfo(store.SetupFileName()).absoluteFilePath().toLocal8Bit().constData(),
                    written.DeviceName.toLocal8Bit().constData(),
                    written.DriverName.toLocal8Bit().constData(),
                    written.PortName.toLocal8Bit().constData(), unsigned(written.DevModeSize));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "padbridge: %s\n", e.what());
        return 1;
    }
}

// SIGTERM and SIGINT close the program in order, from the event loop. False when the
// signals cannot be caught.
bool QuitOnSignals(QCoreApplication &app, std::unique_ptr<QSocketNotifier> &notifier) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        std::perror("padbridge: socketpair");
        return false;
    }
    notifier = std::make_unique<QSocketNotifier>(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [&app] {
        char c;
        [[maybe_unused]] ssize_t n = ::read(g_signalFds[1], &c, 1);
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Why a start-up ends, in the daily log and on standard error: without an operator nobody
// would see it otherwise, and the service manager must not take the program for healthy.
void SayWhyEnding(kestrelon::TMainForm &form, const QString &reason) {
    const QString why = QStringLiteral("PadBridge cannot take requests (%1): ending").arg(reason);
    form.Log().WriteLog(why, {});
    std::fprintf(stderr, "padbridge: %s\n", why.toLocal8Bit().constData());
}

// The last steps of both ways of running, after the event loop has ended.
int Finish(kestrelon::TMainForm &form) {
    form.Log().WriteLog(QStringLiteral("PadBridge closed"), {});
    // A client that stops sending in mid-request is not waited for past this.
    if (!form.IdHTTPServer1().WaitIdle(1000)) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    return 0;
}

// The update check for a machine nobody sits at: the texts go to standard output, the FTP
// conversation to standard error, and the exit status tells the outcome.
int CheckUpdate(const QString &dataDir, bool handOver) {
    const kestrelon::SettingsStore settings(dataDir + QLatin1String(kestrelon::kSettingsFileName));
    const QString program = kestrelon::ExePath();
    const kestrelon::UpdateCheckResult r = kestrelon::CheckForUpdate(
        program, kestrelon::ReadUpdateHost(settings), [](const QString &line) {
            std::fprintf(stderr, "padbridge: %s\n", line.toLocal8Bit().constData());
        });
    switch (r.outcome) {
    case kestrelon::UpdateCheckResult::Failed:
        std::fprintf(stderr, "padbridge: the update check failed: %s\n", r.error.toLocal8Bit().constData());
        return 1;
    case kestrelon::UpdateCheckResult::NoVersionFile:
        std::fprintf(stderr, "padbridge: the update host gave no version to compare: %s\n",
                     r.error.toLocal8Bit().constData());
        return 1;
    case kestrelon::UpdateCheckResult::Current:
        std::printf("%s\n", kestrelon::CurrentVersionText(r.running).toLocal8Bit().constData());
        return 0;
    case kestrelon::UpdateCheckResult::Newer:
        break;
    }
    if (kestrelon::UpdatesAppliedByUnit(program)) {
        std::printf("%s\n", kestrelon::PublishedForUnitText(r.published).toLocal8Bit().constData());
        return 3;
    }
    std::printf("%s\n", kestrelon::NewerVersionQuestion().toLocal8Bit().constData());
    if (!handOver)
        return 3;
    QString error;
    if (!kestrelon::StartUpdater(program, r.running, &error)) {
        std::fprintf(stderr, "padbridge: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("Yes: swupdate replaces %s with version %s and starts it again\n",
                program.toLocal8Bit().constData(), r.published.toLocal8Bit().constData());
    return 0;
}

int RunWindowed(int argc, char **argv, const kestrelon::TMainForm::Options &options) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::kProgramTitle));
    // Hidden in the notification area the window is still there; closing a message box
    // then must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    kestrelon::gui::QtUi ui;
    kestrelon::TMainForm *formPtr = nullptr;
    kestrelon::SingleInstance instance(kestrelon::ExePath());
    if (instance.CheckPreviousInstance([&formPtr] {
            if (formPtr)
                formPtr->RestoreFromTray();
        }))
        return 0;

    kestrelon::TMainForm form(ui, options);
    // Requests, signatures and updates all keep working files there.
    if (const QString problem = kestrelon::PrepareDriveRoot(); !problem.isEmpty()) {
        SayWhyEnding(form, problem);
        QMessageBox::critical(nullptr, QString::fromLatin1(kestrelon::kProgramTitle), problem);
        return 1;
    }
    kestrelon::gui::TMainWindow window(form, ui);
    ui.Attach(&window, &form);
    formPtr = &form;
    std::unique_ptr<QSocketNotifier> notifier;
    if (!QuitOnSignals(app, notifier))
        return 1;
    QObject::connect(&window, &kestrelon::gui::TMainWindow::Closed, &app, &QCoreApplication::quit);
    QObject::connect(&form, &kestrelon::TMainForm::CloseRequested, &window, &QWidget::close,
                     Qt::QueuedConnection);

    form.FormCreate();
    window.show();
    app.exec();

    // Nobody answers dialogs any more, and the threads that might still ask for one are
    // stopped while the event loop runs for them.
    ui.SetClosing();
    window.hide();
    form.Timer1.stop();
    form.Timer2.stop();
    kestrelon::gui::RunProcessingEvents([&] {
        window.StopWorker();
        form.FormClose();
    });
    return Finish(form);
}

}  // namespace

int main(int argc, char **argv) {
    // Settings, requests, logs and signature files hold card data and the host password:
    // whatever this process creates is its owner's alone, whatever umask it was started with.
    ::umask(077);
    // The listener keeps up to 512 connections; the usual soft limit of 1024 descriptors
    // leaves little room beside them, and the hard limit is ours to take.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    kestrelon::TMainForm::Options options;
    options.exeDir = kestrelon::ExeDir();
    options.dataDir = kestrelon::DataDir();
    // Where the data folder is named, the printer setup is kept there with the rest, whatever
    // folder the program is started from; otherwise in the working folder, as it always was.
    options.printerSetupFile =
        kestrelon::NamedDataDir() + QLatin1String(kestrelon::kPrinterSetupFile);
    QString printerSetupQueue;
    bool headless = false;
    bool checkUpdate = false;
    bool yes = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--headless")) {
            headless = true;
        } else if (!std::strcmp(argv[i], "--version")) {
            return kestrelon::PrintProgramVersion("padbridge");
        } else if (!std::strcmp(argv[i], "--bind") && i + 1 < argc) {
            options.bindAddress = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(argv[i], "--printer-setup") && i + 1 < argc) {
            printerSetupQueue = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(argv[i], "--check-update")) {
            checkUpdate = true;
        } else if (!std::strcmp(argv[i], "--journal") || !std::strcmp(argv[i], "--in-doubt")) {
            return kestrelon::PrintJournal(options.dataDir + QStringLiteral("payments.db"),
                                           !std::strcmp(argv[i], "--in-doubt"), stdout);
        } else if (!std::strcmp(argv[i], "--resolve") && i + 2 < argc) {
            return kestrelon::ResolveJournal(options.dataDir + QStringLiteral("payments.db"),
                                             QString::fromLocal8Bit(argv[i + 1]),
                                             QString::fromLocal8Bit(argv[i + 2]), stdout);
        } else if (!std::strcmp(argv[i], "--yes")) {
            yes = true;
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "padbridge: unknown argument %s\n", argv[i]);
            Usage();
            return 2;
        }
    }

    if (yes && !checkUpdate) {
        std::fprintf(stderr, "padbridge: --yes goes with --check-update\n");
        return 2;
    }
    if (checkUpdate) {
        QCoreApplication app(argc, argv);
        // The version file's copy goes to the drive folder.
        if (const QString problem = kestrelon::PrepareDriveRoot(); !problem.isEmpty()) {
            std::fprintf(stderr, "padbridge: %s\n", problem.toLocal8Bit().constData());
            return 1;
        }
        return CheckUpdate(options.dataDir, yes);
    }

    if (printerSetupQueue.isEmpty() && !headless && kestrelon::DisplayAvailable())
        return RunWindowed(argc, argv, options);

    // The signature's footer is drawn text, which needs a GUI application; without a window
    // the offscreen platform serves, whatever display there is or is not.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::kProgramTitle));
    if (!printerSetupQueue.isEmpty())
        return PrinterSetup(printerSetupQueue, options.printerSetupFile);

    kestrelon::TMainForm *formPtr = nullptr;
    kestrelon::HeadlessUi ui([&formPtr](const QString &text) {
        if (formPtr)
            formPtr->Log().WriteLog(text, {});
    });

    kestrelon::SingleInstance instance(kestrelon::ExePath());
    if (instance.CheckPreviousInstance([&formPtr] {
            if (formPtr)
                formPtr->RestoreFromTray();
        }))
        return 0;

    kestrelon::TMainForm form(ui, options);
    formPtr = &form;
    if (const QString problem = kestrelon::PrepareDriveRoot(); !problem.isEmpty()) {
        SayWhyEnding(form, problem);
        return 1;
    }

    std::unique_ptr<QSocketNotifier> notifier;
    if (!QuitOnSignals(app, notifier))
        return 1;

    form.FormCreate();
    QTimer::singleShot(0, &form, [&form, &app] {
        form.FormShow();
        if (!form.IntakeFailure.isEmpty()) {
            SayWhyEnding(form, form.IntakeFailure);
            app.exit(1);
        }
    });
    const int status = app.exec();

    form.FormClose();
    const int finished = Finish(form);
    return status != 0 ? status : finished;
}
