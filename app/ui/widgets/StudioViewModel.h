// What the cards and the mixer drawer read of the view model and call on it.
// The application gives them RouterViewModelAdapter over its one
// RouterViewModel; tests give them a recording stand-in.
#pragma once

#include <QImage>
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/DeviceRecords.h"
#include "model/NodeRecords.h"
#include "viewmodel/JackEndpoint.h"

namespace tandrel {

// Declared by name alone, since this header uses them just through pointers and references; code
// that calls into them needs their own headers.
class MeterTelemetryStore;
class RouterViewModel;

// The interface between the widgets and the application state. Widgets read through the getters,
// send user actions through the other methods and learn of changes from the signals, so they
// depend on this class and not on RouterViewModel. All its methods are pure virtual: a new one
// must be implemented in every concrete subclass before that subclass can be created.
class StudioViewModel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // ---- State the widgets read (each with its change signal) ----
  virtual std::optional<JackEndpoint> pendingWireStart() const = 0;
  // This getter and iconForBundleID() have no change signal here, so a widget that keeps their
  // result is not told when it would differ.
  virtual MeterTelemetryStore* meterStore() = 0;
  virtual double sampleRate() const = 0;
  virtual bool driverLoaded() const = 0;
  virtual bool isInstallingDriver() const = 0;
  virtual std::optional<std::string> selectedMixerId() const = 0;
  virtual std::optional<QImage> iconForBundleID(const std::string& bundleID) = 0;

  // ---- Actions ----
  virtual void setSelectedMixerId(std::optional<std::string> mixerId) = 0;

  // The edit is passed as a function that changes the record in place, so a caller touches the
  // fields it means to change and need not hand over a whole SourceModel. updatePhysicalOutput()
  // works the same way on a MonitorModel.
  virtual void updateSource(const std::string& sourceId, const std::function<void(SourceModel&)>& mutate) = 0;
  virtual void removeSource(const std::string& sourceId) = 0;
  virtual void setSourceVolume(const std::string& sourceId, float volume) = 0;

  virtual void toggleVST3NodeBypass(const std::string& nodeId) = 0;
  virtual void removeVST3Node(const std::string& nodeId) = 0;
  virtual void duplicateVST3Node(const std::string& nodeId) = 0;
  // Takes the whole node record, where the other plug-in actions need just its id.
  virtual void openVST3NodeEditor(const VST3NodeModel& node) = 0;

  virtual void toggleVirtualOutputEnabled() = 0;
  virtual void installDriver() = 0;
  virtual void setDeviceMasterVolume(const std::string& deviceId, float volume) = 0;
  virtual void addVirtualOutputChannels(std::int64_t count) = 0;
  virtual void removeVirtualOutputChannels(std::int64_t count) = 0;

  virtual void updatePhysicalOutput(const std::string& monitorId, const std::function<void(MonitorModel&)>& mutate) = 0;
  virtual void removePhysicalOutput(const std::string& monitorId) = 0;
  virtual void setPhysicalOutputVolume(const std::string& monitorId, float volume) = 0;

  virtual void toggleMixerBypass(const std::string& mixerId) = 0;
  virtual void removeMixerNode(const std::string& mixerId) = 0;
  // A channel strip is addressed by the mixer's id together with the channel's index; the master
  // fader needs the id alone.
  virtual void updateMixerChannelFader(const std::string& mixerId, std::int64_t channel, float fader) = 0;
  virtual void updateMixerChannelPan(const std::string& mixerId, std::int64_t channel, float pan) = 0;
  virtual void toggleMixerChannelMute(const std::string& mixerId, std::int64_t channel) = 0;
  // The index here counts channel pairs, not channels, so a channel number must not be passed as
  // it stands.
  virtual void toggleMixerStereoLink(const std::string& mixerId, std::int64_t pairIndex) = 0;
  virtual void updateMixerMasterFader(const std::string& mixerId, float fader) = 0;

 signals:
  // The signals carry no value: a receiver calls the matching getter to read the new state, as the
  // plug-in card does with pendingWireStart() and sampleRate().
  void pendingWireStartChanged();
  void sampleRateChanged();
  void driverLoadedChanged();
  void isInstallingDriverChanged();
  void selectedMixerIdChanged();
};

// The widgets' view of the application's RouterViewModel: reads and calls go
// straight to it, its change signals are passed on.
// (No Q_OBJECT: it adds no signals or slots of its own.)
class RouterViewModelAdapter : public StudioViewModel {
 public:
  // The adapter stores a reference to vm and does not own it, so vm must outlive the adapter. The
  // optional parent is the usual QObject owner of the adapter itself.
  explicit RouterViewModelAdapter(RouterViewModel& vm, QObject* parent = nullptr);

  // Gives code that holds the adapter the full view model, for what the interface does not offer.
  RouterViewModel& routerViewModel() { return vm_; }

  // These overrides mirror the interface one for one; leaving one out would make the adapter
  // abstract.
  std::optional<JackEndpoint> pendingWireStart() const override;
  MeterTelemetryStore* meterStore() override;
  double sampleRate() const override;
  bool driverLoaded() const override;
  bool isInstallingDriver() const override;
  std::optional<std::string> selectedMixerId() const override;
  std::optional<QImage> iconForBundleID(const std::string& bundleID) override;

  // The id is optional, as in selectedMixerId(), so an empty value can be passed to name no mixer.
  void setSelectedMixerId(std::optional<std::string> mixerId) override;
  void updateSource(const std::string& sourceId, const std::function<void(SourceModel&)>& mutate) override;
  void removeSource(const std::string& sourceId) override;
  void setSourceVolume(const std::string& sourceId, float volume) override;
  void toggleVST3NodeBypass(const std::string& nodeId) override;
  void removeVST3Node(const std::string& nodeId) override;
  void duplicateVST3Node(const std::string& nodeId) override;
  void openVST3NodeEditor(const VST3NodeModel& node) override;
  void toggleVirtualOutputEnabled() override;
  void installDriver() override;
  void setDeviceMasterVolume(const std::string& deviceId, float volume) override;
  void addVirtualOutputChannels(std::int64_t count) override;
  void removeVirtualOutputChannels(std::int64_t count) override;
  void updatePhysicalOutput(const std::string& monitorId, const std::function<void(MonitorModel&)>& mutate) override;
  void removePhysicalOutput(const std::string& monitorId) override;
  void setPhysicalOutputVolume(const std::string& monitorId, float volume) override;
  void toggleMixerBypass(const std::string& mixerId) override;
  void removeMixerNode(const std::string& mixerId) override;
  void updateMixerChannelFader(const std::string& mixerId, std::int64_t channel, float fader) override;
  void updateMixerChannelPan(const std::string& mixerId, std::int64_t channel, float pan) override;
  void toggleMixerChannelMute(const std::string& mixerId, std::int64_t channel) override;
  void toggleMixerStereoLink(const std::string& mixerId, std::int64_t pairIndex) override;
  void updateMixerMasterFader(const std::string& mixerId, float fader) override;

 private:
  // A reference cannot be pointed elsewhere later, so an adapter serves one view model for its
  // whole life.
  RouterViewModel& vm_;
};

}  // namespace tandrel
