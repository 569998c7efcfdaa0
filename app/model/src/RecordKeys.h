// The key list of every record, in field order, marked lenient or required.
// One list per record serves reading (ObjectReader on the record's fields),
// writing (ObjectWriter) and hashing, so the three always agree.
#pragma once

#include <concepts>
#include <type_traits>

#include "model/DeviceRecords.h"
#include "model/EngineReports.h"
#include "model/NodeRecords.h"
#include "model/Presets.h"
#include "model/Telemetry.h"

namespace tandrel::detail {

// R is the record's fields, mutable (reading) or const (writing, hashing).
template <class R, class Fields>
concept FieldsOf = std::derived_from<std::remove_const_t<R>, Fields>;

// The constraint accepts both SourceFields, which the reader fills, and the const SourceModel
// derived from it, which is written and hashed. A new field needs a line here; without one it is
// neither read, saved nor hashed. The quoted names are the stored format, so renaming one makes
// existing text lose that value.
template <class Io, FieldsOf<SourceFields> R>
void keys(Io& io, R& source) {
  io.lenient("id", source.id);
  // The only required key of a source: without it, nothing in the text would say whether to expect
  // a device, an application or pass-through.
  io.required("kind", source.kind);
  io.lenient("deviceUID", source.deviceUID);
  io.lenient("bundleID", source.bundleID);
  io.lenient("pidHint", source.pidHint);
  io.lenient("displayName", source.displayName);
  io.lenient("channels", source.channels);
  io.lenient("enabled", source.enabled);
  io.lenient("muteWhenCapturing", source.muteWhenCapturing);
  io.lenient("volume", source.volume);
  io.lenient("isOptionsExpanded", source.isOptionsExpanded);
  io.lenient("canvasX", source.canvasX);
  io.lenient("canvasY", source.canvasY);
}

// No key is required, so an empty object reads as a monitor named "Physical Output" with an empty
// deviceUID.
template <class Io, FieldsOf<MonitorFields> R>
void keys(Io& io, R& monitor) {
  io.lenient("id", monitor.id);
  io.lenient("deviceUID", monitor.deviceUID);
  io.lenient("displayName", monitor.displayName);
  io.lenient("channels", monitor.channels);
  io.lenient("enabled", monitor.enabled);
  io.lenient("volume", monitor.volume);
  io.lenient("isOptionsExpanded", monitor.isOptionsExpanded);
  io.lenient("canvasX", monitor.canvasX);
  io.lenient("canvasY", monitor.canvasY);
}

// Every key is required, because no default could tell which two ends a wire joins. An empty
// dstNodeId is still a value, as defaultVirtualDevice uses it for the virtual output, whereas null
// is treated like a missing key.
template <class Io, FieldsOf<WireModel> R>
void keys(Io& io, R& wire) {
  io.required("id", wire.id);
  io.required("kind", wire.kind);
  io.required("srcNodeId", wire.srcNodeId);
  io.required("srcChannel", wire.srcChannel);
  io.required("dstNodeId", wire.dstNodeId);
  io.required("dstChannel", wire.dstChannel);
}

// The legacy key "channels" is read separately, before this list.
template <class Io, FieldsOf<VST3NodeModel> R>
void keys(Io& io, R& node) {
  io.lenient("id", node.id);
  // The path and class are what identify the plug-in, so both must be given; the other keys have
  // usable defaults.
  io.required("bundlePath", node.bundlePath);
  io.required("classUID", node.classUID);
  io.lenient("name", node.name);
  io.lenient("pluginFormat", node.pluginFormat);
  // When reading, both counts already hold the legacy value at this point, so an absent key keeps
  // it and a present one replaces it.
  io.lenient("inputChannels", node.inputChannels);
  io.lenient("outputChannels", node.outputChannels);
  io.lenient("enabled", node.enabled);
  io.lenient("bypassed", node.bypassed);
  io.lenient("stateBase64", node.stateBase64);
  io.lenient("canvasX", node.canvasX);
  io.lenient("canvasY", node.canvasY);
}

// Ranges are not checked in this list. A fader of 3 is read as 3 and brought to 1 when the
// MixerChannelModel is built from the fields.
template <class Io, FieldsOf<MixerChannelFields> R>
void keys(Io& io, R& strip) {
  io.lenient("fader", strip.fader);
  io.lenient("pan", strip.pan);
  io.lenient("muted", strip.muted);
}

template <class Io, FieldsOf<MixerNodeFields> R>
void keys(Io& io, R& mixer) {
  io.lenient("id", mixer.id);
  io.lenient("name", mixer.name);
  io.lenient("enabled", mixer.enabled);
  io.lenient("bypassed", mixer.bypassed);
  io.lenient("masterFader", mixer.masterFader);
  // Both lists are read at whatever length the text has; the MixerNodeModel constructor then pads
  // or cuts them to their fixed sizes. A text with two strips therefore still yields a full mixer.
  io.lenient("channels", mixer.channels);
  io.lenient("stereoLinkedPairs", mixer.stereoLinkedPairs);
  io.lenient("canvasX", mixer.canvasX);
  io.lenient("canvasY", mixer.canvasY);
}

// This is the root of the saved graph: the node lists and wires hold records that have key lists
// of their own, so one walk reaches the whole device. All keys are lenient at this level, but a
// listed source still needs its kind and a wire all of its keys.
template <class Io, FieldsOf<VirtualDeviceFields> R>
void keys(Io& io, R& device) {
  io.lenient("id", device.id);
  io.lenient("name", device.name);
  io.lenient("enabled", device.enabled);
  io.lenient("virtualOutputEnabled", device.virtualOutputEnabled);
  io.lenient("masterVolume", device.masterVolume);
  io.lenient("outputChannels", device.outputChannels);
  io.lenient("sources", device.sources);
  io.lenient("vst3Nodes", device.vst3Nodes);
  io.lenient("mixerNodes", device.mixerNodes);
  io.lenient("monitors", device.monitors);
  io.lenient("wires", device.wires);
  io.lenient("presetGuideKind", device.presetGuideKind);
  io.lenient("isAdvancedMode", device.isAdvancedMode);
  io.lenient("virtualOutputCanvasX", device.virtualOutputCanvasX);
  io.lenient("virtualOutputCanvasY", device.virtualOutputCanvasY);
}

template <class Io, FieldsOf<CustomPatchPreset> R>
void keys(Io& io, R& preset) {
  io.required("id", preset.id);
  io.required("name", preset.name);
  // The template is a complete device record. The key itself must be present, yet an empty object
  // is enough for it, since every key of a device is lenient.
  io.required("deviceTemplate", preset.deviceTemplate);
}

// With no required key, settings text that lacks some of these keys still reads. The devices are
// embedded in the settings and follow the same rules as those decoded by decodeDevices.
template <class Io, FieldsOf<AppSettingsModel> R>
void keys(Io& io, R& settings) {
  io.lenient("bufferSize", settings.bufferSize);
  io.lenient("sampleRate", settings.sampleRate);
  io.lenient("devices", settings.devices);
  io.lenient("selectedDeviceId", settings.selectedDeviceId);
  io.lenient("keepInMenuBarWhenClosed", settings.keepInMenuBarWhenClosed);
}

// A description of hardware as reported, with nothing to fall back on: one absent or null key
// fails the record instead of passing off a default as a measured value.
template <class Io, FieldsOf<AudioDeviceDTO> R>
void keys(Io& io, R& device) {
  io.required("deviceID", device.deviceID);
  io.required("uid", device.uid);
  io.required("name", device.name);
  io.required("manufacturer", device.manufacturer);
  io.required("inputChannels", device.inputChannels);
  io.required("outputChannels", device.outputChannels);
  io.required("sampleRate", device.sampleRate);
  io.required("bufferFrameSize", device.bufferFrameSize);
  io.required("inputLatencyFrames", device.inputLatencyFrames);
  io.required("outputLatencyFrames", device.outputLatencyFrames);
  io.required("isVirtualDriver", device.isVirtualDriver);
}

template <class Io, FieldsOf<RunningAppDTO> R>
void keys(Io& io, R& app) {
  // pid and bundleID together form RunningAppDTO::id(), so an entry without either could not be
  // told apart from others.
  io.required("pid", app.pid);
  io.required("bundleID", app.bundleID);
  io.required("name", app.name);
  io.required("isAudioRunning", app.isAudioRunning);
}

template <class Io, FieldsOf<VST3PluginDTO> R>
void keys(Io& io, R& plugin) {
  // uid and name must be present. bundlePath and pluginFormat also go into VST3PluginDTO::id(), so
  // when they are absent the id is built from their defaults.
  io.required("uid", plugin.uid);
  io.required("name", plugin.name);
  io.lenient("vendor", plugin.vendor);
  io.lenient("category", plugin.category);
  io.lenient("version", plugin.version);
  io.lenient("bundlePath", plugin.bundlePath);
  io.lenient("pluginFormat", plugin.pluginFormat);
}

// The two flags have no initialiser in the struct. Reading starts from NodeMeterDTO{}, which sets
// them to false, and each must then be supplied by the text.
template <class Io, FieldsOf<NodeMeterDTO> R>
void keys(Io& io, R& meter) {
  io.required("nodeId", meter.nodeId);
  io.required("channelPeaks", meter.channelPeaks);
  io.required("isMissing", meter.isMissing);
  io.required("isActive", meter.isActive);
}

// The counts likewise have no initialiser; the braces in the codec's defaults zero them before
// reading.
template <class Io, FieldsOf<VST3ChannelCountDTO> R>
void keys(Io& io, R& counts) {
  io.required("nodeId", counts.nodeId);
  io.required("inputChannels", counts.inputChannels);
  io.required("outputChannels", counts.outputChannels);
}

// The struct's defaults, such as 48000 and 64, do not excuse a missing key here. The totals are
// taken from the text as given and are not recomputed from the parts, so the producer has to keep
// them consistent.
template <class Io, FieldsOf<LatencyBreakdownDTO> R>
void keys(Io& io, R& latency) {
  io.required("sampleRate", latency.sampleRate);
  io.required("bufferSizeSamples", latency.bufferSizeSamples);
  io.required("inputHardwareSamples", latency.inputHardwareSamples);
  io.required("engineRingSamples", latency.engineRingSamples);
  io.required("vst3PdcSamples", latency.vst3PdcSamples);
  io.required("outputHardwareSamples", latency.outputHardwareSamples);
  io.required("virtualDriverSamples", latency.virtualDriverSamples);
  io.required("totalRoundtripSamples", latency.totalRoundtripSamples);
  io.required("totalRoundtripMs", latency.totalRoundtripMs);
  io.required("virtualBusSamples", latency.virtualBusSamples);
  io.required("virtualBusMs", latency.virtualBusMs);
}

// Only deviceId and latency are required. Absent meter lists stay empty and masterPeak stays 0,
// but a latency object must carry all eleven of its own keys.
template <class Io, FieldsOf<DeviceTelemetryDTO> R>
void keys(Io& io, R& telemetry) {
  io.required("deviceId", telemetry.deviceId);
  io.lenient("masterPeak", telemetry.masterPeak);
  io.lenient("outputChannelPeaks", telemetry.outputChannelPeaks);
  io.lenient("sourceMeters", telemetry.sourceMeters);
  io.lenient("vst3Meters", telemetry.vst3Meters);
  io.lenient("mixerMeters", telemetry.mixerMeters);
  io.lenient("monitorMeters", telemetry.monitorMeters);
  io.lenient("vst3Latencies", telemetry.vst3Latencies);
  io.lenient("vst3Channels", telemetry.vst3Channels);
  io.required("latency", telemetry.latency);
}

}  // namespace tandrel::detail
