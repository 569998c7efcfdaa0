// The PipeWire backend against the simulated one.
//
// CycleCost: the cost of one IO cycle of a stereo input device running an
// engine-like IO procedure (the input into a ChannelRingBuffer, read back
// out of it with a gain and a peak meter), at the same buffer size on both
// backends:
//   - PipeWire: a null source node of the benchmark's own is the device; its
//     IO runs in our filter's process callback on PipeWire's data thread.
//     `proc_ns` is the IO procedure's own time (steady clock, taken inside
//     it), `cycle_cpu_ns` the data thread's CPU time per device buffer:
//     everything our process spends on a graph cycle (the filter's process
//     callback, the server's IO cycle, the procedure, PipeWire's wake-up)
//     divided by the buffers that cycle ran. `quantum` is the graph's
//     quantum the cycles ran at.
//   - Simulated: the same procedure on a simulated stereo input, driven by
//     the stepped clock, one buffer per HalClockAdvanceTo (the iteration's
//     time); `cycle_cpu_ns` is the thread's CPU time per call.
//
// ClickLatency: the latency tandrel adds between a real source and the
// virtual device's output. A probe filter of ours writes a click into a null
// virtual source; the engine routes that device (a hardware source) to a
// virtual device's output through the real driver bundle; the probe records
// the virtual device's PipeWire source. Both ends stamp by the graph's
// position, so the latency is the frames between the click and the peak
// that comes back (median of a few clicks), at the engine buffer sizes the
// arguments give; `engine_estimate_frames` is what the engine's latency
// breakdown says of the same path (with the bridge between the virtual
// device and its PipeWire source, which the server reports as the virtual
// device's input latency).
//
// Gaps: what tandrel adds to the dropouts of a real chain over a long run.
// A sine player of the benchmark's own plays into a null virtual source
// (the microphone); tandrel runs the microphone into a virtual device and a
// monitor (a null sink) at the engine buffer the first argument gives, and
// recorders on the microphone, the virtual device's PipeWire source and the
// monitor's sink count their gaps in the same stretch of time (`gaps_mic`,
// `gaps_device`, `gaps_monitor`). Meanwhile a second private server without
// tandrel runs the same player and microphone at the same quantum, recorded
// directly and through a client that only copies its input to its output
// on a data thread of its own (`gaps_relay_mic`, `gaps_relayed`: what one
// more client in a chain costs by itself, on the same busy machine at the
// same time). The `*_per_mic` counters put each chain against its own
// microphone. Every stream asks for the engine's buffer as its quantum, as
// tandrel's nodes do. A gap is a break of the sine's recurrence (a
// dropped, repeated or zeroed stretch) at least a tenth of a second after
// the last one; each recorder counts from a second after its sound began,
// for the seconds the second argument gives. It takes minutes:
// `--benchmark_filter=Gaps` runs it alone.
//
// TandrelNodesPerGraphCycle: what tandrel's presence costs the graph in
// each cycle, at a forced quantum (the first argument, 128) with a full
// virtual device: a microphone (a null virtual source a sine player of the
// benchmark's own plays into) through the VST 3 test gain and a captured
// application (pw-play of the tests' sine into a sink of its own) on a
// mixer, to the virtual device's output and a monitor (a null sink); a
// recorder of the benchmark's uses the virtual device's source and a player
// its sink. Every process callback of tandrel's nodes (the filters on the
// microphone and the monitor, the tap's capture stream, the virtual device's
// source and sink) times its own body (CLOCK_MONOTONIC,
// hal::pw::CallbackCostScope), and the times are summed per graph cycle
// (the driver's clock.nsec) over the seconds the second argument gives:
// `mean_us`, `p99_us`, `max_us` of that sum, `mean_share_pct` /
// `p99_share_pct` of the cycle's period, the `cycles` measured,
// `callbacks_per_cycle` (the nodes that ran, a second callback counting
// twice). The engine's mix cycle (gain, mixer) runs on tandrel's own IO
// thread on the audio server's clock, outside the graph's cycle.
//
// With no PipeWire server reachable the program starts a private one as
// scripts/pipewire-test-server.sh does (tests/pipewire/tandrel-test.conf, a
// temporary runtime folder) and stops it at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ChannelRingBuffer.h"
#include "CoreAudioSystem.h"
#include "GraphTestSupport.h"
#include "ProcessTapCapture.h"
#include "PwAudioFormat.h"
#include "PwCallbackCost.h"
#include "PwConnection.h"
#include "PwTestSupport.h"
#include "PwVirtualDevices.h"
#include "RouterGraph.h"
#include "hal/HalClient.h"
#include "hal/HalServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using hal::pw::audioInfo;
using hal::pw::connectAudioStream;
using hal::pw::PortDirection;
using hal::pw::PwConnection;
using hal::pw::PwGraph;
using hal::pw::PwLinkHandle;
using hal::pw::PwLoopLock;
using hal::pw::PwNode;

