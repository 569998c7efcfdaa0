// The watch on the machine: a stop of the whole process stands in for a
// host that stops the virtual machine, and the stretches that excuse a
// break are only those long and near enough.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "MachineHolds.h"

namespace {

using pwtest::HeldStretch;
using pwtest::MachineHold;

constexpr int64_t kMs = 1000000;

// Every CPU stopped for about 40 ms (the process stopped, as a host stops
// its guest) shows as a hold of about that length on each watched CPU.
TEST(MachineHoldWatch, AStopOfTheWholeProcessShowsOnEveryCpu) {
  pwtest::MachineHoldWatch watch;
  if (!watch.watching()) GTEST_SKIP() << "no real-time rights: the watch proves nothing here";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const pid_t self = getpid();
  const pid_t waker = fork();
  ASSERT_GE(waker, 0);
  if (waker == 0) {
    usleep(20000);
    kill(self, SIGSTOP);
    usleep(40000);
    kill(self, SIGCONT);
    _exit(0);
  }
  int status = 0;
  while (waitpid(waker, &status, 0) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::set<int> held;
  for (const MachineHold& h : watch.holds())
    if (h.lengthNs >= 30 * kMs) held.insert(h.cpu);
  EXPECT_EQ(int(held.size()), CPU_COUNT(&allowed));
  const auto stretches = pwtest::heldStretches(watch.holds(), 30 * kMs, 5 * kMs);
  ASSERT_EQ(stretches.size(), 1u);
  EXPECT_EQ(stretches[0].cpus, CPU_COUNT(&allowed));
  EXPECT_GE(stretches[0].longestMs, 30);
}

// Holds shorter than the length count for nothing; those less than a gap
// apart make one stretch, whose CPUs and longest hold it keeps; a moment
// is within a stretch only as far as it is widened.
TEST(MachineHoldWatch, StretchesJoinOnlyLongHoldsThatAreNearAndExcuseOnlyTheirOwnWidth) {
  const std::vector<MachineHold> holds = {
      {100 * kMs, 12 * kMs, 0}, {105 * kMs, 18 * kMs, 1},  // one stop seen on two CPUs: 100..123
      {150 * kMs, 9 * kMs, 2},                             // 27 ms after: the same stretch (gap 43)
      {400 * kMs, 7 * kMs, 3},                             // too short: nothing
      {600 * kMs, 10 * kMs, 0},                            // a stretch of its own
  };
  const auto stretches = pwtest::heldStretches(holds, 8 * kMs, 43 * kMs);
  ASSERT_EQ(stretches.size(), 2u);
  EXPECT_EQ(stretches[0].fromNs, 100 * kMs);
  EXPECT_EQ(stretches[0].toNs, 159 * kMs);
  EXPECT_EQ(stretches[0].cpus, 3);
  EXPECT_DOUBLE_EQ(stretches[0].longestMs, 18);
  EXPECT_EQ(stretches[1].fromNs, 600 * kMs);
  EXPECT_EQ(stretches[1].cpus, 1);
  struct Case {
    int64_t atMs;
    bool within;
  } cases[] = {{56, false}, {57, true}, {130, true}, {245, true}, {246, false},
               {403, false}, {599, true}, {696, true}, {697, false}};
  for (const Case& c : cases) {
    const bool within = std::any_of(stretches.begin(), stretches.end(),
                                    [&](const HeldStretch& h) { return h.covers(c.atMs * kMs, 43 * kMs, 86 * kMs); });
    EXPECT_EQ(within, c.within) << c.atMs << " ms";
  }
  EXPECT_TRUE(pwtest::heldStretches({}, 8 * kMs, 43 * kMs).empty());
}

}  // namespace
