#include "canvas/WireRouting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace tandrel::canvas {
namespace {

PlacedWire bypass(std::string id, double startY, double endY, WireKind kind = WireKind::sourceToVirtualOut) {
  return PlacedWire{std::move(id), kind, QPointF(270, startY), QPointF(740, endY)};
}

const QRectF kBox(370, 20, 270, 300);  // middle lane, mid y 170

TEST(WireLayouts, NoMiddleBoxGivesNoEntriesAndTheDefaultFan) {
  const auto layouts = computeLayouts({bypass("a", 50, 60)}, std::nullopt);
  EXPECT_TRUE(layouts.byWire.empty());
  EXPECT_EQ(fanOffset(std::nullopt), -16.0);
  EXPECT_FALSE(effectiveMiddleBox(QRectF(), {}).has_value());
}

TEST(WireLayouts, MiddleBoxIsTheLaneElseTheUnionOfCardFrames) {
  const std::map<std::string, QRectF> cards = {{"p", QRectF(342, 20, 246, 200)}, {"m", QRectF(342, 400, 248, 250)}};
  EXPECT_EQ(*effectiveMiddleBox(QRectF(), cards), QRectF(342, 20, 248, 630));
  EXPECT_EQ(*effectiveMiddleBox(kBox, cards), kBox);
  // Only the exact zero rectangle counts as "no lane".
  EXPECT_EQ(*effectiveMiddleBox(QRectF(0, 0, 0, 1), {}), QRectF(0, 0, 0, 1));
}

TEST(WireLayouts, GroupsLanesAndFans) {
  std::vector<PlacedWire> wires = {
      bypass("above-high", 40, 40),                                                  // mid 40: above
      PlacedWire{"s2v", WireKind::sourceToVST3, QPointF(270, 50), QPointF(380, 60)},  // other: fan 0
      bypass("below", 300, 280, WireKind::sourceToPhysicalOut),                       // mid 290: below
      bypass("above-low", 120, 100),                                                  // mid 110: above
      PlacedWire{"inner1", WireKind::vst3ToMixer, QPointF(600, 50), QPointF(380, 300)},
      bypass("at-mid", 170, 170),                                                     // mid == box mid: above
      PlacedWire{"m2v", WireKind::mixerToVirtualOut, QPointF(600, 300), QPointF(740, 40)},  // other: fan 1
      PlacedWire{"inner2", WireKind::mixerToMixer, QPointF(600, 300), QPointF(380, 500)},
  };
  const auto l = computeLayouts(wires, kBox);
  ASSERT_EQ(l.byWire.size(), wires.size());
  // Above: lowest start first.
  EXPECT_EQ(l.byWire.at("at-mid"), (WireLayoutInfo{true, 0, 0}));
  EXPECT_EQ(l.byWire.at("above-low"), (WireLayoutInfo{true, 1, 1}));
  EXPECT_EQ(l.byWire.at("above-high"), (WireLayoutInfo{true, 2, 2}));
  EXPECT_EQ(l.byWire.at("below"), (WireLayoutInfo{false, 0, 0}));
  EXPECT_EQ(l.byWire.at("inner1"), (WireLayoutInfo{true, 0, 0}));
  EXPECT_EQ(l.byWire.at("inner2"), (WireLayoutInfo{true, 1, 1}));
  EXPECT_EQ(l.byWire.at("s2v"), (WireLayoutInfo{true, 0, 0}));
  EXPECT_EQ(l.byWire.at("m2v"), (WireLayoutInfo{true, 0, 1}));
  EXPECT_EQ(l.aboveTrackCount, 3);
  const std::vector<double> fans = {-16, -8, 0, 8, 16, -16};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fanOffset(WireLayoutInfo{true, 0, i}), fans[i]) << i;
}

