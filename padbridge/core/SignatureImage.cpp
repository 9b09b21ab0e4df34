#include "padbridge/core/SignatureImage.h"

#include "padbridge/core/Files.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>

#include <cmath>
#include <stdexcept>

namespace kestrelon {

QString FooterStampText(const QDateTime &when) {
    // Spelled out rather than taken from the locale: the host reads US separators.
    return when.toString(QStringLiteral("M/d/yy  H:mm"));
}

int FooterCellHeight(int logPixelsY) {
    return int(std::lround(logPixelsY * 8.0 / 72.0));
}

namespace {

// Qt sizes a font by its em; the cell also holds the internal leading. The pixel size
// whose line height comes nearest the cell is the one that draws what the cell asks for.
QFont FooterFont(int cellHeight) {
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    int best = std::max(1, cellHeight);
    int bestError = INT32_MAX;
    for (int px = std::max(1, cellHeight - 4); px <= cellHeight + 1; ++px) {
        font.setPixelSize(px);
        const int error = std::abs(QFontMetrics(font).height() - cellHeight);
        if (error < bestError) {
            bestError = error;
            best = px;
        }
    }
    font.setPixelSize(best);
    return font;
}

}  // namespace

void DrawFooter(QImage &image, int x, int y, const QString &text, int logPixelsY) {
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    const QFont font = FooterFont(FooterCellHeight(logPixelsY));
    const QFontMetrics metrics(font);
    QPainter painter(&image);
    painter.setFont(font);
    painter.fillRect(QRect(x, y, metrics.horizontalAdvance(text), metrics.height()), Qt::white);
    painter.setPen(Qt::black);
    painter.drawText(x, y + metrics.ascent(), text);
}

void SaveImageFile(const QImage &image, const QString &path, const char *format) {
    const QImage out = qstrcmp(format, "BMP") == 0 ? image.convertToFormat(QImage::Format_RGB888)
                                                   : image;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!out.save(&buffer, format))
        throw std::runtime_error("Cannot write " + path.toStdString() + ": the image cannot be " +
                                 "encoded as " + format);
    WritePrivateFile(path, bytes);
}

QImage LoadImageFile(const QString &path) {
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error("Cannot load the image " + path.toStdString() + ": " +
                                 reader.errorString().toStdString());
    return image;
}

}  // namespace kestrelon
