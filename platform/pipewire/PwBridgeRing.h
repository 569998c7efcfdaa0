// The audio path between a device of the server and a PipeWire node that
// runs on another clock: a single-producer single-consumer ring of
// interleaved float frames, and the two ends that keep its fill near a
// target by steering the PipeWire stream's resampler.
//
// The device side moves one device buffer at a time on the device's IO
// thread (the server's host clock); the PipeWire side moves one graph
// quantum at a time on PipeWire's data thread (the graph driver's clock).
// The PipeWire side measures the fill at each of its cycles and turns the
// error into a resampling ratio, so the fill (and with it the latency) stays
// near `target = quantum + half a device buffer + margin` (the virtual
// source counts in it the room by which its device's input is read early,
// DeviceToGraph::inputRoom). The fill is
// measured as if the device side moved its frames continuously and on time:
// its last transfer's ring position, extrapolated at the device's rate from
// the time that cycle was due, to the time the PipeWire cycle was due. The
// raw fill jumps by a whole device buffer whenever the two cycles' phases
// slide past each other, and by more when a thread wakes late; steering by
// it would bend the pitch audibly. Both times are monotonic nanoseconds.
// A reader starts (and restarts after running dry) only once the fill has
// reached the target, so an underrun costs one silent gap, not a stutter;
// the virtual source's bridge then keeps what the gap cost on its target
// (BridgeStallMargin), so the same lateness does not cost another.
//
// Everything after allocate() is real-time safe: atomics and copies only.
#pragma once

#include <spa/utils/dll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace hal {

class FrameRing {
 public:
  // Control side, while no thread uses the ring. `capacityFrames` is
  // rounded up to a power of two.
  void allocate(uint32_t channels, uint32_t capacityFrames) {
    uint32_t capacity = 1;
    while (capacity < capacityFrames) capacity <<= 1;
    channels_ = channels;
    mask_ = capacity - 1;
    data_.assign(size_t(capacity) * channels, 0.0f);
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
  }
  uint32_t channels() const { return channels_; }
  uint32_t capacity() const { return mask_ + 1; }

  // Frames written and not yet read (either side).
  uint32_t available() const {
    return static_cast<uint32_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
  }
  // Frames written / read since allocate().
  uint64_t written() const { return write_.load(std::memory_order_acquire); }
  uint64_t consumed() const { return read_.load(std::memory_order_acquire); }

  // Producer: room for `frames`? Then `fill(dest, first, count)` is called
  // once or twice with `count` frames of ring memory to fill (frames
  // [first, first + count) of this write) and the frames are published.
  // Returns false, writing nothing, when they do not fit.
  template <class Fill>
  bool write(uint32_t frames, Fill&& fill) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    if (w - r + frames > capacity()) return false;
    span(w, frames, fill);
    write_.store(w + frames, std::memory_order_release);
    return true;
  }

  // Consumer: `take(source, first, count)` once or twice with the next
  // `frames` frames (which must be available), then they are released.
  template <class Take>
  void read(uint32_t frames, Take&& take) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    span(r, frames, take);
    read_.store(r + frames, std::memory_order_release);
  }

  // Consumer: the frame `offset` frames after the next one to read (which
  // must be available).
  const float* peek(uint32_t offset) const {
    const uint32_t at = static_cast<uint32_t>(read_.load(std::memory_order_relaxed) + offset) & mask_;
    return data_.data() + size_t(at) * channels_;
  }

  // Consumer: drops `frames` frames (at most what is available).
  void skip(uint32_t frames) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_acquire);
    read_.store(r + std::min<uint64_t>(frames, w - r), std::memory_order_release);
  }

 private:
  template <class F>
  void span(uint64_t start, uint32_t frames, F& f) {
    const uint32_t at = static_cast<uint32_t>(start) & mask_;
    const uint32_t first = std::min(frames, capacity() - at);
    if (first) f(data_.data() + size_t(at) * channels_, 0u, first);
    if (frames > first) f(data_.data(), first, frames - first);
  }

  uint32_t channels_ = 0;
  uint32_t mask_ = 0;
  std::vector<float> data_;
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

// Frames of safety on top of the PipeWire side's bursts, for the two
// threads' wake-up jitter.
constexpr uint32_t kBridgeMarginFrames = 256;

inline uint32_t bridgeTarget(uint32_t quantum, uint32_t deviceBuffer) {
  return quantum + deviceBuffer / 2 + kBridgeMarginFrames;
}

// The monotonic clock in nanoseconds (a vDSO call: real-time safe).
inline uint64_t monotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Where the device side's last transfer left its ring index, and when,
// with a count that belongs to that transfer (written by the device side,
// read by the PipeWire side: a sequence lock whose reader gives up instead
// of waiting).
class TransferMark {
 public:
  void mark(uint64_t position, uint32_t frames, uint64_t nanoseconds, uint32_t extra = 0) {
    const uint32_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    position_.store(position, std::memory_order_relaxed);
    frames_.store(frames, std::memory_order_relaxed);
    time_.store(nanoseconds, std::memory_order_relaxed);
    extra_.store(extra, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }
  bool read(uint64_t* position, uint32_t* frames, uint64_t* nanoseconds, uint32_t* extra = nullptr) const {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const uint32_t before = seq_.load(std::memory_order_acquire);
      if (before & 1u) continue;
      *position = position_.load(std::memory_order_relaxed);
      *frames = frames_.load(std::memory_order_relaxed);
      *nanoseconds = time_.load(std::memory_order_relaxed);
      if (extra) *extra = extra_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return before != 0;
    }
    return false;
  }

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> position_{0};
  std::atomic<uint32_t> frames_{0};
  std::atomic<uint64_t> time_{0};
  std::atomic<uint32_t> extra_{0};
};

