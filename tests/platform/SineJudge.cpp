#include "SineJudge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace pwtest {

SineFacts sineFacts(const float* frames, uint32_t stride, uint32_t channel, size_t first, size_t count, double toneHz,
                    double rate, double breakLimit) {
  SineFacts f;
  if (count == 0) return f;
  const double twoCos = 2 * std::cos(2 * M_PI * toneHz / rate);
  const size_t quarter = std::max<size_t>(1, size_t(std::lround(rate / toneHz / 4)));
  const double twoCosQuarter = 2 * std::cos(2 * M_PI * toneHz * double(quarter) / rate);
  auto at = [&](size_t i) { return double(frames[i * stride + channel]); };
  double sum = 0, firstCrossing = -1, lastCrossing = -1;
  size_t crossings = 0, silence = 0, quietUntil = 0;
  for (size_t i = first; i < first + count; ++i) {
    const double x = at(i);
    sum += x * x;
    silence = std::fabs(x) < 1e-4 ? silence + 1 : 0;
    f.longestSilence = std::max(f.longestSilence, silence);
    // The recurrence over neighbours and over a quarter period: a jump of
    // the phase that one of them misses (where the sine sits near a peak or
    // a zero crossing) the other sees.
    const bool broken =
        (i > first && i + 1 < first + count && std::fabs(at(i + 1) + at(i - 1) - twoCos * x) > breakLimit) ||
        (i >= first + quarter && i + quarter < first + count &&
         std::fabs(at(i + quarter) + at(i - quarter) - twoCosQuarter * x) > breakLimit);
    // One break counted per 20 ms: a jump breaks the recurrence at the
    // frames around it.
    if (broken && i >= quietUntil) {
      if (f.breaks++ == 0) f.firstBreak = i - first;
      quietUntil = i + size_t(rate / 50);
    }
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

// What is wrong with frames [first, first + count) of `track` ("" when
// nothing is), channel by channel.
std::string trackFault(const Track& track, size_t first, size_t count, const JudgeSettings& s) {
  std::string fault;
  for (const auto& [channel, want] : track.channels) {
    const SineFacts facts =
        sineFacts(track.data, track.stride, channel, first, count, s.toneHz, s.rate, want.breakLimit * want.amplitude);
    const std::string one = sineFault(facts, want, s.toneHz);
    if (!one.empty()) fault += (fault.empty() ? "" : "; ") + ("channel " + std::to_string(channel) + ": ") + one;
  }
  return fault;
}

}  // namespace

Verdict judgeAgainstReference(const Track& tandrel, const Track& reference, const JudgeSettings& s) {
  Verdict v;
  const size_t deadlineFrames = size_t(std::llround(s.deadline * s.rate));
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(s.deadline * 1000) + 10000);
  std::string tandrelFaults, referenceFaults;
  size_t lastFaultEnd = 0;
  bool ranOut = false;
  char when[64];
  for (size_t t = 0; t + s.window <= deadlineFrames; t += s.step) {
    const size_t tandrelEnd = tandrel.from + t + s.window, referenceEnd = reference.from + t + s.window + s.margin;
    // Frames still to come: wait for them (a busy machine's graph may fall
    // behind), up to the deadline.
    while (tandrel.frames() < tandrelEnd || reference.frames() < referenceEnd) {
      if (tandrel.complete || reference.complete || std::chrono::steady_clock::now() >= waitUntil) {
        ranOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ranOut) break;
    ++v.looked;
    std::snprintf(when, sizeof when, "at %.2f s: ", double(t) / s.rate);
    const size_t referenceFirst = reference.from + t >= s.margin ? reference.from + t - s.margin : 0;
    const std::string atReference =
        trackFault(reference, referenceFirst, referenceEnd - referenceFirst, s);
    if (!atReference.empty()) {
      if (v.referenceBroke++ < 4) referenceFaults += std::string("\n  ") + when + atReference;
      continue;
    }
    const std::string atTandrel = trackFault(tandrel, tandrel.from + t, s.window, s);
    if (atTandrel.empty()) {
      v.kind = Verdict::kHeld;
      v.at = tandrel.from + t;
      return v;
    }
    // One fault counts once, in the first window it shows in.
    if (t < lastFaultEnd && v.tandrelBroke > 0) continue;
    lastFaultEnd = t + s.window;
    ++v.tandrelBroke;
    tandrelFaults += std::string("\n  ") + when + atTandrel;
    if (s.faultWindows > 0 && int(v.tandrelBroke) >= s.faultWindows) break;
  }
  char head[200];
  if (v.tandrelBroke > 0) {
    v.kind = Verdict::kTandrelBroke;
    std::snprintf(head, sizeof head, "%s broke where %s stayed whole, in %zu window%s of %.2f s:",
                  tandrel.name.c_str(), reference.name.c_str(), v.tandrelBroke, v.tandrelBroke == 1 ? "" : "s",
                  double(s.window) / s.rate);
    v.message = head + tandrelFaults;
    if (v.referenceBroke) v.message += "\n" + reference.name + " itself broke in other windows:" + referenceFaults;
  } else {
    v.kind = Verdict::kMachineCouldNotHold;
    std::snprintf(head, sizeof head,
                  "the machine could not hold the graph: %s broke in all %zu windows of %.2f s looked at%s "
                  "(%s not judged):",
                  reference.name.c_str(), v.looked, double(s.window) / s.rate,
                  ranOut ? ", before the recording ran out" : "", tandrel.name.c_str());
    v.message = head + referenceFaults;
  }
  return v;
}

void alignedNow(Track& a, Track& b) {
  a.from = a.frames();
  b.from = b.frames();
}

}  // namespace pwtest
