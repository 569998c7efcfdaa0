// The mix cycle of one virtual device and the two IO callbacks that run it:
// the engine device's duplex callback and a monitor's output callback.
//
// Everything here runs on a real-time IO thread: no lock, no allocation, no
// system call. Buffers are the runtime's fixed scratch areas.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "RouterRuntime.h"
#include "model/NodeRecords.h"

namespace qev::engine {
namespace {

constexpr float kPanQuarterTurn = 1.5707964f;

// Largest magnitude of a block; non-finite samples count as 0, so a plug-in
// that emits NaN or infinity cannot poison a meter.
float blockPeak(const float* x, uint32_t frames) {
    float peak = 0.0f;
    for (uint32_t i = 0; i < frames; ++i) {
        const float a = std::fabs(x[i]);
        peak = std::max(peak, a <= FLT_MAX ? a : 0.0f);
    }
    return peak;
}

// Meter law: the larger of this block's peak and the decayed previous value.
// Returns the block's peak.
template <size_t N>
float meter(Meters<N>& meters, size_t index, const float* x, uint32_t frames) {
    const float peak = blockPeak(x, frames);
    meters.set(index, std::max(peak, meters.get(index) * kMeterDecay));
    return peak;
}

template <size_t N>
void decay(Meters<N>& meters, size_t count) {
    for (size_t i = 0; i < count; ++i) meters.set(i, std::max(meters.get(i) * kMeterDecay, 0.0f));
}

void zero(float* x, uint32_t frames) { std::memset(x, 0, sizeof(float) * frames); }
void copy(float* dst, const float* src, uint32_t frames) { std::memcpy(dst, src, sizeof(float) * frames); }
void add(float* dst, const float* src, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) dst[i] += src[i];
}
void scale(float* x, uint32_t frames, float g) {
    for (uint32_t i = 0; i < frames; ++i) x[i] *= g;
}
bool isUnity(float g) { return std::fabs(g - 1.0f) <= kUnityTolerance; }

// Takes the right to run the cycle without waiting: false when another
// thread is inside it.
bool tryEnter(std::atomic<bool>& busy) { return !busy.exchange(true, std::memory_order_acquire); }
void leave(std::atomic<bool>& busy) { busy.store(false, std::memory_order_release); }

}  // namespace

Scratch::Scratch(uint32_t channels) : channels_(channels), data_(size_t(channels) * kMaxFrames, 0.0f) {
    for (uint32_t c = 0; c < channels; ++c) pointers_[c] = data_.data() + size_t(c) * kMaxFrames;
}

void RingEndpoint::readBlock(float* const* dst, uint32_t channels, uint32_t frames, uint32_t latencyOffset) {
    if (writerRestarted.exchange(false, std::memory_order_acquire)) readGate.restart(ring);
    // Loaded after the write position (acquire): a write of a new size that
    // this read finds in the ring is read with that size's offset.
    (void)ring.writePosition();
    if (const uint32_t block = writerBlock.load(std::memory_order_acquire))
        ringOffset.store(ringLatencyOffset(frames, block), std::memory_order_relaxed);
    // Loaded before the look: the look finds the silence written.
    const uint64_t silence = skippedSilence.load(std::memory_order_acquire);
    if (silence != skippedSilenceSeen) {
        skippedSilenceSeen = silence;
        readGate.skippedSilence(silence >> kSilenceBits, uint32_t(silence & ((1u << kSilenceBits) - 1)));
    }
    if (readGate.open(ring, frames, readOffset(latencyOffset))) {
        stallMargin.read(ring, dst, channels, frames,
                         readGate.bursts().steeringOffset(ring, frames, baseOffset(latencyOffset)),
                         readGate.bursts().seenWrite(), readGate.bursts().readSince(ring) == 0,
                         readGate.bursts().restingOffset(frames, baseOffset(latencyOffset)));
        return;
    }
    for (uint32_t c = 0; c < channels; ++c)
        if (dst[c]) zero(dst[c], frames);
}

