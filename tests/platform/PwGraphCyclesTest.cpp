// The graph's cycles as a node sees them, on a stepped clock: how far each
// cycle advances the node's timeline and which of that time the graph ran
// without the node, to be bridged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "PwGraphCycles.h"

namespace {

using hal::pw::GraphCycleClock;

constexpr double kRate = 48000;
constexpr uint64_t kBase = 5'000'000'000'000ull;  // the driver's clock, well after its start

uint64_t nsecAt(double frames) { return kBase + uint64_t(std::llround(frames * 1e9 / kRate)); }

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

// A node upstream finishes cycle N late, after the driver started N+1: the
// node runs for N's audio with N+1's time (N counted lost, silence put for
// it) and again with the same time for N+1's audio. Of the callbacks' frames,
// as many are dropped as the silence took, so the node's frames keep the
// graph's time.
TEST(GraphCycleClock, ASecondCallbackInACycleDropsWhatTheSilenceStoodInFor) {
  constexpr uint32_t kBridged = 8 * 64;
  struct Callback {
    double start;      // frames after the run-in's end
    uint32_t frames;   // brought by the callback (its quantum)
    uint64_t silence;  // put by the node for the time found lost
    uint64_t dropped;  // expected of the callback's frames
  };
  struct Steps {
    std::string what;
    std::vector<Callback> callbacks;
  };
  const std::vector<Steps> cases = {
      {"one cycle finished late upstream", {{0, 64, 0, 0}, {128, 64, 64, 0}, {128, 64, 0, 64}, {192, 64, 0, 0}}},
      {"two cycles finished late: both second callbacks drop a quantum",
       {{0, 64, 0, 0}, {192, 64, 128, 0}, {192, 64, 0, 64}, {192, 64, 0, 64}, {192, 64, 0, 0}}},
      {"less silence put than was lost (no room): only that much dropped",
       {{0, 64, 0, 0}, {128, 64, 20, 0}, {128, 64, 0, 20}}},
      {"a second callback without a loss before keeps its frames", {{0, 64, 0, 0}, {64, 64, 0, 0}, {64, 64, 0, 0}}},
      {"cycles late in a row: what is owed waits for the second callback",
       {{0, 64, 0, 0}, {128, 64, 64, 0}, {192, 64, 0, 0}, {192, 64, 0, 64}, {256, 64, 0, 0}, {256, 64, 0, 0}}},
      {"what is owed lapses with the cycle after the next",
       {{0, 64, 0, 0}, {128, 64, 64, 0}, {192, 64, 0, 0}, {256, 64, 0, 0}, {256, 64, 0, 0}}},
      {"the callback's frames at another rate than the graph's", {{0, 64, 0, 0}, {128, 64, 59, 0}, {128, 59, 0, 59}}},
  };
  for (const Steps& c : cases) {
    SCOPED_TRACE(c.what);
    GraphCycleClock clock;
    double runIn = 0;
    for (; runIn < 8 * 64; runIn += 64) clock.next(nsecAt(runIn), 64, kRate, kBridged);
    for (size_t i = 0; i < c.callbacks.size(); ++i) {
      SCOPED_TRACE(i);
      const Callback& cb = c.callbacks[i];
      clock.next(nsecAt(runIn + cb.start), 64, kRate, kBridged);
      EXPECT_EQ(clock.late(cb.frames), cb.dropped);
      clock.owe(cb.silence);
      EXPECT_EQ(clock.late(cb.frames), 0u) << "asked twice";
    }
  }
  // A restart forgets what was owed.
  GraphCycleClock clock;
  for (int i = 0; i < 8; ++i) clock.next(nsecAt(64.0 * i), 64, kRate, kBridged);
  clock.next(nsecAt(64.0 * 9), 64, kRate, kBridged);
  clock.owe(64);
  clock.restart();
  clock.next(nsecAt(64.0 * 9), 64, kRate, kBridged);
  EXPECT_EQ(clock.late(64), 0u);
}

// What an input puts for its device, quantum by quantum: each callback's
// audio (a letter per callback) and silence (-) for time found lost. A
// second callback in a cycle after a loss brings the newest audio, going on
// from the callback before it (as traced in PipeWire's runs): it is kept,
// and stands in for as much of the silence, which waits for it until the
// next cycle; so the silence covers only what was truly lost and the frames
// put keep the graph's time.
TEST(GraphCycleClock, AnInputKeepsASecondCallbacksAudioInPlaceOfTheSilenceHeldForIt) {
  constexpr uint32_t kBridged = 8 * 64;
  struct Steps {
    std::string what;
    std::vector<double> starts;  // of the callbacks, frames after the run-in's end, each of a quantum of 64
    std::string put;
  };
  const std::vector<Steps> cases = {
      {"steady cycles", {0, 64, 128}, "ABC"},
      {"a cycle run without the node", {0, 128, 192}, "AB-C"},
      {"one cycle finished late upstream", {0, 128, 128, 192}, "ABCD"},
      {"two cycles lost, one of them late", {0, 192, 192, 256}, "ABC-D"},
      {"two cycles finished late", {0, 192, 192, 192, 256}, "ABCDE"},
      // The silence went out with the cycle after the loss: as much of the
      // later second callback goes as it took.
      {"cycles late in a row, the second callback a cycle on", {0, 128, 192, 192, 256}, "AB-CE"},
      {"what is owed lapses with the cycle after the next", {0, 128, 192, 256, 256}, "AB-CDE"},
  };
  for (const Steps& c : cases) {
    SCOPED_TRACE(c.what);
    GraphCycleClock clock;
    double runIn = 0;
    for (; runIn < 8 * 64; runIn += 64) clock.next(nsecAt(runIn), 64, kRate, kBridged);
    std::string frames;  // a character a frame
    for (size_t i = 0; i < c.starts.size(); ++i) {
      const GraphCycleClock::Step step = clock.next(nsecAt(runIn + c.starts[i]), 64, kRate, kBridged);
      const GraphCycleClock::Put put = clock.input(step.lost, 64);
      EXPECT_EQ(put.dropped + put.kept, 64u);
      frames.append(put.silence, '-');
      frames.append(put.kept, char('A' + i));
    }
    std::string put;
    for (size_t i = 0; i < frames.size(); i += 64) put += frames[i];
    EXPECT_EQ(frames.size() % 64, 0u);
    EXPECT_EQ(put, c.put);
  }
  // A restart forgets the silence held.
  GraphCycleClock clock;
  for (int i = 0; i < 8; ++i) clock.next(nsecAt(64.0 * i), 64, kRate, kBridged);
  clock.input(clock.next(nsecAt(64.0 * 9), 64, kRate, kBridged).lost, 64);
  clock.restart();
  clock.next(nsecAt(64.0 * 10), 64, kRate, kBridged);
  EXPECT_EQ(clock.input(0, 64).silence, 0u);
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

}  // namespace
