/*
 * Builds the receipt window and hands each operator action to the form as a job on worker_, so FTP
 * and printing stay off the GUI thread. The form reports back through Render, which redraws the
 * memo, grid and controls from a field snapshot and keeps that snapshot in shown_ to skip
 * unchanged parts. Closing aborts a running transfer, lets FormClose run, and emits Closed when
 * worker_.Close returns true.
 */
#include "rcptbridge/gui/RcptWindow.h"

#include "config/gui/AboutBox.h"
#include "rcptbridge/core/RcptMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace kestrelon::gui {

namespace {

// Design widths in pixels of the number, name, size, date and time columns; for the last three
// they are also the least width Render allows.
constexpr int kColumnWidths[] = {64, 137, 64, 64, 64};

// All four fields are compared row by row, so any change to the list rebuilds the grid.
bool SameRows(const QList<rcpt::ReceiptListing> &a, const QList<rcpt::ReceiptListing> &b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].Name != b[i].Name || a[i].Size != b[i].Size || a[i].Date != b[i].Date ||
            a[i].Time != b[i].Time)
            return false;
    }
    return true;
}

}  // namespace

TRcptWindow::TRcptWindow(rcpt::TRcptForm &form, QWidget *parent)
    : QMainWindow(parent), form_(form) {
    setObjectName(QStringLiteral("RcptForm"));
    setWindowTitle(QString::fromLatin1(rcpt::kWindowCaption));
    BuildControls();
    resize(482, 298);

}

TRcptWindow::~TRcptWindow() {
    // The worker is stopped here, in the window's destructor.
    StopWorker();
}

void TRcptWindow::BuildControls() {
    QMenu *file = menuBar()->addMenu(tr("&File"));
    QAction *setup = file->addAction(tr("&Setup"));
    setup->setObjectName(QStringLiteral("Setup1"));
    QAction *exit = file->addAction(tr("E&xit"));
    exit->setObjectName(QStringLiteral("Exit1"));
    QMenu *help = menuBar()->addMenu(tr("&Help"));
    QAction *printHelp = help->addAction(tr("Print Help"));
    printHelp->setObjectName(QStringLiteral("PrintHelp1"));
    help->addSeparator();
    QAction *about = help->addAction(tr("About..."));
    about->setObjectName(QStringLiteral("About1"));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 6);

    Memo1 = new QPlainTextEdit(central);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(Memo1, 1);

    StringGrid1 = new QTableWidget(0, 5, central);
    StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
    StringGrid1->setHorizontalHeaderLabels(
        {QString(), tr("File Name"), tr("Size"), tr("Date"), tr("Time")});
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->horizontalHeader()->setHighlightSections(false);
    for (int c = 0; c < 5; ++c)
        StringGrid1->setColumnWidth(c, kColumnWidths[c]);
    StringGrid1->hide();
    layout->addWidget(StringGrid1, 1);

    auto *row = new QHBoxLayout;
    Edit1 = new QLineEdit(central);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setPlaceholderText(tr("User ID"));
    // Read-only: the logon fields only display what the settings hold.
    Edit1->setReadOnly(true);
    Edit2 = new QLineEdit(central);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setPlaceholderText(tr("Password"));
    Edit2->setEchoMode(QLineEdit::Password);
    Edit2->setReadOnly(true);
    row->addWidget(Edit1);
    row->addWidget(Edit2);
    row->addStretch(1);
    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), tr("OK"), central);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    // OK starts disabled; Render enables it from OkEnabled.
    BitBtn1->setEnabled(false);
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), tr("Cancel"),
                              central);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    row->addWidget(BitBtn1);
    row->addWidget(BitBtn2);
    layout->addLayout(row);
    setCentralWidget(central);

    statusText_ = new QLabel(this);
    statusText_->setObjectName(QStringLiteral("StatusBar1"));
    statusBar()->addWidget(statusText_, 1);

    connect(setup, &QAction::triggered, this, [this] {
        // Setup is wrapped in RunReporting because Setup1Click throws; BitBtn1Click catches its
        // own errors.
        Post([this] { RunReporting([this] { form_.Setup1Click(); }); });
    });
    connect(exit, &QAction::triggered, this, [this] { Post([this] { form_.Exit1Click(); }); });
    // Print Help and About run directly on the GUI thread, since neither of them uses the FTP
    // session.
    connect(printHelp, &QAction::triggered, this, [this] { form_.PrintHelp1Click(); });
    connect(about, &QAction::triggered, this, [this] {
        TAboutBox box(AboutVariant::RcptBridge, this);
        box.exec();
    });
    connect(StringGrid1, &QTableWidget::currentCellChanged, this, [this](int current) {
        // The first argument is the zero-based current row, so adding 1 gives the form's row
        // numbering; -1, as after Render clears the current cell, is ignored.
        if (current >= 0)
            Post([this, current] { form_.StringGrid1Click(current + 1); });
    });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { Post([this] { form_.BitBtn1Click(); }); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { Post([this] { form_.BitBtn2Click(); }); });
}