constexpr double kRate = 48000;
constexpr int kWaitMs = 5000;
constexpr uint32_t kChannels = 2;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool eventually(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The PipeWire server: the one reachable, else a private one for the run.

class PrivatePipeWire {
 public:
  // The first private server is the process's own: every client of ours
  // (and the audio server's) reaches it through the environment. A server
  // that is not `exported` is reached only through its socket().
  explicit PrivatePipeWire(bool exported = true) : exported_(exported) {}
  ~PrivatePipeWire() { stop(); }

  // True when a server answers, starting one when none does.
  bool ensure(std::string* why) {
    if (exported_ && !tried_ && HalPipeWireReachable()) return true;
    if (tried_) {
      *why = why_;
      return pid_ > 0;
    }
    tried_ = true;
    if (!start()) {
      stop();
      *why = why_;
      return false;
    }
    return true;
  }

  // The socket's absolute path (a server this program started).
  std::string socket() const { return folder_ + "/pipewire-0"; }

 private:
  bool answers() const {
    if (exported_) return HalPipeWireReachable();
    return PwConnection::connect("tandrel-bench-probe", 200, nullptr, socket()) != nullptr;
  }

  bool start() {
    char folder[] = "/tmp/tandrel-pipewire.XXXXXX";
    if (!mkdtemp(folder)) return fail("no temporary runtime folder");
    folder_ = folder;
    // The server, and every client of ours, see the private server only;
    // nothing of the session's audio setup may leak in.
    for (const char* name : {"PIPEWIRE_CONFIG_DIR", "PIPEWIRE_CONFIG_NAME", "PIPEWIRE_PROPS"}) unsetenv(name);
    if (exported_) {
      setenv("PIPEWIRE_RUNTIME_DIR", folder_.c_str(), 1);
      setenv("PIPEWIRE_REMOTE", "pipewire-0", 1);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
          std::strncmp(*e, "PIPEWIRE_RUNTIME_DIR=", 21) != 0 && std::strncmp(*e, "PIPEWIRE_REMOTE=", 16) != 0)
        env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + folder_);
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string config = std::string(TANDREL_SOURCE_DIR) + "/tests/pipewire/tandrel-test.conf";
    std::string log = folder_ + "/server.log";
    char program[] = "pipewire", dashC[] = "-c";
    char* argv[] = {program, dashC, config.data(), nullptr};

    pid_ = fork();
    if (pid_ < 0) return fail("fork failed");
    if (pid_ == 0) {
      // The server goes with the benchmark, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvpe(program, argv, envp.data());
      _exit(127);
    }
    std::string how = "no answer within 10 s";
    for (int i = 0; i < 100; ++i) {
      if (answers()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        how = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "pipewire could not be run" : "pipewire ended";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fail("the private PipeWire server did not start (" + how + "): " + text.substr(0, 300));
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
      folder_.clear();
    }
  }

  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  const bool exported_;
  bool tried_ = false;
  pid_t pid_ = 0;
  std::string folder_, why_;
};

PrivatePipeWire gPipeWire;

bool needPipeWire(benchmark::State& state) {
  std::string why;
  if (gPipeWire.ensure(&why)) return true;
  state.SkipWithError(("no PipeWire server: " + why).c_str());
  return false;
}

// A stereo null node of our own on `owner`: a virtual source (which takes
// what is played into it and offers it as a source) or a sink; its name.
// Nodes of one `group` (`node.group`) run on one driver, as a sound card's
// source and sink do.
std::string makeNullNode(PwConnection& owner, const std::string& role, bool source, const std::string& group = {}) {
  const std::string name = "tandrel-bench-" + role + "-" + std::to_string(getpid());
  PwLoopLock lock(owner.loop());
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
      name.c_str(), PW_KEY_MEDIA_CLASS, source ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position",
      "[ FL FR ]", "adapter.auto-port-config", "{ mode = dsp monitor = true position = preserve }", nullptr);
  if (!group.empty()) pw_properties_set(props, PW_KEY_NODE_GROUP, group.c_str());
  pw_core_create_object(owner.core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0);
  pw_properties_free(props);
  return name;
}

uint32_t waitForNode(PwConnection& pw, const std::function<bool(const PwNode&)>& match, PortDirection direction,
                     size_t ports) {
  uint32_t found = 0;
  pw.waitUntil(
      [&](const PwGraph& g) {
        for (const auto& [id, node] : g.nodes)
          if (match(node) && g.portsOf(id, direction).size() >= ports) found = id;
        return found != 0;
      },
      kWaitMs);
  return found;
}

// The node named `name`, once it has two ports of `direction`; 0 when it did
// not come.
uint32_t nodeNamed(PwConnection& pw, const std::string& name, PortDirection direction) {
  return waitForNode(pw, [&](const PwNode& n) { return n.name == name; }, direction, 2);
}

// The virtual device `id`'s PipeWire source (`source`) or sink, once it has
// its ports; 0 when it did not come.
uint32_t virtualDeviceNode(PwConnection& pw, const std::string& id, bool source) {
  const std::string uid = "com.qev.virodazarov.vdev." + id;
  const std::string mediaClass = source ? "Audio/Source" : "Audio/Sink";
  return waitForNode(
      pw, [&](const PwNode& n) { return n.prop(hal::pw::kNodeDeviceUIDKey) == uid && n.mediaClass == mediaClass; },
      source ? PortDirection::Out : PortDirection::In, 2);
}

// Links made on connections of the benchmark's own, kept until clear().
class Links {
 public:
  // Every channel of node `from` into node `to` on `pw`; whether all
  // kChannels were linked (error() says why not).
  bool link(PwConnection& pw, uint32_t from, uint32_t to) {
    auto made = pw.linkNodes(from, to, kWaitMs, &error_);
    const bool whole = made.size() == kChannels;
    for (auto& l : made) links_.push_back(std::move(l));
    return whole;
  }
  const std::string& error() const { return error_; }
  void clear() { links_.clear(); }

 private:
  std::vector<std::unique_ptr<PwLinkHandle>> links_;
  std::string error_;
};

// Starts the audio server on PipeWire with the driver bundle, keeping its
// storage in a temporary folder (`*folder`, which stopServerWithDriver
// removes); an error text, empty once it runs.
std::string startServerWithDriver(std::string* folder) {
  char made[] = "/tmp/tandrel-bench.XXXXXX";
  if (!mkdtemp(made)) return "no temporary folder";
  *folder = made;
  const std::string plugIns = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.plugInFolder = plugIns.c_str();
  settings.storageFolder = folder->c_str();
  settings.backend = kHalBackendPipeWire;
  if (HalServerStart(&settings) == kHalNoError) return std::string();
  fs::remove_all(*folder);
  return "the PipeWire backend did not start";
}

// Runs `setUp` (an error text, empty once all is set up) and skips the
// benchmark with its error, else lets the rings on the way settle on their
// fill; whether all was set up.
bool setUpAndSettle(benchmark::State& state, const std::function<std::string()>& setUp) {
  const std::string failure = setUp();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return true;
}

void stopServerWithDriver(const std::string& folder) {
  HalServerStop();
  fs::remove_all(folder);
}

// ---------------------------------------------------------------------------
// CycleCost

// The calling thread's CPU time.
int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// An engine-like IO procedure with its meter: the input into a ring (as the
// engine's input device procedure does), read back out of it with a gain
// and a peak meter (as the mix cycle does). Everything is allocated before
// the procedure runs. The figures are taken on the IO thread: at the start
// of a graph cycle (where the cycle's time changes) after take() asked, so
// that two snapshots span whole graph cycles.
class CycleProbe {
 public:
  struct Snapshot {
    int64_t cpuNs = 0;
    uint64_t graphCycles = 0, buffers = 0, procNs = 0;
  };

  explicit CycleProbe(uint32_t frames) : frames_(frames), ring_(kChannels), left_(frames), right_(frames) {}

