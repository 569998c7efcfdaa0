// Engine synchronisation: the delayed first push, the push itself, the
// telemetry poll with its channel-count updates, the timers, and the
// settings operations.
#include <gtest/gtest.h>

#include "support/TestRecords.h"
#include "support/ViewModelHarness.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::ViewModelHarness;

TEST(FirstPush, ReachesTheEngine150msAfterStartUpWithSettingsFirst) {
  ViewModelHarness h;
  AppSettingsModel doc;
  doc.bufferSize = 128;
  doc.sampleRate = 44100;
  doc.devices = {testing::device("A", "Alpha")};
  h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  h.make();
  // settle() runs the queued work without moving the clock, so the 150 ms below are still counted
  // from start-up.
  h.settle();
  EXPECT_EQ(h.bridge->count("apply"), 0u) << "not during construction";
  // 149 ms and then 1 ms pin the delay to the millisecond; a push that comes early or late fails
  // one of the two checks.
  h.advanceMs(149);
  EXPECT_EQ(h.bridge->count("apply"), 0u);
  h.advanceMs(1);
  const auto calls = h.bridge->calls("setBufferSize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "setBufferSize 128 44100");
  EXPECT_EQ(h.bridge->count("apply"), 1u);
  std::vector<std::string> order;
  // Other bridge calls, such as telemetry polls, are filtered out because only the order of these
  // two matters: the engine needs its buffer size and rate before the graph.
  for (const std::string& call : h.bridge->calls())
    if (call == "apply" || call.rfind("setBufferSize", 0) == 0) order.push_back(call);
  EXPECT_EQ(order, (std::vector<std::string>{"setBufferSize 128 44100", "apply"}));
  // The devices arrive exactly as loaded from the file.
  EXPECT_EQ(h.pushedDevices(), doc.devices);
}

TEST(Push, DoesNotSave) {
  ViewModelHarness h;
  AppSettingsModel doc;
  doc.devices = {testing::device("A", "Alpha")};
  h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  RouterViewModel& vm = h.make();
  h.settle();
  // The file now differs from every document the view model could write.
  const QByteArray marker = "not written by the view model";
  // The marker is written after the document was loaded, so a save of any kind would overwrite it.
  h.writeFile(h.path("config.json"), marker);
  h.advanceMs(150);
  ASSERT_EQ(h.bridge->count("apply"), 1u) << "the first push";
  vm.pushToEngine();
  EXPECT_EQ(h.bridge->count("apply"), 2u);
  // One second is longer than the 0.35 s delay of a deferred save, so that kind would show up as
  // well.
  h.advanceMs(1000);
  EXPECT_EQ(ViewModelHarness::readFile(h.path("config.json")), marker) << "a push does not save";
}

TEST(Push, SendsAnOutOfRangeBufferSizeClampedToItsUnsigned32BitForm) {
  // -5 becomes 0 and 2^40 becomes 2^32 - 1. A plain conversion to 32 bits would instead send
  // 4294967291 for -5 and 0 for 2^40.
  for (const auto& [size, sent] : std::vector<std::pair<std::int64_t, std::string>>{
           {-5, "0"}, {std::int64_t(1) << 40, "4294967295"}, {512, "512"}}) {
    ViewModelHarness h;
    RouterViewModel& vm = h.make();
    h.bridge->clearCalls();
    vm.updateAudioSettings(size, 96000);
    EXPECT_EQ(h.bridge->calls("setBufferSize"), std::vector<std::string>{"setBufferSize " + sent + " 96000"});
    // The clock has not moved since make(), so the delayed first push is not part of this count.
    EXPECT_EQ(h.bridge->count("apply"), 1u);
    // Clamping applies to the engine call alone; the saved value stays as entered.
    EXPECT_EQ(h.savedSettings().bufferSize, size) << "the document keeps what was set";
  }
}

TEST(AudioSettings, TheCurrentValuesStillPushAndSave) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  testing::SignalCounter rate(&vm, &RouterViewModel::sampleRateChanged);
  h.bridge->clearCalls();
  // These are the values already in force, so a shortcut for unchanged settings would skip the
  // push and the save expected below.
  vm.updateAudioSettings(64, 48000);
  EXPECT_EQ(h.bridge->count("apply"), 1u);
  EXPECT_TRUE(h.exists("config.json"));
  EXPECT_EQ(rate.count, 1) << "an equal value still notifies";
}

