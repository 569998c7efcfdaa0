// The driver's virtual devices offered to PipeWire: a server on the PipeWire
// backend loads the real driver bundle, the tests configure device pairs
// through the driver's configuration property and look at the nodes and the
// audio through a PipeWire connection of their own, as any other PipeWire
// client would. Needs the tests' private PipeWire server (scripts/test.sh
// starts it; without one the tests skip).
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PwAudioFormat.h"
#include "PwConnection.h"
#include "PwVirtualDevices.h"
#include "hal/HalClient.h"
#include "hal/HalPlugIn.h"
#include "hal/HalServer.h"
#include "hal/RtCheck.h"

using namespace hal::pw;

namespace {

namespace fs = std::filesystem;

constexpr int kWait = 5000;
constexpr HalSelector kQarc = HAL_FOURCC('q', 'a', 'r', 'c');
constexpr double kRate = 48000;

HalPropertyAddress Global(HalSelector selector) { return {selector, kHalScopeGlobal, kHalElementMain}; }

HalObjectID Translate(HalSelector selector, const std::string& key) {
  HalStringRef string = HalStringCreateWithUTF8(key.data(), key.size());
  HalPropertyAddress address = Global(selector);
  HalObjectID object = 0;
  uint32_t size = sizeof object;
  HalObjectGetPropertyData(kHalSystemObject, &address, sizeof string, &string, &size, &object);
  HalRelease(string);
  return object;
}

uint32_t DeviceRunning(HalObjectID device) {
  HalPropertyAddress address = Global(kHalPropDeviceIsRunning);
  uint32_t running = 0;
  uint32_t size = sizeof running;
  EXPECT_EQ(HalObjectGetPropertyData(device, &address, 0, nullptr, &size, &running), kHalNoError);
  return running;
}

bool Eventually(const std::function<bool()>& done, int timeoutMs = kWait) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stream of the test's own, playing a sine per channel or recording,
// with one port per channel.
class TestStream {
 public:
  TestStream(PwConnection& connection, bool capture, uint32_t channels, std::vector<double> frequencies = {},
             double amplitude = 0)
      : connection_(connection),
        capture_(capture),
        channels_(channels),
        frequencies_(std::move(frequencies)),
        amplitude_(amplitude),
        name_(std::string(capture ? "tandrel-test-recorder-" : "tandrel-test-player-") + std::to_string(getpid())) {
    recorded_.assign(size_t(kRate) * 16 * channels, 0.0f);
    PwLoopLock lock(connection_.loop());
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, name_.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
        "adapter.auto-port-config", "{ mode = dsp monitor = false position = preserve }", nullptr);
    stream_ = pw_stream_new(connection_.core(), name_.c_str(), props);
    pw_stream_add_listener(stream_, &listener_, Events(), this);
    connectAudioStream(stream_, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, Info(SPA_AUDIO_FORMAT_F32));
  }
  ~TestStream() {
    PwLoopLock lock(connection_.loop());
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }

  const std::string& name() const { return name_; }
  spa_audio_info_raw Info(spa_audio_format format) const {
    spa_audio_info_raw info{};
    info.format = format;
    info.rate = static_cast<uint32_t>(kRate);
    info.channels = channels_;
    for (uint32_t c = 0; c < channels_; ++c)
      info.position[c] = channels_ == 1 ? uint32_t(SPA_AUDIO_CHANNEL_MONO) : uint32_t(SPA_AUDIO_CHANNEL_FL) + c;
    return info;
  }
  // Frames recorded so far (interleaved in recorded()).
  size_t frames() const { return frames_.load(std::memory_order_acquire); }
  const std::vector<float>& recorded() const { return recorded_; }

 private:
  static void OnProcess(void* data) {
    auto* self = static_cast<TestStream*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const uint32_t stride = self->channels_ * sizeof(float);
    if (self->capture_) {
      const uint32_t frames = d.chunk->size / stride;
      const float* in = reinterpret_cast<const float*>(static_cast<uint8_t*>(d.data) + d.chunk->offset);
      const size_t at = self->frames_.load(std::memory_order_relaxed);
      const size_t room = self->recorded_.size() / self->channels_ - at;
      const size_t n = std::min<size_t>(frames, room);
      std::copy_n(in, n * self->channels_, self->recorded_.data() + at * self->channels_);
      self->frames_.store(at + n, std::memory_order_release);
    } else {
      uint32_t frames = b->requested ? static_cast<uint32_t>(b->requested) : 512;
      frames = std::min(frames, d.maxsize / stride);
      auto* out = static_cast<float*>(d.data);
      for (uint32_t i = 0; i < frames; ++i, ++self->played_)
        for (uint32_t c = 0; c < self->channels_; ++c)
          out[i * self->channels_ + c] = static_cast<float>(
              self->amplitude_ * std::sin(2 * M_PI * self->frequencies_[c] * double(self->played_) / kRate));
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<int32_t>(stride);
      d.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(self->stream_, b);
  }

  static const pw_stream_events* Events() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = &TestStream::OnProcess;
      return e;
    }();
    return &events;
  }

  PwConnection& connection_;
  bool capture_;
  uint32_t channels_;
  std::vector<double> frequencies_;
  double amplitude_;
  std::string name_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::vector<float> recorded_;
  std::atomic<size_t> frames_{0};
  uint64_t played_ = 0;
};

