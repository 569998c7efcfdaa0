// Reading the routing document's records: lenient and required keys, JSON
// types, numbers, enumerations, clamps and the mixer's normalisation.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ModelTestSupport.h"
#include "model/ModelJson.h"

namespace tandrel {
namespace {

using testing::expectReads;
using testing::failsAt;
using testing::isCanonicalUUID;

// Feeds small JSON texts to the document's decoders and checks either the record that comes out or
// the place named in the error. Most tests are tables: a case pairs a label and a text with a
// check on the record, or, through failsAt, with the path of the key that must be refused. The
// tables go from single records up to devices, presets and settings, so that the later ones need
// to check only how nested records are reached and how their paths are joined. The last tests
// decode whole texts, where one bad value fails everything.
TEST(DocumentReading, Source) {
  // Shared by the absent-key and null-key cases, so the two cannot drift apart: null has to mean
  // the same as a missing key. The kind is left to the callers because it has no default. The id
  // is checked for its form only, since a new one is made on each read.
  auto expectDefaults = [](const SourceModel& s) {
    EXPECT_TRUE(isCanonicalUUID(s.id));
    EXPECT_EQ(s.deviceUID, "");
    EXPECT_EQ(s.bundleID, "");
    EXPECT_EQ(s.pidHint, 0);
    EXPECT_EQ(s.displayName, "Source");
    EXPECT_EQ(s.channels, 2);
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.muteWhenCapturing);
    EXPECT_EQ(s.volume, 1.0f);
    EXPECT_TRUE(s.isOptionsExpanded);
    EXPECT_FALSE(s.canvasX);
    EXPECT_FALSE(s.canvasY);
  };
  // Numbers out of range are treated in two ways. A volume that fits its type is pulled into 0 to
  // 1, so 1.7 gives 1 and -0.2 gives 0. A number that does not fit the type is an error: pidHint
  // 2147483647 reads but 2147483648 fails, and volume 1e39, beyond the largest 32-bit float of
  // about 3.4e38, fails instead of being clamped to 1.
  expectReads<SourceModel>({
      {"absent keys take defaults", R"({"kind":0})",
       [&](const SourceModel& s) {
         EXPECT_EQ(s.kind, SourceKind::hardware);
         expectDefaults(s);
       }},
      {"null keys take defaults",
       R"({"kind":2,"id":null,"deviceUID":null,"bundleID":null,"pidHint":null,"displayName":null,
           "channels":null,"enabled":null,"muteWhenCapturing":null,"volume":null,
           "isOptionsExpanded":null,"canvasX":null,"canvasY":null})",
       [&](const SourceModel& s) {
         // 2 is the highest source kind; the failing cases below try its neighbour 3 and also -1.
         EXPECT_EQ(s.kind, SourceKind::passThru);
         expectDefaults(s);
       }},
      {"every key read",
       R"({"id":"S1","kind":1,"deviceUID":"D","bundleID":"us.zoom.xos","pidHint":412,"displayName":"Zoom",
           "channels":1,"enabled":false,"muteWhenCapturing":true,"volume":0.25,"isOptionsExpanded":false,
           "canvasX":10.5,"canvasY":-3})",
       [](const SourceModel& s) {
         // Comparing the whole record also catches a value that lands in the wrong field. Every
         // value here differs from its default, so a key that was skipped would show. The id "S1"
         // is not a UUID and still has to be kept as it stands: only a missing id is replaced.
         EXPECT_EQ(s, SourceModel({.id = "S1", .kind = SourceKind::application, .deviceUID = "D",
                                   .bundleID = "us.zoom.xos", .pidHint = 412, .displayName = "Zoom",
                                   .channels = 1, .enabled = false, .muteWhenCapturing = true,
                                   .volume = 0.25f, .isOptionsExpanded = false, .canvasX = 10.5,
                                   .canvasY = -3.0}));
       }},
      {"whole number for a float", R"({"kind":0,"volume":0,"canvasX":12})",
       [](const SourceModel& s) {
         // JSON has one number type, so a writer may drop the fraction of a whole value; 0 and 12
         // must not be refused for fields that hold floating-point numbers.
         EXPECT_EQ(s.volume, 0.0f);
         EXPECT_EQ(s.canvasX, 12.0);
       }},
      {"whole number written as a float for an integer", R"({"kind":0,"channels":4.0,"pidHint":1e3})",
       [](const SourceModel& s) {
         // What counts is the value and not its spelling: 4.0 and 1e3 are whole and give 4 and
         // 1000, while 2.5 further down fails because it would have to be rounded.
         EXPECT_EQ(s.channels, 4);
         EXPECT_EQ(s.pidHint, 1000);
       }},
      {"volume above 1 clamps", R"({"kind":0,"volume":1.7})",
       [](const SourceModel& s) { EXPECT_EQ(s.volume, 1.0f); }},
      {"volume below 0 clamps", R"({"kind":0,"volume":-0.2})",
       [](const SourceModel& s) { EXPECT_EQ(s.volume, 0.0f); }},
      {"zero and negative channels read as they stand", R"({"kind":0,"channels":-1})",
       [](const SourceModel& s) { EXPECT_EQ(s.channels, -1); }},
      {"largest pid hint", R"({"kind":1,"pidHint":2147483647})",
       [](const SourceModel& s) { EXPECT_EQ(s.pidHint, 2147483647); }},
      {"unknown keys ignored", R"({"kind":0,"gain":[1,2],"extra":{"a":null}})",
       [](const SourceModel& s) { EXPECT_EQ(s.kind, SourceKind::hardware); }},
      failsAt<SourceModel>("kind absent", R"({"displayName":"Mic"})", "kind"),
      failsAt<SourceModel>("kind null", R"({"kind":null})", "kind"),
      failsAt<SourceModel>("kind out of range", R"({"kind":3})", "kind"),
      failsAt<SourceModel>("kind negative", R"({"kind":-1})", "kind"),
      failsAt<SourceModel>("kind as text", R"({"kind":"hardware"})", "kind"),
      failsAt<SourceModel>("kind with a fraction", R"({"kind":1.5})", "kind"),
      failsAt<SourceModel>("text as number", R"({"kind":0,"displayName":5})", "displayName"),
      failsAt<SourceModel>("number as boolean", R"({"kind":0,"enabled":1})", "enabled"),
      failsAt<SourceModel>("text as float", R"({"kind":0,"volume":"1"})", "volume"),
      failsAt<SourceModel>("text as canvas position", R"({"kind":0,"canvasY":"3"})", "canvasY"),
      failsAt<SourceModel>("fraction for an integer", R"({"kind":0,"channels":2.5})", "channels"),
      failsAt<SourceModel>("pid hint above 32 bits", R"({"kind":0,"pidHint":2147483648})", "pidHint"),
      failsAt<SourceModel>("pid hint below 32 bits", R"({"kind":0,"pidHint":-2147483649})", "pidHint"),
      failsAt<SourceModel>("float beyond 32-bit range", R"({"kind":0,"volume":1e39})", "volume"),
      failsAt<SourceModel>("not an object", R"([{"kind":0}])", ""),
  });
}

