/*
 * Builds the plug-ins that the test modules export. MakeFactory wraps a list of ClassEntry recipes
 * in a TestFactory, whose createInstance runs the matching recipe and yields a TestPlug that plays
 * component, controller or both, as its EffectConfig says. The host's calls leave counts and
 * last-seen values in one shared TestProbe, which TandrelTest_probe hands out together with
 * functions that act on the plug-in. Those actions find the newest component and the kept handler
 * through globals guarded by gLinks.
 */
#include "TestPluginKit.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vstspeaker.h"

namespace tandrel_test {
namespace {

// Opens a saved state; the gain follows as a raw double, which makes 12 bytes in all.
constexpr char kStateMagic[4] = {'T', 'G', 'S', 'T'};

// The most recent component and the handler the most recent controller was
// given. The handler is kept with a reference of its own, as a careless
// plug-in might keep it, so tests can call it after the host let go.
std::mutex gLinks;
// Held without a reference; the component's destructor clears it under gLinks.
TestPlug* gLastComponent = nullptr;
IComponentHandler* gHandler = nullptr;
int gModuleEntries = 0;

// The new handler is referenced before the old one is released, so passing the same handler again
// cannot drop its last reference on the way. Null just lets go of the kept one.
void KeepHandler(IComponentHandler* handler) {
  std::lock_guard<std::mutex> guard(gLinks);
  if (handler) handler->addRef();
  if (gHandler) gHandler->release();
  gHandler = handler;
}

// Returns the handler with a reference added under the lock, which the caller must release. The
// caller can then use it with gLinks free, so a host that answers by calling setComponentHandler
// does not deadlock on the mutex.
IComponentHandler* KeptHandler() {
  std::lock_guard<std::mutex> guard(gLinks);
  if (gHandler) gHandler->addRef();
  return gHandler;
}

SpeakerArrangement ArrangementFor(int32 channels) {
  if (channels == 1) return SpeakerArr::kMono;
  if (channels == 2) return SpeakerArr::kStereo;
  // Sets the lowest bits, one for each channel: 6 gives 0x3F. Mono is treated apart because its
  // speaker has a bit of its own, where this formula would give the left speaker.
  return (SpeakerArrangement{1} << channels) - 1;
}

int32 ChannelsOf(SpeakerArrangement arrangement) {
  int32 count = 0;
  // Each turn clears the lowest set bit, so 0x3F takes six turns and an empty arrangement counts
  // 0.
  for (; arrangement != 0; arrangement &= arrangement - 1) ++count;
  return count;
}

// Texts of the test plug-ins are ASCII.
void CopyText(char16* target, std::size_t size, const std::string& text) {
  std::size_t i = 0;
  // Stops one short of size to leave room for the null. The step through unsigned char keeps a
  // byte above 0x7F from turning into a negative value.
  for (; i + 1 < size && i < text.size(); ++i) target[i] = static_cast<char16>(static_cast<unsigned char>(text[i]));
  target[i] = 0;
}

void CopyText(char8* target, std::size_t size, const std::string& text) {
  // The size must be at least 1, since size - 1 would wrap around at 0. Longer text is cut: "Gain"
  // in a field of 4 becomes "Gai".
  std::size_t n = std::min(size - 1, text.size());
  std::memcpy(target, text.data(), n);
  target[n] = 0;
}

// Reads a state written by getState; false when it is not one.
bool ReadState(IBStream* state, double& value) {
  char magic[4] = {};
  int32 got = 0;
  // The byte count is checked besides the result, because a stream may report success after a
  // short read. Until the mark has matched, value is left untouched.
  if (state->read(magic, 4, &got) != kResultOk || got != 4 || std::memcmp(magic, kStateMagic, 4) != 0) {
    return false;
  }
  return state->read(&value, sizeof value, &got) == kResultOk && got == sizeof value;
}

template <typename Interface>
bool Is(const TUID iid) {
  return FUnknownPrivate::iidEqual(iid, Interface::iid);
}

}  // namespace

TestProbe& Probe() {
  static TestProbe probe;
  return probe;
}

// --- TestPlug ----------------------------------------------------------------

TestPlug::TestPlug(const EffectConfig& config)
    : config_(config),
      latency_(config.latency),
      inChannels_(config.channels),
      outChannels_(config.channels),
      ring_(static_cast<std::size_t>(kRingChannels) * kRingFrames, 0.0f) {
  if (isComponent()) {
    Probe().componentsAlive++;
    std::lock_guard<std::mutex> guard(gLinks);
    gLastComponent = this;
  }
  if (isController()) Probe().controllersAlive++;
}

TestPlug::~TestPlug() {
  if (isComponent()) {
    Probe().componentsAlive--;
    std::lock_guard<std::mutex> guard(gLinks);
    // Only the newest component clears the link; an older one that dies later must not cut the
    // probe off from its successor.
    if (gLastComponent == this) gLastComponent = nullptr;
  }
  if (isController()) Probe().controllersAlive--;
}

tresult TestPlug::queryInterface(const TUID iid, void** obj) {
  void* answer = nullptr;
  if (Is<FUnknown>(iid) || Is<IPluginBase>(iid)) {
    // FUnknown is reachable through several bases, so one path is fixed for each role: IComponent
    // for a component, otherwise IEditController. Asking again then gives the same pointer.
    answer = static_cast<IComponent*>(this);
    if (!isComponent()) answer = static_cast<IEditController*>(this);
  } else if (isComponent() && Is<IComponent>(iid)) {
    answer = static_cast<IComponent*>(this);
  } else if (isComponent() && config_.hasProcessor && Is<IAudioProcessor>(iid)) {
    answer = static_cast<IAudioProcessor*>(this);
  } else if (isController() && Is<IEditController>(iid)) {
    // An object that is component and controller in one has no other half to be connected to, so
    // it offers no connection point.
    answer = static_cast<IEditController*>(this);
  } else if (config_.role != EffectConfig::Role::SingleComponent && Is<IConnectionPoint>(iid)) {
    answer = static_cast<IConnectionPoint*>(this);
  }
  *obj = answer;
  if (!answer) return kNoInterface;
  addRef();
  return kResultOk;
}

uint32 TestPlug::addRef() { return ++refCount_; }

uint32 TestPlug::release() {
  // Kept in a local because the members are gone after the delete.
  uint32 left = --refCount_;
  if (left == 0) delete this;
  return left;
}

tresult TestPlug::initialize(FUnknown* context) {
  // A real plug-in asks for the host application; the test ones insist on it.
  if (!context) return kResultFalse;
  return kResultOk;
}

tresult TestPlug::terminate() {
  // Goes through setComponentHandler so that the probe's keepHandler switch holds here too.
  if (isController()) setComponentHandler(nullptr);
  return kResultOk;
}

tresult TestPlug::getControllerClassId(TUID classId) {
  const ClassId none{};
  // A controller ID left at zeros means that the component names no separate controller.
  if (config_.role != EffectConfig::Role::Component ||
      std::memcmp(config_.controllerId.bytes, none.bytes, 16) == 0) {
    return kResultFalse;
  }
  std::memcpy(classId, config_.controllerId.bytes, 16);
  return kResultTrue;
}

int32 TestPlug::getBusCount(MediaType type, BusDirection dir) {
  if (type != kAudio) return 0;
  return dir == kInput ? 1 + config_.sideInputs : 1;
}

int32 TestPlug::channelsOf(BusDirection dir, int32 index) const {
  if (index > 0) return 1;  // side inputs are mono
  return dir == kInput ? inChannels_ : outChannels_;
}

tresult TestPlug::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) {
  // Because the limit comes from getBusCount, which is 0 for types other than audio, those are
  // refused here as well.
  if (type != kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
  bus = BusInfo{};
  bus.mediaType = kAudio;
  bus.direction = dir;
  bus.channelCount = channelsOf(dir, index);
  bus.busType = index == 0 ? kMain : kAux;
  // Side buses are not active by default, so a host has to switch them on itself.
  bus.flags = index == 0 ? BusInfo::kDefaultActive : 0;
  CopyText(bus.name, 128, index == 0 ? "Main" : "Side");
  return kResultOk;
}

tresult TestPlug::setActive(TBool state) {
  if (state && config_.refusesActivation) return kResultFalse;
  active_ = state != 0;
  if (active_) {
    // Clears the delay line, so sound from before a deactivation cannot come out after the next
    // activation.
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    ringPos_ = 0;
    Probe().activations++;
  } else {
    Probe().deactivations++;
  }
  return kResultOk;
}

tresult TestPlug::getState(IBStream* state) {
  if (!state) return kInvalidArgument;
  if (!config_.writesState) return kResultOk;
  double value = gain_.load();
  int32 written = 0;
  state->write(const_cast<char*>(kStateMagic), 4, &written);
  state->write(&value, sizeof value, &written);
  return written == sizeof value ? kResultOk : kResultFalse;
}

tresult TestPlug::setState(IBStream* state) {
  double value = 0.0;
  // The gain changes only after the whole state has been read, so a foreign or cut-off state
  // leaves it alone.
  if (!state || !ReadState(state, value)) return kResultFalse;
  gain_.store(value);
  return kResultOk;
}

// Looks at the first bus each way, the main one; side inputs stay mono whatever is asked for. A
// refusal leaves the earlier channel counts in force.
tresult TestPlug::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                     int32 numOuts) {
  if (numIns < 1 || numOuts < 1 || !inputs || !outputs) return kResultFalse;
  const int32 in = ChannelsOf(inputs[0]);
  const int32 out = ChannelsOf(outputs[0]);
  switch (config_.accept) {
    case EffectConfig::Accept::MonoOnly:
      return in == 1 && out == 1 ? kResultTrue : kResultFalse;
    case EffectConfig::Accept::MatchingInOut:
      // Capped at kRingChannels, the number of rows in the delay line. Under Anything there may be
      // more channels, and process passes the extra ones on without delay.
      if (in != out || in < 1 || in > kRingChannels) return kResultFalse;
      break;
    case EffectConfig::Accept::Anything:
      if (in < 1 || out < 1) return kResultFalse;
      break;
  }
  inChannels_ = in;
  outChannels_ = out;
  return kResultTrue;
}

