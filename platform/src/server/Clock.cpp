/*
 * Drives the cycles of running devices in real time or in virtual time. In real time a thread per
 * device sleeps until the device's due time on a futex word that doubles as the quit flag, then
 * runs the due cycle. In stepped mode the devices sit in a list, and an advance runs the earliest
 * due one on the caller's thread after moving the virtual time forward. Both take up a device's
 * reconcile request only after its cycle has ended. Stopping either kind returns when no cycle of
 * that device runs, so its buffers can then be freed.
 */
#include "Clock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "HeldCycles.h"

namespace hal {

namespace {

// Sleeps until CLOCK_MONOTONIC reaches `deadline` (ns) or `*word` is no
// longer `expected`; no lock involved.
void futexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadline) {
  timespec ts;
  // The kernel wants the nanosecond part below one second: 1500000000 becomes 1 s and 500000000
  // ns.
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000ull);
  for (;;) {
    if (word->load(std::memory_order_acquire) != expected) return;
    // The kernel compares the word again before it sleeps, so a store made after the load above
    // ends in EAGAIN, not in a missed wake. FUTEX_WAIT_BITSET takes an absolute deadline, so going
    // round after EINTR does not lengthen the sleep.
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                     expected, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == 0) continue;  // woken: check the word again
    if (errno == EINTR) continue;
    return;  // ETIMEDOUT or EAGAIN (word changed)
  }
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
          nullptr, 0);
}

uint64_t steppedNow(void* context) { return static_cast<SteppedClock*>(context)->now(); }

// Ties a device's place in the schedule to the runner's lifetime. Clearing device_ makes a second
// stop, such as the one from the destructor, do nothing.
class SteppedRegistration : public IORunner {
 public:
  SteppedRegistration(SteppedClock& clock, Device* device) : clock_(clock), device_(device) {}
  ~SteppedRegistration() override { stop(); }
  void stop() override {
    if (device_) clock_.unschedule(device_);
    device_ = nullptr;
  }

 private:
  SteppedClock& clock_;
  Device* device_;
};

}  // namespace

RealTimeRunner::RealTimeRunner(Device* device, bool wantRealTimePriority, std::function<void(Device*)> reconcile)
    : device_(device), reconcile_(std::move(reconcile)) {
  // The thread may run a cycle at once, so the device's timeline and buffers must be ready before
  // a runner is constructed.
  thread_ = std::thread([this, wantRealTimePriority] { loop(wantRealTimePriority); });
}

RealTimeRunner::~RealTimeRunner() { stop(); }

// Must not run on the IO thread, which cannot join itself. A repeated call finds nothing joinable
// and returns.
void RealTimeRunner::stop() {
  if (!thread_.joinable()) return;
  // The flag has to change before the wake; otherwise the thread would wake, still read 0 and
  // sleep on until its deadline.
  quit_.store(1, std::memory_order_release);
  futexWakeAll(&quit_);
  thread_.join();
}

void RealTimeRunner::loop(bool wantRealTimePriority) {
  if (wantRealTimePriority) {
    sched_param param{};
    // Ten below the top of the range: a maximum of 99 gives 89. If the system refuses, the thread
    // carries on with ordinary scheduling and rtPriority_ stays false.
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) > 10 ? sched_get_priority_max(SCHED_FIFO) - 10 : 1;
    rtPriority_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
  }
  pthread_setname_np(pthread_self(), "hal-io");
  LateWakeWatch watch;
  while (quit_.load(std::memory_order_acquire) == 0) {
    futexWaitUntil(&quit_, 0, device_->dueHostTime());
    if (quit_.load(std::memory_order_acquire) != 0) break;
    const uint64_t now = HalHostTimeNow();
    const uint64_t due = device_->dueHostTime();
    if (now < due) continue;  // woke early
    watch.woke(due, now, device_->cycleHostNanos());
    // `true` permits skipping cycles that are long overdue; the stepped clock passes false and
    // runs each one.
    device_->runDueCycle(now, true);
    if (device_->takeReconcileRequest() && reconcile_) reconcile_(device_);
    watch.cycleEnded(HalHostTimeNow());
  }
}

SteppedClock& SteppedClock::instance() {
  // Never destroyed: the process's host clock may point at it until exit.
  static SteppedClock* clock = new SteppedClock;
  return *clock;
}

void SteppedClock::install(uint64_t startTime) {
  // The start time counts only once per process. A later install keeps the virtual time reached so
  // far, so the host clock does not jump back.
  if (!started_) {
    now_.store(startTime, std::memory_order_release);
    started_ = true;
  }
  HalSetHostClock(&steppedNow, this);
}

std::unique_ptr<IORunner> SteppedClock::schedule(Device* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(device);
  return std::make_unique<SteppedRegistration>(*this, device);
}

void SteppedClock::unschedule(Device* device) {
  // The device leaves the list before the wait, so the advancing loop cannot pick it again once
  // its present cycle ends.
  std::unique_lock<std::mutex> lock(mutex_);
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i] == device) {
      devices_.erase(devices_.begin() + static_cast<long>(i));
      break;
    }
  }
  // The cycle may run on the advancing thread right now; the same thread
  // cannot be inside it here (stops asked for from a cycle are deferred).
  if (advancingThread_ != std::this_thread::get_id())
    cycleDone_.wait(lock, [&] { return inCycle_ != device; });
}

uint64_t SteppedClock::nextDueTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t best = UINT64_MAX;
  for (Device* d : devices_) best = std::min(best, d->dueHostTime());
  return best;
}

void SteppedClock::advanceTo(uint64_t target) {
  std::lock_guard<std::mutex> advancing(advanceMutex_);
  for (;;) {
    Device* next = nullptr;
    uint64_t due = UINT64_MAX;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Device* d : devices_) {
        const uint64_t t = d->dueHostTime();
        if (t > target) continue;
        // Equal due times go by device ID, which makes the order repeatable: with devices 5 and 3
        // both due at 100, device 3 runs first.
        if (!next || t < due || (t == due && d->id() < next->id())) {
          next = d;
          due = t;
        }
      }
      if (!next) break;
      // Claimed under the same lock as the choice, so unschedule either removes the device before
      // it is chosen or sees it here and waits.
      inCycle_ = next;
      advancingThread_ = std::this_thread::get_id();
    }
    // An overdue device runs at the current time; the clock does not move back to its due time.
    if (due > now_.load(std::memory_order_relaxed)) now_.store(due, std::memory_order_release);
    next->runDueCycle(now_.load(std::memory_order_relaxed), false);
    // While inCycle_ names it, nobody can finish stopping the device, so it
    // is still alive here.
    std::shared_ptr<Device> stopping;
    // The reference must be taken before inCycle_ is cleared, since another thread may then finish
    // its stop and drop the device.
    if (next->takeReconcileRequest()) stopping = std::static_pointer_cast<Device>(next->shared_from_this());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inCycle_ = nullptr;
    }
    cycleDone_.notify_all();
    // Runs without mutex_, because stopping the IO leads back into unschedule, which locks it.
    if (stopping) stopping->reconcileIO();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    advancingThread_ = std::thread::id();
  }
  if (target > now_.load(std::memory_order_relaxed)) now_.store(target, std::memory_order_release);
}

}  // namespace hal
