// RcptBridge's core without a host: the fixed-column listing lines, the status line, the
// password rule of the protocol lines, and the receipt list's rows and selection.

#include "rcptbridge/core/RcptMain.h"
#include "rcptbridge/core/ReceiptList.h"

#include "tests/fixtures/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace kestrelon;
using namespace kestrelon::rcpt;
using hostlink::FtpStatus;

namespace {

// Columns 1-10 owner, 11-21 size, 22-30 date, 31-39 time, 40-51 type, 52 on the name.
QString Line(const QString &name, const QString &size = QStringLiteral("        357"),
             const QString &date = QStringLiteral(" 12/13/26"),
             const QString &time = QStringLiteral(" 00:35:12"),
             const QString &type = QStringLiteral(" *STMF      ")) {
    // Builds a listing line: the 10-character owner, 11-character size, 9-character date,
    // 9-character time and 12-character type add up to 51, so the name starts at index 51 (column
    // 52).
    return QStringLiteral("KESTRELO  ") + size + date + time + type + name;
}

// Records what the form reports. Each FieldsChanged keeps a copy in last and counts it. Question
// records its text and returns answer, so a test picks Yes or No by setting answer before the
// call.
class RecordingUi : public RcptUi {
public:
    void FieldsChanged(const TRcptFields &f) override {
        last = f;
        ++changes;
    }
    bool Question(const QString &text) override {
        questions << text;
        return answer;
    }
    void ShowError(const QString &text) override { errors << text; }
    bool OpenSetup() override { return false; }
    bool HasOperator() const override { return true; }
    void CloseWindow() override { closed = true; }

    TRcptFields last;
    int changes = 0;
    QStringList questions, errors;
    bool answer = false;
    bool closed = false;
};

}  // namespace

TEST(RcptListing, FixedColumnsCutByPosition) {
    // Padding to 70 leaves the name field with "R0001.rcp" plus 10 blanks, which the parser keeps.
    const QString seventy = Line(QStringLiteral("R0001.rcp")).leftJustified(70, QLatin1Char(' '));
    ASSERT_EQ(seventy.size(), 70);
    // The long name runs past column 102. The expected mid(51, 51) shows that the name field holds
    // at most 51 characters.
    const QString longName = QStringLiteral("R0009.rcp.") + QString(70, QLatin1Char('x'));
    const QString hundredTwenty = Line(longName).left(120);
    ASSERT_EQ(hundredTwenty.size(), 120);
    const struct {
        const char *what;
        QString line;
        bool kept;
        QString name, size, date, time;
    } cases[] = {
        {"70 characters: name is 52 to 70, blanks kept", seventy, true,
         QStringLiteral("R0001.rcp          "), QStringLiteral("        357"),
         QStringLiteral(" 12/13/26"), QStringLiteral(" 00:35:12")},
        {"120 characters: name is 52 to 102", hundredTwenty, true, hundredTwenty.mid(51, 51),
         QStringLiteral("        357"), QStringLiteral(" 12/13/26"), QStringLiteral(" 00:35:12")},
        {"upper-case extension is no receipt", Line(QStringLiteral("R0003.RCP")), false, {}, {}, {}, {}},
        {"another file", Line(QStringLiteral("NOTES.TXT")), false, {}, {}, {}, {}},
        {"a folder entry", Line(QStringLiteral("Old/")), false, {}, {}, {}, {}},
        {"pieces past the end are empty", QStringLiteral("KESTRELO  .rcp"), true, QString(),
         QStringLiteral(".rcp"), QString(), QString()},
        {".rcp anywhere counts, even outside the name", Line(QStringLiteral("x.txt"),
                                                               QStringLiteral("       .rcp")),
         true, QStringLiteral("x.txt"), QStringLiteral("       .rcp"), QStringLiteral(" 12/13/26"),
         QStringLiteral(" 00:35:12")},
        {"only the first 250 characters count",
         Line(QStringLiteral("A.rcp")).leftJustified(250, QLatin1Char('x')) + QStringLiteral("TAIL"),
         true, QStringLiteral("A.rcp") + QString(46, QLatin1Char('x')), QStringLiteral("        357"),
         QStringLiteral(" 12/13/26"), QStringLiteral(" 00:35:12")},
    };
    // A case marked not kept must yield no row. The cases show that ".rcp" is matched
    // case-sensitively and may sit anywhere in the line (even in the size column). "KESTRELO
    // .rcp" has only 14 characters, so the size gets ".rcp" and the other fields come out empty.
    for (const auto &c : cases) {
        const std::optional<ReceiptListing> row = ParseListingLine(c.line);
        ASSERT_EQ(row.has_value(), c.kept) << c.what;
        if (!row)
            continue;
        EXPECT_EQ(row->Name, c.name) << c.what;
        EXPECT_EQ(row->Size, c.size) << c.what;
        EXPECT_EQ(row->Date, c.date) << c.what;
        EXPECT_EQ(row->Time, c.time) << c.what;
    }
}

