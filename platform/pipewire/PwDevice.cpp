#include "PwDevice.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "Formats.h"
#include "PwCallbackCost.h"
#include "RtScope.h"
#include "Server.h"
#include "StreamFacts.h"

namespace hal::pw {

namespace {

constexpr int kSetupTimeoutMs = 3000;

// The device whose process callback runs on this thread, null elsewhere.
thread_local PwDevice* tProcessDevice = nullptr;

bool inScope(const HalPropertyAddress& a) { return a.scope == kHalScopeInput; }

uint32_t parseUnsigned(const std::string& text, uint32_t fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  return (end && *end == '\0' && v > 0) ? static_cast<uint32_t>(v) : fallback;
}

uint32_t transportOf(const PwNode& node) {
  const std::string bus = node.prop("device.bus");
  const std::string api = node.prop("device.api");
  if (bus == "usb") return kHalTransportUSB;
  if (bus == "pci") return kHalTransportPCI;
  if (bus == "bluetooth" || api == "bluez5") return kHalTransportBluetooth;
  return kHalTransportVirtual;
}

}  // namespace

double graphRate(const PwGraph& graph, const PwNode* node) {
  if (auto rate = graph.metadataValue("settings", "clock.rate")) {
    uint32_t r = parseUnsigned(*rate, 0);
    if (r) return r;
  }
  if (node) {
    uint32_t r = parseUnsigned(node->prop("audio.rate"), 0);
    if (r) return r;
  }
  return 48000;
}

uint32_t graphQuantum(const PwGraph& graph) {
  if (auto forced = graph.metadataValue("settings", "clock.force-quantum")) {
    uint32_t q = parseUnsigned(*forced, 0);
    if (q) return q;
  }
  if (auto quantum = graph.metadataValue("settings", "clock.quantum")) return parseUnsigned(*quantum, 1024);
  return 1024;
}

uint32_t graphSmallestQuantum(const PwGraph& graph) {
  if (auto forced = graph.metadataValue("settings", "clock.force-quantum"))
    if (uint32_t q = parseUnsigned(*forced, 0)) return q;
  if (auto least = graph.metadataValue("settings", "clock.min-quantum")) return parseUnsigned(*least, 0);
  return 0;
}

std::optional<PwDeviceFacts> deviceFactsFor(const PwGraph& graph, const PwNode& node, bool* pending) {
  if (pending) *pending = false;
  const bool source = node.mediaClass.rfind("Audio/Source", 0) == 0;
  const bool sink = node.mediaClass.rfind("Audio/Sink", 0) == 0;
  if (!source && !sink) return std::nullopt;
  if (node.props.count(kTandrelNodeKey)) return std::nullopt;
  if (node.name.empty()) return std::nullopt;
  PwDeviceFacts f;
  f.nodeId = node.id;
  f.uid = node.name;
  f.name = node.prop("node.description");
  if (f.name.empty()) f.name = node.prop("node.nick");
  if (f.name.empty()) f.name = node.name;
  f.manufacturer = node.prop("device.vendor.name", "PipeWire");
  f.transport = transportOf(node);
  f.input = source;
  // The node's info counts its ports; until the registry announced them
  // all, the channels are not known.
  const size_t announced = graph.portsOf(node.id, source ? PortDirection::Out : PortDirection::In).size();
  if (announced != (source ? node.outputPorts : node.inputPorts)) {
    if (pending) *pending = true;
    return std::nullopt;
  }
  if (source) {
    // A source's recorded channels: its output ports; a virtual source made
    // of a null sink offers only monitor ports, which then are its channels.
    std::vector<const PwPort*> plain, monitors;
    for (const PwPort* p : graph.portsOf(node.id, PortDirection::Out)) (p->monitor ? monitors : plain).push_back(p);
    for (const PwPort* p : plain.empty() ? monitors : plain) f.channels.push_back(p->channel);
  } else {
    for (const PwPort* p : graph.portsOf(node.id, PortDirection::In)) f.channels.push_back(p->channel);
  }
  if (f.channels.empty()) return std::nullopt;
  f.rate = graphRate(graph, &node);
  f.quantum = graphQuantum(graph);
  f.smallestQuantum = graphSmallestQuantum(graph);
  // A driver's own delay, where the node states it (frames at its rate, or
  // nanoseconds).
  f.latency = parseUnsigned(node.prop("latency.internal.rate"), 0);
  if (uint32_t ns = parseUnsigned(node.prop("latency.internal.ns"), 0))
    f.latency += static_cast<uint32_t>(std::llround(double(ns) * f.rate / 1e9));
  return f;
}

// ---------------------------------------------------------------------------
// Stream

bool PwDeviceStream::hasProperty(const HalPropertyAddress& a) { return isStreamProperty(a.selector); }

HalStatus PwDeviceStream::getProperty(const PropertyQuery& q, PropertyOut& out) {
  StreamFacts facts;
  facts.device = owner_.id();
  facts.input = owner_.isInput();
  facts.terminal = owner_.isInput() ? kHalTerminalMicrophone : kHalTerminalSpeaker;
  facts.startingChannel = 1;
  facts.latency = 0;
  facts.channels = owner_.channels();
  facts.rate = owner_.nominalRate();
  std::vector<double> rates{facts.rate};
  facts.rates = &rates;
  return streamProperty(facts, q.selector(), out);
}

// ---------------------------------------------------------------------------
// Device

struct PwDevice::Filter {
  pw_filter* filter = nullptr;
  spa_hook listener{};
  pw_filter_state state = PW_FILTER_STATE_UNCONNECTED;  // loop lock
  std::string error;                                    // loop lock
  std::vector<std::unique_ptr<PwLinkHandle>> links;
};

class PwDevice::Runner : public IORunner {
 public:
  explicit Runner(PwDevice& device) : device_(device) {}
  ~Runner() override { stop(); }
  void stop() override { device_.disarm(); }

