// Virtual devices, the canvas layout and the preset guide.
#include <gtest/gtest.h>

#include <limits>

#include "support/EditingFixture.h"

namespace tandrel {
namespace {

using testing::EditingFixture;

// The fixture starts with two devices, D (selected) and E. dev() gives the selected device and
// other() gives E; mixer M belongs to D and M2 to E.
class Devices : public EditingFixture {};

TEST_F(Devices, AddingNamesByCountSelectsAndClearsTheWireSelection) {
  vm->setSelectedWireId(std::string("W1"));
  vm->setSelectedMixerId(std::string("M"));
  vm->addNewVirtualDevice();
  ASSERT_EQ(vm->devices().size(), 3u);
  const VirtualDeviceModel& added = vm->devices().back();
  // The number is the count of existing devices plus one: 2 + 1 = 3.
  EXPECT_EQ(added.name, "Tandrel Bus 3");
  EXPECT_EQ(vm->selectedDeviceId(), added.id);
  EXPECT_FALSE(vm->selectedWireId());
  EXPECT_EQ(vm->selectedMixerId(), "M") << "the mixer selection is kept";
  // A new device is usable at once: a stereo pass-through source with its two channels wired
  // straight to the output.
  ASSERT_EQ(added.sources.size(), 1u);
  EXPECT_EQ(added.sources[0].kind, SourceKind::passThru);
  EXPECT_EQ(added.sources[0].channels, 2);
  ASSERT_EQ(added.wires.size(), 2u);
  EXPECT_EQ(added.wires[1].srcNodeId, added.sources[0].id);
  EXPECT_EQ(added.wires[1].dstChannel, 1);
  EXPECT_NE(added.id, "default-1");
  EXPECT_EQ(h.pushedDevices().size(), 3u);
  // After deleting the middle one, the name of the next repeats.
  vm->setSelectedDeviceId(std::string("E"));
  vm->deleteSelectedDevice();
  // D and the first added device are left, so 2 + 1 gives 3 again. Names can repeat; code that has
  // to find a device must go by its id.
  vm->addNewVirtualDevice();
  EXPECT_EQ(vm->devices().back().name, "Tandrel Bus 3");
}

TEST_F(Devices, DeletingSelectsANeighbourAndTheLastDeletionSelectsNothing) {
  vm->addNewVirtualDevice();  // D, E, third
  const std::string third = vm->devices()[2].id;
  // The added device is selected, so this removes the end of the list and the selection falls back
  // to the one before it.
  vm->deleteSelectedDevice();  // the last of three
  EXPECT_EQ(vm->selectedDeviceId(), "E");
  vm->setSelectedDeviceId(std::string("D"));
  vm->setSelectedWireId(std::string("W1"));
  vm->setSelectedMixerId(std::string("M"));
  // With no device before D, the selection moves to the one that follows. Unlike adding, deleting
  // clears the mixer selection too, since the mixer goes with its device.
  vm->deleteSelectedDevice();  // the first
  EXPECT_EQ(vm->selectedDeviceId(), "E");
  EXPECT_FALSE(vm->selectedWireId());
  EXPECT_FALSE(vm->selectedMixerId());
  resetRecord();
  vm->deleteSelectedDevice();
  EXPECT_TRUE(vm->devices().empty());
  EXPECT_FALSE(vm->selectedDeviceId());
  // The empty list has to be pushed as well, or the engine would go on running the device that was
  // just deleted.
  EXPECT_EQ(h.bridge->lastConfiguration(), "[]");
  EXPECT_TRUE(saved());
}

TEST_F(Devices, MasterVolumeIsClampedAndSetLive) {
  for (const auto& [given, stored] : std::vector<std::pair<float, float>>{{1.4f, 1.0f}, {-0.1f, 0.0f}, {0.3f, 0.3f}}) {
    resetRecord();
    vm->setDeviceMasterVolume("D", given);
    EXPECT_EQ(dev().masterVolume, stored);
    // Comparing the whole call list shows that a volume change makes one live call and no other,
    // and that it carries the stored value: 1.4 is sent as 1.0.
    EXPECT_EQ(h.bridge->calls(), std::vector<std::string>{"setMasterVolume " +
                                                          testing::RecordingEngineBridge::number(stored) + " D"});
  }
}

TEST_F(Devices, RenamingTrimsAndIgnoresBlankNames) {
  // Both ways of renaming trim spaces, tabs and line breaks, and the engine receives the trimmed
  // name.
  vm->renameDevice("E", "  Studio Bus \n");
  EXPECT_EQ(other().name, "Studio Bus");
  EXPECT_EQ(h.pushedDevices()[1].name, "Studio Bus") << "the driver names the device pair after it";
  vm->renameSelectedDevice("\tSelected\t");
  EXPECT_EQ(dev().name, "Selected");
}

TEST_F(Devices, SelectedMixerBelongsToTheSelectedDevice) {
  EXPECT_FALSE(vm->selectedMixer());
  vm->setSelectedMixerId(std::string("M"));
  ASSERT_TRUE(vm->selectedMixer());
  EXPECT_EQ(vm->selectedMixer()->id, "M");
  // Any id can be set as the selected mixer, but the lookup searches the selected device alone, so
  // M2 yields nothing while D is selected.
  vm->setSelectedMixerId(std::string("M2"));
  EXPECT_FALSE(vm->selectedMixer()) << "M2 is another device's mixer";
}

TEST_F(Devices, ASeventeenthDeviceIsRefusedWithAMessage) {
  // 2 + 14 = 16 reaches the limit without exceeding it, so there is no message yet.
  for (int i = 0; i < 14; ++i) vm->addNewVirtualDevice();
  ASSERT_EQ(vm->devices().size(), 16u);
  EXPECT_FALSE(vm->deviceLimitMessage());
  const std::string selected = *vm->selectedDeviceId();
  resetRecord();
  // Three ways of adding a device are tried: a new one, a built-in preset and a custom preset. All
  // must obey the same limit and leave the selection alone.
  vm->addNewVirtualDevice();
  vm->applyBuiltInPreset(PresetGuideKind::teams, std::nullopt, std::nullopt, false, {});
  vm->applyCustomPreset(CustomPatchPreset{.name = "P", .deviceTemplate = dev()});
  EXPECT_EQ(vm->devices().size(), 16u);
  EXPECT_EQ(vm->deviceLimitMessage(), RouterViewModel::kDeviceLimitMessage);
  EXPECT_EQ(vm->selectedDeviceId(), selected);
  expectNothing("refused");
  vm->deleteSelectedDevice();
  vm->addNewVirtualDevice();
  EXPECT_EQ(vm->devices().size(), 16u);
  EXPECT_FALSE(vm->deviceLimitMessage()) << "cleared by the next device added";
}

class Layout : public EditingFixture {
 protected:
  // A device with two stereo sources, a mono source, a 2 in / 2 out plug-in
  // node, a mixer and two stereo monitors, none placed, selected.
  void build() {
    VirtualDeviceModel d = testing::device("L", "Layout");
    for (std::int64_t ch : {2, 2, 1})
      d.sources.push_back(SourceModel({.kind = SourceKind::hardware, .displayName = "In", .channels = ch}));
    d.vst3Nodes = {testing::pluginNode("P")};
    d.mixerNodes = {MixerNodeModel()};
    d.monitors = {MonitorModel({.deviceUID = "a", .displayName = "A"}), MonitorModel({.deviceUID = "b", .displayName = "B"})};
    // Applying the preset adds the device and selects it, so dev() is the device being laid out in
    // the tests that call build().
    vm->applyCustomPreset(CustomPatchPreset{.name = "Layout", .deviceTemplate = d});
  }
  // A missing coordinate fails the check and becomes -1, a value that no expected position uses.
  static std::pair<double, double> at(const std::optional<double>& x, const std::optional<double>& y) {
    EXPECT_TRUE(x && y);
    return {x.value_or(-1), y.value_or(-1)};
  }
  using P = std::pair<double, double>;
};

TEST_F(Layout, SwitchingOnPlacesEveryUnplacedCardColumnByColumn) {
  build();
  resetRecord();
  vm->setDeviceAdvancedMode(true);
  const VirtualDeviceModel& d = dev();
  EXPECT_TRUE(d.isAdvancedMode);
  // Sources stand at x 24, plug-ins and mixers at 342, outputs at 660. The mono source is placed
  // by the same column: 20, 20 + 237 = 257, 257 + 237 = 494.
  EXPECT_EQ(at(d.sources[0].canvasX, d.sources[0].canvasY), P(24, 20));
  EXPECT_EQ(at(d.sources[1].canvasX, d.sources[1].canvasY), P(24, 257));
  EXPECT_EQ(at(d.sources[2].canvasX, d.sources[2].canvasY), P(24, 494));
  EXPECT_EQ(at(d.vst3Nodes[0].canvasX, d.vst3Nodes[0].canvasY), P(342, 20));
  EXPECT_EQ(at(d.mixerNodes[0].canvasX, d.mixerNodes[0].canvasY), P(342, 242));
  EXPECT_EQ(at(d.virtualOutputCanvasX, d.virtualOutputCanvasY), P(660, 20));
  // Monitors share the column of the virtual output and start one stereo step below it, 20 + 237 =
  // 257; the next follows 227 further down.
  EXPECT_EQ(at(d.monitors[0].canvasX, d.monitors[0].canvasY), P(660, 257));
  EXPECT_EQ(at(d.monitors[1].canvasX, d.monitors[1].canvasY), P(660, 484));
  EXPECT_TRUE(saved());
  EXPECT_EQ(pushes(), 0u) << "the engine does not read positions";
  // Switching off and on again moves nothing.
  vm->updateSourceCanvasPosition(d.sources[1].id, 100, 900);
  vm->setDeviceAdvancedMode(false);
  EXPECT_FALSE(dev().isAdvancedMode);
  vm->setDeviceAdvancedMode(true);
  EXPECT_EQ(at(dev().sources[1].canvasX, dev().sources[1].canvasY), P(100, 900));
  EXPECT_EQ(at(dev().monitors[1].canvasX, dev().monitors[1].canvasY), P(660, 484));
}

TEST_F(Layout, PlacedCardsKeepTheirPlaceAndLoneCoordinatesAreReplaced) {
  build();
  vm->updateSourceCanvasPosition(dev().sources[0].id, 500, 600);
  std::string id = dev().sources[1].id;
  // An x without a y does not count as placed, so the 77 is overwritten and the card gets a full
  // position.
  vm->updateSource(id, [](SourceModel& s) { s.canvasX = 77; });
  vm->setDeviceAdvancedMode(true);
  EXPECT_EQ(at(dev().sources[0].canvasX, dev().sources[0].canvasY), P(500, 600));
  EXPECT_EQ(at(dev().sources[1].canvasX, dev().sources[1].canvasY), P(24, 257)) << "as if the first stood at its place";
}

TEST_F(Layout, PluginStepsAndWideOutputs) {
  VirtualDeviceModel d = testing::device("L", "Layout");
  d.vst3Nodes = {testing::pluginNode("A", 0, 0), testing::pluginNode("B", 8, 2), testing::pluginNode("C")};
  d.outputChannels = 8;
  d.monitors = {MonitorModel({.deviceUID = "a", .displayName = "A"})};
  vm->applyCustomPreset(CustomPatchPreset{.name = "L", .deviceTemplate = d});
  vm->setDeviceAdvancedMode(true);
  // A plug-in's step is 170 plus 26 per channel. A has 0 channels and takes 170; B with 8 and 2
  // takes 170 + 8 * 26 = 378, so the wider side counts and not the sum.
  EXPECT_EQ(*dev().vst3Nodes[1].canvasY, 20 + 170);
  EXPECT_EQ(*dev().vst3Nodes[2].canvasY, 20 + 170 + 378);
  // The virtual output grows by the same 26 per channel: 237 for 2 channels, 237 + 6 * 26 = 393
  // for 8, and 20 + 393 = 413.
  EXPECT_EQ(*dev().monitors[0].canvasY, 413);
}

TEST_F(Layout, AbsurdChannelCountsSaturateInsteadOfOverflowing) {
  VirtualDeviceModel d = testing::device("L", "Layout");
  // Half the maximum fits in the type, but 26 points per channel does not, so the step calculation
  // has to saturate. The second card of a column, or the first monitor, is where the result shows.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
  d.sources = {SourceModel({.kind = SourceKind::hardware, .displayName = "In", .channels = huge}),
               SourceModel({.kind = SourceKind::hardware, .displayName = "In"})};
  d.vst3Nodes = {testing::pluginNode("A", huge, 2), testing::pluginNode("B")};
  d.outputChannels = huge;
  d.monitors = {MonitorModel({.deviceUID = "a", .displayName = "A"})};
  vm->applyCustomPreset(CustomPatchPreset{.name = "L", .deviceTemplate = d});
  vm->setDeviceAdvancedMode(true);
  // The maximum is not representable as a double and rounds up to 2^63. Adding the 20 points of
  // the top margin disappears in the rounding at that size, so >= is the right comparison.
  const double limit = double(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(*dev().sources[1].canvasY, 0.0) << "a wrapped step would place it far above the canvas";
  EXPECT_GE(*dev().sources[1].canvasY, limit);
  EXPECT_GE(*dev().vst3Nodes[1].canvasY, limit);
  EXPECT_GE(*dev().monitors[0].canvasY, limit);
}

// The canvas reports how tall it draws the cards: a card taller than its
// step pushes the next one down to 20 points below it, an unplaced card
// goes below a placed one it would run into, and nodes added in the
// Advanced layout go below the lowest card's bottom. Cards the canvas does
// not report keep the fixed steps.
TEST_F(Layout, ReportedCardHeightsKeepPlacedCardsApart) {
  using Card = RouterViewModel::CanvasCard;
  build();
  // A second plug-in, placed already where the mixer would go by its step.
  VirtualDeviceModel d = dev();
  // It shares x 342 with the mixer, so the two would overlap if the layout looked at steps alone.
  VST3NodeModel placedNode = testing::pluginNode("Q");
  placedNode.canvasX = 342;
  placedNode.canvasY = 300;
  d.vst3Nodes.push_back(placedNode);
  vm->applyCustomPreset(CustomPatchPreset{.name = "Layout 2", .deviceTemplate = d});
  const std::string deviceId = dev().id;
  // The callback refers to the local deviceId while the view model belongs to the fixture, so it
  // must be replaced before this test body ends; the empty callback further down does that.
  vm->setCanvasCardHeights([&](const std::string& device, Card card, const std::string&) -> std::optional<double> {
    if (device != deviceId) return std::nullopt;
    if (card == Card::plugin) return 237.0;
    if (card == Card::mixer) return 347.0;
    if (card == Card::virtualOutput) return 300.0;
    return std::nullopt;
  });
  vm->setDeviceAdvancedMode(true);
  // The first plug-in ends at 20 + 237 = 257, and with the gap at 277, which is still above the
  // placed one at 300.
  EXPECT_EQ(*dev().vst3Nodes[0].canvasY, 20);
  EXPECT_EQ(*dev().vst3Nodes[1].canvasY, 300) << "placed before";
  // By the steps the mixer would go to 20 + 257 + 257 = 534, into the
  // placed plug-in (300 to 537, and the gap below it).
  EXPECT_EQ(*dev().mixerNodes[0].canvasY, 557);
  EXPECT_EQ(*dev().sources[1].canvasY, 257) << "sources are not reported: their steps";
  EXPECT_EQ(*dev().monitors[0].canvasY, 20 + 300 + 20) << "below the virtual output";
  // Monitors are not reported, so the second keeps the fixed step of 227 below the first, wherever
  // the first ended up.
  EXPECT_EQ(*dev().monitors[1].canvasY, 340 + 227);
  // Added in the Advanced layout: below the mixer's bottom (557 + 347).
  vm->addMixerNode();
  EXPECT_EQ(*dev().mixerNodes[1].canvasY, 557 + 347 + 20);
  vm->setCanvasCardHeights({});
  // The last mixer stands at 924. With no heights to go by, the new one lands at 924 + 230 = 1154.
  vm->addMixerNode();
  EXPECT_EQ(*dev().mixerNodes[2].canvasY, 557 + 347 + 20 + 230) << "without reports: 230 below the lowest";
}

TEST_F(Layout, DraggedPositionsAreRaisedTo8AndOnlyTheSelectedDevicesCardsMove) {
  // Both axes are raised separately to a minimum of 8, so a card cannot be dragged out of reach
  // past the top or left edge.
  vm->updateSourceCanvasPosition("S", -30, 5);
  EXPECT_EQ(at(dev().sources[0].canvasX, dev().sources[0].canvasY), P(8, 8));
  // Comparisons with NaN are false, so the order of operands in the clamp matters: NaN must come
  // out as 8 and not be stored.
  vm->updateVST3CanvasPosition("N", std::nan(""), 300);
  EXPECT_EQ(at(dev().vst3Nodes[0].canvasX, dev().vst3Nodes[0].canvasY), P(8, 300));
  vm->updateMixerCanvasPosition("M", 400, 410);
  vm->updateMonitorCanvasPosition("O", 9, 10);
  vm->updateVirtualOutputCanvasPosition(1, 1000);
  EXPECT_EQ(at(dev().mixerNodes[0].canvasX, dev().mixerNodes[0].canvasY), P(400, 410));
  EXPECT_EQ(at(dev().monitors[0].canvasX, dev().monitors[0].canvasY), P(9, 10));
  EXPECT_EQ(at(dev().virtualOutputCanvasX, dev().virtualOutputCanvasY), P(8, 1000));
  // M2 belongs to E while D is selected, so the call changes nothing and the mixer stays unplaced.
  vm->updateMixerCanvasPosition("M2", 400, 410);
  EXPECT_FALSE(other().mixerNodes[0].canvasX);
}

TEST_F(Layout, DismissingThePresetGuideClearsTheKind) {
  vm->applyBuiltInPreset(PresetGuideKind::teams, std::nullopt, std::nullopt, false, {});
  const std::string id = vm->devices().back().id;
  EXPECT_EQ(vm->devices().back().presetGuideKind, "teams");
  // Applying the preset leaves its own entries in the record; they are cleared so that the checks
  // below see the dismissal alone.
  resetRecord();
  vm->dismissPresetGuide(id);
  EXPECT_FALSE(vm->devices().back().presetGuideKind);
  // The kind is cleared in the model at once but written after a delay, so the save shows up when
  // the clock has moved on by 350 ms.
  EXPECT_FALSE(saved());
  h.advanceMs(350);
  EXPECT_TRUE(saved());
}

}  // namespace
}  // namespace tandrel
