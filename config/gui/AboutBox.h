#pragma once

// The About box of PadBridge and RcptBridge, shown modally from the Help menu.

#include <QDialog>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;

namespace kestrelon::gui {

enum class AboutVariant { PadBridge, RcptBridge };

class TAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit TAboutBox(AboutVariant variant, QWidget *parent = nullptr);

    // The program file whose version PadBridge's box shows; the running program when empty.
    void SetProgramPath(const QString &path) { programPath_ = path; }

    // PadBridge's showing: the version and description from the program file, the labels
    // centred again. Raises the "AppInfo\n..." error of GetAppInfo.
    void FormShow();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void CentreInPanel(QLabel *label);
    void ShowAppInfoError(const QString &text);

    AboutVariant variant_;
    QString programPath_;
    QFrame *panel_ = nullptr;
    QLabel *productName_ = nullptr;
    QLabel *version_ = nullptr;
    QPushButton *okButton_ = nullptr;
};

}  // namespace kestrelon::gui
