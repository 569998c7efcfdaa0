// The watch on the machine: a stop of the whole process stands in for a
// host that stops the virtual machine, a busy real-time thread of another
// process or of this one for a CPU held by the kernel; the stretches that
// excuse a break are only those long and near enough that could have held
// the engine's thread and that no thread of the process caused, and they
// excuse a break on both sides of a comparison.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "MachineHolds.h"

namespace {

using pwtest::HeldStretch;
using pwtest::MachineHold;

constexpr int64_t kMs = 1000000;

int64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The calling thread on `cpu` alone, at real-time `priority` (0: left as it is).
bool pinAt(int cpu, int priority) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  sched_param param{};
  param.sched_priority = priority;
  return priority == 0 || sched_setscheduler(0, SCHED_FIFO, &param) == 0;
}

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
  EXPECT_EQ(watch.cpus(), CPU_COUNT(&allowed));
  // The stop is the one stretch held on every CPU; a busy machine may hold
  // one CPU or another that long meanwhile, a stretch of its own.
  std::vector<pwtest::HeldStretch> stretches;
  for (const auto& s : pwtest::heldStretches(watch.holds(), 30 * kMs, 5 * kMs, watch.cpus()))
    if (s.cpus == CPU_COUNT(&allowed)) stretches.push_back(s);
  ASSERT_EQ(stretches.size(), 1u);
  EXPECT_EQ(stretches[0].ownCpus, 0);
  EXPECT_TRUE(stretches[0].excuses);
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
  const auto stretches = pwtest::heldStretches(holds, 8 * kMs, 43 * kMs, 4);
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
  EXPECT_TRUE(pwtest::heldStretches({}, 8 * kMs, 43 * kMs, 4).empty());
}

