// The symbols the views name ("xmark", "mic.fill", "speaker.wave.2", ...),
// drawn from icons embedded at build time and tinted in one colour. A symbol
// for which no icon fits is drawn by hand ("fx", "app.fill",
// "link.badge.plus").
//
// A symbol "at n points" fills a square box of n logical pixels.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace tandrel {

// Every symbol name the table knows.
QStringList studioSymbolNames();
// The embedded icon a symbol is drawn from, or "" for a drawn symbol or an
// unknown name.
QString studioSymbolIconFile(const QString& symbol);
// True when the symbol can be drawn.
bool hasStudioSymbol(const QString& symbol);

// Draws the symbol at `px` points, centred in `box`, in `colour`. An unknown
// name draws nothing.
void drawStudioSymbol(QPainter& painter, const QRectF& box, const QString& symbol, qreal px,
                      const QColor& colour, QFont::Weight weight = QFont::Normal);

// Draws the SVG icon at `file` (a resource path) at `px` points, centred in
// `box`, with every painted pixel in `colour`; its mask is rendered once per
// size and kept.
void drawTintedIcon(QPainter& painter, const QRectF& box, const QString& file, qreal px, const QColor& colour);

}  // namespace tandrel