void RingEndpoint::writeSkippedSilence(uint32_t frames, uint32_t channels) {
    static_assert(kMaxSkippedSilence < (1u << kSilenceBits));
    const float* none[kMaxCh] = {};
    ring.writePlanar(none, frames, channels);
    skippedSilence.store(ring.writePosition() << kSilenceBits | std::min(frames, (1u << kSilenceBits) - 1),
                         std::memory_order_release);
}

void RingEndpoint::dropSkipped(uint32_t skipped, uint32_t frames, uint32_t latencyOffset) {
    if (!readGate.isOpen()) return;
    // The fill as the reads steer it (the writer's sawtooth taken out),
    // against one block and what the reader keeps.
    double excess =
        readGate.bursts().fillAfterNewestWrite(ring, frames) - double(uint64_t(frames) + readOffset(latencyOffset));
    // A writer whose bursts span several reader blocks: that fill is the one
    // right after its last burst, which the reads that did not happen leave
    // as it was (a burst that landed in the skipped time shows in it). The
    // skipped reads' frames lie above it all the same: left, the next burst
    // found them above the target and a later one resynced the ring, a
    // second break after the skip's gap.
    if (readGate.bursts().burst() >= 2 * uint64_t(frames)) excess += double(skipped);
    if (excess >= 1.0) ring.discard(uint32_t(std::min(excess, double(skipped))));
    readGate.readerSkipped(frames);
}

void VirtualDeviceRuntime::resolveWires() {
    auto find = [](const auto& list, const std::string& id) -> int32_t {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->spec.id == id) return int32_t(i);
        return -1;
    };
    wiring.clear();
    wiring.reserve(spec.wires.size());
    for (const WireSpec& w : spec.wires) {
        ResolvedWire r;
        r.kind = w.kind;
        r.srcChannel = w.srcChannel;
        r.dstChannel = w.dstChannel;
        switch (w.kind) {
            case kWireSourceToVirtualOut: case kWireSourceToPhysicalOut: case kWireSourceToVST3:
            case kWireSourceToMixer:
                r.src = find(sources, w.srcNodeId);
                break;
            case kWireVST3ToVST3: case kWireVST3ToVirtualOut: case kWireVST3ToPhysicalOut:
            case kWireVST3ToMixer:
                r.src = find(vst3Nodes, w.srcNodeId);
                break;
            case kWireMixerToVST3: case kWireMixerToMixer: case kWireMixerToVirtualOut:
            case kWireMixerToPhysicalOut:
                r.src = find(mixers, w.srcNodeId);
                break;
            default:
                break;
        }
        switch (w.kind) {
            case kWireSourceToVST3: case kWireVST3ToVST3: case kWireMixerToVST3:
                r.dst = find(vst3Nodes, w.dstNodeId);
                break;
            case kWireSourceToMixer: case kWireVST3ToMixer: case kWireMixerToMixer:
                r.dst = find(mixers, w.dstNodeId);
                break;
            default:
                break;
        }
        wiring.push_back(r);
    }
    auto incoming = [this](const auto& list, std::vector<std::vector<uint32_t>>& out) {
        out.assign(list.size(), {});
        for (size_t n = 0; n < list.size(); ++n)
            for (size_t w = 0; w < spec.wires.size(); ++w)
                if (spec.wires[w].dstNodeId == list[n]->spec.id) out[n].push_back(uint32_t(w));
    };
    incoming(vst3Nodes, vst3Incoming);
    incoming(mixers, mixerIncoming);
    incoming(monitors, monitorIncoming);

    // Evaluation order: in each pass the first plug-in node, else the first
    // mixer, that no wire from a node still to run feeds; when only nodes
    // that wait on each other remain (a cycle of wires), the first of them.
    // It depends only on the lists and wires, so it is fixed for the
    // runtime's life.
    std::vector<bool> vst3Done(vst3Nodes.size(), false), mixerDone(mixers.size(), false);
    auto vst3Blocked = [&](size_t index) {
        for (uint32_t wi : vst3Incoming[index]) {
            const ResolvedWire& w = wiring[wi];
            if (w.src < 0) continue;
            if (w.kind == kWireMixerToVST3 && !mixerDone[size_t(w.src)]) return true;
            if (w.kind == kWireVST3ToVST3 && size_t(w.src) != index && !vst3Done[size_t(w.src)]) return true;
        }
        return false;
    };
    auto mixerBlocked = [&](size_t index) {
        for (uint32_t wi : mixerIncoming[index]) {
            const ResolvedWire& w = wiring[wi];
            if (w.src < 0) continue;
            if (w.kind == kWireMixerToMixer && size_t(w.src) != index && !mixerDone[size_t(w.src)]) return true;
            if (w.kind == kWireVST3ToMixer && !vst3Done[size_t(w.src)]) return true;
        }
        return false;
    };
    auto first = [](const std::vector<bool>& done, auto&& blocked) -> int32_t {
        for (size_t i = 0; i < done.size(); ++i)
            if (!done[i] && !blocked(i)) return int32_t(i);
        return -1;
    };
    auto never = [](size_t) { return false; };
    order.clear();
    for (size_t pass = 0; pass < vst3Nodes.size() + mixers.size(); ++pass) {
        int32_t pick = first(vst3Done, vst3Blocked);
        bool isMixer = false;
        if (pick < 0 && (pick = first(mixerDone, mixerBlocked)) >= 0) isMixer = true;
        if (pick < 0 && (pick = first(vst3Done, never)) < 0 && (pick = first(mixerDone, never)) >= 0) isMixer = true;
        if (pick < 0) break;
        (isMixer ? mixerDone : vst3Done)[size_t(pick)] = true;
        order.push_back({isMixer, uint32_t(pick)});
    }
}

