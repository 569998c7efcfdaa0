// The audio server on the PipeWire backend, against the tests' private
// PipeWire server (scripts/test.sh starts it; without one the tests skip):
// its sources and sinks are devices, IO procedures run on PipeWire's data
// thread and are heard (or hear) through the PipeWire graph, nodes that come
// and go are devices that come and go.
#include <pipewire/pipewire.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "PwBackend.h"
#include "PwBridgeRing.h"
#include "PwConnection.h"
#include "PwTestSupport.h"
#include "ServerTestSupport.h"
#include "hal/RtCheck.h"


using namespace haltest;
using namespace hal::pw;
using namespace std::chrono_literals;

namespace {

using pwtest::dropOwner;

constexpr int kWait = 5000;

// PipeWire's data thread of the running server's connection.
pw_data_loop* serverDataLoop() {
  auto* backend = dynamic_cast<hal::pw::PwBackend*>(hal::activeBackend());
  return backend ? pw_context_get_data_loop(backend->connection().context()) : nullptr;
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string lastServerError() {
  char text[512] = {};
  HalServerCopyLastError(text, sizeof text);
  return text;
}

// What an IO procedure heard on its first input channel from the first
// sound on (and what it saw of its cycles): a preallocated recording, so
// that the procedure stays real-time.
struct Recording {
  static constexpr size_t kFrames = 48000;
  std::array<float, kFrames> samples{};
  std::atomic<size_t> frames{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint32_t> lastFrames{0};
  std::atomic<bool> contiguous{true};
  std::atomic<bool> onDataThread{true};
  pw_data_loop* dataLoop = serverDataLoop();
  double lastSampleTime = -1;
  double badStep = 0, badAt = 0;  // the first step off the grid, for the failure message

  void take(const HalTimeStamp& now, const HalBufferList* in) {
    calls.fetch_add(1);
    if (!dataLoop || !pw_data_loop_in_thread(dataLoop)) onDataThread.store(false);
    const uint32_t frames =
        in && in->count && in->buffers[0].channels ? in->buffers[0].byteSize / (4 * in->buffers[0].channels) : 0;
    // Cycles follow on, or skip whole cycles when the graph dropped some
    // under load; never back, never off the grid.
    if (lastSampleTime >= 0 && frames) {
      const double step = now.sampleTime - lastSampleTime;
      if (step <= 0 || std::fmod(step, frames) != 0) {
        if (contiguous.exchange(false)) badStep = step, badAt = lastSampleTime;
      }
    }
    lastSampleTime = now.sampleTime;
    lastFrames.store(frames);
    if (!in || in->count == 0 || !in->buffers[0].data) return;
    const HalBuffer& b = in->buffers[0];
    const float* data = static_cast<const float*>(b.data);
    size_t at = this->frames.load(std::memory_order_relaxed);
    // The recording starts with the sound: links take a moment to carry it.
    for (uint32_t i = 0; i < frames && at < kFrames; ++i) {
      const float v = data[size_t(i) * b.channels];
      if (at > 0 || v != 0) samples[at++] = v;
    }
    this->frames.store(at, std::memory_order_release);
  }

  // Frequency (the median period between rising zero crossings, so that a
  // cycle the graph dropped under load does not count) and peak of the
  // recording's second half, after the signal settled.
  void analyse(double rate, double* frequency, float* peak) const {
    const size_t n = frames.load(std::memory_order_acquire);
    std::vector<size_t> periods;
    size_t previous = 0;
    *peak = 0;
    for (size_t i = n / 2 + 1; i < n; ++i) {
      *peak = std::max(*peak, std::fabs(samples[i]));
      if (samples[i - 1] < 0 && samples[i] >= 0) {
        if (previous) periods.push_back(i - previous);
        previous = i;
      }
    }
    if (periods.empty()) {
      *frequency = 0;
      return;
    }
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    // Crossings fall between samples: average the median with its neighbours
    // in time by measuring over the whole half where the periods agree.
    const double median = double(periods[periods.size() / 2]);
    double sum = 0;
    size_t count = 0;
    for (size_t p : periods) {
      if (std::fabs(double(p) - median) <= 1.0) sum += double(p), ++count;
    }
    *frequency = rate / (sum / double(count));
  }
};

// An IO procedure that writes a sine into every output channel.
struct Sine {
  double frequency = 440, amplitude = 0.25, phase = 0;
  std::atomic<uint64_t> calls{0};
  std::atomic<uint32_t> lastFrames{0};
  std::atomic<bool> onDataThread{true};
  pw_data_loop* dataLoop = serverDataLoop();

  void play(HalBufferList* out, double rate) {
    calls.fetch_add(1);
    if (!dataLoop || !pw_data_loop_in_thread(dataLoop)) onDataThread.store(false);
    if (!out || out->count == 0) return;
    HalBuffer& b = out->buffers[0];
    float* data = static_cast<float*>(b.data);
    const uint32_t frames = b.byteSize / (sizeof(float) * b.channels);
    lastFrames.store(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      const float v = static_cast<float>(amplitude * std::sin(phase));
      phase += 2 * M_PI * frequency / rate;
      for (uint32_t c = 0; c < b.channels; ++c) data[size_t(i) * b.channels + c] = v;
    }
    phase = std::fmod(phase, 2 * M_PI);
  }
};

class PwBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    connection = PwConnection::connect("tandrel-backend-test", kWait, &error);
    if (!connection) {
      GTEST_SKIP() << "no PipeWire server answers (" << error << "); scripts/test.sh starts one";
    }
    HalServerSettings settings;
    HalServerSettingsInit(&settings);
    settings.backend = kHalBackendPipeWire;
    ASSERT_EQ(HalServerStart(&settings), kHalNoError) << lastServerError();
    started = true;
  }
  void TearDown() override {
    dropOwner(owner, ownerNodes);
    if (started) {
      EXPECT_EQ(HalServerStop(), kHalNoError);
    }
  }

  // A null node of this test's own (tests run in parallel on one server),
  // owned by `owner`: a sink, or a virtual source whose input ports take
  // what is linked to them.
  uint32_t makeNode(const std::string& name, bool source) {
    if (!owner) {
      std::string error;
      owner = PwConnection::connect("tandrel-node-owner", kWait, &error);
      if (!owner) {
        ADD_FAILURE() << error;
        return 0;
      }
    }
    {
      PwLoopLock lock(owner->loop());
      pw_properties* props =
          pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(),
                            PW_KEY_MEDIA_CLASS, source ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position",
                            "[ FL FR ]", "adapter.auto-port-config",
                            "{ mode = dsp monitor = true position = preserve }", nullptr);
      ownerNodes.push_back(static_cast<pw_proxy*>(pw_core_create_object(
          owner->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0)));
      EXPECT_NE(ownerNodes.back(), nullptr);
      pw_properties_free(props);
    }
    uint32_t id = 0;
    EXPECT_TRUE(connection->waitUntil(
        [&](const PwGraph& g) {
          const PwNode* n = g.nodeByName(name);
          if (!n || g.portsOf(n->id, PortDirection::Out).size() != 2) return false;
          id = n->id;
          return true;
        },
        kWait));
    return id;
  }

