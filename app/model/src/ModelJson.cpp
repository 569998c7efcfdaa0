/*
 * Reads and writes the model records as JSON, and wraps this in text-level decode and encode
 * functions per document type. A codec read starts from a set of default fields, lets an
 * ObjectReader walk the record's key list over them, and builds the record from the result. A
 * write walks the same list with an ObjectWriter, so both directions share key names and order.
 * Enumerated kinds travel as their raw integers, and VST3NodeModel has its own read because of a
 * legacy key.
 */
#include "model/ModelJson.h"

#include <utility>

#include "RecordKeys.h"

namespace tandrel::json {

namespace {

// Reads the keys of `fields` (which hold the reading defaults) from `value`,
// then builds the record, which applies its clamps and normalisation.
template <class Record, class Fields>
Decoded<Record> readRecord(const Value& value, Fields fields) {
  ObjectReader in(value);
  // The key list has no early exit, so the error is checked once after it and before the
  // constructor runs. `fields` is this call's own copy, so a half-filled one is simply dropped.
  detail::keys(in, fields);
  if (!in.ok()) return Failure{in.error()};
  // Values outside a clamped range are corrected here, not refused: a masterVolume of 1.5 in the
  // text becomes 1.0.
  return Record(std::move(fields));
}

template <class Record>
Encoded writeRecord(const Record& record) {
  ObjectWriter out;
  // Fields are written as they stand at this moment; the clamps belong to the constructors and are
  // not applied again.
  detail::keys(out, record);
  return std::move(out).finish();
}

template <class Kind, class FromRaw>
Decoded<Kind> readKind(const Value& value, FromRaw fromRawValue, const char* what) {
  // Two checks follow each other: the value must be an integer, then a known kind. A source kind
  // of 2.0 passes as 2, while 3 fails with "3 is not a source kind".
  auto raw = Codec<std::int64_t>::read(value);
  if (!raw) return Failure{raw.error()};
  const auto kind = fromRawValue(*raw);
  if (!kind) return fail(std::to_string(*raw) + " is not a " + what);
  return *kind;
}

}  // namespace

// A record's codec: read from `defaults` (the reading defaults of its fields),
// written by its key list.
#define TANDREL_RECORD_CODEC(Type, defaults)                                              \
  Decoded<Type> Codec<Type>::read(const Value& value) { return readRecord<Type>(value, defaults); } \
  Encoded Codec<Type>::write(const Type& value) { return writeRecord(value); }

Decoded<SourceKind> Codec<SourceKind>::read(const Value& value) {
  return readKind<SourceKind>(value, sourceKindFromRawValue, "source kind");
}
Encoded Codec<SourceKind>::write(const SourceKind& kind) { return OrderedValue(rawValue(kind)); }

Decoded<WireKind> Codec<WireKind>::read(const Value& value) {
  return readKind<WireKind>(value, wireKindFromRawValue, "wire kind");
}
Encoded Codec<WireKind>::write(const WireKind& kind) { return OrderedValue(rawValue(kind)); }

// The second argument gives the values that lenient keys keep when absent, such as displayName
// "Source". It is pasted into the body of read, so it is evaluated afresh for each record.
// Defaults with commas between braces need the outer parentheses, because the preprocessor would
// otherwise split them into several macro arguments.
TANDREL_RECORD_CODEC(SourceModel, (SourceFields{.kind = SourceKind::hardware, .displayName = "Source"}))
TANDREL_RECORD_CODEC(MonitorModel, (MonitorFields{.deviceUID = "", .displayName = "Physical Output"}))
TANDREL_RECORD_CODEC(WireModel, (WireModel{.id = {},
                                           .kind = WireKind::sourceToVirtualOut,
                                           .srcNodeId = {},
                                           .srcChannel = 0,
                                           .dstNodeId = {},
                                           .dstChannel = 0}))
TANDREL_RECORD_CODEC(MixerChannelModel, MixerChannelFields{})
TANDREL_RECORD_CODEC(MixerNodeModel, MixerNodeFields{})
TANDREL_RECORD_CODEC(VirtualDeviceModel, (VirtualDeviceFields{.name = "Virtual Device"}))
TANDREL_RECORD_CODEC(CustomPatchPreset,
                     (CustomPatchPreset{.id = {}, .name = {}, .deviceTemplate = VirtualDeviceModel({.id = {}, .name = {}})}))
TANDREL_RECORD_CODEC(AppSettingsModel, AppSettingsModel{})
TANDREL_RECORD_CODEC(AudioDeviceDTO, AudioDeviceDTO{})
TANDREL_RECORD_CODEC(RunningAppDTO, RunningAppDTO{})
TANDREL_RECORD_CODEC(VST3PluginDTO, VST3PluginDTO{})
TANDREL_RECORD_CODEC(NodeMeterDTO, NodeMeterDTO{})
TANDREL_RECORD_CODEC(VST3ChannelCountDTO, VST3ChannelCountDTO{})
TANDREL_RECORD_CODEC(LatencyBreakdownDTO, LatencyBreakdownDTO{})
TANDREL_RECORD_CODEC(DeviceTelemetryDTO, DeviceTelemetryDTO{})

#undef TANDREL_RECORD_CODEC

Decoded<VST3NodeModel> Codec<VST3NodeModel>::read(const Value& value) {
  VST3NodeModel node{.bundlePath = {}, .classUID = {}, .name = "Plugin"};
  // The legacy single channel count is the default of both counts; it is
  // never written.
  std::int64_t legacyChannels = 2;
  // A first pass over the same object fetches only the old key, since its value must be in place
  // before the main key list runs. With "channels" 6 and "outputChannels" 2, the node gets 6
  // inputs and 2 outputs; with none of the three keys it gets 2 and 2.
  ObjectReader legacy(value);
  legacy.lenient("channels", legacyChannels);
  // A value that is not an object already ends here, before the second reader is made.
  if (!legacy.ok()) return Failure{legacy.error()};
  node.inputChannels = legacyChannels;
  node.outputChannels = legacyChannels;
  return readRecord<VST3NodeModel>(value, std::move(node));
}
Encoded Codec<VST3NodeModel>::write(const VST3NodeModel& value) { return writeRecord(value); }

}  // namespace tandrel::json