// An IO procedure on a device of the server: plays a sine per channel into
// its output and records its input.
struct DeviceClient {
  std::vector<double> frequencies;
  double amplitude = 0;
  uint32_t channels = 2;
  std::vector<float> recorded = std::vector<float>(size_t(kRate) * 16 * 2);
  std::atomic<size_t> frames{0};
  uint64_t played = 0;

  static HalStatus Proc(HalObjectID, const HalTimeStamp*, const HalBufferList* in, const HalTimeStamp*,
                        HalBufferList* out, const HalTimeStamp*, void* context) {
    auto* self = static_cast<DeviceClient*>(context);
    if (out && out->count && out->buffers[0].data && !self->frequencies.empty()) {
      const HalBuffer& b = out->buffers[0];
      const uint32_t n = b.byteSize / (b.channels * sizeof(float));
      auto* samples = static_cast<float*>(b.data);
      for (uint32_t i = 0; i < n; ++i, ++self->played)
        for (uint32_t c = 0; c < b.channels; ++c)
          samples[i * b.channels + c] = static_cast<float>(
              self->amplitude * std::sin(2 * M_PI * self->frequencies[c % self->frequencies.size()] *
                                         double(self->played) / kRate));
    }
    if (in && in->count && in->buffers[0].data && in->buffers[0].channels == self->channels) {
      const HalBuffer& b = in->buffers[0];
      const uint32_t n = b.byteSize / (b.channels * sizeof(float));
      const size_t at = self->frames.load(std::memory_order_relaxed);
      const size_t take = std::min<size_t>(n, self->recorded.size() / b.channels - at);
      std::copy_n(static_cast<const float*>(b.data), take * b.channels, self->recorded.data() + at * b.channels);
      self->frames.store(at + take, std::memory_order_release);
    }
    return kHalNoError;
  }
};

// What one channel of a recording holds: its level and frequency from the
// first sound on, and the longest stretch in which it fell silent.
struct ChannelReport {
  double rms = 0;
  double frequency = 0;
  size_t longestDropout = 0;  // frames
  size_t soundFrames = 0;
};

ChannelReport Analyse(const std::vector<float>& samples, size_t frames, uint32_t channels, uint32_t channel,
                      double amplitude) {
  ChannelReport r;
  size_t first = 0;
  while (first < frames && std::fabs(samples[first * channels + channel]) < amplitude * 0.1) ++first;
  if (first >= frames) return r;
  double sum = 0;
  size_t crossings = 0, quiet = 0;
  size_t firstCrossing = 0, lastCrossing = 0;
  for (size_t i = first; i < frames; ++i) {
    const float x = samples[i * channels + channel];
    sum += double(x) * x;
    // A sine of this level is never this small for this long.
    quiet = std::fabs(x) < amplitude * 0.02 ? quiet + 1 : 0;
    r.longestDropout = std::max(r.longestDropout, quiet);
    if (i > first && samples[(i - 1) * channels + channel] < 0 && x >= 0) {
      if (!crossings) firstCrossing = i;
      lastCrossing = i;
      ++crossings;
    }
  }
  r.soundFrames = frames - first;
  r.rms = std::sqrt(sum / double(r.soundFrames));
  if (crossings > 1) r.frequency = double(crossings - 1) * kRate / double(lastCrossing - firstCrossing);
  return r;
}

class PwVirtualDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HalPipeWireReachable()) GTEST_SKIP() << "no PipeWire server answers; scripts/test.sh starts one";
    std::string error;
    pw_ = PwConnection::connect("tandrel-virtual-devices-test", kWait, &error);
    ASSERT_TRUE(pw_) << error;
    char storage[] = "/tmp/tandrel-pw-nodes-XXXXXX";
    ASSERT_NE(mkdtemp(storage), nullptr);
    storage_ = storage;
    plugIns_ = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.plugInFolder = plugIns_.c_str();
    settings.storageFolder = storage_.c_str();
    // Real-time IO threads where the machine allows them, as in use.
  settings.realTimePriority = true;
    settings.backend = kHalBackendPipeWire;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
    plugIn_ = Translate(kHalPropTranslateBundleIDToPlugIn, "com.qev.virodazarov.driver");
    ASSERT_NE(plugIn_, 0u) << "the server did not load the driver bundle";
    // Ids unique to this process: the tests share one PipeWire server.
    prefix_ = "pwtest" + std::to_string(getpid()) + "-";
  }
  void TearDown() override {
    if (HalServerIsRunning()) HalServerStop();
    std::error_code ignored;
    if (!storage_.empty()) fs::remove_all(storage_, ignored);
  }

  void Configure(const std::string& json) {
    HalStringRef string = HalStringCreateWithUTF8(json.data(), json.size());
    HalPropertyAddress address = Global(kQarc);
    ASSERT_EQ(HalObjectSetPropertyData(plugIn_, &address, 0, nullptr, sizeof string, &string), kHalNoError);
    HalRelease(string);
    HalServerWaitIdle();
  }
  std::string Entry(const std::string& id, const std::string& name, int channels, bool enabled = true,
                    int rate = 48000) {
    return "{\"id\":\"" + prefix_ + id + "\",\"name\":\"" + name + "\",\"channels\":" + std::to_string(channels) +
           ",\"sampleRate\":" + std::to_string(rate) + ",\"enabled\":" + (enabled ? "true" : "false") + "}";
  }
  std::string AppUID(const std::string& id) { return "com.qev.virodazarov.vdev." + prefix_ + id; }
  std::string EngineUID(const std::string& id) { return "com.qev.virodazarov.eng." + prefix_ + id; }

  // Waits until the node of this name exists with `ports` ports of its
  // direction, this description and rate when they are given and another
  // serial than `notSerial` (0 ports: until it does not exist). A change of
  // several facts may make the nodes anew more than once on the way, so the
  // wait is for the node that carries all of them; a node made anew is told
  // by its serial, since the server hands a freed id out again.
  const PwNode* WaitNode(const std::string& name, size_t ports, PwGraph* graph,
                         const std::string& description = std::string(), const std::string& notSerial = std::string(),
                         uint32_t rate = 0) {
    const bool ok = pw_->waitUntil(
        [&](const PwGraph& g) {
          const PwNode* n = g.nodeByName(name);
          if (!ports) return n == nullptr;
          if (!n || (!notSerial.empty() && n->prop("object.serial") == notSerial)) return false;
          if (!description.empty() && n->prop(PW_KEY_NODE_DESCRIPTION) != description) return false;
          if (rate && n->prop(PW_KEY_AUDIO_RATE) != std::to_string(rate)) return false;
          const bool output = n->mediaClass == "Audio/Source" || n->name.find("player") != std::string::npos;
          return g.portsOf(n->id, output ? PortDirection::Out : PortDirection::In).size() == ports;
        },
        kWait);
    *graph = pw_->graph();
    EXPECT_TRUE(ok) << name << (ports ? " did not appear with its ports" : " did not go away");
    return graph->nodeByName(name);
  }

  // Checks a stereo recording that grows while audio runs: a window of two
  // seconds holds each channel's tone at its level and frequency without a
  // gap. A window can be spoiled by the machine rather than by the bridge
  // (a thread of the busy test machine that ran far too late), so up to
  // three windows are tried; a fault of the bridge spoils every one.
  template <class Frames>
  void CheckTones(Frames&& frames, const std::vector<float>& samples, const std::vector<double>& frequencies,
                  double amplitude) {
    const size_t window = size_t(kRate * 2);
    // The first sound after the start: priming, the resampler's fade-in.
    ASSERT_TRUE(Eventually(
        [&] {
          const size_t n = frames();
          return n > 0 && std::fabs(samples[(n - 1) * 2]) > 0.1 * amplitude;
        },
        8000))
        << "no sound arrived";
    std::vector<ChannelReport> reports;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t from = frames() + 2048;
      if ((from + window) * 2 > samples.size()) break;
      if (!Eventually([&] { return frames() >= from + window; }, 8000)) break;
      const std::vector<float> part(samples.begin() + long(from * 2), samples.begin() + long((from + window) * 2));
      reports.clear();
      bool clean = true;
      for (uint32_t c = 0; c < 2; ++c) {
        reports.push_back(Analyse(part, window, 2, c, amplitude));
        const ChannelReport& r = reports.back();
        clean = clean && r.longestDropout < 8 && std::fabs(r.frequency - frequencies[c]) < 1.0 &&
                std::fabs(r.rms - amplitude / std::sqrt(2.0)) < 0.02;
      }
      if (clean) return;
    }
    ASSERT_EQ(reports.size(), 2u) << "the recording did not grow";
    for (uint32_t c = 0; c < 2; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      EXPECT_LT(reports[c].longestDropout, 8u) << "the audio has a gap";
      EXPECT_NEAR(reports[c].frequency, frequencies[c], 1.0);
      EXPECT_NEAR(reports[c].rms, amplitude / std::sqrt(2.0), 0.02);
    }
  }

  std::shared_ptr<PwConnection> pw_;
  std::string storage_, plugIns_, prefix_;
  HalObjectID plugIn_ = 0;
};