void VirtualDeviceRuntime::processMixCycle(const float* const* input, uint32_t inputCount, float* const* output,
                                           uint32_t outputCount, uint32_t frames, uint32_t latencyOffset) {
    if (frames == 0 || frames > kMaxFrames) return;
    const bool deviceEnabled = spec.enabled;

    // Sources. A pass-through source takes what applications play into the
    // device in this very cycle: its writer and reader are one clock and one
    // block, so it needs no ring and no drift correction, and its audio
    // passes unchanged.
    for (auto& sp : sources) {
        SourceRuntime& s = *sp;
        const uint32_t channels = clampedChannels(s.spec.channels);
        if (deviceEnabled && s.spec.enabled) {
            if (s.spec.kind == 2) {
                const uint32_t present = input ? std::min(channels, inputCount) : 0;
                for (uint32_t c = 0; c < present; ++c) {
                    if (input[c]) copy(s.buffer[c], input[c], frames);
                    else zero(s.buffer[c], frames);
                }
                for (uint32_t c = present; c < channels; ++c) zero(s.buffer[c], frames);
            } else {
                s.readBlock(s.buffer.pointers(), channels, frames, latencyOffset);
            }
            const float v = clampUnit(s.volume.load(std::memory_order_relaxed));
            if (!isUnity(v))
                for (uint32_t c = 0; c < channels; ++c) scale(s.buffer[c], frames, v);
            for (uint32_t c = 0; c < channels; ++c) meter(s.peaks, c, s.buffer[c], frames);
        } else {
            for (uint32_t c = 0; c < channels; ++c) zero(s.buffer[c], frames);
            decay(s.peaks, channels);
        }
    }

    for (auto& np : vst3Nodes) {
        VST3NodeRuntime& n = *np;
        n.processed = false;
        for (uint32_t c = 0, I = nodeChannels(n.inputChannels); c < I; ++c) zero(n.inputBuffer[c], frames);
        for (uint32_t c = 0, O = nodeChannels(n.outputChannels); c < O; ++c) zero(n.outputBuffer[c], frames);
    }
    for (auto& mp : mixers) {
        MixerNodeRuntime& m = *mp;
        m.processed = false;
        for (uint32_t c = 0; c < kMixerStrips; ++c) zero(m.inputBuffer[c], frames);
        zero(m.outputBuffer[0], frames);
        zero(m.outputBuffer[1], frames);
    }

    if (!deviceEnabled || (vst3Nodes.empty() && mixers.empty())) {
        for (auto& np : vst3Nodes) decay(np->peaks, nodeChannels(np->outputChannels));
        for (auto& mp : mixers) decay(mp->peaks, 2);
    } else {
        // Source wires into node inputs.
        for (const ResolvedWire& w : wiring) {
            if ((w.kind != kWireSourceToVST3 && w.kind != kWireSourceToMixer) || w.src < 0) continue;
            const SourceRuntime& s = *sources[size_t(w.src)];
            if (!s.spec.enabled || w.srcChannel >= clampedChannels(s.spec.channels) || w.dst < 0) continue;
            if (w.kind == kWireSourceToVST3) {
                VST3NodeRuntime& n = *vst3Nodes[size_t(w.dst)];
                if (w.dstChannel < nodeChannels(n.inputChannels))
                    add(n.inputBuffer[w.dstChannel], s.buffer[w.srcChannel], frames);
            } else if (w.dstChannel < kMixerStrips) {
                add(mixers[size_t(w.dst)]->inputBuffer[w.dstChannel], s.buffer[w.srcChannel], frames);
            }
        }

        // Adds a just-evaluated node's outputs along its wires into the
        // inputs of nodes that have not run yet in this cycle.
        auto distribute = [this, frames](int32_t srcKindA, int32_t srcKindB, size_t srcIndex, const Scratch& out,
                                         uint32_t outChannels) {
            for (const ResolvedWire& w : wiring) {
                if ((w.kind != srcKindA && w.kind != srcKindB) || w.src != int32_t(srcIndex) || w.dst < 0) continue;
                if (w.srcChannel >= outChannels) continue;
                if (w.kind == kWireVST3ToVST3 || w.kind == kWireMixerToVST3) {
                    VST3NodeRuntime& t = *vst3Nodes[size_t(w.dst)];
                    if (!t.processed && w.dstChannel < nodeChannels(t.inputChannels))
                        add(t.inputBuffer[w.dstChannel], out[w.srcChannel], frames);
                } else {
                    MixerNodeRuntime& t = *mixers[size_t(w.dst)];
                    if (!t.processed && w.dstChannel < kMixerStrips)
                        add(t.inputBuffer[w.dstChannel], out[w.srcChannel], frames);
                }
            }
        };

        for (const NodeRef& node : order) {
            if (!node.isMixer) {
                VST3NodeRuntime& p = *vst3Nodes[node.index];
                const uint32_t I = nodeChannels(p.inputChannels), O = nodeChannels(p.outputChannels);
                if (!p.spec.enabled || p.spec.bypassed || !p.host) {
                    for (uint32_t k = 0; k < std::min(I, O); ++k) copy(p.outputBuffer[k], p.inputBuffer[k], frames);
                    if (p.inputChannels == 1 && p.outputChannels > 1)
                        for (uint32_t k = 1; k < O; ++k) copy(p.outputBuffer[k], p.inputBuffer[0], frames);
                } else {
                    p.host->processBlock(p.inputBuffer.constPointers(), int32_t(I), p.outputBuffer.pointers(),
                                         int32_t(O), int32_t(frames));
                }
                for (uint32_t k = 0; k < O; ++k) meter(p.peaks, k, p.outputBuffer[k], frames);
                p.processed = true;
                distribute(kWireVST3ToVST3, kWireVST3ToMixer, node.index, p.outputBuffer, O);
            } else {
                MixerNodeRuntime& m = *mixers[node.index];
                float* left = m.outputBuffer[0];  // zeroed above with the inputs
                float* right = m.outputBuffer[1];
                if (m.spec.enabled) {
                    if (!m.bypassed.load(std::memory_order_relaxed)) {
                        for (uint32_t k = 0; k < kMixerStrips; ++k) {
                            const MixerStrip& strip = m.strips[k];
                            if (strip.muted.load(std::memory_order_relaxed)) continue;
                            const float f = clampUnit(strip.fader.load(std::memory_order_relaxed));
                            if (f <= 0.001f) continue;
                            const float g = tandrel::MixerChannelModel::linearGain(f);
                            if (!(g > 0.0f)) continue;
                            const float pan = strip.pan.load(std::memory_order_relaxed);
                            StripGains& cached = m.gains[k];
                            if (cached.fader != f || cached.pan != pan) {
                                const float theta =
                                    pan < -1.0f ? 0.0f : (std::min(pan, 1.0f) + 1.0f) * 0.5f * kPanQuarterTurn;
                                cached = {f, pan, g * std::cos(theta), g * std::sin(theta)};
                            }
                            const float gl = cached.left;
                            const float gr = cached.right;
                            const float* in = m.inputBuffer[k];
                            for (uint32_t i = 0; i < frames; ++i) {
                                left[i] = std::fma(in[i], gl, left[i]);
                                right[i] = std::fma(in[i], gr, right[i]);
                            }
                        }
                        const float G =
                            tandrel::MixerChannelModel::linearGain(clampUnit(m.masterFader.load(std::memory_order_relaxed)));
                        if (!isUnity(G)) {
                            scale(left, frames, G);
                            scale(right, frames, G);
                        }
                    } else {
                        for (uint32_t k = 0; k < kMixerStrips; k += 2) {
                            add(left, m.inputBuffer[k], frames);
                            add(right, m.inputBuffer[k + 1], frames);
                        }
                    }
                }
                meter(m.peaks, 0, left, frames);
                meter(m.peaks, 1, right, frames);
                m.processed = true;
                distribute(kWireMixerToVST3, kWireMixerToMixer, node.index, m.outputBuffer, 2);
            }
        }
    }

    // Node outputs and sources into a destination buffer, for the wires of
    // the three kinds that end at one kind of output.
    auto gather = [this, frames](const ResolvedWire& w, int32_t fromMixer, int32_t fromVST3, int32_t fromSource,
                                 float* dst) {
        if (w.src < 0) return;
        if (w.kind == fromMixer) {
            if (w.srcChannel <= 1) add(dst, mixers[size_t(w.src)]->outputBuffer[w.srcChannel], frames);
        } else if (w.kind == fromVST3) {
            const VST3NodeRuntime& n = *vst3Nodes[size_t(w.src)];
            if (w.srcChannel < nodeChannels(n.outputChannels)) add(dst, n.outputBuffer[w.srcChannel], frames);
        } else if (w.kind == fromSource) {
            const SourceRuntime& s = *sources[size_t(w.src)];
            if (s.spec.enabled && w.srcChannel < clampedChannels(s.spec.channels))
                add(dst, s.buffer[w.srcChannel], frames);
        }
    };

    // Virtual output.
    const uint32_t V = clampedChannels(spec.outputChannels);
    for (uint32_t c = 0; c < V; ++c) zero(outputBus[c], frames);
    if (deviceEnabled && spec.virtualOutputEnabled) {
        for (const ResolvedWire& w : wiring)
            if (w.dstChannel < V)
                gather(w, kWireMixerToVirtualOut, kWireVST3ToVirtualOut, kWireSourceToVirtualOut, outputBus[w.dstChannel]);
        const float G = clampUnit(masterVolume.load(std::memory_order_relaxed));
        if (!isUnity(G))
            for (uint32_t c = 0; c < V; ++c) scale(outputBus[c], frames, G);
    }
    float loudest = 0.0f;
    for (uint32_t c = 0; c < V; ++c) loudest = std::max(loudest, meter(outputPeaks, c, outputBus[c], frames));
    masterPeak.store(std::max(loudest, masterPeak.load(std::memory_order_relaxed) * kMeterDecay),
                     std::memory_order_relaxed);
    if (output && outputCount != 0) {
        for (uint32_t j = 0; j < std::min(outputCount, V); ++j)
            if (output[j]) copy(output[j], outputBus[j], frames);
        for (uint32_t j = V; j < outputCount; ++j)
            if (output[j]) zero(output[j], frames);
    }

    // Monitor mixes into the monitors' rings.
    if (!deviceEnabled) return;
    for (size_t m = 0; m < monitors.size(); ++m) {
        MonitorRuntime& mon = *monitors[m];
        if (!mon.spec.enabled || !mon.isActive.load(std::memory_order_acquire)) continue;
        const uint32_t M = clampedChannels(mon.spec.channels);
        for (uint32_t c = 0; c < M; ++c) zero(mon.buffer[c], frames);
        for (uint32_t wi : monitorIncoming[m]) {
            const ResolvedWire& w = wiring[wi];
            if (w.dstChannel < M)
                gather(w, kWireMixerToPhysicalOut, kWireVST3ToPhysicalOut, kWireSourceToPhysicalOut,
                       mon.buffer[w.dstChannel]);
        }
        mon.ring.writePlanar(mon.buffer.constPointers(), frames, M);
    }
}

