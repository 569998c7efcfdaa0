// Client interface of the in-process audio server: what an application calls
// to find audio devices, read and change their properties, listen for
// changes, and run audio through them with IO procedures.
//
// The server runs inside the calling process (see hal/HalServer.h for
// starting it, its settings and its two clock modes). Every call below
// returns kHalNotRunningError ('stop') while the server is not running.
//
// Objects
//   Everything is an object with a 32-bit id. The system object has the id
//   kHalSystemObject (1); devices, streams and loaded plug-ins get ids from
//   the server. Ids are never reused within a process: after a restart of the
//   server, or when a plug-in withdraws a device, old ids answer
//   kHalBadObjectError ('!obj').
//
// Properties
//   A property is named by a HalPropertyAddress (selector, scope, element).
//   Values are plain data: 32-bit unsigned numbers, 64-bit floats, lists of
//   object ids, HalBufferList stream configurations, HalValueRange lists,
//   HalStreamDescription records, or a HalStringRef (8 bytes) which the
//   caller owns and must HalRelease. A buffer smaller than a fixed-size value
//   gives kHalBadPropertySizeError ('!siz') and writes nothing; list values
//   are cut to the whole elements that fit and the size written is reported.
//   An unknown selector gives kHalUnknownPropertyError ('who?').
//
// Property table of the system object (all global scope, element 0):
//   'bcls' base class 'aobj' | 'clas' class 'asys' | 'stdv' owner 0
//   'lnam' name (string) | 'lmak' manufacturer (string)
//   'ownd' owned objects: plug-ins then devices
//   'dev#' device list, in this order: simulated devices (device-file order),
//          then each plug-in's devices in load order and in the order the
//          plug-in lists them. Hidden devices are listed; clients filter.
//   'plg#' loaded plug-in objects
//   'dIn ' / 'dOut' / 'sOut' default input / output / system-output device
//          (u32, settable to a device that has streams in that direction
//          and may be a default; anything else gives 'nope')
//   'duid' translate UID to device: qualifier a HalStringRef (8 bytes),
//          value the device id, 0 when no device has that UID
//   'bidp' translate bundle id to plug-in: qualifier a HalStringRef, value
//          the plug-in object id, 0 when no plug-in has that bundle id
//
// Device properties (scope as noted; element 0):
//   'bcls' 'aobj', 'clas' 'adev', 'stdv' owner, 'lnam', 'lmak', 'uid ',
//   'muid', 'tran' transport type, 'hidn' hidden, 'livn' alive, 'goin'
//   running, 'dflt'/'sflt' can be default (system) device, 'akin', 'clkd',
//   'ctrl', 'dch2', 'srnd', 'ownd' (streams),
//   'stm#'  streams; input/output scope: that direction; global: all
//   'slay'  stream configuration of the input or output scope: a HalBufferList
//           with one HalBuffer per stream (its `channels` set, no data)
//   'ltnc'  device latency of the input or output scope (frames)
//   'saft'  safety offset of the input or output scope (frames)
//   'nsrt'  nominal sample rate (64-bit float); settable when the device
//           allows it, to one of the rates of 'nsr#' ('nope' otherwise;
//           'unop' when the device does not allow rate changes)
//   'nsr#'  available nominal rates (list of HalValueRange)
//   'fsiz'  IO buffer frame size (u32); settable within 'fsz#' ('nope'
//           outside it; 'unop' when the device refuses size changes)
//   'fsz#'  accepted buffer frame sizes (one HalValueRange)
// Stream properties: 'bcls', 'clas' 'astr', 'stdv' (its device), 'sact',
//   'sdir' (1 input, 0 output), 'term', 'schn' (first channel, from 1),
//   'ltnc' (stream latency), 'sfmt'/'pft ' (HalStreamDescription: 32-bit
//   float, packed, interleaved), 'sfma'/'pfta' (HalRangedStreamDescription
//   list).
// Devices of plug-ins answer what their plug-in answers (object ids
// translated to the server's ids), plus 'slay', 'fsiz' and 'fsz#', which the
// server keeps itself. Plug-in objects answer what their plug-in answers,
// plus 'piid' (bundle id string), which the server keeps.
//
// Changing the rate, buffer size or stream layout of a running device
// pauses its IO, applies the change and resumes it: the device's timeline
// restarts (see platform/TIMING.md). Such changes must not be made from an
// IO procedure; the server refuses them there with 'nope'.
//
// Listeners
//   Listeners are called on the server's notification thread, never on the
//   thread that caused the change, in the order the changes happened. One
//   call may carry several addresses of one object. Selector, scope and
//   element of a registered address may be kHalWildcard. Once
//   HalObjectRemovePropertyListener returns, the listener is not running
//   (unless it is the caller) and will not be called again.
//   HalServerWaitIdle (hal/HalServer.h) waits until every pending
//   notification has been delivered.
//
// IO procedures
//   An IO procedure is a callback run once per IO cycle of its device while
//   it is started. Each started procedure receives the device's input for
//   the cycle (one interleaved 32-bit float buffer per input stream; read
//   only) and its own output buffer list (one interleaved buffer per output
//   stream), zeroed before the call; the outputs of all procedures of the
//   device are summed into what the device plays. Procedures run one after
//   another on the device's IO thread, in the order they were created. They
//   must not block, lock or allocate.
//   HalDeviceStart and HalDeviceStop of one procedure on a device count
//   nothing: starting a started procedure or stopping a stopped one is a
//   no-op. A device's IO runs while at least one of its procedures is
//   started. HalDeviceStop and HalDeviceDestroyIOProcID return only when no
//   callback of that procedure is running or can still start (called from
//   that device's own IO procedure, they take effect from the next call on,
//   and a destroyed procedure's context is released after the cycle).
//   From inside an IO procedure, procedures of the same device can be
//   started, stopped and destroyed; creating one, or starting one of another
//   device, answers 'nope'.
#pragma once

