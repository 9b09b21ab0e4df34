#include "config/Paths.h"
#include "padbridge/core/HeadlessUi.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/SingleInstance.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>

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
        "usage: padbridge [--headless] [--bind ADDRESS]\n"
        "  --headless       run without a window (also chosen when there is no display)\n"
        "  --bind ADDRESS   listen for the host's requests on this address only\n"
        "                   (default: every IPv4 address, 0.0.0.0)\n"
        "Settings: QLMARK.INI beside the executable. Working files: $KESTRELON_DRIVE\n"
        "(default /var/tmp/kestrelon) stands in for C:\\.\n");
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
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--headless")) {
            // There is no window yet; every run is headless.
        } else if (!std::strcmp(argv[i], "--bind") && i + 1 < argc) {
            options.bindAddress = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "padbridge: unknown argument %s\n", argv[i]);
            Usage();
            return 2;
        }
    }

    // The signature's footer is drawn text, which needs a GUI application; without a window
    // the offscreen platform serves, whatever display there is or is not.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kestrelon::kProgramTitle));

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

    // SIGTERM and SIGINT close the program in order, from the event loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        std::perror("padbridge: socketpair");
        return 1;
    }
    QSocketNotifier notifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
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

    form.FormCreate();
    QTimer::singleShot(0, &form, [&form] { form.FormShow(); });
    app.exec();

    form.FormClose();
    form.Log().WriteLog(QStringLiteral("PadBridge closed"), {});
    // A client that stops sending in mid-request is not waited for past this.
    if (!form.IdHTTPServer1().WaitIdle(1000)) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    return 0;
}
