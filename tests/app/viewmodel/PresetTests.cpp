// The built-in meeting-application presets and user presets.
#include <gtest/gtest.h>

#include <set>

#include "support/EditingFixture.h"

namespace tandrel {
namespace {

using testing::EditingFixture;

// A wire as "src:ch>dst:ch kind", with ids named by the test.
std::vector<std::string> wiresOf(const VirtualDeviceModel& d, const std::map<std::string, std::string>& names) {
  // An empty id stands for the virtual output. An id missing from the map is returned as it is, so
  // a wire to an unexpected node shows its raw id in the failed comparison instead of being
  // hidden.
  auto name = [&](const std::string& id) {
    if (id.empty()) return std::string("VO");
    const auto found = names.find(id);
    return found == names.end() ? id : found->second;
  };
  // The wires keep the order of the device's list, so comparing the result also checks the order
  // in which they were made. The kind is printed as its raw enum number: "M:0>P1:0 2" is channel 0
  // of the microphone into channel 0 of the first plug-in, and 2 is the source-to-plug-in kind.
  std::vector<std::string> out;
  for (const WireModel& w : d.wires)
    out.push_back(name(w.srcNodeId) + ":" + std::to_string(w.srcChannel) + ">" + name(w.dstNodeId) + ":" +
                  std::to_string(w.dstChannel) + " " + std::to_string(rawValue(w.kind)));
  return out;
}

// Applies a built-in preset to the fixture's view model and reads the outcome from the newest
// device. Since generated ids can't be known in advance, names() turns them into short labels that
// wiresOf() prints, and whole wirings can be compared as text.
class BuiltInPresets : public EditingFixture {
 protected:
  // A preset appends its device, so the newest is at the back. Call this again after each further
  // preset: a reference held from before then names an older device and may no longer be valid
  // once the list has grown.
  const VirtualDeviceModel& added() const { return vm->devices().back(); }
  std::map<std::string, std::string> names() const {
    std::map<std::string, std::string> n;
    const VirtualDeviceModel& d = added();
    // One letter per source kind is enough because these presets make at most one microphone and
    // one application source. Two sources of the same kind would get the same label and could not
    // be told apart in the wires.
    for (const auto& s : d.sources) n[s.id] = s.kind == SourceKind::hardware ? "M" : "A";
    // Plug-ins are numbered from 1 in list order, so the labels also show whether the chain
    // follows the order in which the plug-ins were passed.
    for (std::size_t i = 0; i < d.vst3Nodes.size(); ++i) n[d.vst3Nodes[i].id] = "P" + std::to_string(i + 1);
    for (const auto& m : d.monitors) n[m.id] = "O";
    return n;
  }
};

TEST_F(BuiltInPresets, StereoMicrophoneThroughThreePluginsAndTheMeetingOnTheMonitor) {
  // A wire is selected beforehand so that the empty selection checked below proves that the preset
  // clears it.
  vm->setSelectedWireId(std::string("W1"));
  // The bundle identifier has nothing to do with the preset, so finding process 321 below shows
  // that the application was matched by its name. A second, unrelated application is delivered
  // first, so taking the first entry would fail.
  const RunningAppDTO teams{.pid = 321, .bundleID = "com.example.whatever", .name = "Microsoft Teams", .isAudioRunning = false};
  // Discovery delivers the running applications.
  h.bridge->answer([&](auto& a) { a.appsJSON = *encodeRunningApps({{.pid = 1, .bundleID = "x.other", .name = "Other", .isAudioRunning = true}, teams}); });
  vm->refreshDiscovery();
  // Discovery answers asynchronously. Without settling here the preset would be applied before the
  // running applications are known.
  h.settle();
  // Drops what the discovery recorded, so the structural check at the end judges the preset alone.
  resetRecord();
  vm->applyBuiltInPreset(PresetGuideKind::teams, testing::audioDevice("mic", "USB Mic", 2, 0),
                         testing::audioDevice("spk", "Speakers", 0, 2), true,
                         {testing::plugin("EQ"), testing::plugin("Comp", "au", "AU:1:2:3"), testing::plugin("Gate")});
  const VirtualDeviceModel& d = added();
  EXPECT_EQ(d.name, "Teams Mic & Audio");
  EXPECT_EQ(d.presetGuideKind, "teams");
  EXPECT_EQ(vm->selectedDeviceId(), d.id);
  EXPECT_FALSE(vm->selectedWireId());
  EXPECT_FALSE(d.isAdvancedMode);
  ASSERT_EQ(d.sources.size(), 2u);
  EXPECT_EQ(d.sources[0].kind, SourceKind::hardware);
  EXPECT_EQ(d.sources[0].deviceUID, "mic");
  EXPECT_EQ(d.sources[0].displayName, "USB Mic");
  EXPECT_EQ(d.sources[1].kind, SourceKind::application);
  EXPECT_EQ(d.sources[1].bundleID, "com.example.whatever");
  EXPECT_EQ(d.sources[1].pidHint, 321);
  EXPECT_EQ(d.sources[1].displayName, "Microsoft Teams");
  EXPECT_TRUE(d.sources[1].muteWhenCapturing);
  ASSERT_EQ(d.vst3Nodes.size(), 3u);
  EXPECT_EQ(d.vst3Nodes[1].pluginFormat, "au");
  EXPECT_EQ(d.vst3Nodes[1].classUID, "AU:1:2:3");
  EXPECT_EQ(d.vst3Nodes[1].stateBase64, "");
  ASSERT_EQ(d.monitors.size(), 1u);
  EXPECT_EQ(d.monitors[0].deviceUID, "spk");
  // Two separate paths. The microphone runs through the plug-ins in order and ends at the virtual
  // output, with kinds 2, 3, 3 and 4 along the way. The application goes straight to the monitor
  // with kind 1 and never enters the virtual output, so the meeting is not sent back to itself.
  // Each hop lists channel 0 before channel 1.
  EXPECT_EQ(wiresOf(d, names()),
            (std::vector<std::string>{"M:0>P1:0 2", "M:1>P1:1 2", "P1:0>P2:0 3", "P1:1>P2:1 3", "P2:0>P3:0 3",
                                      "P2:1>P3:1 3", "P3:0>VO:0 4", "P3:1>VO:1 4", "A:0>O:0 1", "A:1>O:1 1"}));
  expectStructural("preset");
}

// With one input channel, channel 0 is wired to both sides, whether the next node is the virtual
// output or the first plug-in. From the plug-in on, the chain is stereo again.
TEST_F(BuiltInPresets, MonoMicrophoneFeedsBothChannels) {
  vm->applyBuiltInPreset(PresetGuideKind::zoom, testing::audioDevice("mic", "Mic", 1, 0), std::nullopt, false, {});
  EXPECT_EQ(wiresOf(added(), names()), (std::vector<std::string>{"M:0>VO:0 0", "M:0>VO:1 0"}));
  // A device reporting 0 input channels is treated as mono: the source gets 1 channel and channel
  // 0 feeds both plug-in inputs.
  vm->applyBuiltInPreset(PresetGuideKind::zoom, testing::audioDevice("mic", "Mic", 0, 0), std::nullopt, false,
                         {testing::plugin("EQ")});
  EXPECT_EQ(added().sources[0].channels, 1);
  EXPECT_EQ(wiresOf(added(), names()),
            (std::vector<std::string>{"M:0>P1:0 2", "M:0>P1:1 2", "P1:0>VO:0 4", "P1:1>VO:1 4"}));
  // The channel count is capped, 64 becoming 32, but only the first two channels are wired, one to
  // each side.
  vm->applyBuiltInPreset(PresetGuideKind::zoom, testing::audioDevice("mic", "Mic", 64, 0), std::nullopt, false, {});
  EXPECT_EQ(added().sources[0].channels, 32);
  EXPECT_EQ(wiresOf(added(), names()), (std::vector<std::string>{"M:0>VO:0 0", "M:1>VO:1 0"}));
}

TEST_F(BuiltInPresets, WithoutAMicrophoneThePluginsStayUnconnected) {
  vm->applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, testing::audioDevice("spk", "Speakers", 0, 2), true,
                         {testing::plugin("A"), testing::plugin("B")});
  const VirtualDeviceModel& d = added();
  ASSERT_EQ(d.sources.size(), 1u);
  // With no running application to match, the source falls back to a fixed bundle identifier and
  // display name, and a process id of 0.
  EXPECT_EQ(d.sources[0].bundleID, "us.zoom.xos") << "Zoom is not running";
  EXPECT_EQ(d.sources[0].pidHint, 0);
  EXPECT_EQ(d.sources[0].displayName, "Zoom");
  EXPECT_EQ(d.vst3Nodes.size(), 2u);
  // The two plug-ins are added but not even wired to each other: the chain is built only when
  // there is a microphone to feed it. The application's path to the monitor doesn't depend on it.
  EXPECT_EQ(wiresOf(d, names()), (std::vector<std::string>{"A:0>O:0 1", "A:1>O:1 1"}));
  // Capture without an output: not muted, no wire; a 1-channel output: one wire.
  vm->applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, std::nullopt, true, {});
  EXPECT_FALSE(added().sources[0].muteWhenCapturing);
  EXPECT_TRUE(added().wires.empty());
  // Only the application's channel 0 reaches a one-channel output. Channel 1 gets no wire rather
  // than being mixed into the same input.
  vm->applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, testing::audioDevice("spk", "Mono", 0, 1), true, {});
  EXPECT_EQ(wiresOf(added(), names()), std::vector<std::string>{"A:0>O:0 1"});
}

