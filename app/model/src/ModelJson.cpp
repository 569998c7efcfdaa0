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
  detail::keys(in, fields);
  if (!in.ok()) return Failure{in.error()};
  return Record(std::move(fields));
}

template <class Record>
Encoded writeRecord(const Record& record) {
  ObjectWriter out;
  detail::keys(out, record);
  return std::move(out).finish();
}

template <class Kind, class FromRaw>
Decoded<Kind> readKind(const Value& value, FromRaw fromRawValue, const char* what) {
  auto raw = Codec<std::int64_t>::read(value);
  if (!raw) return Failure{raw.error()};
  const auto kind = fromRawValue(*raw);
  if (!kind) return fail(std::to_string(*raw) + " is not a " + what);
  return *kind;
}

}  // namespace

#define TANDREL_WRITE_RECORD(Type) \
  Encoded Codec<Type>::write(const Type& value) { return writeRecord(value); }

Decoded<SourceKind> Codec<SourceKind>::read(const Value& value) {
  return readKind<SourceKind>(value, sourceKindFromRawValue, "source kind");
}
Encoded Codec<SourceKind>::write(const SourceKind& kind) { return OrderedValue(rawValue(kind)); }

Decoded<WireKind> Codec<WireKind>::read(const Value& value) {
  return readKind<WireKind>(value, wireKindFromRawValue, "wire kind");
}
Encoded Codec<WireKind>::write(const WireKind& kind) { return OrderedValue(rawValue(kind)); }

Decoded<SourceModel> Codec<SourceModel>::read(const Value& value) {
  return readRecord<SourceModel>(value, SourceFields{.kind = SourceKind::hardware, .displayName = "Source"});
}
TANDREL_WRITE_RECORD(SourceModel)

Decoded<MonitorModel> Codec<MonitorModel>::read(const Value& value) {
  return readRecord<MonitorModel>(value, MonitorFields{.deviceUID = "", .displayName = "Physical Output"});
}
TANDREL_WRITE_RECORD(MonitorModel)

Decoded<WireModel> Codec<WireModel>::read(const Value& value) {
  return readRecord<WireModel>(value, WireModel{.id = {},
                                                .kind = WireKind::sourceToVirtualOut,
                                                .srcNodeId = {},
                                                .srcChannel = 0,
                                                .dstNodeId = {},
                                                .dstChannel = 0});
}
TANDREL_WRITE_RECORD(WireModel)

Decoded<VST3NodeModel> Codec<VST3NodeModel>::read(const Value& value) {
  VST3NodeModel node{.bundlePath = {}, .classUID = {}, .name = "Plugin"};
  // The legacy single channel count is the default of both counts; it is
  // never written.
  std::int64_t legacyChannels = 2;
  ObjectReader legacy(value);
  legacy.lenient("channels", legacyChannels);
  if (!legacy.ok()) return Failure{legacy.error()};
  node.inputChannels = legacyChannels;
  node.outputChannels = legacyChannels;
  return readRecord<VST3NodeModel>(value, std::move(node));
}
TANDREL_WRITE_RECORD(VST3NodeModel)

Decoded<MixerChannelModel> Codec<MixerChannelModel>::read(const Value& value) {
  return readRecord<MixerChannelModel>(value, MixerChannelFields{});
}
TANDREL_WRITE_RECORD(MixerChannelModel)

Decoded<MixerNodeModel> Codec<MixerNodeModel>::read(const Value& value) {
  return readRecord<MixerNodeModel>(value, MixerNodeFields{});
}
TANDREL_WRITE_RECORD(MixerNodeModel)

Decoded<VirtualDeviceModel> Codec<VirtualDeviceModel>::read(const Value& value) {
  return readRecord<VirtualDeviceModel>(value, VirtualDeviceFields{.name = "Virtual Device"});
}
TANDREL_WRITE_RECORD(VirtualDeviceModel)

Decoded<CustomPatchPreset> Codec<CustomPatchPreset>::read(const Value& value) {
  return readRecord<CustomPatchPreset>(
      value, CustomPatchPreset{.id = {}, .name = {}, .deviceTemplate = VirtualDeviceModel({.id = {}, .name = {}})});
}
TANDREL_WRITE_RECORD(CustomPatchPreset)

Decoded<AppSettingsModel> Codec<AppSettingsModel>::read(const Value& value) {
  return readRecord<AppSettingsModel>(value, AppSettingsModel{});
}
TANDREL_WRITE_RECORD(AppSettingsModel)

Decoded<AudioDeviceDTO> Codec<AudioDeviceDTO>::read(const Value& value) {
  return readRecord<AudioDeviceDTO>(value, AudioDeviceDTO{});
}
TANDREL_WRITE_RECORD(AudioDeviceDTO)

Decoded<RunningAppDTO> Codec<RunningAppDTO>::read(const Value& value) {
  return readRecord<RunningAppDTO>(value, RunningAppDTO{});
}
TANDREL_WRITE_RECORD(RunningAppDTO)

Decoded<VST3PluginDTO> Codec<VST3PluginDTO>::read(const Value& value) {
  return readRecord<VST3PluginDTO>(value, VST3PluginDTO{});
}
TANDREL_WRITE_RECORD(VST3PluginDTO)

Decoded<NodeMeterDTO> Codec<NodeMeterDTO>::read(const Value& value) {
  return readRecord<NodeMeterDTO>(value, NodeMeterDTO{});
}
TANDREL_WRITE_RECORD(NodeMeterDTO)

Decoded<VST3ChannelCountDTO> Codec<VST3ChannelCountDTO>::read(const Value& value) {
  return readRecord<VST3ChannelCountDTO>(value, VST3ChannelCountDTO{});
}
TANDREL_WRITE_RECORD(VST3ChannelCountDTO)

Decoded<LatencyBreakdownDTO> Codec<LatencyBreakdownDTO>::read(const Value& value) {
  return readRecord<LatencyBreakdownDTO>(value, LatencyBreakdownDTO{});
}
TANDREL_WRITE_RECORD(LatencyBreakdownDTO)

Decoded<DeviceTelemetryDTO> Codec<DeviceTelemetryDTO>::read(const Value& value) {
  return readRecord<DeviceTelemetryDTO>(value, DeviceTelemetryDTO{});
}
TANDREL_WRITE_RECORD(DeviceTelemetryDTO)

#undef TANDREL_WRITE_RECORD

}  // namespace tandrel::json

namespace tandrel {

Result<std::vector<VirtualDeviceModel>> decodeDevices(std::string_view text) {
  return json::decodeText<std::vector<VirtualDeviceModel>>(text);
}
Result<std::string> encodeDevices(const std::vector<VirtualDeviceModel>& devices) {
  return json::encodeText(devices);
}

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
Result<std::string> encodeTelemetry(const std::vector<DeviceTelemetryDTO>& telemetry) {
  return json::encodeText(telemetry);
}

}  // namespace tandrel
