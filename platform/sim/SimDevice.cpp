/*
 * Models a hardware device whose input is computed and whose output is kept in memory. In an IO
 * cycle, readInput fills the stream buffers from the signal sources and then adds what cabled
 * devices have played, while writeOutput puts the mix into the history ring and a running capture.
 * Control methods do not edit the sets of sources and cables in place: under controlMutex_ they
 * copy the set, change the copy and swap it in, and the IO methods read the current set without
 * that mutex. Rate and buffer size are guarded by propMutex_. createStreams has to follow
 * construction, once, before the streams are used.
 */
#include "SimDevice.h"

#include <algorithm>
#include <cmath>

#include "Formats.h"
#include "Server.h"
#include "StreamFacts.h"

namespace hal {

namespace {

// Only the input scope counts as input, so properties that differ by direction answer the global
// scope with their output value.
bool inScope(const HalPropertyAddress& a) { return a.scope == kHalScopeInput; }

}  // namespace

// ---------------------------------------------------------------------------
// Streams

SimStream::SimStream(HalObjectID id, HalObjectID device, bool input, uint32_t startingChannel,
                     const SimStreamSpec& spec, SimDevice& owner)
    : Object(id), device_(device), input_(input), startingChannel_(startingChannel), spec_(spec), owner_(owner) {}

bool SimStream::hasProperty(const HalPropertyAddress& a) { return isStreamProperty(a.selector); }

HalStatus SimStream::getProperty(const PropertyQuery& q, PropertyOut& out) {
  StreamFacts facts;
  facts.device = device_;
  facts.input = input_;
  facts.terminal = spec_.terminal;
  facts.startingChannel = startingChannel_;
  facts.latency = spec_.latency;
  facts.channels = spec_.channels;
  // The rate is asked of the device on each query, so a stream's format follows a rate change
  // without being updated itself.
  facts.rate = owner_.nominalRate();
  facts.rates = &owner_.spec().sampleRates;
  return streamProperty(facts, q.selector(), out);
}

// ---------------------------------------------------------------------------
// History ring

HistoryRing::HistoryRing(uint32_t c) : channels(c ? c : 1), samples(new std::atomic<float>[size_t(kFrames) * (c ? c : 1)]) {
  // Before C++20, new[] alone leaves the atomics without a value, so each one is set to silence
  // here.
  for (size_t i = 0; i < size_t(kFrames) * channels; ++i) samples[i].store(0.0f, std::memory_order_relaxed);
}

// Reads one sample by its absolute sample time and returns 0 for a frame not yet written, no
// longer held or older than validFrom. It may run while the writer is storing new frames.
float HistoryRing::sampleAt(int64_t index, uint32_t channel) const {
  const int64_t end = head.load(std::memory_order_acquire);
  // INT64_MIN marks a ring without published frames; it has to be caught before the subtraction
  // below, which would overflow.
  if (end == INT64_MIN) return 0.0f;
  // The margin keeps readers away from the oldest frames, whose slots the writer overwrites next.
  const int64_t from = std::max(validFrom.load(std::memory_order_acquire), end - kFrames + kMargin);
  if (index < from || index >= end) return 0.0f;
  // The mask works as a modulo only because kFrames is a power of two, and it holds for negative
  // times too: in a ring of 8, index -1 falls in slot 7.
  return samples[static_cast<size_t>(index & (kFrames - 1)) * channels + channel].load(std::memory_order_relaxed);
}

// Does the work of sampleAt for a whole frame, checking the range once for all channels. Channels
// that the ring does not have come out as 0.
void HistoryRing::frameAt(int64_t index, float* out, uint32_t count) const {
  const int64_t end = head.load(std::memory_order_acquire);
  const bool held = end != INT64_MIN && index < end &&
                    index >= std::max(validFrom.load(std::memory_order_acquire), end - kFrames + kMargin);
  const size_t slot = static_cast<size_t>(index & (kFrames - 1)) * channels;
  for (uint32_t c = 0; c < count; ++c)
    out[c] = held && c < channels ? samples[slot + c].load(std::memory_order_relaxed) : 0.0f;
}

// ---------------------------------------------------------------------------
// Device

SimDevice::SimDevice(ServerState& server, const SimDeviceSpec& spec)
    : Device(server.newObjectID(), server), spec_(spec), rate_(spec.sampleRate), frames_(spec.bufferFrameSize) {
  // The device and stream latencies are added once per channel, so the IO code needs only a
  // lookup. A device latency of 10 with a stereo stream of 5 and a mono stream of 0 gives 15, 15,
  // 10.
  for (const auto& s : spec_.inputs)
    for (uint32_t c = 0; c < s.channels; ++c) inputLatencyPerChannel_.push_back(spec_.inputLatency + s.latency);
  for (const auto& s : spec_.outputs)
    for (uint32_t c = 0; c < s.channels; ++c) outputLatencyPerChannel_.push_back(spec_.outputLatency + s.latency);
  auto sources = std::make_shared<InputSources>();
  for (uint32_t c = 0; c < spec_.inputChannels(); ++c) {
    HalStatus status;
    std::string error;
    const HalSignal signal = c < spec_.inputSignals.size() ? spec_.inputSignals[c] : HalSignal{};
    auto source = SignalSource::make(signal, &status, &error);
    // The fallback keeps every entry non-null, which readInput relies on when it calls value
    // without a check.
    if (!source) source = SignalSource::make(HalSignal{}, &status, &error);  // checked by the device file
    sources->perChannel.push_back(source);
  }
  replace<const InputSources>(sources_, std::move(sources));
}

// Starting channels count from 1 and separately for each direction: inputs of 2 and 4 channels
// start at 1 and 3. The streams keep a reference to this device.
void SimDevice::createStreams() {
  uint32_t first = 1;
  for (const auto& s : spec_.inputs) {
    streams_.push_back(std::make_shared<SimStream>(server_.newObjectID(), id(), true, first, s, *this));
    first += s.channels;
  }
  first = 1;
  for (const auto& s : spec_.outputs) {
    streams_.push_back(std::make_shared<SimStream>(server_.newObjectID(), id(), false, first, s, *this));
    first += s.channels;
  }
}

// Takes propMutex_, which is not recursive, so code that already holds it has to read rate_
// directly, as beginIO does.
double SimDevice::nominalRate() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return rate_;
}

