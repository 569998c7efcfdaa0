/*
 * Answers property queries for taps, for aggregate devices that read those taps and for the
 * devices' input streams, and turns a client's JSON text into a creation request. An aggregate is
 * built around a fixed list of taps and starts at the rate of the first one; its streams exist
 * only once createStreams() has run after construction. Streams hold no rate of their own and ask
 * their owner at each query. Rate and buffer size are the settable state, both guarded by
 * propMutex_, and a rate change is stored only while IO is paused.
 */
#include "TapAggregate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "Formats.h"
#include "Server.h"
#include "StreamFacts.h"

namespace hal {

namespace {
HalPropertyAddress global(HalSelector s) { return {s, kHalScopeGlobal, kHalElementMain}; }
}  // namespace

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts keep toupper() away from negative char values, for which it is undefined.
bool sameUUIDText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// 32 digits and 4 hyphens make 36 characters. Digits of either case pass, which is why comparisons
// go through sameUUIDText().
bool isCanonicalUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The state changes without a lock, so calls on one source must not overlap.
std::string UUIDSource::next() {
  // Zero marks a source that is not seeded yet. Setting the lowest bit keeps the seed from being
  // zero, a value the shifts and XORs below could never leave.
  if (state_ == 0) state_ = std::random_device{}() | (uint64_t(std::random_device{}()) << 32) | 1;
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // `i` counts digits, not characters: hyphens before digits 8, 12, 16 and 20 land at text
    // positions 8, 13, 18 and 23, where isCanonicalUUIDText() expects them.
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    int v = static_cast<int>(state_ >> 60);
    if (i == 12) v = 4;            // version 4
    // Keeps two random bits and forces the upper two to 10, giving 8, 9, A or B; a drawn 7 becomes
    // 8 | 3 = 11, written as B.
    if (i == 16) v = 8 | (v & 3);  // variant 10xx
    text += digits[v];
  }
  return text;
}

// `out` is written only on success. Nothing is reserved here, so the answer from `taken` holds
// only while the caller keeps other taps from being added.
HalStatus newTapUUID(const HalTapDescription& d, UUIDSource& fresh,
                     const std::function<bool(const std::string&)>& taken, std::string* out) {
  std::string uid = d.uuid ? d.uuid : "";
  if (uid.empty()) {
    uid = fresh.next();
  } else if (!isCanonicalUUIDText(uid)) {
    return kHalIllegalOperationError;
  }
  // Checked for fresh texts too, so a generated duplicate is refused like a named one.
  if (taken(uid)) return kHalIllegalOperationError;
  *out = std::move(uid);
  return kHalNoError;
}

double newTapRate(ServerState& server) {
  double rate = 48000;
  if (auto out = server.findAs<Device>(server.defaultDevice(kHalSystemPropDefaultOutputDevice))) {
    PropertyQuery q;
    q.address = global(kHalPropNominalSampleRate);
    double r = 0;
    PropertyOut value(&r, sizeof r);
    // A reply counts only if the call succeeded, filled the whole double and gave a positive rate;
    // in the other cases 48000 stands.
    if (out->hasProperty(q.address) && out->getProperty(q, value) == kHalNoError && value.written() == sizeof r &&
        r > 0)
      rate = r;
  }
  return rate;
}

// ---------------------------------------------------------------------------
// Taps

Tap::Tap(HalObjectID id, const HalTapDescription& d, std::string tapUID, double tapRate)
    : Object(id),
      uid(std::move(tapUID)),
      name(d.name ? d.name : ""),
      isPrivate(d.isPrivate),
      mono(d.mono),
      exclusive(d.exclusive),
      processRestore(d.processRestoreEnabled),
      rate(tapRate) {}

// Replaces the process set but adds to the bundle ids already held. Null and empty ids are
// skipped.
void Tap::takeListing(std::set<pid_t> processes, const HalTapDescription& d) {
  listed = std::move(processes);
  for (uint32_t i = 0; i < d.bundleIDCount; ++i)
    if (d.bundleIDs[i] && *d.bundleIDs[i]) bundleIDs.insert(d.bundleIDs[i]);
}

bool Tap::hasProperty(const HalPropertyAddress& a) {
  switch (a.selector) {
    case kHalPropBaseClass:
    case kHalPropClass:
    case kHalPropOwner:
    case kHalPropName:
    case kHalTapPropUID:
    case kHalTapPropFormat:
      return true;
    default:
      return false;
  }
}

HalStatus Tap::getProperty(const PropertyQuery& q, PropertyOut& out) {
  switch (q.selector()) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassTap);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalPropName: return out.string(name);
    case kHalTapPropUID: return out.string(uid);
    // Built at each query from members fixed at construction: one channel for a mono tap,
    // otherwise two.
    case kHalTapPropFormat: return out.value(floatFormat(rate, channels()));
    default: return kHalUnknownPropertyError;
  }
}

// ---------------------------------------------------------------------------
// Input streams of an aggregate device, one per tap

TapAggregateStream::TapAggregateStream(HalObjectID id, TapAggregate& owner, uint32_t startingChannel,
                                       uint32_t channels)
    : Object(id), owner_(owner), startingChannel_(startingChannel), channels_(channels) {}

