/*
 * Keeps a set of PipeWire streams in step with the server's plug-in devices and moves audio
 * between them. Device list updates, property notifications and stream state changes just set
 * flags under one mutex; a worker thread picks them up, rereads the device facts and publishes,
 * renames, remakes or withdraws nodes. For each device, an IO procedure and the stream callbacks
 * meet in a shared Bridge with one ring per direction. Audio flows from device input through a
 * ring to the source stream, and from the sink stream through the other ring to device output.
 * Teardown silences the streams before it removes the procedure.
 */
#include "PwVirtualDevices.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "PlugIn.h"
#include "PwAudioFormat.h"
#include "PwBridgeRing.h"
#include "PwCallbackCost.h"
#include "PwConnection.h"
#include "PwHeldCycles.h"
#include "RtScope.h"
#include "Server.h"

namespace hal::pw {

namespace {

// Frames each ring holds: room for the largest quantum and device buffer
// with the fill control's slack.
constexpr uint32_t kRingFrames = 32768;

// Works byte by byte, so a multi-byte UTF-8 character becomes one underscore per byte: "Mix:é"
// turns into "Mix___", one for the colon and two for the accented letter.
std::string sanitize(const std::string& uid) {
  std::string name = uid;
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return name;
}

HalPropertyAddress globalAddress(HalSelector selector) { return {selector, kHalScopeGlobal, kHalElementMain}; }

// Counts as read only when the property fills exactly sizeof(T) bytes; a shorter answer is a
// failure even if the call itself reports no error.
template <class T>
bool readValue(Object& object, const HalPropertyAddress& address, T* value) {
  PropertyQuery query;
  query.address = address;
  PropertyOut out(value, sizeof(T));
  return object.getProperty(query, out) == kHalNoError && out.written() == sizeof(T);
}

// The string is released here once its bytes are copied. False means the property gave no string;
// a string without UTF-8 text still succeeds and leaves *text empty.
bool readString(Object& object, HalSelector selector, std::string* text) {
  HalStringRef string = nullptr;
  if (!readValue(object, globalAddress(selector), &string) || !string) return false;
  size_t length = 0;
  const char* utf8 = HalStringGetUTF8(string, &length);
  *text = utf8 ? std::string(utf8, length) : std::string();
  HalRelease(string);
  return true;
}

// Adds up the channels of all buffers in the scope's stream configuration. A failed query or an
// answer too short to hold the count gives 0, which callers take as no audio in that direction.
uint32_t readChannels(Object& object, HalScope scope) {
  std::vector<unsigned char> bytes(4096);
  PropertyQuery query;
  query.address = {kHalPropStreamConfiguration, scope, kHalElementMain};
  PropertyOut out(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (object.getProperty(query, out) != kHalNoError || out.written() < sizeof(uint32_t)) return 0;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data(), sizeof count);
  uint32_t channels = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = offsetof(HalBufferList, buffers) + i * sizeof(HalBuffer);
    // The bytes written bound the walk, not the count in the list: it ends at the first buffer
    // that does not lie wholly inside them.
    if (at + sizeof(HalBuffer) > out.written()) break;
    HalBuffer buffer;
    std::memcpy(&buffer, bytes.data() + at, sizeof buffer);
    channels += buffer.channels;
  }
  return channels;
}

// The facts of a device that gets nodes: a plug-in's device that
// applications see (not hidden) and that has audio in some direction.
bool readFacts(PlugInDevice& device, VirtualDeviceFacts* facts) {
  if (!device.alive()) return false;
  uint32_t hidden = 0;
  // A device that does not answer the hidden property counts as visible.
  if (readValue(device, globalAddress(kHalPropIsHidden), &hidden) && hidden) return false;
  facts->uid = device.uid();
  if (facts->uid.empty()) return false;
  if (!readString(device, kHalPropName, &facts->name)) facts->name = facts->uid;
  double rate = 0;
  // Written as a negated range so that NaN is refused too; comparing with < and > instead would
  // let it pass.
  if (!readValue(device, globalAddress(kHalPropNominalSampleRate), &rate) || !(rate >= 8000 && rate <= 768000))
    return false;
  facts->rate = rate;
  // SPA's raw audio format has position slots for SPA_AUDIO_MAX_CHANNELS channels, so neither node
  // is given more.
  facts->inputChannels = std::min<uint32_t>(readChannels(device, kHalScopeInput), SPA_AUDIO_MAX_CHANNELS);
  facts->outputChannels = std::min<uint32_t>(readChannels(device, kHalScopeOutput), SPA_AUDIO_MAX_CHANNELS);
  return facts->inputChannels > 0 || facts->outputChannels > 0;
}

// One and two channels get the usual speaker names; from three on they are plain numbered
// channels, so 3 gives "AUX0,AUX1,AUX2".
std::string positionText(uint32_t channels) {
  if (channels == 1) return "MONO";
  if (channels == 2) return "FL,FR";
  std::string text;
  for (uint32_t i = 0; i < channels; ++i) text += (i ? ",AUX" : "AUX") + std::to_string(i);
  return text;
}

// What moves between the device's IO procedure and the two streams.
struct Bridge {
  DeviceToGraph toGraph;    // the device's input, recorded from the source
  GraphToDevice fromGraph;  // played into the sink, the device's output
  PlugInDevice* device = nullptr;  // outlives the IO procedure
  // Zero means that direction has no ring and no node, and bridgeProc passes it over.
  uint32_t inputChannels = 0, outputChannels = 0;
  // Fixed for the bridge's lifetime: a new device rate makes follow() fail, and the whole
  // publication is built again.
  double rate = 48000;
};

// Buffers without data count as zero channels, matching the copy loops in bridgeProc, which skip
// them.
uint32_t totalChannels(const HalBufferList* list) {
  uint32_t channels = 0;
  for (uint32_t i = 0; i < list->count; ++i) channels += list->buffers[i].data ? list->buffers[i].channels : 0;
  return channels;
}

// Takes the length from the first buffer that has both channels and data: 4096 bytes of two float
// channels are 512 frames. A null list or one without such a buffer gives 0.
uint32_t framesOf(const HalBufferList* list) {
  for (uint32_t i = 0; list && i < list->count; ++i) {
    const HalBuffer& b = list->buffers[i];
    if (b.channels && b.data) return b.byteSize / (b.channels * uint32_t(sizeof(float)));
  }
  return 0;
}

// The IO procedure on the device: its input into the source's ring, the
// sink's ring into its output.
HalStatus bridgeProc(HalObjectID, const HalTimeStamp* now, const HalBufferList* input, const HalTimeStamp*,
                     HalBufferList* output, const HalTimeStamp*, void* context) {
  // The context is a heap-allocated shared_ptr, not the Bridge itself, hence the double
  // dereference.
  Bridge& bridge = **static_cast<std::shared_ptr<Bridge>*>(context);
  // When this cycle was due, on the monotonic clock: what the thread's
  // wake-up jitter does not move.
  uint64_t cycleTime = monotonicNanoseconds();
  const uint64_t host = HalHostTimeNow();
  // The lateness measured on the host clock is taken off the monotonic time, so a cycle due 200000
  // ns ago is stamped 200000 ns earlier. A due time still ahead changes nothing, and the min keeps
  // the unsigned subtraction from wrapping.
  if (now && (now->flags & kHalTimeStampHostTimeValid) && host > now->hostTime)
    cycleTime -= std::min<uint64_t>(host - now->hostTime, cycleTime);
  // The channel sum must match the ring's frame width exactly, because the copy below places
  // samples by that stride. On a mismatch this cycle's input is left out altogether.
  if (input && bridge.inputChannels && totalChannels(input) == bridge.inputChannels) {
    const uint32_t frames = framesOf(input);
    const uint32_t stride = bridge.inputChannels;
    // The callback interleaves device frames first to first + count into dest. With two stereo
    // buffers the stride is 4: the first buffer fills channels 0 and 1 of each frame, then offset
    // becomes 2 and the second fills channels 2 and 3.
    bridge.toGraph.deviceWrite(frames, bridge.rate, cycleTime, [&](float* dest, uint32_t first, uint32_t count) {
      uint32_t offset = 0;
      for (uint32_t b = 0; b < input->count; ++b) {
        const HalBuffer& buffer = input->buffers[b];
        if (!buffer.data) continue;
        const float* src = static_cast<const float*>(buffer.data) + size_t(first) * buffer.channels;
        for (uint32_t i = 0; i < count; ++i)
          std::copy_n(src + size_t(i) * buffer.channels, buffer.channels, dest + size_t(i) * stride + offset);
        offset += buffer.channels;
      }
    });
    // The room for a writer behind the device's input, and what a hole
    // taught beyond it, are read from the next cycle on.
    bridge.device->setServedInputOffset(bridge.toGraph.inputOffset());
  }
  if (output && bridge.outputChannels && totalChannels(output) == bridge.outputChannels) {
    const uint32_t frames = framesOf(output);
    const uint32_t stride = bridge.outputChannels;
    // The reverse of the input copy: each interleaved ring frame is split over the output buffers,
    // with offset marking the first channel that belongs to the current buffer.
    bridge.fromGraph.deviceRead(frames, bridge.rate, cycleTime, [&](const float* src, uint32_t first, uint32_t count) {
      uint32_t offset = 0;
      for (uint32_t b = 0; b < output->count; ++b) {
        HalBuffer& buffer = output->buffers[b];
        if (!buffer.data) continue;
        float* dest = static_cast<float*>(buffer.data) + size_t(first) * buffer.channels;
        for (uint32_t i = 0; i < count; ++i)
          std::copy_n(src + size_t(i) * stride + offset, buffer.channels, dest + size_t(i) * buffer.channels);
        offset += buffer.channels;
      }
    });
  }
  return kHalNoError;
}

// Gives up the IO procedure's share. The Bridge itself goes only when the publication and the
// latency callback have dropped theirs as well.
void releaseBridge(void* context) { delete static_cast<std::shared_ptr<Bridge>*>(context); }

}  // namespace