uint32_t SimDevice::bufferFrames() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return frames_;
}

// Called on the source device by the device at the other end of a cable; an unknown channel counts
// as having no latency.
uint32_t SimDevice::outputLatencyOf(uint32_t channel) const {
  return channel < outputLatencyPerChannel_.size() ? outputLatencyPerChannel_[channel] : 0;
}

bool SimDevice::hasProperty(const HalPropertyAddress& a) { return isCommonProperty(a.selector); }

HalStatus SimDevice::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  if (!hasProperty(a)) return kHalUnknownPropertyError;
  *settable = (a.selector == kHalPropNominalSampleRate && spec_.sampleRateSettable) ||
              (a.selector == kHalPropBufferFrameSize && spec_.bufferFrameSizeSettable);
  return kHalNoError;
}

HalStatus SimDevice::getProperty(const PropertyQuery& q, PropertyOut& out) {
  const HalPropertyAddress& a = q.address;
  switch (a.selector) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassDevice);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalPropName: return out.string(spec_.name);
    case kHalPropManufacturer: return out.string(spec_.manufacturer);
    case kHalPropDeviceUID: return out.string(spec_.uid);
    case kHalPropModelUID: return out.string(spec_.modelUID);
    case kHalPropTransportType: return out.u32(spec_.transport);
    case kHalPropRelatedDevices: return out.u32(id());
    case kHalPropClockDomain: return out.u32(id());
    case kHalPropDeviceIsAlive: return out.u32(alive() ? 1 : 0);
    case kHalPropDeviceIsRunning: return out.u32(ioRunning() ? 1 : 0);
    case kHalPropDeviceCanBeDefault: return out.u32(spec_.canBeDefault ? 1 : 0);
    case kHalPropDeviceCanBeDefaultSystem: return out.u32(spec_.canBeDefaultSystem ? 1 : 0);
    case kHalPropIsHidden: return out.u32(spec_.hidden ? 1 : 0);
    case kHalPropLatency: return out.u32(inScope(a) ? spec_.inputLatency : spec_.outputLatency);
    case kHalPropSafetyOffset: return out.u32(inScope(a) ? spec_.inputSafetyOffset : spec_.outputSafetyOffset);
    case kHalPropOwnedObjects:
    case kHalPropStreams: {
      std::vector<HalObjectID> ids;
      for (const auto& s : streams_) {
        // The global scope passes both tests and so lists input and output streams together.
        if ((a.scope == kHalScopeInput && !s->input()) || (a.scope == kHalScopeOutput && s->input())) continue;
        ids.push_back(s->id());
      }
      return out.list(ids);
    }
    case kHalPropControlList: return out.list<HalObjectID>(nullptr, 0);
    case kHalPropNominalSampleRate: return out.f64(nominalRate());
    case kHalPropAvailableNominalSampleRates: {
      std::vector<HalValueRange> ranges;
      // The device supports separate rates, not spans, so each is reported as a range whose two
      // ends are equal.
      for (double r : spec_.sampleRates) ranges.push_back({r, r});
      return out.list(ranges);
    }
    case kHalPropPreferredChannelsForStereo: {
      const uint32_t n = spec_.outputs.empty() ? spec_.inputChannels() : spec_.outputChannels();
      // Channel numbers start at 1; a device with a single channel names it for both sides.
      const uint32_t pair[2] = {1, n >= 2 ? 2u : 1u};
      return out.value(pair);
    }
    case kHalPropPreferredChannelLayout: {
      // Unlike the stream configuration, the layout falls back to the input channels when the
      // device has no outputs.
      const uint32_t n = inScope(a) || spec_.outputs.empty() ? spec_.inputChannels() : spec_.outputChannels();
      auto bytes = channelLayout(n);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropStreamConfiguration: {
      std::vector<uint32_t> channels;
      for (const auto& s : inScope(a) ? spec_.inputs : spec_.outputs) channels.push_back(s.channels);
      auto bytes = streamConfiguration(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropBufferFrameSize: return out.u32(bufferFrames());
    case kHalPropBufferFrameSizeRange:
      return out.value(HalValueRange{double(spec_.bufferFrameSizeMin), double(spec_.bufferFrameSizeMax)});
    default: return kHalUnknownPropertyError;
  }
}

HalStatus SimDevice::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  const HalPropertyAddress& a = q.address;
  if (!hasProperty(a)) return kHalUnknownPropertyError;
  if (a.selector == kHalPropNominalSampleRate) {
    if (!spec_.sampleRateSettable) return kHalUnsupportedOperationError;
    if (size < sizeof(double)) return kHalBadPropertySizeError;
    double rate;
    std::memcpy(&rate, data, sizeof rate);
    // The rate has to equal a listed one exactly; nothing is rounded to the nearest.
    if (std::find(spec_.sampleRates.begin(), spec_.sampleRates.end(), rate) == spec_.sampleRates.end())
      return kHalIllegalOperationError;
    // Setting the current rate again neither pauses IO nor sends a notification.
    if (rate == nominalRate()) return kHalNoError;
    // IO takes its rate from beginIO, so the value changes inside withIOPaused and not in the
    // middle of a running cycle. The lock covers only the store and is released before the
    // notifications go out.
    HalStatus status = withIOPaused([&] {
      std::lock_guard<std::mutex> lock(propMutex_);
      rate_ = rate;
      return kHalNoError;
    });
    if (status != kHalNoError) return status;
    server_.notify(id(), {{kHalPropNominalSampleRate, kHalScopeGlobal, kHalElementMain}});
    // A stream's formats contain the rate, so listeners on each stream have to hear of the change
    // as well.
    for (const auto& s : streams_)
      server_.notify(s->id(), {{kHalPropStreamVirtualFormat, kHalScopeGlobal, kHalElementMain},
                               {kHalPropStreamPhysicalFormat, kHalScopeGlobal, kHalElementMain}});
    return kHalNoError;
  }
  if (a.selector == kHalPropBufferFrameSize) {
    if (!spec_.bufferFrameSizeSettable) return kHalUnsupportedOperationError;
    // bufferFrames() locks and releases propMutex_ while the arguments are evaluated, before the
    // helper receives that mutex.
    return writeBufferFrameSize(size, data, spec_.bufferFrameSizeMin, spec_.bufferFrameSizeMax,
                                bufferFrames(), propMutex_, frames_);
  }
  return kHalUnsupportedOperationError;
}