#include "hal/HalBase.h"
#include "hal/HalPlugIn.h"

#ifdef __cplusplus
extern "C" {
#endif

// Classes and selectors of the system object.
enum {
  kHalClassSystem = HAL_FOURCC('a', 's', 'y', 's'),
  kHalSystemPropDefaultInputDevice = HAL_FOURCC('d', 'I', 'n', ' '),
  kHalSystemPropDefaultOutputDevice = HAL_FOURCC('d', 'O', 'u', 't'),
  kHalSystemPropDefaultSystemOutputDevice = HAL_FOURCC('s', 'O', 'u', 't'),
  kHalSystemPropTranslateUIDToDevice = HAL_FOURCC('d', 'u', 'i', 'd'),
};

// More transport types a simulated device may declare.
enum {
  kHalTransportBluetooth = HAL_FOURCC('b', 'l', 'u', 'e'),
  kHalTransportHDMI = HAL_FOURCC('h', 'd', 'm', 'i'),
  kHalTransportDisplayPort = HAL_FOURCC('d', 'p', 'r', 't'),
  kHalTransportThunderbolt = HAL_FOURCC('t', 'h', 'u', 'n'),
  kHalTransportPCI = HAL_FOURCC('p', 'c', 'i', ' '),
  kHalTransportFireWire = HAL_FOURCC('1', '3', '9', '4'),
  kHalTransportAirPlay = HAL_FOURCC('a', 'i', 'r', 'p'),
  kHalTransportAVB = HAL_FOURCC('e', 'a', 'v', 'b'),
  kHalTerminalLine = HAL_FOURCC('l', 'i', 'n', 'e'),
};

// Status of a call with an IO procedure id the device does not know.
enum {
  kHalBadIOProcError = (int32_t)HAL_FOURCC('!', 'p', 'r', 'c'),
};

// Writes the four characters of a status or selector (or its decimal value
// when it is not printable) into `text` (at least 12 bytes), returns `text`.
const char* HalFourCCToText(uint32_t code, char* text);

// ---------------------------------------------------------------------------
// Properties. `qualifierSize`/`qualifier` may be 0/null.

bool HalObjectHasProperty(HalObjectID objectID, const HalPropertyAddress* address);
HalStatus HalObjectIsPropertySettable(HalObjectID objectID, const HalPropertyAddress* address,
                                      bool* outIsSettable);
HalStatus HalObjectGetPropertyDataSize(HalObjectID objectID, const HalPropertyAddress* address,
                                       uint32_t qualifierSize, const void* qualifier,
                                       uint32_t* outDataSize);
// `ioDataSize`: in, the size of `outData`; out, the bytes written.
HalStatus HalObjectGetPropertyData(HalObjectID objectID, const HalPropertyAddress* address,
                                   uint32_t qualifierSize, const void* qualifier,
                                   uint32_t* ioDataSize, void* outData);
HalStatus HalObjectSetPropertyData(HalObjectID objectID, const HalPropertyAddress* address,
                                   uint32_t qualifierSize, const void* qualifier,
                                   uint32_t dataSize, const void* data);

typedef void (*HalPropertyListenerProc)(HalObjectID objectID, uint32_t addressCount,
                                        const HalPropertyAddress* addresses, void* context);

// The same (object, address, proc, context) can be registered once; a second
// registration gives 'nope'. Removing one that is not registered gives 'who?'.
HalStatus HalObjectAddPropertyListener(HalObjectID objectID, const HalPropertyAddress* address,
                                       HalPropertyListenerProc proc, void* context);
HalStatus HalObjectRemovePropertyListener(HalObjectID objectID, const HalPropertyAddress* address,
                                          HalPropertyListenerProc proc, void* context);

// ---------------------------------------------------------------------------
// IO procedures.

typedef uint32_t HalIOProcID;

// `now`: the cycle's current time; `inputTime`: sample time and host time of
// the first input frame; `outputTime`: those of the first output frame (see
// platform/TIMING.md). The result is ignored.
typedef HalStatus (*HalDeviceIOProc)(HalObjectID device, const HalTimeStamp* now,
                                     const HalBufferList* inputData, const HalTimeStamp* inputTime,
                                     HalBufferList* outputData, const HalTimeStamp* outputTime,
                                     void* context);

// Creates a stopped IO procedure. At most 64 procedures per device.
HalStatus HalDeviceCreateIOProcID(HalObjectID device, HalDeviceIOProc proc, void* context,
                                  HalIOProcID* outProcID);
// The same, and `release(context)` is called once the procedure is destroyed
// (by HalDeviceDestroyIOProcID, or by the server when the device goes away).
// When creation fails, `release` is not called.
HalStatus HalDeviceCreateIOProcIDWithRelease(HalObjectID device, HalDeviceIOProc proc,
                                             void* context, void (*release)(void* context),
                                             HalIOProcID* outProcID);
HalStatus HalDeviceDestroyIOProcID(HalObjectID device, HalIOProcID procID);
HalStatus HalDeviceStart(HalObjectID device, HalIOProcID procID);
HalStatus HalDeviceStop(HalObjectID device, HalIOProcID procID);

// The device's current sample time and host time; 'stop' when its IO does
// not run.
HalStatus HalDeviceGetCurrentTime(HalObjectID device, HalTimeStamp* outTime);

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <memory>

// C++ convenience: an IO procedure as a function object. The function object
// is kept by the server and destroyed with the procedure.
using HalDeviceIOFunction =
    std::function<void(const HalTimeStamp& now, const HalBufferList* input, const HalTimeStamp& inputTime,
                       HalBufferList* output, const HalTimeStamp& outputTime)>;

inline HalStatus HalDeviceCreateIOProcIDWithFunction(HalObjectID device, HalDeviceIOFunction function,
                                                     HalIOProcID* outProcID) {
  auto holder = std::make_unique<HalDeviceIOFunction>(std::move(function));
  HalStatus status = HalDeviceCreateIOProcIDWithRelease(
      device,
      [](HalObjectID, const HalTimeStamp* now, const HalBufferList* in, const HalTimeStamp* inTime,
         HalBufferList* out, const HalTimeStamp* outTime, void* context) -> HalStatus {
        (*static_cast<HalDeviceIOFunction*>(context))(*now, in, *inTime, out, *outTime);
        return kHalNoError;
      },
      holder.get(), [](void* context) { delete static_cast<HalDeviceIOFunction*>(context); },
      outProcID);
  if (status == kHalNoError) holder.release();
  return status;
}
#endif