// A monitor has no required key, so "{}" is a complete record here, whereas a source without its
// kind is an error. The channel count 9223372036854775808 in the last case is one more than a
// signed 64-bit integer holds; it has to be reported and must not wrap round to a negative count.
TEST(DocumentReading, Monitor) {
  expectReads<MonitorModel>({
      {"absent keys take defaults", "{}",
       [](const MonitorModel& m) {
         EXPECT_TRUE(isCanonicalUUID(m.id));
         EXPECT_EQ(m.deviceUID, "");
         EXPECT_EQ(m.displayName, "Physical Output");
         EXPECT_EQ(m.channels, 2);
         EXPECT_TRUE(m.enabled);
         EXPECT_EQ(m.volume, 1.0f);
         EXPECT_TRUE(m.isOptionsExpanded);
         EXPECT_FALSE(m.canvasX);
       }},
      {"null keys take defaults", R"({"displayName":null,"volume":null,"isOptionsExpanded":null})",
       [](const MonitorModel& m) {
         EXPECT_EQ(m.displayName, "Physical Output");
         EXPECT_EQ(m.volume, 1.0f);
         EXPECT_TRUE(m.isOptionsExpanded);
       }},
      {"volume clamps", R"({"volume":3})", [](const MonitorModel& m) { EXPECT_EQ(m.volume, 1.0f); }},
      {"unknown key", R"({"latency":12})", [](const MonitorModel& m) { EXPECT_EQ(m.channels, 2); }},
      failsAt<MonitorModel>("wrong type", R"({"deviceUID":false})", "deviceUID"),
      failsAt<MonitorModel>("fraction for an integer", R"({"channels":1.25})", "channels"),
      failsAt<MonitorModel>("integer beyond 64 bits", R"({"channels":9223372036854775808})", "channels"),
  });
}

