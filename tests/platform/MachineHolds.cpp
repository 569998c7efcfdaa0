#include "MachineHolds.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pwtest {

namespace {

constexpr int64_t kPeriodNs = 1000000;
constexpr size_t kMostHolds = 1 << 16;
// How often the followed threads' run time is sampled, and how long before
// a hold the sample it is judged from: a thread that kept a CPU busy over
// the last 100 to 200 ms before a hold is told from one that ran its few
// per cent. The sampler runs at normal priority: its reads (about 15 us
// each on a virtual machine) never hold an audio thread up.
constexpr int64_t kSampleEveryNs = 100000000;

int64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A small /proc file read whole into `buffer`, NUL-terminated, with no
// allocation (the watch's threads read them at real-time priority); false
// where it is gone.
bool readSmall(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buffer, size - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  return true;
}

// From /proc/self/task/<tid>/stat: the thread's name, the CPU it runs or
// last ran on (field 39) and its scheduling policy (field 41).
bool readStat(pid_t tid, int* processor, int* policy, char* name = nullptr, size_t nameSize = 0) {
  char path[64], text[1024];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  if (!readSmall(path, text, sizeof text)) return false;
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (!open || !close || close < open) return false;
  if (name) {
    const size_t n = std::min(size_t(close - open - 1), nameSize - 1);
    std::memcpy(name, open + 1, n);
    name[n] = 0;
  }
  // Field 3 (the state) follows the name; each later one a space further.
  const char* at = close + 2;
  for (int field = 3; field < 41 && at; ++field) {
    if (field == 39) *processor = std::atoi(at);
    at = std::strchr(at, ' ');
    if (at) ++at;
  }
  if (!at) return false;
  *policy = std::atoi(at);
  return true;
}

// The thread's time on a CPU so far (ns, /proc/self/task/<tid>/schedstat),
// -1 where it is gone.
int64_t runTimeOf(pid_t tid) {
  char path[64], text[128];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(tid));
  if (!readSmall(path, text, sizeof text)) return -1;
  return std::strtoll(text, nullptr, 10);
}

}  // namespace

std::vector<HeldStretch> heldStretches(std::vector<MachineHold> holds, int64_t atLeastNs, int64_t gapNs,
                                       int cpusWatched) {
  std::erase_if(holds, [&](const MachineHold& h) { return h.lengthNs < atLeastNs; });
  std::sort(holds.begin(), holds.end(), [](const MachineHold& a, const MachineHold& b) { return a.fromNs < b.fromNs; });
  std::vector<HeldStretch> stretches;
  uint64_t cpus = 0, own = 0, others = 0;
  for (const MachineHold& h : holds) {
    if (stretches.empty() || h.fromNs > stretches.back().toNs + gapNs) {
      stretches.push_back({h.fromNs, h.fromNs});
      cpus = own = others = 0;
    }
    HeldStretch& s = stretches.back();
    s.toNs = std::max(s.toNs, h.fromNs + h.lengthNs);
    s.longestMs = std::max(s.longestMs, double(h.lengthNs) / 1e6);
    const uint64_t bit = uint64_t(1) << (h.cpu % 64);
    cpus |= bit;
    if (h.ownThread) {
      own |= bit;
    } else {
      others |= bit;
      s.engineCpu = s.engineCpu || h.engineThere;
    }
    s.cpus = std::popcount(cpus);
    s.ownCpus = std::popcount(own);
    s.excuses = s.engineCpu || (cpusWatched > 0 && std::popcount(others) >= cpusWatched);
  }
  return stretches;
}

BreakTally tallyBreaks(const std::vector<int64_t>& atNs, const std::vector<HeldStretch>& stretches, int64_t cycleNs,
                       int64_t aftermathNs) {
  BreakTally tally;
  for (int64_t at : atNs) {
    ++tally.breaks;
    tally.excused += std::any_of(stretches.begin(), stretches.end(), [&](const HeldStretch& h) {
      return h.excuses && h.covers(at, cycleNs, 2 * cycleNs + (h.toNs - h.fromNs) + aftermathNs);
    });
  }
  return tally;
}

BreaksAgainstSource compareBreaks(const std::vector<int64_t>& chainAtNs, const std::vector<int64_t>& sourceAtNs,
                                  const std::vector<HeldStretch>& stretches, int64_t cycleNs, int64_t aftermathNs) {
  return {tallyBreaks(chainAtNs, stretches, cycleNs, aftermathNs),
          tallyBreaks(sourceAtNs, stretches, cycleNs, aftermathNs)};
}