tresult TestPlug::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
  if (!config_.statesArrangement) return kResultFalse;
  if (index < 0 || index >= getBusCount(kAudio, dir)) return kInvalidArgument;
  arr = ArrangementFor(channelsOf(dir, index));
  return kResultOk;
}

tresult TestPlug::canProcessSampleSize(int32 size) { return size == kSample32 ? kResultTrue : kResultFalse; }

uint32 TestPlug::getLatencySamples() { return static_cast<uint32>(latency_.load()); }

tresult TestPlug::setupProcessing(ProcessSetup& setup) {
  // Counted before the refusals, while the block size and sample rate below are recorded only for
  // a setup that succeeds.
  Probe().setupCalls++;
  if (config_.refusesSetup) return kResultFalse;
  // Judged by the counts that setBusArrangements stored last, so a host must change the
  // arrangement first and then set up again.
  if (config_.setupNeedsStereo && (inChannels_ != 2 || outChannels_ != 2)) return kResultFalse;
  Probe().lastMaxBlock = setup.maxSamplesPerBlock;
  Probe().lastSampleRate = setup.sampleRate;
  return kResultOk;
}

tresult TestPlug::process(ProcessData& data) {
  TestProbe& probe = Probe();
  probe.processCalls++;
  probe.lastNumSamples = data.numSamples;
  if (data.processContext) {
    probe.lastContextState = data.processContext->state;
    probe.lastTempo = data.processContext->tempo;
  }
  // Changes are applied before the check for an empty block, so a call with no samples still
  // delivers its parameters.
  if (IParameterChanges* changes = data.inputParameterChanges; changes && changes->getParameterCount() > 0) {
    int points = 0;
    for (int32 i = 0; i < changes->getParameterCount(); ++i) {
      IParamValueQueue* queue = changes->getParameterData(i);
      if (!queue) continue;
      points += queue->getPointCount();
      int32 offset = 0;
      ParamValue value = 0;
      // Only the last point of each queue is used, and it holds for the whole block: with points
      // at offsets 0 and 100, samples 0 to 99 get the second value too. The probe keeps the point
      // of the last queue that had one, whatever its parameter, while the gain follows parameter 0
      // alone.
      if (queue->getPointCount() > 0 && queue->getPoint(queue->getPointCount() - 1, offset, value) == kResultTrue) {
        if (queue->getParameterId() == 0) gain_.store(value);
        probe.lastChangeOffset = offset;
        probe.lastChangeValue = value;
      }
    }
    probe.lastChangeQueues = changes->getParameterCount();
    probe.lastChangePoints = points;
  }
  if (data.numSamples <= 0 || data.numOutputs < 1) return kResultOk;

  int sideChannels = 0;
  for (int32 bus = 1; bus < data.numInputs; ++bus) {
    for (int32 c = 0; c < data.inputs[bus].numChannels; ++c) {
      // Reads the last sample of each side channel, so a buffer shorter than the block is really
      // touched. Volatile keeps the compiler from dropping a read whose value goes unused.
      volatile float sample = data.inputs[bus].channelBuffers32[c][data.numSamples - 1];
      (void)sample;
      ++sideChannels;
    }
  }
  probe.sideBusChannelsRead = sideChannels;

  const AudioBusBuffers& out = data.outputs[0];
  const AudioBusBuffers* in = data.numInputs > 0 ? &data.inputs[0] : nullptr;
  // The normalized value 0.5, which getParameterInfo gives as the default, means unchanged level;
  // 1.0 doubles it.
  const float factor = static_cast<float>(2.0 * gain_.load());
  // At most kRingFrames - 1, because a delay of the full ring would wrap round to the sample just
  // written and so delay nothing.
  const int32 delay = std::clamp(latency_.load(), 0, kRingFrames - 1);
  for (int32 s = 0; s < data.numSamples; ++s) {
    for (int32 c = 0; c < out.numChannels; ++c) {
      // An output channel without a matching input channel gets silence.
      float x = in && c < in->numChannels ? in->channelBuffers32[c][s] : 0.0f;
      if (delay > 0 && c < kRingChannels) {
        float* ring = &ring_[static_cast<std::size_t>(c) * kRingFrames];
        ring[ringPos_] = x;
        // Adding kRingFrames keeps the index from going negative: at position 10 with a delay of
        // 64 it reads slot kRingFrames - 54, which was written 64 samples ago.
        x = ring[(ringPos_ - delay + kRingFrames) % kRingFrames];
      }
      out.channelBuffers32[c][s] = x * factor;
    }
    // Moves on once a frame, after the channel loop, so the channels share one position and stay
    // aligned.
    ringPos_ = (ringPos_ + 1) % kRingFrames;
  }
  return kResultOk;
}

