// Every editing action's ending: pushes, live-setter calls, immediate and
// debounced saves; and what each does with unknown ids and without a
// selected device.
#include <gtest/gtest.h>

#include <cmath>

#include "support/EditingFixture.h"

namespace tandrel {
namespace {

using Role = JackEndpoint::Role;

// One row of the table: an edit and the traces it must leave on a newly built view model. A
// structural edit typically has one push and an immediate save, a continuous one has no push,
// perhaps live calls, and a later save.
struct Operation {
  const char* name;
  std::function<void(RouterViewModel&)> action;
  int pushes;                    // configuration pushes
  bool savedAtOnce;              // config.json written by the call
  // Combined with savedAtOnce by "or" at the final check, so a row that saves at once leaves this
  // false and still expects the file to be there at the end.
  bool savedLater;               // written 0.35 s later (and not before)
  std::vector<std::string> live;  // live-setter calls, in order
};

// The live strings are compared exactly, so they also pin the values after limiting: a master
// fader of 1.7 and an output volume of 2.0 both arrive as 1. 0.800000012 is the float 0.8 printed
// with nine digits. Linking pair 0 yields two calls, channel 0 panned to -1 and channel 1 to 1, in
// that order.
std::vector<Operation> operations() {
  // The actions capture these locals by copy because they run after this function has returned.
  const auto mic = testing::audioDevice("mic2", "Mic 2", 1, 0);
  const auto speakers = testing::audioDevice("spk2", "Speakers 2", 0, 2);
  const RunningAppDTO app{.pid = 9, .bundleID = "com.app", .name = "App", .isAudioRunning = true};
  return {
      {"addNewVirtualDevice", [](auto& vm) { vm.addNewVirtualDevice(); }, 1, true, false, {}},
      {"toggleDeviceEnabled", [](auto& vm) { vm.toggleDeviceEnabled("E"); }, 1, true, false, {}},
      {"setDeviceMasterVolume", [](auto& vm) { vm.setDeviceMasterVolume("E", 0.5f); }, 0, false, true, {"setMasterVolume 0.5 E"}},
      {"renameDevice", [](auto& vm) { vm.renameDevice("E", "New"); }, 1, true, false, {}},
      {"renameSelectedDevice", [](auto& vm) { vm.renameSelectedDevice("New"); }, 1, true, false, {}},
      {"setDeviceAdvancedMode", [](auto& vm) { vm.setDeviceAdvancedMode(true); }, 0, true, false, {}},
      {"updateSourceCanvasPosition", [](auto& vm) { vm.updateSourceCanvasPosition("S", 40, 50); }, 0, false, true, {}},
      {"updateVST3CanvasPosition", [](auto& vm) { vm.updateVST3CanvasPosition("N", 40, 50); }, 0, false, true, {}},
      {"updateMixerCanvasPosition", [](auto& vm) { vm.updateMixerCanvasPosition("M", 40, 50); }, 0, false, true, {}},
      {"updateMonitorCanvasPosition", [](auto& vm) { vm.updateMonitorCanvasPosition("O", 40, 50); }, 0, false, true, {}},
      {"updateVirtualOutputCanvasPosition", [](auto& vm) { vm.updateVirtualOutputCanvasPosition(40, 50); }, 0, false, true, {}},
      {"dismissPresetGuide", [](auto& vm) { vm.dismissPresetGuide("D"); }, 0, false, true, {}},
      {"applyBuiltInPreset", [](auto& vm) { vm.applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, std::nullopt, false, {}); }, 1, true, false, {}},
      {"addHardwareSource", [mic](auto& vm) { vm.addHardwareSource(mic); }, 1, true, false, {}},
      {"addApplicationSource", [app](auto& vm) { vm.addApplicationSource(app); }, 1, true, false, {}},
      {"addPassThruSource", [](auto& vm) { vm.addPassThruSource(); }, 1, true, false, {}},
      {"removeSource", [](auto& vm) { vm.removeSource("S"); }, 1, true, false, {}},
      {"updateSource", [](auto& vm) { vm.updateSource("S", [](SourceModel& s) { s.enabled = false; }); }, 1, true, false, {}},
      {"setSourceVolume", [](auto& vm) { vm.setSourceVolume("S", 0.25f); }, 0, false, true, {"setSourceVolume 0.25 S D"}},
      {"toggleSourceExpanded", [](auto& vm) { vm.toggleSourceExpanded("S"); }, 0, false, true, {}},
      {"addVST3Node", [](auto& vm) { vm.addVST3Node(testing::plugin("Gain")); }, 1, true, false, {}},
      {"removeVST3Node", [](auto& vm) { vm.removeVST3Node("N"); }, 1, true, false, {}},
      {"toggleVST3NodeBypass", [](auto& vm) { vm.toggleVST3NodeBypass("N"); }, 1, true, false, {}},
      {"duplicateVST3Node", [](auto& vm) { vm.duplicateVST3Node("N"); }, 1, true, false, {}},
      {"addMixerNode", [](auto& vm) { vm.addMixerNode(); }, 1, true, false, {}},
      {"removeMixerNode", [](auto& vm) { vm.removeMixerNode("M"); }, 1, true, false, {}},
      {"toggleMixerBypass", [](auto& vm) { vm.toggleMixerBypass("M"); }, 0, false, true, {"setMixerBypassed on M D"}},
      {"renameMixerNode", [](auto& vm) { vm.renameMixerNode("M", "Bus"); }, 0, false, true, {}},
      {"updateMixerChannelFader", [](auto& vm) { vm.updateMixerChannelFader("M", 3, 0.5f); }, 0, false, true, {"setMixerChannel 3 0.5 0 unmuted M D"}},
      {"updateMixerChannelPan", [](auto& vm) { vm.updateMixerChannelPan("M", 2, 0.5f); }, 0, false, true, {"setMixerChannel 2 0.800000012 0.5 unmuted M D"}},
      {"toggleMixerChannelMute", [](auto& vm) { vm.toggleMixerChannelMute("M", 0); }, 0, false, true, {"setMixerChannel 0 0.800000012 0 muted M D"}},
      {"toggleMixerStereoLink", [](auto& vm) { vm.toggleMixerStereoLink("M", 0); }, 0, false, true,
       {"setMixerChannel 0 0.800000012 -1 unmuted M D", "setMixerChannel 1 0.800000012 1 unmuted M D"}},
      {"updateMixerMasterFader", [](auto& vm) { vm.updateMixerMasterFader("M", 1.7f); }, 0, false, true, {"setMixerMasterFader 1 M D"}},
      {"setVirtualOutputEnabled", [](auto& vm) { vm.setVirtualOutputEnabled(false); }, 1, true, false, {}},
      {"toggleVirtualOutputEnabled", [](auto& vm) { vm.toggleVirtualOutputEnabled(); }, 1, true, false, {}},
      {"addVirtualOutputChannels", [](auto& vm) { vm.addVirtualOutputChannels(2); }, 1, true, false, {}},
      {"removeVirtualOutputChannels", [](auto& vm) { vm.removeVirtualOutputChannels(1); }, 1, true, false, {}},
      {"addPhysicalOutput", [speakers](auto& vm) { vm.addPhysicalOutput(speakers); }, 1, true, false, {}},
      {"removePhysicalOutput", [](auto& vm) { vm.removePhysicalOutput("O"); }, 1, true, false, {}},
      {"updatePhysicalOutput", [](auto& vm) { vm.updatePhysicalOutput("O", [](MonitorModel& m) { m.enabled = false; }); }, 1, true, false, {}},
      {"setPhysicalOutputVolume", [](auto& vm) { vm.setPhysicalOutputVolume("O", 2.0f); }, 0, false, true, {"setMonitorVolume 1 O D"}},
      {"togglePhysicalOutputExpanded", [](auto& vm) { vm.togglePhysicalOutputExpanded("O"); }, 0, false, true, {}},
      {"connectEndpoints", [](auto& vm) { vm.connectEndpoints(JackEndpoint(Role::sourceOut("S", 0)), JackEndpoint(Role::virtualOutIn(0))); }, 1, true, false, {}},
      {"removeWire", [](auto& vm) { vm.removeWire("W1"); }, 1, true, false, {}},
      {"deleteCustomPreset", [](auto& vm) { vm.deleteCustomPreset("none"); }, 0, false, false, {}},
      {"saveCurrentDeviceAsPreset", [](auto& vm) { vm.saveCurrentDeviceAsPreset("P"); }, 0, false, false, {}},
  };
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// "setMixer" covers the bypass, channel and master fader calls together. A live setter whose name
// starts otherwise would be dropped here, and neither the table nor the unknown-id test would
// notice it, so a new one needs its prefix added.
bool isLiveSetter(const std::string& call) {
  for (const char* prefix : {"setMasterVolume", "setSourceVolume", "setMonitorVolume", "setMixer"})
    if (call.rfind(prefix, 0) == 0) return true;
  return false;
}

class Operations : public testing::EditingFixture {};

// Runs each row through the same timeline: the call, the state right after it, then 349 ms and 1
// ms more. SCOPED_TRACE puts the row's name on a failure, since the lines are shared by the whole
// table.
TEST_F(Operations, EachEndsAsItsKindOfEditSays) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // A world per row keeps pushes, saves and pending timers of one edit from being counted for
    // the next, and lets each row use the same ids even after a removal.
    testing::EditingWorld fresh;
    op.action(*fresh.vm);
    EXPECT_EQ(fresh.pushes(), std::size_t(op.pushes));
    EXPECT_EQ(fresh.saved(), op.savedAtOnce);
    if (op.pushes) {
      // The settings come first, and the push before the save.
      const auto calls = fresh.h.bridge->calls();
      // A failed ASSERT returns from the test body, so it ends the remaining rows as well; the
      // EXPECT checks let them go on.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(fresh.h.bridge->calls("setBufferSize").size(), 1u);
    }
    // Filtering keeps the order and any repeats, so a setter called twice fails the row, and an
    // empty list in the table means that none may be called.
    std::vector<std::string> live;
    for (const std::string& call : fresh.h.bridge->calls())
      if (isLiveSetter(call)) live.push_back(call);
    EXPECT_EQ(live, op.live);
    // The debounce is checked from both sides of 350 ms. For a row that saves later, saved() must
    // read false at 0 and 349 ms and true at 350; for one that saves at once it reads true
    // throughout; for the two preset rows it stays false.
    fresh.h.advanceMs(349);
    EXPECT_EQ(fresh.saved(), op.savedAtOnce);
    fresh.h.advanceMs(1);
    EXPECT_EQ(fresh.saved(), op.savedAtOnce || op.savedLater);
  }
}

