// State, start-up, persistence, engine synchronisation, telemetry, discovery,
// plug-in scans, icons, driver installation and the loopback ping. The
// editing actions are in RouterViewModelEditing.cpp.
#include "viewmodel/RouterViewModel.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

#include "model/ModelJson.h"

namespace tandrel {

namespace {

constexpr char kFolderName[] = "Tandrel";
constexpr char kOlderFolderName[] = "QEVVirodAzarov";
constexpr char kConfigFile[] = "config.json";
constexpr char kPresetsFile[] = "presets.json";
constexpr char kPluginCacheFile[] = "vst3_cache.json";
constexpr char kThumbsFolder[] = "thumbs";

std::optional<QByteArray> readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

// The data goes to a temporary file that then replaces the old file in one
// step, so a reader never sees half a file. Failures are ignored.
void writeAtomically(const QString& path, const QByteArray& bytes) {
  if (path.isEmpty()) return;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return;
  }
  file.commit();
}

void writeAtomically(const QString& path, const std::string& text) {
  writeAtomically(path, QByteArray(text.data(), qsizetype(text.size())));
}

// Moves a file that exists but cannot be read or decoded out of the way,
// to "<name>.unreadable-<UTC time>", so that no later save overwrites the
// user's document.
void setAside(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString target = path + QStringLiteral(".unreadable-") + stamp;
  for (int n = 2; QFileInfo::exists(target); ++n)
    target = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
  QFile::rename(path, target);
}

// The file system's bytes for a path the application made itself.
std::filesystem::path nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The names in a folder as the bytes the file system holds, without "." and
// ".."; none when the folder cannot be opened or read to its end (where QDir
// answers an empty list, as for an empty folder).
std::optional<std::vector<std::string>> folderEntryNames(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      error = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return names;
}

// Copies folders, regular files and links (as links). Anything else, such
// as a named pipe, whose reading would wait for a writer for ever, or a
// socket, is skipped and stays where it is. A folder that cannot be listed
// or entered fails the copy, as a file that cannot be read does.
// A name is a string of bytes that need not be UTF-8 (older programs write
// Latin-1 names), so every entry is copied under the bytes of its own name:
// turned into text and back, such a name would name another entry or none.
// A link is made anew with the bytes of its target, so a relative link stays
// relative and points into the copy.
bool copyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  const std::optional<std::vector<std::string>> names = folderEntryNames(from);
  if (!names) return false;
  std::error_code error;
  fs::create_directory(to, error);
  if (error) return false;
  for (const std::string& name : *names) {
    const fs::path entry = from / name;
    const fs::path target = to / name;
    // Listed but not to be looked at fails too: the folder cannot be entered.
    const fs::file_status status = fs::symlink_status(entry, error);
    if (error) return false;
    if (fs::is_symlink(status)) {
      const fs::path link = fs::read_symlink(entry, error);
      if (error) return false;
      fs::create_symlink(link, target, error);
    } else if (fs::is_directory(status)) {
      if (!copyFolder(entry, target)) return false;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry, target, error);
    }
    if (error) return false;
  }
  return true;
}

// Removes a folder with everything in it, whatever the bytes of the names;
// a link is removed, never followed. Failures are ignored.
void removeFolder(const QString& path) {
  std::error_code ignored;
  std::filesystem::remove_all(nativePath(path), ignored);
}

// A node id may serve as a file name only when it is a plain name: not
// empty, no path separator, no "..", so it cannot reach outside thumbs/.
bool isPlainFileName(const std::string& id) {
  if (id.empty() || id == "." || id.find("..") != std::string::npos) return false;
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string toStdString(const QString& text) { return text.toStdString(); }

std::optional<QImage> imageFromPNG(const QByteArray& bytes) {
  QImage image;
  if (!image.loadFromData(bytes) || image.isNull()) return std::nullopt;
  return image;
}

QByteArray toByteArray(const std::vector<std::uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace

QString prepareAppSupportDir(const QString& dataLocation) {
  if (dataLocation.isEmpty()) return {};
  const QString base = QDir::cleanPath(dataLocation);
  const QString folder = base + QLatin1Char('/') + QLatin1String(kFolderName);
  const QString older = base + QLatin1Char('/') + QLatin1String(kOlderFolderName);
  if (!QFileInfo::exists(folder) && QFileInfo(older).isDir()) {
    // The copy goes to a temporary folder beside the new one and is renamed
    // into place only when complete. An interrupted or failed copy leaves no
    // partial folder that would stop the next attempt (and hide the older
    // documents behind a new, empty one).
    const QDir parent(base);
    const QString prefix = QStringLiteral(".") + QLatin1String(kFolderName) + QStringLiteral("-copy-");
    for (const QString& stale : parent.entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden))
      removeFolder(base + QLatin1Char('/') + stale);
    const QString partial = base + QLatin1Char('/') + prefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!copyFolder(nativePath(older), nativePath(partial)) || !QDir().rename(partial, folder)) {
      removeFolder(partial);
      // Until a copy succeeds the documents stay where they are, and so do
      // the edits made meanwhile; the next start copies them along.
      if (!QFileInfo::exists(folder)) return older;
    }
  }
  QDir().mkpath(folder);
  return folder;
}

