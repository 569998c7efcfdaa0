// The driver bundle inside the audio-server stand-in: the server loads it
// from its plug-in folder, simulated applications play into and record from
// the pair's two devices, the configuration survives a restart of the server
// and a rate change goes through the server's configuration-change request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "hal/HalClient.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "hal/RtCheck.h"
#include "ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr HalSelector kQarc = HAL_FOURCC('q', 'a', 'r', 'c');
constexpr char kConfig[] = R"([{"id":"loop","name":"Loop","channels":2,"sampleRate":48000}])";
constexpr char kAppUID[] = "com.qev.virodazarov.vdev.loop";
constexpr char kEngineUID[] = "com.qev.virodazarov.eng.loop";

HalPropertyAddress Address(HalSelector selector) { return {selector, kHalScopeGlobal, kHalElementMain}; }

// Looks up an object through a translate property of the system object.
HalObjectID Translate(HalSelector selector, const std::string& key) {
  HalStringRef string = HalStringCreateWithUTF8(key.data(), key.size());
  HalPropertyAddress address = Address(selector);
  HalObjectID object = 0;
  uint32_t size = sizeof object;
  EXPECT_EQ(HalObjectGetPropertyData(kHalSystemObject, &address, sizeof string, &string, &size, &object),
            kHalNoError);
  HalRelease(string);
  return object;
}

HalObjectID DriverPlugIn() { return Translate(kHalPropTranslateBundleIDToPlugIn, "com.qev.virodazarov.driver"); }
HalObjectID Device(const std::string& uid) { return Translate(kHalSystemPropTranslateUIDToDevice, uid); }

HalStatus SetConfiguration(HalObjectID plugIn, const std::string& json) {
  HalStringRef string = HalStringCreateWithUTF8(json.data(), json.size());
  HalPropertyAddress address = Address(kQarc);
  HalStatus status = HalObjectSetPropertyData(plugIn, &address, 0, nullptr, sizeof string, &string);
  HalRelease(string);
  HalServerWaitIdle();
  return status;
}

std::string Configuration(HalObjectID plugIn) {
  HalPropertyAddress address = Address(kQarc);
  HalStringRef string = nullptr;
  uint32_t size = sizeof string;
  EXPECT_EQ(HalObjectGetPropertyData(plugIn, &address, 0, nullptr, &size, &string), kHalNoError);
  size_t length = 0;
  const char* text = HalStringGetUTF8(string, &length);
  std::string result = text ? std::string(text, length) : std::string();
  HalRelease(string);
  return result;
}

double NominalRate(HalObjectID device) {
  HalPropertyAddress address = Address(kHalPropNominalSampleRate);
  double rate = 0;
  uint32_t size = sizeof rate;
  EXPECT_EQ(HalObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate), kHalNoError);
  return rate;
}

class DriverInServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char storage[] = "/tmp/qev-driver-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(storage), nullptr);
    storage_ = storage;
    plugIns_ = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
    HalTestLogsClear();
  }
  void TearDown() override {
    if (HalServerIsRunning()) HalServerStop();
    std::error_code ignored;
    fs::remove_all(storage_, ignored);
  }

  void Start(HalClockMode mode) {
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.plugInFolder = plugIns_.c_str();
    settings.storageFolder = storage_.c_str();
    settings.clockMode = mode;
    settings.realTimePriority = false;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
    plugIn_ = DriverPlugIn();
    ASSERT_NE(plugIn_, 0u) << "the server did not load the driver bundle";
  }

  // Lets audio run for `milliseconds` of host time.
  static void Run(HalClockMode mode, int milliseconds) {
    if (mode == kHalClockStepped) {
      ASSERT_EQ(HalClockAdvance(uint64_t(milliseconds) * 1'000'000), kHalNoError);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
  }

  // A ramp played into `from` by one application is recorded from `to` by
  // another, sample for sample at the same sample times: the two devices
  // share one clock and report no latency or safety offset.
  void CheckLoop(HalClockMode mode, bool appToEngine) {
    Start(mode);
    ASSERT_EQ(SetConfiguration(plugIn_, kConfig), kHalNoError);
    const HalObjectID app = Device(kAppUID), engine = Device(kEngineUID);
    ASSERT_NE(app, 0u);
    ASSERT_NE(engine, 0u);
    const HalObjectID from = appToEngine ? app : engine, to = appToEngine ? engine : app;

    HalTestAppClientConfig recordConfig;
    recordConfig.record = true;
    // Real time runs until enough arrived, which a busy machine may take
    // many seconds for.
    recordConfig.maxRecordFrames = 48000 * (mode == kHalClockStepped ? 2 : 30);
    HalTestAppClientConfig playConfig;
    playConfig.play = true;
    playConfig.signal.kind = kHalSignalRamp;
    HalTestAppClient* recorder = nullptr;
    HalTestAppClient* player = nullptr;
    ASSERT_EQ(HalTestAppClientCreate(to, recordConfig, &recorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientCreate(from, playConfig, &player), kHalNoError);
    HalRtCheckReset();
    ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
    ASSERT_EQ(HalTestAppClientStart(player), kHalNoError);
    constexpr uint64_t kEnough = 48000 * 3 / 10;  // frames to play
    if (mode == kHalClockStepped) {
      Run(mode, 400);
    } else {
      // Plays until enough went out and some of it was recorded.
      EXPECT_TRUE(haltest::waitUntil([&] {
        HalTestRecording sofar;
        return HalTestAppClientGetStats(player).framesPlayed > kEnough &&
               HalTestAppClientReadRecording(recorder, &sofar) == kHalNoError &&
               std::any_of(sofar.samples.begin(), sofar.samples.end(), [](float v) { return v != 0.0f; });
      })) << "nothing of the ramp arrived within the deadline";
    }
    ASSERT_EQ(HalTestAppClientStop(player), kHalNoError);
    // The recorder catches up with the last played frames.
    if (mode == kHalClockStepped) {
      Run(mode, 100);
    } else {
      std::vector<HalTestBlock> sent;
      ASSERT_EQ(HalTestAppClientReadPlayed(player, &sent), kHalNoError);
      ASSERT_FALSE(sent.empty());
      const double end = sent.back().sampleTime + sent.back().frames;
      EXPECT_TRUE(haltest::waitUntil([&] {
        HalTestRecording sofar;
        return HalTestAppClientReadRecording(recorder, &sofar) == kHalNoError && !sofar.blocks.empty() &&
               sofar.blocks.back().sampleTime + sofar.blocks.back().frames >= end;
      })) << "the recorder did not get past the last played frame";
    }
    ASSERT_EQ(HalTestAppClientStop(recorder), kHalNoError);
    EXPECT_EQ(HalRtCheckViolationCount(), 0u) << "the IO cycles allocated or locked";

    std::vector<HalTestBlock> played;
    HalTestRecording recording;
    ASSERT_EQ(HalTestAppClientReadPlayed(player, &played), kHalNoError);
    ASSERT_EQ(HalTestAppClientReadRecording(recorder, &recording), kHalNoError);
    ASSERT_EQ(recording.channels, 2u);
    EXPECT_EQ(HalTestAppClientDestroy(player), kHalNoError);
    EXPECT_EQ(HalTestAppClientDestroy(recorder), kHalNoError);

    // Signal frame played at each output sample time.
    std::map<int64_t, uint64_t> playedAt;
    for (const HalTestBlock& block : played)
      for (uint32_t k = 0; k < block.frames; ++k) playedAt[int64_t(block.sampleTime) + k] = block.firstFrame + k;
    ASSERT_GT(playedAt.size(), kEnough);
    // When the player stops, its device's write head is dropped: the frames
    // it wrote ahead of the reader (up to two buffers) are not delivered.
    const int64_t tail = playedAt.rbegin()->first + 1 - 2 * int64_t(played.back().frames);

    uint64_t matched = 0, silentBlocks = 0;
    for (const HalTestBlock& block : recording.blocks) {
      bool anyPlayed = false, exact = true, silent = true;
      for (uint32_t k = 0; k < block.frames; ++k) {
        const int64_t t = int64_t(block.sampleTime) + k;
        const float* got = &recording.samples[(block.firstFrame + k) * 2];
        silent = silent && got[0] == 0.0f && got[1] == 0.0f;
        auto it = playedAt.find(t);
        float expected[2] = {0.0f, 0.0f};
        if (it != playedAt.end()) {
          anyPlayed = true;
          ASSERT_EQ(HalSignalRender(playConfig.signal, 48000, int64_t(it->second), 1, 2, expected), kHalNoError);
        }
        if (got[0] != expected[0] || got[1] != expected[1]) exact = false;
        else if (it != playedAt.end()) ++matched;
      }
      if (!anyPlayed) {
        EXPECT_TRUE(silent) << "a block nobody played must be silent, at sample time " << block.sampleTime;
        continue;
      }
      // In real time a reader that runs late for a moment may get one block
      // of silence; what it gets otherwise is the played audio, bit-exact.
      if (!exact) {
        EXPECT_TRUE(silent) << "wrong audio at sample time " << block.sampleTime;
        if (int64_t(block.sampleTime) + block.frames <= tail) ++silentBlocks;
      }
    }
    if (mode == kHalClockStepped) {
      EXPECT_EQ(silentBlocks, 0u);
      EXPECT_GE(matched, playedAt.size() - 2 * played.back().frames) << "all but the tail arrives";
    } else {
      // How much arrives in real time depends on the machine's load: a
      // sanitizer build or a busy machine runs cycles late, and a reader that
      // runs before its writer gets a block of silence. What arrives is exact.
      EXPECT_GE(matched, played.back().frames) << "nothing of the ramp arrived";
    }
  }

  std::string storage_;
  std::string plugIns_;
  HalObjectID plugIn_ = 0;
};

TEST_F(DriverInServerTest, AppToEngineSteppedTime) { CheckLoop(kHalClockStepped, true); }
TEST_F(DriverInServerTest, EngineToAppSteppedTime) { CheckLoop(kHalClockStepped, false); }
TEST_F(DriverInServerTest, AppToEngineRealTime) { CheckLoop(kHalClockRealTime, true); }
TEST_F(DriverInServerTest, EngineToAppRealTime) { CheckLoop(kHalClockRealTime, false); }

TEST_F(DriverInServerTest, ConfigurationSurvivesARestartOfTheServer) {
  Start(kHalClockStepped);
  EXPECT_EQ(Configuration(plugIn_),
            R"([{"id":"default-1","name":"Tandrel Bus 1","channels":2,"sampleRate":48000,"enabled":true}])")
      << "nothing stored yet: the default device";
  const std::string config = R"([{"id":"x","name":"X","channels":6,"sampleRate":96000,"enabled":true},)"
                             R"({"id":"y","name":"Y","channels":1,"sampleRate":44100,"enabled":false}])";
  ASSERT_EQ(SetConfiguration(plugIn_, config), kHalNoError);
  const HalObjectID before = Device("com.qev.virodazarov.eng.x");
  ASSERT_NE(before, 0u);

  ASSERT_EQ(HalServerRestart(), kHalNoError);
  plugIn_ = DriverPlugIn();
  ASSERT_NE(plugIn_, 0u);
  EXPECT_EQ(Configuration(plugIn_), config);
  const HalObjectID after = Device("com.qev.virodazarov.eng.x");
  ASSERT_NE(after, 0u);
  EXPECT_NE(after, before) << "a restart gives new object ids";
  EXPECT_EQ(NominalRate(after), 96000);
  EXPECT_EQ(Device("com.qev.virodazarov.vdev.y"), 0u) << "a disabled pair is not listed";
}

TEST_F(DriverInServerTest, RateChangeIsPerformedByTheServer) {
  Start(kHalClockStepped);
  ASSERT_EQ(SetConfiguration(plugIn_, kConfig), kHalNoError);
  const HalObjectID app = Device(kAppUID), engine = Device(kEngineUID);
  HalTestAppClientConfig recordConfig;
  recordConfig.record = true;
  HalTestAppClient* recorder = nullptr;
  ASSERT_EQ(HalTestAppClientCreate(engine, recordConfig, &recorder), kHalNoError);
  ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
  Run(kHalClockStepped, 50);

  const double rate = 96000;
  HalPropertyAddress address = Address(kHalPropNominalSampleRate);
  ASSERT_EQ(HalObjectSetPropertyData(engine, &address, 0, nullptr, sizeof rate, &rate), kHalNoError);
  HalServerWaitIdle();
  EXPECT_EQ(NominalRate(app), 96000);
  EXPECT_EQ(NominalRate(engine), 96000);
  EXPECT_EQ(Configuration(plugIn_), R"([{"id":"loop","name":"Loop","channels":2,"sampleRate":96000,"enabled":true}])");
  bool performed = false;
  for (const HalTestConfigChange& change : HalTestConfigChanges())
    if (change.device == engine && change.action == 1 && change.performed && change.ioWasRunning) performed = true;
  EXPECT_TRUE(performed) << "the change went through the server's request with the IO paused";
  Run(kHalClockStepped, 50);
  HalTestIOStats stats;
  ASSERT_EQ(HalTestGetIOStats(engine, &stats), kHalNoError);
  EXPECT_TRUE(stats.running) << "IO resumes after the change";
  EXPECT_EQ(HalTestAppClientDestroy(recorder), kHalNoError);
}

}  // namespace