// A wire is the strict record of the document: none of its keys has a default, not even the id,
// which other records get made for them. A missing or null key therefore fails the read.
TEST(DocumentReading, WireRequiresEveryKey) {
  // The starting point for the cases made in the loop below. It has to stay valid, or those cases
  // would fail for another reason than the key they take away. Its kind 11 is the highest one; 12
  // is refused.
  const std::string complete =
      R"({"id":"W","kind":11,"srcNodeId":"M","srcChannel":1,"dstNodeId":"O","dstChannel":0})";
  std::vector<testing::ReadCase<WireModel>> cases = {
      {"complete", complete,
       [](const WireModel& w) {
         EXPECT_EQ(w, (WireModel{.id = "W", .kind = WireKind::mixerToPhysicalOut, .srcNodeId = "M",
                                 .srcChannel = 1, .dstNodeId = "O", .dstChannel = 0}));
       }},
      {"channel as whole float", R"({"id":"W","kind":0,"srcNodeId":"S","srcChannel":1.0,"dstNodeId":"","dstChannel":1})",
       [](const WireModel& w) { EXPECT_EQ(w.srcChannel, 1); }},
      {"unknown key", R"({"id":"W","kind":0,"srcNodeId":"S","srcChannel":0,"dstNodeId":"","dstChannel":0,"gain":1})",
       [](const WireModel& w) { EXPECT_EQ(w.dstNodeId, ""); }},
      failsAt<WireModel>("kind 12", R"({"id":"W","kind":12,"srcNodeId":"S","srcChannel":0,"dstNodeId":"","dstChannel":0})", "kind"),
      failsAt<WireModel>("kind as text", R"({"id":"W","kind":"0","srcNodeId":"S","srcChannel":0,"dstNodeId":"","dstChannel":0})", "kind"),
      failsAt<WireModel>("fraction channel", R"({"id":"W","kind":0,"srcNodeId":"S","srcChannel":0.5,"dstNodeId":"","dstChannel":0})", "srcChannel"),
  };
  // Makes two cases for each of the six keys, twelve in all, and adds them to the ones written out
  // above.
  for (const char* key : {"id", "kind", "srcNodeId", "srcChannel", "dstNodeId", "dstChannel"}) {
    // Parsed afresh for each key, so that a case lacks this one key only; with one shared object
    // the losses would add up and the error could name an earlier key.
    auto object = json::Value::parse(complete);
    object.erase(key);
    cases.push_back(failsAt<WireModel>(std::string("without ") + key, object.dump(), key));
    // Puts the erased key back with a JSON null. The expected path is the same as for the missing
    // key, so both have to be reported alike.
    object[key] = nullptr;
    cases.push_back(failsAt<WireModel>(std::string("null ") + key, object.dump(), key));
  }
  expectReads(cases);
}

