/*
 * Turns a device's nodes into card frames and a canvas size, working over one list in two passes:
 * cards with a stored y first, then the rest fitted around them. The list's order is the stacking
 * order, so both passes write their results by index. CardDrag stands apart from this and only
 * does the arithmetic of a moving card; it keeps no link to the geometry.
 */
#include "canvas/FreeFormLayout.h"

#include <algorithm>
#include <cmath>

#include "canvas/BasicLayout.h"

namespace tandrel::canvas {

namespace {

constexpr double kSourceColumnX = 24.0;
constexpr double kMiddleColumnX = 342.0;
constexpr double kOutputColumnX = 660.0;
constexpr double kUnsetY = 200.0;
constexpr double kCardGap = 20.0;
constexpr double kExtentMargin = 40.0;

// A card before its y is settled. The fallback carries the column's x and the default row, and
// each axis falls back on its own.
struct PendingCard {
  CardKind kind;
  std::string id;
  std::optional<double> storedX;
  std::optional<double> storedY;
  QPointF fallback;
  double width;
};

// Gives `none` only when no node has a value on this axis, so a stored 10 yields 10 even where
// `none` is 24.
template <typename Node, typename Axis>
double largestStored(const std::vector<Node>& nodes, Axis axis, double none) {
  std::optional<double> best;
  for (const Node& node : nodes) {
    if (const std::optional<double>& v = axis(node)) best = best ? std::max(*best, *v) : *v;
  }
  return best.value_or(none);
}

}  // namespace

double estimatedCardHeight(CardKind kind) {
  switch (kind) {
    case CardKind::source: return 200.0;
    case CardKind::plugin: return 200.0;
    case CardKind::mixer: return 240.0;
    case CardKind::virtualOutput: return 200.0;
    case CardKind::physicalOutput: return 190.0;
  }
  return 200.0;
}

FreeFormGeometry freeFormGeometry(const VirtualDeviceModel& device, const CardHeightFn& heightOf) {
  std::vector<PendingCard> pending;
  for (std::size_t i = 0; i < device.sources.size(); ++i) {
    const SourceModel& s = device.sources[i];
    pending.push_back({CardKind::source, s.id, s.canvasX, s.canvasY,
                       QPointF(kSourceColumnX, 20.0 + 240.0 * i), kSourceCardWidth});
  }
  for (std::size_t i = 0; i < device.vst3Nodes.size(); ++i) {
    const VST3NodeModel& n = device.vst3Nodes[i];
    pending.push_back({CardKind::plugin, n.id, n.canvasX, n.canvasY,
                       QPointF(kMiddleColumnX, 20.0 + 225.0 * i), kPluginCardWidth});
  }
  for (std::size_t i = 0; i < device.mixerNodes.size(); ++i) {
    const MixerNodeModel& m = device.mixerNodes[i];
    // Mixers continue the middle column below the plug-ins: with two plug-ins the first mixer
    // starts at 20 + 260 x 2 = 540, while the second plug-in starts at 245.
    pending.push_back({CardKind::mixer, m.id, m.canvasX, m.canvasY,
                       QPointF(kMiddleColumnX, 20.0 + 260.0 * (i + device.vst3Nodes.size())), kMixerCardWidth});
  }
  if (device.virtualOutputEnabled) {
    pending.push_back({CardKind::virtualOutput, std::string(), device.virtualOutputCanvasX,
                       device.virtualOutputCanvasY, QPointF(kOutputColumnX, 20.0), kVirtualOutputCardWidth});
  }
  for (std::size_t i = 0; i < device.monitors.size(); ++i) {
    const MonitorModel& m = device.monitors[i];
    pending.push_back({CardKind::physicalOutput, m.id, m.canvasX, m.canvasY,
                       QPointF(kOutputColumnX, 240.0 + 210.0 * i), kPhysicalOutputCardWidth});
  }

  FreeFormGeometry g;
  g.cards.resize(pending.size());
  std::vector<QRectF> placed;
  auto frameOf = [&](const PendingCard& c, double y) {
    // An empty height function is allowed and means the estimate for every card.
    const double height = heightOf ? heightOf(c.kind, c.id) : estimatedCardHeight(c.kind);
    return QRectF(c.storedX.value_or(c.fallback.x()), y, c.width, height);
  };
  // Cards with a stored y keep it; the others are placed afterwards, in
  // stacking order, around them.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!pending[i].storedY) continue;
    g.cards[i] = {pending[i].kind, pending[i].id, frameOf(pending[i], *pending[i].storedY)};
    placed.push_back(g.cards[i].frame);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].storedY) continue;
    QRectF frame = frameOf(pending[i], pending[i].fallback.y());
    const bool covers = std::any_of(placed.begin(), placed.end(),
                                    [&](const QRectF& other) { return other.intersects(frame); });
    if (covers) {
      // Looks at every placed card sharing part of the x range, not only those that were hit, so
      // one move clears them all. With a source stored at y 0 and 200 high, another whose default
      // row is 20 goes to 200 + 20 = 220.
      double lowest = 0.0;
      for (const QRectF& other : placed) {
        if (other.left() < frame.right() && frame.left() < other.right()) lowest = std::max(lowest, other.bottom());
      }
      frame.moveTop(lowest + kCardGap);
    }
    g.cards[i] = {pending[i].kind, pending[i].id, frame};
    // Later cards without a stored y have to avoid this one too.
    placed.push_back(frame);
  }

  const double x = std::max({largestStored(device.sources, [](const SourceModel& n) { return n.canvasX; }, kSourceColumnX),
                             largestStored(device.vst3Nodes, [](const VST3NodeModel& n) { return n.canvasX; }, kMiddleColumnX),
                             largestStored(device.mixerNodes, [](const MixerNodeModel& n) { return n.canvasX; }, kMiddleColumnX),
                             largestStored(device.monitors, [](const MonitorModel& n) { return n.canvasX; }, kOutputColumnX),
                             device.virtualOutputCanvasX.value_or(kOutputColumnX)});
  const double y = std::max({largestStored(device.sources, [](const SourceModel& n) { return n.canvasY; }, kUnsetY),
                             largestStored(device.vst3Nodes, [](const VST3NodeModel& n) { return n.canvasY; }, kUnsetY),
                             largestStored(device.mixerNodes, [](const MixerNodeModel& n) { return n.canvasY; }, kUnsetY),
                             largestStored(device.monitors, [](const MonitorModel& n) { return n.canvasY; }, kUnsetY),
                             device.virtualOutputCanvasY.value_or(kUnsetY)});
  // With nothing stored, x is 660 and y is 200, giving 1000 and 600, so the minimum of 1060 x 680
  // applies.
  double width = std::max(x + 340.0, 1060.0);
  double height = std::max(y + 400.0, 680.0);
  for (const PlacedCard& card : g.cards) {
    width = std::max(width, std::max(card.frame.right(), CardDrag::kEdge) + kExtentMargin);
    height = std::max(height, std::max(card.frame.bottom(), CardDrag::kEdge) + kExtentMargin);
  }
  g.canvasSize = QSizeF(width, height);
  return g;
}

