#pragma once

// The image work of a captured signature: the date and time footer, 24-bit bitmaps and the
// JPEG copy. Needs a QGuiApplication (the offscreen platform will do) for its text.

#include <QDateTime>
#include <QImage>
#include <QString>

namespace kestrelon {

// "m/d/yy  h:nn": month and day without a leading zero, two blanks, hour 0-23.
QString FooterStampText(const QDateTime &when);

// The footer font's cell height (character height plus internal leading) in pixels for a
// surface of `logPixelsY` dots per inch: 8 points, rounded.
int FooterCellHeight(int logPixelsY);

// Draws `text` in Arial black on opaque white with its top-left corner at (x, y); what
// falls outside the image is clipped. The image becomes 32-bit if it was not.
void DrawFooter(QImage &image, int x, int y, const QString &text, int logPixelsY);

// Writes `image` as a 24-bit BMP (or, for JPEG, with the encoder's default quality) through
// WritePrivateFile: a reader never sees half a file, and a link planted at `path` is replaced,
// never written through. The files of a signature are working files, made again for every
// signature and sent in the reply: the write does not wait for the disk. Throws
// std::runtime_error naming the path.
void SaveImageFile(const QImage &image, const QString &path, const char *format);

// Loads an image file; throws std::runtime_error naming the path when it cannot.
QImage LoadImageFile(const QString &path);

}  // namespace kestrelon
