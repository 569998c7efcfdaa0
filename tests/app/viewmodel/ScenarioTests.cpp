// The view model over the real engine API object in the audio-server
// stand-in with the real driver bundle: background work on Qt's thread pool
// handed back through the event loop, the view model's timers on a clock the
// test advances, the audio server on its stepped clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "GraphTestSupport.h"
#include "RouterGraph.h"
#include "hal/HalServer.h"
#include "hal/HalSignal.h"
#include "hal/HalTesting.h"
#include "model/ModelJson.h"
#include "viewmodel/EngineBridgeAdapter.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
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

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(data.isValid());
    serverFolder = data.path().toStdString() + "/server";
    fs::create_directories(serverFolder);
    std::ofstream(serverFolder + "/devices.json") << kDevices;
    const std::string plugIns = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
    const std::string deviceFile = serverFolder + "/devices.json";
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.plugInFolder = plugIns.c_str();
    settings.storageFolder = serverFolder.c_str();
    settings.deviceFile = deviceFile.c_str();
    settings.clockMode = kHalClockStepped;
    settings.realTimePriority = false;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
    // A plug-in cache with an Audio Unit record: no scan at start-up.
    QDir().mkpath(data.path() + "/Tandrel");
    QFile cache(data.path() + "/Tandrel/vst3_cache.json");
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.write(R"([{"uid":"gain","name":"Test Gain","vendor":"t","category":"Fx","version":"1","bundlePath":"/t/gain","pluginFormat":"vst3"},)"
                R"({"uid":"AU:1:2:3","name":"Other","vendor":"t","category":"Fx","version":"1","bundlePath":"","pluginFormat":"au"}])");
  }
  void TearDown() override {
    vm.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    engine.reset();
    if (HalServerIsRunning()) HalServerStop();
  }

  RouterViewModel& start() {
    if (!engine) {
      auto bridge = std::make_unique<QEVAudioEngineBridge>();
      bridge->graph().setPluginHostFactory(graphtest::MakeFactory(log));
      engine = std::make_shared<EngineBridgeAdapter>(std::move(bridge));
    }
    RouterViewModelEnvironment env;
    env.bridge = engine;
    env.dataLocation = data.path();
    env.clock = clock;
    vm = std::make_unique<RouterViewModel>(env);
    return *vm;
  }
  // Lets background work finish and its results arrive.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QThreadPool::globalInstance()->waitForDone();
      QCoreApplication::processEvents();
    }
  }
  void advanceMs(int ms) { clock->advance(std::chrono::milliseconds(ms)); }
  static void runAudio(int ms) { ASSERT_EQ(HalClockAdvance(uint64_t(ms) * 1'000'000), kHalNoError); }
  // "Quit": the application saves, then stops the engine.
  void quit() {
    vm->saveConfig();
    engine->stopAll();
    vm.reset();
    settle();
  }

  QTemporaryDir data;
  std::string serverFolder;
  graphtest::PluginLog log;
  std::shared_ptr<EngineBridgeAdapter> engine;
  std::shared_ptr<ManualViewModelClock> clock = std::make_shared<ManualViewModelClock>();
  std::unique_ptr<RouterViewModel> vm;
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

}  // namespace
}  // namespace tandrel
