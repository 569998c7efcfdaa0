// The two ways a running device's cycles are driven: an IO thread per device
// sleeping to absolute host times (real-time mode), or the stepped clock,
// whose virtual host time moves only when a test advances it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Device.h"

namespace hal {

// One IO thread for one running device.
class RealTimeRunner : public IORunner {
 public:
  // `reconcile` runs on the IO thread after a cycle in which the device's
  // last procedure stopped itself; it must hand the stop to another thread.
  RealTimeRunner(Device* device, bool wantRealTimePriority, std::function<void(Device*)> reconcile);
  ~RealTimeRunner() override;
  void stop() override;
  bool realTimePriority() const override { return rtPriority_.load(); }

 private:
  void loop(bool wantRealTimePriority);

  Device* device_;
  std::function<void(Device*)> reconcile_;
  std::atomic<uint32_t> quit_{0};
  std::atomic<bool> rtPriority_{false};
  std::thread thread_;
};

// Virtual host time and the schedule of running devices in stepped mode.
class SteppedClock {
 public:
  static SteppedClock& instance();

  void install(uint64_t startTime);  // makes it the process's host clock
  uint64_t now() const { return now_.load(std::memory_order_acquire); }
  bool started() const { return started_; }

  std::unique_ptr<IORunner> schedule(Device* device);
  void unschedule(Device* device);  // waits while the device's cycle runs on another thread

  // Runs the due cycles up to `target` in (due time, device id) order; a
  // device whose procedures all stopped from its own cycle is stopped
  // right after that cycle, on the caller's thread.
  void advanceTo(uint64_t target);
  uint64_t nextDueTime();

 private:
  std::atomic<uint64_t> now_{0};
  bool started_ = false;
  std::mutex advanceMutex_;  // one advance at a time
  std::mutex mutex_;
  std::condition_variable cycleDone_;
  std::vector<Device*> devices_;
  Device* inCycle_ = nullptr;
  std::thread::id advancingThread_;
};

}  // namespace hal
