// What a PipeWire input puts for its device when a node upstream now and
// then finishes its cycle late, measured live. A player writes a frame
// counter and keeps its process callback busy for BUSY_MS every EVERY
// cycles; an input filter built as a source device's (PwDevice: the same
// node properties and port, its own context and core) logs every callback
// (the graph's clock and the frames it brought). The player plays into the
// input from a process of its own (direct), or from the input's own data
// thread as tandrel's nodes share one (together), or into the tests'
// microphone, which the input takes (microphone). The log then runs through
// the inputs' own entry points (PwDevice::inputCallback, captureCallback)
// and through the rules they followed before: the device's input put the
// silence for time found lost at once and dropped as many frames of a
// second callback in the cycle (GraphCycleClock::late); the capture held
// the silence back for a second callback but dropped one that came after
// it went out. For each: frames of sound dropped (new audio, not silence),
// silence put, and frames put beyond the graph's time; and what the input
// saw: second callbacks (carrying new audio, going on from the callback
// before, or the buffer before again) and frames truly lost (gaps in the
// counter).
//
// Not a test: it needs a private server and takes SECONDS. Run it with
//   cd build/default/tests/platform
//   taskset -c 0-3 ../../../../scripts/pipewire-test-server.sh ./pw_input_late_cycles 64 400 2 15 together
//   taskset -c 0-3 ../../../../scripts/pipewire-test-server.sh ./pw_input_late_cycles 256 100 8 15 direct
// (QUANTUM EVERY BUSY_MS SECONDS direct|microphone|together [LOG]; LOG keeps
// the callbacks, one a line, for `--replay LOG QUANTUM`). Second callbacks
// come mostly on a busy machine.
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/node/io.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PwDevice.h"
#include "PwGraphCycles.h"
#include "PwProcesses.h"

namespace {

using hal::pw::GraphCycleClock;

constexpr double kRate = 48000;
constexpr const char* kPlayer = "late-cycles-player";
constexpr const char* kRecorder = "late-cycles-input";
constexpr const char* kMicrophone = "tandrel-test-mic";  // tests/pipewire/tandrel-test.conf

uint64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000ull + uint64_t(t.tv_nsec);
}

// ---- the player: a frame counter (from 1; 0 is silence) ---------------------

struct Player {
  pw_filter* filter = nullptr;
  spa_hook listener{};
  void* port = nullptr;
  uint32_t every = 0;
  uint64_t busyNs = 0;
  uint64_t cycles = 0;
  uint64_t counter = 0;
};

// A filter's events: only its process callback.
template <void (*Process)(void*, spa_io_position*)>
const pw_filter_events& filterEvents() {
  static const pw_filter_events events = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = Process;
    return e;
  }();
  return events;
}

void playerProcess(void* data, spa_io_position* position) {
  auto* p = static_cast<Player*>(data);
  const uint32_t frames = position ? uint32_t(position->clock.duration) : 0;
  if (frames == 0) return;
  // Busy: the cycle finishes late, after the driver started the next one.
  if (++p->cycles % p->every == 0)
    for (const uint64_t end = monotonicNs() + p->busyNs; monotonicNs() < end;) {
    }
  auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(p->port, frames));
  if (!out) return;
  for (uint32_t i = 0; i < frames; ++i) out[i] = float(++p->counter);
}

// The player's filter on `core` (with the loop's lock held where it runs).
bool startPlayer(Player& p, pw_core* core, uint32_t quantum) {
  const std::string latency = std::to_string(quantum) + "/48000";
  p.filter = pw_filter_new(core, kPlayer,
                           pw_properties_new(PW_KEY_NODE_NAME, kPlayer, PW_KEY_MEDIA_TYPE, "Audio",
                                             PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_AUTOCONNECT, "false",
                                             PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_LATENCY,
                                             latency.c_str(), nullptr));
  if (!p.filter) return false;
  pw_filter_add_listener(p.filter, &p.listener, &filterEvents<playerProcess>(), &p);
  p.port = pw_filter_add_port(p.filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                              pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                "output_1", nullptr),
                              nullptr, 0);
  return p.port && pw_filter_connect(p.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
}

// The player as a process of its own, until SIGTERM.
int runPlayer(uint32_t quantum, uint32_t every, uint64_t busyNs) {
  pw_init(nullptr, nullptr);
  Player p;
  p.every = every;
  p.busyNs = busyNs;
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core || !startPlayer(p, core, quantum)) return 1;
  pw_main_loop_run(loop);
  return 0;
}

// ---- the input, built as a source device's filter ---------------------------