class Telemetry : public ::testing::Test {
 protected:
  // The file has to exist before a test calls h.make(), since the view model loads it during
  // construction.
  void SetUp() override {
    AppSettingsModel doc;
    VirtualDeviceModel d = testing::device("D", "Dev");
    d.vst3Nodes = {testing::pluginNode("N"), testing::pluginNode("Other")};
    d.sources = {SourceModel({.id = "S", .kind = SourceKind::hardware, .displayName = "Mic"})};
    using testing::wire;
    // Two of the five wires end at input 1 of N, the second and the last. Shrinking N to one input
    // therefore removes from the middle and from the end, which makes a wrong order visible.
    d.wires = {wire(WireKind::sourceToVST3, "S", 0, "N", 0), wire(WireKind::sourceToVST3, "S", 1, "N", 1),
               wire(WireKind::vst3ToVirtualOut, "N", 0, "", 0), wire(WireKind::vst3ToVirtualOut, "N", 1, "", 1),
               wire(WireKind::vst3ToVST3, "Other", 1, "N", 1)};
    doc.devices = {d};
    h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  }
  // The first poll comes 1/30 s after start-up.
  void poll() { h.advance(RouterViewModel::kTelemetryInterval); }
  ViewModelHarness h;
};

TEST_F(Telemetry, FillsTheStoreAt30HzAndFollowsChangedChannelCounts) {
  RouterViewModel& vm = h.make();
  // With the loaded file gone, its reappearance proves that the view model saved.
  QFile::remove(h.path("config.json"));
  testing::SignalCounter meters(&vm.meterStore(), &MeterTelemetryStore::telemetryByDeviceChanged);
  h.bridge->answer([](auto& a) { a.telemetryJSON = testing::telemetryJSON("D", "N", 1, 2); });
  EXPECT_FALSE(vm.selectedTelemetry()) << "none before the first poll";
  // Stopping one nanosecond short of the interval shows that there is no earlier poll.
  h.advance(RouterViewModel::kTelemetryInterval - 1ns);
  EXPECT_EQ(h.bridge->count("telemetry"), 0u);
  h.advance(1ns);
  EXPECT_EQ(h.bridge->count("telemetry"), 1u);
  ASSERT_TRUE(vm.selectedTelemetry());
  EXPECT_EQ(vm.selectedTelemetry()->masterPeak, 0.25f);
  const VST3NodeModel& node = vm.devices()[0].vst3Nodes[0];
  EXPECT_EQ(node.inputChannels, 1);
  EXPECT_EQ(node.outputChannels, 2);
  // The wires into input 1 (from the source and from the other node) are
  // gone; the others stay in order.
  const auto& wires = vm.devices()[0].wires;
  // Of the five wires the second and the fifth are gone, leaving source to input 0 and the two to
  // the virtual output.
  ASSERT_EQ(wires.size(), 3u);
  EXPECT_EQ(wires[0].dstChannel, 0);
  EXPECT_EQ(wires[1].srcNodeId, "N");
  EXPECT_EQ(wires[2].srcChannel, 1);
  h.bridge->clearCalls();
  EXPECT_FALSE(h.exists("config.json"));
  // Polls continue during this wait and report the same counts. They must not restart the save
  // delay, or at 30 polls a second the save would never come.
  h.advanceMs(349);
  EXPECT_FALSE(h.exists("config.json"));
  h.advanceMs(1);
  EXPECT_TRUE(h.exists("config.json")) << "saved 0.35 s after the change";
  EXPECT_EQ(h.savedSettings().devices[0].vst3Nodes[0].inputChannels, 1);
  // The calls were cleared after the first poll, and the start-up push at 150 ms falls inside the
  // 350 ms waited here.
  EXPECT_EQ(h.bridge->count("apply"), 1u) << "only the start-up push: the counts came from the engine";
  // The same report again changes nothing and saves nothing.
  QFile::remove(h.path("config.json"));
  h.advanceMs(1000);
  EXPECT_FALSE(h.exists("config.json"));
  // A second holds about 30 polls, so the signal is sent even when the new telemetry equals the
  // old.
  EXPECT_GE(meters.count, 30) << "every poll replaces the map";
}

