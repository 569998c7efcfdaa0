// Building records: defaults, clamps, the mixer's normalisation, derived
// values, identity, equality and hashing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ModelTestSupport.h"
#include "model/DeviceRecords.h"
#include "model/EngineReports.h"
#include "model/Presets.h"
#include "model/Telemetry.h"

namespace tandrel {
namespace {

using testing::isCanonicalUUID;

// NaN compares unequal even to itself, so it serves only as an input here; the tests compare what
// the constructors make of it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values built with only a few fields named must fill in the rest. Generated ids differ on each
// run, so only their form is checked; the other defaults are compared exactly.
TEST(Records, ConstructorsApplyDefaults) {
  const VirtualDeviceModel device({.name = "Bus"});
  EXPECT_TRUE(isCanonicalUUID(device.id));
  EXPECT_TRUE(device.enabled && device.virtualOutputEnabled);
  EXPECT_EQ(device.masterVolume, 1.0f);
  EXPECT_EQ(device.outputChannels, 2);
  // These fields are optional, so the chain asks whether a value is present, not whether it is
  // non-zero. A canvas position of 0.0 would count as set and fail here.
  EXPECT_FALSE(device.presetGuideKind || device.isAdvancedMode || device.virtualOutputCanvasX);

  const SourceModel source({.kind = SourceKind::hardware, .displayName = "Mic"});
  EXPECT_TRUE(isCanonicalUUID(source.id));
  EXPECT_EQ(source.pidHint, 0);
  EXPECT_EQ(source.channels, 2);
  EXPECT_TRUE(source.enabled && source.isOptionsExpanded);
  EXPECT_FALSE(source.muteWhenCapturing);

  const MonitorModel monitor({.deviceUID = "Speakers", .displayName = "Speakers"});
  EXPECT_TRUE(isCanonicalUUID(monitor.id));
  EXPECT_EQ(monitor.volume, 1.0f);

  const VST3NodeModel node({.bundlePath = "/p", .classUID = "C", .name = "Comp"});
  EXPECT_EQ(node.pluginFormat, "vst3");
  EXPECT_EQ(node.inputChannels, 2);
  EXPECT_EQ(node.outputChannels, 2);
  EXPECT_TRUE(node.enabled);
  EXPECT_FALSE(node.bypassed);

  const MixerNodeModel mixer;
  EXPECT_EQ(mixer.name, "Mixer");
  EXPECT_EQ(mixer.masterFader, 0.8f);
  // The expected channel spells out its three values instead of using a default-built channel, so
  // a changed channel default fails here rather than changing both sides together.
  EXPECT_EQ(mixer.channels, std::vector<MixerChannelModel>(8, MixerChannelModel({.fader = 0.8f, .pan = 0, .muted = false})));
  EXPECT_EQ(mixer.stereoLinkedPairs, std::vector<bool>(4, false));
  EXPECT_EQ(MixerNodeModel::inputChannels, 8);
  EXPECT_EQ(MixerNodeModel::outputChannels, 2);

  const WireModel wire({.kind = WireKind::vst3ToMixer, .srcNodeId = "A", .srcChannel = 0, .dstNodeId = "B", .dstChannel = 7});
  EXPECT_TRUE(isCanonicalUUID(wire.id));

  const CustomPatchPreset preset({.name = "P", .deviceTemplate = device});
  EXPECT_TRUE(isCanonicalUUID(preset.id));

  const AppSettingsModel settings;
  EXPECT_EQ(settings.bufferSize, 64);
  EXPECT_EQ(settings.sampleRate, 48000.0);
  EXPECT_TRUE(settings.devices.empty());
  EXPECT_FALSE(settings.selectedDeviceId);
  EXPECT_TRUE(settings.keepInMenuBarWhenClosed);

  const LatencyBreakdownDTO latency;
  EXPECT_EQ(latency.sampleRate, 48000.0);
  EXPECT_EQ(latency.bufferSizeSamples, 64);
  EXPECT_EQ(latency.inputHardwareSamples + latency.engineRingSamples + latency.vst3PdcSamples +
                latency.outputHardwareSamples + latency.virtualDriverSamples + latency.totalRoundtripSamples +
                latency.virtualBusSamples,
            0);
  EXPECT_EQ(latency.totalRoundtripMs, 0.0);
  EXPECT_EQ(latency.virtualBusMs, 0.0);
  EXPECT_EQ(LatencyBreakdownDTO{.vst3PdcSamples = 256}.vst3PdcSamples, 256);
}

// Volumes and faders are held to 0..1 and pan to -1..1, so -0.2 becomes 0 as a volume but stays
// -0.2 as a pan. NaN needs its own row because it fails every ordered comparison, and a clamp
// built from plain less-than tests can let it through; it must land on 0 or -1.
TEST(Records, ConstructorsClampAndNaNGoesToTheLowerBound) {
  struct Case {
    float given, volume, fader, pan;
  };
  for (const Case& c : {Case{0.5f, 0.5f, 0.5f, 0.5f}, Case{1.7f, 1.0f, 1.0f, 1.0f}, Case{-0.2f, 0.0f, 0.0f, -0.2f},
                        Case{-3.0f, 0.0f, 0.0f, -1.0f}, Case{kNaN, 0.0f, 0.0f, -1.0f}, Case{kInf, 1.0f, 1.0f, 1.0f},
                        Case{-kInf, 0.0f, 0.0f, -1.0f}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(VirtualDeviceModel({.name = "D", .masterVolume = c.given}).masterVolume, c.volume);
    EXPECT_EQ(SourceModel({.kind = SourceKind::passThru, .displayName = "S", .volume = c.given}).volume, c.volume);
    EXPECT_EQ(MonitorModel({.deviceUID = "U", .displayName = "M", .volume = c.given}).volume, c.volume);
    EXPECT_EQ(MixerChannelModel({.fader = c.given}).fader, c.fader);
    EXPECT_EQ(MixerChannelModel({.pan = c.given}).pan, c.pan);
    EXPECT_EQ(MixerNodeModel({.masterFader = c.given}).masterFader, c.fader);
  }
}

// The limits belong to the constructors alone. Code that assigns to a field or resizes a list must
// keep the range itself, or build a new record from the fields to have them applied again.
TEST(Records, AssignmentStoresValuesAsGiven) {
  VirtualDeviceModel device({.name = "D"});
  device.masterVolume = 3.0f;
  EXPECT_EQ(device.masterVolume, 3.0f);
  MixerNodeModel mixer;
  // This shrinks the list from eight to two, so the fill value goes unused and the mixer now
  // breaks the eight-channel shape that its constructor set up.
  mixer.channels.resize(2, MixerChannelModel());
  mixer.channels[0].pan = -4.0f;
  EXPECT_EQ(mixer.channels.size(), 2u);
  EXPECT_EQ(mixer.channels[0].pan, -4.0f);
  // Building a new mixer from it normalises again.
  EXPECT_EQ(MixerNodeModel(MixerNodeFields(mixer)).channels.size(), 8u);
}

// A mixer is built with exactly eight channels and four stereo pairs. Longer lists lose their tail
// and shorter ones are filled at the end with defaults, so entries that fit keep their index.
TEST(Records, MixerConstructorNormalises) {
  std::vector<MixerChannelModel> ten;
  for (int k = 0; k < 10; ++k) ten.emplace_back(MixerChannelModel({.fader = k / 10.0f}));
  const MixerNodeModel trimmed({.channels = ten, .stereoLinkedPairs = {true, true, false, false, true, true}});
  // This stops the test before an index past the end is read if the length is wrong.
  ASSERT_EQ(trimmed.channels.size(), 8u);
  // Channel 7 was given 7 / 10.0f, which rounds to the same float as the literal 0.7f, so exact
  // comparison holds. It also shows that the first eight of the ten were kept, since the last
  // eight would put 0.9 here.
  EXPECT_EQ(trimmed.channels[7].fader, 0.7f);
  EXPECT_EQ(trimmed.stereoLinkedPairs, (std::vector<bool>{true, true, false, false}));

  const MixerNodeModel padded({.channels = {MixerChannelModel({.muted = true})}, .stereoLinkedPairs = {true}});
  ASSERT_EQ(padded.channels.size(), 8u);
  EXPECT_TRUE(padded.channels[0].muted);
  EXPECT_EQ(padded.channels[1], MixerChannelModel());
  EXPECT_EQ(padded.stereoLinkedPairs, (std::vector<bool>{true, false, false, false}));
}

// The text groups sources as devices, then apps, then pass-through, whatever their order in the
// list. A group with one device or app shows its display name, and a larger one shows a count.
// Pass-through appears once under a fixed label, so sources named P and Q give "Pass-Thru".
// Disabled sources count too: one device off and one on give "2 Devices".
TEST(Records, SubtitleText) {
  const auto source = [](SourceKind kind, std::string name, bool enabled = true) {
    return SourceModel({.kind = kind, .displayName = std::move(name), .enabled = enabled});
  };
  const auto hw = SourceKind::hardware;
  const auto app = SourceKind::application;
  const auto pass = SourceKind::passThru;
  struct Case {
    std::vector<SourceModel> sources;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "No Sources"},
      {{source(hw, "USB Mic"), source(pass, "Pass-Thru")}, "USB Mic, Pass-Thru"},
      {{source(app, "Zoom"), source(hw, "A"), source(app, "B"), source(hw, "C"), source(app, "D")}, "2 Devices, 3 Apps"},
      {{source(app, "Zoom")}, "Zoom"},
      {{source(pass, "P"), source(pass, "Q")}, "Pass-Thru"},
      {{source(hw, "Off", false), source(hw, "On")}, "2 Devices"},
      {{source(pass, "P"), source(app, "Music", false), source(hw, "Mic", false)}, "Mic, Music, Pass-Thru"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirtualDeviceModel({.name = "D", .sources = c.sources}).subtitleText(), c.expected);
  }
}

// The format must match "au" exactly. Neither upper case nor a trailing space is forgiven, and any
// other text listed here simply answers false.
TEST(Records, PluginFormatFlags) {
  for (const auto& [format, isAU] : std::vector<std::pair<std::string, bool>>{
           {"au", true}, {"AU", false}, {"vst3", false}, {"", false}, {"au ", false}}) {
    EXPECT_EQ(VST3NodeModel({.bundlePath = "p", .classUID = "c", .name = "n", .pluginFormat = format}).isAU(), isAU)
        << format;
  }
}

TEST(Records, EnumerationRawValues) {
  for (std::int64_t raw = -1; raw <= 12; ++raw) {
    const auto source = sourceKindFromRawValue(raw);
    EXPECT_EQ(source.has_value(), raw >= 0 && raw <= 2) << raw;
    if (source) {
      EXPECT_EQ(rawValue(*source), raw);
    }
    const auto wire = wireKindFromRawValue(raw);
    EXPECT_EQ(wire.has_value(), raw >= 0 && raw <= 11) << raw;
    if (wire) {
      EXPECT_EQ(rawValue(*wire), raw);
    }
  }
  // The round trip above would still pass if two enumerators traded numbers, so two of them are
  // pinned by name.
  EXPECT_EQ(wireKindFromRawValue(10), WireKind::mixerToVirtualOut);
  EXPECT_EQ(sourceKindFromRawValue(1), SourceKind::application);
}

TEST(Records, PresetGuideKind) {
  ASSERT_EQ(PresetGuideKind::allCases().size(), 2u);
  const PresetGuideKind teams = PresetGuideKind::allCases()[0];
  const PresetGuideKind zoom = PresetGuideKind::allCases()[1];
  EXPECT_EQ(teams, PresetGuideKind::teams);
  EXPECT_EQ(teams.rawValue(), "teams");
  EXPECT_EQ(teams.id(), "teams");
  EXPECT_EQ(teams.displayTitle(), "Microsoft Teams");
  EXPECT_EQ(teams.defaultDeviceName(), "Teams Mic & Audio");
  EXPECT_EQ(zoom.rawValue(), "zoom");
  EXPECT_EQ(zoom.displayTitle(), "Zoom");
  EXPECT_EQ(zoom.defaultDeviceName(), "Zoom Mic & Audio");
  EXPECT_EQ(PresetGuideKind::fromRawValue("teams"), PresetGuideKind::teams);
  EXPECT_EQ(PresetGuideKind::fromRawValue("zoom"), PresetGuideKind::zoom);
  // Lookup by raw value is exact: case and trailing spaces matter, and a text that doesn't match
  // gives an empty result instead of a fallback kind.
  for (const char* text : {"Teams", "", "ZOOM", "zoom "}) EXPECT_FALSE(PresetGuideKind::fromRawValue(text)) << text;
}

// Four threads make 2000 ids each. Should threads ever produce the same id, the set would drop the
// repeat and end below 8000.
TEST(Records, NewUUIDsAreCanonicalAndDistinctAcrossThreads) {
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  // Each thread appends only to its own list, so no lock is needed. The outer vector was sized
  // beforehand and never grows, which keeps the captured references valid.
  for (auto& ids : perThread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(newUUIDText());
    });
  }
  // All threads must finish before the lists are read below.
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : perThread) {
    for (const auto& id : ids) {
      EXPECT_TRUE(isCanonicalUUID(id)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 8000u);
}

// The default device has a fixed id, while its source and wires get new ids on every call. Two
// default devices therefore share "default-1" but not their source ids.
TEST(Records, DefaultDevice) {
  const VirtualDeviceModel device = defaultVirtualDevice();
  EXPECT_EQ(device.id, "default-1");
  EXPECT_EQ(device.name, "Tandrel Bus 1");
  EXPECT_TRUE(device.enabled && device.virtualOutputEnabled);
  EXPECT_EQ(device.masterVolume, 1.0f);
  EXPECT_EQ(device.outputChannels, 2);
  EXPECT_TRUE(device.vst3Nodes.empty() && device.mixerNodes.empty() && device.monitors.empty());
  EXPECT_FALSE(device.presetGuideKind || device.isAdvancedMode || device.virtualOutputCanvasX ||
               device.virtualOutputCanvasY);
  ASSERT_EQ(device.sources.size(), 1u);
  const SourceModel& source = device.sources[0];
  EXPECT_TRUE(isCanonicalUUID(source.id));
  // Reusing the generated id on the expected side leaves the other fields to be compared with the
  // constructor's defaults.
  EXPECT_EQ(source, SourceModel({.id = source.id, .kind = SourceKind::passThru, .displayName = "Pass-Thru"}));
  ASSERT_EQ(device.wires.size(), 2u);
  // The two wires run straight through from the one source: channel 0 to 0 and channel 1 to 1.
  for (std::int64_t channel = 0; channel < 2; ++channel) {
    const WireModel& wire = device.wires[static_cast<std::size_t>(channel)];
    EXPECT_TRUE(isCanonicalUUID(wire.id));
    EXPECT_EQ(wire, (WireModel{.id = wire.id, .kind = WireKind::sourceToVirtualOut, .srcNodeId = source.id,
                               .srcChannel = channel, .dstNodeId = "", .dstChannel = channel}));
  }
  EXPECT_NE(device.wires[0].id, device.wires[1].id);
  EXPECT_NE(defaultVirtualDevice().sources[0].id, source.id);
  EXPECT_EQ(device.subtitleText(), "Pass-Thru");
}

// The base has one entry in each list so that the variants can change a field at any depth. Its
// ids are given, not generated, so the hashed contents are the same on every run.
TEST(Records, EqualityAndHashTakeEveryField) {
  const VirtualDeviceModel base({.id = "D",
                                 .name = "Studio",
                                 .sources = {SourceModel({.id = "S", .kind = SourceKind::hardware, .displayName = "Mic"})},
                                 .vst3Nodes = {VST3NodeModel({.id = "N", .bundlePath = "p", .classUID = "c", .name = "n"})},
                                 .mixerNodes = {MixerNodeModel({.id = "M"})},
                                 .monitors = {MonitorModel({.id = "O", .deviceUID = "U", .displayName = "Out"})},
                                 .wires = {WireModel({.id = "W", .kind = WireKind::sourceToVST3, .srcNodeId = "S",
                                                      .srcChannel = 0, .dstNodeId = "N", .dstChannel = 0})}});
  const std::hash<VirtualDeviceModel> hash;
  // Each variant differs from the base in one field somewhere in the graph.
  std::vector<VirtualDeviceModel> variants(9, base);
  // An optional set to 0.0 must differ from one left unset; the empty text on the next line makes
  // the same point for a string.
  variants[0].virtualOutputCanvasX = 0.0;
  variants[1].presetGuideKind = "";
  variants[2].sources[0].canvasY = 1.0;
  variants[3].vst3Nodes[0].stateBase64 = "AA==";
  // Channel 5 and, below, pair 3 exist although the base named neither, because the mixer
  // constructor filled its lists to eight and four.
  variants[4].mixerNodes[0].channels[5].muted = true;
  variants[5].mixerNodes[0].stereoLinkedPairs[3] = true;
  variants[6].monitors[0].isOptionsExpanded = false;
  variants[7].wires[0].dstChannel = 1;
  // This repeats an existing source, so the lists differ only in length.
  variants[8].sources.push_back(variants[8].sources[0]);
  // Starting with the base's own hash means the set must reach ten entries: nine variants and the
  // base. A field left out of the hash would make its variant fall on the base's value.
  std::unordered_set<std::size_t> hashes{hash(base)};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(variants[i], base);
    hashes.insert(hash(variants[i]));
  }
  EXPECT_EQ(hashes.size(), variants.size() + 1);  // no collisions among these

  const VirtualDeviceModel copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_EQ(hash(copy), hash(base));

  const CustomPatchPreset preset({.id = "P", .name = "N", .deviceTemplate = base});
  CustomPatchPreset other = preset;
  EXPECT_EQ(std::hash<CustomPatchPreset>{}(preset), std::hash<CustomPatchPreset>{}(other));
  // A preset's equality reaches into the device it holds, so emptying the nested wire list is
  // enough to make the two differ.
  other.deviceTemplate.wires.clear();
  EXPECT_NE(preset, other);
}

}  // namespace
}  // namespace tandrel