std::vector<QPointF> dotGridCentres(const QSizeF& canvasSize) {
  std::vector<QPointF> dots;
  if (canvasSize.height() <= 16.0) return dots;
  // The bound is strict: a height of 40 gives the row at 16 but none at 40.
  for (double y = 16.0; y < canvasSize.height(); y += 24.0) {
    for (double x = 16.0; x < canvasSize.width(); x += 24.0) dots.emplace_back(x, y);
  }
  return dots;
}

void CardDrag::move(QPointF translation) {
  // The threshold counts only until the move has begun; after that the card can come back to
  // within 5 points of its start. A translation of (3, 4) is exactly 5 long and begins the move.
  if (!dragging_ && std::hypot(translation.x(), translation.y()) < kThreshold) return;
  dragging_ = true;
  // The translation is the total since the press, so it replaces the delta and is not added to it.
  delta_ = translation;
}

// Uses the translation of the release itself, not the last one given to move(). The stored
// position stays as it was, so placement() returns to the starting point once the delta is
// cleared.
std::optional<QPointF> CardDrag::release(QPointF translation) {
  if (!dragging_) return std::nullopt;
  const QPointF drop(std::max(position_.x() + translation.x(), kEdge),
                     std::max(position_.y() + translation.y(), kEdge));
  delta_ = QPointF();
  dragging_ = false;
  return drop;
}

QPointF CardDrag::placement() const {
  return QPointF(std::max(position_.x() + delta_.x(), kEdge), std::max(position_.y() + delta_.y(), kEdge));
}

}  // namespace tandrel::canvas