  // Asks for a snapshot and waits until `advance` (nothing, or a stepped
  // clock's next cycle) has brought one about.
  bool take(Snapshot* out, const std::function<void()>& advance) {
    state_.store(kWanted, std::memory_order_release);
    if (!eventually([&] {
          advance();
          return state_.load(std::memory_order_acquire) == kReady;
        }))
      return false;
    *out = snapshot_;
    state_.store(kIdle, std::memory_order_relaxed);
    return true;
  }

  static HalStatus procedure(HalObjectID, const HalTimeStamp* now, const HalBufferList* input, const HalTimeStamp*,
                             HalBufferList*, const HalTimeStamp*, void* context) {
    static_cast<CycleProbe*>(context)->run(*now, input);
    return kHalNoError;
  }

 private:
  static constexpr int kIdle = 0, kWanted = 1, kReady = 2;

  void run(const HalTimeStamp& now, const HalBufferList* input) {
    if (now.hostTime != lastHostTime_) {
      lastHostTime_ = now.hostTime;
      ++graphCycles_;
      if (state_.load(std::memory_order_acquire) == kWanted) {
        snapshot_ = {threadCpuNs(), graphCycles_, buffers_, procNs_};
        state_.store(kReady, std::memory_order_release);
      }
    }
    const int64_t begin = steadyNs();
    ring_.writeInterleaved(static_cast<const float*>(input->buffers[0].data), frames_, kChannels);
    float* const out[kChannels] = {left_.data(), right_.data()};
    ring_.readPlanar(out, kChannels, frames_, frames_, false);
    float peak = 0;
    for (float* channel : out)
      for (uint32_t i = 0; i < frames_; ++i) {
        channel[i] *= 0.8f;
        peak = std::max(peak, std::fabs(channel[i]));
      }
    peak_ = peak;
    procNs_ += uint64_t(steadyNs() - begin);
    ++buffers_;
  }

  const uint32_t frames_;
  qev::ChannelRingBuffer ring_;
  std::vector<float> left_, right_;
  float peak_ = 0;
  uint64_t lastHostTime_ = 0, graphCycles_ = 0, buffers_ = 0, procNs_ = 0;
  std::atomic<int> state_{kIdle};
  Snapshot snapshot_;
};

// What happened between two snapshots, per device buffer.
void report(benchmark::State& state, const CycleProbe::Snapshot& a, const CycleProbe::Snapshot& b, uint32_t frames) {
  const double buffers = double(b.buffers - a.buffers), graphCycles = double(b.graphCycles - a.graphCycles);
  if (buffers == 0) return state.SkipWithError("the device ran no cycles");
  state.counters["proc_ns"] = double(b.procNs - a.procNs) / buffers;
  state.counters["cycle_cpu_ns"] = double(b.cpuNs - a.cpuNs) / buffers;
  state.counters["quantum"] = buffers * frames / graphCycles;
  state.counters["buffers"] = buffers;
}

// Starts the probe's procedure on `device`; 0 on failure.
HalIOProcID startProbe(HalObjectID device, CycleProbe& probe) {
  HalIOProcID proc = 0;
  if (HalDeviceCreateIOProcID(device, &CycleProbe::procedure, &probe, &proc) != kHalNoError) return 0;
  if (HalDeviceStart(device, proc) != kHalNoError) {
    HalDeviceDestroyIOProcID(device, proc);
    return 0;
  }
  return proc;
}

void stopProbe(HalObjectID device, HalIOProcID proc) {
  HalDeviceStop(device, proc);
  HalDeviceDestroyIOProcID(device, proc);
}

HalStatus setBufferFrames(HalObjectID device, uint32_t frames) {
  const HalPropertyAddress address{kHalPropBufferFrameSize, kHalScopeGlobal, kHalElementMain};
  return HalObjectSetPropertyData(device, &address, 0, nullptr, sizeof frames, &frames);
}

void BM_CycleCost_PipeWire(benchmark::State& state) {
  const auto frames = uint32_t(state.range(0));
  if (!needPipeWire(state)) return;
  std::string error;
  auto owner = PwConnection::connect("tandrel-bench-nodes", kWaitMs, &error);
  if (!owner) return state.SkipWithError(error.c_str());
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.backend = kHalBackendPipeWire;
  if (HalServerStart(&settings) != kHalNoError) return state.SkipWithError("the PipeWire backend did not start");

  const std::string uid = makeNullNode(*owner, "cycle-" + std::to_string(frames), true);
  HalObjectID device = 0;
  auto probe = std::make_unique<CycleProbe>(frames);
  HalIOProcID proc = 0;
  if (!eventually([&] { return (device = qev::CoreAudioSystem::findDeviceByUID(uid)) != 0; })) {
    state.SkipWithError("the null source did not become a device");
  } else if (setBufferFrames(device, frames) != kHalNoError) {
    state.SkipWithError("the buffer size was refused");
  } else if ((proc = startProbe(device, *probe)) == 0) {
    state.SkipWithError("the IO did not start");
  } else {
    // A second for the graph to settle on its quantum, then a window of
    // three seconds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    CycleProbe::Snapshot a, b;
    const bool first = probe->take(&a, [] {});
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(3));
    if (first && probe->take(&b, [] {}))
      report(state, a, b, frames);
    else
      state.SkipWithError("the graph ran no cycles");
    stopProbe(device, proc);
  }
  HalServerStop();
}

void BM_CycleCost_Simulated(benchmark::State& state) {
  const auto frames = uint32_t(state.range(0));
  char folder[] = "/tmp/tandrel-bench-sim.XXXXXX";
  if (!mkdtemp(folder)) return state.SkipWithError("no temporary folder");
  const std::string file = std::string(folder) + "/devices.json";
  std::ofstream(file) << R"({"devices": [{"uid": "bench.in", "name": "Bench Input", "bufferFrameSize": )" << frames
                      << R"(, "input": {"streams": [2]}}]})";
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.deviceFile = file.c_str();
  settings.clockMode = kHalClockStepped;
  const bool started = HalServerStart(&settings) == kHalNoError;
  fs::remove_all(folder);
  if (!started) return state.SkipWithError("the simulated server did not start");

  auto probe = std::make_unique<CycleProbe>(frames);
  const HalObjectID device = qev::CoreAudioSystem::findDeviceByUID("bench.in");
  const HalIOProcID proc = device ? startProbe(device, *probe) : 0;
  if (proc == 0) {
    state.SkipWithError("the IO did not start");
  } else {
    // One buffer per step of the clock.
    auto step = [] { HalClockAdvanceTo(HalClockNextDueTime()); };
    for (int i = 0; i < 16; ++i) step();
    CycleProbe::Snapshot a, b;
    const bool first = probe->take(&a, step);
    for (auto _ : state) step();
    if (first && probe->take(&b, step))
      report(state, a, b, frames);
    else
      state.SkipWithError("the device ran no cycles");
    stopProbe(device, proc);
  }
  HalServerStop();
}

