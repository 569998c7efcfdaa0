// The cards and the drawer over the application's RouterViewModel (through
// RouterViewModelAdapter), on the recording engine stand-in: each control's
// call changes the document, and the view model's signals reach the cards.
#include <QApplication>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "support/ViewModelHarness.h"
#include "widgets/Meters.h"
#include "widgets/MixerControls.h"
#include "widgets/MixerDrawerView.h"
#include "widgets/MixerNodeCardView.h"
#include "widgets/SourceCardView.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioViewModel.h"

namespace tandrel::test {
namespace {

// The adapter is declared after the harness and so destroyed before it, as it refers to the
// harness's view model. `vm` only points at that view model and owns nothing.
struct WiringFixture : ::testing::Test {
  tandrel::testing::ViewModelHarness harness;
  RouterViewModel* vm = nullptr;
  std::unique_ptr<RouterViewModelAdapter> adapter;
  JackHandlers handlers;

  void SetUp() override {
    vm = &harness.make();
    harness.settle();
    harness.advanceMs(200);
    harness.settle();
    adapter = std::make_unique<RouterViewModelAdapter>(*vm);
    // device() dereferences this optional unchecked. A fatal failure here keeps the test body from
    // running.
    ASSERT_TRUE(vm->selectedDevice().has_value());
  }
  // Returns a copy of the present state. A copy taken earlier does not follow later edits, so
  // tests call this again after each action.
  VirtualDeviceModel device() const { return *vm->selectedDevice(); }
};

TEST_F(WiringFixture, SourceCardEditsTheDocumentAndFollowsThePendingWire) {
  const VirtualDeviceModel dev = device();
  ASSERT_FALSE(dev.sources.empty());
  const SourceModel source = dev.sources.front();
  SourceCardView card(*adapter, dev.id, source, dev.enabled, dev.wires, handlers);
  ASSERT_GE(card.rowCount(), 1);
  EXPECT_TRUE(card.jack(0)->isConnected());  // the default device wires its source to the output

  click(card.enableButton());
  EXPECT_FALSE(device().sources.front().enabled);
  // A wire begun at the source's first output channel has to light that channel's jack, and
  // clearing the pending start has to put it out. No click is involved: the card learns of both
  // through the view model.
  vm->setPendingWireStart(JackEndpoint(JackEndpoint::Role::sourceOut(source.id, 0)));
  EXPECT_TRUE(card.jack(0)->isHighlighted());
  vm->setPendingWireStart(std::nullopt);
  EXPECT_FALSE(card.jack(0)->isHighlighted());
}

// Follows one selection through two views: the card's miniature selects the mixer, the drawer
// edits it, and closing the drawer deselects it on the card too.
TEST_F(WiringFixture, MixerCardOpensTheDrawerWhoseFadersTrackALinkedPair) {
  vm->addMixerNode();
  const VirtualDeviceModel dev = device();
  ASSERT_EQ(dev.mixerNodes.size(), 1u);
  const MixerNodeModel mixer = dev.mixerNodes.front();
  MixerNodeCardView card(*adapter, dev.id, mixer, dev.enabled, dev.wires, false, handlers);
  click(card.miniature());
  ASSERT_TRUE(vm->selectedMixer().has_value());
  EXPECT_EQ(vm->selectedMixer()->id, mixer.id);
  EXPECT_TRUE(card.isSelected());

  MixerDrawerView drawer(*adapter, dev, *vm->selectedMixer());
  // The drawer is the connection's context object, so the connection ends with it. After closing
  // there is no selected mixer, and the lambda then leaves the drawer as it is.
  QObject::connect(vm, &RouterViewModel::devicesChanged, &drawer, [&] {
    if (auto selected = vm->selectedMixer()) drawer.setMixer(device(), *selected);
  });
  // The fader positions used below are fixed widget coordinates, so the drawer needs its natural
  // size and a finished layout first.
  drawer.resize(drawer.sizeHint());
  drawer.show();
  QApplication::processEvents();
  // Linking also pans the pair hard left and right, which the two labels confirm.
  click(drawer.linkButton(0));
  EXPECT_TRUE(vm->selectedMixer()->stereoLinkedPairs[0]);
  EXPECT_EQ(MixerPanSlider::label(drawer.panSlider(0)->pan()), "L100");
  EXPECT_EQ(MixerPanSlider::label(drawer.panSlider(1)->pan()), "R100");

  press(drawer.fader(1), {14, 7});  // to the top of strip 2
  release(drawer.fader(1), {14, 7});
  // Only the second strip was touched; the first has to follow because the two are linked.
  EXPECT_EQ(vm->selectedMixer()->channels[0].fader, 1.0f);
  EXPECT_EQ(vm->selectedMixer()->channels[1].fader, 1.0f);
  // The presses inside the double click land at height 50, but the value that must remain is the
  // reset level 0.8, labelled 0.0 dB. Reading the other strip's label shows that the linked value
  // reached the drawer as well as the document.
  doubleClick(drawer.fader(0), {14, 50});
  EXPECT_EQ(vm->selectedMixer()->channels[0].fader, 0.8f);
  EXPECT_EQ(vm->selectedMixer()->channels[1].fader, 0.8f);
  EXPECT_EQ(drawer.dbLabel(1)->text(), "0.0");

  click(drawer.closeButton());
  EXPECT_FALSE(vm->selectedMixerId().has_value());
  EXPECT_FALSE(card.isSelected());
}

TEST_F(WiringFixture, PolledTelemetryLightsACardMeter) {
  const VirtualDeviceModel dev = device();
  const SourceModel source = dev.sources.front();
  SourceCardView card(*adapter, dev.id, source, dev.enabled, dev.wires, handlers);
  harness.bridge->answer([&](auto& answers) {
    // The ids of the live device and source are spliced in, so that the entry matches the card
    // under test.
    answers.telemetryJSON = R"([{"deviceId":")" + dev.id +
                            R"(","masterPeak":0.5,"outputChannelPeaks":[0.5,0.5],"sourceMeters":[{"nodeId":")" +
                            source.id +
                            R"(","channelPeaks":[0.5,0.25],"isMissing":false,"isActive":true}],"vst3Meters":[],)"
                            R"("mixerMeters":[],"monitorMeters":[],"vst3Latencies":{},"vst3Channels":[],)"
                            R"("latency":{"sampleRate":48000,"bufferSizeSamples":64,"inputHardwareSamples":0,)"
                            R"("engineRingSamples":0,"vst3PdcSamples":0,"outputHardwareSamples":0,)"
                            R"("virtualDriverSamples":0,"totalRoundtripSamples":0,"totalRoundtripMs":0,)"
                            R"("virtualBusSamples":0,"virtualBusMs":0}}])";
  });
  // The answer has to be in place before time advances, since the telemetry is fetched by polling.
  harness.advanceMs(100);
  harness.settle();
  // The two channel peaks differ, 0.5 and 0.25, so a meter showing the wrong channel would fail
  // here.
  EXPECT_EQ(card.meter(0)->level(), 0.5f);
  EXPECT_EQ(card.meter(0)->litSegments(), 18);
}

}  // namespace
}  // namespace tandrel::test
