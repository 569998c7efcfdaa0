// The plug-in node card and the two output cards.
#include <QApplication>
#include <gtest/gtest.h>

#include "RecordingViewModel.h"
#include "UiTestSupport.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/Meters.h"
#include "widgets/OutputCardViews.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioTheme.h"
#include "widgets/VST3NodeCardView.h"

namespace tandrel::test {
namespace {

using Call = RecordingViewModel::Call;

// The unnamed namespace keeps this helper local to the file, so the identical one in
// MixerViewsTest.cpp cannot clash with it.
WireModel wire(WireKind kind, std::string src, std::int64_t srcCh, std::string dst, std::int64_t dstCh) {
  return WireModel{.kind = kind, .srcNodeId = std::move(src), .srcChannel = srcCh, .dstNodeId = std::move(dst),
                   .dstChannel = dstCh};
}

// The counts go into the model unchecked, so a test can hand the card absurd values such as a
// billion or -4 and see how it bounds them.
VST3NodeModel plugin(std::int64_t inputs, std::int64_t outputs) {
  VST3NodeModel node{.bundlePath = "/Library/Audio/Plug-Ins/VST3/EQ.vst3", .classUID = "ABCD", .name = "Pro EQ"};
  node.id = "fx";
  node.inputChannels = inputs;
  node.outputChannels = outputs;
  return node;
}

// ------------------------------------------------------------- plug-in card

struct PluginCardFixture : ::testing::Test {
  RecordingViewModel vm;
  JackHandlers handlers;
  // A null geometry means the card reports its position to no collector, and it has to work that
  // way. Each call builds a separate card on the same view model.
  std::unique_ptr<VST3NodeCardView> card(const VST3NodeModel& node, std::vector<WireModel> wires = {},
                                         bool deviceEnabled = true, LayoutGeometryCollector* geometry = nullptr) {
    return std::make_unique<VST3NodeCardView>(vm, "dev", node, deviceEnabled, std::move(wires), std::nullopt, handlers,
                                              geometry);
  }
};

// The row count is the larger of inputs and outputs. A row lacking one side leaves out that jack,
// and a row without an output has no meter either.
TEST_F(PluginCardFixture, RowsKeepJackColumnsAligned) {
  // 2 in, 6 out: six rows, inputs only on the first two.
  CardHost host;
  // Positions are compared below, so the cards are placed in a host and laid out first. Locals are
  // destroyed in reverse order, so both cards go before the host does.
  auto wide = card(plugin(2, 6));
  host.place(wide.get());
  auto narrow = card(plugin(4, 2));
  host.place(narrow.get());
  host.showAndSettle();
  // The accessors return null for a missing row and the lines below use their results directly, so
  // a wrong count must stop the test.
  ASSERT_EQ(wide->rowCount(), 6);
  EXPECT_NE(wide->inputJack(1), nullptr);
  EXPECT_EQ(wide->inputJack(2), nullptr);
  EXPECT_NE(wide->outputJack(5), nullptr);
  EXPECT_NE(wide->meter(5), nullptr);
  // The meters of rows with and without an input start at the same x.
  EXPECT_EQ(wide->meter(0)->mapTo(wide.get(), QPoint()).x(), wide->meter(4)->mapTo(wide.get(), QPoint()).x());
  // 4 in, 2 out: rows 3 and 4 hold an input jack and no meter, and their
  // input jacks line up with the others.
  ASSERT_EQ(narrow->rowCount(), 4);
  // Rows are indexed from zero: index 2 is the third row, the first one past the two outputs.
  EXPECT_EQ(narrow->meter(2), nullptr);
  EXPECT_EQ(narrow->outputJack(3), nullptr);
  EXPECT_EQ(narrow->inputJack(3)->mapTo(narrow.get(), QPoint()).x(), narrow->inputJack(0)->mapTo(narrow.get(), QPoint()).x());
  // Output jacks at the card's right edge, input jacks at its left.
  EXPECT_EQ(wide->outputJack(0)->mapTo(wide.get(), QPoint()).x(), wide->width() - 6 - 20);
  // mapTo gives the left edge of the jack, so the right-hand check above subtracts the jack's
  // width of 20 as well as the 6-pixel inset used on both sides.
  EXPECT_EQ(wide->inputJack(0)->mapTo(wide.get(), QPoint()).x(), 6);

  // A plug-in without channels is valid input: the card has no rows but still shows its counts.
  auto empty = card(plugin(0, 0));
  EXPECT_EQ(empty->rowCount(), 0);
  EXPECT_EQ(empty->countsText()->text(), "0in / 0out");
  EXPECT_EQ(wide->countsText()->text(), "2in / 6out");
  // Rows stop at 32 however many channels are claimed, and the negative output count adds none.
  EXPECT_EQ(card(plugin(1'000'000'000, -4))->rowCount(), 32);
}

TEST_F(PluginCardFixture, ConnectedJacksByWireKind) {
  // The first wire marks input 1 and the second output 0. The third matches input 0 by node and
  // channel, so only its kind keeps that jack unconnected.
  auto view = card(plugin(2, 2), {wire(WireKind::sourceToVST3, "s", 0, "fx", 1),
                                  wire(WireKind::vst3ToVirtualOut, "fx", 0, "", 0),
                                  // Ends at "fx" channel 0 but is not a plug-in input kind.
                                  wire(WireKind::sourceToMixer, "s", 0, "fx", 0)});
  EXPECT_FALSE(view->inputJack(0)->isConnected());
  EXPECT_TRUE(view->inputJack(1)->isConnected());
  EXPECT_TRUE(view->outputJack(0)->isConnected());
  EXPECT_FALSE(view->outputJack(1)->isConnected());
  // Highlighting needs the role to match as well: input 1 has the same node and channel as the
  // pending output and stays plain. Output 1 lights up without being connected.
  vm.setPendingWireStart(JackEndpoint(JackEndpoint::Role::vstOut("fx", 1)));
  EXPECT_TRUE(view->outputJack(1)->isHighlighted());
  EXPECT_FALSE(view->inputJack(1)->isHighlighted());
}

TEST_F(PluginCardFixture, ControlsCallTheViewModel) {
  auto view = card(plugin(2, 2));
  click(view->bypassButton());
  click(view->preview());
  click(view->duplicateButton());
  click(view->removeButton());
  // The calls must appear in click order with nothing in between. Clicking the preview is what
  // opens the editor.
  EXPECT_EQ(vm.calls, (std::vector<Call>{{"toggleVST3NodeBypass", {"fx"}},
                                         {"openVST3NodeEditor", {"fx"}},
                                         {"duplicateVST3Node", {"fx"}},
                                         {"removeVST3Node", {"fx"}}}));
  EXPECT_EQ(view->bypassButton()->toolTip(), "Toggle Plugin Bypass");
  EXPECT_EQ(view->removeButton()->toolTip(), "Remove Plugin");
  EXPECT_EQ(view->duplicateButton()->toolTip(), "Duplicate Plugin Below (More Channels)");
}

TEST_F(PluginCardFixture, BypassDimsNameAndStopsMeters) {
  VST3NodeModel node = plugin(2, 2);
  auto view = card(node);
  EXPECT_EQ(view->bypassButton()->look().text, "Active");
  EXPECT_TRUE(view->meter(0)->isMeterEnabled());
  node.bypassed = true;
  // setNode brings the changed model to the existing card, with the device enabled flag and the
  // wires as further arguments.
  view->setNode(node, true, {});
  EXPECT_EQ(view->bypassButton()->look().text, "Bypassed");
  EXPECT_EQ(view->nameText()->colour(), grey(0.5));
  EXPECT_FALSE(view->meter(0)->isMeterEnabled());
  // Disabled but not bypassed: "Active", meters off.
  node.bypassed = false;
  node.enabled = false;
  // The meters need a node that is enabled and not bypassed, while the button text looks at
  // bypassed only.
  view->setNode(node, true, {});
  EXPECT_EQ(view->bypassButton()->look().text, "Active");
  EXPECT_FALSE(view->meter(0)->isMeterEnabled());
}

TEST_F(PluginCardFixture, PreviewHoverAndThumbnail) {
  auto view = card(plugin(2, 2));
  EXPECT_FALSE(view->preview()->hasThumbnail());
  hover(view->preview(), true);
  EXPECT_TRUE(view->preview()->isPreviewHovered());
  hover(view->preview(), false);
  EXPECT_FALSE(view->preview()->isPreviewHovered());
  QImage thumb(40, 20, QImage::Format_RGB32);
  thumb.fill(Qt::red);
  view->setThumbnail(thumb);
  EXPECT_TRUE(view->preview()->hasThumbnail());
  // The point (100, 53) is the centre of a 200 by 106 preview and falls on the red thumbnail. At x
  // 5 the backdrop shows, so the fitted image must not reach the left edge.
  view->preview()->resize(200, 106);
  const QImage image = render(view->preview(), Qt::black);
  EXPECT_TRUE(near(pixel(image, 100, 53), Qt::red, 6));  // fitted, centred
  EXPECT_TRUE(near(pixel(image, 5, 53), over(black(0.42), Qt::black), 6));
}

TEST_F(PluginCardFixture, LatencyLabelFollowsSampleRate) {
  auto view = card(plugin(2, 2));
  MeterTelemetryStore::TelemetryMap map;
  DeviceTelemetryDTO t{.deviceId = "dev"};
  // Latency is found by device id first and node id second, so "dev" and "fx" must match the card
  // built above.
  t.vst3Latencies = {{"fx", 480}};
  map.emplace("dev", t);
  vm.meterStore()->setTelemetryByDevice(map);
  // 480 samples at 48000 per second last 10 ms, so this line relies on the view model starting at
  // that rate. At 96000 the same count lasts 5 ms, and the label must change without new
  // telemetry.
  EXPECT_EQ(view->latencyLabel()->text(), "PDC: 480 smp (10.0ms)");
  vm.setSampleRate(96000);
  EXPECT_EQ(view->latencyLabel()->text(), "PDC: 480 smp (5.0ms)");
}

TEST_F(PluginCardFixture, ReportsItsFrameToTheCanvas) {
  QWidget content;
  LayoutGeometryCollector geometry(&content);
  // The card is a child of content, which deletes it, so a plain pointer is enough here.
  auto* view = new VST3NodeCardView(vm, "dev", plugin(2, 2), true, {}, std::nullopt, handlers, &geometry, &content);
  // The position is away from the origin, so a frame reported in the card's own coordinates would
  // not pass for one in the canvas's.
  view->move(342, 40);
  content.resize(800, 600);
  content.show();
  QApplication::processEvents();
  // at() throws on a missing key, so the entry is required before it is read.
  ASSERT_EQ(geometry.nodeFrames().count("fx"), 1u);
  EXPECT_EQ(geometry.nodeFrames().at("fx"), QRectF(QPointF(342, 40), QSizeF(view->size())));
  // A jack's reported position is its centre, 10 in and 10 down in a 20-pixel jack, mapped to the
  // canvas.
  EXPECT_EQ(geometry.jackPositions().value(JackEndpoint::Role::vstIn("fx", 0)),
            QPointF(view->inputJack(0)->mapTo(&content, QPoint(10, 10))));
}

// ------------------------------------------------------- virtual output card

struct VirtualOutputFixture : ::testing::Test {
  RecordingViewModel vm;
  JackHandlers handlers;
  VirtualDeviceModel device{{.id = "dev", .name = "Tandrel Bus 1"}};

  // The card is built from the device as it stands at the call, so tests change the device first
  // or pass the change on through setDevice.
  std::unique_ptr<VirtualOutputCardView> card() {
    return std::make_unique<VirtualOutputCardView>(vm, device, handlers);
  }
};

TEST_F(VirtualOutputFixture, RowsLabelsAndChannelButtons) {
  // An empty label list skips the label check for that row of the table. The side suffixes appear
  // from the three-channel case on only for the first two channels; a single channel reads plain
  // "Out 1".
  struct Case {
    std::int64_t channels;
    std::vector<QString> labels;
    bool minus;
    bool plus;
    QString bus;
  };
  const Case cases[] = {
      {0, {}, false, true, "0 ch CoreAudio Bus"},
      {1, {"Out 1"}, false, true, "1 ch CoreAudio Bus"},
      {3, {"Out 1 (L)", "Out 2 (R)", "Out 3"}, true, true, "3 ch CoreAudio Bus"},
      {31, {}, true, true, "31 ch CoreAudio Bus"},
      {32, {}, true, false, "32 ch CoreAudio Bus"},
      {-2, {}, false, true, "-2 ch CoreAudio Bus"},
      {1'000'000'000, {}, true, false, "1000000000 ch CoreAudio Bus"},
  };
  for (const Case& c : cases) {
    device.outputChannels = c.channels;
    auto view = card();
    // The minimum is taken in 64 bits before narrowing to int, and the clamp then lifts negatives
    // to 0: -2 gives 0 rows and a billion gives 32.
    EXPECT_EQ(view->rowCount(), std::clamp<int>(int(std::min<std::int64_t>(c.channels, 32)), 0, 32)) << c.channels;
    for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(view->channelLabelView(int(i))->text(), c.labels[i]);
    EXPECT_EQ(view->removeChannelButton()->isEnabled(), c.minus) << c.channels;
    EXPECT_EQ(view->addChannelsButton()->isEnabled(), c.plus) << c.channels;
    // The bus text prints the model's count as it is, even where the rows are bounded, hence "-2
    // ch".
    EXPECT_EQ(view->busText()->text(), c.bus);
  }
  device.outputChannels = 3;
  auto view = card();
  // Scale marks only under the last meter.
  EXPECT_GT(view->meter(2)->height(), view->meter(0)->height());
}

// The first wire ends at channel 2 of a virtual output and marks jack 2. The second names channel
// 1 but is of a physical output kind, so jack 1 stays unconnected.
TEST_F(VirtualOutputFixture, ConnectedByKindAndChannelOnly) {
  device.outputChannels = 3;
  device.wires = {wire(WireKind::mixerToVirtualOut, "m", 0, "", 2), wire(WireKind::sourceToPhysicalOut, "s", 0, "mon", 1)};
  auto view = card();
  EXPECT_FALSE(view->jack(0)->isConnected());
  EXPECT_FALSE(view->jack(1)->isConnected());
  EXPECT_TRUE(view->jack(2)->isConnected());
  vm.setPendingWireStart(JackEndpoint(JackEndpoint::Role::virtualOutIn(1)));
  EXPECT_TRUE(view->jack(1)->isHighlighted());
}

TEST_F(VirtualOutputFixture, ControlsCallTheViewModel) {
  device.masterVolume = 0.01f;
  auto view = card();
  view->resize(view->sizeHint());
  // A volume of exactly 0.01 still shows the slashed speaker; the physical output test below uses
  // 0.0101 and gets the sounding one.
  EXPECT_EQ(view->speakerSymbol()->symbol(), "speaker.slash.fill");
  click(view->enableButton());
  click(view->removeChannelButton());
  click(view->addChannelsButton());
  // The press lands at 99.5% of the width yet 1 is recorded, so the slider's end is reached
  // slightly before its last pixel. The slider needs its laid-out width for this position.
  press(view->volumeSlider(), {view->volumeSlider()->width() * 0.995, 7});
  // The two channel buttons take unequal steps: minus removes 1 and plus adds 2.
  EXPECT_EQ(vm.calls, (std::vector<Call>{{"toggleVirtualOutputEnabled", {}},
                                         {"removeVirtualOutputChannels", {"1"}},
                                         {"addVirtualOutputChannels", {"2"}},
                                         {"setDeviceMasterVolume", {"dev", "1"}}}));
  // 99.5 percent is rounded up to "100%" and not cut to 99.
  device.masterVolume = 0.995f;
  view->setDevice(device);
  EXPECT_EQ(view->percentText()->text(), "100%");
  EXPECT_EQ(view->speakerSymbol()->symbol(), "speaker.wave.2.fill");
}

TEST_F(VirtualOutputFixture, DriverMissingAddsWarningAndInstallButton) {
  auto view = card();
  EXPECT_TRUE(view->driverWarning()->isHidden());
  EXPECT_EQ(view->subtitle()->text(), "Virtual Output (On Computer)");
  EXPECT_EQ(view->outlineColour(), white(0.08));
  // The card is already built, so the warning, subtitle and outline all have to follow the view
  // model's change.
  vm.setDriverLoaded(false);
  EXPECT_FALSE(view->driverWarning()->isHidden());
  EXPECT_EQ(view->subtitle()->text(), "Virtual Output (Driver Not Installed)");
  EXPECT_EQ(view->outlineWidth(), 1.25);
  click(view->installButton());
  EXPECT_EQ(vm.calls.back(), (Call{"installDriver", {}}));
  // While an installation runs the button is disabled, so a second one cannot be started from it.
  vm.setInstallingDriver(true);
  EXPECT_EQ(view->installButton()->look().text, "...");
  EXPECT_FALSE(view->installButton()->isEnabled());
  // The card keeps working: the LED still calls the view model.
  click(view->enableButton());
  EXPECT_EQ(vm.calls.back(), (Call{"toggleVirtualOutputEnabled", {}}));
}

TEST_F(VirtualOutputFixture, MetersFollowTheDeviceShown) {
  MeterTelemetryStore::TelemetryMap map;
  DeviceTelemetryDTO first{.deviceId = "dev"};
  first.outputChannelPeaks = {0.5f, 0.5f};
  DeviceTelemetryDTO second{.deviceId = "dev-2"};
  second.outputChannelPeaks = {0.001f, 0.001f};
  map.emplace("dev", first);
  map.emplace("dev-2", second);
  vm.meterStore()->setTelemetryByDevice(map);
  auto view = card();
  EXPECT_EQ(view->meter(0)->level(), 0.5f);
  VirtualDeviceModel other({.id = "dev-2", .name = "Tandrel Bus 2"});
  // The telemetry is not published again, so setDevice itself must bring the meter from the first
  // device's 0.5 to the second's 0.001.
  view->setDevice(other);
  EXPECT_EQ(view->meter(0)->level(), 0.001f);
}

// ------------------------------------------------------ physical output card

struct PhysicalOutputFixture : ::testing::Test {
  RecordingViewModel vm;
  JackHandlers handlers;
  MonitorModel monitor{{.id = "mon", .deviceUID = "uid", .displayName = "Headphones"}};

  std::unique_ptr<PhysicalOutputCardView> card(std::vector<WireModel> wires = {}, bool deviceEnabled = true) {
    // The monitor is also put into the view model, where the enable click changes it and the test
    // reads it back. insert_or_assign replaces the entry when a test builds several cards with a
    // changed monitor.
    vm.monitors.insert_or_assign(monitor.id, monitor);
    return std::make_unique<PhysicalOutputCardView>(vm, "dev", monitor, deviceEnabled, std::move(wires), handlers);
  }
};

TEST_F(PhysicalOutputFixture, LabelsConnectionsAndActiveState) {
  monitor.channels = 1;
  auto mono = card();
  ASSERT_EQ(mono->rowCount(), 1);
  EXPECT_EQ(mono->channelLabelView(0)->text(), "Ch 1");
  monitor.channels = 2;
  // Two wires point at channel 0 without belonging here: one goes to monitor "other", one is of a
  // virtual output kind. Only the third fits by kind, id and channel, and marks jack 1.
  auto stereo = card({wire(WireKind::sourceToPhysicalOut, "s", 0, "other", 0),
                      wire(WireKind::sourceToVirtualOut, "s", 0, "", 0),
                      wire(WireKind::mixerToPhysicalOut, "m", 1, "mon", 1)});
  EXPECT_EQ(stereo->channelLabelView(0)->text(), "Ch 1 (L)");
  EXPECT_EQ(stereo->channelLabelView(1)->text(), "Ch 2 (R)");
  EXPECT_FALSE(stereo->jack(0)->isConnected());
  EXPECT_TRUE(stereo->jack(1)->isConnected());
  EXPECT_LT(stereo->meter(0)->height(), stereo->meter(1)->height());  // marks under the last only

  // The monitor is unchanged here; the device flag alone turns off the meters and the slider.
  auto disabledDevice = card({}, false);
  EXPECT_FALSE(disabledDevice->meter(0)->isMeterEnabled());
  EXPECT_FALSE(disabledDevice->volumeSlider()->isActive());
  // A negative channel count gives a card with no rows.
  monitor.channels = -1;
  EXPECT_EQ(card()->rowCount(), 0);
}

TEST_F(PhysicalOutputFixture, ControlsCallTheViewModel) {
  monitor.volume = 0.0101f;
  auto view = card();
  view->resize(view->sizeHint());
  EXPECT_EQ(view->speakerSymbol()->symbol(), "speaker.wave.2.fill");
  // 0.0101 is 1.01 percent and is shown as a whole number.
  EXPECT_EQ(view->percentText()->text(), "1%");
  click(view->enableButton());
  EXPECT_FALSE(vm.monitors.at("mon").enabled);  // flips enabled only
  EXPECT_EQ(vm.monitors.at("mon").volume, 0.0101f);
  click(view->removeButton());
  // The left end of the slider stands for volume 0. Volume has its own call, while the enable
  // click sends the whole monitor through updatePhysicalOutput.
  press(view->volumeSlider(), {0, 7});
  EXPECT_EQ(vm.calls, (std::vector<Call>{{"updatePhysicalOutput", {"mon"}},
                                         {"removePhysicalOutput", {"mon"}},
                                         {"setPhysicalOutputVolume", {"mon", "0"}}}));
  EXPECT_EQ(view->removeButton()->toolTip(), "Remove Physical Output");
}

}  // namespace
}  // namespace tandrel::test