void VirtualDeviceRuntime::engineCallback(const float* const* input, uint32_t inputCount, float* const* output,
                                          uint32_t outputCount, uint32_t frames, uint32_t latencyOffset,
                                          uint32_t skippedFrames) {
    // From the first engine block on, monitors no longer clock this device.
    engineClaimed.store(true, std::memory_order_seq_cst);
    if (!tryEnter(mixBusy)) return;  // a monitor is finishing a cycle it began before the claim
    // Cycles the engine device's server skipped (its IO thread came too
    // late) wrote nothing into the monitors' rings, while each monitor's
    // device went on reading (it runs the cycles it lost itself): left so,
    // a ring stays short by the skipped frames, and while its stall margin
    // covers them it does not run dry but plays that much earlier than its
    // figure says, until the drift control makes the frames up over seconds
    // (after a few such skips it runs dry after all). Nor did they read the
    // sources' rings, whose devices went on writing: the frames for the
    // skipped time stayed as delay beyond the figure, drained at the drift
    // control's limit (72 frames a second), unless they passed the ring's
    // resync threshold. The skipped time is silence in the monitors' rings
    // and taken out of the sources', as a sound card's clock runs on; a
    // longer pause is left to the rings' own resync. A monitor's device held
    // up together with the engine's reads that silence late, after it is
    // written: its reader counts it as owed rather than as fill above the
    // target (writeSkippedSilence).
    if (skippedFrames != 0 && skippedFrames <= kMaxSkippedSilence && spec.enabled) {
        for (auto& m : monitors)
            if (m->spec.enabled && m->isActive.load(std::memory_order_acquire))
                m->writeSkippedSilence(skippedFrames, clampedChannels(m->spec.channels));
        for (auto& s : sources)
            if (s->spec.enabled && s->spec.kind != 2) s->dropSkipped(skippedFrames, frames, latencyOffset);
    }
    processMixCycle(input, inputCount, output, outputCount, frames, latencyOffset);
    leave(mixBusy);
}