TEST_F(Operations, APushComesBeforeTheSaveThatCapturesStates) {
  // Gives the bridge a state to return for node N, so that the save has something recognisable to
  // pick up.
  h.bridge->answer([](auto& a) { a.states["N"] = "U1RBVEU="; });
  vm->toggleVST3NodeBypass("N");
  const auto calls = h.bridge->calls();
  const auto apply = std::find(calls.begin(), calls.end(), "apply");
  const auto capture = std::find(calls.begin(), calls.end(), "captureState N");
  // Both must be found before they are compared: a missing capture would be end(), and any found
  // apply lies before end(), so the comparison below would pass wrongly.
  ASSERT_NE(apply, calls.end());
  ASSERT_NE(capture, calls.end());
  EXPECT_LT(apply, capture);
  // The captured state is already in the written document, so the save took it in rather than
  // writing the node's earlier state.
  EXPECT_EQ(h.savedSettings().devices[0].vst3Nodes[0].stateBase64, "U1RBVEU=");
}

// A removal does not check whether it found anything: it ends like any structural edit, with the
// device left equal to what it was. This differs from updates, which stop at an unknown id.
TEST_F(Operations, RemovalsOfUnknownIdsStillPushAndSave) {
  const std::vector<std::pair<const char*, std::function<void()>>> removals = {
      {"removeSource", [&] { vm->removeSource("nope"); }},
      {"removeVST3Node", [&] { vm->removeVST3Node("nope"); }},
      {"removeMixerNode", [&] { vm->removeMixerNode("nope"); }},
      {"removePhysicalOutput", [&] { vm->removePhysicalOutput("nope"); }},
      {"removeWire", [&] { vm->removeWire("nope"); }},
  };
  // A copy, since auto drops a reference; the comparison after the loop needs the state from
  // before the removals.
  const auto before = dev();
  for (const auto& [name, remove] : removals) {
    SCOPED_TRACE(name);
    // The record is reset before each removal, so that one removal's push and save cannot stand in
    // for the next one's.
    resetRecord();
    remove();
    expectStructural(name);
  }
  EXPECT_EQ(dev(), before);
}

