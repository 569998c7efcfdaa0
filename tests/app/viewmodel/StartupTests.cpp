// Start-up and persistence: the data folder and its one-time copy from the
// older folder, config.json with the default device, presets.json, cached
// thumbnails, the immediate and the debounced save.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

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

// A socket bound at `path` for as long as it lives.
class BoundSocket {
 public:
  explicit BoundSocket(const QString& path) : path_(path.toStdString()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof address.sun_path);
    std::copy(path_.begin(), path_.end(), address.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~BoundSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Plays the writer of a named pipe whenever someone has it open for reading,
// so that a reader that would otherwise wait for ever gets an end of file;
// remembers whether that ever happened.
class PipeWriter {
 public:
  explicit PipeWriter(const QString& path)
      : thread_([this, path = path.toStdString()] {
          while (!stop_) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
              hadReader_ = true;
              ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PipeWriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool hadReader() const { return hadReader_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> hadReader_{false};
  std::thread thread_;
};

// While it lives, no file of this process may grow beyond `bytes`: a write
// past that fails as on a full disk, for every user, root included.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// While it lives, the calling thread is held to the permission bits of
// files and folders like any user, root included: it sets aside the
// capabilities that override them (other threads keep theirs).
class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      lowered[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0);
  }
  ~PermissionBitsApply() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

// Paths as the file system's bytes, for names that are no text.
std::filesystem::path native(const QString& path) { return QFile::encodeName(path).toStdString(); }
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  ASSERT_TRUE(file << bytes) << path.string();
}
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The one-time copy from the older folder. Besides the documents it holds
// names that older programs wrote in Latin-1, which are not UTF-8 and so
// name no text, and a relative link.
class OlderFolder : public ::testing::Test {
 protected:
  static constexpr char kLatin1File[] = "caf\xe9.txt";
  static constexpr char kLatin1Folder[] = "r\xe9sum\xe9";
  static constexpr char kNestedFile[] = "r\xe9sum\xe9/\xe9t\xe9.txt";
  static constexpr char kLink[] = "latest";

  void SetUp() override {
    AppSettingsModel doc;
    doc.devices = {testing::device("OLD", "From before")};
    doc.devices[0].vst3Nodes = {testing::pluginNode("N")};
    h.writeFile(older() + "/config.json", QByteArray::fromStdString(testing::settingsJSON(doc)));
    h.writeFile(older() + "/thumbs/N.png", testing::asBytes(testing::pngBytes()));
    const std::filesystem::path from = native(older());
    writeBytes(from / kLatin1File, "Latin-1 name");
    ASSERT_TRUE(std::filesystem::create_directory(from / kLatin1Folder));
    writeBytes(from / kNestedFile, "in a Latin-1 folder");
    std::filesystem::create_symlink(kNestedFile, from / kLink);
  }
  void TearDown() override {
    // QTemporaryDir cannot remove names that are no text.
    h.vm.reset();
    std::error_code ignored;
    std::filesystem::remove_all(native(h.dataLocation()), ignored);
  }
  QString older() const { return h.dataLocation() + "/QEVVirodAzarov"; }
  QStringList leftovers() const {
    return QDir(h.dataLocation()).entryList({".Tandrel*"}, QDir::AllEntries | QDir::Hidden);
  }
  ViewModelHarness h;
};

TEST_F(OlderFolder, IsCopiedWholeAndLoadedAndLeftInPlace) {
  {
    RouterViewModel& vm = h.make();
    ASSERT_EQ(vm.devices().size(), 1u);
    EXPECT_EQ(vm.devices()[0].name, "From before");
    EXPECT_EQ(vm.vst3Thumbnails().count("N"), 1u);
    EXPECT_EQ(vm.appSupportDir(), h.folder());
    EXPECT_TRUE(h.exists("thumbs/N.png"));
    EXPECT_TRUE(QFileInfo::exists(older() + "/config.json"));
    EXPECT_TRUE(leftovers().isEmpty());
    vm.renameDevice("OLD", "Edited");
  }
  // Deleting the new folder makes the next start copy again.
  std::error_code error;
  std::filesystem::remove_all(native(h.folder()), error);
  ASSERT_FALSE(error || QFileInfo::exists(h.folder())) << error.message();
  RouterViewModel& vm = h.make();
  EXPECT_EQ(vm.devices()[0].name, "From before");
  EXPECT_TRUE(h.exists("config.json"));
}

TEST_F(OlderFolder, CopiesNamesThatAreNoTextAndLinksAsTheirBytes) {
  RouterViewModel& vm = h.make();
  ASSERT_EQ(vm.appSupportDir().toStdString(), h.folder().toStdString()) << "the copy failed";
  ASSERT_EQ(vm.devices().size(), 1u);
  EXPECT_EQ(vm.devices()[0].name, "From before");
  const std::filesystem::path copy = native(h.folder());
  EXPECT_EQ(readBytes(copy / kLatin1File), "Latin-1 name");
  EXPECT_EQ(readBytes(copy / kNestedFile), "in a Latin-1 folder");
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink(copy / kLink, error).string(), kNestedFile) << "the link stays relative";
  EXPECT_EQ(std::filesystem::canonical(copy / kLink, error).string(),
            (std::filesystem::canonical(copy, error) / kNestedFile).string())
      << "and resolves inside the copy";
  EXPECT_EQ(readBytes(native(older()) / kNestedFile), "in a Latin-1 folder");
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(OlderFolder, NamedPipesAndSocketsAreSkippedAndStayBehind) {
  // A copy interrupted earlier left its partial folder behind.
  h.writeFile(h.dataLocation() + "/.Tandrel-copy-1234/config.json", "{");
  writeBytes(native(h.dataLocation() + "/.Tandrel-copy-1234") / kLatin1File, "partial");
  h.writeFile(older() + "/sub/notes.txt", "kept");
  ASSERT_EQ(::mkfifo((older() + "/sub/pipe").toStdString().c_str(), 0600), 0);
  const BoundSocket socket(older() + "/zz.sock");
  PipeWriter writer(older() + "/sub/pipe");
  RouterViewModel& vm = h.make();
  writer.stop();
  EXPECT_FALSE(writer.hadReader()) << "the copy opened the named pipe and waited for a writer";
  ASSERT_EQ(vm.devices().size(), 1u);
  EXPECT_EQ(vm.devices()[0].name, "From before");
  EXPECT_EQ(ViewModelHarness::readFile(h.path("sub/notes.txt")), "kept");
  for (const char* skipped : {"sub/pipe", "zz.sock"}) {
    EXPECT_FALSE(QFileInfo(h.path(skipped)).exists()) << skipped;
    EXPECT_TRUE(QFileInfo(older() + "/" + skipped).exists()) << skipped << " stays in the older folder";
  }
  EXPECT_TRUE(leftovers().isEmpty());
}

// A copy that cannot be completed: a file too large for what the disk will
// take. The documents stay where they are, edits are saved beside them, and
// nothing makes the new folder meanwhile, so the next start still copies.
class FailingCopy : public OlderFolder, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingCopy, KeepsTheOlderDocumentsAndEveryEditUntilACopySucceeds) {
  const bool thumbnailFirst = GetParam();
  h.writeFile(older() + "/recording.raw", QByteArray(256 * 1024, 'x'));
  {
    const FileSizeLimit fullDisk(64 * 1024);
    {
      RouterViewModel& vm = h.make();
      ASSERT_EQ(vm.devices().size(), 1u);
      EXPECT_EQ(vm.devices()[0].name, "From before");
      EXPECT_EQ(vm.vst3Thumbnails().count("N"), 1u);
      if (thumbnailFirst) {
        h.bridge->answer([](auto& a) { a.thumbnails["N"] = testing::pngBytes(9, 4); });
        vm.refreshVST3Thumbnail("N");
        EXPECT_EQ(ViewModelHarness::readFile(older() + "/thumbs/N.png"), testing::asBytes(testing::pngBytes(9, 4)));
      }
      vm.renameDevice("OLD", "Edited");
      EXPECT_FALSE(QFileInfo::exists(h.folder())) << "nothing made the new folder";
      EXPECT_TRUE(leftovers().isEmpty());
    }
    RouterViewModel& vm = h.make();
    ASSERT_EQ(vm.devices().size(), 1u);
    EXPECT_EQ(vm.devices()[0].name, "Edited") << "a restart while the copy still fails";
    EXPECT_FALSE(QFileInfo::exists(h.folder()));
  }
  RouterViewModel& vm = h.make();
  ASSERT_EQ(vm.devices().size(), 1u);
  EXPECT_EQ(vm.devices()[0].name, "Edited") << "the first start whose copy succeeds";
  EXPECT_EQ(vm.appSupportDir(), h.folder());
  EXPECT_EQ(h.savedSettings().devices[0].name, "Edited");
  EXPECT_EQ(QFileInfo(h.path("recording.raw")).size(), 256 * 1024);
  EXPECT_TRUE(leftovers().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(OlderFolder, FailingCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterAThumbnailWasWritten" : "Plain"; });

// A folder of the older folder that cannot be listed or entered fails the
// copy as a file that cannot be read does: the application reads and saves
// in the older folder, and the first start that can read the folder copies
// it whole.
struct LockedFolder {
  const char* name;
  const char* folder;  // the locked folder, in the older folder
  const char* file;    // a file under it
  mode_t mode;
  bool foreignOwner;   // given to another user
};
void PrintTo(const LockedFolder& c, std::ostream* os) { *os << c.name; }

class UnreadableFolder : public OlderFolder, public ::testing::WithParamInterface<LockedFolder> {};

TEST_P(UnreadableFolder, FailsTheCopyUntilAStartCanReadIt) {
  const LockedFolder& c = GetParam();
  const QString locked = older() + "/" + c.folder;
  const QString file = QString::fromUtf8(c.file);
  if (!file.startsWith("thumbs/")) h.writeFile(older() + "/" + file, "kept");
  const QByteArray before = ViewModelHarness::readFile(older() + "/" + file);
  ASSERT_FALSE(before.isEmpty());
  const QByteArray lockedPath = QFile::encodeName(locked);
  if (c.foreignOwner && ::chown(lockedPath.constData(), 65534, 65534) != 0)
    GTEST_SKIP() << "this user cannot give a folder away";
  ASSERT_EQ(::chmod(lockedPath.constData(), c.mode), 0);
  {
    const PermissionBitsApply asAnyUser;
    {
      RouterViewModel& vm = h.make();
      ASSERT_EQ(vm.devices().size(), 1u);
      EXPECT_EQ(vm.devices()[0].name, "From before");
      EXPECT_EQ(vm.appSupportDir().toStdString(), older().toStdString());
      vm.renameDevice("OLD", "Edited");
      EXPECT_FALSE(QFileInfo::exists(h.folder())) << "nothing made the new folder";
      EXPECT_TRUE(leftovers().isEmpty());
    }
    RouterViewModel& vm = h.make();
    EXPECT_EQ(vm.devices()[0].name, "Edited") << "a restart while the folder is still locked";
    EXPECT_FALSE(QFileInfo::exists(h.folder()));
  }
  ASSERT_EQ(::chmod(lockedPath.constData(), 0755), 0);
  RouterViewModel& vm = h.make();
  EXPECT_EQ(vm.appSupportDir().toStdString(), h.folder().toStdString());
  EXPECT_EQ(vm.devices()[0].name, "Edited");
  EXPECT_EQ(ViewModelHarness::readFile(h.path(file)), before);
  EXPECT_TRUE(leftovers().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    OlderFolder, UnreadableFolder,
    ::testing::Values(LockedFolder{"NoAccess", "thumbs", "thumbs/N.png", 0000, false},
                      LockedFolder{"OwnedByAnotherUser", "presets", "presets/voice.json", 0700, true},
                      // Listed, but what it holds cannot be looked at.
                      LockedFolder{"ListedButNotEntered", "presets", "presets/kept/voice.json", 0444, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
