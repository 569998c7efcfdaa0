// The accounting of what tandrel's PipeWire process callbacks cost per graph
// cycle: entries written on data threads without locks, read back whole and
// in order, summed per cycle across threads, and nothing taken while off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "PwCallbackCost.h"

namespace {

using hal::pw::CallbackCost;
using hal::pw::CallbackCostScope;
using hal::pw::kCallbackCostEntries;

// Everything still unread, and how much was lost.
std::vector<CallbackCost> takeAll(uint64_t* lost = nullptr) {
  std::vector<CallbackCost> out;
  const uint64_t l = hal::pw::takeCallbackCosts(&out);
  if (lost) *lost = l;
  return out;
}

// Value-initialisation zeroes the rest of the struct, so a test sets just the cycle's start time
// and its length.
spa_io_position positionAt(uint64_t nsec, uint32_t quantum) {
  spa_io_position position{};
  position.clock.nsec = nsec;
  position.clock.duration = quantum;
  return position;
}

TEST(CallbackCost, AScopeTimesItsBodyForItsCycleOnlyWhileKept) {
  hal::pw::keepCallbackCosts(false);
  // Drains whatever is still unread, since entries outlive a single test and a leftover would make
  // the emptiness check below fail.
  takeAll();
  const spa_io_position position = positionAt(7'000'000, 128);
  { CallbackCostScope cost(&position); }
  EXPECT_TRUE(takeAll().empty()) << "a callback was timed while costs were not kept";

  hal::pw::keepCallbackCosts(true);
  {
    CallbackCostScope cost(&position);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  { CallbackCostScope noCycle(nullptr); }
  const std::vector<CallbackCost> taken = takeAll();
  hal::pw::keepCallbackCosts(false);
  ASSERT_EQ(taken.size(), 1u) << "one entry for the callback with a cycle, none without";
  EXPECT_EQ(taken[0].cycleNs, 7'000'000u);
  EXPECT_EQ(taken[0].quantum, 128u);
  // Only a lower bound can be checked: sleep_for blocks for at least 2 ms, but the scheduler may
  // stretch it.
  EXPECT_GE(taken[0].busyNs, 2'000'000u) << "the body's time is in the entry";
}

TEST(CallbackCost, EachCyclesCallbacksAreSummedAcrossThreadsAndTheNewestCycleWaits) {
  hal::pw::keepCallbackCosts(true);
  constexpr uint64_t kCycles = 3000, kPeriod = 2'666'667;
  // Two data threads, each with two nodes in every cycle; the reader takes
  // meanwhile.
  auto node = [&](uint64_t busy) {
    for (uint64_t c = 1; c <= kCycles; ++c) {
      // With busy at 1 and 100, the two threads note 1, 10, 100 and 1000 for a cycle. The sum 1111
      // has one decimal digit per callback, so a missing or doubled entry shows in its own digit.
      hal::pw::noteCallbackCost(c * kPeriod, 128, busy);
      hal::pw::noteCallbackCost(c * kPeriod, 128, busy * 10);
    }
  };
  std::vector<CallbackCost> entries;
  uint64_t lost = 0;
  {
    std::thread a(node, 1), b(node, 100);
    for (int i = 0; i < 200; ++i) lost += hal::pw::takeCallbackCosts(&entries);
    a.join();
    b.join();
  }
  // The 200 takes may finish before the writers do, so a last take after both joins collects the
  // rest. Takes append to the same vector, which is why the total can be compared with 4 * 3000 =
  // 12000.
  lost += hal::pw::takeCallbackCosts(&entries);
  hal::pw::keepCallbackCosts(false);
  EXPECT_EQ(lost, 0u);
  ASSERT_EQ(entries.size(), 4 * kCycles);

  const std::vector<CallbackCost> cycles = hal::pw::perGraphCycle(entries);
  // Another thread could still add to the newest cycle, so it is held back: 3000 cycles noted give
  // 2999 sums, oldest first.
  ASSERT_EQ(cycles.size(), kCycles - 1) << "every cycle but the newest";
  for (uint64_t c = 0; c < cycles.size(); ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c + 1));
    EXPECT_EQ(cycles[c].cycleNs, (c + 1) * kPeriod);
    EXPECT_EQ(cycles[c].busyNs, 1111u);
    EXPECT_EQ(cycles[c].callbacks, 4u);
    EXPECT_EQ(cycles[c].quantum, 128u);
  }
}

TEST(CallbackCost, EntriesOverwrittenBeforeTheyWereReadAreCountedLost) {
  hal::pw::keepCallbackCosts(true);
  constexpr uint64_t kOver = 10;
  // busyNs carries the entry's running number, so the values show which entries survived: 0 to 9
  // are overwritten and 10 becomes the oldest left.
  for (uint64_t i = 0; i < kCallbackCostEntries + kOver; ++i) hal::pw::noteCallbackCost(1000 + i, 64, i);
  uint64_t lost = 0;
  const std::vector<CallbackCost> taken = takeAll(&lost);
  hal::pw::keepCallbackCosts(false);
  EXPECT_EQ(lost, kOver);
  ASSERT_EQ(taken.size(), kCallbackCostEntries);
  EXPECT_EQ(taken.front().busyNs, kOver) << "the oldest entries are the ones lost";
  EXPECT_EQ(taken.back().busyNs, kCallbackCostEntries + kOver - 1);
}

}  // namespace
