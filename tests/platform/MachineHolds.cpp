#include "MachineHolds.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>

namespace pwtest {

namespace {

constexpr int64_t kPeriodNs = 1000000;
constexpr size_t kMostHolds = 1 << 16;

int64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::vector<HeldStretch> heldStretches(std::vector<MachineHold> holds, int64_t atLeastNs, int64_t gapNs) {
  std::erase_if(holds, [&](const MachineHold& h) { return h.lengthNs < atLeastNs; });
  std::sort(holds.begin(), holds.end(), [](const MachineHold& a, const MachineHold& b) { return a.fromNs < b.fromNs; });
  std::vector<HeldStretch> stretches;
  uint64_t cpus = 0;
  for (const MachineHold& h : holds) {
    if (stretches.empty() || h.fromNs > stretches.back().toNs + gapNs) {
      stretches.push_back({h.fromNs, h.fromNs, 0, 0});
      cpus = 0;
    }
    HeldStretch& s = stretches.back();
    s.toNs = std::max(s.toNs, h.fromNs + h.lengthNs);
    s.longestMs = std::max(s.longestMs, double(h.lengthNs) / 1e6);
    cpus |= uint64_t(1) << (h.cpu % 64);
    s.cpus = std::popcount(cpus);
  }
  return stretches;
}

MachineHoldWatch::MachineHoldWatch(int64_t shortestNs) : shortestNs_(shortestNs) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    auto w = std::make_unique<Watcher>();
    w->noted.resize(kMostHolds);
    Watcher& ref = *w;
    watchers_.push_back(std::move(w));
    ref.thread = std::thread([this, &ref, cpu] { run(ref, cpu); });
  }
  watching_ = !watchers_.empty();
  for (auto& w : watchers_) {
    while (w->ready.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (w->ready.load(std::memory_order_acquire) < 0) watching_ = false;
  }
  if (!watching_) {
    quit_.store(true, std::memory_order_release);
    for (auto& w : watchers_) w->thread.join();
    watchers_.clear();
  }
}

MachineHoldWatch::~MachineHoldWatch() {
  quit_.store(true, std::memory_order_release);
  for (auto& w : watchers_) w->thread.join();
}

void MachineHoldWatch::run(Watcher& w, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  const bool ready = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                     pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  w.ready.store(ready ? 1 : -1, std::memory_order_release);
  if (!ready) return;
  int64_t due = monotonicNs();
  while (!quit_.load(std::memory_order_acquire)) {
    due += kPeriodNs;
    const timespec at{time_t(due / 1000000000), long(due % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const int64_t now = monotonicNs();
    if (now - due < shortestNs_) continue;
    const size_t n = w.count.load(std::memory_order_relaxed);
    if (n < w.noted.size()) {
      w.noted[n] = {due, now - due, cpu};
      w.count.store(n + 1, std::memory_order_release);
    }
    due = now;  // a hold is noted once, not once per period it covered
  }
}

std::vector<MachineHold> MachineHoldWatch::holds() const {
  std::vector<MachineHold> all;
  for (const auto& w : watchers_) {
    const size_t n = w->count.load(std::memory_order_acquire);
    all.insert(all.end(), w->noted.begin(), w->noted.begin() + long(n));
  }
  return all;
}

}  // namespace pwtest