void MachineHoldWatch::follow() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  size_t count = followedCount_.load(std::memory_order_relaxed);
  while (const dirent* e = readdir(tasks)) {
    const pid_t tid = pid_t(std::atoi(e->d_name));
    int processor = 0, policy = 0;
    char name[32];
    if (tid <= 0 || count == kMostThreads || !readStat(tid, &processor, &policy, name, sizeof name) ||
        std::strcmp(name, kThreadName) == 0)
      continue;
    const bool engine = std::strcmp(name, kEngineThreadName) == 0;
    if (!engine && policy != SCHED_FIFO && policy != SCHED_RR) continue;
    bool known = false;
    for (size_t i = 0; i < count && !known; ++i) known = followed_[i].tid.load(std::memory_order_relaxed) == tid;
    if (known) continue;
    // Every real-time thread of the process is an audio thread of its (a
    // PipeWire node's data thread, an IO thread): a hold of its CPU may
    // have held the audio.
    followed_[count].tid.store(tid, std::memory_order_relaxed);
    followed_[count].engine.store(true, std::memory_order_relaxed);
    followedCount_.store(++count, std::memory_order_release);
  }
  closedir(tasks);
}

MachineHoldWatch::MachineHoldWatch(int64_t shortestNs) : shortestNs_(shortestNs) {
  follow();
  sample();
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
    return;
  }
  sampler_ = std::thread([this] {
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    for (int64_t next = monotonicNs() + kSampleEveryNs; !quit_.load(std::memory_order_acquire);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (monotonicNs() < next) continue;
      follow();
      sample();
      next += kSampleEveryNs;
    }
  });
}

MachineHoldWatch::~MachineHoldWatch() {
  quit_.store(true, std::memory_order_release);
  for (auto& w : watchers_) w->thread.join();
  if (sampler_.joinable()) sampler_.join();
}

void MachineHoldWatch::run(Watcher& w, int cpu) {
  pthread_setname_np(pthread_self(), kThreadName);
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
      MachineHold hold{due, now - due, cpu};
      judge(hold);
      w.noted[n] = hold;
      w.count.store(n + 1, std::memory_order_release);
    }
    due = monotonicNs();  // a hold is noted once, not once per period it covered
  }
}

void MachineHoldWatch::sample() {
  const size_t n = sampled_.load(std::memory_order_relaxed);
  RunTimes& into = samples_[n % kSamples];
  // A thread not yet followed has no run time in the sample (-1).
  const size_t count = followedCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < kMostThreads; ++i)
    into.ns[i].store(i < count ? runTimeOf(followed_[i].tid.load(std::memory_order_relaxed)) : -1,
                     std::memory_order_relaxed);
  into.atNs.store(monotonicNs(), std::memory_order_relaxed);
  sampled_.store(n + 1, std::memory_order_release);
}

// Read as the watch thread wakes after the hold, before anything else on
// its CPU runs: a thread held there still shows that CPU as its own. A
// real-time thread that ran for more than half the time from a sample at
// least kSampleEveryNs before the hold (or the oldest kept) to the hold
// kept the CPU busy; a thread of an engine runs a few per cent of it.
void MachineHoldWatch::judge(MachineHold& hold) const {
  const size_t n = sampled_.load(std::memory_order_acquire);
  // The slot after the newest may be being written: it is not read.
  size_t from = n - 1;
  while (from > 0 && n - from < kSamples - 1 &&
         samples_[from % kSamples].atNs.load(std::memory_order_relaxed) > hold.fromNs - kSampleEveryNs)
    --from;
  const RunTimes& before = samples_[from % kSamples];
  const int64_t span = hold.fromNs - before.atNs.load(std::memory_order_relaxed);
  const size_t count = followedCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const pid_t tid = followed_[i].tid.load(std::memory_order_relaxed);
    int processor = -1, policy = 0;
    if (!readStat(tid, &processor, &policy) || processor != hold.cpu) continue;
    hold.engineThere = hold.engineThere || followed_[i].engine.load(std::memory_order_relaxed);
    const bool realTime = policy == SCHED_FIFO || policy == SCHED_RR;
    const int64_t was = before.ns[i].load(std::memory_order_relaxed), ran = realTime ? runTimeOf(tid) : -1;
    if (span > 0 && was >= 0 && ran >= 0 && 2 * (ran - was) > span) hold.ownThread = true;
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
