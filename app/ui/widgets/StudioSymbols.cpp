/*
 * Turns a symbol name into a painted shape in one colour. drawStudioSymbol() looks the name up in
 * a fixed table; a row with an icon goes through drawIcon() to drawTintedIcon(), and a row without
 * one goes to drawDrawnSymbol(), which paints it with text, a path or lines. iconMask() renders an
 * SVG once for each file and pixel size and keeps the white result for the rest of the run, and
 * each draw tints its own copy. A new table row with a null icon needs its own branch in
 * drawDrawnSymbol(), or it counts as known and paints nothing.
 */
#include "widgets/StudioSymbols.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <cmath>

#include "widgets/StudioFonts.h"

namespace tandrel {
namespace {

struct SymbolEntry {
  const char* symbol;
  const char* icon;  // file name without ".svg"; nullptr for a drawn symbol
};

// One row per symbol the interface names.
constexpr SymbolEntry kSymbols[] = {
    {"xmark", "x-lg"},
    {"xmark.circle.fill", "x-circle-fill"},
    {"power", "power"},
    {"mic.fill", "mic-fill"},
    {"app.fill", nullptr},
    {"arrow.down.circle.fill", "arrow-down-circle-fill"},
    {"arrow.triangle.2.circlepath", "arrow-repeat"},
    {"speaker.wave.2", "volume-up"},
    {"speaker.wave.2.fill", "volume-up-fill"},
    {"speaker.slash", "volume-mute"},
    {"speaker.slash.fill", "volume-mute-fill"},
    {"slider.horizontal.3", "sliders"},
    {"slider.vertical.3", "sliders2-vertical"},
    {"macwindow", "window"},
    {"plus", "plus-lg"},
    {"exclamationmark.triangle.fill", "exclamation-triangle-fill"},
    {"line.3.horizontal", "list"},
    {"link", "link-45deg"},
    {"link.badge.plus", nullptr},
    {"gearshape.fill", "gear-fill"},
    {"square.grid.2x2", "grid"},
    {"rectangle.split.3x1", "layout-three-columns"},
    {"fx", nullptr},
    {"trash", "trash"},
    {"waveform.path.ecg", "activity"},
    {"menubar.rectangle", "window-dash"},
    {"key.fill", "key-fill"},
};

// Scans the table in order, so the first of two rows with the same name would win. The pointer
// leads into the constant table and stays valid; null means the name is unknown.
const SymbolEntry* findSymbol(const QString& symbol) {
  for (const SymbolEntry& entry : kSymbols) {
    if (symbol == QLatin1String(entry.symbol)) return &entry;
  }
  return nullptr;
}

// The icon file rendered white into a square image of `side` device
// pixels. Tinting keeps only the alpha of this mask.
const QImage& iconMask(const QString& file, int side) {
  static QHash<QString, QImage> cache;
  // The size is part of the key because a mask is rendered for an exact pixel size: at 32 pixels
  // the key is the path followed by "@32".
  const QString key = file + QLatin1Char('@') + QString::number(side);
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(file);
  // A file that cannot be loaded leaves the image transparent, and that is cached too: the icon
  // draws as nothing and is not parsed again.
  if (renderer.isValid()) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, side, side));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), Qt::white);
  }
  // The reference points into the hash, and a later insert may move its entries, so copy the image
  // before asking for another.
  return *cache.insert(key, image);
}

// One of this table's embedded icons, by its name without ".svg".
void drawIcon(QPainter& painter, const QRectF& box, const QString& icon, qreal px, const QColor& colour) {
  drawTintedIcon(painter, box, QStringLiteral(":/studio-symbols/") + icon + QStringLiteral(".svg"), px, colour);
}

void drawDrawnSymbol(QPainter& painter, const QRectF& box, const QString& symbol, qreal px, const QColor& colour,
                     QFont::Weight weight) {
  const QRectF square(box.center().x() - px / 2, box.center().y() - px / 2, px, px);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (symbol == QLatin1String("fx")) {
    QFont font = studioFont(px, weight < QFont::Bold ? QFont::Bold : weight);
    font.setItalic(true);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("fx"));
  } else if (symbol == QLatin1String("app.fill")) {
    QPainterPath path;
    // At px 20 the inset is 1.6 a side, which leaves a 16.8 square with corners of radius about 4.
    const QRectF r = square.adjusted(px * 0.08, px * 0.08, -px * 0.08, -px * 0.08);
    path.addRoundedRect(r, r.width() * 0.24, r.width() * 0.24);
    painter.fillPath(path, colour);
  } else if (symbol == QLatin1String("link.badge.plus")) {
    // The link icon with a small plus at its upper right corner.
    const QRectF linkBox = square.adjusted(0, px * 0.12, -px * 0.12, 0);
    drawIcon(painter, linkBox, QStringLiteral("link-45deg"), px * 0.88, colour);
    QPen pen(colour, std::max(1.0, px * 0.11));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QPointF c(square.right() - px * 0.16, square.top() + px * 0.16);
    const qreal arm = px * 0.15;
    painter.drawLine(QPointF(c.x() - arm, c.y()), QPointF(c.x() + arm, c.y()));
    painter.drawLine(QPointF(c.x(), c.y() - arm), QPointF(c.x(), c.y() + arm));
  }
  painter.restore();
}

}  // namespace

void drawTintedIcon(QPainter& painter, const QRectF& box, const QString& file, qreal px, const QColor& colour) {
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Rounding up keeps the mask at least as fine as the target: 10.5 points at a ratio of 1.5 is
  // 15.75, so the mask is 16 pixels and is scaled down slightly when drawn.
  const int side = std::max(1, int(std::ceil(px * dpr)));
  // Painting on this copy detaches it from the cached mask, which stays white for other colours.
  QImage tinted = iconMask(file, side);
  {
    QPainter p(&tinted);
    // SourceIn multiplies the mask's alpha by the colour's, so soft edges survive and a
    // translucent colour gives a translucent icon.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), colour);
  }
  const QRectF target(box.center().x() - px / 2, box.center().y() - px / 2, px, px);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, tinted);
  painter.restore();
}

QStringList studioSymbolNames() {
  QStringList names;
  for (const SymbolEntry& entry : kSymbols) names << QLatin1String(entry.symbol);
  return names;
}

QString studioSymbolIconFile(const QString& symbol) {
  const SymbolEntry* entry = findSymbol(symbol);
  return entry && entry->icon ? QLatin1String(entry->icon) + QStringLiteral(".svg") : QString();
}

bool hasStudioSymbol(const QString& symbol) { return findSymbol(symbol) != nullptr; }

void drawStudioSymbol(QPainter& painter, const QRectF& box, const QString& symbol, qreal px, const QColor& colour,
                      QFont::Weight weight) {
  const SymbolEntry* entry = findSymbol(symbol);
  if (!entry || px <= 0) return;
  if (entry->icon) {
    drawIcon(painter, box, QLatin1String(entry->icon), px, colour);
  } else {
    // The weight matters on this path alone, and there just for "fx"; icons have a fixed stroke.
    drawDrawnSymbol(painter, box, symbol, px, colour, weight);
  }
}

}  // namespace tandrel
