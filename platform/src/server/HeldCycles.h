// A log of the stretches of time in which the machine held one of our
// real-time threads while it had nothing of ours to do: a virtual CPU stopped
// by its host, a thread of higher priority on its CPU, a timer that fired
// late. Nothing the thread does can bring such time back; its cycles come
// late or not at all, as any other client of the audio graph's do when the
// machine holds it. Whoever tells a fault of ours from one of the machine's
// reads the log (`heldCyclesSince`).
//
// Two kinds of thread note here: a PipeWire node's data thread that missed a
// graph cycle while not at work (`pw::HeldCycleWatch`), and a device's IO
// thread on the server's clock that woke late from its sleep
// (`LateWakeWatch`).
#pragma once

#include <cstdint>
#include <vector>

namespace hal {

// Host time (CLOCK_MONOTONIC ns) a thread of ours was held: from when its
// cycle was due to when it ran.
struct HeldCycles {
  uint64_t fromNs = 0;
  uint64_t toNs = 0;
};

// A thread's gap longer than this is a new start of its cycles, not a hold.
constexpr uint64_t kHeldNewStartNs = 1'000'000'000;

// Appends to the log (real-time safe: no lock, no allocation). Past the
// log's room, nothing more is kept.
void noteHeldCycles(uint64_t fromNs, uint64_t toNs);

// The log's entries that end after `sinceNs`, in the order noted.
std::vector<HeldCycles> heldCyclesSince(uint64_t sinceNs);

// The watch of an IO thread that sleeps until its device's next cycle is
// due. Where it wakes more than `lateNs(period)` after that, having slept
// (its last cycle ended before the due time), nothing of ours kept it: the
// time goes into the log. A thread still at work when its cycle came due is
// late from its own work, which stays ours. Belongs to the IO thread.
class LateWakeWatch {
 public:
  // The least lateness logged: a period of the device, and no less than
  // 2 ms. A ring that an IO thread writes in blocks of its period keeps
  // about a block of room, and some 2 ms at the smallest buffers, for a
  // writer that comes late; a wake later than that may run a ring dry
  // downstream, and an earlier one, common on a loaded machine, cannot.
  static constexpr uint64_t kLeastLateNs = 2'000'000;
  static uint64_t lateNs(uint64_t periodNs) { return periodNs > kLeastLateNs ? periodNs : kLeastLateNs; }

  // The thread woke at `nowNs` for the cycle due at `dueNs`, which lasts
  // `periodNs`.
  void woke(uint64_t dueNs, uint64_t nowNs, uint64_t periodNs) {
    const bool slept = lastEndNs_ != 0 && lastEndNs_ < dueNs;
    if (slept && nowNs > dueNs + lateNs(periodNs) && nowNs - dueNs < kHeldNewStartNs) noteHeldCycles(dueNs, nowNs);
  }
  // Its cycle ended at `nowNs`; it sleeps until the next one is due.
  void cycleEnded(uint64_t nowNs) { lastEndNs_ = nowNs; }

 private:
  uint64_t lastEndNs_ = 0;
};

}  // namespace hal
