// The ring between a device's IO thread and a PipeWire node, run against two
// simulated clocks: the device side moves one device buffer per tick of the
// host clock, the PipeWire side one quantum per tick of the graph clock,
// resampled by the ratio the ring asks for. Every frame carries its index,
// so a lost, repeated or reordered frame shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "PwBridgeRing.h"

namespace {

using hal::DeviceToGraph;
using hal::GraphToDevice;

constexpr double kRate = 48000;
constexpr uint32_t kChannels = 2;

struct Clocks {
  double hostPpm, graphPpm;
  uint32_t deviceBuffer, quantum;
  double lateMs = 0;     // how late either thread may wake (now and then four times as late)
  int graphSkips = 0;    // cycles the graph skips (an overload elsewhere), spread over the run
  double graphLateMs = -1;  // how late the graph's thread may wake, when not as late as the device's
};

std::ostream& operator<<(std::ostream& os, const Clocks& c) {
  return os << "host " << c.hostPpm << " ppm, graph " << c.graphPpm << " ppm, device buffer " << c.deviceBuffer
            << ", quantum " << c.quantum << ", wake-ups up to " << c.lateMs << " ms late, " << c.graphSkips
            << " graph cycles skipped";
}

uint64_t Nanoseconds(double seconds) { return 1000000000ull + static_cast<uint64_t>(seconds * 1e9); }

// Calls host(t) and graph(t) for the ticks t of the two clocks over
// `seconds`, in the order the two threads get to run them: each wakes up
// to `lateMs` late (a thread that is late runs its missed ticks back to
// back), but is told the time its tick was due.
template <class Host, class Graph>
void Simulate(const Clocks& c, double seconds, Host&& host, Graph&& graph) {
  const double hostPeriod = c.deviceBuffer / (kRate * (1 + c.hostPpm * 1e-6));
  const double graphPeriod = c.quantum / (kRate * (1 + c.graphPpm * 1e-6));
  std::mt19937 random(7);
  auto lateness = [&](double ms) {
    std::uniform_real_distribution<double> late(0, ms * 1e-3);
    const double l = late(random);
    return random() % 50 == 0 ? 4 * l : l;
  };
  const double graphLateMs = c.graphLateMs < 0 ? c.lateMs : c.graphLateMs;
  // The graph's cycles start at an arbitrary phase against the device's.
  double dueHost = 0, dueGraph = graphPeriod * 0.37;
  double runHost = dueHost + lateness(c.lateMs), runGraph = dueGraph + lateness(graphLateMs);
  const double skipEvery = c.graphSkips ? seconds / (c.graphSkips + 1) : 0;
  double nextSkip = skipEvery;
  while (dueHost < seconds || dueGraph < seconds) {
    if (runHost <= runGraph) {
      host(dueHost);
      dueHost += hostPeriod;
      runHost = std::max(runHost, dueHost + lateness(c.lateMs));
    } else {
      if (skipEvery && dueGraph >= nextSkip) nextSkip += skipEvery;
      else graph(dueGraph);
      dueGraph += graphPeriod;
      runGraph = std::max(runGraph, dueGraph + lateness(graphLateMs));
    }
  }
}

// Frames as counted on one side (from 1: a frame of zeros is silence put in
// for a skipped cycle): checks that the values arrive in order.
struct Sequence {
  uint64_t next = 1;
  uint64_t breaks = 0, silent = 0;
  bool started = false;
  void fill(float* frame) {
    // Exact in float for the frames of a simulated minute.
    for (uint32_t c = 0; c < kChannels; ++c) frame[c] = static_cast<float>(next) + 0.25f * float(c);
    ++next;
  }
  void check(const float* frame) {
    if (frame[0] == 0 && frame[1] == 0) {
      ++silent;
      return;
    }
    if (!started) next = static_cast<uint64_t>(frame[0]);  // the reader may join late
    started = true;
    const float expected = static_cast<float>(next);
    if (frame[0] != expected || frame[1] != expected + 0.25f) {
      ++breaks;
      next = static_cast<uint64_t>(frame[0]);
    }
    ++next;
  }
  // The same for frames resampled on the way (the device to PipeWire side
  // interpolates between frames): each frame about one on from the last,
  // within the rounding of floats of a simulated minute; `jumps` holds the
  // frames left out (or repeated, negative) at each break.
  double last = 0;
  std::vector<double> jumps;
  void follow(const float* frame) {
    if (frame[0] == 0 && frame[1] == 0) {
      ++silent;
      return;
    }
    if (started && std::fabs(double(frame[0]) - last - 1.0) > 0.5) {
      ++breaks;
      jumps.push_back(double(frame[0]) - last - 1.0);
    }
    if (std::fabs(frame[1] - frame[0] - 0.25f) > 0.3f) ++breaks;
    started = true;
    last = frame[0];
  }
};

// What one side heard over a simulated minute, and how the ring fared.
struct Flow {
  Sequence heard;
  bool started = false;
  uint64_t underruns = 0, overflows = 0;
  uint64_t silentAfterStart = 0;  // device buffers of silence once started
  uint32_t maxFill = 0, minFillBeforeRead = UINT32_MAX;  // after 20 s
  double swing = 0;  // the ratio's largest distance from the clocks' after 20 s
};

// Device → PipeWire over a simulated minute.
Flow FlowDeviceToGraph(const Clocks& c) {
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 32768);
  Flow flow;
  Sequence sent;
  double ratio = 1.0;
  std::vector<float> block(size_t(8192) * kChannels);
  const double expected = (1 + c.graphPpm * 1e-6) / (1 + c.hostPpm * 1e-6);
  Simulate(
      c, 60.0,
      [&](double t) {
        EXPECT_TRUE(bridge.deviceWrite(c.deviceBuffer, kRate, Nanoseconds(t), [&](float* dest, uint32_t, uint32_t count) {
          for (uint32_t i = 0; i < count; ++i) sent.fill(dest + size_t(i) * kChannels);
        }));
      },
      [&](double t) {
        // The bridge resamples by itself: the stream asks for a quantum.
        const uint32_t frames = c.quantum;
        const uint32_t fill = bridge.ring.available();
        ratio = bridge.graphRead(block.data(), frames, c.quantum, kRate, Nanoseconds(t));
        if (!bridge.primed()) return;
        flow.started = true;
        for (uint32_t i = 0; i < frames; ++i) flow.heard.follow(block.data() + size_t(i) * kChannels);
        if (t > 20) {
          flow.maxFill = std::max(flow.maxFill, fill);
          flow.minFillBeforeRead = std::min(flow.minFillBeforeRead, fill);
          flow.swing = std::max(flow.swing, std::fabs(ratio - expected));
        }
      });
  flow.underruns = bridge.underruns();
  flow.overflows = bridge.overflows();
  return flow;
}

