// The C entry points of the client and server control interfaces.
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Server.h"
#include "hal/HalClient.h"
#include "hal/HalServer.h"
#include "hal/HalDiagnostics.h"

using hal::CallScope;
using hal::ServerState;

namespace {

// Shorthand for the one process-wide server state that the entry points below go through.
ServerState& S() { return ServerState::instance(); }

// One client call: holds the gate, counts the call and applies an injected
// fault, then runs `body`.
template <class F>
HalStatus serverCall(HalObjectID object, uint32_t call, HalSelector selector, F&& body) {
  return hal::clientCall(object, call, selector, std::forward<F>(body));
}

// Looks the ID up inside the serverCall body rather than before it, so that the lookup and the use
// of the object both happen while the gate is held. An unknown ID ends as kHalBadObjectError
// without running `body`.
template <class F>
HalStatus objectCall(HalObjectID id, uint32_t call, HalSelector selector, F&& body) {
  return serverCall(id, call, selector, [&] {
    auto object = S().find(id);
    return object ? body(*object) : kHalBadObjectError;
  });
}

// IO procedure calls count under selector 0.
template <class F>
HalStatus deviceCall(HalObjectID id, uint32_t call, F&& body) {
  // Same scheme as objectCall, but a null result from findAs gives kHalBadDeviceError, so callers
  // of the IO procedure functions see a device error rather than an object error.
  return serverCall(id, call, 0, [&] {
    auto device = S().findAs<hal::Device>(id);
    return device ? body(*device) : kHalBadDeviceError;
  });
}

// The callers refuse a nonzero size with a null pointer beforehand, so a null qualifier arrives
// here only with size 0.
hal::PropertyQuery query(const HalPropertyAddress& address, uint32_t qualifierSize, const void* qualifier) {
  hal::PropertyQuery q;
  q.address = address;
  q.qualifierSize = qualifierSize;
  q.qualifier = qualifier;
  return q;
}

}  // namespace

extern "C" {

// `text` needs room for 12 bytes: the longest result is "-2147483648", 11 characters and the
// terminator. 0x6D61696E gives "main"; 0 has unprintable bytes and gives "0"; 0xFFFFFFFF gives
// "-1". Returns `text` so the call can stand directly in a print argument.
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
  // Stays false when the body does not run, so an unknown object or a refused call looks the same
  // as a missing property; the status of objectCall is dropped.
  bool has = false;
  objectCall(objectID, kHalCallHasProperty, address->selector, [&](hal::Object& o) {
    has = o.hasProperty(*address);
    return kHalNoError;
  });
  return has;
}

HalStatus HalObjectIsPropertySettable(HalObjectID objectID, const HalPropertyAddress* address, bool* outIsSettable) {
  // Null arguments are refused before serverCall, so such a call is neither counted nor given an
  // injected fault.
  if (!address || !outIsSettable) return kHalIllegalOperationError;
  return objectCall(objectID, kHalCallIsPropertySettable, address->selector,
                    [&](hal::Object& o) { return o.isPropertySettable(*address, outIsSettable); });
}

HalStatus HalObjectGetPropertyDataSize(HalObjectID objectID, const HalPropertyAddress* address, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t* outDataSize) {
  if (!address || !outDataSize || (qualifierSize && !qualifier)) return kHalIllegalOperationError;
  return objectCall(objectID, kHalCallGetPropertyDataSize, address->selector, [&](hal::Object& o) {
    return o.getPropertySize(query(*address, qualifierSize, qualifier), outDataSize);
  });
}

// On entry `*ioDataSize` is the capacity of `outData`, on success the bytes written. After an
// error it keeps the capacity, so its value must not be read as a result size. A null `outData`
// passes only with capacity 0.
HalStatus HalObjectGetPropertyData(HalObjectID objectID, const HalPropertyAddress* address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t* ioDataSize, void* outData) {
  if (!address || !ioDataSize || (*ioDataSize && !outData) || (qualifierSize && !qualifier))
    return kHalIllegalOperationError;
  return objectCall(objectID, kHalCallGetPropertyData, address->selector, [&](hal::Object& o) {
    hal::PropertyOut out(outData, *ioDataSize);
    const HalStatus status = o.getProperty(query(*address, qualifierSize, qualifier), out);
    if (status == kHalNoError) *ioDataSize = out.written();
    return status;
  });
}