// ---------------------------------------------------------------------------
// ClickLatency

// A filter of `owner`'s whose process callback is owner->process(position);
// null on failure. Call with the connection's loop locked.
template <class Owner>
pw_filter* newFilter(PwConnection& pw, const std::string& name, pw_properties* props, Owner* owner,
                     spa_hook* listener) {
  static const pw_filter_events events = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = [](void* data, spa_io_position* position) { static_cast<Owner*>(data)->process(position); };
    return e;
  }();
  pw_filter* filter = pw_filter_new(pw.core(), name.c_str(), props);
  if (filter) pw_filter_add_listener(filter, listener, &events, owner);
  return filter;
}

// A filter node of ours: one output port that writes a click when asked,
// two input ports that listen for it. Graph positions stamp both.
class ClickProbe {
  template <class Owner>
  friend pw_filter* newFilter(PwConnection&, const std::string&, pw_properties*, Owner*, spa_hook*);

 public:
  static constexpr double kWindowSeconds = 1.0;
  static constexpr float kFound = 0.3f;

  explicit ClickProbe(std::shared_ptr<PwConnection> pw) : pw_(std::move(pw)) {}
  ~ClickProbe() {
    if (!filter_) return;
    PwLoopLock lock(pw_->loop());
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
  }

  // Makes the node; its id, 0 on failure.
  uint32_t create(const std::string& name) {
    {
      PwLoopLock lock(pw_->loop());
      pw_properties* props =
          pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE, "DSP",
                            PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
                            PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
      filter_ = newFilter(*pw_, name, props, this, &listener_);
      if (!filter_) return 0;
      auto port = [&](pw_direction direction, const char* portName, const char* channel) {
        return pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                  pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                    portName, channel ? PW_KEY_AUDIO_CHANNEL : nullptr, channel,
                                                    nullptr),
                                  nullptr, 0);
      };
      out_ = port(PW_DIRECTION_OUTPUT, "click", nullptr);
      in_[0] = port(PW_DIRECTION_INPUT, "input_FL", "FL");
      in_[1] = port(PW_DIRECTION_INPUT, "input_FR", "FR");
      if (!out_ || !in_[0] || !in_[1] || pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
        return 0;
    }
    return nodeNamed(*pw_, name, PortDirection::In);
  }

  bool running() const { return cycles_.load(std::memory_order_relaxed) > 0; }
  uint32_t quantum() const { return quantum_.load(std::memory_order_relaxed); }

  // Sends one click and waits for it; the frames it took, -1 when it did not
  // come back within the window.
  int64_t measure() {
    result_.store(kPending, std::memory_order_relaxed);
    request_.store(true, std::memory_order_release);
    int64_t r = kPending;
    eventually([&] { return (r = result_.load(std::memory_order_acquire)) != kPending; },
               int(kWindowSeconds * 1000) + kWaitMs);
    return r == kPending ? -1 : r;
  }

 private:
  static constexpr int64_t kPending = INT64_MIN;

  // Data thread.
  void process(spa_io_position* position) {
    cycles_.fetch_add(1, std::memory_order_relaxed);
    if (!position) return;
    const uint32_t q = position->clock.duration;
    const int64_t at = int64_t(position->clock.position);
    quantum_.store(q, std::memory_order_relaxed);
    // Every port's buffer is taken in every cycle: an input buffer left
    // untaken is never handed back, and the link stops flowing.
    float* out = static_cast<float*>(pw_filter_get_dsp_buffer(out_, q));
    const float* in[2] = {static_cast<const float*>(pw_filter_get_dsp_buffer(in_[0], q)),
                          static_cast<const float*>(pw_filter_get_dsp_buffer(in_[1], q))};
    if (out) std::fill_n(out, q, 0.0f);
    if (listening_) {
      for (const float* samples : in)
        for (uint32_t i = 0; samples && i < q; ++i)
          if (std::fabs(samples[i]) > best_) {
            best_ = std::fabs(samples[i]);
            bestAt_ = at + i;
          }
      if (at + q - clickAt_ >= int64_t(kWindowSeconds * kRate)) {
        listening_ = false;
        result_.store(best_ >= kFound ? bestAt_ - clickAt_ : -1, std::memory_order_release);
      }
    } else if (out && request_.exchange(false, std::memory_order_acq_rel)) {
      out[0] = 1.0f;
      clickAt_ = at;
      listening_ = true;
      best_ = 0;
      bestAt_ = 0;
    }
  }

  std::shared_ptr<PwConnection> pw_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  void* out_ = nullptr;
  void* in_[2] = {nullptr, nullptr};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint32_t> quantum_{0};
  std::atomic<bool> request_{false};
  std::atomic<int64_t> result_{kPending};
  bool listening_ = false;
  float best_ = 0;
  int64_t clickAt_ = 0, bestAt_ = 0;
};