TEST_F(BuiltInPresets, NamesAreMadeUniqueIgnoringLetterCase) {
  // The plain name is taken by D and the one ending in 2 by E, the latter in lower case. A
  // case-sensitive search would stop at 2; ignoring case, the first free number is 3.
  vm->renameDevice("D", "Teams Mic & Audio");
  vm->renameDevice("E", "teams mic & audio 2");
  vm->applyBuiltInPreset(PresetGuideKind::teams, std::nullopt, std::nullopt, false, {});
  EXPECT_EQ(added().name, "Teams Mic & Audio 3");
  // A Zoom application matched by its bundle identifier whatever its name.
  h.bridge->answer([](auto& a) { a.appsJSON = R"([{"pid":5,"bundleID":"com.ZOOM.client","name":"Meetings","isAudioRunning":true}])"; });
  vm->refreshDiscovery();
  h.settle();
  vm->applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, std::nullopt, true, {});
  // The fallback source would have process id 0, so 5 shows that the running application was
  // found, although its identifier differs in letter case and isn't the fallback one.
  EXPECT_EQ(added().sources[0].pidHint, 5);
}

class CustomPresets : public EditingFixture {};

TEST_F(CustomPresets, SaveReplacesByNameIgnoringCaseAndBlankNamesUseTheDevicesName) {
  // The bridge answers with a state for plug-in N, which the saved template must contain. Finding
  // it there shows that saving asks the engine for current states before it copies the device.
  h.bridge->answer([](auto& a) { a.states["N"] = "TElWRQ=="; });
  vm->saveCurrentDeviceAsPreset("  \n");
  ASSERT_EQ(vm->customPresets().size(), 1u);
  EXPECT_EQ(vm->customPresets()[0].name, "Dev");
  EXPECT_EQ(vm->customPresets()[0].deviceTemplate.vst3Nodes[0].stateBase64, "TElWRQ==") << "states captured first";
  EXPECT_FALSE(saved()) << "config.json is not written";
  const std::string id = vm->customPresets()[0].id;
  // The device changes between the two saves, so the template's name tells whether the second save
  // took a new snapshot or kept the first.
  vm->renameDevice("D", "Changed");
  vm->saveCurrentDeviceAsPreset("DEV");
  ASSERT_EQ(vm->customPresets().size(), 1u);
  // The match "DEV" against "Dev" replaces the entry in place: the id stays, while the name takes
  // the new spelling and the template the device's present content.
  EXPECT_EQ(vm->customPresets()[0].id, id);
  EXPECT_EQ(vm->customPresets()[0].name, "DEV");
  EXPECT_EQ(vm->customPresets()[0].deviceTemplate.name, "Changed");
  vm->saveCurrentDeviceAsPreset("Second");
  EXPECT_EQ(vm->customPresets().size(), 2u);
  // Read back from disk, as the list in memory alone would not show that each save reaches the
  // presets file.
  const QByteArray file = testing::ViewModelHarness::readFile(h.path("presets.json"));
  EXPECT_EQ(decodePresets(file.toStdString())->size(), 2u);
}

