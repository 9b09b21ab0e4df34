#pragma once

// Where the signature goes on the overlay page and on the receipt page, in the printer's
// device pixels.

#include <QRect>
#include <QSize>

namespace kestrelon {

// `pageWidth` is the printable width, `lineHeight` the height of an "X" in the page font,
// `sizing` the overlay's width in percent of the page.
QRect OverlayRect(int pageWidth, int lineHeight, int sizing, QSize bitmap);
QRect ReceiptRect(int pageWidth, int lineHeight, QSize bitmap);

// The page font's cell height: 12 points at the device's vertical resolution, rounded.
int PageFontCellHeight(int logPixelsY);

}  // namespace kestrelon
