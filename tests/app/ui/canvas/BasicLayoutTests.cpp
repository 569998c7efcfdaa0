/*
 * Checks the texts that sum up a device's lanes and the rectangles computed for lanes, headers and
 * cards. Both are plain functions of a model or an input struct, so no widget is created. The
 * geometry is checked against sums written out term by term, which shows where each number comes
 * from.
 */
#include "canvas/BasicLayout.h"

#include <gtest/gtest.h>

namespace tandrel::canvas {
namespace {

SourceModel source(SourceKind kind) { return SourceModel({.kind = kind, .displayName = "x"}); }

TEST(BasicLayoutSubtitles, Sources) {
  VirtualDeviceModel d({.name = "D"});
  EXPECT_EQ(sourcesSubtitle(d), "None");
  struct Case {
    std::vector<SourceKind> kinds;
    std::string text;
  };
  using K = SourceKind;
  // Counts are plural from two on, except for hardware, and pass-thru sources are named without a
  // count. The last case mixes the kinds to show that the text has a fixed order, whatever the
  // order of the sources.
  const std::vector<Case> cases = {
      {{K::application}, "1 App"},
      {{K::application, K::application}, "2 Apps"},
      {{K::hardware, K::hardware, K::hardware}, "3 Hardware"},
      {{K::passThru, K::passThru}, "Pass-Thru"},
      {{K::passThru, K::application, K::hardware, K::application}, "1 Hardware, 2 Apps, Pass-Thru"},
  };
  for (const Case& c : cases) {
    // One device serves all cases, so the sources of the previous case must go first.
    d.sources.clear();
    for (K k : c.kinds) d.sources.push_back(source(k));
    EXPECT_EQ(sourcesSubtitle(d), c.text);
  }
}

TEST(BasicLayoutSubtitles, PluginsAndOutputs) {
  VirtualDeviceModel d({.name = "D", .virtualOutputEnabled = false});
  EXPECT_EQ(pluginsSubtitle(d), "Bypassed (Direct Route)");
  EXPECT_EQ(outputsSubtitle(d), "None");
  d.mixerNodes.push_back(MixerNodeModel());
  EXPECT_EQ(pluginsSubtitle(d), "1 Mixer");
  d.vst3Nodes.push_back(VST3NodeModel{.bundlePath = {}, .classUID = {}, .name = "a"});
  d.vst3Nodes.push_back(VST3NodeModel{.bundlePath = {}, .classUID = {}, .name = "b"});
  d.mixerNodes.push_back(MixerNodeModel());
  EXPECT_EQ(pluginsSubtitle(d), "2 Plugins, 2 Mixers");
  d.monitors.push_back(MonitorModel({.deviceUID = "u", .displayName = "M"}));
  d.monitors.push_back(MonitorModel({.deviceUID = "v", .displayName = "N"}));
  EXPECT_EQ(outputsSubtitle(d), "2 Hardware");
  d.virtualOutputEnabled = true;
  d.monitors.pop_back();
  EXPECT_EQ(outputsSubtitle(d), "Virtual (2ch) + 1 Hardware");
}

TEST(BasicLayoutGeometry, LanesAndCards) {
  BasicLayoutInput in;
  in.headerHeight = 30;
  in.items[0] = {{kSourceCardWidth, 200}, {kSourceCardWidth, 150}};
  in.items[1] = {{kPluginCardWidth, 180}, {kMixerCardWidth, 260}};
  in.items[2] = {{kVirtualOutputCardWidth, 220}};
  const BasicLayoutGeometry g = basicLayoutGeometry(in);
  // From the top: 11 of padding, the 30 high header, 4 below it, a gap of 12 before each card, and
  // 11 again, 430 in all. The middle lane uses gaps of 14 and comes to 524.
  EXPECT_EQ(g.lanes[0], QRectF(22, 20, 270, 11 + 30 + 4 + 12 + 200 + 12 + 150 + 11));
  EXPECT_EQ(g.lanes[1].x(), 22 + 270 + 78);
  EXPECT_EQ(g.lanes[1].width(), 270);
  EXPECT_EQ(g.lanes[1].height(), 11 + 30 + 4 + 14 + 180 + 14 + 260 + 11);
  EXPECT_EQ(g.lanes[2], QRectF(370 + 270 + 78, 20, 278, 11 + 30 + 4 + 12 + 220 + 11));
  EXPECT_EQ(g.headers[2], QRectF(729, 31, 248, 30));
  EXPECT_EQ(g.items[0][1], QRectF(33, 20 + 11 + 30 + 4 + 12 + 200 + 12, 248, 150));
  // x is the lane's 370 plus 11 of padding; y is 20 + 11 + 30 + 4 + 14 = 79.
  EXPECT_EQ(g.items[1][0], QRectF(381, 79, 246, 180));
  // Width: both margins; height: the tallest lane plus 64.
  EXPECT_EQ(g.contentSize, QSizeF(718 + 278 + 22, g.lanes[1].bottom() + 64));
  // The Outputs lane with only its placeholder is 270 wide.
  in.items[2] = {{kPlaceholderWidth, 60}};
  EXPECT_EQ(basicLayoutGeometry(in).lanes[2].width(), 270);
  // More tracks above the lanes move every lane down.
  in.topMargin = 41;
  // The lanes started at 20, so a margin of 41 shifts the card by 21, from 79 to 100.
  EXPECT_EQ(basicLayoutGeometry(in).items[1][0].y(), 79 + 21);
}

}  // namespace
}  // namespace tandrel::canvas