TEST(WireLayouts, StartsWithinTwoPointsAreOrderedByEnd) {
  const auto above = computeLayouts({bypass("a", 100, 40), bypass("b", 101.5, 90)}, kBox);
  EXPECT_EQ(above.byWire.at("b").lane, 0);  // lower end first
  EXPECT_EQ(above.byWire.at("a").lane, 1);
  const auto below = computeLayouts({bypass("c", 300, 400), bypass("d", 301, 350)}, kBox);
  EXPECT_EQ(below.byWire.at("d").lane, 0);  // higher end first
  EXPECT_EQ(below.byWire.at("c").lane, 1);
}

// The order of the tracks is not a strict weak order (starts 1.5 points
// apart chain across any distance); the sort must stay a permutation, keep
// equal elements in order and agree with insertion for short groups.
TEST(WireLayouts, TrackSortIsSafeWithTheIntransitiveOrder) {
  std::mt19937 rng(7);
  for (int n : {5, 63, 64, 200, 1000}) {
    std::vector<PlacedWire> wires;
    std::uniform_int_distribution<int> steps(0, 3);
    double y = 0;
    for (int i = 0; i < n; ++i) {
      y += steps(rng) * 0.75;  // many starts within 2 points of each other
      wires.push_back(bypass(std::to_string(i), y, steps(rng) * 10.0));
    }
    std::shuffle(wires.begin(), wires.end(), rng);
    auto sorted = wires;
    trackSort(sorted, aboveTrackBefore);
    std::multiset<std::string> before, after;
    for (const auto& w : wires) before.insert(w.id);
    for (const auto& w : sorted) after.insert(w.id);
    EXPECT_EQ(before, after) << n;
    // Neighbours never stand in the wrong order.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (n < 64) {
        EXPECT_FALSE(aboveTrackBefore(sorted[i], sorted[i - 1])) << n << " at " << i;
      }
    }
  }
  // Stable: identical keys keep their document order.
  std::vector<PlacedWire> same;
  for (int i = 0; i < 100; ++i) same.push_back(bypass(std::to_string(i), 50, 50));
  trackSort(same, aboveTrackBefore);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(same[i].id, std::to_string(i));
}

TEST(WireRoute, BypassTrackAboveTheMiddleLane) {
  const auto r = routeWire({WireKind::sourceToVirtualOut, QPointF(270, 100), QPointF(740, 60),
                            WireLayoutInfo{true, 0, 0}, false, kBox, std::nullopt, std::nullopt});
  // T = 20 - 8 = 12, A = 370 - 18 = 352, Z = 640 + 18 = 658.
  EXPECT_EQ(r.labelPoint, QPointF(505, 12));
  EXPECT_EQ(r.path.pointAtPercent(0), QPointF(270, 100));
  EXPECT_EQ(r.path.pointAtPercent(1), QPointF(740, 60));
  EXPECT_TRUE(r.path.elementCount() >= 8);
  EXPECT_EQ(QPointF(r.path.elementAt(3)), QPointF(364, 12));  // end of the entry curve
  EXPECT_EQ(QPointF(r.path.elementAt(4)), QPointF(646, 12));  // end of the straight track
  // Below the box: T = maxY + 12 + 7 L; the 13th and later stay on track 12.
  const auto below = routeWire({WireKind::sourceToPhysicalOut, QPointF(100, 300), QPointF(740, 310),
                                WireLayoutInfo{false, 20, 20}, false, kBox, std::nullopt, std::nullopt});
  EXPECT_EQ(below.labelPoint.y(), 320 + 12 + 84);
  EXPECT_EQ(QPointF(below.path.elementAt(3)).x(), 370 - 114 + 12);
}