// Frames the device side would have moved between the cycle due at `then`
// and `now` had it moved them one at a time, on time (negative when its
// thread ran that cycle before the PipeWire cycle due at `now` ran). A
// device side that has stopped counts as at most a few buffers ahead.
inline double framesSince(uint32_t frames, uint64_t then, uint64_t now, double rate) {
  const double seconds = now >= then ? double(now - then) * 1e-9 : -double(then - now) * 1e-9;
  return std::clamp(seconds * rate, -4.0 * frames, 4.0 * frames);
}

// The resampling ratio that moves the fill towards the target: a
// second-order loop over the fill error, so a constant clock difference is
// followed without a lasting offset. `ratio` is the rate of the PipeWire
// stream's resampler (out / in): below 1 the device side is drained faster
// (or filled more slowly) than the graph's clock alone would.
class FillControl {
 public:
  static constexpr double kMaxDeviation = 0.005;  // 5000 ppm, far beyond real clocks

  void reset() {
    spa_dll_init(&dll_);
    period_ = 0;
    ratio_ = 1.0;
    started_ = false;
  }
  double ratio() const { return ratio_; }
  // The reader primes again after running dry: the next cycle's fill is
  // where the setpoint starts, as at the start, while the loop keeps the
  // clocks' difference it has learnt. Gone on from the fill it had followed
  // down into the gap and up again, cut at the band one way and not the
  // other, the setpoint lay some 90 frames off the fill the priming left,
  // and the loop pulled the fill there for seconds (the pitch at the source
  // 330 to 1500 ppm off from a second after a hold of a tenth of a second).
  void startFromFill() { started_ = false; }
  // The highest fill the setpoint may follow to: a few quanta above the
  // target.
  static double bandTop(uint32_t target, uint32_t quantum) { return double(target) + 4.0 * quantum; }

  // The fill moves by `frames` by no clock's doing (frames dropped on
  // purpose): the setpoint moves with it, and the ratio stays.
  void shift(double frames) {
    setpoint_ += frames;
    followed_ += frames;
    last_ += frames;
  }

  // One PipeWire cycle of `quantum` frames at `rate` with the fill measured
  // against `target`, of which `room` frames are kept for a late writer to
  // use up.
  double update(double fill, uint32_t target, uint32_t quantum, double rate, uint32_t room = 0) {
    // The band the setpoint may move in: down to a quantum below the target
    // (still a quantum above running dry) and up to a few quanta above. A
    // dip into the room kept for a late writer is followed down as far as
    // it goes, so that the setpoint comes back where it was with the fill
    // (cut at the band, the dip and the step back would leave it higher).
    const double low = std::max(double(target) - quantum - room, double(quantum)), high = bandTop(target, quantum);
    const bool newQuantum = quantum != period_;
    if (newQuantum) {
      // The loop's gains follow the cycle length; its state carries over.
      spa_dll_set_bw(&dll_, kBandwidth, quantum, static_cast<unsigned>(rate));
      period_ = quantum;
    }
    if (!started_ || newQuantum) {
      // Whatever fill the start (or a priming after running dry) left (at
      // or above the target) is kept: the loop follows the clocks'
      // difference only, without first pulling the fill over, which would
      // bend the pitch for the first seconds. So is the fill at a new
      // quantum: the setpoint kept from the old quantum's band lay up to a
      // thousand frames off it (from 2048 to 4096).
      setpoint_ = followed_ = std::clamp(fill, low, high);
      started_ = true;
    } else if (std::fabs(fill - last_) > quantum / 2.0) {
      // A step from one cycle to the next is no clock difference but a
      // cycle that ran late or not at all (the graph under load). The
      // setpoint follows the step as far as it stays in the safe band, so
      // the pitch does not bend to undo it.
      // The steps are summed up uncut and the band applies to the sum: a
      // fill measured far below the band for a cycle (0 while a listener
      // was linked anew) and back the next left the setpoint that much
      // higher (cut at the band on the way down, not on the way up), and
      // the ratio then climbed for seconds to raise the fill to it, the
      // pitch at the source 2000 ppm low and more.
      followed_ += fill - last_;
      setpoint_ = std::clamp(followed_, low, high);
    }
    last_ = fill;
    // The loop reacts to small, slow errors: a clock difference.
    const double limit = quantum / 4.0;
    const double error = std::clamp(setpoint_ - fill, -limit, limit);
    const double integral = dll_.z3;
    const double corr = spa_dll_update(&dll_, error);
    ratio_ = std::clamp(1.0 / corr, 1.0 - kMaxDeviation, 1.0 + kMaxDeviation);
    // At the ratio's limit the integral holds rather than grow further that
    // way: wound up while the error was taken out at the limit (more than
    // 510 frames at a quantum of 4096), it held the ratio there for seconds
    // after the fill had passed the setpoint, until the ring ran dry.
    if ((1.0 / corr > ratio_ && dll_.z3 > integral) || (1.0 / corr < ratio_ && dll_.z3 < integral))
      dll_.z3 = integral;
    return ratio_;
  }

