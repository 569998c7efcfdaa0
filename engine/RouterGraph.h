// The root object of the real-time engine: engine-wide block size and rate,
// one running runtime per virtual device, the driver's device list, live
// setters, plug-in access, telemetry and the loopback ping.
//
// Every operation runs on the caller's thread (the engine API object calls
// them on one thread at a time). The graph's mutex serialises the apply,
// stopAll, the live setters, the plug-in access and the telemetry read; the
// IO threads never take it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PluginHost.h"

namespace qev {

// ---- Device specs: the engine configuration as the engine API parses it ----

struct SourceSpec {
    std::string id;
    int32_t kind = 0;  // 0 hardware input, 1 application capture, 2 pass-through
    std::string deviceUID;
    std::string bundleID;
    int32_t pidHint = 0;
    std::string displayName;
    uint32_t channels = 2;
    bool enabled = true;
    bool muteWhenCapturing = false;
    float volume = 1.0f;
};

struct VST3NodeSpec {
    std::string id;
    std::string bundlePath;
    std::string classUID;
    std::string name;
    std::string pluginFormat = "vst3";  // "au" for an Audio Unit, anything else VST 3
    uint32_t inputChannels = 2;
    uint32_t outputChannels = 2;
    bool enabled = true;
    bool bypassed = false;
    std::string stateBase64;
};

struct MixerChannelSpec {
    float fader = 0.8f;
    float pan = 0.0f;
    bool muted = false;
};

struct MixerNodeSpec {
    std::string id;
    std::string name;
    bool enabled = true;
    bool bypassed = false;
    float masterFader = 0.8f;
    std::vector<MixerChannelSpec> channels;
};

struct MonitorSpec {
    std::string id;
    std::string deviceUID;
    std::string displayName;
    uint32_t channels = 2;
    bool enabled = true;
    float volume = 1.0f;
};

// Wire kinds, the raw values of the document's wire kinds.
enum WireKindValue : int32_t {
    kWireSourceToVirtualOut = 0,
    kWireSourceToPhysicalOut = 1,
    kWireSourceToVST3 = 2,
    kWireVST3ToVST3 = 3,
    kWireVST3ToVirtualOut = 4,
    kWireVST3ToPhysicalOut = 5,
    kWireSourceToMixer = 6,
    kWireVST3ToMixer = 7,
    kWireMixerToVST3 = 8,
    kWireMixerToMixer = 9,
    kWireMixerToVirtualOut = 10,
    kWireMixerToPhysicalOut = 11,
};

struct WireSpec {
    std::string id;
    int32_t kind = 0;
    std::string srcNodeId;
    uint32_t srcChannel = 0;
    std::string dstNodeId;
    uint32_t dstChannel = 0;
};

struct VirtualDeviceSpec {
    std::string id;
    std::string name;
    bool enabled = true;
    bool virtualOutputEnabled = true;
    float masterVolume = 1.0f;
    uint32_t outputChannels = 2;
    std::vector<SourceSpec> sources;
    std::vector<VST3NodeSpec> vst3Nodes;
    std::vector<MixerNodeSpec> mixerNodes;
    std::vector<MonitorSpec> monitors;
    std::vector<WireSpec> wires;
};

// ---- Telemetry ----

struct NodeMeterSnapshot {
    std::string nodeId;
    std::vector<float> channelPeaks;
    bool isMissing = false;
    bool isActive = false;
};

struct VST3ChannelCountSnapshot {
    std::string nodeId;
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
};

struct DeviceTelemetrySnapshot {
    std::string deviceId;
    float masterPeak = 0.0f;
    std::vector<float> outputChannelPeaks;
    std::vector<NodeMeterSnapshot> sourceMeters;
    std::vector<NodeMeterSnapshot> vst3Meters;
    std::vector<NodeMeterSnapshot> mixerMeters;
    std::vector<NodeMeterSnapshot> monitorMeters;
    double sampleRate = 48000.0;
    uint32_t bufferSizeSamples = 0;
    uint32_t inputHardwareSamples = 0;
    uint32_t engineRingSamples = 0;
    uint32_t vst3PdcSamples = 0;
    uint32_t outputHardwareSamples = 0;
    uint32_t virtualDriverSamples = 0;
    uint32_t totalRoundtripSamples = 0;
    double totalRoundtripMs = 0.0;
    uint32_t virtualBusSamples = 0;
    double virtualBusMs = 0.0;
    std::vector<std::pair<std::string, uint32_t>> vst3Latencies;
    std::vector<VST3ChannelCountSnapshot> vst3Channels;
};

// ---- The graph ----

class RouterGraph {
public:
    struct RuntimeImpl;

