// The tests' sine: what their players and the tests' own program play, and
// what the judges expect to hear.
#pragma once

#include <cmath>
#include <cstdint>

namespace pwtest {

constexpr double kRate = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;

// The sine's sample at `frame` (phase 0 at frame 0), the same on every
// channel.
inline float sineAt(uint64_t frame) {
  return float(kAmplitude * std::sin(2 * M_PI * kToneHz * double(frame) / kRate));
}

}  // namespace pwtest