tresult TestPlug::setComponentState(IBStream* state) {
  double value = 0.0;
  if (!state || !ReadState(state, value)) return kResultFalse;
  // The value lives in the probe, not in the object, so the controllers using that probe share it
  // and tests can read it.
  Probe().controllerValue = value;
  return kResultOk;
}

tresult TestPlug::getParameterInfo(int32 index, ParameterInfo& info) {
  if (index != 0) return kInvalidArgument;
  info = ParameterInfo{};
  info.id = 0;
  CopyText(info.title, 128, "Gain");
  info.defaultNormalizedValue = 0.5;
  info.flags = ParameterInfo::kCanAutomate;
  return kResultOk;
}

ParamValue TestPlug::getParamNormalized(ParamID id) { return id == 0 ? Probe().controllerValue.load() : 0.0; }

tresult TestPlug::setParamNormalized(ParamID id, ParamValue value) {
  if (id != 0) return kInvalidArgument;
  Probe().controllerValue = value;
  return kResultOk;
}

// While keepHandler is set, a null is ignored and the old handler stays until another arrives or
// the probe's dropHandler is called.
tresult TestPlug::setComponentHandler(IComponentHandler* handler) {
  // Null takes the handler back; a careless plug-in holds on to it.
  if (handler || !Probe().keepHandler) KeepHandler(handler);
  return kResultOk;
}

