// JSON documents of the model, text in and text out. Every decode fails as a
// whole when any part of the document fails (the error text names the place);
// every encode fails when a record holds a not-a-number or infinite value or
// text that is not valid UTF-8. Nothing is thrown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/EngineReports.h"
#include "model/JsonCoding.h"
#include "model/NodeRecords.h"
#include "model/Presets.h"
#include "model/Result.h"
#include "model/Telemetry.h"

namespace tandrel {

// Engine configuration: a JSON array of devices.
Result<std::vector<VirtualDeviceModel>> decodeDevices(std::string_view text);
Result<std::string> encodeDevices(const std::vector<VirtualDeviceModel>& devices);

// config.json: one AppSettingsModel object.
Result<AppSettingsModel> decodeAppSettings(std::string_view text);
Result<std::string> encodeAppSettings(const AppSettingsModel& settings);

// presets.json: a JSON array of user presets.
Result<std::vector<CustomPatchPreset>> decodePresets(std::string_view text);
Result<std::string> encodePresets(const std::vector<CustomPatchPreset>& presets);

// Engine reports: audio devices, running applications, plug-ins (also
// vst3_cache.json) and telemetry, each a JSON array.
Result<std::vector<AudioDeviceDTO>> decodeAudioDevices(std::string_view text);
Result<std::string> encodeAudioDevices(const std::vector<AudioDeviceDTO>& devices);
Result<std::vector<RunningAppDTO>> decodeRunningApps(std::string_view text);
Result<std::string> encodeRunningApps(const std::vector<RunningAppDTO>& apps);
Result<std::vector<VST3PluginDTO>> decodePlugins(std::string_view text);
Result<std::string> encodePlugins(const std::vector<VST3PluginDTO>& plugins);
Result<std::vector<DeviceTelemetryDTO>> decodeTelemetry(std::string_view text);
Result<std::string> encodeTelemetry(const std::vector<DeviceTelemetryDTO>& telemetry);

}  // namespace tandrel

// One record as a JSON value, for callers that embed records in their own
// documents.
namespace tandrel::json {

TANDREL_JSON_CODEC(SourceKind);
TANDREL_JSON_CODEC(WireKind);
TANDREL_JSON_CODEC(SourceModel);
TANDREL_JSON_CODEC(MonitorModel);
TANDREL_JSON_CODEC(WireModel);
TANDREL_JSON_CODEC(VST3NodeModel);
TANDREL_JSON_CODEC(MixerChannelModel);
TANDREL_JSON_CODEC(MixerNodeModel);
TANDREL_JSON_CODEC(VirtualDeviceModel);
TANDREL_JSON_CODEC(CustomPatchPreset);
TANDREL_JSON_CODEC(AppSettingsModel);
TANDREL_JSON_CODEC(AudioDeviceDTO);
TANDREL_JSON_CODEC(RunningAppDTO);
TANDREL_JSON_CODEC(VST3PluginDTO);
TANDREL_JSON_CODEC(NodeMeterDTO);
TANDREL_JSON_CODEC(VST3ChannelCountDTO);
TANDREL_JSON_CODEC(LatencyBreakdownDTO);
TANDREL_JSON_CODEC(DeviceTelemetryDTO);

}  // namespace tandrel::json
