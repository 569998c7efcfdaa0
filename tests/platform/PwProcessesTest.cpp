// The processes side of the PipeWire backend against the tests' private
// PipeWire server: a real player (pw-play of a generated sine) as a running
// application and an audio process object, a tap aggregate device capturing
// it, and muting while tapped. Without a server the tests skip.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PwConnection.h"
#include "ServerTestSupport.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"

extern char** environ;

using namespace haltest;
using namespace hal::pw;

namespace {

constexpr int kWait = 5000;
constexpr double kRate = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;

bool eventually(const std::function<bool()>& done, int timeoutMs = kWait) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A 16-bit stereo WAV file of a sine, both channels alike.
void writeSine(const std::string& path, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
  const uint32_t dataBytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(static_cast<uint32_t>(kRate));
  u32(static_cast<uint32_t>(kRate) * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(32767 * kAmplitude * std::sin(2 * M_PI * kToneHz * i / kRate)));
    out.write(reinterpret_cast<const char*>(&v), 2);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

HalObjectID processObjectOf(pid_t pid) {
  HalObjectID id = 0;
  uint32_t size = sizeof id;
  HalPropertyAddress a = addr(kHalSystemPropTranslatePIDToProcessObject);
  if (HalObjectGetPropertyData(kHalSystemObject, &a, sizeof pid, &pid, &size, &id) != kHalNoError) return 0;
  return id;
}

// What an IO procedure on the aggregate device hears: the first channel of
// its input, up to a fixed capacity, written without locks or allocation.
struct Recording {
  explicit Recording(size_t capacity) : samples(capacity, 0.0f) {}
  std::vector<float> samples;
  std::atomic<size_t> count{0};
  std::atomic<uint32_t> channels{0};

  static HalStatus proc(HalObjectID, const HalTimeStamp*, const HalBufferList* input, const HalTimeStamp*,
                        HalBufferList*, const HalTimeStamp*, void* context) {
    auto* self = static_cast<Recording*>(context);
    if (!input || input->count == 0 || !input->buffers[0].data || input->buffers[0].channels == 0) return kHalNoError;
    const HalBuffer& b = input->buffers[0];
    self->channels.store(b.channels);
    const uint32_t frames = b.byteSize / (4 * b.channels);
    const auto* data = static_cast<const float*>(b.data);
    size_t n = self->count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < frames && n < self->samples.size(); ++i) self->samples[n++] = data[size_t(i) * b.channels];
    self->count.store(n, std::memory_order_release);
    return kHalNoError;
  }

  // Root mean square and zero crossings per second of the last `frames`
  // frames recorded.
  void measure(size_t frames, double* rms, double* crossingsPerSecond) const {
    const size_t end = count.load(std::memory_order_acquire);
    const size_t begin = end > frames ? end - frames : 0;
    double sum = 0;
    size_t crossings = 0;
    for (size_t i = begin; i < end; ++i) {
      sum += double(samples[i]) * samples[i];
      if (i > begin && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    const size_t n = end - begin;
    *rms = n ? std::sqrt(sum / n) : 0;
    *crossingsPerSecond = n ? crossings * kRate / n : 0;
  }
};

class PwProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    observer_ = PwConnection::connect("tandrel-processes-test", kWait, &error);
    if (!observer_) GTEST_SKIP() << "no PipeWire server answers (" << error << "); scripts/test.sh starts one";
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.backend = kHalBackendPipeWire;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
    serverStarted_ = true;
    sink_ = makeSink();
    ASSERT_NE(sink_, 0u);
  }

  void TearDown() override {
    stopPlayer();
    if (serverStarted_) HalServerStop();
    if (!sinePath_.empty()) std::remove(sinePath_.c_str());
  }

  // A stereo sink of this test's own (tests share the server), owned by a
  // second connection.
  uint32_t makeSink() {
    std::string error;
    sinkOwner_ = PwConnection::connect("tandrel-processes-sink", kWait, &error);
    if (!sinkOwner_) return 0;
    sinkName_ = "tandrel-processes-sink-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
    {
      PwLoopLock lock(sinkOwner_->loop());
      pw_properties* props = pw_properties_new(
          "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, sinkName_.c_str(), PW_KEY_MEDIA_CLASS,
          "Audio/Sink", "audio.position", "[ FL FR ]", "adapter.auto-port-config",
          "{ mode = dsp monitor = true position = preserve }", nullptr);
      pw_core_create_object(sinkOwner_->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0);
      pw_properties_free(props);
    }
    uint32_t id = 0;
    observer_->waitUntil(
        [&](const PwGraph& g) {
          const PwNode* n = g.nodeByName(sinkName_);
          if (n && g.portsOf(n->id, PortDirection::In).size() == 2) id = n->id;
          return id != 0;
        },
        kWait);
    return id;
  }

  // Starts pw-play on a sine and links it into the test's sink, the way a
  // session manager would.
  void startPlayer() {
    sinePath_ = "/tmp/tandrel-sine-" + std::to_string(getpid()) + ".wav";
    writeSine(sinePath_, 30);
    playerNode_ = "tandrel-sine-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
    const std::string props = "{ adapter.auto-port-config = { mode = dsp position = preserve } node.autoconnect = false "
                              "node.name = " + playerNode_ + " }";
    std::vector<std::string> args = {"pw-play", "-P", props, sinePath_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&player_, "pw-play", nullptr, nullptr, argv.data(), environ), 0);
    uint32_t node = 0;
    ASSERT_TRUE(observer_->waitUntil(
        [&](const PwGraph& g) {
          const PwNode* n = g.nodeByName(playerNode_);
          if (n && g.portsOf(n->id, PortDirection::Out).size() == 2) node = n->id;
          return node != 0;
        },
        kWait))
        << "pw-play did not appear with two output ports";
    playerNodeID_ = node;
    std::string error;
    links_ = observer_->linkNodes(node, sink_, kWait, &error);
    ASSERT_EQ(links_.size(), 2u) << error;
    ASSERT_TRUE(eventually([&] { return linksToSink() == 2; }));
  }

