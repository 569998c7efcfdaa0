#include "canvas/WireOverlay.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel::canvas {

WirePalette studioWirePalette() {
  return WirePalette{StudioTheme::canvasBg,   StudioTheme::sourceAccent,     StudioTheme::vstAccent,
                     StudioTheme::mixerAccent, StudioTheme::virtualOutAccent, StudioTheme::physicalOutAccent};
}

WireScene buildWireScene(const WireOverlayInputs& in, const WirePalette& palette) {
  WireScene scene;
  if (in.device) {
    const VirtualDeviceModel& device = *in.device;
    const std::optional<QRectF> box = effectiveMiddleBox(in.middleLaneRect, in.cardRects);
    std::vector<PlacedWire> placed;
    for (const WireModel& wire : device.wires) {
      if (const auto points = pointsForWire(wire, in.jackPositions)) {
        placed.push_back(PlacedWire{wire.id, wire.kind, points->first, points->second});
      }
    }
    scene.layouts = computeLayouts(placed, box);
    std::size_t next = 0;
    for (const WireModel& wire : device.wires) {
      if (next >= placed.size() || placed[next].id != wire.id) continue;
      const PlacedWire& p = placed[next++];
      RouteInput route{wire.kind, p.start, p.end, std::nullopt, device.isAdvancedMode, box, std::nullopt,
                       std::nullopt};
      if (const auto it = scene.layouts.byWire.find(wire.id); it != scene.layouts.byWire.end()) {
        route.layout = it->second;
      }
      if (const auto it = in.cardRects.find(wire.srcNodeId); it != in.cardRects.end()) route.sourceCard = it->second;
      if (const auto it = in.cardRects.find(wire.dstNodeId); it != in.cardRects.end()) {
        route.destinationCard = it->second;
      }
      const WireRoute r = routeWire(route);
      WireView view;
      view.id = wire.id;
      view.path = r.path;
      view.labelPoint = r.labelPoint;
      view.stroke = wireStroke(wire, device, in.selectedWireId, in.hoveredWireId, palette);
      view.showsDeleteButton = (in.selectedWireId && *in.selectedWireId == wire.id) ||
                               (in.hoveredWireId && *in.hoveredWireId == wire.id);
      view.hoverShape = wireHoverShape(wireHitBand(r.path),
                                       view.showsDeleteButton ? std::optional<QPointF>(r.labelPoint) : std::nullopt);
      scene.wires.push_back(std::move(view));
    }
  }
  if (in.dragStartPoint && in.dragCurrentPoint) {
    scene.pendingWire = pendingWirePath(*in.dragStartPoint, *in.dragCurrentPoint);
  }
  return scene;
}

