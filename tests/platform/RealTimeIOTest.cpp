// IO threads in real time: cycles follow the timing model on the monotonic
// clock, stop and destroy return only when no callback runs or can start,
// and nothing in the server's cycle allocates or locks.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "HeldCycles.h"
#include "ServerTestSupport.h"
#include "hal/RtCheck.h"

using namespace haltest;
using namespace std::chrono_literals;

namespace {

class RealTimeIO : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(kHalClockRealTime, "", HAL_TEST_PLUGIN_FOLDER);
    ASSERT_EQ(server_->status, kHalNoError);
    out_ = deviceByUID("hal.sim.builtin-output");
    usb_ = deviceByUID("hal.sim.usb-interface");
    ASSERT_EQ(setU32(out_, kHalPropBufferFrameSize, 64), kHalNoError);
  }
  std::unique_ptr<Server> server_;
  HalObjectID out_ = 0, usb_ = 0;
};

TEST_F(RealTimeIO, CyclesRunOnTheirOwnThreadAtTheirDueTimes) {
  struct Seen {
    double n, in, out;
    uint64_t due, woke;
  };
  struct Log {
    std::array<Seen, 200> seen;
    std::atomic<size_t> count{0};
    std::thread::id thread;
  } log;
  HalDeviceIOFunction f = [&log](const HalTimeStamp& now, const HalBufferList*, const HalTimeStamp& in,
                                 HalBufferList*, const HalTimeStamp& out) {
    const size_t i = log.count.load(std::memory_order_relaxed);
    if (i == 0) log.thread = std::this_thread::get_id();
    if (i < log.seen.size()) {
      log.seen[i] = {now.sampleTime, in.sampleTime, out.sampleTime, now.hostTime, HalHostTimeNow()};
      log.count.store(i + 1, std::memory_order_release);
    }
  };
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(out_, f, &p), kHalNoError);
  ASSERT_EQ(HalDeviceStart(out_, p), kHalNoError);
  ASSERT_TRUE(waitUntil([&] { return log.count.load(std::memory_order_acquire) >= 100; }));
  ASSERT_EQ(HalDeviceStop(out_, p), kHalNoError);
  HalTestIOStats stats;
  ASSERT_EQ(HalTestGetIOStats(out_, &stats), kHalNoError);
  EXPECT_FALSE(stats.running);
  const size_t n = log.count.load(std::memory_order_acquire);
  EXPECT_NE(log.thread, std::this_thread::get_id());
  // The first cycle is due one buffer after the start (unless the thread
  // started so late that it counted an overload).
  if (stats.overloads == 0) {
    EXPECT_EQ(log.seen[0].n, 64.0);
  }
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const Seen& s = log.seen[i];
    EXPECT_EQ(std::fmod(s.n, 64.0), 0.0);
    EXPECT_EQ(s.in, s.n - 64);         // no input safety offset
    EXPECT_EQ(s.out, s.n + 64 + 16);   // output safety offset 16
    EXPECT_GE(s.woke, s.due);          // never before its time
    if (i > 0) {
      EXPECT_GT(s.n, log.seen[i - 1].n);
    }
  }
  // Cycles only go missing as counted overloads.
  const double skipped = (log.seen[n - 1].n - 64.0) / 64.0 - double(n - 1);
  if (stats.overloads == 0) {
    EXPECT_EQ(skipped, 0.0);
  }
  ASSERT_EQ(HalDeviceDestroyIOProcID(out_, p), kHalNoError);
}

