// Judges a sine recorded through tandrel against a reference recorded in
// the same stretch of time through the same PipeWire server (the microphone
// that feeds tandrel, or a captured program at its own sink).
//
// The two are judged over one fixed stretch of recording (8 s by default)
// at a time, never over the first part that happens to look right: a chain
// that drops a few frames every two or three seconds breaks every such
// stretch. Within it, tandrel is at fault wherever its recording breaks the
// sine (a gap, a repeat, a jump, a silence) at a place where the reference
// did not break, misses its level in a window in which the reference held
// its own, or is off its pitch over the stretch.
//
// A machine that holds up the graph breaks the reference and tandrel's chain
// in the same graph cycle, so a break of tandrel's is excused only where the
// reference broke (a break of its sine, a silence) at the same time: from
// `margin` before the reference's
// fault (how far the two recordings' positions may be apart) to `margin`
// and `aftermath` after its end (what comes out of tandrel's rings and
// bridges after a hold: the broken cycle passes the chain's latency later,
// and a ring that ran dry in the hold refills a cycle or two after it).
// The same holds where the machine held one of tandrel's own audio threads
// while it was not at work (Track::heldCycles): tandrel's chain breaks there
// as the reference's does where its threads are held. Such a hold counts
// only where tandrel broke around it; at one where it broke nothing, tandrel
// stayed whole and is judged. Nowhere else: a fault in one place is not
// excused by the reference having broken elsewhere in the stretch, and a
// window in which the reference missed its level leaves tandrel's level
// there unjudged but excuses no break. The only count looked past is that
// of lone breaks a machine's stalled CPU makes (JudgeSettings::caughtEvery),
// which is set by the fault the stretch must still catch.
// The pitch is measured over the second half of the stretch (the first
// gives a ring that started with it the seconds its fill control takes to
// settle), over the parts where tandrel's sine runs whole and no fault of
// the reference came in the `pull` before (a ring that a hold ran dry or
// backed up is pulled back to its target at up to 1500 ppm for seconds):
// a ring held off its target shows in any such part.
//
// Where the reference broke over so much of a stretch that too little of it
// is left to judge (`judgedShare`), or to measure the pitch in (a second of
// its second half), the stretch tells nothing more about tandrel than the
// breaks it showed, and a later one is judged, up to the deadline; when none
// comes, the
// verdict is that the machine could not hold the graph. A reference that
// fell silent (its program ended or was cut off) is said to be silent, not
// the machine. None of these is a pass; tandrel breaking is never reported
// as the machine's doing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pwtest {

// What one channel of a recorded sine must show over a stretch.
struct SineWant {
  double amplitude = 0.5;        // peak; the level (root mean square) is this / sqrt(2)
  double levelTolerance = 0.01;  // how far the level may be off, absolute
  double pitchTolerance = 0;     // relative; 0: the pitch is not judged
  double breakLimit = 0.1;       // share of the amplitude by which the sine's recurrence may be off
  size_t longestSilence = 0;     // frames of silence in a row that break it (0: breaks judged by the recurrence)
  // With the recurrence judged (longestSilence 0): frames of silence in a
  // row that are a gap besides, never passed over as a lone break (0: none).
  size_t gap = 0;
};

// What a stretch of one channel shows.
struct SineFacts {
  size_t breaks = 0;      // breaks of the recurrence x[n+1] + x[n-1] = 2 cos(w) x[n]
  size_t firstBreak = 0;  // frame of the first, from the stretch's start
  size_t longestSilence = 0;
  double level = 0;       // root mean square
  double hz = 0;          // from the first and last rising zero crossings, interpolated (0 below two)
};

SineFacts sineFacts(const float* frames, uint32_t stride, uint32_t channel, size_t first, size_t count, double toneHz,
                    double rate, double breakLimit);

// The frames at which the sine's recurrence (over neighbours and over a
// quarter period) breaks by more than `breakLimit` in frames [first, first +
// count), one noted per 20 ms: a jump breaks it at the frames around it.
std::vector<size_t> sineBreaks(const float* frames, uint32_t stride, uint32_t channel, size_t first, size_t count,
                               double toneHz, double rate, double breakLimit);

// What is wrong with `facts` against `want` ("" when nothing is).
std::string sineFault(const SineFacts& facts, const SineWant& want, double toneHz);

// A recording the judge reads as it grows: interleaved float frames in
// storage that does not move, and the count recorded so far.
struct Track {
  std::string name;  // as the messages tell it: "the virtual device", "the microphone"
  const float* data = nullptr;
  uint32_t stride = 1;
  std::function<size_t()> frames;
  // The channels judged, each with what it must show.
  std::vector<std::pair<uint32_t, SineWant>> channels;
  // The track's frame at the judge's first frame: two tracks' positions
  // taken at one moment (see alignedNow) line up to within the latency
  // between them, which `JudgeSettings::margin` covers.
  size_t from = 0;
  // No more frames will come (a recording read from a finished file).
  bool complete = false;
  // Frames in [first, end) of the track before which its chain ran a cycle
  // too late for the graph's clock (unset: none are known). In the
  // reference each is a break as a sound card recording there would have
  // heard it, whatever the frames show. In tandrel's track the chain is the
  // recording's own (the test's recorder of tandrel's device, whose thread
  // the machine held): they excuse tandrel's breaks around them as the holds
  // below do.
  std::function<std::vector<size_t>(size_t first, size_t end)> lateCycles;
  // Frames in [first, end) of tandrel's track at which the machine held one
  // of tandrel's own audio threads while it was not at work: a PipeWire
  // node's data thread past a graph cycle, a device's IO thread past its due
  // time (hal::heldCyclesSince; unset: none are known). They excuse tandrel's breaks around them as the
  // reference's faults do, and are no breaks of the reference.
  std::function<std::vector<size_t>(size_t first, size_t end)> heldCycles;
};

