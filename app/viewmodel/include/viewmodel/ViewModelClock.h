// The view model's timers and delays: Qt timers on the main thread in the
// application, a clock that tests advance by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QObject>

namespace tandrel {

class ViewModelClock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimerId = std::uint64_t;  // 0 is never a timer

  virtual ~ViewModelClock() = default;
  // Runs `task` once on the main thread `delay` from now.
  virtual TimerId singleShot(Duration delay, std::function<void()> task) = 0;
  // Runs `task` on the main thread every `interval`, the first time one
  // interval from now.
  virtual TimerId repeating(Duration interval, std::function<void()> task) = 0;
  // Stops a timer; an unknown or finished timer is ignored.
  virtual void cancel(TimerId timer) = 0;
};

// Qt precise timers of the calling (main) thread.
class QtViewModelClock final : public ViewModelClock {
 public:
  QtViewModelClock();
  ~QtViewModelClock() override;
  TimerId singleShot(Duration delay, std::function<void()> task) override;
  TimerId repeating(Duration interval, std::function<void()> task) override;
  void cancel(TimerId timer) override;

 private:
  TimerId start(Duration interval, bool once, std::function<void()> task);

  std::unique_ptr<QObject> owner_;  // parent of every live timer
  std::map<TimerId, QObject*> timers_;
  TimerId next_ = 1;
};

// A clock that stands still until advanced: advance() runs every task that
// falls due, in time order (tasks due at the same instant in the order they
// were scheduled), with now() at each task's time.
class ManualViewModelClock final : public ViewModelClock {
 public:
  TimerId singleShot(Duration delay, std::function<void()> task) override;
  TimerId repeating(Duration interval, std::function<void()> task) override;
  void cancel(TimerId timer) override;

  void advance(Duration by);
  Duration now() const { return now_; }
  // Whether a timer is still scheduled.
  bool isPending(TimerId timer) const { return timers_.count(timer) != 0; }
  std::size_t pendingCount() const { return timers_.size(); }

 private:
  struct Timer {
    Duration due;
    Duration interval;  // zero for a single shot
    std::uint64_t order;
    std::shared_ptr<std::function<void()>> task;
  };
  std::map<TimerId, Timer> timers_;
  Duration now_{0};
  TimerId next_ = 1;
  std::uint64_t order_ = 0;
};

}  // namespace tandrel