  uint32_t nodeNamed(const std::string& name) {
    PwGraph g = connection->graph();
    const PwNode* n = g.nodeByName(name);
    return n ? n->id : 0;
  }

  std::string unique(const std::string& what) { return "tandrel-test-" + what + "-" + std::to_string(getpid()); }

  std::shared_ptr<PwConnection> connection, owner;
  std::vector<pw_proxy*> ownerNodes;
  bool started = false;
};

TEST_F(PwBackendTest, SourcesAndSinksAreDevices) {
  EXPECT_EQ(HalServerBackend(), kHalBackendPipeWire);
  struct Case {
    const char* uid;
    const char* name;
    uint32_t inputs, outputs;
  } cases[] = {
      {"tandrel-test-mic", "Tandrel Test Microphone", 2, 0},
      {"tandrel-test-speakers", "Tandrel Test Speakers", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const HalObjectID d = deviceByUID(c.uid);
    ASSERT_NE(d, 0u);
    EXPECT_EQ(getString(d, kHalPropName), c.name);
    EXPECT_EQ(getString(d, kHalPropManufacturer), "PipeWire");
    EXPECT_EQ(getU32(d, kHalPropTransportType), uint32_t(kHalTransportVirtual));
    EXPECT_EQ(getF64(d, kHalPropNominalSampleRate), 48000.0);
    EXPECT_EQ(getU32(d, kHalPropBufferFrameSize), 512u);  // the graph's quantum
    auto total = [](const std::vector<uint32_t>& v) { return v.empty() ? 0u : v[0]; };
    EXPECT_EQ(total(streamChannels(d, kHalScopeInput)), c.inputs);
    EXPECT_EQ(total(streamChannels(d, kHalScopeOutput)), c.outputs);
    EXPECT_EQ(getIDs(d, kHalPropStreams, c.inputs ? kHalScopeInput : kHalScopeOutput).size(), 1u);
    EXPECT_TRUE(getIDs(d, kHalPropStreams, c.inputs ? kHalScopeOutput : kHalScopeInput).empty());
  }
  // Drivers are no devices; without a session manager's choice the first
  // source and sink are the defaults.
  EXPECT_EQ(deviceByUID("Dummy-Driver"), 0u);
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultInputDevice), deviceByUID("tandrel-test-mic"));
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultOutputDevice), deviceByUID("tandrel-test-speakers"));

  // Buffer sizes within the range are taken, others refused.
  const HalObjectID speakers = deviceByUID("tandrel-test-speakers");
  EXPECT_EQ(setU32(speakers, kHalPropBufferFrameSize, 256), kHalNoError);
  EXPECT_EQ(getU32(speakers, kHalPropBufferFrameSize), 256u);
  EXPECT_EQ(setU32(speakers, kHalPropBufferFrameSize, 16), kHalIllegalOperationError);
  EXPECT_EQ(setF64(speakers, kHalPropNominalSampleRate, 44100), kHalUnsupportedOperationError);
}