 private:
  // Hz: follows a clock difference within seconds; the jitter left in the
  // fill measurement is a few frames, which bend the pitch by a few ppm.
  static constexpr double kBandwidth = 0.05;
  spa_dll dll_{};
  uint32_t period_ = 0;
  double ratio_ = 1.0;
  bool started_ = false;
  double setpoint_ = 0, last_ = 0;
  double followed_ = 0;  // the setpoint with every step followed, uncut
};

// Follows one side's cycles by the times they were due: tells its first
// cycle and the first after a pause (the stream was paused, a long stall),
// which start afresh, and the cycles it skipped in between. The device
// side skips cycles only after a long overload (the server gives up the
// cycles it missed) and makes up for them at once, as a sound card would:
// the frames of the missed time are silence or are dropped, so the fill
// keeps following the clocks alone. The PipeWire side's cycle times are
// the times its driver's cycles were due: a skip there is a cycle the graph
// ran without the node.
class CycleTrack {
 public:
  static constexpr uint32_t kFresh = ~0u;

  // Cycles skipped before this one, or kFresh. The graph's first cycle at a
  // new quantum lasts as long as the old quantum (its clock announces the
  // new one a cycle early), so the time since the last cycle is counted in
  // the longest of the last two cycles' lengths and this one's: a graph
  // going from a quantum of 1024 to 64 is no pause of sixteen cycles. A
  // second cycle due at the same time as the last (a node upstream finished
  // a cycle late, after the driver had started the next one, and this one
  // ran for both in it) is the next cycle, no fresh start.
  uint32_t next(uint64_t due, uint32_t frames, double rate) {
    uint32_t missed = kFresh;
    again_ = last_ != 0 && due == last_ && frames;
    if (again_) missed = 0;
    const uint32_t length = std::max({frames, lastFrames_, earlierFrames_});
    if (last_ != 0 && due > last_ && frames) {
      const double cycles = double(due - last_) * 1e-9 * rate / length;
      if (cycles < 8.5) missed = cycles < 1.5 ? 0u : static_cast<uint32_t>(std::lround(cycles)) - 1;
    }
    last_ = due;
    earlierFrames_ = lastFrames_;
    lastFrames_ = frames;
    return missed;
  }
  // The cycle just taken is due at the same time as the one before.
  bool again() const { return again_; }

 private:
  bool again_ = false;
  uint64_t last_ = 0;
  uint32_t lastFrames_ = 0, earlierFrames_ = 0;
};

// Room between where the device's input is read and where the writer
// behind it (another device's IO thread, as for a loopback driver's pair)
// has got to, beyond the room the virtual source keeps at quanta of its
// device's buffer and more (DeviceToGraph::inputRoom). Such a device reads
// a whole block of silence when the writer has not yet written all of it:
// at a small buffer of the writer and with that room, its thread 9 to 10
// ms late, without it two or three cycles late. A block of nothing but
// zeros right
// after sound may be such a hole: the next block is read a step earlier,
// so that, if sound follows, the frames the hole took come next (the hole
// becomes delay, counted in the figures) and the same lateness is not heard
// again. If silence follows instead, the sound had ended: the step is
// taken back at once (what it read twice and what taking it back skips lie
// in the silence). Once kSteadyFrames have passed since the last hole, the
// room is given back a step at a time inside silence.
class InputCushion {
 public:
  static constexpr uint32_t kStepFrames = 128, kMaxFrames = 2048;
  static constexpr uint64_t kSteadyFrames = 480000;  // 10 s at 48 kHz

  // One block of `frames` read from the device; `silent` when it was all
  // zeros. Device side only.
  void follow(bool silent, uint32_t frames) {
    const uint32_t room = frames_.load(std::memory_order_relaxed);
    if (silent && sound_) {
      tried_ = std::min(room + kStepFrames, kMaxFrames) - room;
      frames_.store(room + tried_, std::memory_order_relaxed);
      maybeHole_ = true;
    } else if (silent && maybeHole_) {
      frames_.store(room - std::min(room, tried_), std::memory_order_relaxed);
      maybeHole_ = false;
    } else if (silent) {
      if (room && steady_ >= kSteadyFrames)
        frames_.store(room - std::min(room, kStepFrames), std::memory_order_relaxed);
    } else if (maybeHole_) {
      maybeHole_ = false;
      steady_ = 0;
    }
    steady_ = std::min(steady_ + frames, kSteadyFrames);
    sound_ = !silent;
  }
  // Frames the input is read earlier by. Any thread.
  uint32_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  bool sound_ = false, maybeHole_ = false;
  uint32_t tried_ = 0;
  uint64_t steady_ = 0;
  std::atomic<uint32_t> frames_{0};
};

// Frames the virtual source's bridge keeps on its fill's target after its
// device side was late by more than the fill had room for. The cycles the
// reader gave out silence for until frames came back (the lateness beyond
// the room, in whole cycles) are added to the target (up to kMaxFrames; a
// longer stall is no lateness to cushion), so the reader primes again to
// the grown target within the gap the stall made, and the same lateness
// later finds room. Once kSteadyFrames have been read without a stall (nor
// a read the margin alone bridged), the margin is given back kStepFrames
// at a time where the frames the reader skips for it and those it gives
// out instead are all zeros: nothing heard changes. Under sound it stays.
// PipeWire side only.
class BridgeStallMargin {
 public:
  static constexpr uint32_t kMaxFrames = 2048, kStepFrames = 128;
  static constexpr uint64_t kSteadyFrames = 480000;  // 10 s at 48 kHz

