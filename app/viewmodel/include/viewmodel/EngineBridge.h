// What the view model asks of the engine API object, one operation per call
// it makes. The application runs it over the engine's own API object; tests
// run the view model over a recording stand-in.
//
// Threads: the configuration, live setters, plug-in access, icons and
// telemetry are called on the main thread; the device and application
// reports, the application captures' refresh, the driver state, the scans,
// driver installation and removal and the ping on background threads. An
// implementation must accept the background calls from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

class EngineBridge {
 public:
  virtual ~EngineBridge() = default;

  // Driver state and installation. The installation and removal block until
  // they have finished or failed and may leave an error text.
  virtual bool isVirtualDriverLoaded() = 0;
  virtual std::string virtualDriverVersion() = 0;
  virtual bool installBundledDriver(std::optional<std::string>& error) = 0;
  virtual bool uninstallDriver(std::optional<std::string>& error) = 0;

  // Reports as JSON text ("[]" when empty). The scans block.
  virtual std::string enumerateAudioDevicesJSON() = 0;
  virtual std::string enumerateRunningAppsJSON() = 0;
  virtual std::string scanVST3PluginsJSON() = 0;
  virtual std::string scanAUPluginsJSON() = 0;
  virtual std::optional<std::vector<std::uint8_t>> iconPNGForBundleID(const std::string& bundleID) = 0;
  virtual std::string getTelemetryJSON() = 0;

  // Configuration: the settings first, then the JSON array of all devices.
  virtual void setBufferSize(std::uint32_t frames, double sampleRate) = 0;
  virtual bool applyConfigurationJSON(const std::string& json) = 0;
  virtual void stopAll() = 0;
  // Application sources follow their applications: captured once they
  // have audio, again after they restarted, missing while they are gone.
  virtual void refreshApplicationCaptures() = 0;

  // Live setters: change the running graph without a rebuild.
  virtual void setMasterVolume(float volume, const std::string& deviceId) = 0;
  virtual void setSourceVolume(float volume, const std::string& sourceId, const std::string& deviceId) = 0;
  virtual void setMonitorVolume(float volume, const std::string& monitorId, const std::string& deviceId) = 0;
  virtual void setMixerChannel(std::uint32_t strip, float fader, float pan, bool muted, const std::string& mixerId,
                               const std::string& deviceId) = 0;
  virtual void setMixerMasterFader(float fader, const std::string& mixerId, const std::string& deviceId) = 0;
  virtual void setMixerBypassed(bool bypassed, const std::string& mixerId, const std::string& deviceId) = 0;

  // Plug-in instances, found by node id in every device of the running graph.
  virtual bool openVST3Editor(const std::string& nodeId, const std::string& title) = 0;
  virtual std::string captureVST3StateBase64(const std::string& nodeId) = 0;
  virtual std::optional<std::vector<std::uint8_t>> captureVST3ThumbnailPNG(const std::string& nodeId) = 0;

  // Round trip in sample frames at the engine's rate; negative when no
  // impulse came back. Blocks while it measures.
  virtual std::int32_t measureLoopbackPing(const std::string& outputUID, const std::string& inputUID) = 0;
};

}  // namespace tandrel
