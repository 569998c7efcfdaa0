// The C entry points of the client and server control interfaces.
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Server.h"
#include "hal/HalClient.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"

using hal::CallScope;
using hal::ServerState;

namespace {

ServerState& S() { return ServerState::instance(); }

// Counts the call and applies an injected fault.
bool faulted(HalObjectID object, uint32_t call, HalSelector selector, HalStatus* status) {
  return S().diagnostics().check(object, call, selector, status);
}

}  // namespace

extern "C" {

const char* HalFourCCToText(uint32_t code, char* text) {
  const unsigned char c[4] = {static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
                              static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  bool printable = true;
  for (unsigned char x : c) printable = printable && x >= 32 && x < 127;
  if (printable) {
    std::memcpy(text, c, 4);
    text[4] = '\0';
  } else {
    std::snprintf(text, 12, "%d", static_cast<int32_t>(code));
  }
  return text;
}

bool HalObjectHasProperty(HalObjectID objectID, const HalPropertyAddress* address) {
  if (!address) return false;
  CallScope scope;
  if (!scope.ok()) return false;
  HalStatus status;
  if (faulted(objectID, kHalCallHasProperty, address->selector, &status)) return false;
  auto object = S().find(objectID);
  return object && object->hasProperty(*address);
}

HalStatus HalObjectIsPropertySettable(HalObjectID objectID, const HalPropertyAddress* address, bool* outIsSettable) {
  if (!address || !outIsSettable) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(objectID, kHalCallIsPropertySettable, address->selector, &status)) return status;
  auto object = S().find(objectID);
  if (!object) return kHalBadObjectError;
  return object->isPropertySettable(*address, outIsSettable);
}

HalStatus HalObjectGetPropertyDataSize(HalObjectID objectID, const HalPropertyAddress* address, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t* outDataSize) {
  if (!address || !outDataSize || (qualifierSize && !qualifier)) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(objectID, kHalCallGetPropertyDataSize, address->selector, &status)) return status;
  auto object = S().find(objectID);
  if (!object) return kHalBadObjectError;
  hal::PropertyQuery q;
  q.address = *address;
  q.qualifierSize = qualifierSize;
  q.qualifier = qualifier;
  return object->getPropertySize(q, outDataSize);
}

HalStatus HalObjectGetPropertyData(HalObjectID objectID, const HalPropertyAddress* address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t* ioDataSize, void* outData) {
  if (!address || !ioDataSize || (*ioDataSize && !outData) || (qualifierSize && !qualifier))
    return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(objectID, kHalCallGetPropertyData, address->selector, &status)) return status;
  auto object = S().find(objectID);
  if (!object) return kHalBadObjectError;
  hal::PropertyQuery q;
  q.address = *address;
  q.qualifierSize = qualifierSize;
  q.qualifier = qualifier;
  hal::PropertyOut out(outData, *ioDataSize);
  status = object->getProperty(q, out);
  if (status == kHalNoError) *ioDataSize = out.written();
  return status;
}

HalStatus HalObjectSetPropertyData(HalObjectID objectID, const HalPropertyAddress* address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t dataSize, const void* data) {
  if (!address || (dataSize && !data) || (qualifierSize && !qualifier)) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(objectID, kHalCallSetPropertyData, address->selector, &status)) return status;
  auto object = S().find(objectID);
  if (!object) return kHalBadObjectError;
  hal::PropertyQuery q;
  q.address = *address;
  q.qualifierSize = qualifierSize;
  q.qualifier = qualifier;
  return object->setProperty(q, dataSize, data);
}

HalStatus HalObjectAddPropertyListener(HalObjectID objectID, const HalPropertyAddress* address,
                                       HalPropertyListenerProc proc, void* context) {
  if (!address || !proc) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(objectID, kHalCallAddListener, address->selector, &status)) return status;
  return S().addListener(objectID, *address, proc, context);
}

HalStatus HalObjectRemovePropertyListener(HalObjectID objectID, const HalPropertyAddress* address,
                                          HalPropertyListenerProc proc, void* context) {
  if (!address || !proc) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(objectID, kHalCallRemoveListener, address->selector, &status)) return status;
  return S().removeListener(objectID, *address, proc, context);
}

