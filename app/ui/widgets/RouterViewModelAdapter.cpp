/*
 * Lets widgets written against StudioViewModel work on a RouterViewModel. Calls go down: each
 * getter asks the router at the moment of the call and each command is handed on with its
 * arguments, so nothing is cached here that could go stale. Changes come back up through signals,
 * which the constructor links from the router to the adapter's own.
 */
#include "viewmodel/RouterViewModel.h"
#include "widgets/StudioViewModel.h"

namespace tandrel {

// Links signal to signal, so a router change is emitted again with the adapter as sender; a source
// card, for one, refreshes its jack highlights on pendingWireStartChanged. A new change signal in
// the interface needs its own line here, or widgets will not hear of it. `vm` is kept by reference
// and must outlive the adapter.
RouterViewModelAdapter::RouterViewModelAdapter(RouterViewModel& vm, QObject* parent) : StudioViewModel(parent), vm_(vm) {
  connect(&vm, &RouterViewModel::pendingWireStartChanged, this, &StudioViewModel::pendingWireStartChanged);
  connect(&vm, &RouterViewModel::sampleRateChanged, this, &StudioViewModel::sampleRateChanged);
  connect(&vm, &RouterViewModel::driverLoadedChanged, this, &StudioViewModel::driverLoadedChanged);
  connect(&vm, &RouterViewModel::isInstallingDriverChanged, this, &StudioViewModel::isInstallingDriverChanged);
  connect(&vm, &RouterViewModel::selectedMixerIdChanged, this, &StudioViewModel::selectedMixerIdChanged);
}

std::optional<JackEndpoint> RouterViewModelAdapter::pendingWireStart() const { return vm_.pendingWireStart(); }
// The router hands out a reference and the widgets take a pointer. It is the address of an
// existing object, not a new one, so callers must not delete it.
MeterTelemetryStore* RouterViewModelAdapter::meterStore() { return &vm_.meterStore(); }
double RouterViewModelAdapter::sampleRate() const { return vm_.sampleRate(); }
bool RouterViewModelAdapter::driverLoaded() const { return vm_.driverLoaded(); }
bool RouterViewModelAdapter::isInstallingDriver() const { return vm_.isInstallingDriver(); }
std::optional<std::string> RouterViewModelAdapter::selectedMixerId() const { return vm_.selectedMixerId(); }
// An empty result is a normal answer: the source card then draws a generic application symbol.
std::optional<QImage> RouterViewModelAdapter::iconForBundleID(const std::string& bundleID) {
  return vm_.iconForBundleID(bundleID);
}

// Taken by value and moved on, which saves a second copy of the string. An empty optional is
// passed on like any other value.
void RouterViewModelAdapter::setSelectedMixerId(std::optional<std::string> mixerId) {
  vm_.setSelectedMixerId(std::move(mixerId));
}
// The caller says how to change the record instead of sending a whole new one. The source card's
// LED passes a function that flips `enabled`, so the flip starts from the record the function is
// given, not from the card's copy.
void RouterViewModelAdapter::updateSource(const std::string& sourceId,
                                          const std::function<void(SourceModel&)>& mutate) {
  vm_.updateSource(sourceId, mutate);
}
void RouterViewModelAdapter::removeSource(const std::string& sourceId) { vm_.removeSource(sourceId); }
// The volume is passed on as given, with no clamping here; the same holds for the other volume,
// fader and pan calls.
void RouterViewModelAdapter::setSourceVolume(const std::string& sourceId, float volume) {
  vm_.setSourceVolume(sourceId, volume);
}
void RouterViewModelAdapter::toggleVST3NodeBypass(const std::string& nodeId) { vm_.toggleVST3NodeBypass(nodeId); }
void RouterViewModelAdapter::removeVST3Node(const std::string& nodeId) { vm_.removeVST3Node(nodeId); }
void RouterViewModelAdapter::duplicateVST3Node(const std::string& nodeId) { vm_.duplicateVST3Node(nodeId); }
void RouterViewModelAdapter::openVST3NodeEditor(const VST3NodeModel& node) { vm_.openVST3NodeEditor(node); }
void RouterViewModelAdapter::toggleVirtualOutputEnabled() { vm_.toggleVirtualOutputEnabled(); }
void RouterViewModelAdapter::installDriver() { vm_.installDriver(); }
void RouterViewModelAdapter::setDeviceMasterVolume(const std::string& deviceId, float volume) {
  vm_.setDeviceMasterVolume(deviceId, volume);
}
// The count is not checked here, so zero or a negative number reaches the router as it is.
void RouterViewModelAdapter::addVirtualOutputChannels(std::int64_t count) { vm_.addVirtualOutputChannels(count); }
void RouterViewModelAdapter::removeVirtualOutputChannels(std::int64_t count) {
  vm_.removeVirtualOutputChannels(count);
}
// Works as updateSource does, with a function that edits a monitor's record.
void RouterViewModelAdapter::updatePhysicalOutput(const std::string& monitorId,
                                                  const std::function<void(MonitorModel&)>& mutate) {
  vm_.updatePhysicalOutput(monitorId, mutate);
}
void RouterViewModelAdapter::removePhysicalOutput(const std::string& monitorId) { vm_.removePhysicalOutput(monitorId); }
void RouterViewModelAdapter::setPhysicalOutputVolume(const std::string& monitorId, float volume) {
  vm_.setPhysicalOutputVolume(monitorId, volume);
}
void RouterViewModelAdapter::toggleMixerBypass(const std::string& mixerId) { vm_.toggleMixerBypass(mixerId); }
void RouterViewModelAdapter::removeMixerNode(const std::string& mixerId) { vm_.removeMixerNode(mixerId); }
void RouterViewModelAdapter::updateMixerChannelFader(const std::string& mixerId, std::int64_t channel, float fader) {
  vm_.updateMixerChannelFader(mixerId, channel, fader);
}
void RouterViewModelAdapter::updateMixerChannelPan(const std::string& mixerId, std::int64_t channel, float pan) {
  vm_.updateMixerChannelPan(mixerId, channel, pan);
}
void RouterViewModelAdapter::toggleMixerChannelMute(const std::string& mixerId, std::int64_t channel) {
  vm_.toggleMixerChannelMute(mixerId, channel);
}
// Takes the index of a pair, not of a channel as the calls above do; the two must not be mixed up.
void RouterViewModelAdapter::toggleMixerStereoLink(const std::string& mixerId, std::int64_t pairIndex) {
  vm_.toggleMixerStereoLink(mixerId, pairIndex);
}
void RouterViewModelAdapter::updateMixerMasterFader(const std::string& mixerId, float fader) {
  vm_.updateMixerMasterFader(mixerId, fader);
}

}  // namespace tandrel