TEST(DocumentReading, PluginNode) {
  expectReads<VST3NodeModel>({
      {"only the required keys and the legacy channel count",
       R"({"bundlePath":"/p/Comp.vst3","classUID":"ABC","channels":1})",
       [](const VST3NodeModel& n) {
         EXPECT_TRUE(isCanonicalUUID(n.id));
         EXPECT_EQ(n.name, "Plugin");
         EXPECT_EQ(n.pluginFormat, "vst3");
         // The single "channels" key of the legacy form stands for both directions, so 1 gives one
         // input and one output.
         EXPECT_EQ(n.inputChannels, 1);
         EXPECT_EQ(n.outputChannels, 1);
         EXPECT_TRUE(n.enabled);
         EXPECT_FALSE(n.bypassed);
         EXPECT_EQ(n.stateBase64, "");
         EXPECT_FALSE(n.canvasX);
       }},
      {"a present count wins over the legacy one",
       R"({"bundlePath":"p","classUID":"c","channels":1,"outputChannels":2})",
       [](const VST3NodeModel& n) {
         // The fallback is decided for each direction by itself: inputChannels is absent and takes
         // the legacy 1, outputChannels is present and keeps its own 2.
         EXPECT_EQ(n.inputChannels, 1);
         EXPECT_EQ(n.outputChannels, 2);
       }},
      {"no counts at all", R"({"bundlePath":"p","classUID":"c","channels":null})",
       [](const VST3NodeModel& n) {
         // A null legacy count is as good as none, so the search goes on to the default of 2. A
         // legacy count of the wrong form is not skipped, though: 1.5 fails below under the path
         // "channels".
         EXPECT_EQ(n.inputChannels, 2);
         EXPECT_EQ(n.outputChannels, 2);
       }},
      {"null lenient keys", R"({"bundlePath":"p","classUID":"c","name":null,"pluginFormat":null,"stateBase64":null})",
       [](const VST3NodeModel& n) {
         EXPECT_EQ(n.name, "Plugin");
         EXPECT_EQ(n.pluginFormat, "vst3");
         // An empty text is also what a node without this key gets, so after reading, a null state
         // and a missing one cannot be told apart.
         EXPECT_EQ(n.stateBase64, "");
       }},
      {"whole-number canvas position", R"({"bundlePath":"p","classUID":"c","canvasX":40})",
       [](const VST3NodeModel& n) { EXPECT_EQ(n.canvasX, 40.0); }},
      {"unknown key", R"({"bundlePath":"p","classUID":"c","latency":3})",
       [](const VST3NodeModel& n) { EXPECT_EQ(n.classUID, "c"); }},
      failsAt<VST3NodeModel>("no bundle path", R"({"classUID":"c"})", "bundlePath"),
      failsAt<VST3NodeModel>("null class UID", R"({"bundlePath":"p","classUID":null})", "classUID"),
      failsAt<VST3NodeModel>("format as number", R"({"bundlePath":"p","classUID":"c","pluginFormat":3})", "pluginFormat"),
      failsAt<VST3NodeModel>("fraction legacy count", R"({"bundlePath":"p","classUID":"c","channels":1.5})", "channels"),
      failsAt<VST3NodeModel>("fraction count", R"({"bundlePath":"p","classUID":"c","inputChannels":1.5})", "inputChannels"),
      failsAt<VST3NodeModel>("bypass as text", R"({"bundlePath":"p","classUID":"c","bypassed":"no"})", "bypassed"),
  });
}