TEST_F(CustomPresets, ApplyingTwiceGivesTwoIndependentlyIdentifiedCopies) {
  vm->setDeviceAdvancedMode(true);
  vm->saveCurrentDeviceAsPreset("Studio");
  const CustomPatchPreset preset = vm->customPresets()[0];
  resetRecord();
  vm->applyCustomPreset(preset);
  vm->applyCustomPreset(preset);
  // One push to the engine per applied preset, not one for each node or wire that is copied.
  EXPECT_EQ(pushes(), 2u);
  ASSERT_EQ(vm->devices().size(), 4u);
  const VirtualDeviceModel& d0 = vm->devices()[0];
  const VirtualDeviceModel& a = vm->devices()[2];
  const VirtualDeviceModel& b = vm->devices()[3];
  EXPECT_EQ(a.name, "Studio");
  // The device is named after the preset, and the second copy gets a number because the first
  // already holds the name.
  EXPECT_EQ(b.name, "Studio 2");
  EXPECT_EQ(vm->selectedDeviceId(), b.id);
  std::set<std::string> ids;
  // The device the preset was saved from is included, so an id reused from the template is caught
  // as well as one shared by the two copies.
  for (const VirtualDeviceModel* d : {&d0, &a, &b}) {
    EXPECT_TRUE(d->isAdvancedMode);
    ids.insert(d->id);
    for (const auto& s : d->sources) ids.insert(s.id);
    for (const auto& n : d->vst3Nodes) ids.insert(n.id);
    for (const auto& m : d->mixerNodes) ids.insert(m.id);
    for (const auto& m : d->monitors) ids.insert(m.id);
    for (const auto& w : d->wires) ids.insert(w.id);
  }
  // One device, one source, one plug-in, one mixer, one monitor and eight wires make 13 ids. Three
  // devices need 39 distinct ones; the set drops duplicates, so a single shared id lowers the
  // count.
  const std::size_t perDevice = 1 + 1 + 1 + 1 + 1 + 8;
  EXPECT_EQ(ids.size(), 3 * perDevice) << "no id is shared";
  // Wired like the template, the virtual output kept as "".
  std::map<std::string, std::string> names = {{"S", "S"}, {"N", "N"}, {"M", "M"}, {"O", "O"}};
  // Both maps lead to the same four letters, which makes the wirings comparable despite different
  // ids. A copied wire still pointing at a template node would miss this map if its id is longer
  // than those letters, and the id check above covers the nodes themselves.
  std::map<std::string, std::string> namesA = {{a.sources[0].id, "S"}, {a.vst3Nodes[0].id, "N"}, {a.mixerNodes[0].id, "M"}, {a.monitors[0].id, "O"}};
  EXPECT_EQ(wiresOf(a, namesA), wiresOf(d0, names));
  EXPECT_EQ(a.sources[0].canvasY, d0.sources[0].canvasY) << "positions kept";
}