IPlugView* TestPlug::createView(FIDString) {
  // Counts the requests, including those answered with null because the class has no editor.
  Probe().viewsCreated++;
  return config_.makeView ? config_.makeView() : nullptr;
}

tresult TestPlug::connect(IConnectionPoint* other) {
  if (!other || peer_) return kResultFalse;
  peer_ = other;
  peer_->addRef();
  // Both halves get a connect call, so only the controller counts and one pair adds 1. The same
  // holds in disconnect.
  if (isController()) Probe().connectedPairs++;
  return kResultOk;
}

tresult TestPlug::disconnect(IConnectionPoint* other) {
  if (!peer_ || other != peer_) return kResultFalse;
  peer_->release();
  peer_ = nullptr;
  if (isController()) Probe().connectedPairs--;
  return kResultOk;
}

// --- factory -----------------------------------------------------------------

namespace {

// Describes and creates the classes of one module. The level limits which factory interfaces are
// answered, while richestInfo limits the class information of a single entry, so a level 3 factory
// can still hold a class known only in the plain form.
class TestFactory final : public IPluginFactory3 {
 public:
  TestFactory(int level, std::string vendor, std::vector<ClassEntry> classes)
      : level_(level), vendor_(std::move(vendor)), classes_(std::move(classes)) {}

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    const bool answers = Is<FUnknown>(iid) || Is<IPluginFactory>(iid) ||
                         (level_ >= 2 && Is<IPluginFactory2>(iid)) || (level_ >= 3 && Is<IPluginFactory3>(iid));
    *obj = answers ? static_cast<IPluginFactory3*>(this) : nullptr;
    if (!answers) return kNoInterface;
    addRef();
    return kResultOk;
  }
  uint32 PLUGIN_API addRef() override { return ++refCount_; }
  uint32 PLUGIN_API release() override {
    uint32 left = --refCount_;
    if (left == 0) delete this;
    return left;
  }

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    *info = PFactoryInfo();
    CopyText(info->vendor, PFactoryInfo::kNameSize, vendor_);
    CopyText(info->url, PFactoryInfo::kURLSize, "https://tandrel.invalid");
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }
  int32 PLUGIN_API countClasses() override { return static_cast<int32>(classes_.size()); }
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return fill(index, info); }
  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
    const ClassEntry* entry = at(index);
    // An index out of range passes this test and is refused in fill with kInvalidArgument, which
    // keeps a bad index apart from a form that is not offered.
    if (entry && entry->richestInfo < 2) return kNotImplemented;
    return fill(index, info);
  }
  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    const ClassEntry* entry = at(index);
    if (entry && entry->richestInfo < 3) return kNotImplemented;
    return fill(index, info);
  }
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    for (const auto& entry : classes_) {
      if (std::memcmp(entry.cid.bytes, cid, 16) != 0 || !entry.create) continue;
      FUnknown* object = entry.create();
      TUID wanted;
      // The iid argument is typed as a string but points to 16 raw bytes, so it is copied by
      // length and not as text.
      std::memcpy(wanted, iid, 16);
      tresult result = object->queryInterface(wanted, obj);
      // The recipe returns the object with one reference and queryInterface adds another on
      // success. Dropping the first leaves the host as sole owner, or destroys the object when the
      // interface was refused.
      object->release();
      return result;
    }
    return kNoInterface;
  }
  tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }

 private:
  // Fills any of the three class-information records.
  template <typename Info>
  tresult fill(int32 index, Info* info) const {
    const ClassEntry* entry = at(index);
    if (!entry) return kInvalidArgument;
    *info = Info();
    std::memcpy(info->cid, entry->cid.bytes, 16);
    info->cardinality = PClassInfo::kManyInstances;
    CopyText(info->category, PClassInfo::kCategorySize, entry->category);
    CopyText(info->name, PClassInfo::kNameSize, entry->name);
    // PClassInfo has no such fields; the constexpr test drops the block for it, without which the
    // template would not compile. CopyText picks its overload by the character type of each field.
    if constexpr (!std::is_same_v<Info, PClassInfo>) {
      CopyText(info->subCategories, Info::kSubCategoriesSize, entry->subCategories);
      CopyText(info->vendor, Info::kVendorSize, entry->vendor);
      CopyText(info->version, Info::kVersionSize, entry->version);
      CopyText(info->sdkVersion, Info::kVersionSize, kVstVersionString);
    }
    return kResultOk;
  }
  const ClassEntry* at(int32 index) const {
    return index >= 0 && index < static_cast<int32>(classes_.size()) ? &classes_[static_cast<std::size_t>(index)]
                                                                     : nullptr;
  }
  // The first reference belongs to the caller of MakeFactory.
  std::atomic<uint32> refCount_{1};
  int level_;
  std::string vendor_;
  std::vector<ClassEntry> classes_;
};

}  // namespace

