/*
 * Builds the "Error Information" dialog, fills it from one host error report and shows it. The
 * setters replace the captions the constructor sets. OK empties the message list and accepts. Each
 * showing that is not a spontaneous one re-centres the dialog on its screen. ShowHostErrorReport
 * makes a new dialog for each report, runs it modally, deletes it, and then, for a report with an
 * error list, shows the plain message box.
 */
#include "config/gui/ErrInfoDialog.h"

#include "hostlink/ObjectList.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kestrelon::gui {

TerrInfo::TerrInfo(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Error Information"));
    // Each label is a child of the dialog, which deletes it. Its text can be selected so the
    // operator can copy a host message.
    const auto label = [this](const char *name, const QString &caption) {
        auto *l = new QLabel(caption, this);
        l->setObjectName(QLatin1String(name));
        // Host texts can be long and carry no line breaks of their own.
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    // These captions stay until the setters replace them; a report without an error list never
    // calls setCWBInfo, so caRC keeps its caption.
    errNumber = label("errNumber", QStringLiteral("Error Help Context:"));
    errDesc = label("errDesc", QStringLiteral("Error description:"));
    caRC = label("caRC", QStringLiteral("Client Access return code:"));
    Label1 = label("Label1", QStringLiteral("Client Access Messages:"));
    caMessages = new QListWidget(this);
    caMessages->setObjectName(QStringLiteral("caMessages"));
    Label1->setBuddy(caMessages);
    okBtn = new QPushButton(QStringLiteral("OK"), this);
    okBtn->setObjectName(QStringLiteral("okBtn"));
    okBtn->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okBtn);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    // The casts give the initializer list a single element type.
    for (QWidget *w : {static_cast<QWidget *>(errNumber), static_cast<QWidget *>(errDesc),
                       static_cast<QWidget *>(caRC), static_cast<QWidget *>(Label1)})
        layout->addWidget(w);
    // Stretch factor 1: the message list takes any height gained when the dialog is resized.
    layout->addWidget(caMessages, 1);
    layout->addLayout(buttons);
    resize(460, 320);

    connect(okBtn, &QPushButton::clicked, this, &TerrInfo::okBtnClick);
}

void TerrInfo::setD4Info(const QString &text, int helpContext) {
    errNumber->setText(QStringLiteral("Error help context:  ") + QString::number(helpContext));
    errDesc->setText(QStringLiteral("Error description: ") + text);
}

void TerrInfo::setCWBInfo(int returnCode, const QStringList &messages) {
    caRC->setText(QStringLiteral("Client Access return code:  ") + QString::number(returnCode));
    caMessages->addItems(messages);
}

// setCWBInfo appends, so this clear is what keeps a reused dialog from showing old messages beside
// new ones.
void TerrInfo::okBtnClick() {
    caMessages->clear();
    accept();
}

void TerrInfo::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // QDialog places itself over its parent; this one belongs in the middle of the screen.
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    // With no screen at all, the dialog stays where QDialog placed it.
    if (!s)
        return;
    QRect frame = frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    move(frame.topLeft());
}

void ShowHostErrorReport(QWidget *parent, const hostlink::HostErrorReport &report) {
    // On the heap: a parent closed during exec() takes the dialog with it, and then there is
    // nobody left to show the message box to.
    const QPointer<QWidget> owner = parent;
    // The QPointer turns null if the parent's destruction deletes the dialog during exec(); the
    // delete below then does nothing.
    QPointer<TerrInfo> dialog = new TerrInfo(parent);
    dialog->setD4Info(report.Text, report.HelpContext);
    if (report.HasErrorList)
        dialog->setCWBInfo(report.ReturnCode, report.Messages);
    dialog->exec();
    delete dialog;
    // Example: with a null parent, owner is null but !parent holds, so the box appears without a
    // parent; a parent given and destroyed meanwhile suppresses it.
    if (report.HasErrorList && (owner || !parent))
        QMessageBox::critical(owner, QGuiApplication::applicationDisplayName(), report.Text);
}

}  // namespace kestrelon::gui
