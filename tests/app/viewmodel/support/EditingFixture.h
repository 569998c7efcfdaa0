// A started view model over the recording engine whose selected device "D"
// holds a stereo hardware source S, a plug-in node N, a mixer M and a
// monitor O, wired S -> N -> M -> virtual output and M -> O; a second device
// "E" is not selected.
#pragma once

#include <gtest/gtest.h>

#include "support/TestRecords.h"
#include "support/ViewModelHarness.h"

namespace tandrel::testing {

struct EditingWorld {
  EditingWorld() {
    AppSettingsModel doc;
    VirtualDeviceModel d = device("D", "Dev");
    d.sources = {SourceModel({.id = "S", .kind = SourceKind::hardware, .deviceUID = "mic", .displayName = "Mic"})};
    d.vst3Nodes = {pluginNode("N")};
    d.mixerNodes = {MixerNodeModel({.id = "M"})};
    d.monitors = {MonitorModel({.id = "O", .deviceUID = "spk", .displayName = "Speakers"})};
    d.wires = {wire(WireKind::sourceToVST3, "S", 0, "N", 0, "W1"),      wire(WireKind::sourceToVST3, "S", 1, "N", 1, "W2"),
               wire(WireKind::vst3ToMixer, "N", 0, "M", 0, "W3"),       wire(WireKind::vst3ToMixer, "N", 1, "M", 1, "W4"),
               wire(WireKind::mixerToVirtualOut, "M", 0, "", 0, "W5"),  wire(WireKind::mixerToVirtualOut, "M", 1, "", 1, "W6"),
               wire(WireKind::mixerToPhysicalOut, "M", 0, "O", 0, "W7"), wire(WireKind::mixerToPhysicalOut, "M", 1, "O", 1, "W8")};
    VirtualDeviceModel e = device("E", "Other");
    e.sources = {SourceModel({.id = "S2", .kind = SourceKind::passThru, .displayName = "Pass-Thru"})};
    e.mixerNodes = {MixerNodeModel({.id = "M2"})};
    doc.devices = {d, e};
    doc.selectedDeviceId = "D";
    h.writeFile(h.path("config.json"), QByteArray::fromStdString(settingsJSON(doc)));
    vm = &h.make();
    h.settle();
    h.advanceMs(200);  // past the first push
    resetRecord();
  }
  static WireModel wire(WireKind kind, std::string src, std::int64_t srcCh, std::string dst, std::int64_t dstCh,
                        std::string id) {
    WireModel w = testing::wire(kind, std::move(src), srcCh, std::move(dst), dstCh);
    w.id = std::move(id);
    return w;
  }
  // Forgets the engine calls and the file, so the next action's are seen.
  void resetRecord() {
    h.bridge->clearCalls();
    QFile::remove(h.path("config.json"));
  }
  const VirtualDeviceModel& dev() const { return vm->devices()[*vm->selectedDeviceIndex()]; }
  const VirtualDeviceModel& other() const { return vm->devices()[1]; }
  bool saved() const { return h.exists("config.json"); }
  std::size_t pushes() const { return h.bridge->count("apply"); }
  std::vector<std::string> wireIds() const {
    std::vector<std::string> ids;
    for (const auto& w : dev().wires) ids.push_back(w.id);
    return ids;
  }
  // Structural: one push and an immediate save.
  void expectStructural(const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(pushes(), 1u);
    EXPECT_TRUE(saved());
  }
  // Nothing happened at all, also after the save delay.
  void expectNothing(const char* what) {
    SCOPED_TRACE(what);
    h.advanceMs(400);
    EXPECT_EQ(pushes(), 0u);
    EXPECT_FALSE(saved());
  }

  ViewModelHarness h;
  RouterViewModel* vm = nullptr;
};

class EditingFixture : public ::testing::Test, public EditingWorld {};

}  // namespace tandrel::testing