// A lane top of 20 leaves room for two tracks only: every further track
// above the middle lane would lie on y 6. The lanes move down by 7 points
// per track, so each track keeps its own height, and the label points (and
// so the delete buttons) step sideways per lane.
TEST(WireRoute, TracksAboveTheLaneNeverCoincide) {
  const int tracks = 13;
  const double top = basicLayoutTopMargin(tracks);
  const QRectF box(370, top, 270, 300);
  std::set<double> heights;
  std::vector<QPointF> labels;
  for (int lane = 0; lane < tracks; ++lane) {
    const auto r = routeWire({WireKind::sourceToVirtualOut, QPointF(270, top + 40), QPointF(740, top + 30),
                              WireLayoutInfo{true, lane, lane}, false, box, std::nullopt, std::nullopt});
    heights.insert(r.labelPoint.y());
    for (const QPointF& other : labels) {
      EXPECT_GE(QLineF(other, r.labelPoint).length(), kDeleteButtonDiameter) << "lane " << lane;
    }
    labels.push_back(r.labelPoint);
  }
  EXPECT_EQ(heights.size(), static_cast<std::size_t>(tracks));
  EXPECT_EQ(*heights.begin(), 12.0);
  EXPECT_EQ(basicLayoutTopMargin(0), 20.0);
  EXPECT_EQ(basicLayoutTopMargin(1), 20.0);
  EXPECT_EQ(basicLayoutTopMargin(40), basicLayoutTopMargin(13));
}

TEST(WireRoute, InnerDetourBetweenCards) {
  const QRectF r1(381, 100, 246, 200), r2(381, 340, 248, 250);
  const auto r = routeWire({WireKind::vst3ToMixer, QPointF(620, 250), QPointF(388, 400), WireLayoutInfo{true, 1, 1},
                            false, kBox, r1, r2});
  // O = 33, X1 = 627 + 33, X2 = 381 - 33, D = (300 + 340) / 2 + 0.
  EXPECT_EQ(r.labelPoint, QPointF((660 + 348) / 2.0, 320));
  // Overlapping cards: below both, 18 + 8 L8 further.
  const auto o = routeWire({WireKind::mixerToVST3, QPointF(620, 250), QPointF(388, 260), WireLayoutInfo{true, 9, 9},
                            false, kBox, r1, QRectF(381, 200, 246, 200)});
  EXPECT_EQ(o.labelPoint.y(), 400 + 18 + 64);
  // Missing card frames: the forward curve.
  const auto f = routeWire({WireKind::vst3ToVST3, QPointF(100, 0), QPointF(300, 0), WireLayoutInfo{true, 0, 2},
                            false, kBox, std::nullopt, r2});
  EXPECT_EQ(QPointF(f.path.elementAt(1)), QPointF(200, 0));
}

