// Test controls of the in-process audio server's simulated backend (library
// halserver_testing): what a test needs beyond the client interface to
// drive and observe it. The core's own diagnostics are in hal/HalDiagnostics.h.
//
//   - input signals of simulated devices (hal/HalSignal.h);
//   - captures of what a simulated output device plays, with sample times;
//   - simulated application clients that play into and record from any
//     device (simulated or a plug-in's), as an IO procedure of that device;
//   - loopback cables from an output channel of one simulated device to an
//     input channel of another, with a delay;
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
#include "hal/HalDiagnostics.h"
#include "hal/HalSignal.h"
#include "hal/HalWorkspace.h"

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
// Simulated processes (see platform/PROCESSES.md)
//
// The other processes of the simulated machine: the workspace's running
// applications and their helpers. They live in the process, not in the
// server: they outlive restarts of the server (playing stops when it stops)
// and exist while no server runs. A process that uses audio has an audio
// process object (hal/HalTap.h) while the server runs. A playing process is
// an IO procedure of its output device: it plays a stereo signal into the
// device's first two output channels (a one-channel device gets the mean of
// the two), and every tap that holds it receives what it played.

// Activation policy of a process that is not an application: it is not
// among the workspace's running applications.
constexpr int32_t kHalTestNotAnApplication = -1;

struct HalTestProcessSpec {
  pid_t pid = 0;          // 0: a fresh simulated pid (5 000 000 and up)
  pid_t parentPID = 1;
  std::string bundleID;   // "" when it has none
  std::string name;       // localised name, also the process name
  int32_t activationPolicy = kHalTestNotAnApplication;  // or a HalActivationPolicy
  std::string iconPath;   // image file of the application's icon; "" for none
  bool audioObject = false;  // a client of the audio server from launch on
};

// 'nope' for a pid of 1 or less, a pid a simulated process has, or a policy
// out of range.
HalStatus HalTestProcessLaunch(const HalTestProcessSpec& spec, pid_t* outPID);
// Starts playing `signal` (frame 0 first) into `outputDevice`, which must
// have output channels; a process already playing switches over. The
// process becomes an audio client if it was none. Needs a running server.
HalStatus HalTestProcessPlay(pid_t pid, HalObjectID outputDevice, const HalSignal& signal);
// Stops playing (nothing when it does not play).
HalStatus HalTestProcessStopPlaying(pid_t pid);
// Ends the process: it stops playing, its process object goes away, its
// children are given parent 1.
HalStatus HalTestProcessExit(pid_t pid);
void HalTestProcessExitAll(void);

struct HalTestProcessState {
  bool playing = false;
  HalObjectID processObject = 0;  // 0 when it has none (or no server runs)
  HalObjectID outputDevice = 0;
  uint64_t framesPlayed = 0;      // signal frames handed out since Play
  uint64_t framesMuted = 0;       // of those, frames a tap kept off the device
  bool mutedNow = false;          // a tap keeps it off its device right now
};
HalStatus HalTestProcessGetState(pid_t pid, HalTestProcessState* out);

// The system version that hal/HalWorkspace.h reports (outlives restarts).
void HalTestSetOSVersion(uint32_t major, uint32_t minor, uint32_t patch);

struct HalTestTapInfo {
  std::string uid;
  std::string name;
  bool isPrivate = false;
  bool mono = false;
  bool exclusive = false;
  bool processRestore = false;
  uint32_t muteBehavior = 0;
  std::vector<pid_t> listedPIDs;        // processes listed (or restored) by pid
  std::vector<std::string> bundleIDs;
  std::vector<pid_t> tappedPIDs;        // the processes tapped right now, ascending
  uint32_t readers = 0;                 // aggregate devices reading it now
};
HalStatus HalTestGetTapInfo(HalObjectID tap, HalTestTapInfo* out);
