// Graph cycles that went by without one of our PipeWire nodes while the data
// thread that runs it was not at work: the machine held the thread (a virtual
// CPU stopped by its host, a thread of higher priority on its CPU), or what
// it waits for came late. Nothing the thread does can bring such a cycle
// back; a sound card at the end of the chain plays or hears nothing for it,
// as it does where any other client of the audio graph is held.
//
// Each process callback of ours notes the cycle it runs for (`noteCycle`,
// `HeldCycleWatch`): where the cycle started more than half a period later
// than the last one's end was due, the node missed one; if its thread spent
// less than a quarter of a period of its own CPU time since its last cycle
// began, its own work did not make it late (the real-time paths never lock or
// wait), and the stretch of time goes into the log of held threads
// (`HeldCycles.h`). A cycle missed while the thread was at work is not
// logged: that one is ours.
#pragma once

#include <spa/node/io.h>
#include <time.h>

#include <cstdint>

#include "HeldCycles.h"

namespace hal::pw {

// One node's watch on its cycles. Belongs to its data thread.
class HeldCycleWatch {
 public:
  // The cycle due at `dueNs` and lasting `periodNs` runs now, the thread
  // having used `threadCpuNs` of CPU time so far.
  void cycle(uint64_t dueNs, uint64_t periodNs, uint64_t threadCpuNs);
  void cycle(uint64_t dueNs, uint64_t periodNs) { cycle(dueNs, periodNs, threadCpuNanoseconds()); }

  static uint64_t threadCpuNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
  }

 private:
  uint64_t lastDueNs_ = 0;
  uint64_t lastPeriodNs_ = 0;
  uint64_t lastCpuNs_ = 0;
};

// A PipeWire node's process callback notes the graph cycle of `position`
// it runs for.
inline void noteCycle(HeldCycleWatch& watch, const spa_io_position* position) {
  if (!position || position->clock.duration == 0 || position->clock.rate.denom == 0) return;
  const spa_io_clock& clock = position->clock;
  // The cycle's length: duration ticks of num/denom seconds.
  const double tick = double(clock.rate.num ? clock.rate.num : 1) / double(clock.rate.denom);
  watch.cycle(clock.nsec, uint64_t(double(clock.duration) * tick * 1e9));
}

}  // namespace hal::pw
