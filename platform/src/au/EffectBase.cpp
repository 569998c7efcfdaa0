/*
 * Carries out the property, parameter, preset and render handling that concrete effects inherit,
 * leaving them the signal work in process() and optional setup in prepare(). Formats and the slice
 * size are set first, initialize() then checks them and sizes the buffers, and render() works only
 * after that. Each render pulls input through the host's callback, pairs it with output buffers,
 * and either copies it (bypass) or calls process(). Parameter values are atomics shared between
 * the control calls and the render path. Property reads and writes both go through
 * getPropertyInfo(), which decides what exists, how large it is and whether it can be written.
 */
#include "au/EffectBase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace au {

// Builds the 32-bit float layout in which each channel has its own buffer. Byte counts therefore
// describe one channel: a stereo format still has 4 bytes per frame, not 8.
StreamFormat FloatFormat(double sampleRate, uint32_t channels) {
  StreamFormat format;
  format.sampleRate = sampleRate;
  format.formatID = kFormatLinearPCM;
  format.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked | kFormatFlagIsNonInterleaved;
  format.bytesPerPacket = 4;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4;
  format.channelsPerFrame = channels;
  format.bitsPerChannel = 32;
  return format;
}

// Each Param is allocated separately because it holds an atomic, which cannot be moved when the
// vector grows; its address also stays fixed. Both scopes start with the same format, so the
// channel and rate comparison in initialize() passes if the host sets none.
EffectBase::EffectBase(const ComponentDescription& description, std::vector<ParameterSpec> parameters)
    : description_(description) {
  for (auto& spec : parameters) {
    auto param = std::make_unique<Param>();
    param->value.store(spec.defaultValue);
    param->spec = std::move(spec);
    params_.push_back(std::move(param));
  }
  format_[kScopeInput] = FloatFormat(44100.0, 2);
  format_[kScopeOutput] = FloatFormat(44100.0, 2);
}

EffectBase::~EffectBase() = default;

// Default rule, consulted when a stream format is set. Effects with a narrower range override it.
bool EffectBase::acceptsChannels(Scope, uint32_t channels) const {
  return channels >= 1 && channels <= kMaxChannels;
}

// Returns null for an unknown id, so callers taking ids from outside must check. The search is
// linear.
EffectBase::Param* EffectBase::findParam(ParameterID id) const {
  for (const auto& param : params_) {
    if (param->spec.id == id) return param.get();
  }
  return nullptr;
}

// Used by process() in the subclasses. Relaxed order is enough since each value stands alone and
// publishes no other data. An unknown id reads as 0.
float EffectBase::parameter(ParameterID id) const {
  const Param* param = findParam(id);
  return param ? param->value.load(std::memory_order_relaxed) : 0.0f;
}

// Calling it again while initialized succeeds without running prepare() or clearing buffers. A
// failure returns before initialized_ is set, so render() keeps refusing.
Status EffectBase::initialize() {
  if (initialized_) return kAuNoErr;
  const StreamFormat& in = format_[kScopeInput];
  const StreamFormat& out = format_[kScopeOutput];
  // An effect turns n channels into n channels at one rate.
  if (in.channelsPerFrame != out.channelsPerFrame || in.sampleRate != out.sampleRate) {
    return kAuErrFormatNotSupported;
  }
  const uint32_t channels = out.channelsPerFrame;
  if (!prepare(out.sampleRate, channels, maxFrames_)) return kAuErrFailedInitialization;
  // Buffers are sized here so that render() need not allocate. The list is raw bytes because its
  // length depends on the channel count.
  inputList_.assign(BufferListBytes(channels), 0);
  inputStorage_.assign(std::size_t{channels} * maxFrames_, 0.0f);
  // Holds one run of maxFrames_ samples per channel, back to back. With 2 channels and 512 frames
  // that is 1024 floats, and channel 1 starts at index 512.
  outputStorage_.assign(std::size_t{channels} * maxFrames_, 0.0f);
  inPtrs_.assign(channels, nullptr);
  outPtrs_.assign(channels, nullptr);
  initialized_ = true;
  return kAuNoErr;
}

// Unlocks the stream format and slice size for change. Buffers, formats and parameter values are
// kept; the next initialize() sizes the buffers again.
Status EffectBase::uninitialize() {
  initialized_ = false;
  return kAuNoErr;
}

