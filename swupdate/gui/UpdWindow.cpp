#include "swupdate/gui/UpdWindow.h"

#include "swupdate/core/UpdForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrelon::gui {

namespace {

// The picture that stands in the log's place once the program is updated: a green disc with
// a white tick. Drawn rather than shipped, so it is sharp at any scale.
QPixmap UpdatedPicture(int side, qreal ratio) {
    QPixmap picture(QSize(side, side) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2e, 0x9d, 0x4f));
    p.drawEllipse(QRectF(4, 4, side - 8, side - 8));
    QPainterPath tick;
    tick.moveTo(side * 0.28, side * 0.52);
    tick.lineTo(side * 0.44, side * 0.68);
    tick.lineTo(side * 0.73, side * 0.36);
    p.setPen(QPen(Qt::white, side * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    return picture;
}

}  // namespace

TUpdWindow::TUpdWindow(swupdate::TUpdForm &form, QWidget *parent)
    : QMainWindow(parent), form_(form) {
    setObjectName(QStringLiteral("UpdForm"));
    setWindowTitle(QString::fromLatin1(swupdate::kWindowCaption));
    BuildControls();
    resize(420, 300);

}

TUpdWindow::~TUpdWindow() {
    StopWorker();
}

void TUpdWindow::BuildControls() {
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(8, 8, 8, 8);

    Label1 = new QLabel(central);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignHCenter);
    QFont big = Label1->font();
    big.setBold(true);
    Label1->setFont(big);
    layout->addWidget(Label1);

    // The picture lies exactly over the log: one cell of a grid, one of the two shown.
    auto *area = new QGridLayout;
    Memo1 = new QPlainTextEdit(central);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->addWidget(Memo1, 0, 0);
    Image1 = new QLabel(central);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(UpdatedPicture(128, devicePixelRatioF()));
    Image1->setMinimumSize(1, 1);
    Image1->hide();
    area->addWidget(Image1, 0, 0);
    layout->addLayout(area, 1);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    Button1 = new QPushButton(tr("DownLoad"), central);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2 = new QPushButton(tr("OK"), central);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setDefault(true);
    row->addWidget(Button1);
    row->addWidget(Button2);
    layout->addLayout(row);
    setCentralWidget(central);

    statusText_ = new QLabel(this);
    statusText_->setObjectName(QStringLiteral("StatusBar1"));
    statusBar()->addWidget(statusText_, 1);

    connect(Button1, &QPushButton::clicked, this,
            [this] { Post([this] { form_.Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] {
        // OK must not wait for a download to end: one stopped halfway leaves the old program.
        if (worker_.Busy() > 0)
            form_.AbortTransfers();
        Post([this] { form_.Button2Click(); });
    });
}

void TUpdWindow::Post(std::function<void()> job) {
    worker_.Post(std::move(job));
}

void TUpdWindow::StopWorker() {
    worker_.Stop();
}

void TUpdWindow::keyReleaseEvent(QKeyEvent *event) {
    // Release events the focused control leaves alone come here, so Ctrl+L works wherever
    // the focus is.
    if (!event->isAutoRepeat()) {
        const int key = event->key();
        const Qt::KeyboardModifiers modifiers = event->modifiers();
        Post([this, key, modifiers] { form_.FormKeyUp(key, modifiers); });
    }
    QMainWindow::keyReleaseEvent(event);
}

void TUpdWindow::closeEvent(QCloseEvent *event) {
    // A step that waits on the host now would hold the closing up to a minute.
    if (worker_.Close([this] { form_.AbortTransfers(); }, [this] { form_.FormClose(); }))
        emit Closed();
    event->accept();
}

void TUpdWindow::Render(const swupdate::TUpdFields &fields) {
    ShowLines(Memo1, shown_.Memo1, fields.Memo1, !renderedOnce_);
    Memo1->setVisible(!fields.ImageShown);
    Image1->setVisible(fields.ImageShown);
    Label1->setText(fields.Label1);
    Button1->setEnabled(fields.Button1Enabled);
    statusText_->setText(fields.StatusBar1);
    shown_ = fields;
    renderedOnce_ = true;
}

}  // namespace kestrelon::gui
