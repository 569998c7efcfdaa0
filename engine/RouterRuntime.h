// The running form of one virtual device, shared by the graph that builds
// it, the mix cycle that runs it on an IO thread and the telemetry that reads
// its meters. Internal to the engine (its tests and benchmarks use it too).
//
// Values the main thread changes while IO runs (volumes, mixer strips, master
// fader, mixer bypass) and values the IO threads change while the telemetry
// reads them (meters) are relaxed atomics: plain loads and stores on every
// target, with no ordering cost and no data race.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ChannelRingBuffer.h"
#include "RingLatency.h"
#include "RouterGraph.h"

namespace qev {

class CoreAudioDeviceClient;
class ProcessTapCapture;

namespace engine {

constexpr uint32_t kMaxCh = RouterGraph::kMaxCh;
constexpr uint32_t kMaxFrames = 4096;
// Engine time the engine device's server skipped, up to this many frames,
// goes into the monitors' rings as silence (VirtualDeviceRuntime::
// engineCallback); a longer pause is a new start, left to the rings.
constexpr uint32_t kMaxSkippedSilence = 8192;
constexpr uint32_t kMixerStrips = 8;
constexpr float kMeterDecay = 0.82f;
constexpr float kUnityTolerance = 0.0001f;

// Channel count of a spec: 0 gives 1, above 32 gives 32.
inline uint32_t clampedChannels(uint32_t channels) { return channels == 0 ? 1 : (channels > kMaxCh ? kMaxCh : channels); }
// A node's running channel count as a buffer index bound: at most 32, and a
// negative count counts as 32.
inline uint32_t nodeChannels(int32_t channels) { return channels < 0 || channels > int32_t(kMaxCh) ? kMaxCh : uint32_t(channels); }
inline float clampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
inline float clampPan(float v) { return v > -1.0f ? (v < 1.0f ? v : 1.0f) : -1.0f; }

using RelaxedFloat = std::atomic<float>;

// Planar scratch audio: `channels` channels of 4096 frames in one zeroed
// array, with a table of channel pointers. Never resized.
class Scratch {
public:
    explicit Scratch(uint32_t channels);
    float* operator[](uint32_t c) { return pointers_[c]; }
    const float* operator[](uint32_t c) const { return pointers_[c]; }
    float* const* pointers() { return pointers_.data(); }
    const float* const* constPointers() const { return pointers_.data(); }
    uint32_t channels() const { return channels_; }

private:
    uint32_t channels_;
    std::vector<float> data_;
    std::array<float*, kMaxCh> pointers_{};
};

// Meters read by the telemetry while an IO thread writes them.
template <size_t N>
struct Meters {
    std::array<RelaxedFloat, N> values{};
    float get(size_t i) const { return values[i].load(std::memory_order_relaxed); }
    void set(size_t i, float v) { values[i].store(v, std::memory_order_relaxed); }
};

// What a ring-fed source and a monitor share: a ring between two clocks with
// the device client at one end, a volume, state flags and meters.
struct RingEndpoint {
    RingEndpoint(uint32_t channels, float initialVolume);
    ~RingEndpoint();

    // Offset the reader keeps: the graph's block captured at the apply, or
    // the ring's own offset where that is larger (the base), and the margin
    // stalls of either side have called for.
    uint32_t baseOffset(uint32_t latencyOffset) const {
        return std::max(latencyOffset, ringOffset.load(std::memory_order_relaxed));
    }
    uint32_t readOffset(uint32_t latencyOffset) const { return baseOffset(latencyOffset) + stallMargin.frames(); }
    // The writer's device hands over `frames` frames of `channels` channels,
    // in the write that starts at `nanoseconds` (a monotonic clock) of a
    // device at `rate`: the ring takes them, and writerBlock the block they
    // came in. The writing thread's.
    void writeDeviceBlock(const float* const* in, uint32_t channels, uint32_t frames, uint64_t nanoseconds,
                          double rate) {
        writerBlock.store(writerBursts.write(frames, nanoseconds, rate), std::memory_order_release);
        ring.writePlanar(in, frames, channels);
    }
    // The writer's device skipped `frames` of its timeline (its thread came
    // too late): the ring gets that time as silence, and the reader learns
    // where it ends (RingBurstFollower::skippedSilence). The writing thread's.
    void writeSkippedSilence(uint32_t frames, uint32_t channels);
    // One block from the ring into `dst` once the read gate has opened;
    // until then the non-null channels of `dst` get silence.
    void readBlock(float* const* dst, uint32_t channels, uint32_t frames, uint32_t latencyOffset);
    // The reader's device skipped `skipped` frames of its timeline (its
    // thread came too late): what the ring holds for that time beyond the
    // fill the reads of `frames` keep is dropped, as the reads skipped
    // would have taken it.
    void dropSkipped(uint32_t skipped, uint32_t frames, uint32_t latencyOffset);