struct JudgeSettings {
  double toneHz = 1000;
  double rate = 48000;
  size_t stretch = 384000;  // frames judged together: 8 s
  size_t window = 48000;    // frames over which a level is judged (and sound looked for, see awaitSound)
  size_t step = 12000;      // how far the next window moves on
  size_t margin = 4800;     // how far the two tracks' positions may be apart
  size_t aftermath = 12000;  // how long after the reference's fault tandrel's chain may still break from it
  // Frames into a stretch from which its pitch is measured: the first half
  // gives rings that started just before it (a configuration applied, a
  // quantum changed) the seconds their fill control takes to reach its
  // target, up to 1500 ppm off at first.
  size_t pitchFrom = 192000;
  // How long after the reference's fault the pitch is not measured: a ring
  // that a hold of the machine ran dry or backed up is pulled back to its
  // target by its fill control, at up to 1500 ppm. Its proportional part
  // (15 ppm a frame) takes a backlog down with a time constant of 1.4 s at
  // 48 kHz, and its integral, wound up to its 500 ppm meanwhile, swings the
  // fill past the target before it settles: after holds of 40 to 100 ms,
  // rings of 256- and 2048-frame bursts read 600 to 1500 ppm fast for 2 to
  // 3 s and a few hundred ppm slow after. Over the second or more of sine
  // left after 3 s, what remains of the swing averages out within 400 ppm.
  size_t pull = 144000;
  double deadline = 24;     // seconds of recording the judge looks through (at least one stretch)
  // The least share of a stretch that must lie outside the reference's
  // faults for the stretch to be judged.
  double judgedShare = 0.5;
  // Sound that is to come back (after a change of the graph): the stretch
  // starts at the first window in which tandrel's sine is whole and at its
  // level; until then its silence is not judged.
  bool awaitSound = false;
  // The fault a judged stretch must catch however the machine runs: a chain
  // that breaks every `caughtEvery` seconds (0: every break counts). A
  // virtual machine stops one of its CPUs now and then for a few
  // milliseconds, which breaks a chain of several real-time threads where
  // the reference, on fewer, rides through; such a lone break of tandrel's
  // where the reference held is passed over (and told in the verdict, with
  // its place) as long as the stretch holds fewer of them than such a fault
  // makes in it at the least: floor(stretch / caughtEvery) - 1, one in 8 s,
  // three in 12 s at 3 s. Breaks within `aftermath` of each other are one.
  // Its level and pitch are not judged over what such a break touches.
  double caughtEvery = 0;
  // Where set (0 or more), the lone breaks a stretch passes over instead of
  // caughtEvery's count: a stretch around an event that may cost the sound
  // a break of its own (a switch from one capture to another).
  int lonePasses = -1;
};

// Lone breaks a stretch of `stretch` frames passes over (see caughtEvery and
// lonePasses).
size_t lonePassedOver(const JudgeSettings& settings);

// Why a test that could not judge tandrel where its reference held skips.
inline constexpr const char* kHeldTooOften =
    "but the machine held tandrel's own audio threads or broke the reference too often to judge tandrel's chain "
    "over enough of the stretches looked at (its breaks there were judged)";

struct Verdict {
  // kReferenceSilent: the reference had no sound where the judge looked (its
  // program ended or never played); it tells nothing of the machine nor of
  // tandrel, and fails the test as a fault of the test's own.
  enum Kind { kHeld, kTandrelBroke, kMachineCouldNotHold, kReferenceSilent };
  Kind kind = kMachineCouldNotHold;
  size_t at = 0;              // tandrel's first frame of the last stretch looked at
  size_t looked = 0;          // stretches looked at
  size_t referenceBroke = 0;  // faults of the reference in them
  size_t tandrelBroke = 0;    // faults of tandrel where the reference held
  size_t excused = 0;         // breaks of tandrel where the reference broke too, or the machine held tandrel
  size_t passedOver = 0;      // lone breaks of tandrel's passed over in the stretches judged (caughtEvery)
  size_t tandrelHeld = 0;     // cycles that went by without tandrel's nodes (or its recorder) while the machine held them
  // Stretches that told nothing though the reference's own faults left
  // them judged: the holds of tandrel's threads took them, or the pitch was
  // not to be measured after the faults. Where every stretch looked at is
  // one, the reference (PipeWire's own chain) held with tandrel in the
  // graph: tandrel's presence broke nothing of it.
  size_t referenceHeld = 0;
  bool referenceHeldThroughout() const {
    return kind == kMachineCouldNotHold && looked > 0 && referenceHeld == looked;
  }
  double judged = 0;          // share of the last stretch outside the reference's faults
  std::vector<double> hz;     // tandrel's pitch per channel judged over the last stretch (0: not measured)
  std::string message;        // what was seen, for the test's failure
  bool held() const { return kind == kHeld; }
};

// Judges a stretch of `settings.stretch` frames of `tandrel` from its
// `from` on (with awaitSound, from where its sound came back) against the
// same stretch of `reference`, and later stretches while the reference
// broke over too much of one, up to the deadline (seconds of recording, or
// that much and ten seconds more of waiting for frames that do not come).
// A track that is complete ends the search at its end.
Verdict judgeAgainstReference(const Track& tandrel, const Track& reference, const JudgeSettings& settings);

// Sets each track's `from` to the frames it holds now (taken together, so
// that the two line up).
void alignedNow(Track& a, Track& b);

}  // namespace pwtest