 private:
  PwDevice& device_;
};

PwDevice::PwDevice(ServerState& server, std::shared_ptr<PwConnection> connection, PwDeviceFacts facts)
    : Device(server.newObjectID(), server),
      connection_(std::move(connection)),
      nodeId_(facts.nodeId),
      uid_(facts.uid),
      input_(facts.input),
      channels_(static_cast<uint32_t>(facts.channels.size())),
      facts_(std::move(facts)) {}

PwDevice::~PwDevice() {
  destroyFilter();
  // A reconcile request still queued for the loop thread must not find the
  // device gone: let the loop run everything queued so far.
  if (!connection_->inLoopThread()) {
    // With the lock held: the loop's hooks release it while the call waits.
    PwLoopLock lock(connection_->loop());
    pw_loop_invoke(pw_thread_loop_get_loop(connection_->loop()),
                   [](spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }, 0, nullptr, 0, true,
                   nullptr);
  }
}

void PwDevice::createStream() { stream_ = std::make_shared<PwDeviceStream>(server_.newObjectID(), *this); }

PwDeviceFacts PwDevice::facts() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return facts_;
}

double PwDevice::nominalRate() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return facts_.rate;
}

uint32_t PwDevice::requestedFramesLocked() const {
  return frames_ ? frames_ : std::clamp(facts_.quantum, kMinFrames, kMaxFrames);
}

uint32_t PwDevice::bufferFramesLocked() const {
  return std::clamp(std::max(requestedFramesLocked(), facts_.smallestQuantum), kMinFrames, kMaxFrames);
}

uint32_t PwDevice::bufferFrames() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return bufferFramesLocked();
}

uint32_t PwDevice::latencyFrames() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  return facts_.latency;
}

// The filter takes and gives its buffers within the graph cycle in which
// the device's node gives or takes them (measured: a loopback through two
// null nodes adds nothing beyond its own delay), so the device adds only
// what its node reports; a buffer size above the graph's quantum holds
// the difference in the FIFO between the two.
uint32_t PwDevice::safetyOffset() const {
  std::lock_guard<std::mutex> lock(propMutex_);
  const uint32_t frames = bufferFramesLocked();
  return frames > facts_.quantum ? frames - facts_.quantum : 0;
}