namespace tandrel {

Result<std::vector<VirtualDeviceModel>> decodeDevices(std::string_view text) {
  return json::decodeText<std::vector<VirtualDeviceModel>>(text);
}
Result<std::string> encodeDevices(const std::vector<VirtualDeviceModel>& devices) {
  return json::encodeText(devices);
}

// A single record, not a list: keys missing from the text keep the values of AppSettingsModel{}.
Result<AppSettingsModel> decodeAppSettings(std::string_view text) {
  return json::decodeText<AppSettingsModel>(text);
}
Result<std::string> encodeAppSettings(const AppSettingsModel& settings) { return json::encodeText(settings); }

Result<std::vector<CustomPatchPreset>> decodePresets(std::string_view text) {
  return json::decodeText<std::vector<CustomPatchPreset>>(text);
}
Result<std::string> encodePresets(const std::vector<CustomPatchPreset>& presets) {
  return json::encodeText(presets);
}

// Every key of an audio device is marked required, so unlike a saved VirtualDeviceModel an entry
// cannot fall back on defaults.
Result<std::vector<AudioDeviceDTO>> decodeAudioDevices(std::string_view text) {
  return json::decodeText<std::vector<AudioDeviceDTO>>(text);
}
Result<std::string> encodeAudioDevices(const std::vector<AudioDeviceDTO>& devices) {
  return json::encodeText(devices);
}

Result<std::vector<RunningAppDTO>> decodeRunningApps(std::string_view text) {
  return json::decodeText<std::vector<RunningAppDTO>>(text);
}
Result<std::string> encodeRunningApps(const std::vector<RunningAppDTO>& apps) { return json::encodeText(apps); }

Result<std::vector<VST3PluginDTO>> decodePlugins(std::string_view text) {
  return json::decodeText<std::vector<VST3PluginDTO>>(text);
}
Result<std::string> encodePlugins(const std::vector<VST3PluginDTO>& plugins) {
  return json::encodeText(plugins);
}

Result<std::vector<DeviceTelemetryDTO>> decodeTelemetry(std::string_view text) {
  return json::decodeText<std::vector<DeviceTelemetryDTO>>(text);
}
// Encoding can fail on the data itself: a masterPeak that is NaN or infinite is refused by
// Codec<float>::write, so callers must handle the failure result.
Result<std::string> encodeTelemetry(const std::vector<DeviceTelemetryDTO>& telemetry) {
  return json::encodeText(telemetry);
}

}  // namespace tandrel
