// RcptBridge's window under the offscreen platform: the list from the host, a pick that
// enables OK, the confirmation answered No and then Yes, and the receipt on the printer.

#include "rcptbridge/core/RcptMain.h"
#include "rcptbridge/gui/QtRcptUi.h"
#include "rcptbridge/gui/RcptWindow.h"

#include "tests/fixtures/HostStandIn.h"
#include "tests/fixtures/MessageBoxOperator.h"
#include "tests/fixtures/PrivateCups.h"
#include "tests/fixtures/RcptBridgeSandbox.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kestrelon;
using namespace kestrelon::test;

namespace {

// Reads a whole file to compare with what the printer received. A file that cannot be opened gives
// an empty array, so the comparison fails instead of throwing.
QByteArray FileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(RcptWindow, ListPickConfirmAndPrint) {
    EnsureWidgetsApplication();
    HostStandIn host;
    PrivateCups cups;
    SocketPrinter printer;
    // The queue named Receipt points at the socket printer, so the bytes of any printed job can be
    // read back from printer.
    cups.AddQueue("Receipt", printer.Uri());
    TempDir dir;
    // Points KESTRELON_DRIVE inside the temporary directory, so anything the program writes under
    // that drive stays with this test.
    qputenv("KESTRELON_DRIVE", QFile::encodeName(dir.path() + "drive"));
    WriteFileBytes(dir.file("QLMARK.INI"), RcptSettings(host.FtpPort(), "KESTRELO", "SECRET1", 0).toUtf8());

    // The form needs the ui and the window needs the form, so the ui learns about both through
    // Attach only after both exist.
    gui::QtRcptUi ui;
    rcpt::TRcptForm form(ui, {}, dir.file("QLMARK.INI"));
    gui::TRcptWindow window(form);
    ui.Attach(&window, &form);
    window.show();
    // From here on, message boxes get op.answer and their texts collect in op.seen.
    MessageBoxOperator op;

    EXPECT_EQ(window.windowTitle(), "Kestrelon Receipt");
    QStringList menus;
    // Flattens the menu bar into top-level captions, each followed by its items, with separators
    // written as "-".
    for (QAction *menu : window.menuBar()->actions()) {
        menus << menu->text();
        for (QAction *item : menu->menu()->actions())
            menus << (item->isSeparator() ? QStringLiteral("-") : item->text());
    }
    EXPECT_EQ(menus, (QStringList{"&File", "&Setup", "E&xit", "&Help", "Print Help", "-", "About..."}));

    auto *grid = window.findChild<QTableWidget *>("StringGrid1");
    auto *memo = window.findChild<QPlainTextEdit *>("Memo1");
    auto *ok = window.findChild<QPushButton *>("BitBtn1");
    auto *status = window.findChild<QLabel *>("StatusBar1");
    auto *user = window.findChild<QLineEdit *>("Edit1");
    // One ASSERT for all five lookups: if any object name is wrong, the test stops here rather
    // than dereferencing null later.
    ASSERT_TRUE(grid && memo && ok && status && user);
    QStringList header;
    for (int c = 0; c < grid->columnCount(); ++c)
        header << grid->horizontalHeaderItem(c)->text();
    EXPECT_EQ(header, (QStringList{"", "File Name", "Size", "Date", "Time"}));

    // FormShow goes through window.Post and the listing arrives later, hence the wait for the
    // three rows below.
    window.Post([&form] { form.FormShow(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->isVisible() && grid->rowCount() == 3; }, 15000));
    EXPECT_FALSE(memo->isVisible());
    EXPECT_FALSE(user->isVisible());
    EXPECT_EQ(grid->item(0, 0)->text(), "1");
    EXPECT_EQ(grid->item(0, 1)->text(), "R0001.rcp");
    // The size cell may be padded, so only its trimmed text is compared.
    EXPECT_EQ(grid->item(0, 2)->text().trimmed(), "357");
    EXPECT_FALSE(ok->isEnabled());

    // Row 1 is the second receipt, R0002.rcp. Picking it enables OK and names the file in the
    // status bar.
    grid->setCurrentCell(1, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ok->isEnabled(); }, 5000));
    EXPECT_EQ(status->text(), "Selected File R0002.rcp");

    // No: the list stays, nothing printed.
    op.answer = QMessageBox::No;
    ok->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return op.seen.size() == 1; }, 5000));
    EXPECT_EQ(op.seen.first(), "Print Receipt R0002.rcp now?");
    // A short pause gives a wrongly started print time to show up before checking that the grid
    // stayed and CUPS holds no job.
    QTest::qWait(200);
    EXPECT_TRUE(grid->isVisible());
    EXPECT_EQ(cups.Jobs(), QStringList());

    // With Yes, the grid gives way to the memo, which logs the transfer and the print.
    op.answer = QMessageBox::Yes;
    ok->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return memo->isVisible() && memo->toPlainText().contains("Receipt Printed"); }, 15000))
        << memo->toPlainText().toStdString();
    EXPECT_FALSE(grid->isVisible());
    EXPECT_TRUE(memo->toPlainText().contains("PASS ******"));
    // The log shows the password masked and never in clear text.
    EXPECT_FALSE(memo->toPlainText().contains("SECRET1"));
    // The socket printer gets the job only after CUPS forwards it, so its completion is awaited
    // separately from the memo.
    ASSERT_TRUE(WaitFor([&] { return printer.Finished() >= 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(printer.Received(),
              FileBytes(host.StateDir() + "ftproot/Kestrelon/ProdData/Receipt/R0002.rcp"));

    window.close();
    // Stops the worker after closing, so it has ended before the form and the ui it uses are
    // destroyed.
    window.StopWorker();
}

// Print mode as the host starts it on a desktop: the window is there while the receipt prints,
// then closes; a failure is shown in a message box and the program ends with status 1.
TEST(RcptWindow, PrintModeClosesByItself) {
    EnsureWidgetsApplication();
    HostStandIn host;
    PrivateCups cups;
    SocketPrinter printer;
    cups.AddQueue("Receipt", printer.Uri());
    TempDir dir;
    qputenv("KESTRELON_DRIVE", QFile::encodeName(dir.path() + "drive"));
    WriteFileBytes(dir.file("QLMARK.INI"), RcptSettings(host.FtpPort(), "KESTRELO", "SECRET1", 0).toUtf8());
    MessageBoxOperator op;
    op.answer = QMessageBox::Ok;
    // Two runs: an existing receipt exits with 0, and a missing one exits with 1 after showing a
    // message box.
    const struct {
        const char *receipt;
        int exitCode;
    } runs[] = {{"R0002.rcp", 0}, {"NOPE.rcp", 1}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.receipt);
        // op outlives the loop, so the texts from the previous run are cleared first.
        op.seen.clear();
        gui::QtRcptUi ui;
        // An argument naming a receipt path starts the form in print mode rather than in list
        // mode.
        rcpt::TRcptForm form(ui, {QStringLiteral("/Kestrelon/ProdData/Receipt/") + run.receipt},
                             dir.file("QLMARK.INI"));
        gui::TRcptWindow window(form);
        ui.Attach(&window, &form);
        bool closed = false;
        QObject::connect(&window, &gui::TRcptWindow::Closed, [&closed] { closed = true; });
        window.show();
        window.Post([&form] { form.FormShow(); });
        // The window closes itself, so the Closed signal is the only end that is awaited.
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 20000));
        // Stopped before ExitCode is read and before window, form and ui go out of scope at the
        // end of the iteration.
        window.StopWorker();
        EXPECT_EQ(form.ExitCode(), run.exitCode);
        if (run.exitCode == 0) {
            // A successful print shows no box at all; any text seen is printed to explain the
            // failure.
            EXPECT_TRUE(op.seen.isEmpty()) << op.seen.join('\n').toStdString();
            ASSERT_TRUE(WaitFor([&] { return printer.Finished() >= 1; }, std::chrono::seconds(20)));
            EXPECT_EQ(printer.Received(),
                      FileBytes(host.StateDir() + "ftproot/Kestrelon/ProdData/Receipt/R0002.rcp"));
        } else {
            ASSERT_EQ(op.seen.size(), 1);
            // The shown text starts with the FTP reply code 550, the host's answer for a file it
            // cannot supply.
            EXPECT_TRUE(op.seen.first().startsWith("550")) << op.seen.first().toStdString();
        }
    }
    // Across both runs exactly one job reached the printer, so the failing run printed nothing.
    EXPECT_EQ(printer.Finished(), 1);
}
