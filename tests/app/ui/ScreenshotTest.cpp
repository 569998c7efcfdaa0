// Renders each card and the mixer drawer in a typical state, meters lit,
// into <build>/screenshots.
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <gtest/gtest.h>

#include "RecordingViewModel.h"
#include "UiTestSupport.h"
#include "widgets/MixerDrawerView.h"
#include "widgets/MixerNodeCardView.h"
#include "widgets/OutputCardViews.h"
#include "widgets/SourceCardView.h"
#include "widgets/VST3NodeCardView.h"

namespace tandrel::test {
namespace {

// Each test takes the same path: it publishes meter levels for device "dev", builds models and
// wires, constructs the cards on the stack, places them in a CardHost and calls shoot(), which
// settles the layout, checks it and saves the picture. Ids tie the parts together: a meter entry
// or a wire belongs to the card whose model has the same id, so a mistyped id shows as a dark
// meter or an idle jack, not as a failure. The saved pixels are not compared with anything here.
struct ScreenshotFixture : ::testing::Test {
  // A fixture member, so it outlives the cards, which are locals of the test bodies and receive it
  // by reference.
  RecordingViewModel vm;
  JackHandlers handlers;

  // Hands the store a map holding this one device, so a test gathers all its meters in one DTO and
  // publishes once.
  void publish(DeviceTelemetryDTO telemetry) {
    MeterTelemetryStore::TelemetryMap map;
    // Copied out before the telemetry is moved, so the key does not depend on a moved-from object.
    const std::string id = telemetry.deviceId;
    map.emplace(id, std::move(telemetry));
    vm.meterStore()->setTelemetryByDevice(std::move(map));
  }

