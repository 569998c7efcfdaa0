#pragma once
// Planar audio buffers for driving an effect instance in tests.

#include <vector>

namespace tandrel_test {

struct Planar {
  Planar(int channels, int frames, float fill = 0.0f)
      : data(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames), fill)) {
    for (auto& channel : data) pointers.push_back(channel.data());
  }
  // Channel c holds c * 1000 + frame index + 1, so every sample is distinct.
  static Planar Ramp(int channels, int frames) {
    Planar p(channels, frames);
    for (int c = 0; c < channels; ++c) {
      for (int f = 0; f < frames; ++f) p.data[c][f] = static_cast<float>(c * 1000 + f + 1);
    }
    return p;
  }
  const float* const* in() const { return pointers.data(); }
  float* const* out() { return pointers.data(); }
  int channels() const { return static_cast<int>(data.size()); }

  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

}  // namespace tandrel_test