void BM_ClickLatency(benchmark::State& state) {
  const auto frames = uint32_t(state.range(0));
  if (!needPipeWire(state)) return;
  std::string error;
  auto owner = PwConnection::connect("tandrel-bench-probe", kWaitMs, &error);
  if (!owner) return state.SkipWithError(error.c_str());
  std::string folder;
  if (const std::string why = startServerWithDriver(&folder); !why.empty()) return state.SkipWithError(why.c_str());

  std::vector<double> latencies;
  int lost = 0;
  uint32_t estimate = 0;  // what the engine's latency breakdown says
  uint32_t quantum = 0;
  {
    const std::string mic = makeNullNode(*owner, "mic-" + std::to_string(frames), true);
    auto graph = std::make_unique<qev::RouterGraph>();
    graph->setGlobalAudioSettings(frames, kRate);
    qev::VirtualDeviceSpec d;
    d.id = "bench-" + std::to_string(getpid()) + "-" + std::to_string(frames);
    d.name = "Bench Click";
    qev::SourceSpec source;
    source.id = "mic";
    source.kind = 0;
    source.deviceUID = mic;
    d.sources = {source};
    for (uint32_t c = 0; c < kChannels; ++c) {
      qev::WireSpec w;
      w.kind = qev::kWireSourceToVirtualOut;
      w.srcNodeId = "mic";
      w.srcChannel = c;
      w.dstChannel = c;
      d.wires.push_back(w);
    }
    ClickProbe probe(owner);
    const uint32_t probeNode = probe.create("tandrel-bench-click-" + std::to_string(getpid()));
    std::vector<std::unique_ptr<PwLinkHandle>> links;
    auto link = [&](uint32_t from, uint32_t to) {
      auto made = owner->linkNodes(from, to, kWaitMs, &error);
      for (auto& l : made) links.push_back(std::move(l));
      return !made.empty();
    };
    // The chain: the probe plays into the microphone, the engine routes it
    // to the virtual device, the probe records the virtual device's source.
    auto setUp = [&]() -> std::string {
      if (!eventually([&] { return qev::CoreAudioSystem::findDeviceByUID(mic) != 0; }))
        return "the null source did not become a device";
      if (probeNode == 0) return "the probe filter did not start";
      graph->applyConfiguration({d});
      if (!graph->getTelemetrySnapshots().at(0).sourceMeters.at(0).isActive)
        return "the engine did not start the source";
      const uint32_t micNode = nodeNamed(*owner, mic, PortDirection::In);
      const uint32_t virtualSource = virtualDeviceNode(*owner, d.id, true);
      if (micNode == 0 || virtualSource == 0) return "the nodes to link did not appear";
      if (!link(probeNode, micNode) || !link(virtualSource, probeNode))
        return "the probe could not be linked: " + error;
      if (!eventually([&] { return probe.running(); })) return "the probe does not run";
      return std::string();
    };
    if (setUpAndSettle(state, setUp)) {
      for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
          const int64_t r = probe.measure();
          if (r < 0)
            ++lost;
          else
            latencies.push_back(double(r));
        }
      }
      estimate = graph->getTelemetrySnapshots().at(0).virtualBusSamples;
      quantum = probe.quantum();
    }
    links.clear();
    graph.reset();
  }
  stopServerWithDriver(folder);

  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    state.counters["latency_frames"] = median;
    state.counters["latency_ms"] = median * 1000.0 / kRate;
    state.counters["min_frames"] = latencies.front();
    state.counters["max_frames"] = latencies.back();
    state.counters["lost"] = lost;
    state.counters["engine_estimate_frames"] = estimate;
    state.counters["quantum"] = quantum;
  } else if (!state.error_occurred()) {
    state.SkipWithError("no click came back");
  }
}

// ---------------------------------------------------------------------------
// Gaps

constexpr double kTone = 1000;
constexpr double kToneAmplitude = 0.5;

// A stereo stream of ours: a player of a sine whose phase runs on across
// buffers, or a recorder that counts the sine's gaps as they come (on the
// data thread, without storing the audio).
class GapStream {
 public:
  // It asks for `quantum`, as tandrel's nodes ask for its buffer size, so
  // that the graph runs at the same quantum with and without tandrel; in
  // `group`, where given (makeNullNode).
  GapStream(std::shared_ptr<PwConnection> pw, const std::string& name, bool record, uint32_t quantum,
            const std::string& group = {})
      : pw_(std::move(pw)), record_(record), name_(name) {
    PwLoopLock lock(pw_->loop());
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, name_.c_str(), PW_KEY_NODE_AUTOCONNECT,
                          "false", "adapter.auto-port-config",
                          "{ mode = dsp monitor = false position = preserve }", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", quantum, uint32_t(kRate));
    if (!group.empty()) pw_properties_set(props, PW_KEY_NODE_GROUP, group.c_str());
    stream_ = pw_stream_new(pw_->core(), name_.c_str(), props);
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) { static_cast<GapStream*>(data)->process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    connectAudioStream(stream_, record ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                       audioInfo(SPA_AUDIO_FORMAT_F32, kRate, kChannels));
  }
  ~GapStream() {
    PwLoopLock lock(pw_->loop());
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }

  const std::string& name() const { return name_; }
  // Gaps since the count began (a second after the sound began).
  uint64_t gaps() const { return gaps_.load(std::memory_order_relaxed); }
  // Seconds counted so far.
  double counted() const { return double(counted_.load(std::memory_order_relaxed)) / kRate; }

 private:
  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    constexpr uint32_t stride = kChannels * sizeof(float);
    if (record_) {
      const uint32_t frames = std::min(d.chunk->size, d.maxsize - std::min(d.chunk->offset, d.maxsize)) / stride;
      const float* in = reinterpret_cast<const float*>(static_cast<uint8_t*>(d.data) + d.chunk->offset);
      for (uint32_t i = 0; i < frames; ++i) take(in[i * kChannels]);
    } else {
      uint32_t frames = b->requested ? uint32_t(b->requested) : 512;
      frames = std::min(frames, d.maxsize / stride);
      auto* out = static_cast<float*>(d.data);
      for (uint32_t i = 0; i < frames; ++i, ++played_)
        out[i * kChannels] = out[i * kChannels + 1] =
            float(kToneAmplitude * std::sin(2 * M_PI * kTone * double(played_) / kRate));
      d.chunk->offset = 0;
      d.chunk->stride = stride;
      d.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(stream_, b);
  }

  // One recorded sample of the left channel.
  void take(float x) {
    static const double twoCos = 2 * std::cos(2 * M_PI * kTone / kRate);
    ++seen_;
    if (heardAt_ == 0 && std::fabs(x) > 1e-3f) heardAt_ = seen_;
    const bool counting = heardAt_ != 0 && seen_ > heardAt_ + uint64_t(kRate);
    if (counting) {
      counted_.fetch_add(1, std::memory_order_relaxed);
      if (std::fabs(x + older_ - twoCos * old_) > 0.1 * kToneAmplitude) {
        if (seen_ - lastBreak_ > uint64_t(kRate / 10)) gaps_.fetch_add(1, std::memory_order_relaxed);
        lastBreak_ = seen_;
      }
    }
    older_ = old_;
    old_ = x;
  }

  std::shared_ptr<PwConnection> pw_;
  const bool record_;
  const std::string name_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  uint64_t played_ = 0;
  // Recorder, data thread.
  uint64_t seen_ = 0, heardAt_ = 0, lastBreak_ = 0;
  double old_ = 0, older_ = 0;
  std::atomic<uint64_t> gaps_{0}, counted_{0};
};

// A client that does nothing but pass the audio on: a filter node with two
// inputs and two outputs on a connection (and so a data thread) of its own,
// which copies its inputs to its outputs in every cycle. A chain through it
// pays what one more client's node in the graph costs, and nothing else.
class Relay {
  template <class Owner>
  friend pw_filter* newFilter(PwConnection&, const std::string&, pw_properties*, Owner*, spa_hook*);