// PipeWire → device over a simulated minute.
Flow FlowGraphToDevice(const Clocks& c) {
  GraphToDevice bridge;
  bridge.ring.allocate(kChannels, 32768);
  Flow flow;
  Sequence sent;
  double ratio = 1.0, owed = 0;
  std::vector<float> block(size_t(8192) * kChannels);
  const double expected = (1 + c.hostPpm * 1e-6) / (1 + c.graphPpm * 1e-6);
  Simulate(
      c, 60.0,
      [&](double t) {
        const uint32_t fill = bridge.ring.available();
        const bool took = bridge.deviceRead(c.deviceBuffer, kRate, Nanoseconds(t), [&](const float* src, uint32_t, uint32_t count) {
          for (uint32_t i = 0; i < count; ++i) flow.heard.check(src + size_t(i) * kChannels);
        });
        if (!took) {
          if (flow.started) ++flow.silentAfterStart;
          return;
        }
        flow.started = true;
        if (t > 20) {
          flow.maxFill = std::max(flow.maxFill, fill);
          flow.minFillBeforeRead = std::min(flow.minFillBeforeRead, fill);
        }
      },
      [&](double t) {
        owed += c.quantum * ratio;
        const uint32_t frames = static_cast<uint32_t>(owed);
        owed -= frames;
        for (uint32_t i = 0; i < frames; ++i) sent.fill(block.data() + size_t(i) * kChannels);
        ratio = bridge.graphWrite(block.data(), frames, c.quantum, kRate, Nanoseconds(t));
        if (t > 20) flow.swing = std::max(flow.swing, std::fabs(ratio - expected));
      });
  flow.underruns = bridge.underruns();
  flow.overflows = bridge.overflows();
  return flow;
}

// Nothing lost: every frame heard once and in order, no silence put in.
void ExpectWhole(const Flow& flow) {
  EXPECT_TRUE(flow.started);
  EXPECT_EQ(flow.underruns, 0u);
  EXPECT_EQ(flow.overflows, 0u);
  EXPECT_EQ(flow.silentAfterStart, 0u);
  EXPECT_EQ(flow.heard.breaks, 0u);
  EXPECT_EQ(flow.heard.silent, 0u);
}

// Device → PipeWire: after the start the graph side never runs dry, hears
// every frame once and in order, the latency stays within the target's
// bounds, and the ratio settles on the two clocks' true ratio and stays
// there (no pitch wobble when the two sides' cycles slide past each other).
// A cycle the graph runs without the node takes its frames with it (no
// listener heard them): the frames after it keep their time, and the
// latency stays where it was instead of growing by a quantum each time.
void ExpectDeviceToGraphSteady(const Clocks& c) {
  Flow flow = FlowDeviceToGraph(c);
  EXPECT_EQ(flow.heard.jumps.size(), size_t(c.graphSkips));
  for (double jump : flow.heard.jumps) EXPECT_NEAR(jump, c.quantum, 1.0) << "frames left out at a skipped cycle";
  flow.heard.breaks -= flow.heard.jumps.size();
  ExpectWhole(flow);
  const uint32_t target = hal::bridgeTarget(c.quantum, c.deviceBuffer);
  EXPECT_GE(flow.minFillBeforeRead, c.quantum);
  // The fill a read finds also holds what the device wrote while the graph's
  // thread woke late (at most four times the usual lateness).
  const double graphLateMs = c.graphLateMs < 0 ? c.lateMs : c.graphLateMs;
  EXPECT_LE(flow.maxFill, target + c.deviceBuffer + c.quantum + 4 * graphLateMs * 1e-3 * kRate);
  // Settled: the pitch no longer wanders.
  EXPECT_LT(flow.swing, 30e-6);
}

class BridgeRingClocks : public ::testing::TestWithParam<Clocks> {};

TEST_P(BridgeRingClocks, DeviceToGraphFollowsTheGraphClock) { ExpectDeviceToGraphSteady(GetParam()); }

// PipeWire → device: the same from the sink's side.
TEST_P(BridgeRingClocks, GraphToDeviceFollowsTheDeviceClock) {
  const Clocks c = GetParam();
  const Flow flow = FlowGraphToDevice(c);
  ExpectWhole(flow);
  const uint32_t target = hal::bridgeTarget(c.quantum, c.deviceBuffer);
  EXPECT_GE(flow.minFillBeforeRead, c.deviceBuffer);
  // The start may overshoot the target by one quantum, a skipped cycle's
  // silence by another.
  EXPECT_LE(flow.maxFill, target + c.deviceBuffer + (c.graphSkips ? 3 : 2) * c.quantum);
  EXPECT_LT(flow.swing, 30e-6);
}

INSTANTIATE_TEST_SUITE_P(Clocks, BridgeRingClocks,
                         ::testing::Values(Clocks{0, 0, 512, 512}, Clocks{300, -300, 512, 1024},
                                           Clocks{-500, 200, 128, 256}, Clocks{100, 0, 1024, 128},
                                           Clocks{-80, 40, 480, 1024}, Clocks{0, 0, 512, 512, 3},
                                           Clocks{250, -100, 256, 1024, 2}, Clocks{-150, 50, 1024, 256, 1},
                                           Clocks{100, -100, 512, 256, 1, 2}));

// A side whose cycles come late (its thread woke late, then runs them back
// to back) finds what the other side wrote meanwhile waiting: that is no
// backlog, and none of it may be dropped (the fill, and with it the ratio,
// swings with the lateness: those bounds are the tests above').
TEST(BridgeRing, LateCyclesOfEitherSideLoseNothing) {
  {
    SCOPED_TRACE("the graph's cycles late");
    ExpectWhole(FlowDeviceToGraph(Clocks{50, -50, 512, 64, 0, 0, 6}));
  }
  {
    SCOPED_TRACE("the device's cycles late");
    ExpectWhole(FlowGraphToDevice(Clocks{50, -50, 512, 64, 6, 0, 0}));
  }
}

// At a quantum of 64 the graph runs a cycle without the virtual source's
// node now and then (its thread woke too late): a dozen such cycles a
// minute leave the delay at the virtual device where it was, within a
// quantum, instead of up to four quanta above it.
TEST(BridgeRing, CyclesTheGraphRanWithoutTheSourceAddNoDelay) {
  ExpectDeviceToGraphSteady(Clocks{50, -50, 512, 64, 0.5, 12});

  // The first cycle at a smaller quantum comes the last, longer cycle's
  // length after it: no cycle was missed, and nothing is dropped.
  DeviceToGraph bridge;
  bridge.ring.allocate(1, 32768);
  std::vector<float> out(256);
  const double frameNs = 1e9 / kRate;
  uint64_t written = 0;
  auto writeUpTo = [&](uint64_t frames) {
    for (; written + 512 <= frames; written += 512)
      ASSERT_TRUE(bridge.deviceWrite(512, kRate, Nanoseconds(0) + uint64_t(written * frameNs),
                                     [](float* dest, uint32_t, uint32_t count) { std::fill_n(dest, count, 1.0f); }));
  };
  uint64_t at = 0;
  for (; at < 48000; at += 256) {
    writeUpTo(at + 1024);
    bridge.graphRead(out.data(), 256, 256, kRate, Nanoseconds(0) + uint64_t(at * frameNs));
  }
  ASSERT_TRUE(bridge.primed());
  // `at` is one 256-frame cycle after the last read.
  for (int i = 0; i < 8; ++i, at += 64) {
    writeUpTo(at + 1024);
    bridge.graphRead(out.data(), 64, 64, kRate, Nanoseconds(0) + uint64_t(at * frameNs));
  }
  EXPECT_EQ(bridge.skipped(), 0u);
  EXPECT_EQ(bridge.underruns(), 0u);
}