// A task that runs only while the view model exists. Timers, delayed tasks
// and results of background work all go through it.
template <class F>
auto RouterViewModel::guarded(F f) const {
  return [alive = std::weak_ptr<Lifetime>(lifetime_), f = std::move(f)]() mutable {
    if (alive.expired()) return;
    f();
  };
}

// ---- Construction and start-up ----------------------------------------------------

RouterViewModel::RouterViewModel(RouterViewModelEnvironment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)), meterStore_(std::make_unique<MeterTelemetryStore>()) {
  if (!env_.clock) env_.clock = std::make_shared<QtViewModelClock>();
  if (!env_.runInBackground)
    env_.runInBackground = [](std::function<void()> task) { QThreadPool::globalInstance()->start(std::move(task)); };
  if (!env_.postToMain) {
    env_.postToMain = [](std::function<void()> task) {
      if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
  }
  if (env_.appSupportDir.isEmpty()) {
    if (env_.dataLocation.isEmpty())
      env_.dataLocation = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    env_.appSupportDir = prepareAppSupportDir(env_.dataLocation);
  }

  loadSavedConfig();
  loadCustomPresets();
  loadCachedThumbnails();
  refreshDriverStatus();
  refreshDiscovery();
  loadCachedVST3OrScan();
  startTimers();
  env_.clock->singleShot(kFirstPushDelay, guarded([this] { pushToEngine(); }));
}

RouterViewModel::~RouterViewModel() {
  // Ending the two timers; delayed tasks and results still on their way find
  // the view model gone and do nothing.
  env_.clock->cancel(meterTimer_);
  env_.clock->cancel(discoveryTimer_);
}

// ---- Assignments -----------------------------------------------------------------

void RouterViewModel::assignDevices(std::vector<VirtualDeviceModel> value) {
  devices_ = std::move(value);
  emit devicesChanged();
}
void RouterViewModel::assignSelectedDeviceId(std::optional<std::string> value) {
  selectedDeviceId_ = std::move(value);
  emit selectedDeviceIdChanged();
}
void RouterViewModel::assignSelectedWireId(std::optional<std::string> value) {
  selectedWireId_ = std::move(value);
  emit selectedWireIdChanged();
}
void RouterViewModel::assignSelectedMixerId(std::optional<std::string> value) {
  selectedMixerId_ = std::move(value);
  emit selectedMixerIdChanged();
}
void RouterViewModel::assignAudioDevices(std::vector<AudioDeviceDTO> value) {
  audioDevices_ = std::move(value);
  emit audioDevicesChanged();
}
void RouterViewModel::assignRunningApps(std::vector<RunningAppDTO> value) {
  runningApps_ = std::move(value);
  emit runningAppsChanged();
}
void RouterViewModel::assignVST3Plugins(std::vector<VST3PluginDTO> value) {
  vst3Plugins_ = std::move(value);
  emit vst3PluginsChanged();
}
void RouterViewModel::assignIsScanningVST3(bool value) {
  isScanningVST3_ = value;
  emit isScanningVST3Changed();
}
void RouterViewModel::assignDriverLoaded(bool value) {
  driverLoaded_ = value;
  emit driverLoadedChanged();
}
void RouterViewModel::assignDriverVersion(std::string value) {
  driverVersion_ = std::move(value);
  emit driverVersionChanged();
}
void RouterViewModel::assignDriverInstallError(std::optional<std::string> value) {
  driverInstallError_ = std::move(value);
  emit driverInstallErrorChanged();
}
void RouterViewModel::assignDriverStatusNotice(std::optional<std::string> value) {
  driverStatusNotice_ = std::move(value);
  emit driverStatusNoticeChanged();
}
void RouterViewModel::assignIsInstallingDriver(bool value) {
  isInstallingDriver_ = value;
  emit isInstallingDriverChanged();
}
void RouterViewModel::assignIsUninstallingDriver(bool value) {
  isUninstallingDriver_ = value;
  emit isUninstallingDriverChanged();
}
void RouterViewModel::assignKeepInMenuBarWhenClosed(bool value) {
  keepInMenuBarWhenClosed_ = value;
  emit keepInMenuBarWhenClosedChanged();
}
void RouterViewModel::assignBufferSize(std::int64_t value) {
  bufferSize_ = value;
  emit bufferSizeChanged();
}
void RouterViewModel::assignSampleRate(double value) {
  sampleRate_ = value;
  emit sampleRateChanged();
}
void RouterViewModel::assignVST3Thumbnails(std::map<std::string, QImage> value) {
  vst3Thumbnails_ = std::move(value);
  emit vst3ThumbnailsChanged();
}
void RouterViewModel::assignCustomPresets(std::vector<CustomPatchPreset> value) {
  customPresets_ = std::move(value);
  emit customPresetsChanged();
}
void RouterViewModel::assignPingMeasuring(bool value) {
  pingMeasuring_ = value;
  emit pingMeasuringChanged();
}
void RouterViewModel::assignPingResultText(std::optional<std::string> value) {
  pingResultText_ = std::move(value);
  emit pingResultTextChanged();
}
void RouterViewModel::assignDeviceLimitMessage(std::optional<std::string> value) {
  deviceLimitMessage_ = std::move(value);
  emit deviceLimitMessageChanged();
}

void RouterViewModel::setSelectedDeviceId(std::optional<std::string> id) { assignSelectedDeviceId(std::move(id)); }
void RouterViewModel::setSelectedWireId(std::optional<std::string> id) { assignSelectedWireId(std::move(id)); }
void RouterViewModel::setSelectedMixerId(std::optional<std::string> id) { assignSelectedMixerId(std::move(id)); }
void RouterViewModel::setPendingWireStart(std::optional<JackEndpoint> endpoint) {
  pendingWireStart_ = std::move(endpoint);
  emit pendingWireStartChanged();
}

// ---- Selection -------------------------------------------------------------------

std::optional<std::size_t> RouterViewModel::selectedDeviceIndex() const {
  if (!selectedDeviceId_) return std::nullopt;
  return deviceIndex(*selectedDeviceId_);
}

std::optional<std::size_t> RouterViewModel::deviceIndex(const std::string& deviceId) const {
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].id == deviceId) return i;
  return std::nullopt;
}

