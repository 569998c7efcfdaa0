// Writing: key order, left-out optionals, refusal of non-finite numbers, exact
// number round trips, and the golden documents read to the expected records
// and written back unchanged.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "model/ModelJson.h"

namespace tandrel {
namespace {

using testing::expectMeter;
using testing::roundTripped;

// Moves records through the JSON encode and decode functions and checks the text, records or error
// messages that come out. The golden tests load a stored document, decode it, compare it with
// records built in the test, then encode those decoded records and compare the output with the
// document again. Output is mostly compared as parsed values that keep key order, so indentation
// in a golden file does not matter but the order of keys does. Encoding and decoding return a
// result that has to pass ok() before it is dereferenced. Tests share no state, so they can run in
// any order.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TANDREL_MODEL_FIXTURES) + "/" + name, std::ios::binary);
  // ASSERT cannot be used here because it returns without a value and this function returns a
  // string. A file that will not open is recorded as a failure and yields an empty string, and the
  // calling test carries on.
  EXPECT_TRUE(in) << name;
  // The braces pick the iterator-range constructor of std::string, so the whole file is read byte
  // for byte, whitespace included.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The written text, parsed with key order kept, equals the golden file.
void expectWritesBack(const Result<std::string>& written, const std::string& golden) {
  // A failure here leaves only this helper, not the calling test, and keeps the lines below from
  // dereferencing a failed result.
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(json::OrderedValue::parse(*written), json::OrderedValue::parse(golden));
  // A line break inside a string value is written as an escape, so a raw one could only come from
  // layout.
  EXPECT_EQ(written->find('\n'), std::string::npos);  // compact
  // This search also looks inside string values, so a golden document whose text holds a colon
  // followed by a space would fail here even if the layout is compact.
  EXPECT_EQ(written->find(": "), std::string::npos);
}

// The keys are gathered in written order and compared as whole lists, so a missing, extra or moved
// key fails. A new field that is written by default needs its key added at the matching place in
// these lists.
TEST(JsonWriting, KeysInFieldOrderAndAbsentOptionalsLeftOut) {
  // Both canvas positions are set so that their keys appear at the end of the source's key list.
  const SourceModel placed({.id = "S", .kind = SourceKind::application, .displayName = "Zoom", .canvasX = 1.0, .canvasY = 2.0});
  // The guide kind and the two virtual output positions stay unset, which is why the expected
  // device keys do not contain them.
  const VirtualDeviceModel device({.id = "D", .name = "Bus", .sources = {placed}});
  const auto written = json::Codec<VirtualDeviceModel>::write(device);
  ASSERT_TRUE(written.ok());
  const json::OrderedValue& object = *written;
  std::vector<std::string> deviceKeys;
  for (const auto& item : object.items()) deviceKeys.push_back(item.key());
  EXPECT_EQ(deviceKeys, (std::vector<std::string>{"id", "name", "enabled", "virtualOutputEnabled", "masterVolume",
                                                  "outputChannels", "sources", "vst3Nodes", "mixerNodes", "monitors",
                                                  "wires", "isAdvancedMode"}));
  // The device UID, bundle ID and pid hint were not set on this source, yet their keys are
  // expected. Only some unset fields are left out.
  std::vector<std::string> sourceKeys;
  for (const auto& item : object["sources"][0].items()) sourceKeys.push_back(item.key());
  EXPECT_EQ(sourceKeys, (std::vector<std::string>{"id", "kind", "deviceUID", "bundleID", "pidHint", "displayName",
                                                  "channels", "enabled", "muteWhenCapturing", "volume",
                                                  "isOptionsExpanded", "canvasX", "canvasY"}));
  EXPECT_EQ(object["sources"][0]["kind"], 1);  // enumerations as their raw integers

  // Compared as raw text rather than parsed, which also pins the spacing and the ".0" on a
  // whole-valued sample rate. The selected device is unset by default and has no key.
  const auto settings = encodeAppSettings(AppSettingsModel{});
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, R"({"bufferSize":64,"sampleRate":48000.0,"devices":[],"keepInMenuBarWhenClosed":true})");
}

// Goes from text to record to text, so it covers how an older key is taken in as well as what is
// written in its place.
TEST(JsonWriting, PluginNodeWritesBothCountsAndNoLegacyKey) {
  // Only the single "channels" count is given. Reading has to copy its 1 into both the input and
  // the output count, and has to accept a node without an id or a position.
  const auto nodes = json::Codec<VST3NodeModel>::read(json::Value::parse(R"({"bundlePath":"p","classUID":"c","channels":1})"));
  ASSERT_TRUE(nodes.ok());
  const auto written = json::Codec<VST3NodeModel>::write(*nodes);
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(written->contains("channels"));
  EXPECT_EQ((*written)["inputChannels"], 1);
  EXPECT_EQ((*written)["outputChannels"], 1);
  // The position was absent from the input and must stay absent, not turn into a written default.
  EXPECT_FALSE(written->contains("canvasX"));
}

// Each step plants one bad value, expects the write to fail, and puts a finite value back before
// the next step, so every failure has a single cause. The expected messages are exact, path
// included.
TEST(JsonWriting, NonFiniteNumbersFailTheWrite) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();

