// The application's one observable state object: the routing document (all
// virtual devices), the selection on the canvas, discovery results, the
// plug-in list, the driver status, the engine settings, editor thumbnails,
// user presets, the wire being drawn and the loopback ping, with every user
// action on them. It is the only caller of the engine (through
// EngineBridge); the user interface only shows its state and calls it.
//
// Every published member has a change signal that is emitted on every
// assignment, also when the value does not change (the 3 s discovery pass
// alone assigns only values that differ). Everything here lives on the main
// thread; background work (discovery, plug-in scans, driver installation
// and removal, the ping) touches none of it and hands its result back to the
// main thread, where it is dropped when the view model is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>

#include "model/DeviceRecords.h"
#include "model/EngineReports.h"
#include "model/NodeRecords.h"
#include "model/Presets.h"
#include "model/Telemetry.h"
#include "viewmodel/EngineBridge.h"
#include "viewmodel/JackEndpoint.h"
#include "viewmodel/MeterTelemetryStore.h"
#include "viewmodel/ViewModelClock.h"

namespace tandrel {

// Where the view model keeps its files, how it keeps time and runs work in
// the background. The application uses the defaults; tests give their own.
struct RouterViewModelEnvironment {
  // The engine. Required.
  std::shared_ptr<EngineBridge> bridge;
  // The user's data location that holds the folder "Tandrel" (and the older
  // "QEVVirodAzarov"). Empty: the platform's generic data location
  // ($XDG_DATA_HOME, else ~/.local/share).
  QString dataLocation;
  // The folder of the view model's files as prepareAppSupportDir gave it,
  // when the caller has settled it already (the application does, before
  // anything else makes folders in it). Empty: settled from dataLocation
  // when the view model is made.
  QString appSupportDir;
  // Timers and delays. None: Qt timers on the main thread.
  std::shared_ptr<ViewModelClock> clock;
  // Runs a task on a background thread. None: Qt's global thread pool.
  std::function<void(std::function<void()>)> runInBackground;
  // Runs a task on the main thread later (from any thread). None: posted to
  // the application object's event loop.
  std::function<void(std::function<void()>)> postToMain;
};

// Settles, once per start and before anything else makes folders there,
// where the view model keeps its files: "Tandrel" under `dataLocation`,
// made when missing. While only the older "QEVVirodAzarov" exists, its
// regular files, folders and links are copied there first; anything else
// (a named pipe, a socket, a device) is left behind. When that copy cannot
// be completed, nothing of it remains and the older folder itself is the
// answer, so its documents are read and every save lands beside them; the
// next start tries the copy again. Empty when `dataLocation` is empty.
QString prepareAppSupportDir(const QString& dataLocation);

class RouterViewModel : public QObject {
  Q_OBJECT

 public:
  // The texts the view model shows.
  static constexpr const char* kDriverInstalledNotice = "Virtual driver installed and active.";
  static constexpr const char* kDriverInstallFailed = "Failed to install driver.";
  static constexpr const char* kDriverUninstalledNotice = "Virtual driver uninstalled from /Library/Audio/Plug-Ins/HAL/.";
  static constexpr const char* kDriverUninstallFailed = "Failed to uninstall driver.";
  static constexpr const char* kPingMeasuring = "Measuring...";
  static constexpr const char* kPingNoImpulse = "No impulse detected (check physical/virtual loopback path)";
  // The driver publishes this many virtual devices; more are refused.
  static constexpr std::size_t kMaxVirtualDevices = 16;
  static constexpr const char* kDeviceLimitMessage =
      "The virtual driver publishes at most 16 devices. Delete a device before adding another.";

  // Delays and periods.
  static constexpr std::chrono::milliseconds kFirstPushDelay{150};
  static constexpr std::chrono::nanoseconds kTelemetryInterval{33'333'333};  // 1/30 s
  static constexpr std::chrono::milliseconds kDiscoveryInterval{3000};
  static constexpr std::chrono::milliseconds kSaveDelay{350};

