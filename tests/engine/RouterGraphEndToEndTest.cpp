// The router graph end to end in the audio-server stand-in with the real
// driver bundle, in the stepped clock: a simulated microphone through a test
// gain plug-in and a mixer to the virtual output, recorded by a simulated
// application from the app-facing device and played on a physical monitor;
// pass-through audio from an application back out of the virtual device;
// the monitor clocking the mix without an engine device; the measured
// latency against the telemetry's breakdown; and the loopback ping.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CoreAudioSystem.h"
#include "GraphTestSupport.h"
#include "RouterRuntime.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "hal/HalWorkspace.h"
#include "hal/RtCheck.h"

namespace {

namespace fs = std::filesystem;
using namespace graphtest;

constexpr char kDevices[] = R"({
  "defaultInput": "sim.mic", "defaultOutput": "sim.speakers",
  "devices": [
    {"uid": "sim.mic", "name": "Mic", "input": {"streams": [2], "latency": 0, "safetyOffset": 0,
      "signal": {"type": "noise", "amplitude": 0.25, "seed": 7}}},
    {"uid": "sim.mic512", "name": "Fixed Mic", "bufferFrameSize": 512, "bufferFrameSizeSettable": false,
      "input": {"streams": [1], "latency": 0, "safetyOffset": 0, "signal": {"type": "sine", "amplitude": 0.5}}},
    {"uid": "sim.mic-fast", "name": "Fast Mic", "clockErrorPpm": 300,
      "input": {"streams": [1], "latency": 0, "safetyOffset": 0, "signal": {"type": "sine", "amplitude": 0.5}}},
    {"uid": "sim.mic-slow", "name": "Slow Mic", "clockErrorPpm": -300,
      "input": {"streams": [1], "latency": 0, "safetyOffset": 0, "signal": {"type": "sine", "amplitude": 0.5}}},
    {"uid": "sim.speakers", "name": "Speakers", "output": {"streams": [2], "latency": 0, "safetyOffset": 0}},
    {"uid": "sim.loop-out", "name": "Loop Out", "output": {"streams": [2], "latency": 10, "safetyOffset": 5}},
    {"uid": "sim.loop-in", "name": "Loop In", "input": {"streams": [1], "latency": 7, "safetyOffset": 3}},
    {"uid": "sim.click-mic", "name": "Click Mic", "input": {"streams": [1], "latency": 24, "safetyOffset": 16,
      "signal": {"type": "impulse", "amplitude": 1.0, "position": 2400, "period": 4821}}},
    {"uid": "sim.monitor", "name": "Monitor", "output": {"streams": [{"channels": 2, "latency": 4}], "latency": 32, "safetyOffset": 16}},
    {"uid": "sim.monitor128", "name": "Slow Monitor", "bufferFrameSize": 128, "bufferFrameSizeSettable": false,
      "output": {"streams": [2], "latency": 12, "safetyOffset": 8}}
  ]})";

constexpr float kGain = 1.5f;
constexpr float kMaster = 0.9f;
constexpr float kMonitorVolume = 0.5f;

class GraphEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/qev-graph-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        std::ofstream(folder_ + "/devices.json") << kDevices;
        HalTestLogsClear();
    }
    void TearDown() override {
        graph.reset();
        if (HalServerIsRunning()) HalServerStop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void Start(bool withDriver) {
        const std::string plugIns = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
        const std::string deviceFile = folder_ + "/devices.json";
        HalServerSettings settings;
        HalServerSettingsInit(&settings);
        settings.plugInFolder = withDriver ? plugIns.c_str() : "";
        settings.storageFolder = folder_.c_str();
        settings.deviceFile = deviceFile.c_str();
        settings.clockMode = kHalClockStepped;
        settings.realTimePriority = false;
        ASSERT_EQ(HalServerStart(&settings), kHalNoError);
        graph = std::make_unique<qev::RouterGraph>();
        graph->setPluginHostFactory(MakeFactory(log));
    }

    static HalObjectID DeviceID(const std::string& uid) { return qev::CoreAudioSystem::findDeviceByUID(uid); }
    static void Run(int milliseconds) { ASSERT_EQ(HalClockAdvance(uint64_t(milliseconds) * 1'000'000), kHalNoError); }

    // The device "bus": mic -> gain -> mixer (two strips panned apart, a
    // muted third) -> virtual output and a monitor.
    static qev::VirtualDeviceSpec Bus(const std::string& monitorUID = "sim.speakers") {
        qev::VirtualDeviceSpec d;
        d.id = "bus";
        d.name = "Bus";
        d.masterVolume = kMaster;
        d.sources = {Source("mic", 0, 2, "sim.mic")};
        d.vst3Nodes = {Plugin("G", "gain")};
        d.vst3Nodes[0].stateBase64 = "1.5";
        qev::MixerNodeSpec m;
        m.id = "mix";
        m.channels = {{0.6f, -0.5f, false}, {0.9f, 0.5f, false}, {0.8f, 0.0f, true}};
        d.mixerNodes = {m};
        d.monitors = {Monitor("mon", monitorUID)};
        d.monitors[0].volume = kMonitorVolume;
        d.wires = {Wire(qev::kWireSourceToVST3, "mic", 0, "G", 0), Wire(qev::kWireSourceToVST3, "mic", 1, "G", 1),
                   Wire(qev::kWireVST3ToMixer, "G", 0, "mix", 0), Wire(qev::kWireVST3ToMixer, "G", 1, "mix", 1),
                   Wire(qev::kWireSourceToMixer, "mic", 0, "mix", 2),
                   Wire(qev::kWireMixerToVirtualOut, "mix", 0, "", 0), Wire(qev::kWireMixerToVirtualOut, "mix", 1, "", 1),
                   Wire(qev::kWireMixerToPhysicalOut, "mix", 0, "mon", 0),
                   Wire(qev::kWireMixerToPhysicalOut, "mix", 1, "mon", 1)};
        return d;
    }

    // The mixer's stereo output for microphone frame i, as the test computes
    // it from the signal, the gain plug-in, the fader law and the pan law.
    static void MixOf(int64_t i, float strip0Fader, float lr[2]) {
        HalSignal noise;
        noise.kind = kHalSignalNoise;
        noise.amplitude = 0.25;
        noise.seed = 7;
        float x[2];
        HalSignalRender(noise, 48000, i, 1, 2, x);
        const float faders[2] = {strip0Fader, 0.9f}, pans[2] = {-0.5f, 0.5f};
        lr[0] = lr[1] = 0.0f;
        for (int k = 0; k < 2; ++k) {
            const float g = FaderGain(faders[k]);
            const float theta = (pans[k] + 1.0f) * 0.5f * 1.5707964f;
            lr[0] = std::fma(x[k] * kGain, g * std::cos(theta), lr[0]);
            lr[1] = std::fma(x[k] * kGain, g * std::sin(theta), lr[1]);
        }
    }

    // The mix times a gain, as the virtual output and a monitor play it.
    static std::function<void(int64_t, float*)> MixTimes(float gain) {
        return [gain](int64_t i, float* lr) {
            MixOf(i, 0.6f, lr);
            lr[0] *= gain;
            lr[1] *= gain;
        };
    }

    // Finds the offset d with recorded frame t == reference(t - d) and
    // checks every frame after the first matched one against it, bit for
    // bit. Returns d (-1 when nothing matches).
    static int64_t MatchExactly(const HalTestRecording& rec, const std::function<void(int64_t, float*)>& reference,
                                int64_t maxOffset, uint64_t* checked) {
        const uint64_t frames = rec.frames();
        uint64_t first = 0;
        while (first < frames && rec.samples[first * rec.channels] == 0.0f) ++first;
        if (first + 256 > frames) return -1;
        for (int64_t d = 0; d <= maxOffset; ++d) {
            bool match = true;
            float want[2];
            for (uint64_t t = first; t < first + 16 && match; ++t) {
                reference(int64_t(t) - d, want);
                match = rec.samples[t * rec.channels] == want[0] && rec.samples[t * rec.channels + 1] == want[1];
            }
            if (!match) continue;
            uint64_t bad = 0;
            for (uint64_t t = first; t < frames; ++t) {
                reference(int64_t(t) - d, want);
                if (rec.samples[t * rec.channels] != want[0] || rec.samples[t * rec.channels + 1] != want[1]) {
                    if (bad++ < 3) ADD_FAILURE() << "frame " << t << ": " << rec.samples[t * rec.channels] << " want " << want[0];
                }
            }
            EXPECT_EQ(bad, 0u);
            *checked = frames - first;
            return d;
        }
        return -1;
    }

    std::string folder_;
    PluginLog log;
    std::unique_ptr<qev::RouterGraph> graph;
};

