// The router graph without an audio server: specs become runtimes (plug-in
// instances reused by id and format, nodes missing where nothing can be
// found), live setters, the driver's device list text, the mix cycle driven
// directly through pass-through sources, and the telemetry read-out.
#include <gtest/gtest.h>

#include <cmath>

#include "GraphTestSupport.h"
#include "RouterRuntime.h"

namespace {

using namespace graphtest;
using qev::engine::VirtualDeviceRuntime;

constexpr uint32_t kFrames = 64;

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override { graph.setPluginHostFactory(MakeFactory(log, &made)); }

    VirtualDeviceRuntime& Device(size_t i = 0) { return *graph.runtimeImpl().runtimes.at(i); }

    // A device "dev" with one monitor, built afresh, its device active.
    qev::engine::MonitorRuntime& OneActiveMonitor() {
        qev::VirtualDeviceSpec d;
        d.id = "dev";
        d.monitors = {Monitor("m", "x")};
        graph.applyConfiguration({});
        graph.applyConfiguration({d});
        auto& m = *Device().monitors[0];
        m.isActive.store(true);
        return m;
    }

    // A device "dev" with one hardware source (its device missing: the test
    // writes its ring), built afresh.
    qev::engine::SourceRuntime& OneRingSource() {
        qev::VirtualDeviceSpec d;
        d.id = "dev";
        d.sources = {Source("hw", 0, 1, "no.such.device")};
        graph.applyConfiguration({});
        graph.applyConfiguration({d});
        return *Device().sources[0];
    }

    // A ring source whose device writes blocks of `writer` frames (each
    // sample 0.5), read by the engine's cycles of `block` frames into two
    // channels.
    struct RingFeed {
        qev::engine::SourceRuntime& source;
        VirtualDeviceRuntime& device;
        uint32_t block;
        std::vector<float> samples, left, right;

        RingFeed(qev::engine::SourceRuntime& s, VirtualDeviceRuntime& d, uint32_t writer, uint32_t engineBlock)
            : source(s), device(d), block(engineBlock), samples(writer, 0.5f), left(engineBlock), right(engineBlock) {
            source.writerBlock.store(writer);
        }
        void write() {
            const float* src[1] = {samples.data()};
            source.ring.writePlanar(src, uint32_t(samples.size()), 1);
        }
        // One engine cycle; `skipped`: frames its server skipped before it.
        void engine(uint32_t skipped = 0) {
            float* out[2] = {left.data(), right.data()};
            device.engineCallback(nullptr, 0, out, 2, block, block, skipped);
        }
    };
    RingFeed FeedOneRingSource(uint32_t writer, uint32_t block) {
        auto& s = OneRingSource();
        return RingFeed(s, Device(), writer, block);
    }

    // Runs one block with `input` on the pass-through sources; returns the
    // virtual output.
    std::vector<std::vector<float>> Cycle(const std::vector<std::vector<float>>& input, uint32_t outChannels = 2,
                                          uint32_t frames = kFrames) {
        std::vector<const float*> in;
        for (auto& c : input) in.push_back(c.data());
        out.assign(outChannels, std::vector<float>(frames, 7.0f));
        std::vector<float*> o;
        for (auto& c : out) o.push_back(c.data());
        Device().processMixCycle(in.data(), uint32_t(in.size()), o.data(), outChannels, frames, kFrames);
        return out;
    }

    static qev::VirtualDeviceSpec OneSource(uint32_t channels = 2) {
        qev::VirtualDeviceSpec d;
        d.id = "dev";
        d.name = "Dev";
        d.sources.push_back(Source("pt", 2, channels));
        return d;
    }

    PluginLog log;
    std::map<std::string, TestPlugin*> made;
    qev::RouterGraph graph;
    std::vector<std::vector<float>> out;
};

std::vector<float> Const(float v) { return std::vector<float>(kFrames, v); }