  // Builds the state and runs the start-up: settles the data folder (unless
  // the environment gives it), loads config.json (or the default device),
  // presets.json and the saved thumbnails, reads the
  // driver state, starts a discovery pass, loads the plug-in cache or scans,
  // starts the telemetry and discovery timers, and pushes the configuration
  // to the engine 0.15 s later.
  explicit RouterViewModel(RouterViewModelEnvironment environment, QObject* parent = nullptr);
  ~RouterViewModel() override;

  // ---- Published state ------------------------------------------------------
  const std::vector<VirtualDeviceModel>& devices() const { return devices_; }
  const std::optional<std::string>& selectedDeviceId() const { return selectedDeviceId_; }
  const std::vector<AudioDeviceDTO>& audioDevices() const { return audioDevices_; }
  const std::vector<RunningAppDTO>& runningApps() const { return runningApps_; }
  // Plug-ins of both formats, sorted by name.
  const std::vector<VST3PluginDTO>& vst3Plugins() const { return vst3Plugins_; }
  bool isScanningVST3() const { return isScanningVST3_; }
  bool driverLoaded() const { return driverLoaded_; }
  const std::string& driverVersion() const { return driverVersion_; }
  const std::optional<std::string>& driverInstallError() const { return driverInstallError_; }
  const std::optional<std::string>& driverStatusNotice() const { return driverStatusNotice_; }
  bool isInstallingDriver() const { return isInstallingDriver_; }
  bool isUninstallingDriver() const { return isUninstallingDriver_; }
  bool keepInMenuBarWhenClosed() const { return keepInMenuBarWhenClosed_; }
  std::int64_t bufferSize() const { return bufferSize_; }
  double sampleRate() const { return sampleRate_; }
  MeterTelemetryStore& meterStore() { return *meterStore_; }
  const MeterTelemetryStore& meterStore() const { return *meterStore_; }
  // Editor thumbnails by plug-in node id.
  const std::map<std::string, QImage>& vst3Thumbnails() const { return vst3Thumbnails_; }
  const std::vector<CustomPatchPreset>& customPresets() const { return customPresets_; }
  const std::optional<std::string>& selectedWireId() const { return selectedWireId_; }
  // The mixer whose drawer is open.
  const std::optional<std::string>& selectedMixerId() const { return selectedMixerId_; }
  // The first jack of a wire being made by tap or drag.
  const std::optional<JackEndpoint>& pendingWireStart() const { return pendingWireStart_; }
  // Nothing writes it; it stays none.
  const std::optional<QPointF>& dragCurrentPoint() const { return dragCurrentPoint_; }
  bool pingMeasuring() const { return pingMeasuring_; }
  const std::optional<std::string>& pingResultText() const { return pingResultText_; }
  // Why the last attempt to add a virtual device was refused (the driver's
  // device limit); cleared by the next device that is added.
  const std::optional<std::string>& deviceLimitMessage() const { return deviceLimitMessage_; }

  // Written by the user interface.
  void setSelectedDeviceId(std::optional<std::string> id);
  void setSelectedWireId(std::optional<std::string> id);
  void setSelectedMixerId(std::optional<std::string> id);
  void setPendingWireStart(std::optional<JackEndpoint> endpoint);

  // ---- Selection --------------------------------------------------------------
  // Index of the first device whose id is selectedDeviceId, or none.
  std::optional<std::size_t> selectedDeviceIndex() const;
  std::optional<VirtualDeviceModel> selectedDevice() const;
  std::optional<DeviceTelemetryDTO> selectedTelemetry() const;
  // The open mixer of the selected device.
  std::optional<MixerNodeModel> selectedMixer() const;

  // ---- Persistence ------------------------------------------------------------
  // Writes config.json now (capturing every plug-in's state first).
  void saveConfig();
  // Writes config.json 0.35 s after the last request.
  void scheduleSaveConfig();
  void captureAllVST3StatesBeforeSave();
  // Fresh editor thumbnails for the selected device's plug-in nodes.
  void refreshVST3Thumbnails();

  // ---- Engine ---------------------------------------------------------------
  // Sends the engine settings, then the whole configuration.
  void pushToEngine();
  void updateAudioSettings(std::int64_t bufferSize, double sampleRate);
  void setKeepInMenuBarWhenClosed(bool keep);