std::string sourceNodeName(const std::string& uid) { return sanitize(uid) + ".source"; }
std::string sinkNodeName(const std::string& uid) { return sanitize(uid) + ".sink"; }

// ---------------------------------------------------------------------------
// One published device

// One of the two nodes: a stream of ours.
struct PwVirtualDevices::Side {
  PwVirtualDevices::Publication* owner = nullptr;
  bool source = false;  // the virtual source (else the sink)
  // Zero when the device has no audio in this direction; no stream is then made.
  uint32_t channels = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Both areas belong to PipeWire and are null until onIoChanged reports them. They are atomic
  // because that callback stores them while onProcess loads them.
  std::atomic<spa_io_rate_match*> rateMatch{nullptr};
  std::atomic<spa_io_position*> position{nullptr};
  // Written by the state callback and read by the worker in followUse().
  std::atomic<bool> streaming{false};
  HeldCycleWatch held;  // the cycles it missed while the machine held its thread (data thread)
};

class PwVirtualDevices::Publication {
 public:
  Publication(PwVirtualDevices& owner, std::shared_ptr<PlugInDevice> device, VirtualDeviceFacts facts)
      : owner_(owner), device_(std::move(device)), facts_(std::move(facts)) {}
  // Also cleans up after an open() that stopped halfway, since close() checks what was really set
  // up.
  ~Publication() { close(); }