HalStatus HalObjectSetPropertyData(HalObjectID objectID, const HalPropertyAddress* address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t dataSize, const void* data) {
  // Empty data with a null pointer gets through this check; whether size 0 is acceptable is left
  // to the object's setProperty.
  if (!address || (dataSize && !data) || (qualifierSize && !qualifier)) return kHalIllegalOperationError;
  return objectCall(objectID, kHalCallSetPropertyData, address->selector, [&](hal::Object& o) {
    return o.setProperty(query(*address, qualifierSize, qualifier), dataSize, data);
  });
}

HalStatus HalObjectAddPropertyListener(HalObjectID objectID, const HalPropertyAddress* address,
                                       HalPropertyListenerProc proc, void* context) {
  if (!address || !proc) return kHalIllegalOperationError;
  // Uses serverCall, not objectCall: the ID goes to addListener unresolved, so the server state
  // decides what an unknown object means, and kHalBadObjectError does not come from a lookup here.
  return serverCall(objectID, kHalCallAddListener, address->selector,
                    [&] { return S().addListener(objectID, *address, proc, context); });
}

HalStatus HalObjectRemovePropertyListener(HalObjectID objectID, const HalPropertyAddress* address,
                                          HalPropertyListenerProc proc, void* context) {
  if (!address || !proc) return kHalIllegalOperationError;
  return serverCall(objectID, kHalCallRemoveListener, address->selector,
                    [&] { return S().removeListener(objectID, *address, proc, context); });
}

// `release` may be null. On success the device takes charge of calling it with `context` once the
// procedure is gone, or when the device itself is destroyed. On an error nothing was stored, so
// the context stays with the caller.
HalStatus HalDeviceCreateIOProcIDWithRelease(HalObjectID device, HalDeviceIOProc proc, void* context,
                                             void (*release)(void*), HalIOProcID* outProcID) {
  if (!proc || !outProcID) return kHalIllegalOperationError;
  return deviceCall(device, kHalCallCreateIOProc,
                    [&](hal::Device& d) { return d.createProc(proc, context, release, outProcID); });
}

// With no release function the caller keeps ownership of `context` and must keep it alive while
// cycles may still call the procedure.
HalStatus HalDeviceCreateIOProcID(HalObjectID device, HalDeviceIOProc proc, void* context, HalIOProcID* outProcID) {
  return HalDeviceCreateIOProcIDWithRelease(device, proc, context, nullptr, outProcID);
}

// Outside a cycle this returns after the context's release has run. From inside a cycle it returns
// earlier, and the release follows later.
HalStatus HalDeviceDestroyIOProcID(HalObjectID device, HalIOProcID procID) {
  return deviceCall(device, kHalCallDestroyIOProc, [&](hal::Device& d) { return d.destroyProc(procID); });
}

// Starting a procedure that is already started succeeds and changes nothing. The first running
// procedure also starts the device's IO.
HalStatus HalDeviceStart(HalObjectID device, HalIOProcID procID) {
  return deviceCall(device, kHalCallStart, [&](hal::Device& d) { return d.startProc(procID); });
}

HalStatus HalDeviceStop(HalObjectID device, HalIOProcID procID) {
  return deviceCall(device, kHalCallStop, [&](hal::Device& d) { return d.stopProc(procID); });
}

HalStatus HalDeviceGetCurrentTime(HalObjectID device, HalTimeStamp* outTime) {
  if (!outTime) return kHalIllegalOperationError;
  return deviceCall(device, kHalCallGetCurrentTime, [&](hal::Device& d) { return d.currentTime(outTime); });
}

// ---------------------------------------------------------------------------
// Server control

