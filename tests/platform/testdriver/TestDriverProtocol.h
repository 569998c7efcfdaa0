// What the tests and the small test driver bundle agree on: its ids, UIDs and
// the custom properties through which a test reads the driver's state.
#pragma once

#include <cstdint>

#include "hal/HalBase.h"

namespace testdriver {

constexpr const char* kBundleID = "com.tandrel.test.driver";
constexpr HalObjectID kLoopDevice = 10, kLoopInput = 11, kLoopOutput = 12;
constexpr HalObjectID kExtraDevice = 20, kExtraOutput = 22;
constexpr const char* kLoopUID = "com.tandrel.test.loop";
constexpr const char* kExtraUID = "com.tandrel.test.extra";
constexpr uint32_t kLoopChannels = 2;
constexpr uint32_t kLoopSafetyIn = 8, kLoopSafetyOut = 16;
constexpr uint32_t kZeroPeriod = 4096;

// Plug-in object properties.
constexpr HalSelector kStats = HAL_FOURCC('t', 's', 't', 'a');        // get: Stats
constexpr HalSelector kExtra = HAL_FOURCC('t', 'd', 'e', 'v');        // set u32: publish the extra device
constexpr HalSelector kAnnounceName = HAL_FOURCC('t', 'n', 'o', 't');  // set: announce the loop device's name
constexpr HalSelector kRateFromThread = HAL_FOURCC('t', 't', 'h', 'r');  // set f64: rate change asked on another thread
constexpr HalSelector kUnknownCustom = HAL_FOURCC('t', 'x', 'x', 'x');

struct Stats {
  uint64_t initializeCount;  // Initialize calls since this library image was loaded
  double bootsSeen;          // "boots" read from storage at Initialize (0: none)
  uint64_t startIO, stopIO;
  uint64_t cycleBegins, cycleEnds;
  uint64_t reads, writes;
  uint64_t violations;  // IO calls while stopped or during a configuration change
  uint64_t performs, performsWhileRunning, aborts;
  double rate;
  double lastInputTime, lastOutputTime;
  uint32_t lastFrames;
  uint32_t ioRunning;
};

}  // namespace testdriver
