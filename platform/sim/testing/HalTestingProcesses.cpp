// Test controls of the simulated processes and of process taps.
#include "Processes.h"
#include "Server.h"
#include "hal/HalTesting.h"

using hal::CallScope;
using hal::ProcessWorld;

// Forwards the controls of simulated processes and taps to the single ProcessWorld, adding
// argument checks and call scopes. Launching, stopping and exiting open a scope but ignore whether
// it is ok, so they work without a running server. Playing and tap queries name server objects by
// id and return kHalNotRunningError without one.
HalStatus HalTestProcessLaunch(const HalTestProcessSpec& spec, pid_t* outPID) {
  CallScope scope;  // the server may or may not run
  return ProcessWorld::instance().launch(spec, outPID);
}

HalStatus HalTestProcessPlay(pid_t pid, HalObjectID outputDevice, const HalSignal& signal) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  return ProcessWorld::instance().play(pid, outputDevice, signal);
}

HalStatus HalTestProcessStopPlaying(pid_t pid) {
  CallScope scope;
  return ProcessWorld::instance().stopPlaying(pid);
}

HalStatus HalTestProcessExit(pid_t pid) {
  CallScope scope;
  return ProcessWorld::instance().exit(pid);
}

void HalTestProcessExitAll(void) {
  CallScope scope;
  ProcessWorld::instance().exitAll();
}

// Opens no scope, so a process's state can be read whether or not the server runs.
HalStatus HalTestProcessGetState(pid_t pid, HalTestProcessState* out) {
  if (!out) return kHalIllegalOperationError;
  return ProcessWorld::instance().state(pid, out);
}

void HalTestSetOSVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  ProcessWorld::instance().setOSVersion({major, minor, patch});
}

HalStatus HalTestGetTapInfo(HalObjectID tap, HalTestTapInfo* out) {
  if (!out) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  return ProcessWorld::instance().tapInfo(tap, out);
}