std::optional<VirtualDeviceModel> RouterViewModel::selectedDevice() const {
  const auto index = selectedDeviceIndex();
  if (!index) return std::nullopt;
  return devices_[*index];
}

std::optional<DeviceTelemetryDTO> RouterViewModel::selectedTelemetry() const {
  if (!selectedDeviceId_) return std::nullopt;
  return meterStore_->telemetry(*selectedDeviceId_);
}

std::optional<MixerNodeModel> RouterViewModel::selectedMixer() const {
  if (!selectedMixerId_) return std::nullopt;
  const auto index = selectedDeviceIndex();
  if (!index) return std::nullopt;
  for (const MixerNodeModel& mixer : devices_[*index].mixerNodes)
    if (mixer.id == *selectedMixerId_) return mixer;
  return std::nullopt;
}

void RouterViewModel::editDevice(std::size_t index, const std::function<void(VirtualDeviceModel&)>& edit) {
  edit(devices_[index]);
  emit devicesChanged();
}

bool RouterViewModel::editSelectedDevice(const std::function<void(VirtualDeviceModel&)>& edit) {
  const auto index = selectedDeviceIndex();
  if (!index) return false;
  editDevice(*index, edit);
  return true;
}

// ---- Files -----------------------------------------------------------------------

QString RouterViewModel::appSupportDir() const {
  if (env_.appSupportDir.isEmpty()) return {};
  QDir().mkpath(env_.appSupportDir);
  return env_.appSupportDir;
}

QString RouterViewModel::filePath(const QString& name) const {
  const QString folder = appSupportDir();
  if (folder.isEmpty()) return {};
  return folder + QLatin1Char('/') + name;
}

