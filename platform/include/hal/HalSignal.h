// Test signals of the in-process audio server: what a simulated input
// device "hears" on its channels, and what a simulated application client
// plays. Every signal is a pure function of (frame index, channel), so a
// test can compute the exact samples a device or client produced with
// HalSignalRender. Frame indexes below 0 are silent for every kind.
//
//   silence  0
//   sine     amplitude · sin(2π · frequency · i / sampleRate + phase),
//            computed in double, rounded to float
//   impulse  amplitude at i = position, and at position + k · period
//            (k ≥ 1) when period > 0; 0 elsewhere
//   noise    amplitude · (2u − 1), u uniform in [0, 1) from a counter-based
//            generator keyed by (seed, i, channel): the same for every block
//            size and every run
//   ramp     amplitude · ((i · channels + channel) mod 65536) / 65536: a
//            value unique to each (frame, channel) within 65536 samples,
//            exact in float for amplitude 1
//   samples  amplitude · samples[j · sampleChannels + channel mod
//            sampleChannels], j = i (or i mod frames with loop); 0 past the
//            end without loop
//   wav      as samples, from a RIFF/WAVE file (PCM 16/24/32-bit or IEEE
//            float 32/64-bit), read when the signal is installed; played
//            frame by frame at the device's rate (no resampling)
// A channel whose bit in channelMask is clear is silent (mask 0: all on;
// channels from 64 on follow bit 63).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/HalBase.h"

enum HalSignalKind : uint32_t {
  kHalSignalSilence = 0,
  kHalSignalSine = 1,
  kHalSignalImpulse = 2,
  kHalSignalNoise = 3,
  kHalSignalRamp = 4,
  kHalSignalSamples = 5,
  kHalSignalWav = 6,
};

struct HalSignal {
  HalSignalKind kind = kHalSignalSilence;
  double amplitude = 1.0;
  double frequency = 1000.0;   // sine, Hz
  double phase = 0.0;          // sine, radians at frame 0
  int64_t position = 0;        // impulse
  int64_t period = 0;          // impulse, 0: once
  uint64_t seed = 1;           // noise
  std::vector<float> samples;  // samples, interleaved
  uint32_t sampleChannels = 1; // samples
  std::string path;            // wav
  bool loop = false;           // samples, wav
  uint64_t channelMask = 0;
};

// Frames [startFrame, startFrame + frames) of `channels` interleaved channels
// into `out` (frames × channels floats). 'what' for an unreadable WAV file,
// 'nope' for an invalid signal (samples without data, sampleChannels 0).
HalStatus HalSignalRender(const HalSignal& signal, double sampleRate, int64_t startFrame,
                          uint32_t frames, uint32_t channels, float* out);
