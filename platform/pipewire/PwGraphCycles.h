// A node's cycles on its PipeWire graph's clock, and the graph's time that
// passed without them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace hal::pw {

// The graph runs its cycles on its driver's clock whether or not every node
// is ready: a cycle whose process callback did not run in time (the data
// thread woke too late) is run without the node, and the node's audio for it
// is gone. The node sees its next cycle start more than a quantum after its
// last one: its cycles start on the driver's grid, so each cycle lost shows
// as a whole quantum more between two starts. (The graph's own position is
// no help: it restarts when the node moves to another driver.)
//
// Up to `bridged` frames of such lost time a device runs on as a sound card
// would (silence in, frames dropped out), so that the rings of its clients
// keep the fill their clocks give instead of missing those frames for good.
// A longer pause is a new start, and so are the first cycles of a run: the
// node joins the graph's cycles at some phase, and may move to another
// driver, before they run steadily. Belongs to the data thread.
class GraphCycleClock {
 public:
  // Cycles of a run taken as they come.
  static constexpr uint32_t kSteadyAfterCycles = 8;

  struct Step {
    bool first = false;   // the run's first cycle: there is no last one to advance from
    int64_t advance = 0;  // frames of the graph's time since the last cycle started
    uint32_t lost = 0;    // of those, frames the graph ran without the node, to bridge
    // A second callback in the cycle the last one ran in: a node upstream
    // finished a cycle late, after the driver had started the next one, and
    // the node ran for both in this one (the first time with the time of
    // the cycle it missed counted as lost).
    bool again = false;
  };

