/*
 * Turns the wires of a device into a scene of paths, strokes and hit shapes, then draws that scene
 * and answers the mouse from it. New inputs go through setInputs to rebuild, which builds the next
 * scene, compares it with the last one and marks just the differing pixels for repainting. Routes
 * live in a geometry cache across rebuilds, and the painted picture lives in a pixmap across paint
 * events. The hit layer sends hovers and clicks out as signals of the overlay; the scene itself
 * changes only when inputs come back through setInputs.
 */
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

// Entries move from the last pass (entries_) to the current one (used_) as they are asked for. The
// comparison sees only what routeDependencies returns, while routeWire gets the full input, so
// anything routing reads must show up there or a stale path is returned. The reference holds until
// sweep() or until the same id is asked for with other dependencies.
const WireGeometryCache::Entry& WireGeometryCache::geometry(const std::string& wireId, const RouteInput& input) {
  const RouteInput dependencies = routeDependencies(input);
  if (const auto used = used_.find(wireId); used != used_.end() && used->second.dependencies == dependencies) {
    return used->second;
  }
  Entry entry;
  if (auto it = entries_.find(wireId); it != entries_.end() && it->second.dependencies == dependencies) {
    entry = std::move(it->second);
    entries_.erase(it);
  } else {
    ++computed_;
    entry.dependencies = dependencies;
    entry.route = routeWire(input);
    const FlatPath flat = flattenPath(entry.route.path);
    entry.hitBand = wireHitBand(flat);
    entry.hitRegion = shapeRegion(entry.hitBand);
    // Half the selected underlay's width, and a pixel for antialiasing.
    entry.paintRegion = pathNeighbourhood(flat, 6.8 / 2.0 + 1.0);
  }
  return used_[wireId] = std::move(entry);
}

// Ends a pass: what was used becomes the stock for the next one, and entries left over from wires
// that are gone are dropped. The clear leaves the moved-from map in a known, empty state.
void WireGeometryCache::sweep() {
  entries_ = std::move(used_);
  used_.clear();
}

namespace {

// The pixels a wire paints: along its path and, while it is shown, its
// delete button, with a pixel for antialiasing.
QRegion wirePaintRegion(const QRegion& path, std::optional<QPointF> deleteButton) {
  if (!deleteButton) return path;
  const double r = kDeleteButtonDiameter / 2.0 + 1.0;
  return path + QRectF(*deleteButton - QPointF(r, r), QSizeF(2 * r, 2 * r)).toAlignedRect();
}

QRect pendingWireBounds(const QPainterPath& path) { return path.controlPointRect().adjusted(-3, -3, 3, 3).toAlignedRect(); }

}  // namespace

// Works in two passes because computeLayouts needs the end points of all placed wires before any
// one of them can be routed. Views copy their geometry out of the cache, so the scene stays valid
// after the sweep.
WireScene buildWireScene(const WireOverlayInputs& in, const WirePalette& palette, WireGeometryCache& cache) {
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
      // Steps through placed in parallel with the device's wires. With wires A, B, C and no end
      // points for B, placed holds A, C: at B the next entry is C, so B is skipped and next stays
      // put until C comes.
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
      const WireGeometryCache::Entry& geometry = cache.geometry(wire.id, route);
      WireView view;
      view.id = wire.id;
      view.path = geometry.route.path;
      view.labelPoint = geometry.route.labelPoint;
      // The stroke is worked out on each build and kept out of the cache, since selection and
      // hover change it without changing the route.
      view.stroke = wireStroke(wire, device, in.selectedWireId, in.hoveredWireId, palette);
      view.showsDeleteButton = (in.selectedWireId && *in.selectedWireId == wire.id) ||
                               (in.hoveredWireId && *in.hoveredWireId == wire.id);
      const std::optional<QPointF> button =
          view.showsDeleteButton ? std::optional<QPointF>(view.labelPoint) : std::nullopt;
      // The cached band and region serve as they are while no delete button shows; only a wire
      // with its button pays for a combined shape.
      view.hoverShape = button ? wireHoverShape(geometry.hitBand, button) : geometry.hitBand;
      view.hoverRegion = button ? shapeRegion(view.hoverShape) : geometry.hitRegion;
      view.paintRegion = wirePaintRegion(geometry.paintRegion, button);
      scene.wires.push_back(std::move(view));
    }
  }
  // Runs without a device too, which empties the cache after two such builds at most. It has to
  // follow the loop, whose geometry references it would invalidate.
  cache.sweep();
  if (in.dragStartPoint && in.dragCurrentPoint) {
    scene.pendingWire = pendingWirePath(*in.dragStartPoint, *in.dragCurrentPoint);
  }
  return scene;
}