  const VirtualDeviceFacts& facts() const { return facts_; }
  const std::shared_ptr<PlugInDevice>& device() const { return device_; }

  // Called once, before any other method that touches the nodes. On false the object is meant to
  // be dropped, and the destructor undoes the steps that did succeed.
  bool open() {
    bridge_ = std::make_shared<Bridge>();
    bridge_->inputChannels = facts_.inputChannels;
    bridge_->outputChannels = facts_.outputChannels;
    bridge_->rate = facts_.rate;
    bridge_->device = device_.get();
    // The rings are allocated before the procedure and the streams exist, so neither side's
    // callback can meet a ring without storage.
    if (facts_.inputChannels) {
      bridge_->toGraph.ring.allocate(facts_.inputChannels, kRingFrames);
      bridge_->toGraph.keepInputRoom();  // bridgeProc serves the offset
    }
    if (facts_.outputChannels) bridge_->fromGraph.ring.allocate(facts_.outputChannels, kRingFrames);
    // The procedure gets a share of its own, so the Bridge stays valid for as long as the
    // procedure may run. releaseBridge frees it after a successful createProc; on failure it is
    // deleted right here.
    auto* context = new std::shared_ptr<Bridge>(bridge_);
    if (device_->createProc(&bridgeProc, context, &releaseBridge, &procID_) != kHalNoError) {
      delete context;
      procID_ = 0;
      return false;
    }
    // Listens to every property in every scope; the worker rereads the facts and decides whether
    // the change matters to the nodes.
    owner_.server_.addListener(device_->id(), {kHalWildcard, kHalWildcard, kHalWildcard},
                               &PwVirtualDevices::deviceChanged, &owner_);
    listening_ = true;
    // What the source's bridge adds shows in the device's input latency.
    device_->setServedLatency([bridge = bridge_](HalScope scope) {
      // The callback holds its own share of the bridge, so an answer never depends on the
      // publication still being there.
      return scope == kHalScopeInput && bridge->inputChannels ? bridge->toGraph.latency() : 0u;
    });
    PwLoopLock lock(owner_.connection_.loop());
    // Filled in before connect(), because the stream callbacks reach the publication and its
    // channel counts through these fields.
    source_.owner = sink_.owner = this;
    source_.source = true;
    source_.channels = facts_.inputChannels;
    sink_.channels = facts_.outputChannels;
    bool ok = true;
    // connect() stands left of && so that the sink is still tried after the source has failed. One
    // failure is enough to make open() fail.
    if (source_.channels) ok = connect(source_) && ok;
    if (sink_.channels) ok = connect(sink_) && ok;
    return ok;
  }