// Every field of the template but the ids reaches the new device, the
// engine and config.json: plug-in states and bypass, mixer strips, links
// and faders, volumes, flags, channel counts and positions.
TEST_F(CustomPresets, ApplyingKeepsEveryFieldOfTheTemplateButItsIds) {
  // A field lost while applying falls back to its default, which goes unnoticed if the template
  // holds that default too. When a field is added to the model, give it a different value here.
  VirtualDeviceModel::Fields f;
  f.id = "T";
  f.name = "Template";
  f.enabled = false;
  f.virtualOutputEnabled = false;
  f.masterVolume = 0.35f;
  f.outputChannels = 4;
  f.presetGuideKind = "teams";
  f.isAdvancedMode = true;
  f.virtualOutputCanvasX = 910.0;
  f.virtualOutputCanvasY = 33.0;
  f.sources = {SourceModel({.id = "app", .kind = SourceKind::application, .bundleID = "com.example.call",
                            .pidHint = 77, .displayName = "Call", .channels = 1, .enabled = false,
                            .muteWhenCapturing = true, .volume = 0.4f, .isOptionsExpanded = false,
                            .canvasX = 11.0, .canvasY = 12.0}),
               SourceModel({.id = "mic", .kind = SourceKind::hardware, .deviceUID = "usb", .displayName = "Mic",
                            .volume = 0.7f})};
  f.vst3Nodes = {VST3NodeModel{.id = "eq", .bundlePath = "/p/EQ.vst3", .classUID = "EQ", .name = "EQ",
                               .inputChannels = 1, .outputChannels = 4, .stateBase64 = "RVEgc3RhdGU=",
                               .canvasX = 300.0, .canvasY = 40.0},
                 VST3NodeModel{.id = "comp", .bundlePath = "/p/Comp", .classUID = "AU:1:2:3", .name = "Comp",
                               .pluginFormat = "au", .enabled = false, .bypassed = true,
                               .stateBase64 = "Q09NUA=="}};
  std::vector<MixerChannelModel> strips;
  // The strips differ from each other so that a swapped or dropped one shows: faders rise from 0.0
  // to 0.7, even strips are panned to -0.25 and odd ones to 0.5, and only strip 5 is muted. Strip
  // 3, for example, has fader 0.3 and pan 0.5.
  for (int k = 0; k < 8; ++k)
    strips.push_back(MixerChannelModel({.fader = 0.1f * float(k), .pan = k % 2 ? 0.5f : -0.25f, .muted = k == 5}));
  f.mixerNodes = {MixerNodeModel({.id = "desk", .name = "Desk", .bypassed = true, .masterFader = 0.3f,
                                  .channels = strips, .stereoLinkedPairs = {false, true, false, true},
                                  .canvasX = 500.0, .canvasY = 60.0}),
                  MixerNodeModel({.id = "sub", .name = "Sub", .enabled = false, .masterFader = 0.95f,
                                  .channels = {MixerChannelModel({.fader = 0.66f, .pan = 1.0f})},
                                  .stereoLinkedPairs = {true}})};
  f.monitors = {MonitorModel({.id = "spk", .deviceUID = "spk", .displayName = "Speakers", .channels = 1,
                              .enabled = false, .volume = 0.6f, .isOptionsExpanded = false, .canvasX = 700.0,
                              .canvasY = 80.0})};
  using testing::wire;
  // Six different wire kinds, several with unequal channels at their two ends, such as 3 to 1, so
  // exchanged ends or channels would not compare equal. The empty destination is the virtual
  // output and must stay empty when ids are replaced.
  f.wires = {wire(WireKind::sourceToVST3, "mic", 0, "eq", 0),       wire(WireKind::vst3ToVST3, "eq", 3, "comp", 1),
             wire(WireKind::vst3ToMixer, "comp", 1, "desk", 6),      wire(WireKind::mixerToMixer, "desk", 1, "sub", 2),
             wire(WireKind::mixerToVirtualOut, "sub", 0, "", 3),
             wire(WireKind::sourceToPhysicalOut, "app", 0, "spk", 0)};
  const VirtualDeviceModel t(f);
  resetRecord();
  vm->applyCustomPreset(CustomPatchPreset{.id = "C", .name = "Desk Setup", .deviceTemplate = t});
  expectStructural("apply");
  const VirtualDeviceModel& d = vm->devices().back();
  EXPECT_EQ(d.name, "Desk Setup");
  EXPECT_EQ(vm->selectedDeviceId(), d.id);

  // The new device with the template's ids put back is the template.
  VirtualDeviceModel back = d;
  // Maps each new id to the template's. The restore calls fill it and the wire loop reads it, so
  // the nodes must be handled before the wires.
  std::map<std::string, std::string> old;
  // Pairs copies with originals by position, so a changed node order fails too. A size mismatch
  // leaves only this lambda, not the test, which then goes on to the later checks.
  auto restore = [&old](auto& copies, const auto& originals) {
    ASSERT_EQ(copies.size(), originals.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
      EXPECT_NE(copies[i].id, originals[i].id) << "a new id";
      old[copies[i].id] = originals[i].id;
      copies[i].id = originals[i].id;
    }
  };
  restore(back.sources, t.sources);
  restore(back.vst3Nodes, t.vst3Nodes);
  restore(back.mixerNodes, t.mixerNodes);
  restore(back.monitors, t.monitors);
  ASSERT_EQ(back.wires.size(), t.wires.size());
  for (std::size_t i = 0; i < back.wires.size(); ++i) {
    WireModel& w = back.wires[i];
    w.id = t.wires[i].id;
    // The lookup comes first because operator[] would insert an empty string for an unknown id and
    // so silently turn that wire end into the virtual output.
    if (old.count(w.srcNodeId)) w.srcNodeId = old[w.srcNodeId];
    if (old.count(w.dstNodeId)) w.dstNodeId = old[w.dstNodeId];
  }
  EXPECT_NE(d.id, t.id);
  back.id = t.id;
  // The name is put back along with the id, since the device takes the preset's name and not the
  // template's.
  back.name = t.name;
  EXPECT_EQ(testing::jsonOf(back), testing::jsonOf(t));

  // What the engine received and what was saved.
  EXPECT_EQ(testing::jsonOf(h.pushedDevices().back()), testing::jsonOf(d));
  EXPECT_EQ(testing::jsonOf(h.savedSettings().devices.back()), testing::jsonOf(d));
}

