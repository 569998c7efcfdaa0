// The interface between the audio server and the driver plug-ins it loads.
//
// A plug-in bundle is a folder "<Name>.driver" holding a manifest
// "Contents/Info.json":
//   {"bundleIdentifier": "...", "library": "<relative path of the .so>",
//    "factories": {"<factory UUID>": "<exported function name>"},
//    "types": {"<plug-in type UUID>": ["<factory UUID>", ...]}}
// The server dlopens the library, looks up the factory function named for the
// plug-in type kHalPlugInTypeUUID, calls it with that type, asks the result
// for kHalDriverInterfaceUUID through QueryInterface, and calls Initialize
// with its host interface. From then on it talks to the plug-in only through
// the function table below.
#pragma once

#include "hal/HalBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HalUUIDBytes {
  uint8_t bytes[16];
} HalUUIDBytes;

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
#define HAL_PLUGIN_TYPE_UUID_INIT \
  {{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}}
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
#define HAL_DRIVER_INTERFACE_UUID_INIT \
  {{0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}}
// 00000000-0000-0000-C000-000000000046
#define HAL_IUNKNOWN_UUID_INIT \
  {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}

// Selectors the server itself defines for plug-in, device and stream objects.
enum {
  kHalPropBaseClass = HAL_FOURCC('b', 'c', 'l', 's'),
  kHalPropClass = HAL_FOURCC('c', 'l', 'a', 's'),
  kHalPropOwner = HAL_FOURCC('s', 't', 'd', 'v'),
  kHalPropName = HAL_FOURCC('l', 'n', 'a', 'm'),
  kHalPropManufacturer = HAL_FOURCC('l', 'm', 'a', 'k'),
  kHalPropOwnedObjects = HAL_FOURCC('o', 'w', 'n', 'd'),
  kHalPropDeviceList = HAL_FOURCC('d', 'e', 'v', '#'),
  kHalPropTranslateUIDToDevice = HAL_FOURCC('u', 'i', 'd', 'd'),
  kHalPropResourceBundle = HAL_FOURCC('r', 's', 'r', 'c'),
  kHalPropCustomPropertyInfoList = HAL_FOURCC('c', 'u', 's', 't'),
  kHalPropDeviceUID = HAL_FOURCC('u', 'i', 'd', ' '),
  kHalPropModelUID = HAL_FOURCC('m', 'u', 'i', 'd'),
  kHalPropTransportType = HAL_FOURCC('t', 'r', 'a', 'n'),
  kHalPropRelatedDevices = HAL_FOURCC('a', 'k', 'i', 'n'),
  kHalPropClockDomain = HAL_FOURCC('c', 'l', 'k', 'd'),
  kHalPropDeviceIsAlive = HAL_FOURCC('l', 'i', 'v', 'n'),
  kHalPropDeviceIsRunning = HAL_FOURCC('g', 'o', 'i', 'n'),
  kHalPropDeviceCanBeDefault = HAL_FOURCC('d', 'f', 'l', 't'),
  kHalPropDeviceCanBeDefaultSystem = HAL_FOURCC('s', 'f', 'l', 't'),
  kHalPropLatency = HAL_FOURCC('l', 't', 'n', 'c'),
  kHalPropStreams = HAL_FOURCC('s', 't', 'm', '#'),
  kHalPropControlList = HAL_FOURCC('c', 't', 'r', 'l'),
  kHalPropSafetyOffset = HAL_FOURCC('s', 'a', 'f', 't'),
  kHalPropNominalSampleRate = HAL_FOURCC('n', 's', 'r', 't'),
  kHalPropAvailableNominalSampleRates = HAL_FOURCC('n', 's', 'r', '#'),
  kHalPropIsHidden = HAL_FOURCC('h', 'i', 'd', 'n'),
  kHalPropPreferredChannelsForStereo = HAL_FOURCC('d', 'c', 'h', '2'),
  kHalPropPreferredChannelLayout = HAL_FOURCC('s', 'r', 'n', 'd'),
  kHalPropZeroTimeStampPeriod = HAL_FOURCC('r', 'i', 'n', 'g'),
  kHalPropStreamIsActive = HAL_FOURCC('s', 'a', 'c', 't'),
  kHalPropStreamDirection = HAL_FOURCC('s', 'd', 'i', 'r'),
  kHalPropStreamTerminalType = HAL_FOURCC('t', 'e', 'r', 'm'),
  kHalPropStreamStartingChannel = HAL_FOURCC('s', 'c', 'h', 'n'),
  kHalPropStreamVirtualFormat = HAL_FOURCC('s', 'f', 'm', 't'),
  kHalPropStreamPhysicalFormat = HAL_FOURCC('p', 'f', 't', ' '),
  kHalPropStreamAvailableVirtualFormats = HAL_FOURCC('s', 'f', 'm', 'a'),
  kHalPropStreamAvailablePhysicalFormats = HAL_FOURCC('p', 'f', 't', 'a'),
  kHalPropBufferFrameSize = HAL_FOURCC('f', 's', 'i', 'z'),
  kHalPropBufferFrameSizeRange = HAL_FOURCC('f', 's', 'z', '#'),
  kHalPropStreamConfiguration = HAL_FOURCC('s', 'l', 'a', 'y'),
  kHalPropBundleID = HAL_FOURCC('p', 'i', 'i', 'd'),
  kHalPropPlugInList = HAL_FOURCC('p', 'l', 'g', '#'),
  kHalPropTranslateBundleIDToPlugIn = HAL_FOURCC('b', 'i', 'd', 'p'),
};

