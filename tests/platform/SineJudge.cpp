#include "SineJudge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace pwtest {

namespace {

// A sample this close to zero is silence (the sine is that close at single
// frames only).
constexpr double kSilent = 1e-4;

}  // namespace

std::vector<size_t> sineBreaks(const float* frames, uint32_t stride, uint32_t channel, size_t first, size_t count,
                               double toneHz, double rate, double breakLimit) {
  std::vector<size_t> breaks;
  const double twoCos = 2 * std::cos(2 * M_PI * toneHz / rate);
  const size_t quarter = std::max<size_t>(1, size_t(std::lround(rate / toneHz / 4)));
  const double twoCosQuarter = 2 * std::cos(2 * M_PI * toneHz * double(quarter) / rate);
  auto at = [&](size_t i) { return double(frames[i * stride + channel]); };
  const size_t end = first + count;
  size_t quietUntil = 0;
  for (size_t i = first; i < end; ++i) {
    if (i < quietUntil) continue;
    const double x = at(i);
    // The recurrence over neighbours and over a quarter period: a jump of
    // the phase that one of them misses (where the sine sits near a peak or
    // a zero crossing) the other sees.
    const bool broken =
        (i > first && i + 1 < end && std::fabs(at(i + 1) + at(i - 1) - twoCos * x) > breakLimit) ||
        (i >= first + quarter && i + quarter < end &&
         std::fabs(at(i + quarter) + at(i - quarter) - twoCosQuarter * x) > breakLimit);
    if (broken) {
      breaks.push_back(i);
      quietUntil = i + size_t(rate / 50);
    }
  }
  return breaks;
}

SineFacts sineFacts(const float* frames, uint32_t stride, uint32_t channel, size_t first, size_t count, double toneHz,
                    double rate, double breakLimit) {
  SineFacts f;
  if (count == 0) return f;
  const std::vector<size_t> breaks = sineBreaks(frames, stride, channel, first, count, toneHz, rate, breakLimit);
  f.breaks = breaks.size();
  if (!breaks.empty()) f.firstBreak = breaks.front() - first;
  auto at = [&](size_t i) { return double(frames[i * stride + channel]); };
  double sum = 0, firstCrossing = -1, lastCrossing = -1;
  size_t crossings = 0, silence = 0;
  for (size_t i = first; i < first + count; ++i) {
    const double x = at(i);
    sum += x * x;
    silence = std::fabs(x) < kSilent ? silence + 1 : 0;
    f.longestSilence = std::max(f.longestSilence, silence);
    if (i > first) {
      const double a = at(i - 1);
      if (a < 0 && x >= 0) {
        const double time = double(i - 1) + a / (a - x);
        if (firstCrossing < 0) firstCrossing = time;
        lastCrossing = time;
        ++crossings;
      }
    }
  }
  f.level = std::sqrt(sum / double(count));
  if (crossings >= 2 && lastCrossing > firstCrossing) f.hz = double(crossings - 1) * rate / (lastCrossing - firstCrossing);
  return f;
}

std::string sineFault(const SineFacts& facts, const SineWant& want, double toneHz) {
  char text[160];
  if (want.longestSilence ? facts.longestSilence >= want.longestSilence : facts.breaks != 0) {
    if (want.longestSilence)
      std::snprintf(text, sizeof text, "silent for %zu frames", facts.longestSilence);
    else
      std::snprintf(text, sizeof text, "%zu break%s of the sine, the first %.3f s in", facts.breaks,
                    facts.breaks == 1 ? "" : "s", double(facts.firstBreak) / 48000.0);
    return text;
  }
  const double level = want.amplitude / std::sqrt(2.0);
  if (std::fabs(facts.level - level) > want.levelTolerance) {
    std::snprintf(text, sizeof text, "level %.4f against %.4f +- %.4f", facts.level, level, want.levelTolerance);
    return text;
  }
  if (want.pitchTolerance > 0 && !(std::fabs(facts.hz / toneHz - 1) <= want.pitchTolerance)) {
    std::snprintf(text, sizeof text, "tone %.2f Hz, %.0f ppm off against %.0f allowed", facts.hz,
                  (facts.hz / toneHz - 1) * 1e6, want.pitchTolerance * 1e6);
    return text;
  }
  return {};
}