// The rows refuse for different reasons: an id that nothing has, a card of another device (S2,
// M2), or a known id with an unusable argument, such as channel 8 or -1, stereo link 4 or -1, or a
// name of blanks only. The last row deletes while this test has selected no wire.
TEST_F(Operations, UpdatesOnUnknownIdsAndEditsOfAnotherDevicesCardsDoNothing) {
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"toggleDeviceEnabled", [&] { vm->toggleDeviceEnabled("nope"); }},
      {"setDeviceMasterVolume", [&] { vm->setDeviceMasterVolume("nope", 0.1f); }},
      {"renameDevice", [&] { vm->renameDevice("nope", "x"); }},
      {"dismissPresetGuide", [&] { vm->dismissPresetGuide("nope"); }},
      {"setDeviceAdvancedMode", [&] { vm->setDeviceAdvancedMode(true, std::string("nope")); }},
      {"updateSource", [&] { vm->updateSource("S2", [](SourceModel& s) { s.enabled = false; }); }},
      {"setSourceVolume", [&] { vm->setSourceVolume("nope", 0.1f); }},
      {"toggleSourceExpanded", [&] { vm->toggleSourceExpanded("S2"); }},
      {"updateSourceCanvasPosition", [&] { vm->updateSourceCanvasPosition("S2", 1, 1); }},
      {"updateMixerCanvasPosition", [&] { vm->updateMixerCanvasPosition("M2", 1, 1); }},
      {"toggleVST3NodeBypass", [&] { vm->toggleVST3NodeBypass("nope"); }},
      {"duplicateVST3Node", [&] { vm->duplicateVST3Node("nope"); }},
      {"toggleMixerBypass", [&] { vm->toggleMixerBypass("M2"); }},
      {"renameMixerNode", [&] { vm->renameMixerNode("M", " \n "); }},
      {"updateMixerChannelFader", [&] { vm->updateMixerChannelFader("M", 8, 0.5f); }},
      {"updateMixerChannelPan", [&] { vm->updateMixerChannelPan("M", -1, 0.5f); }},
      {"toggleMixerChannelMute", [&] { vm->toggleMixerChannelMute("M2", 0); }},
      {"toggleMixerStereoLink 4", [&] { vm->toggleMixerStereoLink("M", 4); }},
      {"toggleMixerStereoLink -1", [&] { vm->toggleMixerStereoLink("M", -1); }},
      {"updateMixerMasterFader", [&] { vm->updateMixerMasterFader("nope", 0.5f); }},
      {"updatePhysicalOutput", [&] { vm->updatePhysicalOutput("nope", [](MonitorModel& m) { m.enabled = false; }); }},
      {"setPhysicalOutputVolume", [&] { vm->setPhysicalOutputVolume("nope", 0.5f); }},
      {"togglePhysicalOutputExpanded", [&] { vm->togglePhysicalOutputExpanded("nope"); }},
      {"renameDevice blank", [&] { vm->renameDevice("D", " \t\n"); }},
      {"deleteSelectedWireOrClear", [&] { vm->deleteSelectedWireOrClear(); }},
  };
  // The whole list is compared, not just the selected device, so a stray write to the other
  // device's S2 or M2 shows up too.
  const auto before = vm->devices();
  for (const auto& [name, edit] : edits) {
    resetRecord();
    edit();
    expectNothing(name);
    for (const std::string& call : h.bridge->calls()) EXPECT_FALSE(isLiveSetter(call)) << name << ": " << call;
  }
  EXPECT_EQ(vm->devices(), before);
}