  void stopPlayer() {
    if (player_ <= 0) return;
    kill(player_, SIGTERM);
    int status = 0;
    waitpid(player_, &status, 0);
    player_ = 0;
  }

  // Links from the player's node into the test's sink.
  size_t linksToSink() {
    PwGraph g = observer_->graph();
    size_t n = 0;
    for (const auto& [id, link] : g.links)
      if (link.outputNode == playerNodeID_ && link.inputNode == sink_) ++n;
    return n;
  }

  HalObjectID playerObject() { return processObjectOf(player_); }

  HalObjectID makeTap(HalObjectID process, bool mono, uint32_t mute) {
    HalTapDescription d;
    HalTapDescriptionInitStereoMixdown(&d, &process, 1);
    d.mono = mono;
    d.muteBehavior = mute;
    d.isPrivate = true;
    HalObjectID tap = 0;
    EXPECT_EQ(HalHardwareCreateProcessTap(&d, &tap), kHalNoError);
    return tap;
  }

  HalObjectID makeAggregate(HalObjectID tap) {
    const std::string uid = "tandrel.test.tapagg." + std::to_string(getpid()) + "." + std::to_string(++serial_);
    const std::string json = "{\"name\":\"Tap\",\"uid\":\"" + uid + "\",\"private\":true,\"taps\":[{\"uid\":\"" +
                             getString(tap, kHalTapPropUID) + "\"}]}";
    HalObjectID device = 0;
    EXPECT_EQ(HalHardwareCreateAggregateDevice(json.c_str(), &device), kHalNoError);
    return device;
  }

  std::shared_ptr<PwConnection> observer_, sinkOwner_;
  std::vector<std::unique_ptr<PwLinkHandle>> links_;
  bool serverStarted_ = false;
  uint32_t sink_ = 0, playerNodeID_ = 0;
  std::string sinkName_, sinePath_, playerNode_;
  pid_t player_ = 0;
  int serial_ = 0;
};

