/*
 * Turns a device's routing into the three lane subtitles, and turns card sizes into rectangles for
 * the Basic layout. The subtitle functions count parts of the model, leave out what is zero and
 * join the rest. basicLayoutGeometry walks the lanes left to right with a running x, and the items
 * of each lane top to bottom with a running y. Nothing is kept between calls, so equal input gives
 * equal output.
 */
#include "canvas/BasicLayout.h"

#include <algorithm>

namespace tandrel::canvas {

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string counted(std::size_t count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

constexpr double kOuterSide = 22.0;
constexpr double kOuterBottom = 64.0;
constexpr double kLaneGap = 78.0;
constexpr double kLaneInset = 11.0;
constexpr double kHeaderExtra = 4.0;
constexpr std::array<double, 3> kItemSpacing = {12.0, 14.0, 12.0};

}  // namespace

std::string sourcesSubtitle(const VirtualDeviceModel& device) {
  if (device.sources.empty()) return "None";
  std::size_t hardware = 0, apps = 0, passThru = 0;
  for (const SourceModel& source : device.sources) {
    switch (source.kind) {
      case SourceKind::hardware: ++hardware; break;
      case SourceKind::application: ++apps; break;
      case SourceKind::passThru: ++passThru; break;
    }
  }
  // Zero counts are dropped: two hardware sources, one app and three pass-throughs read "2
  // Hardware, 1 App, Pass-Thru", the last without its number.
  std::vector<std::string> parts;
  if (hardware > 0) parts.push_back(std::to_string(hardware) + " Hardware");
  if (apps > 0) parts.push_back(counted(apps, "App", "Apps"));
  if (passThru > 0) parts.emplace_back("Pass-Thru");
  return joined(parts, ", ");
}

std::string pluginsSubtitle(const VirtualDeviceModel& device) {
  // Returned early, because joining an empty list would leave the subtitle blank.
  if (device.vst3Nodes.empty() && device.mixerNodes.empty()) return "Bypassed (Direct Route)";
  std::vector<std::string> parts;
  if (!device.vst3Nodes.empty()) parts.push_back(counted(device.vst3Nodes.size(), "Plugin", "Plugins"));
  if (!device.mixerNodes.empty()) parts.push_back(counted(device.mixerNodes.size(), "Mixer", "Mixers"));
  return joined(parts, ", ");
}

std::string outputsSubtitle(const VirtualDeviceModel& device) {
  std::vector<std::string> parts;
  if (device.virtualOutputEnabled) parts.push_back("Virtual (" + std::to_string(device.outputChannels) + "ch)");
  if (!device.monitors.empty()) parts.push_back(std::to_string(device.monitors.size()) + " Hardware");
  if (parts.empty()) return "None";
  return joined(parts, " + ");
}

BasicLayoutGeometry basicLayoutGeometry(const BasicLayoutInput& input) {
  BasicLayoutGeometry g;
  double x = kOuterSide;
  double bottom = input.topMargin;
  for (std::size_t lane = 0; lane < 3; ++lane) {
    double contentWidth = kLaneHeaderWidth;
    // The lane is as wide as its widest item but never narrower than the header, which keeps its
    // own fixed width.
    for (const LaneItem& item : input.items[lane]) contentWidth = std::max(contentWidth, item.width);
    const double left = x + kLaneInset;
    double y = input.topMargin + kLaneInset;
    g.headers[lane] = QRectF(left, y, kLaneHeaderWidth, input.headerHeight);
    y += input.headerHeight + kHeaderExtra;
    for (const LaneItem& item : input.items[lane]) {
      y += kItemSpacing[lane];
      g.items[lane].push_back(QRectF(left, y, item.width, item.height));
      y += item.height;
    }
    const double laneWidth = contentWidth + 2 * kLaneInset;
    g.lanes[lane] = QRectF(x, input.topMargin, laneWidth, y + kLaneInset - input.topMargin);
    bottom = std::max(bottom, g.lanes[lane].bottom());
    x += laneWidth + kLaneGap;
  }
  // x has already moved one gap past the last lane, so that gap comes off before the right margin
  // goes on. With no item wider than the header each lane is 248 + 22 = 270 wide, and the total is
  // 22 + 3 * 270 + 2 * 78 + 22 = 1010.
  g.contentSize = QSizeF(x - kLaneGap + kOuterSide, bottom + kOuterBottom);
  return g;
}

}  // namespace tandrel::canvas
