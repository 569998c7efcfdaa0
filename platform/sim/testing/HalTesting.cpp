// Test controls of the audio server.
#include "hal/HalTesting.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "PlugIn.h"
#include "Recorder.h"
#include "Server.h"
#include "Signal.h"
#include "SimDevice.h"

using hal::CallScope;
using hal::ServerState;

namespace {

// Implements test controls for simulated devices, loopback cables, simulated application clients
// and the server's diagnostics. Device and cable calls open a CallScope, give up when it is not
// ok, then resolve ids to SimDevice objects and forward to them. Application clients go through
// the public HalObject and HalDevice calls instead, with an IO proc that plays a signal, records
// input, or both. That proc shares the client struct with the reading functions through atomics. A
// client is created, started, stopped and finally destroyed, and its recording and block log can
// be read until it is destroyed.
ServerState& S() { return ServerState::instance(); }

// Replaces the block list instead of appending, so one HalTestRecording can be reused for repeated
// reads. A block's firstFrame counts frames, not individual samples.
void copyRecording(const hal::Recorder& recorder, HalTestRecording* out) {
  std::vector<hal::RecordBlock> blocks;
  out->channels = recorder.channels();
  recorder.copy(&out->samples, &blocks, &out->droppedFrames);
  out->blocks.clear();
  for (const auto& b : blocks) out->blocks.push_back({b.sampleTime, b.hostTime, b.firstFrame, b.frames});
}

// Tells two failures apart: an unknown id gives kHalBadObjectError, while an object that is not a
// SimDevice gives kHalIllegalOperationError. The shared_ptr keeps the device alive while the
// caller uses it.
HalStatus simDevice(HalObjectID id, std::shared_ptr<hal::SimDevice>* out) {
  auto object = S().find(id);
  if (!object) return kHalBadObjectError;
  *out = std::dynamic_pointer_cast<hal::SimDevice>(object);
  return *out ? kHalNoError : kHalIllegalOperationError;
}

// The first buffer with both channels and data decides the count, so empty or absent streams are
// skipped. Data is taken as interleaved floats: 4096 bytes with 2 channels is 4096 / (4 * 2) = 512
// frames.
uint32_t framesOf(const HalBufferList* list) {
  if (!list) return 0;
  for (uint32_t i = 0; i < list->count; ++i)
    if (list->buffers[i].channels && list->buffers[i].data)
      return static_cast<uint32_t>(list->buffers[i].byteSize / (sizeof(float) * list->buffers[i].channels));
  return 0;
}

// One counter serves all devices, because HalTestCableDestroy is given nothing but the id to find
// a cable by.
std::atomic<uint32_t> gNextCable{1};

}  // namespace

bool HalTestRecording::sampleAt(int64_t sampleTime, uint32_t channel, float* value) const {
  if (channel >= channels) return false;
  // Newest block first: when a timeline restarts and sample times repeat, the latest recording of
  // that time is the one found.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const int64_t start = static_cast<int64_t>(std::llround(it->sampleTime));
    if (sampleTime < start || sampleTime >= start + it->frames) continue;
    // Samples are interleaved. With a block starting at sample time 1000, firstFrame 512 and 2
    // channels, time 1003 on channel 1 is (512 + 3) * 2 + 1 = 1031.
    const size_t index = (it->firstFrame + static_cast<uint64_t>(sampleTime - start)) * channels + channel;
    if (index >= samples.size()) return false;
    *value = samples[index];
    return true;
  }
  return false;
}

HalStatus HalTestSetInputSignal(HalObjectID device, uint32_t channel, const HalSignal& signal) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  std::shared_ptr<hal::SimDevice> d;
  if (HalStatus status = simDevice(device, &d)) return status;
  // The error text is dropped here; callers of the test API get just the status.
  std::string error;
  return d->setInputSignal(channel, signal, &error);
}

HalStatus HalTestCaptureStart(HalObjectID device, uint64_t maxFrames) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  std::shared_ptr<hal::SimDevice> d;
  if (HalStatus status = simDevice(device, &d)) return status;
  return d->startCapture(maxFrames);
}

HalStatus HalTestCaptureStop(HalObjectID device) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  std::shared_ptr<hal::SimDevice> d;
  if (HalStatus status = simDevice(device, &d)) return status;
  return d->stopCapture();
}

