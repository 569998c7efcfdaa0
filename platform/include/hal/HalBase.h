// Basic types of the in-process audio server: status codes, object ids,
// property addresses, time stamps, stream formats, and the reference-counted
// value objects (strings, data) that cross the boundary between the server,
// its plug-ins and its clients.
//
// Everything here is plain C so that a plug-in bundle built on its own can use
// it; the value objects live in the shared library libhalcore.so, which both
// the server and every plug-in link, so that ownership moves freely between
// them and the live-object counters see every object.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_FOURCC(a, b, c, d) \
  ((uint32_t)(((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | \
              ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d)))

typedef int32_t HalStatus;
typedef uint32_t HalObjectID;
typedef uint32_t HalSelector;
typedef uint32_t HalScope;
typedef uint32_t HalElement;
typedef uint32_t HalClassID;

enum {
  kHalNoError = 0,
  kHalUnspecifiedError = (int32_t)HAL_FOURCC('w', 'h', 'a', 't'),
  kHalUnknownPropertyError = (int32_t)HAL_FOURCC('w', 'h', 'o', '?'),
  kHalBadPropertySizeError = (int32_t)HAL_FOURCC('!', 's', 'i', 'z'),
  kHalIllegalOperationError = (int32_t)HAL_FOURCC('n', 'o', 'p', 'e'),
  kHalBadObjectError = (int32_t)HAL_FOURCC('!', 'o', 'b', 'j'),
  kHalBadDeviceError = (int32_t)HAL_FOURCC('!', 'd', 'e', 'v'),
  kHalBadStreamError = (int32_t)HAL_FOURCC('!', 's', 't', 'r'),
  kHalUnsupportedOperationError = (int32_t)HAL_FOURCC('u', 'n', 'o', 'p'),
  kHalNotRunningError = (int32_t)HAL_FOURCC('s', 't', 'o', 'p'),
  kHalPermissionsError = (int32_t)HAL_FOURCC('!', 'h', 'o', 'g'),
  kHalNoInterfaceError = (int32_t)0x80000004,
};

enum {
  kHalObjectUnknown = 0,
  kHalSystemObject = 1,
};

enum {
  kHalScopeGlobal = HAL_FOURCC('g', 'l', 'o', 'b'),
  kHalScopeInput = HAL_FOURCC('i', 'n', 'p', 't'),
  kHalScopeOutput = HAL_FOURCC('o', 'u', 't', 'p'),
  kHalElementMain = 0,
  kHalWildcard = 0xFFFFFFFFu,
};

typedef struct HalPropertyAddress {
  HalSelector selector;
  HalScope scope;
  HalElement element;
} HalPropertyAddress;

// Flags of HalTimeStamp.flags.
enum {
  kHalTimeStampSampleTimeValid = 1u << 0,
  kHalTimeStampHostTimeValid = 1u << 1,
  kHalTimeStampRateScalarValid = 1u << 2,
};

typedef struct HalTimeStamp {
  double sampleTime;
  uint64_t hostTime;
  double rateScalar;
  uint32_t flags;
  uint32_t reserved;
} HalTimeStamp;

// What the server hands a plug-in's IO operations for one cycle.
typedef struct HalIOCycleInfo {
  uint64_t cycleCounter;
  uint32_t nominalIOBufferFrameSize;
  uint32_t reserved;
  HalTimeStamp inputTime;
  HalTimeStamp outputTime;
  HalTimeStamp currentTime;
} HalIOCycleInfo;

// Standard 40-byte linear PCM stream description.
typedef struct HalStreamDescription {
  double sampleRate;
  uint32_t formatID;
  uint32_t formatFlags;
  uint32_t bytesPerPacket;
  uint32_t framesPerPacket;
  uint32_t bytesPerFrame;
  uint32_t channelsPerFrame;
  uint32_t bitsPerChannel;
  uint32_t reserved;
} HalStreamDescription;

enum {
  kHalFormatLinearPCM = HAL_FOURCC('l', 'p', 'c', 'm'),
  kHalFormatFlagIsFloat = 1u << 0,
  kHalFormatFlagIsPacked = 1u << 3,
  kHalFormatFlagIsNonInterleaved = 1u << 5,
};

typedef struct HalValueRange {
  double minimum;
  double maximum;
} HalValueRange;

// 56 bytes: a stream description and the rate range it covers.
typedef struct HalRangedStreamDescription {
  HalStreamDescription format;
  HalValueRange sampleRateRange;
} HalRangedStreamDescription;

typedef struct HalChannelDescription {
  uint32_t label;
  uint32_t flags;
  float coordinates[3];
} HalChannelDescription;

// 12 bytes of header followed by `channelDescriptionCount` descriptions.
typedef struct HalChannelLayout {
  uint32_t tag;
  uint32_t bitmap;
  uint32_t channelDescriptionCount;
  HalChannelDescription descriptions[1];
} HalChannelLayout;

enum {
  kHalChannelLabelLeft = 1,
  kHalChannelLabelRight = 2,
  kHalChannelLabelMono = 42,
  kHalChannelLabelDiscrete0 = 65536,
};

// One entry of a plug-in's custom property list (12 bytes).
typedef struct HalCustomPropertyInfo {
  HalSelector selector;
  uint32_t propertyDataType;
  uint32_t qualifierDataType;
} HalCustomPropertyInfo;

enum {
  kHalCustomPropertyDataTypeString = HAL_FOURCC('c', 'f', 's', 't'),
  kHalCustomPropertyDataTypePropertyList = HAL_FOURCC('p', 'l', 's', 't'),
};

// One buffer of a buffer list, interleaved `channels` channels.
typedef struct HalBuffer {
  uint32_t channels;
  uint32_t byteSize;
  void* data;
} HalBuffer;

typedef struct HalBufferList {
  uint32_t count;
  HalBuffer buffers[1];
} HalBufferList;

// Byte size of a buffer list with `count` buffers.
static inline size_t HalBufferListSize(uint32_t count) {
  return offsetof(HalBufferList, buffers) + (count ? count : 1) * sizeof(HalBuffer);
}

// ---------------------------------------------------------------------------
// Reference-counted value objects. A "Copy"/"Create" function returns an
// object the caller owns and must release.

typedef const struct HalValue* HalValueRef;
typedef HalValueRef HalStringRef;
typedef HalValueRef HalDataRef;

typedef enum HalValueKind {
  kHalValueString = 1,
  kHalValueData = 2,
  kHalValueNumber = 3,
} HalValueKind;

HalValueKind HalValueGetKind(HalValueRef value);
HalValueRef HalRetain(HalValueRef value);
void HalRelease(HalValueRef value);
// Number of value objects alive in the process (all kinds).
int64_t HalValueLiveCount(void);

// UTF-8 text, copied. Invalid UTF-8 is refused (null result).
HalStringRef HalStringCreateWithUTF8(const char* bytes, size_t length);
HalStringRef HalStringCreateWithCString(const char* text);
// The string's bytes (not NUL-terminated within length, but always followed
// by a NUL) and their count. Null for a value that is no string.
const char* HalStringGetUTF8(HalStringRef string, size_t* length);
bool HalStringEquals(HalStringRef a, HalStringRef b);

HalDataRef HalDataCreate(const void* bytes, size_t length);
const void* HalDataGetBytes(HalDataRef data, size_t* length);

HalValueRef HalNumberCreate(double value);
bool HalNumberGetValue(HalValueRef number, double* value);

// ---------------------------------------------------------------------------
// Host clock ("host time"): ticks of a monotonic clock. The audio server
// replaces the clock source when it runs in stepped (virtual) time, so every
// component that asks for the time follows the same clock.

typedef struct HalTimeBase {
  uint32_t numerator;    // nanoseconds = ticks * numerator / denominator
  uint32_t denominator;
} HalTimeBase;

uint64_t HalHostTimeNow(void);
void HalHostTimeBaseInfo(HalTimeBase* info);

// Installs a clock source (null restores the real monotonic clock). The
// function must be callable from any thread without locking.
typedef uint64_t (*HalHostClockFn)(void* context);
void HalSetHostClock(HalHostClockFn fn, void* context);

#ifdef __cplusplus
}  // extern "C"
#endif