// A sink plays what a procedure writes, on PipeWire's data thread; the
// sink's monitor, linked into a virtual source, carries it to a second
// procedure (both nodes the test's own: tests run in parallel). The two devices run on different buffer sizes, so
// one of them is off the graph's quantum and adapts through its FIFO (the
// playing side in one case, the recording side in the other).
TEST_F(PwBackendTest, ProceduresPlayAndRecordThroughTheGraphWithoutRealTimeViolations) {
  ASSERT_TRUE(HalRtCheckIsArmed());
  const std::string earName = unique("ear");
  const uint32_t earNode = makeNode(earName, true);
  ASSERT_NE(earNode, 0u);
  HalObjectID ear = 0;
  ASSERT_TRUE(waitFor([&] { return (ear = deviceByUID(earName)) != 0; }));
  const std::string speakersName = unique("speakers");
  const uint32_t speakersNode = makeNode(speakersName, false);
  ASSERT_NE(speakersNode, 0u);
  HalObjectID speakers = 0;
  ASSERT_TRUE(waitFor([&] { return (speakers = deviceByUID(speakersName)) != 0; }));
  std::string error;
  auto links = connection->linkNodes(speakersNode, earNode, kWait, &error);
  ASSERT_EQ(links.size(), 2u) << error;

  struct Case {
    uint32_t speakerFrames, earFrames;
  } cases[] = {{128, 512}, {512, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "speakers " << c.speakerFrames << ", ear " << c.earFrames);
    ASSERT_EQ(setU32(speakers, kHalPropBufferFrameSize, c.speakerFrames), kHalNoError);
    ASSERT_EQ(setU32(ear, kHalPropBufferFrameSize, c.earFrames), kHalNoError);
    auto recording = std::make_unique<Recording>();
    auto sine = std::make_unique<Sine>();
    HalIOProcID play = 0, record = 0;
    ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                  speakers,
                  [&](const HalTimeStamp&, const HalBufferList*, const HalTimeStamp&, HalBufferList* out,
                      const HalTimeStamp&) { sine->play(out, 48000); },
                  &play),
              kHalNoError);
    ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                  ear,
                  [&](const HalTimeStamp& now, const HalBufferList* in, const HalTimeStamp&, HalBufferList*,
                      const HalTimeStamp&) { recording->take(now, in); },
                  &record),
              kHalNoError);
    HalRtCheckReset();
    ASSERT_EQ(HalDeviceStart(speakers, play), kHalNoError);
    ASSERT_EQ(HalDeviceStart(ear, record), kHalNoError);
    EXPECT_EQ(getU32(speakers, kHalPropDeviceIsRunning), 1u);
    ASSERT_TRUE(waitFor([&] { return recording->frames.load() >= Recording::kFrames; }))
        << "recorded " << recording->frames.load() << " frames in " << recording->calls.load() << " cycles";
    ASSERT_EQ(HalDeviceStop(ear, record), kHalNoError);
    ASSERT_EQ(HalDeviceStop(speakers, play), kHalNoError);
    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    EXPECT_EQ(getU32(speakers, kHalPropDeviceIsRunning), 0u);

    // Both procedures ran on PipeWire's data thread, at their own sizes,
    // with sample times that follow on.
    EXPECT_TRUE(sine->onDataThread.load());
    EXPECT_TRUE(recording->onDataThread.load());
    EXPECT_EQ(sine->lastFrames.load(), c.speakerFrames);
    EXPECT_EQ(recording->lastFrames.load(), c.earFrames);
    EXPECT_TRUE(recording->contiguous.load())
        << "a step of " << recording->badStep << " frames after sample time " << recording->badAt;
    double frequency;
    float peak;
    recording->analyse(48000, &frequency, &peak);
    EXPECT_NEAR(frequency, 440.0, 2.0) << sine->calls.load() << " cycles played";
    EXPECT_NEAR(peak, 0.25f, 0.01f);

    // Stopped, nothing runs any more.
    const uint64_t calls = sine->calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sine->calls.load(), calls);
    EXPECT_EQ(HalDeviceDestroyIOProcID(speakers, play), kHalNoError);
    EXPECT_EQ(HalDeviceDestroyIOProcID(ear, record), kHalNoError);
  }
}

