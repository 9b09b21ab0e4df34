#include "padbridge/core/SignaturePages.h"

#include <cstdint>

namespace kestrelon {

namespace {

// The exact quotient rounded to the nearest integer, halves away from zero.
int Rounded(int64_t numerator, int64_t denominator) {
    const int64_t twice = 2 * numerator / denominator;
    return int(twice >= 0 ? (twice + 1) / 2 : (twice - 1) / 2);
}

// The height that keeps the bitmap's proportions, with the remainder dropped.
int ProportionalHeight(int width, QSize bitmap) {
    return bitmap.width() > 0 ? int(int64_t(width) * bitmap.height() / bitmap.width()) : 0;
}

QRect Placed(int left, int top, int width, QSize bitmap) {
    return QRect(QPoint(left, top), QSize(width, ProportionalHeight(width, bitmap)));
}

}  // namespace

QRect OverlayRect(int pageWidth, int lineHeight, int sizing, QSize bitmap) {
    return Placed(Rounded(int64_t(pageWidth) * 10, 100), 2 * lineHeight,
                  Rounded(int64_t(pageWidth) * sizing, 100), bitmap);
}

QRect ReceiptRect(int pageWidth, int lineHeight, QSize bitmap) {
    return Placed(Rounded(int64_t(pageWidth) * 5, 100), 5 * lineHeight,
                  Rounded(int64_t(pageWidth) * 90, 100), bitmap);
}

int PageFontCellHeight(int logPixelsY) {
    return Rounded(int64_t(logPixelsY) * 12, 72);
}

}  // namespace kestrelon
