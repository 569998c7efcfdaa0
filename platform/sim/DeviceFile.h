// Descriptions of simulated hardware devices: the JSON device file and the
// default set used when there is none.
#pragma once

#include <string>
#include <vector>

#include "hal/HalClient.h"
#include "hal/HalSignal.h"

namespace hal {

struct SimStreamSpec {
  uint32_t channels = 0;
  uint32_t latency = 0;
  uint32_t terminal = 0;
};

struct SimDeviceSpec {
  std::string uid;
  std::string name;
  std::string manufacturer = "Tandrel Simulated Audio";
  std::string modelUID;
  bool hidden = false;
  uint32_t transport = kHalTransportBuiltIn;
  std::vector<SimStreamSpec> inputs, outputs;
  uint32_t inputLatency = 0, outputLatency = 0;
  uint32_t inputSafetyOffset = 0, outputSafetyOffset = 0;
  double sampleRate = 48000;
  std::vector<double> sampleRates;
  bool sampleRateSettable = true;
  uint32_t bufferFrameSize = 512;
  uint32_t bufferFrameSizeMin = 32, bufferFrameSizeMax = 4096;
  bool bufferFrameSizeSettable = true;
  double clockErrorPpm = 0;
  bool canBeDefault = true, canBeDefaultSystem = true;
  std::vector<HalSignal> inputSignals;  // one per input channel

  uint32_t inputChannels() const;
  uint32_t outputChannels() const;
};

struct DeviceFileContents {
  std::vector<SimDeviceSpec> devices;
  std::string defaultInput, defaultOutput;  // UIDs, may be empty
};

// Parses the text of a device file; relative WAV paths are resolved against
// `baseFolder`. On failure returns false with a message naming the key.
bool parseDeviceFile(const std::string& text, const std::string& baseFolder, DeviceFileContents* out,
                     std::string* error);
bool loadDeviceFile(const std::string& path, DeviceFileContents* out, std::string* error);
// A mono microphone, a stereo output and a 2-in/2-out USB interface.
DeviceFileContents defaultDevices();

}  // namespace hal
