// The real-time-violation detector itself.
#include "hal/RtCheck.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the compiler from dropping an allocation it can see is unused.
void Keep(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// One row of the detection table. Each callable runs twice per row, first with no scope open and
// then inside one, so `prepare` has to rebuild whatever state `act` uses up.
struct Action {
  const char* what;
  std::function<void()> prepare;  // runs outside the marked scope
  std::function<void()> act;      // runs inside it
  HalRtViolationKind kind;        // the first violation expected
};

class RtCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. With an unarmed detector, the tests
    // that expect a count of zero would prove nothing.
    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckSetCountTryLocks(true);
    HalRtCheckReset();
  }
  void TearDown() override {
    // TryLocksCanBeExempted switches this setting off, so it is put back for whatever runs next in
    // the process.
    HalRtCheckSetCountTryLocks(true);
    HalRtCheckReset();
  }

  // Violations of `act` run inside a marked scope.
  uint64_t CountInside(const std::function<void()>& act) {
    // Drops anything recorded earlier, so the result covers this one call. The caller's lambda was
    // already converted to a std::function before the scope opens, so an allocation made by that
    // conversion is not counted.
    HalRtCheckReset();
    {
      hal::RtScope scope;
      act();
    }
    return HalRtCheckViolationCount();
  }
};

TEST_F(RtCheckTest, CountsAllocationsAndLocksOnlyInsideAMarkedScope) {
  void* block = nullptr;
  int* object = nullptr;
  std::mutex mutex;
  std::shared_mutex shared;
  pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
  pthread_spinlock_t spin;
  pthread_spin_init(&spin, 0);
  sem_t semaphore;
  sem_init(&semaphore, 0, 0);
  std::vector<int> vector;
  // The lambdas capture the locals above by reference. `block` and `object` are shared by all
  // rows, which lets the loop clean up without knowing which action ran.
  const std::vector<Action> actions = {
      {"malloc", [] {}, [&] { block = std::malloc(64); Keep(block); }, kHalRtAllocation},
      {"calloc", [] {}, [&] { block = std::calloc(8, 8); Keep(block); }, kHalRtAllocation},
      {"realloc", [&] { block = std::malloc(8); }, [&] { block = std::realloc(block, 4096); Keep(block); },
       kHalRtAllocation},
      {"aligned_alloc", [] {}, [&] { block = std::aligned_alloc(64, 128); Keep(block); }, kHalRtAllocation},
      {"posix_memalign", [] {}, [&] { ASSERT_EQ(posix_memalign(&block, 64, 128), 0); Keep(block); },
       kHalRtAllocation},
      {"free", [&] { block = std::malloc(64); Keep(block); }, [&] { std::free(block); block = nullptr; },
       kHalRtRelease},
      {"operator new", [] {}, [&] { object = new int(3); Keep(object); }, kHalRtAllocation},
      {"operator delete", [&] { object = new int(3); Keep(object); }, [&] { delete object; object = nullptr; },
       kHalRtRelease},
      {"growing a vector", [&] { vector.clear(); vector.shrink_to_fit(); }, [&] { vector.push_back(1); },
       kHalRtAllocation},
      {"std::mutex", [] {}, [&] { mutex.lock(); mutex.unlock(); }, kHalRtLock},
      {"std::unique_lock", [] {}, [&] { std::unique_lock<std::mutex> lock(mutex); }, kHalRtLock},
      {"std::shared_mutex shared", [] {}, [&] { shared.lock_shared(); shared.unlock_shared(); }, kHalRtLock},
      {"read-write lock", [] {}, [&] { pthread_rwlock_wrlock(&rwlock); pthread_rwlock_unlock(&rwlock); },
       kHalRtLock},
      {"spin lock", [] {}, [&] { pthread_spin_lock(&spin); pthread_spin_unlock(&spin); }, kHalRtLock},
      {"try-lock", [] {}, [&] { if (mutex.try_lock()) mutex.unlock(); }, kHalRtTryLock},
      {"semaphore wait", [&] { sem_post(&semaphore); }, [&] { sem_wait(&semaphore); }, kHalRtWait},
  };
  for (const Action& a : actions) {
    SCOPED_TRACE(a.what);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's allocator runs no hook for aligned allocations.
    if (std::string(a.what) == "aligned_alloc" || std::string(a.what) == "posix_memalign") continue;
#endif
    a.prepare();
    // Clears what `prepare` or the previous row may have left behind, so the zero below speaks for
    // `act` alone.
    HalRtCheckReset();
    a.act();  // outside any marked scope: not counted
    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    // Rows that allocated nothing, or already released it, leave these pointers null, and free and
    // delete do nothing on null.
    std::free(block);
    block = nullptr;
    delete object;
    object = nullptr;
    // The first pass consumed the prepared state. The semaphore, for example, starts at 0 and is
    // back at 0 after its wait, so a second wait without a new post would block forever.
    a.prepare();
    EXPECT_GE(CountInside(a.act), 1u);
    HalRtViolation kept[16];
    const size_t count = HalRtCheckCopyViolations(kept, 16);
    ASSERT_GE(count, 1u);
    // realloc may report the release of the old block first.
    EXPECT_TRUE(std::any_of(kept, kept + count, [&](const HalRtViolation& v) { return v.kind == a.kind; }));
    EXPECT_NE(kept[0].thread, 0u);
    std::free(block);
    block = nullptr;
    delete object;
    object = nullptr;
  }
  pthread_spin_destroy(&spin);
  sem_destroy(&semaphore);
  pthread_rwlock_destroy(&rwlock);
}

