// The graph under real-time IO: for a few seconds of real clock, live
// setters change volumes and the mixer from one thread, telemetry is read
// from another, and the main thread applies new configurations (plug-ins
// kept, nodes added and removed) while the engine device, a hardware input,
// a monitor and applications run. Checked: no data race (ThreadSanitizer
// build), nothing allocated or locked inside an IO callback, audio on the
// way out after the last apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CoreAudioSystem.h"
#include "GraphTestSupport.h"
#include "RouterRuntime.h"
#include "ServerTestSupport.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "hal/RtCheck.h"

namespace {

namespace fs = std::filesystem;
using namespace graphtest;

// A simulated server with a microphone and speakers hosts one virtual device, "bus", whose
// configuration comes from a numbered variant. A test client plays noise into that device while
// another records from it, so audio crosses the graph during each apply. Two helper threads loop
// on a shared atomic stop flag and are joined before the final checks. Those checks need the
// clients still running, because they wait for fresh recorded samples.
constexpr char kDevices[] = R"({"devices": [
    {"uid": "sim.mic", "name": "Mic", "input": {"streams": [2], "signal": {"type": "sine", "amplitude": 0.5}}},
    {"uid": "sim.speakers", "name": "Speakers", "output": {"streams": [2]}}]})";

// Builds the bus for a variant number; the ids are the same each time, which lets an apply reuse
// the instance of G. Odd variants add the delay D behind G and even ones leave it out, so
// consecutive numbers alternate between adding and removing a node.
qev::VirtualDeviceSpec Spec(int variant) {
    qev::VirtualDeviceSpec d;
    d.id = "bus";
    d.name = "Bus";
    d.sources = {Source("mic", 0, 2, "sim.mic"), Source("pt", 2, 2)};
    d.vst3Nodes = {Plugin("G", "gain")};
    if (variant % 2) d.vst3Nodes.push_back(Plugin("D", "delay32"));
    qev::MixerNodeSpec m;
    m.id = "mix";
    d.mixerNodes = {m};
    d.monitors = {Monitor("mon", "sim.speakers")};
    // Strip 0 carries the microphone through G and strip 1 the pass-through source directly, so
    // what applications play reaches the mixer without depending on a plug-in.
    d.wires = {Wire(qev::kWireSourceToVST3, "mic", 0, "G", 0), Wire(qev::kWireVST3ToMixer, "G", 0, "mix", 0),
               Wire(qev::kWireSourceToMixer, "pt", 0, "mix", 1), Wire(qev::kWireMixerToVirtualOut, "mix", 0, "", 0),
               Wire(qev::kWireMixerToVirtualOut, "mix", 1, "", 1), Wire(qev::kWireMixerToPhysicalOut, "mix", 0, "mon", 0)};
    if (variant % 2) d.wires.push_back(Wire(qev::kWireVST3ToVST3, "G", 0, "D", 0));
    return d;
}

