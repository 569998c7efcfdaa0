// Start-up and persistence: the data folder and its one-time copy from the
// older folder, config.json with the default device, presets.json, cached
// thumbnails, the immediate and the debounced save.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/TestRecords.h"
#include "support/ViewModelHarness.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::ViewModelHarness;

// Files of a folder whose names start with `prefix`.
QStringList filesStartingWith(const QString& folder, const QString& prefix) {
  return QDir(folder).entryList({prefix + "*"}, QDir::Files | QDir::Hidden);
}

void expectDefaultDevice(const RouterViewModel& vm) {
  ASSERT_EQ(vm.devices().size(), 1u);
  const VirtualDeviceModel& d = vm.devices()[0];
  EXPECT_EQ(d.id, "default-1");
  EXPECT_EQ(d.name, "Tandrel Bus 1");
  ASSERT_EQ(d.sources.size(), 1u);
  EXPECT_EQ(d.sources[0].kind, SourceKind::passThru);
  EXPECT_EQ(d.sources[0].displayName, "Pass-Thru");
  ASSERT_EQ(d.wires.size(), 2u);
  for (std::int64_t ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(d.wires[ch].kind, WireKind::sourceToVirtualOut);
    EXPECT_EQ(d.wires[ch].srcNodeId, d.sources[0].id);
    EXPECT_EQ(d.wires[ch].srcChannel, ch);
    EXPECT_EQ(d.wires[ch].dstNodeId, "");
    EXPECT_EQ(d.wires[ch].dstChannel, ch);
  }
  EXPECT_EQ(vm.selectedDeviceId(), "default-1");
}

TEST(StartUp, WithNoFolderMakesAnEmptyFolderAndTheDefaultDeviceAndWritesNothing) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  expectDefaultDevice(vm);
  EXPECT_EQ(vm.bufferSize(), 64);
  EXPECT_EQ(vm.sampleRate(), 48000.0);
  EXPECT_TRUE(vm.keepInMenuBarWhenClosed());
  EXPECT_TRUE(QFileInfo(h.folder()).isDir());
  EXPECT_FALSE(h.exists("config.json")) << "nothing is saved during start-up";
  EXPECT_FALSE(vm.selectedWireId());
  EXPECT_FALSE(vm.dragCurrentPoint());
  EXPECT_FALSE(vm.pingResultText());
  vm.saveConfig();
  const AppSettingsModel saved = h.savedSettings();
  ASSERT_EQ(saved.devices.size(), 1u);
  EXPECT_EQ(saved.devices[0], vm.devices()[0]);
  EXPECT_EQ(saved.selectedDeviceId, "default-1");
}

TEST(StartUp, ReadsAValidDocument) {
  ViewModelHarness h;
  AppSettingsModel doc;
  doc.bufferSize = 256;
  doc.sampleRate = 44100;
  doc.keepInMenuBarWhenClosed = false;
  doc.devices = {testing::device("A", "Alpha"), testing::device("B", "Beta")};
  doc.selectedDeviceId = "B";
  h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  RouterViewModel& vm = h.make();
  EXPECT_EQ(vm.bufferSize(), 256);
  EXPECT_EQ(vm.sampleRate(), 44100.0);
  EXPECT_FALSE(vm.keepInMenuBarWhenClosed());
  EXPECT_EQ(vm.devices(), doc.devices);
  EXPECT_EQ(vm.selectedDeviceId(), "B");
  EXPECT_EQ(vm.selectedDeviceIndex(), 1u);
  EXPECT_EQ(vm.selectedDevice()->name, "Beta");
}

TEST(StartUp, SelectsTheFirstDeviceWhenNoneWasSavedAndKeepsASavedIdThatNamesNothing) {
  for (const std::optional<std::string>& saved : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
    ViewModelHarness h;
    AppSettingsModel doc;
    doc.devices = {testing::device("A", "Alpha"), testing::device("A", "Twin")};
    doc.selectedDeviceId = saved;
    h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
    RouterViewModel& vm = h.make();
    if (saved) {
      EXPECT_EQ(vm.selectedDeviceId(), "gone");
      EXPECT_FALSE(vm.selectedDeviceIndex());
      EXPECT_FALSE(vm.selectedDevice());
      EXPECT_FALSE(vm.selectedTelemetry());
    } else {
      EXPECT_EQ(vm.selectedDeviceId(), "A");
      EXPECT_EQ(vm.selectedDeviceIndex(), 0u) << "of two devices with one id, the first";
    }
  }
}

