// An audio device of the server: its IO procedures and the IO cycle that
// runs them, shared by simulated hardware devices and plug-in devices.
//
// Control side (any client thread) and IO side (the device's IO thread, or
// the thread advancing the stepped clock) meet only through atomics: the
// state of each procedure slot, the cycle sequence (odd while a cycle runs)
// and the published clock. Buffers are allocated when IO starts and freed
// after it stopped; a cycle never allocates, locks or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Object.h"

namespace hal {

class Device;
class ServerState;

// The device whose IO cycle runs on this thread, null outside cycles.
extern thread_local Device* tCycleDevice;

// Sample clock of a device: sample time s at host time
// anchorHost + (s − anchorSample) · 10⁹ / rate.
struct ClockLine {
  uint64_t anchorHost = 0;
  double anchorSample = 0;
  double rate = 48000;  // actual samples per second of host time

  // Host time of sample time `s`, rounded up to a whole tick.
  uint64_t hostAt(double s) const;
  double sampleAt(uint64_t host) const;
};

// A device's clock as other threads see it (seqlock over atomics).
struct ClockSnapshot {
  bool valid = false;
  uint64_t runId = 0;
  ClockLine line;
  double rateScalar = 1;
};

class ClockPublication {
 public:
  void publish(const ClockSnapshot& snapshot);
  ClockSnapshot read() const;

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<bool> valid_{false};
  std::atomic<uint64_t> runId_{0};
  std::atomic<uint64_t> anchorHost_{0};
  std::atomic<double> anchorSample_{0};
  std::atomic<double> rate_{48000};
  std::atomic<double> rateScalar_{1};
};

struct StreamIO {
  uint32_t channels = 0;
};

// What one run of a device's IO uses; fixed from start to stop.
struct IOFormat {
  double nominalRate = 48000;
  double actualRate = 48000;  // nominal rate corrected by the clock error
  uint32_t frames = 512;
  std::vector<StreamIO> inputs, outputs;
  uint32_t safetyIn = 0, safetyOut = 0;
};

// Memory of one HalBufferList.
class BufferListStorage {
 public:
  void build(const std::vector<StreamIO>& streams, float* base, uint32_t frames);
  HalBufferList* list() { return reinterpret_cast<HalBufferList*>(words_.data()); }
  const HalBufferList* list() const { return reinterpret_cast<const HalBufferList*>(words_.data()); }
  // Restores the buffer descriptions (a procedure may have changed them).
  void reset();

 private:
  std::vector<uint64_t> words_;
  std::vector<HalBuffer> pristine_;
};

struct IOBuffers {
  explicit IOBuffers(const IOFormat& format);
  IOFormat format;
  uint32_t inChannels = 0, outChannels = 0;
  std::vector<float> inData, scratchData, mixData;
  BufferListStorage inList, scratchList, mixList;
};

struct CycleTimes {
  uint64_t counter = 0;
  int64_t current = 0;  // N: the cycle's current sample time
  uint32_t frames = 0;
  HalTimeStamp now{}, input{}, output{};
  ClockLine line;  // the device's clock during this cycle
};

// Drives a running device's cycles: an IO thread or the stepped clock.
class IORunner {
 public:
  virtual ~IORunner() = default;
  // Returns once no cycle of the device runs or can start.
  virtual void stop() = 0;
  virtual bool realTimePriority() const { return false; }
};

struct DeviceIOStats {
  bool running = false;
  uint64_t cycles = 0;
  uint64_t overloads = 0;
  uint64_t timelineStarts = 0;
  int64_t lastCurrentSampleTime = 0;
  uint32_t bufferFrameSize = 0;
  bool realTimePriority = false;
};

class Device : public Object {
 public:
  static constexpr uint32_t kMaxProcs = 64;

  Device(HalObjectID id, ServerState& server);
  ~Device() override;

  // The properties every device the server keeps itself answers (simulated
  // and aggregate devices).
  static bool isCommonProperty(HalSelector selector);

  // --- client operations (not from this device's IO cycle unless noted)
  HalStatus createProc(HalDeviceIOProc proc, void* context, void (*release)(void*), HalIOProcID* outID);
  HalStatus destroyProc(HalIOProcID procID);  // also from the own cycle
  HalStatus startProc(HalIOProcID procID);    // also from the own cycle
  HalStatus stopProc(HalIOProcID procID);     // also from the own cycle
  HalStatus currentTime(HalTimeStamp* out) const;

  // The device's UID ("" for a device without one).
  virtual std::string uid() const { return std::string(); }

  bool alive() const { return alive_.load(std::memory_order_acquire); }
  bool ioRunning() const { return ioRunningFlag_.load(std::memory_order_acquire); }

  // --- server side
  // Stops IO for good: the device has gone away or the server stops.
  void kill();
  // Runs `change` with the device's IO paused; IO resumes afterwards with a
  // new timeline when procedures are still started. Refused ('nope') from
  // any IO cycle.
  HalStatus withIOPaused(const std::function<HalStatus()>& change);
  // A write of the buffer frame size: checks the value's size and range and,
  // when it differs from the size in use (`current`), sets `frames` (guarded
  // by `mutex`) with IO paused and announces the change.
  HalStatus writeBufferFrameSize(uint32_t size, const void* data, uint32_t minFrames, uint32_t maxFrames,
                                 uint32_t current, std::mutex& mutex, uint32_t& frames);
  // Restarts the device's IO (new buffers, new timeline) when it runs and
  // `stale` (called with the control mutex held) says its format changed.
  void restartIOIf(const std::function<bool()>& stale);
  // Makes the IO state follow the started procedures, frees procedures
  // destroyed from their own cycle.
  void reconcileIO();
  DeviceIOStats ioStats() const;
  // True while the device's IO runs with output channels and a started
  // procedure other than `excluded` (the calling process plays through it).
  bool playsThroughProcOtherThan(HalDeviceIOProc excluded) const;
  const ClockPublication& clock() const { return clock_; }
  // Returns once no cycle of this device runs (at once on its own cycle).
  void waitCycleBoundary() const;