// A thread held off its device for a few milliseconds (a busy or virtual
// machine does that now and then) runs the cycles it missed back to back, with
// their own times, at a buffer of 32 too: cycles go missing only when it woke
// 8 buffers and 25 ms late or later. Here the procedure itself holds the
// thread for 10 ms (more than 8 buffers of 32) every 40th cycle.
TEST_F(RealTimeIO, AThreadHeldForAFewMillisecondsRunsTheCyclesItMissed) {
  ASSERT_EQ(setU32(out_, kHalPropBufferFrameSize, 32), kHalNoError);
  struct Seen {
    double n;
    uint64_t due, woke;
  };
  struct Log {
    std::array<Seen, 400> seen;
    std::atomic<size_t> count{0};
  } log;
  HalDeviceIOFunction f = [&log](const HalTimeStamp& now, const HalBufferList*, const HalTimeStamp&,
                                 HalBufferList*, const HalTimeStamp&) {
    const size_t i = log.count.load(std::memory_order_relaxed);
    if (i >= log.seen.size()) return;
    log.seen[i] = {now.sampleTime, now.hostTime, HalHostTimeNow()};
    log.count.store(i + 1, std::memory_order_release);
    if (i % 40 == 20) {
      const auto until = std::chrono::steady_clock::now() + 10ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  };
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(out_, f, &p), kHalNoError);
  ASSERT_EQ(HalDeviceStart(out_, p), kHalNoError);
  ASSERT_TRUE(waitUntil([&] { return log.count.load(std::memory_order_acquire) >= log.seen.size(); }));
  ASSERT_EQ(HalDeviceStop(out_, p), kHalNoError);
  ASSERT_EQ(HalDeviceDestroyIOProcID(out_, p), kHalNoError);

  HalTimeBase base{};
  HalHostTimeBaseInfo(&base);
  // (1% below: the device's clock may run a little off its nominal rate.)
  const double giveUpNs = 0.99 * std::max(8 * 32 / 48000.0, 0.025) * 1e9;
  size_t caughtUp = 0;
  for (size_t i = 1; i < log.seen.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen& s = log.seen[i];
    const Seen& last = log.seen[i - 1];
    ASSERT_EQ(std::fmod(s.n, 32.0), 0.0);
    // The first missed cycle was due 32 frames after the last one run.
    const double lateNs = double(s.woke - last.due) * base.numerator / base.denominator - 32 / 48000.0 * 1e9;
    if (s.n != last.n + 32) {
      EXPECT_GE(lateNs, giveUpNs) << "cycles " << last.n + 32 << " to " << s.n - 32 << " given up";
    } else if (lateNs > 8 * 32 / 48000.0 * 1e9) {
      ++caughtUp;
    }
  }
  // The holds made the thread more than 8 buffers late, and it caught up.
  EXPECT_GT(caughtUp, 0u);
  // Late from its own work, the thread was not held by the machine: the
  // cycle due while the procedure held it goes into no log of held threads.
  for (const hal::HeldCycles& h : hal::heldCyclesSince(log.seen[0].due))
    for (size_t i = 20; i + 1 < log.seen.size(); i += 40) EXPECT_NE(h.fromNs, log.seen[i + 1].due) << "cycle " << i + 1;
}

// The watch of an IO thread that sleeps until its cycle is due: a wake-up
// later than a period, and than 2 ms, after a sleep goes into the log of held
// threads; lateness from the thread's own work does not.
TEST(LateWakeWatch, LogsAWakeLaterThanAPeriodAndTwoMillisecondsAfterASleep) {
  struct Wake {
    double dueMs;    // the cycle's due time
    double wokeMs;   // when the thread woke for it
    double endedMs;  // when the cycle ended
  };
  struct Case {
    const char* what;
    double periodMs;
    std::vector<Wake> wakes;
    std::vector<std::pair<double, double>> held;  // (from, to) in ms
  };
  const Case cases[] = {
      {"on time", 1.33, {{0, 0.05, 0.2}, {1.33, 1.4, 1.5}, {2.67, 2.7, 2.8}}, {}},
      // Many periods of 32 frames, yet under 2 ms: every ring rides it out.
      {"1.5 ms late at a period of 0.67 ms", 0.67, {{0, 0.05, 0.1}, {0.67, 2.17, 2.2}}, {}},
      {"3 ms late after a sleep", 1.33, {{0, 0.05, 0.2}, {1.33, 4.33, 4.4}, {2.67, 4.41, 4.5}}, {{1.33, 4.33}}},
      // Its last cycle ran past the due time: late from its own work.
      {"3 ms late after working past the due time", 1.33, {{0, 0.05, 1.5}, {1.33, 4.33, 4.4}}, {}},
      // The first wake has no sleep of the watch's to go by.
      {"late at the first wake", 1.33, {{0, 5, 5.1}}, {}},
      {"5 ms late at a period of 8 ms", 8, {{0, 0.05, 0.2}, {8, 13, 13.2}}, {}},
      {"10 ms late at a period of 8 ms", 8, {{0, 0.05, 0.2}, {8, 18, 18.2}}, {{8, 18}}},
      // Over a second is a new start of the device.
      {"a wake 2 s after its due time", 1.33, {{0, 0.05, 0.2}, {1.33, 2001.33, 2001.4}}, {}},
  };
  uint64_t base = 9'000'000'000'000ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base += 10'000'000'000ull;  // each case on host time of its own
    auto ns = [base](double ms) { return base + uint64_t(std::llround(ms * 1e6)); };
    hal::LateWakeWatch watch;
    for (const Wake& w : c.wakes) {
      watch.woke(ns(w.dueMs), ns(w.wokeMs), uint64_t(std::llround(c.periodMs * 1e6)));
      watch.cycleEnded(ns(w.endedMs));
    }
    std::vector<std::pair<double, double>> held;
    for (const hal::HeldCycles& h : hal::heldCyclesSince(base))
      if (h.fromNs < base + 10'000'000'000ull)
        held.emplace_back(std::round(double(h.fromNs - base) / 1e4) / 100,
                          std::round(double(h.toNs - base) / 1e4) / 100);
    EXPECT_EQ(held, c.held);
  }
}

