/*
 * Shows the payments in doubt as a one-row-per-payment table and turns an operator's choice into a
 * Resolve signal. ShowEntries rebuilds every row from the given entries. It stores each entry's
 * key in the Sent cell's user data and keeps the selection on the same key across rebuilds.
 * SelectedKey reads that key back, and UpdateButtons enables Approved and Declined only while a
 * keyed row is selected. Confirm builds a description from the cells as shown, asks for
 * confirmation in a modal box whose Enter and Escape both mean No, and emits Resolve only on Yes.
 */
#include "padbridge/gui/InDoubtDialog.h"

#include "padbridge/core/Records.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kestrelon::gui {

namespace {

// The enum order is both the table's column order and the order of the cells array in ShowEntries;
// kColumns is the column count.
enum Column { kSent, kFunction, kInvoice, kSequence, kAmount, kCard, kColumns };

QString TimeText(const QDateTime &time) {
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Any blanks around the text AmountText gives are trimmed before it is shown.
QString AmountShown(int64_t amount) {
    return QString::fromLatin1(AmountText(amount)).trimmed();
}

// A cell with no item reads as an empty string, so Confirm's checks on sequence and card simply
// leave those parts out.
QString Text(const QTableWidget *table, int row, Column column) {
    const QTableWidgetItem *item = table->item(row, column);
    return item ? item->text() : QString();
}

const char *const kIntro =
    "PadBridge sent these payments to the pin pad but never learned whether they were "
    "approved: it was stopped, or the answer was lost. The host is refused a resend of each "
    "until you say what became of it.\n"
    "Look the payment up in the pin pad's last transaction or the batch report, then mark it "
    "approved or declined.";

}  // namespace

QString InDoubtSummary(const JournalEntry &entry) {
    // The arguments fill in order: invoice, then the trimmed amount, then the send time.
    return QStringLiteral("invoice %1 for %2, sent %3")
        .arg(entry.invoice, AmountShown(entry.amount), TimeText(entry.time));
}

TInDoubtDialog::TInDoubtDialog(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("InDoubtDialog"));
    setWindowTitle(QStringLiteral("Payments in doubt"));

    intro_ = new QLabel(this);
    intro_->setObjectName(QStringLiteral("InDoubtIntro"));
    intro_->setWordWrap(true);

    // The table starts with no rows; ShowEntries sets the row count each time it is called.
    table_ = new QTableWidget(0, kColumns, this);
    table_->setObjectName(QStringLiteral("InDoubtList"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Sent"), QStringLiteral("Function"),
                                       QStringLiteral("Invoice"), QStringLiteral("Sequence"),
                                       QStringLiteral("Amount"), QStringLiteral("Card")});
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setMinimumSize(620, 180);

    approve_ = new QPushButton(QStringLiteral("&Approved"), this);
    approve_->setObjectName(QStringLiteral("ApproveButton"));
    approve_->setToolTip(
        QStringLiteral("The pin pad or the batch report shows this payment "
                       "approved"));
    decline_ = new QPushButton(QStringLiteral("&Declined"), this);
    decline_->setObjectName(QStringLiteral("DeclineButton"));
    decline_->setToolTip(
        QStringLiteral("The pin pad or the batch report shows this payment "
                       "declined, or does not show it"));
    auto *close = new QPushButton(QStringLiteral("&Close"), this);
    close->setObjectName(QStringLiteral("CloseButton"));
    // Enter in the list must never mark a payment: only an explicit press does.
    for (QPushButton *b : {approve_, decline_, close})
        b->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(approve_);
    buttons->addWidget(decline_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro_);
    layout->addWidget(table_, 1);
    layout->addLayout(buttons);

