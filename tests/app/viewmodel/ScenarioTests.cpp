// The view model over the real engine API object in the audio-server
// stand-in with the real driver bundle: background work on Qt's thread pool
// handed back through the event loop, the view model's timers on a clock the
// test advances, the audio server on its stepped clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cmath>
#include <functional>

#include "CoreAudioSystem.h"
#include "GraphTestSupport.h"
#include "RouterGraph.h"
#include "hal/HalServer.h"
#include "hal/HalSignal.h"
#include "hal/HalTesting.h"
#include "model/ModelJson.h"
#include "support/ScenarioFixture.h"
#include "viewmodel/EngineBridgeAdapter.h"

namespace tandrel {
namespace {

using Role = JackEndpoint::Role;

constexpr char kDevices[] = R"({
  "defaultInput": "sim.mic", "defaultOutput": "sim.speakers",
  "devices": [
    {"uid": "sim.mic", "name": "Mic", "input": {"streams": [2], "latency": 0, "safetyOffset": 0,
      "signal": {"type": "noise", "amplitude": 0.25, "seed": 7}}},
    {"uid": "sim.speakers", "name": "Speakers", "output": {"streams": [2], "latency": 0, "safetyOffset": 0}}
  ]})";

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "viewmodel_scenario_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class Scenario : public test::EngineScenarioFixture {
 protected:
  void SetUp() override {
    application();
    ASSERT_NO_FATAL_FAILURE(startAudioServer(kDevices));
    // A plug-in cache with an Audio Unit record: no scan at start-up.
    ASSERT_NO_FATAL_FAILURE(writePluginCache(
        R"([{"uid":"gain","name":"Test Gain","vendor":"t","category":"Fx","version":"1","bundlePath":"/t/gain","pluginFormat":"vst3"},)"
        R"({"uid":"AU:1:2:3","name":"Other","vendor":"t","category":"Fx","version":"1","bundlePath":"","pluginFormat":"au"}])"));
  }

  void advanceMs(int ms) { clock->advance(std::chrono::milliseconds(ms)); }
  // "Quit": the application saves, then stops the engine.
  void quit() {
    vm->saveConfig();
    engine->stopAll();
    vm.reset();
    settle();
  }
};

TEST_F(Scenario, StartChangeNothingQuitWritesADocumentThatReloadsIdentically) {
  RouterViewModel& first = start();
  settle();
  EXPECT_TRUE(first.driverLoaded());
  EXPECT_FALSE(first.driverVersion().empty());
  ASSERT_EQ(first.audioDevices().size(), 2u) << "the simulated devices, without the driver's own";
  advanceMs(200);  // the first push and some telemetry polls
  HalServerWaitIdle();
  runAudio(50);
  advanceMs(100);
  ASSERT_TRUE(first.selectedTelemetry()) << "the engine runs the default device";
  const std::vector<VirtualDeviceModel> devices = first.devices();
  const auto selected = first.selectedDeviceId();
  quit();
  ASSERT_TRUE(QFileInfo::exists(data.path() + "/Tandrel/config.json"));

  RouterViewModel& second = start();
  settle();
  EXPECT_EQ(second.devices(), devices);
  EXPECT_EQ(second.selectedDeviceId(), selected);
  EXPECT_EQ(second.bufferSize(), 64);
  EXPECT_EQ(second.sampleRate(), 48000.0);
}

// The offset d with recorded frame t close to reference(t - d) for every
// frame after the first non-silent one, or -1; `checked` counts the frames.
int64_t matchWithin(const HalTestRecording& rec, const std::function<void(int64_t, float*)>& reference,
                    int64_t maxOffset, uint64_t& checked) {
  constexpr float kTolerance = 1e-5f;
  const uint64_t frames = rec.frames();
  uint64_t first = 0;
  while (first < frames && rec.samples[first * rec.channels] == 0.0f) ++first;
  if (first + 256 > frames) return -1;
  auto close = [&](uint64_t t, int64_t d) {
    float want[2];
    reference(int64_t(t) - d, want);
    return std::fabs(rec.samples[t * rec.channels] - want[0]) <= kTolerance &&
           std::fabs(rec.samples[t * rec.channels + 1] - want[1]) <= kTolerance;
  };
  for (int64_t d = 0; d <= maxOffset; ++d) {
    bool match = true;
    for (uint64_t t = first; t < first + 16 && match; ++t) match = close(t, d);
    if (!match) continue;
    uint64_t bad = 0;
    for (uint64_t t = first; t < frames; ++t)
      if (!close(t, d) && bad++ < 3) ADD_FAILURE() << "frame " << t << " differs";
    EXPECT_EQ(bad, 0u);
    checked = frames - first;
    return d;
  }
  return -1;
}