// Whatever the lengths in the text, a mixer comes out with exactly eight strips and four link
// flags. Longer lists lose their tail and shorter ones are filled up with defaults, so code that
// gets a decoded mixer can rely on these sizes.
TEST(DocumentReading, MixerStripsAndFlagsAreNormalised) {
  // A strip as its constructor leaves it. It is the yardstick for padded strips, for null keys and
  // for strips holding only unknown keys, so a changed default needs no change here.
  const MixerChannelModel unity;
  expectReads<MixerNodeModel>({
      {"empty object", "{}",
       [&](const MixerNodeModel& m) {
         EXPECT_TRUE(isCanonicalUUID(m.id));
         EXPECT_EQ(m.name, "Mixer");
         EXPECT_TRUE(m.enabled);
         EXPECT_FALSE(m.bypassed);
         EXPECT_EQ(m.masterFader, 0.8f);
         EXPECT_EQ(m.channels, std::vector<MixerChannelModel>(8, unity));
         EXPECT_EQ(m.stereoLinkedPairs, std::vector<bool>(4, false));
       }},
      {"null lists", R"({"channels":null,"stereoLinkedPairs":null})",
       [&](const MixerNodeModel& m) {
         // Null in place of a list gives the default list, but null as an element is an error: the
         // case "null strip" below has to fail at channels[1], counted from zero.
         EXPECT_EQ(m.channels.size(), 8u);
         EXPECT_EQ(m.stereoLinkedPairs.size(), 4u);
       }},
      {"ten strips keep the first eight",
       R"({"channels":[{"fader":0.1},{"fader":0.2},{"fader":0.3},{},{},{},{},{"fader":0.5},{"fader":0.9},{"fader":1}]})",
       [](const MixerNodeModel& m) {
         // ASSERT stops the check here when the size is wrong, because the lines below index into
         // the list.
         ASSERT_EQ(m.channels.size(), 8u);
         EXPECT_EQ(m.channels[0].fader, 0.1f);
         // The eighth strip is the last one kept. The faders 0.9 and 1 belong to the ninth and
         // tenth and are dropped, so reading 0.9 here would mean that the wrong end was cut.
         EXPECT_EQ(m.channels[7].fader, 0.5f);
       }},
      {"three strips are padded", R"({"channels":[{"pan":-0.5},{"muted":true},{"fader":0}]})",
       [&](const MixerNodeModel& m) {
         ASSERT_EQ(m.channels.size(), 8u);
         EXPECT_EQ(m.channels[0].pan, -0.5f);
         EXPECT_TRUE(m.channels[1].muted);
         EXPECT_EQ(m.channels[2].fader, 0.0f);
         // Strips 3 to 7 were not in the text; the three that were keep their places at the front.
         for (std::size_t k = 3; k < 8; ++k) EXPECT_EQ(m.channels[k], unity);
       }},
      {"six flags keep the first four", R"({"stereoLinkedPairs":[true,false,true,false,true,true]})",
       [](const MixerNodeModel& m) { EXPECT_EQ(m.stereoLinkedPairs, (std::vector<bool>{true, false, true, false})); }},
      {"one flag is padded", R"({"stereoLinkedPairs":[true]})",
       [](const MixerNodeModel& m) { EXPECT_EQ(m.stereoLinkedPairs, (std::vector<bool>{true, false, false, false})); }},
      {"strip and master clamps", R"({"masterFader":-0.5,"channels":[{"fader":1.4,"pan":-3},{"pan":2}]})",
       [](const MixerNodeModel& m) {
         // Faders are held to 0 to 1 and pan to -1 to 1: the master -0.5 becomes 0, the fader 1.4
         // becomes 1, and the pans -3 and 2 become -1 and 1. Strips inside the list are clamped
         // just like the mixer's own value.
         EXPECT_EQ(m.masterFader, 0.0f);
         EXPECT_EQ(m.channels[0].fader, 1.0f);
         EXPECT_EQ(m.channels[0].pan, -1.0f);
         EXPECT_EQ(m.channels[1].pan, 1.0f);
       }},
      {"whole-number fader", R"({"masterFader":1,"channels":[{"fader":0}]})",
       [](const MixerNodeModel& m) {
         EXPECT_EQ(m.masterFader, 1.0f);
         EXPECT_EQ(m.channels[0].fader, 0.0f);
       }},
      {"null strip keys", R"({"channels":[{"fader":null,"pan":null,"muted":null}]})",
       [&](const MixerNodeModel& m) { EXPECT_EQ(m.channels[0], unity); }},
      {"unknown keys", R"({"channels":[{"solo":true}],"color":"red"})",
       [&](const MixerNodeModel& m) { EXPECT_EQ(m.channels[0], unity); }},
      failsAt<MixerNodeModel>("null strip", R"({"channels":[{},null]})", "channels[1]"),
      failsAt<MixerNodeModel>("number as link flag", R"({"stereoLinkedPairs":[1]})", "stereoLinkedPairs[0]"),
      failsAt<MixerNodeModel>("strips as object", R"({"channels":{}})", "channels"),
      failsAt<MixerNodeModel>("fader as text", R"({"channels":[{"fader":"0.5"}]})", "channels[0].fader"),
      failsAt<MixerNodeModel>("mute as number", R"({"channels":[{"muted":0}]})", "channels[0].muted"),
  });
}

