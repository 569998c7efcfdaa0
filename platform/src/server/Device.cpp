/*
 * Runs a device's IO: client procedures sit in a fixed table of slots, and each cycle reads the
 * input, calls the running procedures and mixes what they write. Control calls that start, stop or
 * reconfigure IO hold ctl_, while the cycle code here takes no lock and learns of changes through
 * atomic slot states. A stop or destroy marks its slot, waits for the cycle in progress to end,
 * and only then does the rest. Called from inside a cycle, it just marks, and a later reconcile
 * finishes the work.
 */
#include "Device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "RtScope.h"
#include "Server.h"

namespace hal {

// The device whose cycle this thread is running, or null. Control functions test it to avoid
// waiting for a cycle they are themselves part of.
thread_local Device* tCycleDevice = nullptr;

// ---------------------------------------------------------------------------
// Clock

uint64_t ClockLine::hostAt(double s) const {
  // Rounds up so that the sample has been reached at the returned time. With sample 0 anchored at
  // 1000000000 and a rate of 48000, sample 512 lies 10666666.67 ns later and gives 1010666667.
  const double ticks = std::ceil((s - anchorSample) * 1e9 / rate);
  if (ticks >= 0) return anchorHost + static_cast<uint64_t>(ticks);
  const uint64_t back = static_cast<uint64_t>(-ticks);
  // Times before host zero clamp to 0; the unsigned subtraction would otherwise wrap to a huge
  // value.
  return back > anchorHost ? 0 : anchorHost - back;
}

double ClockLine::sampleAt(uint64_t host) const {
  // Subtracts the smaller from the larger and sets the sign afterwards, because the unsigned
  // difference would wrap for a time before the anchor.
  const double delta = host >= anchorHost ? static_cast<double>(host - anchorHost)
                                          : -static_cast<double>(anchorHost - host);
  return anchorSample + delta * rate / 1e9;
}

// A seqlock without fences: each field is stored with release after the odd
// sequence number and loaded with acquire before the sequence is read again,
// so a reader that saw any new field also sees the sequence moved.
void ClockPublication::publish(const ClockSnapshot& s) {
  // Expects one writer at a time. The number goes from 4 to 5 while the fields change and to 6
  // when they are complete.
  const uint32_t seq = seq_.load(std::memory_order_relaxed);
  seq_.store(seq + 1, std::memory_order_relaxed);
  valid_.store(s.valid, std::memory_order_release);
  runId_.store(s.runId, std::memory_order_release);
  anchorHost_.store(s.line.anchorHost, std::memory_order_release);
  anchorSample_.store(s.line.anchorSample, std::memory_order_release);
  rate_.store(s.line.rate, std::memory_order_release);
  rateScalar_.store(s.rateScalar, std::memory_order_release);
  seq_.store(seq + 2, std::memory_order_release);
}

ClockSnapshot ClockPublication::read() const {
  ClockSnapshot s;
  for (;;) {
    const uint32_t before = seq_.load(std::memory_order_acquire);
    // Odd means a publication is in progress, so the reader tries again. The same happens at the
    // end if the number moved, say from 4 to 6, since the fields could then mix two snapshots.
    if (before & 1u) continue;
    s.valid = valid_.load(std::memory_order_acquire);
    s.runId = runId_.load(std::memory_order_acquire);
    s.line.anchorHost = anchorHost_.load(std::memory_order_acquire);
    s.line.anchorSample = anchorSample_.load(std::memory_order_acquire);
    s.line.rate = rate_.load(std::memory_order_acquire);
    s.rateScalar = rateScalar_.load(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return s;
  }
}

// ---------------------------------------------------------------------------
// Buffers

void BufferListStorage::build(const std::vector<StreamIO>& streams, float* base, uint32_t frames) {
  const uint32_t count = static_cast<uint32_t>(streams.size());
  // Rounds the list's byte size up to whole 64-bit words, which also aligns the storage for the
  // pointers in it: 20 bytes take 3 words.
  words_.assign((HalBufferListSize(count) + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  pristine_.clear();
  float* p = base;
  // The streams share one block, one after the other. With 2 and 1 channels at 512 frames the
  // first takes 1024 floats (4096 bytes) and the second starts at base + 1024. A stream without
  // channels keeps its entry with null data, so stream indexes still match.
  for (const StreamIO& s : streams) {
    HalBuffer b;
    b.channels = s.channels;
    b.byteSize = static_cast<uint32_t>(s.channels * frames * sizeof(float));
    b.data = s.channels ? p : nullptr;
    p += size_t(s.channels) * frames;
    pristine_.push_back(b);
  }
  reset();
}

// Procedures get a pointer to this list and may change its sizes or pointers, so it is restored
// from pristine_ before it is used again. Nothing is allocated here, which suits the cycle.
void BufferListStorage::reset() {
  HalBufferList* l = list();
  l->count = static_cast<uint32_t>(pristine_.size());
  for (size_t i = 0; i < pristine_.size(); ++i) l->buffers[i] = pristine_[i];
}

// The lists point into the three vectors, so these must not be resized afterwards. The extra
// element keeps each vector from being empty when the device has no channels in that direction.
IOBuffers::IOBuffers(const IOFormat& f) : format(f) {
  for (const StreamIO& s : f.inputs) inChannels += s.channels;
  for (const StreamIO& s : f.outputs) outChannels += s.channels;
  inData.assign(size_t(inChannels) * f.frames + 1, 0.0f);
  scratchData.assign(size_t(outChannels) * f.frames + 1, 0.0f);
  mixData.assign(size_t(outChannels) * f.frames + 1, 0.0f);
  inList.build(f.inputs, inData.data(), f.frames);
  scratchList.build(f.outputs, scratchData.data(), f.frames);
  mixList.build(f.outputs, mixData.data(), f.frames);
}

// ---------------------------------------------------------------------------
// Device

Device::Device(HalObjectID id, ServerState& server) : Object(id), server_(server) {}

std::unique_ptr<IORunner> Device::makeRunner() { return server_.makeRunner(this); }

// Looks at the selector alone; scope and element play no part in the answer.
bool Device::isCommonProperty(HalSelector selector) {
  switch (selector) {
    case kHalPropBaseClass:
    case kHalPropClass:
    case kHalPropOwner:
    case kHalPropName:
    case kHalPropManufacturer:
    case kHalPropOwnedObjects:
    case kHalPropDeviceUID:
    case kHalPropModelUID:
    case kHalPropTransportType:
    case kHalPropRelatedDevices:
    case kHalPropClockDomain:
    case kHalPropDeviceIsAlive:
    case kHalPropDeviceIsRunning:
    case kHalPropDeviceCanBeDefault:
    case kHalPropDeviceCanBeDefaultSystem:
    case kHalPropLatency:
    case kHalPropStreams:
    case kHalPropControlList:
    case kHalPropSafetyOffset:
    case kHalPropNominalSampleRate:
    case kHalPropAvailableNominalSampleRates:
    case kHalPropIsHidden:
    case kHalPropPreferredChannelsForStereo:
    case kHalPropPreferredChannelLayout:
    case kHalPropStreamConfiguration:
    case kHalPropBufferFrameSize:
    case kHalPropBufferFrameSizeRange:
      return true;
    default:
      return false;
  }
}

Device::~Device() {
  // The server stops IO before it drops a device; what is left here are the
  // procedures nobody destroyed.
  for (ProcSlot& slot : slots_) {
    // A slot already collected by freeDyingSlotsLocked has a null release, so its context is not
    // released twice.
    if (slot.state.load() != kFree && slot.release) slot.release(slot.context.load());
  }
}

Device::ProcSlot* Device::findSlot(HalIOProcID id) {
  if (id == 0) return nullptr;
  // createProc builds the ID as serial * kMaxProcs + index, so the remainder is the slot.
  // Comparing the whole ID then rejects one left over from an earlier procedure in the same slot.
  // Dying slots are not found either, so a second destroy gets kHalBadIOProcError.
  ProcSlot& slot = slots_[id % kMaxProcs];
  if (slot.id.load(std::memory_order_acquire) != id) return nullptr;
  const uint32_t state = slot.state.load(std::memory_order_acquire);
  return state == kStopped || state == kRunning ? &slot : nullptr;
}

// The new procedure is stopped until startProc. Each error leaves the context with the caller, and
// a full table gives kHalIllegalOperationError.
HalStatus Device::createProc(HalDeviceIOProc proc, void* context, void (*release)(void*), HalIOProcID* outID) {
  if (!proc || !outID) return kHalIllegalOperationError;
  if (tCycleDevice) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(ctl_);
  if (!alive()) return kHalBadDeviceError;
  for (uint32_t i = 0; i < kMaxProcs; ++i) {
    ProcSlot& slot = slots_[i];
    if (slot.state.load() != kFree) continue;
    const uint32_t serial = nextSerial_++;
    // Wraps to 1 rather than 0, because serial 0 in slot 0 would give ID 0, which findSlot
    // refuses.
    if (nextSerial_ >= (1u << 25)) nextSerial_ = 1;
    const HalIOProcID id = serial * kMaxProcs + i;
    slot.proc.store(proc, std::memory_order_relaxed);
    slot.context.store(context, std::memory_order_relaxed);
    slot.release = release;
    slot.id.store(id, std::memory_order_relaxed);
    // Stored last: once the slot is no longer free, its procedure, context and ID are already in
    // place.
    slot.state.store(kStopped, std::memory_order_seq_cst);
    *outID = id;
    return kHalNoError;
  }
  return kHalIllegalOperationError;
}

HalStatus Device::startProc(HalIOProcID id) {
  if (tCycleDevice == this) {
    // From the device's own cycle: the device runs, only the slot changes.
    ProcSlot* slot = findSlot(id);
    if (!slot) return kHalBadIOProcError;
    uint32_t expected = kStopped;
    // The exchange succeeds for one caller only, so a procedure started twice is counted once in
    // runningProcs_.
    if (slot->state.compare_exchange_strong(expected, kRunning)) runningProcs_.fetch_add(1);
    return kHalNoError;
  }
  // Another device's cycle may not start this one, as that would mean taking ctl_ and starting IO
  // in the middle of a cycle.
  if (tCycleDevice) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(ctl_);
  ProcSlot* slot = findSlot(id);
  if (!slot) return kHalBadIOProcError;
  if (!alive()) return kHalBadDeviceError;
  uint32_t expected = kStopped;
  if (!slot->state.compare_exchange_strong(expected, kRunning)) return kHalNoError;  // already started
  runningProcs_.fetch_add(1);
  // If IO already runs, a coming cycle picks up the slot by its state and nothing more is needed.
  if (!ioRunning_) {
    HalStatus status = startIOLocked(true);
    if (status != kHalNoError) {
      expected = kRunning;
      // Rolls back only if the slot still says running. A stop on another thread may have changed
      // it meanwhile and has then already lowered the count.
      if (slot->state.compare_exchange_strong(expected, kStopped)) runningProcs_.fetch_sub(1);
      return status;
    }
  }
  return kHalNoError;
}

// Works without ctl_ up to the final reconcile, so it can be called from a cycle. Outside a cycle,
// the procedure is no longer executing when this returns.
HalStatus Device::stopProc(HalIOProcID id) {
  ProcSlot* slot = findSlot(id);
  if (!slot) return kHalBadIOProcError;
  uint32_t expected = kRunning;
  const bool stopped = slot->state.compare_exchange_strong(expected, kStopped);
  if (!stopped) return kHalNoError;
  // fetch_sub returns the old count, so `left` is 0 when this was the last running procedure.
  const int32_t left = runningProcs_.fetch_sub(1) - 1;
  if (tCycleDevice == this) {
    // No further call starts; the device's IO stops after this cycle.
    if (left == 0) reconcileRequested_.store(true, std::memory_order_release);
    return kHalNoError;
  }
  // A cycle that read the state before the exchange may still be inside the procedure.
  waitCycleBoundary();
  // A thread inside another device's cycle must not take ctl_, so it passes the work to the
  // server.
  if (left == 0 && !tCycleDevice) reconcileIO();
  else if (left == 0) server_.postReconcile(std::static_pointer_cast<Device>(shared_from_this()));
  return kHalNoError;
}

HalStatus Device::destroyProc(HalIOProcID id) {
  ProcSlot* slot = findSlot(id);
  if (!slot) return kHalBadIOProcError;
  uint32_t state = slot->state.load();
  // Moves the slot to dying from stopped or running. Of several destroys one wins and the rest
  // report a bad ID. `state` keeps the value that was replaced, which tells below whether the
  // running count must drop.
  for (;;) {
    if (state != kStopped && state != kRunning) return kHalBadIOProcError;
    if (slot->state.compare_exchange_weak(state, kDying)) break;
  }
  slot->id.store(0, std::memory_order_release);
  const bool wasRunning = state == kRunning;
  const int32_t left = wasRunning ? runningProcs_.fetch_sub(1) - 1 : runningProcs_.load();
  if (tCycleDevice) {
    // The slot is freed (and its context released) outside any cycle.
    if (tCycleDevice == this) reconcileRequested_.store(true, std::memory_order_release);
    else server_.postReconcile(std::static_pointer_cast<Device>(shared_from_this()));
    return kHalNoError;
  }
  waitCycleBoundary();
  (void)left;
  // Stops the IO if no procedure is left running and collects the dying slot, whose release then
  // runs on this thread unless another thread collected it first.
  reconcileIO();
  // Another thread's reconcile may have collected this slot; its release runs
  // just after that thread leaves the control lock.
  for (uint32_t s = slot->state.load(); s == kDying || s == kReleasing; s = slot->state.load())
    std::this_thread::yield();
  return kHalNoError;
}

// Needs ctl_ held and no cycle that could still use a dying slot. kReleasing keeps createProc from
// reusing the slot until its release has run, and clearing `release` here prevents a second call.
void Device::freeDyingSlotsLocked(std::vector<PendingRelease>* releases) {
  for (ProcSlot& slot : slots_) {
    if (slot.state.load() != kDying) continue;
    releases->push_back({slot.release, slot.context.load(), &slot});
    slot.release = nullptr;
    slot.proc.store(nullptr, std::memory_order_relaxed);
    slot.context.store(nullptr, std::memory_order_relaxed);
    slot.state.store(kReleasing);
  }
}

// Calls the releases collected under the control lock, then frees their
// slots, so a destroy waiting on its slot returns only after its release ran
// (whichever thread's reconcile happened to collect it).
void Device::runReleases(const std::vector<PendingRelease>& releases) {
  for (const PendingRelease& r : releases) {
    // Called without ctl_, since this is client code and may call back into the device.
    if (r.release) r.release(r.context);
    r.slot->state.store(kFree);
  }
}

// Brings the IO in line with the running count. It loops because cycles and stops change that
// count without ctl_, even while the IO is starting or stopping here. A failed start ends the
// loop, so it is not retried endlessly.
void Device::reconcileIO() {
  std::vector<PendingRelease> releases;
  {
    std::lock_guard<std::mutex> lock(ctl_);
    for (;;) {
      const bool want = runningProcs_.load() > 0 && alive();
      if (want == ioRunning_) break;
      if (want) {
        if (startIOLocked(true) != kHalNoError) break;
      } else {
        stopIOLocked(true);
      }
    }
    // A dying slot may still be in use by a cycle that started before it
    // was marked; waiting here is safe because no cycle takes ctl_.
    waitCycleBoundary();
    freeDyingSlotsLocked(&releases);
  }
  runReleases(releases);
}

void Device::kill() {
  std::vector<PendingRelease> releases;
  {
    std::lock_guard<std::mutex> lock(ctl_);
    // Cleared before anything else, so calls waiting for ctl_ fail afterwards and a reconcile does
    // not start the IO again. With the runner stopped no cycle is left, so dying slots need no
    // further wait.
    alive_.store(false, std::memory_order_release);
    if (ioRunning_) stopIOLocked(true);
    freeDyingSlotsLocked(&releases);
  }
  runReleases(releases);
}

// `data` may be unaligned, hence the memcpy. The limits are inclusive. Writing the current value
// succeeds without interrupting the IO or notifying anyone. `mutex` guards `frames`, which changes
// while no cycle runs.
HalStatus Device::writeBufferFrameSize(uint32_t size, const void* data, uint32_t minFrames, uint32_t maxFrames,
                                       uint32_t current, std::mutex& mutex, uint32_t& frames) {
  if (size < sizeof(uint32_t)) return kHalBadPropertySizeError;
  uint32_t value;
  std::memcpy(&value, data, sizeof value);
  if (value < minFrames || value > maxFrames) return kHalIllegalOperationError;
  if (value == current) return kHalNoError;
  const HalStatus status = withIOPaused([&] {
    std::lock_guard<std::mutex> lock(mutex);
    frames = value;
    return kHalNoError;
  });
  if (status != kHalNoError) return status;
  server_.notify(id(), {{kHalPropBufferFrameSize, kHalScopeGlobal, kHalElementMain}});
  return kHalNoError;
}

// Holds ctl_ throughout, so `change` must not call anything here that locks it. IO comes back even
// if `change` fails, and its status is what the caller gets.
HalStatus Device::withIOPaused(const std::function<HalStatus()>& change) {
  if (tCycleDevice) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(ctl_);
  const bool was = ioRunning_;
  if (was) stopIOLocked(false);
  HalStatus status = change();
  if (runningProcs_.load() > 0 && alive()) {
    // The pause itself was silent. Listeners hear of a running change only if the state really
    // differs afterwards: IO that did not run before starts, or IO that ran does not come back.
    if (startIOLocked(!was) != kHalNoError && was) {
      server_.notify(id(), {{kHalPropDeviceIsRunning, kHalScopeGlobal, kHalElementMain}});
    }
  } else if (was) {
    server_.notify(id(), {{kHalPropDeviceIsRunning, kHalScopeGlobal, kHalElementMain}});
  }
  return status;
}

void Device::restartIOIf(const std::function<bool()>& stale) {
  if (tCycleDevice) return;
  std::lock_guard<std::mutex> lock(ctl_);
  // Asked under ctl_, so the IO cannot start or stop between the answer and the restart. The
  // restart is announced only when it fails and leaves the device stopped.
  if (!ioRunning_ || !stale()) return;
  stopIOLocked(false);
  if (startIOLocked(false) != kHalNoError)
    server_.notify(id(), {{kHalPropDeviceIsRunning, kHalScopeGlobal, kHalElementMain}});
}

void Device::withControlLock(const std::function<void(bool ioRunning)>& fn) {
  // Inside a cycle `fn` is not called at all, so callers must not count on its effects.
  if (tCycleDevice) return;
  std::lock_guard<std::mutex> lock(ctl_);
  fn(ioRunning_);
}

// Expects ctl_ held and the IO stopped. Once beginIO has succeeded, each failure must call endIO
// before it returns.
HalStatus Device::startIOLocked(bool announce) {
  IOFormat format;
  HalStatus status = beginIO(&format);
  if (status != kHalNoError) return status;
  // With zero frames the timeline would not advance, and hostAt divides by the rate.
  if (format.frames == 0 || format.actualRate <= 0) {
    endIO();
    return kHalIllegalOperationError;
  }
  io_ = std::make_unique<IOBuffers>(format);
  ClockLine line;
  int64_t firstN = 0;
  status = startTimeline(format, HalHostTimeNow(), &line, &firstN);
  if (status != kHalNoError) {
    endIO();
    io_.reset();
    return status;
  }
  line_ = line;
  nextN_ = firstN;
  cycleCounter_ = 0;
  rateScalar_ = format.actualRate / format.nominalRate;
  // A new number per start tells readers of the clock that sample times belong to another
  // timeline.
  ++runId_;
  publishLine(line_);
  statFrames_.store(format.frames);
  statTimelineStarts_.fetch_add(1);
  // Comes after the buffers, line and first sample are set, because the runner's thread may begin
  // a cycle immediately.
  runner_ = makeRunner();
  ioRunning_ = true;
  ioRunningFlag_.store(true, std::memory_order_release);
  if (announce) server_.notify(id(), {{kHalPropDeviceIsRunning, kHalScopeGlobal, kHalElementMain}});
  return kHalNoError;
}

void Device::stopIOLocked(bool announce) {
  // First of all the runner stops, which waits for its last cycle; only then may endIO and the
  // freeing of io_ follow. The invalid snapshot published below makes currentTime report that the
  // device is not running.
  if (runner_) runner_->stop();
  runner_.reset();
  endIO();
  ClockSnapshot none;
  none.runId = runId_;
  clock_.publish(none);
  io_.reset();
  ioRunning_ = false;
  ioRunningFlag_.store(false, std::memory_order_release);
  if (announce) server_.notify(id(), {{kHalPropDeviceIsRunning, kHalScopeGlobal, kHalElementMain}});
}

void Device::publishLine(const ClockLine& line) {
  ClockSnapshot s;
  s.valid = true;
  s.runId = runId_;
  s.line = line;
  s.rateScalar = rateScalar_;
  clock_.publish(s);
}

void Device::waitCycleBoundary() const {
  if (tCycleDevice == this) return;
  // Odd while a cycle runs: 7 waits until the number changes, 8 returns at once. Later cycles need
  // no wait, as they already see the caller's change. The device's own cycle returns above, as it
  // would wait for itself.
  const uint64_t seq = cycleSeq_.load(std::memory_order_seq_cst);
  if (!(seq & 1u)) return;
  while (cycleSeq_.load(std::memory_order_acquire) == seq) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

HalStatus Device::currentTime(HalTimeStamp* out) const {
  // One snapshot supplies line and rate scalar together, so the times agree even if the clock is
  // republished meanwhile. No lock is taken, so a cycle can call this too.
  const ClockSnapshot s = clock_.read();
  if (!s.valid || !ioRunning()) return kHalNotRunningError;
  const uint64_t now = HalHostTimeNow();
  out->sampleTime = s.line.sampleAt(now);
  out->hostTime = now;
  out->rateScalar = s.rateScalar;
  out->flags = kHalTimeStampSampleTimeValid | kHalTimeStampHostTimeValid | kHalTimeStampRateScalarValid;
  out->reserved = 0;
  return kHalNoError;
}

DeviceIOStats Device::ioStats() const {
  DeviceIOStats s;
  s.running = ioRunning();
  s.cycles = statCycles_.load();
  s.overloads = statOverloads_.load();
  s.timelineStarts = statTimelineStarts_.load();
  s.lastCurrentSampleTime = statLastN_.load();
  s.bufferFrameSize = statFrames_.load();
  // The runner may be replaced by a start or stop, hence the lock. The counters are separate
  // atomics and need not all describe the same cycle.
  std::lock_guard<std::mutex> lock(ctl_);
  s.realTimePriority = runner_ && runner_->realTimePriority();
  return s;
}

bool Device::playsThroughProcOtherThan(HalDeviceIOProc excluded) const {
  std::lock_guard<std::mutex> lock(ctl_);
  if (!ioRunning_ || !io_ || io_->outChannels == 0) return false;
  for (const ProcSlot& slot : slots_)
    if (slot.state.load() == kRunning && slot.proc.load(std::memory_order_relaxed) != excluded) return true;
  return false;
}

void Device::runDueCycle(uint64_t now, bool skipLate) {
  RealTimeMark realTime;
  const uint32_t frames = io_->format.frames;
  // May change line_ and nextN_, so both are read only after it.
  followClock(now, &line_, &nextN_, frames);
  int64_t n = nextN_;
  // The tolerated lateness in frames, the larger of a number of buffers and a span of time. Below
  // it, late cycles are still run one by one.
  const double giveUp = std::max(static_cast<double>(kCatchUpBuffers * frames), std::ceil(kCatchUpSeconds * line_.rate));
  if (skipLate && now >= line_.hostAt(static_cast<double>(n) + giveUp)) {
    // Overload: the cycles in between are lost; run the latest one due.
    const double late = line_.sampleAt(now) - static_cast<double>(n);
    // Jumps by whole buffers to stay on the grid: with 512 frames, n = 0 and 2000 samples late, 3
    // buffers are skipped and n becomes 1536. The loop below steps back if rounding chose a buffer
    // that is not yet due.
    n += static_cast<int64_t>(std::floor(late / frames)) * frames;
    while (n > nextN_ && line_.hostAt(static_cast<double>(n)) > now) n -= frames;
    statOverloads_.fetch_add(1, std::memory_order_relaxed);
  }
  CycleTimes times;
  times.counter = cycleCounter_++;
  times.current = n;
  times.frames = frames;
  times.line = line_;
  const uint32_t allValid =
      kHalTimeStampSampleTimeValid | kHalTimeStampHostTimeValid | kHalTimeStampRateScalarValid;
  auto stamp = [&](int64_t sample) {
    HalTimeStamp ts{};
    ts.sampleTime = static_cast<double>(sample);
    ts.hostTime = line_.hostAt(static_cast<double>(sample));
    ts.rateScalar = rateScalar_;
    ts.flags = allValid;
    return ts;
  };
  times.now = stamp(n);
  // Input lies a buffer plus the offsets in the past, output a buffer plus its offset ahead. For n
  // = 4096, 512 frames, safety offsets 32 and 64 and no extra offset, the stamps are 3552 and
  // 4672.
  times.input = stamp(n - frames - io_->format.safetyIn - extraInputOffset());
  times.output = stamp(n + frames + io_->format.safetyOut);
  runCycle(times);
  // Counts from the cycle actually run, so skipped ones are not made up later.
  nextN_ = n + frames;
}

void Device::runCycle(CycleTimes& times) {
  IOBuffers& io = *io_;
  // Must come before the slot states are read. A stop changes the state and then reads this
  // number, so either it sees the cycle and waits, or the cycle sees the slot stopped.
  cycleSeq_.fetch_add(1, std::memory_order_seq_cst);
  // Remembered and restored at the end, so a cycle run inside another device's cycle leaves the
  // outer one marked.
  Device* outer = tCycleDevice;
  tCycleDevice = this;

  const size_t outSamples = size_t(io.outChannels) * io.format.frames;
  readInput(times, io);
  io.inList.reset();
  std::fill_n(io.mixData.data(), outSamples, 0.0f);
  for (ProcSlot& slot : slots_) {
    if (slot.state.load(std::memory_order_seq_cst) != kRunning) continue;
    // Relaxed loads are enough: a slot seen running is not cleared or reused before this cycle has
    // ended.
    HalDeviceIOProc proc = slot.proc.load(std::memory_order_relaxed);
    void* context = slot.context.load(std::memory_order_relaxed);
    const HalIOProcID procID = slot.id.load(std::memory_order_relaxed);
    (void)procID;
    // Each procedure gets a fresh list and silence, so one that writes nothing adds nothing and
    // none finds another's output.
    io.scratchList.reset();
    std::fill_n(io.scratchData.data(), outSamples, 0.0f);
    proc(id(), &times.now, io.inList.list(), &times.input, io.scratchList.list(), &times.output, context);
    const float* s = io.scratchData.data();
    float* m = io.mixData.data();
    // A plain sum without limiting: 0.75 and 0.5 give 1.25.
    for (size_t i = 0; i < outSamples; ++i) m[i] += s[i];
  }
  io.mixList.reset();
  writeOutput(times, io);

  tCycleDevice = outer;
  // Releases the waiters, which may then free slots and shared values, so nothing after this line
  // may touch them.
  cycleSeq_.fetch_add(1, std::memory_order_seq_cst);
  statCycles_.fetch_add(1, std::memory_order_relaxed);
  statLastN_.store(times.current, std::memory_order_relaxed);
}

}  // namespace hal
