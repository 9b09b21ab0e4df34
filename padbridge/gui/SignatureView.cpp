/*
 * Draws the captured signature image scaled into the widget, with its proportions kept. The
 * scaling rectangle comes from FitProportional, which paintEvent uses on every repaint.
 */
#include "padbridge/gui/SignatureView.h"

#include <QPainter>

#include <algorithm>

namespace kestrelon::gui {

// Example: a 200x100 image in a 300x300 area gives byWidth 30000 and byHeight 60000. Width
// therefore limits, and the result is 300 by 30000/200 = 150. The max keeps a very thin result at
// least one pixel.
QRect FitProportional(const QSize &image, const QSize &area) {
    if (image.isEmpty() || area.isEmpty())
        return {};
    // Compare the proportions in 64 bits: products of two sides overflow 32 for big images.
    const qint64 byWidth = qint64(area.width()) * image.height();
    const qint64 byHeight = qint64(area.height()) * image.width();
    if (byWidth <= byHeight)
        return QRect(0, 0, area.width(),
                     int(std::max<qint64>(1, byWidth / image.width())));
    return QRect(0, 0, int(std::max<qint64>(1, byHeight / image.height())), area.height());
}

TSignatureView::TSignatureView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TSignatureView::SetImage(const QImage &image) {
    image_ = image;
    update();
}

void TSignatureView::paintEvent(QPaintEvent *) {
    // With no image nothing is drawn, and the parent's background shows through.
    if (image_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(PictureRect(), image_);
}

}  // namespace kestrelon::gui
