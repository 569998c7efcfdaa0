/*
 * Collects how long process callbacks take, through a fixed ring that data threads write without
 * locks and one reader drains. A `CallbackCostScope` takes the time at both ends of a callback and
 * hands the difference to `noteCallbackCost`, which claims the next index and fills its slot.
 * `takeCallbackCosts` copies finished slots out from `gRead` on and counts those overwritten
 * first, and `perGraphCycle` then sums the copies by cycle.
 */
#include "PwCallbackCost.h"

#include <algorithm>
#include <atomic>

#include "PwBridgeRing.h"

namespace hal::pw {

namespace {

// One entry. `seq` is the entry's index + 1 once written, 0 while a writer
// fills it: a reader that finds the same index + 1 before and after reading
// the fields read them whole.
struct Slot {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> cycleNs{0};
  std::atomic<uint64_t> busyNs{0};
  std::atomic<uint32_t> quantum{0};
};

std::atomic<bool> gKeep{false};
std::atomic<uint64_t> gWritten{0};  // entries claimed by writers
std::atomic<uint64_t> gRead{0};     // the reader's next entry
Slot gSlots[kCallbackCostEntries];

}  // namespace

void keepCallbackCosts(bool on) {
  if (on) gRead.store(gWritten.load(std::memory_order_acquire), std::memory_order_relaxed);
  gKeep.store(on, std::memory_order_release);
}

void noteCallbackCost(uint64_t cycleNs, uint32_t quantum, uint64_t busyNs) {
  const uint64_t index = gWritten.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = gSlots[index % kCallbackCostEntries];
  slot.seq.store(0, std::memory_order_relaxed);
  // Keeps the field stores below from being seen ahead of the zero, so a reader that picked up a
  // new field finds `seq` changed on its second look.
  std::atomic_thread_fence(std::memory_order_release);
  slot.cycleNs.store(cycleNs, std::memory_order_relaxed);
  slot.busyNs.store(busyNs, std::memory_order_relaxed);
  slot.quantum.store(quantum, std::memory_order_relaxed);
  slot.seq.store(index + 1, std::memory_order_release);
}

uint64_t takeCallbackCosts(std::vector<CallbackCost>* out) {
  const uint64_t written = gWritten.load(std::memory_order_acquire);
  uint64_t read = gRead.load(std::memory_order_relaxed), lost = 0;
  // With 20000 written and 1000 read, 20000 - 16384 - 1000 = 2616 entries are lost and reading
  // resumes at 3616.
  if (written - read > kCallbackCostEntries) {
    lost = written - kCallbackCostEntries - read;
    read = written - kCallbackCostEntries;
  }
  for (; read < written; ++read) {
    const Slot& slot = gSlots[read % kCallbackCostEntries];
    const uint64_t before = slot.seq.load(std::memory_order_acquire);
    if (before < read + 1) break;  // claimed, not written yet: the next call takes it
    CallbackCost cost;
    cost.cycleNs = slot.cycleNs.load(std::memory_order_relaxed);
    cost.busyNs = slot.busyNs.load(std::memory_order_relaxed);
    cost.quantum = slot.quantum.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before != read + 1 || slot.seq.load(std::memory_order_relaxed) != before) {
      ++lost;  // a writer a whole ring ahead took the slot
      continue;
    }
    out->push_back(cost);
  }
  gRead.store(read, std::memory_order_relaxed);
  return lost;
}

std::vector<CallbackCost> perGraphCycle(std::vector<CallbackCost> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CallbackCost& a, const CallbackCost& b) { return a.cycleNs < b.cycleNs; });
  std::vector<CallbackCost> cycles;
  for (const CallbackCost& e : entries) {
    if (!cycles.empty() && cycles.back().cycleNs == e.cycleNs) {
      cycles.back().busyNs += e.busyNs;
      cycles.back().callbacks += e.callbacks;
    } else {
      cycles.push_back(e);
    }
  }
  // Sorting put the newest cycle last, so input from a single cycle gives an empty result.
  if (!cycles.empty()) cycles.pop_back();
  return cycles;
}

CallbackCostScope::CallbackCostScope(const spa_io_position* position) {
  if (!gKeep.load(std::memory_order_relaxed) || !position || position->clock.nsec == 0) return;
  cycleNs_ = position->clock.nsec;
  quantum_ = static_cast<uint32_t>(position->clock.duration);
  startNs_ = monotonicNanoseconds();
}

CallbackCostScope::~CallbackCostScope() {
  // `startNs_` stays 0 when the constructor returned early. A callback that began while costs were
  // kept is noted even if keeping stops before it ends.
  if (startNs_) noteCallbackCost(cycleNs_, quantum_, monotonicNanoseconds() - startNs_);
}

}  // namespace hal::pw