TEST_F(Scenario, ADeviceBuiltByActionsCarriesTheProcessedMicrophoneToAnApplicationAndTheMonitor) {
  RouterViewModel& vm = start();
  settle();
  advanceMs(200);
  const auto find = [&](const std::string& uid) {
    for (const AudioDeviceDTO& d : vm.audioDevices())
      if (d.uid == uid) return d;
    ADD_FAILURE() << uid << " not discovered";
    return AudioDeviceDTO{};
  };
  const auto plugin = std::find_if(vm.vst3Plugins().begin(), vm.vst3Plugins().end(),
                                   [](const VST3PluginDTO& p) { return p.uid == "gain"; });
  ASSERT_NE(plugin, vm.vst3Plugins().end());

  // The default device's pass-through source goes; a microphone, the gain
  // plug-in (gain 2), a mixer and a monitor come, each through an action.
  vm.removeSource(vm.selectedDevice()->sources.at(0).id);
  vm.addHardwareSource(find("sim.mic"));
  vm.addVST3Node(*plugin);
  vm.addMixerNode();
  vm.addPhysicalOutput(find("sim.speakers"));
  const VirtualDeviceModel built = *vm.selectedDevice();
  ASSERT_EQ(built.sources.size(), 1u);
  for (const WireModel& w : built.wires) vm.removeWire(w.id);  // the first wiring of source and monitor
  const std::string mic = built.sources[0].id, gain = built.vst3Nodes.at(0).id, mix = built.mixerNodes.at(0).id,
                    monitor = built.monitors.at(0).id;
  for (int ch = 0; ch < 2; ++ch) {
    vm.connectEndpoints(JackEndpoint(Role::sourceOut(mic, ch)), JackEndpoint(Role::vstIn(gain, ch)));
    vm.connectEndpoints(JackEndpoint(Role::vstOut(gain, ch)), JackEndpoint(Role::mixerIn(mix, ch)));
    vm.connectEndpoints(JackEndpoint(Role::virtualOutIn(ch)), JackEndpoint(Role::mixerOut(mix, ch)));
    vm.connectEndpoints(JackEndpoint(Role::mixerOut(mix, ch)), JackEndpoint(Role::physicalOutIn(monitor, ch)));
  }
  vm.toggleMixerStereoLink(mix, 0);  // strips 0 and 1 hard left and right, live
  ASSERT_EQ(vm.selectedDevice()->wires.size(), 8u);
  HalServerWaitIdle();

  const HalObjectID app = qev::CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev." + built.id);
  const HalObjectID speakers = qev::CoreAudioSystem::findDeviceByUID("sim.speakers");
  ASSERT_NE(app, 0u);
  HalTestAppClientConfig record;
  record.record = true;
  record.maxRecordFrames = 48000;
  HalTestAppClient* recorder = nullptr;
  ASSERT_EQ(HalTestAppClientCreate(app, record, &recorder), kHalNoError);
  ASSERT_EQ(HalTestCaptureStart(speakers, 48000), kHalNoError);
  ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
  runAudio(300);
  advanceMs(100);  // meters
  ASSERT_EQ(HalTestAppClientStop(recorder), kHalNoError);
  ASSERT_EQ(HalTestCaptureStop(speakers), kHalNoError);
  HalTestRecording recorded, played;
  ASSERT_EQ(HalTestAppClientReadRecording(recorder, &recorded), kHalNoError);
  ASSERT_EQ(HalTestCaptureRead(speakers, &played), kHalNoError);
  HalTestAppClientDestroy(recorder);

  // The microphone's noise, doubled by the plug-in, each channel on its own
  // side of the mixer at unity faders.
  const auto expected = [](int64_t i, float* lr) {
    HalSignal noise;
    noise.kind = kHalSignalNoise;
    noise.amplitude = 0.25;
    noise.seed = 7;
    float x[2] = {0, 0};
    if (i >= 0) HalSignalRender(noise, 48000, i, 1, 2, x);
    lr[0] = x[0] * 2.0f;
    lr[1] = x[1] * 2.0f;
  };
  uint64_t checked = 0;
  EXPECT_GE(matchWithin(recorded, expected, 48000, checked), 0) << "the application does not receive the chain";
  EXPECT_GT(checked, 10000u);
  checked = 0;
  EXPECT_GE(matchWithin(played, expected, 48000, checked), 0) << "the monitor does not play the chain";
  EXPECT_GT(checked, 10000u);
  ASSERT_TRUE(vm.selectedTelemetry());
  EXPECT_GT(vm.selectedTelemetry()->masterPeak, 0.0f);
}

}  // namespace
}  // namespace tandrel