// A node upstream finishes a graph cycle late, after the driver has started
// the next one: the source's stream runs for both in that one, twice with
// the same cycle time. The first call counts the cycle it missed, the
// second is the next cycle: the bridge stays primed and gives out sound in
// both (before, the second call's time, no later than the last, started
// the bridge afresh: the ring emptied and primed anew, a gap of its whole
// target).
TEST(BridgeRing, ASecondCallInOneGraphCycleIsNoFreshStart) {
  DeviceToGraph bridge;
  bridge.ring.allocate(1, 32768);
  std::vector<float> out(64);
  const double frameNs = 1e9 / kRate;
  auto time = [&](uint64_t frame) { return Nanoseconds(0) + uint64_t(double(frame) * frameNs); };
  // The device's cycle at `at`, then the graph's due at `due`.
  auto cycle = [&](uint64_t at, uint64_t due) {
    ASSERT_TRUE(bridge.deviceWrite(64, kRate, time(at),
                                   [](float* dest, uint32_t, uint32_t count) { std::fill_n(dest, count, 1.0f); }));
    bridge.graphRead(out.data(), 64, 64, kRate, time(due));
  };
  uint64_t at = 0;
  for (; at < 48000; at += 64) cycle(at, at);
  ASSERT_TRUE(bridge.primed());
  // The graph's cycle due at `at` runs late, in the one due 64 frames on.
  const uint64_t both = at + 64;
  for (int call = 0; call < 2; ++call, at += 64) {
    cycle(at, both);
    EXPECT_TRUE(bridge.primed()) << "call " << call;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v != 0.0f; })) << "call " << call;
  }
  for (; at < 96000; at += 64) cycle(at, at);
  EXPECT_EQ(bridge.underruns(), 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
}

// At a graph quantum of 32 the source's stream now and then finds a cycle
// missed and then runs a second time with the same cycle time: the missed
// cycle ran after all, late, within the next one, and the second call
// stands in for that one's time. The frames of the missed cycle are held
// for it rather than dropped: the two calls give out the stream whole, the
// fill keeps its time and the pitch stays. Before, the first call dropped
// them and the second read on a cycle beyond its time: a jump each time,
// the fill a quantum lower for good, and from the second such cycle on its
// setpoint met the lower end of its band, the ratio swinging by up to
// 240 ppm for seconds (the pitch at the virtual device with it, on every
// channel).
TEST(BridgeRing, ASecondCallAfterAMissedCycleKeepsTheFillAndThePitch) {
  constexpr uint32_t kQuantum = 32, kBuffer = 512;
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 32768);
  Sequence sent, heard;
  std::vector<float> out(size_t(kQuantum) * kChannels);
  const double frameNs = 1e9 / kRate;
  auto time = [&](uint64_t frame) { return Nanoseconds(0) + uint64_t(double(frame) * frameNs); };
  uint64_t written = 0;
  double swing = 0;
  uint32_t lowest = UINT32_MAX, highest = 0;
  // The graph's cycle `cycle` runs at the time of `due` (a later cycle's
  // when it ran late); the device writes what is due by then first.
  auto graph = [&](uint64_t cycle, uint64_t due) {
    for (; written <= due * kQuantum; written += kBuffer)
      ASSERT_TRUE(bridge.deviceWrite(kBuffer, kRate, time(written), [&](float* dest, uint32_t, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) sent.fill(dest + size_t(i) * kChannels);
      }));
    const double ratio = bridge.graphRead(out.data(), kQuantum, kQuantum, kRate, time(due * kQuantum));
    for (uint32_t i = 0; i < kQuantum; ++i) heard.follow(out.data() + size_t(i) * kChannels);
    if (cycle * kQuantum > 10 * kRate) {
      swing = std::max(swing, std::fabs(ratio - 1.0));
      lowest = std::min(lowest, bridge.latency());
      highest = std::max(highest, bridge.latency());
    }
  };
  const uint64_t end = uint64_t(40 * kRate) / kQuantum;
  int late = 0;
  for (uint64_t cycle = 0; cycle < end; ++cycle) {
    // Every five seconds from the tenth, the cycle due now runs in the
    // next one, together with it.
    if (cycle * kQuantum >= uint64_t((10 + 5 * late) * kRate)) {
      ++late;
      graph(cycle, cycle + 1);
      ++cycle;
      graph(cycle, cycle);
      continue;
    }
    graph(cycle, cycle);
  }
  ASSERT_EQ(late, 6);
  EXPECT_EQ(bridge.underruns(), 0u);
  EXPECT_EQ(bridge.overflows(), 0u);
  EXPECT_EQ(heard.breaks, 0u);
  EXPECT_LT(swing, 10e-6) << "the ratio swung by " << swing * 1e6 << " ppm";
  // The delay stays where it was.
  EXPECT_LE(highest - lowest, 2u);
}

// At a graph quantum of 64, with the machine's real-time threads held up,
// the source's stream runs several cycles late in a row: cycle k in the
// time of k + 1, k + 1 in that of k + 2, and so on, the last one twice with
// the same cycle time. The first call finds a cycle missed, the calls
// between find none, the last one comes a call (or more) after the frames
// held for the missed cycle were dropped. The delay at the source (the
// cycle's time against the time of the frames it gives out) stays where it
// was within a few frames. Before, the last call read a quantum beyond its
// time: the delay stepped down by a quantum at each such chain, made up
// at 72 frames a second (at the source about 300 frames early under 20 ms
// holds every 1.3 s).
TEST(BridgeRing, ACycleLateInAChainKeepsTheDelay) {
  constexpr uint32_t kQuantum = 64, kBuffer = 64;
  for (const uint64_t chain : {1u, 2u, 3u}) {
    SCOPED_TRACE("a chain of " + std::to_string(chain) + " late cycles");
    DeviceToGraph bridge;
    bridge.ring.allocate(kChannels, 32768);
    Sequence sent;
    std::vector<float> out(size_t(kQuantum) * kChannels);
    const double frameNs = 1e9 / kRate;
    auto time = [&](uint64_t frame) { return Nanoseconds(0) + uint64_t(double(frame) * frameNs); };
    uint64_t written = 0;
    double lowest = 1e9, highest = -1e9;
    // `onTime`: the cycle ran in its own time, no call of a late chain.
    auto graph = [&](uint64_t cycle, uint64_t due, bool onTime) {
      for (; written <= due * kQuantum; written += kBuffer)
        ASSERT_TRUE(bridge.deviceWrite(kBuffer, kRate, time(written), [&](float* dest, uint32_t, uint32_t count) {
          for (uint32_t i = 0; i < count; ++i) sent.fill(dest + size_t(i) * kChannels);
        }));
      bridge.graphRead(out.data(), kQuantum, kQuantum, kRate, time(due * kQuantum));
      if (cycle * kQuantum < 5 * kRate || !onTime) return;
      // Frame n (counted from 1) was written at the time of frame n - 1.
      for (uint32_t i = 0; i < kQuantum; ++i)
        if (const float v = out[size_t(i) * kChannels]; v != 0.0f) {
          const double delay = double(due * kQuantum + i) - (double(v) - 1.0);
          lowest = std::min(lowest, delay);
          highest = std::max(highest, delay);
        }
    };
    const uint64_t end = uint64_t(30 * kRate) / kQuantum;
    int chains = 0;
    for (uint64_t cycle = 0; cycle < end; ++cycle) {
      // Every two seconds from the sixth on.
      if (cycle * kQuantum >= uint64_t((6 + 2 * chains) * kRate)) {
        ++chains;
        for (uint64_t k = 0; k < chain; ++k, ++cycle) graph(cycle, cycle + 1, false);
        graph(cycle, cycle, false);  // the second call in that cycle time
        continue;
      }
      graph(cycle, cycle, true);
    }
    ASSERT_GE(chains, 10);
    EXPECT_EQ(bridge.underruns(), 0u);
    EXPECT_LE(highest - lowest, 4.0) << "the delay went from " << lowest << " to " << highest << " frames";
  }
}

