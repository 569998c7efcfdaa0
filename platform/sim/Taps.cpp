// Process taps, and the aggregate devices through which clients read them.
#include <algorithm>
#include <cmath>

#include "Formats.h"
#include "Processes.h"
#include "Server.h"
#include "StreamFacts.h"

namespace hal {

// ---------------------------------------------------------------------------
// Taps

ProcessTap::ProcessTap(HalObjectID id, const HalTapDescription& d, std::string tapUID, double tapRate)
    : Object(id),
      uid(std::move(tapUID)),
      name(d.name ? d.name : ""),
      isPrivate(d.isPrivate),
      mono(d.mono),
      exclusive(d.exclusive),
      processRestore(d.processRestoreEnabled),
      rate(tapRate),
      state(std::make_shared<TapState>()) {
  state->muteBehavior = d.muteBehavior;
}

bool ProcessTap::hasProperty(const HalPropertyAddress& a) {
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

HalStatus ProcessTap::getProperty(const PropertyQuery& q, PropertyOut& out) {
  switch (q.selector()) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassTap);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalPropName: return out.string(name);
    case kHalTapPropUID: return out.string(uid);
    case kHalTapPropFormat: return out.value(floatFormat(rate, channels()));
    default: return kHalUnknownPropertyError;
  }
}

// ---------------------------------------------------------------------------
// Input streams of an aggregate device, one per tap

TapStream::TapStream(HalObjectID id, TapAggregateDevice& owner, uint32_t startingChannel, uint32_t channels)
    : Object(id), owner_(owner), startingChannel_(startingChannel), channels_(channels) {}

bool TapStream::hasProperty(const HalPropertyAddress& a) { return isStreamProperty(a.selector); }

HalStatus TapStream::getProperty(const PropertyQuery& q, PropertyOut& out) {
  StreamFacts facts;
  facts.device = owner_.id();
  facts.input = true;
  facts.terminal = kHalTerminalLine;
  facts.startingChannel = startingChannel_;
  facts.channels = channels_;
  facts.rate = owner_.nominalRate();
  facts.rates = &owner_.rates();
  return streamProperty(facts, q.selector(), out);
}

// ---------------------------------------------------------------------------
// Aggregate devices

TapAggregateDevice::TapAggregateDevice(ServerState& server, std::string uid, std::string name, bool isPrivate,
                                       std::vector<std::shared_ptr<ProcessTap>> taps)
    : Device(server.newObjectID(), server),
      uid_(std::move(uid)),
      name_(std::move(name)),
      private_(isPrivate),
      taps_(std::move(taps)),
      rates_{44100, 48000, 88200, 96000},
      rate_(taps_.empty() ? 48000 : taps_.front()->rate) {
  if (std::find(rates_.begin(), rates_.end(), rate_) == rates_.end()) {
    rates_.push_back(rate_);
    std::sort(rates_.begin(), rates_.end());
  }
}

void TapAggregateDevice::createStreams() {
  uint32_t first = 1;
  for (const auto& tap : taps_) {
    streams_.push_back(std::make_shared<TapStream>(server_.newObjectID(), *this, first, tap->channels()));
    first += tap->channels();
  }
}

double TapAggregateDevice::nominalRate() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return rate_;
}

uint32_t TapAggregateDevice::bufferFrames() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return frames_;
}

bool TapAggregateDevice::hasProperty(const HalPropertyAddress& a) {
  return isCommonProperty(a.selector) || a.selector == kHalAggregatePropTapList;
}

HalStatus TapAggregateDevice::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  if (!hasProperty(a)) return kHalUnknownPropertyError;
  *settable = a.selector == kHalPropNominalSampleRate || a.selector == kHalPropBufferFrameSize;
  return kHalNoError;
}