// Classes.
enum {
  kHalClassObject = HAL_FOURCC('a', 'o', 'b', 'j'),
  kHalClassPlugIn = HAL_FOURCC('a', 'p', 'l', 'g'),
  kHalClassDevice = HAL_FOURCC('a', 'd', 'e', 'v'),
  kHalClassStream = HAL_FOURCC('a', 's', 't', 'r'),
  kHalTransportVirtual = HAL_FOURCC('v', 'i', 'r', 't'),
  kHalTransportBuiltIn = HAL_FOURCC('b', 'l', 't', 'n'),
  kHalTransportUSB = HAL_FOURCC('u', 's', 'b', ' '),
  kHalTransportAggregate = HAL_FOURCC('g', 'r', 'u', 'p'),
  kHalTerminalMicrophone = HAL_FOURCC('m', 'i', 'c', 'r'),
  kHalTerminalSpeaker = HAL_FOURCC('s', 'p', 'k', 'r'),
};

// IO operations a plug-in can take part in during one IO cycle.
enum {
  kHalIOOperationThread = HAL_FOURCC('t', 'h', 'r', 'd'),
  kHalIOOperationCycle = HAL_FOURCC('c', 'y', 'c', 'l'),
  kHalIOOperationReadInput = HAL_FOURCC('r', 'e', 'a', 'd'),
  kHalIOOperationConvertInput = HAL_FOURCC('c', 'i', 'n', 'p'),
  kHalIOOperationProcessInput = HAL_FOURCC('p', 'i', 'n', 'p'),
  kHalIOOperationProcessOutput = HAL_FOURCC('p', 'o', 'u', 't'),
  kHalIOOperationMixOutput = HAL_FOURCC('m', 'i', 'x', 'o'),
  kHalIOOperationProcessMix = HAL_FOURCC('p', 'm', 'i', 'x'),
  kHalIOOperationConvertMix = HAL_FOURCC('c', 'm', 'i', 'x'),
  kHalIOOperationWriteMix = HAL_FOURCC('r', 'i', 't', 'e'),
};

typedef struct HalClientInfo {
  uint32_t clientID;
  pid_t processID;
  bool isNativeEndian;
  HalStringRef bundleID;
} HalClientInfo;

typedef struct HalHostInterface HalHostInterface;
typedef const HalHostInterface* HalHostRef;

// What the server offers a plug-in.
struct HalHostInterface {
  // Tells the server (and through it every listener) that properties of an
  // object of the plug-in changed.
  HalStatus (*PropertiesChanged)(HalHostRef host, HalObjectID objectID, uint32_t count,
                                 const HalPropertyAddress* addresses);
  // Persistent storage per plug-in bundle: a value object under a string key.
  // CopyFromStorage hands out a new reference (or null and an error).
  HalStatus (*CopyFromStorage)(HalHostRef host, HalStringRef key, HalValueRef* outValue);
  HalStatus (*WriteToStorage)(HalHostRef host, HalStringRef key, HalValueRef value);
  HalStatus (*DeleteFromStorage)(HalHostRef host, HalStringRef key);
  // Asks the server to stop the device's IO, call the plug-in's
  // PerformDeviceConfigurationChange with these arguments, and resume IO.
  HalStatus (*RequestDeviceConfigurationChange)(HalHostRef host, HalObjectID deviceID,
                                                uint64_t changeAction, void* changeInfo);
};

