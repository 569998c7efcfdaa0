/*
 * Holds the rules that the model records apply to their own data, and the texts derived from them.
 * Constructors take a plain set of fields, move it into the record and then clamp levels or fix
 * list sizes, so a record starts out within range whether it comes from code or from JSON.
 * Raw-value conversions return an empty optional for unknown input and leave the reaction to the
 * caller. The remaining functions build display strings, identifiers and the default device.
 */
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>

#include "model/DeviceRecords.h"
#include "model/EngineReports.h"
#include "model/NodeRecords.h"
#include "model/Presets.h"

namespace tandrel {

namespace {

// Clamps to lower...upper; not-a-number goes to the lower bound.
float clamped(float value, float lower, float upper) {
  // Written as a negation because every comparison with NaN is false; `value < lower` would let
  // NaN through.
  if (!(value > lower)) return lower;
  return value > upper ? upper : value;
}

}  // namespace

// ---- Plug-in nodes and mixers ----------------------------------------------

bool VST3NodeModel::isAU() const { return pluginFormat == "au"; }

MixerChannelModel::MixerChannelModel(Fields fields) : Fields(std::move(fields)) {
  fader = clamped(fader, 0.0f, 1.0f);
  pan = clamped(pan, -1.0f, 1.0f);
}

float MixerChannelModel::linearGain(float fader) {
  if (!(fader >= 0.0f)) return 0.0f;  // below 0, or not a number
  const float position = fader >= 1.0f ? 1.0f : fader;
  if (position <= 0.001f) return 0.0f;
  // The curve has two parts that meet at gain 1.0 for position 0.8. Below, it is a square: 0.4
  // gives 0.5 * 0.5 = 0.25. Above, it is a straight line up to 2.0: 0.9 gives 1.5.
  if (position <= 0.8f) {
    const float ratio = position / 0.8f;
    return ratio * ratio;
  }
  return (position - 0.8f) / 0.2f + 1.0f;
}

std::string MixerChannelModel::formattedDB(float fader) {
  static constexpr std::string_view kMinusInfinity = "-\xE2\x88\x9E";  // "-∞"
  if (!(fader > 0.001f)) return std::string(kMinusInfinity);
  const float gain = linearGain(fader);
  // A gain of 0.0001 is -80 dB and belongs to a fader of about 0.008. Positions up to there show
  // minus infinity although linearGain is not yet zero above 0.001.
  if (gain <= 0.0001f) return std::string(kMinusInfinity);
  const float db = 20.0f * std::log10(gain);
  // Values that would round to zero lose their sign here, so neither "+0.0" nor "-0.0" appears.
  if (std::fabs(db) < 0.05f) return "0.0";
  // "%+.1f", written without the C locale machinery so that the decimal
  // separator is always '.'.
  char text[64];
  text[0] = '+';
  // The number goes in after the '+'. A negative one brings its own '-', and the text then starts
  // one character later: fader 0.9 gives "+3.5", fader 0.4 gives "-12.0".
  const auto [end, error] = std::to_chars(text + 1, text + sizeof text, static_cast<double>(db),
                                          std::chars_format::fixed, 1);
  if (error != std::errc()) return std::string(kMinusInfinity);
  const char* begin = text[1] == '-' ? text + 1 : text;
  return std::string(begin, static_cast<const char*>(end));
}

MixerNodeModel::MixerNodeModel(Fields fields) : Fields(std::move(fields)) {
  // Both lists get a fixed length whatever was passed in: surplus entries are dropped, missing
  // ones become default strips or unlinked pairs.
  channels.resize(inputChannels, MixerChannelModel());
  stereoLinkedPairs.resize(linkFlagCount, false);
  masterFader = clamped(masterFader, 0.0f, 1.0f);
}

// ---- Devices and their graph records ---------------------------------------

std::optional<SourceKind> sourceKindFromRawValue(std::int64_t rawValue) {
  // The cast does no checking, so this range must match the enumerators; a new kind needs the
  // upper bound raised or it will be refused on reading.
  if (rawValue < 0 || rawValue > 2) return std::nullopt;
  return static_cast<SourceKind>(rawValue);
}

std::optional<WireKind> wireKindFromRawValue(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 11) return std::nullopt;
  return static_cast<WireKind>(rawValue);
}