  // The default mixer node must come with at least seven channels, since index 6 is used below.
  VirtualDeviceModel device({.name = "D", .mixerNodes = {MixerNodeModel()}});
  device.masterVolume = kNaN;  // assignment stores values as given
  auto written = encodeDevices({device});
  ASSERT_FALSE(written.ok());
  // The path starts with the index in the device list, then names the field.
  EXPECT_EQ(written.error(), "[0].masterVolume: not a finite number");

  // Restored first, otherwise the next error could name the master volume instead of the pan.
  device.masterVolume = 1.0f;
  // This sits three lists deep: device 0, mixer node 0, channel 6. The message must carry all
  // three indexes.
  device.mixerNodes[0].channels[6].pan = -kInf;
  written = encodeDevices({device});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "[0].mixerNodes[0].channels[6].pan: not a finite number");

  device.mixerNodes[0].channels[6].pan = 0.0f;
  // An optional field escapes the check only while it is unset. Once it holds a value, that value
  // must be finite too.
  device.virtualOutputCanvasY = kInf;
  EXPECT_FALSE(encodeDevices({device}).ok());
  device.virtualOutputCanvasY = 3.0;
  // The same device now writes, which shows that the earlier failures came from the planted values
  // alone.
  EXPECT_TRUE(encodeDevices({device}).ok());

  AppSettingsModel settings;
  settings.sampleRate = std::nan("");
  EXPECT_FALSE(encodeAppSettings(settings).ok());

  // The first peak is finite and the second is not, so the error has to name index 1, not just the
  // list.
  DeviceTelemetryDTO telemetry{.deviceId = "D", .outputChannelPeaks = {0.5f, kNaN}};
  const auto report = encodeTelemetry({telemetry});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), "[0].outputChannelPeaks[1]: not a finite number");
  telemetry.outputChannelPeaks[1] = 0.0f;
  // Checks that the nested latency record is covered as well, after the peak has been repaired.
  telemetry.latency.totalRoundtripMs = -kInf;
  EXPECT_FALSE(encodeTelemetry({telemetry}).ok());
}

