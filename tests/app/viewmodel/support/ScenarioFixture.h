// A view model over the real engine API object in the audio-server stand-in
// with the real driver bundle: the server runs a device file the test gives
// on its stepped clock, the view model reads its data folder and keeps time
// on a clock the test advances, background work runs on Qt's thread pool.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "GraphTestSupport.h"
#include "RouterGraph.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "viewmodel/EngineBridgeAdapter.h"
#include "viewmodel/RouterViewModel.h"
#include "viewmodel/ViewModelClock.h"

namespace tandrel::test {

class EngineScenarioFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    vm.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    engine.reset();
    if (HalServerIsRunning()) HalServerStop();
  }

  // Starts the audio server on its stepped clock with the real driver
  // bundle and the simulated devices `devices` describes.
  void startAudioServer(const char* devices) {
    ASSERT_TRUE(data.isValid());
    serverFolder = data.path().toStdString() + "/server";
    std::filesystem::create_directories(serverFolder);
    std::ofstream(serverFolder + "/devices.json") << devices;
    const std::string plugIns = std::filesystem::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
    const std::string deviceFile = serverFolder + "/devices.json";
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.plugInFolder = plugIns.c_str();
    settings.storageFolder = serverFolder.c_str();
    settings.deviceFile = deviceFile.c_str();
    settings.clockMode = kHalClockStepped;
    settings.realTimePriority = false;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
  }

  // Writes the plug-in cache the view model reads at start-up.
  void writePluginCache(const QByteArray& records) {
    QDir().mkpath(data.path() + "/Tandrel");
    QFile cache(data.path() + "/Tandrel/vst3_cache.json");
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.write(records);
    cache.close();
  }

  // A view model over the engine (made on first use, its plug-ins from the
  // test factory), the data folder and the test's clock.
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
  static void runAudio(int ms) { ASSERT_EQ(HalClockAdvance(uint64_t(ms) * 1'000'000), kHalNoError); }

  QTemporaryDir data;
  std::string serverFolder;
  graphtest::PluginLog log;
  std::shared_ptr<EngineBridgeAdapter> engine;
  std::shared_ptr<ManualViewModelClock> clock = std::make_shared<ManualViewModelClock>();
  std::unique_ptr<RouterViewModel> vm;
};

}  // namespace tandrel::test
