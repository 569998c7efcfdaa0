// The effects every registry holds: a gain, a fixed-latency delay, a
// mono-only trim, an effect whose render fails on demand, and a gate of the
// music-effect type.

#include <cmath>
#include <vector>

#include "au/EffectBase.h"

namespace au {
namespace {

// Shared by the registrations below. classInfo() writes it into presets and restoreClassInfo()
// compares it, so changing it makes presets saved earlier fail to load.
constexpr uint32_t kMaker = FourCC("Tndl");

class Gain final : public EffectBase {
 public:
  // The spec gives id, name, minimum, maximum and default: gain runs from 0 to 4 and starts at 1,
  // which leaves samples unchanged.
  explicit Gain(const ComponentDescription& d) : EffectBase(d, {{0, "Gain", 0.0f, 4.0f, 1.0f}}) {}

 protected:
  Status process(const TimeStamp&, const float* const* in, float* const* out, uint32_t channels,
                 uint32_t frames) override {
    // Read once per block, so a setParameter() from another thread takes effect at the next block
    // rather than partway through this one.
    const float gain = parameter(0);
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * gain;
    }
    return kAuNoErr;
  }
};

// Delays every channel by 1.5 ms and says so.
class FixedDelay final : public EffectBase {
 public:
  static constexpr double kSeconds = 0.0015;
  explicit FixedDelay(const ComponentDescription& d) : EffectBase(d, {}) {}

 protected:
  bool acceptsChannels(Scope, uint32_t channels) const override { return channels == 1 || channels == 2; }
  double latencySeconds() const override { return kSeconds; }
  // Called by initialize() before rendering can start. Refilling the lines with zeros drops audio
  // left from an earlier run. At 48000 Hz the delay is 0.0015 * 48000 = 72 frames; at 44100 Hz,
  // 66.15 rounds to 66.
  bool prepare(double rate, uint32_t channels, uint32_t) override {
    delay_ = static_cast<std::size_t>(std::lround(kSeconds * rate));
    // One slot more than the delay, so the newest sample and the one delay_ frames older fit in
    // the ring together.
    lines_.assign(channels, std::vector<float>(delay_ + 1, 0.0f));
    pos_ = 0;
    return true;
  }
  Status process(const TimeStamp&, const float* const* in, float* const* out, uint32_t channels,
                 uint32_t frames) override {
    const std::size_t size = delay_ + 1;
    std::size_t pos = pos_;
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        std::vector<float>& line = lines_[c];
        const float sample = in[c][i];
        line[pos] = sample;
        // The slot after the one just written is the oldest. With a delay of 2 and 3 slots, frame
        // 0 goes to slot 0, and frame 2 writes slot 2 and reads slot 0.
        out[c][i] = line[(pos + 1) % size];
      }
      // Advances once per frame, after the channel loop, because the channels share one position.
      pos = (pos + 1) % size;
    }
    pos_ = pos;
    return kAuNoErr;
  }

 private:
  std::size_t delay_ = 0;
  std::size_t pos_ = 0;
  std::vector<std::vector<float>> lines_;
};

// Takes one channel only.
class MonoTrim final : public EffectBase {
 public:
  explicit MonoTrim(const ComponentDescription& d) : EffectBase(d, {{0, "Trim", 0.0f, 2.0f, 1.0f}}) {}

 protected:
  bool acceptsChannels(Scope, uint32_t channels) const override { return channels == 1; }
  Status process(const TimeStamp&, const float* const* in, float* const* out, uint32_t, uint32_t frames) override {
    const float trim = parameter(0);
    for (uint32_t i = 0; i < frames; ++i) out[0][i] = in[0][i] * trim;
    return kAuNoErr;
  }
};

// Passes audio through, or fails every render while "Fail Renders" is on.
class Flaky final : public EffectBase {
 public:
  explicit Flaky(const ComponentDescription& d) : EffectBase(d, {{0, "Fail Renders", 0.0f, 1.0f, 0.0f}}) {}

 protected:
  Status process(const TimeStamp&, const float* const* in, float* const* out, uint32_t channels,
                 uint32_t frames) override {
    // The switch is a float parameter, so 0.5 and above counts as on. render() hands this status
    // to its caller unchanged.
    if (parameter(0) >= 0.5f) return kAuErrRenderFailed;
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c][i];
    }
    return kAuNoErr;
  }
};

// Silences samples whose magnitude is below the threshold.
class Gate final : public EffectBase {
 public:
  explicit Gate(const ComponentDescription& d) : EffectBase(d, {{0, "Threshold", 0.0f, 1.0f, 0.01f}}) {}

 protected:
  Status process(const TimeStamp&, const float* const* in, float* const* out, uint32_t channels,
                 uint32_t frames) override {
    const float threshold = parameter(0);
    for (uint32_t c = 0; c < channels; ++c) {
      // The comparison is strict: at the default 0.01, a sample of -0.005 becomes 0 while 0.01
      // itself passes. A threshold of 0 silences nothing.
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = std::fabs(in[c][i]) < threshold ? 0.0f : in[c][i];
    }
    return kAuNoErr;
  }
};

// Gives each effect class a plain function to register as its UnitFactory. The caller owns the
// returned object and ends it with DisposeInstance().
template <class Effect>
Unit* Make(const ComponentDescription& d) {
  return new Effect(d);
}

}  // namespace

// Runs once, from EnsureLoaded(). The order here is the order in which FindNextComponent() returns
// these effects.
void RegisterBuiltinEffects() {
  RegisterComponent({kTypeEffect, FourCC("tgan"), kMaker, 0, 0}, "Tandrel: Gain", 0x010203, Make<Gain>);
  RegisterComponent({kTypeEffect, FourCC("tdly"), kMaker, 0, 0}, "Tandrel: Fixed Delay", 0x010000,
                    Make<FixedDelay>);
  RegisterComponent({kTypeEffect, FourCC("tmon"), kMaker, 0, 0}, "Tandrel: Mono Trim", 0x010000, Make<MonoTrim>);
  RegisterComponent({kTypeEffect, FourCC("tflk"), kMaker, 0, 0}, "Tandrel: Flaky", 0x000901, Make<Flaky>);
  RegisterComponent({kTypeMusicEffect, FourCC("tgat"), kMaker, 0, 0}, "Tandrel: Gate", 0x020000, Make<Gate>);
}

}  // namespace au