// The virtual device at 512 frames reads its input from a loopback partner
// that an engine at 64 frames writes, as the driver's pair does: a cycle
// due at n writes the frames of [n + 64, n + 128), and a read of a block
// the writer has not wholly written yet gets a whole block of silence. The
// writer's thread now and then runs two or three of its cycles late, after
// the reader's cycle they were due before, by more than the room the
// bridge keeps (eight and nine cycles, 512 and 576 frames, past a room of
// 384 at a quantum of 1024). Without more room the reader gets a hole of 512
// frames each time; with the cushion the bridge grows after the first hole
// (the device's input read that much earlier), only once, and the frames
// still come in order, none twice. Ten seconds later a silence gives what
// the hole taught back.
TEST(BridgeRing, AWriterBehindTheDevicesInputCostsOneHoleNotOneEachTime) {
  constexpr uint32_t kWriter = 64, kReader = 512;
  constexpr int64_t kSeconds = 40, kEnd = kSeconds * int64_t(kRate);
  DeviceToGraph bridge;
  bridge.ring.allocate(1, 32768);
  bridge.keepInputRoom();
  std::vector<float> partner(size_t(kEnd) + 1024, 0.0f);  // by sample time
  std::vector<float> graphCycle(1024);  // the graph runs at a quantum of 1024
  int64_t head = 0;
  bool writing = true;  // false: the writer writes silence
  uint64_t holes = 0, repeated = 0, stalls = 0;
  float last = 0;
  std::vector<int64_t> pending;  // writer cycles due and not yet run
  for (int64_t t = 0; t < kEnd; t += kWriter) {
    if (t % kReader == 0 && t >= 2 * int64_t(kReader)) {
      // The reader's cycle due at t, on time, reading its input
      // `inputOffset()` frames earlier than the block before its cycle.
      const int64_t from = t - kReader - bridge.inputOffset();
      const bool whole = head >= from + kReader;
      std::vector<float> block(kReader, 0.0f);
      if (whole) std::copy_n(partner.begin() + from, kReader, block.begin());
      if (!whole && t > 4 * int64_t(kReader)) ++holes;
      const uint64_t before = bridge.ring.written();
      ASSERT_TRUE(bridge.deviceWrite(kReader, kRate, Nanoseconds(double(t) / kRate),
                                     [&](float* dest, uint32_t first, uint32_t count) {
                                       std::copy_n(block.begin() + first, count, dest);
                                     }));
      // What the bridge passes on.
      const uint32_t added = uint32_t(bridge.ring.written() - before), available = bridge.ring.available();
      for (uint32_t i = available - added; i < available; ++i) {
        const float v = *bridge.ring.peek(i);
        if (v != 0.0f && v <= last) ++repeated;
        if (v != 0.0f) last = v;
      }
    }
    if (t % 1024 == 37 * kWriter % 1024)
      bridge.graphRead(graphCycle.data(), 1024, 1024, kRate, Nanoseconds(double(t) / kRate));
    pending.push_back(t);
    // Every two seconds the writer's cycles due in the last eight or nine
    // cycles before a reader's cycle run only after it.
    constexpr int64_t kEvery = 188 * int64_t(kReader);
    const int64_t stall = (t / kEvery + 1) * kEvery;
    const int64_t late = (stall / kEvery) % 2 ? 8 : 9;
    if (t >= stall - late * kWriter && t < kEnd - 12 * int64_t(kRate)) {
      if (t == stall - late * kWriter) ++stalls;
      continue;
    }
    for (int64_t due : pending) {
      // The writer falls silent for six blocks near the end.
      writing = due < kEnd - 2 * int64_t(kRate) || due >= kEnd - 2 * int64_t(kRate) + 6 * kReader;
      for (int64_t i = due + kWriter; i < due + 2 * kWriter; ++i) partner[size_t(i)] = writing ? float(i + 1) : 0.0f;
      head = due + 2 * kWriter;
    }
    pending.clear();
  }
  EXPECT_GT(stalls, 10u);
  EXPECT_EQ(holes, 1u) << "of " << stalls << " late writes";
  EXPECT_EQ(repeated, 0u);
  EXPECT_EQ(bridge.inputCushion(), 0u) << "the silence at the end did not give the room back";
}

// The virtual device's input behind a loopback partner, through to the
// source's stream: an engine at a small buffer writes the partner (its
// cycle due at n the frames of [n + W, n + 2W)), the device at 512 frames
// reads its block as the server does (inputOffset() earlier than the block
// before its cycle; a block the writer has not wholly written is a whole
// block of silence), and the graph reads the source at a quantum far above
// both. Every two seconds the writer's thread runs its cycles of the last
// few before a reader's cycle only after it, as an IO thread woken a few
// milliseconds late does. None of that may be heard: no hole, no break at
// the source. And the delay from a frame's time to where the source gives
// it out is what the bridge reports (up to the quantum above its target
// the reader may start on), and that no more than it reported for the same
// buffer and quantum without the room (the device's buffer plus its fill's
// target of a quantum, half a buffer and the margin).
// Before, the writer late by two of its cycles cost a 512-frame hole; the
// first one taught the cushion, and lateness beyond the cushion's step cost
// one more each time it came.
struct LateWriter {
  uint32_t writer, quantum;
  std::vector<uint32_t> late;  // writer cycles run after the reader's, one stall after another
};

std::ostream& operator<<(std::ostream& os, const LateWriter& c) {
  os << "writer " << c.writer << ", quantum " << c.quantum << ", late by";
  for (uint32_t l : c.late) os << " " << l;
  return os << " of its cycles";
}

class BridgeRingLateWriter : public ::testing::TestWithParam<LateWriter> {};

