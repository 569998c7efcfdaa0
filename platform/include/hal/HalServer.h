// Control of the in-process audio server: its settings, starting, stopping
// and restarting it, and the virtual clock of its stepped mode.
//
// One server per process. It owns
//   - the simulated hardware devices, read from a JSON device file (or a
//     default set: a mono microphone, a stereo output and a 2-in/2-out
//     interface);
//   - the driver plug-ins, loaded from every "<Name>.driver" bundle of the
//     plug-in folder (see hal/HalPlugIn.h for the bundle format), with their
//     persistent storage kept per bundle id in the storage folder;
//   - the IO of every running device, in one of two clock modes:
//       real time: one IO thread per running device wakes at absolute host
//         times (the monotonic clock) and, when the process may, runs with
//         real-time priority;
//       stepped: there are no IO threads; host time is a virtual clock that
//         only HalClockAdvance / HalClockAdvanceTo move, and the cycles that
//         fall due run on the caller's thread in (due time, device id) order.
//   The timing model shared by both modes is written down in
//   platform/TIMING.md.
//
// The device file format is documented in platform/DEVICES.md.
#pragma once

#include "hal/HalBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum HalClockMode {
  kHalClockRealTime = 0,
  kHalClockStepped = 1,
} HalClockMode;

// Where the server's hardware devices and processes come from.
typedef enum HalBackendKind {
  // Simulated devices (device file or default set) and simulated processes.
  kHalBackendSimulated = 0,
  // The PipeWire server of the session (PIPEWIRE_REMOTE, else the default
  // socket in PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR): its audio source and
  // sink nodes are the hardware devices, its clients the processes, and
  // every published plug-in device becomes PipeWire nodes. Real-time clock
  // mode only; the start fails ('what') when no PipeWire server answers.
  kHalBackendPipeWire = 1,
  // PipeWire when a PipeWire server answers, simulated otherwise; always
  // simulated with a device file or in stepped mode.
  kHalBackendAutomatic = 2,
} HalBackendKind;

typedef struct HalServerSettings {
  // Folder searched for "*.driver" bundles; null or "" loads no plug-in.
  const char* plugInFolder;
  // Folder of the plug-ins' storage files (created when missing); null or ""
  // keeps storage in memory, where it survives restarts of the server but
  // not of the process.
  const char* storageFolder;
  // JSON device file; null or "" gives the default set of devices.
  const char* deviceFile;
  HalClockMode clockMode;
  // Stepped mode: the host time the virtual clock shows when the server
  // starts for the first time in the process. Must be above 0. Default
  // 1 000 000 000 (one second). The virtual clock is the process's host
  // clock while a stepped server runs; it pauses while no server runs (host
  // time is then the monotonic clock) and goes on from where it stopped at
  // the next stepped start.
  uint64_t steppedStartHostTime;
  // Real-time mode: ask for real-time scheduling of the IO threads (ignored
  // when the process is not permitted to).
  bool realTimePriority;
  // Default kHalBackendSimulated.
  HalBackendKind backend;
} HalServerSettings;

// Fills `settings` with the defaults: no plug-ins, memory storage, default
// devices, real-time clock, start time 1 s, real-time priority requested,
// simulated backend.
void HalServerSettingsInit(HalServerSettings* settings);

// Starts the server. Fails with 'nope' when it already runs, with 'what'
// when the device file cannot be read or is invalid (HalServerCopyLastError
// tells why). A plug-in that fails to load is skipped; the server still
// starts (the reasons are in the plug-in load report of hal/HalTesting.h).
HalStatus HalServerStart(const HalServerSettings* settings);
// Stops every IO procedure and device, unloads every plug-in (dlclose) and
// removes every object. Listeners on the system object stay registered.
// Must not be called from a listener or an IO procedure.
HalStatus HalServerStop(void);
// Stop, then start again with the same settings: the device file is read
// again and every plug-in is unloaded and loaded afresh.
HalStatus HalServerRestart(void);
bool HalServerIsRunning(void);
// Completed starts of the server in this process, restarts included: a value
// that has grown since an earlier read means the server has been started
// afresh (and has loaded its plug-ins again) in between.
uint64_t HalServerStartCount(void);
// The settings the server runs with (strings valid until it stops); false
// when it does not run.
bool HalServerGetSettings(HalServerSettings* outSettings);
// The running server's plug-in folder, NUL-terminated and cut to `size`;
// returns the full length, 0 when the server does not run. Unlike
// HalServerGetSettings it copies, so it is safe while another thread
// restarts the server.
size_t HalServerCopyPlugInFolder(char* text, size_t size);
// The backend the running server uses (kHalBackendSimulated when it does not
// run); never kHalBackendAutomatic.
HalBackendKind HalServerBackend(void);
// True when a PipeWire server answers a connection within about a second.
bool HalPipeWireReachable(void);
// Text of the last start failure, NUL-terminated and cut to `size`; returns
// the full length.
size_t HalServerCopyLastError(char* text, size_t size);
// Waits until every notification queued so far has been delivered and every
// deferred piece of work (configuration changes requested outside a client
// call, device stops asked for from an IO procedure) is done.
void HalServerWaitIdle(void);

// ---------------------------------------------------------------------------
// Stepped clock. Both fail with 'nope' in real-time mode or when the server
// does not run, and must not be called from an IO procedure or a listener.

// Runs every cycle that falls due up to `hostTime` (inclusive), each with the
// clock set to its due time, then sets the clock to `hostTime`. A time in the
// past changes nothing.
HalStatus HalClockAdvanceTo(uint64_t hostTime);
HalStatus HalClockAdvance(uint64_t ticks);
// Host time of the next cycle due, UINT64_MAX when no device runs.
uint64_t HalClockNextDueTime(void);

#ifdef __cplusplus
}  // extern "C"
#endif