struct Call {
  spa_io_clock clock{};
  uint32_t frames = 0;  // brought (0: no buffer)
  size_t at = 0;        // its frames in the sample log
};

struct Input {
  pw_thread_loop* loop = nullptr;
  pw_filter* filter = nullptr;
  void* port = nullptr;
  std::vector<Call> calls;      // preallocated
  std::vector<float> samples;   // preallocated
  spa_hook listener{};
  std::atomic<bool> recording{false};
  std::atomic<size_t> count{0};
  size_t used = 0;  // samples, data thread
};

void inputProcess(void* data, spa_io_position* position) {
  auto* in = static_cast<Input*>(data);
  if (!position) return;
  // Taken every cycle, so that the port's buffers go back to the player.
  const uint32_t q = uint32_t(position->clock.duration);
  const auto* buffer = static_cast<const float*>(pw_filter_get_dsp_buffer(in->port, q));
  const size_t n = in->count.load(std::memory_order_relaxed);
  if (!in->recording.load(std::memory_order_acquire) || n == in->calls.size()) return;
  Call& call = in->calls[n];
  call.clock = position->clock;
  call.at = in->used;
  if (buffer && in->used + q <= in->samples.size()) {
    std::copy_n(buffer, q, in->samples.data() + in->used);
    in->used += q;
    call.frames = q;
  }
  in->count.store(n + 1, std::memory_order_release);
}

// ---- the rules ---------------------------------------------------------------

struct Figures {
  uint64_t dropped = 0;  // frames of sound (the counter, not silence) dropped
  uint64_t silence = 0;
  // The rules of today: callbacks that put frames beyond the graph's time,
  // frames of time found lost that such frames made up, and the most that
  // stood beyond the graph's time at once.
  uint64_t beyond = 0, madeUp = 0;
  int64_t mostAhead = 0;
};

// Whether call `i` brings the frames of the call before, bit for bit.
bool repeats(const std::vector<Call>& calls, const std::vector<float>& samples, size_t i) {
  if (i == 0 || calls[i].frames == 0 || calls[i].frames != calls[i - 1].frames) return false;
  return std::equal(samples.begin() + ptrdiff_t(calls[i].at),
                    samples.begin() + ptrdiff_t(calls[i].at + calls[i].frames),
                    samples.begin() + ptrdiff_t(calls[i - 1].at));
}

// Runs the log through one rule: `rule(call, repeated)` gives what the
// callback puts.
template <class Rule>
Figures replay(const std::vector<Call>& calls, const std::vector<float>& samples, Rule&& rule) {
  Figures f;
  int64_t ahead = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const GraphCycleClock::Put p = rule(c, repeats(calls, samples, i));
    // Frames of sound not put: of new audio (not a repeat of the call
    // before, not silence).
    const uint64_t dropped = c.frames - p.kept;
    if (!repeats(calls, samples, i))
      for (uint64_t k = 0; k < dropped; ++k)
        if (samples[c.at + k] != 0.0f) ++f.dropped;
    f.silence += p.silence;
    if (p.ahead > 0) ++f.beyond;
    if (p.ahead < 0) f.madeUp += uint64_t(-p.ahead);
    ahead += p.ahead;
    f.mostAhead = std::max(f.mostAhead, ahead);
  }
  return f;
}