// ---------------------------------------------------------------------------
// IO

HalStatus SimDevice::beginIO(IOFormat* format) {
  std::lock_guard<std::mutex> lock(propMutex_);
  format->nominalRate = rate_;
  // The clock error makes the device run off its nominal rate: 48000 at 100 ppm gives 48004.8.
  format->actualRate = rate_ * (1.0 + spec_.clockErrorPpm * 1e-6);
  format->frames = frames_;
  for (const auto& s : spec_.inputs) format->inputs.push_back({s.channels});
  for (const auto& s : spec_.outputs) format->outputs.push_back({s.channels});
  format->safetyIn = spec_.inputSafetyOffset;
  format->safetyOut = spec_.outputSafetyOffset;
  return kHalNoError;
}

HalStatus SimDevice::startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
  ownClockTimeline(format, now, line, firstN);
  return kHalNoError;
}

// Fills the input buffers in two passes. The signals assign and the cables add, so the signals
// have to come first, or they would erase the cable audio.
void SimDevice::readInput(const CycleTimes& times, IOBuffers& io) {
  const InputSources* sources = sources_.get();
  const uint32_t frames = times.frames;
  const uint32_t channels = io.inChannels;
  const double rate = io.format.nominalRate;
  const int64_t t0 = static_cast<int64_t>(times.input.sampleTime);
  // Signals, into the interleaved buffer of each stream.
  float* p = io.inData.data();
  uint32_t base = 0;
  for (const auto& s : spec_.inputs) {
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < s.channels; ++c) {
        const uint32_t ch = base + c;
        // A sample arriving now entered the device one latency earlier: at t0 = 512 with latency
        // 32, the first frame is 480. Negative frames at the start give silence.
        const int64_t frame = t0 + i - static_cast<int64_t>(inputLatencyPerChannel_[ch]);
        p[size_t(i) * s.channels + c] = sources->perChannel[ch]->value(frame, ch, channels, rate);
      }
    }
    // The stream buffers lie one after another, each holding channels times frames values.
    p += size_t(s.channels) * frames;
    base += s.channels;
  }
  // Loopback cables add what the source device played, by host time.
  const CableSet* cables = cables_.get();
  if (!cables) return;
  for (const Cable& cable : cables->cables) {
    // The ring appears when history() is first called on the source; until then the cable adds
    // nothing.
    HistoryRing* ring = cable.source->history_.load(std::memory_order_acquire);
    if (!ring) continue;
    const ClockSnapshot src = cable.source->clock().read();
    if (!src.valid) continue;
    const uint64_t run = ring->runId.load(std::memory_order_acquire);
    // Sample times are comparable only within one run. If the clock and the ring belong to
    // different runs, the clock line would point at the wrong frames, so the cable is skipped for
    // this block.
    if (run != src.runId) continue;
    // Stream and offset of the cable's input channel.
    uint32_t first = 0;
    float* streamData = io.inData.data();
    uint32_t streamChannels = 0;
    for (const auto& s : spec_.inputs) {
      // Finds the stream that holds the channel: with two stereo streams, input channel 3 stops at
      // first = 2 and becomes channel 1 of the second stream.
      if (cable.inputChannel < first + s.channels) {
        streamChannels = s.channels;
        break;
      }
      first += s.channels;
      streamData += size_t(s.channels) * frames;
    }
    if (!streamChannels) continue;
    const uint32_t c = cable.inputChannel - first;
    // Input frame t was captured at host time H(t − L_in); it left the cable
    // delayFrames earlier, and the source played it L_out frames after its
    // sample time.
    const double latency = inputLatencyPerChannel_[cable.inputChannel] + double(cable.delayFrames);
    // Goes from sample time to host time in nanoseconds along this device's clock line, and the
    // next step goes back along the source's. With both anchors at 0, both rates 48000 and no
    // input latency or delay, t0 = 480 is 10,000,000 ns; with an output latency of 16 the source
    // frame is 464.
    const double hostTicks = static_cast<double>(times.line.anchorHost) +
                             (double(t0) - latency - times.line.anchorSample) * 1e9 / times.line.rate;
    const double sourceStart = src.line.anchorSample +
                               (hostTicks - static_cast<double>(src.line.anchorHost)) * src.line.rate / 1e9 -
                               double(cable.source->outputLatencyOf(cable.sourceChannel));
    // The two clocks may differ, so the source position advances by the ratio of the rates: a
    // 44100 source read at 48000 moves 0.91875 frames per input frame. The nearest source frame is
    // taken, without interpolation.
    const double step = src.line.rate / times.line.rate;
    for (uint32_t i = 0; i < frames; ++i)
      streamData[size_t(i) * streamChannels + c] +=
          ring->sampleAt(static_cast<int64_t>(std::floor(sourceStart + i * step + 0.5)), cable.sourceChannel);
    if (ring->runId.load(std::memory_order_acquire) != run) {
      // The source restarted while we read: what was read may mix two runs.
      for (uint32_t i = 0; i < frames; ++i) streamData[size_t(i) * streamChannels + c] = 0.0f;
    }
  }
}

