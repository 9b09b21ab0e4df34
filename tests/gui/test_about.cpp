// The About box of both programs: its design texts, what PadBridge's shows from a program
// file's version information, where its labels sit, and how it ends.

#include "config/gui/AboutBox.h"

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/WidgetsApp.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrelon;
using kestrelon::test::EnsureWidgetsApplication;
using gui::AboutVariant;
using gui::TAboutBox;

namespace {

template <typename T>
T *Child(TAboutBox &box, const char *name) {
    T *child = box.findChild<T *>(QLatin1String(name));
    if (!child)
        throw std::runtime_error(std::string("the box has no ") + name);
    return child;
}

// The label as wide as its text (not cut) and in the middle of the panel.
void ExpectCentred(TAboutBox &box, const char *name) {
    const QWidget *panel = Child<QWidget>(box, "Panel1");
    const QLabel *label = Child<QLabel>(box, name);
    EXPECT_EQ(label->parentWidget(), panel) << name;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << name;
    EXPECT_EQ(label->x(), (panel->width() - label->width()) / 2) << name;
}

// Runs the box modally while `drive` is called every few milliseconds inside its loop, until
// the box ends; gives up (and fails) after ten seconds instead of hanging.
int ExecDriven(TAboutBox &box, const std::function<void()> &drive) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, drive);
    poll.start(5);
    bool timedOut = false;
    QTimer::singleShot(10000, &box, [&] {
        timedOut = true;
        if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != &box)
            modal->close();
        box.done(-1);
    });
    const int result = box.exec();
    EXPECT_FALSE(timedOut);
    return result;
}

}  // namespace

TEST(AboutBox, DesignOfEachVariant) {
    EnsureWidgetsApplication();
    const struct {
        AboutVariant variant;
        const char *product;
        const char *version;
        bool secondNotice;
    } cases[] = {
        {AboutVariant::PadBridge, "Kestrelon Interface", "Version 1.0", false},
        {AboutVariant::RcptBridge, "Quillmark", "Version 2.0", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.product);
        TAboutBox box(c.variant);
        EXPECT_EQ(box.windowTitle(), "About");
        EXPECT_EQ(Child<QLabel>(box, "ProductName")->text(), c.product);
        EXPECT_EQ(Child<QLabel>(box, "Version")->text(), c.version);
        EXPECT_FALSE(Child<QLabel>(box, "Copyright")->text().isEmpty());
        EXPECT_EQ(box.findChild<QLabel *>("Comments") != nullptr, c.secondNotice);
        EXPECT_FALSE(Child<QLabel>(box, "ProgramIcon")->pixmap().isNull());
        EXPECT_TRUE(Child<QPushButton>(box, "OKButton")->isDefault());
        ExpectCentred(box, "ProductName");
        ExpectCentred(box, "Version");
    }
}

TEST(AboutBox, ShowingReadsTheProgramFile) {
    EnsureWidgetsApplication();
    kestrelon::test::TempDir dir;
    kestrelon::test::WriteFileBytes(dir.file("notes.txt"), "not a program\n");
    const struct {
        AboutVariant variant;
        QString program;
        QString product;
        QString version;
    } cases[] = {
        {AboutVariant::PadBridge, PADBRIDGE_EXE, "Kestrelon Interface", "Version 2.0.2.3"},
        {AboutVariant::PadBridge, VERSION_PROBE_EXE, QString::fromUtf8("Kestrelon Pr\xC3\xBC" "fung \"probe\""),
         "Version 1.2.3.4"},
        {AboutVariant::PadBridge, dir.file("notes.txt"), "Kestrelon Interface", "Version "},
        // RcptBridge's box keeps its design texts whatever the program file says.
        {AboutVariant::RcptBridge, VERSION_PROBE_EXE, "Quillmark", "Version 2.0"},
    };
    // A small main window in the screen's corner: the box centres on the screen, not on it.
    QWidget owner;
    owner.setGeometry(0, 0, 200, 100);
    owner.show();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        TAboutBox box(c.variant, &owner);
        box.SetProgramPath(c.program);
        box.show();
        EXPECT_EQ(Child<QLabel>(box, "ProductName")->text(), c.product);
        EXPECT_EQ(Child<QLabel>(box, "Version")->text(), c.version);
        ExpectCentred(box, "ProductName");
        ExpectCentred(box, "Version");
        const QPoint offCentre = box.frameGeometry().center() - box.screen()->availableGeometry().center();
        EXPECT_LE(offCentre.manhattanLength(), 2) << offCentre.x() << "," << offCentre.y();
        box.close();
    }
}

TEST(AboutBox, DamagedProgramFileEndsTheBoxWithTheError) {
    EnsureWidgetsApplication();
    kestrelon::test::TempDir dir;
    kestrelon::test::WriteFileBytes(dir.file("damaged"), kestrelon::test::ReadFileBytes(PADBRIDGE_EXE).left(40));
    TAboutBox box(AboutVariant::PadBridge);
    box.SetProgramPath(dir.file("damaged"));

    QString reported;
    const int result = ExecDriven(box, [&] {
        if (auto *message = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            reported = message->text();
            EXPECT_FALSE(box.isVisible());  // the box is gone before the error shows
            message->accept();
        }
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(reported.startsWith("AppInfo\n" + dir.file("damaged") + ": ")) << reported.toStdString();
}

TEST(AboutBox, EnterAndEscapeBothPressOk) {
    EnsureWidgetsApplication();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        TAboutBox box(AboutVariant::RcptBridge);
        bool sent = false;
        const int result = ExecDriven(box, [&] {
            if (!sent && box.isVisible()) {
                sent = true;
                QTest::keyClick(&box, key);
            }
        });
        EXPECT_EQ(result, QDialog::Accepted) << key;
    }
}
