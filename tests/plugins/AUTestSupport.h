#pragma once
// Audio-unit test helpers: UIDs of the built-in effects, effects registered
// by the tests themselves, and state text made from a property list.

#include <plist/plist.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "VST3Host/Base64.h"
#include "au/EffectBase.h"

namespace tandrel_test {

inline std::string AuUid(uint32_t type, uint32_t subType, uint32_t maker) {
  char text[40];
  std::snprintf(text, sizeof text, "AU:%08X:%08X:%08X", type, subType, maker);
  return text;
}

inline constexpr uint32_t kTandrelMaker = au::FourCC("Tndl");
inline const std::string kGainUid = AuUid(au::kTypeEffect, au::FourCC("tgan"), kTandrelMaker);
inline const std::string kDelayUid = AuUid(au::kTypeEffect, au::FourCC("tdly"), kTandrelMaker);
inline const std::string kMonoUid = AuUid(au::kTypeEffect, au::FourCC("tmon"), kTandrelMaker);
inline const std::string kFlakyUid = AuUid(au::kTypeEffect, au::FourCC("tflk"), kTandrelMaker);
inline const std::string kGateUid = AuUid(au::kTypeMusicEffect, au::FourCC("tgat"), kTandrelMaker);

// Passes audio through and records each render's length and sample time.
class Recorder final : public au::EffectBase {
 public:
  struct Slice {
    uint32_t frames;
    double sampleTime;
  };
  static inline std::vector<Slice> slices;

  explicit Recorder(const au::ComponentDescription& d) : EffectBase(d, {}) {}

 protected:
  au::Status process(const au::TimeStamp& time, const float* const* in, float* const* out, uint32_t channels,
                     uint32_t frames) override {
    slices.push_back({frames, time.sampleTime});
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c][i];
    }
    return au::kAuNoErr;
  }
};

inline constexpr uint32_t kTestMaker = au::FourCC("TsTs");
inline const std::string kRecorderUid = AuUid(au::kTypeEffect, au::FourCC("trec"), kTestMaker);

// Registers an effect of the tests' own once per process.
template <class Effect>
void RegisterTestEffect(uint32_t subType, const char* name) {
  static std::once_flag once;
  std::call_once(once, [&] {
    au::RegisterComponent({au::kTypeEffect, subType, kTestMaker, 0, 0}, name, 0x010000,
                          [](const au::ComponentDescription& d) -> au::Unit* { return new Effect(d); });
  });
}

inline void RegisterRecorder() { RegisterTestEffect<Recorder>(au::FourCC("trec"), "Tests: Recorder"); }

// A faulty plug-in on demand: halves its input, refuses to initialise while
// `refuseInitialize` is set, and reports `latency` seconds of latency.
class Fussy final : public au::EffectBase {
 public:
  static inline std::atomic<bool> refuseInitialize{false};
  static inline std::atomic<double> latency{0.0};

  explicit Fussy(const au::ComponentDescription& d) : EffectBase(d, {}) {}

 protected:
  bool prepare(double, uint32_t, uint32_t) override { return !refuseInitialize.load(); }
  double latencySeconds() const override { return latency.load(); }
  au::Status process(const au::TimeStamp&, const float* const* in, float* const* out, uint32_t channels,
                     uint32_t frames) override {
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * 0.5f;
    }
    return au::kAuNoErr;
  }
};

inline const std::string kFussyUid = AuUid(au::kTypeEffect, au::FourCC("tfus"), kTestMaker);

inline void RegisterFussy() {
  RegisterTestEffect<Fussy>(au::FourCC("tfus"), "Tests: Fussy");
  Fussy::refuseInitialize = false;
  Fussy::latency = 0.0;
}

// Class info of a built-in effect with the given parameter values, in the
// given property-list form, as Base64.
inline std::string ClassInfoState(uint32_t type, uint32_t subType, uint32_t maker,
                                  const std::vector<std::pair<int, double>>& values, bool xml = false) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "type", plist_new_uint(type));
  plist_dict_set_item(dict, "subtype", plist_new_uint(subType));
  plist_dict_set_item(dict, "manufacturer", plist_new_uint(maker));
  plist_t params = plist_new_dict();
  for (const auto& [id, value] : values) plist_dict_set_item(params, std::to_string(id).c_str(), plist_new_real(value));
  plist_dict_set_item(dict, "parameters", params);
  char* bytes = nullptr;
  uint32_t length = 0;
  if (xml) {
    plist_to_xml(dict, &bytes, &length);
  } else {
    plist_to_bin(dict, &bytes, &length);
  }
  plist_free(dict);
  std::string text = qev::Base64Encode(reinterpret_cast<const uint8_t*>(bytes), length);
  std::free(bytes);
  return text;
}

}  // namespace tandrel_test