TEST(StartUp, ADocumentWithoutDevicesGivesTheDefaultDeviceAndKeepsItsSettings) {
  ViewModelHarness h;
  h.writeFile(h.path("config.json"),
              R"({"bufferSize":512,"sampleRate":96000,"devices":[],"keepInMenuBarWhenClosed":false})");
  RouterViewModel& vm = h.make();
  expectDefaultDevice(vm);
  EXPECT_EQ(vm.bufferSize(), 512);
  EXPECT_EQ(vm.sampleRate(), 96000.0);
  EXPECT_FALSE(vm.keepInMenuBarWhenClosed());
  vm.saveConfig();
  EXPECT_EQ(h.savedSettings().bufferSize, 512) << "the user's settings survive the first save";
  EXPECT_EQ(h.savedSettings().sampleRate, 96000.0);
}

TEST(StartUp, AnUnreadableDocumentIsSetAsideBeforeAnySaveCanOverwriteIt) {
  for (const char* bad : {"{ not json", R"({"devices":[{"name":"x","wires":[{"kind":0}]}]})", R"({"bufferSize":"big"})"}) {
    SCOPED_TRACE(bad);
    ViewModelHarness h;
    h.writeFile(h.path("config.json"), bad);
    h.writeFile(h.path("presets.json"), "[{]");
    RouterViewModel& vm = h.make();
    expectDefaultDevice(vm);
    EXPECT_EQ(vm.bufferSize(), 64);
    EXPECT_TRUE(vm.customPresets().empty());
    vm.saveConfig();
    vm.saveCurrentDeviceAsPreset("P");
    const QStringList configs = filesStartingWith(h.folder(), "config.json.unreadable-");
    ASSERT_EQ(configs.size(), 1);
    EXPECT_EQ(ViewModelHarness::readFile(h.path(configs[0])), QByteArray(bad)) << "the user's document is kept";
    const QStringList presets = filesStartingWith(h.folder(), "presets.json.unreadable-");
    ASSERT_EQ(presets.size(), 1);
    EXPECT_EQ(ViewModelHarness::readFile(h.path(presets[0])), QByteArray("[{]"));
    EXPECT_EQ(h.savedSettings().devices.size(), 1u) << "and the new one is written beside it";
  }
}

TEST(StartUp, LoadsPresetsAndTheThumbnailsOfNodesInTheDocument) {
  ViewModelHarness h;
  AppSettingsModel doc;
  VirtualDeviceModel d = testing::device("D", "Dev");
  d.vst3Nodes = {testing::pluginNode("N1"), testing::pluginNode("N2"), testing::pluginNode("../escape")};
  doc.devices = {d};
  h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  const CustomPatchPreset preset{.id = "P", .name = "Mine", .deviceTemplate = d};
  h.writeFile(h.path("presets.json"), QByteArray::fromStdString(*encodePresets({preset})));
  h.writeFile(h.path("thumbs/N1.png"), testing::asBytes(testing::pngBytes(12, 7)));
  h.writeFile(h.path("thumbs/N2.png"), "not a png");
  h.writeFile(h.path("thumbs/Other.png"), testing::asBytes(testing::pngBytes()));
  h.writeFile(h.dataLocation() + "/Tandrel/escape.png", testing::asBytes(testing::pngBytes()));
  RouterViewModel& vm = h.make();
  ASSERT_EQ(vm.customPresets().size(), 1u);
  EXPECT_EQ(vm.customPresets()[0], preset);
  ASSERT_EQ(vm.vst3Thumbnails().size(), 1u) << "unreadable, foreign and unsafe names are skipped";
  EXPECT_EQ(vm.vst3Thumbnails().at("N1").size(), QSize(12, 7));
}

// The one-time copy from the older folder.
class OlderFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    AppSettingsModel doc;
    doc.devices = {testing::device("OLD", "From before")};
    h.writeFile(older() + "/config.json", QByteArray::fromStdString(testing::settingsJSON(doc)));
    h.writeFile(older() + "/thumbs/N.png", testing::asBytes(testing::pngBytes()));
  }
  QString older() const { return h.dataLocation() + "/QEVVirodAzarov"; }
  QStringList leftovers() const {
    return QDir(h.dataLocation()).entryList({".Tandrel*"}, QDir::AllEntries | QDir::Hidden);
  }
  ViewModelHarness h;
};