  void shoot(CardHost& host, const std::string& name) {
    // Settling comes first, so that both the geometry check and the picture see the final layout.
    host.showAndSettle();
    expectNothingCutOrOverlapping(host);
    const std::string path = saveScreenshot(&host, name);
    // QFileInfo reports size 0 for a file that does not exist, so this one check catches a failed
    // save as well as an empty picture.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path)).size() > 0) << path;
  }
};

TEST_F(ScreenshotFixture, SourceCards) {
  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.sourceMeters = {meterEntry("mic", {0.42f, 0.08f}), meterEntry("zoom", {0.9f, 0.7f}, true)};
  publish(t);
  SourceModel mic({.id = "mic", .kind = SourceKind::hardware, .displayName = "Scarlett 2i2 USB", .channels = 2});
  mic.volume = 0.8f;
  // The long name strains the text layout of the card, which the geometry check in shoot() then
  // covers.
  SourceModel zoom({.id = "zoom", .kind = SourceKind::application, .bundleID = "us.zoom.xos",
                    .displayName = "Zoom Workplace With A Very Long Name", .channels = 2});
  zoom.muteWhenCapturing = true;
  zoom.volume = 0.5f;
  SourceModel thru({.id = "thru", .kind = SourceKind::passThru, .displayName = "Pass-Thru", .channels = 1});
  thru.enabled = false;
  // The three cards get the same list, and each picks out the wires of its own source: only the
  // first jack of "mic" is drawn as connected.
  std::vector<WireModel> wires = {
      {.kind = WireKind::sourceToVirtualOut, .srcNodeId = "mic", .srcChannel = 0, .dstNodeId = "", .dstChannel = 0}};
  // Declared before the cards on purpose. Locals are destroyed in reverse order, so the cards go
  // first; a Qt parent that went first would delete its children, and these are not on the heap.
  CardHost host;
  SourceCardView a(vm, "dev", mic, true, wires, handlers);
  SourceCardView b(vm, "dev", zoom, true, wires, handlers);
  SourceCardView c(vm, "dev", thru, true, wires, handlers);
  host.place(&a);
  host.place(&b);
  host.place(&c);
  shoot(host, "source-cards");
}

// A picture that stands in for a plug-in editor's thumbnail.
QImage editorThumbnail() {
  QImage image(320, 180, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, 180);
  g.setColorAt(0, QColor(60, 64, 80));
  g.setColorAt(1, QColor(24, 26, 34));
  p.fillRect(image.rect(), g);
  p.setPen(QPen(QColor(150, 200, 255), 3));
  // The centres run from x 50 to 270 in steps of 55, so with radius 18 the last circle ends at
  // 288, inside the 320 wide image. The circles begin at y 92, below the bar that ends at 60.
  for (int i = 0; i < 5; ++i) p.drawEllipse(QPointF(50 + i * 55, 110), 18, 18);
  p.fillRect(QRect(20, 20, 280, 40), QColor(35, 38, 50));
  return image;
}

TEST_F(ScreenshotFixture, PluginCards) {
  DeviceTelemetryDTO t{.deviceId = "dev"};
  // One level per channel: "wide" has six, matching the six output channels set on its model
  // below.
  t.vst3Meters = {meterEntry("eq", {0.5f, 0.3f}), meterEntry("wide", {0.2f, 0.25f, 0.1f, 0.05f, 0.7f, 0.8f})};
  t.vst3Latencies = {{"eq", 512}};
  publish(t);
  VST3NodeModel eq{.bundlePath = "/p/eq.vst3", .classUID = "A", .name = "FabFilter Pro-Q 3"};
  // Set by hand so that the node matches the meter, the latency and the wires, which all name
  // "eq".
  eq.id = "eq";
  VST3NodeModel wide{.bundlePath = "/p/up.vst3", .classUID = "B", .name = "Surround Upmix"};
  wide.id = "wide";
  wide.outputChannels = 6;
  wide.bypassed = true;
  std::vector<WireModel> wires = {
      {.kind = WireKind::sourceToVST3, .srcNodeId = "mic", .srcChannel = 0, .dstNodeId = "eq", .dstChannel = 0},
      {.kind = WireKind::vst3ToVirtualOut, .srcNodeId = "eq", .srcChannel = 1, .dstNodeId = "", .dstChannel = 1}};
  CardHost host;
  auto* row = new QHBoxLayout();
  // One card gets a thumbnail and the other none, so the picture shows both kinds of preview.
  VST3NodeCardView a(vm, "dev", eq, true, wires, editorThumbnail(), handlers);
  VST3NodeCardView b(vm, "dev", wide, true, wires, std::nullopt, handlers);
  host.place(&a);
  host.place(&b);
  delete row;
  // Settled before hovering, so the preview already has its final geometry. shoot() settles again,
  // after the hover has changed the look.
  host.showAndSettle();
  hover(b.preview(), true);
  shoot(host, "plugin-cards");
}

TEST_F(ScreenshotFixture, OutputCards) {
  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.outputChannelPeaks = {0.6f, 0.55f, 0.02f};
  t.monitorMeters = {meterEntry("phones", {0.3f, 0.28f}), meterEntry("gone", {0.0f}, true)};
  publish(t);
  VirtualDeviceModel device({.id = "dev", .name = "Tandrel Bus 1", .outputChannels = 3});
  device.masterVolume = 0.8f;
  // The virtual output reads its wires from the device model, while the physical output cards take
  // theirs as an argument.
  device.wires = {{.kind = WireKind::mixerToVirtualOut, .srcNodeId = "m", .srcChannel = 0, .dstNodeId = "", .dstChannel = 0}};
  MonitorModel phones({.id = "phones", .deviceUID = "uid", .displayName = "MacBook Pro Speakers"});
  MonitorModel gone({.id = "gone", .deviceUID = "uid2", .displayName = "USB Headset", .channels = 1});
  gone.volume = 0.0f;
  CardHost host;
  VirtualOutputCardView a(vm, device, handlers);
  PhysicalOutputCardView c(vm, "dev", phones, true, {}, handlers);
  PhysicalOutputCardView d(vm, "dev", gone, true, {}, handlers);
  host.place(&a);
  host.place(&c);
  host.place(&d);
  shoot(host, "output-cards");

  // The same virtual output while the driver is missing and installing.
  vm.setDriverLoaded(false);
  // Changed only after the first picture is saved, because the card in it shares this view model
  // and is still alive.
  vm.setInstallingDriver(true);
  // A second host, so that the new picture holds this card alone.
  CardHost missing;
  VirtualOutputCardView b(vm, device, handlers);
  missing.place(&b);
  shoot(missing, "virtual-output-driver-missing");
}

MixerNodeModel sampleMixer() {
  MixerNodeModel mixer({.id = "mix", .name = "Podcast Mixer"});
  // Covers both ends of the fader travel, 0 and 1, as well as values between them; the pans below
  // likewise include -1, 1 and a value between.
  const float faders[8] = {0.8f, 0.8f, 0.62f, 0.95f, 0.3f, 0.0f, 1.0f, 0.5f};
  for (int c = 0; c < 8; ++c) mixer.channels[std::size_t(c)].fader = faders[c];
  mixer.channels[0].pan = -1.0f;
  mixer.channels[1].pan = 1.0f;
  mixer.channels[3].muted = true;
  mixer.channels[5].pan = -0.35f;
  mixer.stereoLinkedPairs[0] = true;
  mixer.masterFader = 0.72f;
  return mixer;
}

TEST_F(ScreenshotFixture, MixerCards) {
  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.mixerMeters = {meterEntry("mix", {0.45f, 0.4f})};
  publish(t);
  MixerNodeModel mixer = sampleMixer();
  MixerNodeModel other({.id = "mix2", .name = "Mixer 2"});
  other.bypassed = true;
  std::vector<WireModel> wires = {
      {.kind = WireKind::sourceToMixer, .srcNodeId = "mic", .srcChannel = 0, .dstNodeId = "mix", .dstChannel = 0},
      {.kind = WireKind::mixerToVirtualOut, .srcNodeId = "mix", .srcChannel = 1, .dstNodeId = "", .dstChannel = 1}};
  // Goes through the action override, so it also adds an entry to `calls`, which no test in this
  // fixture reads.
  vm.setSelectedMixerId("mix");
  CardHost host(24);
  MixerNodeCardView a(vm, "dev", mixer, true, wires, true, handlers);
  MixerNodeCardView b(vm, "dev", other, true, wires, false, handlers);
  host.place(&a);
  host.place(&b);
  host.showAndSettle();
  hover(b.miniature(), true);
  shoot(host, "mixer-cards");
}

TEST_F(ScreenshotFixture, MixerDrawer) {
  DeviceTelemetryDTO t{.deviceId = "dev"};
  // "mix" is the id that sampleMixer() gives its mixer; the levels would not reach the drawer
  // under another one.
  t.mixerMeters = {meterEntry("mix", {0.45f, 0.9f})};
  publish(t);
  VirtualDeviceModel device({.id = "dev", .name = "Tandrel Bus 1"});
  CardHost host(24);
  MixerDrawerView drawer(vm, device, sampleMixer());
  host.place(&drawer);
  shoot(host, "mixer-drawer");
}

}  // namespace
}  // namespace tandrel::test