// Uses a throwaway cache, so every route is computed.
WireScene buildWireScene(const WireOverlayInputs& in, const WirePalette& palette) {
  WireGeometryCache cache;
  return buildWireScene(in, palette, cache);
}

QRegion changedPixels(const WireScene& before, const WireScene& after) {
  QRegion changed;
  const bool sameOrder =
      before.wires.size() == after.wires.size() &&
      std::equal(before.wires.begin(), before.wires.end(), after.wires.begin(),
                 [](const WireView& a, const WireView& b) { return a.id == b.id; });
  if (sameOrder) {
    for (std::size_t i = 0; i < after.wires.size(); ++i) {
      const WireView& a = before.wires[i];
      const WireView& b = after.wires[i];
      // Compares only what is painted. Hit shapes are left out because the mask is refreshed
      // separately.
      if (a.path == b.path && a.stroke.color == b.stroke.color && a.stroke.width == b.stroke.width &&
          a.stroke.underlayWidth == b.stroke.underlayWidth && a.showsDeleteButton == b.showsDeleteButton &&
          a.labelPoint == b.labelPoint) {
        continue;
      }
      // The old pixels have to be erased and the new ones drawn, so a moved wire adds both
      // regions.
      changed += a.paintRegion;
      changed += b.paintRegion;
    }
  } else {
    // Wires came, went or changed places in the stacking: everything any
    // of them painted.
    for (const WireView& w : before.wires) changed += w.paintRegion;
    for (const WireView& w : after.wires) changed += w.paintRegion;
  }
  if (before.pendingWire != after.pendingWire) {
    if (before.pendingWire) changed += pendingWireBounds(*before.pendingWire);
    if (after.pendingWire) changed += pendingWireBounds(*after.pendingWire);
  }
  return changed;
}