TEST_F(PwProcesses, APlayerIsARunningApplicationAndAProcessObjectThatRunsOutput) {
  // The calling process always has its object, and is no application.
  EXPECT_NE(processObjectOf(getpid()), 0u);
  startPlayer();
  HalRunningApplication app;
  ASSERT_TRUE(eventually([&] { return HalRunningApplicationWithPID(player_, &app); }));
  EXPECT_EQ(app.pid, player_);
  EXPECT_EQ(app.localizedName, "pw-cat");  // pw-play's client calls itself by its binary's name
  EXPECT_EQ(app.bundleIdentifier, "pw-cat");
  EXPECT_EQ(app.activationPolicy, kHalActivationPolicyRegular);
  bool listed = false, self = false;
  for (const auto& a : HalWorkspaceRunningApplications()) {
    listed = listed || a.pid == player_;
    self = self || a.pid == getpid();
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(self);

  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  const HalObjectID object = playerObject();
  const auto all = getIDs(kHalSystemObject, kHalSystemPropProcessObjectList);
  EXPECT_NE(std::find(all.begin(), all.end(), object), all.end());
  EXPECT_EQ(getU32(object, kHalPropClass), kHalClassProcess);
  EXPECT_EQ(getString(object, kHalProcessPropBundleID), "pw-cat");
  EXPECT_TRUE(eventually([&] { return getU32(object, kHalProcessPropIsRunningOutput) == 1; }));
  EXPECT_EQ(getU32(object, kHalProcessPropIsRunning), 1u);

  // Unlinked, the player stops running; gone, its object and application go.
  links_.clear();
  EXPECT_TRUE(eventually([&] { return getU32(object, kHalProcessPropIsRunningOutput) == 0; }));
  const pid_t gone = player_;
  stopPlayer();
  EXPECT_TRUE(eventually([&] { return processObjectOf(gone) == 0 && !HalRunningApplicationWithPID(gone, &app); }));
  EXPECT_TRUE(eventually([&] {
    const auto now = getIDs(kHalSystemObject, kHalSystemPropProcessObjectList);
    return std::find(now.begin(), now.end(), object) == now.end();
  }));
}

TEST_F(PwProcesses, StoppingTheServerLinksWhatATapMutedAgainForGood) {
  startPlayer();
  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  ASSERT_NE(makeTap(playerObject(), false, kHalTapMuted), 0u);
  ASSERT_TRUE(eventually([&] { return linksToSink() == 0; }));
  ASSERT_EQ(HalServerStop(), kHalNoError);
  serverStarted_ = false;
  // The links come back and outlive our connection to PipeWire.
  EXPECT_TRUE(eventually([&] { return linksToSink() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(linksToSink(), 2u);
}

struct CaptureCase {
  bool mono;
  uint32_t mute;
};

std::string caseName(const ::testing::TestParamInfo<CaptureCase>& info) {
  return std::string(info.param.mono ? "Mono" : "Stereo") + "Mute" + std::to_string(info.param.mute);
}

class PwTapCapture : public PwProcesses, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(PwTapCapture, TheAggregateHearsTheSineAndMutingKeepsItOffTheSinkOnlyWhileItShould) {
  const CaptureCase c = GetParam();
  startPlayer();
  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  const HalObjectID tap = makeTap(playerObject(), c.mono, c.mute);
  ASSERT_NE(tap, 0u);
  const HalObjectID device = makeAggregate(tap);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(getU32(device, kHalPropClass), kHalClassAggregateDevice);
  EXPECT_EQ(streamChannels(device, kHalScopeInput), std::vector<uint32_t>{c.mono ? 1u : 2u});
  // Muted at once only while the tap exists (behaviour 1).
  if (c.mute == kHalTapMuted) {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
  } else {
    EXPECT_EQ(linksToSink(), 2u);
  }

  Recording recording(size_t(kRate) * 10);
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(device, &Recording::proc, &recording, &proc), kHalNoError);
  ASSERT_EQ(HalDeviceStart(device, proc), kHalNoError);
  ASSERT_TRUE(eventually([&] { return recording.count.load() >= size_t(kRate); }))
      << "the aggregate device ran no cycles";
  double rms = 0, crossings = 0;
  recording.measure(size_t(kRate / 2), &rms, &crossings);
  EXPECT_EQ(recording.channels.load(), c.mono ? 1u : 2u);
  EXPECT_NEAR(rms, kAmplitude / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(crossings, 2 * kToneHz, 2 * kToneHz * 0.05);
  if (c.mute == kHalTapUnmuted) {
    EXPECT_EQ(linksToSink(), 2u);
  } else {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
    // Linked again behind our back (a session manager would): removed again.
    auto again = observer_->linkNodes(playerNodeID_, sink_, kWait, nullptr);
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
  }

  ASSERT_EQ(HalDeviceStop(device, proc), kHalNoError);
  ASSERT_EQ(HalDeviceDestroyIOProcID(device, proc), kHalNoError);
  // Muted while tapped: heard again once nobody reads the tap.
  if (c.mute == kHalTapMutedWhenTapped) {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 2; }));
  }
  ASSERT_EQ(HalHardwareDestroyAggregateDevice(device), kHalNoError);
  ASSERT_EQ(HalHardwareDestroyProcessTap(tap), kHalNoError);
  EXPECT_TRUE(eventually([&] { return linksToSink() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Taps, PwTapCapture,
                         ::testing::Values(CaptureCase{false, kHalTapUnmuted}, CaptureCase{true, kHalTapUnmuted},
                                           CaptureCase{false, kHalTapMuted},
                                           CaptureCase{false, kHalTapMutedWhenTapped}),
                         caseName);

}  // namespace
