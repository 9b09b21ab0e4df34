#include "config/gui/AboutBox.h"

#include "config/Version.h"

#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include <exception>

// The icon lives in this static library's resources; nothing else refers to them, so the
// linker would leave them out unless they are registered by name (outside any namespace).
static void InitAboutResources() {
    Q_INIT_RESOURCE(about);
}

namespace kestrelon::gui {

namespace {

constexpr int kMargin = 8;
constexpr int kPanelWidth = 289;
constexpr int kIconSize = 48;
constexpr int kButtonWidth = 80;

QLabel *AddLabel(QWidget *panel, const char *name, const QString &text) {
    auto *label = new QLabel(text, panel);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// A notice line: as wide as the panel inside its margins, its text centred and wrapped.
QLabel *AddNotice(QWidget *panel, const char *name, const QString &text, int top, qreal fontScale = 1.0) {
    QLabel *label = AddLabel(panel, name, text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * fontScale);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    const int width = kPanelWidth - 2 * kMargin;
    label->setGeometry(kMargin, top, width, label->heightForWidth(width));
    return label;
}

}  // namespace

TAboutBox::TAboutBox(AboutVariant variant, QWidget *parent)
    : QDialog(parent), variant_(variant) {
    InitAboutResources();
    setWindowTitle(QStringLiteral("About"));
    // A dialog border: no resizing, no context help.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    const bool padBridge = variant == AboutVariant::PadBridge;

    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("Panel1"));
    panel_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    panel_->resize(kPanelWidth, panel_->height());  // its height once the lines are placed

    auto *icon = new QLabel(panel_);
    icon->setObjectName(QStringLiteral("ProgramIcon"));
    icon->setPixmap(QPixmap(QStringLiteral(":/kestrelon/ProgramIcon.png")));
    icon->setScaledContents(true);
    icon->setGeometry((kPanelWidth - kIconSize) / 2, kMargin + 4, kIconSize, kIconSize);
    int top = icon->geometry().bottom() + kMargin;

    productName_ = AddLabel(panel_, "ProductName",
                            padBridge ? QStringLiteral("Kestrelon Interface") : QStringLiteral("Quillmark"));
    QFont nameFont = productName_->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.25);
    productName_->setFont(nameFont);
    productName_->move(0, top);
    CentreInPanel(productName_);
    top += productName_->height() + 4;

    version_ = AddLabel(panel_, "Version", padBridge ? QStringLiteral("Version 1.0") : QStringLiteral("Version 2.0"));
    version_->move(0, top);
    CentreInPanel(version_);
    top += version_->height() + 2 * kMargin;

    QLabel *notice =
        AddNotice(panel_, "Copyright", QStringLiteral("Copyright \u00A9 Kestrelon. All rights reserved."), top);
    top += notice->height() + 4;
    if (!padBridge) {
        QLabel *comments = AddNotice(
            panel_, "Comments",
            QStringLiteral("Prints the receipts the host leaves for this workstation on its receipt printer."),
            top, 0.85);
        top += comments->height() + 4;
    }
    panel_->setGeometry(kMargin, kMargin, kPanelWidth, top + kMargin);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setObjectName(QStringLiteral("OKButton"));
    okButton_->setDefault(true);
    const int buttonHeight = okButton_->sizeHint().height();
    const int buttonTop = panel_->geometry().bottom() + 1 + kMargin;
    okButton_->setGeometry((kPanelWidth + 2 * kMargin - kButtonWidth) / 2, buttonTop, kButtonWidth, buttonHeight);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(kPanelWidth + 2 * kMargin, buttonTop + buttonHeight + kMargin);
}

void TAboutBox::FormShow() {
    const TAppInfo info = GetAppInfo(programPath_.isEmpty() ? RunningProgramPath() : programPath_);
    version_->setText(QStringLiteral("Version ") + info.FileVersion);
    if (!info.FileDescription.isEmpty())
        productName_->setText(info.FileDescription);
    CentreInPanel(productName_);
    CentreInPanel(version_);
}

// The label takes its text's width, then sits in the middle of the panel; a label wider than
// the panel starts left of it (the division truncates toward zero, as the layout always has).
void TAboutBox::CentreInPanel(QLabel *label) {
    label->adjustSize();
    label->move((panel_->width() - label->width()) / 2, label->y());
}

void TAboutBox::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;  // restored by the window system, not a new showing

    if (QScreen *screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    if (variant_ != AboutVariant::PadBridge)
        return;  // RcptBridge's box keeps its design texts
    try {
        FormShow();
    } catch (const std::exception &e) {
        // The box must not stay up half-filled, and an event handler must not throw: close it
        // and report once the showing is over.
        const QString text = QString::fromUtf8(e.what());
        QMetaObject::invokeMethod(this, [this, text] { ShowAppInfoError(text); }, Qt::QueuedConnection);
    }
}

void TAboutBox::ShowAppInfoError(const QString &text) {
    reject();
    QMessageBox::critical(parentWidget(), QGuiApplication::applicationDisplayName(), text);
}

void TAboutBox::keyPressEvent(QKeyEvent *event) {
    // OK is the cancel button too: Escape presses it, as Enter does.
    if (event->matches(QKeySequence::Cancel)) {
        okButton_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace kestrelon::gui
