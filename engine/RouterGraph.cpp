// Configuration apply, stopping, live setters and plug-in access of the
// router graph. The mix cycle is in MixCycle.cpp, telemetry in Telemetry.cpp,
// the loopback ping in LoopbackPing.cpp.
#include "RouterGraph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "CoreAudioDeviceClient.h"
#include "CoreAudioSystem.h"
#include "ProcessTapCapture.h"
#include "RouterRuntime.h"
#include "hal/HalBase.h"

namespace qev {

using namespace engine;

// ---- Runtimes ----

namespace engine {

// Both values are limited before they are used: 0 channels gives a ring of 1 and 40 gives 32,
// while a volume of 1.5 becomes 1. A NaN volume becomes 0, because clampUnit's first comparison
// fails.
RingEndpoint::RingEndpoint(uint32_t channels, float initialVolume)
    : ring(clampedChannels(channels)), volume(clampUnit(initialVolume)) {}
// Defined here because the header only forward-declares the device client, and the unique_ptr
// needs the complete type to delete it.
RingEndpoint::~RingEndpoint() = default;

// The capture goes before the endpoint's client (members before the base).
SourceRuntime::SourceRuntime(const SourceSpec& s) : RingEndpoint(s.channels, s.volume), spec(s) {
    // The copied spec still holds the raw volume, so it is limited too and agrees with the atomic
    // that the base has set.
    spec.volume = clampUnit(spec.volume);
}
// Needs the complete ProcessTapCapture, which the header only declares.
SourceRuntime::~SourceRuntime() = default;

// The host stays null here; applyConfiguration attaches a pooled or newly loaded one afterwards.
VST3NodeRuntime::VST3NodeRuntime(const VST3NodeSpec& s) : spec(s) {}
VST3NodeRuntime::~VST3NodeRuntime() = default;

// Fills all eight strips whatever the spec's length. With two channels in the spec, strips 2 to 7
// get the defaults (fader 0.8, pan centred, not muted); entries past the eighth are not read.
MixerNodeRuntime::MixerNodeRuntime(const MixerNodeSpec& s) : spec(s) {
    for (uint32_t i = 0; i < kMixerStrips; ++i) {
        const MixerChannelSpec strip = i < s.channels.size() ? s.channels[i] : MixerChannelSpec{};
        strips[i].fader.store(clampUnit(strip.fader), std::memory_order_relaxed);
        strips[i].pan.store(clampPan(strip.pan), std::memory_order_relaxed);
        strips[i].muted.store(strip.muted, std::memory_order_relaxed);
    }
    masterFader.store(clampUnit(s.masterFader), std::memory_order_relaxed);
    bypassed.store(s.bypassed, std::memory_order_relaxed);
}

MonitorRuntime::MonitorRuntime(const MonitorSpec& s) : RingEndpoint(s.channels, s.volume), spec(s) {
    spec.volume = clampUnit(spec.volume);
}

// Until the engine client reports its real block, engineBufferFrames holds the graph's.
// latencyOffset keeps the block of this apply even if the global setting changes later.
VirtualDeviceRuntime::VirtualDeviceRuntime(const VirtualDeviceSpec& s, uint32_t bufferFrames) : spec(s) {
    spec.masterVolume = clampUnit(spec.masterVolume);
    masterVolume.store(spec.masterVolume, std::memory_order_relaxed);
    engineBufferFrames.store(bufferFrames);
    latencyOffset = bufferFrames;
}

// Members go in reverse order: monitors, mixers, plug-in nodes, sources, then
// the engine client.
VirtualDeviceRuntime::~VirtualDeviceRuntime() = default;

}  // namespace engine

namespace {

// Each ring's offset from the blocks its two ends run with, once every
// client of the device has started: the mix cycle runs with the engine
// device's block, or without an engine device with the block of the first
// active monitor, which clocks the mix. Until then the rings hold an offset
// for the graph's block (IO may already run; a reader adapts to a new offset
// like to drift).
void setRingOffsets(VirtualDeviceRuntime& r, uint32_t frames) {
    // Stays at the graph's block when neither an engine device nor an active monitor runs.
    uint32_t mixBlock = frames;
    if (r.engineRunning.load()) {
        mixBlock = r.engineBufferFrames.load();
    } else {
        // List order decides here: with two active monitors, the block of the first one counts,
        // whatever the second runs with.
        for (const auto& m : r.monitors)
            if (m->spec.enabled && m->isActive.load()) {
                mixBlock = m->client->bufferFrameSize();
                break;
            }
    }
    for (const auto& s : r.sources) {
        // Must come before the lookup below: a pass-through source is active with neither client
        // nor capture, so there would be nothing to ask for a block size. An inactive source keeps
        // the offset it has.
        if (!s->isActive.load() || s->spec.kind == 2) continue;
        // An active source that gets here is either a hardware input with a client or an
        // application capture with its own device client.
        const uint32_t writerBlock =
            s->client ? s->client->bufferFrameSize() : s->capture->deviceClient().bufferFrameSize();
        s->ringOffset.store(ringLatencyOffset(mixBlock, writerBlock));
    }
    // The roles swap against the sources: here the monitor's device reads and the mix writes, so
    // the device's block is the first argument.
    for (const auto& m : r.monitors)
        if (m->isActive.load()) m->ringOffset.store(ringLatencyOffset(m->client->bufferFrameSize(), mixBlock));
}

// Every client of a runtime stops before anything it owns can go: engine
// device first, then monitors, then sources (client, then capture).
void stopRuntime(VirtualDeviceRuntime& r) {
    // The callbacks hold plain references and pointers into this runtime, so the caller may
    // destroy it or take its plug-in hosts only after this function has returned.
    if (r.engineClient) r.engineClient->stop();
    r.engineRunning.store(false);
    for (auto& m : r.monitors)
        if (m->client) m->client->stop();
    // A hardware input has only a client, an application capture only a capture, and a
    // pass-through, disabled or missing source may have neither, hence both tests.
    for (auto& s : r.sources) {
        if (s->client) s->client->stop();
        if (s->capture) s->capture->stop();
    }
}

// Calls fn for the first match only, then returns. `list` picks which of the runtime's node lists
// is searched, so one template serves sources, monitors and mixers. An unknown device or node id
// does nothing. The caller holds the graph's mutex.
template <class Node, class Fn>
void forEachNode(std::vector<std::unique_ptr<VirtualDeviceRuntime>>& runtimes, const std::string& deviceId,
                 std::vector<std::unique_ptr<Node>> VirtualDeviceRuntime::*list, const std::string& nodeId,
                 Fn&& fn) {
    for (auto& r : runtimes) {
        if (r->spec.id != deviceId) continue;
        for (auto& n : (*r).*list)
            if (n->spec.id == nodeId) {
                fn(*n);
                return;
            }
    }
}

uint32_t maxU32(uint32_t a, uint32_t b) { return a > b ? a : b; }

// A ring-fed source after its device client's start.
void started(SourceRuntime& s, bool ok, const CoreAudioDeviceClient& c) {
    // Active and missing are always set as opposites here. After a failed start latencyFrames
    // keeps its earlier value, which is 0 for a source that has not run yet.
    s.isActive.store(ok);
    s.isMissing.store(!ok);
    if (ok) s.latencyFrames.store(c.bufferFrameSize() + c.inputLatencyFrames());
}

}  // namespace

std::string EscapeJSON(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        // Each input character is looked at once, so a backslash added here is not escaped again:
        // the three characters a"b become the four characters a\"b.
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

// Set at once so that the first apply can create plug-ins without a call to setPluginHostFactory.
RouterGraph::RouterGraph() : impl(std::make_unique<RuntimeImpl>()) {
    impl->factory = createDefaultPluginHost;
}

// Stops the clients while the runtimes still exist, since their IO threads call into them.
RouterGraph::~RouterGraph() { stopAll(); }

// The two values are judged separately: 2000 frames at 22050 Hz sets the block to 1024 and leaves
// the rate as it was. Sizes within the range are taken unrounded, so 100 stays 100.
void RouterGraph::setGlobalAudioSettings(uint32_t frames, double rate) {
    bufferSize = frames <= 32 ? 32 : (frames > 1024 ? 1024 : frames);
    if (rate == 44100.0 || rate == 48000.0 || rate == 88200.0 || rate == 96000.0) sampleRate = rate;
}

// Each application source takes one of three paths: still running and perhaps widened, quit and
// stopped, or not running and tried again. Hardware inputs are not looked for again here; a
// missing one waits for the next apply.
void RouterGraph::refreshApplicationCaptures() {
    std::lock_guard lock(impl->mutex);
    for (auto& rp : impl->runtimes) {
        VirtualDeviceRuntime& r = *rp;
        if (!r.spec.enabled) continue;
        bool restarted = false;
        for (auto& sp : r.sources) {
            SourceRuntime& s = *sp;
            // The capture exists only if the apply tried to start it, which it does for enabled
            // sources of enabled devices. It is kept after a failed start, so this pass can retry
            // it.
            if (s.spec.kind != 1 || !s.spec.enabled || !s.capture) continue;
            if (s.isActive.load()) {
                s.capture->releaseReplaced();
                if (!s.capture->processesGone()) {
                    // Processes of the application that started since its
                    // tap was made (another process of the program, a helper
                    // that starts when it plays) are taken up beside what
                    // is captured already.
                    if (!s.capture->missesProcesses() || !s.capture->takeUpProcesses()) continue;
                    // Refreshes the latency from the capture's device client. Unlike the restart
                    // below, this leaves writerRestarted alone, so the reader reads on instead of
                    // waiting for the ring to fill again.
                    started(s, true, s.capture->deviceClient());
                    restarted = true;
                    continue;
                }
                // The application quit: the source shows it missing until a
                // process of it has audio again.
                s.capture->stop();
                // Control then falls through to the restart below, so an application that is
                // already back is picked up in the same pass. If that fails, these flags stand
                // until a later pass succeeds.
                s.isActive.store(false);
                s.isMissing.store(true);
                s.latencyFrames.store(0);
            }
            if (!s.capture->restart()) continue;
            // Set before started() marks the source active, so a reader that sees it active again
            // does not miss the request to refill.
            s.writerRestarted.store(true, std::memory_order_release);
            started(s, true, s.capture->deviceClient());
            restarted = true;
        }
        // Done once per device after all its sources, as a restarted capture may run with another
        // block. It uses the block of the last apply, not the current bufferSize, which may have
        // been changed since.
        if (restarted) setRingOffsets(r, r.latencyOffset);
    }
}

// An empty function restores the default. Running nodes keep their hosts, and the next apply calls
// the new factory only for nodes that cannot reuse an instance.
void RouterGraph::setPluginHostFactory(PluginHostFactory factory) {
    std::lock_guard lock(impl->mutex);
    impl->factory = factory ? std::move(factory) : PluginHostFactory(createDefaultPluginHost);
}

std::string RouterGraph::driverDeviceListJSON(const std::vector<VirtualDeviceSpec>& specs) const {
    // An integer, because std::to_string on the double would write 48000.000000 rather than 48000.
    const long long rate = std::llround(sampleRate);
    std::string json = "[";
    for (size_t i = 0; i < specs.size(); ++i) {
        // Disabled devices are listed too, with enabled false. An entry reads
        // {"id":"a","name":"Desk","channels":2,"sampleRate":48000,"enabled":true}, and no specs at
        // all give [].
        const VirtualDeviceSpec& s = specs[i];
        if (i) json += ',';
        json += "{\"id\":\"" + EscapeJSON(s.id) + "\",\"name\":\"" + EscapeJSON(s.name) +
                "\",\"channels\":" + std::to_string(clampedChannels(s.outputChannels)) +
                ",\"sampleRate\":" + std::to_string(rate) + ",\"enabled\":" + (s.enabled ? "true" : "false") + "}";
    }
    return json + "]";
}

void RouterGraph::applyConfiguration(const std::vector<VirtualDeviceSpec>& specs) {
    // Without the driver there is no engine device to wait for: the lookups
    // below then try once instead of sleeping under the mutex.
    const bool driverTookList = CoreAudioSystem::pushVirtualDevicesJSON(driverDeviceListJSON(specs));

    // Taken only after the driver call, so live setters and telemetry do not wait for that. From
    // here to the end they do wait.
    std::lock_guard lock(impl->mutex);
    auto& runtimes = impl->runtimes;
    auto& pool = impl->pluginPool;
    // The hosts move out only after the runtime has stopped, since its mix cycle may use them
    // until then. They wait in the pool while the old runtimes are destroyed. If two nodes share
    // an id, the later host replaces the earlier one.
    for (auto& r : runtimes) {
        stopRuntime(*r);
        for (auto& n : r->vst3Nodes)
            if (n->host) pool[n->spec.id] = std::move(n->host);
    }
    runtimes.clear();

    // Read once, so that every node, client and callback of this apply works with the same block
    // and rate.
    const uint32_t frames = bufferSize;
    const double rate = sampleRate;
    // Plug-ins are prepared for at least 512 frames: a graph block of 64 gives 512, one of 1024
    // gives 1024.
    const int32_t maxBlock = int32_t(maxU32(frames, 512));

    for (const VirtualDeviceSpec& spec : specs) {
        // Allocated on the heap because the callbacks below capture its address. Moving the
        // unique_ptr into the list later does not move the runtime itself.
        auto runtime = std::make_unique<VirtualDeviceRuntime>(spec, frames);
        VirtualDeviceRuntime& r = *runtime;
        // A disabled device still gets its nodes, plug-ins and wires; only its sources, monitors
        // and engine client are not started.
        const bool deviceOn = spec.enabled;

        for (const VST3NodeSpec& ns : spec.vst3Nodes) {
            auto node = std::make_unique<VST3NodeRuntime>(ns);
            const std::string wanted = ns.pluginFormat == "au" ? "au" : "vst3";
            auto pooled = pool.find(ns.id);
            // A host of the other format is left in the pool, to be destroyed at the end, and a
            // new one is loaded for the node. On reuse the spec's stateBase64 is not applied; only
            // rate, block and bypass are passed on.
            if (pooled != pool.end() && pooled->second && pooled->second->format() == wanted) {
                node->host = std::move(pooled->second);
                // Removing the entry means a second node with the same id loads its own instance.
                pool.erase(pooled);
                node->host->reconfigure(rate, maxBlock);
                node->host->setBypassed(ns.bypassed);
            } else {
                // A host that fails to load is destroyed at the end of this block, and the node
                // stays in the graph without one, marked missing.
                std::unique_ptr<IPluginHost> host = impl->factory ? impl->factory(wanted) : nullptr;
                if (host && host->load(ns.bundlePath, ns.classUID, rate, maxBlock)) {
                    if (!ns.stateBase64.empty()) host->setStateBase64(ns.stateBase64);
                    host->setBypassed(ns.bypassed);
                    node->host = std::move(host);
                }
            }
            if (node->host) {
                // The counts the loaded plug-in reports replace those of the spec, which serve
                // only when there is no host.
                node->inputChannels = node->host->inputChannels();
                node->outputChannels = node->host->outputChannels();
                node->isActive.store(true);
                node->isMissing.store(false);
            } else {
                // Zero inputs are kept as zero, while the outputs are raised to at least 1; both
                // stop at 32.
                node->inputChannels = int32_t(std::min(ns.inputChannels, kMaxCh));
                node->outputChannels = int32_t(clampedChannels(ns.outputChannels));
                node->isActive.store(false);
                node->isMissing.store(true);
            }
            r.vst3Nodes.push_back(std::move(node));
        }

        for (const MixerNodeSpec& ms : spec.mixerNodes) r.mixers.push_back(std::make_unique<MixerNodeRuntime>(ms));

        for (const SourceSpec& ss : spec.sources) r.sources.push_back(std::make_unique<SourceRuntime>(ss));
        for (const MonitorSpec& ms : spec.monitors) r.monitors.push_back(std::make_unique<MonitorRuntime>(ms));
        // Must follow the four lists, whose indexes it stores, and precede every client start,
        // because a monitor's IO thread may run the mix as soon as it starts.
        r.resolveWires();

        for (auto& sp : r.sources) {
            SourceRuntime& s = *sp;
            s.ringOffset.store(ringLatencyOffset(frames, frames));
            // A source that is switched off ends up neither active nor missing, which sets it
            // apart from one whose device was not found.
            if (!deviceOn || !s.spec.enabled) continue;
            if (s.spec.kind == 2) {
                // It has no device to open, so it counts as running at once.
                s.isActive.store(true);
                s.isMissing.store(false);
            } else if (s.spec.kind == 1) {
                s.capture = std::make_unique<ProcessTapCapture>();
                // The ring lives inside the heap-allocated source, so this pointer stays valid for
                // as long as the capture runs.
                ChannelRingBuffer* ring = &s.ring;
                const bool ok = s.capture->start(
                    s.spec.bundleID, s.spec.pidHint, s.spec.muteWhenCapturing, frames, rate,
                    [ring](const float* const* channels, uint32_t count, uint32_t n) { ring->writePlanar(channels, n, count); });
                started(s, ok, s.capture->deviceClient());
            } else if (s.spec.kind == 0) {
                const uint32_t device = CoreAudioSystem::findDeviceByUID(s.spec.deviceUID);
                // An id of 0 means that no device has this UID. The source stays in the graph as
                // missing, so its wires keep their indexes.
                if (device == 0) {
                    s.isMissing.store(true);
                    continue;
                }
                s.client = std::make_unique<CoreAudioDeviceClient>();
                SourceRuntime* source = &s;
                // The server's host clock in nanoseconds (in a stepped clock
                // the time the device's cycle was due).
                HalTimeBase base{1, 1};
                HalHostTimeBaseInfo(&base);
                // Guards the division in the callback below.
                if (base.denominator == 0) base = {1, 1};
                // Opened for input only. The callback captures rate and time base by value, so
                // later settings do not reach a running client.
                const bool ok = s.client->start(device, frames, rate, true, false,
                                                [source, rate, base](const float* const* in, uint32_t inCount, float* const*,
                                                                     uint32_t, uint32_t n) {
                                                    if (inCount == 0) return;
                                                    // Multiplying before dividing keeps the precision:
                                                    // with a base of 125/3, 24 ticks give 3000 / 3 =
                                                    // 1000 ns.
                                                    const uint64_t ns = HalHostTimeNow() * base.numerator / base.denominator;
                                                    source->writeDeviceBlock(in, inCount, n, ns, rate);
                                                });
                started(s, ok, *s.client);
            }
        }

        // Monitors start before the engine device, so one of them may clock the mix until the
        // engine's first callback claims it.
        for (auto& mp : r.monitors) {
            MonitorRuntime& m = *mp;
            m.ringOffset.store(ringLatencyOffset(frames, frames));
            if (!deviceOn || !m.spec.enabled) continue;
            const uint32_t device = CoreAudioSystem::findDeviceByUID(m.spec.deviceUID);
            if (device == 0) {
                m.isMissing.store(true);
                continue;
            }
            m.client = std::make_unique<CoreAudioDeviceClient>();
            MonitorRuntime* monitor = &m;
            // Opened for output only. The callback gets the whole runtime, not just the monitor,
            // because it may have to run the mix cycle itself.
            const bool ok = m.client->start(device, frames, rate, false, true,
                                            [&r, monitor, frames](const float* const*, uint32_t, float* const* out,
                                                                  uint32_t outCount, uint32_t n) {
                                                r.monitorCallback(*monitor, out, outCount, n, frames);
                                            });
            m.isActive.store(ok);
            m.isMissing.store(!ok);
            // One block of the device as it really runs, plus the latency the device reports for
            // its output.
            if (ok) m.latencyFrames.store(m.client->bufferFrameSize() + m.client->outputLatencyFrames());
        }

        if (deviceOn) {
            const std::string uid = "com.qev.virodazarov.eng." + spec.id;
            uint32_t device = CoreAudioSystem::findDeviceByUID(uid);
            // The device may appear only some time after the driver took the list. After the first
            // lookup come up to five more, 20 ms apart, so a device that never appears costs about
            // 100 ms.
            for (int retry = 0; device == 0 && driverTookList && retry < 5; ++retry) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                device = CoreAudioSystem::findDeviceByUID(uid);
            }
            if (device != 0) {
                r.engineClient = std::make_unique<CoreAudioDeviceClient>();
                // The callback asks its own client for the skipped frames. The runtime owns that
                // client and stops it before it goes, so the plain pointer holds.
                const CoreAudioDeviceClient* client = r.engineClient.get();
                const bool ok = r.engineClient->start(
                    device, frames, rate, true, true,
                    [&r, frames, client](const float* const* in, uint32_t inCount, float* const* out,
                                         uint32_t outCount, uint32_t n) {
                        r.engineCallback(in, inCount, out, outCount, n, frames, client->skippedFrames());
                    });
                // The device may run with another block than the one asked for. This is stored
                // before setRingOffsets below, which reads it when the engine runs.
                if (ok) r.engineBufferFrames.store(r.engineClient->bufferFrameSize());
                r.engineRunning.store(ok);
                r.appDeviceID = CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev." + spec.id);
            }
            // Also needed without an engine device: the offsets then follow the first active
            // monitor.
            setRingOffsets(r, frames);
        }
        runtimes.push_back(std::move(runtime));
    }
    // What is left belongs to nodes that were removed, changed their format or shared an id; those
    // instances are destroyed here.
    pool.clear();
}

void RouterGraph::stopAll() {
    std::lock_guard lock(impl->mutex);
    // Every runtime is stopped before the first one is destroyed.
    for (auto& r : impl->runtimes) stopRuntime(*r);
    impl->runtimes.clear();
    impl->pluginPool.clear();
}

// ---- Live setters ----

void RouterGraph::setDeviceMasterVolume(const std::string& deviceId, float volume) {
    std::lock_guard lock(impl->mutex);
    for (auto& r : impl->runtimes)
        if (r->spec.id == deviceId) {
            // The spec's copy is guarded by the mutex, while the atomic carries the same limited
            // value to the IO thread, which takes no lock. The other setters follow this pattern.
            r->spec.masterVolume = clampUnit(volume);
            r->masterVolume.store(r->spec.masterVolume, std::memory_order_relaxed);
            return;
        }
}

void RouterGraph::setSourceVolume(const std::string& deviceId, const std::string& sourceId, float volume) {
    std::lock_guard lock(impl->mutex);
    forEachNode(impl->runtimes, deviceId, &VirtualDeviceRuntime::sources, sourceId, [&](SourceRuntime& s) {
        s.spec.volume = clampUnit(volume);
        s.volume.store(s.spec.volume, std::memory_order_relaxed);
    });
}

void RouterGraph::setMonitorVolume(const std::string& deviceId, const std::string& monitorId, float volume) {
    std::lock_guard lock(impl->mutex);
    forEachNode(impl->runtimes, deviceId, &VirtualDeviceRuntime::monitors, monitorId, [&](MonitorRuntime& m) {
        m.spec.volume = clampUnit(volume);
        m.volume.store(m.spec.volume, std::memory_order_relaxed);
    });
}

void RouterGraph::setMixerChannelParams(const std::string& deviceId, const std::string& mixerId, uint32_t index,
                                        float fader, float pan, bool muted) {
    // The strips are a fixed array of eight, so index 8 and above is ignored before anything is
    // touched.
    if (index >= kMixerStrips) return;
    std::lock_guard lock(impl->mutex);
    forEachNode(impl->runtimes, deviceId, &VirtualDeviceRuntime::mixers, mixerId, [&](MixerNodeRuntime& m) {
        const float f = clampUnit(fader), p = clampPan(pan);
        // The spec may list fewer channels than there are strips. With two listed, setting index 5
        // changes only the running strip.
        if (index < m.spec.channels.size()) m.spec.channels[index] = MixerChannelSpec{f, p, muted};
        // Three separate relaxed stores: a block mixed at the same moment may see the new fader
        // with the old pan.
        m.strips[index].fader.store(f, std::memory_order_relaxed);
        m.strips[index].pan.store(p, std::memory_order_relaxed);
        m.strips[index].muted.store(muted, std::memory_order_relaxed);
    });
}

void RouterGraph::setMixerMasterFader(const std::string& deviceId, const std::string& mixerId, float fader) {
    std::lock_guard lock(impl->mutex);
    forEachNode(impl->runtimes, deviceId, &VirtualDeviceRuntime::mixers, mixerId, [&](MixerNodeRuntime& m) {
        m.spec.masterFader = clampUnit(fader);
        m.masterFader.store(m.spec.masterFader, std::memory_order_relaxed);
    });
}

void RouterGraph::setMixerBypassed(const std::string& deviceId, const std::string& mixerId, bool bypassed) {
    std::lock_guard lock(impl->mutex);
    forEachNode(impl->runtimes, deviceId, &VirtualDeviceRuntime::mixers, mixerId, [&](MixerNodeRuntime& m) {
        m.spec.bypassed = bypassed;
        m.bypassed.store(bypassed, std::memory_order_relaxed);
    });
}

// ---- Plug-in access ----

namespace {
// Searches all devices and passes over nodes without an instance. The pointer is good only while
// the caller holds the mutex, since an apply or stopAll may destroy the host afterwards.
IPluginHost* findHost(const std::vector<std::unique_ptr<VirtualDeviceRuntime>>& runtimes, const std::string& nodeId) {
    for (auto& r : runtimes)
        for (auto& n : r->vst3Nodes)
            if (n->spec.id == nodeId && n->host) return n->host.get();
    return nullptr;
}
}  // namespace

// False means that no node of this id has an instance. True says only that the request was passed
// on, not that a window appeared.
bool RouterGraph::openVST3Editor(const std::string& nodeId, const std::string& title) {
    std::lock_guard lock(impl->mutex);
    IPluginHost* host = findHost(impl->runtimes, nodeId);
    if (!host) return false;
    host->openEditor(title);
    return true;
}

std::string RouterGraph::captureVST3StateBase64(const std::string& nodeId) const {
    std::lock_guard lock(impl->mutex);
    IPluginHost* host = findHost(impl->runtimes, nodeId);
    // An empty string stands for a node without an instance.
    return host ? host->getStateBase64() : std::string();
}

std::vector<uint8_t> RouterGraph::captureVST3ThumbnailPNG(const std::string& nodeId) const {
    std::lock_guard lock(impl->mutex);
    IPluginHost* host = findHost(impl->runtimes, nodeId);
    // As with the state, a node without an instance gives an empty result rather than an error.
    return host ? host->getLastEditorThumbnailPNG() : std::vector<uint8_t>();
}

}  // namespace qev
