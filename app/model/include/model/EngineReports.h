// The engine's reports of audio devices, running applications and installed
// effect plug-ins (also the element of vst3_cache.json). Plain values: no
// constructor checks or changes a value.
#pragma once

#include <cstdint>
#include <string>

#include "model/RecordHash.h"

namespace tandrel {

// One audio device of the system.
struct AudioDeviceDTO {
  std::uint32_t deviceID;
  std::string uid;
  std::string name;
  std::string manufacturer;
  std::int64_t inputChannels;
  std::int64_t outputChannels;
  double sampleRate;
  std::int64_t bufferFrameSize;
  std::int64_t inputLatencyFrames;
  std::int64_t outputLatencyFrames;
  bool isVirtualDriver;

  // Identity in lists: the UID.
  const std::string& id() const { return uid; }

  bool operator==(const AudioDeviceDTO&) const = default;
};

// One running application that can be captured.
struct RunningAppDTO {
  std::int32_t pid;
  std::string bundleID;
  std::string name;
  bool isAudioRunning;

  // Identity in lists: bundleID + "-" + pid.
  std::string id() const;

  bool operator==(const RunningAppDTO&) const = default;
};

// One installed effect plug-in, VST 3 ("vst3") or Audio Unit ("au").
struct VST3PluginDTO {
  std::string uid;
  std::string name;
  std::string vendor;
  std::string category;
  std::string version;
  std::string bundlePath;
  std::string pluginFormat = "vst3";

  // Identity in lists: pluginFormat + "::" + bundlePath + "::" + uid.
  std::string id() const;
  // True exactly when pluginFormat is "au" (case-sensitive).
  bool isAU() const;
  // "AU" for an Audio Unit, "VST3" for any other format text.
  std::string formatDisplayName() const;

  bool operator==(const VST3PluginDTO&) const = default;
};

}  // namespace tandrel

TANDREL_DECLARE_RECORD_HASH(tandrel::AudioDeviceDTO);
TANDREL_DECLARE_RECORD_HASH(tandrel::RunningAppDTO);
TANDREL_DECLARE_RECORD_HASH(tandrel::VST3PluginDTO);