namespace {

// Frames [from, to) of a stretch, counted from its first frame (negative:
// before it).
struct Span {
  int64_t from = 0, to = 0;
};

// Something wrong over a span, on the channels listed.
struct Fault {
  Span span;
  std::string what;
  std::string channels;
  bool gap = false;  // a silence as long as SineWant::gap: never passed over as a lone break
};

// Faults in order of place, those of several channels at one place (within
// 20 ms) told once.
std::vector<Fault> byPlace(std::vector<Fault> faults, double rate) {
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.span.from < b.span.from; });
  std::vector<Fault> out;
  for (const Fault& f : faults) {
    Fault* same = nullptr;
    for (size_t i = out.size(); i-- > 0 && f.span.from - out[i].span.from <= int64_t(rate / 50);)
      if (out[i].what == f.what) same = &out[i];
    if (same && same->channels.find(f.channels) == std::string::npos)
      same->channels += ", " + f.channels;
    else if (!same)
      out.push_back(f);
  }
  return out;
}

// The faults as lines of a message, from `offset` frames into the
// recording, at most `most`.
std::string told(const std::vector<Fault>& faults, int64_t offset, double rate, size_t most, const char* indent) {
  std::string text;
  char line[260];
  for (size_t i = 0; i < faults.size() && i < most; ++i) {
    std::snprintf(line, sizeof line, "\n%sat %.3f s: %s (channel %s)", indent,
                  double(offset + faults[i].span.from) / rate, faults[i].what.c_str(), faults[i].channels.c_str());
    text += line;
  }
  if (faults.size() > most)
    text += std::string("\n") + indent + "... " + std::to_string(faults.size() - most) + " more";
  return text;
}

// Sorted, overlapping spans joined.
std::vector<Span> joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.from <= out.back().to)
      out.back().to = std::max(out.back().to, s.to);
    else
      out.push_back(s);
  }
  return out;
}

bool within(const Span& s, const std::vector<Span>& zones) {
  return std::any_of(zones.begin(), zones.end(), [&](const Span& z) { return z.from <= s.from && s.to <= z.to; });
}

bool touches(const Span& s, const std::vector<Span>& zones) {
  return std::any_of(zones.begin(), zones.end(), [&](const Span& z) { return z.from < s.to && s.from < z.to; });
}

// Runs of silence of at least `longest` frames over [first, first + count)
// of a channel, as spans from `base`.
void silences(const Track& t, uint32_t channel, size_t first, size_t count, size_t longest, size_t base,
              std::vector<Span>& out) {
  size_t run = 0;
  for (size_t i = first; i <= first + count; ++i) {
    if (i < first + count && std::fabs(double(t.data[i * t.stride + channel])) < kSilent) {
      ++run;
      continue;
    }
    if (run >= longest && run > 0) out.push_back({int64_t(i - run) - int64_t(base), int64_t(i) - int64_t(base)});
    run = 0;
  }
}