IPluginFactory* MakeFactory(int level, const std::string& vendor, std::vector<ClassEntry> classes) {
  return new TestFactory(level, vendor, std::move(classes));
}

// The recipe captures the configuration by value, because it runs later, when the caller's own
// copy may be gone. The cast names IComponent since a direct conversion to FUnknown would be
// ambiguous.
ClassEntry Effect(ClassId cid, const std::string& name, const std::string& subCategories,
                  const EffectConfig& config, const std::string& vendor, const std::string& version) {
  return {cid, kEffectCategory, name, vendor, subCategories, version,
          [config]() -> FUnknown* { return static_cast<IComponent*>(new TestPlug(config)); }};
}

ClassEntry Controller(ClassId cid, const std::string& name, const std::string& vendor) {
  EffectConfig config;
  config.role = EffectConfig::Role::Controller;
  return {cid, kControllerCategory, name, vendor, "", "1.0.0",
          [config]() -> FUnknown* { return static_cast<IEditController*>(new TestPlug(config)); }};
}

bool DefaultModuleEntry() {
  std::lock_guard<std::mutex> guard(gLinks);
  ++gModuleEntries;
  return true;
}

bool DefaultModuleExit() {
  std::lock_guard<std::mutex> guard(gLinks);
  // False once there have been more exits than entries: after one entry the first exit brings the
  // count to 0 and succeeds, a second brings it to -1 and fails.
  return --gModuleEntries >= 0;
}

}  // namespace tandrel_test