void PwDevice::graphChanged(const PwDeviceFacts& graph) {
  bool rateChanged, framesChanged;
  {
    std::lock_guard<std::mutex> lock(propMutex_);
    const uint32_t before = bufferFramesLocked();
    rateChanged = facts_.rate != graph.rate;
    facts_.rate = graph.rate;
    facts_.quantum = graph.quantum;
    facts_.smallestQuantum = graph.smallestQuantum;
    framesChanged = bufferFramesLocked() != before;
  }
  if (!rateChanged && !framesChanged) return;
  const uint32_t frames = bufferFrames();
  const auto restart = [&] { restartIOIf([&] { return rateChanged || runFrames_ != frames; }); };
  if (rateChanged)
    restart();
  else
    keepingFilter(restart);
  if (rateChanged) {
    server_.notify(id(), {{kHalPropNominalSampleRate, kHalScopeGlobal, kHalElementMain}});
    if (stream_)
      server_.notify(stream_->id(), {{kHalPropStreamVirtualFormat, kHalScopeGlobal, kHalElementMain},
                                     {kHalPropStreamPhysicalFormat, kHalScopeGlobal, kHalElementMain}});
  }
  if (framesChanged) server_.notify(id(), {{kHalPropBufferFrameSize, kHalScopeGlobal, kHalElementMain}});
}

bool PwDevice::hasProperty(const HalPropertyAddress& a) { return isCommonProperty(a.selector); }

HalStatus PwDevice::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  if (!hasProperty(a)) return kHalUnknownPropertyError;
  *settable = a.selector == kHalPropBufferFrameSize;
  return kHalNoError;
}

HalStatus PwDevice::getProperty(const PropertyQuery& q, PropertyOut& out) {
  const HalPropertyAddress& a = q.address;
  const bool scopeMatches = a.scope == kHalScopeGlobal || inScope(a) == input_;
  switch (a.selector) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassDevice);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalPropName: return out.string(facts().name);
    case kHalPropManufacturer: return out.string(facts().manufacturer);
    case kHalPropDeviceUID: return out.string(uid_);
    case kHalPropModelUID: return out.string(uid_);
    case kHalPropTransportType: return out.u32(facts().transport);
    case kHalPropRelatedDevices: return out.u32(id());
    case kHalPropClockDomain: return out.u32(id());
    case kHalPropDeviceIsAlive: return out.u32(alive() ? 1 : 0);
    case kHalPropDeviceIsRunning: return out.u32(ioRunning() ? 1 : 0);
    case kHalPropDeviceCanBeDefault: return out.u32(1);
    case kHalPropDeviceCanBeDefaultSystem: return out.u32(1);
    case kHalPropIsHidden: return out.u32(0);
    case kHalPropLatency: return out.u32(scopeMatches ? latencyFrames() : 0);
    case kHalPropSafetyOffset: return out.u32(scopeMatches ? safetyOffset() : 0);
    case kHalPropOwnedObjects:
    case kHalPropStreams: {
      std::vector<HalObjectID> ids;
      if (stream_ && scopeMatches) ids.push_back(stream_->id());
      return out.list(ids);
    }
    case kHalPropControlList: return out.list<HalObjectID>(nullptr, 0);
    case kHalPropNominalSampleRate: return out.f64(nominalRate());
    case kHalPropAvailableNominalSampleRates: {
      const double rate = nominalRate();
      const HalValueRange range{rate, rate};
      return out.list(&range, 1);
    }
    case kHalPropPreferredChannelsForStereo: {
      const uint32_t pair[2] = {1, channels_ >= 2 ? 2u : 1u};
      return out.value(pair);
    }
    case kHalPropPreferredChannelLayout: {
      auto bytes = channelLayout(scopeMatches ? channels_ : 0);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropStreamConfiguration: {
      std::vector<uint32_t> channels;
      if (scopeMatches && a.scope != kHalScopeGlobal) channels.push_back(channels_);
      auto bytes = streamConfiguration(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case kHalPropBufferFrameSize: return out.u32(bufferFrames());
    case kHalPropBufferFrameSizeRange: return out.value(HalValueRange{double(kMinFrames), double(kMaxFrames)});
    default: return kHalUnknownPropertyError;
  }
}

HalStatus PwDevice::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  const HalPropertyAddress& a = q.address;
  if (!hasProperty(a)) return kHalUnknownPropertyError;
  if (a.selector == kHalPropNominalSampleRate) {
    // The graph's clock is the session's: only its own rate is accepted.
    if (size < sizeof(double)) return kHalBadPropertySizeError;
    double rate;
    std::memcpy(&rate, data, sizeof rate);
    return rate == nominalRate() ? kHalNoError : kHalUnsupportedOperationError;
  }
  if (a.selector != kHalPropBufferFrameSize) return kHalUnsupportedOperationError;
  uint32_t requested;
  {
    std::lock_guard<std::mutex> lock(propMutex_);
    requested = requestedFramesLocked();
  }
  HalStatus status = kHalNoError;
  keepingFilter([&] { status = writeBufferFrameSize(size, data, kMinFrames, kMaxFrames, requested, propMutex_, frames_); });
  return status;
}