 public:
  // On the server `remote` names (PwConnection::connect), else the default.
  explicit Relay(const std::string& name, const std::string& remote = {}) : name_(name), remote_(remote) {}
  ~Relay() {
    if (!filter_) return;
    PwLoopLock lock(pw_->loop());
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
  }

  // Makes the node, asking for `quantum` as the recorders do; its id, 0 on
  // failure.
  uint32_t create(uint32_t quantum, std::string* error) {
    pw_ = PwConnection::connect(name_.c_str(), kWaitMs, error, remote_);
    if (!pw_) return 0;
    {
      PwLoopLock lock(pw_->loop());
      pw_properties* props =
          pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
                            PW_KEY_NODE_NAME, name_.c_str(), PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
      pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", quantum, uint32_t(kRate));
      filter_ = newFilter(*pw_, name_, props, this, &listener_);
      if (!filter_) return 0;
      const char* channels[kChannels] = {"FL", "FR"};
      for (uint32_t c = 0; c < kChannels; ++c) {
        const std::string inName = std::string("input_") + channels[c], outName = std::string("output_") + channels[c];
        for (bool input : {true, false})
          (input ? in_ : out_)[c] = pw_filter_add_port(
              filter_, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
              pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                (input ? inName : outName).c_str(), PW_KEY_AUDIO_CHANNEL, channels[c], nullptr),
              nullptr, 0);
        if (!in_[c] || !out_[c]) return 0;
      }
      if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) return 0;
    }
    return nodeNamed(*pw_, name_, PortDirection::Out);
  }

 private:
  void process(spa_io_position* position) {
    const uint32_t q = position ? position->clock.duration : 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
      const float* in = static_cast<const float*>(pw_filter_get_dsp_buffer(in_[c], q));
      float* out = static_cast<float*>(pw_filter_get_dsp_buffer(out_[c], q));
      if (!out) continue;
      if (in)
        std::copy_n(in, q, out);
      else
        std::fill_n(out, q, 0.0f);
    }
  }

  const std::string name_, remote_;
  std::shared_ptr<PwConnection> pw_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  void* in_[kChannels] = {};
  void* out_[kChannels] = {};
};

PrivatePipeWire gSecondPipeWire(false);

void BM_Gaps(benchmark::State& state) {
  const auto frames = uint32_t(state.range(0));
  const auto seconds = double(state.range(1));
  if (!needPipeWire(state)) return;
  std::string error;
  if (!gSecondPipeWire.ensure(&error)) return state.SkipWithError(("no second PipeWire server: " + error).c_str());
  auto owner = PwConnection::connect("tandrel-bench-gaps", kWaitMs, &error);
  if (!owner) return state.SkipWithError(error.c_str());
  auto other = PwConnection::connect("tandrel-bench-gaps", kWaitMs, &error, gSecondPipeWire.socket());
  if (!other) return state.SkipWithError(error.c_str());
  const std::string tag = std::to_string(frames);
  Links links;
  auto link = [&](PwConnection& on, uint32_t from, uint32_t to) { return links.link(on, from, to); };

  // The second server, without tandrel: a microphone of its own fed the
  // same way, recorded directly and through the relay.
  const std::string otherMic = makeNullNode(*other, "gaps-relay-mic-" + tag, true);
  GapStream otherPlayer(other, "tandrel-bench-gaps-relay-player-" + tag, false, frames),
      atOtherMic(other, "tandrel-bench-gaps-relay-reference-" + tag, true, frames),
      atRelay(other, "tandrel-bench-gaps-relayed-" + tag, true, frames);
  Relay relay("tandrel-bench-gaps-relay-" + tag, gSecondPipeWire.socket());
  const uint32_t relayNode = relay.create(frames, &error);
  if (!relayNode) return state.SkipWithError(("the relay did not start: " + error).c_str());
  if (!link(*other, nodeNamed(*other, otherPlayer.name(), PortDirection::Out), nodeNamed(*other, otherMic, PortDirection::In)) ||
      !link(*other, nodeNamed(*other, otherMic, PortDirection::Out), nodeNamed(*other, atOtherMic.name(), PortDirection::In)) ||
      !link(*other, nodeNamed(*other, otherMic, PortDirection::Out), relayNode) ||
      !link(*other, relayNode, nodeNamed(*other, atRelay.name(), PortDirection::In)))
    return state.SkipWithError(("the relay's chain could not be linked: " + links.error()).c_str());

  // The first server, with tandrel.
  const std::string mic = makeNullNode(*owner, "gaps-mic-" + tag, true);
  const std::string speakers = makeNullNode(*owner, "gaps-speakers-" + tag, false);
  GapStream player(owner, "tandrel-bench-gaps-player-" + tag, false, frames);
  if (!link(*owner, nodeNamed(*owner, player.name(), PortDirection::Out), nodeNamed(*owner, mic, PortDirection::In)))
    return state.SkipWithError(("the player could not be linked: " + links.error()).c_str());
  std::string folder;
  if (const std::string why = startServerWithDriver(&folder); !why.empty()) return state.SkipWithError(why.c_str());
  {
    auto graph = std::make_unique<qev::RouterGraph>();
    graph->setGlobalAudioSettings(frames, kRate);
    qev::VirtualDeviceSpec d;
    d.id = "gaps-" + std::to_string(getpid()) + "-" + tag;
    d.name = "Bench Gaps";
    qev::SourceSpec source;
    source.id = "mic";
    source.deviceUID = mic;
    d.sources = {source};
    qev::MonitorSpec monitor;
    monitor.id = "spk";
    monitor.deviceUID = speakers;
    d.monitors = {monitor};
    for (uint32_t c = 0; c < kChannels; ++c)
      for (int32_t kind : {qev::kWireSourceToVirtualOut, qev::kWireSourceToPhysicalOut}) {
        qev::WireSpec w;
        w.kind = kind;
        w.srcNodeId = "mic";
        w.srcChannel = c;
        w.dstNodeId = kind == qev::kWireSourceToPhysicalOut ? "spk" : "";
        w.dstChannel = c;
        d.wires.push_back(w);
      }
    if (!eventually([&] {
          return qev::CoreAudioSystem::findDeviceByUID(mic) != 0 && qev::CoreAudioSystem::findDeviceByUID(speakers) != 0;
        })) {
      state.SkipWithError("the null nodes did not become devices");
    } else {
      graph->applyConfiguration({d});
      const uint32_t virtualSource = virtualDeviceNode(*owner, d.id, true);
      GapStream atMic(owner, "tandrel-bench-gaps-mic-" + tag, true, frames),
          atDevice(owner, "tandrel-bench-gaps-device-" + tag, true, frames),
          atMonitor(owner, "tandrel-bench-gaps-monitor-" + tag, true, frames);
      const bool linked =
          link(*owner, nodeNamed(*owner, mic, PortDirection::Out), nodeNamed(*owner, atMic.name(), PortDirection::In)) &&
          link(*owner, virtualSource, nodeNamed(*owner, atDevice.name(), PortDirection::In)) &&
          link(*owner, nodeNamed(*owner, speakers, PortDirection::Out), nodeNamed(*owner, atMonitor.name(), PortDirection::In));
      if (!linked) {
        state.SkipWithError(("the recorders could not be linked: " + links.error()).c_str());
      } else {
        // Every recorder counts the same stretch of time: the relay's chain
        // runs on meanwhile, and each counts until all have counted enough.
        const std::vector<GapStream*> recorders = {&atMic, &atDevice, &atMonitor, &atOtherMic, &atRelay};
        for (auto _ : state) {
          const bool heard = eventually(
              [&] {
                return std::all_of(recorders.begin(), recorders.end(),
                                   [&](const GapStream* r) { return r->counted() >= seconds; });
              },
              int(seconds * 1000) + 4 * kWaitMs);
          if (!heard) state.SkipWithError("a recorder heard nothing");
        }
        auto ratio = [](uint64_t gaps, uint64_t reference) {
          return reference ? double(gaps) / double(reference) : 0.0;
        };
        state.counters["gaps_mic"] = double(atMic.gaps());
        state.counters["gaps_device"] = double(atDevice.gaps());
        state.counters["gaps_monitor"] = double(atMonitor.gaps());
        state.counters["gaps_relay_mic"] = double(atOtherMic.gaps());
        state.counters["gaps_relayed"] = double(atRelay.gaps());
        state.counters["device_per_mic"] = ratio(atDevice.gaps(), atMic.gaps());
        state.counters["monitor_per_mic"] = ratio(atMonitor.gaps(), atMic.gaps());
        state.counters["relayed_per_mic"] = ratio(atRelay.gaps(), atOtherMic.gaps());
        state.counters["seconds"] = seconds;
      }
      links.clear();
    }
    graph.reset();
  }
  stopServerWithDriver(folder);
}