TEST_P(BridgeRingLateWriter, CostsTheSourceNothingAndNoDelay) {
  const LateWriter c = GetParam();
  constexpr int64_t kReader = 512, kSecond = int64_t(kRate), kEnd = 30 * kSecond, kEvery = 2 * kSecond;
  const int64_t writer = c.writer, quantum = c.quantum, phase = 37 * writer;
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 32768);
  bridge.keepInputRoom();
  std::vector<float> partner(size_t(kEnd + 4 * kReader), 0.0f);  // by sample time: the time + 1
  std::vector<float> block(size_t(kReader) * kChannels), out(size_t(quantum) * kChannels);
  std::vector<int64_t> pending;  // writer cycles due and not yet run
  int64_t head = -1;
  uint64_t holes = 0, stalls = 0;
  Sequence heard;
  double lowest = 1e9, highest = -1e9;
  uint32_t figure = 0;
  for (int64_t t = 0; t < kEnd; ++t) {
    if (t % kReader == 0 && t >= 2 * kReader) {
      // The reader's cycle due at t, on time.
      const int64_t from = t - kReader - int64_t(bridge.inputOffset());
      const bool whole = head >= from + kReader;
      if (!whole && t > 2 * kSecond) ++holes;
      for (int64_t i = 0; i < kReader; ++i) {
        const float v = whole && from + i >= 0 ? partner[size_t(from + i)] : 0.0f;
        for (uint32_t ch = 0; ch < kChannels; ++ch) block[size_t(i) * kChannels + ch] = v != 0.0f ? v + 0.25f * float(ch) : 0.0f;
      }
      ASSERT_TRUE(bridge.deviceWrite(kReader, kRate, Nanoseconds(double(t) / kRate),
                                     [&](float* dest, uint32_t first, uint32_t count) {
                                       std::copy_n(block.begin() + first * kChannels, count * kChannels, dest);
                                     }));
    }
    if (t % writer == 0) {
      pending.push_back(t);
      // Every two seconds, from the fourth, the writer's cycles due in the
      // last few before a reader's cycle run only after it.
      const int64_t stall = (t / kEvery + 1) * kEvery;
      const int64_t late = c.late[size_t(stall / kEvery) % c.late.size()];
      const bool held = stall >= 4 * kSecond && t >= stall - late * writer;
      if (held && t == stall - late * writer) ++stalls;
      if (!held) {
        for (int64_t due : pending) {
          for (int64_t i = due + writer; i < due + 2 * writer; ++i) partner[size_t(i)] = float(i + 1);
          head = due + 2 * writer;
        }
        pending.clear();
      }
    }
    if (t >= phase && (t - phase) % quantum == 0) {
      bridge.graphRead(out.data(), uint32_t(quantum), uint32_t(quantum), kRate, Nanoseconds(double(t) / kRate));
      if (!bridge.primed()) continue;
      for (int64_t i = 0; i < quantum; ++i) {
        const float* frame = out.data() + i * kChannels;
        if (t > 2 * kSecond) heard.follow(frame);
        if (t > 4 * kSecond && frame[0] != 0.0f) {
          // Frame s holds s + 1.
          const double delay = double(t + i) - (double(frame[0]) - 1.0);
          lowest = std::min(lowest, delay);
          highest = std::max(highest, delay);
        }
      }
      if (t > 4 * kSecond) figure = bridge.latency();
    }
  }
  EXPECT_GE(stalls, 12u);
  EXPECT_EQ(holes, 0u) << "of " << stalls << " late runs of the writer";
  EXPECT_EQ(heard.breaks, 0u);
  EXPECT_EQ(heard.silent, 0u);
  EXPECT_EQ(bridge.underruns(), 0u);
  EXPECT_EQ(bridge.inputCushion(), 0u);
  // The fill the reader starts on (the target or up to a quantum above
  // it) is kept, as it was without the room.
  const uint32_t before = kReader + hal::bridgeTarget(c.quantum, kReader);
  EXPECT_LE(figure, before);
  EXPECT_GE(lowest, double(figure) - 2) << "the figure is " << figure;
  EXPECT_LT(highest, double(figure + c.quantum)) << "the figure is " << figure;
  std::printf("%s: delay %.1f to %.1f frames, figure %u (before %u)\n", ::testing::PrintToString(c).c_str(), lowest,
              highest, figure, before);
}

INSTANTIATE_TEST_SUITE_P(Writers, BridgeRingLateWriter,
                         ::testing::Values(LateWriter{64, 1024, {2, 4, 6}}, LateWriter{64, 2048, {2, 4, 6}},
                                           LateWriter{32, 1024, {4, 8, 12}}, LateWriter{32, 2048, {4, 8, 12}}));

// The virtual device's IO thread at 64 frames now and then runs late by
// more than the source's fill has room for (640 frames, every two seconds
// for twenty seconds), then runs the cycles it missed back to back. The
// first time costs a gap; what the stall cost stays on the bridge's fill
// as a margin, so the same lateness is not heard again, and the delay the
// bridge reports grows by what the frames' delay grew by. The margin stays
// while sound passes (also past ten steady seconds) and is given back in
// the silence that follows, taking only silent frames out.
TEST(BridgeRing, ALateDeviceCostsOneGapNotOneEachTime) {
  constexpr uint32_t kBuffer = 64, kQuantum = 64, kLate = 640;
  constexpr int64_t kSecond = int64_t(kRate), kStallEvery = 2 * kSecond, kLastStall = 20 * kSecond;
  constexpr int64_t kSilenceFrom = 40 * kSecond, kSilenceTo = 50 * kSecond, kEnd = 56 * kSecond;
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 32768);
  Sequence sent, heard, heardAfter;  // before the silence, a second after it
  std::vector<float> block(size_t(kQuantum) * kChannels);
  // When the device's cycle due at `due` runs.
  auto runs = [&](int64_t due) {
    const int64_t stall = due / kStallEvery * kStallEvery;
    return stall > 0 && stall <= kLastStall && due < stall + kLate ? stall + kLate : due;
  };
  // Frames between a frame's sending (its count) and its giving out.
  auto delayOf = [&](int64_t at) { return double(at) - double(block[0]); };
  int64_t device = 0, graph = 37, sentFrames = 0;
  uint64_t gaps = 0, stalls = 0;
  bool sounding = false;
  double delayBefore = 0, delayAfterStalls = 0, delayAfterSilence = 0;
  uint32_t latencyBefore = 0, latencyAfterStalls = 0, latencyLateInSound = 0, latencyAfterSilence = 0;
  while (graph < kEnd) {
    if (runs(device) <= graph) {
      const bool sound = device < kSilenceFrom || device >= kSilenceTo;
      if (runs(device) != device && device % kStallEvery == 0) ++stalls;
      ASSERT_TRUE(bridge.deviceWrite(kBuffer, kRate, Nanoseconds(double(device) / kRate),
                                     [&](float* dest, uint32_t, uint32_t count) {
                                       for (uint32_t i = 0; i < count; ++i) {
                                         float* frame = dest + size_t(i) * kChannels;
                                         if (sound) {
                                           // The frame's count from the start, sound or not.
                                           sent.next = uint64_t(sentFrames) + 1;
                                           sent.fill(frame);
                                         } else {
                                           std::fill_n(frame, kChannels, 0.0f);
                                         }
                                         ++sentFrames;
                                       }
                                     }));
      device += kBuffer;
      continue;
    }
    bridge.graphRead(block.data(), kQuantum, kQuantum, kRate, Nanoseconds(double(graph) / kRate));
    const bool silent = block[0] == 0.0f && block[size_t(kQuantum - 1) * kChannels] == 0.0f;
    if (bridge.primed() || sounding) {
      Sequence* follow = graph < kSilenceFrom ? &heard : graph > kSilenceTo + kSecond ? &heardAfter : nullptr;
      for (uint32_t i = 0; follow && i < kQuantum; ++i) follow->follow(block.data() + size_t(i) * kChannels);
      if (sounding && silent && graph < kSilenceFrom) ++gaps;
      sounding = !silent;
    }
    if (graph / kQuantum == (kStallEvery - kSecond / 2) / kQuantum) {
      delayBefore = delayOf(graph);
      latencyBefore = bridge.latency();
    } else if (graph / kQuantum == (kLastStall + kSecond) / kQuantum) {
      delayAfterStalls = delayOf(graph);
      latencyAfterStalls = bridge.latency();
    } else if (graph / kQuantum == (kSilenceFrom - kSecond / 2) / kQuantum) {
      latencyLateInSound = bridge.latency();
    } else if (graph / kQuantum == (kEnd - kSecond) / kQuantum) {
      delayAfterSilence = delayOf(graph);
      latencyAfterSilence = bridge.latency();
    }
    graph += kQuantum;
  }
  EXPECT_EQ(stalls, 10u);
  EXPECT_EQ(gaps, 1u) << "of " << stalls << " stalls";
  EXPECT_EQ(bridge.underruns(), 1u);
  // Every frame of sound heard once and in order.
  EXPECT_EQ(heard.breaks, 0u);
  EXPECT_EQ(heardAfter.breaks, 0u);
  EXPECT_EQ(bridge.overflows(), 0u);
  // The figure follows the delay, within a quantum.
  EXPECT_GT(latencyAfterStalls, latencyBefore);
  EXPECT_LE(latencyAfterStalls, latencyBefore + 2048);
  EXPECT_NEAR(delayAfterStalls - delayBefore, double(latencyAfterStalls) - latencyBefore, kQuantum);
  EXPECT_EQ(latencyLateInSound, latencyAfterStalls) << "the margin was given back while sound passed";
  EXPECT_EQ(latencyAfterSilence, latencyBefore) << "the silence did not give the margin back";
  EXPECT_NEAR(delayAfterSilence, delayBefore, kQuantum);
}