TEST_F(CustomPresets, UnknownWireEndsAreKeptAndDeletingRemovesById) {
  VirtualDeviceModel t = testing::device("T", "T");
  // No node of the template has this id, so there is no new id to replace it with. The wire must
  // survive with its end unchanged.
  t.wires = {testing::wire(WireKind::sourceToVirtualOut, "elsewhere", 0, "", 0)};
  t.presetGuideKind = "zoom";
  vm->applyCustomPreset(CustomPatchPreset{.id = "C", .name = "Made", .deviceTemplate = t});
  EXPECT_EQ(vm->devices().back().wires[0].srcNodeId, "elsewhere");
  EXPECT_EQ(vm->devices().back().presetGuideKind, "zoom");
  vm->saveCurrentDeviceAsPreset("One");
  vm->saveCurrentDeviceAsPreset("Two");
  const std::string first = vm->customPresets()[0].id;
  // With the file gone, its existence after the next call can only come from a new write.
  QFile::remove(h.path("presets.json"));
  vm->deleteCustomPreset("unknown");
  EXPECT_EQ(vm->customPresets().size(), 2u);
  EXPECT_TRUE(h.exists("presets.json")) << "written even when nothing was removed";
  // Deletion goes by id, so the remaining entry must be the other preset.
  vm->deleteCustomPreset(first);
  ASSERT_EQ(vm->customPresets().size(), 1u);
  EXPECT_EQ(vm->customPresets()[0].name, "Two");
}

}  // namespace
}  // namespace tandrel