// A new buffer size changes nothing in the graph but the filter's latency
// (and with it the graph's quantum): the node and its links stay. Taking
// the filter down and linking a new one moved the graph's buffers around
// the device's node, and so around the other programs' streams linked to
// it, in the same moment the quantum changed; a player feeding that node
// crashed inside its own stream's converter now and then, and the device's
// clients lost the audio of the whole relink.
void PwDevice::keepingFilter(const std::function<void()>& restart) {
  keepFilter_.fetch_add(1);
  restart();
  keepFilter_.fetch_sub(1);
  // A filter kept for IO that did not start again goes; one whose IO runs
  // again asks the graph for its new size.
  withControlLock([&](bool running) {
    const std::string latency = std::exchange(latencyToAsk_, std::string());
    if (!running) {
      destroyFilter();
    } else if (filter_ && !latency.empty()) {
      PwLoopLock lock(connection_->loop());
      const spa_dict_item items[] = {{PW_KEY_NODE_LATENCY, latency.c_str()}};
      const spa_dict dict = SPA_DICT_INIT(items, 1);
      pw_filter_update_properties(filter_->filter, nullptr, &dict);
    }
  });
}

// ---------------------------------------------------------------------------
// IO: control side

HalStatus PwDevice::beginIO(IOFormat* format) {
  if (tProcessDevice) return kHalIllegalOperationError;
  const PwDeviceFacts f = facts();
  const uint32_t frames = bufferFrames();
  format->nominalRate = f.rate;
  format->actualRate = f.rate;
  format->frames = frames;
  (input_ ? format->inputs : format->outputs).push_back({channels_});
  format->safetyIn = format->safetyOut = safetyOffset();
  runFrames_ = frames;

  if (filter_) {
    // Kept across a change of the buffer size: the process callback runs on
    // (disarmed until the runner arms it), the FIFO keeps what it holds, and
    // the node asks for the new size once the IO runs again
    // (keepingFilter): that waits for PipeWire's loop, which may be busy, and
    // a graph cycle that came while the device's cycles were stopped would
    // reach its clients a whole cycle late.
    latencyToAsk_ = std::to_string(frames) + "/" + std::to_string(static_cast<unsigned>(f.rate));
    return kHalNoError;
  }

  // Everything the process callback touches exists before the filter does.
  if (fifo_.size() != channels_) {
    fifo_.assign(channels_, std::vector<float>(size_t(kMaxQuantum) + kMaxFrames, 0.0f));
  }
  fifoFill_ = 0;
  ports_.assign(channels_, nullptr);
  inputBuffers_.assign(channels_, nullptr);
  if (input_ && lastInput_.size() != channels_) lastInput_.assign(channels_, std::vector<float>(kMaxQuantum, 0.0f));
  lastInputFrames_ = 0;

  auto filter = std::make_unique<Filter>();
  bool setupFailed = false;
  {
    PwLoopLock lock(connection_->loop());
    const std::string name = "tandrel-io." + uid_;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, input_ ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "DSP",
        PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, ("tandrel: " + f.name).c_str(),
        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", kTandrelNodeKey, "device-io", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", frames, static_cast<unsigned>(f.rate));
    filter->filter = pw_filter_new(connection_->core(), name.c_str(), props);
    if (!filter->filter) return kHalUnspecifiedError;
    static const pw_filter_events events = [] {
      pw_filter_events e{};
      e.version = PW_VERSION_FILTER_EVENTS;
      e.process = &PwDevice::onProcess;
      e.state_changed = [](void* data, pw_filter_state, pw_filter_state state, const char* error) {
        auto* self = static_cast<PwDevice*>(data);
        if (self->filter_) {
          self->filter_->state = state;
          if (error) self->filter_->error = error;
        }
        pw_thread_loop_signal(self->connection_->loop(), false);
      };
      return e;
    }();
    filter_ = std::move(filter);
    pw_filter_add_listener(filter_->filter, &filter_->listener, &events, this);
    for (uint32_t c = 0; c < channels_; ++c) {
      const std::string& channel = f.channels[c];
      const std::string portName =
          std::string(input_ ? "input_" : "output_") + (channel.empty() ? std::to_string(c + 1) : channel);
      pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                   portName.c_str(), nullptr);
      if (!channel.empty()) pw_properties_set(portProps, PW_KEY_AUDIO_CHANNEL, channel.c_str());
      ports_[c] = pw_filter_add_port(filter_->filter, input_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                     PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(uint64_t), portProps, nullptr, 0);
      if (!ports_[c]) break;
    }
    setupFailed = std::find(ports_.begin(), ports_.end(), nullptr) != ports_.end() ||
                  pw_filter_connect(filter_->filter,
                                    static_cast<pw_filter_flags>(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE),
                                    nullptr, 0) < 0;
  }
  auto fail = [&] {
    destroyFilter();
    return kHalUnspecifiedError;
  };
  if (setupFailed) return fail();

  // The filter's node, its ports in the mirror, then the links to the device.
  uint32_t filterNode = SPA_ID_INVALID;
  bool ok = connection_->waitOnLoop(
      [&] {
        if (filter_->state == PW_FILTER_STATE_ERROR) return true;
        filterNode = pw_filter_get_node_id(filter_->filter);
        return filterNode != SPA_ID_INVALID;
      },
      kSetupTimeoutMs);
  if (!ok || filterNode == SPA_ID_INVALID) return fail();
  const PortDirection ours = input_ ? PortDirection::In : PortDirection::Out;
  if (!connection_->waitUntil([&](const PwGraph& g) { return g.portsOf(filterNode, ours).size() == channels_; },
                              kSetupTimeoutMs))
    return fail();
  std::string error;
  auto links = input_ ? connection_->linkNodes(nodeId_, filterNode, kSetupTimeoutMs, &error)
                      : connection_->linkNodes(filterNode, nodeId_, kSetupTimeoutMs, &error);
  if (links.empty()) return fail();
  filter_->links = std::move(links);
  // The filter starts once all its links are made.
  {
    PwLoopLock lock(connection_->loop());
    pw_filter_set_active(filter_->filter, true);
  }
  filterNodeId_.store(filterNode, std::memory_order_release);
  return kHalNoError;
}

