// Records interleaved audio blocks with their time stamps: written by one IO
// thread, read by any other thread. Memory is allocated up front; when it is
// full, further frames are counted as dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "hal/HalBase.h"

namespace hal {

struct RecordBlock {
  double sampleTime = 0;  // device sample time of the block's first frame
  uint64_t hostTime = 0;
  uint64_t firstFrame = 0;  // index of the block's first frame in the recording
  uint32_t frames = 0;
};

class Recorder {
 public:
  Recorder(uint32_t channels, uint64_t maxFrames);

  uint32_t channels() const { return channels_; }
  // IO side: appends `frames` frames of every channel of `list`, in list
  // order (channels beyond the recorder's are dropped, missing ones are 0).
  void append(const HalTimeStamp& time, const HalBufferList* list, uint32_t frames);
  // IO side: appends `frames` interleaved frames of `channels()` channels.
  void appendInterleaved(const HalTimeStamp& time, const float* data, uint32_t frames);

  // Reader side: everything recorded so far.
  void copy(std::vector<float>* samples, std::vector<RecordBlock>* blocks, uint64_t* droppedFrames) const;

 private:
  bool reserve(const HalTimeStamp& time, uint32_t frames, float** dest);
  void publish(uint32_t frames);

  uint32_t channels_;
  uint64_t maxFrames_;
  uint64_t maxBlocks_;
  std::unique_ptr<float[]> samples_;
  std::unique_ptr<RecordBlock[]> blocks_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> blockCount_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace hal