  // Takes new facts in: a new name is given to the nodes in place (their
  // links and the audio stay); false when the nodes must be made anew.
  bool follow(const VirtualDeviceFacts& facts) {
    // With the new name copied over, the comparison tells whether anything besides the name
    // differs. A change from 48000 to 44100 Hz returns false, while a rename alone goes on to the
    // property update.
    VirtualDeviceFacts renamed = facts_;
    renamed.name = facts.name;
    if (renamed != facts) return false;
    if (facts.name == facts_.name) return true;
    facts_.name = facts.name;
    PwLoopLock lock(owner_.connection_.loop());
    const spa_dict_item items[] = {{PW_KEY_NODE_DESCRIPTION, facts_.name.c_str()},
                                   {PW_KEY_NODE_NICK, facts_.name.c_str()}};
    const spa_dict dict = SPA_DICT_INIT(items, 2);
    for (Side* side : {&source_, &sink_})
      if (side->stream) pw_stream_update_properties(side->stream, &dict);
    return true;
  }

  // Runs the IO procedure while a client uses one of the nodes.
  void followUse() {
    // One procedure serves both nodes, so it runs while either is streaming and stops when neither
    // is. A failed start leaves running_ false, and the next wake-up that gets here tries again.
    const bool want = source_.streaming.load() || sink_.streaming.load();
    if (want && !running_) {
      running_ = device_->startProc(procID_) == kHalNoError;
    } else if (!want && running_) {
      device_->stopProc(procID_);
      running_ = false;
    }
  }

 private:
  static const pw_stream_events kEvents;