QString RouterViewModel::thumbsDir() const {
  const QString folder = filePath(QLatin1String(kThumbsFolder));
  if (!folder.isEmpty()) QDir().mkpath(folder);
  return folder;
}

QString RouterViewModel::thumbnailPath(const std::string& nodeId) const {
  if (!isPlainFileName(nodeId)) return {};
  const QString folder = thumbsDir();
  if (folder.isEmpty()) return {};
  return folder + QLatin1Char('/') + QString::fromStdString(nodeId) + QStringLiteral(".png");
}

// ---- Persistence -------------------------------------------------------------------

void RouterViewModel::loadSavedConfig() {
  const QString path = filePath(QLatin1String(kConfigFile));
  std::optional<AppSettingsModel> settings;
  if (!path.isEmpty()) {
    if (const auto bytes = readWholeFile(path)) {
      auto decoded = decodeAppSettings(std::string_view(bytes->constData(), std::size_t(bytes->size())));
      if (decoded) settings = std::move(decoded).value();
    }
    if (!settings) setAside(path);
  }
  if (settings && !settings->devices.empty()) {
    assignBufferSize(settings->bufferSize);
    assignSampleRate(settings->sampleRate);
    const std::string firstId = settings->devices.front().id;
    assignDevices(std::move(settings->devices));
    assignSelectedDeviceId(settings->selectedDeviceId ? settings->selectedDeviceId : std::optional(firstId));
    assignKeepInMenuBarWhenClosed(settings->keepInMenuBarWhenClosed);
    return;
  }
  if (settings) {
    // A document without devices still holds the user's engine settings.
    assignBufferSize(settings->bufferSize);
    assignSampleRate(settings->sampleRate);
    assignKeepInMenuBarWhenClosed(settings->keepInMenuBarWhenClosed);
  }
  assignDevices({defaultVirtualDevice()});
  assignSelectedDeviceId(std::string("default-1"));
}

void RouterViewModel::loadCustomPresets() {
  const QString path = filePath(QLatin1String(kPresetsFile));
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  const auto bytes = readWholeFile(path);
  if (bytes) {
    auto decoded = decodePresets(std::string_view(bytes->constData(), std::size_t(bytes->size())));
    if (decoded) {
      assignCustomPresets(std::move(decoded).value());
      return;
    }
  }
  setAside(path);
}

void RouterViewModel::loadCachedThumbnails() {
  for (const VirtualDeviceModel& device : devices_) {
    for (const VST3NodeModel& node : device.vst3Nodes) {
      const QString path = thumbnailPath(node.id);
      if (path.isEmpty()) continue;
      const auto bytes = readWholeFile(path);
      if (!bytes) continue;
      if (auto image = imageFromPNG(*bytes)) {
        vst3Thumbnails_[node.id] = std::move(*image);
        emit vst3ThumbnailsChanged();
      }
    }
  }
}

void RouterViewModel::saveConfig() {
  env_.clock->cancel(pendingSave_);
  pendingSave_ = 0;
  captureAllVST3StatesBeforeSave();
  AppSettingsModel settings;
  settings.bufferSize = bufferSize_;
  settings.sampleRate = sampleRate_;
  settings.devices = devices_;
  settings.selectedDeviceId = selectedDeviceId_;
  settings.keepInMenuBarWhenClosed = keepInMenuBarWhenClosed_;
  const auto encoded = encodeAppSettings(settings);
  if (!encoded) return;
  writeAtomically(filePath(QLatin1String(kConfigFile)), *encoded);
}

void RouterViewModel::scheduleSaveConfig() {
  env_.clock->cancel(pendingSave_);
  pendingSave_ = env_.clock->singleShot(kSaveDelay, guarded([this] {
    pendingSave_ = 0;
    saveConfig();
  }));
}

void RouterViewModel::captureAllVST3StatesBeforeSave() {
  const std::size_t deviceCount = devices_.size();
  for (std::size_t d = 0; d < deviceCount && d < devices_.size(); ++d) {
    const std::size_t nodeCount = devices_[d].vst3Nodes.size();
    for (std::size_t n = 0; n < nodeCount && n < devices_[d].vst3Nodes.size(); ++n) {
      std::string state = env_.bridge->captureVST3StateBase64(devices_[d].vst3Nodes[n].id);
      if (state.empty()) continue;
      devices_[d].vst3Nodes[n].stateBase64 = std::move(state);
      emit devicesChanged();
    }
  }
}

