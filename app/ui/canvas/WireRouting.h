// Geometry of the wires drawn over the routing canvas: which routing track
// each wire takes, the path of a wire between its two jack centres, its hit
// band, its label point, and the colour and width it is stroked with.
// Everything here is in canvas coordinates (origin at the top-left corner of
// the scrolled content, y downwards) and free of widgets, so tests drive it
// directly.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QRegion>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/DeviceRecords.h"

namespace tandrel::canvas {

// Routing record of one wire.
struct WireLayoutInfo {
  bool goAbove = true;  // route above the middle box
  int lane = 0;         // track index within its group; 0 is nearest the box
  int fanIndex = 0;     // spreads the control points of parallel curves

  bool operator==(const WireLayoutInfo&) const = default;
};

// A wire whose two jacks both have a reported position.
struct PlacedWire {
  std::string id;
  WireKind kind;
  QPointF start;
  QPointF end;
};

struct WireLayouts {
  std::unordered_map<std::string, WireLayoutInfo> byWire;
  // Number of wires routed on the tracks above the middle box; the Basic
  // layout makes room above its lanes for that many tracks.
  int aboveTrackCount = 0;
};

// The box wires are routed around: the middle lane's frame when the lane
// reported one (anything but the exact zero rectangle), else the union of
// all plug-in and mixer card frames, else none.
std::optional<QRectF> effectiveMiddleBox(const QRectF& middleLaneRect,
                                         const std::map<std::string, QRectF>& cardRects);

// Track assignment of all placed wires of a device, in document order.
// Without a middle box no wire gets an entry.
WireLayouts computeLayouts(const std::vector<PlacedWire>& wires,
                           const std::optional<QRectF>& middleBox);

// Sorts stably with a comparison that need not be a strict weak order: a
// group of fewer than 64 elements by insertion (each element moves left past
// its predecessor for as long as it comes before it), a longer one by
// insertion-sorted runs of 32 merged pairwise, always taking the left element
// unless the right one comes before it. Terminates and stays in bounds for
// any comparison.
template <typename T, typename Before>
void trackSort(std::vector<T>& items, Before before) {
  const std::size_t n = items.size();
  auto insertionSort = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from + 1; i < to; ++i) {
      for (std::size_t j = i; j > from && before(items[j], items[j - 1]); --j) {
        std::swap(items[j], items[j - 1]);
      }
    }
  };
  if (n < 64) {
    insertionSort(0, n);
    return;
  }
  constexpr std::size_t kRun = 32;
  for (std::size_t from = 0; from < n; from += kRun) insertionSort(from, std::min(from + kRun, n));
  std::vector<T> scratch;
  scratch.reserve(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t left = 0; left + width < n; left += 2 * width) {
      const std::size_t mid = left + width;
      const std::size_t right = std::min(left + 2 * width, n);
      scratch.clear();
      std::size_t i = left, j = mid;
      while (i < mid && j < right) {
        if (before(items[j], items[i])) {
          scratch.push_back(std::move(items[j++]));
        } else {
          scratch.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) scratch.push_back(std::move(items[i++]));
      while (j < right) scratch.push_back(std::move(items[j++]));
      std::move(scratch.begin(), scratch.end(), items.begin() + static_cast<std::ptrdiff_t>(left));
    }
  }
}

// The two orders of the bypass groups: above the box the lowest start comes
// first, below it the highest; starts within 2 points are ordered by end.
bool aboveTrackBefore(const PlacedWire& a, const PlacedWire& b);
bool belowTrackBefore(const PlacedWire& a, const PlacedWire& b);

// ((fanIndex mod 5) - 2) * 8; a wire without a layout entry gets -16.
double fanOffset(const std::optional<WireLayoutInfo>& layout);

// Top margin of the Basic layout's lanes: 20 points, plus 7 for every track
// above the first, so that the highest track stays 12 points from the top
// and no two tracks meet at the upper clamp.
double basicLayoutTopMargin(int aboveTrackCount);

struct WireRoute {
  QPainterPath path;
  QPointF labelPoint;
};

