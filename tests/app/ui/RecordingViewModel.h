// A stand-in for the view model that records every call the widgets make,
// applies record mutations to copies so tests can see their effect, and
// lets tests set the state the widgets read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "viewmodel/MeterTelemetryStore.h"
#include "widgets/StudioViewModel.h"

namespace tandrel::test {

// Widgets reach this object through the StudioViewModel interface: the action overrides append to
// `calls` by way of record(), in call order, while the getters answer from the private fields and
// log nothing. The setters in the state section store a value and emit the matching change signal,
// also without logging; setSelectedMixerId logs, stores and emits. The two update methods run the
// widget's mutation on a record in `sources` or `monitors`, provided the test has put one there.
// They emit nothing, so a test that wants a card to show the changed record has to hand it back
// itself.
class RecordingViewModel : public StudioViewModel {
 public:
  // One call: its name and its arguments as text.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    // Memberwise, so comparing with a literal Call checks the name and the arguments, including
    // their number and order.
    bool operator==(const Call&) const = default;
  };

  // Grows for the life of the object and is not cleared here, so `calls.back()` is the latest
  // action and calling it before any action is undefined.
  std::vector<Call> calls;
  // The last record an updateSource / updatePhysicalOutput mutation produced,
  // applied to the record the test registered under that id.
  std::map<std::string, SourceModel> sources;
  // Keyed by the id the widget passes. Without an entry updatePhysicalOutput still logs the call
  // but does not run the mutation.
  std::map<std::string, MonitorModel> monitors;
  // Keyed by bundle id; an id without an entry is answered as having no icon.
  std::map<std::string, QImage> icons;

  // ---- state ----
  void setPendingWireStart(std::optional<JackEndpoint> endpoint) {
    // The value is stored before the signal goes out, so a directly connected slot that reads the
    // getter sees the new endpoint. The signal is also sent when the value has not changed.
    pending_ = std::move(endpoint);
    emit pendingWireStartChanged();
  }
  void setSampleRate(double rate) {
    rate_ = rate;
    emit sampleRateChanged();
  }
  void setDriverLoaded(bool loaded) {
    driverLoaded_ = loaded;
    emit driverLoadedChanged();
  }
  void setInstallingDriver(bool installing) {
    installing_ = installing;
    emit isInstallingDriverChanged();
  }

  std::optional<JackEndpoint> pendingWireStart() const override { return pending_; }
  // Points at a member, so the store lives exactly as long as this object and the caller must not
  // delete it.
  MeterTelemetryStore* meterStore() override { return &store_; }
  double sampleRate() const override { return rate_; }
  bool driverLoaded() const override { return driverLoaded_; }
  bool isInstallingDriver() const override { return installing_; }
  std::optional<std::string> selectedMixerId() const override { return selectedMixer_; }
  std::optional<QImage> iconForBundleID(const std::string& bundleID) override {
    const auto found = icons.find(bundleID);
    if (found == icons.end()) return std::nullopt;
    return found->second;
  }

  // ---- actions ----
  void setSelectedMixerId(std::optional<std::string> mixerId) override {
    record("setSelectedMixerId", {mixerId.value_or("<none>")});
    selectedMixer_ = std::move(mixerId);
    emit selectedMixerIdChanged();
  }
  void updateSource(const std::string& id, const std::function<void(SourceModel&)>& mutate) override {
    record("updateSource", {id});
    // Runs at once on the stored copy, so a test can read the result as soon as the click returns.
    // An unknown id leaves the map as it is; operator[] would have added an empty record.
    if (auto found = sources.find(id); found != sources.end()) mutate(found->second);
  }
  void removeSource(const std::string& id) override { record("removeSource", {id}); }
  void setSourceVolume(const std::string& id, float volume) override {
    record("setSourceVolume", {id, num(volume)});
  }
  void toggleVST3NodeBypass(const std::string& id) override { record("toggleVST3NodeBypass", {id}); }
  void removeVST3Node(const std::string& id) override { record("removeVST3Node", {id}); }
  void duplicateVST3Node(const std::string& id) override { record("duplicateVST3Node", {id}); }
  void openVST3NodeEditor(const VST3NodeModel& node) override { record("openVST3NodeEditor", {node.id}); }
  void toggleVirtualOutputEnabled() override { record("toggleVirtualOutputEnabled", {}); }
  void installDriver() override { record("installDriver", {}); }
  void setDeviceMasterVolume(const std::string& id, float volume) override {
    record("setDeviceMasterVolume", {id, num(volume)});
  }
  void addVirtualOutputChannels(std::int64_t count) override {
    record("addVirtualOutputChannels", {std::to_string(count)});
  }
  void removeVirtualOutputChannels(std::int64_t count) override {
    record("removeVirtualOutputChannels", {std::to_string(count)});
  }
  void updatePhysicalOutput(const std::string& id, const std::function<void(MonitorModel&)>& mutate) override {
    record("updatePhysicalOutput", {id});
    if (auto found = monitors.find(id); found != monitors.end()) mutate(found->second);
  }
  void removePhysicalOutput(const std::string& id) override { record("removePhysicalOutput", {id}); }
  void setPhysicalOutputVolume(const std::string& id, float volume) override {
    record("setPhysicalOutputVolume", {id, num(volume)});
  }
  void toggleMixerBypass(const std::string& id) override { record("toggleMixerBypass", {id}); }
  void removeMixerNode(const std::string& id) override { record("removeMixerNode", {id}); }
  void updateMixerChannelFader(const std::string& id, std::int64_t ch, float fader) override {
    // The channel is logged as the integer it came as, while the fader goes through num(): channel
    // 2 at 0.5 gives the arguments id, "2", "0.5".
    record("updateMixerChannelFader", {id, std::to_string(ch), num(fader)});
  }
  void updateMixerChannelPan(const std::string& id, std::int64_t ch, float pan) override {
    record("updateMixerChannelPan", {id, std::to_string(ch), num(pan)});
  }
  void toggleMixerChannelMute(const std::string& id, std::int64_t ch) override {
    record("toggleMixerChannelMute", {id, std::to_string(ch)});
  }
  void toggleMixerStereoLink(const std::string& id, std::int64_t pair) override {
    record("toggleMixerStereoLink", {id, std::to_string(pair)});
  }
  void updateMixerMasterFader(const std::string& id, float fader) override {
    record("updateMixerMasterFader", {id, num(fader)});
  }

  // Text of a float as the tests compare it: up to 4 decimals, no trailing
  // zeros.
  static std::string num(float value) {
    // Four fixed decimals first, then the tail is cut: 0.25 becomes "0.2500" and then "0.25", and
    // 10 becomes "10.0000", "10." and "10". The loop ends once the point is gone, which is what
    // keeps the last zero of "10".
    QString text = QString::number(double(value), 'f', 4);
    while (text.contains('.') && (text.endsWith('0') || text.endsWith('.'))) text.chop(1);
    return text.toStdString();
  }

 private:
  void record(std::string name, std::vector<std::string> args) { calls.push_back({std::move(name), std::move(args)}); }

  std::optional<JackEndpoint> pending_;
  MeterTelemetryStore store_;
  double rate_ = 48000.0;
  // With the driver loaded and no installation running, a test has to set these two only when it
  // wants another state.
  bool driverLoaded_ = true;
  bool installing_ = false;
  std::optional<std::string> selectedMixer_;
};

}  // namespace tandrel::test