  // The cycle of `quantum` frames that started at `nsec` on the driver's
  // clock, which runs `rate` frames a second; a loss of more than `bridged`
  // frames is not bridged.
  Step next(uint64_t nsec, uint32_t quantum, double rate, uint32_t bridged) {
    Step step;
    if (steady_ == 0) {
      step.first = true;
      owed_ = 0;
      held_ = 0;
      ahead_ = 0;
    } else {
      step.again = nsec == nsec_;
      step.advance = quantum_;
      const double elapsed = double(nsec - nsec_) * rate / 1e9;
      // Half a quantum is wake-up jitter (after a cycle longer than its
      // quantum, half of this one).
      if (nsec > nsec_ && elapsed > quantum_ + 0.5 * std::min(quantum_, quantum)) {
        step.advance = static_cast<int64_t>(std::llround(elapsed));
        if (steady_ >= kSteadyAfterCycles && step.advance - quantum_ <= int64_t(bridged))
          step.lost = uint32_t(step.advance - quantum_);
      }
    }
    if (steady_ < kSteadyAfterCycles) ++steady_;
    again_ = step.again;
    if (!step.again && owed_ != 0 && ++owedAge_ >= kOwedCycles) owed_ = 0;
    nsec_ = nsec;
    quantum_ = quantum;
    return step;
  }
  // The node put `frames` of silence (in its own frames) for the time the
  // cycle just taken found lost (an output: dropped that many frames).
  void owe(uint64_t frames) {
    owed_ += frames;
    if (frames) owedAge_ = 0;
  }
  // Of the `frames` the callback just taken brings, how many to drop from
  // their start (an output's: output()): on a second callback in a cycle,
  // as much of its time as the drop for the time found lost already took
  // goes, so that the node's frames keep the graph's time. None on any
  // other callback, nor asked twice. What the drop took waits for such a
  // callback into the cycle after the next (kOwedCycles): with the threads
  // held up, the node runs a few cycles late in a row (the first finds one
  // lost, the one between none), and the second callback comes a cycle
  // after the loss.
  uint64_t late(uint64_t frames) {
    if (!again_) return 0;
    again_ = false;
    const uint64_t dropped = std::min(frames, owed_);
    owed_ -= dropped;
    return dropped;
  }
  // What an input's callback puts for its device, once the cycle's step
  // found `lost` of the input's frames lost and the callback brought
  // `frames`.
  struct Put {
    uint64_t silence = 0;  // frames of silence first, for time no callback brought
    uint64_t kept = 0;     // the callback's frames put after the silence: all that are new
    // Frames by which this put moves the input's time beyond the graph's
    // (a second callback's frames beyond the silence they stand in for), or
    // back (below 0: time found lost that such frames stood in for).
    int64_t ahead = 0;
  };
  // Every frame a callback brings is put: a second callback in a cycle (a
  // node upstream finished a cycle late, after the driver had started the
  // next one, and the graph ran the input for both in this one) brings the
  // newest audio, going on from the one before it without a break in the
  // runs traced, never the audio of the time found lost. Dropped as that
  // audio, it cost a quantum of sound each time besides the silence.
  //
  // So the lost time's silence is held back until the next callback: a
  // second callback in the cycle stands in for as much of it. What is left
  // goes out before the next cycle's frames. A second callback that comes
  // later than that (the node ran a few cycles late in a row, the one
  // between finding none lost) puts its frames beyond the graph's time; the
  // input's clients' rings hold them as a surplus, and the next time found
  // lost is made up by them rather than by silence, up to the last
  // callback's frames. So over a run of such cycles the frames put keep the
  // graph's time: three such callbacks a second at 64 frames are 200 frames
  // a second, where the engine's rings' drift control reads at most 72 off.
  // What the rings hold beyond that they read off as a surplus of any other
  // cause.
  //
  // Now and then a second callback hands the buffer of the callback before
  // again, bit for bit (`repeated`; the node upstream had not run again):
  // that is no new audio, it puts nothing, and the silence held waits on.
  // Kept, it played a quantum twice.
  Put input(uint64_t lost, uint64_t frames, bool repeated = false) {
    Put put;
    if (again_ && repeated) {
      again_ = false;
      return put;
    }
    put.kept = frames;
    if (again_) {
      again_ = false;
      const uint64_t repaid = std::min(frames, held_);
      held_ -= repaid;
      put.ahead = int64_t(frames - repaid);
      ahead_ = std::min(ahead_ + (frames - repaid), frames);
    } else {
      const uint64_t madeUp = std::min(held_, ahead_);
      ahead_ -= madeUp;
      put.ahead = -int64_t(madeUp);
      put.silence = held_ - madeUp;
      held_ = lost;
    }
    return put;
  }
  // What an output's callback of `quantum` frames takes from its device,
  // once the cycle's step found `lost` frames of the graph's time lost.
  struct Take {
    uint32_t dropped = 0;  // the device's frames dropped first: what the lost time would have played
    uint32_t silence = 0;  // frames of silence at the start of the buffer
    uint32_t played = 0;   // the device's frames played after them
  };
  // The lost time's frames are dropped (its cycles ran without the node, and
  // the listeners heard none of them). On a second callback in a cycle, the
  // cycle found lost ran after all, late, with the callback before: as much
  // of this one's time as the drop already took is silence, so that the
  // device's frames keep the graph's time (without it the two callbacks
  // played a quantum beyond their time, and the ring the device's client
  // reads stepped down by the time found lost for good, until its drift
  // control made it up over seconds).
  //
  // While the node joins the graph (the run's first cycles, in which no time
  // counts as lost and nothing is owed) the graph may also run it twice in
  // one cycle; the second callback brings no time of the graph's, and is
  // silence. Played, it took a quantum beyond the graph's time from the
  // device: the ring its client reads started a quantum short (at 512
  // frames a monitor played 512 frames earlier than its figure, made up at
  // the drift control's 72 frames a second).
  Take output(uint32_t lost, uint32_t quantum) {
    Take take;
    if (again_ && !steady()) {
      again_ = false;
      take.silence = quantum;
    } else {
      take.silence = static_cast<uint32_t>(late(quantum));
    }
    owe(lost);
    take.dropped = lost;
    take.played = quantum - take.silence;
    return take;
  }
  // The cycle just taken lasts `frames` rather than its quantum (the first
  // cycle at a smaller quantum, which the clock announces a cycle early):
  // the next one is due that much later.
  void lengthen(uint32_t frames) { quantum_ = frames; }
  // The next cycle starts a run.
  void restart() { steady_ = 0; }
  // Past the run's first cycles: lost time is bridged.
  bool steady() const { return steady_ >= kSteadyAfterCycles; }
  // The last cycle's length in frames (0 before the first) and its start.
  uint32_t quantum() const { return quantum_; }
  uint64_t nsec() const { return nsec_; }

 private:
  uint32_t steady_ = 0;
  uint64_t nsec_ = 0;
  uint32_t quantum_ = 0;
  bool again_ = false;   // the last callback ran in the cycle of the one before
  uint64_t owed_ = 0;    // silence put for the time last taken as lost, not yet repaid
  // Cycles after the loss (not second callbacks) that what is owed waits
  // through: the second callback came at most two calls after the loss in
  // the runs traced.
  static constexpr uint32_t kOwedCycles = 2;
  uint32_t owedAge_ = 0;
  uint64_t held_ = 0;    // an input's silence for the time last taken as lost, not yet put (input())
  uint64_t ahead_ = 0;   // an input's frames put beyond the graph's time, for time found lost later (input())
};

}  // namespace hal::pw
