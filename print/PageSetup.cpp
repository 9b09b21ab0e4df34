/*
 * Turns a queue's stated defaults into a device-mode block and reads a page geometry back from a
 * block. DevModeFromDefaults resolves the media keyword through the PWG tables, falls back to the
 * locale's size, and writes paper, form name, resolution and the optional fields, declaring each
 * one it fills. GeometryFor takes each value from the block when it is declared, else from the
 * queue, else from the fallbacks. The functions share no state.
 */
#include "print/PageSetup.h"

#include "print/DevMode.h"

#include <QLocale>
#include <QSizeF>

#include <cmath>

#include <cups/cups.h>  // pwg.h needs what cups.h declares first
#include <cups/pwg.h>

namespace kestrelon {

namespace {

// Paper codes above this mean "user-defined size" in the format, not a size of their own.
constexpr int kLastPaperCode = 255;
// Resolutions of zero, below zero or above this are ignored as unusable.
constexpr int kMaxDpi = 9600;

// Snaps a measured size to the standard one it stands for, so a PDF page of a standard
// size gets that size's exact box.
QPageSize FromMillimetres(double width, double length) {
    const QSizeF mm(width, length);
    // FuzzyMatch lets a measured size that is slightly off still map to its standard id; otherwise
    // a custom millimetre size is kept.
    const QPageSize::PageSizeId id =
        QPageSize::id(mm, QPageSize::Millimeter, QPageSize::FuzzyMatch);
    if (id != QPageSize::Custom)
        return QPageSize(id);
    return QPageSize(mm, QPageSize::Millimeter);
}

int ColorCode(const QString &mode) {
    if (mode == QLatin1String("color"))
        return devmode::kColor;
    // Any keyword ending in "monochrome" or "bi-level" counts as monochrome; 0 means the field is
    // left out.
    if (mode.endsWith(QLatin1String("monochrome")) || mode.endsWith(QLatin1String("bi-level")))
        return devmode::kMonochrome;
    return 0;
}

int DuplexCode(const QString &sides) {
    if (sides == QLatin1String("one-sided"))
        return devmode::kSimplex;
    if (sides == QLatin1String("two-sided-long-edge"))
        return devmode::kDuplexLongEdge;
    if (sides == QLatin1String("two-sided-short-edge"))
        return devmode::kDuplexShortEdge;
    return 0;
}

bool LandscapeRequested(int orientation) {
    // Values 4 and 5 are landscape; every other value, including 0 when the queue states nothing,
    // is portrait.
    return orientation == 4 || orientation == 5;
}

bool UsableDpi(int dpi) {
    return dpi > 0 && dpi <= kMaxDpi;
}

}  // namespace

QPageSize FallbackPageSize() {
    const auto system = QLocale::system().measurementSystem();
    return QPageSize(system == QLocale::MetricSystem ? QPageSize::A4 : QPageSize::Letter);
}

QPageSize PageSizeForMedia(const QString &keyword) {
    if (keyword.isEmpty())
        return {};
    const QByteArray k = keyword.toUtf8();
    const pwg_media_t *m = pwgMediaForPWG(k.constData());
    if (!m)
        m = pwgMediaForLegacy(k.constData());
    if (!m)
        m = pwgMediaForPPD(k.constData());
    if (!m || m->width <= 0 || m->length <= 0)
        return {};
    // PWG sizes are in hundredths of a millimetre, so 21000 by 29700 becomes 210 by 297 mm.
    return FromMillimetres(m->width / 100.0, m->length / 100.0);
}

int PaperSizeCode(const QPageSize &size) {
    if (!size.isValid())
        return 0;
    const int code = size.windowsId();
    // Codes above the last paper code are rejected, so they never get written as a size of their
    // own.
    return code > 0 && code <= kLastPaperCode ? code : 0;
}

QString FormNameFor(const QPageSize &size) {
    const QSizeF mm = size.size(QPageSize::Millimeter);
    // The size goes back to hundredths of a millimetre for the PWG lookup; with no PPD name there,
    // the size's own key is used.
    const pwg_media_t *m =
        pwgMediaForSize(int(std::lround(mm.width() * 100)), int(std::lround(mm.height() * 100)));
    if (m && m->ppd)
        return QString::fromUtf8(m->ppd);
    return size.key();
}

QByteArray DevModeFromDefaults(const QString &queue, const QueueDefaults &defaults) {
    using namespace devmode;
    QByteArray block = NewBlock(queue);
    uint32_t declared = 0;
    // Each written field sets its bit, so Declare at the end covers exactly the fields filled.
    auto put = [&](const Field &field, int value) {
        Write(block, field, uint32_t(value));
        declared |= field.bit;
    };

    put(dmOrientation, LandscapeRequested(defaults.Orientation) ? kLandscape : kPortrait);

    QPageSize size = PageSizeForMedia(defaults.Media);
    if (!size.isValid())
        size = FallbackPageSize();
    if (const int code = PaperSizeCode(size)) {
        put(dmPaperSize, code);
    } else {
        const QSizeF mm = size.size(QPageSize::Millimeter);
        // The block holds tenths of a millimetre: a 100 by 150 mm custom size is written as 1000
        // and 1500.
        put(dmPaperWidth, int(std::lround(mm.width() * 10)));
        put(dmPaperLength, int(std::lround(mm.height() * 10)));
    }
    WriteText(block, dmFormName, FormNameFor(size));
    // The form name is text, written without put, so its bit is set by hand.
    declared |= dmFormName.bit;

    const int ydpi = UsableDpi(defaults.YResolution) ? defaults.YResolution : kFallbackDpi;
    // X falls back to Y: a queue stating only 600 vertically gets 600 by 600, and one stating
    // neither gets the fallback for both.
    const int xdpi = UsableDpi(defaults.XResolution) ? defaults.XResolution : ydpi;
    put(dmPrintQuality, xdpi);
    put(dmYResolution, ydpi);

    if (defaults.Copies > 0)
        put(dmCopies, defaults.Copies);
    if (const int color = ColorCode(defaults.ColorMode))
        put(dmColor, color);
    if (const int duplex = DuplexCode(defaults.Sides))
        put(dmDuplex, duplex);

    Declare(block, declared);
    return block;
}

PageGeometry GeometryFor(const QByteArray &block, const QueueDefaults &defaults) {
    using namespace devmode;
    QPageSize size;
    if (Declared(block, dmPaperSize)) {
        // A code that maps to Custom leaves the size invalid, so width and length are tried next.
        const QPageSize::PageSizeId id = QPageSize::id(ReadSigned16(block, dmPaperSize));
        if (id != QPageSize::Custom)
            size = QPageSize(id);
    }
    if (!size.isValid() && Declared(block, dmPaperWidth) && Declared(block, dmPaperLength)) {
        const int width = ReadSigned16(block, dmPaperWidth);
        const int length = ReadSigned16(block, dmPaperLength);
        if (width > 0 && length > 0)
            size = FromMillimetres(width / 10.0, length / 10.0);
    }
    if (!size.isValid())
        size = PageSizeForMedia(defaults.Media);
    if (!size.isValid())
        size = FallbackPageSize();

    const bool landscape = Declared(block, dmOrientation)
                               ? ReadSigned16(block, dmOrientation) == kLandscape
                               : LandscapeRequested(defaults.Orientation);

    PageGeometry g;
    g.Layout = QPageLayout(size, landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                           QMarginsF(), QPageLayout::Point);
    // Zero margins in full-page mode make the layout's full rectangle the whole paper.
    g.Layout.setMode(QPageLayout::FullPageMode);
    const int ydpi = Declared(block, dmYResolution) ? ReadSigned16(block, dmYResolution) : 0;
    const int quality = Declared(block, dmPrintQuality) ? ReadSigned16(block, dmPrintQuality) : 0;
    // Y resolution is preferred; print quality, which DevModeFromDefaults fills with the X
    // resolution, comes second.
    if (UsableDpi(ydpi))
        g.Dpi = ydpi;
    else if (UsableDpi(quality))
        g.Dpi = quality;
    else if (UsableDpi(defaults.YResolution))
        g.Dpi = defaults.YResolution;
    else
        g.Dpi = kFallbackDpi;
    return g;
}

}  // namespace kestrelon
