// The properties every stream object of the server's own devices answers,
// from a few facts about the stream.
#pragma once

#include <vector>

#include "Formats.h"
#include "Object.h"

namespace hal {

// A snapshot of plain values. Only `rates` points at the caller's own memory, so that vector must
// stay valid until streamProperty() returns.
struct StreamFacts {
  HalObjectID device = 0;
  bool input = false;
  uint32_t terminal = 0;
  uint32_t startingChannel = 1;  // of the direction, from 1
  uint32_t latency = 0;
  uint32_t channels = 0;
  double rate = 48000;              // the device's nominal rate
  const std::vector<double>* rates = nullptr;  // the device's available rates
};

// Lists the same twelve selectors that streamProperty() answers. Change both together, or a
// property is announced without an answer, or answered without being announced.
inline bool isStreamProperty(HalSelector selector) {
  switch (selector) {
    case kHalPropBaseClass:
    case kHalPropClass:
    case kHalPropOwner:
    case kHalPropStreamIsActive:
    case kHalPropStreamDirection:
    case kHalPropStreamTerminalType:
    case kHalPropStreamStartingChannel:
    case kHalPropLatency:
    case kHalPropStreamVirtualFormat:
    case kHalPropStreamPhysicalFormat:
    case kHalPropStreamAvailableVirtualFormats:
    case kHalPropStreamAvailablePhysicalFormats:
      return true;
    default:
      return false;
  }
}

// Virtual and physical formats share one answer, a float format built from the rate and the
// channel count, so a client sees no difference between them.
inline HalStatus streamProperty(const StreamFacts& s, HalSelector selector, PropertyOut& out) {
  switch (selector) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassStream);
    case kHalPropOwner: return out.u32(s.device);
    case kHalPropStreamIsActive: return out.u32(1);
    case kHalPropStreamDirection: return out.u32(s.input ? 1 : 0);
    case kHalPropStreamTerminalType: return out.u32(s.terminal);
    case kHalPropStreamStartingChannel: return out.u32(s.startingChannel);
    case kHalPropLatency: return out.u32(s.latency);
    case kHalPropStreamVirtualFormat:
    case kHalPropStreamPhysicalFormat: return out.value(floatFormat(s.rate, s.channels));
    case kHalPropStreamAvailableVirtualFormats:
    case kHalPropStreamAvailablePhysicalFormats:
      // Without a rate list the nominal rate is the only one offered: a stream at 44100 with
      // `rates` null gets formats for 44100 alone.
      return out.list(rangedFormats(s.rates ? *s.rates : std::vector<double>{s.rate}, s.channels));
    default: return kHalUnknownPropertyError;
  }
}

}  // namespace hal
