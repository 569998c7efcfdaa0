// Renders each card and the mixer drawer in a typical state, meters lit,
// into <build>/screenshots.
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <gtest/gtest.h>

#include "RecordingViewModel.h"
#include "UiTestSupport.h"
#include "widgets/SourceCardView.h"

namespace tandrel::test {
namespace {

struct ScreenshotFixture : ::testing::Test {
  RecordingViewModel vm;
  JackHandlers handlers;

  void publish(DeviceTelemetryDTO telemetry) {
    MeterTelemetryStore::TelemetryMap map;
    const std::string id = telemetry.deviceId;
    map.emplace(id, std::move(telemetry));
    vm.meterStore()->setTelemetryByDevice(std::move(map));
  }

  void shoot(CardHost& host, const std::string& name) {
    host.showAndSettle();
    const std::string path = saveScreenshot(&host, name);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path)).size() > 0) << path;
  }
};

TEST_F(ScreenshotFixture, SourceCards) {
  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.sourceMeters = {meterEntry("mic", {0.42f, 0.08f}), meterEntry("zoom", {0.9f, 0.7f}, true)};
  publish(t);
  SourceModel mic({.id = "mic", .kind = SourceKind::hardware, .displayName = "Scarlett 2i2 USB", .channels = 2});
  mic.volume = 0.8f;
  SourceModel zoom({.id = "zoom", .kind = SourceKind::application, .bundleID = "us.zoom.xos",
                    .displayName = "Zoom Workplace With A Very Long Name", .channels = 2});
  zoom.muteWhenCapturing = true;
  zoom.volume = 0.5f;
  SourceModel thru({.id = "thru", .kind = SourceKind::passThru, .displayName = "Pass-Thru", .channels = 1});
  thru.enabled = false;
  std::vector<WireModel> wires = {
      {.kind = WireKind::sourceToVirtualOut, .srcNodeId = "mic", .srcChannel = 0, .dstNodeId = "", .dstChannel = 0}};
  CardHost host;
  SourceCardView a(vm, "dev", mic, true, wires, handlers);
  SourceCardView b(vm, "dev", zoom, true, wires, handlers);
  SourceCardView c(vm, "dev", thru, true, wires, handlers);
  host.place(&a);
  host.place(&b);
  host.place(&c);
  shoot(host, "source-cards");
}

}  // namespace
}  // namespace tandrel::test
