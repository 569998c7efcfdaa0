// Telemetry snapshots of the running devices: meters, node states, plug-in
// latencies and channel counts, and the latency breakdown of each path.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "HalProperties.h"
#include "RouterGraph.h"
#include "RouterRuntime.h"

namespace qev {

using namespace engine;

namespace {

// Reports never carry a non-finite or negative level.
float finiteLevel(float v) { return v >= 0.0f && v <= FLT_MAX ? v : 0.0f; }

template <size_t N>
std::vector<float> peaksOf(const Meters<N>& meters, size_t count) {
    std::vector<float> out(std::min(count, N));
    for (size_t i = 0; i < out.size(); ++i) out[i] = finiteLevel(meters.get(i));
    return out;
}

}  // namespace

namespace engine {

DeviceTelemetrySnapshot snapshotOf(const VirtualDeviceRuntime& r, double sampleRate, uint32_t latencyOffset,
                                   uint32_t pairExtraFrames) {
    DeviceTelemetrySnapshot t;
    const uint32_t K = r.engineBufferFrames.load();
    t.deviceId = r.spec.id;
    float master = r.spec.virtualOutputEnabled ? finiteLevel(r.masterPeak.load(std::memory_order_relaxed)) : 0.0f;
    t.outputChannelPeaks = peaksOf(r.outputPeaks, clampedChannels(r.spec.outputChannels));

    uint32_t inputLatency = 0, ringLatency = 0;
    for (const auto& s : r.sources) {
        const bool active = s->isActive.load(std::memory_order_acquire);
        t.sourceMeters.push_back({s->spec.id, peaksOf(s->peaks, clampedChannels(s->spec.channels)),
                                  s->isMissing.load(std::memory_order_acquire), active});
        if (s->spec.enabled && active) inputLatency = std::max(inputLatency, s->latencyFrames.load());
        // A pass-through source is read in the cycle that receives it; every
        // other source keeps its ring's offset buffered.
        if (s->spec.kind != 2) ringLatency = std::max(ringLatency, s->readOffset(latencyOffset));
    }

    std::vector<uint32_t> own(r.vst3Nodes.size(), 0);
    for (size_t i = 0; i < r.vst3Nodes.size(); ++i) {
        const VST3NodeRuntime& n = *r.vst3Nodes[i];
        t.vst3Meters.push_back({n.spec.id, peaksOf(n.peaks, nodeChannels(n.outputChannels)),
                                n.isMissing.load(std::memory_order_acquire),
                                n.isActive.load(std::memory_order_acquire)});
        t.vst3Channels.push_back({n.spec.id, n.inputChannels, n.outputChannels});
        if (n.spec.enabled && !n.spec.bypassed && n.host) own[i] = uint32_t(std::max(n.host->latencySamples(), 0));
        t.vst3Latencies.emplace_back(n.spec.id, own[i]);
    }
    for (const auto& m : r.mixers) t.mixerMeters.push_back({m->spec.id, peaksOf(m->peaks, 2), false, m->spec.enabled});

    // Longest plug-in latency path along the node-to-node wires that carry
    // audio: those into a node the mix cycle evaluates later. A wire that
    // closes a cycle carries nothing and adds no delay.
    std::vector<uint32_t> vst3Rank(r.vst3Nodes.size(), 0), mixerRank(r.mixers.size(), 0);
    for (size_t i = 0; i < r.order.size(); ++i)
        (r.order[i].isMixer ? mixerRank : vst3Rank)[r.order[i].index] = uint32_t(i);
    auto rankOf = [&](bool isMixer, int32_t index) { return (isMixer ? mixerRank : vst3Rank)[size_t(index)]; };
    std::vector<uint32_t> vst3Path(own), mixerPath(r.mixers.size(), 0);
    const size_t passes = r.vst3Nodes.size() + r.mixers.size();
    for (size_t pass = 0; pass < passes; ++pass)
        for (const ResolvedWire& w : r.wiring) {
            const bool nodeToNode = w.kind == kWireVST3ToVST3 || w.kind == kWireMixerToVST3 ||
                                    w.kind == kWireVST3ToMixer || w.kind == kWireMixerToMixer;
            if (!nodeToNode || w.src < 0 || w.dst < 0) continue;
            const bool fromMixer = w.kind == kWireMixerToVST3 || w.kind == kWireMixerToMixer;
            const bool toMixer = w.kind == kWireVST3ToMixer || w.kind == kWireMixerToMixer;
            if (rankOf(fromMixer, w.src) >= rankOf(toMixer, w.dst)) continue;
            uint32_t candidate = 0;
            uint32_t* target = nullptr;
            switch (w.kind) {
                case kWireVST3ToVST3: candidate = vst3Path[size_t(w.src)] + own[size_t(w.dst)]; target = &vst3Path[size_t(w.dst)]; break;
                case kWireMixerToVST3: candidate = mixerPath[size_t(w.src)] + own[size_t(w.dst)]; target = &vst3Path[size_t(w.dst)]; break;
                case kWireVST3ToMixer: candidate = vst3Path[size_t(w.src)]; target = &mixerPath[size_t(w.dst)]; break;
                case kWireMixerToMixer: candidate = mixerPath[size_t(w.src)]; target = &mixerPath[size_t(w.dst)]; break;
                default: break;
            }
            if (target) *target = std::max(*target, candidate);
        }
    uint32_t pdc = 0;
    for (uint32_t v : vst3Path) pdc = std::max(pdc, v);
    for (uint32_t v : mixerPath) pdc = std::max(pdc, v);

    uint32_t outputLatency = 0;
    for (const auto& m : r.monitors) {
        const bool active = m->isActive.load(std::memory_order_acquire);
        NodeMeterSnapshot meter{m->spec.id, peaksOf(m->peaks, clampedChannels(m->spec.channels)),
                                m->isMissing.load(std::memory_order_acquire), active};
        if (r.spec.enabled && m->spec.enabled)
            for (float p : meter.channelPeaks) master = std::max(master, p);
        // The monitor's own latency and its ring's offset, as the monitor callback reads it.
        if (m->spec.enabled && active)
            outputLatency = std::max(outputLatency, m->latencyFrames.load() + m->readOffset(latencyOffset));
        t.monitorMeters.push_back(std::move(meter));
    }
    t.masterPeak = r.spec.enabled ? master : 0.0f;

    const bool engineRunning = r.engineRunning.load(std::memory_order_acquire);
    t.sampleRate = sampleRate;
    t.bufferSizeSamples = K;
    t.inputHardwareSamples = inputLatency;
    t.engineRingSamples = ringLatency;
    t.vst3PdcSamples = pdc;
    const uint32_t monitorPath = outputLatency;  // 0 without an active monitor
    t.outputHardwareSamples = monitorPath;
    // The engine's block out of the engine device, an application's block
    // into the app-facing device, and what the server says it adds on the
    // app-facing side (the bridge that serves the device to other programs).
    t.virtualDriverSamples = engineRunning ? 2 * K + pairExtraFrames : 0;
    const uint32_t common = t.inputHardwareSamples + t.engineRingSamples + t.vst3PdcSamples;
    t.totalRoundtripSamples = common + (monitorPath != 0 ? monitorPath : t.virtualDriverSamples);
    t.totalRoundtripMs = double(t.totalRoundtripSamples) / sampleRate * 1000.0;
    t.virtualBusSamples = common + t.virtualDriverSamples;
    t.virtualBusMs = double(t.virtualBusSamples) / sampleRate * 1000.0;
    return t;
}

}  // namespace engine

std::vector<DeviceTelemetrySnapshot> RouterGraph::getTelemetrySnapshots() const {
    std::lock_guard lock(impl->mutex);
    std::vector<DeviceTelemetrySnapshot> out;
    out.reserve(impl->runtimes.size());
    for (const auto& r : impl->runtimes) {
        // Read as it is now: a bridge's share changes while it runs.
        uint32_t latency = 0, safety = 0;
        if (r->appDeviceID != 0 && r->engineRunning.load(std::memory_order_acquire)) {
            halprop::readValue(r->appDeviceID, kHalPropLatency, kHalScopeInput, latency);
            halprop::readValue(r->appDeviceID, kHalPropSafetyOffset, kHalScopeInput, safety);
        }
        out.push_back(snapshotOf(*r, sampleRate, r->latencyOffset, latency + safety));
    }
    return out;
}

}  // namespace qev