SourceModel::SourceModel(Fields fields) : Fields(std::move(fields)) { volume = clamped(volume, 0.0f, 1.0f); }

MonitorModel::MonitorModel(Fields fields) : Fields(std::move(fields)) { volume = clamped(volume, 0.0f, 1.0f); }

VirtualDeviceModel::VirtualDeviceModel(Fields fields) : Fields(std::move(fields)) {
  masterVolume = clamped(masterVolume, 0.0f, 1.0f);
}

// Each group shows the name of its source if there is one, or a count if there are more. Two
// hardware sources, one application "Music" and a pass-through give "2 Devices, Music, Pass-Thru".
// Disabled sources count as well.
std::string VirtualDeviceModel::subtitleText() const {
  if (sources.empty()) return "No Sources";
  const SourceModel* firstHardware = nullptr;
  const SourceModel* firstApplication = nullptr;
  std::size_t hardwareCount = 0;
  std::size_t applicationCount = 0;
  bool hasPassThru = false;
  for (const SourceModel& source : sources) {
    switch (source.kind) {
      case SourceKind::hardware:
        if (hardwareCount++ == 0) firstHardware = &source;
        break;
      case SourceKind::application:
        if (applicationCount++ == 0) firstApplication = &source;
        break;
      case SourceKind::passThru:
        hasPassThru = true;
        break;
    }
  }
  std::string text;
  const auto append = [&text](const std::string& part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  const auto appendGroup = [&append](std::size_t count, const SourceModel* first, const char* plural) {
    // With a count of zero nothing is appended, so the null `first` of an empty group is not
    // dereferenced.
    if (count == 1) append(first->displayName);
    if (count > 1) append(std::to_string(count) + plural);
  };
  appendGroup(hardwareCount, firstHardware, " Devices");
  appendGroup(applicationCount, firstApplication, " Apps");
  if (hasPassThru) append("Pass-Thru");
  return text;
}

VirtualDeviceModel defaultVirtualDevice() {
  // Built before the wires because they need its id; the copy placed in the device keeps that id.
  // Channels 0 and 1 go straight through to the same output channels.
  const SourceModel source({.kind = SourceKind::passThru, .displayName = "Pass-Thru"});
  const auto wire = [&source](std::int64_t channel) {
    return WireModel{.kind = WireKind::sourceToVirtualOut,
                     .srcNodeId = source.id,
                     .srcChannel = channel,
                     .dstNodeId = "",
                     .dstChannel = channel};
  };
  return VirtualDeviceModel({.id = "default-1",
                             .name = "Tandrel Bus 1",
                             .sources = {source},
                             .wires = {wire(0), wire(1)}});
}

// ---- Presets ----------------------------------------------------------------

std::optional<PresetGuideKind> PresetGuideKind::fromRawValue(std::string_view rawValue) {
  for (PresetGuideKind kind : allCases()) {
    // The match is exact and case-sensitive: "teams" is found, "Teams" is not.
    if (kind.rawValue() == rawValue) return kind;
  }
  return std::nullopt;
}

// Everything that is not teams counts as zoom, here and in the two functions below. A further kind
// needs a branch in each, and fromRawValue could not find it without its own raw value.
std::string_view PresetGuideKind::rawValue() const { return value_ == teams ? "teams" : "zoom"; }

std::string_view PresetGuideKind::displayTitle() const { return value_ == teams ? "Microsoft Teams" : "Zoom"; }

std::string_view PresetGuideKind::defaultDeviceName() const {
  return value_ == teams ? "Teams Mic & Audio" : "Zoom Mic & Audio";
}

// ---- Engine reports ---------------------------------------------------------

std::string RunningAppDTO::id() const { return bundleID + "-" + std::to_string(pid); }

// The format and path keep apart plug-ins that share a uid, such as the same one installed in two
// bundles.
std::string VST3PluginDTO::id() const { return pluginFormat + "::" + bundlePath + "::" + uid; }

bool VST3PluginDTO::isAU() const { return pluginFormat == "au"; }

// Any format other than "au", even an empty one, is shown as VST3.
std::string VST3PluginDTO::formatDisplayName() const { return isAU() ? "AU" : "VST3"; }

}  // namespace tandrel