  // ---- Discovery, plug-ins, icons -----------------------------------------------
  void refreshDiscovery();
  void loadCachedVST3OrScan();
  void rescanVST3Plugins();
  // The application's icon, or none.
  std::optional<QImage> iconForBundleID(const std::string& bundleID);

  // ---- Driver and ping ----------------------------------------------------------
  void refreshDriverStatus();
  void installDriver();
  void uninstallDriver();
  void runLoopbackPing(std::string outputUID, std::string inputUID);

  // The actions take ids and names by value: a caller may pass a field of
  // the document itself (such as a monitor's id from devices()) that the
  // action then removes.

  // ---- Virtual devices ----------------------------------------------------------
  void addNewVirtualDevice();
  void deleteSelectedDevice();
  void toggleDeviceEnabled(std::string deviceId);
  void setDeviceMasterVolume(std::string deviceId, float volume);
  void renameDevice(std::string deviceId, std::string name);
  void renameSelectedDevice(std::string name);

  // ---- Canvas layout and preset guide ------------------------------------------
  // Device none: the selected device. Switching on places every unplaced card.
  void setDeviceAdvancedMode(bool on, std::optional<std::string> deviceId = std::nullopt);
  void updateSourceCanvasPosition(std::string sourceId, double x, double y);
  void updateVST3CanvasPosition(std::string nodeId, double x, double y);
  void updateMixerCanvasPosition(std::string mixerId, double x, double y);
  void updateMonitorCanvasPosition(std::string monitorId, double x, double y);
  void updateVirtualOutputCanvasPosition(double x, double y);
  void dismissPresetGuide(std::string deviceId);

  // The cards the canvas draws for the nodes of a device.
  enum class CanvasCard { source, plugin, mixer, virtualOutput, physicalOutput };
  // The height of a node's card as the canvas draws it (the virtual output's
  // node id is empty); none when the canvas does not show that card.
  using CanvasCardHeights =
      std::function<std::optional<double>(const std::string& deviceId, CanvasCard card, const std::string& nodeId)>;
  // Where the view model places cards itself (switching a device to the
  // Advanced layout, adding a node while it is on), a card of a column ends
  // at least kCanvasCardGap above the next one whenever the canvas reports
  // its height; the fixed steps of the layout remain the least distance.
  void setCanvasCardHeights(CanvasCardHeights heights);
  static constexpr double kCanvasCardGap = 20.0;

  // ---- Presets ----------------------------------------------------------------
  void applyBuiltInPreset(PresetGuideKind kind, const std::optional<AudioDeviceDTO>& micDevice,
                          const std::optional<AudioDeviceDTO>& physicalOutput, bool captureAppAudio,
                          const std::vector<VST3PluginDTO>& selectedPlugins);
  void saveCurrentDeviceAsPreset(std::string name);
  void applyCustomPreset(const CustomPatchPreset& preset);
  void deleteCustomPreset(std::string presetId);

  // ---- Sources ----------------------------------------------------------------
  void addHardwareSource(const AudioDeviceDTO& device);
  void addApplicationSource(const RunningAppDTO& app);
  void addPassThruSource();
  void removeSource(std::string sourceId);
  void updateSource(std::string sourceId, const std::function<void(SourceModel&)>& mutate);
  void setSourceVolume(std::string sourceId, float volume);
  void toggleSourceExpanded(std::string sourceId);

  // ---- Plug-in nodes ------------------------------------------------------------
  void addVST3Node(const VST3PluginDTO& plugin);
  void removeVST3Node(std::string nodeId);
  void toggleVST3NodeBypass(std::string nodeId);
  void duplicateVST3Node(std::string nodeId);
  void openVST3NodeEditor(const VST3NodeModel& node);
  void refreshVST3Thumbnail(std::string nodeId);

  // ---- Mixer nodes --------------------------------------------------------------
  void addMixerNode();
  void removeMixerNode(std::string mixerId);
  void toggleMixerBypass(std::string mixerId);
  void renameMixerNode(std::string mixerId, std::string name);
  void updateMixerChannelFader(std::string mixerId, std::int64_t channel, float fader);
  void updateMixerChannelPan(std::string mixerId, std::int64_t channel, float pan);
  void toggleMixerChannelMute(std::string mixerId, std::int64_t channel);
  void toggleMixerStereoLink(std::string mixerId, std::int64_t pairIndex);
  void updateMixerMasterFader(std::string mixerId, float fader);