// Both getProperty() and setProperty() call this first and rely on its checks, so a new property
// needs a case here as well as there. Either output pointer may be null.
Status EffectBase::getPropertyInfo(PropertyID id, Scope scope, Element element, uint32_t* size, bool* writable) {
  uint32_t bytes = 0;
  bool canWrite = false;
  switch (id) {
    case kPropClassInfo:
      bytes = sizeof(plist_t);
      canWrite = true;
      break;
    case kPropStreamFormat:
      // The scope is used as an index into format_ later, so only the two scopes that have a
      // format may pass.
      if (scope != kScopeInput && scope != kScopeOutput) return kAuErrInvalidScope;
      if (element != 0) return kAuErrInvalidElement;
      bytes = sizeof(StreamFormat);
      canWrite = true;
      break;
    case kPropLatency:
      bytes = sizeof(double);
      break;
    case kPropMaxFramesPerSlice:
      bytes = sizeof(uint32_t);
      canWrite = true;
      break;
    case kPropParameterList:
      // Zero for an effect without parameters, which is a valid empty list.
      bytes = static_cast<uint32_t>(params_.size() * sizeof(ParameterID));
      break;
    case kPropParameterInfo:
      // For this property the element carries a parameter id.
      if (!findParam(element)) return kAuErrInvalidParameter;
      bytes = sizeof(ParameterInfo);
      break;
    case kPropSetRenderCallback:
      if (scope != kScopeInput) return kAuErrInvalidScope;
      bytes = sizeof(RenderCallback);
      canWrite = true;
      break;
    case kPropBypassEffect:
      bytes = sizeof(uint32_t);
      canWrite = true;
      break;
    case kPropViewFactory:
      if (!viewFactory()) return kAuErrInvalidProperty;
      bytes = sizeof(ViewFactoryInfo);
      break;
    default:
      return kAuErrInvalidProperty;
  }
  if (size) *size = bytes;
  if (writable) *writable = canWrite;
  return kAuNoErr;
}

// On entry *size is the room in data, on return the bytes written. If the room is too small, *size
// is left as it was. GetProperty() has already refused null pointers.
Status EffectBase::getProperty(PropertyID id, Scope scope, Element element, void* data, uint32_t* size) {
  uint32_t need = 0;
  if (Status status = getPropertyInfo(id, scope, element, &need, nullptr); status != kAuNoErr) return status;
  if (*size < need) return kAuErrBadArgument;
  *size = need;
  switch (id) {
    // Each read builds a new plist and keeps no reference to it, so the caller owns it and must
    // release it with plist_free().
    case kPropClassInfo:
      *static_cast<plist_t*>(data) = classInfo();
      return kAuNoErr;
    case kPropStreamFormat:
      std::memcpy(data, &format_[scope], sizeof(StreamFormat));
      return kAuNoErr;
    case kPropLatency: {
      const double seconds = latencySeconds();
      std::memcpy(data, &seconds, sizeof seconds);
      return kAuNoErr;
    }
    case kPropMaxFramesPerSlice:
      std::memcpy(data, &maxFrames_, sizeof maxFrames_);
      return kAuNoErr;
    case kPropParameterList: {
      auto* ids = static_cast<ParameterID*>(data);
      for (std::size_t i = 0; i < params_.size(); ++i) ids[i] = params_[i]->spec.id;
      return kAuNoErr;
    }
    case kPropParameterInfo: {
      // Cannot be null: getPropertyInfo() has already looked up this id.
      const Param* param = findParam(element);
      ParameterInfo info;
      // Cuts a name too long for the fixed field and still ends it with a NUL.
      std::snprintf(info.name, sizeof info.name, "%s", param->spec.name.c_str());
      info.minValue = param->spec.minValue;
      info.maxValue = param->spec.maxValue;
      info.defaultValue = param->spec.defaultValue;
      std::memcpy(data, &info, sizeof info);
      return kAuNoErr;
    }
    case kPropSetRenderCallback:
      std::memcpy(data, &input_, sizeof input_);
      return kAuNoErr;
    case kPropBypassEffect: {
      const uint32_t flag = bypassed_.load() ? 1 : 0;
      std::memcpy(data, &flag, sizeof flag);
      return kAuNoErr;
    }
    case kPropViewFactory:
      std::memcpy(data, viewFactory(), sizeof(ViewFactoryInfo));
      return kAuNoErr;
    default:
      return kAuErrInvalidProperty;
  }
}