void RouterViewModel::saveCustomPresets() {
  const auto encoded = encodePresets(customPresets_);
  if (!encoded) return;
  writeAtomically(filePath(QLatin1String(kPresetsFile)), *encoded);
}

void RouterViewModel::refreshVST3Thumbnails() {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  std::vector<std::string> ids;
  for (const VST3NodeModel& node : devices_[*index].vst3Nodes) ids.push_back(node.id);
  for (const std::string& id : ids) refreshVST3Thumbnail(id);
}

void RouterViewModel::refreshVST3Thumbnail(std::string nodeId) {
  const auto png = env_.bridge->captureVST3ThumbnailPNG(nodeId);
  if (!png) return;
  const QByteArray bytes = toByteArray(*png);
  const auto known = vst3ThumbnailHashes_.find(nodeId);
  if (known != vst3ThumbnailHashes_.end() && known->second == bytes && vst3Thumbnails_.count(nodeId)) return;
  auto image = imageFromPNG(bytes);
  if (!image) return;
  vst3ThumbnailHashes_[nodeId] = bytes;
  vst3Thumbnails_[nodeId] = std::move(*image);
  emit vst3ThumbnailsChanged();
  const QString path = thumbnailPath(nodeId);
  if (!path.isEmpty()) writeAtomically(path, bytes);
}

void RouterViewModel::openVST3NodeEditor(const VST3NodeModel& node) {
  env_.bridge->openVST3Editor(node.id, node.name);
  // The plug-in host captures the new editor window 0.35 s, 0.95 s and 2 s
  // after opening it; each fetch comes a little after one of them.
  for (const auto delay : {std::chrono::milliseconds(450), std::chrono::milliseconds(1100),
                           std::chrono::milliseconds(2300)}) {
    env_.clock->singleShot(delay, guarded([this, id = node.id] { refreshVST3Thumbnail(id); }));
  }
}

// ---- Engine synchronisation ----------------------------------------------------------

void RouterViewModel::pushToEngine() {
  // The engine stays stopped while the driver is being installed or removed;
  // edits made meanwhile stay in the document, and the push that ends the
  // operation carries them.
  if (isInstallingDriver_ || isUninstallingDriver_) return;
  const std::uint32_t frames =
      std::uint32_t(std::clamp<std::int64_t>(bufferSize_, 0, std::numeric_limits<std::uint32_t>::max()));
  env_.bridge->setBufferSize(frames, sampleRate_);
  const auto encoded = encodeDevices(devices_);
  if (!encoded) return;
  env_.bridge->applyConfigurationJSON(*encoded);
}

void RouterViewModel::updateAudioSettings(std::int64_t bufferSize, double sampleRate) {
  assignBufferSize(bufferSize);
  assignSampleRate(sampleRate);
  pushToEngine();
  saveConfig();
}

void RouterViewModel::setKeepInMenuBarWhenClosed(bool keep) {
  assignKeepInMenuBarWhenClosed(keep);
  saveConfig();
}

void RouterViewModel::startTimers() {
  env_.clock->cancel(meterTimer_);
  meterTimer_ = env_.clock->repeating(kTelemetryInterval, guarded([this] { pollTelemetry(); }));
  env_.clock->cancel(discoveryTimer_);
  discoveryTimer_ = env_.clock->repeating(kDiscoveryInterval, guarded([this] { refreshDiscovery(); }));
}

void RouterViewModel::pollTelemetry() {
  if (isInstallingDriver_ || isUninstallingDriver_) return;
  auto decoded = decodeTelemetry(env_.bridge->getTelemetryJSON());
  if (!decoded) return;
  MeterTelemetryStore::TelemetryMap map;
  bool changed = false;
  for (DeviceTelemetryDTO& telemetry : *decoded) {
    const auto index = deviceIndex(telemetry.deviceId);
    if (index) {
      VirtualDeviceModel& device = devices_[*index];
      for (const VST3ChannelCountDTO& counts : telemetry.vst3Channels) {
        const auto node = std::find_if(device.vst3Nodes.begin(), device.vst3Nodes.end(),
                                       [&](const VST3NodeModel& n) { return n.id == counts.nodeId; });
        if (node == device.vst3Nodes.end()) continue;
        const std::int64_t in = std::clamp<std::int64_t>(counts.inputChannels, 0, 32);
        const std::int64_t out = std::clamp<std::int64_t>(counts.outputChannels, 0, 32);
        if (in == 0 && out == 0) continue;
        if (in == node->inputChannels && out == node->outputChannels) continue;
        node->inputChannels = in;
        node->outputChannels = out;
        const std::string nodeId = node->id;
        std::erase_if(device.wires, [&](const WireModel& w) {
          return (w.dstNodeId == nodeId && w.dstChannel >= in) || (w.srcNodeId == nodeId && w.srcChannel >= out);
        });
        changed = true;
        emit devicesChanged();
      }
    }
    std::string id = telemetry.deviceId;
    map.insert_or_assign(std::move(id), std::move(telemetry));
  }
  meterStore_->setTelemetryByDevice(std::move(map));
  if (changed) scheduleSaveConfig();
}