// Each enabled pair's app-facing device gets a source and a sink named after
// it; a rename renames the nodes in place (their links stay), a channel or
// rate change (through the configuration or the device) makes them anew,
// disabled and removed pairs have none, and the hidden engine device never
// gets any.
TEST_F(PwVirtualDevicesTest, NodesFollowTheDeviceConfiguration) {
  struct Step {
    std::string config;  // "rate:<id>:<rate>" sets the pair's nominal rate through its device instead
    struct Expect {
      std::string id, description;
      int channels;  // 0: no nodes
      bool sameNodes = false;  // the nodes of the step before, in place
      int rate = 48000;
    };
    std::vector<Expect> expect;
  };
  const std::vector<Step> steps = {
      {"[" + Entry("a", "Studio Bus", 2) + "," + Entry("b", "Spare", 2, false) + "]",
       {{"a", "Studio Bus", 2}, {"b", "", 0}}},
      {"[" + Entry("a", "Renamed Bus", 2) + "," + Entry("b", "Spare", 1) + "]",
       {{"a", "Renamed Bus", 2, true}, {"b", "Spare", 1}}},
      {"[" + Entry("a", "Renamed Bus", 4, true, 96000) + "," + Entry("b", "Spare", 1) + "]",
       {{"a", "Renamed Bus", 4, false, 96000}, {"b", "Spare", 1, true}}},
      {"[" + Entry("a", "Renamed Bus", 4, true, 44100) + "," + Entry("b", "Spare", 1) + "]",
       {{"a", "Renamed Bus", 4, false, 44100}, {"b", "Spare", 1, true}}},
      {"rate:a:88200", {{"a", "Renamed Bus", 4, false, 88200}, {"b", "Spare", 1, true}}},
      {"[" + Entry("b", "Spare", 1) + "]", {{"a", "", 0}, {"b", "Spare", 1, true}}},
      {"[]", {{"b", "", 0}}},
  };
  std::map<std::string, std::string> before;  // node name → serial at the step before
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    std::map<std::string, std::string> now;
    if (steps[s].config.rfind("rate:", 0) == 0) {
      const std::string id = steps[s].config.substr(5, steps[s].config.rfind(':') - 5);
      const double rate = std::stod(steps[s].config.substr(steps[s].config.rfind(':') + 1));
      HalPropertyAddress address = Global(kHalPropNominalSampleRate);
      ASSERT_EQ(HalObjectSetPropertyData(Translate(kHalSystemPropTranslateUIDToDevice, AppUID(id)), &address, 0,
                                         nullptr, sizeof rate, &rate),
                kHalNoError);
      HalServerWaitIdle();
    } else {
      Configure(steps[s].config);
    }
    for (const auto& e : steps[s].expect) {
      SCOPED_TRACE(e.id);
      for (bool source : {true, false}) {
        const std::string name = source ? sourceNodeName(AppUID(e.id)) : sinkNodeName(AppUID(e.id));
        PwGraph g;
        const std::string old = before.count(name) && !e.sameNodes ? before[name] : std::string();
        const PwNode* node = WaitNode(name, size_t(e.channels), &g, e.description, old, e.rate);
        if (!e.channels) {
          EXPECT_EQ(node, nullptr);
          continue;
        }
        ASSERT_NE(node, nullptr);
        now[name] = node->prop("object.serial");
        if (before.count(name)) {
          EXPECT_EQ(node->prop("object.serial") == before[name], e.sameNodes) << name;
        }
        EXPECT_EQ(node->mediaClass, source ? "Audio/Source" : "Audio/Sink");
        EXPECT_EQ(node->prop(PW_KEY_NODE_DESCRIPTION), e.description);
        EXPECT_EQ(node->prop(PW_KEY_AUDIO_CHANNELS), std::to_string(e.channels));
        EXPECT_EQ(node->prop(PW_KEY_AUDIO_RATE), std::to_string(e.rate));
        EXPECT_EQ(node->prop(kNodeMarkKey), kNodeMarkValue);
        EXPECT_EQ(node->prop(kNodeDeviceUIDKey), AppUID(e.id));
      }
    }
    // The engine devices stay private to the engine.
    const PwGraph g = pw_->graph();
    for (const auto& [id, node] : g.nodes) EXPECT_EQ(node.prop(kNodeDeviceUIDKey).find(".eng."), std::string::npos);
    before = now;
  }
}

