#pragma once

// What a print queue states as its defaults, the device-mode block filled from them, and the
// page a block describes. Pure: the queue's answers come in as values.

#include <QByteArray>
#include <QPageLayout>
#include <QPageSize>
#include <QRect>
#include <QSize>
#include <QString>

namespace kestrelon {

// Zero or empty where the queue states nothing.
struct QueueDefaults {
    QString Media;        // a PWG media keyword, e.g. "iso_a4_210x297mm"
    int Orientation = 0;  // orientation-requested: 3 portrait, 4 landscape, 5 and 6 reversed
    int Copies = 0;
    QString ColorMode;    // print-color-mode keyword
    QString Sides;        // sides keyword
    int XResolution = 0;  // dots per inch
    int YResolution = 0;
};

// The resolution of a queue that states none.
constexpr int kFallbackDpi = 300;

// The page size of a queue that states none: Letter where the locale measures in inches,
// else A4, as desktop programs choose.
QPageSize FallbackPageSize();

// The size a media keyword names (self-describing, legacy or PPD names); an invalid size
// when the keyword names none. A size within a point of a standard one is that standard.
QPageSize PageSizeForMedia(const QString &keyword);

// The published paper size code of the size, 0 when it has none.
int PaperSizeCode(const QPageSize &size);

// The form name of the size: the usual short name ("Letter", "A4") where there is one.
QString FormNameFor(const QPageSize &size);

// The block for a queue: orientation, paper (its code, or width and length when it has none),
// form name and resolution always, as the page will come out (fallbacks included); copies,
// colour and duplex when the queue states them. Every filled field is declared.
QByteArray DevModeFromDefaults(const QString &queue, const QueueDefaults &defaults);

// The page a document takes: what the block declares, else what the queue states, else the
// fallbacks. The paper size code wins over width and length, so a code imposed on a block
// that also declares a custom size takes effect.
struct PageGeometry {
    QPageLayout Layout;
    int Dpi = kFallbackDpi;
    // The whole page in device pixels: no margins, as on a file.
    QSize Pixels() const { return Layout.fullRectPixels(Dpi).size(); }
};
PageGeometry GeometryFor(const QByteArray &block, const QueueDefaults &defaults);

}  // namespace kestrelon