// --- the probe and its actions -------------------------------------------------

namespace {

using namespace tandrel_test;

// Performs one complete edit as a user's gesture would, with begin and end around the value.
// Without a kept handler it does nothing.
void ProbePerformEdit(uint32_t id, double value) {
  if (IComponentHandler* handler = KeptHandler()) {
    handler->beginEdit(id);
    handler->performEdit(id, value);
    handler->endEdit(id);
    handler->release();
  }
}

void ProbeRestart(int32_t flags) {
  if (IComponentHandler* handler = KeptHandler()) {
    handler->restartComponent(flags);
    handler->release();
  }
}

void ProbeSetLatency(int32_t samples) {
  // The lock is held during the call as well, because the component's destructor needs it too and
  // so cannot finish in between.
  std::lock_guard<std::mutex> guard(gLinks);
  if (gLastComponent) gLastComponent->changeLatency(samples);
}

void ProbePreferChannels(int32_t channels) {
  std::lock_guard<std::mutex> guard(gLinks);
  if (gLastComponent) gLastComponent->preferChannels(channels);
}

}  // namespace

// Each call sets the same pointers again, so it may be repeated. The lambda captures nothing,
// which lets it be stored as a plain function pointer.
TANDREL_TEST_EXPORT tandrel_test::TestProbe* TandrelTest_probe() {
  TestProbe& probe = Probe();
  probe.performEdit = ProbePerformEdit;
  probe.restartComponent = ProbeRestart;
  probe.dropHandler = [] { KeepHandler(nullptr); };
  probe.setLatency = ProbeSetLatency;
  probe.setPreferredChannels = ProbePreferChannels;
  return &probe;
}
