// A watch on the machine itself, for measurements that must tell a stop of
// the whole machine from a fault of the audio chain. On a virtual machine
// the host may hold a virtual CPU, or all of them at once, for tens of
// milliseconds; every thread on it stops, the audio threads included, and a
// chain with less room than the hold breaks where one with more rides
// through. One thread per CPU the process may run on, pinned there at the
// highest real-time priority, wakes every millisecond: nothing in the
// machine outranks it, so a wake-up that comes late by more than a couple
// of milliseconds means the CPU itself did not run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace pwtest {

struct MachineHold {
  int64_t fromNs = 0;    // CLOCK_MONOTONIC, when the CPU should have woken
  int64_t lengthNs = 0;  // how late it woke
  int cpu = 0;
};

// A stretch in which the machine was held: holds of at least a length on
// any CPU, those less than a gap apart taken as one (a host that stops a
// virtual machine stops each of its CPUs for a while, and may stop it again
// a few milliseconds later).
struct HeldStretch {
  int64_t fromNs = 0, toNs = 0;
  double longestMs = 0;
  int cpus = 0;  // CPUs held that long in it

  // Whether `atNs` lies in the stretch widened by `beforeNs` and `afterNs`.
  bool covers(int64_t atNs, int64_t beforeNs, int64_t afterNs) const {
    return atNs >= fromNs - beforeNs && atNs <= toNs + afterNs;
  }
};

std::vector<HeldStretch> heldStretches(std::vector<MachineHold> holds, int64_t atLeastNs, int64_t gapNs);

class MachineHoldWatch {
 public:
  // Holds of at least `shortestNs` are noted.
  explicit MachineHoldWatch(int64_t shortestNs = 2000000);
  ~MachineHoldWatch();
  MachineHoldWatch(const MachineHoldWatch&) = delete;
  MachineHoldWatch& operator=(const MachineHoldWatch&) = delete;

  // False where the machine refused the threads their priority or their
  // CPU (no rights): a late wake-up would then prove nothing, and no hold
  // is ever reported.
  bool watching() const { return watching_; }
  // The holds noted so far, on every watched CPU.
  std::vector<MachineHold> holds() const;

 private:
  struct Watcher {
    std::thread thread;
    std::vector<MachineHold> noted;  // preallocated; the thread fills it
    std::atomic<size_t> count{0};
    std::atomic<int> ready{0};       // 1 pinned and real-time, -1 refused
  };
  void run(Watcher& w, int cpu);

  const int64_t shortestNs_;
  std::atomic<bool> quit_{false};
  std::vector<std::unique_ptr<Watcher>> watchers_;
  bool watching_ = false;
};

}  // namespace pwtest
