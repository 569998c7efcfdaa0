// The Basic layout: three lanes side by side ("Sources", "Plugins & Mix",
// "Outputs"), each a column of cards under a lane header. This file holds
// its texts and its geometry as plain functions: the widget places its
// children where `basicLayoutGeometry` says.
#pragma once

#include <QRectF>
#include <QSizeF>

#include <array>
#include <string>
#include <vector>

#include "model/DeviceRecords.h"

namespace tandrel::canvas {

inline constexpr double kSourceCardWidth = 248.0;
inline constexpr double kPluginCardWidth = 246.0;
inline constexpr double kMixerCardWidth = 248.0;
inline constexpr double kVirtualOutputCardWidth = 256.0;
inline constexpr double kPhysicalOutputCardWidth = 256.0;
inline constexpr double kLaneHeaderWidth = 248.0;
inline constexpr double kPlaceholderWidth = 248.0;
inline constexpr double kPluginPlaceholderWidth = 246.0;

// Lane header subtitles.
std::string sourcesSubtitle(const VirtualDeviceModel& device);
std::string pluginsSubtitle(const VirtualDeviceModel& device);
std::string outputsSubtitle(const VirtualDeviceModel& device);

enum class Lane { sources = 0, middle = 1, outputs = 2 };

struct LaneItem {
  double width = 0.0;
  double height = 0.0;
};

struct BasicLayoutInput {
  double headerHeight = 0.0;
  // Items below each lane's header, top to bottom (cards or placeholder).
  std::array<std::vector<LaneItem>, 3> items;
  double topMargin = 20.0;
};

struct BasicLayoutGeometry {
  std::array<QRectF, 3> lanes;    // the drawn lane rectangles
  std::array<QRectF, 3> headers;  // the lane headers
  std::array<std::vector<QRectF>, 3> items;
  QSizeF contentSize;
};

// Lanes 78 apart, 22 from the left and right edges, topMargin from the top
// and 64 from the bottom; lanes inset 11 on every side; 4 extra points under
// a header; item spacing 12, 14 and 12.
BasicLayoutGeometry basicLayoutGeometry(const BasicLayoutInput& input);

}  // namespace tandrel::canvas