// pw-play's stream, given ports and linked into the test microphone, is what
// a procedure on the microphone device hears.
TEST_F(PwBackendTest, TheMicrophoneHearsWhatPwPlayPlaysIntoIt) {
  // Four seconds of a 1 kHz sine at half scale.
  char path[] = "/tmp/tandrel-pw-sine-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  pwtest::writeSine(path, 4);
  const std::string playName = unique("play");
  const std::string properties = "{ node.name = \"" + playName + "\" }";
  const pid_t player = pwtest::startProgram({"pw-play", "--target", "0", "-P", properties, path});
  ASSERT_NE(player, 0) << "pw-play did not start";
  struct Reap {
    pid_t pid;
    const char* path;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      unlink(path);
    }
  } reap{player, path};

  // Without a session manager nobody gives the stream its ports: ask for
  // one DSP port per channel, then link them into the microphone.
  uint32_t playNode = 0;
  ASSERT_TRUE(connection->waitUntil(
      [&](const PwGraph& g) {
        const PwNode* n = g.nodeByName(playName);
        return n && (playNode = n->id) != 0;
      },
      kWait));
  const std::string setParam = "pw-cli set-param " + std::to_string(playNode) +
                               " PortConfig '{ direction: Output, mode: dsp, format: { mediaType: audio, "
                               "mediaSubtype: raw, format: F32P, rate: 48000, channels: 2, position: [ FL, FR ] } }'"
                               " >/dev/null";
  ASSERT_EQ(std::system(setParam.c_str()), 0);
  ASSERT_TRUE(connection->waitUntil(
      [&](const PwGraph& g) { return g.portsOf(playNode, PortDirection::Out).size() == 2; }, kWait));
  std::string error;
  auto links = pwtest::linkProgram(*connection, playNode, nodeNamed("tandrel-test-mic"), &error);
  ASSERT_EQ(links.size(), 2u) << error;

  const HalObjectID mic = deviceByUID("tandrel-test-mic");
  auto recording = std::make_unique<Recording>();
  HalIOProcID record = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                mic,
                [&](const HalTimeStamp& now, const HalBufferList* in, const HalTimeStamp&, HalBufferList*,
                    const HalTimeStamp&) { recording->take(now, in); },
                &record),
            kHalNoError);
  ASSERT_EQ(HalDeviceStart(mic, record), kHalNoError);
  ASSERT_TRUE(waitFor([&] { return recording->frames.load() >= Recording::kFrames; }));
  ASSERT_EQ(HalDeviceStop(mic, record), kHalNoError);
  double frequency;
  float peak;
  recording->analyse(48000, &frequency, &peak);
  EXPECT_NEAR(frequency, 1000.0, 3.0);
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_EQ(HalDeviceDestroyIOProcID(mic, record), kHalNoError);
}

