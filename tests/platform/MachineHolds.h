// A watch on the machine itself, for measurements that must tell a stop of
// the whole machine from a fault of the audio chain. On a virtual machine
// the host may hold a virtual CPU, or all of them at once, for tens of
// milliseconds; every thread on it stops, the audio threads included, and a
// chain with less room than the hold breaks where one with more rides
// through. One thread per CPU the process may run on, pinned there at the
// highest real-time priority, wakes every millisecond: nothing in the
// machine outranks it, so a wake-up that comes late by more than a couple
// of milliseconds means the CPU itself did not run.
//
// Not every such hold is the host's. The kernel keeps real-time threads to
// 95 % of a CPU (sched_rt_runtime_us): a real-time thread that keeps its
// CPU busy gets every real-time thread on it, the watch's included, held
// for about 50 ms a second. And a hold of one CPU stops only the threads
// on it. So at each hold the watch notes whether an audio thread of this
// process was on the CPU held (an engine IO thread, named
// kEngineThreadName, or any real-time thread: a PipeWire node's data
// thread, the engine's included), and whether a real-time thread of this
// process had kept that CPU busy before it. Threads that start after the
// watch are followed from the next sample on (every 100 ms).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace pwtest {

// The name the engine gives its IO threads (platform/src/server/Clock.cpp).
inline constexpr const char* kEngineThreadName = "hal-io";

struct MachineHold {
  int64_t fromNs = 0;    // CLOCK_MONOTONIC, when the CPU should have woken
  int64_t lengthNs = 0;  // how late it woke
  int cpu = 0;
  bool engineThere = false;  // an audio thread of this process's was on this CPU as it ended
  bool ownThread = false;    // a real-time thread of this process's kept this CPU busy before it
};

// A stretch in which the machine was held: holds of at least a length on
// any CPU, those less than a gap apart taken as one (a host that stops a
// virtual machine stops each of its CPUs for a while, and may stop it again
// a few milliseconds later).
struct HeldStretch {
  int64_t fromNs = 0, toNs = 0;
  double longestMs = 0;
  int cpus = 0;      // CPUs held that long in it
  int ownCpus = 0;   // of them, those a real-time thread of this process's kept busy
  bool engineCpu = false;  // a hold not of this process's own on a CPU an audio thread of its was on
  // Whether the stretch could have held the process's audio threads without
  // the process holding it itself: every watched CPU held by something else
  // than this process's threads, or the CPU an audio thread of its was on.
  bool excuses = false;

  // Whether `atNs` lies in the stretch widened by `beforeNs` and `afterNs`.
  bool covers(int64_t atNs, int64_t beforeNs, int64_t afterNs) const {
    return atNs >= fromNs - beforeNs && atNs <= toNs + afterNs;
  }
};

// `cpusWatched`: how many CPUs the watch watched (MachineHoldWatch::cpus()).
std::vector<HeldStretch> heldStretches(std::vector<MachineHold> holds, int64_t atLeastNs, int64_t gapNs,
                                       int cpusWatched);

// Breaks of one recording (CLOCK_MONOTONIC of the graph cycle each came
// in), and those of them within a stretch that excuses them, widened from
// a cycle before it to two cycles, its own length and `aftermathNs` after
// its end (what a stop costs a chain once it ends).
struct BreakTally {
  size_t breaks = 0, excused = 0;
  size_t counted() const { return breaks - excused; }
};
BreakTally tallyBreaks(const std::vector<int64_t>& atNs, const std::vector<HeldStretch>& stretches, int64_t cycleNs,
                       int64_t aftermathNs);

// A chain's breaks against those of its source over the same time: a break
// on either side within an excusing stretch counts on neither, so a hold
// that broke both leaves no allowance for a break of the chain elsewhere.
struct BreaksAgainstSource {
  BreakTally chain, source;
  bool chainBrokeMore() const { return chain.counted() > source.counted(); }
};
BreaksAgainstSource compareBreaks(const std::vector<int64_t>& chainAtNs, const std::vector<int64_t>& sourceAtNs,
                                  const std::vector<HeldStretch>& stretches, int64_t cycleNs, int64_t aftermathNs);

class MachineHoldWatch {
 public:
  // Holds of at least `shortestNs` are noted. The real-time threads of
  // this process, and its engine IO threads, are followed: those running
  // as the watch starts, and those that start later from the next sample.
  explicit MachineHoldWatch(int64_t shortestNs = 2000000);
  ~MachineHoldWatch();
  MachineHoldWatch(const MachineHoldWatch&) = delete;
  MachineHoldWatch& operator=(const MachineHoldWatch&) = delete;

  // False where the machine refused the threads their priority or their
  // CPU (no rights): a late wake-up would then prove nothing, and no hold
  // is ever reported.
  bool watching() const { return watching_; }
  int cpus() const { return int(watchers_.size()); }
  // The holds noted so far, on every watched CPU.
  std::vector<MachineHold> holds() const;

  static constexpr size_t kMostThreads = 96;
  // The name of the watch's own threads, which it does not follow.
  static constexpr const char* kThreadName = "machine-watch";

 private:
  // The run time (ns, -1 for a thread gone) of each followed thread at a
  // moment, written by the sampler and read by the watch threads.
  struct RunTimes {
    std::atomic<int64_t> atNs{0};
    std::atomic<int64_t> ns[kMostThreads] = {};
  };
  static constexpr size_t kSamples = 16;
  struct Watcher {
    std::thread thread;
    std::vector<MachineHold> noted;  // preallocated; the thread fills it
    std::atomic<size_t> count{0};
    std::atomic<int> ready{0};       // 1 pinned and real-time, -1 refused
  };
  // Written by the sampler before followedCount_ counts it, read by the
  // watch threads.
  struct Followed {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> engine{false};
  };
  void run(Watcher& w, int cpu);
  // Follows the process's audio threads not yet followed.
  void follow();
  void sample();
  void judge(MachineHold& hold) const;

  const int64_t shortestNs_;
  std::atomic<bool> quit_{false};
  std::vector<std::unique_ptr<Watcher>> watchers_;
  Followed followed_[kMostThreads];
  std::atomic<size_t> followedCount_{0};
  RunTimes samples_[kSamples];    // a ring, the newest at sampled_ - 1
  std::atomic<size_t> sampled_{0};
  std::thread sampler_;
  bool watching_ = false;
};

}  // namespace pwtest