  // --- runner side
  uint64_t dueHostTime() const { return line_.hostAt(static_cast<double>(nextN_)); }
  // The host time one cycle lasts.
  uint64_t cycleHostNanos() const {
    return line_.rate > 0 ? static_cast<uint64_t>(static_cast<double>(io_->format.frames) * 1e9 / line_.rate) : 0;
  }
  // A real-time thread that wakes late runs the cycles it missed back to
  // back; only a wake-up at least kCatchUpBuffers buffers and kCatchUpSeconds
  // late gives them up (an overload). The time is for small buffers: a busy
  // or virtual machine keeps a real-time thread off its core for a few
  // milliseconds now and then, which is many cycles of 32 frames. Run late,
  // those cycles still hand on their frames; given up, they are a hole in
  // the sound.
  static constexpr int64_t kCatchUpBuffers = 8;
  static constexpr double kCatchUpSeconds = 0.025;
  // Runs the cycle due at or before `now`. With `skipLate`, a wake-up late
  // by as much as above skips to the latest cycle due.
  void runDueCycle(uint64_t now, bool skipLate);
  bool takeReconcileRequest() { return reconcileRequested_.exchange(false, std::memory_order_acq_rel); }

 protected:
  ServerState& server_;

  // What drives this device's cycles while its IO runs: by default the
  // server's clock mode (an IO thread, or the stepped clock); a device whose
  // cycles follow another clock (a PipeWire stream) returns its own.
  // Called with the control mutex held, after beginIO and the timeline.
  virtual std::unique_ptr<IORunner> makeRunner();

  // Hooks called with the control mutex held and IO stopped.
  // Describes the IO format and starts the hardware or driver side.
  virtual HalStatus beginIO(IOFormat* format) = 0;
  // Sets the clock line and the first cycle's current sample time.
  virtual HalStatus startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) = 0;
  virtual void endIO() = 0;
  // IO side hooks.
  // Called at each cycle before the times are computed; may move the line
  // and the next cycle (for clocks kept by a plug-in).
  virtual void followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) {
    (void)now, (void)line, (void)nextN, (void)frames;
  }
  virtual void readInput(const CycleTimes& times, IOBuffers& io) = 0;
  virtual void writeOutput(const CycleTimes& times, IOBuffers& io) = 0;
  // Frames by which a cycle's input is read earlier than the input safety
  // offset alone says; read at each cycle.
  virtual uint32_t extraInputOffset() const { return 0; }

  // The timeline of a device that keeps its own clock: sample 0 at `now`,
  // the first cycle one buffer later.
  static void ownClockTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
    line->anchorHost = now;
    line->anchorSample = 0;
    line->rate = format.actualRate;
    *firstN = format.frames;
  }
  // Runs `fn` with the control mutex held (not from an IO cycle); its
  // argument tells whether IO runs.
  void withControlLock(const std::function<void(bool ioRunning)>& fn);
  // Publishes the line for other threads (IO side or control side while
  // IO is stopped).
  void publishLine(const ClockLine& line);
  uint64_t runId() const { return runId_; }

 private:
  // kReleasing: taken out of use, its context's release still to be called
  // outside the control lock; the slot is free only once that has run.
  enum : uint32_t { kFree = 0, kStopped = 1, kRunning = 2, kDying = 3, kReleasing = 4 };
  struct ProcSlot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<uint32_t> id{0};
    std::atomic<HalDeviceIOProc> proc{nullptr};
    std::atomic<void*> context{nullptr};
    void (*release)(void*) = nullptr;  // control side, under ctl_
  };

  ProcSlot* findSlot(HalIOProcID id);
  HalStatus startIOLocked(bool announce);
  void stopIOLocked(bool announce);
  struct PendingRelease {
    void (*release)(void*);
    void* context;
    ProcSlot* slot;
  };
  void freeDyingSlotsLocked(std::vector<PendingRelease>* releases);
  static void runReleases(const std::vector<PendingRelease>& releases);
  void runCycle(CycleTimes& times);

  mutable std::mutex ctl_;  // control side transitions
  ProcSlot slots_[kMaxProcs];
  uint32_t nextSerial_ = 1;
  std::atomic<int32_t> runningProcs_{0};
  std::atomic<bool> alive_{true};
  bool ioRunning_ = false;  // under ctl_
  std::atomic<bool> ioRunningFlag_{false};
  std::atomic<bool> reconcileRequested_{false};
  std::unique_ptr<IOBuffers> io_;
  std::unique_ptr<IORunner> runner_;
  mutable std::atomic<uint64_t> cycleSeq_{0};

  // IO side timeline (written by the control side only while IO is stopped).
  ClockLine line_;
  int64_t nextN_ = 0;
  uint64_t cycleCounter_ = 0;
  double rateScalar_ = 1;
  uint64_t runId_ = 0;
  ClockPublication clock_;

  std::atomic<uint64_t> statCycles_{0}, statOverloads_{0}, statTimelineStarts_{0};
  std::atomic<int64_t> statLastN_{0};
  std::atomic<uint32_t> statFrames_{0};
};

}  // namespace hal