struct RouteInput {
  WireKind kind;
  QPointF start;
  QPointF end;
  std::optional<WireLayoutInfo> layout;  // none: no entry
  bool advancedLayout = false;
  std::optional<QRectF> middleBox;
  std::optional<QRectF> sourceCard;  // frame of the card at the wire's start
  std::optional<QRectF> destinationCard;

  bool operator==(const RouteInput&) const = default;
};

WireRoute routeWire(const RouteInput& input);

// The input with what its route does not depend on left out (the middle box
// of a wire that does not pass it, the card frames of a wire that does not
// detour between them, all but the fan in the Advanced layout), so that two
// inputs giving the same route compare equal.
RouteInput routeDependencies(const RouteInput& input);

// The dashed wire from a dragged jack to the pointer.
QPainterPath pendingWirePath(const QPointF& start, const QPointF& current);

// A path of one subpath (lines and cubic curves) flattened into a polyline,
// with the length along it at every vertex. Each curve becomes chords short
// enough (at most about 6 points of its control polygon) that the length
// and the points along it are within a small fraction of a point of the
// curve's, at a small fixed cost per curve.
struct FlatPath {
  std::vector<QPointF> points;
  std::vector<double> lengths;  // from the start to each point; lengths[0] is 0

  double length() const { return lengths.empty() ? 0.0 : lengths.back(); }
  // The point at a length along the polyline, clamped to its ends.
  QPointF pointAtLength(double length) const;
};
FlatPath flattenPath(const QPainterPath& path);

// The part of a path between two fractions of its length, as a polyline.
QPainterPath trimmedPath(const QPainterPath& path, double fromFraction, double toFraction);
QPainterPath trimmedPath(const FlatPath& path, double fromFraction, double toFraction);

// The pixels within `pad` of a flattened path: a row of small rectangles
// along it, much tighter than its bounding rectangle.
QRegion pathNeighbourhood(const FlatPath& path, double pad);

// Click shape of a wire: the middle 14 %..86 % of its path stroked 13 wide
// with flat caps and mitre joins.
QPainterPath wireHitBand(const QPainterPath& path);
QPainterPath wireHitBand(const FlatPath& path);

// Hover shape of a wire: its hit band and, while the wire shows it, its
// delete button, so that moving from the band onto the button keeps the
// wire hovered.
QPainterPath wireHoverShape(const QPainterPath& hitBand, const std::optional<QPointF>& deleteButtonCentre);

// The pixels a filled shape covers.
QRegion shapeRegion(const QPainterPath& shape);

// Where the overlay takes clicks: the wires' hover shapes with the jacks'
// hit circles cut out, so a jack under a wire can always be pressed.
QRegion wireClickMask(const std::vector<QPainterPath>& hoverShapes, const std::vector<QPointF>& jackCentres);
// The jacks' hit circles.
QRegion jackHitRegion(const std::vector<QPointF>& jackCentres);
// The same from the regions of the hover shapes.
QRegion wireClickMask(const std::vector<QRegion>& hoverRegions, const std::vector<QPointF>& jackCentres);

// The theme colours wires are drawn with.
struct WirePalette {
  QColor canvasBg;
  QColor sourceAccent;
  QColor vstAccent;
  QColor mixerAccent;
  QColor virtualOutAccent;
  QColor physicalOutAccent;
};

struct WireStroke {
  QColor color;
  double width = 1.85;
  double underlayWidth = 5.4;
};

// Whether a wire carries signal: the device is enabled and the nodes the
// kind names exist and are enabled (see the table of kinds in the .cpp).
bool isWireActive(const WireModel& wire, const VirtualDeviceModel& device);

WireStroke wireStroke(const WireModel& wire, const VirtualDeviceModel& device,
                      const std::optional<std::string>& selectedWireId,
                      const std::optional<std::string>& hoveredWireId, const WirePalette& palette);

// Diameter of a wire's delete button.
inline constexpr double kDeleteButtonDiameter = 18.0;
// Radius of a jack's hit circle (the circle inscribed in its 20-point box).
inline constexpr double kJackHitRadius = 10.0;

}  // namespace tandrel::canvas
