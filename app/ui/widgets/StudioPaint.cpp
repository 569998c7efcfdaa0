/*
 * Builds the rounded outlines that the widgets fill and stroke, and paints a soft shadow by
 * stacking enlarged copies of a shape.
 */
#include "widgets/StudioPaint.h"

#include <QPainter>
#include <algorithm>

#include "widgets/StudioTheme.h"

namespace tandrel {

// Limits the radius to half the shorter side, so an oversized one gives a capsule. The sides of
// rect must not be negative, since std::clamp needs ordered limits.
QPainterPath roundedPath(const QRectF& rect, qreal radius) {
  QPainterPath path;
  const qreal r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
  path.addRoundedRect(rect, r, r);
  return path;
}

QPainterPath capsulePath(const QRectF& rect) { return roundedPath(rect, std::min(rect.width(), rect.height()) / 2); }

void drawSmallShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, qreal blur, QPointF offset) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const int steps = 3;
  // Goes from the largest copy to the smallest: blur 1.5 grows them by 1.5, 1 and 0.5 per side.
  // They overlap, so the shadow is densest in the middle.
  for (int i = steps; i >= 1; --i) {
    const qreal grow = blur * i / steps;
    const QRectF b = shape.boundingRect();
    QTransform t;
    const qreal sx = (b.width() + 2 * grow) / std::max<qreal>(b.width(), 1e-6);
    const qreal sy = (b.height() + 2 * grow) / std::max<qreal>(b.height(), 1e-6);
    // Applied to points in reverse order: centre to the origin, scale, then move to the offset
    // centre.
    t.translate(b.center().x() + offset.x(), b.center().y() + offset.y());
    t.scale(sx, sy);
    t.translate(-b.center().x(), -b.center().y());
    painter.setBrush(withAlpha(colour, 1.0 / (steps + 1)));
    painter.drawPath(t.map(shape));
  }
  painter.restore();
}

}  // namespace tandrel