void paintWireScene(QPainter& p, const WireScene& scene, const WirePalette& palette, const QRegion& only) {
  // An empty region means no restriction, so a caller with nothing to repaint must not call this
  // with it.
  auto wanted = [&only](const QRegion& pixels) { return only.isEmpty() || only.intersects(pixels); };
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  for (const WireView& wire : scene.wires) {
    if (!wanted(wire.paintRegion)) continue;
    // The wider stroke in the canvas colour goes under each wire, so a later wire cuts a visible
    // gap into those it crosses.
    QColor under = palette.canvasBg;
    under.setAlphaF(0.92f);
    p.setPen(QPen(under, wire.stroke.underlayWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(wire.path);
    p.setPen(QPen(wire.stroke.color, wire.stroke.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(wire.path);
  }
  // A second pass, so that no wire runs over a delete button.
  for (const WireView& wire : scene.wires) {
    if (!wire.showsDeleteButton || !wanted(wire.paintRegion)) continue;
    const double r = kDeleteButtonDiameter / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0.78f, 0.22f, 0.22f));
    p.drawEllipse(wire.labelPoint, r, r);
    p.setBrush(Qt::NoBrush);
    // The white "xmark.circle.fill" on it: a white disc whose cut-out cross
    // shows the red beneath.
    drawStudioSymbol(p, QRectF(wire.labelPoint - QPointF(r, r), QSizeF(2 * r, 2 * r)),
                     QStringLiteral("xmark.circle.fill"), 14, Qt::white);
  }
  if (scene.pendingWire && wanted(QRegion(pendingWireBounds(*scene.pendingWire)))) {
    QPen pen(palette.sourceAccent, 2.5, Qt::CustomDashLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    // Dash lengths are in units of the pen width: 6 on, 4 off.
    pen.setDashPattern({6.0 / 2.5, 4.0 / 2.5});
    pen.setDashOffset(0);
    p.setPen(pen);
    p.drawPath(*scene.pendingWire);
  }
}

// Draws the cached picture of the wires; takes no mouse input. A change
// redraws (and repaints) only the pixels it touches.
class WirePaintLayer : public QWidget {
 public:
  WirePaintLayer(WireOverlay& overlay, QWidget* parent) : QWidget(parent), overlay_(overlay) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  // Drops the whole picture. Dirty pixels noted earlier need no clearing here, as the full redraw
  // resets them.
  void invalidate() {
    cache_ = QPixmap();
    update();
  }
  void invalidate(const QRegion& changed) {
    if (changed.isEmpty()) return;
    // Without a picture the next paint draws the full scene anyway, so the whole widget is updated
    // instead of a part.
    if (cache_.isNull()) {
      update();
      return;
    }
    dirty_ += changed;
    update(changed);
  }

 protected:
  // Brings the cached picture up to date, then copies the exposed rectangles from it. When
  // something beneath repaints and no wire changed, only the copy happens.
  void paintEvent(QPaintEvent* event) override {
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (cache_.isNull() || cache_.size() != pixels) {
      cache_ = QPixmap(pixels);
      cache_.setDevicePixelRatio(dpr);
      cache_.fill(Qt::transparent);
      QPainter p(&cache_);
      paintWireScene(p, overlay_.scene(), studioWirePalette());
      dirty_ = QRegion();
    } else if (!dirty_.isEmpty()) {
      QPainter p(&cache_);
      // A wire that reaches into the dirty region is drawn whole; the clip keeps it from being
      // blended a second time over pixels that are still good.
      p.setClipRegion(dirty_);
      // Source mode replaces pixels, which is what erases them; drawing transparent in the normal
      // mode would leave the old wires in place.
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(dirty_.boundingRect(), Qt::transparent);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      paintWireScene(p, overlay_.scene(), studioWirePalette(), dirty_);
      dirty_ = QRegion();
    }
    QPainter p(this);
    for (const QRect& r : event->region()) {
      // The source rectangle is in device pixels: at a ratio of 2, the widget rectangle at (10,
      // 20) sized 30 x 40 reads from (20, 40) sized 60 x 80.
      p.drawPixmap(r, cache_, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
    }
  }
  void resizeEvent(QResizeEvent*) override {
    cache_ = QPixmap();
    dirty_ = QRegion();
  }

 private:
  WireOverlay& overlay_;
  QPixmap cache_;
  QRegion dirty_;  // pixels of the cache that no longer show the scene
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
    std::vector<QRegion> regions;
    regions.reserve(overlay_.scene().wires.size());
    for (const WireView& wire : overlay_.scene().wires) regions.push_back(wire.hoverRegion);
    std::vector<QPointF> jacks;
    for (auto it = overlay_.inputs().jackPositions.cbegin(); it != overlay_.inputs().jackPositions.cend(); ++it) {
      jacks.push_back(it.value());
    }
    QRegion mask = wireClickMask(regions, jacks);
    // An empty mask would mean "no mask": keep one transparent pixel instead.
    if (mask.isEmpty()) mask = QRegion(-1, -1, 1, 1);
    // Compared first, so a rebuild that leaves the shapes alone doesn't set the mask again.
    if (mask != this->mask()) setMask(mask);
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
    // Tested before the wire, because the hover shape takes in the button and a click there would
    // otherwise select.
    if (const auto id = overlay_.deleteButtonAt(event->position())) {
      emit overlay_.deleteWire(QString::fromStdString(*id));
    } else if (const auto wire = overlay_.wireAt(event->position())) {
      emit overlay_.selectWire(QString::fromStdString(*wire));
    } else {
      // An ignored press goes on to the parent widget.
      event->ignore();
    }
  }

 private:
  void reportHover(const std::optional<std::string>& id) {
    if (id == overlay_.reportedHover_) return;
    // Stored before the signal goes out, since a slot may call setInputs and rebuild may reset
    // this value; storing it afterwards would undo that.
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

// Does nothing once a layer is gone: content owns both and may delete them first.
void WireOverlay::raiseAndFit() {
  if (!paint_ || !hit_ || !paint_->parentWidget()) return;
  QWidget* content = paint_->parentWidget();
  const QRect area(QPoint(0, 0), content->size());
  if (paint_->geometry() != area) paint_->setGeometry(area);
  if (hit_->geometry() != area) hit_->setGeometry(area);
  // Restacking repaints the whole layer: only when a child came above.
  const QObjectList& children = content->children();
  QWidget* top = nullptr;
  QWidget* second = nullptr;
  // Children are listed bottom to top, so the walk runs backwards to find the two topmost widgets,
  // passing over non-widgets and separate windows.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    auto* w = qobject_cast<QWidget*>(*it);
    if (!w || w->isWindow()) continue;
    if (!top) {
      top = w;
    } else {
      second = w;
      break;
    }
  }
  if (top == hit_.data() && second == paint_.data()) return;
  // The order matters: the hit layer is raised last and ends on top, as the check above expects.
  paint_->raise();
  hit_->raise();
}

void WireOverlay::setInputs(WireOverlayInputs inputs) {
  // The built_ test lets the first call through even when its inputs equal the default ones.
  if (built_ && inputs == inputs_) return;
  inputs_ = std::move(inputs);
  rebuild();
}

void WireOverlay::rebuild() {
  WireScene before = std::move(scene_);
  scene_ = buildWireScene(inputs_, palette_, cache_);
  // Forgets a reported wire that no longer exists; otherwise, if its id came back under the
  // pointer, reportHover would take it for already reported.
  if (reportedHover_ &&
      std::none_of(scene_.wires.begin(), scene_.wires.end(), [&](const WireView& w) { return w.id == *reportedHover_; })) {
    reportedHover_.reset();
  }
  if (paint_) {
    auto* layer = static_cast<WirePaintLayer*>(paint_.data());
    if (built_) {
      layer->invalidate(changedPixels(before, scene_));
    } else {
      layer->invalidate();
    }
  }
  built_ = true;
  // Stays set while hit testing is paused, so that resuming knows the mask has to catch up,
  // however many rebuilds happened meanwhile.
  maskStale_ = true;
  if (hit_ && !hitTestingPaused_) {
    static_cast<WireHitLayer*>(hit_.data())->updateMask();
    maskStale_ = false;
  }
}

void WireOverlay::setHitTestingPaused(bool paused) {
  hitTestingPaused_ = paused;
  if (!paused && maskStale_ && hit_) {
    static_cast<WireHitLayer*>(hit_.data())->updateMask();
    maskStale_ = false;
  }
}

std::optional<std::string> WireOverlay::wireAt(QPointF point) const {
  // Jacks win over wires: within kJackHitRadius of one, the edge included, no wire is reported
  // even if its band covers the point.
  for (const QPointF& jack : inputs_.jackPositions) {
    if (QLineF(jack, point).length() <= kJackHitRadius) return std::nullopt;
  }
  // Later wires are painted on top, so the search runs from the end.
  for (auto it = scene_.wires.rbegin(); it != scene_.wires.rend(); ++it) {
    if (it->hoverShape.contains(point)) return it->id;
  }
  return std::nullopt;
}

// Measures from the label point, where the button is drawn, and unlike wireAt doesn't give way to
// jacks.
std::optional<std::string> WireOverlay::deleteButtonAt(QPointF point) const {
  for (auto it = scene_.wires.rbegin(); it != scene_.wires.rend(); ++it) {
    if (it->showsDeleteButton && QLineF(it->labelPoint, point).length() <= kDeleteButtonDiameter / 2.0) return it->id;
  }
  return std::nullopt;
}

}  // namespace tandrel::canvas