// A procedure that is busy for a while in each call; other threads start and
// stop it and check that no call runs or begins once Stop has returned.
struct Busy {
  std::atomic<int> inside{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> released{false};
  static HalStatus proc(HalObjectID, const HalTimeStamp*, const HalBufferList*, const HalTimeStamp*, HalBufferList*,
                        const HalTimeStamp*, void* context) {
    auto* b = static_cast<Busy*>(context);
    EXPECT_FALSE(b->released.load());
    b->inside.fetch_add(1);
    b->calls.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + 50us;
    while (std::chrono::steady_clock::now() < until) {
    }
    b->inside.fetch_sub(1);
    return kHalNoError;
  }
  static void release(void* context) { static_cast<Busy*>(context)->released.store(true); }
};

TEST_F(RealTimeIO, StopAndDestroyReturnOnlyWhenNoCallCanRun) {
  constexpr int kThreads = 3;
  Busy busy[kThreads];
  HalIOProcID ids[kThreads];
  for (int t = 0; t < kThreads; ++t)
    ASSERT_EQ(HalDeviceCreateIOProcIDWithRelease(out_, &Busy::proc, &busy[t], &Busy::release, &ids[t]), kHalNoError);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        const uint64_t before = busy[t].calls.load();
        EXPECT_EQ(HalDeviceStart(out_, ids[t]), kHalNoError);
        EXPECT_TRUE(waitUntil([&] { return busy[t].calls.load() > before; }));
        EXPECT_EQ(HalDeviceStop(out_, ids[t]), kHalNoError);
        EXPECT_EQ(busy[t].inside.load(), 0);
        const uint64_t after = busy[t].calls.load();
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(busy[t].calls.load(), after);
      }
      // Destroy while running: the context is released after the last call.
      const uint64_t before = busy[t].calls.load();
      EXPECT_EQ(HalDeviceStart(out_, ids[t]), kHalNoError);
      EXPECT_TRUE(waitUntil([&] { return busy[t].calls.load() > before; }));
      EXPECT_EQ(HalDeviceDestroyIOProcID(out_, ids[t]), kHalNoError);
      EXPECT_EQ(busy[t].inside.load(), 0);
      EXPECT_TRUE(busy[t].released.load());
    });
  }
  for (auto& th : threads) th.join();
  for (const Busy& b : busy) EXPECT_GT(b.calls.load(), 30u);
  EXPECT_EQ(getU32(out_, kHalPropDeviceIsRunning), 0u);
}

std::string describeViolations() {
  HalRtViolation v[16];
  const size_t n = HalRtCheckCopyViolations(v, 16);
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char line[256];
    HalRtCheckDescribe(&v[i], line, sizeof line);
    text += std::string(line) + "\n";
  }
  return text;
}

TEST_F(RealTimeIO, TheServersCyclesNeitherAllocateNorLock) {
  ASSERT_TRUE(HalRtCheckIsArmed());
  const HalObjectID loop = deviceByUID("com.tandrel.test.loop");
  ASSERT_NE(loop, 0u);
  uint32_t cable = 0;
  ASSERT_EQ(HalTestCableCreate(usb_, 0, usb_, 1, 32, &cable), kHalNoError);
  HalSignal noise;
  noise.kind = kHalSignalNoise;
  ASSERT_EQ(HalTestSetInputSignal(usb_, 0, noise), kHalNoError);
  ASSERT_EQ(HalTestCaptureStart(usb_, 48000), kHalNoError);
  HalTestAppClientConfig duplex;
  duplex.play = true;
  duplex.signal.kind = kHalSignalSine;
  duplex.record = true;
  std::vector<HalTestAppClient*> clients;
  for (HalObjectID d : {usb_, loop, out_}) {
    HalTestAppClientConfig c = duplex;
    c.record = d != out_;
    HalTestAppClient* client = nullptr;
    ASSERT_EQ(HalTestAppClientCreate(d, c, &client), kHalNoError);
    clients.push_back(client);
  }
  HalRtCheckReset();
  for (auto* c : clients) ASSERT_EQ(HalTestAppClientStart(c), kHalNoError);
  ASSERT_TRUE(waitUntil([&] {
    for (auto* c : clients)
      if (HalTestAppClientGetStats(c).callbacks < 20) return false;
    return true;
  }));
  for (auto* c : clients) ASSERT_EQ(HalTestAppClientStop(c), kHalNoError);
  EXPECT_EQ(HalRtCheckViolationCount(), 0u) << describeViolations();
  for (auto* c : clients) ASSERT_EQ(HalTestAppClientDestroy(c), kHalNoError);

  // The marking reaches the procedures: one that allocates is caught.
  HalRtCheckReset();
  std::atomic<int> calls{0};
  HalDeviceIOFunction allocating = [&calls](const HalTimeStamp&, const HalBufferList*, const HalTimeStamp&,
                                            HalBufferList*, const HalTimeStamp&) {
    auto* p = new std::vector<int>(16);
    delete p;
    calls.fetch_add(1);
  };
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(out_, allocating, &p), kHalNoError);
  ASSERT_EQ(HalDeviceStart(out_, p), kHalNoError);
  ASSERT_TRUE(waitUntil([&] { return calls.load() >= 2; }));
  ASSERT_EQ(HalDeviceDestroyIOProcID(out_, p), kHalNoError);
  EXPECT_GE(HalRtCheckViolationCount(), 2u);
}

}  // namespace