  // A fresh start: the margin a lateness taught stays.
  void restart() {
    stalled_ = false;
    dry_ = 0;
    steady_ = 0;
  }
  // The reader ran dry this cycle (an underrun).
  void ranDry() {
    dry_ = 0;
    stalled_ = true;
  }
  // A read that is not primed finds `available` frames of the `needed`:
  // after a stall, the frames are back. Returns the frames the margin grew
  // by.
  uint32_t cameBack(uint32_t available, uint32_t needed) {
    if (!stalled_ || available < needed) return 0;
    stalled_ = false;
    if (dry_ > kMaxFrames) return 0;
    const uint32_t margin = frames_.load(std::memory_order_relaxed);
    const uint32_t grown = std::min(margin + dry_, kMaxFrames) - margin;
    frames_.store(margin + grown, std::memory_order_relaxed);
    return grown;
  }
  // A read of `frames` that found `available` frames of the `needed`,
  // `primed` or given out as silence.
  void count(uint32_t available, uint32_t needed, uint32_t frames, bool primed) {
    if (stalled_) {
      dry_ = std::min(dry_ + frames, kMaxFrames + 1);
      steady_ = 0;
    } else if (primed && available < uint64_t(needed) + frames_.load(std::memory_order_relaxed)) {
      steady_ = 0;  // the margin bridged a stall: it is still needed
    } else if (primed) {
      steady_ = std::min<uint64_t>(steady_ + frames, kSteadyFrames);
    }
  }
  // Frames that may be given back now (skipped ahead of a read that needs
  // `needed` frames, if those and they are all zeros).
  uint32_t step() const {
    return steady_ >= kSteadyFrames ? std::min(frames_.load(std::memory_order_relaxed), kStepFrames) : 0u;
  }
  void gaveBack(uint32_t frames) { frames_.store(frames_.load(std::memory_order_relaxed) - frames, std::memory_order_relaxed); }
  // Frames on top of the bridge's target. Any thread.
  uint32_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  bool stalled_ = false;
  uint32_t dry_ = 0;
  uint64_t steady_ = 0;
  std::atomic<uint32_t> frames_{0};
};

// Device to PipeWire (the virtual source): the device's IO procedure writes,
// the source stream's process callback reads. The bridge resamples itself:
// each cycle it reads a quantum at the ratio of the last one, by linear
// interpolation between the ring's frames (at ratio 1 and a whole phase
// the frames pass unchanged), and the stream runs without rate matching.
// PipeWire's own resampler, steered through the stream's rate matching,
// slips a whole sample now and then while the ratio moves off 1.
class DeviceToGraph {
 public:
  FrameRing ring;

  // Device side: `frames` frames from `fill` (as FrameRing::write) in the
  // cycle due at `cycleTime` of a device at `rate`. Returns false when the
  // frames found no room (the reader has stopped); they are dropped.
  template <class Fill>
  bool deviceWrite(uint32_t frames, double rate, uint64_t cycleTime, Fill&& fill) {
    deviceBuffer_.store(frames, std::memory_order_relaxed);
    const uint32_t missed = deviceCycles_.next(cycleTime, frames, rate);
    if (missed && missed != CycleTrack::kFresh)
      ring.write(missed * frames, [&](float* dest, uint32_t, uint32_t count) {
        std::fill_n(dest, size_t(count) * ring.channels(), 0.0f);
      });
    // The room this block was read with. Grown since the block before, the
    // block begins with frames that one ended with: they go, and the fill
    // counts them in the room instead. Shrunk, the frames between the two
    // blocks were never read: the fill steps down by them.
    const uint32_t room = room_.load(std::memory_order_relaxed);
    const uint32_t repeated = missed != CycleTrack::kFresh && room > lastRoom_ ? std::min(room - lastRoom_, frames) : 0u;
    lastRoom_ = room;
    bool silent = true;
    const bool written = ring.write(frames - repeated, [&](float* dest, uint32_t first, uint32_t count) {
      fill(dest, first + repeated, count);
      const float* end = dest + size_t(count) * ring.channels();
      silent = silent && std::all_of(static_cast<const float*>(dest), end, [](float v) { return v == 0.0f; });
    });
    if (written) cushion_.follow(silent, frames);
    // The whole block counts as moved (the repeated frames with the room).
    mark_.mark(ring.written(), frames, cycleTime, room);
    room_.store(keepsRoom_.load(std::memory_order_relaxed)
                    ? std::min(roomFor_.load(std::memory_order_relaxed), inputRoom(frames))
                    : 0u,
                std::memory_order_relaxed);
    return written;
  }

  // Room between where the device's input is read and the block before
  // its cycle, kept at graph quanta of the device's buffer and more: three
  // quarters of the buffer. A writer behind the input at a small buffer of
  // its own (the engine side of a loopback driver's pair at 32 or 64
  // frames) writes only a cycle or two ahead of the block the device
  // reads, so its thread two or three cycles late, a lateness the rest of
  // its chain rides out, cost a whole block of silence; with the room
  // (384 frames at 512) it may be 9 to 10 ms late, and such a thread was
  // seen to wake up to 8.5 ms late on an idle virtual machine. The fill
  // counts the room in: a frame takes as long from its time to the stream
  // as without it, the figures stay, and the ring holds that much less. It
  // gives up three quarters of the half buffer and margin it kept above a
  // quantum for the device's own thread, which, due once a block, costs a
  // gap only where a graph cycle falls into its lateness, where the
  // writer's costs one wherever a block is read. Below a quantum of the
  // device's buffer the ring keeps those frames: a change up to a larger
  // quantum reads two quanta within the last cycle's length from what the
  // smaller quantum's fill holds.
  static uint32_t inputRoom(uint32_t deviceBuffer) { return deviceBuffer * 3 / 4; }
  // The device's input is read inputOffset() frames early from the next
  // cycle on (its server serves the offset): the room is kept from now on.
  void keepInputRoom() { keepsRoom_.store(true, std::memory_order_relaxed); }
  // Frames the device's input is to be read earlier by from the next
  // cycle on: the room and the cushion (InputCushion). Any thread.
  uint32_t inputOffset() const { return room_.load(std::memory_order_relaxed) + cushion_.frames(); }
  // Of those, what holes taught. Any thread.
  uint32_t inputCushion() const { return cushion_.frames(); }