  // Loop lock held.
  bool connect(Side& side) {
    const std::string nodeName = side.source ? sourceNodeName(facts_.uid) : sinkNodeName(facts_.uid);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, side.source ? "Audio/Source" : "Audio/Sink",
        PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, facts_.name.c_str(), PW_KEY_NODE_NICK,
        facts_.name.c_str(), PW_KEY_NODE_VIRTUAL, "true", PW_KEY_NODE_AUTOCONNECT, "false", kNodeMarkKey,
        kNodeMarkValue, kNodeDeviceUIDKey, facts_.uid.c_str(), nullptr);
    // Without a session manager nobody configures a stream's ports: one
    // port per channel from the start (a session manager asks the same).
    pw_properties_set(props, "adapter.auto-port-config", "{ mode = dsp monitor = false position = preserve }");
    pw_properties_setf(props, PW_KEY_AUDIO_CHANNELS, "%u", side.channels);
    pw_properties_setf(props, PW_KEY_AUDIO_RATE, "%ld", std::lround(facts_.rate));
    pw_properties_set(props, SPA_KEY_AUDIO_POSITION, positionText(side.channels).c_str());
    // pw_stream_new takes ownership of props, so they are not freed here even when it fails.
    side.stream = pw_stream_new(owner_.connection_.core(), nodeName.c_str(), props);
    if (!side.stream) return false;
    // Added before connecting so that no early state or IO change is missed. PipeWire keeps the
    // address of side, which is why a Publication must not move once opened.
    pw_stream_add_listener(side.stream, &side.listener, &kEvents, &side);
    // Directions are seen from the stream: a source hands samples out to the graph, a sink takes
    // them in.
    const int result = connectAudioStream(side.stream, side.source ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                          audioInfo(SPA_AUDIO_FORMAT_F32, facts_.rate, side.channels));
    // The stream is left in side.stream, and close() destroys it.
    if (result < 0) {
      std::fprintf(stderr, "tandrel: cannot publish node %s: %s\n", nodeName.c_str(), std::strerror(-result));
      return false;
    }
    return true;
  }

  // Loop thread.
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    Side& side = *static_cast<Side*>(data);
    Publication& self = *side.owner;
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    // Only entering or leaving the streaming state matters; a step such as connecting to paused
    // does not wake the worker.
    if (streaming == side.streaming.load()) return;
    side.streaming.store(streaming);
    // Starting and stopping the procedure is left to the worker, so the loop thread does not wait
    // for the device.
    self.owner_.wake(false, true);
  }

  static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
    Side& side = *static_cast<Side*>(data);
    // An area that is withdrawn or smaller than the expected struct is stored as null, and
    // onProcess then does without it.
    if (id == SPA_IO_RateMatch)
      side.rateMatch.store(size >= sizeof(spa_io_rate_match) ? static_cast<spa_io_rate_match*>(area) : nullptr);
    else if (id == SPA_IO_Position)
      side.position.store(size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr);
  }

  // PipeWire's data thread: real-time.
  static void onProcess(void* data) {
    Side& side = *static_cast<Side*>(data);
    CallbackCostScope cost(side.position.load(std::memory_order_acquire));
    RealTimeMark realTime;
    Publication& self = *side.owner;
    noteCycle(side.held, side.position.load(std::memory_order_acquire));
    pw_buffer* buffer = pw_stream_dequeue_buffer(side.stream);
    // Nothing to fill or read in this cycle. From here on, each path must queue the buffer again,
    // or the stream would run out of buffers.
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    const uint32_t stride = side.channels * uint32_t(sizeof(float));
    if (!d.data || !d.chunk || stride == 0) {
      pw_stream_queue_buffer(side.stream, buffer);
      return;
    }
    // The cycle's length on the stream's side of the resampler.
    const spa_io_position* position = side.position.load(std::memory_order_acquire);
    // The graph's duration is converted to the device's rate: 1024 frames at 48000 Hz with a 44100
    // Hz device is 940.8, rounded to 941. It stays 0 when no usable clock is known.
    uint32_t quantum = 0;
    if (position && position->clock.rate.denom && position->clock.duration)
      quantum = static_cast<uint32_t>(std::lround(double(position->clock.duration) * self.facts_.rate /
                                                  double(position->clock.rate.denom)));
    // When the graph's cycle began (the driver's wake-up), else now.
    const uint64_t now = position && position->clock.nsec ? position->clock.nsec : monotonicNanoseconds();
    double ratio;
    if (side.source) {
      // Takes the count the stream asks for, else the quantum, else a full buffer, and never more
      // than fits: 8192 bytes at 8 bytes a frame hold 1024 frames.
      uint32_t frames = buffer->requested ? static_cast<uint32_t>(buffer->requested) : quantum;
      frames = std::min(frames ? frames : d.maxsize / stride, d.maxsize / stride);
      ratio = self.bridge_->toGraph.graphRead(static_cast<float*>(d.data), frames, quantum ? quantum : frames,
                                             self.facts_.rate, now);
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<int32_t>(stride);
      d.chunk->size = frames * stride;
    } else {
      // Offset and size come with the buffer and are clamped to its real extent. With maxsize
      // 8192, offset 8000 and size 1024, 192 bytes remain, which is 24 frames of 8 bytes.
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t frames = std::min(d.chunk->size, d.maxsize - offset) / stride;
      ratio = self.bridge_->fromGraph.graphWrite(
          reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset), frames,
          quantum ? quantum : frames, self.facts_.rate, now);
    }
    // The source's bridge resamples by itself; the sink's steers the
    // stream's resampler.
    if (spa_io_rate_match* match = side.source ? nullptr : side.rateMatch.load(std::memory_order_acquire)) {
      match->rate = ratio;
      match->flags |= SPA_IO_RATE_MATCH_FLAG_ACTIVE;
    }
    pw_stream_queue_buffer(side.stream, buffer);
  }

  // The steps undo open() so that no callback finds its data gone: first the latency callback and
  // the listener, then the streams, then the procedure. Repeated calls and calls after a failed
  // open() are fine, as each handle is checked and then cleared.
  void close() {
    if (bridge_) device_->setServedLatency(nullptr);
    if (listening_)
      owner_.server_.removeListener(device_->id(), {kHalWildcard, kHalWildcard, kHalWildcard},
                                    &PwVirtualDevices::deviceChanged, &owner_);
    listening_ = false;
    {
      // Once destroyed, a stream's callbacks no longer run.
      PwLoopLock lock(owner_.connection_.loop());
      for (Side* side : {&source_, &sink_}) {
        if (side->stream) {
          // Taken off first, so that state changes during the destruction no longer reach
          // onStateChanged and wake the worker.
          spa_hook_remove(&side->listener);
          pw_stream_destroy(side->stream);
        }
        side->stream = nullptr;
      }
    }
    if (procID_) {
      if (running_) device_->stopProc(procID_);
      device_->destroyProc(procID_);
    }
    // Comes after the procedure is removed, because bridgeProc sets this offset in its cycles and
    // would overwrite the zero.
    device_->setServedInputOffset(0);
    procID_ = 0;
    running_ = false;
  }

  PwVirtualDevices& owner_;
  std::shared_ptr<PlugInDevice> device_;
  VirtualDeviceFacts facts_;
  // Shared with the procedure's context and the latency callback.
  std::shared_ptr<Bridge> bridge_;
  // 0 while there is no procedure.
  HalIOProcID procID_ = 0;
  bool running_ = false;    // worker thread
  bool listening_ = false;  // worker thread
  // Their addresses are the callback data of the streams.
  Side source_, sink_;
};