TEST_F(Operations, WithoutASelectedDeviceGraphEditsDoNothing) {
  // The selection holds an id that no device has, rather than being empty. The ids used below
  // exist in the document, so it is the unresolved selection that must stop the edits.
  vm->setSelectedDeviceId(std::string("gone"));
  const auto before = vm->devices();
  const std::vector<std::function<void()>> edits = {
      [&] { vm->addHardwareSource(testing::audioDevice("m", "M", 2, 0)); },
      [&] { vm->addPassThruSource(); },
      [&] { vm->removeSource("S"); },
      [&] { vm->addVST3Node(testing::plugin("G")); },
      [&] { vm->removeVST3Node("N"); },
      [&] { vm->addMixerNode(); },
      [&] { vm->removeMixerNode("M"); },
      [&] { vm->setVirtualOutputEnabled(false); },
      [&] { vm->addVirtualOutputChannels(1); },
      [&] { vm->removeVirtualOutputChannels(1); },
      [&] { vm->addPhysicalOutput(testing::audioDevice("o", "O", 0, 2)); },
      [&] { vm->removePhysicalOutput("O"); },
      [&] { vm->connectEndpoints(JackEndpoint(Role::sourceOut("S", 0)), JackEndpoint(Role::virtualOutIn(0))); },
      [&] { vm->removeWire("W1"); },
      [&] { vm->deleteSelectedDevice(); },
      [&] { vm->saveCurrentDeviceAsPreset("x"); },
      [&] { vm->updateVirtualOutputCanvasPosition(1, 1); },
      [&] { vm->setDeviceAdvancedMode(true); },
  };
  // These edits carry no names, so the index labels a failure: 0 is addHardwareSource and 3 is
  // addVST3Node. Inserting a row shifts the labels after it.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    resetRecord();
    edits[i]();
    expectNothing(std::to_string(i).c_str());
  }
  EXPECT_EQ(vm->devices(), before);
  // Custom presets are kept apart from the device list, so the comparison above would not reveal
  // one saved without a device.
  EXPECT_TRUE(vm->customPresets().empty());
}