HalStatus HalTestCaptureRead(HalObjectID device, HalTestRecording* out) {
  if (!out) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  std::shared_ptr<hal::SimDevice> d;
  if (HalStatus status = simDevice(device, &d)) return status;
  auto capture = d->capture();
  // A device with no recording to hand out is an error, and `out` is left as it was.
  if (!capture) return kHalIllegalOperationError;
  copyRecording(*capture, out);
  return kHalNoError;
}

// ---------------------------------------------------------------------------
// Simulated application clients

struct HalTestAppClient {
  // Limit of the block log, allocated up front so the IO callback need not allocate. Once it is
  // full, playing goes on but further blocks are not logged. At 512 frames and 48000 Hz it covers
  // about 349 seconds.
  static constexpr uint64_t kMaxPlayedBlocks = 1 << 15;

  HalObjectID device = 0;
  HalIOProcID proc = 0;
  bool play = false, record = false;
  std::shared_ptr<const hal::SignalSource> signal;
  std::unique_ptr<hal::Recorder> recorder;
  std::unique_ptr<HalTestBlock[]> played{new HalTestBlock[kMaxPlayedBlocks]};
  // Entries of `played` below this count are completely written and do not change again.
  std::atomic<uint64_t> playedCount{0};
  std::atomic<double> rate{48000};
  std::atomic<uint64_t> callbacks{0};
  // Position in the signal as well as a statistic. Nothing resets it, so a client that is stopped
  // and started again continues its signal where it left off.
  std::atomic<uint64_t> framesPlayed{0};

  static HalStatus io(HalObjectID, const HalTimeStamp*, const HalBufferList* input, const HalTimeStamp* inputTime,
                      HalBufferList* output, const HalTimeStamp* outputTime, void* context) {
    auto* c = static_cast<HalTestAppClient*>(context);
    c->callbacks.fetch_add(1, std::memory_order_relaxed);
    // The recorder exists whenever `record` is set, since creation fails before the proc is
    // registered if it cannot be made.
    if (c->record && input) c->recorder->append(*inputTime, input, framesOf(input));
    if (c->play && output) {
      const uint32_t frames = framesOf(output);
      const uint64_t first = c->framesPlayed.load(std::memory_order_relaxed);
      // The signal is given the total channel count along with each channel's number, so all
      // buffers are summed before any is filled.
      uint32_t total = 0;
      for (uint32_t b = 0; b < output->count; ++b) total += output->buffers[b].channels;
      const double rate = c->rate.load(std::memory_order_relaxed);
      uint32_t base = 0;
      for (uint32_t b = 0; b < output->count; ++b) {
        HalBuffer& buf = output->buffers[b];
        auto* p = static_cast<float*>(buf.data);
        // Buffers without data or channels get no frames, which also avoids dividing by zero. The
        // others are capped by their own size, as `frames` came from the first usable buffer.
        const uint32_t n = p && buf.channels ? std::min<uint32_t>(frames, buf.byteSize / (4 * buf.channels)) : 0;
        for (uint32_t i = 0; i < n; ++i)
          for (uint32_t ch = 0; ch < buf.channels; ++ch)
            p[size_t(i) * buf.channels + ch] = c->signal->value(static_cast<int64_t>(first + i), base + ch, total, rate);
        // Skipped buffers still advance the numbering, so later channels keep their place. With
        // two stereo buffers, channel 1 of the second is signal channel 2 + 1 = 3 of 4.
        base += buf.channels;
      }
      const uint64_t count = c->playedCount.load(std::memory_order_relaxed);
      if (count < kMaxPlayedBlocks && frames) {
        // The entry is filled in before the release store of the count, so a reader that sees the
        // new count also sees the whole entry.
        c->played[count] = {outputTime->sampleTime, outputTime->hostTime, first, frames};
        c->playedCount.store(count + 1, std::memory_order_release);
      }
      c->framesPlayed.store(first + frames, std::memory_order_release);
    }
    return kHalNoError;
  }
};