HalStatus PwDevice::startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
  ownClockTimeline(format, now, line, firstN);
  // An input's restart with the filter kept goes on following the graph's
  // cycles (its process callback keeps doing so meanwhile).
  if (keepFilter_.load() == 0 || !input_) cycles_.restart();
  based_ = false;
  startN_ = *firstN;
  return kHalNoError;
}

std::unique_ptr<IORunner> PwDevice::makeRunner() {
  armed_.store(true, std::memory_order_seq_cst);
  return std::make_unique<Runner>(*this);
}

void PwDevice::disarm() {
  armed_.store(false, std::memory_order_seq_cst);
  if (tProcessDevice) return;  // on the data thread no other callback runs
  const uint64_t seq = processSeq_.load(std::memory_order_seq_cst);
  if (!(seq & 1u)) return;
  while (processSeq_.load(std::memory_order_acquire) == seq) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void PwDevice::endIO() {
  if (keepFilter_.load() > 0 && alive() && filter_) return;  // IO starts again at once (keepingFilter)
  destroyFilter();
}

void PwDevice::destroyFilter() {
  if (!filter_) return;
  filterNodeId_.store(0, std::memory_order_release);
  std::unique_ptr<Filter> filter = std::move(filter_);
  if (tProcessDevice) {
    // On the data thread the loop lock is out of reach: the loop thread
    // destroys the filter (its callbacks are disarmed already).
    Filter* raw = filter.release();
    pw_loop_invoke(
        pw_thread_loop_get_loop(connection_->loop()),
        [](spa_loop*, bool, uint32_t, const void* data, size_t, void*) {
          Filter* f;
          std::memcpy(&f, data, sizeof f);
          f->links.clear();
          spa_hook_remove(&f->listener);
          pw_filter_destroy(f->filter);
          delete f;
          return 0;
        },
        0, &raw, sizeof raw, false, nullptr);
    return;
  }
  filter->links.clear();
  PwLoopLock lock(connection_->loop());
  spa_hook_remove(&filter->listener);
  pw_filter_destroy(filter->filter);
}

int PwDevice::reconcileOnLoop(spa_loop*, bool, uint32_t, const void*, size_t, void* user) {
  auto* device = static_cast<PwDevice*>(user);
  if (auto self = device->weak_from_this().lock())
    device->server_.postReconcile(std::static_pointer_cast<Device>(self));
  return 0;
}

// ---------------------------------------------------------------------------
// IO: the data thread

void PwDevice::onProcess(void* data, spa_io_position* position) { static_cast<PwDevice*>(data)->process(position); }

void PwDevice::process(spa_io_position* position) {
  CallbackCostScope cost(position);
  RealTimeMark realTime;
  noteCycle(held_, position);
  processSeq_.fetch_add(1, std::memory_order_seq_cst);
  processCalls_.fetch_add(1, std::memory_order_relaxed);
  PwDevice* outer = tProcessDevice;
  tProcessDevice = this;

  const uint32_t q = position ? position->clock.duration : 0;
  const bool armed = armed_.load(std::memory_order_seq_cst);
  if (!armed || q == 0 || q > kMaxQuantum) {
    // Outputs give silence; inputs hand their buffers back, so that the
    // links keep flowing until cycles run. While IO restarts at a new
    // buffer size with the filter kept (the graph's quantum changed), an
    // input keeps what its cycles bring in the FIFO, which the restarted
    // IO goes on from, and keeps following the graph's time: the graph's
    // cycles that fall into the restart would otherwise be lost to the
    // device's clients.
    const bool keep = input_ && keepFilter_.load() > 0 && position && q != 0 && q <= kMaxQuantum;
    const bool repeated = input_ && takeInputBuffers(q);
    GraphCycleClock::Put put;
    if (keep) put = inputCallback(cycles_, &quantumRate_, runFrames_, position->clock, q, repeated, nullptr);
    const uint32_t room = uint32_t(fifo_.empty() ? 0 : fifo_.front().size()) - fifoFill_;
    const uint32_t silence = uint32_t(std::min<uint64_t>(put.silence, room));
    const uint32_t taken = uint32_t(std::min<uint64_t>(put.kept, room - silence));
    for (uint32_t c = 0; c < ports_.size(); ++c) {
      if (!input_) {
        if (float* buffer = static_cast<float*>(pw_filter_get_dsp_buffer(ports_[c], q))) std::fill_n(buffer, q, 0.0f);
        continue;
      }
      const float* buffer = inputBuffers_[c];
      float* dst = fifo_[c].data() + fifoFill_;
      std::fill_n(dst, silence, 0.0f);
      if (buffer)
        std::copy_n(buffer, taken, dst + silence);
      else
        std::fill_n(dst + silence, taken, 0.0f);
    }
    fifoFill_ += silence + taken;
  } else {
    int64_t advance = 0;
    // What an input's callback puts (inputCallback). For an output, on a
    // second callback in a cycle the start of what it plays is time whose
    // frames the drop for the cycle found lost already took
    // (GraphCycleClock::output), and the device's time advances by what is
    // played of it.
    GraphCycleClock::Put put;
    GraphCycleClock::Take take;
    if (input_) {
      const bool repeated = takeInputBuffers(q);
      put = inputCallback(cycles_, &quantumRate_, runFrames_, position->clock, q, repeated, &advance);
    } else {
      const GraphCycleClock::Step step =
          followGraph(cycles_, &quantumRate_, false, runFrames_, position->clock, q, nullptr);
      take = cycles_.output(step.lost, q);
      if (!step.first) advance = (step.again ? q : step.advance) - take.silence;
    }
    // The first cycle after the IO (re)started bases the device's sample
    // time on its new timeline.
    if (!based_) {
      quantumSample_ = startN_;
      based_ = true;
    } else {
      quantumSample_ += advance;
    }
    const uint32_t frames = runFrames_;
    if (input_) {
      const auto take = [&](uint32_t count, bool silence) {
        for (uint32_t c = 0; c < channels_; ++c) {
          float* dst = fifo_[c].data() + fifoFill_;
          const float* in = silence ? nullptr : inputBuffers_[c];
          if (in)
            std::copy_n(in, count, dst);
          else
            std::fill_n(dst, count, 0.0f);
        }
        fifoFill_ += count;
        while (fifoFill_ >= frames) runDueCycle(cycles_.nsec(), false);
      };
      for (uint64_t left = put.silence; left > 0;) {
        const uint32_t count = uint32_t(std::min<uint64_t>(left, kMaxQuantum));
        take(count, true);
        left -= count;
      }
      take(uint32_t(put.kept), false);
    } else {
      const auto drop = [&](uint32_t count) {
        for (uint32_t c = 0; c < channels_; ++c) {
          float* data = fifo_[c].data();
          std::memmove(data, data + count, sizeof(float) * (fifoFill_ - count));
        }
        fifoFill_ -= count;
      };
      for (uint32_t left = take.dropped; left > 0;) {
        if (fifoFill_ == 0) runDueCycle(cycles_.nsec(), false);
        const uint32_t count = std::min(left, fifoFill_);
        drop(count);
        left -= count;
      }
      while (fifoFill_ < take.played) runDueCycle(cycles_.nsec(), false);
      for (uint32_t c = 0; c < channels_; ++c)
        if (float* out = static_cast<float*>(pw_filter_get_dsp_buffer(ports_[c], q))) {
          std::fill_n(out, take.silence, 0.0f);
          std::copy_n(fifo_[c].data(), take.played, out + take.silence);
        }
      drop(take.played);
    }
    if (takeReconcileRequest()) {
      // A procedure stopped the device's last procedure from its own cycle:
      // the IO stops outside the data thread.
      pw_loop_invoke(pw_thread_loop_get_loop(connection_->loop()), &PwDevice::reconcileOnLoop, 0, nullptr, 0, false,
                     this);
    }
  }

  tProcessDevice = outer;
  processSeq_.fetch_add(1, std::memory_order_seq_cst);
}

// Every frame the callback brings is put, and silence only for time no
// callback brought (GraphCycleClock::input, the capture's rule too). The
// device's time advances by the graph's time, and by the frames a second
// callback in a cycle puts beyond it (the time found lost later that they
// stand in for puts no silence, and takes as much back).
GraphCycleClock::Put PwDevice::inputCallback(GraphCycleClock& cycles, double* rate, uint32_t runFrames,
                                             const spa_io_clock& clock, uint32_t q, bool repeated,
                                             int64_t* advance) {
  uint32_t longer = 0;
  const GraphCycleClock::Step step = followGraph(cycles, rate, true, runFrames, clock, q, &longer);
  GraphCycleClock::Put put = cycles.input(step.lost, q, repeated);
  // No second callback brings the time of a cycle longer than its quantum:
  // that silence goes at once.
  put.silence += longer;
  if (advance && !step.first) *advance = (step.again ? 0 : step.advance) + put.ahead;
  return put;
}

bool PwDevice::takeInputBuffers(uint32_t q) {
  const bool fits = q != 0 && q <= kMaxQuantum && lastInput_.size() == ports_.size();
  bool same = fits && q == lastInputFrames_;
  uint32_t kept = fits ? q : 0;
  for (uint32_t c = 0; c < ports_.size(); ++c) {
    const auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(ports_[c], q));
    inputBuffers_[c] = in;
    if (!in || !fits) {
      same = false;
      kept = 0;
      continue;
    }
    if (same && std::memcmp(in, lastInput_[c].data(), sizeof(float) * q) != 0) same = false;
    std::copy_n(in, q, lastInput_[c].data());
  }
  lastInputFrames_ = kept;
  return same;
}