TEST_F(OlderFolder, IsCopiedWholeAndLoadedAndLeftInPlace) {
  RouterViewModel& vm = h.make();
  ASSERT_EQ(vm.devices().size(), 1u);
  EXPECT_EQ(vm.devices()[0].name, "From before");
  EXPECT_TRUE(h.exists("thumbs/N.png"));
  EXPECT_TRUE(QFileInfo::exists(older() + "/config.json"));
  EXPECT_TRUE(leftovers().isEmpty());
  // Deleting the new folder makes the next access copy again.
  vm.saveConfig();
  ASSERT_TRUE(QDir(h.folder()).removeRecursively());
  EXPECT_EQ(vm.appSupportDir(), h.folder());
  EXPECT_TRUE(h.exists("config.json"));
  EXPECT_EQ(h.savedSettings().devices[0].name, "From before");
}

TEST_F(OlderFolder, AnInterruptedCopyIsRetriedAndLeavesNoPartialFolder) {
  // A copy interrupted earlier left its partial folder behind.
  h.writeFile(h.dataLocation() + "/.Tandrel-copy-1234/config.json", "{");
  // A socket cannot be copied, so this copy fails part-way.
  const std::string socketPath = (older() + "/zz.sock").toStdString();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  {
    RouterViewModel& vm = h.make();
    EXPECT_FALSE(QFileInfo::exists(h.folder())) << "no half-copied folder hides the older documents";
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(vm.devices()[0].id, "default-1");
  }
  ::close(fd);
  ::unlink(socketPath.c_str());
  RouterViewModel& vm = h.make();
  EXPECT_EQ(vm.devices()[0].name, "From before") << "the next start copies again";
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST(Saving, DebouncedSaveWritesOnce350msAfterTheLastRequest) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  for (int i = 0; i < 3; ++i) {
    vm.scheduleSaveConfig();
    h.advanceMs(100);
  }
  EXPECT_FALSE(h.exists("config.json"));
  h.advanceMs(249);
  EXPECT_FALSE(h.exists("config.json"));
  h.advanceMs(1);
  EXPECT_TRUE(h.exists("config.json")) << "350 ms after the third request";
  // An immediate save takes the pending one's place.
  QFile::remove(h.path("config.json"));
  vm.scheduleSaveConfig();
  h.advanceMs(100);
  vm.saveConfig();
  EXPECT_TRUE(h.exists("config.json"));
  QFile::remove(h.path("config.json"));
  h.advanceMs(1000);
  EXPECT_FALSE(h.exists("config.json")) << "the pending save never runs";
}

TEST(Saving, CapturesPluginStatesAndKeepsTheStoredStateOfMissingInstances) {
  ViewModelHarness h;
  AppSettingsModel doc;
  VirtualDeviceModel d = testing::device("D", "Dev");
  d.vst3Nodes = {testing::pluginNode("run"), testing::pluginNode("gone")};
  d.vst3Nodes[1].stateBase64 = "OLD";
  doc.devices = {d};
  h.writeFile(h.path("config.json"), QByteArray::fromStdString(testing::settingsJSON(doc)));
  h.bridge->answer([](auto& a) { a.states["run"] = "TkVX"; });
  RouterViewModel& vm = h.make();
  vm.saveConfig();
  const AppSettingsModel saved = h.savedSettings();
  EXPECT_EQ(saved.devices[0].vst3Nodes[0].stateBase64, "TkVX");
  EXPECT_EQ(saved.devices[0].vst3Nodes[1].stateBase64, "OLD");
  EXPECT_EQ(vm.devices()[0].vst3Nodes[0].stateBase64, "TkVX");
}

TEST(Saving, AScheduledSaveOfAViewModelThatIsGoneDoesNothing) {
  ViewModelHarness h;
  h.make().scheduleSaveConfig();
  h.vm.reset();
  h.advanceMs(1000);
  EXPECT_FALSE(h.exists("config.json"));
  EXPECT_EQ(h.bridge->count("apply"), 0u) << "nor does the first push";
}

TEST(Saving, KeepInMenuBarSavesAtOnceWithoutAPush) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  h.bridge->clearCalls();
  vm.setKeepInMenuBarWhenClosed(false);
  EXPECT_FALSE(h.savedSettings().keepInMenuBarWhenClosed);
  EXPECT_EQ(h.bridge->count("apply"), 0u);
}

}  // namespace
}  // namespace tandrel
