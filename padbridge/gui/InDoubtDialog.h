#pragma once

// The payments in doubt as a list the operator works through: each one looked up on the pin
// pad or in the batch report, then marked approved or declined.

#include "padbridge/core/PaymentJournal.h"

#include <QDialog>

#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;

namespace kestrelon::gui {

// "invoice 1001 for 25.00, sent 2024-05-01 10:22:03": how the window names a payment in doubt.
QString InDoubtSummary(const JournalEntry &entry);

class TInDoubtDialog : public QDialog {
    Q_OBJECT
public:
    explicit TInDoubtDialog(QWidget *parent = nullptr);

    // Shows `entries` in place of the list shown; the selection stays on its payment while
    // that payment is still in doubt.
    void ShowEntries(const std::vector<JournalEntry> &entries);

signals:
    // The operator confirmed `outcome`, "approved" or "declined", for the payment of `key`.
    void Resolve(const QString &key, const QString &outcome);

private:
    void Confirm(const QString &outcome);
    void UpdateButtons();
    QString SelectedKey() const;

    QLabel *intro_ = nullptr;
    QTableWidget *table_ = nullptr;
    QPushButton *approve_ = nullptr;
    QPushButton *decline_ = nullptr;
};

}  // namespace kestrelon::gui