// Frames of the graph's time that passed without a cycle of ours
// (GraphCycleClock): their audio is gone, and the device runs on through
// them as a sound card's clock would: an input delivers silence for them
// and an output drops what it would have played, so the clients' rings keep
// the fill their clocks give instead of missing those frames for good or
// carrying them as latency. A longer pause is a new start (followClock
// skips it). A restart with the filter kept (a new buffer size) goes on
// following the graph's cycles. Returns the cycle's step; for an input,
// `longer` (where given) gets the frames by which the cycle lasts beyond
// its quantum.
GraphCycleClock::Step PwDevice::followGraph(GraphCycleClock& cycles, double* quantumRate, bool input,
                                            uint32_t runFrames, const spa_io_clock& clock, uint32_t q,
                                            uint32_t* longer) {
  const double nominal = clock.rate.num ? double(clock.rate.denom) / double(clock.rate.num) : *quantumRate;
  const double rate = nominal * (clock.rate_diff > 0 ? clock.rate_diff : 1.0);
  const uint32_t last = cycles.quantum();
  const bool steady = cycles.steady();
  const uint32_t bridged = bridgedLossFrames(cycles, runFrames);
  const GraphCycleClock::Step step = cycles.next(clock.nsec, q, rate, bridged);
  // An input's first cycle at a smaller quantum, which the graph's clock
  // announces a cycle early, lasts longer than the quantum it carries: the
  // difference is silence before its frames, at once, so that no ring of
  // the device's clients runs dry first; the next cycle is then due a
  // whole such length later. (A second callback in that cycle has no more
  // of it to give.)
  if (input && q < last && clock.next_nsec > clock.nsec && steady && !step.again) {
    const double expected = double(clock.next_nsec - clock.nsec) * rate / 1e9;
    if (expected > 1.25 * q && expected - q <= bridged) {
      const auto length = static_cast<uint32_t>(std::llround(expected));
      if (longer) *longer = length - q;
      cycles.lengthen(length);
    }
  }
  *quantumRate = rate;
  return step;
}