// Only a silent block between sound grows the cushion: sound that ends
// (a click, a tone that stops) leaves it where it was.
TEST(BridgeRing, TheInputCushionGrowsOnlyForAHoleInTheSound) {
  struct Case {
    const char* blocks;  // per block: 's' sound, '.' silence
    uint32_t cushion;
  };
  for (const Case& c : {Case{"ss.s", 128}, Case{"ss.s.ss.s", 384}, Case{"ss..s", 0}, Case{"s...s...s...s..", 0},
                        Case{"ss.ss.....", 128}}) {
    SCOPED_TRACE(c.blocks);
    hal::InputCushion cushion;
    for (const char* b = c.blocks; *b; ++b) cushion.follow(*b == '.', 512);
    EXPECT_EQ(cushion.frames(), c.cushion);
  }
}

// A reader that starts, or resumes after a pause, hears only what was
// written since, and a backlog left by a stalled reader is dropped down to
// the target instead of becoming latency.
TEST(BridgeRing, RestartDropsOldFramesAndBacklogIsTrimmed) {
  constexpr uint64_t kBuffer = 10'666'667;  // 512 frames
  DeviceToGraph bridge;
  bridge.ring.allocate(1, 32768);
  std::vector<float> out(512);
  uint64_t now = Nanoseconds(0);
  auto write = [&](float value, int blocks, uint64_t step) {
    for (int i = 0; i < blocks; ++i)
      ASSERT_TRUE(bridge.deviceWrite(512, kRate, now += step,
                                     [&](float* dest, uint32_t, uint32_t count) { std::fill_n(dest, count, value); }));
  };
  write(1.0f, 8, kBuffer);
  bridge.graphRead(out.data(), 512, 512, kRate, now);
  EXPECT_EQ(bridge.ring.available(), 0u) << "the first read heard old frames";
  EXPECT_FALSE(bridge.primed());

  write(2.0f, 12, kBuffer);  // the reader pauses meanwhile
  bridge.graphRead(out.data(), 512, 512, kRate, now);
  EXPECT_EQ(bridge.ring.available(), 0u) << "a reader back from a pause heard old frames";

  write(3.0f, 3, kBuffer);
  bridge.graphRead(out.data(), 512, 512, kRate, now + kBuffer / 2);
  EXPECT_TRUE(bridge.primed());
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(bridge.overflows(), 0u);

  // The device side catches up after a stall of its own: the burst beyond
  // the target is dropped, not kept as latency.
  write(4.0f, 12, 0);
  bridge.graphRead(out.data(), 512, 512, kRate, now + kBuffer);
  EXPECT_EQ(bridge.overflows(), 1u);
  EXPECT_LE(bridge.ring.available(), hal::bridgeTarget(512, 512));
  EXPECT_EQ(out[511], 4.0f);

  // A device side that keeps writing into a ring nobody reads loses the
  // frames that do not fit; it never overwrites unread ones.
  DeviceToGraph idle;
  idle.ring.allocate(1, 1024);
  EXPECT_TRUE(idle.deviceWrite(1024, kRate, now, [](float*, uint32_t, uint32_t) {}));
  EXPECT_FALSE(idle.deviceWrite(1, kRate, now + 20'833, [](float*, uint32_t, uint32_t) {}));
  EXPECT_EQ(idle.ring.available(), 1024u);
}

// The virtual source across a change of the graph's quantum, the device on
// time with buffers of 512 frames, its input read with the room the bridge
// keeps at quanta of 512 and more: the longest run of silence it gives out
// once started, and (up to a larger quantum, where nothing is to be
// dropped) the breaks in what it gives. As the graph does, the first cycle
// at a new quantum lasts as long as the old one.
struct QuantumChange {
  uint32_t from, to;
  uint64_t silence;  // at most
  uint32_t missed = 0;  // cycles of the new quantum the graph runs without the source right at the change
  uint32_t drained = 0;  // frames the ring holds less at the change (its device side restarting)
};

std::ostream& operator<<(std::ostream& os, const QuantumChange& c) {
  return os << "quantum " << c.from << " to " << c.to << ", " << c.missed << " cycles missed at the change, "
            << c.drained << " frames fewer in the ring";
}

class BridgeRingQuantumChange : public ::testing::TestWithParam<QuantumChange> {};

TEST_P(BridgeRingQuantumChange, CostsAtMostAQuantumOfTheLargerSize) {
  const QuantumChange c = GetParam();
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 32768);
  bridge.keepInputRoom();
  Sequence sent, heard;
  std::vector<float> block(size_t(8192) * kChannels);
  uint64_t hostAt = 0, graphAt = 37, run = 0, longest = 0;
  uint32_t last = c.from;
  bool started = false, missed = false;
  double swing = 0;  // the ratio's largest distance from 1 from half a second after the change
  while (graphAt < uint64_t(6 * kRate)) {
    if (hostAt <= graphAt) {
      // The device's input as its server reads it: the block before the
      // cycle, inputOffset() frames earlier (frame s holds s + 4097).
      const int64_t from = int64_t(hostAt) - 512 - int64_t(bridge.inputOffset());
      bridge.deviceWrite(512, kRate, Nanoseconds(hostAt / kRate), [&](float* dest, uint32_t first, uint32_t count) {
        sent.next = uint64_t(from + 4097 + first);
        for (uint32_t i = 0; i < count; ++i) sent.fill(dest + size_t(i) * kChannels);
      });
      hostAt += 512;
      continue;
    }
    const uint32_t q = graphAt >= uint64_t(2 * kRate) ? c.to : c.from;
    if (q != last && !missed) {
      missed = true;
      graphAt += uint64_t(c.missed) * q;
      bridge.ring.skip(c.drained);
      continue;
    }
    const double ratio = bridge.graphRead(block.data(), q, q, kRate, Nanoseconds(graphAt / kRate));
    if (graphAt >= uint64_t(2.5 * kRate)) swing = std::max(swing, std::fabs(ratio - 1.0));
    started = started || bridge.primed();
    for (uint32_t i = 0; started && i < q; ++i) {
      const float* frame = block.data() + size_t(i) * kChannels;
      run = frame[0] == 0 && frame[1] == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
      heard.follow(frame);
    }
    graphAt += q != last ? last : q;
    last = q;
  }
  EXPECT_TRUE(started);
  if (c.to > c.from) {
    EXPECT_EQ(heard.breaks, 0u);
  }
  EXPECT_LE(longest, c.silence);
  EXPECT_LT(swing, 20e-6) << "the ratio swung by " << swing * 1e6 << " ppm";
}

// Up to a larger quantum the source's ring must first hold the larger
// target; down, what it holds is enough (what lies above the smaller
// quantum's band is dropped), and the first cycle at the smaller size, long
// as the old one, is no pause that starts the reader afresh; nor is a cycle
// or two that a loaded graph misses at the change. A ring that holds less
// than the smaller target once the device's input room is gone (its device
// side restarting at the change) gives out the rest as silence. Half a
// second after the change the ratio is back at the clocks' (before, the
// fill control pulled a fill left above or below its band, 280 to 700 ppm
// off for seconds).
INSTANTIATE_TEST_SUITE_P(Changes, BridgeRingQuantumChange,
                         ::testing::Values(QuantumChange{64, 512, 512}, QuantumChange{256, 512, 512},
                                           QuantumChange{512, 256, 0}, QuantumChange{512, 64, 0},
                                           QuantumChange{1024, 64, 0}, QuantumChange{2048, 32, 0},
                                           QuantumChange{256, 64, 0, 4}, QuantumChange{512, 64, 0, 8},
                                           QuantumChange{64, 512, 512, 2}, QuantumChange{512, 256, 512, 0, 500}));

// The fill control against a fill moved off its setpoint by more than the
// ratio's limit (5000 ppm) takes out in one cycle (at a quantum of 4096, an
// error of 510 frames): each cycle the device side brings a quantum and the
// reader takes a quantum at the ratio asked for. The error is taken out at
// the limit and the fill comes to rest near the setpoint, instead of
// running on past it. With the integral wound up while the ratio stood at
// its limit, it stayed there seconds after the fill had passed the
// setpoint, until the source's ring ran dry (a quantum of silence at
// 32/4096) and primed anew far above the target, the pitch held 100 ppm and
// more off for the rest of the run. A change to a larger quantum starts the
// setpoint from the fill, as the start does: kept from the smaller
// quantum's band, it lay a thousand frames below the fill.
struct FillStep {
  const char* what;
  uint32_t quantumBefore, quantum;
  double fillBefore, step;
};

std::ostream& operator<<(std::ostream& os, const FillStep& c) { return os << c.what; }

class BridgeFillControl : public ::testing::TestWithParam<FillStep> {};

TEST_P(BridgeFillControl, AFillFarOffItsSetpointComesToRestWithoutRunningPastIt) {
  const FillStep c = GetParam();
  hal::FillControl control;
  control.reset();
  double fill = c.fillBefore;
  auto cycle = [&](uint32_t quantum) {
    const double ratio = control.update(fill, hal::bridgeTarget(quantum, 512), quantum, kRate);
    fill += quantum - quantum / ratio;
    return ratio;
  };
  for (int i = 0; i < 400; ++i) cycle(c.quantumBefore);
  const double settled = fill;
  fill += c.step;
  // Where the fill is to come to rest, and how far it went beyond.
  const double rest = c.quantum == c.quantumBefore ? settled : settled + c.step;
  double past = 0, ratio = 1.0;
  for (int i = 0; i < 600; ++i) {
    ratio = cycle(c.quantum);
    past = std::max(past, c.step > 0 ? rest - fill : fill - rest);
  }
  EXPECT_LE(past, c.quantum / 16.0) << "the fill ran on past its setpoint";
  EXPECT_NEAR(fill, rest, c.quantum / 16.0);
  EXPECT_NEAR(ratio, 1.0, 10e-6);
}

INSTANTIATE_TEST_SUITE_P(Steps, BridgeFillControl,
                         ::testing::Values(FillStep{"a step up at a quantum of 4096", 4096, 4096, 4900, 1500},
                                           FillStep{"a step down at a quantum of 4096", 4096, 4096, 6000, -1500},
                                           FillStep{"from a quantum of 2048 to 4096", 2048, 4096, 3930, 966}));

// A fill measured far below the band for one cycle and back at the next (a
// listener linked anew to the source) leaves the fill where it rested, the
// ratio at 1: the setpoint followed the dip only as far as the band let it
// and the step back in full, and the ratio climbed for seconds to lift the
// fill by the difference (the pitch at the source 2000 ppm low and more).
TEST(BridgeFillControl, AOneCycleDipBelowTheBandLeavesTheSetpointWhereItWas) {
  hal::FillControl control;
  control.reset();
  constexpr uint32_t kQuantum = 512;
  const uint32_t target = hal::bridgeTarget(kQuantum, 512);
  double fill = target + 470;  // at rest above the target, as a start leaves it
  auto cycle = [&](double measured) {
    const double ratio = control.update(measured, target, kQuantum, kRate);
    fill += kQuantum - kQuantum / ratio;
    return ratio;
  };
  for (int i = 0; i < 400; ++i) cycle(fill);
  const double settled = fill;
  cycle(0);
  double ratio = 1.0, farthest = 0;
  for (int i = 0; i < 600; ++i) {
    ratio = cycle(fill);
    farthest = std::max(farthest, std::fabs(fill - settled));
  }
  EXPECT_LE(farthest, kQuantum / 16.0) << "the fill was pulled off where it rested";
  EXPECT_NEAR(ratio, 1.0, 10e-6);
}

// The two sides on two real threads, the device side as fast as it can:
// every frame that gets through arrives whole and in order (the ring's
// indices and the transfer mark publish what they guard).
TEST(BridgeRing, TwoThreadsPassWholeFramesInOrder) {
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 4096);
  std::atomic<bool> done{false};
  std::thread device([&] {
    Sequence sent;
    uint64_t due = Nanoseconds(0);
    for (int i = 0; i < 20000; ++i) {
      bridge.deviceWrite(64, kRate, due += 1'333'333, [&](float* dest, uint32_t, uint32_t count) {
        for (uint32_t f = 0; f < count; ++f) sent.fill(dest + size_t(f) * kChannels);
      });
      if (bridge.ring.available() > 3000) std::this_thread::yield();
    }
    done.store(true);
  });
  std::vector<float> block(size_t(128) * kChannels);
  uint64_t due = Nanoseconds(0);
  uint64_t frames = 0, torn = 0, backwards = 0;
  float last = 0;
  // Once the writer is done, what is left is read out; a rest below the
  // reader's target never primes it again, so the reading stops there.
  int rest = 0;
  while (!done.load() || (bridge.ring.available() >= 128 && ++rest < 256)) {
    bridge.graphRead(block.data(), 128, 128, kRate, due += 2'666'667);
    if (!bridge.primed()) continue;
    for (uint32_t f = 0; f < 128; ++f) {
      const float* frame = block.data() + size_t(f) * kChannels;
      if (std::fabs(frame[1] - frame[0] - 0.25f) > 0.3f) ++torn;
      if (frame[0] <= last) ++backwards;
      last = frame[0];
    }
    frames += 128;
  }
  device.join();
  EXPECT_GT(frames, 0u);
  // Frames are lost only whole (where the ring was full), never torn,
  // repeated or reordered.
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
}

}  // namespace

