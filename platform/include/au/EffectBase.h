#pragma once
// The common body of an effect unit: stream formats per scope, the maximum
// frames per slice, the input render callback (pull model), bypass, latency,
// a parameter list, and class info carrying the parameter values. An effect
// supplies its channel rule and its processing.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "au/AudioUnits.h"

namespace au {

struct ParameterSpec {
  ParameterID id;
  std::string name;
  float minValue;
  float maxValue;
  float defaultValue;
};

class EffectBase : public Unit {
 public:
  static constexpr uint32_t kMaxChannels = 16;
  static constexpr uint32_t kDefaultMaxFrames = 1156;

  EffectBase(const ComponentDescription& description, std::vector<ParameterSpec> parameters);
  ~EffectBase() override;

  Status initialize() override;
  Status uninitialize() override;
  Status getPropertyInfo(PropertyID id, Scope scope, Element element, uint32_t* size, bool* writable) override;
  Status getProperty(PropertyID id, Scope scope, Element element, void* data, uint32_t* size) override;
  Status setProperty(PropertyID id, Scope scope, Element element, const void* data, uint32_t size) override;
  Status getParameter(ParameterID id, Scope scope, Element element, float* value) override;
  Status setParameter(ParameterID id, Scope scope, Element element, float value) override;
  Status render(RenderFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames, BufferList* io) override;

 protected:
  // Whether a stream format of this many channels is accepted on a scope.
  virtual bool acceptsChannels(Scope scope, uint32_t channels) const;
  // The effect's latency in seconds.
  virtual double latencySeconds() const { return 0.0; }
  // Called by initialize with the agreed formats; false refuses.
  virtual bool prepare(double /*sampleRate*/, uint32_t /*channels*/, uint32_t /*maxFrames*/) { return true; }
  // Processes one slice; `in` and `out` hold `channels` channels. A status
  // other than kAuNoErr fails the render.
  virtual Status process(const TimeStamp& time, const float* const* in, float* const* out, uint32_t channels,
                         uint32_t frames) = 0;
  // A component with its own editor answers kPropViewFactory with this.
  virtual const ViewFactoryInfo* viewFactory() const { return nullptr; }

  float parameter(ParameterID id) const;
  double sampleRate() const { return format_[1].sampleRate; }
  const ComponentDescription& description() const { return description_; }

 private:
  struct Param {
    ParameterSpec spec;
    std::atomic<float> value;
  };
  Param* findParam(ParameterID id) const;
  plist_t classInfo() const;
  Status restoreClassInfo(plist_t dict);

  ComponentDescription description_;
  std::vector<std::unique_ptr<Param>> params_;
  StreamFormat format_[3];  // by scope: [1] input, [2] output
  uint32_t maxFrames_ = kDefaultMaxFrames;
  RenderCallback input_{};
  std::atomic<bool> bypassed_{false};
  bool initialized_ = false;
  // Pull-model input: a buffer list the callback fills or points.
  std::vector<unsigned char> inputList_;
  std::vector<float> inputStorage_;
  std::vector<float> outputStorage_;
  std::vector<const float*> inPtrs_;
  std::vector<float*> outPtrs_;
};

// The stream format every effect host uses: 32-bit float, packed,
// non-interleaved.
StreamFormat FloatFormat(double sampleRate, uint32_t channels);

}  // namespace au
