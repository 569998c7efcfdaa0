#include "canvas/FreeFormLayout.h"

#include <gtest/gtest.h>

namespace tandrel::canvas {
namespace {

// Cards 150 high unless the test says otherwise.
double shortCards(CardKind, const std::string&) { return 150.0; }

const PlacedCard& card(const FreeFormGeometry& g, const std::string& id, CardKind kind) {
  for (const PlacedCard& c : g.cards) {
    if (c.id == id && c.kind == kind) return c;
  }
  throw std::runtime_error("no card " + id);
}

SourceModel src(std::string id) { return SourceModel({.id = std::move(id), .kind = SourceKind::passThru, .displayName = "S"}); }

TEST(FreeFormLayout, DefaultsAndMinimumSize) {
  VirtualDeviceModel d({.name = "D"});
  for (const char* id : {"a", "b", "c"}) d.sources.push_back(src(id));
  d.vst3Nodes.push_back(VST3NodeModel{.id = "p1", .bundlePath = {}, .classUID = {}, .name = "P"});
  d.vst3Nodes.push_back(VST3NodeModel{.id = "p2", .bundlePath = {}, .classUID = {}, .name = "P"});
  d.mixerNodes.push_back(MixerNodeModel({.id = "m1"}));
  d.mixerNodes.push_back(MixerNodeModel({.id = "m2"}));
  d.monitors.push_back(MonitorModel({.id = "o", .deviceUID = "u", .displayName = "O"}));
  const FreeFormGeometry g = freeFormGeometry(d, shortCards);
  // 1060 x 680 by the stored coordinates (none); the second mixer's card
  // reaches y 950, so the canvas grows to hold it.
  EXPECT_EQ(g.canvasSize, QSizeF(1060, 990));
  EXPECT_EQ(freeFormGeometry(VirtualDeviceModel({.name = "E"}), shortCards).canvasSize, QSizeF(1060, 680));
  EXPECT_EQ(card(g, "b", CardKind::source).frame, QRectF(24, 260, 248, 150));
  EXPECT_EQ(card(g, "p2", CardKind::plugin).frame.topLeft(), QPointF(342, 245));
  EXPECT_EQ(card(g, "m1", CardKind::mixer).frame.topLeft(), QPointF(342, 540));
  EXPECT_EQ(card(g, "m2", CardKind::mixer).frame.topLeft(), QPointF(342, 800));
  EXPECT_EQ(card(g, "", CardKind::virtualOutput).frame, QRectF(660, 20, 256, 150));
  EXPECT_EQ(card(g, "o", CardKind::physicalOutput).frame.topLeft(), QPointF(660, 240));
  // Stacking order: sources, plug-ins, mixers, virtual output, monitors.
  ASSERT_EQ(g.cards.size(), 9u);
  EXPECT_EQ(g.cards[5].kind, CardKind::mixer);
  EXPECT_EQ(g.cards[7].kind, CardKind::virtualOutput);
  // Removing the first of the unpositioned sources moves the others up.
  d.sources.erase(d.sources.begin());
  const FreeFormGeometry after = freeFormGeometry(d, shortCards);
  EXPECT_EQ(card(after, "b", CardKind::source).frame.y(), 20);
  EXPECT_EQ(card(after, "c", CardKind::source).frame.y(), 260);
}

TEST(FreeFormLayout, StoredCoordinatesAndCanvasSize) {
  VirtualDeviceModel d({.name = "D"});
  d.sources.push_back(src("a"));
  d.sources[0].canvasX = 900;
  d.sources[0].canvasY = 500;
  EXPECT_EQ(freeFormGeometry(d, shortCards).canvasSize, QSizeF(1240, 900));
  // Only x stored: x kept, the default y of the index.
  d.sources.push_back(src("b"));
  d.sources[1].canvasX = 100;
  EXPECT_EQ(card(freeFormGeometry(d, shortCards), "b", CardKind::source).frame.topLeft(), QPointF(100, 260));
  // A disabled virtual output's stored x still counts.
  VirtualDeviceModel e({.name = "E", .virtualOutputEnabled = false});
  e.virtualOutputCanvasX = 1200;
  const FreeFormGeometry g = freeFormGeometry(e, shortCards);
  EXPECT_EQ(g.canvasSize.width(), 1540);
  EXPECT_TRUE(g.cards.empty());
}

// The size counts each card's whole extent, not only its top-left corner:
// a tall card stored low must not hang off the bottom of the canvas.
TEST(FreeFormLayout, CanvasCoversEveryCardsExtent) {
  VirtualDeviceModel d({.name = "D"});
  d.mixerNodes.push_back(MixerNodeModel({.id = "m", .canvasX = 1000.0, .canvasY = 300.0}));
  const FreeFormGeometry g = freeFormGeometry(d, [](CardKind, const std::string&) { return 520.0; });
  // By corners alone: 1340 x 700; the card reaches 1248 x 820.
  EXPECT_EQ(g.canvasSize, QSizeF(1340, 860));
  d.mixerNodes[0].canvasX = 1200;
  EXPECT_EQ(freeFormGeometry(d, [](CardKind, const std::string&) { return 100.0; }).canvasSize.width(), 1540);
}

// A card without a stored position must not land on top of a positioned
// card (and its jacks): it goes below the lowest card of its column.
TEST(FreeFormLayout, UnpositionedCardGoesBelowItsColumn) {
  VirtualDeviceModel d({.name = "D"});
  d.vst3Nodes.push_back(VST3NodeModel{.id = "p1", .bundlePath = {}, .classUID = {}, .name = "P", .canvasX = 342.0, .canvasY = 20.0});
  d.vst3Nodes.push_back(VST3NodeModel{.id = "dup", .bundlePath = {}, .classUID = {}, .name = "P"});  // a duplicate: no position
  d.vst3Nodes.push_back(VST3NodeModel{.id = "p3", .bundlePath = {}, .classUID = {}, .name = "P", .canvasX = 350.0, .canvasY = 250.0});
  const auto heights = [](CardKind, const std::string& id) { return id == "p1" ? 300.0 : 200.0; };
  const FreeFormGeometry g = freeFormGeometry(d, heights);
  const QRectF dup = card(g, "dup", CardKind::plugin).frame;
  // Default (342, 245) would cover both; below the lowest (p3 ends at 450).
  EXPECT_EQ(dup.topLeft(), QPointF(342, 470));
  for (const PlacedCard& other : g.cards) {
    if (other.id != "dup") {
      EXPECT_FALSE(other.frame.intersects(dup)) << other.id;
    }
  }
  // Cards of other columns do not push it.
  VirtualDeviceModel e({.name = "E"});
  e.sources.push_back(src("far"));
  e.sources[0].canvasX = 700;
  e.sources[0].canvasY = 0;
  e.vst3Nodes.push_back(VST3NodeModel{.id = "free", .bundlePath = {}, .classUID = {}, .name = "P"});
  EXPECT_EQ(card(freeFormGeometry(e, heights), "free", CardKind::plugin).frame.topLeft(), QPointF(342, 20));
  // Two unpositioned mixers taller than their default spacing stack apart.
  VirtualDeviceModel f({.name = "F"});
  f.mixerNodes.push_back(MixerNodeModel({.id = "a"}));
  f.mixerNodes.push_back(MixerNodeModel({.id = "b"}));
  const FreeFormGeometry tall = freeFormGeometry(f, [](CardKind, const std::string&) { return 330.0; });
  EXPECT_EQ(card(tall, "b", CardKind::mixer).frame.y(), 20 + 330 + 20);
}

TEST(FreeFormLayout, DotGrid) {
  EXPECT_TRUE(dotGridCentres(QSizeF(100, 16)).empty());
  const auto dots = dotGridCentres(QSizeF(1060, 680));
  EXPECT_EQ(dots.front(), QPointF(16, 16));
  EXPECT_EQ(dots[1], QPointF(40, 16));
  EXPECT_EQ(dots.size(), 44u * 28u);  // x 16..1048, y 16..664
}

TEST(CardDragTest, ThresholdClampAndCommit) {
  CardDrag drag(QPointF(100, 100));
  drag.move(QPointF(3, 3.9));  // under 5 points: at rest
  EXPECT_FALSE(drag.isDragging());
  EXPECT_EQ(drag.placement(), QPointF(100, 100));
  EXPECT_FALSE(drag.release(QPointF(3, 3.9)));
  drag.move(QPointF(3, 4));  // 5 points
  EXPECT_TRUE(drag.isDragging());
  EXPECT_EQ(drag.placement(), QPointF(103, 104));
  drag.move(QPointF(-200, -150));  // past the edges: held 8 points in
  EXPECT_EQ(drag.placement(), QPointF(8, 8));
  drag.move(QPointF(1, 1));  // once moving, small translations follow too
  EXPECT_EQ(drag.placement(), QPointF(101, 101));
  EXPECT_EQ(drag.release(QPointF(-300, 50)), QPointF(8, 150));
  EXPECT_FALSE(drag.isDragging());
  EXPECT_EQ(drag.placement(), QPointF(100, 100));
}

}  // namespace
}  // namespace tandrel::canvas