TEST_F(GraphEndToEnd, MicrophoneThroughPluginAndMixerToApplicationAndMonitor) {
    Start(true);
    auto pass = qev::VirtualDeviceSpec{};
    pass.id = "pass";
    pass.name = "Pass";
    pass.sources = {Source("pt", 2, 2)};
    pass.wires = {Wire(qev::kWireSourceToVirtualOut, "pt", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "pt", 1, "", 1)};
    const uint64_t startHost = HalHostTimeNow();
    graph->applyConfiguration({Bus(), pass});
    HalServerWaitIdle();
    const HalObjectID busApp = DeviceID("com.qev.virodazarov.vdev.bus");
    const HalObjectID passApp = DeviceID("com.qev.virodazarov.vdev.pass");
    const HalObjectID speakers = DeviceID("sim.speakers");
    ASSERT_NE(busApp, 0u);
    ASSERT_NE(passApp, 0u);
    auto snapshots = graph->getTelemetrySnapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    ASSERT_GT(snapshots[0].virtualDriverSamples, 0u) << "the engine device runs";
    EXPECT_TRUE(snapshots[0].sourceMeters[0].isActive);
    EXPECT_TRUE(snapshots[0].monitorMeters[0].isActive);

    HalTestAppClientConfig record;
    record.record = true;
    record.maxRecordFrames = 48000;
    HalTestAppClientConfig play;
    play.play = true;
    play.signal.kind = kHalSignalRamp;
    HalTestAppClient *busRecorder = nullptr, *passRecorder = nullptr, *passPlayer = nullptr;
    ASSERT_EQ(HalTestAppClientCreate(busApp, record, &busRecorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientCreate(passApp, record, &passRecorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientCreate(passApp, play, &passPlayer), kHalNoError);
    ASSERT_EQ(HalTestCaptureStart(speakers, 48000), kHalNoError);
    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckReset();
    ASSERT_EQ(HalTestAppClientStart(busRecorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientStart(passRecorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientStart(passPlayer), kHalNoError);
    Run(300);
    EXPECT_EQ(HalRtCheckViolationCount(), 0u) << "the IO callbacks allocated or locked";
    for (auto* c : {busRecorder, passRecorder, passPlayer}) ASSERT_EQ(HalTestAppClientStop(c), kHalNoError);
    ASSERT_EQ(HalTestCaptureStop(speakers), kHalNoError);

    HalTestRecording busRec, passRec, monRec;
    ASSERT_EQ(HalTestAppClientReadRecording(busRecorder, &busRec), kHalNoError);
    ASSERT_EQ(HalTestAppClientReadRecording(passRecorder, &passRec), kHalNoError);
    ASSERT_EQ(HalTestCaptureRead(speakers, &monRec), kHalNoError);
    std::vector<HalTestBlock> played;
    ASSERT_EQ(HalTestAppClientReadPlayed(passPlayer, &played), kHalNoError);

    // Virtual output: the mix times the device's master volume.
    uint64_t checked = 0;
    const int64_t busOffset = MatchExactly(busRec, MixTimes(kMaster), 48000, &checked);
    EXPECT_GE(busOffset, 0) << "the recorded virtual output is not the microphone's mix";
    EXPECT_GT(checked, 10000u);
    // Monitor: the mix times the monitor's volume and the master volume.
    const float monitorGain = kMonitorVolume * kMaster;
    const int64_t monOffset = MatchExactly(monRec, MixTimes(monitorGain), 48000, &checked);
    EXPECT_GE(monOffset, 0) << "the monitor does not play the mix";
    EXPECT_GT(checked, 10000u);
    // Pass-through: the ramp the application played comes back unchanged.
    HalSignal ramp = play.signal;
    const int64_t passOffset = MatchExactly(passRec, [&ramp](int64_t i, float* lr) {
        if (i < 0) lr[0] = lr[1] = 0.0f;
        else HalSignalRender(ramp, 48000, i, 1, 2, lr);
    }, 48000, &checked);
    EXPECT_GE(passOffset, 0) << "pass-through audio is altered";
    EXPECT_GT(checked, 10000u);

    // Measured latency of the microphone path against the breakdown: from
    // the microphone's converter (its frame i is heard at host time start +
    // i / rate) to an application that reads in blocks of the engine's size
    // receiving the frame: one such block plus the safety offset after the
    // host time of the frame's input time stamp. (The breakdown's driver
    // share counts the engine's block twice: out of the engine device and
    // into such an application.)
    snapshots = graph->getTelemetrySnapshots();
    qev::AudioDeviceInfo appSide;
    ASSERT_TRUE(qev::CoreAudioSystem::getDeviceInfo(busApp, appSide));
    if (busOffset >= 0) {
        const HalTestBlock& b = busRec.blocks.at(busRec.blocks.size() / 2);
        const int64_t micFrame = int64_t(b.firstFrame) - busOffset;
        const double heard = double(startHost) + std::ceil(double(micFrame) * 1e9 / 48000.0);
        const double delivered = double(b.hostTime) + double(snapshots[0].bufferSizeSamples + appSide.inputSafetyOffset) * 1e9 / 48000.0;
        const double measured = (delivered - heard) * 48000.0 / 1e9;
        EXPECT_NEAR(measured, double(snapshots[0].virtualBusSamples), 0.5)
            << "breakdown: input " << snapshots[0].inputHardwareSamples << " ring " << snapshots[0].engineRingSamples
            << " driver " << snapshots[0].virtualDriverSamples;
    }
    for (auto* c : {busRecorder, passRecorder, passPlayer}) HalTestAppClientDestroy(c);
}

// Measured latency of the monitor path against the breakdown: clicks on a
// microphone go straight (or through a fixed-latency plug-in) to a physical
// monitor, and each click is timed from the microphone's converter (signal
// frame P is at the converter at the microphone's host time of sample P) to
// the monitor's converter (output sample time s reaches it at the monitor's
// host time of s + its output latency; the captured block's time is its
// output time stamp, which already holds the block and the safety offset).
//
// What the breakdown leaves out, and the test adds:
//   - The phase between the engine device's cycle and the monitor's. Here
//     every device starts at the same instant with 64-frame blocks, so their
//     cycles fall together, and at equal times the server runs the lower
//     device id first: the monitor, which reads its ring before the engine
//     writes the block of that instant, so each frame waits one engine block
//     more. When no engine device runs, the monitor's own cycle writes the
//     mix and then reads it, and there is no such wait.
//   - A monitor that reads in larger blocks than the engine writes (a device
//     that refuses the engine's size): its ring holds the monitor's block
//     besides the offset, so the first frame of a monitor block also waits
//     until the rest of that block has been written.
// Everything else (input block, latency and safety offset; the source ring;
// the plug-in delay; the monitor's block, latency and safety offset and its
// ring's offset) is the breakdown's.
//
// Only the first 300 ms are measured: all clocks share one line until the
// engine device's first zero-time-stamp period (16384 frames) ends; from
// then on its cycles can fall a nanosecond apart from the simulated devices',
// the order at equal times flips now and then, and the rings' drift control
// answers the jitter with a fractional read phase.
TEST_F(GraphEndToEnd, MonitorPathLatencyMatchesTheBreakdown) {
    struct Case {
        const char* monitor;
        bool engine;
        const char* plugin;  // "" for a direct wire
    };
    const Case cases[] = {
        {"sim.monitor", true, ""},
        {"sim.monitor", true, "delay100"},
        {"sim.monitor128", true, "delay100"},  // refuses 64-frame blocks
        {"sim.monitor", false, "delay100"},    // the monitor clocks the mix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.monitor) + (c.engine ? " with" : " without") + " engine device, plug-in \"" +
                     c.plugin + "\"");
        Start(c.engine);
        qev::VirtualDeviceSpec d;
        d.id = "click";
        d.name = "Click";
        d.sources = {Source("mic", 0, 1, "sim.click-mic")};
        d.monitors = {Monitor("mon", c.monitor)};
        if (*c.plugin) {
            d.vst3Nodes = {Plugin("D", c.plugin)};
            d.wires = {Wire(qev::kWireSourceToVST3, "mic", 0, "D", 0), Wire(qev::kWireVST3ToPhysicalOut, "D", 0, "mon", 0)};
        } else {
            d.wires = {Wire(qev::kWireSourceToPhysicalOut, "mic", 0, "mon", 0)};
        }
        const uint64_t startHost = HalHostTimeNow();
        graph->applyConfiguration({d});
        const HalObjectID monitor = DeviceID(c.monitor);
        qev::AudioDeviceInfo info;
        ASSERT_TRUE(qev::CoreAudioSystem::getDeviceInfo(monitor, info));
        ASSERT_EQ(HalTestCaptureStart(monitor, 48000), kHalNoError);
        Run(300);
        ASSERT_EQ(HalTestCaptureStop(monitor), kHalNoError);
        HalTestRecording rec;
        ASSERT_EQ(HalTestCaptureRead(monitor, &rec), kHalNoError);
        const auto t = graph->getTelemetrySnapshots().at(0);
        ASSERT_EQ(t.virtualDriverSamples != 0, c.engine);
        ASSERT_NE(t.outputHardwareSamples, 0u) << "the monitor runs";

        const uint32_t K = t.bufferSizeSamples;
        uint32_t phase = 0;
        if (c.engine) {
            ASSERT_LT(monitor, DeviceID("com.qev.virodazarov.eng.click")) << "the monitor's cycle runs first";
            phase = K;
        }
        const uint32_t largerBlock = info.bufferFrameSize > K ? info.bufferFrameSize - K : 0;
        const double expected = double(t.totalRoundtripSamples) + phase + largerBlock;

        // Every click arrives whole, as one sample, at its own phase in the
        // block (the clicks are 4821 frames apart).
        int clicks = 0;
        for (const HalTestBlock& b : rec.blocks)
            for (uint32_t j = 0; j < b.frames; ++j) {
                const float v = rec.samples[(b.firstFrame + j) * rec.channels];
                if (v == 0.0f) continue;
                EXPECT_EQ(v, 1.0f) << "the click is smeared";
                const int64_t position = 2400 + 4821 * int64_t(clicks++);
                const double heard = double(startHost) + std::ceil(double(position) * 1e9 / 48000.0);
                const double played = double(b.hostTime) + double(j + info.outputLatencyFrames) * 1e9 / 48000.0;
                EXPECT_NEAR((played - heard) * 48000.0 / 1e9, expected, 0.01)
                    << "click " << clicks << "; breakdown: input " << t.inputHardwareSamples << " ring "
                    << t.engineRingSamples << " plug-ins " << t.vst3PdcSamples << " output " << t.outputHardwareSamples;
            }
        EXPECT_EQ(clicks, 3);
        graph.reset();
        HalServerStop();
    }
}

TEST_F(GraphEndToEnd, LiveSettersReachTheNextBlockAndPluginsSurviveAnApply) {
    Start(true);
    graph->applyConfiguration({Bus()});
    Run(50);
    auto& device = *graph->runtimeImpl().runtimes.at(0);
    const float before = device.mixers[0]->peaks.get(0);
    EXPECT_GT(before, 0.0f);
    graph->setMixerChannelParams("bus", "mix", 0, 0.0f, 0.0f, false);
    graph->setMixerChannelParams("bus", "mix", 1, 0.0f, 0.0f, false);
    Run(2);  // one engine block of 64 frames is 1.33 ms
    EXPECT_LE(device.mixers[0]->peaks.get(0), before * 0.82f) << "the silenced strips still sound";

    static_cast<void>(log.loads.load());
    const int loads = log.loads;
    graph->applyConfiguration({Bus()});
    EXPECT_EQ(log.loads, loads) << "the gain plug-in is kept, not reloaded";
    EXPECT_EQ(graph->captureVST3StateBase64("G"), std::to_string(kGain));
}

TEST_F(GraphEndToEnd, WithoutAnEngineDeviceTheFirstMonitorClocksTheMix) {
    Start(false);  // no driver: no engine device
    auto spec = Bus();
    spec.monitors.push_back(Monitor("mon2", "sim.loop-out"));
    spec.wires.push_back(Wire(qev::kWireMixerToPhysicalOut, "mix", 0, "mon2", 0));
    // Every UID the apply resolves: the sources' and monitors' devices, and
    // the engine device once. Retrying the engine device (20 ms apart) is
    // only worth it when the driver took the device list.
    uint64_t expectedLookups = 1 + spec.monitors.size();
    for (const auto& source : spec.sources)
        if (source.kind == 0 && !source.deviceUID.empty()) ++expectedLookups;  // hardware inputs
    HalTestCallCountsReset();
    graph->applyConfiguration({spec});
    EXPECT_EQ(HalTestCallCount(kHalSystemObject, kHalCallGetPropertyData, kHalSystemPropTranslateUIDToDevice),
              expectedLookups)
        << "the apply kept looking for an engine device the missing driver cannot publish";
    auto snapshot = graph->getTelemetrySnapshots().at(0);
    EXPECT_EQ(snapshot.virtualDriverSamples, 0u);

    const HalObjectID speakers = DeviceID("sim.speakers");
    ASSERT_EQ(HalTestCaptureStart(speakers, 48000), kHalNoError);
    HalRtCheckReset();
    Run(300);
    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    ASSERT_EQ(HalTestCaptureStop(speakers), kHalNoError);
    HalTestRecording rec;
    ASSERT_EQ(HalTestCaptureRead(speakers, &rec), kHalNoError);
    uint64_t checked = 0;
    const float monitorGain = kMonitorVolume * kMaster;
    EXPECT_GE(MatchExactly(rec, MixTimes(monitorGain), 48000, &checked), 0);
    EXPECT_GT(checked, 10000u);
    EXPECT_GT(graph->getTelemetrySnapshots().at(0).monitorMeters[1].channelPeaks[0], 0.0f) << "the second monitor plays too";
}

TEST_F(GraphEndToEnd, LoopbackPing) {
    Start(false);
    graph->setGlobalAudioSettings(64, 48000);
    EXPECT_EQ(graph->measureLoopbackPing("no.such.output", "sim.loop-in"), -1);

    // No cable: nothing arrives within the limit.
    uint64_t before = HalHostTimeNow();
    EXPECT_EQ(graph->measureLoopbackPing("sim.loop-out", "sim.loop-in"), -1);
    EXPECT_GE(HalHostTimeNow() - before, 680'000'000u) << "the wait runs on the stepped clock";

    uint32_t cable = 0;
    ASSERT_EQ(HalTestCableCreate(DeviceID("sim.loop-out"), 0, DeviceID("sim.loop-in"), 0, 100, &cable), kHalNoError);
    // Block, output safety offset and latency, cable, input latency and
    // safety offset.
    EXPECT_EQ(graph->measureLoopbackPing("sim.loop-out", "sim.loop-in"), 64 + 5 + 10 + 100 + 7 + 3);
}

TEST_F(GraphEndToEnd, ARingFedInLargerBlocksNeverStarvesAndReportsItsOffset) {
    Start(true);
    qev::VirtualDeviceSpec d;
    d.id = "slow";
    d.name = "Slow";
    d.sources = {Source("mic", 0, 1, "sim.mic512")};
    d.wires = {Wire(qev::kWireSourceToVirtualOut, "mic", 0, "", 0)};
    graph->applyConfiguration({d});
    auto& source = *graph->runtimeImpl().runtimes.at(0)->sources.at(0);
    ASSERT_TRUE(source.isActive.load());
    Run(100);  // fill up
    const uint64_t underruns = source.ring.underrunCount(), resyncs = source.ring.resyncCount();
    Run(1000);
    EXPECT_EQ(source.ring.underrunCount(), underruns) << "a 512-frame writer starves a 64-frame reader";
    EXPECT_EQ(source.ring.resyncCount(), resyncs);
    const auto t = graph->getTelemetrySnapshots().at(0);
    EXPECT_EQ(t.bufferSizeSamples, 64u);
    EXPECT_EQ(t.engineRingSamples, qev::ringLatencyOffset(64, 512));
    EXPECT_EQ(t.inputHardwareSamples, 512u);
}

// A microphone whose clock runs 300 ppm fast or slow against the engine
// device's: after settling, the source ring tracks it for a minute without a
// dropout or a resync.
TEST_F(GraphEndToEnd, ASourceOnADriftingClockNeverDropsOut) {
    for (const char* uid : {"sim.mic-fast", "sim.mic-slow"}) {
        SCOPED_TRACE(uid);
        Start(true);
        qev::VirtualDeviceSpec d;
        d.id = "drift";
        d.name = "Drift";
        d.sources = {Source("mic", 0, 1, uid)};
        d.wires = {Wire(qev::kWireSourceToVirtualOut, "mic", 0, "", 0)};
        graph->applyConfiguration({d});
        auto& source = *graph->runtimeImpl().runtimes.at(0)->sources.at(0);
        ASSERT_TRUE(source.isActive.load());
        ASSERT_NE(graph->getTelemetrySnapshots().at(0).virtualDriverSamples, 0u) << "the engine device runs";
        Run(5000);  // settle
        const uint64_t underruns = source.ring.underrunCount(), resyncs = source.ring.resyncCount();
        Run(60000);
        EXPECT_EQ(source.ring.underrunCount(), underruns);
        EXPECT_EQ(source.ring.resyncCount(), resyncs);
        EXPECT_NE(source.ring.lastRatio(), 1.0) << "the controller follows the drift";
        EXPECT_EQ(graph->getTelemetrySnapshots().at(0).engineRingSamples, qev::ringLatencyOffset(64, 64));
        graph.reset();
        HalServerStop();
    }
}

TEST_F(GraphEndToEnd, ApplicationSourceIsCapturedIntoTheVirtualDevice) {
    Start(true);
    HalTestProcessSpec process;
    process.bundleID = "com.example.player";
    process.name = "Player";
    process.activationPolicy = kHalActivationPolicyRegular;
    pid_t pid = 0;
    ASSERT_EQ(HalTestProcessLaunch(process, &pid), kHalNoError);
    HalSignal tone;
    tone.kind = kHalSignalSine;
    tone.amplitude = 0.5;
    ASSERT_EQ(HalTestProcessPlay(pid, DeviceID("sim.speakers"), tone), kHalNoError);

    qev::VirtualDeviceSpec d;
    d.id = "apps";
    d.name = "Apps";
    qev::SourceSpec app = Source("app", 1, 2);
    app.bundleID = "com.example.player";
    app.muteWhenCapturing = true;
    d.sources = {app, Source("gone", 1, 2)};
    d.sources[1].bundleID = "com.example.absent";
    d.wires = {Wire(qev::kWireSourceToVirtualOut, "app", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "app", 1, "", 1)};
    graph->applyConfiguration({d});
    auto t = graph->getTelemetrySnapshots().at(0);
    EXPECT_TRUE(t.sourceMeters[0].isActive);
    EXPECT_TRUE(t.sourceMeters[1].isMissing) << "an application that is not running cannot be captured";
    EXPECT_GT(t.inputHardwareSamples, 0u);
    Run(300);
    t = graph->getTelemetrySnapshots().at(0);
    EXPECT_NEAR(t.sourceMeters[0].channelPeaks[0], 0.5f, 0.01f) << "the application's tone does not reach the source";
    EXPECT_NEAR(t.outputChannelPeaks[1], 0.5f, 0.01f);
    HalTestProcessState state;
    ASSERT_EQ(HalTestProcessGetState(pid, &state), kHalNoError);
    EXPECT_TRUE(state.mutedNow) << "the application is muted on its own output while captured";
    graph->stopAll();
    ASSERT_EQ(HalTestProcessGetState(pid, &state), kHalNoError);
    EXPECT_FALSE(state.mutedNow);
    HalTestProcessExitAll();
}

#ifdef TANDREL_TEST_GAIN_BUNDLE
// The default factory hosts a real VST 3 bundle through the adapter.
TEST_F(GraphEndToEnd, Vst3PluginThroughTheAdapter) {
    Start(true);
    graph->setPluginHostFactory(nullptr);
    qev::VirtualDeviceSpec d;
    d.id = "vst";
    d.name = "VST";
    d.sources = {Source("pt", 2, 2)};
    const std::string bundle = fs::path(TANDREL_TEST_GAIN_BUNDLE).lexically_normal().parent_path().string();
    qev::VST3NodeSpec node = Plugin("G", TANDREL_TEST_GAIN_UID, bundle);
    d.vst3Nodes = {node, Plugin("A", "x")};
    d.vst3Nodes[1].pluginFormat = "au";
    d.wires = {Wire(qev::kWireSourceToVST3, "pt", 0, "G", 0), Wire(qev::kWireVST3ToVirtualOut, "G", 0, "", 0)};
    graph->applyConfiguration({d});
    const auto t = graph->getTelemetrySnapshots().at(0);
    EXPECT_TRUE(t.vst3Meters[0].isActive);
    EXPECT_EQ(t.vst3Channels[0].inputChannels, 2);
    EXPECT_FALSE(graph->captureVST3StateBase64("G").empty());
    EXPECT_TRUE(t.vst3Meters[1].isMissing) << "an Audio Unit UID that names nothing loads nothing";
    auto& device = *graph->runtimeImpl().runtimes.at(0);
    std::vector<float> in(64, 0.25f), outL(64), outR(64);
    const float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    device.processMixCycle(inputs, 2, outputs, 2, 64, 64);
    EXPECT_EQ(outL[10], 0.25f) << "the test gain's default is unity";
}
#endif

#ifdef TANDREL_TEST_AU
// The default factory: the audio-unit adapter for "au", the VST 3 adapter
// for "vst3"; the adapter asks an audio unit for two channels first.
TEST(DefaultPluginHosts, AdapterPerFormat) {
    auto au = qev::createDefaultPluginHost("au");
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->format(), "au");
    ASSERT_TRUE(au->load("AudioUnit", TANDREL_TEST_AU_GAIN_UID, 48000, 512));
    EXPECT_EQ(au->inputChannels(), 2) << "the gain takes any count: the preferred 2 is asked first";
    EXPECT_EQ(au->outputChannels(), 2);
    EXPECT_FALSE(au->getStateBase64().empty());
    auto vst3 = qev::createDefaultPluginHost("vst3");
    ASSERT_NE(vst3, nullptr);
    EXPECT_EQ(vst3->format(), "vst3");
    EXPECT_EQ(qev::createDefaultPluginHost("AU"), nullptr) << "the graph asks for \"au\" or \"vst3\" only";
}

// Audio-unit nodes through the default factory: the registry's gain and
// fixed-latency delay between the microphone and the virtual output.
TEST_F(GraphEndToEnd, AudioUnitNodesChangeWhatTheVirtualDeviceDelivers) {
    Start(true);
    graph->setPluginHostFactory(nullptr);
    qev::VirtualDeviceSpec d;
    d.id = "au";
    d.name = "AU";
    d.sources = {Source("mic", 0, 2, "sim.mic")};
    qev::VST3NodeSpec gain = Plugin("G", TANDREL_TEST_AU_GAIN_UID, "AudioUnit");
    gain.pluginFormat = "au";
    gain.stateBase64 = TANDREL_TEST_AU_GAIN_HALF_STATE;
    qev::VST3NodeSpec delay = Plugin("D", TANDREL_TEST_AU_DELAY_UID, "AudioUnit");
    delay.pluginFormat = "au";
    d.vst3Nodes = {gain, delay};
    d.wires = {Wire(qev::kWireSourceToVST3, "mic", 0, "G", 0), Wire(qev::kWireSourceToVST3, "mic", 1, "G", 1),
               Wire(qev::kWireVST3ToVST3, "G", 0, "D", 0), Wire(qev::kWireVST3ToVST3, "G", 1, "D", 1),
               Wire(qev::kWireVST3ToVirtualOut, "D", 0, "", 0), Wire(qev::kWireVST3ToVirtualOut, "D", 1, "", 1)};
    graph->applyConfiguration({d});
    HalServerWaitIdle();
    auto t = graph->getTelemetrySnapshots().at(0);
    ASSERT_TRUE(t.vst3Meters[0].isActive);
    ASSERT_TRUE(t.vst3Meters[1].isActive);
    EXPECT_EQ(t.vst3Channels[0].inputChannels, 2);
    EXPECT_EQ(t.vst3PdcSamples, 72) << "the delay's 1.5 ms at 48 kHz";

    HalTestAppClientConfig record;
    record.record = true;
    record.maxRecordFrames = 24000;
    HalTestAppClient* recorder = nullptr;
    ASSERT_EQ(HalTestAppClientCreate(DeviceID("com.qev.virodazarov.vdev.au"), record, &recorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
    Run(300);
    ASSERT_EQ(HalTestAppClientStop(recorder), kHalNoError);
    HalTestRecording rec;
    ASSERT_EQ(HalTestAppClientReadRecording(recorder, &rec), kHalNoError);
    HalTestAppClientDestroy(recorder);
    HalSignal noise;
    noise.kind = kHalSignalNoise;
    noise.amplitude = 0.25;
    noise.seed = 7;
    uint64_t checked = 0;
    EXPECT_GE(MatchExactly(rec, [&noise](int64_t i, float* lr) {
        lr[0] = lr[1] = 0.0f;
        if (i < 0) return;
        HalSignalRender(noise, 48000, i, 1, 2, lr);
        lr[0] *= 0.5f;
        lr[1] *= 0.5f;
    }, 48000, &checked), 0) << "the virtual device does not deliver the microphone at half level";
    EXPECT_GT(checked, 5000u);
    graph->stopAll();
}
#endif

}  // namespace
