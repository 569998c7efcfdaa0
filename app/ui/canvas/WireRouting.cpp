/*
 * Assigns wires to lanes, turns each into a painter path, and derives from that path the shapes
 * for clicking, hovering and repainting, as well as its stroke. computeLayouts sorts wires around
 * a middle box and records a lane and fan index for each; routeWire then chooses a curve shape
 * from the wire's kind, that record and the frames it is given. flattenPath converts a path into a
 * polyline with running lengths, on which trimming, hit bands and neighbourhood regions are built.
 * No state is shared, so each result depends only on the arguments.
 */
#include "canvas/WireRouting.h"

#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

namespace tandrel::canvas {

namespace {

// All four fields are compared, unlike QRectF::isNull, which looks at the size alone: an empty
// rectangle at (5, 0) still counts as reported.
bool isZeroRect(const QRectF& r) {
  return r.x() == 0.0 && r.y() == 0.0 && r.width() == 0.0 && r.height() == 0.0;
}

bool isBypassKind(WireKind kind) {
  return kind == WireKind::sourceToVirtualOut || kind == WireKind::sourceToPhysicalOut;
}

bool isInnerKind(WireKind kind) {
  return kind == WireKind::vst3ToVST3 || kind == WireKind::vst3ToMixer ||
         kind == WireKind::mixerToVST3 || kind == WireKind::mixerToMixer;
}

// Label points of the bypass tracks step sideways by lane (0, +22, -22,
// +44, -44, ...) so that the delete buttons of neighbouring tracks, which
// lie only 7 points apart vertically, never sit on top of each other.
double bypassLabelShift(int lane) {
  if (lane == 0) return 0.0;
  // Integer division pairs the lanes: 1 and 2 both give 22, 3 and 4 both give 44. The parity below
  // then picks the side.
  const double step = 22.0 * ((lane + 1) / 2);
  return (lane % 2 == 1) ? step : -step;
}

template <typename Node>
const Node* findNode(const std::vector<Node>& nodes, const std::string& id) {
  for (const Node& node : nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// An id that is not in the list counts as disabled, so a wire to a missing node is inactive rather
// than an error.
template <typename Node>
bool enabledNode(const std::vector<Node>& nodes, const std::string& id) {
  const Node* node = findNode(nodes, id);
  return node != nullptr && node->enabled;
}

}  // namespace

std::optional<QRectF> effectiveMiddleBox(const QRectF& middleLaneRect,
                                         const std::map<std::string, QRectF>& cardRects) {
  if (!isZeroRect(middleLaneRect)) return middleLaneRect;
  if (cardRects.empty()) return std::nullopt;
  QRectF united = cardRects.begin()->second;
  for (const auto& [id, rect] : cardRects) united = united.united(rect);
  return united;
}

// The 2-point tolerance makes this order non-transitive: starts at 10, 11.5 and 13 are compared by
// end for each neighbouring pair, but by start for 10 against 13. std::sort has undefined
// behaviour with such a comparison, hence trackSort.
bool aboveTrackBefore(const PlacedWire& a, const PlacedWire& b) {
  if (std::abs(a.start.y() - b.start.y()) > 2.0) return a.start.y() > b.start.y();
  return a.end.y() > b.end.y();
}

bool belowTrackBefore(const PlacedWire& a, const PlacedWire& b) {
  if (std::abs(a.start.y() - b.start.y()) > 2.0) return a.start.y() < b.start.y();
  return a.end.y() < b.end.y();
}

WireLayouts computeLayouts(const std::vector<PlacedWire>& wires,
                           const std::optional<QRectF>& middleBox) {
  WireLayouts result;
  if (!middleBox) return result;
  const double boxMidY = middleBox->center().y();
  std::vector<PlacedWire> above;
  std::vector<PlacedWire> below;
  std::vector<const PlacedWire*> inner;
  int others = 0;
  for (const PlacedWire& wire : wires) {
    if (isBypassKind(wire.kind)) {
      // The comparison is strict, so a wire whose midpoint lies exactly on the box's centre line
      // goes above: from 100 to 300 with a centre at 200 counts as above.
      const double midY = (wire.start.y() + wire.end.y()) / 2.0;
      (midY > boxMidY ? below : above).push_back(wire);
    } else if (isInnerKind(wire.kind)) {
      inner.push_back(&wire);
    } else {
      // These wires are drawn as plain forward curves that read only the fan index, so the counter
      // runs over them alone, in input order, and their lane stays 0.
      result.byWire[wire.id] = WireLayoutInfo{true, 0, others++};
    }
  }
  // Sorting has to come before numbering, because the position in the sorted group becomes the
  // lane.
  trackSort(above, aboveTrackBefore);
  trackSort(below, belowTrackBefore);
  for (std::size_t i = 0; i < above.size(); ++i) {
    result.byWire[above[i].id] = WireLayoutInfo{true, static_cast<int>(i), static_cast<int>(i)};
  }
  for (std::size_t i = 0; i < below.size(); ++i) {
    result.byWire[below[i].id] = WireLayoutInfo{false, static_cast<int>(i), static_cast<int>(i)};
  }
  // Inner wires keep their input order as lanes. They are not part of aboveTrackCount, since they
  // run between cards and not over the box.
  for (std::size_t i = 0; i < inner.size(); ++i) {
    result.byWire[inner[i]->id] = WireLayoutInfo{true, static_cast<int>(i), static_cast<int>(i)};
  }
  result.aboveTrackCount = static_cast<int>(above.size());
  return result;
}

double fanOffset(const std::optional<WireLayoutInfo>& layout) {
  if (!layout) return -16.0;
  // The second modulo handles negative indices, for which % gives a negative remainder: -1 becomes
  // 4 and so +16. Indices 0 to 4 give -16, -8, 0, 8 and 16, and 5 starts again at -16.
  const int m = ((layout->fanIndex % 5) + 5) % 5;
  return (m - 2) * 8.0;
}

double basicLayoutTopMargin(int aboveTrackCount) {
  // The limit of 12 must match the lane cap in bypassTrack. Three tracks give lane 2 and a margin
  // of 34; with the box top at 34 the highest track then lies at 34 - 8 - 14 = 12. Zero tracks
  // clamp to lane 0 and give 20.
  const int highestLane = std::clamp(aboveTrackCount - 1, 0, 12);
  return 20.0 + 7.0 * highestLane;
}

namespace {

// This is the cubic Bézier evaluated at t = 0.5, so the label point lies on the curve itself.
QPointF curveMidpoint(const QPointF& s, const QPointF& c1, const QPointF& c2, const QPointF& e) {
  return 0.125 * s + 0.375 * c1 + 0.375 * c2 + 0.125 * e;
}

WireRoute forwardCurve(const QPointF& s, const QPointF& e, double fan) {
  // Half the horizontal distance, but at least 32: a gap of 40 gives 32, a gap of 200 gives 100.
  // As the fan shifts by at most 16, the control points still lie right of the start and left of
  // the end, so the wire leaves and arrives in the forward direction.
  const double k = std::max(std::abs(e.x() - s.x()) * 0.5, 32.0);
  const QPointF c1(s.x() + k + fan, s.y());
  const QPointF c2(e.x() - k + fan, e.y());
  WireRoute route;
  route.path.moveTo(s);
  route.path.cubicTo(c1, c2, e);
  route.labelPoint = curveMidpoint(s, c1, c2, e);
  return route;
}

WireRoute backwardCurve(const QPointF& s, const QPointF& e, double fan) {
  const double k = std::abs(s.x() - e.x()) * 0.45 + 48.0;
  // The reach is held between 65 and 140: a distance of 10 gives 52.5, raised to 65; 100 gives 93;
  // 300 gives 183, cut to 140.
  const double m = k >= 140.0 ? 140.0 : std::max(k, 65.0);
  const double sign = s.y() > e.y() ? -1.0 : 1.0;
  // Jacks at nearly the same height would squash the curve into a flat line folded over itself, so
  // below a gap of 110 the control points are pushed apart vertically. At equal heights with a fan
  // of -16, the first moves down by 91 and the second up by 91.
  const double v = std::abs(e.y() - s.y()) < 110.0 ? sign * (std::abs(fan) + 75.0) : 0.0;
  const QPointF c1(s.x() + m + fan, s.y() + v);
  const QPointF c2(e.x() - m + fan, e.y() - v);
  WireRoute route;
  route.path.moveTo(s);
  route.path.cubicTo(c1, c2, e);
  route.labelPoint = curveMidpoint(s, c1, c2, e);
  return route;
}

WireRoute bypassTrack(const QPointF& s, const QPointF& e, const QRectF& box, const WireLayoutInfo& layout) {
  // Lanes beyond 12 share the last track, which keeps the distance from the box bounded.
  const int l = std::min(layout.lane, 12);
  // Lane 2 above a box whose top is at 100 runs at 100 - 8 - 14 = 78. The floor of 6 keeps tracks
  // inside the canvas when there is little room above the box.
  const double t = layout.goAbove ? std::max(box.top() - 8.0 - 7.0 * l, 6.0) : box.bottom() + 12.0 + 7.0 * l;
  const double inset = 8.0 * l + 18.0;
  // The level stretch begins further out for higher lanes, so the vertical parts of neighbouring
  // tracks stay apart, but never closer than 14 to the start jack. With the box's left edge at
  // 200, a start at 100 and lane 2, it begins at max(114, 166) = 166.
  const double a = std::max(s.x() + 14.0, box.left() - inset);
  const double z = std::min(box.right() + inset, e.x() - 14.0);
  WireRoute route;
  route.path.moveTo(s);
  route.path.cubicTo(QPointF(0.55 * (s.x() + a), s.y()), QPointF(a - 4.0, t), QPointF(a + 12.0, t));
  route.path.lineTo(z - 12.0, t);
  route.path.cubicTo(QPointF(z + 4.0, t), QPointF(0.55 * (e.x() + z), e.y()), e);
  double labelX = (a + z) / 2.0 + bypassLabelShift(l);
  const double lo = a + 12.0;
  const double hi = z - 12.0;
  // std::clamp is undefined when the lower bound exceeds the upper, which happens when the level
  // stretch is very short; the label then keeps its unclamped position.
  if (lo <= hi) labelX = std::clamp(labelX, lo, hi);
  route.labelPoint = QPointF(labelX, t);
  return route;
}

WireRoute innerDetour(const QPointF& s, const QPointF& e, const QRectF& r1, const QRectF& r2, int lane) {
  const int l8 = std::min(lane, 8);
  const double o = 9.0 * l8 + 24.0;
  // The vertical legs stand clear of both the card and the jack, by 24 plus 9 per lane up to lane
  // 8, so parallel detours do not share a leg.
  const double x1 = std::max(r1.right(), s.x()) + o;
  const double x2 = std::min(e.x(), r2.left()) - o;
  const double wobble = ((lane % 3) - 1) * 3.5;
  double d;
  // If one card lies wholly above the other, the wire crosses midway between them, nudged by -3.5,
  // 0 or 3.5 according to the lane: edges at 100 and 160 with lane 2 give 133.5. Cards that touch
  // or overlap vertically are passed underneath instead, 8 further down per lane.
  if (r1.bottom() < r2.top()) {
    d = (r1.bottom() + r2.top()) / 2.0 + wobble;
  } else if (r2.bottom() < r1.top()) {
    d = (r2.bottom() + r1.top()) / 2.0 + wobble;
  } else {
    d = std::max(r1.bottom(), r2.bottom()) + 18.0 + 8.0 * l8;
  }
  WireRoute route;
  route.path.moveTo(s);
  // Both control points sit on the corner, which yields a rounded right angle: the curve leaves
  // horizontally and arrives vertically. The other corners use the same trick.
  route.path.cubicTo(QPointF(x1, s.y()), QPointF(x1, s.y()), QPointF(x1, (s.y() + d) / 2.0));
  route.path.cubicTo(QPointF(x1, d), QPointF(x1, d), QPointF(x1 - 10.0, d));
  route.path.lineTo(x2 + 10.0, d);
  route.path.cubicTo(QPointF(x2, d), QPointF(x2, d), QPointF(x2, (e.y() + d) / 2.0));
  route.path.cubicTo(QPointF(x2, e.y()), QPointF(x2, e.y()), e);
  route.labelPoint = QPointF((x1 + x2) / 2.0, d);
  return route;
}

}  // namespace

WireRoute routeWire(const RouteInput& in) {
  const double fan = fanOffset(in.layout);
  if (in.advancedLayout) {
    // The end must lie at least 20 to the right of the start for a forward curve; at 19 the wire
    // loops back.
    if (in.start.x() + 20.0 <= in.end.x()) return forwardCurve(in.start, in.end, fan);
    return backwardCurve(in.start, in.end, fan);
  }
  const WireLayoutInfo layout = in.layout.value_or(WireLayoutInfo{});
  // A track is needed only if the wire's horizontal span reaches the box. Otherwise, or without a
  // box, the wire falls through to the plain curve at the end.
  if (isBypassKind(in.kind) && in.middleBox && in.start.x() < in.middleBox->right() &&
      in.middleBox->left() < in.end.x()) {
    return bypassTrack(in.start, in.end, *in.middleBox, layout);
  }
  if (isInnerKind(in.kind) && in.sourceCard && in.destinationCard) {
    return innerDetour(in.start, in.end, *in.sourceCard, *in.destinationCard, layout.lane);
  }
  return forwardCurve(in.start, in.end, fan);
}

// This mirrors which fields routeWire reads in each case. If routeWire starts to use a field that
// is cleared here, inputs with different routes would compare equal, so both must change together.
RouteInput routeDependencies(const RouteInput& in) {
  RouteInput out = in;
  if (in.advancedLayout) {
    // Only the fan offset of the layout shapes an Advanced curve.
    out.kind = WireKind::sourceToVirtualOut;
    if (out.layout) out.layout = WireLayoutInfo{true, 0, out.layout->fanIndex};
    out.middleBox.reset();
    out.sourceCard.reset();
    out.destinationCard.reset();
    return out;
  }
  if (!isBypassKind(in.kind)) out.middleBox.reset();
  if (!isInnerKind(in.kind)) {
    out.sourceCard.reset();
    out.destinationCard.reset();
  }
  return out;
}

// Has the same shape as forwardCurve with a fan of 0.
QPainterPath pendingWirePath(const QPointF& s, const QPointF& e) {
  const double k = std::max(std::abs(e.x() - s.x()) * 0.5, 32.0);
  QPainterPath path;
  path.moveTo(s);
  path.cubicTo(QPointF(s.x() + k, s.y()), QPointF(e.x() - k, e.y()), e);
  return path;
}

namespace {

QPointF cubicPoint(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3, double t) {
  const double u = 1.0 - t;
  return u * u * u * p0 + 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t * p3;
}

}  // namespace

FlatPath flattenPath(const QPainterPath& path) {
  FlatPath flat;
  const int count = path.elementCount();
  if (count == 0) return flat;
  flat.points.reserve(std::size_t(count) * 8);
  auto add = [&flat](const QPointF& p) {
    // The length is computed before the push because points.back() must still be the previous
    // vertex.
    const double from = flat.lengths.empty() ? 0.0 : flat.lengths.back() + QLineF(flat.points.back(), p).length();
    flat.points.push_back(p);
    flat.lengths.push_back(from);
  };
  add(path.elementAt(0));
  for (int i = 1; i < count; ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isCurveTo() && i + 2 < count) {
      const QPointF p0 = flat.points.back();
      const QPointF p1 = path.elementAt(i);
      const QPointF p2 = path.elementAt(i + 1);
      const QPointF p3 = path.elementAt(i + 2);
      const double hull = QLineF(p0, p1).length() + QLineF(p1, p2).length() + QLineF(p2, p3).length();
      // The control polygon is never shorter than its curve, so it gives a cheap upper bound for
      // the length. A polygon of 100 yields 17 chords; beyond 384 the cap of 64 holds and the
      // chords grow longer.
      const int chords = std::clamp(static_cast<int>(std::ceil(hull / 6.0)), 2, 64);
      for (int k = 1; k <= chords; ++k) add(cubicPoint(p0, p1, p2, p3, double(k) / chords));
      // A cubic occupies three path elements; the loop's own increment consumes the first.
      i += 2;
    } else {
      // A later move element would also land here and be joined by a straight segment, which is
      // why the path must be a single subpath.
      add(e);
    }
  }
  return flat;
}

QPointF FlatPath::pointAtLength(double length) const {
  if (points.empty()) return {};
  // Written as a negation so that NaN also yields the first point.
  if (!(length > 0.0)) return points.front();
  if (length >= lengths.back()) return points.back();
  // Here length lies strictly between 0 and the total, so the index found is at least 1 and inside
  // the vector. With lengths 0, 6 and 12, a length of 9 finds index 2 and interpolates halfway.
  const std::size_t i = std::size_t(std::upper_bound(lengths.begin(), lengths.end(), length) - lengths.begin());
  const double span = lengths[i] - lengths[i - 1];
  const double f = span > 0.0 ? (length - lengths[i - 1]) / span : 0.0;
  return points[i - 1] + (points[i] - points[i - 1]) * f;
}

QPainterPath trimmedPath(const QPainterPath& path, double fromFraction, double toFraction) {
  if (path.isEmpty() || !(toFraction > fromFraction)) return QPainterPath();
  return trimmedPath(flattenPath(path), fromFraction, toFraction);
}

QPainterPath trimmedPath(const FlatPath& flat, double fromFraction, double toFraction) {
  QPainterPath out;
  if (flat.points.empty() || !(toFraction > fromFraction)) return out;
  const double length = flat.length();
  if (!(length > 0.0)) return out;
  const double from = fromFraction * length;
  const double to = toFraction * length;
  out.moveTo(flat.pointAtLength(from));
  for (std::size_t i = 0; i < flat.points.size(); ++i) {
    // The strict comparisons leave out vertices that coincide with the interpolated end points,
    // which are added separately. Fractions of 0.14 and 0.86 on a length of 100 keep the vertices
    // between 14 and 86.
    if (flat.lengths[i] > from && flat.lengths[i] < to) out.lineTo(flat.points[i]);
  }
  out.lineTo(flat.pointAtLength(to));
  return out;
}

QRegion pathNeighbourhood(const FlatPath& flat, double pad) {
  QRegion region;
  const std::size_t n = flat.points.size();
  if (n == 0) return region;
  // Runs of a few chords each: their bounds stay close to the path.
  constexpr std::size_t kRun = 3;
  for (std::size_t from = 0; from < n; from += kRun) {
    // Each run includes the first vertex of the next, so the chord joining them is covered: 8
    // points give runs 0-3, 3-6 and 6-7.
    const std::size_t to = std::min(from + kRun, n - 1);
    QRectF bounds(flat.points[from], QSizeF(0, 0));
    for (std::size_t i = from; i <= to; ++i) {
      bounds.setLeft(std::min(bounds.left(), flat.points[i].x()));
      bounds.setRight(std::max(bounds.right(), flat.points[i].x()));
      bounds.setTop(std::min(bounds.top(), flat.points[i].y()));
      bounds.setBottom(std::max(bounds.bottom(), flat.points[i].y()));
    }
    region += bounds.adjusted(-pad, -pad, pad, pad).toAlignedRect();
    // Without this, 7 points would add a third rectangle for the last vertex alone.
    if (to == n - 1) break;
  }
  return region;
}

QPainterPath wireHitBand(const QPainterPath& path) { return wireHitBand(flattenPath(path)); }

QPainterPath wireHitBand(const FlatPath& path) {
  QPainterPathStroker stroker;
  stroker.setWidth(13.0);
  // Round or square caps would lengthen the band by 6.5 at each end, towards the jacks.
  stroker.setCapStyle(Qt::FlatCap);
  stroker.setJoinStyle(Qt::MiterJoin);
  return stroker.createStroke(trimmedPath(path, 0.14, 0.86));
}

QPainterPath wireHoverShape(const QPainterPath& hitBand, const std::optional<QPointF>& deleteButtonCentre) {
  QPainterPath shape = hitBand;
  if (deleteButtonCentre) {
    const double r = kDeleteButtonDiameter / 2.0;
    QPainterPath button;
    button.addEllipse(*deleteButtonCentre, r, r);
    // A true union is used because merely adding the ellipse would leave a hole in the overlap
    // under the default odd-even fill rule.
    shape = shape.united(button);
  }
  return shape;
}

QRegion shapeRegion(const QPainterPath& shape) {
  QRegion region;
  // The winding rule keeps areas filled where a stroke's outline overlaps itself at tight bends.
  for (const QPolygonF& polygon : shape.toFillPolygons()) region += QRegion(polygon.toPolygon(), Qt::WindingFill);
  return region;
}

QRegion wireClickMask(const std::vector<QPainterPath>& hoverShapes, const std::vector<QPointF>& jackCentres) {
  std::vector<QRegion> regions;
  regions.reserve(hoverShapes.size());
  for (const QPainterPath& shape : hoverShapes) regions.push_back(shapeRegion(shape));
  return wireClickMask(regions, jackCentres);
}

QRegion jackHitRegion(const std::vector<QPointF>& jackCentres) {
  QRegion jacks;
  for (const QPointF& centre : jackCentres) {
    // The extra pixel covers centres at fractional positions: a centre at 50.5 spans 40.5 to 60.5,
    // and the 21-pixel box covers 40 to 60.
    const QRect circle(static_cast<int>(std::floor(centre.x() - kJackHitRadius)),
                       static_cast<int>(std::floor(centre.y() - kJackHitRadius)),
                       static_cast<int>(std::ceil(2 * kJackHitRadius)) + 1,
                       static_cast<int>(std::ceil(2 * kJackHitRadius)) + 1);
    jacks += QRegion(circle, QRegion::Ellipse);
  }
  return jacks;
}

QRegion wireClickMask(const std::vector<QRegion>& hoverRegions, const std::vector<QPointF>& jackCentres) {
  QRegion mask;
  // All wires are united before the jacks are cut out; otherwise one wire's shape could fill a
  // jack's hole again.
  for (const QRegion& region : hoverRegions) mask += region;
  // One subtraction of all the jacks: cheaper than one per jack.
  return mask - jackHitRegion(jackCentres);
}

bool isWireActive(const WireModel& wire, const VirtualDeviceModel& device) {
  if (!device.enabled) return false;
  const std::string& src = wire.srcNodeId;
  const std::string& dst = wire.dstNodeId;
  switch (wire.kind) {
    case WireKind::sourceToVirtualOut:
      // The virtual output is not looked up as a node; the device's flag takes its place.
      return enabledNode(device.sources, src) && device.virtualOutputEnabled;
    case WireKind::sourceToPhysicalOut:
      return enabledNode(device.sources, src) && enabledNode(device.monitors, dst);
    case WireKind::sourceToVST3:
      return enabledNode(device.sources, src) && enabledNode(device.vst3Nodes, dst);
    case WireKind::vst3ToVST3:
      return true;
    case WireKind::vst3ToVirtualOut:
      return device.virtualOutputEnabled;
    case WireKind::vst3ToPhysicalOut:
      return enabledNode(device.monitors, dst);
    case WireKind::sourceToMixer:
      return enabledNode(device.sources, src) && enabledNode(device.mixerNodes, dst);
    case WireKind::vst3ToMixer:
      return enabledNode(device.vst3Nodes, src) && enabledNode(device.mixerNodes, dst);
    case WireKind::mixerToVST3:
      return enabledNode(device.mixerNodes, src) && enabledNode(device.vst3Nodes, dst);
    case WireKind::mixerToMixer:
      return enabledNode(device.mixerNodes, src) && enabledNode(device.mixerNodes, dst);
    case WireKind::mixerToVirtualOut:
      return enabledNode(device.mixerNodes, src) && device.virtualOutputEnabled;
    case WireKind::mixerToPhysicalOut:
      return enabledNode(device.mixerNodes, src) && enabledNode(device.monitors, dst);
  }
  return false;
}

// The first matching state wins: selected, hovered, inactive, then the colour by kind. A selected
// wire therefore stays white even when inactive, and fields left unset keep the defaults of
// WireStroke.
WireStroke wireStroke(const WireModel& wire, const VirtualDeviceModel& device,
                      const std::optional<std::string>& selectedWireId,
                      const std::optional<std::string>& hoveredWireId, const WirePalette& palette) {
  WireStroke stroke;
  if (selectedWireId && *selectedWireId == wire.id) {
    stroke.color = QColor(Qt::white);
    stroke.width = 2.8;
    stroke.underlayWidth = 6.8;
    return stroke;
  }
  if (hoveredWireId && *hoveredWireId == wire.id) {
    stroke.color = palette.sourceAccent;
    stroke.width = 2.4;
    return stroke;
  }
  if (!isWireActive(wire, device)) {
    stroke.color = QColor::fromRgbF(0.4f, 0.4f, 0.4f);
    return stroke;
  }
  // Odd source channels get a fixed variant colour, even ones the palette's accent, so a pair such
  // as 0 and 1 can be told apart.
  const bool odd = (wire.srcChannel % 2) != 0;
  switch (wire.kind) {
    case WireKind::sourceToVirtualOut:
      stroke.color = odd ? QColor::fromRgbF(0.18f, 0.84f, 0.63f) : palette.virtualOutAccent;
      break;
    case WireKind::sourceToPhysicalOut:
      stroke.color = odd ? QColor::fromRgbF(0.52f, 0.74f, 1.0f) : palette.physicalOutAccent;
      break;
    case WireKind::sourceToVST3:
    case WireKind::vst3ToVST3:
    case WireKind::vst3ToVirtualOut:
    case WireKind::vst3ToPhysicalOut:
      stroke.color = odd ? QColor::fromRgbF(0.66f, 0.52f, 1.0f) : palette.vstAccent;
      break;
    // This covers the six kinds with a mixer at either end; a newly added kind would also get the
    // mixer colours unless it has its own case.
    default:
      stroke.color = odd ? QColor::fromRgbF(1.0f, 0.72f, 0.36f) : palette.mixerAccent;
      break;
  }
  return stroke;
}

}  // namespace tandrel::canvas
