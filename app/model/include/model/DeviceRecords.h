// The virtual device record and the records of its graph: sources, physical
// outputs (monitors) and wires. One JSON form of a device serves the engine
// configuration, config.json and the template of a user preset.
//
// Building a record: `Record({.field = value, ...})`. Fields declared without
// a default value have none and must be given (the compiler warns when one is
// left out). Clamps apply when a record is built or read, never when a field
// of an existing record is assigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/NodeRecords.h"
#include "model/RecordHash.h"
#include "model/Uuid.h"

namespace tandrel {

enum class SourceKind : std::int64_t {
  hardware = 0,     // an input of an audio device
  application = 1,  // one running application, captured
  passThru = 2,     // what other applications play into the virtual device
};

// The kind for a valid raw value, else none.
std::optional<SourceKind> sourceKindFromRawValue(std::int64_t rawValue);
constexpr std::int64_t rawValue(SourceKind kind) { return static_cast<std::int64_t>(kind); }

struct SourceFields {
  std::string id = newUUIDText();
  SourceKind kind;
  std::string deviceUID = {};  // hardware sources
  std::string bundleID = {};   // application sources
  std::int32_t pidHint = 0;    // application sources
  std::string displayName;
  std::int64_t channels = 2;
  bool enabled = true;
  bool muteWhenCapturing = false;
  float volume = 1.0f;
  bool isOptionsExpanded = true;
  std::optional<double> canvasX = std::nullopt;
  std::optional<double> canvasY = std::nullopt;

  bool operator==(const SourceFields&) const = default;
};

// One source of a virtual device.
struct SourceModel : SourceFields {
  using Fields = SourceFields;

  // Clamps volume to 0...1 (not-a-number to 0).
  explicit SourceModel(Fields fields);

  bool operator==(const SourceModel&) const = default;
};

struct MonitorFields {
  std::string id = newUUIDText();
  std::string deviceUID;
  std::string displayName;
  std::int64_t channels = 2;
  bool enabled = true;
  float volume = 1.0f;
  bool isOptionsExpanded = true;
  std::optional<double> canvasX = std::nullopt;
  std::optional<double> canvasY = std::nullopt;

  bool operator==(const MonitorFields&) const = default;
};

// A physical output device that a virtual device plays to.
struct MonitorModel : MonitorFields {
  using Fields = MonitorFields;

  // Clamps volume to 0...1 (not-a-number to 0).
  explicit MonitorModel(Fields fields);

  bool operator==(const MonitorModel&) const = default;
};

// Which kinds of jack a wire joins; "VST3" stands for a plug-in node of
// either format.
enum class WireKind : std::int64_t {
  sourceToVirtualOut = 0,
  sourceToPhysicalOut = 1,
  sourceToVST3 = 2,
  vst3ToVST3 = 3,
  vst3ToVirtualOut = 4,
  vst3ToPhysicalOut = 5,
  sourceToMixer = 6,
  vst3ToMixer = 7,
  mixerToVST3 = 8,
  mixerToMixer = 9,
  mixerToVirtualOut = 10,
  mixerToPhysicalOut = 11,
};

// The kind for a raw value 0...11, else none.
std::optional<WireKind> wireKindFromRawValue(std::int64_t rawValue);
constexpr std::int64_t rawValue(WireKind kind) { return static_cast<std::int64_t>(kind); }

// One channel-to-channel connection. dstNodeId is "" when the wire ends at
// the device's virtual output.
struct WireModel {
  std::string id = newUUIDText();
  WireKind kind;
  std::string srcNodeId;
  std::int64_t srcChannel;
  std::string dstNodeId;
  std::int64_t dstChannel;

  bool operator==(const WireModel&) const = default;
};

struct VirtualDeviceFields {
  std::string id = newUUIDText();
  std::string name;
  bool enabled = true;
  bool virtualOutputEnabled = true;
  float masterVolume = 1.0f;
  std::int64_t outputChannels = 2;
  std::vector<SourceModel> sources = {};
  std::vector<VST3NodeModel> vst3Nodes = {};
  std::vector<MixerNodeModel> mixerNodes = {};
  std::vector<MonitorModel> monitors = {};
  std::vector<WireModel> wires = {};
  // Raw value of the PresetGuideKind that set the device up; any text is kept.
  std::optional<std::string> presetGuideKind = std::nullopt;
  bool isAdvancedMode = false;
  std::optional<double> virtualOutputCanvasX = std::nullopt;
  std::optional<double> virtualOutputCanvasY = std::nullopt;

  bool operator==(const VirtualDeviceFields&) const = default;
};

// One virtual device with its whole signal graph.
struct VirtualDeviceModel : VirtualDeviceFields {
  using Fields = VirtualDeviceFields;

  // Clamps masterVolume to 0...1 (not-a-number to 0).
  explicit VirtualDeviceModel(Fields fields);

  // One-line summary of the sources for the device list, such as
  // "2 Devices, Zoom, Pass-Thru", or "No Sources".
  std::string subtitleText() const;

  bool operator==(const VirtualDeviceModel&) const = default;
};

// The device used when there is no routing document: id "default-1", named
// "Tandrel Bus 1", one pass-through source wired to virtual-output channels
// 0 and 1.
VirtualDeviceModel defaultVirtualDevice();

}  // namespace tandrel

TANDREL_DECLARE_RECORD_HASH(tandrel::SourceModel);
TANDREL_DECLARE_RECORD_HASH(tandrel::MonitorModel);
TANDREL_DECLARE_RECORD_HASH(tandrel::WireModel);
TANDREL_DECLARE_RECORD_HASH(tandrel::VirtualDeviceModel);
