/*
 * Two clocks run callbacks after a delay or at an interval, and both hand out ids that cancel
 * accepts. One wraps Qt timers driven by the event loop, while the other keeps its own time and
 * runs tasks only inside advance, on the caller's thread. Both drop a one-shot from timers_ before
 * its task runs, so the task can schedule or cancel freely.
 */
#include "viewmodel/ViewModelClock.h"

#include <QTimer>
#include <algorithm>
#include <utility>

namespace tandrel {

// ---- Qt timers ----------------------------------------------------------------

QtViewModelClock::QtViewModelClock() : owner_(std::make_unique<QObject>()) {}

// The timers are children of owner_, so they are destroyed with it and pending tasks don't run.
QtViewModelClock::~QtViewModelClock() = default;

ViewModelClock::TimerId QtViewModelClock::singleShot(Duration delay, std::function<void()> task) {
  return start(delay, true, std::move(task));
}

ViewModelClock::TimerId QtViewModelClock::repeating(Duration interval, std::function<void()> task) {
  return start(interval, false, std::move(task));
}

ViewModelClock::TimerId QtViewModelClock::start(Duration interval, bool once, std::function<void()> task) {
  const TimerId id = next_++;
  auto* timer = new QTimer(owner_.get());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(once);
  // QTimer counts whole milliseconds; 1/30 s becomes 33 ms.
  timer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, once, task = std::move(task)] {
    if (once) cancel(id);  // forget the timer before the task may schedule another
    task();
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

void QtViewModelClock::cancel(TimerId timer) {
  const auto found = timers_.find(timer);
  // An id that has already fired or been cancelled is ignored.
  if (found == timers_.end()) return;
  QObject* object = found->second;
  timers_.erase(found);
  static_cast<QTimer*>(object)->stop();
  object->deleteLater();  // may be the timer whose timeout is running
}

// ---- Manual clock ---------------------------------------------------------------

ViewModelClock::TimerId ManualViewModelClock::singleShot(Duration delay, std::function<void()> task) {
  const TimerId id = next_++;
  // A negative delay counts as zero, so the task is due at the next advance, even advance(0).
  timers_[id] = Timer{now_ + std::max(delay, Duration::zero()), Duration::zero(), order_++,
                      std::make_shared<std::function<void()>>(std::move(task))};
  return id;
}

ViewModelClock::TimerId ManualViewModelClock::repeating(Duration interval, std::function<void()> task) {
  const TimerId id = next_++;
  // At least one tick: a zero interval marks a one-shot in advance.
  const Duration step = std::max(interval, Duration(1));
  timers_[id] = Timer{now_ + step, step, order_++, std::make_shared<std::function<void()>>(std::move(task))};
  return id;
}

void ManualViewModelClock::cancel(TimerId timer) { timers_.erase(timer); }

// Ties go to the lowest order, renewed at each repeat. From 0, with a 30 ms repeater added before
// a 60 ms one-shot, advancing 100 ms runs the repeater at 30, the one-shot then the repeater at
// 60, and the repeater at 90.
void ManualViewModelClock::advance(Duration by) {
  const Duration end = now_ + by;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due > end) continue;
      if (next == timers_.end() || it->second.due < next->second.due ||
          (it->second.due == next->second.due && it->second.order < next->second.order))
        next = it;
    }
    if (next == timers_.end()) break;
    // Timers that a task starts count from its due time and can still fire within this call.
    now_ = next->second.due;
    const auto task = next->second.task;  // the task may cancel its own timer
    // The table is updated before the task runs, because the task may erase this entry and
    // invalidate next.
    if (next->second.interval == Duration::zero()) {
      timers_.erase(next);
    } else {
      next->second.due += next->second.interval;
      next->second.order = order_++;
    }
    (*task)();
  }
  now_ = end;
}

}  // namespace tandrel
