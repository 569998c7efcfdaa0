// Processing nodes of a virtual device's graph: effect plug-in nodes of either
// format and 8-strip mixers, with the fader law shared by the mixer views and
// the engine's mixer.
//
// Building a record: `Record({.field = value, ...})`. Fields declared without
// a default value have none and must be given (the compiler warns when one is
// left out). Clamps and the mixer's normalisation apply when a record is
// built or read, never when a field of an existing record is assigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/RecordHash.h"
#include "model/Uuid.h"

namespace tandrel {

// One effect plug-in node, VST 3 ("vst3") or Audio Unit ("au").
struct VST3NodeModel {
  std::string id = newUUIDText();
  std::string bundlePath;
  std::string classUID;
  std::string name;
  std::string pluginFormat = "vst3";
  std::int64_t inputChannels = 2;
  std::int64_t outputChannels = 2;
  bool enabled = true;
  bool bypassed = false;
  std::string stateBase64 = {};
  std::optional<double> canvasX = std::nullopt;
  std::optional<double> canvasY = std::nullopt;

  // True exactly when pluginFormat is "au" (case-sensitive).
  bool isAU() const;

  bool operator==(const VST3NodeModel&) const = default;
};

struct MixerChannelFields {
  float fader = 0.8f;  // fader position 0...1; 0.8 is unity gain
  float pan = 0.0f;    // -1 full left ... 1 full right
  bool muted = false;

  bool operator==(const MixerChannelFields&) const = default;
};

// One input strip of a mixer.
struct MixerChannelModel : MixerChannelFields {
  using Fields = MixerChannelFields;

  // Clamps fader to 0...1 and pan to -1...1 (not-a-number to the lower end).
  explicit MixerChannelModel(Fields fields = {});

  // Fader law, in 32-bit float arithmetic: silence at 0.001 or less,
  // (fader / 0.8)^2 up to 0.8 (unity), then linear up to 2.0 at 1.0.
  static float linearGain(float fader);
  // Decibel text of a fader position: "-∞", "0.0" or "%+.1f" of the gain
  // in dB, always with '.' as the decimal separator whatever the locale.
  static std::string formattedDB(float fader);

  bool operator==(const MixerChannelModel&) const = default;
};

struct MixerNodeFields {
  std::string id = newUUIDText();
  std::string name = "Mixer";
  bool enabled = true;
  bool bypassed = false;
  float masterFader = 0.8f;
  std::vector<MixerChannelModel> channels = {};
  std::vector<bool> stereoLinkedPairs = {};
  std::optional<double> canvasX = std::nullopt;
  std::optional<double> canvasY = std::nullopt;

  bool operator==(const MixerNodeFields&) const = default;
};

// A mixer of exactly 8 input strips, 4 stereo-link flags (flag k links strips
// 2k and 2k+1) and a master fader.
struct MixerNodeModel : MixerNodeFields {
  using Fields = MixerNodeFields;

  static constexpr std::int64_t inputChannels = 8;   // one input per strip
  static constexpr std::int64_t outputChannels = 2;  // 0 left, 1 right
  static constexpr std::size_t linkFlagCount = 4;

  // Keeps the first 8 strips and pads with default strips, keeps the first 4
  // link flags and pads with false, clamps masterFader to 0...1.
  explicit MixerNodeModel(Fields fields = {});

  bool operator==(const MixerNodeModel&) const = default;
};

}  // namespace tandrel

TANDREL_DECLARE_RECORD_HASH(tandrel::VST3NodeModel);
TANDREL_DECLARE_RECORD_HASH(tandrel::MixerChannelModel);
TANDREL_DECLARE_RECORD_HASH(tandrel::MixerNodeModel);
