// Diagnostics of the in-process audio server, kept by the server core
// whatever backend it runs on: fault injection and call counters on the
// client interface, the logs of plug-in notifications, configuration
// changes and plug-in loads, and per-device IO statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/HalClient.h"

// The client calls that faults and counters name.
enum HalTestCall : uint32_t {
  kHalCallHasProperty = HAL_FOURCC('p', 'h', 'a', 's'),
  kHalCallIsPropertySettable = HAL_FOURCC('p', 's', 't', 'b'),
  kHalCallGetPropertyDataSize = HAL_FOURCC('p', 's', 'i', 'z'),
  kHalCallGetPropertyData = HAL_FOURCC('p', 'g', 'e', 't'),
  kHalCallSetPropertyData = HAL_FOURCC('p', 's', 'e', 't'),
  kHalCallAddListener = HAL_FOURCC('l', 'a', 'd', 'd'),
  kHalCallRemoveListener = HAL_FOURCC('l', 'r', 'e', 'm'),
  kHalCallCreateIOProc = HAL_FOURCC('i', 'o', 'c', 'r'),
  kHalCallDestroyIOProc = HAL_FOURCC('i', 'o', 'd', 's'),
  kHalCallStart = HAL_FOURCC('i', 'o', 's', 't'),
  kHalCallStop = HAL_FOURCC('i', 'o', 's', 'p'),
  kHalCallGetCurrentTime = HAL_FOURCC('i', 'o', 't', 'm'),
  // hal/HalTap.h; counted on the system object (the tap or aggregate device
  // for the destroy calls).
  kHalCallCreateProcessTap = HAL_FOURCC('t', 'p', 'c', 'r'),
  kHalCallDestroyProcessTap = HAL_FOURCC('t', 'p', 'd', 's'),
  kHalCallCreateAggregateDevice = HAL_FOURCC('a', 'g', 'c', 'r'),
  kHalCallDestroyAggregateDevice = HAL_FOURCC('a', 'g', 'd', 's'),
};

// ---------------------------------------------------------------------------
// Fault injection and call counters. They outlive restarts of the server.

// Makes `call` (kHalWildcard: any) on `object` (kHalWildcard: any) with
// `selector` (kHalWildcard: any; property calls only) return `status`, for
// the next `count` matching calls (-1: until removed). HasProperty answers
// false. The first matching rule applies.
HalStatus HalTestFaultAdd(HalObjectID object, uint32_t call, HalSelector selector, HalStatus status, int32_t count,
                          uint32_t* outFaultID);
HalStatus HalTestFaultRemove(uint32_t faultID);
void HalTestFaultClearAll(void);

// Calls made to the client interface, per (object, call, selector); any of
// the three may be kHalWildcard to sum over it. IO procedure calls count
// under selector 0.
uint64_t HalTestCallCount(HalObjectID object, uint32_t call, HalSelector selector);
void HalTestCallCountsReset(void);

// ---------------------------------------------------------------------------
// Logs (kept until cleared, across restarts)

struct HalTestPlugInNotification {
  std::string bundleID;
  HalObjectID localObject = 0;  // the plug-in's own id
  HalObjectID object = 0;       // the server's id, 0 when unknown
  std::vector<HalPropertyAddress> addresses;
  uint64_t hostTime = 0;
};
std::vector<HalTestPlugInNotification> HalTestPlugInNotifications(void);

struct HalTestConfigChange {
  HalObjectID device = 0;
  uint64_t action = 0;
  bool performed = false;     // false: aborted (device gone, server stopping)
  bool ioWasRunning = false;  // the device's IO ran when the change came
};
std::vector<HalTestConfigChange> HalTestConfigChanges(void);

struct HalTestPlugInLoad {
  std::string bundlePath;
  std::string bundleID;
  HalStatus status = kHalNoError;
  std::string message;
  HalObjectID plugIn = 0;
};
std::vector<HalTestPlugInLoad> HalTestPlugInLoads(void);
void HalTestLogsClear(void);

// ---------------------------------------------------------------------------
// IO statistics of a device.

struct HalTestIOStats {
  bool running = false;
  uint64_t cycles = 0;            // cycles run since the server started
  uint64_t overloads = 0;         // wake-ups 8 buffers and 25 ms late or more (real time)
  uint64_t timelineStarts = 0;    // IO starts, including restarts after changes
  int64_t lastCurrentSampleTime = 0;
  uint32_t bufferFrameSize = 0;   // of the last run
  bool realTimePriority = false;  // the IO thread runs with real-time priority
};
HalStatus HalTestGetIOStats(HalObjectID device, HalTestIOStats* out);