TEST(DocumentReading, Device) {
  // The failing cases check how paths grow through nested records: the list's key, the index
  // counted from zero, then the record's key. In the first of them sources[0] is valid and the
  // second source lacks its kind, which gives "sources[1].kind". The path starts below the device,
  // as the device is the root of the text here.
  expectReads<VirtualDeviceModel>({
      {"empty object", "{}",
       [](const VirtualDeviceModel& d) {
         EXPECT_TRUE(isCanonicalUUID(d.id));
         EXPECT_EQ(d.name, "Virtual Device");
         EXPECT_TRUE(d.enabled);
         EXPECT_TRUE(d.virtualOutputEnabled);
         EXPECT_EQ(d.masterVolume, 1.0f);
         EXPECT_EQ(d.outputChannels, 2);
         EXPECT_TRUE(d.sources.empty() && d.vst3Nodes.empty() && d.mixerNodes.empty() &&
                     d.monitors.empty() && d.wires.empty());
         // An unset optional is told apart from any real value: the guide kind and the two
         // positions stay empty, where the other fields are filled with defaults.
         EXPECT_FALSE(d.presetGuideKind);
         EXPECT_FALSE(d.isAdvancedMode);
         EXPECT_FALSE(d.virtualOutputCanvasX);
         EXPECT_FALSE(d.virtualOutputCanvasY);
       }},
      {"null lists and optionals", R"({"sources":null,"wires":null,"presetGuideKind":null,"virtualOutputCanvasX":null})",
       [](const VirtualDeviceModel& d) {
         EXPECT_TRUE(d.sources.empty());
         EXPECT_FALSE(d.presetGuideKind);
         EXPECT_FALSE(d.virtualOutputCanvasX);
       }},
      {"master volume above 1", R"({"masterVolume":1.7})",
       [](const VirtualDeviceModel& d) { EXPECT_EQ(d.masterVolume, 1.0f); }},
      {"master volume below 0", R"({"masterVolume":-0.2})",
       [](const VirtualDeviceModel& d) { EXPECT_EQ(d.masterVolume, 0.0f); }},
      {"zero output channels", R"({"outputChannels":0})",
       [](const VirtualDeviceModel& d) { EXPECT_EQ(d.outputChannels, 0); }},
      {"unknown preset kind kept as read", R"({"presetGuideKind":"webex"})",
       [](const VirtualDeviceModel& d) {
         // An unknown guide kind is no reading error and its text is kept. Only fromRawValue turns
         // it down, so code that acts on the kind has to expect an empty result from it.
         EXPECT_EQ(d.presetGuideKind, "webex");
         EXPECT_FALSE(PresetGuideKind::fromRawValue(*d.presetGuideKind));
       }},
      {"whole-number position", R"({"virtualOutputCanvasX":600,"virtualOutputCanvasY":-20.25})",
       [](const VirtualDeviceModel& d) {
         EXPECT_EQ(d.virtualOutputCanvasX, 600.0);
         EXPECT_EQ(d.virtualOutputCanvasY, -20.25);
       }},
      {"unknown keys, also deeply nested ones", R"({"layout":{"a":[[[[[{"b":null}]]]]]}})",
       [](const VirtualDeviceModel& d) { EXPECT_EQ(d.name, "Virtual Device"); }},
      failsAt<VirtualDeviceModel>("source without kind", R"({"sources":[{"kind":2},{"displayName":"Mic"}]})", "sources[1].kind"),
      failsAt<VirtualDeviceModel>("wire without dstNodeId",
                                  R"({"wires":[{"id":"W","kind":0,"srcNodeId":"S","srcChannel":0,"dstChannel":0}]})",
                                  "wires[0].dstNodeId"),
      failsAt<VirtualDeviceModel>("node without class", R"({"vst3Nodes":[{"bundlePath":"p"}]})", "vst3Nodes[0].classUID"),
      failsAt<VirtualDeviceModel>("bad monitor", R"({"monitors":[{"volume":true}]})", "monitors[0].volume"),
      failsAt<VirtualDeviceModel>("bad mixer", R"({"mixerNodes":[{"name":1}]})", "mixerNodes[0].name"),
      failsAt<VirtualDeviceModel>("preset kind as number", R"({"presetGuideKind":3})", "presetGuideKind"),
      failsAt<VirtualDeviceModel>("layout flag as text", R"({"isAdvancedMode":"yes"})", "isAdvancedMode"),
      failsAt<VirtualDeviceModel>("fraction output channels", R"({"outputChannels":2.5})", "outputChannels"),
      failsAt<VirtualDeviceModel>("sources as object", R"({"sources":{"kind":0}})", "sources"),
  });
}