void TRcptWindow::RunReporting(std::function<void()> operation) {
    // An error of a menu's operation ends that operation; the operator is told, as the window
    // toolkit's default error report would.
    try {
        // Only std::exception is caught and reported; the operation ends at the throw.
        operation();
    } catch (const std::exception &e) {
        form_.ReportError(QString::fromUtf8(e.what()));
    }
}

void TRcptWindow::Post(std::function<void()> job) {
    worker_.Post(std::move(job));
}

void TRcptWindow::StopWorker() {
    worker_.Stop();
}

void TRcptWindow::closeEvent(QCloseEvent *event) {
    // A step that waits on the host now would hold the closing up to a minute.
    if (worker_.Close([this] { form_.AbortTransfers(); }, [this] { form_.FormClose(); }))
        emit Closed();
    event->accept();
}

void TRcptWindow::Render(const rcpt::TRcptFields &fields) {
    // The last argument forces a full fill on the first render.
    ShowLines(Memo1, shown_.Memo1, fields.Memo1, !renderedOnce_);

    // The grid is rebuilt only on the first render or when its rows differ, so a change that
    // touches only the status line keeps the operator's selection.
    if (!renderedOnce_ || !SameRows(shown_.StringGrid1, fields.StringGrid1)) {
        // Signals are blocked, so the rebuild cannot fire currentCellChanged and post clicks for
        // rows nobody picked.
        const QSignalBlocker block(StringGrid1);
        StringGrid1->setRowCount(int(fields.StringGrid1.size()));
        for (int r = 0; r < fields.StringGrid1.size(); ++r) {
            const rcpt::ReceiptListing &l = fields.StringGrid1[r];
            // The first column shows the row's 1-based number.
            const QString cells[] = {QString::number(r + 1), l.Name, l.Size, l.Date, l.Time};
            for (int c = 0; c < 5; ++c)
                StringGrid1->setItem(r, c, new QTableWidgetItem(cells[c]));
            StringGrid1->item(r, 1)->setToolTip(l.Name.trimmed());
        }
        // The design widths are the least a column gets; a date or time in this font may
        // need more, and a cut-off date is no use to the operator. A long name is cut short in
        // its column and shown whole as the cell's tip.
        for (int c = 2; c < 5; ++c) {
            StringGrid1->resizeColumnToContents(c);
            StringGrid1->setColumnWidth(c, std::max(StringGrid1->columnWidth(c), kColumnWidths[c]));
        }
        StringGrid1->clearSelection();
        // With no current cell after a rebuild, picking the same row as before still counts as a
        // change and reaches the form.
        StringGrid1->setCurrentCell(-1, -1);
    }
    StringGrid1->setVisible(fields.ListShown);
    Memo1->setVisible(!fields.ListShown);
    Edit1->setText(fields.Edit1);
    Edit2->setText(fields.Edit2);
    Edit1->setVisible(fields.LogonShown);
    Edit2->setVisible(fields.LogonShown);
    BitBtn1->setEnabled(fields.OkEnabled);
    statusText_->setText(fields.StatusBar1);
    // Kept as the basis for the next comparison.
    shown_ = fields;
    renderedOnce_ = true;
}

}  // namespace kestrelon::gui