bool TapAggregateStream::hasProperty(const HalPropertyAddress& a) { return isStreamProperty(a.selector); }

// Facts are gathered anew for each query, so a rate set on the device shows in the stream's
// formats at once. nominalRate() locks the owner's propMutex_, so the caller must not hold it.
HalStatus TapAggregateStream::getProperty(const PropertyQuery& q, PropertyOut& out) {
  StreamFacts facts;
  facts.device = owner_.id();
  facts.input = true;
  facts.terminal = kHalTerminalLine;
  facts.startingChannel = startingChannel_;
  facts.channels = channels_;
  facts.rate = owner_.nominalRate();
  // The list is complete when the owner's constructor ends and does not change later, so it can be
  // read without the lock.
  facts.rates = &owner_.rates();
  return streamProperty(facts, q.selector(), out);
}

// ---------------------------------------------------------------------------
// Aggregate devices

TapAggregate::TapAggregate(ServerState& server, std::string uid, std::string name, bool isPrivate,
                           std::vector<std::shared_ptr<Tap>> taps)
    : Device(server.newObjectID(), server),
      uid_(std::move(uid)),
      name_(std::move(name)),
      private_(isPrivate),
      tapObjects_(std::move(taps)),
      rates_{44100, 48000, 88200, 96000},
      rate_(tapObjects_.empty() ? 48000 : tapObjects_.front()->rate) {
  // A tap may run at a rate outside the usual four, say 32000. It joins the list, in order,
  // because setProperty() accepts listed rates only and a client must be able to return to it.
  if (std::find(rates_.begin(), rates_.end(), rate_) == rates_.end()) {
    rates_.push_back(rate_);
    std::sort(rates_.begin(), rates_.end());
  }
}

// Meant to run once, as a second call would append another set. Channels are numbered from 1
// across all taps: stereo, mono and stereo taps start at 1, 3 and 4.
void TapAggregate::createStreams() {
  uint32_t first = 1;
  for (const auto& tap : tapObjects_) {
    streams_.push_back(std::make_shared<TapAggregateStream>(server_.newObjectID(), *this, first, tap->channels()));
    first += tap->channels();
  }
}

double TapAggregate::nominalRate() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return rate_;
}

// The size as a client set it, before the backend's minimum is applied; bufferFrames() gives the
// one IO uses.
uint32_t TapAggregate::requestedFrames() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return frames_;
}

uint32_t TapAggregate::bufferFrames() const {
  double rate;
  uint32_t frames;
  ioSettings(&rate, &frames);
  return frames;
}

void TapAggregate::ioSettings(double* rate, uint32_t* frames) const {
  // Asked before locking, because an override that called nominalRate() would block on a mutex
  // this thread already holds.
  const uint32_t least = smallestFrames();
  std::lock_guard<std::mutex> lock(propMutex_);
  *rate = rate_;
  *frames = std::clamp(std::max(frames_, least), kMinFrames, kMaxFrames);
}

// Streams are appended to `inputs`, so the caller passes a format whose list is empty. The actual
// rate starts out equal to the nominal one.
void TapAggregate::fillIOFormat(IOFormat* format) const {
  ioSettings(&format->nominalRate, &format->frames);
  format->actualRate = format->nominalRate;
  for (const auto& tap : tapObjects_) format->inputs.push_back({tap->channels()});
}

bool TapAggregate::hasProperty(const HalPropertyAddress& a) {
  return isCommonProperty(a.selector) || a.selector == kHalAggregatePropTapList;
}

HalStatus TapAggregate::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  if (!hasProperty(a)) return kHalUnknownPropertyError;
  *settable = a.selector == kHalPropNominalSampleRate || a.selector == kHalPropBufferFrameSize;
  return kHalNoError;
}

