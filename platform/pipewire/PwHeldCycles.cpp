/*
 * Compares each cycle's start with the one before and logs the gap when the data thread was hardly
 * at work.
 */
#include "PwHeldCycles.h"

namespace hal::pw {

void HeldCycleWatch::cycle(uint64_t dueNs, uint64_t periodNs, uint64_t threadCpuNs) {
  if (dueNs == 0 || dueNs == lastDueNs_) return;  // no clock, or a second callback in the cycle
  if (lastDueNs_ != 0 && dueNs > lastDueNs_) {
    const uint64_t gap = dueNs - lastDueNs_;
    const bool missed = gap > lastPeriodNs_ + lastPeriodNs_ / 2 && gap < kHeldNewStartNs;
    if (missed && threadCpuNs - lastCpuNs_ < lastPeriodNs_ / 4) noteHeldCycles(lastDueNs_ + lastPeriodNs_, dueNs);
  }
  // Stored even when the clock went backwards, so the next gap is measured from the new start.
  lastDueNs_ = dueNs;
  lastPeriodNs_ = periodNs;
  lastCpuNs_ = threadCpuNs;
}

}  // namespace hal::pw
