// User presets, the built-in meeting-application presets and the root record
// of config.json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/RecordHash.h"
#include "model/Uuid.h"

namespace tandrel {

// The two built-in presets, each for one meeting application.
class PresetGuideKind {
 public:
  enum Value : std::uint8_t { teams, zoom };

  constexpr PresetGuideKind(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "teams" or "zoom" exactly; every other text gives none.
  static std::optional<PresetGuideKind> fromRawValue(std::string_view rawValue);
  static constexpr std::array<PresetGuideKind, 2> allCases() { return {teams, zoom}; }

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // Name of the meeting application: "Microsoft Teams", "Zoom".
  std::string_view displayTitle() const;
  // Name of the device the preset creates: "Teams Mic & Audio", ...
  std::string_view defaultDeviceName() const;

 private:
  Value value_;
};

// A user preset: a whole virtual device kept as a template.
struct CustomPatchPreset {
  std::string id = newUUIDText();
  std::string name;
  VirtualDeviceModel deviceTemplate;

  bool operator==(const CustomPatchPreset&) const = default;
};

// The root record of config.json: engine settings, the routing document and
// the selection. It has no equality.
struct AppSettingsModel {
  std::int64_t bufferSize = 64;
  double sampleRate = 48000.0;
  std::vector<VirtualDeviceModel> devices = {};
  std::optional<std::string> selectedDeviceId = std::nullopt;
  bool keepInMenuBarWhenClosed = true;
};

}  // namespace tandrel

TANDREL_DECLARE_RECORD_HASH(tandrel::CustomPatchPreset);