    static constexpr uint32_t kMaxCh = 32;

    RouterGraph();
    ~RouterGraph();
    RouterGraph(const RouterGraph&) = delete;
    RouterGraph& operator=(const RouterGraph&) = delete;

    // Block size clamped to 32...1024; the rate only when it is 44100, 48000,
    // 88200 or 96000. Reaches the devices at the next apply. Takes no lock.
    void setGlobalAudioSettings(uint32_t frames, double rate);
    uint32_t globalBufferSize() const { return bufferSize; }
    double globalSampleRate() const { return sampleRate; }

    // Writes the driver's device list, stops everything, and rebuilds one
    // runtime per spec; plug-in instances are kept by node id and format.
    void applyConfiguration(const std::vector<VirtualDeviceSpec>& specs);
    // Stops and destroys every runtime and every plug-in instance.
    void stopAll();
    // Follows the running applications: an application source whose capture
    // did not start (its application had no audio yet) starts once the
    // application has audio; a running one takes up every process of its
    // application that has audio and is not in its tap yet, without a gap
    // in what it captures; one whose application quit shows as missing
    // until a process of it has audio again, which it then captures.
    // Called by every discovery pass; takes the mutex.
    void refreshApplicationCaptures();

    void setDeviceMasterVolume(const std::string& deviceId, float volume);
    void setSourceVolume(const std::string& deviceId, const std::string& sourceId, float volume);
    void setMonitorVolume(const std::string& deviceId, const std::string& monitorId, float volume);
    void setMixerChannelParams(const std::string& deviceId, const std::string& mixerId, uint32_t index,
                               float fader, float pan, bool muted);
    void setMixerMasterFader(const std::string& deviceId, const std::string& mixerId, float fader);
    void setMixerBypassed(const std::string& deviceId, const std::string& mixerId, bool bypassed);

    // Plug-in access, for nodes of either format (the first node of that id
    // that has an instance).
    bool openVST3Editor(const std::string& nodeId, const std::string& title);
    std::string captureVST3StateBase64(const std::string& nodeId) const;
    std::vector<uint8_t> captureVST3ThumbnailPNG(const std::string& nodeId) const;

    std::vector<DeviceTelemetrySnapshot> getTelemetrySnapshots() const;
    // Round trip of an impulse from an output device to an input device, in
    // samples at the engine's rate; -1 when a device is unknown, a client
    // does not start, or nothing arrives within 600 ms.
    int32_t measureLoopbackPing(const std::string& outputUID, const std::string& inputUID);

    // Replaces how plug-in hosts are created (the default hosts VST 3).
    // Takes the mutex; affects the next apply.
    void setPluginHostFactory(PluginHostFactory factory);

    // The driver's device list text that an apply writes for `specs`.
    std::string driverDeviceListJSON(const std::vector<VirtualDeviceSpec>& specs) const;

    // The graph's state, for the engine's own tests and tools.
    RuntimeImpl& runtimeImpl() { return *impl; }

private:
    std::unique_ptr<RuntimeImpl> impl;
    uint32_t bufferSize = 64;
    double sampleRate = 48000.0;
};

// JSON string escape of the driver's device list: line feed, backslash and
// double quote only; every other byte passes unchanged.
std::string EscapeJSON(const std::string& text);

}  // namespace qev