    ChannelRingBuffer ring;
    std::unique_ptr<CoreAudioDeviceClient> client;
    RelaxedFloat volume;
    std::atomic<bool> isMissing{false};
    std::atomic<bool> isActive{false};
    std::atomic<uint32_t> latencyFrames{0};
    // Buffering the reader keeps beyond one block: ringLatencyOffset() of the
    // reader's block and the writer's block (for a source the mix cycle reads
    // what the device writes, for a monitor the device reads what the mix
    // cycle writes).
    std::atomic<uint32_t> ringOffset{0};
    // The block the writer hands over at once (WriterBurstBlock: its own
    // buffer, or the burst of its cycles run back to back ahead of time),
    // where the writer's device may change its buffer size while it runs (a
    // PipeWire device follows the graph's quantum); 0 where the writer keeps
    // the block it started with. The reader then keeps ringOffset for that
    // block, so a device that starts handing over a whole larger quantum at
    // once, before or after its IO restarted at that size, finds the ring
    // sized for it rather than resynchronising and running dry until the
    // next one.
    std::atomic<uint32_t> writerBlock{0};
    WriterBurstBlock writerBursts;  // the writing thread's
    RingReadGate readGate;  // the reading thread's
    // Set when the writer starts afresh (a captured program that came
    // back): the reader waits for the target fill again rather than read on
    // from an almost empty ring, which the controller would take seconds to
    // fill by slowing the reads, the pitch low.
    std::atomic<bool> writerRestarted{false};
    // The last skip's silence (writeSkippedSilence): its end's write
    // position above kSilenceBits, its frames below; and the reading
    // thread's copy of the last one it passed on.
    static constexpr uint32_t kSilenceBits = 16;
    std::atomic<uint64_t> skippedSilence{0};
    uint64_t skippedSilenceSeen = 0;
    RingStallMargin stallMargin;
    Meters<kMaxCh> peaks;
    Scratch buffer{kMaxCh};
};

struct SourceRuntime : RingEndpoint {
    explicit SourceRuntime(const SourceSpec& s);
    ~SourceRuntime();

    SourceSpec spec;
    std::unique_ptr<ProcessTapCapture> capture;
};

struct VST3NodeRuntime {
    explicit VST3NodeRuntime(const VST3NodeSpec& s);
    ~VST3NodeRuntime();

    VST3NodeSpec spec;
    std::unique_ptr<IPluginHost> host;
    int32_t inputChannels = 2;
    int32_t outputChannels = 2;
    std::atomic<bool> isMissing{false};
    std::atomic<bool> isActive{false};
    Meters<kMaxCh> peaks;
    bool processed = false;
    Scratch inputBuffer{kMaxCh};
    Scratch outputBuffer{kMaxCh};
};

struct MixerStrip {
    RelaxedFloat fader{0.8f};
    RelaxedFloat pan{0.0f};
    std::atomic<bool> muted{false};
};

// A strip's two channel gains for the fader and pan they were computed from;
// kept by the mix cycle's thread so the trigonometry runs only on a change.
struct StripGains {
    float fader = -1.0f;
    float pan = 0.0f;
    float left = 0.0f;
    float right = 0.0f;
};

struct MixerNodeRuntime {
    explicit MixerNodeRuntime(const MixerNodeSpec& s);

    MixerNodeSpec spec;
    std::array<MixerStrip, kMixerStrips> strips;
    std::array<StripGains, kMixerStrips> gains;
    RelaxedFloat masterFader{0.8f};
    std::atomic<bool> bypassed{false};
    Meters<2> peaks;
    bool processed = false;
    Scratch inputBuffer{kMixerStrips};
    Scratch outputBuffer{2};
};

struct MonitorRuntime : RingEndpoint {
    explicit MonitorRuntime(const MonitorSpec& s);