TEST(WireRoute, AdvancedCurves) {
  // Forward: k = max(0.5 dx, 32), fan added to both control points.
  const auto fwd = routeWire({WireKind::sourceToVST3, QPointF(0, 0), QPointF(40, 100), WireLayoutInfo{true, 0, 4},
                              true, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(QPointF(fwd.path.elementAt(1)), QPointF(0 + 32 + 16, 0));
  EXPECT_EQ(QPointF(fwd.path.elementAt(2)), QPointF(40 - 32 + 16, 100));
  // Backward, short: M = 65, V = +(16 + 75) while |dy| < 110.
  const auto shortBack = routeWire({WireKind::vst3ToVST3, QPointF(100, 0), QPointF(90, 50), std::nullopt, true,
                                    std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(QPointF(shortBack.path.elementAt(1)), QPointF(100 + 65 - 16, 91));
  EXPECT_EQ(QPointF(shortBack.path.elementAt(2)), QPointF(90 - 65 - 16, 50 - 91));
  // Backward, long: M = 140, no bulge beyond 110 points.
  const auto longBack = routeWire({WireKind::vst3ToVST3, QPointF(900, 300), QPointF(100, 0),
                                   WireLayoutInfo{true, 0, 2}, true, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(QPointF(longBack.path.elementAt(1)), QPointF(1040, 300));
  EXPECT_EQ(longBack.labelPoint, 0.125 * QPointF(900, 300) + 0.375 * QPointF(1040, 300) +
                                     0.375 * QPointF(-40, 0) + 0.125 * QPointF(100, 0));
}

TEST(WireHit, BandCoversTheMiddleOfTheWireOnly) {
  QPainterPath line;
  line.moveTo(0, 0);
  line.lineTo(100, 0);
  const QPainterPath band = wireHitBand(line);
  EXPECT_TRUE(band.contains(QPointF(50, 6)));
  EXPECT_FALSE(band.contains(QPointF(50, 7)));
  EXPECT_TRUE(band.contains(QPointF(15, 0)));
  EXPECT_FALSE(band.contains(QPointF(13, 0)));
  EXPECT_FALSE(band.contains(QPointF(87, 0)));
}

// Moving from a wire onto its delete button must keep the wire hovered, or
// the button vanishes under the pointer.
TEST(WireHit, HoverShapeIncludesTheShownDeleteButton) {
  QPainterPath line;
  line.moveTo(0, 0);
  line.lineTo(200, 0);
  const QPainterPath band = wireHitBand(line);
  const QPointF buttonEdge(100, 8.5);  // on the button, outside the 13-point band
  EXPECT_FALSE(band.contains(buttonEdge));
  EXPECT_TRUE(wireHoverShape(band, QPointF(100, 0)).contains(buttonEdge));
  EXPECT_FALSE(wireHoverShape(band, std::nullopt).contains(buttonEdge));
}

// A jack under a wire's hit band stays pressable: the overlay's click mask
// leaves out every jack's hit circle.
TEST(WireHit, ClickMaskLeavesJacksReachable) {
  QPainterPath line;
  line.moveTo(0, 100);
  line.lineTo(400, 100);
  const QRegion mask = wireClickMask({wireHitBand(line)}, {QPointF(200, 102)});
  EXPECT_FALSE(mask.contains(QPoint(200, 102)));
  EXPECT_FALSE(mask.contains(QPoint(200, 96)));
  EXPECT_TRUE(mask.contains(QPoint(120, 100)));
  EXPECT_FALSE(mask.contains(QPoint(120, 110)));
}

TEST(PendingWire, CurveFromJackToPointer) {
  const QPainterPath p = pendingWirePath(QPointF(10, 10), QPointF(30, 50));
  EXPECT_EQ(QPointF(p.elementAt(1)), QPointF(42, 10));
  EXPECT_EQ(QPointF(p.elementAt(2)), QPointF(-2, 50));
}

// Colours and widths of all twelve kinds, active, inactive, selected and
// hovered.
TEST(WireStroke, ColoursByKindAndState) {
  const WirePalette palette{QColor(1, 1, 1), QColor(10, 10, 10), QColor(20, 20, 20),
                            QColor(30, 30, 30), QColor(40, 40, 40), QColor(50, 50, 50)};
  VirtualDeviceModel device({.name = "D"});
  device.sources.push_back(SourceModel({.id = "s", .kind = SourceKind::passThru, .displayName = "S"}));
  device.vst3Nodes.push_back(VST3NodeModel{.id = "p", .bundlePath = {}, .classUID = {}, .name = "P"});
  device.mixerNodes.push_back(MixerNodeModel({.id = "m"}));
  device.mixerNodes.push_back(MixerNodeModel({.id = "m2"}));
  device.monitors.push_back(MonitorModel({.id = "o", .deviceUID = "u", .displayName = "O"}));
  struct Case {
    WireKind kind;
    std::string src, dst;
    QColor even, odd;
  };
  const QColor vo(40, 40, 40), po(50, 50, 50), vst(20, 20, 20), mix(30, 30, 30);
  const QColor voOdd = QColor::fromRgbF(0.18f, 0.84f, 0.63f), poOdd = QColor::fromRgbF(0.52f, 0.74f, 1.0f);
  const QColor vstOdd = QColor::fromRgbF(0.66f, 0.52f, 1.0f), mixOdd = QColor::fromRgbF(1.0f, 0.72f, 0.36f);
  const std::vector<Case> cases = {
      {WireKind::sourceToVirtualOut, "s", "", vo, voOdd},   {WireKind::sourceToPhysicalOut, "s", "o", po, poOdd},
      {WireKind::sourceToVST3, "s", "p", vst, vstOdd},      {WireKind::vst3ToVST3, "p", "p", vst, vstOdd},
      {WireKind::vst3ToVirtualOut, "p", "", vst, vstOdd},   {WireKind::vst3ToPhysicalOut, "p", "o", vst, vstOdd},
      {WireKind::sourceToMixer, "s", "m", mix, mixOdd},     {WireKind::vst3ToMixer, "p", "m", mix, mixOdd},
      {WireKind::mixerToVST3, "m", "p", mix, mixOdd},       {WireKind::mixerToMixer, "m", "m2", mix, mixOdd},
      {WireKind::mixerToVirtualOut, "m", "", mix, mixOdd},  {WireKind::mixerToPhysicalOut, "m", "o", mix, mixOdd},
  };
  const QColor grey = QColor::fromRgbF(0.4f, 0.4f, 0.4f);
  for (const Case& c : cases) {
    WireModel w{.id = "w", .kind = c.kind, .srcNodeId = c.src, .srcChannel = 0, .dstNodeId = c.dst, .dstChannel = 0};
    SCOPED_TRACE(rawValue(c.kind));
    EXPECT_EQ(wireStroke(w, device, std::nullopt, std::nullopt, palette).color, c.even);
    EXPECT_EQ(wireStroke(w, device, std::nullopt, std::nullopt, palette).width, 1.85);
    w.srcChannel = 3;
    EXPECT_EQ(wireStroke(w, device, std::nullopt, std::nullopt, palette).color, c.odd);
    // Selected and hovered win over everything, even a disabled device.
    VirtualDeviceModel off = device;
    off.enabled = false;
    EXPECT_EQ(wireStroke(w, off, std::nullopt, std::nullopt, palette).color, grey);
    const WireStroke selected = wireStroke(w, off, "w", "w", palette);
    EXPECT_EQ(selected.color, QColor(Qt::white));
    EXPECT_EQ(selected.width, 2.8);
    EXPECT_EQ(selected.underlayWidth, 6.8);
    const WireStroke hovered = wireStroke(w, off, "x", "w", palette);
    EXPECT_EQ(hovered.color, QColor(10, 10, 10));
    EXPECT_EQ(hovered.width, 2.4);
    EXPECT_EQ(hovered.underlayWidth, 5.4);
  }
}

TEST(WireStroke, ActiveTestByKind) {
  VirtualDeviceModel device({.name = "D"});
  device.sources.push_back(SourceModel({.id = "s", .kind = SourceKind::passThru, .displayName = "S"}));
  device.vst3Nodes.push_back(VST3NodeModel{.id = "p", .bundlePath = {}, .classUID = {}, .name = "P", .enabled = false});
  device.mixerNodes.push_back(MixerNodeModel({.id = "m"}));
  device.monitors.push_back(MonitorModel({.id = "o", .deviceUID = "u", .displayName = "O", .enabled = false}));
  auto wire = [](WireKind k, std::string s, std::string d) {
    return WireModel{.id = "w", .kind = k, .srcNodeId = std::move(s), .srcChannel = 0, .dstNodeId = std::move(d),
                     .dstChannel = 0};
  };
  // Plug-in to plug-in ignores the nodes; to an output it ignores the plug-in.
  EXPECT_TRUE(isWireActive(wire(WireKind::vst3ToVST3, "p", "p"), device));
  EXPECT_TRUE(isWireActive(wire(WireKind::vst3ToVirtualOut, "p", ""), device));
  EXPECT_FALSE(isWireActive(wire(WireKind::vst3ToPhysicalOut, "p", "o"), device));  // monitor disabled
  EXPECT_FALSE(isWireActive(wire(WireKind::vst3ToMixer, "p", "m"), device));        // plug-in disabled
  EXPECT_FALSE(isWireActive(wire(WireKind::mixerToVST3, "m", "p"), device));
  EXPECT_TRUE(isWireActive(wire(WireKind::sourceToMixer, "s", "m"), device));
  EXPECT_FALSE(isWireActive(wire(WireKind::sourceToMixer, "s", "gone"), device));
  device.virtualOutputEnabled = false;
  EXPECT_FALSE(isWireActive(wire(WireKind::sourceToVirtualOut, "s", ""), device));
  EXPECT_FALSE(isWireActive(wire(WireKind::mixerToVirtualOut, "m", ""), device));
}

}  // namespace
}  // namespace tandrel::canvas