// Three events are enough: state changes start and stop the device, IO changes supply the clock
// and rate areas, and process moves the audio.
const pw_stream_events PwVirtualDevices::Publication::kEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = &PwVirtualDevices::Publication::onStateChanged,
    .control_info = nullptr,
    .io_changed = &PwVirtualDevices::Publication::onIoChanged,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = &PwVirtualDevices::Publication::onProcess,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

// ---------------------------------------------------------------------------
// The publisher

PwVirtualDevices::PwVirtualDevices(PwConnection& connection, ServerState& server)
    : connection_(connection), server_(server) {
  // Started in the body, when all members the thread uses have been constructed.
  worker_ = std::thread([this] { run(); });
}

PwVirtualDevices::~PwVirtualDevices() { stop(); }

// Returns once the worker has withdrawn the nodes and ended. A second call finds nothing to join.
// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep.
void PwVirtualDevices::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wakeUp_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PwVirtualDevices::update(const std::vector<std::shared_ptr<Device>>& all) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept as weak pointers, so a list waiting for the worker does not keep removed devices alive.
    list_.assign(all.begin(), all.end());
    // A flag of its own, because an empty list is a real order: withdraw everything.
    haveList_ = true;
  }
  wakeUp_.notify_all();
}

void PwVirtualDevices::wake(bool refresh, bool use) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flags are only added here, so several wake-ups before the worker gets to run merge into one
    // pass.
    refresh_ = refresh_ || refresh;
    useChanged_ = useChanged_ || use;
  }
  wakeUp_.notify_all();
}