// Checks run in order: the property exists, it is writable, the data is large enough. Read-only
// properties such as latency thus stop before the switch.
Status EffectBase::setProperty(PropertyID id, Scope scope, Element element, const void* data, uint32_t size) {
  uint32_t need = 0;
  bool writable = false;
  if (Status status = getPropertyInfo(id, scope, element, &need, &writable); status != kAuNoErr) return status;
  if (!writable) return kAuErrPropertyNotWritable;
  if (!data || size < need) return kAuErrBadArgument;
  switch (id) {
    case kPropClassInfo:
      // The dictionary is only read, so it still belongs to the caller.
      return restoreClassInfo(*static_cast<const plist_t*>(data));
    case kPropStreamFormat: {
      // prepare() and the buffers were set up for the current format, so it must not change
      // beneath them; uninitialize() comes first.
      if (initialized_) return kAuErrPropertyNotWritable;
      StreamFormat format;
      std::memcpy(&format, data, sizeof format);
      const uint32_t required = kFormatFlagIsFloat | kFormatFlagIsNonInterleaved;
      // Both required flags must be present, while other flags are ignored. Writing the rate test
      // as a negation also refuses NaN.
      if (format.formatID != kFormatLinearPCM || (format.formatFlags & required) != required ||
          format.bitsPerChannel != 32 || !(format.sampleRate > 0) || !acceptsChannels(scope, format.channelsPerFrame)) {
        return kAuErrFormatNotSupported;
      }
      format_[scope] = format;
      return kAuNoErr;
    }
    case kPropMaxFramesPerSlice: {
      // The output storage is divided by maxFrames_, so a change while initialized would let
      // render() run past its end.
      if (initialized_) return kAuErrPropertyNotWritable;
      uint32_t frames = 0;
      std::memcpy(&frames, data, sizeof frames);
      if (frames == 0) return kAuErrInvalidPropertyValue;
      maxFrames_ = frames;
      return kAuNoErr;
    }
    case kPropSetRenderCallback:
      // A callback whose proc is null disconnects the input, and render() then returns
      // kAuErrNoConnection.
      std::memcpy(&input_, data, sizeof input_);
      return kAuNoErr;
    case kPropBypassEffect: {
      uint32_t flag = 0;
      std::memcpy(&flag, data, sizeof flag);
      bypassed_.store(flag != 0);
      return kAuNoErr;
    }
    default:
      return kAuErrPropertyNotWritable;
  }
}

Status EffectBase::getParameter(ParameterID id, Scope scope, Element, float* value) {
  if (scope != kScopeGlobal) return kAuErrInvalidScope;
  const Param* param = findParam(id);
  if (!param) return kAuErrInvalidParameter;
  *value = param->value.load();
  return kAuNoErr;
}

Status EffectBase::setParameter(ParameterID id, Scope scope, Element, float value) {
  if (scope != kScopeGlobal) return kAuErrInvalidScope;
  Param* param = findParam(id);
  if (!param) return kAuErrInvalidParameter;
  // Out-of-range values are pulled to the nearest limit rather than refused: 5 on a gain limited
  // to 4 is stored as 4. Restoring a preset is stricter and rejects them.
  param->value.store(std::clamp(value, param->spec.minValue, param->spec.maxValue));
  return kAuNoErr;
}

// Expects a non-null time, which Render() checks. Returns the first error met, whether from these
// checks, the host's callback or process().
Status EffectBase::render(RenderFlags* flags, const TimeStamp* time, uint32_t, uint32_t frames, BufferList* io) {
  if (!initialized_) return kAuErrUninitialized;
  if (frames > maxFrames_) return kAuErrTooManyFramesToProcess;
  if (!input_.proc) return kAuErrNoConnection;
  const uint32_t channels = format_[kScopeOutput].channelsPerFrame;
  // Extra buffers beyond the effect's channels are allowed and left untouched.
  if (!io || io->count < channels) return kAuErrBadArgument;

  // Pull the input: the host fills our buffers or points them at its own.
  auto* in = reinterpret_cast<BufferList*>(inputList_.data());
  in->count = channels;
  for (uint32_t c = 0; c < channels; ++c) {
    // Data pointers are cleared for each render, so one left by the previous callback cannot pass
    // for new input.
    in->buffers[c] = Buffer{1, frames * 4, nullptr};
  }
  // The callback gets a copy, so flags it changes do not reach our caller.
  RenderFlags pullFlags = flags ? *flags : 0;
  if (Status status = input_.proc(input_.refCon, &pullFlags, time, 0, frames, in); status != kAuNoErr) {
    return status;
  }
  for (uint32_t c = 0; c < channels; ++c) {
    // A host that neither filled nor pointed a buffer gave no input.
    if (!in->buffers[c].data) return kAuErrNoConnection;
    inPtrs_[c] = static_cast<const float*>(in->buffers[c].data);
    Buffer& out = io->buffers[c];
    // A caller that passes no buffer is lent ours, whose contents last until a later render or
    // initialize() reuses them. The offset uses maxFrames_, not frames, to match the layout set in
    // initialize().
    if (!out.data) out.data = outputStorage_.data() + std::size_t{c} * maxFrames_;
    out.byteSize = frames * 4;
    outPtrs_[c] = static_cast<float*>(out.data);
  }
  if (bypassed_.load(std::memory_order_relaxed)) {
    for (uint32_t c = 0; c < channels; ++c) {
      // The host may give the same memory for input and output, where no copy is needed, or
      // overlapping memory, which memmove handles.
      if (outPtrs_[c] != inPtrs_[c]) std::memmove(outPtrs_[c], inPtrs_[c], frames * sizeof(float));
    }
    return kAuNoErr;
  }
  return process(*time, inPtrs_.data(), outPtrs_.data(), channels, frames);
}