// ---- Discovery, plug-in scans, icons ----------------------------------------------------

void RouterViewModel::refreshDiscovery() {
  if (isInstallingDriver_ || isUninstallingDriver_) return;
  refreshVST3Thumbnails();
  if (isRefreshingDiscovery_) return;
  isRefreshingDiscovery_ = true;

  struct Results {
    std::optional<std::vector<AudioDeviceDTO>> devices;
    std::optional<std::vector<RunningAppDTO>> apps;
    bool loaded = false;
    std::string version;
  };
  // The worker: touches only the engine and hands its results back.
  auto worker = [bridge = env_.bridge, post = env_.postToMain, alive = std::weak_ptr<Lifetime>(lifetime_), this] {
    Results results;
    const std::string devicesText = bridge->enumerateAudioDevicesJSON();
    const std::string appsText = bridge->enumerateRunningAppsJSON();
    // Application sources follow the applications just listed: one that
    // came (back) is captured, one that quit shows as missing.
    bridge->refreshApplicationCaptures();
    results.loaded = bridge->isVirtualDriverLoaded();
    results.version = bridge->virtualDriverVersion();
    if (auto devices = decodeAudioDevices(devicesText)) {
      std::vector<AudioDeviceDTO> kept;
      for (AudioDeviceDTO& device : *devices)
        if (!device.isVirtualDriver) kept.push_back(std::move(device));
      results.devices = std::move(kept);
    }
    if (auto apps = decodeRunningApps(appsText)) results.apps = std::move(apps).value();
    post([alive, this, results = std::move(results)]() mutable {
      if (alive.expired()) return;
      isRefreshingDiscovery_ = false;
      if (results.devices && *results.devices != audioDevices_) assignAudioDevices(std::move(*results.devices));
      if (results.apps && *results.apps != runningApps_) assignRunningApps(std::move(*results.apps));
      if (results.loaded != driverLoaded_) assignDriverLoaded(results.loaded);
      if (results.version != driverVersion_) assignDriverVersion(std::move(results.version));
    });
  };
  env_.runInBackground(std::move(worker));
}

void RouterViewModel::loadCachedVST3OrScan() {
  const QString path = filePath(QLatin1String(kPluginCacheFile));
  const auto bytes = path.isEmpty() ? std::nullopt : readWholeFile(path);
  if (!bytes) return rescanVST3Plugins();
  auto decoded = decodePlugins(std::string_view(bytes->constData(), std::size_t(bytes->size())));
  if (!decoded || decoded->empty()) return rescanVST3Plugins();
  const bool hasAU = std::any_of(decoded->begin(), decoded->end(), [](const VST3PluginDTO& p) { return p.isAU(); });
  assignVST3Plugins(std::move(decoded).value());
  if (!hasAU) rescanVST3Plugins();
}

void RouterViewModel::rescanVST3Plugins() {
  if (isScanningVST3_) return;
  assignIsScanningVST3(true);
  const QString cachePath = filePath(QLatin1String(kPluginCacheFile));
  auto worker = [bridge = env_.bridge, post = env_.postToMain, alive = std::weak_ptr<Lifetime>(lifetime_), cachePath,
                 this] {
    std::vector<VST3PluginDTO> plugins;
    for (const std::string& text : {bridge->scanVST3PluginsJSON(), bridge->scanAUPluginsJSON()}) {
      if (auto decoded = decodePlugins(text)) plugins.insert(plugins.end(), decoded->begin(), decoded->end());
    }
    // Localised, case-insensitive order of names; equal names keep their order.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(plugins.begin(), plugins.end(), [&](const VST3PluginDTO& a, const VST3PluginDTO& b) {
      return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    if (!plugins.empty()) {
      if (const auto encoded = encodePlugins(plugins)) writeAtomically(cachePath, *encoded);
    }
    post([alive, this, plugins = std::move(plugins)]() mutable {
      if (alive.expired()) return;
      if (!plugins.empty()) assignVST3Plugins(std::move(plugins));
      assignIsScanningVST3(false);
    });
  };
  env_.runInBackground(std::move(worker));
}