void paintWireScene(QPainter& p, const WireScene& scene, const WirePalette& palette) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  for (const WireView& wire : scene.wires) {
    QColor under = palette.canvasBg;
    under.setAlphaF(0.92f);
    p.setPen(QPen(under, wire.stroke.underlayWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(wire.path);
    p.setPen(QPen(wire.stroke.color, wire.stroke.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(wire.path);
  }
  for (const WireView& wire : scene.wires) {
    if (!wire.showsDeleteButton) continue;
    const double r = kDeleteButtonDiameter / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0.78f, 0.22f, 0.22f));
    p.drawEllipse(wire.labelPoint, r, r);
    // The cross of the "xmark.circle.fill" symbol, in white.
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    const double c = 3.6;
    p.drawLine(wire.labelPoint + QPointF(-c, -c), wire.labelPoint + QPointF(c, c));
    p.drawLine(wire.labelPoint + QPointF(-c, c), wire.labelPoint + QPointF(c, -c));
    p.setBrush(Qt::NoBrush);
  }
  if (scene.pendingWire) {
    QPen pen(palette.sourceAccent, 2.5, Qt::CustomDashLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    // Dash lengths are in units of the pen width: 6 on, 4 off.
    pen.setDashPattern({6.0 / 2.5, 4.0 / 2.5});
    pen.setDashOffset(0);
    p.setPen(pen);
    p.drawPath(*scene.pendingWire);
  }
}

// Draws the cached picture of the wires; takes no mouse input.
class WirePaintLayer : public QWidget {
 public:
  WirePaintLayer(WireOverlay& overlay, QWidget* parent) : QWidget(parent), overlay_(overlay) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  void invalidate() {
    cache_ = QPixmap();
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (cache_.isNull() || cache_.size() != pixels) {
      cache_ = QPixmap(pixels);
      cache_.setDevicePixelRatio(dpr);
      cache_.fill(Qt::transparent);
      QPainter p(&cache_);
      paintWireScene(p, overlay_.scene(), studioWirePalette());
    }
    QPainter p(this);
    const QRect r = event->rect();
    p.drawPixmap(r, cache_, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
  }
  void resizeEvent(QResizeEvent*) override { cache_ = QPixmap(); }

 private:
  WireOverlay& overlay_;
  QPixmap cache_;
};

// Takes clicks and hovers inside the wires' hover shapes only (its mask).
class WireHitLayer : public QWidget {
 public:
  WireHitLayer(WireOverlay& overlay, QWidget* parent) : QWidget(parent), overlay_(overlay) {
    setMouseTracking(true);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  void updateMask() {
    std::vector<QPainterPath> shapes;
    for (const WireView& wire : overlay_.scene().wires) shapes.push_back(wire.hoverShape);
    std::vector<QPointF> jacks;
    for (auto it = overlay_.inputs().jackPositions.cbegin(); it != overlay_.inputs().jackPositions.cend(); ++it) {
      jacks.push_back(it.value());
    }
    QRegion mask = wireClickMask(shapes, jacks);
    // An empty mask would mean "no mask": keep one transparent pixel instead.
    if (mask.isEmpty()) mask = QRegion(-1, -1, 1, 1);
    setMask(mask);
  }

 protected:
  void paintEvent(QPaintEvent*) override {}
  void mouseMoveEvent(QMouseEvent* event) override { reportHover(overlay_.wireAt(event->position())); }
  void leaveEvent(QEvent*) override { reportHover(std::nullopt); }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) {
      event->ignore();
      return;
    }
    if (const auto id = overlay_.deleteButtonAt(event->position())) {
      emit overlay_.deleteWire(QString::fromStdString(*id));
    } else if (const auto wire = overlay_.wireAt(event->position())) {
      emit overlay_.selectWire(QString::fromStdString(*wire));
    } else {
      event->ignore();
    }
  }

 private:
  void reportHover(const std::optional<std::string>& id) {
    if (id == overlay_.reportedHover_) return;
    overlay_.reportedHover_ = id;
    emit overlay_.hoverWire(id ? std::optional<QString>(QString::fromStdString(*id)) : std::nullopt);
  }

  WireOverlay& overlay_;
};

WireOverlay::WireOverlay(QWidget* content) : QObject(content), palette_(studioWirePalette()) {
  paint_ = new WirePaintLayer(*this, content);
  hit_ = new WireHitLayer(*this, content);
  raiseAndFit();
  paint_->show();
  hit_->show();
}

WireOverlay::~WireOverlay() = default;

QWidget* WireOverlay::paintLayer() const { return paint_; }
QWidget* WireOverlay::hitLayer() const { return hit_; }

void WireOverlay::raiseAndFit() {
  if (!paint_ || !hit_ || !paint_->parentWidget()) return;
  const QRect area(QPoint(0, 0), paint_->parentWidget()->size());
  paint_->setGeometry(area);
  hit_->setGeometry(area);
  paint_->raise();
  hit_->raise();
}

void WireOverlay::setInputs(WireOverlayInputs inputs) {
  inputs_ = std::move(inputs);
  rebuild();
}

void WireOverlay::rebuild() {
  scene_ = buildWireScene(inputs_, palette_);
  if (reportedHover_ &&
      std::none_of(scene_.wires.begin(), scene_.wires.end(), [&](const WireView& w) { return w.id == *reportedHover_; })) {
    reportedHover_.reset();
  }
  if (paint_) static_cast<WirePaintLayer*>(paint_.data())->invalidate();
  if (hit_) static_cast<WireHitLayer*>(hit_.data())->updateMask();
}

std::optional<std::string> WireOverlay::wireAt(QPointF point) const {
  for (const QPointF& jack : inputs_.jackPositions) {
    if (QLineF(jack, point).length() <= kJackHitRadius) return std::nullopt;
  }
  for (auto it = scene_.wires.rbegin(); it != scene_.wires.rend(); ++it) {
    if (it->hoverShape.contains(point)) return it->id;
  }
  return std::nullopt;
}

std::optional<std::string> WireOverlay::deleteButtonAt(QPointF point) const {
  for (auto it = scene_.wires.rbegin(); it != scene_.wires.rend(); ++it) {
    if (it->showsDeleteButton && QLineF(it->labelPoint, point).length() <= kDeleteButtonDiameter / 2.0) return it->id;
  }
  return std::nullopt;
}

}  // namespace tandrel::canvas
