// Drawing helpers shared by the widgets.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace tandrel {

QPainterPath roundedPath(const QRectF& rect, qreal radius);
// A rounded rectangle whose radius is half its shorter side.
QPainterPath capsulePath(const QRectF& rect);
// A small soft shadow under a shape: the shape filled a few times, slightly
// grown and offset, in `colour` spread over `blur` pixels. For thumbs and
// caps a few pixels big; cards use the cached shadow image instead.
void drawSmallShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, qreal blur, QPointF offset);

}  // namespace tandrel