// A reconfiguration stops both sides of the virtual source for a while: the
// graph, forced to another quantum, runs the source's stream again first
// (or just after), the device's IO at a buffer of its own. After two
// seconds to settle the ratio stays at 1 and the delay where it is.
struct Reconfiguration {
  uint32_t fromQuantum, fromBuffer, toQuantum, toBuffer;
  double pauseMs;   // from the graph's last cycle to its next
  double writesMs;  // how long the device side went on writing after that last cycle
  uint32_t cyclesBeforeDevice;  // graph cycles at the new quantum before the device's first
};

std::ostream& operator<<(std::ostream& os, const Reconfiguration& c) {
  return os << c.fromBuffer << "/" << c.fromQuantum << " to " << c.toBuffer << "/" << c.toQuantum << ", paused "
            << c.pauseMs << " ms, the device writing " << c.writesMs << " ms of it, back "
            << c.cyclesBeforeDevice << " cycles after the graph";
}

class BridgeRingReconfiguration : public ::testing::TestWithParam<Reconfiguration> {};

TEST_P(BridgeRingReconfiguration, LeavesThePitchAlone) {
  const Reconfiguration c = GetParam();
  DeviceToGraph bridge;
  bridge.ring.allocate(kChannels, 32768);
  Sequence sent;
  std::vector<float> block(size_t(8192) * kChannels);
  auto time = [](double frame) { return Nanoseconds(frame / kRate); };
  auto write = [&](uint32_t frames, double at) {
    bridge.deviceWrite(frames, kRate, time(at), [&](float* dest, uint32_t, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) sent.fill(dest + size_t(i) * kChannels);
    });
  };
  // Before: three seconds steady; the device side writes what is due by
  // each graph cycle first.
  double hostAt = 0, graphAt = 37;
  while (graphAt < 3 * kRate) {
    for (; hostAt <= graphAt; hostAt += c.fromBuffer) write(c.fromBuffer, hostAt);
    bridge.graphRead(block.data(), c.fromQuantum, c.fromQuantum, kRate, time(graphAt));
    graphAt += c.fromQuantum;
  }
  ASSERT_TRUE(bridge.primed());
  const double stop = graphAt - c.fromQuantum;
  for (; hostAt <= stop + c.writesMs * kRate / 1000; hostAt += c.fromBuffer) write(c.fromBuffer, hostAt);
  // After: the graph back first, the device's IO some cycles later.
  graphAt = stop + c.pauseMs * kRate / 1000;
  hostAt = graphAt + (c.cyclesBeforeDevice - 0.5) * c.toQuantum;
  double swing = 0;
  uint32_t lowest = UINT32_MAX, highest = 0;
  const double end = graphAt + 40 * kRate;
  for (; graphAt < end; graphAt += c.toQuantum) {
    for (; hostAt <= graphAt; hostAt += c.toBuffer) write(c.toBuffer, hostAt);
    const double ratio = bridge.graphRead(block.data(), c.toQuantum, c.toQuantum, kRate, time(graphAt));
    // Two seconds to settle, as a listener would measure.
    if (graphAt > end - 38 * kRate && bridge.primed()) {
      swing = std::max(swing, std::fabs(ratio - 1.0));
      lowest = std::min(lowest, bridge.latency());
      highest = std::max(highest, bridge.latency());
    }
  }
  EXPECT_TRUE(bridge.primed());
  EXPECT_EQ(bridge.underruns(), 0u);
  EXPECT_LT(swing, 10e-6) << "the ratio swung by " << swing * 1e6 << " ppm";
  EXPECT_LE(highest - lowest, 2u);
}

