/*
 * Builds a one-page PDF that places already-encoded images on the page. EncodePdfImage turns a
 * QImage into 8-bit gray or RGB samples deflated with zlib. ImagePagePdf reserves object numbers
 * for the catalog, the page tree, the page and its content stream, then one per placement, and
 * writes a content stream of cm and Do operators that maps device-pixel rectangles onto the page
 * in points. PdfFile appends each object while recording its byte offset, then writes the
 * cross-reference table and trailer from those offsets.
 */
#include "print/ImagePage.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace kestrelon {

namespace {

// Fast and still small for what pages show: signatures are mostly white.
constexpr int kDeflateLevel = 1;

// compressBound gives the worst-case output size; compress2 then sets size to the real length,
// which the buffer is cut to.
QByteArray Deflate(const QByteArray &raw) {
    uLongf size = compressBound(uLong(raw.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                  reinterpret_cast<const Bytef *>(raw.constData()), uLong(raw.size()),
                  kDeflateLevel) != Z_OK)
        throw std::runtime_error("cannot compress an image for a page");
    out.truncate(qsizetype(size));
    return out;
}

// A PDF number: at most four decimals, no trailing zeros, never "-0".
QByteArray Number(double value) {
    // Rounds to four decimals and trims zeros: 12.34567 gives "12.3457", 2.5 gives "2.5" and 3.0
    // gives "3". A tiny negative value rounds to -0.0, which compares equal to 0 and is replaced
    // by +0, so the output is "0".
    double rounded = std::round(value * 10000.0) / 10000.0;
    if (rounded == 0)
        rounded = 0;
    QByteArray text = QByteArray::number(rounded, 'f', 4);
    while (text.endsWith('0'))
        text.chop(1);
    if (text.endsWith('.'))
        text.chop(1);
    return text;
}

// The file, its objects numbered from 1 and their offsets kept for the cross-reference table.
class PdfFile {
public:
    PdfFile() { bytes_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }

    // Object numbers start at 1; count_ also sets the size of the cross-reference table.
    int Reserve() { return int(++count_); }

    void Object(int number, const QByteArray &body) {
        Begin(number);
        bytes_ += body;
        bytes_ += "\nendobj\n";
    }

    void Stream(int number, const QByteArray &dictionary, const QByteArray &data) {
        Begin(number);
        bytes_ += "<<" + dictionary + " /Length " + QByteArray::number(data.size()) +
                  ">>\nstream\n";
        bytes_ += data;
        bytes_ += "\nendstream\nendobj\n";
    }

    // Each entry is exactly 20 bytes (a ten-digit offset, a generation, "n" and CR LF), and object
    // 0 is the head of the free list.
    QByteArray Finish(int root) {
        const qsizetype xref = bytes_.size();
        bytes_ += "xref\n0 " + QByteArray::number(count_ + 1) + "\n0000000000 65535 f\r\n";
        char entry[24];
        for (const qsizetype offset : offsets_) {
            std::snprintf(entry, sizeof entry, "%010lld 00000 n\r\n",
                          static_cast<long long>(offset));
            bytes_ += entry;
        }
        bytes_ += "trailer\n<< /Size " + QByteArray::number(count_ + 1) + " /Root " +
                  QByteArray::number(root) + " 0 R >>\nstartxref\n" + QByteArray::number(xref) +
                  "\n%%EOF\n";
        return bytes_;
    }

private:
    void Begin(int number) {
        // Grows the offset list on demand, so objects may be written in any order of their
        // numbers; here the image objects are written after the content stream.
        if (offsets_.size() < size_t(number))
            offsets_.resize(size_t(number));
        offsets_[size_t(number) - 1] = bytes_.size();
        bytes_ += QByteArray::number(number) + " 0 obj\n";
    }

    QByteArray bytes_;
    qsizetype count_ = 0;
    std::vector<qsizetype> offsets_;
};

}  // namespace

// Only opaque images qualify, since images are written as plain DeviceGray or DeviceRGB with no
// mask.
bool EncodablePdfImage(const QImage &image) {
    return !image.isNull() && !image.hasAlphaChannel();
}