// Registers the IO proc but does not start it. On success the caller owns the client and must pass
// it to HalTestAppClientDestroy; on failure after the argument check `*out` is null and the client
// is freed.
HalStatus HalTestAppClientCreate(HalObjectID device, const HalTestAppClientConfig& config, HalTestAppClient** out) {
  if (!out) return kHalIllegalOperationError;
  *out = nullptr;
  auto client = std::make_unique<HalTestAppClient>();
  client->device = device;
  client->play = config.play;
  client->record = config.record;
  HalStatus status = kHalNoError;
  std::string error;
  // A client that does not play still gets a source, made from a default signal.
  client->signal = hal::SignalSource::make(config.play ? config.signal : HalSignal{}, &status, &error);
  if (!client->signal) return status;
  if (config.record) {
    // Channels: every input channel of the device.
    HalPropertyAddress a = {kHalPropStreamConfiguration, kHalScopeInput, kHalElementMain};
    uint32_t size = 0;
    if ((status = HalObjectGetPropertyDataSize(device, &a, 0, nullptr, &size)) != kHalNoError) return status;
    // 64-bit words give the buffer list suitable alignment, and the extra two cover the rounding
    // down: 28 bytes give 28 / 8 + 2 = 5 words, or 40 bytes.
    std::vector<uint64_t> words(size / 8 + 2);
    if ((status = HalObjectGetPropertyData(device, &a, 0, nullptr, &size, words.data())) != kHalNoError) return status;
    const auto* list = reinterpret_cast<const HalBufferList*>(words.data());
    uint32_t channels = 0;
    for (uint32_t i = 0; i < list->count; ++i) channels += list->buffers[i].channels;
    if (channels == 0) return kHalIllegalOperationError;
    client->recorder = std::make_unique<hal::Recorder>(channels, config.maxRecordFrames);
  }
  // The proc keeps the raw client pointer as its context, so the client must outlive the
  // registration.
  status = HalDeviceCreateIOProcID(device, &HalTestAppClient::io, client.get(), &client->proc);
  if (status != kHalNoError) return status;
  *out = client.release();
  return kHalNoError;
}

HalStatus HalTestAppClientStart(HalTestAppClient* client) {
  if (!client) return kHalIllegalOperationError;
  // The rate is read at each start and not followed while running. If it cannot be read, the
  // previous value stays, 48000 at first, and the start goes ahead.
  HalPropertyAddress a = {kHalPropNominalSampleRate, kHalScopeGlobal, kHalElementMain};
  double rate = 0;
  uint32_t size = sizeof rate;
  if (HalObjectGetPropertyData(client->device, &a, 0, nullptr, &size, &rate) == kHalNoError && rate > 0)
    client->rate.store(rate);
  return HalDeviceStart(client->device, client->proc);
}

HalStatus HalTestAppClientStop(HalTestAppClient* client) {
  return client ? HalDeviceStop(client->device, client->proc) : kHalIllegalOperationError;
}

HalStatus HalTestAppClientDestroy(HalTestAppClient* client) {
  if (!client) return kHalIllegalOperationError;
  // After this no callback runs (or the device, and its IO, are gone).
  const HalStatus status = HalDeviceDestroyIOProcID(client->device, client->proc);
  delete client;
  // A stopped server or vanished device has already dropped the proc, so both count as success.
  // The client is freed whatever status is returned.
  return status == kHalNotRunningError || status == kHalBadDeviceError ? kHalNoError : status;
}

HalObjectID HalTestAppClientDevice(const HalTestAppClient* client) { return client ? client->device : 0; }

HalTestAppClientStats HalTestAppClientGetStats(const HalTestAppClient* client) {
  HalTestAppClientStats s;
  if (client) {
    // The two counters are loaded separately, so while IO runs they can belong to different
    // cycles.
    s.callbacks = client->callbacks.load();
    s.framesPlayed = client->framesPlayed.load();
  }
  return s;
}

HalStatus HalTestAppClientReadRecording(HalTestAppClient* client, HalTestRecording* out) {
  if (!client || !out || !client->recorder) return kHalIllegalOperationError;
  copyRecording(*client->recorder, out);
  return kHalNoError;
}

HalStatus HalTestAppClientReadPlayed(HalTestAppClient* client, std::vector<HalTestBlock>* out) {
  if (!client || !out) return kHalIllegalOperationError;
  // Pairs with the release store in the IO proc, so the log can be copied while the client is
  // playing.
  const uint64_t count = client->playedCount.load(std::memory_order_acquire);
  out->assign(client->played.get(), client->played.get() + count);
  return kHalNoError;
}

