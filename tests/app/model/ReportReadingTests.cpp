// Reading the engine's reports: required keys, defaults of the lenient ones,
// integer ranges, and the derived identities.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "ModelTestSupport.h"
#include "model/ModelJson.h"

namespace tandrel {
namespace {

using testing::expectReads;
using testing::failsAt;
using testing::ReadCase;

// Cases that drop, then null, each key of a complete object: every one fails
// at that key.
template <class T>
void addMissingKeyCases(std::vector<ReadCase<T>>& cases, const std::string& complete,
                        std::initializer_list<const char*> requiredKeys) {
  // The object is parsed afresh for each key, so every pair of rows lacks just that one key.
  // Absent and null get separate rows because both must fail, with the key itself as the path.
  for (const char* key : requiredKeys) {
    auto object = json::Value::parse(complete);
    // A failed assertion returns from this helper only. The calling test is marked as failed but
    // still runs with the rows added so far.
    ASSERT_TRUE(object.contains(key)) << key;
    object.erase(key);
    cases.push_back(failsAt<T>(std::string("without ") + key, object.dump(), key));
    // Indexing puts the erased key back, now holding null.
    object[key] = nullptr;
    cases.push_back(failsAt<T>(std::string("null ") + key, object.dump(), key));
  }
}

const char* const kAudioDevice =
    R"({"deviceID":73,"uid":"BuiltInMic","name":"MacBook Mic","manufacturer":"Apple","inputChannels":1,
        "outputChannels":0,"sampleRate":48000.0,"bufferFrameSize":512,"inputLatencyFrames":33,
        "outputLatencyFrames":0,"isVirtualDriver":false})";

// The table has 31 rows: nine written out here and two for each of the eleven keys.
TEST(ReportReading, AudioDeviceRequiresEveryKey) {
  std::vector<ReadCase<AudioDeviceDTO>> cases = {
      {"complete", kAudioDevice,
       [](const AudioDeviceDTO& d) {
         EXPECT_EQ(d, (AudioDeviceDTO{.deviceID = 73, .uid = "BuiltInMic", .name = "MacBook Mic",
                                      .manufacturer = "Apple", .inputChannels = 1, .outputChannels = 0,
                                      .sampleRate = 48000.0, .bufferFrameSize = 512, .inputLatencyFrames = 33,
                                      .outputLatencyFrames = 0, .isVirtualDriver = false}));
         // The uid serves as the identity; the numeric device id takes no part in it.
         EXPECT_EQ(d.id(), "BuiltInMic");
       }},
  };
  // Each call parses the complete object again and replaces or adds one key, so a failing row can
  // be blamed on that key alone.
  const auto with = [](const char* key, json::Value value) {
    auto object = json::Value::parse(kAudioDevice);
    object[key] = std::move(value);
    return object.dump();
  };
  // 4294967295 is the largest unsigned 32-bit value and must be read intact. The rows for -1 and
  // 4294967296 lie just outside the range and must fail rather than wrap, which would turn them
  // into 4294967295 and 0.
  cases.push_back({"largest device id and whole-number rate", with("deviceID", 4294967295u),
                   [](const AudioDeviceDTO& d) { EXPECT_EQ(d.deviceID, 4294967295u); }});
  // A whole number is accepted where a floating-point value is expected. The reverse does not
  // hold: 1.5 channels is an error and is not cut to 1.
  cases.push_back({"integer rate", with("sampleRate", 44100), [](const AudioDeviceDTO& d) { EXPECT_EQ(d.sampleRate, 44100.0); }});
  cases.push_back({"unknown key", with("transport", "usb"), [](const AudioDeviceDTO& d) { EXPECT_EQ(d.uid, "BuiltInMic"); }});
  cases.push_back(failsAt<AudioDeviceDTO>("negative device id", with("deviceID", -1), "deviceID"));
  cases.push_back(failsAt<AudioDeviceDTO>("device id above 32 bits", with("deviceID", 4294967296u), "deviceID"));
  cases.push_back(failsAt<AudioDeviceDTO>("fraction channels", with("inputChannels", 1.5), "inputChannels"));
  // Types are not coerced: 1 is no substitute for true, nor is text for a number in the next row.
  cases.push_back(failsAt<AudioDeviceDTO>("number as boolean", with("isVirtualDriver", 1), "isVirtualDriver"));
  cases.push_back(failsAt<AudioDeviceDTO>("rate as text", with("sampleRate", "48k"), "sampleRate"));
  addMissingKeyCases(cases, kAudioDevice,
                     {"deviceID", "uid", "name", "manufacturer", "inputChannels", "outputChannels", "sampleRate",
                      "bufferFrameSize", "inputLatencyFrames", "outputLatencyFrames", "isVirtualDriver"});
  expectReads(cases);
}