TEST(GraphStress, LiveChangesAndAppliesWhileAudioRuns) {
    char folder[] = "/tmp/qev-graph-stress-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string deviceFile = std::string(folder) + "/devices.json";
    std::ofstream(deviceFile) << kDevices;
    const std::string plugIns = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.plugInFolder = plugIns.c_str();
    settings.storageFolder = folder;
    settings.deviceFile = deviceFile.c_str();
    settings.clockMode = kHalClockRealTime;
    settings.realTimePriority = false;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
    // Without an armed checker, a violation count of zero at the end would prove nothing.
    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckSetCountTryLocks(true);

    {
        // Declared before the graph so that it is destroyed after it: the plug-in factory works on
        // this log for as long as the graph lives.
        PluginLog log;
        qev::RouterGraph graph;
        graph.setPluginHostFactory(MakeFactory(log));
        graph.applyConfiguration({Spec(0)});
        HalServerWaitIdle();
        const HalObjectID app = qev::CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev.bus");
        ASSERT_NE(app, 0u);
        HalTestAppClientConfig play;
        play.play = true;
        play.signal.kind = kHalSignalNoise;
        HalTestAppClientConfig record;
        record.record = true;
        record.maxRecordFrames = 48000 * 40;
        HalTestAppClient *player = nullptr, *recorder = nullptr;
        ASSERT_EQ(HalTestAppClientCreate(app, play, &player), kHalNoError);
        ASSERT_EQ(HalTestAppClientCreate(app, record, &recorder), kHalNoError);
        ASSERT_EQ(HalTestAppClientStart(player), kHalNoError);
        ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
        // Clears what set-up and client start may have recorded, so the count covers the stress
        // phase and the checks after it.
        HalRtCheckReset();

        std::atomic<bool> stop{false};
        std::thread setters([&] {
            for (int i = 0; !stop.load(); ++i) {
                // v climbs from 0 to 0.99 and wraps every 100 rounds. At i = 25 it is 0.25: master
                // 0.625, monitor 0.75, strip 1 with pan -0.5, neither muted nor bypassed.
                const float v = float(i % 100) / 100.0f;
                graph.setDeviceMasterVolume("bus", 0.5f + v / 2);
                graph.setSourceVolume("bus", "mic", v);
                graph.setMonitorVolume("bus", "mon", 1.0f - v);
                graph.setMixerChannelParams("bus", "mix", uint32_t(i % 8), v, v * 2 - 1, i % 3 == 0);
                graph.setMixerMasterFader("bus", "mix", v);
                graph.setMixerBypassed("bus", "mix", i % 7 == 0);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::thread telemetry([&] {
            while (!stop.load()) {
                // A NaN peak fails this too, since it compares false with everything. A failed
                // assertion returns from the lambda, ending this thread's loop but not the test.
                for (const auto& t : graph.getTelemetrySnapshots()) ASSERT_GE(t.masterPeak, 0.0f);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        for (int variant = 1; variant <= 6; ++variant) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            graph.applyConfiguration({Spec(variant)});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stop = true;
        // Both threads must have ended before the settings below, or a late round of the setters
        // could overwrite them.
        setters.join();
        telemetry.join();
        graph.setDeviceMasterVolume("bus", 1.0f);
        // A bypassed mixer ignores faders, mutes and its master, so whatever values the setters
        // left last cannot silence the output.
        graph.setMixerBypassed("bus", "mix", true);
        // Audio on the way out after the last apply: sound in what the
        // recorder gets from here on.
        HalTestRecording rec;
        ASSERT_EQ(HalTestAppClientReadRecording(recorder, &rec), kHalNoError);
        const size_t mark = rec.samples.size();
        EXPECT_TRUE(haltest::waitUntil([&] {
            return HalTestAppClientReadRecording(recorder, &rec) == kHalNoError &&
                   std::any_of(rec.samples.begin() + long(std::min(mark, rec.samples.size())), rec.samples.end(),
                               [](float v) { return v != 0.0f; });
        })) << "no audio came out of the virtual device";

        const uint64_t violations = HalRtCheckViolationCount();
        HalRtViolation recorded[4];
        // At most four violations are copied for their descriptions, while the count above covers
        // the total.
        const size_t n = HalRtCheckCopyViolations(recorded, 4);
        for (size_t i = 0; i < n; ++i) {
            char text[256];
            HalRtCheckDescribe(&recorded[i], text, sizeof text);
            ADD_FAILURE() << text;
        }
        EXPECT_EQ(violations, 0u) << "IO callbacks allocated, locked or waited";
        // Spec(0) loads G once, and variants 1, 3 and 5 each load D again because the even variant
        // before them had dropped it: 4 loads.
        EXPECT_EQ(log.loads, 1 + 3) << "the gain is kept across every apply; the delay comes back three times";
        ASSERT_EQ(HalTestAppClientStop(recorder), kHalNoError);
        ASSERT_EQ(HalTestAppClientStop(player), kHalNoError);
        HalTestAppClientDestroy(player);
        HalTestAppClientDestroy(recorder);
    }
    HalServerStop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