    MonitorSpec spec;
};

// A wire with its ends looked up once when the runtime is built: the first
// node of the list its kind names whose id matches, or -1. The node lists of
// a runtime never change, so this gives the same answer as searching by id in
// every block.
struct ResolvedWire {
    int32_t kind = 0;
    int32_t src = -1;  // index into sources, vst3Nodes or mixers, by kind
    int32_t dst = -1;  // index into vst3Nodes or mixers for node inputs
    uint32_t srcChannel = 0;
    uint32_t dstChannel = 0;
};

// One plug-in node or mixer of a device.
struct NodeRef {
    bool isMixer = false;
    uint32_t index = 0;
};

struct VirtualDeviceRuntime {
    // `bufferFrames`: the graph's block size at the apply, which is also the
    // least latency offset of the device's rings.
    explicit VirtualDeviceRuntime(const VirtualDeviceSpec& s, uint32_t bufferFrames);
    ~VirtualDeviceRuntime();

    // One block of the device (see MixCycle.cpp). `latencyOffset` is the
    // graph's block size captured at the apply; a ring's own offset is used
    // where it is larger.
    void processMixCycle(const float* const* input, uint32_t inputCount, float* const* output,
                         uint32_t outputCount, uint32_t frames, uint32_t latencyOffset);
    // The IO work of the engine device's client and of a monitor's client.
    // `skippedFrames`: the engine device's timeline that passed without
    // cycles before this one (CoreAudioDeviceClient::skippedFrames).
    void engineCallback(const float* const* input, uint32_t inputCount, float* const* output,
                        uint32_t outputCount, uint32_t frames, uint32_t latencyOffset,
                        uint32_t skippedFrames = 0);
    void monitorCallback(MonitorRuntime& monitor, float* const* output, uint32_t outputCount,
                         uint32_t frames, uint32_t latencyOffset);

    VirtualDeviceSpec spec;
    uint32_t latencyOffset = 64;
    std::unique_ptr<CoreAudioDeviceClient> engineClient;
    // The pair's app-facing device (0 when it was not found at the apply),
    // whose input latency, as the server reports it while the telemetry
    // reads, the pair adds on top of its two blocks.
    uint32_t appDeviceID = 0;
    std::vector<std::unique_ptr<SourceRuntime>> sources;
    std::vector<std::unique_ptr<VST3NodeRuntime>> vst3Nodes;
    std::vector<std::unique_ptr<MixerNodeRuntime>> mixers;
    std::vector<std::unique_ptr<MonitorRuntime>> monitors;
    RelaxedFloat masterVolume{1.0f};
    std::atomic<bool> engineRunning{false};
    std::atomic<uint32_t> engineBufferFrames{64};
    RelaxedFloat masterPeak{0.0f};
    Meters<kMaxCh> outputPeaks;
    Scratch outputBus{kMaxCh};

    // Clock ownership: the engine device's IO thread claims the mix at its
    // first callback; from then on a monitor never runs it. `mixBusy` is held
    // (by an atomic exchange, never waited on) by whichever thread is inside
    // the cycle, so the engine skips a block rather than run the cycle
    // beside a monitor that started it before the claim.
    std::atomic<bool> engineClaimed{false};
    std::atomic<bool> mixBusy{false};

    // Looks every wire's ends up; call once the node lists are complete.
    void resolveWires();
    std::vector<ResolvedWire> wiring;
    // Per plug-in node, per mixer and per monitor: the wires (indexes into
    // `wiring`) whose destination id is that node's id.
    std::vector<std::vector<uint32_t>> vst3Incoming, mixerIncoming, monitorIncoming;
    // The order in which the mix cycle evaluates plug-in nodes and mixers;
    // a wire into a node evaluated earlier carries nothing.
    std::vector<NodeRef> order;
};

// One device's telemetry (read on the caller's thread under the graph's
// mutex). `pairExtraFrames`: the app-facing device's input latency and
// safety offset as the server reports them now.
DeviceTelemetrySnapshot snapshotOf(const VirtualDeviceRuntime& r, double sampleRate, uint32_t latencyOffset,
                                   uint32_t pairExtraFrames = 0);

}  // namespace engine

struct RouterGraph::RuntimeImpl {
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<engine::VirtualDeviceRuntime>> runtimes;
    std::unordered_map<std::string, std::unique_ptr<IPluginHost>> pluginPool;
    PluginHostFactory factory;
};

}  // namespace qev