INSTANTIATE_TEST_SUITE_P(Reconfigurations, BridgeRingReconfiguration,
                         ::testing::Values(Reconfiguration{4096, 256, 32, 512, 600, 100, 4},
                                           Reconfiguration{4096, 512, 32, 512, 600, 50, 4},
                                           Reconfiguration{4096, 256, 32, 512, 600, 300, 12},
                                           Reconfiguration{32, 512, 4096, 512, 600, 5, 0},
                                           Reconfiguration{32, 512, 4096, 512, 300, 200, 1}));

// The device's thread, or both threads, held for a tenth of a second (a
// virtual CPU its host stopped), so long that the graph side runs dry and
// primes again once the device's frames come back. Before, the fill
// control went on from the fill it had followed down into the gap: the
// setpoint it stood at after the priming lay some 90 frames off the fill
// the priming left, and the control pulled the fill there for seconds (the
// pitch at the source 700 ppm low for 3.4 s after a hold, as traced at a
// quantum of 256). Now the control starts from the fill the priming left:
// one gap at the hold, and from a second after it the ratio stays at the
// clocks' own.
TEST(BridgeRing, APrimingAfterAHoldLeavesThePitchAlone) {
  struct Case {
    uint32_t buffer, quantum;
    bool graphHeldToo;
  };
  for (const Case c : {Case{1024, 256, true}, Case{1024, 256, false}, Case{512, 512, true}, Case{256, 128, true},
                       Case{64, 512, true}}) {
    SCOPED_TRACE(std::to_string(c.buffer) + "/" + std::to_string(c.quantum) +
                 (c.graphHeldToo ? ", both threads held" : ", the device's thread held"));
    constexpr int64_t kSecond = int64_t(kRate), kHoldAt = 5 * kSecond, kHold = kSecond / 10, kEnd = 12 * kSecond;
    DeviceToGraph bridge;
    bridge.ring.allocate(kChannels, 32768);
    Sequence sent;
    std::vector<float> block(size_t(c.quantum) * kChannels);
    // When a cycle due at `due` runs: in the hold, at its end.
    auto runs = [&](int64_t due, bool held) { return held && due >= kHoldAt && due < kHoldAt + kHold ? kHoldAt + kHold : due; };
    int64_t device = 0, graph = 37;
    double worst = 0;
    while (graph < kEnd) {
      if (runs(device, true) <= runs(graph, c.graphHeldToo)) {
        ASSERT_TRUE(bridge.deviceWrite(c.buffer, kRate, Nanoseconds(double(device) / kRate),
                                       [&](float* dest, uint32_t, uint32_t count) {
                                         for (uint32_t i = 0; i < count; ++i) sent.fill(dest + size_t(i) * kChannels);
                                       }));
        device += c.buffer;
        continue;
      }
      const double ratio = bridge.graphRead(block.data(), c.quantum, c.quantum, kRate, Nanoseconds(double(graph) / kRate));
      if (graph > kHoldAt + kHold + kSecond) worst = std::max(worst, std::fabs(ratio - 1.0));
      graph += c.quantum;
    }
    EXPECT_LE(bridge.underruns(), 1u) << "the hold ran the graph side dry more than once";
    EXPECT_LT(worst, 50e-6) << "the ratio a second after the hold";
  }
}
