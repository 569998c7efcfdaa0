// The engine's telemetry of one running virtual device: meters, plug-in
// latencies and channel counts, and the latency breakdown. Peaks are linear
// amplitudes; latencies are in sample frames unless the name ends in Ms.
// These records define no equality.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tandrel {

// Meter of one source, plug-in node, mixer or physical output.
struct NodeMeterDTO {
  std::string nodeId;
  std::vector<float> channelPeaks;
  bool isMissing;  // the node's device or plug-in is not available
  bool isActive;   // the node is running
};

// The channel counts a running plug-in instance actually has.
struct VST3ChannelCountDTO {
  std::string nodeId;
  std::int64_t inputChannels;
  std::int64_t outputChannels;
};

struct LatencyBreakdownDTO {
  double sampleRate = 48000.0;
  std::int64_t bufferSizeSamples = 64;
  std::int64_t inputHardwareSamples = 0;
  std::int64_t engineRingSamples = 0;
  std::int64_t vst3PdcSamples = 0;
  std::int64_t outputHardwareSamples = 0;
  std::int64_t virtualDriverSamples = 0;
  std::int64_t totalRoundtripSamples = 0;
  double totalRoundtripMs = 0.0;
  std::int64_t virtualBusSamples = 0;
  double virtualBusMs = 0.0;
};

struct DeviceTelemetryDTO {
  std::string deviceId;
  float masterPeak = 0.0f;
  std::vector<float> outputChannelPeaks = {};
  std::vector<NodeMeterDTO> sourceMeters = {};
  std::vector<NodeMeterDTO> vst3Meters = {};
  std::vector<NodeMeterDTO> mixerMeters = {};
  std::vector<NodeMeterDTO> monitorMeters = {};
  std::map<std::string, std::int64_t> vst3Latencies = {};  // by plug-in node id
  std::vector<VST3ChannelCountDTO> vst3Channels = {};
  LatencyBreakdownDTO latency = {};
};

}  // namespace tandrel