// Wires out of a plug-in node's output channels at or beyond the count its
// running instance reports go, whatever their kind; the others stay in order.
TEST(TelemetryOutputs, WiresFromChannelsAtOrBeyondTheReportedOutputCountGo) {
  struct Case {
    int in, out;
    std::vector<std::string> kept;
  };
  // N starts with four outputs. A report of 3 removes the wire from channel 3, a report of 1 those
  // from channels 1, 2 and 3. A report of 0 outputs counts here because the inputs are not 0 as
  // well. "P1>N1" survives throughout, as N never has fewer than two inputs.
  const std::vector<Case> cases = {
      {2, 3, {"S0>N0", "N0>VO0", "N1>VO1", "N2>P0", "P1>N1"}},
      {2, 2, {"S0>N0", "N0>VO0", "N1>VO1", "P1>N1"}},
      {2, 1, {"S0>N0", "N0>VO0", "P1>N1"}},
      {3, 0, {"S0>N0", "P1>N1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " in, " << c.out << " out");
    ViewModelHarness h;
    AppSettingsModel doc;
    VirtualDeviceModel d = testing::device("D", "Dev");
    d.sources = {SourceModel({.id = "S", .kind = SourceKind::hardware, .displayName = "Mic"})};
    d.vst3Nodes = {testing::pluginNode("N", 2, 4), testing::pluginNode("P")};
    const auto wire = [](WireKind kind, std::string src, std::int64_t sc, std::string dst, std::int64_t dc,
                         std::string id) {
      WireModel w = testing::wire(kind, std::move(src), sc, std::move(dst), dc);
      // The readable id names both ends, so a failing comparison shows which wire was kept or
      // lost.
      w.id = std::move(id);
      return w;
    };
    d.wires = {wire(WireKind::sourceToVST3, "S", 0, "N", 0, "S0>N0"),
               wire(WireKind::vst3ToVirtualOut, "N", 0, "", 0, "N0>VO0"),
               wire(WireKind::vst3ToVirtualOut, "N", 1, "", 1, "N1>VO1"),
               wire(WireKind::vst3ToVST3, "N", 2, "P", 0, "N2>P0"),
               wire(WireKind::vst3ToVirtualOut, "N", 3, "", 1, "N3>VO1"),
               wire(WireKind::vst3ToVST3, "P", 1, "N", 1, "P1>N1")};
    doc.devices = {d};
    h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
    RouterViewModel& vm = h.make();
    h.bridge->answer([&](auto& a) { a.telemetryJSON = testing::telemetryJSON("D", "N", c.in, c.out); });
    h.advance(RouterViewModel::kTelemetryInterval);
    EXPECT_EQ(vm.devices()[0].vst3Nodes[0].outputChannels, c.out);
    std::vector<std::string> kept;
    for (const WireModel& w : vm.devices()[0].wires) kept.push_back(w.id);
    EXPECT_EQ(kept, c.kept);
    // The file already held all six wires, so finding the shortened list there proves that the
    // delayed save took place.
    h.advanceMs(350);
    const AppSettingsModel written = h.savedSettings();
    ASSERT_EQ(written.devices.size(), 1u);
    std::vector<std::string> saved;
    for (const WireModel& w : written.devices[0].wires) saved.push_back(w.id);
    EXPECT_EQ(saved, c.kept);
  }
}

TEST_F(Telemetry, ClampsCountsKeepsZeroReportsAndAppliesRepeatedDevices) {
  RouterViewModel& vm = h.make();
  // Counts above 32 become 32; 0 in and 0 out leave the node alone; of two
  // elements for one device the map keeps the later, both are applied.
  h.bridge->answer([](auto& a) {
    // Each helper text is a JSON array. Dropping the closing bracket of the first and the opening
    // bracket of the second joins them into one array with two elements.
    std::string first = testing::telemetryJSON("D", "N", 40, 40, 0.1f), second = testing::telemetryJSON("D", "Other", 0, 0, 0.9f);
    a.telemetryJSON = first.substr(0, first.size() - 1) + "," + second.substr(1);
  });
  poll();
  EXPECT_EQ(vm.devices()[0].vst3Nodes[0].inputChannels, 32);
  EXPECT_EQ(vm.devices()[0].vst3Nodes[0].outputChannels, 32);
  // The report of 0 and 0 did not overwrite the count of 2.
  EXPECT_EQ(vm.devices()[0].vst3Nodes[1].inputChannels, 2);
  // Growing a node removes no wires, and the ignored zero report must not cost the other node its
  // wire.
  EXPECT_EQ(vm.devices()[0].wires.size(), 5u);
  EXPECT_EQ(vm.selectedTelemetry()->masterPeak, 0.9f);
  // Telemetry of unknown devices and nodes only fills the meters.
  h.bridge->answer([](auto& a) { a.telemetryJSON = testing::telemetryJSON("X", "N", 1, 1); });
  poll();
  // The new map replaces the old one completely, so the selected device D has no entry any more.
  EXPECT_FALSE(vm.selectedTelemetry());
  EXPECT_TRUE(vm.meterStore().telemetry("X"));
  // Device X also reports a node "N", but counts are applied within the named device, so D's node
  // keeps 32.
  EXPECT_EQ(vm.devices()[0].vst3Nodes[0].inputChannels, 32);
  // Telemetry that does not decode leaves the meters as they were.
  h.bridge->answer([](auto& a) { a.telemetryJSON = "{oops"; });
  poll();
  EXPECT_TRUE(vm.meterStore().telemetry("X"));
}

TEST_F(Telemetry, PausesWhileTheDriverIsInstalledOrRemoved) {
  RouterViewModel& vm = h.make();
  float peak = 0.5f;
  h.bridge->answer([&](auto& a) { a.telemetryJSON = testing::telemetryJSON("D", "N", 2, 2, peak); });
  poll();
  for (const bool install : {true, false}) {
    install ? vm.installDriver() : vm.uninstallDriver();
    const float frozen = peak;
    // The bridge offers a different peak during the operation; if polling went on, the meter would
    // show this value instead of the frozen one.
    peak = install ? 0.6f : 0.7f;
    h.bridge->answer([&](auto& a) { a.telemetryJSON = testing::telemetryJSON("D", "N", 2, 2, peak); });
    h.bridge->clearCalls();
    // About 15 polls would fall into this half second.
    h.advanceMs(500);
    EXPECT_EQ(h.bridge->count("telemetry"), 0u);
    EXPECT_EQ(vm.selectedTelemetry()->masterPeak, frozen) << "meters freeze";
    // The clock stood still during settle(), so the fresh peak appears with the next poll and not
    // with the end of the operation.
    h.settle();  // the operation ends
    poll();
    EXPECT_EQ(vm.selectedTelemetry()->masterPeak, peak);
  }
}

TEST(Timers, DiscoveryRunsEvery3sAndTimersEndWithTheViewModel) {
  ViewModelHarness h;
  h.make();
  h.settle();
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 1u) << "the start-up pass";
  h.advanceMs(2999);
  // The timer tick only queues a pass; settle() is what lets it finish and reach the bridge.
  h.settle();
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 1u);
  h.advanceMs(1);
  h.settle();
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 2u);
  // Each tick is settled before the next one, because a tick that finds a pass still running
  // starts no second one. Advancing 6 s at once would count fewer passes.
  for (int i = 0; i < 2; ++i) {
    h.advanceMs(3000);
    h.settle();
  }
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 4u);
  h.vm.reset();
  h.bridge->clearCalls();
  h.advanceMs(10000);
  h.settle();
  EXPECT_TRUE(h.bridge->calls().empty());
  // Beyond the silent bridge, no timer may remain registered with the clock, where it could call
  // into a destroyed view model.
  EXPECT_EQ(h.clock->pendingCount(), 0u);
}

}  // namespace
}  // namespace tandrel