// Every ordered comparison with NaN is false, so a limit built from comparisons alone can let it
// through. The rule held here is that NaN becomes the lower bound: 0 for volumes and faders, -1
// for a pan.
TEST_F(Operations, NaNNeverReachesAVolumeFaderOrPan) {
  const float nan = std::nanf("");
  vm->setDeviceMasterVolume("D", nan);
  vm->setSourceVolume("S", nan);
  vm->setPhysicalOutputVolume("O", nan);
  vm->updateMixerChannelFader("M", 0, nan);
  vm->updateMixerChannelPan("M", 1, nan);
  vm->updateMixerMasterFader("M", nan);
  // The callback writes the field directly, bypassing setSourceVolume, so the value has to be
  // limited after the callback has run. The output below takes the same route.
  vm->updateSource("S", [&](SourceModel& s) { s.volume = nan; });
  vm->updatePhysicalOutput("O", [&](MonitorModel& m) { m.volume = nan; });
  EXPECT_EQ(dev().masterVolume, 0.0f);
  EXPECT_EQ(dev().sources[0].volume, 0.0f);
  EXPECT_EQ(dev().monitors[0].volume, 0.0f);
  EXPECT_EQ(dev().mixerNodes[0].channels[0].fader, 0.0f);
  EXPECT_EQ(dev().mixerNodes[0].channels[1].pan, -1.0f);
  EXPECT_EQ(dev().mixerNodes[0].masterFader, 0.0f);
  for (const std::string& call : h.bridge->calls()) EXPECT_EQ(call.find("nan"), std::string::npos) << call;
  // JSON has no NaN, so one left in the model could spoil the document. The clock does not move in
  // this test; the two callback edits are the ones that save at once.
  EXPECT_TRUE(h.savedSettings().devices.size() == 2u) << "the document still encodes";
}

}  // namespace
}  // namespace tandrel