// Nodes that appear while the server runs are devices; when they go, so do
// their devices, also one whose IO runs.
TEST_F(PwBackendTest, NodesThatComeAndGoAreDevicesThatComeAndGo) {
  std::atomic<int> listChanges{0};
  const HalPropertyAddress list = addr(kHalPropDeviceList);
  HalPropertyListenerProc onList = [](HalObjectID, uint32_t, const HalPropertyAddress*, void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
  };
  ASSERT_EQ(HalObjectAddPropertyListener(kHalSystemObject, &list, onList, &listChanges), kHalNoError);

  const std::string name = unique("hotplug");
  ASSERT_NE(makeNode(name, false), 0u);
  HalObjectID device = 0;
  ASSERT_TRUE(waitFor([&] { return (device = deviceByUID(name)) != 0; }));
  EXPECT_EQ(streamChannels(device, kHalScopeOutput), std::vector<uint32_t>{2});
  EXPECT_TRUE(waitFor([&] { return listChanges.load() >= 1; }));

  auto sine = std::make_unique<Sine>();
  HalIOProcID play = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                device,
                [&](const HalTimeStamp&, const HalBufferList*, const HalTimeStamp&, HalBufferList* out,
                    const HalTimeStamp&) { sine->play(out, 48000); },
                &play),
            kHalNoError);
  ASSERT_EQ(HalDeviceStart(device, play), kHalNoError);
  ASSERT_TRUE(waitFor([&] { return sine->calls.load() > 5; }));

  const int before = listChanges.load();
  dropOwner(owner, ownerNodes);
  ASSERT_TRUE(waitFor([&] { return deviceByUID(name) == 0; }));
  EXPECT_TRUE(waitFor([&] { return listChanges.load() > before; }));
  const uint64_t calls = sine->calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sine->calls.load(), calls);
  EXPECT_NE(HalDeviceStart(device, play), kHalNoError);
  EXPECT_EQ(HalObjectRemovePropertyListener(kHalSystemObject, &list, onList, &listChanges), kHalNoError);
}

}  // namespace