TEST_F(GraphTest, MixerStripLawPanMuteMasterAndBypass) {
    struct Case {
        float fader, pan;
        bool muted;
        float master;
        bool bypass;
        uint32_t strip;
        float left, right;
    };
    const float h = 0.70710677f;
    const Case cases[] = {
        {0.8f, 0.0f, false, 0.8f, false, 0, h, h},
        {1.0f, 0.0f, false, 0.8f, false, 0, 2.0f * h, 2.0f * h},
        {0.4f, 0.0f, false, 0.8f, false, 0, 0.25f * h, 0.25f * h},
        {0.001f, 0.0f, false, 0.8f, false, 0, 0.0f, 0.0f},
        {0.8f, 0.0f, true, 0.8f, false, 0, 0.0f, 0.0f},
        {0.8f, -1.0f, false, 0.8f, false, 0, 1.0f, 0.0f},
        {0.8f, -3.0f, false, 0.8f, false, 0, 1.0f, 0.0f},
        {0.8f, 0.0f, false, 0.0f, false, 0, 0.0f, 0.0f},
        {0.8f, 0.0f, false, 1.0f, false, 0, 2.0f * h, 2.0f * h},
        {0.3f, 0.9f, true, 0.0f, true, 0, 1.0f, 0.0f},
        {0.3f, 0.9f, true, 0.0f, true, 3, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fader " << c.fader << " pan " << c.pan << " strip " << c.strip);
        auto d = OneSource(1);
        qev::MixerNodeSpec m;
        m.id = "mix";
        m.channels.resize(3);
        d.mixerNodes.push_back(m);
        d.wires = {Wire(qev::kWireSourceToMixer, "pt", 0, "mix", c.strip), Wire(qev::kWireMixerToVirtualOut, "mix", 0, "", 0),
                   Wire(qev::kWireMixerToVirtualOut, "mix", 1, "", 1)};
        graph.applyConfiguration({d});
        // Live values reach the next block without a rebuild.
        graph.setMixerChannelParams("dev", "mix", c.strip, c.fader, c.pan, c.muted);
        graph.setMixerMasterFader("dev", "mix", c.master);
        graph.setMixerBypassed("dev", "mix", c.bypass);
        auto o = Cycle({Const(1.0f)});
        EXPECT_EQ(o[0][5], c.left);
        EXPECT_EQ(o[1][5], c.right);
    }
}

TEST_F(GraphTest, LiveSettersClampAndIgnoreWhatIsNotThere) {
    auto d = OneSource();
    qev::MixerNodeSpec m;
    m.id = "mix";
    m.channels.resize(3);
    d.mixerNodes.push_back(m);
    graph.applyConfiguration({d});
    auto& mixer = *Device().mixers[0];
    graph.setMixerChannelParams("dev", "mix", 8, 0.1f, 0.1f, true);
    for (auto& s : mixer.strips) EXPECT_EQ(s.fader.load(), 0.8f);
    graph.setMixerChannelParams("dev", "mix", 5, 0.5f, -3.0f, true);
    EXPECT_EQ(mixer.strips[5].fader.load(), 0.5f);
    EXPECT_EQ(mixer.strips[5].pan.load(), -1.0f);
    EXPECT_EQ(mixer.spec.channels.size(), 3u);
    graph.setSourceVolume("dev", "pt", 1.7f);
    EXPECT_EQ(Device().sources[0]->volume.load(), 1.0f);
    graph.setDeviceMasterVolume("dev", -2.0f);
    EXPECT_EQ(Device().masterVolume.load(), 0.0f);
    graph.setSourceVolume("other", "pt", 0.1f);
    graph.setMixerMasterFader("dev", "nope", 0.1f);
    EXPECT_EQ(Device().sources[0]->volume.load(), 1.0f);
    EXPECT_EQ(mixer.masterFader.load(), 0.8f);
}

TEST_F(GraphTest, PluginsRunInWireOrderAndFeedbackCarriesNothing) {
    auto d = OneSource(1);
    d.vst3Nodes = {Plugin("A", "gain"), Plugin("B", "gain")};
    d.vst3Nodes[0].stateBase64 = "2";
    d.vst3Nodes[1].stateBase64 = "3";
    // B is listed after A but A feeds B; B also feeds A back.
    d.wires = {Wire(qev::kWireVST3ToVirtualOut, "B", 0, "", 0), Wire(qev::kWireVST3ToVST3, "A", 0, "B", 0),
               Wire(qev::kWireSourceToVST3, "pt", 0, "A", 0), Wire(qev::kWireVST3ToVST3, "B", 0, "A", 0)};
    graph.applyConfiguration({d});
    EXPECT_EQ(Cycle({Const(0.5f)})[0][0], 3.0f);
    // Listed the other way round, the order along the wires is the same.
    std::swap(d.vst3Nodes[0], d.vst3Nodes[1]);
    d.wires.pop_back();
    graph.applyConfiguration({d});
    EXPECT_EQ(Cycle({Const(0.5f)})[0][0], 3.0f);
}

TEST_F(GraphTest, BypassedMissingAndDisabledNodesPassAudioThrough) {
    struct Case {
        int inputs, outputs;
        bool bypassed, missing;
        std::vector<float> expected;  // outputs for inputs {1, 2}
    };
    const Case cases[] = {
        {1, 2, true, false, {1.0f, 1.0f}},
        {2, 1, true, false, {1.0f, 0.0f}},
        {2, 2, false, false, {3.0f, 3.0f}},
        {2, 2, false, true, {1.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << " in, " << c.outputs << " out");
        log.nextInputs = c.inputs;
        log.nextOutputs = c.outputs;
        auto d = OneSource(2);
        d.vst3Nodes = {Plugin(c.missing ? "Q" : "P", "channels", c.missing ? "missing" : "")};
        d.vst3Nodes[0].bypassed = c.bypassed;
        d.wires = {Wire(qev::kWireSourceToVST3, "pt", 0, d.vst3Nodes[0].id, 0), Wire(qev::kWireSourceToVST3, "pt", 1, d.vst3Nodes[0].id, 1),
                   Wire(qev::kWireVST3ToVirtualOut, d.vst3Nodes[0].id, 0, "", 0), Wire(qev::kWireVST3ToVirtualOut, d.vst3Nodes[0].id, 1, "", 1)};
        graph.applyConfiguration({d});
        auto o = Cycle({Const(1.0f), Const(2.0f)});
        EXPECT_EQ(o[0][9], c.expected[0]);
        EXPECT_EQ(o[1][9], c.expected[1]);
    }
}

TEST_F(GraphTest, RefusedBlocksAndDisabledDevicesAndOutOfRangeWires) {
    auto d = OneSource(1);
    d.wires = {Wire(qev::kWireSourceToVirtualOut, "pt", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "pt", 0, "", 2)};
    graph.applyConfiguration({d});
    EXPECT_EQ(Cycle({Const(0.5f)}, 3)[0][0], 0.5f);
    EXPECT_EQ(out[2][0], 0.0f) << "a wire to channel 2 of a 2-channel output carries nothing";
    EXPECT_EQ(Device().masterPeak.load(), 0.5f);
    for (uint32_t frames : {0u, 4097u}) {
        std::vector<std::vector<float>> in(1, std::vector<float>(4097, 0.25f));
        Cycle(in, 2, frames);
        if (frames) {
            EXPECT_EQ(out[0][0], 7.0f);
        }
        EXPECT_EQ(Device().masterPeak.load(), 0.5f);
    }
    d.enabled = false;
    graph.applyConfiguration({d});
    Device().masterPeak.store(1.0f);
    EXPECT_EQ(Cycle({Const(0.5f)})[0][3], 0.0f);
    EXPECT_FLOAT_EQ(Device().masterPeak.load(), 0.82f);
}

TEST_F(GraphTest, NonFiniteSamplesNeverReachMetersOrReports) {
    auto d = OneSource(1);
    d.vst3Nodes = {Plugin("X", "broken")};
    d.wires = {Wire(qev::kWireVST3ToVirtualOut, "X", 0, "", 0)};
    graph.applyConfiguration({d});
    Cycle({Const(0.5f)});
    auto snapshots = graph.getTelemetrySnapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].masterPeak, 0.0f);
    EXPECT_EQ(snapshots[0].vst3Meters[0].channelPeaks, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(snapshots[0].outputChannelPeaks, (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(GraphTest, InstancesAreReusedByIdAndFormatOnly) {
    auto d = OneSource();
    d.vst3Nodes = {Plugin("A", "gain"), Plugin("B", "gain")};
    d.vst3Nodes[0].stateBase64 = "1.5";
    graph.setGlobalAudioSettings(256, 48000);
    graph.applyConfiguration({d});
    EXPECT_EQ(log.loads, 2);
    EXPECT_EQ(made["A"]->maxBlock(), 512);
    auto* gainA = static_cast<GainPlugin*>(made["A"]);
    gainA->setGain(4.0f);  // a live parameter change the document does not know of

    // Same id and format, other bundle and state: kept, not restored.
    d.vst3Nodes[0].bundlePath = "elsewhere";
    d.vst3Nodes[0].stateBase64 = "9";
    d.vst3Nodes[1].pluginFormat = "au";  // other format: a new instance
    d.vst3Nodes.push_back(Plugin("A", "gain", "second"));  // same id twice: the second loads anew
    graph.setGlobalAudioSettings(1024, 48000);
    graph.applyConfiguration({d});
    EXPECT_EQ(log.loads, 4);
    EXPECT_EQ(log.destroyed, 1) << "the old instance of B goes at the end of the apply";
    EXPECT_EQ(graph.captureVST3StateBase64("A"), std::to_string(4.0f));
    EXPECT_EQ(made["A"]->maxBlock(), 1024);
    EXPECT_EQ(Device().vst3Nodes[1]->host->format(), "au");

    // After stopAll every node is loaded afresh from its saved state.
    graph.stopAll();
    EXPECT_EQ(log.destroyed, 4);
    graph.applyConfiguration({d});
    EXPECT_EQ(graph.captureVST3StateBase64("A"), std::to_string(9.0f));

    EXPECT_TRUE(graph.openVST3Editor("A", "Title"));
    EXPECT_FALSE(graph.openVST3Editor("nope", "Title"));
    EXPECT_EQ(graph.captureVST3ThumbnailPNG("A").size(), 4u);
    EXPECT_EQ(graph.captureVST3StateBase64("nope"), "");
}

TEST_F(GraphTest, DeviceListTextAndGlobalSettings) {
    qev::VirtualDeviceSpec a, b;
    a.id = "a";
    a.name = "Quote\" back\\ line\n tab\t";
    a.outputChannels = 0;
    b.id = "b";
    b.name = "B";
    b.outputChannels = 40;
    b.enabled = false;
    graph.setGlobalAudioSettings(16, 44100.5);
    EXPECT_EQ(graph.globalBufferSize(), 32u);
    EXPECT_EQ(graph.globalSampleRate(), 48000.0);
    graph.setGlobalAudioSettings(2048, 96000);
    EXPECT_EQ(graph.globalBufferSize(), 1024u);
    EXPECT_EQ(graph.globalSampleRate(), 96000.0);
    graph.setGlobalAudioSettings(256, 96000.5);
    EXPECT_EQ(graph.globalBufferSize(), 256u);
    EXPECT_EQ(graph.globalSampleRate(), 96000.0);
    EXPECT_EQ(graph.driverDeviceListJSON({}), "[]");
    EXPECT_EQ(graph.driverDeviceListJSON({a, b}),
              "[{\"id\":\"a\",\"name\":\"Quote\\\" back\\\\ line\\n tab\t\",\"channels\":1,\"sampleRate\":96000,"
              "\"enabled\":true},{\"id\":\"b\",\"name\":\"B\",\"channels\":32,\"sampleRate\":96000,\"enabled\":false}]");
}

// The ring cushion of the breakdown is what the source's reader keeps: it
// grows by a stall's margin, and once the source has run steadily (here
// quietly, so the margin goes within a minute) it comes down with the
// margin to the ring's offset again.
TEST_F(GraphTest, RingCushionFollowsTheStallMarginUpAndDown) {
    auto d = OneSource();
    d.sources = {Source("hw", 0, 2, "no.such.device")};
    graph.applyConfiguration({d});
    auto& source = *Device().sources.at(0);
    const uint32_t offset = qev::ringLatencyOffset(kFrames, kFrames);
    auto cushion = [&] { return graph.getTelemetrySnapshots().at(0).engineRingSamples; };
    auto total = [&] { return graph.getTelemetrySnapshots().at(0).totalRoundtripSamples; };
    ASSERT_EQ(cushion(), offset);
    const uint32_t steadyTotal = total();

    std::vector<float> samples(32 * kFrames, 0.25f);
    const float* in[2] = {samples.data(), samples.data()};
    std::vector<float> left(kFrames), right(kFrames);
    float* dst[2] = {left.data(), right.data()};
    uint32_t held = 0;
    // The device's IO callback writes (unless stalled, then the backlog at
    // once) and the mix cycle reads, on one clock.
    auto step = [&](bool stalled) {
        if (stalled) {
            ++held;
        } else {
            source.ring.writePlanar(in, (held + 1) * kFrames, 2);
            held = 0;
        }
        source.readBlock(dst, 2, kFrames, kFrames);
    };
    for (int s = 0; s < 100; ++s) step(false);
    for (int s = 0; s < 16; ++s) step(true);
    step(false);
    const uint32_t grown = cushion();
    EXPECT_GT(grown, offset + 512);
    EXPECT_EQ(total(), steadyTotal + (grown - offset));
    const uint64_t dryReads = source.ring.underrunCount();

    // The stream falls quiet (below -60 dBFS), so the margin goes at the
    // quick rate.
    std::fill(samples.begin(), samples.end(), 0.0005f);
    uint64_t frames = 0;
    while (cushion() == grown && frames < 60 * 48000) {
        step(false);
        frames += kFrames;
    }
    EXPECT_GE(frames + kFrames, qev::RingStallMargin::kSteadyFrames)
        << "the margin went before the stream ran steadily";
    while (cushion() > offset && frames < 60 * 48000) {
        step(false);
        frames += kFrames;
    }
    EXPECT_EQ(cushion(), offset) << "after " << frames << " frames";
    EXPECT_EQ(total(), steadyTotal);
    EXPECT_EQ(source.ring.underrunCount(), dryReads) << "only the stall ran the ring dry";
}

// A device source whose clock moves to a quantum eight times its block runs
// the first larger cycles as its old cycles back to back before its IO has
// restarted at the new size: the clock's first larger cycle comes one old
// cycle after the last small one and the next one old cycle after that
// (the clock announces the new quantum a cycle early), then one a quantum
// later, which the restarted IO hands over whole. The ring reads on
// through it all without running dry; a writer held up meanwhile, whose
// cycles come back to back late, leaves the ring sized for its block.
TEST_F(GraphTest, ADeviceThatRunsALargerQuantumBeforeItRestartsKeepsTheRingFlowing) {
    auto d = OneSource();
    d.sources = {Source("hw", 0, 2, "no.such.device")};
    graph.applyConfiguration({d});
    auto& source = *Device().sources.at(0);
    constexpr double kRate = 48000;
    constexpr uint32_t kQuantum = 8 * kFrames;
    auto at = [&](uint64_t frame) { return uint64_t(double(frame) / kRate * 1e9); };
    std::vector<float> samples(2 * kQuantum, 0.25f);
    const float* in[2] = {samples.data(), samples.data()};
    std::vector<float> left(kFrames), right(kFrames);
    float* dst[2] = {left.data(), right.data()};
    // Whole blocks of the clock's time: the device's writes due then (each
    // a cycle of `n` frames, all at the step's time), then the mix cycle's
    // read.
    uint64_t step = 0;
    auto run = [&](uint32_t cycles, uint32_t n) {
        for (uint32_t c = 0; c < cycles; ++c) source.writeDeviceBlock(in, 2, n, at(step * kFrames) + c * 1000, kRate);
        source.readBlock(dst, 2, kFrames, kFrames);
        ++step;
    };
    for (int s = 0; s < 200; ++s) run(1, kFrames);
    // Held up for three cycles, then back to back.
    for (int s = 0; s < 3; ++s) run(0, kFrames);
    run(4, kFrames);
    for (int s = 0; s < 50; ++s) run(1, kFrames);
    EXPECT_EQ(source.writerBlock.load(), kFrames) << "cycles a late writer caught up on are no larger block";
    EXPECT_EQ(source.ringOffset.load(), qev::ringLatencyOffset(kFrames, kFrames));
    const uint64_t dry = source.ring.underrunCount();

    run(8, kFrames);
    run(8, kFrames);
    for (uint32_t s = 0; s < 7; ++s) run(0, kFrames);  // the IO restarts
    for (int q = 0; q < 100; ++q) {
        run(1, kQuantum);
        for (uint32_t s = 1; s < kQuantum / kFrames; ++s) run(0, kQuantum);
    }
    EXPECT_EQ(source.ring.underrunCount(), dry) << "the ring ran dry across the change of the quantum";
    EXPECT_EQ(source.ringOffset.load(), qev::ringLatencyOffset(kFrames, kQuantum));
}

TEST_F(GraphTest, MissingNodesAndLatencyBreakdown) {
    auto d = OneSource();
    d.sources.push_back(Source("hw", 0, 2, "no.such.device"));
    d.sources.push_back(Source("odd", 5, 2));
    d.vst3Nodes = {Plugin("A", "delay64"), Plugin("B", "delay256"), Plugin("C", "delay1000"), Plugin("M", "x", "missing")};
    d.vst3Nodes[2].bypassed = true;
    d.vst3Nodes[3].inputChannels = 0;
    d.vst3Nodes[3].outputChannels = 0;
    d.wires = {Wire(qev::kWireVST3ToVST3, "A", 0, "B", 0), Wire(qev::kWireVST3ToVST3, "B", 0, "A", 0),
               Wire(qev::kWireVST3ToVST3, "C", 0, "A", 0)};
    graph.applyConfiguration({d});
    auto t = graph.getTelemetrySnapshots().at(0);
    EXPECT_EQ(t.vst3PdcSamples, 64u + 256u) << "the wire closing the cycle carries nothing and adds no delay";
    EXPECT_EQ(t.vst3Latencies[2].second, 0u);
    EXPECT_TRUE(t.vst3Meters[3].isMissing);
    EXPECT_FALSE(t.vst3Meters[3].isActive);
    EXPECT_EQ(t.vst3Channels[3].inputChannels, 0);
    EXPECT_EQ(t.vst3Channels[3].outputChannels, 1);
    EXPECT_TRUE(t.sourceMeters[0].isActive);
    EXPECT_TRUE(t.sourceMeters[1].isMissing);
    EXPECT_FALSE(t.sourceMeters[2].isMissing || t.sourceMeters[2].isActive);
    // The unopened hardware source's ring keeps the offset for the graph's
    // block on both ends.
    const uint32_t ring = qev::ringLatencyOffset(64, 64);
    EXPECT_EQ(t.engineRingSamples, ring);
    EXPECT_EQ(t.virtualDriverSamples, 0u) << "no engine device without a server";
    EXPECT_EQ(t.totalRoundtripSamples, ring + 320u);

    // Two plug-ins in parallel count the longer one (the source wires into
    // them add nothing).
    d.wires = {Wire(qev::kWireSourceToVST3, "pt", 0, "A", 0), Wire(qev::kWireSourceToVST3, "pt", 0, "B", 0)};
    d.sources.resize(1);
    graph.applyConfiguration({d});
    t = graph.getTelemetrySnapshots().at(0);
    EXPECT_EQ(t.vst3PdcSamples, 256u);
    EXPECT_EQ(t.engineRingSamples, 0u) << "a pass-through source is read in the cycle that receives it";

    // More sources than nodes, a later source feeding the only plug-in.
    d.sources = {Source("s0", 2, 1), Source("s1", 2, 1), Source("s2", 2, 1)};
    d.vst3Nodes.resize(1);
    d.wires = {Wire(qev::kWireSourceToVST3, "s2", 0, "A", 0)};
    graph.applyConfiguration({d});
    EXPECT_EQ(graph.getTelemetrySnapshots().at(0).vst3PdcSamples, 64u);
}

TEST_F(GraphTest, OneThreadClocksTheMixAtATime) {
    qev::VirtualDeviceSpec d;
    d.id = "dev";
    d.sources = {Source("hw", 0, 1, "no.such.device")};
    d.monitors = {Monitor("m1", "x"), Monitor("m2", "y")};
    graph.applyConfiguration({d});
    auto& r = Device();
    for (auto& m : r.monitors) m->isActive.store(true);
    std::vector<float> block(kFrames, 0.5f), outL(kFrames), outR(kFrames);
    const float* src[1] = {block.data()};
    float* out[2] = {outL.data(), outR.data()};
    auto consumed = [&] { return r.sources[0]->ring.readPosition(); };
    auto feed = [&] { r.sources[0]->ring.writePlanar(src, kFrames, 1); };

    // Without the engine the first active monitor runs the cycle, the second
    // only reads. The cycle starts reading the ring once its gate has seen
    // the writer's blocks come and the ring hold a block and the ring's
    // offset: a block written before each cycle until it does.
    for (int cycle = 0; cycle < 1000 && consumed() == 0; ++cycle) {
      feed();
      r.monitorCallback(*r.monitors[1], out, 2, kFrames, kFrames);
      ASSERT_EQ(consumed(), 0u) << "the second monitor ran the cycle";
      r.monitorCallback(*r.monitors[0], out, 2, kFrames, kFrames);
    }
    ASSERT_GT(consumed(), 0u) << "the first monitor never ran the cycle";
    uint64_t at = consumed();
    feed();
    r.monitorCallback(*r.monitors[1], out, 2, kFrames, kFrames);
    EXPECT_EQ(consumed(), at);
    r.monitorCallback(*r.monitors[0], out, 2, kFrames, kFrames);
    EXPECT_EQ(consumed(), at + kFrames);
    at = consumed();
    // While a monitor is inside the cycle the engine's first block skips it;
    // from then on the engine owns the clock, even before the graph marks it
    // running.
    r.mixBusy.store(true);
    r.engineCallback(nullptr, 0, out, 2, kFrames, kFrames);
    EXPECT_EQ(consumed(), at);
    r.mixBusy.store(false);
    feed();
    r.monitorCallback(*r.monitors[0], out, 2, kFrames, kFrames);
    EXPECT_EQ(consumed(), at) << "a monitor ran the cycle after the engine claimed it";
    r.engineCallback(nullptr, 0, out, 2, kFrames, kFrames);
    EXPECT_EQ(consumed(), at + kFrames);
}

// Cycles the engine device's server skipped (its IO thread came too late)
// while a monitor's device read on: the monitor's ring keeps the engine's
// time (the skipped frames are silence) and so the delay its figure says.
// Left short by them, a ring whose stall margin covered them played up to
// the margin earlier than the figure for seconds (clicks at a monitor came
// 700 to 900 frames before the breakdown's figure on a busy machine).
TEST_F(GraphTest, SkippedEngineCyclesLeaveTheMonitorsDelayAtItsFigure) {
    auto& m = OneActiveMonitor();
    auto& r = Device();
    std::vector<float> outL(kFrames), outR(kFrames);
    float* out[2] = {outL.data(), outR.data()};
    auto engine = [&](uint32_t skipped = 0) { r.engineCallback(nullptr, 0, out, 2, kFrames, kFrames, skipped); };
    auto monitor = [&] { r.monitorCallback(m, out, 2, kFrames, kFrames); };
    auto steady = [&](int cycles) {
        for (int i = 0; i < cycles; ++i) engine(), monitor();
    };
    // What the monitor's read finds after the engine's block, against the
    // block plus what the figure says the ring keeps.
    auto offFigure = [&] {
        engine();
        const double off = double(m.ring.availableFrames()) - double(kFrames + m.readOffset(kFrames));
        monitor();
        return off;
    };
    steady(300);
    ASSERT_NEAR(offFigure(), 0.0, kFrames);
    // The engine held up past what the ring holds: the ring runs dry and
    // grows a margin of about the stall's length.
    for (int i = 0; i < 20; ++i) monitor();
    steady(300);
    ASSERT_GE(m.stallMargin.frames(), 960u);
    ASSERT_NEAR(offFigure(), 0.0, kFrames);
    // Now the server skips 15 of the engine's cycles while the monitor's
    // device reads on; the margin covers them.
    for (int i = 0; i < 15; ++i) monitor();
    engine(15 * kFrames);
    monitor();
    steady(50);
    EXPECT_NEAR(offFigure(), 0.0, kFrames) << "margin " << m.stallMargin.frames();
}

// The engine and a monitor's device with equal blocks (512), started in the
// orders seen on a PipeWire server: the monitor's device ran the first cycle
// of the mix before the engine's came; the engine's IO thread started late
// and caught up its cycles back to back, or so did the monitor's device; or
// the engine started so late that its server skipped the time before its
// second cycle (written as silence). From then on the engine writes a block
// before each of the monitor's reads, and the monitor's delay is the one its
// figure says. The ring's reader took the
// first block it saw for the grid its blocks are due on, and counted every
// later block a whole block off that grid: the monitor played a block
// earlier or later than its figure for 10 to 20 seconds.
TEST_F(GraphTest, AMonitorsDelayIsItsFigureHoweverTheEngineStarted) {
    constexpr uint32_t kBlock = 512;
    // Steps: a monitor's read, the graph marking the engine running, or an
    // engine block after that much skipped time.
    constexpr int kRead = -1, kRunning = -2;
    struct Case {
        const char* name;
        std::vector<int> start;
    };
    std::vector<int> held;
    for (int i = 0; i < 50; ++i) held.insert(held.end(), {0, kRead});
    held.insert(held.end(), {kRead, kRead, kRead, 0, 0, 0});  // both held for two cycles, then caught up
    const Case cases[] = {
        {"in step", {}},
        {"the monitor ran the first cycle", {kRead, kRunning, kRead}},
        {"the engine caught up its late start", {0, kRead, 0, 0, 0, 0, 0, 0, 0}},
        {"the engine caught up its late start, its first two blocks seen at once",
         {0, 0, kRead, 0, 0, 0, 0, 0, 0, 0, kRead}},
        {"the monitor's device caught up its late start", {0, kRead, 0, kRead, kRead, kRead, kRead, kRead, kRead}},
        {"the engine's server skipped the time before its second cycle", {0, kRead, 8 * int(kBlock), kRead}},
        {"a hold of both threads later on", held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = OneActiveMonitor();
        auto& r = Device();
        m.ringOffset.store(qev::ringLatencyOffset(kBlock, kBlock));
        std::vector<float> outL(kBlock), outR(kBlock);
        float* out[2] = {outL.data(), outR.data()};
        auto monitor = [&] { r.monitorCallback(m, out, 2, kBlock, kBlock); };
        for (const int step : c.start) {
            if (step == kRead) {
                monitor();
            } else if (step == kRunning) {
                r.engineRunning.store(true);
            } else {
                r.engineRunning.store(true);
                r.engineCallback(nullptr, 0, out, 2, kBlock, kBlock, uint32_t(step));
            }
        }
        r.engineRunning.store(true);
        // What the monitor's read finds after the engine's block, against the
        // block plus what the figure says the ring keeps, over about 7 s.
        double worst = 0.0;
        for (int i = 0; i < 650; ++i) {
            r.engineCallback(nullptr, 0, out, 2, kBlock, kBlock);
            const double off = double(m.ring.availableFrames()) - double(kBlock + m.readOffset(kBlock));
            if (i >= 20 && std::fabs(off) > std::fabs(worst)) worst = off;
            monitor();
        }
        EXPECT_LE(std::fabs(worst), kBlock / 8.0) << "frames off the figure at worst";
        EXPECT_EQ(m.ring.resyncCount(), 0u);
    }
}

// The same skip with the monitor's device held up together with the
// engine's (a machine that held both threads at once): the engine's first
// cycle after the hold writes the skipped time's silence before the
// monitor's device has read through that time, which then runs its cycles
// for it late while the engine, late again, writes a block between. Taken
// for fill above the target, the silence made the ring resync and drop what
// the monitor's catch-up was about to read: the monitor played up to 576
// frames earlier than its figure, made up at 72 frames a second.
TEST_F(GraphTest, SkippedEngineCyclesTheMonitorCatchesUpOnLeaveItsDelayAtItsFigure) {
    struct Case {
        const char* name;
        // The monitor's reads of the 15 skipped cycles and the engine's two
        // blocks: during the hold, then before and after the engine's next block.
        int inHold, beforeBlock, afterBlock;
    };
    const Case cases[] = {
        {"held with the engine", 0, 9, 8},
        {"held for half the skip", 7, 5, 5},
        {"caught up before the engine's next block", 0, 16, 1},
        {"read on through the hold", 15, 1, 1},
    };
    std::vector<float> outL(kFrames), outR(kFrames);
    float* out[2] = {outL.data(), outR.data()};
    for (const Case& c : cases)
        for (const bool margin : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (margin ? ", with a margin" : ", without a margin"));
            auto& m = OneActiveMonitor();
            auto& r = Device();
            auto engine = [&](uint32_t skipped = 0) { r.engineCallback(nullptr, 0, out, 2, kFrames, kFrames, skipped); };
            auto monitor = [&](int reads) {
                for (int i = 0; i < reads; ++i) r.monitorCallback(m, out, 2, kFrames, kFrames);
            };
            auto steady = [&](int cycles) {
                for (int i = 0; i < cycles; ++i) engine(), monitor(1);
            };
            steady(300);
            if (margin) {
                monitor(20);  // a stall: the margin grows by about its length
                steady(300);
            }
            ASSERT_EQ(m.stallMargin.frames() != 0, margin);
            const uint64_t resyncs = m.ring.resyncCount();
            monitor(c.inHold);
            engine(15 * kFrames);
            monitor(c.beforeBlock);
            engine();
            monitor(c.afterBlock);
            steady(50);
            engine();
            EXPECT_NEAR(double(m.ring.availableFrames()) - double(kFrames + m.readOffset(kFrames)), 0.0, kFrames)
                << "margin " << m.stallMargin.frames();
            monitor(1);
            EXPECT_EQ(m.ring.resyncCount(), resyncs);
        }
}

// The same skip on the sources' side: a source's device wrote on while the
// engine's cycles were skipped; the frames for the skipped time go, and the
// source's delay stays at its figure. Kept, they stayed as delay beyond it,
// drained over seconds (below the ring's resync threshold, which a
// 256-frame block puts at 1536 frames above the target). Where the machine
// held the source's device along with the engine's and it lost some or all
// of the skipped time, only what it did write for it goes: the block it
// wrote for the cycle that runs after the skip was counted twice (with the
// frames read since the block before it), that much more was dropped, and
// the ring stood a block below its target, read up at the correction limit
// for seconds (7 s at blocks of 512 on a busy machine).
TEST_F(GraphTest, SkippedEngineCyclesTakeTheirFramesOutOfTheSourcesRings) {
    constexpr uint32_t kBlock = 256, kSkipped = 4;
    // Blocks the source's device wrote between the last cycle before the
    // skip and the one after it: the skipped cycles' and that cycle's, or
    // fewer where it was held too.
    for (uint32_t written : {1u, 2u, 4u, kSkipped + 1}) {
        SCOPED_TRACE(std::to_string(written) + " blocks written for " + std::to_string(kSkipped) +
                     " skipped cycles and the one after them");
        auto& s = OneRingSource();
        auto& r = Device();
        std::vector<float> block(kBlock, 0.5f), outL(kBlock), outR(kBlock);
        const float* src[1] = {block.data()};
        float* out[2] = {outL.data(), outR.data()};
        auto feed = [&] { s.ring.writePlanar(src, kBlock, 1); };
        auto engine = [&](uint32_t skipped = 0) { r.engineCallback(nullptr, 0, out, 2, kBlock, kBlock, skipped); };
        // What the engine's read finds after the device's block, against the
        // block plus what the figure says the ring keeps.
        auto offFigure = [&] {
            feed();
            const double off = double(s.ring.availableFrames()) - double(kBlock + s.readOffset(kBlock));
            engine();
            return off;
        };
        for (int i = 0; i < 300; ++i) feed(), engine();
        ASSERT_NEAR(offFigure(), 0.0, 2.0);
        for (uint32_t i = 0; i < written; ++i) feed();
        engine(kSkipped * kBlock);
        EXPECT_EQ(s.ring.underrunCount(), 0u);
        for (int i = 0; i < 3; ++i) feed(), engine();
        const uint64_t resyncs = s.ring.resyncCount();
        EXPECT_LE(resyncs, 1u);
        for (int i = 0; i < 20; ++i) feed(), engine();
        EXPECT_NEAR(offFigure(), 0.0, 16.0);
        // A whole block off, the follower's due look would move some 300
        // blocks on and the controller make the block up then.
        for (int i = 0; i < 2000; ++i) feed(), engine();
        EXPECT_NEAR(offFigure(), 0.0, 8.0);
        EXPECT_NEAR(s.ring.lastRatio(), 1.0, 100e-6);
        EXPECT_EQ(s.ring.resyncCount(), resyncs);
        EXPECT_EQ(s.stallMargin.frames(), 0u);
    }
}

// The engine's and the source's devices held up together, the device's
// blocks landing just after the engine's cycles: the device hands over what
// it held up a few blocks at once right after the skip's cycle (as traced
// on a busy machine: three blocks, a cycle, four blocks), or loses the
// time, even its block for the cycle before the hold. Handed over late, the
// blocks stood above the target, below the ring's own resync threshold, and
// were read off at the correction limit (a thousand frames over 14 s at a
// capture's ring); lost, the ring held a block less than its figure while
// the follower counted every block a look late, ran dry at the next device
// cycle a few milliseconds late, and was pulled by a block at the
// correction limit once the follower's due look moved, 2 s on. The reader
// starts again on the steady blocks instead: the source's delay back at its
// figure within a few cycles, and nothing pulled later.
TEST_F(GraphTest, BlocksTheSourceHandsOverLateAfterASkipGoToo) {
    constexpr uint32_t kBlock = 256, kSkipped = 18;
    struct Case {
        bool lastLost;                // the block for the cycle before the hold
        std::vector<uint32_t> writes;  // after the skip's cycle and each one after it
    };
    const Case cases[] = {{false, {3, 4}}, {false, {2, 3}}, {false, {5}}, {false, {3, 1}},
                          {false, {4, 2, 2}}, {true, {1}}};
    for (const Case& c : cases) {
        std::string name = c.lastLost ? "the block before the hold lost, then" : "";
        for (uint32_t n : c.writes) name += " " + std::to_string(n);
        SCOPED_TRACE("blocks written after the cycles from the skip's on:" + name);
        RingFeed f = FeedOneRingSource(kBlock, kBlock);
        auto& s = f.source;
        // What the engine's read finds, against the block plus what the
        // figure says the ring keeps; the device's block lands after it.
        auto offFigure = [&] {
            const double off = double(s.ring.availableFrames()) - double(kBlock + s.readOffset(kBlock));
            f.engine(), f.write();
            return off;
        };
        for (int i = 0; i < 300; ++i) f.engine(), f.write();
        ASSERT_NEAR(offFigure(), 0.0, 2.0);
        if (c.lastLost) f.engine();
        f.engine(kSkipped * kBlock);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            if (i != 0) f.engine();
            for (uint32_t n = 0; n < c.writes[i]; ++n) f.write();
        }
        // The ring is back at its target within the next cycles.
        for (int i = 0; i < 4; ++i) f.engine(), f.write();
        const uint64_t resyncs = s.ring.resyncCount(), underruns = s.ring.underrunCount();
        for (int i = 0; i < 20; ++i) f.engine(), f.write();
        EXPECT_NEAR(offFigure(), 0.0, 16.0);
        for (int i = 0; i < 2000; ++i) f.engine(), f.write();
        EXPECT_NEAR(offFigure(), 0.0, 8.0);
        EXPECT_NEAR(s.ring.lastRatio(), 1.0, 100e-6);
        EXPECT_EQ(s.ring.underrunCount(), underruns);
        EXPECT_EQ(s.ring.resyncCount(), resyncs);
        EXPECT_EQ(s.stallMargin.frames(), 0u);
    }
}

// The same skip where the source's device hands over a graph quantum far
// above the engine's block at once (4096 frames into blocks of 32), and no
// burst lands in the skipped time: the ring's fill as the reads steer it is
// the fill right after the last burst, which the reads that did not happen
// leave as it was. Nothing was taken out then; the next burst found the
// skipped frames above the target, and the second the ring resynced, a jump
// in the sound a few bursts after the skip's gap (the virtual device broke
// twice for each skip of the engine device's server at 32/4096).
TEST_F(GraphTest, SkippedEngineCyclesTakeTheirFramesOutOfASourceWrittenInBursts) {
    constexpr uint32_t kBlock = 32, kBurst = 4096, kCyclesPerBurst = kBurst / kBlock;
    RingFeed f = FeedOneRingSource(kBurst, kBlock);
    auto& s = f.source;
    uint64_t cycle = 0;
    // The frames between the write and the read positions right after the
    // last burst.
    int64_t lag = 0;
    // Engine cycles the source's reader stayed silent in, its gate closed.
    uint64_t silent = 0;
    // The engine cycles up to `until`, the device's burst landing before every
    // kCyclesPerBurst-th.
    auto runTo = [&](uint64_t until) {
        for (; cycle < until; ++cycle) {
            if (cycle % kCyclesPerBurst == 0) {
                f.write();
                lag = int64_t(s.ring.writePosition() - s.ring.readPosition());
            }
            f.engine();
            silent += !s.readGate.isOpen();
        }
    };
    for (uint32_t skipped : {10u, 40u}) {
        SCOPED_TRACE(std::to_string(skipped) + " cycles skipped");
        // Settled, then the skip in the middle of a burst's reads.
        runTo((cycle / kCyclesPerBurst + 60) * kCyclesPerBurst + 1);
        const int64_t settled = lag;
        const uint64_t resyncs = s.ring.resyncCount();
        runTo(cycle + 40);
        silent = 0;
        f.engine(skipped * kBlock);
        cycle += skipped + 1;
        runTo((cycle / kCyclesPerBurst + 1) * kCyclesPerBurst + 1);
        EXPECT_NEAR(double(lag), double(settled), kBlock) << "the skipped frames stayed as delay";
        runTo(cycle + 30 * kCyclesPerBurst);
        EXPECT_NEAR(double(lag), double(settled), kBlock);
        EXPECT_EQ(s.ring.resyncCount(), resyncs) << "the frames for the skipped time went with a jump later";
        EXPECT_EQ(silent, 0u) << "the reader fell silent after the skip";
    }
}

}  // namespace

namespace {

// The microphone's ring at a quantum of 32 read by the engine's blocks of
// 512, through the mix cycle: the device's writes stall three times, each
// time delivering what it held up at once. The first two grow the stall
// margin to its limit; the third runs the ring dry longer than the margin
// takes in, and its frames came to stand up to five reader blocks above the
// target, just below the ring's resync threshold: the ring read them off at
// its correction limit, the pitch 1500 ppm high for the rest of the run.
// They go at once instead, and the pitch is the source's again.
TEST_F(GraphTest, ASourcesBacklogBeyondItsStallMarginGoesAtOnce) {
    constexpr uint32_t kBlock = 512, kWriter = 32, kWrites = kBlock / kWriter;
    RingFeed f = FeedOneRingSource(kWriter, kBlock);
    auto& s = f.source;
    // Stalls, in the device's blocks from its first: where, and how long.
    const uint32_t stalls[][2] = {{3000, 63}, {3750, 82}, {4500, 147}};
    uint32_t block = 0, pending = 0, stall = 0, lastOff = 0;
    const uint32_t end = 4500 + 147 + 3 * 48000 / kWriter;  // 3 s after the last stall
    for (; block < end; ++block) {
        const bool stalled = stall < 3 && block >= stalls[stall][0] && block < stalls[stall][0] + stalls[stall][1];
        ++pending;
        if (!stalled) {
            if (stall < 3 && block >= stalls[stall][0]) ++stall;
            for (; pending != 0; --pending) f.write();
        }
        if (block % kWrites == kWrites - 1) {
            f.engine();
            if (std::abs(s.ring.lastRatio() - 1.0) > 100e-6) lastOff = block;
        }
    }
    EXPECT_EQ(s.stallMargin.frames(), qev::RingStallMargin::kMaxStallMarginFrames);
    EXPECT_EQ(s.ring.resyncCount(), 1u);
    EXPECT_LT(lastOff, 4500 + 147 + 2 * 48000 / kWriter)
        << "the pitch " << (s.ring.lastRatio() - 1.0) * 1e6 << " ppm off at the end";
}

}  // namespace