  // PipeWire side: `frames` frames into `out` (interleaved, silence where
  // the ring has none) for the cycle of `quantum` frames at `rate` due at
  // `now`. Returns the resampling ratio the next cycle reads at. A fresh
  // start drops what the ring holds: it is old.
  double graphRead(float* out, uint32_t frames, uint32_t quantum, double rate, uint64_t now) {
    const uint32_t ch = ring.channels();
    uint32_t missed = graphCycles_.next(now, quantum, rate);
    // Across a change of the quantum, cycles missed for longer than
    // kPauseSeconds beyond the last cycle's length are a pause of the
    // stream while the graph was reconfigured: what the ring holds is as
    // old as the pause, so the stream starts afresh. Taken for a few
    // missed cycles (a pause of 600 ms is seven cycles of 4096), it read
    // on from there: the fill lay hundreds of frames outside the band its
    // control may hold, and the pitch went 150 to 550 ppm off for half a
    // minute (at 5000 ppm, the control's limit, on a change up to 4096).
    // A cycle or two missed at a change, as a loaded graph misses them,
    // is no pause: a fresh start there would cost a whole target of
    // silence on top of the change.
    if (missed != CycleTrack::kFresh && missed != 0 && lastQuantum_ != 0 && quantum != lastQuantum_ &&
        now > lastNow_ && double(now - lastNow_) * 1e-9 - lastQuantum_ / rate > kPauseSeconds)
      missed = CycleTrack::kFresh;
    lastNow_ = now;
    const bool again = missed != CycleTrack::kFresh && graphCycles_.again();
    uint32_t owedSilence = 0;
    if (missed == CycleTrack::kFresh) {
      ring.skip(ring.available());
      primed_ = false;
      phase_ = 0;
      held_ = 0;
      owed_ = 0;
      control_.reset();
      stall_.restart();
    } else if (again) {
      // A second call in one cycle time: one of the cycles the call before
      // found missed ran after all, late, within this one (a node finished
      // it after the driver had started the next), and this call stands in
      // for its time.
      // When the frames held for the missed cycles went already (a call
      // between found no second call in its cycle time: the late ones came
      // a call later), this call's time was given out by that drop: as
      // much of it as the drop took is silence. Read on, it gave out a
      // quantum beyond its time, and the delay at the source stepped down
      // by that much each time, until the control made it up at 72 frames
      // a second.
      if (held_ > 0)
        held_ = std::max(0.0, held_ - double(frames) / control_.ratio());
      else
        owedSilence = static_cast<uint32_t>(std::min<uint64_t>(frames, owed_));
      owed_ -= owedSilence;
    } else if (held_ > 0) {
      skipped_ += dropFrames(phase_ + held_);
      owed_ += static_cast<uint64_t>(std::llround(held_ * control_.ratio()));
      owedAge_ = 0;
      held_ = 0;
    } else if (owed_ != 0 && ++owedAge_ >= kOwedCalls) {
      // No second call came within the run of late cycles: the cycles were
      // lost after all.
      owed_ = 0;
    }
    if (missed && missed != CycleTrack::kFresh && primed_ && quantum == lastQuantum_) {
      // The graph ran cycles without this node: what they would have given
      // out never reached the listeners. Those frames go as the cycles did,
      // so the frames after them keep their time; left in the ring they
      // would add the missed cycles to the delay for good. (Across a change
      // of the quantum the gap is the last cycle's length, not a skip.)
      // They go at the next call unless a second call in this cycle time
      // stands in for one of those cycles, which gives out the frames held
      // for it: dropped at once, such a call read a cycle beyond its time,
      // the fill stepped down by a quantum for good, and from the second
      // such cycle on its setpoint met the lower end of its band, the pitch
      // swinging by a hundred ppm and more for ten seconds while the
      // control made the quantum up. Until then the fill leaves them out.
      held_ = missed * double(quantum) / control_.ratio();
    }
    const uint32_t buffer = deviceBuffer_.load(std::memory_order_relaxed);
    uint32_t target = bridgeTarget(quantum, buffer) + stall_.frames();
    // A cycle that comes late (this thread woke late and now runs its cycles
    // back to back) finds what the device side wrote meanwhile: the fill as
    // of the cycle's due time leaves that out, and only a backlog beyond it
    // is one that no clock explains. That is dropped instead of carried as
    // latency. Both fills count the room the device's input is read early
    // by (inputRoom).
    uint32_t room = 0;
    bool marked = false;
    double smooth = smoothFill(rate, now, quantum, &room, &marked) - held_;
    const uint32_t fill = ring.available() + room;
    // The device's input read with less room than the block before (the
    // room goes at a quantum below the device's buffer): the frames between
    // the two blocks were never read, and the fill steps down by them.
    const bool roomLost = marked && room < markedRoom_;
    if (marked) markedRoom_ = room;
    // Frames of the ring this cycle's read takes (the first and last with
    // the one after for the interpolation): input frames per output frame.
    const double step = 1.0 / control_.ratio();
    auto neededFor = [&](uint32_t count) {
      const double last = phase_ + step * (count ? count - 1 : 0);
      const uint32_t lastWhole = static_cast<uint32_t>(last);
      return count ? lastWhole + (last > double(lastWhole) ? 2u : 1u) : 0u;
    };
    // Frames back after a stall grow the target first: what the lateness
    // held up is no backlog to drop.
    if (!primed_) target += stall_.cameBack(ring.available(), neededFor(frames));
    // A smaller quantum lowers the band the fill is held in (FillControl):
    // what the fill holds above it then is latency no clock explains, and
    // goes at once. Pulled down by the fill control instead (400 frames
    // above the band from 1024 to 64 at a buffer of 512), the pitch stood
    // hundreds of ppm high for seconds. It is judged at the cycle after the
    // first at that quantum, which lasts as long as the old one and so
    // brings the old quantum's frames less the new one's. The room a
    // quantum below the device's buffer no longer keeps is about to go: the
    // ring's frames count without it.
    const uint32_t leaving = quantum < buffer ? room : 0;
    bool trim = false;
    if (missed == CycleTrack::kFresh || (lastQuantum_ != 0 && quantum > lastQuantum_)) {
      smallerPending_ = false;
    } else if (lastQuantum_ != 0 && quantum < lastQuantum_) {
      smallerPending_ = true;
    } else if (smallerPending_) {
      smallerPending_ = false;
      trim = primed_ && smooth - leaving > FillControl::bandTop(target, quantum);
    }
    if (trim || smooth > double(target) + 2.0 * (quantum + buffer)) {
      ring.skip(static_cast<uint32_t>(std::max(0.0, std::min(smooth, double(fill)) - target - leaving)));
      smooth = smoothFill(rate, now, quantum, &room) - held_;
      if (trim)
        control_.reset();
      else
        ++overflows_;
    }
    // Silence given out in the cycle before moved the fill by no clock's
    // doing: the fill control starts from the fill it left (and from the
    // fill the room's loss leaves, below).
    if (padded_ || roomLost) control_.reset();
    padded_ = false;
    // A larger quantum raises the target: the frames the fill lacks for it
    // are given out as silence at the start of this cycle, once, instead of
    // the ring running dry and priming anew to the whole target (a gap of
    // up to two targets). The first cycle at that quantum lasts as long as
    // the old one and so brings the old quantum's frames only: the fill
    // after it lies that much lower, and the control started from the fill
    // before it pulled the fill up at 350 ppm for seconds.
    uint32_t pad = 0;
    if (primed_ && lastQuantum_ != 0 && quantum > lastQuantum_ && smooth < double(target)) {
      pad = std::min(frames, static_cast<uint32_t>(double(target) - smooth));
      padded_ = true;
    }
    // The room's loss lowers the fill as well, by up to 384 frames at a
    // buffer of 512, to below its band: what the fill then lacks for the
    // target is given out as silence, over as many cycles as it takes, and
    // the fill control starts from the fill the loss and the silence
    // leave. Pulled up by the control instead (at some 800 ppm), the fill
    // swung past the band for ten seconds, the pitch at the source 400 ppm
    // high eight seconds after a change from 512 to 256.
    if (missed == CycleTrack::kFresh || !primed_) padOwed_ = 0;
    if (primed_ && roomLost && smooth < double(target)) padOwed_ = static_cast<uint32_t>(double(target) - smooth);
    if (primed_ && padOwed_ != 0) {
      const uint32_t owed = std::min(frames, padOwed_);
      pad = std::max(pad, owed);
      padOwed_ -= owed;
      padded_ = true;
    }
    if (primed_) pad = std::max(pad, owedSilence);
    followRoom(quantum, buffer, smooth);
    lastQuantum_ = quantum;  // the quantum of the cycle before, for the next
    std::fill_n(out, size_t(pad) * ch, 0.0f);
    out += size_t(pad) * ch;
    frames -= pad;
    const uint32_t needed = neededFor(frames);
    if (primed_ && ring.available() < needed) {
      primed_ = false;
      ++underruns_;
      stall_.ranDry();
    }
    stall_.count(ring.available(), needed, frames, primed_);
    if (!primed_ && smooth >= target && ring.available() + room >= target) {
      primed_ = true;
      control_.startFromFill();
    }
    if (!primed_) {
      std::fill_n(out, size_t(frames) * ch, 0.0f);
      noteLatency(buffer, target);
      return control_.ratio();
    }
    // The margin goes back where what is skipped for it and what is given
    // out instead are silence alike.
    if (const uint32_t back = stall_.step(); back && ring.available() >= uint64_t(needed) + back && silentAhead(needed + back)) {
      ring.skip(back);
      stall_.gaveBack(back);
      control_.shift(-double(back));
      smooth -= back;
      target -= back;
    }
    // Each position from the phase (not summed up step by step), so that
    // the last one is exactly the one `needed` was counted for.
    for (uint32_t i = 0; i < frames; ++i) {
      const double p = phase_ + step * i;
      const uint32_t whole = static_cast<uint32_t>(p);
      const float fraction = static_cast<float>(p - whole);
      const float* a = ring.peek(whole);
      float* o = out + size_t(i) * ch;
      if (fraction == 0.0f) {
        std::copy_n(a, ch, o);
      } else {
        const float* b = ring.peek(whole + 1);
        for (uint32_t c = 0; c < ch; ++c) o[c] = a[c] + fraction * (b[c] - a[c]);
      }
    }
    const double end = phase_ + step * frames;
    const uint32_t consumed = static_cast<uint32_t>(end);
    phase_ = end - consumed;
    ring.skip(consumed);
    noteLatency(buffer, target);
    return control_.update(smooth, target, quantum, rate, stall_.frames());
  }

