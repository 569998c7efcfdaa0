// Compiled test signals: an immutable, shareable form of HalSignal whose
// samples can be computed on an IO thread without allocating.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hal/HalSignal.h"

namespace hal {

class SignalSource {
 public:
  // Checks the signal and loads its WAV file. On failure returns null and
  // sets `status` and `error`.
  static std::shared_ptr<const SignalSource> make(const HalSignal& signal, HalStatus* status,
                                                  std::string* error);

  // Sample of `channel` (of `channels`) at frame index `frame`, at `rate`.
  float value(int64_t frame, uint32_t channel, uint32_t channels, double rate) const;
  HalSignalKind kind() const { return params_.kind; }

 private:
  HalSignal params_;  // without samples (kept in data_)
  std::vector<float> data_;
  uint32_t dataChannels_ = 1;
  uint64_t dataFrames_ = 0;
};

// Reads a RIFF/WAVE file into interleaved floats.
bool readWavFile(const std::string& path, std::vector<float>* samples, uint32_t* channels,
                 uint32_t* sampleRate, std::string* error);

}  // namespace hal
