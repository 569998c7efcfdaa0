// Judges a sine recorded through tandrel against a reference recorded in
// the same stretch of time through the same PipeWire server (the microphone
// that feeds tandrel, or a captured program at its own sink).
//
// A machine that holds up the graph breaks the reference and tandrel's chain
// alike, so a stretch in which the reference broke tells nothing about
// tandrel: the judge moves on to a later one. tandrel is at fault where its
// recording breaks the sine (a gap, a repeat, a jump), bends its pitch or
// misses its level in stretches where the reference stayed whole; where no
// whole stretch of the reference came within the deadline, the verdict says
// that the machine could not hold the graph. Neither is ever a pass.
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
};

struct JudgeSettings {
  double toneHz = 1000;
  double rate = 48000;
  size_t window = 48000;  // frames judged at once: a fault at least this often shows in every window
  size_t step = 12000;    // how far the next window moves on
  size_t margin = 4800;   // the reference is judged this far beyond each end of tandrel's window
  double deadline = 20;   // seconds of recording the judge looks through
  // Separate windows in which tandrel broke while the reference held that
  // make a fault; 0: every window up to the deadline is looked at (for sound
  // that is to come back: until it does, tandrel is silent).
  int faultWindows = 3;
};

struct Verdict {
  enum Kind { kHeld, kTandrelBroke, kMachineCouldNotHold };
  Kind kind = kMachineCouldNotHold;
  size_t at = 0;          // tandrel's first frame of the window that held
  size_t looked = 0;      // windows judged
  size_t referenceBroke = 0;
  size_t tandrelBroke = 0;  // windows in which tandrel broke while the reference held
  std::string message;    // what was seen, for the test's failure
  bool held() const { return kind == kHeld; }
};

// Looks through windows of `tandrel` and the same stretches of `reference`
// until one in which both show what they must (held), `faultWindows`
// separate windows in which tandrel did not while the reference did (tandrel
// broke; so also at the deadline where it broke in any such window), or the
// deadline (seconds of recording, or that much and ten seconds more of
// waiting for frames that do not come) with no window in which the
// reference held. A track that is complete ends the search at its end.
Verdict judgeAgainstReference(const Track& tandrel, const Track& reference, const JudgeSettings& settings);

// Sets each track's `from` to the frames it holds now (taken together, so
// that the two line up).
void alignedNow(Track& a, Track& b);

}  // namespace pwtest