// What the engine plays into its device is recorded from the virtual source
// by a PipeWire client: each channel's tone at its level and frequency,
// without a gap. The device's side runs only while a client records.
TEST_F(PwVirtualDevicesTest, EngineOutputIsRecordedFromTheSource) {
  Configure("[" + Entry("rec", "Recorded", 2) + "]");
  const HalObjectID engine = Translate(kHalSystemPropTranslateUIDToDevice, EngineUID("rec"));
  const HalObjectID app = Translate(kHalSystemPropTranslateUIDToDevice, AppUID("rec"));
  ASSERT_NE(engine, 0u);
  ASSERT_NE(app, 0u);
  PwGraph g;
  const PwNode* source = WaitNode(sourceNodeName(AppUID("rec")), 2, &g);
  ASSERT_NE(source, nullptr);
  const uint32_t sourceID = source->id;

  DeviceClient player;
  player.frequencies = {1000, 1500};
  player.amplitude = 0.5;
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(engine, &DeviceClient::Proc, &player, &proc), kHalNoError);
  ASSERT_EQ(HalDeviceStart(engine, proc), kHalNoError);
  EXPECT_EQ(DeviceRunning(app), 0u) << "the device runs while nobody uses its nodes";

  TestStream recorder(*pw_, true, 2);
  const PwNode* recorderNode = WaitNode(recorder.name(), 2, &g);
  ASSERT_NE(recorderNode, nullptr);
  std::string error;
  HalRtCheckReset();
  auto links = pw_->linkNodes(sourceID, recorderNode->id, kWait, &error);
  ASSERT_EQ(links.size(), 2u) << error;
  EXPECT_TRUE(Eventually([&] { return DeviceRunning(app) == 1; })) << "the device does not run for a recorder";
  CheckTones([&] { return recorder.frames(); }, recorder.recorded(), player.frequencies, player.amplitude);
  EXPECT_EQ(HalRtCheckViolationCount(), 0u) << "the bridge allocated or locked in real-time code";
  links.clear();
  EXPECT_TRUE(Eventually([&] { return DeviceRunning(app) == 0; })) << "the device keeps running without a client";
  EXPECT_EQ(HalDeviceStop(engine, proc), kHalNoError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(engine, proc), kHalNoError);
}

// What a PipeWire client plays into the virtual sink reaches the engine
// device's input.
TEST_F(PwVirtualDevicesTest, SinkPlaybackReachesTheEngineInput) {
  Configure("[" + Entry("play", "Played", 2) + "]");
  const HalObjectID engine = Translate(kHalSystemPropTranslateUIDToDevice, EngineUID("play"));
  ASSERT_NE(engine, 0u);
  PwGraph g;
  const PwNode* sink = WaitNode(sinkNodeName(AppUID("play")), 2, &g);
  ASSERT_NE(sink, nullptr);
  const uint32_t sinkID = sink->id;

  DeviceClient recorder;
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(engine, &DeviceClient::Proc, &recorder, &proc), kHalNoError);
  ASSERT_EQ(HalDeviceStart(engine, proc), kHalNoError);

  TestStream player(*pw_, false, 2, {440, 880}, 0.25);
  const PwNode* playerNode = WaitNode(player.name(), 2, &g);
  ASSERT_NE(playerNode, nullptr);
  std::string error;
  HalRtCheckReset();
  auto links = pw_->linkNodes(playerNode->id, sinkID, kWait, &error);
  ASSERT_EQ(links.size(), 2u) << error;
  CheckTones([&] { return recorder.frames.load(std::memory_order_acquire); }, recorder.recorded, {440, 880}, 0.25);
  EXPECT_EQ(HalRtCheckViolationCount(), 0u) << "the bridge allocated or locked in real-time code";
  links.clear();
  EXPECT_EQ(HalDeviceStop(engine, proc), kHalNoError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(engine, proc), kHalNoError);
}

}  // namespace
