#pragma once

// A one-page PDF that holds nothing but opaque images, written directly. A signature page is
// such a page; writing it ourselves lets one compressed image serve every page that shows
// it, where a general PDF engine compresses it again for every page. Pixels are kept
// exactly: gray images as 8-bit gray, others as 8-bit RGB, both deflated.

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>

#include <memory>
#include <vector>

namespace kestrelon {

// An image's pixels as a PDF image stream holds them.
struct PdfImage {
    int Width = 0;
    int Height = 0;
    bool Gray = false;    // one component per pixel, else three
    QByteArray Deflated;  // the rows top to bottom, zlib format
};

// Whether EncodePdfImage takes the image: not null and without transparency.
bool EncodablePdfImage(const QImage &image);

// The image's pixels, gray when every pixel is. Only for EncodablePdfImage images.
PdfImage EncodePdfImage(const QImage &image);

// An image and where it goes, in the page's device pixels (origin top left).
struct PlacedImage {
    QRectF Rect;
    std::shared_ptr<const PdfImage> Image;
};

// The page: `pagePoints` is the whole page in points, `dpi` the device resolution that the
// rectangles are given in. Images are drawn in the order given.
QByteArray ImagePagePdf(const QSize &pagePoints, int dpi, const std::vector<PlacedImage> &images);

}  // namespace kestrelon