  // ---- Virtual output and physical outputs --------------------------------------
  void setVirtualOutputEnabled(bool enabled, std::optional<std::int64_t> channels = std::nullopt);
  void toggleVirtualOutputEnabled();
  void addVirtualOutputChannels(std::int64_t count);
  void removeVirtualOutputChannels(std::int64_t count);
  void addPhysicalOutput(const AudioDeviceDTO& device);
  void removePhysicalOutput(std::string monitorId);
  void updatePhysicalOutput(std::string monitorId, const std::function<void(MonitorModel&)>& mutate);
  void setPhysicalOutputVolume(std::string monitorId, float volume);
  void togglePhysicalOutputExpanded(std::string monitorId);

  // ---- Wiring ------------------------------------------------------------------
  // Joins two jacks (in either order) by the wire kind of their roles; refuses
  // other pairs, a loop on one plug-in node or mixer, and duplicates.
  void connectEndpoints(const JackEndpoint& from, const JackEndpoint& to);
  void removeWire(std::string wireId);
  void deleteSelectedWireOrClear();

  // The folder of the view model's files, settled when the view model was
  // made (prepareAppSupportDir); made again should it have gone since.
  QString appSupportDir() const;

 signals:
  void devicesChanged();
  void selectedDeviceIdChanged();
  void audioDevicesChanged();
  void runningAppsChanged();
  void vst3PluginsChanged();
  void isScanningVST3Changed();
  void driverLoadedChanged();
  void driverVersionChanged();
  void driverInstallErrorChanged();
  void driverStatusNoticeChanged();
  void isInstallingDriverChanged();
  void isUninstallingDriverChanged();
  void keepInMenuBarWhenClosedChanged();
  void bufferSizeChanged();
  void sampleRateChanged();
  void vst3ThumbnailsChanged();
  void customPresetsChanged();
  void selectedWireIdChanged();
  void selectedMixerIdChanged();
  void pendingWireStartChanged();
  void dragCurrentPointChanged();
  void pingMeasuringChanged();
  void pingResultTextChanged();
  void deviceLimitMessageChanged();

 private:
  struct Lifetime {};
  template <class F>
  auto guarded(F f) const;

  // Assignments that notify.
  void assignDevices(std::vector<VirtualDeviceModel> devices);
  void assignSelectedDeviceId(std::optional<std::string> id);
  void assignSelectedWireId(std::optional<std::string> id);
  void assignSelectedMixerId(std::optional<std::string> id);
  void assignAudioDevices(std::vector<AudioDeviceDTO> devices);
  void assignRunningApps(std::vector<RunningAppDTO> apps);
  void assignVST3Plugins(std::vector<VST3PluginDTO> plugins);
  void assignIsScanningVST3(bool value);
  void assignDriverLoaded(bool value);
  void assignDriverVersion(std::string value);
  void assignDriverInstallError(std::optional<std::string> value);
  void assignDriverStatusNotice(std::optional<std::string> value);
  void assignIsInstallingDriver(bool value);
  void assignIsUninstallingDriver(bool value);
  void assignKeepInMenuBarWhenClosed(bool value);
  void assignBufferSize(std::int64_t value);
  void assignSampleRate(double value);
  void assignVST3Thumbnails(std::map<std::string, QImage> thumbnails);
  void assignCustomPresets(std::vector<CustomPatchPreset> presets);
  void assignPingMeasuring(bool value);
  void assignPingResultText(std::optional<std::string> value);
  void assignDeviceLimitMessage(std::optional<std::string> value);