// Breaks of the sine in `t` over offsets [lo, hi) from `base`: points where
// its recurrence breaks or, for a channel whose want counts silence
// instead, runs of silence as long as it says; with `lateCycles`, the
// cycles its chain ran too late for the graph's clock.
void breaksOf(const Track& t, size_t base, int64_t lo, int64_t hi, const JudgeSettings& s,
              std::vector<Fault>& out, bool lateCycles = true) {
  const size_t first = size_t(std::max<int64_t>(0, int64_t(base) + lo)), end = size_t(int64_t(base) + hi);
  if (end <= first) return;
  char text[160];
  for (const auto& [channel, want] : t.channels) {
    if (want.longestSilence) {
      std::vector<Span> runs;
      silences(t, channel, first, end - first, want.longestSilence, base, runs);
      for (const Span& r : runs) {
        std::snprintf(text, sizeof text, "silent for %lld frames", (long long)(r.to - r.from));
        out.push_back({r, text, std::to_string(channel)});
      }
    } else {
      for (size_t at : sineBreaks(t.data, t.stride, channel, first, end - first, s.toneHz, s.rate,
                                  want.breakLimit * want.amplitude))
        out.push_back({{int64_t(at) - int64_t(base), int64_t(at) - int64_t(base) + 1}, "a break of the sine",
                       std::to_string(channel)});
      if (want.gap) {
        std::vector<Span> runs;
        silences(t, channel, first, end - first, want.gap, base, runs);
        for (const Span& r : runs) {
          std::snprintf(text, sizeof text, "a gap, silent for %lld frames", (long long)(r.to - r.from));
          out.push_back({r, text, std::to_string(channel), true});
        }
      }
    }
  }
  if (lateCycles && t.lateCycles) {
    std::string channels;
    for (const auto& [channel, want] : t.channels) channels += (channels.empty() ? "" : ", ") + std::to_string(channel);
    for (size_t at : t.lateCycles(first, end))
      out.push_back({{int64_t(at) - int64_t(base), int64_t(at) - int64_t(base) + 1},
                     "a cycle the graph's clock ran on without it", channels});
  }
}

// Level faults of `t` in the windows of a stretch from `base` that touch
// none of `skip`.
void levelsOf(const Track& t, size_t base, const JudgeSettings& s, const std::vector<Span>& skip,
              std::vector<Fault>& out) {
  for (size_t w = 0; w + s.window <= s.stretch; w += s.step) {
    const Span span{int64_t(w), int64_t(w + s.window)};
    if (touches(span, skip)) continue;
    for (const auto& [channel, want] : t.channels) {
      const double level = sineFacts(t.data, t.stride, channel, base + w, s.window, s.toneHz, s.rate, 1e9).level;
      const double wanted = want.amplitude / std::sqrt(2.0);
      if (std::fabs(level - wanted) > want.levelTolerance) {
        char text[160];
        std::snprintf(text, sizeof text, "level %.4f against %.4f +- %.4f over %.2f s", level, wanted,
                      want.levelTolerance, double(s.window) / s.rate);
        out.push_back({span, text, std::to_string(channel)});
      }
    }
  }
}

// The pitch of channel `channel` of `t` over the parts of a stretch from
// `base` from its frame `pitchFrom` on, outside `zones`, where the sine runs
// whole: the cycles between the first and last rising zero crossing of each
// part (interpolated), over their time together. 0 with less than `least`
// frames of such parts.
double pitchOf(const Track& t, size_t base, uint32_t channel, const SineWant& want, const std::vector<Span>& zones,
               const JudgeSettings& s, size_t least, double* seconds) {
  const int64_t quarter = std::max<int64_t>(1, std::lround(s.rate / s.toneHz / 4));
  std::vector<Span> cuts = zones;
  cuts.push_back({-int64_t(s.stretch), int64_t(s.pitchFrom)});
  for (size_t at : sineBreaks(t.data, t.stride, channel, base, s.stretch, s.toneHz, s.rate,
                              want.breakLimit * want.amplitude))
    cuts.push_back({int64_t(at - base) - 2, int64_t(at - base) + 2 * quarter + 2});
  silences(t, channel, base, s.stretch, 3, base, cuts);
  cuts = joined(cuts);
  double cycles = 0, time = 0;
  auto measure = [&](int64_t from, int64_t to) {
    if (to - from < int64_t(s.rate / 100)) return;
    double firstCrossing = -1, lastCrossing = -1;
    size_t crossings = 0;
    for (int64_t i = from + 1; i < to; ++i) {
      const double a = t.data[(base + size_t(i) - 1) * t.stride + channel],
                   x = t.data[(base + size_t(i)) * t.stride + channel];
      if (a < 0 && x >= 0) {
        const double when = double(i - 1) + a / (a - x);
        if (firstCrossing < 0) firstCrossing = when;
        lastCrossing = when;
        ++crossings;
      }
    }
    if (crossings < 2) return;
    cycles += double(crossings - 1);
    time += lastCrossing - firstCrossing;
  };
  int64_t at = 0;
  for (const Span& c : cuts) {
    if (c.to <= at) continue;
    if (c.from > at) measure(at, std::min<int64_t>(c.from, int64_t(s.stretch)));
    at = c.to;
    if (at >= int64_t(s.stretch)) break;
  }
  if (at < int64_t(s.stretch)) measure(at, int64_t(s.stretch));
  *seconds = time / s.rate;
  return time >= double(least) && time > 0 ? cycles * s.rate / time : 0;
}