void VirtualDeviceRuntime::monitorCallback(MonitorRuntime& monitor, float* const* output, uint32_t outputCount,
                                           uint32_t frames, uint32_t latencyOffset) {
    if (!engineRunning.load(std::memory_order_acquire) && !engineClaimed.load(std::memory_order_seq_cst)) {
        MonitorRuntime* clock = nullptr;
        for (auto& m : monitors)
            if (m->spec.enabled && m->isActive.load(std::memory_order_acquire)) {
                clock = m.get();
                break;
            }
        if (clock == &monitor && tryEnter(mixBusy)) {
            if (!engineClaimed.load(std::memory_order_seq_cst))
                processMixCycle(nullptr, 0, nullptr, 0, frames, latencyOffset);
            leave(mixBusy);
        }
    }
    monitor.readBlock(output, outputCount, frames, latencyOffset);
    const float g = clampUnit(monitor.volume.load(std::memory_order_relaxed)) *
                    clampUnit(masterVolume.load(std::memory_order_relaxed));
    const uint32_t channels = std::min(outputCount, kMaxCh);
    if (!isUnity(g))
        for (uint32_t j = 0; j < outputCount; ++j)
            if (output[j]) scale(output[j], frames, g);
    for (uint32_t j = 0; j < channels; ++j)
        if (output[j]) meter(monitor.peaks, j, output[j], frames);
}

}  // namespace qev::engine
