#pragma once

// RcptBridge's dialog for a host listing that failed ("Error Information"): the error's text
// and help context and, for a failed program call, its return code and the host's messages.

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QListWidget;
class QPushButton;

namespace kestrelon::hostlink {
struct HostErrorReport;
}

namespace kestrelon::gui {

class TerrInfo : public QDialog {
    Q_OBJECT

public:
    explicit TerrInfo(QWidget *parent = nullptr);

    void setD4Info(const QString &text, int helpContext);
    // Appends to what the list already holds: only OK empties it.
    void setCWBInfo(int returnCode, const QStringList &messages);
    void okBtnClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *errNumber = nullptr;
    QLabel *errDesc = nullptr;
    QLabel *caRC = nullptr;
    QLabel *Label1 = nullptr;
    QListWidget *caMessages = nullptr;
    QPushButton *okBtn = nullptr;
};

// Shows the report in TerrInfo, modally; a report of a program call is followed by the
// standard error message box with its text. For the GUI thread only.
void ShowHostErrorReport(QWidget *parent, const hostlink::HostErrorReport &report);

}  // namespace kestrelon::gui