void PwVirtualDevices::deviceChanged(HalObjectID, uint32_t, const HalPropertyAddress*, void* context) {
  static_cast<PwVirtualDevices*>(context)->wake(true, false);
}

void PwVirtualDevices::run() {
  for (;;) {
    std::vector<std::weak_ptr<Device>> list;
    bool haveList = false, refresh = false, use = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wakeUp_.wait(lock, [&] { return quit_ || haveList_ || refresh_ || useChanged_; });
      if (quit_) break;
      // The work is taken out under the mutex but done without it. Publishing takes the PipeWire
      // loop lock, while onStateChanged runs on that loop and takes the mutex in wake(); holding
      // both here could deadlock.
      haveList = std::exchange(haveList_, false);
      list.swap(list_);
      refresh = std::exchange(refresh_, false);
      use = std::exchange(useChanged_, false);
    }
    // A new list makes a separate refresh needless, since reconcile() reads the facts of each
    // listed plug-in device anyway.
    if (haveList) reconcile(list);
    else if (refresh) refreshFacts();
    // Also runs after a list or a refresh, so that a remade publication's procedure follows the
    // state of its new streams.
    if (use || haveList || refresh)
      for (auto& [id, publication] : published_) publication->followUse();
  }
  // Done on this thread, the only one that touches published_.
  published_.clear();
}

void PwVirtualDevices::reconcile(const std::vector<std::weak_ptr<Device>>& list) {
  std::map<HalObjectID, std::pair<std::shared_ptr<PlugInDevice>, VirtualDeviceFacts>> wanted;
  for (const auto& weak : list) {
    // Null for a device that has gone since the list was made, and for one that does not come from
    // a plug-in.
    auto device = std::dynamic_pointer_cast<PlugInDevice>(weak.lock());
    VirtualDeviceFacts facts;
    if (device && readFacts(*device, &facts)) wanted[device->id()] = {device, facts};
  }
  for (auto it = published_.begin(); it != published_.end();) {
    auto want = wanted.find(it->first);
    // Erases what is no longer wanted and also what cannot be changed in place. The latter is
    // still in wanted, so the loop below publishes it anew, after the old nodes with the same
    // names are gone.
    if (want != wanted.end() && it->second->follow(want->second.second)) ++it;
    else it = published_.erase(it);
  }
  for (auto& [id, entry] : wanted)
    if (!published_.count(id)) publish(entry.first, entry.second);
}

void PwVirtualDevices::refreshFacts() {
  // Devices not published so far stay as the last device list left them.
  std::map<HalObjectID, std::pair<std::shared_ptr<PlugInDevice>, VirtualDeviceFacts>> changed;
  for (auto it = published_.begin(); it != published_.end();) {
    VirtualDeviceFacts facts;
    // A copy, not a reference: erasing the publication drops its own share, and the device is
    // still needed afterwards.
    const std::shared_ptr<PlugInDevice> device = it->second->device();
    const bool keep = readFacts(*device, &facts);
    if (keep && it->second->follow(facts)) {
      ++it;
      continue;
    }
    it = published_.erase(it);
    // Set aside until the walk is over, so that published_ gains no entries while it is being
    // iterated.
    if (keep) changed[device->id()] = {device, facts};
  }
  for (auto& [id, entry] : changed) publish(entry.first, entry.second);
}

void PwVirtualDevices::publish(const std::shared_ptr<PlugInDevice>& device, const VirtualDeviceFacts& facts) {
  auto publication = std::make_unique<Publication>(*this, device, facts);
  // On failure the publication is destroyed on return, which takes back whatever was set up. Not
  // being in published_, the device gets another try with the next device list.
  if (!publication->open()) {
    // A device that vanished in the meantime is an ordinary event and is not reported.
    if (device->alive()) std::fprintf(stderr, "tandrel: cannot offer device %s to PipeWire\n", facts.uid.c_str());
    return;
  }
  published_[device->id()] = std::move(publication);
}

}  // namespace hal::pw