  uint64_t underruns() const { return underruns_; }
  uint64_t overflows() const { return overflows_; }
  // Frames a lateness of the device side added to the target
  // (BridgeStallMargin). Any thread.
  uint32_t stallMargin() const { return stall_.frames(); }
  // Frames dropped for cycles the graph ran without this node.
  uint64_t skipped() const { return skipped_; }
  bool primed() const { return primed_; }
  // Frames from a frame's input time on the device to where the source's
  // stream gives it out, beyond the one block in which a client reading
  // the device receives it anyway: the device buffer it arrives in (the
  // fill is counted as if the device wrote continuously, so a buffer's
  // first frame enters the ring a buffer after its time) plus the fill the
  // reader is steered to (the stream gives out in the next cycle what its
  // process callback wrote: that quantum and the reading client's block
  // cancel out; the target includes the stall margin), plus the input
  // cushion. Measured with clicks through the
  // chain at a graph quantum equal to the device buffer, this is the delay
  // to within a buffer at 512 and at 64 frames. 0 before the first cycle.
  // Any thread.
  uint32_t latency() const { return latency_.load(std::memory_order_relaxed); }

 private:
  void noteLatency(uint32_t buffer, uint32_t target) {
    latency_.store(buffer + target + cushion_.frames(), std::memory_order_relaxed);
  }