// The pid is a signed 32-bit number, so -2147483648 is read and 2147483648 is refused. An empty
// bundle id is a value like any other and satisfies the required key; only an absent or null one
// fails.
TEST(ReportReading, RunningAppRequiresEveryKey) {
  const std::string complete = R"({"pid":412,"bundleID":"","name":"helper","isAudioRunning":true})";
  std::vector<ReadCase<RunningAppDTO>> cases = {
      {"complete, empty bundle id", complete,
       [](const RunningAppDTO& a) {
         EXPECT_EQ(a, (RunningAppDTO{.pid = 412, .bundleID = "", .name = "helper", .isAudioRunning = true}));
         // The id joins bundle id and pid with a dash, and the dash stays when the bundle id is
         // empty.
         EXPECT_EQ(a.id(), "-412");
       }},
      {"negative pid", R"({"pid":-2147483648,"bundleID":"a","name":"b","isAudioRunning":false})",
       [](const RunningAppDTO& a) { EXPECT_EQ(a.pid, -2147483648); }},
      failsAt<RunningAppDTO>("pid above 32 bits", R"({"pid":2147483648,"bundleID":"a","name":"b","isAudioRunning":false})", "pid"),
      failsAt<RunningAppDTO>("fraction pid", R"({"pid":1.5,"bundleID":"a","name":"b","isAudioRunning":false})", "pid"),
      failsAt<RunningAppDTO>("text as flag", R"({"pid":1,"bundleID":"a","name":"b","isAudioRunning":"yes"})", "isAudioRunning"),
  };
  addMissingKeyCases(cases, complete, {"pid", "bundleID", "name", "isAudioRunning"});
  expectReads(cases);
}