// Class info: a dictionary naming the component and holding every parameter
// value under "parameters", keyed by the parameter id in decimal.
plist_t EffectBase::classInfo() const {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "version", plist_new_uint(0));
  plist_dict_set_item(dict, "type", plist_new_uint(description_.type));
  plist_dict_set_item(dict, "subtype", plist_new_uint(description_.subType));
  plist_dict_set_item(dict, "manufacturer", plist_new_uint(description_.manufacturer));
  plist_dict_set_item(dict, "name", plist_new_string("Untitled"));
  plist_t values = plist_new_dict();
  for (const auto& param : params_) {
    plist_dict_set_item(values, std::to_string(param->spec.id).c_str(), plist_new_real(param->value.load()));
  }
  plist_dict_set_item(dict, "parameters", values);
  return dict;
}

namespace {

// Leaves *out untouched when the key is missing or holds another type. The node found still
// belongs to the dictionary.
bool ReadUnsigned(plist_t dict, const char* key, uint64_t* out) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return false;
  plist_get_uint_val(node, out);
  return true;
}

// Accepts whole numbers too, so a preset holding the integer 2 loads as 2.0. The caller must have
// ruled out a null node.
bool ReadNumber(plist_t node, double* out) {
  if (plist_get_node_type(node) == PLIST_REAL) {
    plist_get_real_val(node, out);
    return true;
  }
  if (plist_get_node_type(node) == PLIST_UINT) {
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    *out = static_cast<double>(value);
    return true;
  }
  return false;
}

}  // namespace

Status EffectBase::restoreClassInfo(plist_t dict) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return kAuErrInvalidPropertyValue;
  uint64_t type = 0, subType = 0, manufacturer = 0;
  // The ids are compared at 64 bits, so an oversized number is not cut down into a false match.
  if (!ReadUnsigned(dict, "type", &type) || !ReadUnsigned(dict, "subtype", &subType) ||
      !ReadUnsigned(dict, "manufacturer", &manufacturer) || type != description_.type ||
      subType != description_.subType || manufacturer != description_.manufacturer) {
    return kAuErrInvalidPropertyValue;
  }
  // Check every value before changing any, so a bad preset changes nothing.
  // Values are looked up by key, never read by walking the keys: a key read
  // from outside input may hold a NUL byte, which libplist's key accessor
  // answers by aborting the process.
  std::vector<std::pair<Param*, float>> updates;
  // A preset without this entry is accepted and leaves the parameters as they are.
  if (plist_t values = plist_dict_get_item(dict, "parameters")) {
    if (plist_get_node_type(values) != PLIST_DICT) return kAuErrInvalidPropertyValue;
    for (const auto& param : params_) {
      plist_t node = plist_dict_get_item(values, std::to_string(param->spec.id).c_str());
      // A parameter the preset omits keeps its current value.
      if (!node) continue;
      double value = 0;
      // The negated comparisons also refuse NaN.
      if (!ReadNumber(node, &value) || !(value >= param->spec.minValue) || !(value <= param->spec.maxValue)) {
        return kAuErrInvalidPropertyValue;
      }
      // The size check below compares this count with the dictionary's. For an effect with only
      // parameter 0, the keys "0" and "7" give one update against two entries, so the preset is
      // refused.
      updates.emplace_back(param.get(), static_cast<float>(value));
    }
    // Keys that name no parameter make the preset another component's.
    if (plist_dict_get_size(values) != updates.size()) return kAuErrInvalidPropertyValue;
  }
  // Nothing can fail from here on. Each store is atomic but the set is not, so a render running
  // meanwhile may see some new values and some old.
  for (auto& [param, value] : updates) param->value.store(value);
  return kAuNoErr;
}

}  // namespace au