void PwDevice::followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) {
  (void)now;
  const int64_t s = quantumSample_;
  line->anchorHost = cycles_.nsec();
  line->anchorSample = static_cast<double>(s);
  line->rate = quantumRate_;
  // After lost graph cycles the next buffer is due further on: skip as many
  // whole buffers, so that sample times stay on the device's grid.
  const int64_t slack =
      int64_t(bridgedLossFrames(cycles_, frames)) + 2 * static_cast<int64_t>(std::max(frames, cycles_.quantum()));
  if (s - *nextN > slack) *nextN += (s - *nextN) / frames * frames;
}

void PwDevice::readInput(const CycleTimes& times, IOBuffers& io) {
  if (!input_) return;
  const uint32_t frames = times.frames;
  float* dst = io.inData.data();
  for (uint32_t c = 0; c < channels_; ++c) {
    const float* src = fifo_[c].data();
    for (uint32_t i = 0; i < frames; ++i) dst[size_t(i) * channels_ + c] = src[i];
    std::memmove(fifo_[c].data(), src + frames, sizeof(float) * (fifoFill_ - frames));
  }
  fifoFill_ -= frames;
}

void PwDevice::writeOutput(const CycleTimes& times, IOBuffers& io) {
  if (input_) return;
  const uint32_t frames = times.frames;
  const float* src = io.mixData.data();
  for (uint32_t c = 0; c < channels_; ++c) {
    float* dst = fifo_[c].data() + fifoFill_;
    for (uint32_t i = 0; i < frames; ++i) dst[i] = src[size_t(i) * channels_ + c];
  }
  fifoFill_ += frames;
}

}  // namespace hal::pw
