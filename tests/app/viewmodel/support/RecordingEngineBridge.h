// An engine stand-in for view-model tests: it records every call in order
// (name and arguments as one text) and answers from values the test sets.
// Safe to call from any thread. Blocking calls (driver installation and
// removal, the ping, the scans) can be held until the test releases them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "viewmodel/EngineBridge.h"

namespace tandrel::testing {

// Holds callers until opened.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Waits until `count` callers are held.
  void awaitWaiting(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

class RecordingEngineBridge final : public EngineBridge {
 public:
  // ---- Answers (set by the test) ----
  struct Answers {
    bool driverLoaded = false;
    std::string driverVersion;
    bool installResult = true;
    bool uninstallResult = true;
    std::optional<std::string> driverError;
    std::string devicesJSON = "[]";
    std::string appsJSON = "[]";
    std::string vst3JSON = "[]";
    std::string auJSON = "[]";
    std::map<std::string, std::vector<std::uint8_t>> icons;
    std::string telemetryJSON = "[]";
    std::map<std::string, std::string> states;  // by node id
    std::map<std::string, std::vector<std::uint8_t>> thumbnails;
    std::int32_t pingResult = -1;
    // What the driver reports after an installation (or removal) succeeds.
    std::optional<bool> loadedAfterDriverOperation;
  };

  template <class F>
  void answer(F change) {
    std::lock_guard lock(mutex_);
    change(answers_);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls whose text starts with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& call : calls_)
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
  }
  std::size_t count(const std::string& prefix) const { return calls(prefix).size(); }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // The configuration JSON of the last apply, or none.
  std::optional<std::string> lastConfiguration() const {
    std::lock_guard lock(mutex_);
    return lastConfiguration_;
  }

  Gate driverGate, pingGate, scanGate;

  // ---- EngineBridge ----
  bool isVirtualDriverLoaded() override {
    std::lock_guard lock(mutex_);
    record("isVirtualDriverLoaded");
    return answers_.driverLoaded;
  }
  std::string virtualDriverVersion() override {
    std::lock_guard lock(mutex_);
    record("virtualDriverVersion");
    return answers_.driverLoaded ? answers_.driverVersion : std::string();
  }
  bool installBundledDriver(std::optional<std::string>& error) override { return driverOperation("install", error); }
  bool uninstallDriver(std::optional<std::string>& error) override { return driverOperation("uninstall", error); }
  std::string enumerateAudioDevicesJSON() override { return text("enumerateAudioDevices", &Answers::devicesJSON); }
  std::string enumerateRunningAppsJSON() override { return text("enumerateRunningApps", &Answers::appsJSON); }
  std::string scanVST3PluginsJSON() override {
    scanGate.pass();
    return text("scanVST3", &Answers::vst3JSON);
  }
  std::string scanAUPluginsJSON() override { return text("scanAU", &Answers::auJSON); }
  std::optional<std::vector<std::uint8_t>> iconPNGForBundleID(const std::string& bundleID) override {
    std::lock_guard lock(mutex_);
    record("icon " + bundleID);
    const auto found = answers_.icons.find(bundleID);
    if (found == answers_.icons.end()) return std::nullopt;
    return found->second;
  }
  std::string getTelemetryJSON() override { return text("telemetry", &Answers::telemetryJSON); }
  void setBufferSize(std::uint32_t frames, double rate) override {
    std::lock_guard lock(mutex_);
    record("setBufferSize " + std::to_string(frames) + " " + number(rate));
  }
  bool applyConfigurationJSON(const std::string& json) override {
    std::lock_guard lock(mutex_);
    record("apply");
    lastConfiguration_ = json;
    return true;
  }
  void stopAll() override {
    std::lock_guard lock(mutex_);
    record("stopAll");
  }
  void refreshApplicationCaptures() override {
    std::lock_guard lock(mutex_);
    record("refreshApplicationCaptures");
  }
  void setMasterVolume(float volume, const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    record("setMasterVolume " + number(volume) + " " + deviceId);
  }
  void setSourceVolume(float volume, const std::string& sourceId, const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    record("setSourceVolume " + number(volume) + " " + sourceId + " " + deviceId);
  }
  void setMonitorVolume(float volume, const std::string& monitorId, const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    record("setMonitorVolume " + number(volume) + " " + monitorId + " " + deviceId);
  }
  void setMixerChannel(std::uint32_t strip, float fader, float pan, bool muted, const std::string& mixerId,
                       const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    record("setMixerChannel " + std::to_string(strip) + " " + number(fader) + " " + number(pan) + " " +
           (muted ? "muted" : "unmuted") + " " + mixerId + " " + deviceId);
  }
  void setMixerMasterFader(float fader, const std::string& mixerId, const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    record("setMixerMasterFader " + number(fader) + " " + mixerId + " " + deviceId);
  }
  void setMixerBypassed(bool bypassed, const std::string& mixerId, const std::string& deviceId) override {
    std::lock_guard lock(mutex_);
    record(std::string("setMixerBypassed ") + (bypassed ? "on" : "off") + " " + mixerId + " " + deviceId);
  }
  bool openVST3Editor(const std::string& nodeId, const std::string& title) override {
    std::lock_guard lock(mutex_);
    record("openEditor " + nodeId + " " + title);
    return answers_.states.count(nodeId) != 0;
  }
  std::string captureVST3StateBase64(const std::string& nodeId) override {
    std::lock_guard lock(mutex_);
    record("captureState " + nodeId);
    const auto found = answers_.states.find(nodeId);
    return found == answers_.states.end() ? std::string() : found->second;
  }
  std::optional<std::vector<std::uint8_t>> captureVST3ThumbnailPNG(const std::string& nodeId) override {
    std::lock_guard lock(mutex_);
    record("captureThumbnail " + nodeId);
    const auto found = answers_.thumbnails.find(nodeId);
    if (found == answers_.thumbnails.end()) return std::nullopt;
    return found->second;
  }
  std::int32_t measureLoopbackPing(const std::string& outputUID, const std::string& inputUID) override {
    {
      std::lock_guard lock(mutex_);
      record("ping " + outputUID + " " + inputUID);
    }
    pingGate.pass();
    std::lock_guard lock(mutex_);
    return answers_.pingResult;
  }

  // Shortest text of a number ("0.5", "1", "48000").
  static std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
  }

 private:
  void record(std::string call) { calls_.push_back(std::move(call)); }
  std::string text(const char* name, std::string Answers::*field) {
    std::lock_guard lock(mutex_);
    record(name);
    return answers_.*field;
  }
  bool driverOperation(const char* name, std::optional<std::string>& error) {
    {
      std::lock_guard lock(mutex_);
      record(name);
    }
    driverGate.pass();
    std::lock_guard lock(mutex_);
    const bool ok = std::string(name) == "install" ? answers_.installResult : answers_.uninstallResult;
    if (!ok) error = answers_.driverError;
    if (ok && answers_.loadedAfterDriverOperation) answers_.driverLoaded = *answers_.loadedAfterDriverOperation;
    return ok;
  }

  mutable std::mutex mutex_;
  Answers answers_;
  std::vector<std::string> calls_;
  std::optional<std::string> lastConfiguration_;
};

}  // namespace tandrel::testing
