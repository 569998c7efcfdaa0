// A value the control side replaces while IO cycles read it, without the
// cycles locking or taking references: a cycle reads the current pointer,
// the control side publishes a new value, waits until every cycle that may
// still hold the old one has ended, and only then lets the old one go.
//
// The publishing store and the cycle's load are sequentially consistent, as
// are the cycle sequence updates and the load Device::waitCycleBoundary makes:
// either the waiter sees the reader's cycle running (and waits for it), or
// that cycle loads the new value. With a release store the new pointer could
// still be unseen while the waiter finds no cycle running, and the old value
// would be freed under a cycle that had just begun.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace hal {

template <class T>
class CycleShared {
 public:
  explicit CycleShared(std::shared_ptr<T> initial = nullptr) : owner_(std::move(initial)) {
    current_.store(owner_.get(), std::memory_order_seq_cst);
  }
  CycleShared(const CycleShared&) = delete;
  CycleShared& operator=(const CycleShared&) = delete;

  // IO side: the value (may be null), valid until the running cycle ends.
  T* get() const { return current_.load(std::memory_order_seq_cst); }
  // Control side (callers serialize publishing): the value published last.
  const std::shared_ptr<T>& owner() const { return owner_; }
  // Control side: publishes `next`. `waitReaders()` returns once no cycle
  // that may read this value runs; the previous value is released after it.
  template <class Wait>
  void publish(std::shared_ptr<T> next, Wait&& waitReaders) {
    current_.store(next.get(), std::memory_order_seq_cst);
    waitReaders();
    owner_ = std::move(next);
  }

 private:
  std::shared_ptr<T> owner_;
  std::atomic<T*> current_{nullptr};
};

}  // namespace hal