void report(uint32_t quantum, const std::vector<Call>& calls, const std::vector<float>& samples) {
  // What the input saw.
  uint64_t again = 0, againNew = 0, againRepeat = 0, lost = 0, repeated = 0, silentFrames = 0;
  float last = 0;
  uint64_t lastNsec = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const bool second = i > 0 && c.clock.nsec == lastNsec;
    lastNsec = c.clock.nsec;
    bool fresh = false;
    for (uint32_t k = 0; k < c.frames; ++k) {
      const float v = samples[c.at + k];
      if (v == 0.0f) {
        ++silentFrames;
        continue;
      }
      if (last != 0.0f && v > last + 1) lost += uint64_t(v - last - 1);
      if (v <= last) {
        ++repeated;
        continue;
      }
      if (k == 0 && v == last + 1) fresh = true;
      last = v;
    }
    if (second) {
      ++again;
      if (fresh) ++againNew;
      if (repeats(calls, samples, i)) ++againRepeat;
    }
  }
  const uint32_t runFrames = quantum;
  GraphCycleClock deviceBefore, captureBefore, device, capture;
  double rate = kRate;
  const auto stepOf = [&](GraphCycleClock& clock, const Call& c) {
    const double graphRate = double(c.clock.rate.denom) / double(c.clock.rate.num) * c.clock.rate_diff;
    return clock.next(c.clock.nsec, uint32_t(c.clock.duration), graphRate,
                      8 * std::max(runFrames, clock.quantum()));
  };
  const Figures oldDevice = replay(calls, samples, [&](const Call& c, bool) {
    // The device input's rule before: silence for the time found lost at
    // once, and as much of a second callback in the cycle dropped.
    const GraphCycleClock::Step step = stepOf(deviceBefore, c);
    GraphCycleClock::Put p;
    const uint64_t dropped = std::min<uint64_t>(deviceBefore.late(c.clock.duration), c.frames);
    deviceBefore.owe(step.lost);
    p.silence = step.lost;
    p.kept = c.frames - dropped;
    return p;
  });
  uint64_t held = 0, owed = 0;
  uint32_t owedAge = 0;
  const Figures oldCapture = replay(calls, samples, [&](const Call& c, bool) {
    // The capture's rule before: the silence held back until the next
    // callback, a second callback in the cycle kept in its place, and one
    // that came after the silence went out (within two cycles) dropping as
    // much.
    const GraphCycleClock::Step step = stepOf(captureBefore, c);
    if (step.first) held = owed = 0;
    if (!step.again && owed != 0 && ++owedAge >= 2) owed = 0;
    GraphCycleClock::Put p;
    uint64_t dropped = 0;
    if (step.again) {
      const uint64_t repaid = std::min<uint64_t>(c.frames, held);
      held -= repaid;
      dropped = std::min<uint64_t>(c.frames - repaid, owed);
      owed -= dropped;
    } else {
      p.silence = held;
      owed += held;
      if (held) owedAge = 1;
      held = step.lost;
    }
    p.kept = c.frames - dropped;
    return p;
  });
  const Figures dev = replay(calls, samples, [&](const Call& c, bool repeated) {
    GraphCycleClock::Put p = hal::pw::PwDevice::inputCallback(device, &rate, runFrames, c.clock,
                                                              uint32_t(c.clock.duration), repeated, nullptr);
    p.kept = std::min<uint64_t>(p.kept, c.frames);
    return p;
  });
  const Figures cap = replay(calls, samples, [&](const Call& c, bool repeated) {
    spa_io_position position{};
    position.clock = c.clock;
    return hal::pw::captureCallback(capture, &position, kRate, runFrames, c.frames, repeated);
  });
  std::printf("quantum %u: %zu callbacks, %" PRIu64 " second callbacks (%" PRIu64 " carrying new audio, %" PRIu64
              " the buffer before again), %" PRIu64 " frames truly lost, %" PRIu64 " repeated, %" PRIu64
              " silent\n",
              quantum, calls.size(), again, againNew, againRepeat, lost, repeated, silentFrames);
  const auto row = [](const char* name, const Figures& f) {
    std::printf("  %-24s sound dropped %7" PRIu64 "  silence put %7" PRIu64, name, f.dropped, f.silence);
    if (f.beyond || f.madeUp)
      std::printf("  callbacks beyond the graph's time %" PRIu64 ", frames of lost time they made up %" PRIu64
                  ", most beyond at once %" PRId64,
                  f.beyond, f.madeUp, f.mostAhead);
    std::printf("\n");
  };
  row("device input, before", oldDevice);
  row("capture, before", oldCapture);
  row("device input", dev);
  row("capture", cap);
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s QUANTUM EVERY BUSY_MS SECONDS direct|microphone|together [LOG]\n"
               "       %s --replay LOG QUANTUM\n", self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--replay") == 0) {
    FILE* file = std::fopen(argv[2], "r");
    if (!file) return usage(argv[0]);
    std::vector<Call> calls;
    std::vector<float> samples;
    Call c;
    uint64_t nsec, next;
    uint32_t duration, frames;
    double diff;
    while (std::fscanf(file, "%" SCNu64 " %" SCNu64 " %u %lf %u", &nsec, &next, &duration, &diff, &frames) == 5) {
      c.clock = spa_io_clock{};
      c.clock.nsec = nsec;
      c.clock.next_nsec = next;
      c.clock.duration = duration;
      c.clock.rate = SPA_FRACTION(1, 48000);
      c.clock.rate_diff = diff;
      c.frames = frames;
      c.at = samples.size();
      for (uint32_t k = 0; k < frames; ++k) {
        float v = 0;
        if (std::fscanf(file, "%f", &v) != 1) break;
        samples.push_back(v);
      }
      calls.push_back(c);
    }
    std::fclose(file);
    report(uint32_t(std::atoi(argv[3])), calls, samples);
    return 0;
  }
  if (argc < 6) return usage(argv[0]);
  enum class Mode { Direct, Microphone, Together };
  Mode mode;
  if (std::strcmp(argv[5], "direct") == 0)
    mode = Mode::Direct;
  else if (std::strcmp(argv[5], "microphone") == 0)
    mode = Mode::Microphone;
  else if (std::strcmp(argv[5], "together") == 0)
    mode = Mode::Together;
  else
    return usage(argv[0]);
  const bool viaMicrophone = mode == Mode::Microphone;
  const uint32_t quantum = uint32_t(std::atoi(argv[1]));
  const uint32_t every = uint32_t(std::atoi(argv[2]));
  const double busyMs = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (quantum == 0 || every == 0 || seconds <= 0) return usage(argv[0]);

  const pid_t playerPid = mode == Mode::Together ? 0 : fork();
  if (mode != Mode::Together && playerPid == 0) _exit(runPlayer(quantum, every, uint64_t(busyMs * 1e6)));

  pw_init(&argc, &argv);
  Input in;
  const size_t cycles = size_t((seconds + 2) * kRate / quantum * 1.5) + 1024;
  in.calls.resize(cycles);
  in.samples.assign(cycles * quantum, 0.0f);
  in.loop = pw_thread_loop_new("late-cycles", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(in.loop), nullptr, 0);
  const std::string latency = std::to_string(quantum) + "/48000";
  pw_thread_loop_lock(in.loop);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  in.filter = core ? pw_filter_new(core, kRecorder,
                                   pw_properties_new(PW_KEY_NODE_NAME, kRecorder, PW_KEY_MEDIA_TYPE, "Audio",
                                                     PW_KEY_MEDIA_CATEGORY, "Capture",
                                                     PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_AUTOCONNECT, "false",
                                                     PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_LATENCY,
                                                     latency.c_str(), nullptr))
                   : nullptr;
  if (!in.filter) return 1;
  pw_filter_add_listener(in.filter, &in.listener, &filterEvents<inputProcess>(), &in);
  // Together: the player's filter on the input's core, in its data thread
  // (as tandrel's own nodes share one).
  Player together;
  together.every = every;
  together.busyNs = uint64_t(busyMs * 1e6);
  const bool playerStarted = mode != Mode::Together || startPlayer(together, core, quantum);
  in.port = pw_filter_add_port(in.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(uint64_t),
                               pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                 "input_1", nullptr),
                               nullptr, 0);
  const bool connected =
      playerStarted && in.port && pw_filter_connect(in.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
  pw_thread_loop_unlock(in.loop);
  pw_thread_loop_start(in.loop);
  // No session manager: the player is linked by hand, into the input or
  // into the tests' microphone, which the input then takes.
  const auto link = [&](const std::string& from, const std::string& to) {
    const std::string command = "pw-link " + from + " " + to + " 2>/dev/null";
    for (int i = 0; i < 100; ++i) {
      if (std::system(command.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const std::string player = std::string(kPlayer) + ":output_1", input = std::string(kRecorder) + ":input_1";
  const bool linked = connected && (viaMicrophone ? link(player, std::string(kMicrophone) + ":input_FL") &&
                                                        link(std::string(kMicrophone) + ":capture_FL", input)
                                                  : link(player, input));
  if (linked) {
    // A run-in, then the measured stretch.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    in.recording.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    in.recording.store(false, std::memory_order_release);
  }
  pw_thread_loop_lock(in.loop);
  pw_filter_destroy(in.filter);
  if (together.filter) pw_filter_destroy(together.filter);
  pw_thread_loop_unlock(in.loop);
  pw_thread_loop_stop(in.loop);
  if (playerPid > 0) {
    kill(playerPid, SIGTERM);
    waitpid(playerPid, nullptr, 0);
  }
  if (!linked) {
    std::fprintf(stderr, "the player was not linked into the input\n");
    return 1;
  }
  const size_t n = in.count.load(std::memory_order_acquire);
  std::vector<Call> calls(in.calls.begin(), in.calls.begin() + ptrdiff_t(n));
  if (argc > 6) {
    if (FILE* file = std::fopen(argv[6], "w")) {
      for (const Call& c : calls) {
        std::fprintf(file, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %.9f %u", c.clock.nsec, c.clock.next_nsec,
                     c.clock.duration, c.clock.rate_diff, c.frames);
        for (uint32_t k = 0; k < c.frames; ++k) std::fprintf(file, " %.0f", in.samples[c.at + k]);
        std::fprintf(file, "\n");
      }
      std::fclose(file);
    }
  }
  report(quantum, calls, in.samples);
  pw_thread_loop_destroy(in.loop);
  pw_deinit();
  return 0;
}