// ---------------------------------------------------------------------------
// Cables

HalStatus HalTestCableCreate(HalObjectID fromDevice, uint32_t outputChannel, HalObjectID toDevice, uint32_t inputChannel,
                             uint32_t delayFrames, uint32_t* outCableID) {
  // The delay must fit the source's history ring: of its 131072 frames readers leave 16384 clear,
  // so 114688 remain and 65536 leaves room.
  if (!outCableID || delayFrames > 65536) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  std::shared_ptr<hal::SimDevice> from, to;
  if (HalStatus status = simDevice(fromDevice, &from)) return status;
  if (HalStatus status = simDevice(toDevice, &to)) return status;
  hal::Cable cable;
  // The id is taken before the cable is accepted, so a refused cable leaves a gap in the
  // numbering.
  cable.id = gNextCable.fetch_add(1);
  cable.source = from;
  cable.sourceChannel = outputChannel;
  cable.inputChannel = inputChannel;
  cable.delayFrames = delayFrames;
  // The receiving device holds the cable, and the cable's shared_ptr in turn keeps the source
  // device alive.
  HalStatus status = to->addCable(cable);
  if (status == kHalNoError) *outCableID = cable.id;
  return status;
}

HalStatus HalTestCableDestroy(uint32_t cableID) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  // The id does not say which device holds the cable, so simulated devices are asked in turn until
  // one removes it.
  for (const auto& d : S().devices())
    if (auto sim = std::dynamic_pointer_cast<hal::SimDevice>(d); sim && sim->removeCable(cableID)) return kHalNoError;
  return kHalIllegalOperationError;
}

// ---------------------------------------------------------------------------
// Faults, counters, logs, statistics

HalStatus HalTestFaultAdd(HalObjectID object, uint32_t call, HalSelector selector, HalStatus status, int32_t count,
                          uint32_t* outFaultID) {
  // A count is either positive or exactly -1.
  if (count == 0 || count < -1) return kHalIllegalOperationError;
  hal::FaultRule rule;
  rule.object = object;
  rule.call = call;
  rule.selector = selector;
  rule.status = status;
  rule.remaining = count;
  // No CallScope is opened here, so adding a fault does not depend on the server running.
  const uint32_t id = S().diagnostics().addFault(rule);
  if (outFaultID) *outFaultID = id;
  return kHalNoError;
}

HalStatus HalTestFaultRemove(uint32_t faultID) {
  return S().diagnostics().removeFault(faultID) ? kHalNoError : kHalIllegalOperationError;
}

void HalTestFaultClearAll(void) { S().diagnostics().clearFaults(); }

uint64_t HalTestCallCount(HalObjectID object, uint32_t call, HalSelector selector) {
  return S().diagnostics().callCount(object, call, selector);
}

void HalTestCallCountsReset(void) { S().diagnostics().resetCallCounts(); }

std::vector<HalTestPlugInNotification> HalTestPlugInNotifications(void) { return S().diagnostics().notifications(); }
std::vector<HalTestConfigChange> HalTestConfigChanges(void) { return S().diagnostics().configChanges(); }
std::vector<HalTestPlugInLoad> HalTestPlugInLoads(void) { return S().diagnostics().plugInLoads(); }

void HalTestLogsClear(void) { S().diagnostics().clearLogs(); }

HalStatus HalTestGetIOStats(HalObjectID device, HalTestIOStats* out) {
  if (!out) return kHalIllegalOperationError;
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  // Looks for any hal::Device, not just a SimDevice, so tap aggregates can be queried too.
  auto d = S().findAs<hal::Device>(device);
  if (!d) return kHalBadObjectError;
  const hal::DeviceIOStats s = d->ioStats();
  out->running = s.running;
  out->cycles = s.cycles;
  out->overloads = s.overloads;
  out->timelineStarts = s.timelineStarts;
  out->lastCurrentSampleTime = s.lastCurrentSampleTime;
  out->bufferFrameSize = s.bufferFrameSize;
  out->realTimePriority = s.realTimePriority;
  return kHalNoError;
}