namespace {

// A procedure that stops itself from its own cycle: the device's IO stops
// afterwards, off PipeWire's data thread, and can start again.
// When the data thread is held up (here by a procedure that overruns its
// cycle once), the graph runs its next cycles without our nodes and their
// audio is gone. The devices' clocks run on through that stretch as a sound
// card's would: the input's procedure gets silence for it and the output's
// procedure runs the cycles it missed, so both still move one second of
// frames per second. Before, both came out short by the frames lost, which
// their clients' rings then missed for good.
TEST_F(PwBackendTest, ADataThreadHeldUpLeavesBothDirectionsOnTheGraphsClock) {
  const std::string earName = unique("held-ear");
  ASSERT_NE(makeNode(earName, true), 0u);
  const std::string speakersName = unique("held-speakers");
  ASSERT_NE(makeNode(speakersName, false), 0u);
  HalObjectID ear = 0, speakers = 0;
  ASSERT_TRUE(waitFor([&] { return (ear = deviceByUID(earName)) != 0 && (speakers = deviceByUID(speakersName)) != 0; }));

  // Frames a procedure moved from its first cycle on, and when its first and
  // latest cycles ran.
  struct Count {
    std::atomic<uint64_t> frames{0}, firstNs{0}, lastNs{0}, lastFrames{0};
    void cycle(uint32_t n) {
      const uint64_t now = hal::monotonicNanoseconds();
      if (firstNs.load() == 0) firstNs.store(now);
      else frames.fetch_add(lastFrames.load());
      lastFrames.store(n);
      lastNs.store(now);
    }
    // Frames per second between the first and the latest cycle.
    double rate() const { return double(frames.load()) / (double(lastNs.load() - firstNs.load()) * 1e-9); }
  } heard, played;
  constexpr uint64_t kHoldNs = 60'000'000, kHoldAtNs = 400'000'000, kRunNs = 1'400'000'000;
  std::atomic<bool> held{false};
  auto frameCount = [](const HalBufferList* list) {
    return list && list->count && list->buffers[0].channels
               ? list->buffers[0].byteSize / uint32_t(sizeof(float) * list->buffers[0].channels)
               : 0u;
  };
  HalIOProcID record = 0, play = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                ear,
                [&](const HalTimeStamp&, const HalBufferList* in, const HalTimeStamp&, HalBufferList*,
                    const HalTimeStamp&) { heard.cycle(frameCount(in)); },
                &record),
            kHalNoError);
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                speakers,
                [&](const HalTimeStamp&, const HalBufferList*, const HalTimeStamp&, HalBufferList* out,
                    const HalTimeStamp&) {
                  played.cycle(frameCount(out));
                  const uint64_t now = hal::monotonicNanoseconds();
                  if (!held.load() && now - played.firstNs.load() > kHoldAtNs) {
                    held.store(true);
                    while (hal::monotonicNanoseconds() - now < kHoldNs) {
                    }
                  }
                },
                &play),
            kHalNoError);
  ASSERT_EQ(HalDeviceStart(ear, record), kHalNoError);
  ASSERT_EQ(HalDeviceStart(speakers, play), kHalNoError);
  EXPECT_TRUE(waitFor([&] {
    const uint64_t first = std::min(heard.firstNs.load(), played.firstNs.load());
    return first && heard.lastNs.load() - first > kRunNs && played.lastNs.load() - first > kRunNs;
  }));
  ASSERT_EQ(HalDeviceStop(speakers, play), kHalNoError);
  ASSERT_EQ(HalDeviceStop(ear, record), kHalNoError);
  EXPECT_TRUE(held.load());
  // The hold is 4 % of the run; a cycle's wake-up jitter is far below 1 %.
  EXPECT_NEAR(heard.rate(), 48000.0, 480.0);
  EXPECT_NEAR(played.rate(), 48000.0, 480.0);
  EXPECT_EQ(HalDeviceDestroyIOProcID(ear, record), kHalNoError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(speakers, play), kHalNoError);
}

