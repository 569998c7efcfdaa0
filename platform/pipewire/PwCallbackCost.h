// What tandrel's PipeWire nodes cost the graph: the time each of their
// process callbacks (a device's filter, a tap aggregate's capture stream, a
// virtual device's source and sink) takes, stamped with the graph cycle it
// ran in. Summed per cycle, it is how much of each cycle's period tandrel's
// presence takes from the graph's deadline.
//
// Off unless a measurement asks for it (`keepCallbackCosts`): then each
// callback reads CLOCK_MONOTONIC at its start and end (`CallbackCostScope`)
// and puts one entry into a fixed ring (no lock, no allocation, no wait:
// a claimed slot written under its sequence number, which the reader checks
// before and after it reads). Off, a callback pays a call and one relaxed load.
#pragma once

#include <spa/node/io.h>

#include <cstdint>
#include <vector>

namespace hal::pw {

// One process callback, or (perGraphCycle) one graph cycle's callbacks.
struct CallbackCost {
  uint64_t cycleNs = 0;    // the graph cycle's start (its driver's clock.nsec)
  uint64_t busyNs = 0;     // time inside the callback(s)
  uint32_t quantum = 0;    // the cycle's frames (clock.duration)
  uint32_t callbacks = 1;  // callbacks summed
};

// Entries the ring holds before the oldest unread are overwritten.
constexpr uint64_t kCallbackCostEntries = 16384;

// Starts or stops keeping the callbacks' costs; starting drops what was kept.
// Not on a data thread.
void keepCallbackCosts(bool on);

// Data thread: one callback's time into the ring, when costs are kept.
void noteCallbackCost(uint64_t cycleNs, uint32_t quantum, uint64_t busyNs);

// The entries written since the last call, oldest first, appended to `out`
// (which may allocate: not on a data thread); returns how many were lost,
// overwritten before they were read. One reader at a time.
uint64_t takeCallbackCosts(std::vector<CallbackCost>* out);

// The entries of each graph cycle summed, in the order of the cycles. A
// cycle whose callbacks ran on several threads is summed across them; the
// newest cycle is left out, as its callbacks may not all have been taken yet.
std::vector<CallbackCost> perGraphCycle(std::vector<CallbackCost> entries);

// Times a process callback's body for the graph cycle of `position`: put it
// first in the callback. Nothing is read while costs are not kept, nor
// without a cycle to stamp.
class CallbackCostScope {
 public:
  explicit CallbackCostScope(const spa_io_position* position);
  ~CallbackCostScope();
  CallbackCostScope(const CallbackCostScope&) = delete;
  CallbackCostScope& operator=(const CallbackCostScope&) = delete;

 private:
  uint64_t cycleNs_ = 0, startNs_ = 0;
  uint32_t quantum_ = 0;
};

}  // namespace hal::pw