TEST(JsonWriting, InvalidUTF8FailsTheWrite) {
  // The byte C3 opens a two-byte UTF-8 sequence and needs a following byte from 80 to BF. The
  // parenthesis is 28, so the sequence is broken.
  const VST3PluginDTO plugin{.uid = "u", .name = "Bad \xC3(", .vendor = "", .category = "", .version = "", .bundlePath = ""};
  const auto written = encodePlugins({plugin});
  EXPECT_FALSE(written.ok());
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "e" is one. The name mixes two- and three-byte characters with quotes and a line
  // break, which JSON must escape.
  const VST3PluginDTO good{.uid = "u", .name = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 \"quoted\"\n", .vendor = "",
                           .category = "", .version = "", .bundlePath = ""};
  const auto text = encodePlugins({good});
  ASSERT_TRUE(text.ok());
  const auto read = decodePlugins(*text);
  ASSERT_TRUE(read.ok());
  // Whole records are compared, so the escapes must be undone exactly on reading.
  EXPECT_EQ(read->at(0), good);
}

// The peak list of one telemetry record carries all the values through a single write and read,
// and the bits are then compared.
TEST(JsonWriting, FloatsRoundTripExactly) {
  // Edge cases: both zeros, the largest, smallest normal and smallest subnormal values, and the
  // neighbours of 1. 16777217 is 2^24 + 1, which a float cannot hold, so it is stored as 16777216.
  // 1e-38 lies below the smallest normal float and is subnormal.
  std::vector<float> peaks = {0.0f,
                              -0.0f,
                              0.1f,
                              1.0f / 3.0f,
                              0.8f,
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::denorm_min(),
                              std::nextafter(1.0f, 2.0f),
                              std::nextafter(1.0f, 0.0f),
                              16777217.0f,
                              1e-38f,
                              3.4028235e38f};
  // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937 random(12345);
  while (peaks.size() < 200000) {
    // Reinterpreting 32 random bits reaches every exponent and both signs, which drawing from a
    // numeric range would hardly do.
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // Infinities and NaNs, about one pattern in 256, are skipped because a single one would fail
    // the whole write. The loop counts accepted values, so the list still reaches 200000.
    if (std::isfinite(value)) peaks.push_back(value);
  }
  const DeviceTelemetryDTO sent{.deviceId = "D", .masterPeak = 0.1f, .outputChannelPeaks = peaks};
  const auto text = encodeTelemetry({sent});
  ASSERT_TRUE(text.ok()) << text.error();
  // The comma in the searched text matters: without it, 0.10000000149011612 would match as well.
  EXPECT_NE(text->find("\"masterPeak\":0.1,"), std::string::npos);  // shortest form, not 0.10000000149011612
  const auto received = decodeTelemetry(*text);
  ASSERT_TRUE(received.ok()) << received.error();
  const auto& back = received->at(0).outputChannelPeaks;
  // Fatal, because the loop below indexes both lists by the size of the first.
  ASSERT_EQ(back.size(), peaks.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    // Bits are compared because 0.0f == -0.0f is true, so a lost sign would go unnoticed. Counting
    // keeps a broken conversion from printing up to 200000 failures.
    if (std::bit_cast<std::uint32_t>(back[i]) != std::bit_cast<std::uint32_t>(peaks[i])) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

// Covers the double and integer fields at their limits. The largest 64-bit integer,
// 9223372036854775807, has no exact double, so passing it through one would change it, and 0.1 +
// 0.2 needs 17 digits, 0.30000000000000004.
TEST(JsonWriting, OtherNumbersRoundTripExactly) {
  VirtualDeviceModel device({.name = "D",
                             .masterVolume = std::nextafter(1.0f, 0.0f),
                             .outputChannels = std::numeric_limits<std::int64_t>::min(),
                             .virtualOutputCanvasX = 0.1 + 0.2,
                             .virtualOutputCanvasY = -std::numeric_limits<double>::max()});
  device.sources.push_back(SourceModel({.kind = SourceKind::application, .pidHint = std::numeric_limits<std::int32_t>::min(),
                                        .displayName = "A", .channels = std::numeric_limits<std::int64_t>::max(),
                                        .canvasX = std::numeric_limits<double>::denorm_min()}));
  EXPECT_EQ(roundTripped(device), device);

  // The device ID, 4294967295, does not fit a signed 32-bit integer, and the input count of -1
  // must keep its sign.
  const AudioDeviceDTO audio{.deviceID = std::numeric_limits<std::uint32_t>::max(), .uid = "U", .name = "N",
                             .manufacturer = "M", .inputChannels = -1, .outputChannels = 0, .sampleRate = 44100.000001,
                             .bufferFrameSize = 1, .inputLatencyFrames = 2, .outputLatencyFrames = 3,
                             .isVirtualDriver = true};
  EXPECT_EQ(roundTripped(audio), audio);
}

// ---- Golden documents --------------------------------------------------------

TEST(GoldenDocuments, ConfigReadsAndWritesBack) {
  const std::string golden = fixture("config.json");
  const auto settings = decodeAppSettings(golden);
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings->bufferSize, 128);
  EXPECT_EQ(settings->sampleRate, 44100.0);
  EXPECT_EQ(settings->selectedDeviceId, "9B2F6C1D-4E3A-4B5C-8D7E-0F1A2B3C4D5E");
  EXPECT_FALSE(settings->keepInMenuBarWhenClosed);
  // Fatal, because both devices are indexed below.
  ASSERT_EQ(settings->devices.size(), 2u);

  const SourceModel passThru({.id = "5C1E2A36-63F4-4F0B-9A57-2D1B7E0C9A11", .kind = SourceKind::passThru,
                              .displayName = "Pass-Thru"});
  // Each wire joins a source channel to the output channel of the same number. The destination
  // node is empty because the virtual output is not a node with an id.
  const auto toVirtualOut = [&](const char* id, std::int64_t channel) {
    return WireModel{.id = id, .kind = WireKind::sourceToVirtualOut, .srcNodeId = passThru.id,
                     .srcChannel = channel, .dstNodeId = "", .dstChannel = channel};
  };
  // Fields not named here take their defaults, so a changed default makes this comparison fail
  // although the document is the same.
  EXPECT_EQ(settings->devices[0],
            VirtualDeviceModel({.id = "default-1",
                                .name = "Tandrel Bus 1",
                                .sources = {passThru},
                                .wires = {toVirtualOut("0D9F4A58-1B2C-4E6A-8F11-7C3D2B1A0E01", 0),
                                          toVirtualOut("0D9F4A58-1B2C-4E6A-8F11-7C3D2B1A0E02", 1)}}));

  // These ids are named because they are used twice, on the node itself and on the wires that meet
  // it.
  const std::string mic = "A1000000-0000-4000-8000-000000000001";
  const std::string gate = "B2000000-0000-4000-8000-000000000001";
  const std::string desk = "C3000000-0000-4000-8000-000000000001";
  const std::string speakers = "D4000000-0000-4000-8000-000000000001";
  const auto strip = [](float fader, float pan, bool muted = false) {
    return MixerChannelModel({.fader = fader, .pan = pan, .muted = muted});
  };
  // The node ids are taken by value, so the moves below empty only the copies and the shared id
  // strings can be used again.
  const auto wire = [](const char* id, WireKind kind, std::string src, std::int64_t srcChannel, std::string dst,
                       std::int64_t dstChannel) {
    return WireModel{.id = id, .kind = kind, .srcNodeId = std::move(src), .srcChannel = srcChannel,
                     .dstNodeId = std::move(dst), .dstChannel = dstChannel};
  };
  // The wires can be followed through the graph: microphone channel 0 enters the gate, gate
  // channel 1 enters mixer input 3, and mixer output 1 goes to virtual output channel 3, the last
  // of four. Mixer output 0 goes to the speakers. Some nodes have positions and others have none
  // or just one, so both forms of the optional fields are read.
  const VirtualDeviceModel studio({
      .id = "9B2F6C1D-4E3A-4B5C-8D7E-0F1A2B3C4D5E",
      .name = "Podcast Studio",
      .enabled = false,
      .masterVolume = 0.3f,
      .outputChannels = 4,
      .sources = {SourceModel({.id = mic, .kind = SourceKind::hardware,
                               .deviceUID = "AppleUSBAudioEngine:Focusrite:Scarlett:1", .displayName = "Scarlett 2i2",
                               .channels = 1, .volume = 0.85f, .isOptionsExpanded = false, .canvasX = 120.5,
                               .canvasY = -40.0}),
                  SourceModel({.id = "A1000000-0000-4000-8000-000000000002", .kind = SourceKind::application,
                               .bundleID = "us.zoom.xos", .pidHint = 412, .displayName = "Zoom", .enabled = false,
                               .muteWhenCapturing = true, .volume = 0.1f})},
      .vst3Nodes = {VST3NodeModel({.id = gate, .bundlePath = "/Library/Audio/Plug-Ins/VST3/Gate.vst3",
                                   .classUID = "0123456789ABCDEF0123456789ABCDEF", .name = "Gate",
                                   .inputChannels = 1, .stateBase64 = "AAECAwQ=", .canvasX = 400.0,
                                   .canvasY = 80.25}),
                    VST3NodeModel({.id = "B2000000-0000-4000-8000-000000000002", .bundlePath = "<AudioUnit>",
                                   .classUID = "AU:61756678:64796E70:6170706C", .name = "AUDynamicsProcessor",
                                   .pluginFormat = "au", .bypassed = true})},
      .mixerNodes = {MixerNodeModel({.id = desk, .name = "Desk", .masterFader = 0.7f,
                                     .channels = {strip(0.8f, -1.0f), strip(0.8f, 1.0f), strip(0.55f, 0.0f, true),
                                                  strip(0.0f, 0.25f), strip(1.0f, -0.333f)},
                                     .stereoLinkedPairs = {true, false, false, true},
                                     .canvasX = 700.0, .canvasY = 200.0})},
      .monitors = {MonitorModel({.id = speakers, .deviceUID = "BuiltInSpeakerDevice", .displayName = "MacBook Speakers",
                                 .volume = 0.6f, .canvasY = 512.0})},
      .wires = {wire("E5000000-0000-4000-8000-000000000001", WireKind::sourceToVST3, mic, 0, gate, 0),
                wire("E5000000-0000-4000-8000-000000000002", WireKind::vst3ToMixer, gate, 1, desk, 3),
                wire("E5000000-0000-4000-8000-000000000003", WireKind::mixerToVirtualOut, desk, 1, "", 3),
                wire("E5000000-0000-4000-8000-000000000004", WireKind::mixerToPhysicalOut, desk, 0, speakers, 0)},
      .presetGuideKind = "teams",
      .isAdvancedMode = true,
      .virtualOutputCanvasX = 960.0,
      .virtualOutputCanvasY = 300.5,
  });
  EXPECT_EQ(settings->devices[1], studio);
  // Source names are joined in list order, and the disabled Zoom source is still listed.
  EXPECT_EQ(settings->devices[1].subtitleText(), "Scarlett 2i2, Zoom");

  expectWritesBack(encodeAppSettings(*settings), golden);
  // The engine configuration is exactly the devices part of config.json.
  expectWritesBack(encodeDevices(settings->devices), json::OrderedValue::parse(golden)["devices"].dump());
}

TEST(GoldenDocuments, PresetsReadAndWriteBack) {
  const std::string golden = fixture("presets.json");
  const auto presets = decodePresets(golden);
  ASSERT_TRUE(presets.ok()) << presets.error();
  ASSERT_EQ(presets->size(), 2u);
  const std::string mic = "F6000000-0000-4000-8000-0000000000A1";
  // Unlike the pass-through wires in the config test, the source channel stays 0: the microphone
  // has one channel, which feeds output channels 0 and 1.
  const auto toVirtualOut = [&](const char* id, std::int64_t channel) {
    return WireModel{.id = id, .kind = WireKind::sourceToVirtualOut, .srcNodeId = mic, .srcChannel = 0,
                     .dstNodeId = "", .dstChannel = channel};
  };
  EXPECT_EQ(presets->at(0),
            CustomPatchPreset({.id = "F6000000-0000-4000-8000-000000000001",
                               .name = "Zoom interview",
                               .deviceTemplate = VirtualDeviceModel(
                                   {.id = "F6000000-0000-4000-8000-0000000000D1",
                                    .name = "Zoom Mic & Audio",
                                    .masterVolume = 0.9f,
                                    .sources = {SourceModel({.id = mic, .kind = SourceKind::hardware,
                                                             .deviceUID = "BuiltInMicrophoneDevice",
                                                             .displayName = "MacBook Microphone", .channels = 1})},
                                    .wires = {toVirtualOut("F6000000-0000-4000-8000-0000000000E1", 0),
                                              toVirtualOut("F6000000-0000-4000-8000-0000000000E2", 1)},
                                    .presetGuideKind = "zoom"})}));
  // The record keeps the guide kind as plain text, and this checks that the text maps to a known
  // kind.
  EXPECT_EQ(PresetGuideKind::fromRawValue(*presets->at(0).deviceTemplate.presetGuideKind), PresetGuideKind::zoom);
  // The sparse case: no sources, nodes or wires, a volume of exactly zero, and a horizontal
  // position without a vertical one, so the two coordinates must be independent.
  EXPECT_EQ(presets->at(1),
            CustomPatchPreset({.id = "F6000000-0000-4000-8000-000000000002",
                               .name = "Empty bus",
                               .deviceTemplate = VirtualDeviceModel({.id = "F6000000-0000-4000-8000-0000000000D2",
                                                                     .name = "Bus",
                                                                     .virtualOutputEnabled = false,
                                                                     .masterVolume = 0.0f,
                                                                     .outputChannels = 8,
                                                                     .isAdvancedMode = true,
                                                                     .virtualOutputCanvasX = -12.75})}));
  expectWritesBack(encodePresets(*presets), golden);
}

TEST(GoldenDocuments, PluginCacheReadsAndWritesBack) {
  const std::string golden = fixture("vst3_cache.json");
  const auto plugins = decodePlugins(golden);
  ASSERT_TRUE(plugins.ok()) << plugins.error();
  // The last two entries name no format and rely on the default, which the "vst3" prefix of the id
  // checked below makes visible.
  const std::vector<VST3PluginDTO> expected = {
      {.uid = "AU:61756678:64796E70:6170706C", .name = "AUDynamicsProcessor", .vendor = "Apple",
       .category = "Dynamics", .version = "1.6.0", .bundlePath = "<AudioUnit>", .pluginFormat = "au"},
      {.uid = "0123456789ABCDEF0123456789ABCDEF", .name = "Gate", .vendor = "Example Audio",
       .category = "Fx|Dynamics", .version = "2.1.3", .bundlePath = "/Library/Audio/Plug-Ins/VST3/Gate.vst3"},
      {.uid = "__LAZY_LOAD__", .name = "Broken Reverb", .vendor = "", .category = "Fx", .version = "",
       .bundlePath = "/Users/me/Library/Audio/Plug-Ins/VST3/Broken Reverb.vst3"},
  };
  EXPECT_EQ(*plugins, expected);
  EXPECT_EQ(plugins->at(0).formatDisplayName(), "AU");
  // The id joins format, bundle path and class UID with double colons, so a change to any of the
  // three gives a different id.
  EXPECT_EQ(plugins->at(1).id(), "vst3::/Library/Audio/Plug-Ins/VST3/Gate.vst3::0123456789ABCDEF0123456789ABCDEF");
  expectWritesBack(encodePlugins(*plugins), golden);
}

TEST(GoldenDocuments, TelemetryReadsAndWritesBack) {
  const std::string golden = fixture("telemetry.json");
  const auto telemetry = decodeTelemetry(golden);
  ASSERT_TRUE(telemetry.ok()) << telemetry.error();
  ASSERT_EQ(telemetry->size(), 2u);
  const DeviceTelemetryDTO& studio = telemetry->at(0);
  EXPECT_EQ(studio.deviceId, "9B2F6C1D-4E3A-4B5C-8D7E-0F1A2B3C4D5E");
  // Exact equality holds only if the decimal text is converted to the nearest float.
  EXPECT_EQ(studio.masterPeak, 0.7071068f);
  EXPECT_EQ(studio.outputChannelPeaks, (std::vector<float>{0.5f, 0.25f, 0.0f, 1.0e-7f}));
  ASSERT_EQ(studio.sourceMeters.size(), 2u);
  expectMeter(studio.sourceMeters[0], {"A1000000-0000-4000-8000-000000000001", {0.33f}, false, true});
  expectMeter(studio.sourceMeters[1], {"A1000000-0000-4000-8000-000000000002", {0.0f, 0.0f}, true, false});
  ASSERT_EQ(studio.vst3Meters.size(), 1u);
  expectMeter(studio.vst3Meters[0], {"B2000000-0000-4000-8000-000000000001", {0.125f, 0.9f}, false, true});
  ASSERT_EQ(studio.mixerMeters.size(), 1u);
  expectMeter(studio.mixerMeters[0], {"C3000000-0000-4000-8000-000000000001", {0.4f, 0.41f}, false, true});
  EXPECT_TRUE(studio.monitorMeters.empty());
  // The zero entry must survive reading: a latency of 0 is not the same as no entry.
  EXPECT_EQ(studio.vst3Latencies, (std::map<std::string, std::int64_t>{{"B2000000-0000-4000-8000-000000000001", 128},
                                                                        {"B2000000-0000-4000-8000-000000000002", 0}}));
  ASSERT_EQ(studio.vst3Channels.size(), 1u);
  EXPECT_EQ(studio.vst3Channels[0].nodeId, "B2000000-0000-4000-8000-000000000001");
  EXPECT_EQ(studio.vst3Channels[0].inputChannels, 1);
  EXPECT_EQ(studio.vst3Channels[0].outputChannels, 2);
  // The figures fit together: 24 + 128 + 256 + 128 + 31 + 128 = 695 samples, and 695 / 44100 s is
  // about 15.76 ms. The virtual bus figure is the same sum without the 31 output hardware samples,
  // 664, or about 15.06 ms. Keep them consistent when editing the document.
  const LatencyBreakdownDTO& latency = studio.latency;
  EXPECT_EQ(latency.sampleRate, 44100.0);
  EXPECT_EQ(latency.bufferSizeSamples, 128);
  EXPECT_EQ(latency.inputHardwareSamples, 24);
  EXPECT_EQ(latency.engineRingSamples, 256);
  EXPECT_EQ(latency.vst3PdcSamples, 128);
  EXPECT_EQ(latency.outputHardwareSamples, 31);
  EXPECT_EQ(latency.virtualDriverSamples, 128);
  EXPECT_EQ(latency.totalRoundtripSamples, 695);
  EXPECT_EQ(latency.totalRoundtripMs, 15.759637188208616);
  EXPECT_EQ(latency.virtualBusSamples, 664);
  EXPECT_EQ(latency.virtualBusMs, 15.056689342403628);

  // The idle device is a default-built record: writing one gives the golden object.
  const DeviceTelemetryDTO idle{.deviceId = "default-1"};
  ASSERT_EQ(telemetry->at(1).deviceId, "default-1");
  const auto idleText = encodeTelemetry({idle});
  ASSERT_TRUE(idleText.ok());
  // The idle record is alone in its own list, hence index 0, but second in the golden document.
  EXPECT_EQ(json::OrderedValue::parse(*idleText)[0], json::OrderedValue::parse(golden)[1]);

  expectWritesBack(encodeTelemetry(*telemetry), golden);
}

}  // namespace
}  // namespace tandrel