PdfImage EncodePdfImage(const QImage &image) {
    const QImage rgb = image.format() == QImage::Format_RGB888
                           ? image
                           : image.convertToFormat(QImage::Format_RGB888);
    PdfImage out;
    out.Width = rgb.width();
    out.Height = rgb.height();
    const qsizetype rowBytes = qsizetype(out.Width) * 3;
    QByteArray raw(rowBytes * out.Height, Qt::Uninitialized);
    // Gray first, as most signatures are; the first colour found starts over in RGB.
    out.Gray = true;
    char *gray = raw.data();
    // Gray samples are packed from the start of raw; at the first coloured pixel the loop stops,
    // and the RGB copy below overwrites them.
    for (int y = 0; y < out.Height && out.Gray; ++y) {
        const uchar *p = rgb.constScanLine(y);
        for (int x = 0; x < out.Width; ++x, p += 3) {
            if (p[0] != p[1] || p[1] != p[2]) {
                out.Gray = false;
                break;
            }
            *gray++ = char(p[0]);
        }
    }
    if (out.Gray) {
        // Gray needs one byte per pixel, so a 100 by 50 image takes 5000 bytes instead of 15000.
        raw.truncate(qsizetype(out.Width) * out.Height);
    } else {
        // Copied line by line, because QImage scan lines may be padded beyond width times 3 bytes.
        for (int y = 0; y < out.Height; ++y)
            std::memcpy(raw.data() + y * rowBytes, rgb.constScanLine(y), size_t(rowBytes));
    }
    out.Deflated = Deflate(raw);
    return out;
}

QByteArray ImagePagePdf(const QSize &pagePoints, int dpi, const std::vector<PlacedImage> &images) {
    PdfFile pdf;
    const int catalog = pdf.Reserve();
    const int pages = pdf.Reserve();
    const int page = pdf.Reserve();
    const int contents = pdf.Reserve();

    // Device pixels from the top left become points from the bottom left.
    const double scale = 72.0 / dpi;
    const double height = pagePoints.height();
    QByteArray drawing;
    QByteArray xobjects;
    std::vector<int> imageObjects;
    for (size_t i = 0; i < images.size(); ++i) {
        const QRectF &r = images[i].Rect;
        // Names follow the placement index (/Im0, /Im1, ...), and each placement gets its own
        // image object.
        const QByteArray name = "/Im" + QByteArray::number(qsizetype(i));
        // Maps the unit square onto the rectangle. At 300 dpi the scale is 0.24, so a 600 by 150
        // rectangle at (300, 600) on a page 842 points tall gives width 144, height 36, x 72 and y
        // 842 - 750 * 0.24 = 662.
        drawing += "q " + Number(r.width() * scale) + " 0 0 " + Number(r.height() * scale) + ' ' +
                   Number(r.left() * scale) + ' ' +
                   Number(height - (r.top() + r.height()) * scale) + " cm " + name + " Do Q\n";
        imageObjects.push_back(pdf.Reserve());
        xobjects += ' ' + name + ' ' + QByteArray::number(imageObjects.back()) + " 0 R";
    }

    pdf.Object(catalog, "<< /Type /Catalog /Pages " + QByteArray::number(pages) + " 0 R >>");
    pdf.Object(pages,
               "<< /Type /Pages /Kids [" + QByteArray::number(page) + " 0 R] /Count 1 >>");
    pdf.Object(page, "<< /Type /Page /Parent " + QByteArray::number(pages) +
                         " 0 R /MediaBox [0 0 " + QByteArray::number(pagePoints.width()) + ' ' +
                         QByteArray::number(pagePoints.height()) +
                         "] /Resources << /XObject <<" + xobjects + " >> >> /Contents " +
                         QByteArray::number(contents) + " 0 R >>");
    // The content stream needs no dictionary entries besides the Length that Stream adds.
    pdf.Stream(contents, QByteArray(), drawing);
    for (size_t i = 0; i < images.size(); ++i) {
        const PdfImage &image = *images[i].Image;
        pdf.Stream(imageObjects[i],
                   " /Type /XObject /Subtype /Image /Width " + QByteArray::number(image.Width) +
                       " /Height " + QByteArray::number(image.Height) + " /ColorSpace " +
                       (image.Gray ? "/DeviceGray" : "/DeviceRGB") +
                       " /BitsPerComponent 8 /Filter /FlateDecode",
                   image.Deflated);
    }
    // The catalog becomes the trailer's Root.
    return pdf.Finish(catalog);
}

}  // namespace kestrelon