void SimDevice::writeOutput(const CycleTimes& times, IOBuffers& io) {
  const uint32_t frames = times.frames;
  const int64_t t0 = static_cast<int64_t>(times.output.sampleTime);
  if (HistoryRing* ring = history_.load(std::memory_order_acquire)) {
    // The ring gets the current run id before any store, since readInput compares that id with the
    // source clock's to decide whether the frames can be used.
    ring->followRun(runId(), t0);
    const float* p = io.mixData.data();
    uint32_t base = 0;
    for (const auto& s : spec_.outputs) {
      for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < s.channels; ++c) ring->store(t0 + i, base + c, p[size_t(i) * s.channels + c]);
      p += size_t(s.channels) * frames;
      base += s.channels;
    }
    // Comes after all stores, because readers take the frames below head as written. The end is
    // exclusive: t0 = 512 with 256 frames gives 768, and 767 is the newest frame.
    ring->publish(t0 + frames);
  }
  if (Recorder* capture = capture_.get()) capture->append(times.output, io.mixList.list(), frames);
}

// ---------------------------------------------------------------------------
// Test controls

HalStatus SimDevice::setInputSignal(uint32_t channel, const HalSignal& signal, std::string* error) {
  const uint32_t channels = spec_.inputChannels();
  if (channels == 0) return kHalIllegalOperationError;
  if (channel != kHalWildcard && channel >= channels) return kHalIllegalOperationError;
  HalStatus status;
  // The source is built before the lock is taken, so loading a WAV file does not hold up the other
  // control methods, and a failure leaves the current signals in place.
  auto source = SignalSource::make(signal, &status, error);
  if (!source) return status;
  std::lock_guard<std::mutex> lock(controlMutex_);
  auto next = std::make_shared<InputSources>(*sources_.owner());
  // With the wildcard all channels share one source object. This works because value receives the
  // channel number and keeps no state.
  for (uint32_t c = 0; c < channels; ++c)
    if (channel == kHalWildcard || c == channel) next->perChannel[c] = source;
  replace<const InputSources>(sources_, std::move(next));
  return kHalNoError;
}

