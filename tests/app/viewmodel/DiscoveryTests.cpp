// Discovery of devices, applications and the driver state; the plug-in list
// from the cache or a scan; application icons.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/TestRecords.h"
#include "support/ViewModelHarness.h"

namespace tandrel {
namespace {

using testing::ViewModelHarness;

// The encoder's result is dereferenced unchecked, so a test must pass a list that can be encoded.
std::string devicesJSON(const std::vector<AudioDeviceDTO>& devices) { return *encodeAudioDevices(devices); }

TEST(Discovery, AssignsOnlyWhatChangedAndLeavesTheDriversOwnDevicesOut) {
  ViewModelHarness h;
  const auto mic = testing::audioDevice("mic", "Mic", 2, 0);
  // The bridge reports this device too, but it must be missing from the list compared below.
  const auto own = testing::audioDevice("com.qev.virodazarov.vdev.x", "Bus", 2, 2, true);
  h.bridge->answer([&](auto& a) {
    a.devicesJSON = devicesJSON({mic, own});
    a.appsJSON = R"([{"pid":7,"bundleID":"us.zoom.xos","name":"Zoom","isAudioRunning":true}])";
    a.driverLoaded = true;
    a.driverVersion = "1.2";
  });
  RouterViewModel& vm = h.make();
  // The counters are attached after make(), so they count what the queued results change, not what
  // construction already assigned. That is why both driver counters can stay at 0.
  testing::SignalCounter devices(&vm, &RouterViewModel::audioDevicesChanged);
  testing::SignalCounter apps(&vm, &RouterViewModel::runningAppsChanged);
  testing::SignalCounter loaded(&vm, &RouterViewModel::driverLoadedChanged);
  testing::SignalCounter version(&vm, &RouterViewModel::driverVersionChanged);
  h.settle();
  EXPECT_EQ(vm.audioDevices(), std::vector<AudioDeviceDTO>{mic});
  ASSERT_EQ(vm.runningApps().size(), 1u);
  EXPECT_EQ(vm.runningApps()[0].pid, 7);
  EXPECT_EQ(devices.count, 1);
  EXPECT_EQ(apps.count, 1);
  EXPECT_EQ(loaded.count, 0) << "start-up already read the driver state";
  EXPECT_EQ(version.count, 0);
  // The same results again: nothing is assigned.
  vm.refreshDiscovery();
  h.settle();
  EXPECT_EQ(devices.count, 1);
  EXPECT_EQ(apps.count, 1);
  // A list that does not decode keeps the previous one; the rest applies.
  h.bridge->answer([](auto& a) {
    // "nope" fails to decode and leaves the device list alone, while "[]" decodes to an empty list
    // and is applied. The answer does not touch driverVersion, yet the version must become empty
    // once the driver is no longer loaded.
    a.devicesJSON = "nope";
    a.appsJSON = "[]";
    a.driverLoaded = false;
  });
  vm.refreshDiscovery();
  h.settle();
  EXPECT_EQ(vm.audioDevices(), std::vector<AudioDeviceDTO>{mic});
  EXPECT_TRUE(vm.runningApps().empty());
  EXPECT_FALSE(vm.driverLoaded());
  EXPECT_EQ(vm.driverVersion(), "");
  EXPECT_EQ(loaded.count, 1);
  EXPECT_EQ(version.count, 1);
}

TEST(Discovery, EveryPassHasTheEngineFollowTheApplicationsAfterListingThem) {
  ViewModelHarness h;
  h.make();
  h.settle();
  const auto calls = h.bridge->calls();
  const auto listed = std::find(calls.begin(), calls.end(), "enumerateRunningApps");
  ASSERT_NE(listed, calls.end());
  // The search starts at the listing call, so a refresh made before the applications were listed
  // would not satisfy it.
  EXPECT_NE(std::find(listed, calls.end(), "refreshApplicationCaptures"), calls.end());
  h.vm->refreshDiscovery();
  h.settle();
  EXPECT_EQ(h.bridge->count("refreshApplicationCaptures"), 2u) << "one per pass";
}

TEST(Discovery, OnePassAtATimeButThumbnailsOnEveryCall) {
  ViewModelHarness h;
  AppSettingsModel doc;
  VirtualDeviceModel d = testing::device("D", "Dev");
  d.vst3Nodes = {testing::pluginNode("N")};
  doc.devices = {d};
  h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  RouterViewModel& vm = h.make();
  // Background tasks wait in the harness until settle(), so the queue size shows how much work was
  // started.
  EXPECT_EQ(h.background.size(), 2u) << "the start-up pass and the plug-in scan";
  vm.refreshDiscovery();
  EXPECT_EQ(h.background.size(), 2u) << "a pass is running";
  // Construction asked for one thumbnail and the call above for another, although that call
  // started no pass.
  EXPECT_EQ(h.bridge->count("captureThumbnail N"), 2u);
  h.settle();
  vm.refreshDiscovery();
  EXPECT_EQ(h.background.size(), 1u);
  // While the driver is being installed, nothing at all.
  h.settle();
  // The installation stays queued because settle() is not called afterwards, so the refresh below
  // meets a running operation.
  vm.installDriver();
  h.bridge->clearCalls();
  vm.refreshDiscovery();
  EXPECT_EQ(h.bridge->count("captureThumbnail"), 0u);
  EXPECT_EQ(h.background.size(), 1u) << "only the installation";
}

TEST(Discovery, AResultAfterTheViewModelIsGoneIsDropped) {
  ViewModelHarness h;
  h.bridge->answer([](auto& a) { a.devicesJSON = devicesJSON({testing::audioDevice("mic", "Mic", 2, 0)}); });
  h.make();
  // This runs the background half alone. The results now wait in the main queue, and the view
  // model is destroyed before they arrive.
  h.background.runAll();
  h.vm.reset();
  EXPECT_GT(h.main.runAll(), 0) << "results were on their way, and are dropped without harm";
}

// The fixture does not build the view model itself, because a test has to write its cache file and
// bridge answers first.
class PluginList : public ::testing::Test {
 protected:
  // Call this before h.make(): the cached list is already visible when make() returns.
  void cache(const std::vector<VST3PluginDTO>& plugins) {
    h.writeFile(h.path("vst3_cache.json"), QByteArray::fromStdString(*encodePlugins(plugins)));
  }
  // The format is part of the text so that equal names from the two formats stay distinguishable.
  std::vector<std::string> names(const RouterViewModel& vm) {
    std::vector<std::string> out;
    for (const auto& p : vm.vst3Plugins()) out.push_back(p.name + "/" + p.pluginFormat);
    return out;
  }
  ViewModelHarness h;
};

TEST_F(PluginList, ScansWithoutACacheSortsCaseInsensitivelyAndWritesTheCache) {
  h.bridge->answer([](auto& a) {
    a.vst3JSON = *encodePlugins({testing::plugin("beta"), testing::plugin("alpha")});
    a.auJSON = *encodePlugins({testing::plugin("Alpha", "au")});
  });
  RouterViewModel& vm = h.make();
  EXPECT_TRUE(vm.isScanningVST3());
  vm.rescanVST3Plugins();
  h.settle();
  EXPECT_EQ(h.bridge->count("scanVST3"), 1u) << "a second request during a scan is ignored";
  EXPECT_FALSE(vm.isScanningVST3());
  // A bytewise sort would put "Alpha" first, since capitals precede small letters. Ignoring case
  // the two names are equal, and the VST3 entry is expected ahead of the audio unit.
  EXPECT_EQ(names(vm), (std::vector<std::string>{"alpha/vst3", "Alpha/au", "beta/vst3"}));
  const QByteArray cached = ViewModelHarness::readFile(h.path("vst3_cache.json"));
  EXPECT_EQ(decodePlugins(cached.toStdString())->size(), 3u);
}

TEST_F(PluginList, ACacheWithAudioUnitsIsUsedWithoutAScan) {
  // The entries are deliberately out of alphabetical order, which shows that a cached list is not
  // sorted again.
  cache({testing::plugin("b", "au"), testing::plugin("a")});
  RouterViewModel& vm = h.make();
  h.settle();
  EXPECT_EQ(h.bridge->count("scanVST3"), 0u);
  EXPECT_EQ(names(vm), (std::vector<std::string>{"b/au", "a/vst3"})) << "shown as cached";
}

TEST_F(PluginList, ACacheOfOnlyVST3IsShownThenReplacedByTheScan) {
  cache({testing::plugin("old")});
  h.bridge->answer([](auto& a) { a.auJSON = *encodePlugins({testing::plugin("new", "au")}); });
  RouterViewModel& vm = h.make();
  EXPECT_EQ(names(vm), std::vector<std::string>{"old/vst3"});
  h.settle();
  // The scan replaces the list instead of merging into it, so "old", which the scan did not find,
  // disappears.
  EXPECT_EQ(names(vm), std::vector<std::string>{"new/au"});
}

TEST_F(PluginList, AnEmptyScanKeepsTheListAndTheCache) {
  // "[]" decodes to no plug-ins and "garbage" does not decode; both must count as an empty scan.
  for (const char* bad : {"[]", "garbage"}) {
    ViewModelHarness fresh;
    // The cached entry is a VST3 plug-in, so a scan still runs. An audio unit here would suppress
    // the scan and leave nothing to test.
    fresh.writeFile(fresh.path("vst3_cache.json"), QByteArray::fromStdString(*encodePlugins({testing::plugin("kept")})));
    fresh.bridge->answer([&](auto& a) { a.vst3JSON = bad; a.auJSON = bad; });
    RouterViewModel& vm = fresh.make();
    fresh.settle();
    ASSERT_EQ(vm.vst3Plugins().size(), 1u);
    EXPECT_FALSE(vm.isScanningVST3());
    EXPECT_EQ(decodePlugins(ViewModelHarness::readFile(fresh.path("vst3_cache.json")).toStdString())->size(), 1u);
  }
}

TEST(Icons, AreMadeOnceAndFailuresAreNotCached) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  h.bridge->answer([](auto& a) {
    a.icons["app.ok"] = testing::pngBytes(64, 64);
    a.icons["app.bad"] = {1, 2, 3};
  });
  EXPECT_FALSE(vm.iconForBundleID(""));
  // An empty ID is answered without asking the bridge.
  EXPECT_EQ(h.bridge->count("icon"), 0u);
  ASSERT_TRUE(vm.iconForBundleID("app.ok"));
  EXPECT_EQ(vm.iconForBundleID("app.ok")->size(), QSize(64, 64));
  // Two successful lookups but one bridge call: the second came from the cache.
  EXPECT_EQ(h.bridge->count("icon app.ok"), 1u);
  EXPECT_FALSE(vm.iconForBundleID("app.bad"));
  EXPECT_FALSE(vm.iconForBundleID("app.bad"));
  EXPECT_FALSE(vm.iconForBundleID("app.none"));
  // The bytes for app.bad are no image, so each of the two lookups asked the bridge again.
  EXPECT_EQ(h.bridge->count("icon app.bad"), 2u);
}

}  // namespace
}  // namespace tandrel
