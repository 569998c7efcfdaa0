#include "HeldCycles.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace hal {

namespace {

// Room for some 17 minutes of a cycle missed at every quantum of 64.
constexpr size_t kLogRoom = 1u << 16;

struct Entry {
  std::atomic<uint64_t> fromNs{0};
  std::atomic<uint64_t> toNs{0};  // written last: 0 while the entry is being written
};

Entry gLog[kLogRoom];
std::atomic<size_t> gTaken{0};

}  // namespace

void noteHeldCycles(uint64_t fromNs, uint64_t toNs) {
  if (toNs == 0) return;  // 0 marks an entry being written
  // Several threads may note at once: each takes an entry of its own.
  const size_t at = gTaken.fetch_add(1, std::memory_order_relaxed);
  if (at >= kLogRoom) return;
  gLog[at].fromNs.store(fromNs, std::memory_order_relaxed);
  gLog[at].toNs.store(toNs, std::memory_order_release);
}

std::vector<HeldCycles> heldCyclesSince(uint64_t sinceNs) {
  std::vector<HeldCycles> out;
  const size_t taken = std::min(gTaken.load(std::memory_order_acquire), kLogRoom);
  for (size_t i = 0; i < taken; ++i) {
    const uint64_t to = gLog[i].toNs.load(std::memory_order_acquire);
    if (to > sinceNs) out.push_back({gLog[i].fromNs.load(std::memory_order_relaxed), to});
  }
  return out;
}

}  // namespace hal
