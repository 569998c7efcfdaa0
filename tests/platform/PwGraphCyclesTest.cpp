// The graph's cycles as a node sees them, on a stepped clock: how far each
// cycle advances the node's timeline and which of that time the graph ran
// without the node, to be bridged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "PwDevice.h"
#include "PwGraphCycles.h"
#include "PwHeldCycles.h"
#include "PwProcesses.h"

namespace {

using hal::pw::GraphCycleClock;

constexpr double kRate = 48000;
constexpr uint64_t kBase = 5'000'000'000'000ull;  // the driver's clock, well after its start

uint64_t nsecAt(double frames) { return kBase + uint64_t(std::llround(frames * 1e9 / kRate)); }

// The graph's cycle of `quantum` frames at `nsec`, lasting `lasts` frames
// (its quantum unless given), as PipeWire hands it to a node.
spa_io_clock clockAt(uint64_t nsec, uint32_t quantum, uint32_t lasts = 0) {
  spa_io_clock clock{};
  clock.nsec = nsec;
  clock.rate = SPA_FRACTION(1, uint32_t(kRate));
  clock.duration = quantum;
  clock.rate_diff = 1.0;
  clock.next_nsec = nsec + uint64_t(std::llround((lasts ? lasts : quantum) * 1e9 / kRate));
  return clock;
}

struct Case {
  std::string what;
  bool steady;  // after a run-in of eight cycles of 64 frames
  // Cycles after the run-in: start (frames after the run-in's end), quantum.
  std::vector<std::pair<double, uint32_t>> cycles;
  int64_t advance;  // of the last cycle
  uint32_t lost;
};

TEST(GraphCycleClock, TellsTheTimeTheGraphRanWithoutTheNodeOnceItRunsSteadily) {
  constexpr uint32_t kBridged = 8 * 64;
  const std::vector<Case> cases = {
      {"steady cycles", true, {{0, 64}, {64, 64}}, 64, 0},
      {"a late wake-up within the cycle", true, {{0, 64}, {64 + 30, 64}}, 64, 0},
      {"two cycles run without the node", true, {{0, 64}, {192, 64}}, 192, 128},
      {"a lost cycle after the quantum grew counts the last cycle's quantum", true,
       {{0, 64}, {64, 128}, {64 + 128 + 128, 128}}, 256, 128},
      {"no loss when the quantum shrinks", true, {{0, 128}, {128, 64}}, 128, 0},
      {"the longest loss bridged", true, {{0, 64}, {64 + kBridged, 64}}, 64 + kBridged, kBridged},
      {"a longer pause is a new start", true, {{0, 64}, {64 + kBridged + 64, 64}}, 64 + kBridged + 64, 0},
      {"while joining the graph nothing is bridged", false, {{0, 64}, {192, 64}}, 192, 0},
      {"a second callback in the cycle after a loss", true, {{0, 64}, {192, 64}, {192, 64}}, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphCycleClock clock;
    double runIn = 0;
    if (c.steady) {
      for (; runIn < 8 * 64; runIn += 64) clock.next(nsecAt(runIn), 64, kRate, kBridged);
    } else {
      clock.next(nsecAt(-64), 64, kRate, kBridged);
    }
    GraphCycleClock::Step step;
    for (const auto& [start, quantum] : c.cycles) step = clock.next(nsecAt(runIn + start), quantum, kRate, kBridged);
    EXPECT_FALSE(step.first);
    EXPECT_EQ(step.advance, c.advance);
    EXPECT_EQ(step.lost, c.lost);
    // Only a callback in the cycle of the one before runs again.
    EXPECT_EQ(step.again, c.cycles.size() > 1 && c.cycles.back().first == c.cycles[c.cycles.size() - 2].first);
  }
}

// The two inputs' own entry points, each on a clock of its own: a PipeWire
// source device's filter (PwDevice::inputCallback) and a tap aggregate's
// capture stream (captureCallback), both with buffers of 64 frames.
class DeviceInput {
 public:
  static constexpr const char* kName = "device input";
  GraphCycleClock::Put call(uint64_t nsec, uint32_t quantum, bool repeated, int64_t* advance) {
    return hal::pw::PwDevice::inputCallback(cycles_, &rate_, 64, clockAt(nsec, quantum), quantum, repeated, advance);
  }
  // An IO restart (startTimeline).
  void restart() { cycles_.restart(); }

 private:
  GraphCycleClock cycles_;
  double rate_ = kRate;
};

class CaptureInput {
 public:
  static constexpr const char* kName = "capture";
  GraphCycleClock::Put call(uint64_t nsec, uint32_t quantum, bool repeated, int64_t*) {
    spa_io_position position{};
    position.clock = clockAt(nsec, quantum);
    return hal::pw::captureCallback(cycles_, &position, kRate, 64, quantum, repeated);
  }
  // An IO restart makes a new capture stream.
  void restart() { cycles_ = GraphCycleClock(); }

 private:
  GraphCycleClock cycles_;
};

// What an input puts for its device, callback by callback: each callback's
// audio (a letter per callback) and silence (-) for time found lost. A node
// upstream that finishes a cycle late makes the graph run the input twice
// in one cycle; the second callback brings the newest audio, going on from
// the one before it (as traced in PipeWire's runs), and never the audio the
// silence would stand in for. So every callback's frames are put, silence
// stands only for time no callback brought, and the device's time is what
// it put. Where a second callback comes after the silence for its cycle
// went out, its frames are put beyond the graph's time, and time found lost
// later is made up by them rather than by silence. A second callback that
// hands the buffer of the callback before again (a repeat, bit for bit)
// brings no new audio and puts nothing.
template <class Input>
void runInputCases() {
  constexpr uint32_t kQuantum = 64;
  constexpr size_t kNoRestart = SIZE_MAX;
  struct Callback {
    double start;          // frames after the run-in's end
    bool repeat = false;   // hands the frames of the callback before again
  };
  struct Steps {
    std::string what;
    std::vector<Callback> callbacks;
    std::string put;
    int64_t time;  // the device's time over the callbacks (-1: a restart in between)
    size_t restartBefore = kNoRestart;
  };
  const std::vector<Steps> cases = {
      {"steady cycles", {{0}, {64}, {128}}, "ABC", 192},
      {"a cycle run without the node", {{0}, {128}, {192}}, "AB-C", 256},
      {"one cycle finished late upstream", {{0}, {128}, {128}, {192}}, "ABCD", 256},
      {"two cycles lost, one of them late", {{0}, {192}, {192}, {256}}, "ABC-D", 320},
      {"two cycles finished late", {{0}, {192}, {192}, {192}, {256}}, "ABCDE", 320},
      {"cycles late in a row, the second callback a cycle on", {{0}, {128}, {192}, {192}, {256}}, "AB-CDE", 384},
      {"a cycle lost later is made up by the frames put beyond the graph's time",
       {{0}, {128}, {192}, {192}, {256}, {384}, {448}}, "AB-CDEFG", 512},
      {"a second callback two cycles on", {{0}, {128}, {192}, {256}, {256}}, "AB-CDE", 384},
      {"a second callback with no cycle lost before", {{0}, {64}, {64}, {128}}, "ABCD", 256},
      {"a second callback that repeats the buffer before puts nothing", {{0}, {128}, {128, true}, {192}}, "AB-D",
       256},
      {"a cycle's frames equal to those before are put", {{0}, {64, true}, {128}}, "ABC", 192},
      {"a pause longer than the bridge starts afresh", {{0}, {640}, {704}}, "ABC", 768},
      {"a restart forgets the silence held", {{0}, {128}, {192}, {256}}, "ABCD", -1, 2},
  };
  for (const Steps& c : cases) {
    SCOPED_TRACE(std::string(Input::kName) + ": " + c.what);
    Input input;
    int64_t advance = 0;
    double runIn = 0;
    for (; runIn < 8 * 64; runIn += 64) input.call(nsecAt(runIn), kQuantum, false, &advance);
    std::string frames;  // a character a frame
    int64_t time = kQuantum;
    for (size_t i = 0; i < c.callbacks.size(); ++i) {
      SCOPED_TRACE(i);
      const Callback& cb = c.callbacks[i];
      if (i == c.restartBefore) input.restart();
      advance = 0;
      const GraphCycleClock::Put put = input.call(nsecAt(runIn + cb.start), kQuantum, cb.repeat, &advance);
      const bool again = i > 0 && cb.start == c.callbacks[i - 1].start;
      EXPECT_EQ(put.kept, cb.repeat && again ? 0u : kQuantum) << "frames dropped";
      frames.append(put.silence, '-');
      frames.append(put.kept, char('A' + i));
      if (i > 0) time += advance;
    }
    std::string put;
    for (size_t i = 0; i < frames.size(); i += kQuantum) put += frames[i];
    EXPECT_EQ(frames.size() % kQuantum, 0u);
    EXPECT_EQ(put, c.put);
    if constexpr (std::is_same_v<Input, DeviceInput>) {
      if (c.time >= 0) {
        EXPECT_EQ(time, c.time) << "the device's time";
      }
    }
  }
}

TEST(GraphCycleClock, EveryInputPutsEveryCallbacksAudioAndSilenceOnlyForTimeNoCallbackBrought) {
  runInputCases<DeviceInput>();
  runInputCases<CaptureInput>();
}

// The first cycle at a smaller quantum lasts as long as the last one (the
// clock announces the quantum a cycle early): a device's input puts what it
// lasts beyond its quantum as silence at once, not a callback later (no
// second callback brings that time), and the next cycle finds nothing lost.
TEST(GraphCycleClock, ADeviceInputPutsTheSilenceOfACycleLongerThanItsQuantumAtOnce) {
  GraphCycleClock cycles;
  double rate = kRate;
  int64_t advance = 0;
  double at = 0;
  for (; at < 8 * 128; at += 128)
    hal::pw::PwDevice::inputCallback(cycles, &rate, 64, clockAt(nsecAt(at), 128), 128, false, &advance);
  const GraphCycleClock::Put longer =
      hal::pw::PwDevice::inputCallback(cycles, &rate, 64, clockAt(nsecAt(at), 64, 128), 64, false, &advance);
  EXPECT_EQ(longer.silence, 64u);
  EXPECT_EQ(longer.kept, 64u);
  const GraphCycleClock::Put next =
      hal::pw::PwDevice::inputCallback(cycles, &rate, 64, clockAt(nsecAt(at + 128), 64), 64, false, &advance);
  EXPECT_EQ(next.silence, 0u);
  EXPECT_EQ(advance, 128);
}

// An output's callbacks take from its device as many frames as the graph's
// time they cover, whichever of its cycles ran late or without the node; a
// second callback in a cycle after a loss gives out as silence the time the
// drop already took (before, it played a quantum more: at 512 frames under
// a real-time load, each hold of the threads moved a monitor about 440
// frames earlier than its figure, made up over seconds). So does a second
// callback in a cycle while the node joins the graph: it covers no time.
TEST(GraphCycleClock, AnOutputTakesAsManyFramesAsTheGraphsTime) {
  constexpr uint32_t kBridged = 8 * 64;
  struct Callback {
    double start;      // frames after the run-in's end
    uint32_t silence;  // expected at the start of its buffer
  };
  struct Steps {
    std::string what;
    std::vector<Callback> callbacks;  // each of a quantum of 64
    bool joining = false;             // the run's first callbacks, without a run-in
  };
  const std::vector<Steps> cases = {
      {"steady cycles", {{0, 0}, {64, 0}, {128, 0}}},
      {"a cycle run without the node", {{0, 0}, {128, 0}, {192, 0}}},
      {"one cycle finished late upstream", {{0, 0}, {128, 0}, {128, 64}, {192, 0}}},
      {"two cycles finished late", {{0, 0}, {192, 0}, {192, 64}, {192, 64}, {256, 0}}},
      {"cycles late in a row, the second callback a cycle on", {{0, 0}, {128, 0}, {192, 0}, {192, 64}, {256, 0}}},
      {"a late wake-up within the cycle", {{0, 0}, {64 + 30, 0}, {128, 0}}},
      {"a second callback in a cycle while joining the graph", {{0, 0}, {64, 0}, {64, 64}, {128, 0}}, true},
  };
  for (const Steps& c : cases) {
    SCOPED_TRACE(c.what);
    GraphCycleClock clock;
    double runIn = 0;
    for (; !c.joining && runIn < 8 * 64; runIn += 64) clock.next(nsecAt(runIn), 64, kRate, kBridged);
    uint64_t taken = 0;
    for (size_t i = 0; i < c.callbacks.size(); ++i) {
      SCOPED_TRACE(i);
      const GraphCycleClock::Step step = clock.next(nsecAt(runIn + c.callbacks[i].start), 64, kRate, kBridged);
      const GraphCycleClock::Take take = clock.output(step.lost, 64);
      EXPECT_EQ(take.silence, c.callbacks[i].silence);
      EXPECT_EQ(take.silence + take.played, 64u);
      taken += take.dropped + take.played;
    }
    // From the first callback's start to the end of the last one's cycle.
    EXPECT_EQ(taken, uint64_t(std::llround(c.callbacks.back().start)) + 64);
  }
}

TEST(GraphCycleClock, ARestartTakesTheNextCycleAsTheFirstOfANewRun) {
  GraphCycleClock clock;
  EXPECT_TRUE(clock.next(nsecAt(0), 64, kRate, 512).first);
  for (int i = 1; i < 12; ++i) EXPECT_FALSE(clock.next(nsecAt(64.0 * i), 64, kRate, 512).first);
  clock.restart();
  const GraphCycleClock::Step first = clock.next(nsecAt(64.0 * 14), 64, kRate, 512);
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.lost, 0u);
  // Joining again: a loss right after the restart is not bridged.
  EXPECT_EQ(clock.next(nsecAt(64.0 * 17), 64, kRate, 512).lost, 0u);
}

// A node's cycles noted as its process callback sees them, with the CPU
// time its data thread had used: a cycle it missed goes into the held log
// only where the thread did not spend the time at work.
TEST(HeldCycleWatch, LogsTheCyclesANodeMissedWhileItsThreadWasNotAtWork) {
  constexpr uint64_t kQuantumNs = 64 * 1'000'000'000ull / 48000;  // 1.33 ms
  struct Callback {
    double cycle;      // the cycle's start, in quanta from the first
    double cpuQuanta;  // the thread's CPU time used since the callback before, in quanta
  };
  struct Case {
    const char* what;
    std::vector<Callback> callbacks;
    std::vector<std::pair<double, double>> held;  // (from, to) in quanta
  };
  const Case cases[] = {
      {"every cycle taken", {{0, 0}, {1, 0.02}, {2, 0.02}, {3, 0.02}}, {}},
      {"wake-up jitter under half a quantum", {{0, 0}, {1, 0.02}, {2.4, 0.02}, {3, 0.02}}, {}},
      {"two cycles missed, the thread idle", {{0, 0}, {1, 0.02}, {4, 0.02}, {5, 0.02}}, {{2, 4}}},
      // Its own work made it late: not the machine's doing.
      {"two cycles missed, the thread at work", {{0, 0}, {1, 0.02}, {4, 2.5}, {5, 0.02}}, {}},
      {"a cycle missed after a quarter quantum of work", {{0, 0}, {1, 0.02}, {3, 0.25}, {4, 0.02}}, {}},
      // A second callback in the cycle neither counts nor moves the cycle.
      {"a second callback in a cycle", {{0, 0}, {1, 0.02}, {1, 0.01}, {3, 0.02}}, {{2, 3}}},
      // More than a second without cycles is a new start.
      {"a pause of two seconds", {{0, 0}, {1, 0.02}, {1501, 0.02}, {1502, 0.02}}, {}},
  };
  uint64_t base = 7'000'000'000'000ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base += 10'000'000'000ull;  // each case on graph time of its own
    hal::pw::HeldCycleWatch watch;
    uint64_t cpu = 1'000'000;
    for (const Callback& b : c.callbacks) {
      cpu += uint64_t(b.cpuQuanta * double(kQuantumNs));
      watch.cycle(base + uint64_t(b.cycle * double(kQuantumNs)), kQuantumNs, cpu);
    }
    std::vector<std::pair<double, double>> held;
    for (const hal::HeldCycles& h : hal::heldCyclesSince(base))
      held.emplace_back(std::round(double(h.fromNs - base) / double(kQuantumNs) * 100) / 100,
                        std::round(double(h.toNs - base) / double(kQuantumNs) * 100) / 100);
    EXPECT_EQ(held, c.held);
  }
}

}  // namespace