// The ids made for records without one are not derived from the text. An id taken from one read
// therefore cannot be looked up in a second read of the same text. Wires are left out because they
// must bring their own id.
TEST(DocumentReading, IdLessRecordsGetNewIdsOnEveryRead) {
  const std::string text = R"([{"sources":[{"kind":2}],"mixerNodes":[{}],"monitors":[{}]}])";
  auto first = decodeDevices(text);
  auto second = decodeDevices(text);
  // Both results are checked before they are dereferenced, since a failed one has no devices to
  // look at.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE((*first)[0].id, (*second)[0].id);
  EXPECT_NE((*first)[0].sources[0].id, (*second)[0].sources[0].id);
  EXPECT_NE((*first)[0].mixerNodes[0].id, (*second)[0].mixerNodes[0].id);
  EXPECT_NE((*first)[0].monitors[0].id, (*second)[0].monitors[0].id);
}

// All three keys of a preset are required, but the template only has to be an object: its own keys
// fall under the device's lenient rules, which fill, clamp and refuse here as they do for a device
// read by itself.
TEST(DocumentReading, Preset) {
  expectReads<CustomPatchPreset>({
      {"empty template is a valid device", R"({"id":"P","name":"Podcast","deviceTemplate":{}})",
       [](const CustomPatchPreset& p) {
         EXPECT_EQ(p.id, "P");
         EXPECT_EQ(p.name, "Podcast");
         EXPECT_EQ(p.deviceTemplate.name, "Virtual Device");
       }},
      {"template clamps", R"({"id":"P","name":"N","deviceTemplate":{"masterVolume":2},"v":1})",
       [](const CustomPatchPreset& p) { EXPECT_EQ(p.deviceTemplate.masterVolume, 1.0f); }},
      failsAt<CustomPatchPreset>("no id", R"({"name":"N","deviceTemplate":{}})", "id"),
      failsAt<CustomPatchPreset>("null name", R"({"id":"P","name":null,"deviceTemplate":{}})", "name"),
      failsAt<CustomPatchPreset>("no template", R"({"id":"P","name":"N"})", "deviceTemplate"),
      failsAt<CustomPatchPreset>("template as array", R"({"id":"P","name":"N","deviceTemplate":[]})", "deviceTemplate"),
      failsAt<CustomPatchPreset>("bad template", R"({"id":"P","name":"N","deviceTemplate":{"sources":[{}]}})",
                                 "deviceTemplate.sources[0].kind"),
      failsAt<CustomPatchPreset>("id as number", R"({"id":7,"name":"N","deviceTemplate":{}})", "id"),
  });
}