// Each start makes a new recorder, so a capture that is already running is replaced and its frames
// do not carry over.
HalStatus SimDevice::startCapture(uint64_t maxFrames) {
  if (spec_.outputs.empty() || maxFrames == 0) return kHalIllegalOperationError;
  auto recorder = std::make_shared<Recorder>(spec_.outputChannels(), maxFrames);
  std::lock_guard<std::mutex> lock(controlMutex_);
  // capture_ is what the IO thread writes to, and recording_ is what capture() returns. The move
  // comes second because it leaves recorder empty.
  replace(capture_, recorder);
  recording_ = std::move(recorder);
  return kHalNoError;
}

// Only the IO side is detached. recording_ stays, so the result can still be read, and stopping
// once more also succeeds.
HalStatus SimDevice::stopCapture() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (!recording_) return kHalIllegalOperationError;
  replace<Recorder>(capture_, nullptr);
  return kHalNoError;
}

std::shared_ptr<const Recorder> SimDevice::capture() const {
  std::lock_guard<std::mutex> lock(controlMutex_);
  return recording_;
}

// Makes the ring on first use, so that only devices whose output is read back pay for its memory.
// Later calls return the same ring, and a device without outputs gives null.
HistoryRing* SimDevice::history() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (!historyOwner_ && !spec_.outputs.empty()) {
    historyOwner_ = std::make_unique<HistoryRing>(spec_.outputChannels());
    history_.store(historyOwner_.get(), std::memory_order_release);
  }
  return historyOwner_.get();
}

HalStatus SimDevice::addCable(const Cable& cable) {
  if (cable.inputChannel >= spec_.inputChannels()) return kHalIllegalOperationError;
  if (!cable.source || cable.sourceChannel >= cable.source->spec().outputChannels()) return kHalIllegalOperationError;
  // The source's history() takes the source's controlMutex_, so it has to run before this device
  // takes its own. A device cabled to itself would otherwise lock the same mutex twice, and two
  // devices cabled to each other could wait for each other.
  if (!cable.source->history()) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(controlMutex_);
  auto next = std::make_shared<CableSet>();
  // There is no set before the first cable or after removeAllCables, in which case the new one
  // starts empty.
  if (cables_.owner()) *next = *cables_.owner();
  next->cables.push_back(cable);
  replace<const CableSet>(cables_, std::move(next));
  return kHalNoError;
}

// Edits a copy, so a cycle that is reading the old set is not disturbed. An unknown id returns
// false and swaps nothing.
bool SimDevice::removeCable(uint32_t cableID) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (!cables_.owner()) return false;
  auto next = std::make_shared<CableSet>(*cables_.owner());
  auto& list = next->cables;
  auto it = std::find_if(list.begin(), list.end(), [&](const Cable& c) { return c.id == cableID; });
  if (it == list.end()) return false;
  list.erase(it);
  replace<const CableSet>(cables_, std::move(next));
  return true;
}

// Without a set, readInput returns right after the signals.
void SimDevice::removeAllCables() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  replace<const CableSet>(cables_, nullptr);
}

}  // namespace hal