std::string seconds(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

size_t lonePassedOver(const JudgeSettings& s) {
  if (s.lonePasses >= 0) return size_t(s.lonePasses);
  if (s.caughtEvery <= 0) return 0;
  const double least = std::floor(double(s.stretch) / s.rate / s.caughtEvery);
  return least >= 2 ? size_t(least) - 1 : 0;
}

Verdict judgeAgainstReference(const Track& tandrel, const Track& reference, const JudgeSettings& s) {
  Verdict v;
  const size_t deadlineFrames = std::max(size_t(std::llround(s.deadline * s.rate)), s.stretch);
  const auto waitUntil = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(int64_t(double(deadlineFrames) / s.rate * 1000) + 10000);
  bool ranOut = false;
  // Waits until tandrel holds frames up to its offset `tandrelEnd` and the
  // reference up to `referenceEnd` (a busy machine's graph may fall behind);
  // false when they did not come.
  auto await = [&](size_t tandrelEnd, size_t referenceEnd) {
    for (;;) {
      const bool tandrelShort = tandrel.frames() < tandrel.from + tandrelEnd,
                 referenceShort = reference.frames() < reference.from + referenceEnd;
      if (!tandrelShort && !referenceShort) return true;
      if ((tandrelShort && tandrel.complete) || (referenceShort && reference.complete) ||
          std::chrono::steady_clock::now() >= waitUntil) {
        ranOut = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // What is wrong with frames [first, first + count) of `t` ("" when
  // nothing is), its pitch not judged.
  auto windowFault = [&](const Track& t, size_t first, size_t count) {
    std::string fault;
    for (auto [channel, want] : t.channels) {
      want.pitchTolerance = 0;
      const SineFacts facts =
          sineFacts(t.data, t.stride, channel, first, count, s.toneHz, s.rate, want.breakLimit * want.amplitude);
      const std::string one = sineFault(facts, want, s.toneHz);
      if (!one.empty()) fault += (fault.empty() ? "" : "; ") + ("channel " + std::to_string(channel) + ": ") + one;
    }
    return fault;
  };
  // The reference silent in a window: under a quarter of its level on a
  // channel.
  auto silentAt = [&](size_t first) {
    for (const auto& [channel, want] : reference.channels)
      if (sineFacts(reference.data, reference.stride, channel, first, s.window, s.toneHz, s.rate, 1e9).level <
          want.amplitude / std::sqrt(2.0) / 4)
        return true;
    return false;
  };
  const std::string windowLength = seconds("%.2f s", double(s.window) / s.rate);

  size_t start = 0;
  if (s.awaitSound) {
    // The first window in which tandrel's sine is whole and at its level;
    // until then, the windows in which the reference held.
    size_t referenceHeld = 0, windows = 0;
    std::string lastFault;
    bool found = false;
    for (size_t w = 0; w + s.window <= deadlineFrames && !found; w += s.step) {
      if (!await(w + s.window, w + s.window + s.margin)) break;
      ++windows;
      lastFault = windowFault(tandrel, tandrel.from + w, s.window);
      if (lastFault.empty()) {
        start = w;
        found = true;
      } else {
        const size_t first = reference.from + w >= s.margin ? reference.from + w - s.margin : 0;
        referenceHeld += windowFault(reference, first, reference.from + w + s.window + s.margin - first).empty();
      }
    }
    if (!found) {
      if (referenceHeld > 0) {
        v.kind = Verdict::kTandrelBroke;
        v.message = tandrel.name + "'s sound did not come back whole in " + std::to_string(windows) +
                    " windows of " + windowLength + ", in " + std::to_string(referenceHeld) + " of which " +
                    reference.name + " held; the last: " + lastFault;
      } else if (windows > 0 && silentAt(reference.from + (windows - 1) * s.step)) {
        v.kind = Verdict::kReferenceSilent;
        v.message = reference.name + " is silent: its sound ended or never came (" + tandrel.name +
                    " not judged; the machine is not to blame)";
      } else {
        v.kind = Verdict::kMachineCouldNotHold;
        v.message = "the machine could not hold the graph: " + reference.name + " broke in all " +
                    std::to_string(windows) + " windows of " + windowLength + " looked at" +
                    (ranOut ? ", before the recording ran out," : "") + " while " + tandrel.name +
                    "'s sound was to come back (" + tandrel.name + " not judged)";
      }
      return v;
    }
  }

  std::string notes;   // what the stretches that told nothing showed
  std::string passed;  // the lone breaks passed over, each with its place
  std::string excusedSeen;  // tandrel's breaks excused, each with what excused it
  for (size_t o = start; v.looked == 0 || o + s.stretch <= deadlineFrames; o += s.stretch) {
    if (!await(o + s.stretch, o + s.stretch + s.margin)) break;
    ++v.looked;
    const size_t tandrelBase = tandrel.from + o, referenceBase = reference.from + o;
    v.at = tandrelBase;
    const std::string stretch =
        seconds("the %.2f s", double(s.stretch) / s.rate) + seconds(" from %.2f s", double(o) / s.rate);
    // The reference's faults, from far enough before the stretch that one
    // there may still break tandrel in it, to the margin after it; the
    // zones in which they excuse tandrel's.
    // A window in which the reference missed its level is not judged for
    // tandrel's level, nor counted as judged, but excuses no break: a
    // silence of the reference breaks its sine where it begins and ends.
    std::vector<Fault> referenceFaults, referenceLevels;
    breaksOf(reference, referenceBase, -int64_t(s.margin + s.aftermath), int64_t(s.stretch + s.margin), s,
             referenceFaults);
    levelsOf(reference, referenceBase, s, {}, referenceLevels);
    referenceFaults = byPlace(referenceFaults, s.rate);
    std::vector<Fault> referenceTold = referenceFaults;
    referenceTold.insert(referenceTold.end(), referenceLevels.begin(), referenceLevels.end());
    referenceTold = byPlace(referenceTold, s.rate);
    // tandrel's breaks in the stretch.
    std::vector<Fault> tandrelFaults, unexcused;
    breaksOf(tandrel, tandrelBase, 0, int64_t(s.stretch), s, tandrelFaults, false);
    tandrelFaults = byPlace(tandrelFaults, s.rate);
    // Where the machine held one of tandrel's own audio threads (a PipeWire
    // node's past a graph cycle, a device's IO thread past its due time):
    // tandrel's chain breaks there as the reference's does where its own
    // threads are held. Only a hold at which tandrel broke is taken: one
    // that broke nothing left tandrel's sound whole and judged there.
    auto zoneOf = [&s](const Span& h) {
      return Span{h.from - int64_t(s.margin), h.to + int64_t(s.margin + s.aftermath)};
    };
    auto brokeAround = [&](const Span& h) {
      return std::any_of(tandrelFaults.begin(), tandrelFaults.end(),
                         [&](const Fault& f) { return touches(f.span, {zoneOf(h)}); });
    };
    // Where the recording of tandrel's chain itself ran a cycle too late
    // for the graph's clock (the test's own recorder, a listener of tandrel's
    // device, was held): what it has there is not what tandrel gave out, and
    // such a place excuses tandrel's breaks around it as a hold does.
    auto brokenAt = [&](const std::function<std::vector<size_t>(size_t, size_t)>& marks) {
      std::vector<Span> at;
      if (!marks) return at;
      const int64_t lo = std::max<int64_t>(0, int64_t(tandrelBase) - int64_t(s.margin + s.aftermath)),
                    hi = int64_t(tandrelBase + s.stretch + s.margin);
      for (size_t m : marks(size_t(lo), size_t(hi))) {
        const Span h{int64_t(m) - int64_t(tandrelBase), int64_t(m) - int64_t(tandrelBase) + 1};
        if (brokeAround(h)) at.push_back(h);
      }
      return at;
    };
    std::vector<Span> held = brokenAt(tandrel.heldCycles);
    const std::vector<Span> recorderLate = brokenAt(tandrel.lateCycles);
    v.tandrelHeld += held.size() + recorderLate.size();
    held.insert(held.end(), recorderLate.begin(), recorderLate.end());
    // The places where the machine broke the reference or held tandrel,
    // and the zones in which they excuse tandrel's breaks.
    std::vector<Span> holds = held;
    for (const Fault& f : referenceFaults) holds.push_back(f.span);
    std::vector<Span> zones;
    for (const Span& h : holds) zones.push_back(zoneOf(h));
    zones = joined(zones);
    std::vector<Span> unjudged = zones;
    for (const Fault& f : referenceLevels) unjudged.push_back(f.span);
    unjudged = joined(unjudged);
    // Where the pitch is not measured: a hold of the machine leaves a ring
    // that ran dry or backed up to its fill control, which pulls the pitch
    // back to the target for seconds.
    std::vector<Span> pulled = zones;
    for (const Span& h : holds) pulled.push_back({h.from - int64_t(s.margin), h.to + int64_t(s.pull)});
    pulled = joined(pulled);
    // The share of the stretch outside joined `excusing` zones.
    auto judgedOutside = [&s](const std::vector<Span>& excusing) {
      int64_t excused = 0;
      for (const Span& z : excusing)
        excused += std::max<int64_t>(0, std::min<int64_t>(z.to, int64_t(s.stretch)) - std::max<int64_t>(z.from, 0));
      return 1 - double(excused) / double(s.stretch);
    };
    v.judged = judgedOutside(unjudged);
    v.referenceBroke += referenceTold.size();
    const std::string referenceSeen = reference.name + " broke " + std::to_string(referenceTold.size()) +
                                      " time" + (referenceTold.size() == 1 ? "" : "s") + " in " + stretch +
                                      seconds(", leaving %.0f %% of it judged", 100 * v.judged) +
                                      (referenceTold.empty() ? "" : ":") +
                                      told(referenceTold, int64_t(o), s.rate, 6, "    ") +
                                      (held.empty() ? ""
                                                    : "\n    and the machine held tandrel's own audio threads, or the "
                                                      "recorder of tandrel's chain, where tandrel broke, " +
                                                          std::to_string(held.size()) + " time" +
                                                          (held.size() == 1 ? "" : "s") + " in it");

    // tandrel's faults: breaks outside the reference's zones, levels in the
    // windows no zone touches.
    // Each excused break is told with what excused it.
    std::vector<Fault> excusedHere;
    for (const Fault& f : tandrelFaults) {
      if (!within(f.span, zones)) {
        unexcused.push_back(f);
        continue;
      }
      ++v.excused;
      Fault line = f;
      char why[200] = "";
      for (const Fault& r : referenceFaults)
        if (touches(f.span, {zoneOf(r.span)})) {
          std::snprintf(why, sizeof why, " (excused: %s broke at %.3f s)", reference.name.c_str(),
                        double(int64_t(o) + r.span.from) / s.rate);
          break;
        }
      for (size_t h = 0; h < held.size() && why[0] == 0; ++h)
        if (touches(f.span, {zoneOf(held[h])}))
          std::snprintf(why, sizeof why, " (excused: the machine held an audio thread, or the recorder, at %.3f s)",
                        double(int64_t(o) + held[h].from) / s.rate);
      line.what += why;
      excusedHere.push_back(line);
    }
    if (!excusedHere.empty())
      excusedSeen += "\n  excused in " + stretch + ":" + told(excusedHere, int64_t(o), s.rate, 8, "    ");
    auto fail = [&](const std::vector<Fault>& faults, const std::string& head) {
      v.kind = Verdict::kTandrelBroke;
      v.tandrelBroke = faults.size();
      v.message = head + told(faults, int64_t(o), s.rate, 8, "  ") + "\n  " + referenceSeen;
      return v;
    };
    auto brokeHead = [&](const std::vector<Fault>& faults) {
      return tandrel.name + " broke where " + reference.name + " stayed whole, " + std::to_string(faults.size()) +
             " time" + (faults.size() == 1 ? "" : "s") + " in " + stretch + ":";
    };
    // Lone breaks: those within the aftermath of one another taken as one.
    std::vector<Span> lone;
    for (const Fault& f : unexcused) {
      if (!lone.empty() && f.span.from <= lone.back().to + int64_t(s.aftermath))
        lone.back().to = std::max(lone.back().to, f.span.to);
      else
        lone.push_back(f.span);
    }
    const size_t passable = lonePassedOver(s);
    const bool gap = std::any_of(unexcused.begin(), unexcused.end(), [](const Fault& f) { return f.gap; });
    if (lone.size() > passable || gap) {
      const std::string allowed = passable == 0 ? std::string()
                                                : "\n  (" + std::to_string(lone.size()) + " lone breaks, where " +
                                                      std::to_string(passable) + " in a stretch are passed over)";
      return fail(unexcused, brokeHead(unexcused) + allowed);
    }
    if (!lone.empty()) {
      v.passedOver += lone.size();
      passed += "\n  passed over in " + stretch + ", " + std::to_string(lone.size()) + " of " +
                std::to_string(passable) + " lone breaks a stretch may hold" +
                (s.lonePasses >= 0 ? std::string(" here")
                                   : " (a chain that breaks every " + seconds("%.0f s", s.caughtEvery) +
                                         " breaks it more often)") +
                ", each where " + reference.name +
                " held and nothing of the machine's was seen:" + told(unexcused, int64_t(o), s.rate, 8, "    ");
      for (const Span& l : lone) {
        unjudged.push_back(zoneOf(l));
        pulled.push_back({l.from - int64_t(s.margin), l.to + int64_t(s.pull)});
      }
      unjudged = joined(unjudged);
      pulled = joined(pulled);
    }
    unexcused.clear();
    levelsOf(tandrel, tandrelBase, s, unjudged, unexcused);
    if (!unexcused.empty()) {
      unexcused = byPlace(unexcused, s.rate);
      return fail(unexcused, brokeHead(unexcused));
    }
    // Whether the reference's own faults left this stretch judged (over at
    // least the share a stretch needs): where they did and the stretch
    // still told nothing, the reference (PipeWire's own chain) held with
    // tandrel in the graph, and what took the stretch was the holds of
    // tandrel's threads, or the pitch, which is not measured for a while
    // after each fault of the reference.
    auto referenceHeld = [&] {
      std::vector<Span> ownZones;
      for (const Fault& f : referenceFaults) ownZones.push_back(zoneOf(f.span));
      for (const Fault& f : referenceLevels) ownZones.push_back(f.span);
      return judgedOutside(joined(ownZones)) >= s.judgedShare;
    };
    if (v.judged < s.judgedShare) {
      v.referenceHeld += referenceHeld();
      if (silentAt(referenceBase + s.stretch - s.window)) {
        v.kind = Verdict::kReferenceSilent;
        v.message = reference.name + " fell silent in " + stretch + ": its sound ended or was cut off (" +
                    tandrel.name + " not judged; the machine is not to blame)\n  " + referenceSeen;
        return v;
      }
      if (notes.size() < 3000) notes += "\n  " + referenceSeen;
      continue;
    }
    // The pitch, over the parts of the stretch's second half judged in which
    // the sine runs whole.
    std::vector<Fault> pitchFaults;
    std::string unmeasured;
    v.hz.clear();
    for (const auto& [channel, want] : tandrel.channels) {
      double measured = 0;
      const double hz = pitchOf(tandrel, tandrelBase, channel, want, pulled, s,
                                (s.stretch - std::min(s.pitchFrom, s.stretch)) / 4, &measured);
      v.hz.push_back(hz);
      if (want.pitchTolerance <= 0) continue;
      if (hz == 0) {
        unmeasured = seconds("; its pitch not measured: its sine whole and unpulled over %.2f s only", measured);
      } else if (std::fabs(hz / s.toneHz - 1) > want.pitchTolerance) {
        char text[200];
        std::snprintf(text, sizeof text, "tone %.3f Hz over %.2f s, %.0f ppm off against %.0f allowed", hz, measured,
                      (hz / s.toneHz - 1) * 1e6, want.pitchTolerance * 1e6);
        pitchFaults.push_back({{int64_t(s.pitchFrom), int64_t(s.stretch)}, text, std::to_string(channel)});
      }
    }
    if (!pitchFaults.empty())
      return fail(pitchFaults,
                  tandrel.name + " is off its pitch where " + reference.name + " held, in " + stretch + ":");
    if (!unmeasured.empty()) {
      v.referenceHeld += referenceHeld();
      if (notes.size() < 3000) notes += "\n  " + referenceSeen + unmeasured;
      continue;
    }
    v.kind = Verdict::kHeld;
    v.message = tandrel.name + " held over " + stretch + ", its pitch";
    for (double hz : v.hz) v.message += seconds(" %+.0f ppm", hz > 0 ? (hz / s.toneHz - 1) * 1e6 : std::nan(""));
    v.message += "; " + std::to_string(v.excused) + " of its breaks came where " + referenceSeen + excusedSeen + passed;
    return v;
  }
  v.kind = Verdict::kMachineCouldNotHold;
  if (v.looked == 0) {
    v.message = "the machine could not hold the graph: no stretch of " +
                seconds("%.2f s", double(s.stretch) / s.rate) + " was recorded in time (" + tandrel.name + " has " +
                seconds("%.2f s", double(tandrel.frames() - std::min(tandrel.frames(), tandrel.from)) / s.rate) +
                " from its start, " + reference.name + " " +
                seconds("%.2f s", double(reference.frames() - std::min(reference.frames(), reference.from)) / s.rate) +
                ")";
    return v;
  }
  v.message = "the machine could not hold the graph: " + reference.name + " broke" +
              (v.tandrelHeld ? " or the machine held tandrel's own audio threads" : std::string()) +
              " too often in each of the " +
              std::to_string(v.looked) + " stretches of " + seconds("%.2f s", double(s.stretch) / s.rate) +
              " looked at" + (ranOut ? " before the recording ran out" : "") + " to judge " + tandrel.name +
              " (over more than " + seconds("%.0f %%", 100 * (1 - s.judgedShare)) +
              " of it, or all but a second of its second half, where the pitch is measured):" + notes + excusedSeen +
              passed;
  return v;
}

void alignedNow(Track& a, Track& b) {
  a.from = a.frames();
  b.from = b.frames();
}

}  // namespace pwtest