TEST(DocumentReading, AppSettings) {
  expectReads<AppSettingsModel>({
      {"empty object", "{}",
       [](const AppSettingsModel& s) {
         EXPECT_EQ(s.bufferSize, 64);
         EXPECT_EQ(s.sampleRate, 48000.0);
         // Decoding adds no default device. A document without devices is valid and comes out with
         // an empty list, so any first device has to come from the caller.
         EXPECT_TRUE(s.devices.empty());
         EXPECT_FALSE(s.selectedDeviceId);
         EXPECT_TRUE(s.keepInMenuBarWhenClosed);
       }},
      {"null keys", R"({"bufferSize":null,"sampleRate":null,"devices":null,"selectedDeviceId":null,"keepInMenuBarWhenClosed":null})",
       [](const AppSettingsModel& s) {
         EXPECT_EQ(s.bufferSize, 64);
         EXPECT_EQ(s.sampleRate, 48000.0);
         EXPECT_TRUE(s.keepInMenuBarWhenClosed);
       }},
      {"no range checks", R"({"bufferSize":-5,"sampleRate":44100,"devices":[{}],"selectedDeviceId":"nope"})",
       [](const AppSettingsModel& s) {
         // Unlike volumes, these numbers are neither clamped nor refused, so a decoded buffer size
         // may be zero or negative, and code that uses it cannot count on a sensible range.
         EXPECT_EQ(s.bufferSize, -5);
         EXPECT_EQ(s.sampleRate, 44100.0);
         EXPECT_EQ(s.devices.size(), 1u);
         // The selected id is not matched against the list: the only device here gets a newly made
         // id, so "nope" names none of the devices and is still kept.
         EXPECT_EQ(s.selectedDeviceId, "nope");
       }},
      {"unknown key", R"({"theme":"dark"})", [](const AppSettingsModel& s) { EXPECT_EQ(s.bufferSize, 64); }},
      failsAt<AppSettingsModel>("fraction buffer size", R"({"bufferSize":64.5})", "bufferSize"),
      failsAt<AppSettingsModel>("rate as text", R"({"sampleRate":"48000"})", "sampleRate"),
      failsAt<AppSettingsModel>("flag as number", R"({"keepInMenuBarWhenClosed":0})", "keepInMenuBarWhenClosed"),
      failsAt<AppSettingsModel>("one malformed wire", R"({"devices":[{},{"wires":[{"id":"W"}]}]})", "devices[1].wires[0].kind"),
  });
}

TEST(DocumentReading, DocumentsFailAsAWhole) {
  // A failure anywhere fails the whole file, with the place in the error.
  const auto config = decodeAppSettings(R"({"devices":[{"sources":[{"kind":0},{"kind":7}]}]})");
  ASSERT_FALSE(config.ok());
  // The message is the path, a colon and the reason. The first source is valid, yet no partial
  // result comes back for it.
  EXPECT_EQ(config.error(), "devices[0].sources[1].kind: 7 is not a source kind");

  const auto presets = decodePresets(R"([{"id":"A","name":"A","deviceTemplate":{}},{"name":"B","deviceTemplate":{}}])");
  ASSERT_FALSE(presets.ok());
  // A list of presets has no key at its root, so the path begins with the index itself.
  EXPECT_EQ(presets.error(), "[1].id: required key missing or null");

  EXPECT_FALSE(decodeAppSettings(R"({"sampleRate":1e400})").ok());  // beyond a double
  // The texts are an empty one, two that are cut short or have a stray comma, two with more text
  // after a complete value, and three whose root is valid JSON but no object. Null at the root is
  // an error, although null under a key takes the default.
  for (const char* text : {"", "[", "{} {}", "[1,]", "{\"devices\":[]} x", "\"text\"", "[{}]", "null"}) {
    EXPECT_FALSE(decodeAppSettings(text).ok()) << text;
  }
  // Here the root has to be a list, so "{}" fails, as do elements that are no objects. In the last
  // text the byte FF can never occur in UTF-8, so the name is refused instead of being taken over
  // damaged.
  for (const char* text : {"{}", "[null]", "[1]", "[{}] trailing", "[{\"kind\":0}", "[{\"name\":\"\xFF\"}]"}) {
    EXPECT_FALSE(decodeDevices(text).ok()) << text;
  }
  // Blanks around and inside the brackets are allowed, and an empty list is a success with no
  // devices, which callers can tell from a failure.
  const auto empty = decodeDevices("  [ ]  ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(DocumentReading, DeeplyNestedInputIsHandled) {
  // Very deep nesting under an unknown key must neither overflow the stack
  // nor be mistaken for part of the document.
  const std::size_t depth = 100000;
  // The brackets balance, so this is valid JSON: one device whose only key is unknown and holds
  // 100000 lists inside each other.
  const std::string text = "[{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}]";
  const auto devices = decodeDevices(text);
  // Surviving the depth is not enough: a reader that refused deep nesting would fail here, since
  // unknown keys are to be ignored whatever they hold.
  ASSERT_TRUE(devices.ok()) << devices.error();
  // Only the outer object counts as a device; none of the inner lists may add to the number.
  EXPECT_EQ(devices->size(), 1u);
}

}  // namespace
}  // namespace tandrel
