// tandrel on a real PipeWire server (the private one scripts/test.sh
// starts), end to end, with real PipeWire programs on both sides:
//   - a microphone that is a virtual source fed by pw-play with a sine runs
//     through the VST 3 test gain and a mixer into a virtual device, and
//     pw-record, recording from the virtual device's PipeWire source, gets
//     the sine at the mixer's level and frequency without a gap;
//   - a pw-play playing into a sink is a running application, is captured
//     as an application source, and reaches the virtual device too;
//   - the loopback ping over a PipeWire link from an output's monitor into
//     an input measures what the latency breakdown says those devices add.
// Each test makes its own nodes: the tests share the server.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreAudioSystem.h"
#include "GraphTestSupport.h"
#include "MachineHolds.h"
#include "ProcessTapCapture.h"
#include "PwConnection.h"
#include "PwTestSupport.h"
#include "PwVirtualDevices.h"
#include "RouterGraph.h"
#include "hal/HalServer.h"
#include "hal/HalWorkspace.h"


namespace {

namespace fs = std::filesystem;
using namespace graphtest;
using hal::pw::PortDirection;
using hal::pw::PwConnection;
using hal::pw::PwGraph;
using hal::pw::PwLinkHandle;
using hal::pw::PwLoopLock;
using hal::pw::PwNode;

constexpr double kRate = 48000;
constexpr double kTone = 1000;
// How far a tone through tandrel may be off its pitch once settled: 100 ppm
// over the long run outside the regular tests. The regular tests measure it
// over a judged stretch of 8 s, on two cores that may be busy with other
// work, where a ring is pulled for a moment after late cycles, and allow
// kPitchOverAStretch.
constexpr double kSettledPitch = 100e-6;
using pwtest::kPitchOverAStretch;
constexpr double kAmplitude = 0.5;

using pwtest::writeSine;

// The interleaved float frames of a WAV file pw-record wrote (its data
// chunk's size may be unset when it was stopped: then up to the end).
std::vector<float> readFloatWav(const std::string& path, uint32_t* channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  *channels = 0;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    const std::string id(&bytes[at], 4);
    if (id == "fmt " && at + 8 + 16 <= bytes.size()) {
      uint16_t format = 0, count = 0, bits = 0;
      std::memcpy(&format, &bytes[at + 8], 2);
      std::memcpy(&count, &bytes[at + 10], 2);
      std::memcpy(&bits, &bytes[at + 22], 2);
      if ((format == 3 || format == 0xFFFE) && bits == 32) *channels = count;
    } else if (id == "data") {
      const size_t end = size == 0 || size == 0xFFFFFFFFu || at + 8 + size > bytes.size() ? bytes.size() : at + 8 + size;
      samples.resize((end - at - 8) / 4);
      std::memcpy(samples.data(), &bytes[at + 8], samples.size() * 4);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

struct ChannelFacts {
  double rms = 0;
  double crossingsPerSecond = 0;
};

ChannelFacts analyse(const std::vector<float>& frames, uint32_t channels, uint32_t channel, size_t first, size_t count) {
  ChannelFacts f;
  size_t crossings = 0;
  double sum = 0;
  for (size_t i = first; i < first + count; ++i) {
    const double x = frames[i * channels + channel];
    sum += x * x;
    if (i > first) {
      const double previous = frames[(i - 1) * channels + channel];
      if ((previous < 0) != (x < 0)) ++crossings;
    }
  }
  f.rms = std::sqrt(sum / double(count));
  f.crossingsPerSecond = double(crossings) * kRate / double(count);
  return f;
}

using pwtest::startProgram;
using pwtest::runMetadata;

void finish(pid_t* pid, int signal) {
  if (*pid <= 0) return;
  kill(*pid, signal);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = 0;
}

using pwtest::LiveStream;

// The frames at which the sine's recurrence breaks by a tenth of the
// amplitude in `channel` over frames [first, first + count), a break noted
// once per 20 ms.
std::vector<size_t> breakFramesIn(const std::vector<float>& frames, uint32_t channels, uint32_t channel, size_t first,
                                  size_t count) {
  const double twoCos = 2 * std::cos(2 * M_PI * kTone / kRate);
  std::vector<size_t> breaks;
  size_t quietUntil = 0;
  for (size_t i = first + 1; i + 1 < first + count; ++i) {
    const double x = frames[i * channels + channel], previous = frames[(i - 1) * channels + channel],
                 next = frames[(i + 1) * channels + channel];
    if (i >= quietUntil && std::fabs(next + previous - twoCos * x) > 0.1 * kAmplitude) {
      breaks.push_back(i);
      quietUntil = i + size_t(kRate / 50);
    }
  }
  return breaks;
}

size_t breaksIn(const std::vector<float>& frames, uint32_t channels, uint32_t channel, size_t first, size_t count) {
  return breakFramesIn(frames, channels, channel, first, count).size();
}

// The frequency of a recorded sine in `channel` over frames [first, first +
// count): in each half second whose sine has no break, from the times of
// its first and last rising zero crossings (interpolated between samples),
// so that a resampling ratio a few ppm off 1 shows; the median of those
// half seconds, so that neither a break (which shifts the phase) nor the
// pull that one late cycle of a busy machine leaves for a moment counts as
// pitch, while a ratio held off 1 does. 0 when no half second is whole.
double pitchOf(const std::vector<float>& frames, uint32_t channels, uint32_t channel, size_t first, size_t count) {
  const size_t half = size_t(kRate / 2);
  std::vector<double> pitches;
  for (size_t at = first; at + half <= first + count; at += half) {
    if (breaksIn(frames, channels, channel, at, half) != 0) continue;
    double firstCrossing = -1, lastCrossing = -1;
    size_t crossings = 0;
    for (size_t i = at + 1; i < at + half; ++i) {
      const double a = frames[(i - 1) * channels + channel], b = frames[i * channels + channel];
      if (a < 0 && b >= 0) {
        const double time = double(i - 1) + a / (a - b);
        if (firstCrossing < 0) firstCrossing = time;
        lastCrossing = time;
        ++crossings;
      }
    }
    if (crossings >= 2) pitches.push_back(double(crossings - 1) * kRate / (lastCrossing - firstCrossing));
  }
  if (pitches.empty()) return 0;
  std::sort(pitches.begin(), pitches.end());
  return pitches[pitches.size() / 2];
}

// A filter of the test's own with one output that plays a click when asked
// and two inputs that listen for it; both ends are stamped by the graph's
// position, so a click's latency is the frames between its position and
// where it comes back on each input.
class ClickProbe {
 public:
  static constexpr uint32_t kInputs = 2;

  ClickProbe(PwConnection& connection, const std::string& name) : connection_(connection), name_(name) {
    PwLoopLock lock(connection_.loop());
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, name_.c_str(),
                                             PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                             nullptr);
    filter_ = pw_filter_new(connection_.core(), name_.c_str(), props);
    static const pw_filter_events events = [] {
      pw_filter_events e{};
      e.version = PW_VERSION_FILTER_EVENTS;
      e.process = [](void* data, spa_io_position* position) { static_cast<ClickProbe*>(data)->process(position); };
      return e;
    }();
    pw_filter_add_listener(filter_, &listener_, &events, this);
    auto port = [&](pw_direction direction, const std::string& portName) {
      return pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                  portName.c_str(), nullptr),
                                nullptr, 0);
    };
    out_ = port(PW_DIRECTION_OUTPUT, "click");
    for (uint32_t i = 0; i < kInputs; ++i) in_[i] = port(PW_DIRECTION_INPUT, "listen_" + std::to_string(i));
    pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
  }
  ~ClickProbe() {
    PwLoopLock lock(connection_.loop());
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
  }
  const std::string& name() const { return name_; }

  // Sends a click and returns, per input, the frames until it came back
  // (-1 where it did not within a second).
  std::array<int64_t, kInputs> measure() {
    done_.store(false, std::memory_order_relaxed);
    request_.store(true, std::memory_order_release);
    pwtest::eventually([&] { return done_.load(std::memory_order_acquire); }, 5000);
    std::array<int64_t, kInputs> result;
    for (uint32_t i = 0; i < kInputs; ++i) result[i] = done_.load() ? result_[i].load() : -1;
    return result;
  }

 private:
  void process(spa_io_position* position) {
    const uint32_t q = position ? position->clock.duration : 0;
    const int64_t at = position ? int64_t(position->clock.position) : 0;
    float* out = static_cast<float*>(pw_filter_get_dsp_buffer(out_, q));
    const float* in[kInputs];
    for (uint32_t i = 0; i < kInputs; ++i) in[i] = static_cast<const float*>(pw_filter_get_dsp_buffer(in_[i], q));
    if (out) std::fill_n(out, q, 0.0f);
    if (q == 0) return;
    if (listening_) {
      for (uint32_t i = 0; i < kInputs; ++i)
        for (uint32_t k = 0; in[i] && k < q; ++k)
          if (std::fabs(in[i][k]) > best_[i]) {
            best_[i] = std::fabs(in[i][k]);
            bestAt_[i] = at + k;
          }
      if (at + q - clickAt_ >= int64_t(kRate)) {
        listening_ = false;
        for (uint32_t i = 0; i < kInputs; ++i) result_[i].store(best_[i] > 0.3f ? bestAt_[i] - clickAt_ : -1);
        done_.store(true, std::memory_order_release);
      }
    } else if (out && request_.exchange(false, std::memory_order_acq_rel)) {
      out[0] = 1.0f;
      clickAt_ = at;
      listening_ = true;
      for (uint32_t i = 0; i < kInputs; ++i) best_[i] = 0, bestAt_[i] = 0;
    }
  }

  PwConnection& connection_;
  const std::string name_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  void* out_ = nullptr;
  void* in_[kInputs] = {};
  std::atomic<bool> request_{false}, done_{false};
  std::array<std::atomic<int64_t>, kInputs> result_{};
  bool listening_ = false;
  int64_t clickAt_ = 0;
  float best_[kInputs] = {};
  int64_t bestAt_[kInputs] = {};
};

// Properties that give a PipeWire program's stream its ports without a
// session manager and keep any session manager from linking it.
std::string streamProps(const std::string& nodeName) {
  return "{ adapter.auto-port-config = { mode = dsp position = preserve } node.autoconnect = false node.name = " +
         nodeName + " }";
}

class PipeWireScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HalPipeWireReachable()) GTEST_SKIP() << "no PipeWire server is reachable (scripts/test.sh starts one)";
    std::string error;
    pw_ = PwConnection::connect("tandrel-scenario", pwtest::kWait, &error);
    ASSERT_TRUE(pw_) << error;
    char folder[] = "/tmp/tandrel-pw-scenario-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    tag_ = std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string plugIns = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.plugInFolder = plugIns.c_str();
    settings.storageFolder = folder_.c_str();
    settings.backend = kHalBackendPipeWire;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError);
    ASSERT_EQ(HalServerBackend(), kHalBackendPipeWire);
    graph_ = std::make_unique<qev::RouterGraph>();
    // Blocks of 512 frames (a PipeWire quantum of about 11 ms): the test
    // machine may give the graph no real-time priority and may be busy, and
    // audio must not break up there.
    graph_->setGlobalAudioSettings(512, 48000);
  }

  void TearDown() override {
    graph_.reset();
    if (forcedQuantum_) runMetadata({"-n", "settings", "0", "clock.force-quantum", "0"});
    for (pid_t& p : programs_) finish(&p, SIGTERM);
    links_.clear();
    if (HalServerIsRunning()) HalServerStop();
    nodeOwner_.reset();
    pw_.reset();
    std::error_code ignored;
    if (!folder_.empty() && !getenv("KEEP_SCENARIO")) fs::remove_all(folder_, ignored);
  }

  // A null node of our own: a virtual source (`source`) or a sink; returns
  // its node name once the server lists it as a device.
  std::string makeNode(const std::string& role, bool source) {
    const std::string name = "tandrel-scenario-" + role + "-" + tag_;
    if (!nodeOwner_) {
      std::string error;
      nodeOwner_ = PwConnection::connect("tandrel-scenario-nodes", pwtest::kWait, &error);
      EXPECT_TRUE(nodeOwner_) << error;
      if (!nodeOwner_) return std::string();
    }
    {
      PwLoopLock lock(nodeOwner_->loop());
      pw_properties* props = pw_properties_new(
          "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
          name.c_str(), PW_KEY_MEDIA_CLASS, source ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position",
          "[ FL FR ]", "adapter.auto-port-config", "{ mode = dsp monitor = true position = preserve }", nullptr);
      pw_core_create_object(nodeOwner_->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0);
      pw_properties_free(props);
    }
    EXPECT_TRUE(pwtest::eventually([&] { return qev::CoreAudioSystem::findDeviceByUID(name) != 0; }))
        << name << " did not become a device";
    return name;
  }

  // Waits for a node with `ports` ports of `direction` and returns its id.
  uint32_t waitForNode(const std::function<bool(const PwNode&)>& match, PortDirection direction, size_t ports) {
    uint32_t found = 0;
    pw_->waitUntil(
        [&](const PwGraph& g) {
          for (const auto& [id, node] : g.nodes)
            if (match(node) && g.portsOf(id, direction).size() >= ports) found = id;
          return found != 0;
        },
        pwtest::kWait);
    return found;
  }
  uint32_t nodeNamed(const std::string& name, PortDirection direction) {
    return waitForNode([&](const PwNode& n) { return n.name == name; }, direction, 2);
  }

  void link(uint32_t from, uint32_t to) {
    std::string error;
    auto made = pwtest::linkProgram(*pw_, from, to, &error);
    ASSERT_FALSE(made.empty()) << error;
    for (auto& l : made) links_.push_back(std::move(l));
  }

  // The first output port of node `left` into the first input of the
  // recorder named `recorder`, and that of node `right` into its second.
  void linkLeftAndRight(uint32_t left, uint32_t right, const std::string& recorder) {
    const uint32_t from[2] = {left, right};
    const uint32_t node = nodeNamed(recorder, PortDirection::In);
    const PwGraph g = pw_->graph();
    const auto inputs = g.portsOf(node, PortDirection::In);
    ASSERT_EQ(inputs.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      const auto outputs = g.portsOf(from[i], PortDirection::Out);
      ASSERT_FALSE(outputs.empty());
      std::string error;
      auto made = pw_->link(outputs.front()->id, inputs[i]->id, pwtest::kWait, &error);
      ASSERT_TRUE(made) << error;
      links_.push_back(std::move(made));
    }
  }

  // pw-play of the test sine, for `seconds` from a file or, by default,
  // until it is stopped, however long the test takes: then it reads a WAV
  // stream of no set length from a pipe, which a shell of its own fills
  // with a second of the sine again and again (whole periods: it runs on
  // without a break). Returns its node; its process is programs_.back().
  uint32_t play(const std::string& role, double seconds = 0) {
    std::string file = folder_ + "/" + role + ".wav";
    if (seconds > 0) {
      writeSine(file, seconds);
    } else {
      const std::string head = folder_ + "/endless-head.wav", second = folder_ + "/endless-second.raw";
      if (!fs::exists(second)) writeEndlessSine(head, second);
      file = folder_ + "/" + role + ".fifo";
      EXPECT_EQ(mkfifo(file.c_str(), 0600), 0) << "cannot make " << file;
      programs_.push_back(startProgram(
          {"sh", "-c", "exec >\"$0\" && cat \"$1\" && while cat \"$2\"; do :; done", file, head, second}));
      EXPECT_NE(programs_.back(), 0) << "the shell that feeds pw-play did not start";
    }
    const std::string node = "tandrel-scenario-play-" + role + "-" + tag_;
    programs_.push_back(startProgram({"pw-play", "-P", streamProps(node), file}));
    EXPECT_NE(programs_.back(), 0) << "pw-play did not start";
    return nodeNamed(node, PortDirection::Out);
  }

  // The head of a stereo 32-bit float WAV stream whose length is not set,
  // and a second of the test sine to follow it, again and again.
  static void writeEndlessSine(const std::string& head, const std::string& second) {
    std::ofstream h(head, std::ios::binary);
    pwtest::writeStereoFloatWavHead(h, pwtest::kUnsetWavLength);
    std::ofstream body(second, std::ios::binary);
    static_assert(size_t(kRate) % size_t(kTone) == 0, "a second holds whole periods of the tone");
    for (uint64_t i = 0; i < uint64_t(kRate); ++i) {
      const float v = pwtest::sineAt(i);
      body.write(reinterpret_cast<const char*>(&v), 4);
      body.write(reinterpret_cast<const char*>(&v), 4);
    }
  }

  // The PipeWire source that stands for the app-facing device of the
  // virtual device `id`.
  uint32_t virtualSource(const std::string& id) {
    const std::string uid = "com.qev.virodazarov.vdev." + id;
    return waitForNode(
        [&](const PwNode& n) {
          return n.prop(hal::pw::kNodeDeviceUIDKey) == uid && n.mediaClass == "Audio/Source";
        },
        PortDirection::Out, 2);
  }

  // Records `seconds` of the node's output with pw-record (32-bit float
  // stereo at 48 kHz) and returns the interleaved frames: it records until
  // its file holds that much (a busy machine's graph may take longer).
  // `alongside`'s frames when pw-record is stopped go to `alongsideEnd`.
  std::vector<float> record(uint32_t sourceNode, double seconds, const LiveStream* alongside = nullptr,
                            size_t* alongsideEnd = nullptr) {
    const std::string file = folder_ + "/recorded.wav";
    const std::string node = "tandrel-scenario-record-" + tag_;
    pid_t recorder = startProgram({"pw-record", "-P", streamProps(node), "--format", "f32", "--rate", "48000",
                                   "--channels", "2", file});
    EXPECT_NE(recorder, 0) << "pw-record did not start";
    const uint32_t recorderNode = waitForNode([&](const PwNode& n) { return n.name == node; }, PortDirection::In, 2);
    EXPECT_NE(recorderNode, 0u) << "pw-record did not appear with two input ports";
    if (recorderNode == 0) {
      finish(&recorder, SIGTERM);
      return {};
    }
    std::string error;
    auto made = pwtest::linkProgram(*pw_, sourceNode, recorderNode, &error);
    EXPECT_EQ(made.size(), 2u) << error;
    const std::uintmax_t bytes = std::uintmax_t(seconds * kRate) * 2 * sizeof(float);
    EXPECT_TRUE(pwtest::eventually(
        [&] {
          std::error_code ignored;
          const std::uintmax_t size = fs::file_size(file, ignored);
          return !ignored && size >= bytes;
        },
        int(seconds * 1000) + 30000))
        << "pw-record did not record " << seconds << " s";
    if (alongside) *alongsideEnd = alongside->frames();
    finish(&recorder, SIGINT);
    made.clear();
    uint32_t channels = 0;
    std::vector<float> frames = readFloatWav(file, &channels);
    EXPECT_EQ(channels, 2u) << "pw-record wrote no 32-bit float stereo file";
    return channels == 2 ? frames : std::vector<float>{};
  }

  // The first frame to look at: a second after the first one with sound
  // (the rings and resamplers on the way settle).
  static size_t settledStart(const std::vector<float>& frames) {
    size_t i = 0;
    while (i * 2 < frames.size() && std::fabs(frames[i * 2]) < 1e-4f && std::fabs(frames[i * 2 + 1]) < 1e-4f) ++i;
    return i + size_t(kRate);
  }

  // The running application `pid` as the list shows it (its pid stays 0 when
  // it is not listed within the wait).
  static qev::RunningAppInfo listedApp(pid_t pid) {
    qev::RunningAppInfo listed;
    pwtest::eventually([&] {
      for (const auto& a : qev::ProcessTapCapture::enumerateAudioProcesses())
        if (a.pid == pid) listed = a;
      return listed.pid == pid;
    });
    return listed;
  }

  // A virtual device of a microphone (left) and a captured application
  // (right), each to its channel of the virtual output and of a monitor.
  static qev::VirtualDeviceSpec micAndApp(const std::string& id, const std::string& mic,
                                          const std::string& speakers, const qev::RunningAppInfo& app, bool mute) {
    qev::VirtualDeviceSpec d;
    d.id = id;
    d.name = "Scene " + id;
    qev::SourceSpec captured = Source("app", 1, 2);
    captured.bundleID = app.bundleID;
    captured.pidHint = app.pid;
    captured.muteWhenCapturing = mute;
    d.sources = {Source("mic", 0, 2, mic), captured};
    d.monitors = {Monitor("spk", speakers)};
    d.wires = {Wire(qev::kWireSourceToVirtualOut, "mic", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "app", 1, "", 1),
               Wire(qev::kWireSourceToPhysicalOut, "mic", 0, "spk", 0),
               Wire(qev::kWireSourceToPhysicalOut, "app", 1, "spk", 1)};
    return d;
  }

  // A virtual device of the microphone `mic` alone, its two channels to the
  // virtual output's two.
  static qev::VirtualDeviceSpec micAlone(const std::string& id, const std::string& name, const std::string& mic) {
    qev::VirtualDeviceSpec d;
    d.id = id;
    d.name = name;
    d.sources = {Source("mic", 0, 2, mic)};
    d.wires = {Wire(qev::kWireSourceToVirtualOut, "mic", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "mic", 1, "", 1)};
    return d;
  }

  // What a channel of the test sine must show: its level (within 2 % of
  // its amplitude), its pitch within `pitch`, its recurrence never off by
  // more than `breakLimit` of its amplitude.
  static pwtest::SineWant sine(double amplitude = kAmplitude, double pitch = kPitchOverAStretch,
                               double breakLimit = 0.1) {
    pwtest::SineWant w;
    w.amplitude = amplitude;
    w.levelTolerance = 0.02 * amplitude;
    w.pitchTolerance = pitch;
    w.breakLimit = breakLimit;
    return w;
  }
  static std::vector<std::pair<uint32_t, pwtest::SineWant>> both(const pwtest::SineWant& w) { return {{0, w}, {1, w}}; }
  // Whether `stream` has recorded `seconds` since its sound began, within
  // twenty seconds.
  static bool soundedFor(const LiveStream& stream, double seconds) {
    return pwtest::eventually(
        [&] {
          const size_t sound = stream.firstSound();
          return sound < stream.frames() && stream.frames() >= sound + size_t(seconds * kRate);
        },
        20000);
  }
  // The judge's settings: stretches of 8 s (more where the machine broke
  // the reference over too much of one, up to `deadline` seconds of
  // recording), levels over a second moving on by a quarter, the two
  // recordings lined up to within `margin` seconds.
  static pwtest::JudgeSettings judging(double deadline = 24, double margin = 0.1) {
    pwtest::JudgeSettings s = pwtest::judging(deadline);
    s.margin = size_t(margin * kRate);
    return s;
  }

  // Records `node` with pw-record for a second after its sound began and a
  // judged stretch, and judges the stretch against `reference` over the
  // same time (the two lined up by where pw-record was stopped, to within a
  // quarter second, the margin). A take in which the reference broke over
  // too much of the stretch tells nothing about tandrel, and another is
  // recorded, up to three in all; a take in which tandrel broke fails.
  pwtest::Verdict judgeRecorded(uint32_t node, std::vector<std::pair<uint32_t, pwtest::SineWant>> wants,
                                const LiveStream& reference, const std::string& referenceName,
                                std::vector<std::pair<uint32_t, pwtest::SineWant>> referenceWants) {
    const pwtest::JudgeSettings s = judging(0, 0.25);  // one stretch per take
    pwtest::Verdict verdict;
    verdict.message = "nothing was recorded";
    for (int take = 0; take < 3; ++take) {
      size_t referenceEnd = 0;
      const std::vector<float> frames = record(node, 1.8 + double(s.stretch) / kRate, &reference, &referenceEnd);
      const size_t count = frames.size() / 2;
      const size_t first = settledStart(frames);
      if (count < first + s.stretch) {
        verdict.message = "the sound began " + std::to_string((double(first) - kRate) / kRate) + " s into a take of " +
                          std::to_string(double(count) / kRate) + " s";
        continue;
      }
      pwtest::Track recorded;
      recorded.name = "pw-record at the virtual device";
      recorded.data = frames.data();
      recorded.stride = 2;
      recorded.frames = [count] { return count; };
      recorded.channels = wants;
      recorded.from = first;
      recorded.complete = true;
      pwtest::Track ref = reference.track(referenceName, referenceWants);
      ref.from = referenceEnd - std::min(referenceEnd, count - first);
      verdict = pwtest::judgeAgainstReference(recorded, ref, s);
      if (verdict.kind != pwtest::Verdict::kMachineCouldNotHold) break;
    }
    return verdict;
  }

  // Forces the graph's quantum (TearDown lifts it) and waits until `stream`
  // runs at it.
  void forceQuantum(uint32_t quantum, const LiveStream& stream) {
    forcedQuantum_ = true;
    ASSERT_TRUE(runMetadata({"-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)}));
    ASSERT_TRUE(pwtest::eventually([&] { return stream.quantum() == quantum; }))
        << "the graph runs at " << stream.quantum() << " frames, not " << quantum;
  }

  // The end of a test that judged one path against its reference: where
  // the machine could not hold PipeWire's own chain well enough to judge
  // tandrel's, a skip that says so; otherwise the verdict must be a pass.
  void expectHeld(const pwtest::Verdict& verdict) {
    if (const std::string skip = pwtest::notJudged(verdict); !skip.empty()) GTEST_SKIP() << skip;
    pwtest::expectPassed(verdict);
  }

  std::shared_ptr<PwConnection> pw_, nodeOwner_;
  bool forcedQuantum_ = false;
  std::vector<std::unique_ptr<PwLinkHandle>> links_;
  std::vector<pid_t> programs_;
  std::string folder_, tag_;
  std::unique_ptr<qev::RouterGraph> graph_;
};

#ifdef TANDREL_TEST_GAIN_BUNDLE
TEST_F(PipeWireScenario, APwPlaySineThroughGainAndMixerReachesPwRecordWithoutGaps) {
  const std::string mic = makeNode("mic", true);
  ASSERT_FALSE(mic.empty());
  link(play("mic"), nodeNamed(mic, PortDirection::In));

  qev::VirtualDeviceSpec d;
  d.id = "scene-" + tag_;
  d.name = "Scene Microphone";
  d.sources = {Source("mic", 0, 2, mic)};
  const std::string bundle = fs::path(TANDREL_TEST_GAIN_BUNDLE).lexically_normal().parent_path().string();
  d.vst3Nodes = {Plugin("G", TANDREL_TEST_GAIN_UID, bundle)};
  qev::MixerNodeSpec m;
  m.id = "mix";
  m.channels = {{0.6f, -1.0f, false}, {0.8f, 1.0f, false}};
  d.mixerNodes = {m};
  d.wires = {Wire(qev::kWireSourceToVST3, "mic", 0, "G", 0), Wire(qev::kWireSourceToVST3, "mic", 1, "G", 1),
             Wire(qev::kWireVST3ToMixer, "G", 0, "mix", 0), Wire(qev::kWireVST3ToMixer, "G", 1, "mix", 1),
             Wire(qev::kWireMixerToVirtualOut, "mix", 0, "", 0), Wire(qev::kWireMixerToVirtualOut, "mix", 1, "", 1)};
  graph_->applyConfiguration({d});
  const auto t = graph_->getTelemetrySnapshots().at(0);
  ASSERT_TRUE(t.sourceMeters.at(0).isActive) << "the PipeWire microphone is not running";
  ASSERT_TRUE(t.vst3Meters.at(0).isActive) << "the VST 3 test gain did not load";

  const uint32_t source = virtualSource(d.id);
  ASSERT_NE(source, 0u) << "the virtual device has no PipeWire source";
  // The microphone as the graph gives it meanwhile, in a stream of the
  // test's own: a late graph cycle of a busy machine breaks it as well.
  LiveStream atMic(*pw_, "tandrel-scenario-at-mic-" + tag_, true, 120, pwtest::Recorder::kOnTheGraphsClock);
  link(nodeNamed(mic, PortDirection::Out), nodeNamed(atMic.name(), PortDirection::In));

  // The left strip at fader 0.6 panned hard left, the right one at unity
  // (0.8) panned hard right; the test gain is at unity.
  const double expected[2] = {kAmplitude * FaderGain(0.6f), kAmplitude};

  // A stretch in which the sine comes whole (no break of its recurrence by
  // 2 % of its amplitude: resampling and rounding stay far below, a single
  // dropped or repeated frame goes above), at its level and pitch, wherever
  // the microphone stayed whole. A late graph cycle of a busy machine
  // breaks the microphone too, and tandrel's chain in the same place.
  const pwtest::Verdict verdict = judgeRecorded(
      source, {{0, sine(expected[0], kPitchOverAStretch, 0.02)}, {1, sine(expected[1], kPitchOverAStretch, 0.02)}},
      atMic, "the microphone", both(sine(kAmplitude, kPitchOverAStretch, 0.02)));
  expectHeld(verdict);
}
#endif

TEST_F(PipeWireScenario, APlayingApplicationIsListedCapturedAndReachesTheVirtualDevice) {
  const std::string speakers = makeNode("speakers", false);
  ASSERT_FALSE(speakers.empty());
  link(play("app"), nodeNamed(speakers, PortDirection::In));
  pid_t player = programs_.back();
  // The program at its own sink, the reference.
  LiveStream atProgram(*pw_, "tandrel-scenario-at-program-" + tag_, true, 120,
                       pwtest::Recorder::kOnTheGraphsClock);
  link(nodeNamed(speakers, PortDirection::Out), nodeNamed(atProgram.name(), PortDirection::In));

  qev::RunningAppInfo listed;
  ASSERT_TRUE(pwtest::eventually([&] {
    for (const auto& app : qev::ProcessTapCapture::enumerateAudioProcesses())
      if (app.pid == player && app.isAudioRunning) listed = app;
    return listed.pid == player;
  })) << "pw-play is not listed as a running application that plays";
  // pw-play is pw-cat under another name, and tells PipeWire so.
  EXPECT_TRUE(listed.name == "pw-cat" || listed.name == "pw-play") << listed.name;
  HalRunningApplication app;
  EXPECT_TRUE(HalRunningApplicationWithPID(player, &app));

  qev::VirtualDeviceSpec d;
  d.id = "apps-" + tag_;
  d.name = "Scene Apps";
  qev::SourceSpec source = Source("app", 1, 2);
  source.bundleID = listed.bundleID;
  source.pidHint = player;
  d.sources = {source};
  d.wires = {Wire(qev::kWireSourceToVirtualOut, "app", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "app", 1, "", 1)};
  graph_->applyConfiguration({d});
  ASSERT_TRUE(graph_->getTelemetrySnapshots().at(0).sourceMeters.at(0).isActive) << "the capture did not start";

  const uint32_t node = virtualSource(d.id);
  ASSERT_NE(node, 0u);
  // The application's sine at its level and pitch, whole over a stretch
  // wherever it stayed whole at its own sink.
  const pwtest::Verdict verdict =
      judgeRecorded(node, both(sine()), atProgram, "the program at its own sink", both(sine()));
  expectHeld(verdict);
}

TEST_F(PipeWireScenario, TheLoopbackPingOverAPipeWireLoopbackMatchesTheBreakdown) {
  const std::string out = makeNode("loop-out", false);
  const std::string in = makeNode("loop-in", true);
  ASSERT_FALSE(out.empty());
  ASSERT_FALSE(in.empty());
  graph_->setGlobalAudioSettings(256, 48000);
  EXPECT_EQ(graph_->measureLoopbackPing(out, in), -1) << "nothing connects the two yet";

  // The loopback: pw-loopback with a fixed delay between its capture stream
  // (fed by the output's monitor) and its playback stream (into the input).
  constexpr double kDelay = 0.02;
  const std::string loop = "tandrel-scenario-loopback-" + tag_;
  // pw-loopback loads PipeWire's plain client configuration, whose data
  // thread runs at normal priority; the real-time one gives it real-time
  // priority where the machine allows it, as pw-play and pw-record have.
  programs_.push_back(startProgram({"pw-loopback", "-n", loop, "-d", std::to_string(kDelay), "--capture-props",
                                    streamProps(loop + "-capture"), "--playback-props",
                                    streamProps(loop + "-playback")},
                                   {"PIPEWIRE_CONFIG_NAME=client-rt.conf"}));
  ASSERT_NE(programs_.back(), 0) << "pw-loopback did not start";
  // Its streams take no port properties: their ports are configured from
  // outside, as a session manager would.
  for (const auto& [node, direction] : {std::pair{loop + "-capture", "Input"}, std::pair{loop + "-playback", "Output"}}) {
    ASSERT_NE(waitForNode([&](const PwNode& n) { return n.name == node; }, PortDirection::In, 0), 0u) << node;
    pid_t cli = startProgram({"pw-cli", "set-param", node, "PortConfig",
                              std::string("{ \"direction\": \"") + direction +
                                  "\", \"mode\": \"dsp\", \"format\": { \"mediaType\": \"audio\", "
                                  "\"mediaSubtype\": \"raw\", \"format\": \"F32P\", \"rate\": 48000, "
                                  "\"channels\": 2, \"position\": [ \"FL\", \"FR\" ] } }"});
    int status = 0;
    ASSERT_EQ(waitpid(cli, &status, 0), cli);
  }
  link(nodeNamed(out, PortDirection::Out), nodeNamed(loop + "-capture", PortDirection::In));
  link(nodeNamed(loop + "-playback", PortDirection::Out), nodeNamed(in, PortDirection::In));
  // The ping sends one impulse; one that the loopback's streams drop while
  // they start up (each ping starts the two devices afresh) is lost, and a
  // user pings again.
  ASSERT_TRUE(pwtest::eventually([&] {
    const PwGraph g = pw_->graph();
    const PwNode* capture = g.nodeByName(loop + "-capture");
    const PwNode* playback = g.nodeByName(loop + "-playback");
    return capture && playback && g.portsOf(capture->id, PortDirection::In).size() == 2 &&
           g.portsOf(playback->id, PortDirection::Out).size() == 2;
  }));
  // Each ping is stamped by the times its callbacks run, which a busy
  // machine delays: the median of five stands for the round trip.
  std::vector<int32_t> pings;
  for (int attempt = 0; attempt < 12 && pings.size() < 5; ++attempt) {
    const int32_t one = graph_->measureLoopbackPing(out, in);
    if (one > 0) pings.push_back(one);
  }
  ASSERT_FALSE(pings.empty()) << "the ping did not come back over the PipeWire loopback";
  std::sort(pings.begin(), pings.end());
  const int32_t ping = pings[pings.size() / 2];

  // The same two devices as a source and a monitor of a virtual device: the
  // breakdown's input and output figures, less the ring's share (the ping
  // passes no ring), are what the devices add on the way: each direction
  // one of the engine's blocks plus what the device reports. These null
  // nodes exchange audio within a graph cycle, so the blocks, which a sound
  // card's period takes, are not spent here: with them taken out, the
  // breakdown and the loopback's delay make the round trip the ping
  // measured, up to where in its block the impulse is found and how late the
  // callbacks that stamp it run.
  qev::VirtualDeviceSpec d;
  d.id = "loop-" + tag_;
  d.name = "Scene Loop";
  d.sources = {Source("in", 0, 1, in)};
  d.monitors = {Monitor("out", out)};
  d.wires = {Wire(qev::kWireSourceToPhysicalOut, "in", 0, "out", 0)};
  graph_->applyConfiguration({d});
  ASSERT_TRUE(pwtest::eventually([&] {
    const auto t = graph_->getTelemetrySnapshots().at(0);
    return t.inputHardwareSamples != 0 && t.outputHardwareSamples != 0;
  })) << "the breakdown has no device figures";
  const auto t = graph_->getTelemetrySnapshots().at(0);
  const double devices = double(t.inputHardwareSamples) + double(t.outputHardwareSamples) -
                         double(t.engineRingSamples) - 2.0 * t.bufferSizeSamples;
  EXPECT_GE(devices, 0.0);
  EXPECT_NEAR(double(ping), devices + kDelay * kRate, double(t.bufferSizeSamples))
      << "ping " << ping << ", breakdown: input " << t.inputHardwareSamples << " ring " << t.engineRingSamples
      << " output " << t.outputHardwareSamples;
}

// The buffer size is only a request: whatever quantum the graph runs at,
// larger or smaller than the buffer, equal, or in a ratio that is no power
// of two, a microphone's sine (left) and a captured application's (right)
// reach the virtual device's PipeWire source and a monitor whole and at
// their level.
TEST_F(PipeWireScenario, EveryBufferSizeAgainstAForcedGraphQuantumPassesTheSineWhole) {
  const std::string mic = makeNode("mic", true);
  const std::string speakers = makeNode("speakers", false);
  const std::string appOut = makeNode("app-out", false);
  ASSERT_FALSE(mic.empty() || speakers.empty() || appOut.empty());
  LiveStream player(*pw_, "tandrel-scenario-sine-" + tag_, false);
  link(nodeNamed(player.name(), PortDirection::Out), nodeNamed(mic, PortDirection::In));
  link(play("app"), nodeNamed(appOut, PortDirection::In));
  const qev::RunningAppInfo app = listedApp(programs_.back());
  ASSERT_EQ(app.pid, programs_.back()) << "pw-play is not listed";
  const qev::VirtualDeviceSpec d = micAndApp("quantum-" + tag_, mic, speakers, app, false);
  struct Case {
    uint32_t buffer, quantum;
  };
  // A quarter second for the rings and resamplers on the way to settle,
  // then a stretch that must be whole and at its level wherever the
  // microphone and the program stayed whole, at the virtual device and at
  // the monitor alike, both recorded at once. A machine busy with other
  // work may delay the graph's cycles now and then, which breaks the sine
  // at the microphone itself (and in the test's own streams) and tandrel's
  // chain in the same place; a buffer or quantum that loses frames loses
  // them in every cycle, or every few. The pitch is measured over the
  // stretch's last 4 s: the rings start with each configuration, and their
  // fill control takes 6 to 8 s to bring them to their target (a ring
  // measured 1200 ppm low in its first second at 512/512, one 600 ppm high
  // in its fourth at 384/128, both within about 100 ppm from the eighth
  // on). The graph runs at 256 frames or more: at 64 to 128 a virtual
  // machine that stalls one CPU for a few milliseconds breaks tandrel's
  // chain, on more real-time threads than the microphone's, now and then
  // where the microphone rides through, and those sizes are the long run's
  // (DISABLED_EveryBufferAndQuantumKeepThePitch..., platform/PIPEWIRE.md).
  constexpr size_t kSettle = size_t(kRate / 4);
  std::string skipped;
  for (const Case c : {Case{64, 512}, Case{96, 256}, Case{512, 512}, Case{1024, 256}, Case{768, 256}, Case{32, 2048}}) {
    SCOPED_TRACE("buffer " + std::to_string(c.buffer) + ", quantum " + std::to_string(c.quantum));
    forceQuantum(c.quantum, player);
    graph_->setGlobalAudioSettings(c.buffer, 48000);
    graph_->applyConfiguration({d});
    const auto t = graph_->getTelemetrySnapshots().at(0);
    ASSERT_TRUE(t.sourceMeters.at(0).isActive) << "the microphone's source did not start";
    ASSERT_TRUE(t.sourceMeters.at(1).isActive)
        << "the captured program's source did not start"
        << (waitpid(app.pid, nullptr, WNOHANG) == 0 ? "" : " (the program is no longer running)");
    ASSERT_TRUE(t.monitorMeters.at(0).isActive) << "the monitor did not start";

    // The references: the microphone (left) and the program at its own
    // sink (right), in one stream of the test's own; the virtual device and
    // the monitor, in one each. All three record on the graph's clock: the
    // recorders share the test's data thread, which the machine holds now
    // and then, and one that ran a cycle late for its graph (most often those
    // of tandrel's outputs, which run last in their cycle) has there what
    // the graph handed it, not what was played: two breaks at 384/128 at
    // once at the virtual device and the monitor, each at its recorder's
    // late cycle, while tandrel's chain ran whole.
    LiveStream atSources(*pw_, "tandrel-scenario-at-sources-" + tag_, true, 60, pwtest::Recorder::kOnTheGraphsClock),
        atDevice(*pw_, "tandrel-scenario-at-device-" + tag_, true, 60, pwtest::Recorder::kOnTheGraphsClock),
        atMonitor(*pw_, "tandrel-scenario-at-monitor-" + tag_, true, 60, pwtest::Recorder::kOnTheGraphsClock);
    ASSERT_NO_FATAL_FAILURE(
        linkLeftAndRight(nodeNamed(mic, PortDirection::Out), nodeNamed(appOut, PortDirection::Out), atSources.name()));
    std::vector<std::unique_ptr<PwLinkHandle>> taps;
    std::string error;
    for (auto [from, to] : {std::pair{virtualSource(d.id), nodeNamed(atDevice.name(), PortDirection::In)},
                            std::pair{nodeNamed(speakers, PortDirection::Out),
                                      nodeNamed(atMonitor.name(), PortDirection::In)}}) {
      auto made = pw_->linkNodes(from, to, pwtest::kWait, &error);
      ASSERT_EQ(made.size(), 2u) << error;
      for (auto& l : made) taps.push_back(std::move(l));
    }
    ASSERT_TRUE(pwtest::eventually(
        [&] {
          return atDevice.frames() >= atDevice.firstSound() + kSettle &&
                 atMonitor.frames() >= atMonitor.firstSound() + kSettle &&
                 atSources.frames() >= atSources.firstSound() + kSettle;
        },
        10000))
        << "no sound came";
    // One stretch of the three recordings, judged twice: the second judge
    // finds its frames there.
    const auto want = both(sine());
    const std::string referenceName = "the microphone (left) and the program (right)";
    const pwtest::Track reference = atSources.track(referenceName, want),
                        device = atDevice.track("the virtual device", want),
                        monitor = atMonitor.track("the monitor", want);
    pwtest::JudgeSettings s = judging();
    s.stretch = size_t(12 * kRate);
    s.pitchFrom = size_t(8 * kRate);
    const std::string which = "buffer " + std::to_string(c.buffer) + ", quantum " + std::to_string(c.quantum);
    for (const pwtest::Track* tandrel : {&device, &monitor}) {
      const pwtest::Verdict verdict = pwtest::judgeAgainstReference(*tandrel, reference, s);
      if (const std::string skip = pwtest::notJudged(verdict, "at " + which); !skip.empty()) {
        skipped += "\n" + skip;
        break;
      }
      pwtest::expectPassed(verdict, which + ": ");
    }
    taps.clear();
  }
  if (!skipped.empty()) GTEST_SKIP() << "in these cases (the others were judged):" << skipped;
}

// A click through the chain, from a microphone to the virtual device's
// PipeWire source and to a monitor, comes back as late as the latency
// breakdown says, within one buffer, at a small and a large buffer (the
// graph at the buffer size, as tandrel's nodes ask).
TEST_F(PipeWireScenario, AClickThroughTheChainTakesWhatTheBreakdownSays) {
  const std::string mic = makeNode("mic", true);
  const std::string speakers = makeNode("speakers", false);
  ASSERT_FALSE(mic.empty() || speakers.empty());
  ClickProbe probe(*pw_, "tandrel-scenario-click-" + tag_);
  const uint32_t probeNode = waitForNode([&](const PwNode& n) { return n.name == probe.name(); }, PortDirection::In,
                                         ClickProbe::kInputs);
  ASSERT_NE(probeNode, 0u);
  ASSERT_TRUE(pw_->waitUntil([&](const PwGraph& g) { return !g.portsOf(probeNode, PortDirection::Out).empty(); },
                             pwtest::kWait));
  link(probeNode, nodeNamed(mic, PortDirection::In));
  for (const uint32_t buffer : {512u, 64u}) {
    SCOPED_TRACE("buffer " + std::to_string(buffer));
    qev::VirtualDeviceSpec d;
    d.id = "click-" + std::to_string(buffer) + "-" + tag_;
    d.name = "Scene Click";
    d.sources = {Source("mic", 0, 2, mic)};
    d.monitors = {Monitor("spk", speakers)};
    d.wires = {Wire(qev::kWireSourceToVirtualOut, "mic", 0, "", 0), Wire(qev::kWireSourceToPhysicalOut, "mic", 0, "spk", 0)};
    graph_->setGlobalAudioSettings(buffer, 48000);
    graph_->applyConfiguration({d});
    ASSERT_TRUE(graph_->getTelemetrySnapshots().at(0).monitorMeters.at(0).isActive);
    // The first output port of the virtual device's source and of the
    // monitor's sink into the probe's two inputs.
    std::vector<std::unique_ptr<PwLinkHandle>> taps;
    {
      const PwGraph g = pw_->graph();
      const auto inputs = g.portsOf(probeNode, PortDirection::In);
      ASSERT_EQ(inputs.size(), 2u);
      const uint32_t from[2] = {virtualSource(d.id), nodeNamed(speakers, PortDirection::Out)};
      for (uint32_t i = 0; i < 2; ++i) {
        const auto outputs = pw_->graph().portsOf(from[i], PortDirection::Out);
        ASSERT_FALSE(outputs.empty());
        std::string error;
        auto made = pw_->link(outputs.front()->id, inputs[i]->id, pwtest::kWait, &error);
        ASSERT_TRUE(made) << error;
        taps.push_back(std::move(made));
      }
    }
    // Rounds of clicks, each click against the breakdown read right after it
    // (a stall margin a ring grows changes both at once). A busy machine may
    // hold up a graph cycle and move a ring or a device's figure meanwhile,
    // so a later round stands in for one during which that happened; the
    // figures must match in one round of seven clicks within the deadline.
    std::string seen;
    bool matched = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!matched && std::chrono::steady_clock::now() < deadline) {
      std::vector<int64_t> atDevice, atMonitor;
      seen += "round:\n";
      for (int i = 0; i < 7; ++i) {
        const auto r = probe.measure();
        const auto t = graph_->getTelemetrySnapshots().at(0);
        if (r[0] > 0) atDevice.push_back(r[0] - int64_t(t.virtualBusSamples));
        if (r[1] > 0) atMonitor.push_back(r[1] - int64_t(t.totalRoundtripSamples));
        seen += "device " + std::to_string(r[0]) + " / " + std::to_string(t.virtualBusSamples) + ", monitor " +
                std::to_string(r[1]) + " / " + std::to_string(t.totalRoundtripSamples) + " (input " +
                std::to_string(t.inputHardwareSamples) + " ring " + std::to_string(t.engineRingSamples) +
                " output " + std::to_string(t.outputHardwareSamples) + " driver " +
                std::to_string(t.virtualDriverSamples) + ")\n";
      }
      if (atDevice.size() < 4 || atMonitor.size() < 4) continue;
      std::sort(atDevice.begin(), atDevice.end());
      std::sort(atMonitor.begin(), atMonitor.end());
      matched = std::fabs(double(atDevice[atDevice.size() / 2])) <= double(buffer) &&
                std::fabs(double(atMonitor[atMonitor.size() / 2])) <= double(buffer);
    }
    EXPECT_TRUE(matched) << "the clicks did not come back as late as the breakdown says (measured / shown):\n"
                         << seen;
    taps.clear();
  }
}

// A player feeds the microphone of a virtual device while the graph's
// quantum is forced above the engine's buffer; when the forced quantum is
// lifted, tandrel's devices go back to the buffer size. Another program's
// stream must live through that, each time, and the sound must come back at
// the virtual device. tandrel changes nothing around the player's node but
// its own filter's latency: the filter on the microphone stays the same
// node. TANDREL_QUANTUM_LIFTS sets how many lifts (2 by default; 10 for
// the full run).
TEST_F(PipeWireScenario, LiftingAForcedQuantumLeavesThePlayerRunningAndTheSoundComesBack) {
  int lifts = 2;
  if (const char* n = getenv("TANDREL_QUANTUM_LIFTS")) lifts = std::max(1, atoi(n));
  const std::string mic = makeNode("mic", true);
  ASSERT_FALSE(mic.empty());
  link(play("mic"), nodeNamed(mic, PortDirection::In));
  const pid_t player = programs_.back();
  const qev::VirtualDeviceSpec d = micAlone("lift-" + tag_, "Scene Lift", mic);
  // The engine's buffer, and so the graph once the force is lifted, at 256
  // frames: a virtual machine holds the graph there (at 64 it stalls a CPU
  // often enough to break the microphone itself every second or so).
  constexpr uint32_t kLifted = 256;
  graph_->setGlobalAudioSettings(kLifted, 48000);
  graph_->applyConfiguration({d});
  ASSERT_TRUE(graph_->getTelemetrySnapshots().at(0).sourceMeters.at(0).isActive);
  LiveStream atDevice(*pw_, "tandrel-scenario-at-device-" + tag_, true, 12.0 * lifts + 40),
      atMic(*pw_, "tandrel-scenario-at-mic-" + tag_, true, 12.0 * lifts + 40);
  link(virtualSource(d.id), nodeNamed(atDevice.name(), PortDirection::In));
  link(nodeNamed(mic, PortDirection::Out), nodeNamed(atMic.name(), PortDirection::In));
  auto alive = [&] {
    int status = 0;
    return waitpid(player, &status, WNOHANG) == 0;
  };
  // tandrel's filter node on the microphone, by its serial (ids are
  // reused; "" when there is none).
  auto micFilter = [&] {
    const PwGraph g = pw_->graph();
    const PwNode* node = g.nodeByName("tandrel-io." + mic);
    return node ? node->prop("object.serial") : std::string();
  };
  // The sine back at the virtual device from the frames `tandrel` and
  // `reference` start at on: from the first quarter second in which it is
  // whole and at its level (within twenty seconds), a stretch whole and at
  // its level wherever the microphone stayed whole. The pitch is not judged
  // here: after a lift the fill control takes the rings from the fill they
  // had at the forced quantum to their target at the engine's buffer over
  // some 15 s (measured 300 to 480 ppm high from the second to the twelfth
  // second after a lift from 512 to 64, then back within 30 ppm by the
  // nineteenth).
  auto settings = [&](double stretch) {
    pwtest::JudgeSettings s = judging(20);
    s.stretch = size_t(stretch * kRate);
    s.window = size_t(kRate / 4);
    s.step = size_t(kRate / 20);
    s.awaitSound = true;
    return s;
  };
  auto soundAfter = [&](const pwtest::Track& tandrel, const pwtest::Track& reference, double stretch = 8) {
    return pwtest::judgeAgainstReference(tandrel, reference, settings(stretch));
  };
  // Before the first lift, only that the sound came (the same path at the
  // same sizes is judged after each lift).
  const auto whole = both(sine(kAmplitude, 0));
  const pwtest::Verdict first =
      soundAfter(atDevice.track("the virtual device", whole), atMic.track("the microphone", whole), 1);
  if (const std::string skip = pwtest::notJudged(first, "before the first lift"); !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(first.held()) << "the microphone does not reach the virtual device: " << first.message;
  for (int lift = 0; lift < lifts; ++lift) {
    SCOPED_TRACE("lift " + std::to_string(lift + 1));
    forceQuantum(lift % 2 ? 1024 : 512, atDevice);
    usleep(1500000);
    const std::string filter = micFilter();
    ASSERT_FALSE(filter.empty());
    ASSERT_TRUE(runMetadata({"-n", "settings", "0", "clock.force-quantum", "0"}));
    ASSERT_TRUE(pwtest::eventually([&] { return atDevice.quantum() == kLifted; }))
        << "the graph runs at " << atDevice.quantum();
    // What the change itself costs (a quantum or so, within 0.4 s, which
    // the test of quantum changes bounds) is not judged here.
    usleep(500000);
    const pwtest::Track lifted = atDevice.track("the virtual device", whole),
                        micLifted = atMic.track("the microphone", whole);
    ASSERT_TRUE(alive()) << "the player crashed when the forced quantum was lifted";
    EXPECT_EQ(micFilter(), filter) << "the microphone's filter was made anew";
    const pwtest::Verdict back = soundAfter(lifted, micLifted);
    if (const std::string skip = pwtest::notJudged(back, "after lift " + std::to_string(lift + 1)); !skip.empty())
      GTEST_SKIP() << skip;
    pwtest::expectPassed(back, "after the lift: ");
    if (HasFailure()) return;
  }
}

// The longest run of silence in `channel` of a recorded stereo stream over
// frames [first, end) (the sine is zero at single frames only).
size_t longestSilence(const std::vector<float>& frames, uint32_t channel, size_t first, size_t end) {
  size_t longest = 0, run = 0;
  for (size_t i = first; i < end; ++i) {
    run = std::fabs(frames[2 * i + channel]) < 1e-4f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Each change of the graph's forced quantum while audio runs (up from the
// engine's buffer, down, lifted) may cost the microphone itself a quantum;
// the virtual device it is routed to may lose that and at most one quantum
// of the larger of the two sizes more, not a gap of its own while the rings
// refill for the new size. One quantum: the graph's first cycle at a new
// size lasts as long as the old size and carries the new one, so the
// virtual device, on the server's own clock, bridges the difference after
// a decrease, and its source's bridge holds a larger quantum after an
// increase. The microphone and the virtual device are recorded in the same
// stream (left and right), so each change's stretch is the same for both.
TEST_F(PipeWireScenario, AQuantumChangeCostsTheVirtualDeviceNoMoreThanTheMicrophoneLoses) {
  const std::string mic = makeNode("mic", true);
  ASSERT_FALSE(mic.empty());
  LiveStream player(*pw_, "tandrel-scenario-sine-" + tag_, false);
  link(nodeNamed(player.name(), PortDirection::Out), nodeNamed(mic, PortDirection::In));
  const qev::VirtualDeviceSpec d = micAlone("change-" + tag_, "Scene Change", mic);
  // The engine's buffer, and the graph's quantum when none is forced, at
  // 256 frames: a virtual machine holds the graph there (the smaller sizes'
  // changes are counted by hand, DISABLED_ManyQuantumChanges).
  constexpr uint32_t kUnforced = 256;
  graph_->setGlobalAudioSettings(kUnforced, 48000);
  graph_->applyConfiguration({d});
  ASSERT_TRUE(graph_->getTelemetrySnapshots().at(0).sourceMeters.at(0).isActive);
  LiveStream both(*pw_, "tandrel-scenario-mic-and-device-" + tag_, true, 30);
  ASSERT_NO_FATAL_FAILURE(linkLeftAndRight(nodeNamed(mic, PortDirection::Out), virtualSource(d.id), both.name()));
  ASSERT_TRUE(pwtest::eventually([&] { return both.frames() > both.firstSound() + size_t(kRate); }))
      << "the microphone does not reach the virtual device";
  // The virtual device has sounded whole for the last quarter second (or
  // broken no longer than the microphone itself there: a busy machine may
  // break the microphone now and then at the smallest quantum), all of it
  // recorded after frame `after`.
  auto soundingAfter = [&](size_t after) {
    const size_t end = both.frames(), quarter = size_t(kRate / 4);
    return end >= after + quarter && longestSilence(both.recorded(), 1, end - quarter, end) <=
                                         longestSilence(both.recorded(), 0, end - quarter, end) + 2;
  };
  // Each change's stretch: from just before it to 0.4 s after the graph was
  // seen running at the new quantum (what a change costs comes within
  // milliseconds). A late cycle of a busy machine that has nothing to do
  // with the change may break the sound in a stretch too, so a later round
  // of the same changes, on a configuration applied anew (rings that have
  // learnt nothing from the round before), stands in for one in which that
  // happened; every change of one round must keep to the bound.
  const std::vector<uint32_t> changes = {1024, 512, 0, 1024, 0};
  forcedQuantum_ = true;
  std::string seen;
  bool kept = false;
  for (int round = 0; round < 3 && !kept; ++round) {
    if (round > 0) {
      graph_->applyConfiguration({d});
      const size_t applied = both.frames();
      ASSERT_TRUE(pwtest::eventually([&] { return soundingAfter(applied + size_t(kRate / 2)); }))
          << "the sound did not come back after the configuration";
    }
    std::vector<size_t> from, to;
    for (const uint32_t quantum : changes) {
      from.push_back(both.frames());
      ASSERT_TRUE(runMetadata({"-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)}));
      const uint32_t expected = quantum ? quantum : kUnforced;
      ASSERT_TRUE(pwtest::eventually([&] { return both.quantum() == expected; }))
          << "the graph runs at " << both.quantum() << " frames, not " << expected;
      to.push_back(both.frames() + size_t(0.4 * kRate));
      // Audio runs on for a second, through whatever the change costs.
      usleep(1200000);
    }
    ASSERT_GE(both.frames(), to.back());
    kept = true;
    seen += "round " + std::to_string(round + 1) + ":\n";
    for (size_t k = 0; k < changes.size(); ++k) {
      const uint32_t before = k == 0 || changes[k - 1] == 0 ? kUnforced : changes[k - 1];
      const uint32_t size = std::max(before, changes[k] ? changes[k] : kUnforced);
      const size_t atMic = longestSilence(both.recorded(), 0, from[k], to[k]);
      const size_t atDevice = longestSilence(both.recorded(), 1, from[k], to[k]);
      seen += "  forced quantum " + std::to_string(changes[k]) + ": longest silence at the microphone " +
              std::to_string(atMic) + ", at the virtual device " + std::to_string(atDevice) + " frames\n";
      kept = kept && atDevice <= atMic + size;
    }
  }
  if (kept) std::printf("%s", seen.c_str());
  EXPECT_TRUE(kept) << "a change cost the virtual device more than a quantum beyond the microphone's loss in "
                       "every round:\n"
                    << seen;
}

// The changes of the test above, many times over on one configuration, for
// counting by hand how often one costs the virtual device more than the
// bound there (a quantum of the larger size beyond the microphone's loss):
// TANDREL_QUANTUM_CHANGES sets the forced quanta in turn (0 lifts the
// force; "512,256,0" by default), TANDREL_QUANTUM_CHANGE_ROUNDS how many
// times they run (20). Each change over the bound is printed, and per kind
// of change the count, the median and the longest silence.
TEST_F(PipeWireScenario, DISABLED_ManyQuantumChanges) {
  std::vector<uint32_t> changes = {512, 256, 0};
  if (const char* text = getenv("TANDREL_QUANTUM_CHANGES")) {
    changes.clear();
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) changes.push_back(uint32_t(std::stoul(item)));
  }
  int rounds = 20;
  if (const char* n = getenv("TANDREL_QUANTUM_CHANGE_ROUNDS")) rounds = std::max(1, atoi(n));
  ASSERT_FALSE(changes.empty());
  const std::string mic = makeNode("mic", true);
  ASSERT_FALSE(mic.empty());
  LiveStream player(*pw_, "tandrel-scenario-sine-" + tag_, false);
  link(nodeNamed(player.name(), PortDirection::Out), nodeNamed(mic, PortDirection::In));
  const qev::VirtualDeviceSpec d = micAlone("many-" + tag_, "Scene Many", mic);
  graph_->setGlobalAudioSettings(64, 48000);
  graph_->applyConfiguration({d});
  LiveStream both(*pw_, "tandrel-scenario-mic-and-device-" + tag_, true, 10 + 2.0 * rounds * changes.size());
  ASSERT_NO_FATAL_FAILURE(linkLeftAndRight(nodeNamed(mic, PortDirection::Out), virtualSource(d.id), both.name()));
  ASSERT_TRUE(pwtest::eventually([&] { return both.frames() > both.firstSound() + size_t(kRate); }))
      << "the microphone does not reach the virtual device";
  forcedQuantum_ = true;
  std::map<std::string, std::vector<size_t>> costs;
  std::map<std::string, int> over;
  uint32_t before = 64;
  for (int round = 0; round < rounds; ++round) {
    for (const uint32_t quantum : changes) {
      const size_t from = both.frames();
      ASSERT_TRUE(runMetadata({"-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)}));
      const uint32_t now = quantum ? quantum : 64;
      ASSERT_TRUE(pwtest::eventually([&] { return both.quantum() == now; }))
          << "the graph runs at " << both.quantum() << " frames, not " << now;
      const size_t to = both.frames() + size_t(0.4 * kRate);
      usleep(1200000);
      ASSERT_TRUE(pwtest::eventually([&] { return both.frames() >= to; })) << "the recording stopped";
      const size_t atMic = longestSilence(both.recorded(), 0, from, to);
      const size_t atDevice = longestSilence(both.recorded(), 1, from, to);
      const std::string kind = std::to_string(before) + " -> " + std::to_string(now);
      costs[kind].push_back(atDevice);
      if (atDevice > atMic + std::max(before, now)) {
        ++over[kind];
        std::printf("%s: the microphone lost %zu frames, the virtual device %zu\n", kind.c_str(), atMic, atDevice);
      }
      before = now;
    }
  }
  for (auto& [kind, list] : costs) {
    std::sort(list.begin(), list.end());
    std::printf("%s: %zu changes, %d over the bound; longest silence at the virtual device median %zu, most %zu\n",
                kind.c_str(), list.size(), over[kind], list[list.size() / 2], list.back());
  }
}

// An application source whose program has no audio yet waits for it and is
// captured once the program plays; when the program quits the source shows
// it missing, and the program started anew (a new process of the same
// bundle id) is captured again. Each discovery pass has the graph look.
// Two seconds after either start its tone keeps its pitch at the virtual
// device: before, the ring's reader went on after the restart from an
// almost empty ring, with the margin an earlier stall had taught it, and
// slowed its reads at the correction limit for tens of seconds to fill it
// (the tone 1500 ppm low).
TEST_F(PipeWireScenario, AnApplicationThatStartsLaterOrStartsAgainIsCaptured) {
  pwtest::PlayerWorld world;  // a player under a name (and bundle id) of its own
  std::string error;
  ASSERT_TRUE(world.connect(&error)) << error;
  ASSERT_NE(world.makeSink(), 0u);
  world.atSink();  // the reference, recorded from the start
  int started = 0;

  qev::VirtualDeviceSpec d;
  d.id = "later-" + tag_;
  d.name = "Scene Later";
  qev::SourceSpec source = Source("app", 1, 2);
  source.bundleID = world.playerName();
  d.sources = {source};
  d.wires = {Wire(qev::kWireSourceToVirtualOut, "app", 0, "", 0), Wire(qev::kWireSourceToVirtualOut, "app", 1, "", 1)};
  graph_->applyConfiguration({d});
  auto meter = [&] { return graph_->getTelemetrySnapshots().at(0).sourceMeters.at(0); };
  EXPECT_TRUE(meter().isMissing) << "the program is not running yet";
  auto discoveryUntil = [&](const std::function<bool()>& done) {
    return pwtest::eventually([&] {
      graph_->refreshApplicationCaptures();
      return done();
    });
  };

  for (const char* when : {"started after the apply", "started again"}) {
    SCOPED_TRACE(when);
    world.startPlayer();
    ASSERT_TRUE(discoveryUntil([&] { return meter().isActive; })) << "the program's audio is not captured";
    EXPECT_FALSE(meter().isMissing);
    // Two seconds after the tone first arrived, a stretch of it whole, at
    // its level and within the pitch, wherever the program stayed whole at
    // its own sink. A busy machine may pull the ring for a moment after a
    // late cycle, which counts for its share of the stretch; a ring held
    // off its target is off over all of it.
    LiveStream atDevice(*pw_, "tandrel-scenario-tone-" + tag_ + "-" + std::to_string(started++), true, 60);
    std::string linkError;
    auto made = pw_->linkNodes(virtualSource(d.id), nodeNamed(atDevice.name(), PortDirection::In), pwtest::kWait,
                               &linkError);
    ASSERT_EQ(made.size(), 2u) << linkError;
    ASSERT_TRUE(soundedFor(atDevice, 2)) << "the tone did not arrive";
    const pwtest::Track tandrel = atDevice.track("the virtual device", both(sine())),
                        reference = world.atSink().track("the program at its own sink", both(sine()));
    const pwtest::Verdict verdict = pwtest::judgeAgainstReference(tandrel, reference, judging());
    made.clear();
    if (verdict.kind == pwtest::Verdict::kMachineCouldNotHold) {
      expectHeld(verdict);
      return;
    }
    pwtest::expectPassed(verdict);
    world.stopPlayer();
    EXPECT_TRUE(discoveryUntil([&] { return meter().isMissing && !meter().isActive; }))
        << "the source does not show the program gone";
  }
}

// A captured program quits while another process of the same program
// feeds the microphone: the application source takes that process up (it
// is the same program), but muting it must not take the microphone's audio
// away; nor may a third process that starts and stops meanwhile. The
// microphone keeps reaching the virtual device at its level throughout.
TEST_F(PipeWireScenario, TheOtherSourcesKeepReachingTheVirtualDeviceWhileTheCapturedProgramQuits) {
  // What the discovery passes do meanwhile, every tenth of a second.
  auto passTime = [&](double seconds) {
    for (int i = 0; i < int(seconds * 10); ++i) {
      graph_->refreshApplicationCaptures();
      usleep(100000);
    }
  };
  // The story once, on nodes and programs of its own; the quarter seconds
  // in which the microphone did not come through, described.
  auto story = [&](int run) -> std::vector<std::string> {
    const std::string tag = std::to_string(run);
    const std::string mic = makeNode("mic-" + tag, true);
    const std::string speakers = makeNode("speakers-" + tag, false);
    link(play("app-" + tag), nodeNamed(speakers, PortDirection::In));
    pid_t app = programs_.back();
    const qev::RunningAppInfo listed = listedApp(app);
    EXPECT_EQ(listed.pid, app) << "pw-play is not listed";
    const qev::VirtualDeviceSpec d = micAndApp("quits-" + tag + "-" + tag_, mic, speakers, listed, true);
    graph_->applyConfiguration({d});
    EXPECT_TRUE(graph_->getTelemetrySnapshots().at(0).sourceMeters.at(1).isActive);
    LiveStream atDevice(*pw_, "tandrel-scenario-at-device-" + tag + "-" + tag_, true, 12);
    link(virtualSource(d.id), nodeNamed(atDevice.name(), PortDirection::In));
    // The feeder starts once the capture runs (another process of the same
    // program: the capture does not hold it yet).
    link(play("feeder-" + tag), nodeNamed(mic, PortDirection::In));
    pid_t feeder = programs_.back();
    auto micSound = [&] {
      const size_t n = atDevice.frames();
      size_t i = 0;
      while (i < n && std::fabs(atDevice.recorded()[2 * i]) <= 1e-3f) ++i;
      return i < n ? i : std::optional<size_t>();
    };
    std::vector<std::string> quiet;
    if (!pwtest::eventually([&] { return micSound().has_value(); })) quiet.push_back("the microphone is not heard");
    passTime(0.5);
    finish(&app, SIGTERM);  // the captured program quits
    passTime(1);
    link(play("other-" + tag), nodeNamed(speakers, PortDirection::In));
    passTime(1);
    finish(&programs_.back(), SIGTERM);
    passTime(1);
    if (!quiet.empty()) return quiet;

    // The microphone's level in every quarter second from a quarter second
    // after it was first heard. A quarter second at a time: one late graph
    // cycle, which breaks the microphone itself, costs a block a few per
    // cent; a microphone cut off leaves it silent. Where the machine held
    // one of tandrel's own audio threads (a virtual CPU its host stopped
    // for 100 ms takes 40 % of a block), the block tells nothing.
    const size_t first = *micSound() + size_t(kRate / 4), block = size_t(kRate / 4);
    // The story took its time; what it left recorded may be less on a busy
    // machine: the recording goes on until two seconds are there to judge.
    EXPECT_TRUE(pwtest::eventually([&] { return atDevice.frames() > first + 8 * block; }, 30000));
    const pwtest::Track held = atDevice.track("the virtual device", {});
    const size_t margin = judging().margin;
    for (size_t at = first; at + block <= atDevice.frames(); at += block) {
      const double level = analyse(atDevice.recorded(), 2, 0, at, block).rms;
      if (level >= 0.85 * kAmplitude / std::sqrt(2.0)) continue;
      const bool heldThere =
          held.heldCycles && !held.heldCycles(at >= margin ? at - margin : 0, at + block + margin).empty();
      if (!heldThere)
        quiet.push_back("the microphone's level is " + std::to_string(level) + " at " +
                        std::to_string((at - first) / kRate) + " s");
    }
    // The application source holds the feeder now: its meter and the
    // virtual device both have its sine. A late cycle of a busy machine in
    // the last half second costs its level as it costs the microphone's
    // block, and a second telling stands in for it as for those; a feeder
    // not captured is silent in every telling.
    const size_t end = atDevice.frames();
    const double feederLevel = analyse(atDevice.recorded(), 2, 1, end - size_t(kRate / 2), size_t(kRate / 2)).rms;
    if (std::fabs(feederLevel - kAmplitude / std::sqrt(2.0)) > 0.05 * kAmplitude)
      quiet.push_back("the feeder's level at the virtual device is " + std::to_string(feederLevel) +
                      " over the last half second");
    const auto meter = graph_->getTelemetrySnapshots().at(0).sourceMeters.at(1);
    EXPECT_TRUE(meter.isActive);
    EXPECT_GT(meter.channelPeaks.at(1), 0.8 * kAmplitude);
    finish(&feeder, SIGTERM);
    links_.clear();
    return quiet;
  };
  // A busy machine may break the microphone itself now and then while the
  // graph changes: a second telling stands in once. A microphone cut off
  // stays silent in every telling.
  std::vector<std::string> quiet = story(0);
  if (!quiet.empty()) quiet = story(1);
  for (const std::string& what : quiet) ADD_FAILURE() << what;
}


// A microphone's sine (left) and a captured program's (right) through a
// virtual device at `buffer` frames with the graph forced to `quantum`,
// recorded for `seconds` after two seconds to settle from the virtual
// device's source, and the microphone and the program's sink in recordings
// started with it: the pitch of each channel at the virtual device, and the
// breaks of each channel at the virtual device against those of its source
// in the same stretch (the program, a process of its own, misses graph
// cycles of its own that break its sound before anything captures it).
struct PitchFigures {
  double pitch[2] = {0, 0};
  double micPitch = 0;
  // The microphone's channel at the virtual device against the microphone,
  // the captured program's there against the program at its own sink: on
  // each side all breaks and those that came with the machine held in a
  // way that could have held the engine (pwtest::compareBreaks), which
  // count on neither side.
  pwtest::BreaksAgainstSource mic, program;
  bool programRecorded = false;  // the program's sink gave the whole stretch
  // The stretches with the machine held for longer than the chain's room
  // in the window (MachineHoldWatch, pwtest::heldStretches), those of them
  // that excuse, and the longest hold in them. `watched` is false where
  // the machine gave the watch no rights.
  size_t longHolds = 0, excusingHolds = 0;
  double longestHoldMs = 0;
  bool watched = false;
  // When, in seconds from the window's start, the microphone's channel
  // broke at the virtual device and at the microphone, and the machine was
  // held beyond the room.
  std::string timeline;
};

// A hold of the machine longer than the room the virtual source keeps for
// a late writer at a quantum above its device's buffer (384 frames, 8 ms):
// the engine's thread held that long misses the graph's read, whatever its
// buffer. The graph's own chain at such a quantum (42.7 ms a cycle at 2048)
// rides through it.
constexpr int64_t kHoldBeyondTheRoomNs = 8000000;

// What a stop costs after it ends, beyond the graph's next two cycles: the
// frames the engine could not write in it (it gives up catching up after
// 25 ms) come out as a silence about as long as the stop, in the driver's
// 512-frame blocks, read the room (384 frames) later and passed through
// the bridge's margin; the virtual source's input cushion then moves its
// read. In the logged stops the last break came 89 to 97 ms after the
// stop's end (at 32/1024, stops of 26 and 42 ms).
constexpr int64_t kAftermathNs = 100000000;

// The graph cycles (CLOCK_MONOTONIC) in which `recording` broke in
// `channel` over frames [first, first + count).
std::vector<int64_t> breakTimesIn(const LiveStream& recording, uint32_t channel, size_t first, size_t count) {
  std::vector<int64_t> at;
  for (size_t frame : breakFramesIn(recording.recorded(), 2, channel, first, count))
    at.push_back(recording.cycleTimeOf(frame));
  return at;
}

class PipeWirePitch : public PipeWireScenario {
 protected:
  void SetUp() override {
    PipeWireScenario::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mic_ = makeNode("mic", true);
    speakers_ = makeNode("speakers", false);
    appOut_ = makeNode("app-out", false);
    ASSERT_FALSE(mic_.empty() || speakers_.empty() || appOut_.empty());
    player_ = std::make_unique<LiveStream>(*pw_, "tandrel-scenario-sine-" + tag_, false);
    link(nodeNamed(player_->name(), PortDirection::Out), nodeNamed(mic_, PortDirection::In));
    startApp("app");
  }
  // A pw-play of the sine into the program's own sink (for `seconds`, or
  // until it is stopped), listed.
  void startApp(const std::string& role, double seconds = 0) {
    link(play(role, seconds), nodeNamed(appOut_, PortDirection::In));
    app_ = listedApp(programs_.back());
    ASSERT_EQ(app_.pid, programs_.back()) << "pw-play is not listed";
  }
  void TearDown() override {
    player_.reset();
    PipeWireScenario::TearDown();
  }

  // With `slide` seconds, the recording runs that much longer and the window
  // moves on by a second at a time until both channels keep their pitch
  // within `tolerance` (a busy machine may pull a ring for a moment after a
  // late cycle; a ring held off its target is off in every window); the
  // figures are those of that window, or of the last.
  PitchFigures measure(uint32_t buffer, uint32_t quantum, double seconds, double slide = 0,
                       double tolerance = kSettledPitch) {
    PitchFigures figures;
    forceQuantum(quantum, *player_);
    graph_->setGlobalAudioSettings(buffer, 48000);
    const qev::VirtualDeviceSpec d = micAndApp("pitch-" + tag_, mic_, speakers_, app_, false);
    graph_->applyConfiguration({d});
    const auto t = graph_->getTelemetrySnapshots().at(0);
    EXPECT_TRUE(t.sourceMeters.at(0).isActive && t.sourceMeters.at(1).isActive);
    const size_t settle = size_t(2 * kRate), window = size_t(seconds * kRate), later = size_t(slide * kRate);
    LiveStream atDevice(*pw_, "tandrel-scenario-at-device-" + tag_, true, seconds + slide + 6),
        atMic(*pw_, "tandrel-scenario-at-mic-" + tag_, true, seconds + slide + 6),
        atProgram(*pw_, "tandrel-scenario-at-program-" + tag_, true, seconds + slide + 6);
    const pwtest::MachineHoldWatch watch;
    std::vector<std::unique_ptr<PwLinkHandle>> taps;
    std::string error;
    for (auto [from, to] : {std::pair{virtualSource(d.id), nodeNamed(atDevice.name(), PortDirection::In)},
                            std::pair{nodeNamed(mic_, PortDirection::Out), nodeNamed(atMic.name(), PortDirection::In)},
                            std::pair{nodeNamed(appOut_, PortDirection::Out), nodeNamed(atProgram.name(), PortDirection::In)}}) {
      auto made = pw_->linkNodes(from, to, pwtest::kWait, &error);
      EXPECT_EQ(made.size(), 2u) << error;
      for (auto& l : made) taps.push_back(std::move(l));
    }
    const bool recorded = pwtest::eventually(
        [&] {
          const size_t sound = atDevice.firstSound();
          return sound < atDevice.frames() && atDevice.frames() >= sound + settle + later + window &&
                 atMic.frames() >= sound + settle + later + window;
        },
        int(1000 * (seconds + slide + 20)));
    EXPECT_TRUE(recorded) << "the virtual device did not give " << seconds + slide << " s of sound";
    if (!recorded) return figures;
    // The program's sink may lag by the cycles it missed.
    pwtest::eventually([&] { return atProgram.frames() >= atDevice.firstSound() + settle + later + window; }, 3000);
    for (size_t from = 0; from <= later; from += size_t(kRate)) {
      const size_t first = atDevice.firstSound() + settle + from;
      for (uint32_t channel = 0; channel < 2; ++channel)
        figures.pitch[channel] = pitchOf(atDevice.recorded(), 2, channel, first, window);
      figures.micPitch = pitchOf(atMic.recorded(), 2, 0, first, window);
      const int64_t cycleNs = int64_t(double(quantum) * 1e9 / kRate);
      const std::vector<pwtest::HeldStretch> held =
          pwtest::heldStretches(watch.holds(), kHoldBeyondTheRoomNs, cycleNs, watch.cpus());
      const std::vector<int64_t> deviceBreaks = breakTimesIn(atDevice, 0, first, window),
                                 micBreaks = breakTimesIn(atMic, 0, first, window);
      figures.watched = watch.watching();
      figures.mic = pwtest::compareBreaks(deviceBreaks, micBreaks, held, cycleNs, kAftermathNs);
      figures.programRecorded = atProgram.frames() >= first + window;
      figures.program = pwtest::compareBreaks(breakTimesIn(atDevice, 1, first, window),
                                              figures.programRecorded ? breakTimesIn(atProgram, 0, first, window)
                                                                      : std::vector<int64_t>{},
                                              held, cycleNs, kAftermathNs);
      const int64_t fromNs = atDevice.cycleTimeOf(first), toNs = atDevice.cycleTimeOf(first + window - 1);
      std::ostringstream timeline;
      timeline.precision(3);
      timeline << std::fixed;
      for (int64_t at : deviceBreaks) timeline << " break " << double(at - fromNs) / 1e9;
      for (int64_t at : micBreaks) timeline << " microphone " << double(at - fromNs) / 1e9;
      figures.longHolds = figures.excusingHolds = 0;
      figures.longestHoldMs = 0;
      for (const pwtest::HeldStretch& h : held) {
        // A stretch up to two cycles before the window still breaks it.
        if (h.toNs + 2 * cycleNs < fromNs || h.fromNs > toNs) continue;
        ++figures.longHolds;
        figures.excusingHolds += h.excuses;
        figures.longestHoldMs = std::max(figures.longestHoldMs, h.longestMs);
        timeline << " held " << double(h.fromNs - fromNs) / 1e9 << ".." << double(h.toNs - fromNs) / 1e9 << " ("
                 << h.cpus << " CPUs" << (h.ownCpus ? ", " + std::to_string(h.ownCpus) + " by the process's own" : "")
                 << (h.engineCpu ? ", the engine's" : "") << ", up to " << h.longestMs << " ms"
                 << (h.excuses ? "" : ", not excused") << ")";
      }
      figures.timeline = timeline.str();
      if (std::fabs(figures.pitch[0] / kTone - 1) <= tolerance && std::fabs(figures.pitch[1] / kTone - 1) <= tolerance)
        break;
    }
    return figures;
  }

  static std::string ppm(double pitch) { return std::to_string((pitch / kTone - 1) * 1e6) + " ppm"; }

  std::string mic_, speakers_, appOut_;
  std::unique_ptr<LiveStream> player_;
  qev::RunningAppInfo app_;
};

// A graph quantum far above the engine's buffer (a microphone that hands
// over 1024 frames at once into blocks of 64): the microphone's sine and a
// captured program's keep their pitch at the virtual device once settled.
// The engine's rings steered by each read's fill: the sawtooth of the
// quantum's bursts held them at the edge of their correction (the pitch
// 900 to 1500 ppm low) and resynced them again and again.
TEST_F(PipeWirePitch, AQuantumFarAboveTheBufferKeepsThePitch) {
  forceQuantum(1024, *player_);
  graph_->setGlobalAudioSettings(64, 48000);
  const qev::VirtualDeviceSpec d = micAndApp("pitch-" + tag_, mic_, speakers_, app_, false);
  graph_->applyConfiguration({d});
  const auto t = graph_->getTelemetrySnapshots().at(0);
  ASSERT_TRUE(t.sourceMeters.at(0).isActive && t.sourceMeters.at(1).isActive);
  LiveStream atDevice(*pw_, "tandrel-scenario-at-device-" + tag_, true, 60),
      atMic(*pw_, "tandrel-scenario-at-mic-" + tag_, true, 60),
      atProgram(*pw_, "tandrel-scenario-at-program-" + tag_, true, 60);
  link(virtualSource(d.id), nodeNamed(atDevice.name(), PortDirection::In));
  link(nodeNamed(mic_, PortDirection::Out), nodeNamed(atMic.name(), PortDirection::In));
  link(nodeNamed(appOut_, PortDirection::Out), nodeNamed(atProgram.name(), PortDirection::In));
  // Two seconds to settle, then a stretch within the pitch on each channel
  // wherever its source stayed whole: the microphone's channel against the
  // microphone, the captured program's against the program at its own sink,
  // both over the same stretch. A busy machine may pull a ring for a moment
  // after a late cycle, which counts for its share of the stretch; a ring
  // held at the edge of its correction is off over all of it.
  ASSERT_TRUE(soundedFor(atDevice, 2)) << "the virtual device gave no sound";
  const pwtest::Track micAtDevice = atDevice.track("the microphone at the virtual device", {{0, sine()}}),
                      mic = atMic.track("the microphone", {{0, sine()}}),
                      programAtDevice = atDevice.track("the captured program at the virtual device", {{1, sine()}}),
                      program = atProgram.track("the program at its own sink", {{0, sine()}});
  const pwtest::Verdict atMicVerdict = pwtest::judgeAgainstReference(micAtDevice, mic, judging());
  pwtest::expectPassed(atMicVerdict);
  const pwtest::Verdict atProgramVerdict = pwtest::judgeAgainstReference(programAtDevice, program, judging());
  pwtest::expectPassed(atProgramVerdict);
}

// The long run (30 s per pair, about half an hour; not run by ctest):
//   scripts/pipewire-test-server.sh build/default/tests/engine/engine_pipewire_scenario_tests
//     --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_EveryBufferAndQuantum*'
// Every buffer size against every forced quantum: the pitch within 100 ppm
// and no more breaks at the virtual device than at the microphone, nor of the
// captured program there than at its own sink, both sides counted over the
// same time: a break on either side that came with the machine held longer
// than the chain's room, on every CPU or on the one the engine's IO thread
// was on (a virtual machine's host stopping it), is reported and counted on
// neither; a hold that a real-time thread of this process caused by keeping
// its CPU busy excuses nothing, nor does one of a CPU the engine was not on.
// Where the machine gives the watch no real-time rights every break counts.
// TANDREL_PITCH_PAIRS picks some pairs instead, e.g. "32/64,64/128"
// (buffer/quantum).
TEST_F(PipeWirePitch, DISABLED_EveryBufferAndQuantumKeepThePitchAndBreakNoMoreThanTheMicrophoneOver30s) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  if (const char* picked = getenv("TANDREL_PITCH_PAIRS")) {
    std::istringstream list(picked);
    std::string pair;
    while (std::getline(list, pair, ','))
      if (const size_t slash = pair.find('/'); slash != std::string::npos)
        pairs.emplace_back(uint32_t(std::stoul(pair.substr(0, slash))), uint32_t(std::stoul(pair.substr(slash + 1))));
  } else {
    for (uint32_t buffer : {32u, 64u, 128u, 256u, 512u, 1024u})
      for (uint32_t quantum : {32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u}) pairs.emplace_back(buffer, quantum);
  }
  for (const auto& [buffer, quantum] : pairs) {
    SCOPED_TRACE("buffer " + std::to_string(buffer) + ", quantum " + std::to_string(quantum));
    // Each pair captures a fresh program, whose sine outlasts the
    // recording (its end would count as a break).
    finish(&programs_.back(), SIGTERM);
    startApp("app-" + std::to_string(buffer) + "-" + std::to_string(quantum), 45);
    const PitchFigures f = measure(buffer, quantum, 28);
    std::string machine = "the machine not watched (no real-time rights)";
    if (f.watched)
      machine = std::to_string(f.longHolds) + " stretches with the machine held over 8 ms, " +
                std::to_string(f.excusingHolds) + " excusing";
    if (f.longHolds) machine += " (longest " + std::to_string(f.longestHoldMs).substr(0, 5) + " ms)";
    std::printf("%u/%u: pitch %s / %s, breaks %zu at the virtual device and %zu at the microphone (%zu and %zu "
                "excused); captured program %zu at the virtual device (%zu excused), %s at its sink; %s\n",
                buffer, quantum, ppm(f.pitch[0]).c_str(), ppm(f.pitch[1]).c_str(), f.mic.chain.breaks,
                f.mic.source.breaks, f.mic.chain.excused, f.mic.source.excused, f.program.chain.breaks,
                f.program.chain.excused,
                f.programRecorded ? (std::to_string(f.program.source.breaks) + " (" +
                                     std::to_string(f.program.source.excused) + " excused)").c_str()
                                  : "not recorded",
                machine.c_str());
    if (!f.timeline.empty()) std::printf("  at s:%s\n", f.timeline.c_str());
    EXPECT_NEAR(f.pitch[0], kTone, kTone * kSettledPitch) << ppm(f.pitch[0]);
    EXPECT_NEAR(f.pitch[1], kTone, kTone * kSettledPitch) << ppm(f.pitch[1]);
    EXPECT_FALSE(f.mic.chainBrokeMore()) << f.mic.chain.counted() << " breaks at the virtual device, "
                                         << f.mic.source.counted() << " at the microphone, outside excusing holds";
    if (f.programRecorded) {
      EXPECT_FALSE(f.program.chainBrokeMore())
          << f.program.chain.counted() << " breaks of the captured program at the virtual device, "
          << f.program.source.counted() << " at its sink, outside excusing holds";
    }
  }
}

}  // namespace