HalStatus HalDeviceCreateIOProcIDWithRelease(HalObjectID device, HalDeviceIOProc proc, void* context,
                                             void (*release)(void*), HalIOProcID* outProcID) {
  if (!proc || !outProcID) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(device, kHalCallCreateIOProc, 0, &status)) return status;
  auto d = S().findAs<hal::Device>(device);
  if (!d) return kHalBadDeviceError;
  return d->createProc(proc, context, release, outProcID);
}

HalStatus HalDeviceCreateIOProcID(HalObjectID device, HalDeviceIOProc proc, void* context, HalIOProcID* outProcID) {
  return HalDeviceCreateIOProcIDWithRelease(device, proc, context, nullptr, outProcID);
}

HalStatus HalDeviceDestroyIOProcID(HalObjectID device, HalIOProcID procID) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(device, kHalCallDestroyIOProc, 0, &status)) return status;
  auto d = S().findAs<hal::Device>(device);
  if (!d) return kHalBadDeviceError;
  return d->destroyProc(procID);
}

HalStatus HalDeviceStart(HalObjectID device, HalIOProcID procID) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(device, kHalCallStart, 0, &status)) return status;
  auto d = S().findAs<hal::Device>(device);
  if (!d) return kHalBadDeviceError;
  return d->startProc(procID);
}

HalStatus HalDeviceStop(HalObjectID device, HalIOProcID procID) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(device, kHalCallStop, 0, &status)) return status;
  auto d = S().findAs<hal::Device>(device);
  if (!d) return kHalBadDeviceError;
  return d->stopProc(procID);
}

HalStatus HalDeviceGetCurrentTime(HalObjectID device, HalTimeStamp* outTime) {
  if (!outTime) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (faulted(device, kHalCallGetCurrentTime, 0, &status)) return status;
  auto d = S().findAs<hal::Device>(device);
  if (!d) return kHalBadDeviceError;
  return d->currentTime(outTime);
}

// ---------------------------------------------------------------------------
// Server control

void HalServerSettingsInit(HalServerSettings* settings) {
  if (!settings) return;
  settings->plugInFolder = nullptr;
  settings->storageFolder = nullptr;
  settings->deviceFile = nullptr;
  settings->clockMode = kHalClockRealTime;
  settings->steppedStartHostTime = 1000000000ull;
  settings->realTimePriority = true;
}

HalStatus HalServerStart(const HalServerSettings* settings) {
  HalServerSettings defaults;
  HalServerSettingsInit(&defaults);
  return S().start(settings ? *settings : defaults);
}

HalStatus HalServerStop(void) { return S().stop(); }
HalStatus HalServerRestart(void) { return S().restart(); }
bool HalServerIsRunning(void) { return S().running(); }

bool HalServerGetSettings(HalServerSettings* out) {
  if (!out || !S().running()) return false;
  const hal::ServerConfig& c = S().config();
  out->plugInFolder = c.plugInFolder.c_str();
  out->storageFolder = c.storageFolder.c_str();
  out->deviceFile = c.deviceFile.c_str();
  out->clockMode = c.clockMode;
  out->steppedStartHostTime = c.steppedStartHostTime;
  out->realTimePriority = c.realTimePriority;
  return true;
}

size_t HalServerCopyLastError(char* text, size_t size) {
  const std::string error = S().lastError();
  if (text && size) {
    const size_t n = std::min(size - 1, error.size());
    std::memcpy(text, error.data(), n);
    text[n] = '\0';
  }
  return error.size();
}

void HalServerWaitIdle(void) { S().waitIdle(); }

HalStatus HalClockAdvanceTo(uint64_t hostTime) {
  if (hal::tCycleDevice) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  if (S().clockMode() != kHalClockStepped) return kHalIllegalOperationError;
  hal::SteppedClock::instance().advanceTo(hostTime);
  return kHalNoError;
}

HalStatus HalClockAdvance(uint64_t ticks) {
  if (S().clockMode() != kHalClockStepped || !S().running()) return kHalIllegalOperationError;
  return HalClockAdvanceTo(hal::SteppedClock::instance().now() + ticks);
}

uint64_t HalClockNextDueTime(void) {
  if (S().clockMode() != kHalClockStepped || !S().running()) return UINT64_MAX;
  return hal::SteppedClock::instance().nextDueTime();
}

}  // extern "C"