typedef struct HalDriverInterface HalDriverInterface;
typedef HalDriverInterface** HalDriverRef;

// The driver function table; the first slot is reserved and null.
struct HalDriverInterface {
  void* reserved;
  HalStatus (*QueryInterface)(void* driver, HalUUIDBytes uuid, void** outInterface);
  uint32_t (*AddRef)(void* driver);
  uint32_t (*Release)(void* driver);
  HalStatus (*Initialize)(HalDriverRef driver, HalHostRef host);
  HalStatus (*CreateDevice)(HalDriverRef driver, HalValueRef description, const HalClientInfo* client,
                            HalObjectID* outDeviceID);
  HalStatus (*DestroyDevice)(HalDriverRef driver, HalObjectID deviceID);
  HalStatus (*AddDeviceClient)(HalDriverRef driver, HalObjectID deviceID, const HalClientInfo* client);
  HalStatus (*RemoveDeviceClient)(HalDriverRef driver, HalObjectID deviceID,
                                  const HalClientInfo* client);
  HalStatus (*PerformDeviceConfigurationChange)(HalDriverRef driver, HalObjectID deviceID,
                                                uint64_t changeAction, void* changeInfo);
  HalStatus (*AbortDeviceConfigurationChange)(HalDriverRef driver, HalObjectID deviceID,
                                              uint64_t changeAction, void* changeInfo);
  bool (*HasProperty)(HalDriverRef driver, HalObjectID objectID, pid_t clientPID,
                      const HalPropertyAddress* address);
  HalStatus (*IsPropertySettable)(HalDriverRef driver, HalObjectID objectID, pid_t clientPID,
                                  const HalPropertyAddress* address, bool* outIsSettable);
  HalStatus (*GetPropertyDataSize)(HalDriverRef driver, HalObjectID objectID, pid_t clientPID,
                                   const HalPropertyAddress* address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t* outDataSize);
  HalStatus (*GetPropertyData)(HalDriverRef driver, HalObjectID objectID, pid_t clientPID,
                               const HalPropertyAddress* address, uint32_t qualifierSize,
                               const void* qualifier, uint32_t dataSize, uint32_t* outDataSize,
                               void* outData);
  HalStatus (*SetPropertyData)(HalDriverRef driver, HalObjectID objectID, pid_t clientPID,
                               const HalPropertyAddress* address, uint32_t qualifierSize,
                               const void* qualifier, uint32_t dataSize, const void* data);
  HalStatus (*StartIO)(HalDriverRef driver, HalObjectID deviceID, uint32_t clientID);
  HalStatus (*StopIO)(HalDriverRef driver, HalObjectID deviceID, uint32_t clientID);
  HalStatus (*GetZeroTimeStamp)(HalDriverRef driver, HalObjectID deviceID, uint32_t clientID,
                                double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed);
  HalStatus (*WillDoIOOperation)(HalDriverRef driver, HalObjectID deviceID, uint32_t clientID,
                                 uint32_t operationID, bool* outWillDo, bool* outWillDoInPlace);
  HalStatus (*BeginIOOperation)(HalDriverRef driver, HalObjectID deviceID, uint32_t clientID,
                                uint32_t operationID, uint32_t frameCount,
                                const HalIOCycleInfo* cycleInfo);
  HalStatus (*DoIOOperation)(HalDriverRef driver, HalObjectID deviceID, HalObjectID streamID,
                             uint32_t clientID, uint32_t operationID, uint32_t frameCount,
                             const HalIOCycleInfo* cycleInfo, void* mainBuffer,
                             void* secondaryBuffer);
  HalStatus (*EndIOOperation)(HalDriverRef driver, HalObjectID deviceID, uint32_t clientID,
                              uint32_t operationID, uint32_t frameCount,
                              const HalIOCycleInfo* cycleInfo);
};

// Signature of a plug-in's exported factory function. `allocator` is unused
// and null; `requestedType` is the plug-in type UUID.
typedef void* (*HalPlugInFactoryFn)(const void* allocator, const HalUUIDBytes* requestedType);

#ifdef __cplusplus
}  // extern "C"
#endif