    connect(approve_, &QPushButton::clicked, this, [this] { Confirm(QStringLiteral("approved")); });
    connect(decline_, &QPushButton::clicked, this, [this] { Confirm(QStringLiteral("declined")); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &TInDoubtDialog::UpdateButtons);
    // With an empty list this sets the "No payment is in doubt." text and leaves both marking
    // buttons disabled until a list arrives.
    ShowEntries({});
}

void TInDoubtDialog::ShowEntries(const std::vector<JournalEntry> &entries) {
    // The key must be read before the rows are cleared, because clearing them also drops the
    // selection.
    const QString selected = SelectedKey();
    // Shrinking to zero first deletes every old item, so no cell of a previous list survives in a
    // row that is reused.
    table_->setRowCount(0);
    table_->setRowCount(int(entries.size()));
    for (int row = 0; row < int(entries.size()); ++row) {
        const JournalEntry &e = entries[size_t(row)];
        const QString cells[kColumns] = {
            TimeText(e.time), e.function, e.invoice, e.sequence, AmountShown(e.amount),
            // Nothing more of the card than the journal keeps.
            e.last4.isEmpty() ? QString() : QStringLiteral("ending %1").arg(e.last4)};
        for (int c = 0; c < kColumns; ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            if (c == kAmount)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table_->setItem(row, c, item);
        }
        // Only the Sent cell carries the key; SelectedKey always reads it from there, whichever
        // cell of the row was selected.
        table_->item(row, kSent)->setData(Qt::UserRole, e.key);
        // A payment still in the new list is selected again. A payment that has gone, for example
        // after it was resolved, leaves nothing selected.
        if (e.key == selected)
            table_->selectRow(row);
    }
    intro_->setText(entries.empty() ? QStringLiteral("No payment is in doubt.")
                                    : QString::fromLatin1(kIntro));
    // Called last so the buttons follow the final selection, including the case where nothing is
    // selected after the rebuild.
    UpdateButtons();
}

QString TInDoubtDialog::SelectedKey() const {
    const QList<QTableWidgetItem *> items = table_->selectedItems();
    if (items.isEmpty())
        return {};
    // The selected item may be any cell of the row; only its row is used, to reach the Sent cell.
    const QTableWidgetItem *first = table_->item(items.first()->row(), kSent);
    return first ? first->data(Qt::UserRole).toString() : QString();
}

void TInDoubtDialog::UpdateButtons() {
    // A row whose key is empty counts as no selection, so an entry without a key can never be
    // marked.
    const bool chosen = !SelectedKey().isEmpty();
    approve_->setEnabled(chosen);
    decline_->setEnabled(chosen);
}

void TInDoubtDialog::Confirm(const QString &outcome) {
    const QList<QTableWidgetItem *> items = table_->selectedItems();
    if (items.isEmpty())
        return;
    // Single selection means every selected item shares this row.
    const int row = items.first()->row();
    const QString key = SelectedKey();
    // The description is built from the text the table shows. For example: function, then "25.00",
    // then "on invoice 1001", then " (sequence 42)" and ", card ending 1234" if present, then ",
    // sent" and the time.
    QString payment = QStringLiteral("%1 for %2 on invoice %3")
                          .arg(Text(table_, row, kFunction), Text(table_, row, kAmount),
                               Text(table_, row, kInvoice));
    if (const QString sequence = Text(table_, row, kSequence); !sequence.isEmpty())
        payment += QStringLiteral(" (sequence %1)").arg(sequence);
    if (const QString card = Text(table_, row, kCard); !card.isEmpty())
        payment += QStringLiteral(", card ") + card;
    payment += QStringLiteral(", sent ") + Text(table_, row, kSent);

    // Only the exact text "approved" gets the approved wording and button label; any other outcome
    // gets the declined ones.
    const bool approved = outcome == QLatin1String("approved");
    const QString meaning =
        approved ? QStringLiteral(
                       "Mark it approved only if they show this payment approved: the "
                       "customer was charged.")
                 : QStringLiteral(
                       "Mark it declined only if they show this payment declined, or "
                       "do not show it at all: the customer was not charged.");
    // The arg call fills the placeholders by number, not by position: %1 is the payment, %2 the
    // outcome and %3 the meaning, although %2 comes first in the text.
    QMessageBox box(QMessageBox::Question, windowTitle(),
                    QStringLiteral("Mark this payment as %2?\n\n%1\n\n"
                                   "First check the pin pad's last transaction or the batch "
                                   "report. %3\n\n"
                                   "If the host sends this payment again, it is then carried out "
                                   "as a new payment.")
                        .arg(payment, outcome, meaning),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)
        ->setText(approved ? QStringLiteral("Mark &approved") : QStringLiteral("Mark &declined"));
    // Enter and Escape both leave the payment as it was.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // The key was read before the modal box opened, so Resolve names the described payment even if
    // a refresh rebuilt the table while the box was up.
    if (box.exec() == QMessageBox::Yes)
        emit Resolve(key, outcome);
}

}  // namespace kestrelon::gui