// Each connection status maps to a fixed text. Text shows the server's text as given, and
// Transferring ignores its text and keeps the current line (before).
TEST(RcptListing, StatusLineTexts) {
    const QString before = QStringLiteral("Selected File R0001.rcp");
    const struct {
        FtpStatus status;
        QString text;
        QString shown;
    } cases[] = {
        {FtpStatus::Resolving, {}, QStringLiteral("Resolving...")},
        {FtpStatus::Connecting, {}, QStringLiteral("Connecting...")},
        {FtpStatus::Connected, {}, QStringLiteral("Connected...")},
        {FtpStatus::Disconnecting, {}, QStringLiteral("Disconnecting...")},
        {FtpStatus::Disconnected, {}, QStringLiteral("Disconnected...")},
        {FtpStatus::Text, QStringLiteral("550 No such file."), QStringLiteral("550 No such file.")},
        {FtpStatus::Transferring, QStringLiteral("/x.rcp"), before},
    };
    // The status is printed as a number so that a failure names the case.
    for (const auto &c : cases)
        EXPECT_EQ(StatusLineText(c.status, c.text, before), c.shown) << int(c.status);
}

// Any sent line containing "PASS ", even "XPASS ...", is logged as "PASS ******". Received lines
// and other sent lines go into Memo1 unchanged, in order.
TEST(RcptForm, PasswordLineNeverShown) {
    RecordingUi ui;
    TRcptForm form(ui, {});
    form.IdLogDebug1Send(QStringLiteral("USER KESTRELO"));
    form.IdLogDebug1Send(QStringLiteral("PASS SECRET1"));
    form.IdLogDebug1Send(QStringLiteral("XPASS SECRET2"));  // contains "PASS ": still hidden
    form.IdLogDebug1Receive(QStringLiteral("331 Enter password."));
    EXPECT_EQ(ui.last.Memo1,
              (QStringList{"USER KESTRELO", "PASS ******", "PASS ******", "331 Enter password."}));
}

// ListRow counts every listing line (4), while StringGrid1 keeps only the 3 with ".rcp"; the
// "x.txt" line with ".rcp" in its size column is rows[1].
TEST(RcptForm, RowsNumberedAndOnlyReceiptsSelectable) {
    RecordingUi ui;
    TRcptForm form(ui, {});
    form.NMFTP1ListItem(Line(QStringLiteral("NOTES.TXT")));
    form.NMFTP1ListItem(Line(QStringLiteral("R0001.rcp")));
    form.NMFTP1ListItem(Line(QStringLiteral("x.txt"), QStringLiteral("       .rcp")));
    form.NMFTP1ListItem(Line(QStringLiteral("R0002.rcp")));
    ASSERT_EQ(form.ListRow, 4);
    const QList<ReceiptListing> &rows = form.Fields().StringGrid1;
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].Name, "R0001.rcp");
    EXPECT_EQ(rows[2].Name, "R0002.rcp");

    // Grid row numbers are one above the list index: row 2 is rows[1] and row 3 is rows[2]. OK is
    // enabled only when the selected name is a receipt, and the status bar then names it.
    form.StringGrid1Click(2);  // the row whose name is no receipt
    EXPECT_FALSE(form.Fields().OkEnabled);
    form.StringGrid1Click(3);
    EXPECT_TRUE(form.Fields().OkEnabled);
    EXPECT_EQ(ui.last.StatusBar1, "Selected File R0002.rcp");

    // "No" changes nothing: no log-on, no fetch, the list stays.
    ui.answer = false;
    // The question names the selected receipt. With the answer No, no error is shown, the list
    // keeps its rows and ReceiptFileName stays empty.
    form.BitBtn1Click();
    EXPECT_EQ(ui.questions, QStringList{"Print Receipt R0002.rcp now?"});
    EXPECT_TRUE(ui.errors.isEmpty());
    EXPECT_EQ(form.Fields().StringGrid1.size(), 3);
    EXPECT_TRUE(form.ReceiptFileName.isEmpty());
}

TEST(RcptForm, PrintHelpOpensTheHelpPageWithTheDesktopsOpener) {
    // A stand-in for xdg-open, first on the path, that writes down what it was asked to open.
    test::TempDir dir;
    const QString opened = dir.file("opened.txt");
    // The script writes its arguments ("$*", joined by blanks) with no newline, so the file's
    // content can be compared to kHelpAddress exactly.
    test::WriteFileBytes(dir.file("xdg-open"),
                         ("#!/bin/sh\nprintf '%s' \"$*\" > '" + opened + "'\n").toUtf8());
    // The owner-execute bit is needed for the file to be run when it is found on PATH.
    QFile::setPermissions(dir.file("xdg-open"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // Prepending the folder makes this script the first xdg-open found.
    qputenv("PATH", QFile::encodeName(dir.path()) + ":" + path);
    RecordingUi ui;
    TRcptForm form(ui, {});
    form.PrintHelp1Click();
    // PATH is restored before any assertion, because a failed ASSERT returns and would otherwise
    // leave it changed for later tests.
    qputenv("PATH", path);
    // The opener runs in its own process, so both checks poll. The second one also covers a file
    // that exists before printf has finished writing it.
    ASSERT_TRUE(test::WaitFor([&] { return QFile::exists(opened); }));
    ASSERT_TRUE(test::WaitFor([&] {
        QFile f(opened);
        return f.open(QIODevice::ReadOnly) && f.readAll() == kHelpAddress;
    }));
}