TEST_F(RtCheckTest, TryLocksCanBeExempted) {
  std::mutex mutex;
  HalRtCheckSetCountTryLocks(false);
  EXPECT_EQ(CountInside([&] {
              if (mutex.try_lock()) mutex.unlock();
            }),
            0u);
  // Exactly 1: the lock counts and the unlock at the end of the guard adds nothing.
  EXPECT_EQ(CountInside([&] { std::lock_guard<std::mutex> lock(mutex); }), 1u) << "blocking locks still count";
}

TEST_F(RtCheckTest, ScopesNest) {
  EXPECT_EQ(HalRtCheckDepth(), 0);
  HalRtCheckEnter();
  HalRtCheckEnter();
  // This check runs at depth 2, so it must not itself allocate or lock, or the count of 1 expected
  // below would be exceeded.
  EXPECT_EQ(HalRtCheckDepth(), 2);
  HalRtCheckLeave();
  void* p = std::malloc(16);
  Keep(p);
  // Read while the outer scope is still open. The free after the last leave runs at depth 0, so
  // the total stays at 1.
  const uint64_t inside = HalRtCheckViolationCount();
  HalRtCheckLeave();
  std::free(p);
  EXPECT_EQ(inside, 1u) << "still inside the outer scope";
  EXPECT_EQ(HalRtCheckViolationCount(), 1u);
  HalRtCheckLeave();  // one leave too many is harmless
  EXPECT_EQ(HalRtCheckDepth(), 0);
}

TEST_F(RtCheckTest, OtherThreadsAreNotMarked) {
  std::atomic<int> step{0};
  // The thread is started before the scope opens and joined after it closes, because starting a
  // thread can allocate on the marked thread.
  std::thread other([&] {
    while (step.load() != 1) {
    }
    void* p = std::malloc(256);
    Keep(p);
    std::free(p);
    step = 2;
  });
  {
    hal::RtScope scope;
    step = 1;
    // Spinning on an atomic keeps the marked thread free of locks and waits that would be counted.
    // The scope stays open until step 2, so the other thread's malloc and free both happen while
    // this one is marked.
    while (step.load() != 2) {
    }
  }
  other.join();
  EXPECT_EQ(HalRtCheckViolationCount(), 0u);
}

TEST_F(RtCheckTest, KeepsTheFirstViolationsAndCountsAll) {
  // 20 rounds of one malloc and one free give 40 violations.
  EXPECT_EQ(CountInside([] {
              for (int i = 0; i < 20; ++i) {
                void* p = std::malloc(32);
                Keep(p);
                std::free(p);
              }
            }),
            40u);
  HalRtViolation kept[32];
  // The array has room for 32, so the limit of 16 comes from the detector: the first 16 of the 40
  // are kept, alternating allocation and release.
  ASSERT_EQ(HalRtCheckCopyViolations(kept, 32), 16u);
  EXPECT_EQ(kept[0].kind, kHalRtAllocation);
  EXPECT_EQ(kept[1].kind, kHalRtRelease);
  char line[256];
  HalRtCheckDescribe(&kept[0], line, sizeof line);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(std::string(line).rfind("allocation", 0), 0u) << line;
  HalRtCheckReset();
  EXPECT_EQ(HalRtCheckViolationCount(), 0u);
  EXPECT_EQ(HalRtCheckCopyViolations(kept, 32), 0u);
}

}  // namespace