  // Takes the ring's frames up to position `end` (from the next frame to
  // read, in frames with a fraction) off the ring, as far as it holds them;
  // the fraction is where the next read starts. Returns the whole frames
  // taken.
  uint32_t dropFrames(double end) {
    const uint32_t available = ring.available();
    uint32_t whole = static_cast<uint32_t>(end);
    if (whole >= available) {
      whole = available;
      phase_ = 0;
    } else {
      phase_ = end - whole;
    }
    ring.skip(whole);
    return whole;
  }

  // Whether the next `frames` frames to read are all zeros.
  bool silentAhead(uint32_t frames) const {
    const uint32_t ch = ring.channels();
    for (uint32_t i = 0; i < frames; ++i) {
      const float* frame = ring.peek(i);
      for (uint32_t c = 0; c < ch; ++c)
        if (frame[c] != 0.0f) return false;
    }
    return true;
  }

  // The room the device side may read its input with (roomFor_), after a
  // cycle of `quantum` whose fill, counted with the room, was `smooth`:
  // none below a quantum of the device's buffer; at such a quantum that
  // has lasted a few cycles, as much of inputRoom as leaves the ring a
  // quarter buffer above a quantum (taken at the change, the room read two
  // larger quanta within the last cycle's length from a ring that much
  // lower, and after a change up the fill may rest low in its band). At a
  // quantum of the device's buffer and more the room only grows: less
  // room skips frames of the device's input.
  void followRoom(uint32_t quantum, uint32_t buffer, double smooth) {
    settledCycles_ = quantum == settlingQuantum_ ? settledCycles_ + 1 : 0;
    settlingQuantum_ = quantum;
    uint32_t allowed = 0;
    if (quantum >= buffer) {
      allowed = std::min(roomFor_.load(std::memory_order_relaxed), inputRoom(buffer));
      const double above = smooth - quantum - buffer / 4;
      if (primed_ && settledCycles_ >= kSettledCycles && above > allowed)
        allowed = std::min(inputRoom(buffer), static_cast<uint32_t>(above));
    }
    roomFor_.store(allowed, std::memory_order_relaxed);
  }

  // The fill as if the device wrote continuously and on time, with the
  // room its last block was read with (`room`).
  double smoothFill(double rate, uint64_t now, uint32_t quantum, uint32_t* room, bool* marked = nullptr) const {
    uint64_t position = 0, then = 0;
    uint32_t moved = 0;
    *room = 0;
    const bool read = mark_.read(&position, &moved, &then, room);
    if (marked) *marked = read;
    if (!read) return ring.available();
    return double(position) - moved + framesSince(std::max(moved, quantum), then, now, rate) -
           double(ring.consumed()) + *room;
  }

