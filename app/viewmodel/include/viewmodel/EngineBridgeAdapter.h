// The view model's engine interface over the engine's API object, and the
// environment the application runs the view model in.
#pragma once

#include <memory>

#include "QEVAudioEngineBridge.h"
#include "viewmodel/RouterViewModel.h"

namespace tandrel {

// Carries the view model's engine calls to a QEVAudioEngineBridge. The calls defined inline here
// hand their arguments on and return the result as it comes, with no caching, checks or conversion
// of their own. Every call goes through one reference, whether the API object is borrowed or
// owned. The adapter adds no lock, so the interface's promise to accept background calls from any
// thread rests on the API object.
class EngineBridgeAdapter final : public EngineBridge {
 public:
  // Over an API object that outlives the adapter (the shared instance).
  explicit EngineBridgeAdapter(QEVAudioEngineBridge& bridge) : bridge_(bridge) {}
  // Over an API object the adapter owns.
  explicit EngineBridgeAdapter(std::unique_ptr<QEVAudioEngineBridge> owned) : owned_(std::move(owned)), bridge_(*owned_) {}

  // Gives direct access to the API object behind the interface. With the owning constructor the
  // reference is valid only as long as the adapter.
  QEVAudioEngineBridge& engine() { return bridge_; }

  bool isVirtualDriverLoaded() override { return bridge_.isVirtualDriverLoaded(); }
  std::string virtualDriverVersion() override { return bridge_.virtualDriverVersion(); }
  bool installBundledDriver(std::optional<std::string>& error) override;
  bool uninstallDriver(std::optional<std::string>& error) override;
  std::string enumerateAudioDevicesJSON() override { return bridge_.enumerateAudioDevicesJSON(); }
  std::string enumerateRunningAppsJSON() override { return bridge_.enumerateRunningAppsJSON(); }
  std::string scanVST3PluginsJSON() override { return bridge_.scanVST3PluginsJSON(); }
  std::string scanAUPluginsJSON() override { return bridge_.scanAUPluginsJSON(); }
  std::optional<std::vector<std::uint8_t>> iconPNGForBundleID(const std::string& bundleID) override {
    return bridge_.iconPNGForBundleID(bundleID);
  }
  std::string getTelemetryJSON() override { return bridge_.getTelemetryJSON(); }
  void setBufferSize(std::uint32_t frames, double sampleRate) override { bridge_.setBufferSize(frames, sampleRate); }
  // The adapter does not remember the settings, so the caller keeps the order: setBufferSize
  // first, then this.
  bool applyConfigurationJSON(const std::string& json) override { return bridge_.applyConfigurationJSON(json); }
  void stopAll() override { bridge_.stopAll(); }
  void refreshApplicationCaptures() override { bridge_.refreshApplicationCaptures(); }
  void setMasterVolume(float volume, const std::string& deviceId) override { bridge_.setMasterVolume(volume, deviceId); }
  // Both ids are plain strings, so a swapped pair would still compile; the device id comes last
  // here as in the other setters.
  void setSourceVolume(float volume, const std::string& sourceId, const std::string& deviceId) override {
    bridge_.setSourceVolume(volume, sourceId, deviceId);
  }
  void setMonitorVolume(float volume, const std::string& monitorId, const std::string& deviceId) override {
    bridge_.setMonitorVolume(volume, monitorId, deviceId);
  }
  // Fader, pan and mute travel together, so changing one means passing the current values of the
  // other two. The strip is unsigned: a channel of -1 would arrive as 4294967295.
  void setMixerChannel(std::uint32_t strip, float fader, float pan, bool muted, const std::string& mixerId,
                       const std::string& deviceId) override {
    bridge_.setMixerChannel(strip, fader, pan, muted, mixerId, deviceId);
  }
  void setMixerMasterFader(float fader, const std::string& mixerId, const std::string& deviceId) override {
    bridge_.setMixerMasterFader(fader, mixerId, deviceId);
  }
  void setMixerBypassed(bool bypassed, const std::string& mixerId, const std::string& deviceId) override {
    bridge_.setMixerBypassed(bypassed, mixerId, deviceId);
  }
  bool openVST3Editor(const std::string& nodeId, const std::string& title) override {
    return bridge_.openVST3Editor(nodeId, title);
  }
  std::string captureVST3StateBase64(const std::string& nodeId) override {
    return bridge_.captureVST3StateBase64(nodeId);
  }
  std::optional<std::vector<std::uint8_t>> captureVST3ThumbnailPNG(const std::string& nodeId) override {
    return bridge_.captureVST3ThumbnailPNG(nodeId);
  }
  // The negative "no impulse" result passes through unchanged, so test the sign before converting
  // frames to time; 480 frames at 48000 Hz are 10 ms.
  std::int32_t measureLoopbackPing(const std::string& outputUID, const std::string& inputUID) override {
    return bridge_.measureLoopbackPing(outputUID, inputUID);
  }

 private:
  // Null when the API object is borrowed, so the adapter then deletes nothing. It must stay
  // declared before bridge_: members are initialised in declaration order, and the owning
  // constructor binds bridge_ to *owned_, which therefore has to hold a non-null object by then.
  std::unique_ptr<QEVAudioEngineBridge> owned_;
  QEVAudioEngineBridge& bridge_;
};

// The application's view model environment: the engine API object's shared
// instance, the user's data location, Qt timers and Qt's thread pool.
RouterViewModelEnvironment applicationEnvironment();

}  // namespace tandrel
