// Test controls of the in-process audio server (library halserver_testing):
// what a test needs beyond the client interface to drive and observe it.
//
//   - input signals of simulated devices (hal/HalSignal.h);
//   - captures of what a simulated output device plays, with sample times;
//   - simulated application clients that play into and record from any
//     device (simulated or a plug-in's), as an IO procedure of that device;
//   - loopback cables from an output channel of one simulated device to an
//     input channel of another, with a delay;
//   - fault injection and call counters on the client interface;
//   - the logs of plug-in notifications, configuration changes and plug-in
//     loads, and per-device IO statistics.
//
// Channels are numbered from 0 across all streams of a direction, in stream
// order. Every function returns kHalNotRunningError ('stop') while the
// server does not run, kHalBadObjectError ('!obj') for an unknown object and
// kHalIllegalOperationError ('nope') for a device of the wrong kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/HalClient.h"
#include "hal/HalSignal.h"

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
};

// ---------------------------------------------------------------------------
// Simulated inputs

// Replaces the signal of one input channel (kHalWildcard: every channel) of
// a simulated device, also while it runs (from its next cycle on).
HalStatus HalTestSetInputSignal(HalObjectID device, uint32_t channel, const HalSignal& signal);

// ---------------------------------------------------------------------------
// Recordings

struct HalTestBlock {
  double sampleTime = 0;    // device sample time of the block's first frame
  uint64_t hostTime = 0;    // its host time
  uint64_t firstFrame = 0;  // recordings: index of the block's first frame in
                            // `samples`; played blocks: index of the signal frame
  uint32_t frames = 0;
};

struct HalTestRecording {
  uint32_t channels = 0;
  std::vector<float> samples;  // interleaved
  std::vector<HalTestBlock> blocks;
  uint64_t droppedFrames = 0;  // not recorded because the recording was full

  uint64_t frames() const { return channels ? samples.size() / channels : 0; }
  // The sample of `channel` recorded for device sample time `sampleTime`
  // (the latest block that holds it); false when none holds it.
  bool sampleAt(int64_t sampleTime, uint32_t channel, float* value) const;
};

// Records what a simulated output device plays (the sum of its IO
// procedures), up to `maxFrames` frames; a new capture replaces the last.
HalStatus HalTestCaptureStart(HalObjectID device, uint64_t maxFrames);
// Ends recording; the captured frames stay readable.
HalStatus HalTestCaptureStop(HalObjectID device);
HalStatus HalTestCaptureRead(HalObjectID device, HalTestRecording* out);

// ---------------------------------------------------------------------------
// Simulated application clients

struct HalTestAppClientConfig {
  // Plays `signal` into the device's output: signal frame i goes out in the
  // i-th frame the client is handed (see HalTestAppClientReadPlayed).
  bool play = false;
  HalSignal signal;
  // Records the device's input.
  bool record = false;
  uint64_t maxRecordFrames = 48000 * 20;
};

struct HalTestAppClient;

HalStatus HalTestAppClientCreate(HalObjectID device, const HalTestAppClientConfig& config, HalTestAppClient** out);
HalStatus HalTestAppClientStart(HalTestAppClient* client);
HalStatus HalTestAppClientStop(HalTestAppClient* client);
// Destroys the client's IO procedure and the client.
HalStatus HalTestAppClientDestroy(HalTestAppClient* client);
HalObjectID HalTestAppClientDevice(const HalTestAppClient* client);

struct HalTestAppClientStats {
  uint64_t callbacks = 0;
  uint64_t framesPlayed = 0;
};
HalTestAppClientStats HalTestAppClientGetStats(const HalTestAppClient* client);
HalStatus HalTestAppClientReadRecording(HalTestAppClient* client, HalTestRecording* out);
// One block per callback that played: its output sample time and the index
// of its first signal frame.
HalStatus HalTestAppClientReadPlayed(HalTestAppClient* client, std::vector<HalTestBlock>* out);

// ---------------------------------------------------------------------------
// Loopback cables between simulated devices.
//
// What the source device plays on `outputChannel` reaches the destination's
// `inputChannel` `delayFrames` frames (at the destination's rate) after it
// left the source's converter, added to the input's own signal. With both
// devices on the same clock the delay from output sample time s to input
// sample time t is t − s = source output latency + delayFrames + destination
// input latency (see platform/TIMING.md). delayFrames ≤ 65536.

HalStatus HalTestCableCreate(HalObjectID fromDevice, uint32_t outputChannel, HalObjectID toDevice,
                             uint32_t inputChannel, uint32_t delayFrames, uint32_t* outCableID);
HalStatus HalTestCableDestroy(uint32_t cableID);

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
  uint64_t overloads = 0;         // wake-ups 8 buffers late or more (real time)
  uint64_t timelineStarts = 0;    // IO starts, including restarts after changes
  int64_t lastCurrentSampleTime = 0;
  uint32_t bufferFrameSize = 0;   // of the last run
  bool realTimePriority = false;  // the IO thread runs with real-time priority
};
HalStatus HalTestGetIOStats(HalObjectID device, HalTestIOStats* out);
