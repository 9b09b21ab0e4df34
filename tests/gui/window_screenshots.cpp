// Pictures of the windows as an operator sees them, for the README: PadBridge's main window in
// test mode after start-up (registered with the host stand-in, the pin pad simulator answering),
// the same window with payments in doubt, their dialog and its confirmation, its setup dialog
// with the host's lists, the printer setup dialog on a private print scheduler, and the About
// box; RcptBridge's window with the host's receipt list, its setup dialog, and the
// error dialog of a host that refuses the sign-on; SwUpdate's window after it replaced a program
// with the version the stand-in publishes. Run under a real X display: scripts/screenshots.sh.
#include "config/Password.h"
#include "config/gui/AboutBox.h"
#include "config/gui/ErrInfoDialog.h"
#include "config/gui/RcptSetupDialog.h"
#include "config/gui/SetupDialog.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/gui/InDoubtDialog.h"
#include "padbridge/gui/MainWindow.h"
#include "padbridge/gui/QtUi.h"
#include "print/Printer.h"
#include "print/gui/PrinterSetupDialog.h"
#include "rcptbridge/core/RcptMain.h"
#include "rcptbridge/gui/QtRcptUi.h"
#include "rcptbridge/gui/RcptWindow.h"
#include "swupdate/core/UpdForm.h"
#include "swupdate/gui/QtUpdUi.h"
#include "swupdate/gui/UpdWindow.h"
#include "sim/pinpad/PinpadSimulator.h"
#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/PadBridgeSandbox.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/TempDir.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <functional>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Lets events flow until `done` holds or `ms` pass.
bool Pump(const std::function<bool()> &done, int ms = 15000) {
    // Each pass hands Qt up to 20 ms of event processing, so `done` is checked about every 20 ms
    // until `ms` have passed on the elapsed timer.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The condition is asked once more after the loop, so one that came true during the last pass
    // still counts as success.
    return done();
}

// Grabs the widget into a pixmap and writes it to `path` as PNG, printing a "wrote" or "could not
// write" line either way; the caller counts a false return as one failure.
bool Save(QWidget *w, const QString &path) {
    // The condition never holds, so this always lets 300 ms of events through, giving layout and
    // painting time to finish before the grab.
    Pump([] { return false; }, 300);  // let it paint
    const bool ok = w->grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toLocal8Bit().constData());
    return ok;
}

}  // namespace