// A new buffer size restarts the device's IO with its filter kept; the
// device's cycles stop for the restart alone. Telling the graph the node's
// new latency waits for PipeWire's loop, which may be busy (with the very
// quantum change that called for the restart): a graph cycle that came
// while the restart waited for it was held up and reached the device's
// clients a whole cycle late, and their rings ran dry meanwhile. Here the
// loop is held while the size changes: the device runs at the new size
// before it is let go.
TEST_F(PwBackendTest, ANewBufferSizeRunsWithoutWaitingForABusyLoop) {
  const std::string name = unique("resized-ear");
  ASSERT_NE(makeNode(name, true), 0u);
  HalObjectID ear = 0;
  ASSERT_TRUE(waitFor([&] { return (ear = deviceByUID(name)) != 0; }));
  ASSERT_EQ(setU32(ear, kHalPropBufferFrameSize, 256), kHalNoError);
  std::atomic<uint32_t> lastFrames{0};
  HalIOProcID record = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                ear,
                [&](const HalTimeStamp&, const HalBufferList* in, const HalTimeStamp&, HalBufferList*,
                    const HalTimeStamp&) {
                  if (in && in->count && in->buffers[0].channels)
                    lastFrames.store(in->buffers[0].byteSize / uint32_t(sizeof(float) * in->buffers[0].channels));
                },
                &record),
            kHalNoError);
  ASSERT_EQ(HalDeviceStart(ear, record), kHalNoError);
  ASSERT_TRUE(waitFor([&] { return lastFrames.load() == 256; }));
  auto* backend = dynamic_cast<hal::pw::PwBackend*>(hal::activeBackend());
  ASSERT_NE(backend, nullptr);
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    PwLoopLock lock(backend->connection().loop());
    locked.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(waitFor([&] { return locked.load(); }));
  std::thread resize([&] { EXPECT_EQ(setU32(ear, kHalPropBufferFrameSize, 512), kHalNoError); });
  EXPECT_TRUE(waitFor([&] { return lastFrames.load() == 512; }, 3s))
      << "the device did not run at the new size while PipeWire's loop was busy";
  release.store(true);
  holder.join();
  resize.join();
  EXPECT_EQ(getU32(ear, kHalPropBufferFrameSize), 512u);
  EXPECT_TRUE(waitFor([&] { return lastFrames.load() == 512; }));
  ASSERT_EQ(HalDeviceStop(ear, record), kHalNoError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(ear, record), kHalNoError);
}

TEST_F(PwBackendTest, AProcedureThatStopsItselfEndsTheDevicesIO) {
  const std::string name = unique("self-stop");
  ASSERT_NE(makeNode(name, false), 0u);
  HalObjectID device = 0;
  ASSERT_TRUE(waitFor([&] { return (device = deviceByUID(name)) != 0; }));
  struct State {
    HalObjectID device = 0;
    HalIOProcID proc = 0;
    std::atomic<int> calls{0};
  } state;
  state.device = device;
  auto proc = [](HalObjectID, const HalTimeStamp*, const HalBufferList*, const HalTimeStamp*, HalBufferList*,
                 const HalTimeStamp*, void* context) -> HalStatus {
    auto* s = static_cast<State*>(context);
    if (s->calls.fetch_add(1) + 1 == 10) HalDeviceStop(s->device, s->proc);
    return kHalNoError;
  };
  ASSERT_EQ(HalDeviceCreateIOProcID(device, proc, &state, &state.proc), kHalNoError);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    state.calls.store(0);
    ASSERT_EQ(HalDeviceStart(device, state.proc), kHalNoError);
    ASSERT_TRUE(waitFor([&] { return getU32(device, kHalPropDeviceIsRunning) == 0; }));
    EXPECT_EQ(state.calls.load(), 10);
  }
  EXPECT_EQ(HalDeviceDestroyIOProcID(device, state.proc), kHalNoError);
}

}  // namespace