HalStatus TapAggregate::getProperty(const PropertyQuery& q, PropertyOut& out) {
  const HalPropertyAddress& a = q.address;
  // True for the input scope alone. Layout and stream configuration therefore report no channels
  // for the global scope, while the stream list below leaves out only the output scope.
  const bool input = a.scope == kHalScopeInput;
  switch (a.selector) {
    case kHalPropBaseClass: return out.u32(kHalClassDevice);
    case kHalPropClass: return out.u32(kHalClassAggregateDevice);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalPropName: return out.string(name_);
    case kHalPropManufacturer: return out.string("Tandrel");
    case kHalPropDeviceUID:
    case kHalPropModelUID: return out.string(uid_);
    case kHalPropTransportType: return out.u32(kHalTransportAggregate);
    case kHalPropRelatedDevices:
    case kHalPropClockDomain: return out.u32(id());
    case kHalPropDeviceIsAlive: return out.u32(alive() ? 1 : 0);
    case kHalPropDeviceIsRunning: return out.u32(ioRunning() ? 1 : 0);
    case kHalPropDeviceCanBeDefault:
    case kHalPropDeviceCanBeDefaultSystem: return out.u32(0);
    case kHalPropIsHidden: return out.u32(private_ ? 1 : 0);
    case kHalPropLatency:
    case kHalPropSafetyOffset: return out.u32(0);
    case kHalPropOwnedObjects:
    case kHalPropStreams: {
      std::vector<HalObjectID> ids;
      if (a.scope != kHalScopeOutput)
        for (const auto& s : streams_) ids.push_back(s->id());
      return out.list(ids);
    }
    case kHalPropControlList: return out.list<HalObjectID>(nullptr, 0);
    case kHalPropNominalSampleRate: return out.f64(nominalRate());
    case kHalPropAvailableNominalSampleRates: {
      std::vector<HalValueRange> ranges;
      // Each rate is a single point, given as a range whose ends are equal.
      for (double r : rates_) ranges.push_back({r, r});
      return out.list(ranges);
    }
    case kHalPropPreferredChannelsForStereo: {
      const uint32_t pair[2] = {1, 2};
      return out.value(pair);
    }
    case kHalPropPreferredChannelLayout: {
      uint32_t channels = 0;
      if (input)
        for (const auto& tap : tapObjects_) channels += tap->channels();
      auto bytes = channelLayout(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropStreamConfiguration: {
      std::vector<uint32_t> channels;
      // One entry per tap, so a stereo and a mono tap give {2, 1} here, where the channel layout
      // above counts 3.
      if (input)
        for (const auto& tap : tapObjects_) channels.push_back(tap->channels());
      auto bytes = streamConfiguration(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropBufferFrameSize: return out.u32(bufferFrames());
    case kHalPropBufferFrameSizeRange: return out.value(HalValueRange{double(kMinFrames), double(kMaxFrames)});
    case kHalAggregatePropTapList: {
      std::vector<HalObjectID> ids;
      for (const auto& tap : tapObjects_) ids.push_back(tap->id());
      return out.list(ids);
    }
    default: return kHalUnknownPropertyError;
  }
}

HalStatus TapAggregate::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  const HalSelector selector = q.selector();
  if (!hasProperty(q.address)) return kHalUnknownPropertyError;
  if (selector == kHalPropNominalSampleRate) {
    if (size < sizeof(double)) return kHalBadPropertySizeError;
    double rate;
    // Copied bytewise because the client's data need not be aligned for a double.
    std::memcpy(&rate, data, sizeof rate);
    if (std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) return kHalIllegalOperationError;
    // Setting the current rate again neither interrupts IO nor sends a notification.
    if (rate == nominalRate()) return kHalNoError;
    // The lock is held only for the store and is free again when the callback returns, so
    // restarting IO can read the settings through ioSettings().
    const HalStatus status = withIOPaused([&] {
      std::lock_guard<std::mutex> lock(propMutex_);
      rate_ = rate;
      return kHalNoError;
    });
    if (status == kHalNoError) server_.notify(id(), {global(kHalPropNominalSampleRate)});
    return status;
  }
  if (selector == kHalPropBufferFrameSize)
    return writeBufferFrameSize(size, data, kMinFrames, kMaxFrames, requestedFrames(), propMutex_, frames_);
  // The property exists but is read-only; unknown ones were turned away above.
  return kHalUnsupportedOperationError;
}

// ---------------------------------------------------------------------------
// Descriptions

HalStatus parseTapAggregateRequest(const std::string& text, TapAggregateRequest* out) {
  // Exceptions are switched off, so malformed text comes back as a discarded value instead of
  // throwing.
  const nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
  if (d.is_discarded() || !d.is_object()) return kHalIllegalOperationError;
  // A value of the wrong type reads like a missing one, so a numeric "uid" is refused as if it
  // were absent.
  auto stringKey = [&](const char* key) -> std::string {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Accepts true or a non-zero number; the text "true" counts as false.
  auto flagKey = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && ((it->is_boolean() && it->get<bool>()) || (it->is_number() && it->get<double>() != 0));
  };
  out->uid = stringKey("uid");
  if (out->uid.empty()) return kHalIllegalOperationError;
  // Only a non-empty array is refused; an empty one asks for nothing.
  if (auto sub = d.find("subdevices"); sub != d.end() && sub->is_array() && !sub->empty())
    return kHalUnsupportedOperationError;
  out->name = stringKey("name");
  out->isPrivate = flagKey("private");
  // Bad "taps" do not fail the call: it returns no error with tapsValid false, which the caller
  // has to check. `tapUIDs` may then hold the entries read before the bad one. A missing key gives
  // a valid, empty list.
  out->tapsValid = true;
  out->tapUIDs.clear();
  if (auto list = d.find("taps"); list != d.end()) {
    if (!list->is_array()) {
      out->tapsValid = false;
      return kHalNoError;
    }
    for (const auto& entry : *list) {
      auto tapUID = entry.is_object() ? entry.find("uid") : entry.end();
      // The tests run in this order so that the iterator is followed only when it points at a real
      // value.
      if (!entry.is_object() || tapUID == entry.end() || !tapUID->is_string()) {
        out->tapsValid = false;
        return kHalNoError;
      }
      out->tapUIDs.push_back(tapUID->get<std::string>());
    }
  }
  return kHalNoError;
}

}  // namespace hal