HalStatus TapAggregateDevice::getProperty(const PropertyQuery& q, PropertyOut& out) {
  const HalPropertyAddress& a = q.address;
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
        for (const auto& tap : taps_) channels += tap->channels();
      auto bytes = channelLayout(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropStreamConfiguration: {
      std::vector<uint32_t> channels;
      if (input)
        for (const auto& tap : taps_) channels.push_back(tap->channels());
      auto bytes = streamConfiguration(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropBufferFrameSize: return out.u32(bufferFrames());
    case kHalPropBufferFrameSizeRange: return out.value(HalValueRange{double(kMinFrames), double(kMaxFrames)});
    case kHalAggregatePropTapList: {
      std::vector<HalObjectID> ids;
      for (const auto& tap : taps_) ids.push_back(tap->id());
      return out.list(ids);
    }
    default: return kHalUnknownPropertyError;
  }
}

HalStatus TapAggregateDevice::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  const HalSelector selector = q.selector();
  if (!hasProperty(q.address)) return kHalUnknownPropertyError;
  if (selector == kHalPropNominalSampleRate) {
    if (size < sizeof(double)) return kHalBadPropertySizeError;
    double rate;
    std::memcpy(&rate, data, sizeof rate);
    if (std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) return kHalIllegalOperationError;
    if (rate == nominalRate()) return kHalNoError;
    const HalStatus status = withIOPaused([&] {
      std::lock_guard<std::mutex> lock(propMutex_);
      rate_ = rate;
      return kHalNoError;
    });
    if (status == kHalNoError) server_.notify(id(), {{kHalPropNominalSampleRate, kHalScopeGlobal, kHalElementMain}});
    return status;
  }
  if (selector == kHalPropBufferFrameSize) {
    if (size < sizeof(uint32_t)) return kHalBadPropertySizeError;
    uint32_t frames;
    std::memcpy(&frames, data, sizeof frames);
    if (frames < kMinFrames || frames > kMaxFrames) return kHalIllegalOperationError;
    if (frames == bufferFrames()) return kHalNoError;
    const HalStatus status = withIOPaused([&] {
      std::lock_guard<std::mutex> lock(propMutex_);
      frames_ = frames;
      return kHalNoError;
    });
    if (status == kHalNoError) server_.notify(id(), {{kHalPropBufferFrameSize, kHalScopeGlobal, kHalElementMain}});
    return status;
  }
  return kHalUnsupportedOperationError;
}

HalStatus TapAggregateDevice::beginIO(IOFormat* format) {
  std::lock_guard<std::mutex> lock(propMutex_);
  format->nominalRate = rate_;
  format->actualRate = rate_;
  format->frames = frames_;
  for (const auto& tap : taps_) format->inputs.push_back({tap->channels()});
  scratch_.assign(size_t(2) * frames_, 0.0f);
  // From now on the taps are read: processes they mute while tapped go quiet.
  for (const auto& tap : taps_) tap->state->readers.fetch_add(1, std::memory_order_acq_rel);
  return kHalNoError;
}

HalStatus TapAggregateDevice::startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
  ownClockTimeline(format, now, line, firstN);
  return kHalNoError;
}

void TapAggregateDevice::endIO() {
  for (const auto& tap : taps_) tap->state->readers.fetch_sub(1, std::memory_order_acq_rel);
}

void TapAggregateDevice::readInput(const CycleTimes& times, IOBuffers& io) {
  const uint32_t frames = times.frames;
  std::fill_n(io.inData.data(), size_t(io.inChannels) * frames, 0.0f);
  // Host time of the first input frame; each tapped process contributes the
  // frames it played for the output sample times of its own device at the
  // same host times (nearest sample), so the tap follows each device's clock.
  const double hostTicks = static_cast<double>(times.line.anchorHost) +
                           (times.input.sampleTime - times.line.anchorSample) * 1e9 / times.line.rate;
  float* stream = io.inData.data();
  float* scratch = scratch_.data();
  for (const auto& tap : taps_) {
    const uint32_t channels = tap->channels();
    for (const auto& member : tap->members().sessions) {
      PlaySession& s = *member;
      const ClockSnapshot src = s.device->clock().read();
      const uint64_t run = s.feed.runId.load(std::memory_order_acquire);
      if (!src.valid || run != src.runId) continue;
      const double start = src.line.anchorSample +
                           (hostTicks - static_cast<double>(src.line.anchorHost)) * src.line.rate / 1e9;
      const double step = src.line.rate / times.line.rate;
      for (uint32_t i = 0; i < frames; ++i) {
        const int64_t index = static_cast<int64_t>(std::floor(start + i * step + 0.5));
        scratch[2 * i] = s.feed.sampleAt(index, 0);
        scratch[2 * i + 1] = s.feed.sampleAt(index, 1);
      }
      // A device that restarted while we read may have mixed two runs.
      if (s.feed.runId.load(std::memory_order_acquire) != run) continue;
      for (uint32_t i = 0; i < frames; ++i) {
        if (channels == 1) {
          stream[i] += 0.5f * (scratch[2 * i] + scratch[2 * i + 1]);
        } else {
          stream[2 * i] += scratch[2 * i];
          stream[2 * i + 1] += scratch[2 * i + 1];
        }
      }
    }
    stream += size_t(channels) * frames;
  }
}

void TapAggregateDevice::writeOutput(const CycleTimes&, IOBuffers&) {}

}  // namespace hal