// ---------------------------------------------------------------------------
// TandrelNodesPerGraphCycle

// A program of the benchmark's (pwtest::startProgram), ended with it.
class Program {
 public:
  explicit Program(std::vector<std::string> args) : pid_(pwtest::startProgram(std::move(args))) {}
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The graph's quantum forced (`settings` metadata) while it lives.
class ForcedQuantum {
 public:
  explicit ForcedQuantum(uint32_t quantum) : forced_(set(quantum)) {}
  ~ForcedQuantum() {
    if (forced_) set(0);
  }
  bool forced() const { return forced_; }

 private:
  static bool set(uint32_t quantum) {
    return pwtest::runMetadata({"-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)});
  }
  const bool forced_;
};

#ifdef TANDREL_TEST_GAIN_BUNDLE
// A full virtual device: the microphone through the VST 3 test gain and the
// captured application on a mixer's four strips (the left and right of each),
// the mixer to the virtual output and to the monitor.
qev::VirtualDeviceSpec fullDevice(const std::string& id, const std::string& mic, const std::string& speakers,
                                  const qev::RunningAppInfo& app) {
  using graphtest::Wire;
  qev::VirtualDeviceSpec d;
  d.id = id;
  d.name = "Bench Full Device";
  qev::SourceSpec captured = graphtest::Source("app", 1, kChannels);
  captured.bundleID = app.bundleID;
  captured.pidHint = app.pid;
  d.sources = {graphtest::Source("mic", 0, kChannels, mic), captured};
  const std::string bundle = fs::path(TANDREL_TEST_GAIN_BUNDLE).lexically_normal().parent_path().string();
  d.vst3Nodes = {graphtest::Plugin("G", TANDREL_TEST_GAIN_UID, bundle)};
  qev::MixerNodeSpec m;
  m.id = "mix";
  m.channels = {{0.8f, -1.0f, false}, {0.8f, 1.0f, false}, {0.8f, -1.0f, false}, {0.8f, 1.0f, false}};
  d.mixerNodes = {m};
  d.monitors = {graphtest::Monitor("spk", speakers)};
  for (uint32_t c = 0; c < kChannels; ++c) {
    d.wires.push_back(Wire(qev::kWireSourceToVST3, "mic", c, "G", c));
    d.wires.push_back(Wire(qev::kWireVST3ToMixer, "G", c, "mix", c));
    d.wires.push_back(Wire(qev::kWireSourceToMixer, "app", c, "mix", kChannels + c));
    d.wires.push_back(Wire(qev::kWireMixerToVirtualOut, "mix", c, "", c));
    d.wires.push_back(Wire(qev::kWireMixerToPhysicalOut, "mix", c, "spk", c));
  }
  return d;
}
#endif

// The summed callback time of the graph cycles at `quantum` among `cycles`,
// as the benchmark's counters.
void reportCycleCosts(benchmark::State& state, const std::vector<hal::pw::CallbackCost>& cycles, uint32_t quantum,
                      uint64_t lost) {
  std::vector<double> busyUs;
  double callbacks = 0;
  for (const hal::pw::CallbackCost& c : cycles)
    if (c.quantum == quantum) {
      busyUs.push_back(double(c.busyNs) / 1000.0);
      callbacks += c.callbacks;
    }
  if (busyUs.empty()) return state.SkipWithError("no graph cycle at the forced quantum had a callback of tandrel's");
  const double count = double(busyUs.size());
  const double mean = std::accumulate(busyUs.begin(), busyUs.end(), 0.0) / count;
  std::sort(busyUs.begin(), busyUs.end());
  const double p99 = busyUs[size_t(std::ceil(0.99 * count)) - 1];
  const double periodUs = double(quantum) * 1e6 / kRate;
  state.counters["mean_us"] = mean;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = busyUs.back();
  state.counters["mean_share_pct"] = 100.0 * mean / periodUs;
  state.counters["p99_share_pct"] = 100.0 * p99 / periodUs;
  state.counters["cycles"] = count;
  state.counters["callbacks_per_cycle"] = callbacks / count;
  state.counters["other_quantum_cycles"] = double(cycles.size()) - count;
  state.counters["lost_entries"] = double(lost);
}

void BM_TandrelNodesPerGraphCycle(benchmark::State& state) {
#ifndef TANDREL_TEST_GAIN_BUNDLE
  state.SkipWithError("the VST 3 test gain is not built (tests/plugins)");
#else
  const auto quantum = uint32_t(state.range(0));
  const auto seconds = double(state.range(1));
  if (!needPipeWire(state)) return;
  std::string error;
  auto owner = PwConnection::connect("tandrel-bench-per-cycle", kWaitMs, &error);
  if (!owner) return state.SkipWithError(error.c_str());
  ForcedQuantum forced(quantum);
  if (!forced.forced()) return state.SkipWithError("pw-metadata could not force the quantum");
  const std::string tag = std::to_string(quantum);
  Links links;
  // The microphone, fed a sine of ours; the monitor; the sink the captured
  // application plays into. All of the benchmark's nodes, and so tandrel's
  // linked to them, run on one driver, in one graph cycle: as on a machine
  // whose microphone and speakers are one sound card's, the applications
  // following it. (Apart, each null node drives a graph of its own.)
  const std::string group = "tandrel-bench-per-cycle-" + std::to_string(getpid());
  const std::string mic = makeNullNode(*owner, "per-cycle-mic-" + tag, true, group);
  const std::string speakers = makeNullNode(*owner, "per-cycle-speakers-" + tag, false, group);
  const std::string appOut = makeNullNode(*owner, "per-cycle-app-out-" + tag, false, group);
  GapStream micPlayer(owner, "tandrel-bench-per-cycle-player-" + tag, false, quantum, group);
  if (!links.link(*owner, nodeNamed(*owner, micPlayer.name(), PortDirection::Out),
                  nodeNamed(*owner, mic, PortDirection::In)))
    return state.SkipWithError(("the player could not be linked: " + links.error()).c_str());
  std::string folder;
  if (const std::string why = startServerWithDriver(&folder); !why.empty()) return state.SkipWithError(why.c_str());
  {
    // The captured application: pw-play of the tests' sine, outlasting the
    // run, into its own sink.
    const std::string sine = folder + "/sine.wav", appNode = "tandrel-bench-per-cycle-app-" + tag;
    pwtest::writeSine(sine, seconds + 60);
    // Without a session manager nobody configures a stream's ports.
    Program player({"pw-play", "-P",
                    "{ adapter.auto-port-config = { mode = dsp position = preserve } node.autoconnect = false "
                    "node.group = " + group + " node.name = " + appNode + " }",
                    sine});
    auto playerLinks =
        pwtest::linkProgram(*owner, nodeNamed(*owner, appNode, PortDirection::Out),
                            nodeNamed(*owner, appOut, PortDirection::In), &error);
    qev::RunningAppInfo app;
    const bool listed = player.pid() > 0 && eventually([&] {
      for (const auto& a : qev::ProcessTapCapture::enumerateAudioProcesses())
        if (a.pid == player.pid()) app = a;
      return app.pid == player.pid();
    });
    auto graph = std::make_unique<qev::RouterGraph>();
    graph->setGlobalAudioSettings(quantum, kRate);
    const qev::VirtualDeviceSpec d = fullDevice("per-cycle-" + std::to_string(getpid()) + "-" + tag, mic, speakers, app);
    // A recorder uses the virtual device's source and a player its sink, as
    // an application that uses the device does.
    std::unique_ptr<GapStream> atDevice, intoDevice;
    auto setUp = [&]() -> std::string {
      if (playerLinks.empty()) return "pw-play could not be linked: " + error;
      if (!listed) return "pw-play is not listed as a running application";
      if (!eventually([&] {
            return qev::CoreAudioSystem::findDeviceByUID(mic) != 0 &&
                   qev::CoreAudioSystem::findDeviceByUID(speakers) != 0;
          }))
        return "the null nodes did not become devices";
      graph->applyConfiguration({d});
      const auto t = graph->getTelemetrySnapshots().at(0);
      if (!t.sourceMeters.at(0).isActive || !t.sourceMeters.at(1).isActive) return "a source did not start";
      if (!t.vst3Meters.at(0).isActive) return "the VST 3 test gain did not load";
      if (!t.monitorMeters.at(0).isActive) return "the monitor did not start";
      atDevice = std::make_unique<GapStream>(owner, "tandrel-bench-per-cycle-at-device-" + tag, true, quantum, group);
      intoDevice =
          std::make_unique<GapStream>(owner, "tandrel-bench-per-cycle-into-device-" + tag, false, quantum, group);
      if (!links.link(*owner, virtualDeviceNode(*owner, d.id, true),
                      nodeNamed(*owner, atDevice->name(), PortDirection::In)) ||
          !links.link(*owner, nodeNamed(*owner, intoDevice->name(), PortDirection::Out),
                      virtualDeviceNode(*owner, d.id, false)))
        return "the virtual device's clients could not be linked: " + links.error();
      if (!eventually([&] { return atDevice->counted() > 0; }, 4 * kWaitMs))
        return "no sound came to the virtual device";
      return std::string();
    };
    if (setUpAndSettle(state, setUp)) {
      // The window, taken every tenth of a second so that the accounting's
      // ring never laps.
      std::vector<hal::pw::CallbackCost> entries;
      uint64_t lost = 0;
      hal::pw::keepCallbackCosts(true);
      for (auto _ : state) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          lost += hal::pw::takeCallbackCosts(&entries);
        }
      }
      lost += hal::pw::takeCallbackCosts(&entries);
      hal::pw::keepCallbackCosts(false);
      reportCycleCosts(state, hal::pw::perGraphCycle(std::move(entries)), quantum, lost);
    }
    links.clear();
    playerLinks.clear();
    atDevice.reset();
    intoDevice.reset();
    graph.reset();
  }
  stopServerWithDriver(folder);
#endif
}

}  // namespace

BENCHMARK(BM_CycleCost_PipeWire)->Arg(128)->Arg(512)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleCost_Simulated)->Arg(128)->Arg(512);
BENCHMARK(BM_ClickLatency)->Arg(128)->Arg(512)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Buffer size, seconds.
BENCHMARK(BM_Gaps)->Args({64, 120})->Args({512, 120})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Forced quantum, seconds.
BENCHMARK(BM_TandrelNodesPerGraphCycle)
    ->Args({128, 25})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