// Each program's windows live in a block of their own, so its UI, form and window are destroyed
// before the next program's are made; `failures` counts every picture not written and every wait
// that did not settle, and the exit status is 0 when there are none, 1 otherwise, and 2 for a
// wrong argument count.
int main(int argc, char **argv) {
    // QApplication takes argc by reference and removes the options Qt itself understands, so the
    // count below sees only the output folder.
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    // Made absolute and ended with '/', so each picture's file name can simply be appended.
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + '/';
    QDir().mkpath(out);

    TempDir dir;
    UseTestEnvironment(dir);
    sim::SimulatorConfig config;
    // The pin pad simulator writes its output into the same temporary folder as the settings and
    // the payment journal.
    config.outputDir = dir.path().toStdString();
    sim::PinpadSimulator simulator(config);
    simulator.Start();
    HostStandIn host;
    PrivateCups cups;
    cups.AddQueue(QStringLiteral("Overlay"));
    cups.AddQueue(QStringLiteral("Receipt"));
    // Each arg() fills the lowest unused marker: FreePort() goes to %1, the simulator's port to
    // %2, the two-string arg() fills %3 with the folder and %4 with the encoded password, then the
    // port mapper's port takes %5 and the FTP port %6.
    WriteFileBytes(
        dir.file(QStringLiteral("QLMARK.INI")),
        QStringLiteral("[Connect]\ntesterPort=%1\n[PadBridge]\nTermID=01\nPort=%2\nOutputDir=%3\n"
                       "TestMode=1\n[Transfer]\nHost=127.0.0.1\nUser=KESTRELO\nPWD=%4\n"
                       "DataLib=CODATA1\nPortMapperPort=%5\nFtpPort=%6\nRcptSig=1\n"
                       "DataQueue=PADQ\n[Receipt]\nPrintIndex=1\n")
            .arg(FreePort())
            .arg(simulator.Port())
            .arg(dir.path(), EncodePassword(QStringLiteral("SECRET1")))
            .arg(host.PortMapperPort())
            .arg(host.FtpPort())
            .toUtf8());

    int failures = 0;
    {
        gui::QtUi ui;
        TMainForm::Options options;
        options.exeDir = dir.path();
        // The form listens on the loopback address only.
        options.bindAddress = QStringLiteral("127.0.0.1");
        TMainForm form(ui, options);
        gui::TMainWindow window(form, ui);
        ui.Attach(&window, &form);
        form.FormCreate();
        window.show();
        auto *list = window.findChild<QListWidget *>(QStringLiteral("ListBox1"));
        // The list pointer is tested inside the loop, so a window without "ListBox1" just waits
        // out the 15 s and counts as not started.
        const bool started = Pump([&] {
            for (int i = 0; list && i < list->count(); ++i)
                if (list->item(i)->text() == QLatin1String("DSP:READY"))
                    return true;
            return false;
        });
        // When start-up never showed "DSP:READY", the save is skipped by the short-circuit and a
        // single failure is counted.
        if (!started || !Save(&window, out + QStringLiteral("main-window.png")))
            ++failures;

        // Two payments an earlier run left in doubt, written beside the running program as
        // that run wrote them.
        {
            PaymentJournal journal(dir.file(QStringLiteral("payments.db")));
            const QDateTime now = QDateTime::currentDateTime();
            const struct {
                int minutesAgo;
                const char *function, *invoice, *sequence;
                int64_t amount;
                const char *last4;
            } entries[] = {{42, "BankCard", "1001", "1", 250000, "4242"},
                           {7, "Redeem", "1007", "2", 1234500, ""}};
            for (const auto &d : entries) {
                JournalEntry e;
                // The two entries are dated 42 and 7 minutes before now.
                e.time = now.addSecs(-60 * d.minutesAgo);
                e.terminal = QStringLiteral("01");
                e.function = QString::fromLatin1(d.function);
                e.invoice = QString::fromLatin1(d.invoice);
                e.sequence = QString::fromLatin1(d.sequence);
                e.amount = d.amount;
                e.last4 = QString::fromLatin1(d.last4);
                // The four markers are filled in order; the first entry gives
                // "01|1001|1||BankCard|250000", with an empty field between sequence and function.
                e.key = QStringLiteral("01|%1|%2||%3|%4")
                            .arg(e.invoice, e.sequence, e.function)
                            .arg(d.amount);
                // Each entry is recorded through Sent, which leaves it in the journal as a payment
                // in doubt.
                journal.Sent(e);
            }
        }
        // The form's check runs through RunOnForm; the panel only becomes visible once the window
        // has shown what the form reported.
        window.RunOnForm([](TMainForm &f) { f.NotifyPaymentsInDoubt(); });
        auto *inDoubt = window.findChild<QToolButton *>(QStringLiteral("InDoubtPanel"));
        // The dialog pictures are reached through this panel, so when it never appears they are
        // skipped along with the in-doubt picture.
        if (!Pump([&] { return inDoubt && inDoubt->isVisible(); }) ||
            !Save(&window, out + QStringLiteral("main-window-in-doubt.png"))) {
            ++failures;
        } else {
            inDoubt->click();
            auto *dialog = window.findChild<gui::TInDoubtDialog *>(QStringLiteral("InDoubtDialog"));
            auto *table = dialog->findChild<QTableWidget *>(QStringLiteral("InDoubtList"));
            // The second row is selected, so the picture shows a chosen payment.
            table->selectRow(1);
            if (!Save(dialog, out + QStringLiteral("in-doubt-dialog.png")))
                ++failures;
            // The confirmation is modal: pictured and answered No from the event loop.
            QTimer::singleShot(500, [&] {
                if (QWidget *modal = QApplication::activeModalWidget()) {
                    if (!Save(modal, out + QStringLiteral("in-doubt-confirm.png")))
                        ++failures;
                    modal->close();
                } else {
                    ++failures;
                }
            });
            // Returns only after the timer above has closed the confirmation.
            dialog->findChild<QPushButton *>(QStringLiteral("ApproveButton"))->click();
            dialog->close();
        }

        SettingsStore settings(dir.file(QStringLiteral("QLMARK.INI")));
        gui::SetupEnvironment env;
        env.Settings = &settings;
        env.UserName = QStringLiteral("tester");
        // Fixed printer names and a fixed local address keep the picture the same on every
        // machine.
        env.Printers = [] { return QStringList{QStringLiteral("Overlay"), QStringLiteral("Receipt")}; };
        env.LocalAddresses = [] { return QStringList{QStringLiteral("192.0.2.10")}; };
        gui::TSetupForm setup(env);
        setup.show();
        setup.FormShow();
        auto *libraries = setup.findChild<QComboBox *>(QStringLiteral("ComboBox2"));
        // More than one library entry means the host's list has arrived. The result is not
        // checked, so a picture is taken even after the 15 s run out.
        Pump([&] { return libraries && libraries->count() > 1; });
        if (!Save(&setup, out + QStringLiteral("setup-dialog.png")))
            ++failures;
        // Rejected, so nothing of the setup dialog is written back to the settings.
        setup.reject();

        // The printer setup dialog is modal: it is pictured and cancelled from the event loop.
        QTimer::singleShot(500, [&] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                if (!Save(modal, out + QStringLiteral("printer-setup-dialog.png")))
                    ++failures;
                modal->close();
            } else {
                ++failures;
            }
        });
        // Blocks in the dialog's event loop until the timer queued above closes it.
        gui::RunPrinterSetupDialog(&window, GlobalPrinter());

        gui::TAboutBox about(gui::AboutVariant::PadBridge);
        // PADBRIDGE_EXE is the built program's path, as handed to the about box.
        about.SetProgramPath(QStringLiteral(PADBRIDGE_EXE));
        about.show();
        about.FormShow();
        if (!Save(&about, out + QStringLiteral("about-box.png")))
            ++failures;
        about.accept();

        // Shutdown order: closing is flagged and the window hidden, then both form timers are
        // stopped so they fire no more while the worker is stopped and FormClose runs.
        ui.SetClosing();
        window.hide();
        form.Timer1.stop();
        form.Timer2.stop();
        gui::RunProcessingEvents([&] {
            window.StopWorker();
            form.FormClose();
        });
    }
    {
        gui::QtRcptUi ui;
        // No arguments, and the same QLMARK.INI the PadBridge section used.
        rcpt::TRcptForm form(ui, {}, dir.file(QStringLiteral("QLMARK.INI")));
        gui::TRcptWindow window(form);
        ui.Attach(&window, &form);
        window.show();
        // FormShow runs on the form's side through Post, not on the GUI thread.
        window.Post([&form] { form.FormShow(); });
        auto *grid = window.findChild<QTableWidget *>(QStringLiteral("StringGrid1"));
        const bool listed = Pump([&] { return grid->isVisible() && grid->rowCount() > 0; });
        // Choosing a cell lets the form enable OK; the wait of up to 5 s is not checked, so the
        // picture is taken either way.
        grid->setCurrentCell(0, 1);
        Pump([&] { return form.Fields().OkEnabled; }, 5000);
        if (!listed || !Save(&window, out + QStringLiteral("rcpt-window.png")))
            ++failures;

        SettingsStore settings(dir.file(QStringLiteral("QLMARK.INI")));
        gui::RcptSetupEnvironment env;
        env.Settings = &settings;
        env.UserName = QStringLiteral("tester");
        env.Printers = [] { return QStringList{QStringLiteral("Overlay"), QStringLiteral("Receipt")}; };
        {
            // Scoped, so this dialog is gone before the second one opens with the sign-on refused.
            gui::TRcptSetupForm setup(env);
            setup.show();
            auto *libraries = setup.findChild<QComboBox *>(QStringLiteral("ComboBox2"));
            // Waits until no list is still pending and the library box holds at least one entry.
            Pump([&] { return !setup.ListsPending() && libraries && libraries->count() > 0; });
            if (!Save(&setup, out + QStringLiteral("rcpt-setup-dialog.png")))
                ++failures;
            setup.reject();
        }

        // A host that refuses the sign-on: the report the setup dialog would show.
        host.SetFault(QStringLiteral("refuse-signon"), true);
        QList<hostlink::HostErrorReport> reports;
        // The dialog hands its host error reports to this callback instead of showing them; the
        // first one collected then feeds the error dialog pictured below.
        env.ShowHostError = [&reports](const hostlink::HostErrorReport &r) { reports << r; };
        {
            gui::TRcptSetupForm setup(env);
            setup.show();
            Pump([&] { return !reports.isEmpty(); });
            setup.reject();
        }
        host.SetFault(QStringLiteral("refuse-signon"), false);
        if (reports.isEmpty()) {
            ++failures;
        } else {
            gui::TerrInfo info;
            // The error dialog always gets the text and help context, and the return code and
            // message list only when the report has an error list.
            info.setD4Info(reports.first().Text, reports.first().HelpContext);
            if (reports.first().HasErrorList)
                info.setCWBInfo(reports.first().ReturnCode, reports.first().Messages);
            info.show();
            if (!Save(&info, out + QStringLiteral("rcpt-error-dialog.png")))
                ++failures;
            info.accept();
        }

        window.close();
        window.StopWorker();
    }
    {
        // The stand-in publishes padbridge 2.0.2.4; the program here says it is 2.0.2.3.
        const QString programs = dir.file(QStringLiteral("programs/"));
        QDir().mkpath(programs);
        WriteFileBytes(programs + QStringLiteral("padbridge"), "#!/bin/sh\n");
        WriteFileBytes(dir.file(QStringLiteral("update.ini")),
                       QStringLiteral("[Update]\nHost=127.0.0.1\nPort=%1\n").arg(host.FtpPort()).toUtf8());
        gui::QtUpdUi ui;
        // The target and the version it claims to run are passed as the two arguments, in that
        // order.
        swupdate::TUpdForm form(ui, {programs + QStringLiteral("padbridge"), QStringLiteral("2.0.2.3")},
                                dir.file(QStringLiteral("update.ini")));
        gui::TUpdWindow window(form);
        ui.Attach(&window);
        window.show();
        window.Post([&form] { form.FormShow(); });
        // Waits until the form's Label1 field contains "Updated", meaning the target was replaced.
        const bool updated = Pump([&] { return form.Fields().Label1.contains(QLatin1String("Updated")); });
        if (!updated || !Save(&window, out + QStringLiteral("swupdate-window.png")))
            ++failures;
        // Closed first, then its worker stopped, as in the receipt section.
        window.close();
        window.StopWorker();
    }
    simulator.Stop();
    return failures == 0 ? 0 : 1;
}