// Only uid and name are required. The other keys take their default when absent or null, but a
// value of the wrong type is still an error: leniency covers missing data, not malformed data.
TEST(ReportReading, Plugin) {
  expectReads<VST3PluginDTO>({
      {"only uid and name", R"({"uid":"ABC","name":"Comp"})",
       [](const VST3PluginDTO& p) {
         // The expected record leaves the format out, so the reader's fallback is compared with
         // the member's own default.
         EXPECT_EQ(p, (VST3PluginDTO{.uid = "ABC", .name = "Comp", .vendor = "", .category = "", .version = "",
                                     .bundlePath = ""}));
         EXPECT_EQ(p.pluginFormat, "vst3");
         EXPECT_FALSE(p.isAU());
         EXPECT_EQ(p.formatDisplayName(), "VST3");
         // The id joins format, bundle path and uid with "::". With an empty path the two
         // separators meet, giving four colons in a row.
         EXPECT_EQ(p.id(), "vst3::::ABC");
       }},
      {"null lenient keys", R"({"uid":"u","name":"n","vendor":null,"category":null,"version":null,"bundlePath":null,"pluginFormat":null})",
       [](const VST3PluginDTO& p) {
         EXPECT_EQ(p.vendor, "");
         EXPECT_EQ(p.pluginFormat, "vst3");
       }},
      {"audio unit", R"({"uid":"AU:61756678:636F6D70:4170706C","name":"Comp","pluginFormat":"au","bundlePath":"<AU>","x":1})",
       [](const VST3PluginDTO& p) {
         EXPECT_TRUE(p.isAU());
         EXPECT_EQ(p.formatDisplayName(), "AU");
         EXPECT_EQ(p.id(), "au::<AU>::AU:61756678:636F6D70:4170706C");
       }},
      {"upper-case format is not an Audio Unit", R"({"uid":"u","name":"n","pluginFormat":"AU"})",
       [](const VST3PluginDTO& p) {
         // The display name follows the same exact match as isAU, so "AU" in capitals is shown as
         // VST3.
         EXPECT_FALSE(p.isAU());
         EXPECT_EQ(p.formatDisplayName(), "VST3");
       }},
      failsAt<VST3PluginDTO>("no uid", R"({"name":"n"})", "uid"),
      failsAt<VST3PluginDTO>("null name", R"({"uid":"u","name":null})", "name"),
      failsAt<VST3PluginDTO>("number as text", R"({"uid":"u","name":"n","version":1})", "version"),
      failsAt<VST3PluginDTO>("format as boolean", R"({"uid":"u","name":"n","pluginFormat":true})", "pluginFormat"),
  });
}

// One bad element fails the entire list, and the good ones before it are not returned. Errors come
// back in the result, for unparsable text as well as for a wrong shape.
TEST(ReportReading, ListsFailAsAWhole) {
  const auto devices = decodeAudioDevices(std::string("[") + kAudioDevice + R"(,{"uid":"x"}])");
  ASSERT_FALSE(devices.ok());
  // The second element lacks ten keys, yet only deviceID is reported: the error names a single
  // place, led by the element's index in the list.
  EXPECT_EQ(devices.error(), "[1].deviceID: required key missing or null");
  EXPECT_FALSE(decodeRunningApps("{}").ok());
  EXPECT_FALSE(decodePlugins(R"([{"uid":"u","name":"n"},null])").ok());
  EXPECT_FALSE(decodeTelemetry("[").ok());
  for (const auto* text : {"[]", " [ ] "}) {
    // An empty list is a success, distinct from a failed read. The result is dereferenced only
    // after ok() has held, thanks to the short-circuiting &&.
    EXPECT_TRUE(decodeAudioDevices(text).ok() && decodeAudioDevices(text)->empty());
    EXPECT_TRUE(decodeRunningApps(text).ok() && decodeRunningApps(text)->empty());
    EXPECT_TRUE(decodePlugins(text).ok() && decodePlugins(text)->empty());
    EXPECT_TRUE(decodeTelemetry(text).ok() && decodeTelemetry(text)->empty());
  }
}

// An id says which list item a record is, while equality compares contents. Two records may share
// an id and still be unequal, for example after a device is renamed.
TEST(ReportReading, IdentityAndEquality) {
  // The same class in two module paths: two records, two ids.
  const VST3PluginDTO a{.uid = "ABC", .name = "Comp", .vendor = "", .category = "", .version = "", .bundlePath = "/a.vst3"};
  VST3PluginDTO b = a;
  b.bundlePath = "/b.vst3";
  // The bundle path is part of the plugin id, which keeps two installed copies of one class apart.
  EXPECT_NE(a.id(), b.id());
  EXPECT_NE(a, b);

  // Same uid, different names: one list item, not equal.
  AudioDeviceDTO first{.deviceID = 1, .uid = "U", .name = "One", .manufacturer = "", .inputChannels = 2,
                       .outputChannels = 2, .sampleRate = 48000, .bufferFrameSize = 64, .inputLatencyFrames = 0,
                       .outputLatencyFrames = 0, .isVirtualDriver = false};
  AudioDeviceDTO second = first;
  second.name = "Two";
  EXPECT_EQ(first.id(), second.id());
  EXPECT_NE(first, second);
  second.name = "One";
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::hash<AudioDeviceDTO>{}(first), std::hash<AudioDeviceDTO>{}(second));

  // The third entry repeats the first and is dropped. The second differs only in its audio flag
  // and stays, so that flag must take part in equality.
  std::unordered_set<RunningAppDTO> apps{{.pid = 1, .bundleID = "a", .name = "A", .isAudioRunning = false},
                                         {.pid = 1, .bundleID = "a", .name = "A", .isAudioRunning = true},
                                         {.pid = 1, .bundleID = "a", .name = "A", .isAudioRunning = false}};
  EXPECT_EQ(apps.size(), 2u);
}