  // Placing cards by the heights the canvas reports.
  struct ColumnCard {
    CanvasCard card;
    std::string nodeId;
    std::optional<double> y;  // none: not placed
  };
  struct ColumnSlot {
    CanvasCard card;
    std::string nodeId;
    std::optional<double>* x;
    std::optional<double>* y;
    double step;  // the fixed step after the card
  };
  std::optional<double> reportedCardHeight(const VirtualDeviceModel& device, CanvasCard card,
                                           const std::string& nodeId) const;
  // Places the unplaced cards of a column, from `cursor` down, each step
  // after the one before and clear of what the placed cards (and `taken`,
  // ranges of y) occupy.
  void placeColumn(const VirtualDeviceModel& device, const std::vector<ColumnSlot>& cards, double x, double cursor,
                   std::vector<std::pair<double, double>> taken) const;
  // The step after a card: `step`, or its drawn height and the gap when
  // that is more.
  double cardStep(const VirtualDeviceModel& device, CanvasCard card, const std::string& nodeId, double step) const;
  // The y of a card added to a column: `step` below the lowest placed card
  // (starting from `lowest` when given), `first` in an empty column, and
  // in any case the gap below every placed card whose height is reported.
  double placeBelow(const VirtualDeviceModel& device, const std::vector<ColumnCard>& column,
                    std::optional<double> lowest, double first, double step) const;
  // The middle column of the Advanced canvas, shared by plug-in nodes and
  // mixers.
  static std::vector<ColumnCard> processingColumn(const VirtualDeviceModel& device);
  // A source added in the Advanced layout goes below the others.
  void placeNewSource(const VirtualDeviceModel& device, SourceModel& source) const;

  // Changes the selected device (or the device at `index`) in place and
  // notifies; false when there is no such device.
  bool editSelectedDevice(const std::function<void(VirtualDeviceModel&)>& edit);
  void editDevice(std::size_t index, const std::function<void(VirtualDeviceModel&)>& edit);
  std::optional<std::size_t> deviceIndex(const std::string& deviceId) const;
  // Push and immediate save: the ending of every structural edit.
  void pushAndSave();
  // Appends a device made by an add or preset operation, selects it, pushes
  // and saves; refuses it beyond the driver's device limit.
  bool appendNewDevice(VirtualDeviceModel device);

  // Start-up steps.
  void loadSavedConfig();
  void loadCustomPresets();
  void loadCachedThumbnails();
  void startTimers();
  void pollTelemetry();
  void saveCustomPresets();
  void runDriverOperation(bool install);
  void autoWireNewSource(std::string sourceId, std::int64_t channels, std::size_t deviceIndex);

  // Files.
  QString filePath(const QString& name) const;
  QString thumbsDir() const;
  // thumbs/<id>.png, or empty when the id is not a plain file name.
  QString thumbnailPath(const std::string& nodeId) const;

  RouterViewModelEnvironment env_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();

  std::vector<VirtualDeviceModel> devices_;
  std::optional<std::string> selectedDeviceId_;
  std::vector<AudioDeviceDTO> audioDevices_;
  std::vector<RunningAppDTO> runningApps_;
  std::vector<VST3PluginDTO> vst3Plugins_;
  bool isScanningVST3_ = false;
  bool driverLoaded_ = false;
  std::string driverVersion_;
  std::optional<std::string> driverInstallError_;
  std::optional<std::string> driverStatusNotice_;
  bool isInstallingDriver_ = false;
  bool isUninstallingDriver_ = false;
  bool keepInMenuBarWhenClosed_ = true;
  std::int64_t bufferSize_ = 64;
  double sampleRate_ = 48000.0;
  std::unique_ptr<MeterTelemetryStore> meterStore_;
  std::map<std::string, QImage> vst3Thumbnails_;
  std::vector<CustomPatchPreset> customPresets_;
  std::optional<std::string> selectedWireId_;
  std::optional<std::string> selectedMixerId_;
  std::optional<JackEndpoint> pendingWireStart_;
  std::optional<QPointF> dragCurrentPoint_;
  bool pingMeasuring_ = false;
  std::optional<std::string> pingResultText_;
  std::optional<std::string> deviceLimitMessage_;

  CanvasCardHeights canvasCardHeights_;
  std::map<std::string, QImage> iconCache_;
  std::map<std::string, QByteArray> vst3ThumbnailHashes_;
  ViewModelClock::TimerId meterTimer_ = 0;
  ViewModelClock::TimerId discoveryTimer_ = 0;
  ViewModelClock::TimerId pendingSave_ = 0;
  bool isRefreshingDiscovery_ = false;
};

}  // namespace tandrel