std::optional<QImage> RouterViewModel::iconForBundleID(const std::string& bundleID) {
  if (bundleID.empty()) return std::nullopt;
  if (const auto cached = iconCache_.find(bundleID); cached != iconCache_.end()) return cached->second;
  const auto png = env_.bridge->iconPNGForBundleID(bundleID);
  if (!png) return std::nullopt;
  auto image = imageFromPNG(toByteArray(*png));
  if (!image) return std::nullopt;
  iconCache_[bundleID] = *image;
  return image;
}

// ---- Driver and ping ------------------------------------------------------------------

void RouterViewModel::refreshDriverStatus() {
  assignDriverLoaded(env_.bridge->isVirtualDriverLoaded());
  assignDriverVersion(env_.bridge->virtualDriverVersion());
}

void RouterViewModel::installDriver() { runDriverOperation(true); }

void RouterViewModel::uninstallDriver() { runDriverOperation(false); }

void RouterViewModel::runDriverOperation(bool install) {
  if (isInstallingDriver_ || isUninstallingDriver_) return;
  if (install)
    assignIsInstallingDriver(true);
  else
    assignIsUninstallingDriver(true);
  assignDriverInstallError(std::nullopt);
  assignDriverStatusNotice(std::nullopt);
  // All audio stops for the whole operation, whatever its outcome.
  env_.bridge->stopAll();
  auto worker = [bridge = env_.bridge, post = env_.postToMain, alive = std::weak_ptr<Lifetime>(lifetime_), install,
                 this] {
    std::optional<std::string> error;
    const bool ok = install ? bridge->installBundledDriver(error) : bridge->uninstallDriver(error);
    post([alive, this, install, ok, error = std::move(error)]() mutable {
      if (alive.expired()) return;
      if (install)
        assignIsInstallingDriver(false);
      else
        assignIsUninstallingDriver(false);
      if (ok) {
        assignDriverStatusNotice(std::string(install ? kDriverInstalledNotice : kDriverUninstalledNotice));
      } else {
        assignDriverInstallError(error ? std::move(error)
                                       : std::optional<std::string>(install ? kDriverInstallFailed
                                                                            : kDriverUninstallFailed));
      }
      refreshDriverStatus();
      refreshDiscovery();
      pushToEngine();
    });
  };
  env_.runInBackground(std::move(worker));
}

void RouterViewModel::runLoopbackPing(std::string outputUID, std::string inputUID) {
  // One measurement at a time: a second one would play its impulse into the
  // first one's loop and both would measure the wrong round trip.
  if (pingMeasuring_) return;
  assignPingMeasuring(true);
  assignPingResultText(std::string(kPingMeasuring));
  // The engine counts the round trip at its own rate, which its telemetry
  // reports; without telemetry, the rate in force. Never 0.
  double rate = sampleRate_;
  for (const auto& [id, telemetry] : meterStore_->telemetryByDevice()) {
    if (telemetry.latency.sampleRate > 0.0) {
      rate = telemetry.latency.sampleRate;
      break;
    }
  }
  if (!(rate > 0.0) || !std::isfinite(rate)) rate = 48000.0;
  auto worker = [bridge = env_.bridge, post = env_.postToMain, alive = std::weak_ptr<Lifetime>(lifetime_), outputUID,
                 inputUID, rate, this] {
    const std::int32_t samples = bridge->measureLoopbackPing(outputUID, inputUID);
    post([alive, this, samples, rate] {
      if (alive.expired()) return;
      assignPingMeasuring(false);
      if (samples < 0) {
        assignPingResultText(std::string(kPingNoImpulse));
        return;
      }
      // "%.2f ms (%d samples)", always with '.' as the decimal separator.
      const double ms = double(samples) / rate * 1000.0;
      assignPingResultText(toStdString(QString::number(ms, 'f', 2) + QStringLiteral(" ms (") +
                                       QString::number(samples) + QStringLiteral(" samples)")));
    });
  };
  env_.runInBackground(std::move(worker));
}

}  // namespace tandrel