// The figures agree with one another: at 48000 samples a second, 350 samples last about 7.2917 ms
// and 266 about 5.5417 ms.
const char* const kLatency =
    R"({"sampleRate":48000,"bufferSizeSamples":64,"inputHardwareSamples":10,"engineRingSamples":128,
        "vst3PdcSamples":64,"outputHardwareSamples":20,"virtualDriverSamples":64,"totalRoundtripSamples":350,
        "totalRoundtripMs":7.291666666666667,"virtualBusSamples":266,"virtualBusMs":5.541666666666667})";

// Members are raw "key":value pairs without a leading or trailing comma. The joining comma is
// added only when there are some, since an empty argument would otherwise leave two commas in a
// row and invalid JSON.
std::string telemetry(const std::string& members) {
  return std::string(R"({"deviceId":"D",)") + members + (members.empty() ? "" : ",") + "\"latency\":" + kLatency + "}";
}

// Device id and latency are required, and the rest may be absent or null. That tolerance ends at
// the key: once a list or map is given, everything inside it is checked strictly. Failure paths
// lead to the exact spot, with an index for lists, as in outputChannelPeaks[1], and a dotted key
// for maps, as in vst3Latencies.N1.
TEST(ReportReading, Telemetry) {
  expectReads<DeviceTelemetryDTO>({
      {"device id and latency only", telemetry(""),
       [](const DeviceTelemetryDTO& t) {
         EXPECT_EQ(t.deviceId, "D");
         EXPECT_EQ(t.masterPeak, 0.0f);
         EXPECT_TRUE(t.outputChannelPeaks.empty() && t.sourceMeters.empty() && t.vst3Meters.empty() &&
                     t.mixerMeters.empty() && t.monitorMeters.empty() && t.vst3Latencies.empty() &&
                     t.vst3Channels.empty());
         EXPECT_EQ(t.latency.sampleRate, 48000.0);
         EXPECT_EQ(t.latency.engineRingSamples, 128);
         EXPECT_EQ(t.latency.totalRoundtripSamples, 350);
         // The same decimal text gives the same double in the JSON and in this literal, so exact
         // comparison works.
         EXPECT_EQ(t.latency.virtualBusMs, 5.541666666666667);
       }},
      {"null lenient keys", telemetry(R"("masterPeak":null,"sourceMeters":null,"vst3Latencies":null)"),
       [](const DeviceTelemetryDTO& t) {
         EXPECT_EQ(t.masterPeak, 0.0f);
         EXPECT_TRUE(t.sourceMeters.empty() && t.vst3Latencies.empty());
       }},
      {"latency map", telemetry(R"("vst3Latencies":{"N1":128},"masterPeak":1)"),
       [](const DeviceTelemetryDTO& t) {
         EXPECT_EQ(t.vst3Latencies, (std::map<std::string, std::int64_t>{{"N1", 128}}));
         EXPECT_EQ(t.masterPeak, 1.0f);
       }},
      {"meters and channel counts",
       telemetry(R"("monitorMeters":[{"nodeId":"M","channelPeaks":[0.5,0],"isMissing":true,"isActive":false}],
                    "vst3Channels":[{"nodeId":"N","inputChannels":1,"outputChannels":2}],"fps":30)"),
       [](const DeviceTelemetryDTO& t) {
         // Inside a check, a failed assertion leaves only that lambda, so the later rows of the
         // table still run.
         ASSERT_EQ(t.monitorMeters.size(), 1u);
         // The two flags have opposite values, so a reader that swapped them would be caught.
         testing::expectMeter(t.monitorMeters[0], {"M", {0.5f, 0.0f}, true, false});
         ASSERT_EQ(t.vst3Channels.size(), 1u);
         EXPECT_EQ(t.vst3Channels[0].outputChannels, 2);
       }},
      failsAt<DeviceTelemetryDTO>("no latency", R"({"deviceId":"D"})", "latency"),
      failsAt<DeviceTelemetryDTO>("no device id", std::string(R"({"latency":)") + kLatency + "}", "deviceId"),
      failsAt<DeviceTelemetryDTO>("device id as number", std::string(R"({"deviceId":5,"latency":)") + kLatency + "}", "deviceId"),
      failsAt<DeviceTelemetryDTO>("null in a peak list", telemetry(R"("outputChannelPeaks":[0.5,null])"), "outputChannelPeaks[1]"),
      failsAt<DeviceTelemetryDTO>("fraction latency", telemetry(R"("vst3Latencies":{"N1":1.5})"), "vst3Latencies.N1"),
      failsAt<DeviceTelemetryDTO>("meter without isActive",
                                  telemetry(R"("sourceMeters":[{"nodeId":"S","channelPeaks":[],"isMissing":false}])"),
                                  "sourceMeters[0].isActive"),
      failsAt<DeviceTelemetryDTO>("channel count without output",
                                  telemetry(R"("vst3Channels":[{"nodeId":"N","inputChannels":2}])"),
                                  "vst3Channels[0].outputChannels"),
      failsAt<DeviceTelemetryDTO>("peak as text", telemetry(R"("masterPeak":"0.1")"), "masterPeak"),
  });
}