// The long run's comparison, stepped: stretches of holds of 8 ms or more a
// cycle (1024 frames) apart on 4 watched CPUs, breaks of the chain (the
// virtual device) and of its source (the microphone) at moments in ms. A
// stretch excuses a break on both sides, and only where it could have held
// the engine's thread (every CPU held, or the one the engine's thread was
// on) and no thread of the process kept the CPU busy.
TEST(MachineHoldWatch, BreaksInAStretchThatCouldHaveHeldTheEngineCountOnNeitherSide) {
  const int64_t cycleNs = 1024 * 1000000000LL / 48000, aftermathNs = 100 * kMs;
  auto hold = [](int64_t atMs, int cpu, bool engine = false, bool own = false) {
    return MachineHold{atMs * kMs, 20 * kMs, cpu, engine, own};
  };
  const std::vector<MachineHold> everyCpu = {hold(1000, 0), hold(1001, 1, true), hold(1002, 2), hold(1003, 3)};
  struct Case {
    const char* what;
    std::vector<MachineHold> holds;
    std::vector<int64_t> chainMs, sourceMs;
    size_t chainCounted, sourceCounted;
    bool chainBrokeMore;
  } cases[] = {
      {"every CPU held, both sides broke in it", everyCpu, {1030}, {1030}, 0, 0, false},
      {"every CPU held, both broke in it, the chain once more elsewhere", everyCpu, {1030, 5000}, {1030}, 1, 0, true},
      {"every CPU held by something else, the engine's CPU not known",
       {hold(1000, 0), hold(1001, 1), hold(1002, 2), hold(1003, 3)}, {1030}, {}, 0, 0, false},
      {"every CPU held, one by a thread of the process's",
       {hold(1000, 0), hold(1001, 1), hold(1002, 2), hold(1003, 3, false, true)}, {1030}, {}, 1, 0, true},
      {"one CPU held, not the engine's", {hold(1000, 2)}, {1030}, {}, 1, 0, true},
      {"one CPU held, the engine's", {hold(1000, 1, true)}, {1030}, {}, 0, 0, false},
      {"the engine's CPU held by a thread of the process's", {hold(1000, 1, true, true)}, {1030}, {}, 1, 0, true},
      {"a break in the aftermath is excused, one after it is not", {hold(1000, 1, true)}, {1150, 1200}, {}, 1, 0, true},
      {"breaks outside any hold, the chain's more", everyCpu, {500, 3000}, {3000}, 2, 1, true},
      {"breaks outside any hold, the source's more", everyCpu, {3000}, {500, 3000}, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> chain, source;
    for (int64_t ms : c.chainMs) chain.push_back(ms * kMs);
    for (int64_t ms : c.sourceMs) source.push_back(ms * kMs);
    const auto stretches = pwtest::heldStretches(c.holds, 8 * kMs, cycleNs, 4);
    const pwtest::BreaksAgainstSource b = pwtest::compareBreaks(chain, source, stretches, cycleNs, aftermathNs);
    EXPECT_EQ(b.chain.breaks, c.chainMs.size());
    EXPECT_EQ(b.source.breaks, c.sourceMs.size());
    EXPECT_EQ(b.chain.counted(), c.chainCounted);
    EXPECT_EQ(b.source.counted(), c.sourceCounted);
    EXPECT_EQ(b.chainBrokeMore(), c.chainBrokeMore);
  }
}

// The kernel keeps real-time threads to a share of each CPU (95 %): a
// real-time thread that keeps a CPU busy gets the watch's thread there held
// about 50 ms a second. Kept busy by another process, with a stand-in for
// the engine's IO thread on it, the hold is the engine's and excuses; kept
// busy by a thread of this process, it is the process's own and excuses
// nothing.
TEST(MachineHoldWatch, TellsAHoldOnTheEnginesCpuFromOneAThreadOfTheProcessCaused) {
  long runtime = -1;
  std::ifstream("/proc/sys/kernel/sched_rt_runtime_us") >> runtime;
  if (runtime < 0) GTEST_SKIP() << "the kernel lets real-time threads keep a CPU whole";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpu = c;
  // 0: the busy thread waits, 1: it spins, 2: all end.
  std::atomic<int> phase{0}, ready{0};
  std::atomic<bool> rights{true};
  auto sleepMs = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  std::thread engine([&] {
    rights = pinAt(cpu, 80) && rights;
    pthread_setname_np(pthread_self(), pwtest::kEngineThreadName);
    ++ready;
    while (phase < 2) sleepMs();
  });
  std::thread busy([&] {
    rights = pinAt(cpu, 50) && rights;
    ++ready;
    while (phase == 0) sleepMs();
    while (phase == 1) {
    }
  });
  // A thread of normal priority waiting on that CPU: kernels that hold
  // real-time threads back only for waiting ones hold them too.
  std::thread fair([&] {
    pinAt(cpu, 0);
    while (phase < 2) {
    }
  });
  struct End {
    std::atomic<int>& phase;
    std::thread *a, *b, *c;
    ~End() {
      phase = 2;
      a->join();
      b->join();
      c->join();
    }
  } end{phase, &engine, &busy, &fair};
  while (ready < 2) sleepMs();
  if (!rights) GTEST_SKIP() << "no real-time rights";
  const pwtest::MachineHoldWatch watch;
  if (!watch.watching()) GTEST_SKIP() << "no real-time rights: the watch proves nothing here";
  // The first hold of 30 ms or more on that CPU from `sinceNs`, waited for
  // up to 5 s.
  auto longHold = [&](int64_t sinceNs) -> std::optional<MachineHold> {
    for (const int64_t until = monotonicNs() + 5000 * kMs; monotonicNs() < until;) {
      for (const MachineHold& h : watch.holds())
        if (h.cpu == cpu && h.fromNs >= sinceNs && h.lengthNs >= 30 * kMs) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  };

  const int64_t otherFrom = monotonicNs();
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (!pinAt(cpu, 50)) _exit(1);
    for (const int64_t until = monotonicNs() + 6000 * kMs; monotonicNs() < until;) {
    }
    _exit(0);
  }
  const std::optional<MachineHold> byOther = longHold(otherFrom);
  kill(other, SIGKILL);
  int status = 0;
  while (waitpid(other, &status, 0) < 0 && errno == EINTR) {
  }
  if (!byOther) GTEST_SKIP() << "the kernel held no CPU for a busy real-time thread";
  EXPECT_TRUE(byOther->engineThere);
  EXPECT_FALSE(byOther->ownThread);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t ownFrom = monotonicNs();
  phase = 1;
  const std::optional<MachineHold> byOwn = longHold(ownFrom);
  phase = 2;
  ASSERT_TRUE(byOwn) << "a busy real-time thread of the process's got no CPU held";
  EXPECT_TRUE(byOwn->ownThread);
  const auto stretches = pwtest::heldStretches({*byOther, *byOwn}, 8 * kMs, 20 * kMs, watch.cpus());
  ASSERT_EQ(stretches.size(), 2u);
  EXPECT_TRUE(stretches[0].excuses);
  EXPECT_FALSE(stretches[1].excuses);
}

}  // namespace