void HalServerSettingsInit(HalServerSettings* settings) {
  if (!settings) return;
  settings->plugInFolder = nullptr;
  settings->storageFolder = nullptr;
  settings->deviceFile = nullptr;
  settings->clockMode = kHalClockRealTime;
  // One second in nanosecond host ticks. A start above zero leaves room for input time stamps that
  // lie before the first cycle, because ClockLine::hostAt clamps anything earlier than zero.
  settings->steppedStartHostTime = 1000000000ull;
  settings->realTimePriority = true;
  settings->backend = kHalBackendSimulated;
}

HalStatus HalServerStart(const HalServerSettings* settings) {
  HalServerSettings defaults;
  HalServerSettingsInit(&defaults);
  return S().start(settings ? *settings : defaults);
}

HalStatus HalServerStop(void) { return S().stop(); }
HalStatus HalServerRestart(void) { return S().restart(); }
bool HalServerIsRunning(void) { return S().running(); }
uint64_t HalServerStartCount(void) { return S().startCount(); }

// The three paths are pointers into the config's own strings, not copies, so they hold only while
// those strings stay alive and unchanged. On false `*out` is left untouched.
bool HalServerGetSettings(HalServerSettings* out) {
  if (!out || !S().running()) return false;
  const hal::ServerConfig& c = S().config();
  out->plugInFolder = c.plugInFolder.c_str();
  out->storageFolder = c.storageFolder.c_str();
  out->deviceFile = c.deviceFile.c_str();
  out->clockMode = c.clockMode;
  out->steppedStartHostTime = c.steppedStartHostTime;
  out->realTimePriority = c.realTimePriority;
  out->backend = c.backend;
  return true;
}

HalBackendKind HalServerBackend(void) {
  // Keeps the gate held while the backend pointer is in use. A refused scope or a missing backend
  // also answers kHalBackendSimulated, so that answer does not prove a server is running.
  hal::CallScope scope;
  hal::Backend* backend = scope.ok() ? S().backend() : nullptr;
  return backend ? backend->kind() : kHalBackendSimulated;
}

// Returns the full length without the terminator, whatever was copied. A 10-character error with
// size 8 copies 7 characters plus the terminator and returns 10, so a result of `size` or more
// means the text was cut. Null or size 0 just asks for the length.
size_t HalServerCopyLastError(char* text, size_t size) {
  const std::string error = S().lastError();
  if (text && size) {
    const size_t n = std::min(size - 1, error.size());
    std::memcpy(text, error.data(), n);
    text[n] = '\0';
  }
  return error.size();
}

size_t HalServerCopyPlugInFolder(char* text, size_t size) {
  const std::string folder = S().plugInFolder();
  if (text && size) {
    const size_t n = std::min(size - 1, folder.size());
    std::memcpy(text, folder.data(), n);
    text[n] = '\0';
  }
  return folder.size();
}

void HalServerWaitIdle(void) { S().waitIdle(); }

HalStatus HalClockAdvanceTo(uint64_t hostTime) {
  // An advance holds its mutex while it runs cycles, so a procedure that advanced the clock from
  // its own cycle would wait for itself.
  if (hal::tCycleDevice) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  if (S().clockMode() != kHalClockStepped) return kHalIllegalOperationError;
  hal::SteppedClock::instance().advanceTo(hostTime);
  return kHalNoError;
}

// A relative step: at 1000000000, 10000000 ticks advance to 1010000000. A stopped server gives
// kHalIllegalOperationError here, whereas HalClockAdvanceTo reports kHalNotRunningError for a
// refused scope.
HalStatus HalClockAdvance(uint64_t ticks) {
  if (S().clockMode() != kHalClockStepped || !S().running()) return kHalIllegalOperationError;
  return HalClockAdvanceTo(hal::SteppedClock::instance().now() + ticks);
}

// UINT64_MAX means nothing is due: no scheduled device, real-time mode or no running server. Check
// for it before handing the result to HalClockAdvanceTo, which would move the clock to that value.
uint64_t HalClockNextDueTime(void) {
  if (S().clockMode() != kHalClockStepped || !S().running()) return UINT64_MAX;
  return hal::SteppedClock::instance().nextDueTime();
}

}  // extern "C"