// A breakdown built in code starts from defaults such as 48000 and 64, but reading never falls
// back on them: each of the eleven keys must be present and not null.
TEST(ReportReading, LatencyRequiresEveryKey) {
  std::vector<ReadCase<LatencyBreakdownDTO>> cases = {
      {"complete", kLatency, [](const LatencyBreakdownDTO& l) { EXPECT_EQ(l.vst3PdcSamples, 64); }},
  };
  // This works on a separately parsed object, so the shared text stays complete for the rows added
  // below.
  auto fraction = json::Value::parse(kLatency);
  fraction["bufferSizeSamples"] = 1.5;
  cases.push_back(failsAt<LatencyBreakdownDTO>("fraction samples", fraction.dump(), "bufferSizeSamples"));
  addMissingKeyCases(cases, kLatency,
                     {"sampleRate", "bufferSizeSamples", "inputHardwareSamples", "engineRingSamples", "vst3PdcSamples",
                      "outputHardwareSamples", "virtualDriverSamples", "totalRoundtripSamples", "totalRoundtripMs",
                      "virtualBusSamples", "virtualBusMs"});
  expectReads(cases);

  // A breakdown missing virtualBusMs fails the whole telemetry text.
  auto partial = json::Value::parse(telemetry(""));
  // The key is removed one level down, leaving the telemetry record's own keys in place.
  partial["latency"].erase("virtualBusMs");
  const auto text = "[" + partial.dump() + "]";
  ASSERT_FALSE(decodeTelemetry(text).ok());
  // The path grows at each level: list index, then field, then key. In the table above the same
  // missing key is reported as plain virtualBusMs, because there the breakdown is read on its own.
  EXPECT_EQ(decodeTelemetry(text).error(), "[0].latency.virtualBusMs: required key missing or null");
}

}  // namespace
}  // namespace tandrel