  std::atomic<uint32_t> deviceBuffer_{512};
  TransferMark mark_;
  InputCushion cushion_;
  std::atomic<bool> keepsRoom_{false};
  std::atomic<uint32_t> room_{0};          // to read the next block with
  std::atomic<uint32_t> roomFor_{0};       // the PipeWire side allows
  // Device side only.
  CycleTrack deviceCycles_;
  uint32_t lastRoom_ = 0;  // the last block was read with
  // PipeWire side only.
  CycleTrack graphCycles_;
  bool primed_ = false;
  double phase_ = 0;  // where between two ring frames the next read starts
  uint32_t lastQuantum_ = 0;
  uint32_t markedRoom_ = 0;      // the room of the last block the transfer mark told of
  bool smallerPending_ = false;  // a smaller quantum's fill is yet to be judged
  uint32_t padOwed_ = 0;         // silence still to give out for the room's loss
  bool padded_ = false;          // the cycle before gave some of it out
  FillControl control_;
  BridgeStallMargin stall_;
  uint64_t underruns_ = 0, overflows_ = 0, skipped_ = 0;
  // Frames of the cycles the last call found missed, to drop at the next
  // call that is not a second one in its cycle time.
  double held_ = 0;
  // Frames dropped for missed cycles (in the stream's frames) that no
  // second call in a cycle time has stood in for yet.
  uint64_t owed_ = 0;
  // Calls since the drop, after which what is owed lapses: the second call
  // came at most two calls after the drop in the runs traced.
  static constexpr uint32_t kOwedCalls = 2;
  uint32_t owedAge_ = 0;
  // See graphRead: the last call's cycle time.
  static constexpr double kPauseSeconds = 0.1;
  uint64_t lastNow_ = 0;
  static constexpr uint32_t kSettledCycles = 4;
  uint32_t settlingQuantum_ = 0, settledCycles_ = 0;
  std::atomic<uint32_t> latency_{0};
};

// PipeWire to device (the virtual sink): the sink stream's process callback
// writes, the device's IO procedure reads.
class GraphToDevice {
 public:
  FrameRing ring;

  // PipeWire side: `frames` frames from `in` (interleaved) received in the
  // cycle of `quantum` frames at `rate` due at `now`. Returns the
  // resampling ratio.
  double graphWrite(const float* in, uint32_t frames, uint32_t quantum, double rate, uint64_t now) {
    const uint32_t ch = ring.channels();
    if (graphCycles_.next(now, quantum, rate) == CycleTrack::kFresh) control_.reset();
    const uint32_t buffer = deviceBuffer_.load(std::memory_order_relaxed);
    const uint32_t target = bridgeTarget(quantum, buffer);
    target_.store(target, std::memory_order_relaxed);
    slack_.store(2 * (quantum + buffer), std::memory_order_relaxed);
    if (!ring.write(frames, [&](float* dest, uint32_t first, uint32_t count) {
          std::copy_n(in + size_t(first) * ch, size_t(count) * ch, dest);
        }))
      overflows_.fetch_add(1, std::memory_order_relaxed);
    graphMark_.mark(ring.written(), frames, now);
    // The device side drains only once primed: until then there is nothing
    // to steer.
    if (!deviceReading_.load(std::memory_order_acquire)) return control_.ratio();
    // The fill as if the device read continuously and on time.
    double smooth = ring.available();
    uint64_t position = 0, then = 0;
    uint32_t moved = 0;
    if (mark_.read(&position, &moved, &then))
      smooth = double(ring.written()) - (double(position) + framesSince(std::max(moved, quantum), then, now, rate));
    return control_.update(smooth, target, quantum, rate);
  }

  // Device side: `frames` frames for the cycle due at `cycleTime` of a
  // device at `rate`; `take(src, first, count)` as FrameRing::read. Returns
  // false (nothing taken: the device plays silence) while the ring is
  // priming. A fresh start drops what the ring holds: it is old.
  template <class Take>
  bool deviceRead(uint32_t frames, double rate, uint64_t cycleTime, Take&& take) {
    deviceBuffer_.store(frames, std::memory_order_relaxed);
    const uint32_t missed = deviceCycles_.next(cycleTime, frames, rate);
    if (missed == CycleTrack::kFresh) {
      ring.skip(ring.available());
      primed_ = false;
    } else if (missed && primed_) {
      ring.skip(missed * frames);
    }
    const uint32_t fill = ring.available();
    const uint32_t target = target_.load(std::memory_order_relaxed);
    // Start once the fill, seen as the PipeWire side measures it (this
    // buffer already drained), has reached the target.
    if (!primed_ && target != UINT32_MAX && fill >= uint64_t(target) + frames) primed_ = true;
    // A cycle that comes late (the device's thread woke late and runs its
    // cycles back to back) finds what the graph wrote meanwhile: only a
    // backlog beyond the fill as of the cycle's due time is dropped.
    uint64_t written = 0, then = 0;
    uint32_t moved = 0;
    double due = fill;
    if (graphMark_.read(&written, &moved, &then))
      due = double(written) - moved + framesSince(std::max(moved, frames), then, cycleTime, rate) -
            double(ring.consumed());
    if (primed_ && due > double(target) + slack_.load(std::memory_order_relaxed)) {
      ring.skip(static_cast<uint32_t>(std::max(0.0, std::min(due, double(fill)) - target)));
      overflows_.fetch_add(1, std::memory_order_relaxed);
    }
    if (primed_ && ring.available() < frames) {
      primed_ = false;
      ++underruns_;
    }
    deviceReading_.store(primed_, std::memory_order_release);
    if (!primed_) return false;
    ring.read(frames, take);
    mark_.mark(ring.consumed(), frames, cycleTime);
    return true;
  }

  uint64_t underruns() const { return underruns_; }
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> deviceBuffer_{512};
  std::atomic<uint32_t> target_{UINT32_MAX};
  std::atomic<uint32_t> slack_{UINT32_MAX};
  std::atomic<bool> deviceReading_{false};
  std::atomic<uint64_t> overflows_{0};
  TransferMark mark_;       // the device side's last read
  TransferMark graphMark_;  // the PipeWire side's last write
  // PipeWire side only.
  CycleTrack graphCycles_;
  FillControl control_;
  // Device side only.
  CycleTrack deviceCycles_;
  bool primed_ = false;
  uint64_t underruns_ = 0;
};

}  // namespace hal
