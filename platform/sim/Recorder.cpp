/*
 * Appends audio blocks to two preallocated arrays, one of interleaved samples and one of block
 * records, without taking a lock. An append calls reserve, which checks the space and fills the
 * block record, then writes the samples, and then calls publish, which makes both visible. The
 * counters move by a plain load and store, so there may be only one writing thread. A reader in
 * copy loads the counters first and takes only what they cover.
 */
#include "Recorder.h"

#include <algorithm>

namespace hal {

// The block table leaves room for blocks of 16 frames on average, plus 16 spare: 4800 frames give
// 316 records. Zero channels count as one.
Recorder::Recorder(uint32_t channels, uint64_t maxFrames)
    : channels_(channels ? channels : 1),
      maxFrames_(maxFrames),
      maxBlocks_(maxFrames / 16 + 16),
      samples_(new float[maxFrames * (channels ? channels : 1) + 1]()),
      blocks_(new RecordBlock[maxBlocks_]) {}

bool Recorder::reserve(const HalTimeStamp& time, uint32_t frames, float** dest) {
  const uint64_t have = frames_.load(std::memory_order_relaxed);
  const uint64_t blocks = blockCount_.load(std::memory_order_relaxed);
  if (frames == 0) return false;
  // Either limit drops the whole block; it is not cut to the space left.
  if (have + frames > maxFrames_ || blocks >= maxBlocks_) {
    dropped_.fetch_add(frames, std::memory_order_relaxed);
    return false;
  }
  RecordBlock& b = blocks_[blocks];
  b.sampleTime = time.sampleTime;
  b.hostTime = time.hostTime;
  b.firstFrame = have;
  b.frames = frames;
  *dest = samples_.get() + have * channels_;
  return true;
}

void Recorder::publish(uint32_t frames) {
  // The frame count is stored before the block count, so a reader that sees a new block also sees
  // its frames.
  frames_.store(frames_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
  blockCount_.store(blockCount_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Recorder::append(const HalTimeStamp& time, const HalBufferList* list, uint32_t frames) {
  float* dest;
  if (!reserve(time, frames, &dest)) return;
  // Clearing first leaves silence in channels without a buffer and after a buffer that is shorter
  // than the block.
  std::fill_n(dest, size_t(frames) * channels_, 0.0f);
  uint32_t base = 0;
  for (uint32_t b = 0; list && b < list->count && base < channels_; ++b) {
    const HalBuffer& buf = list->buffers[b];
    const uint32_t ch = buf.channels;
    if (ch == 0) continue;
    const float* src = static_cast<const float*>(buf.data);
    const uint32_t avail = src ? static_cast<uint32_t>(buf.byteSize / (sizeof(float) * ch)) : 0;
    const uint32_t n = std::min(avail, frames);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < ch && base + c < channels_; ++c) dest[size_t(i) * channels_ + base + c] = src[size_t(i) * ch + c];
    // A buffer without data still takes up its channels, so later buffers keep their positions.
    base += ch;
  }
  publish(frames);
}

void Recorder::appendInterleaved(const HalTimeStamp& time, const float* data, uint32_t frames) {
  float* dest;
  if (!reserve(time, frames, &dest)) return;
  std::copy_n(data, size_t(frames) * channels_, dest);
  publish(frames);
}

void Recorder::copy(std::vector<float>* samples, std::vector<RecordBlock>* blocks, uint64_t* droppedFrames) const {
  const uint64_t count = blockCount_.load(std::memory_order_acquire);
  const uint64_t frames = frames_.load(std::memory_order_acquire);
  blocks->assign(blocks_.get(), blocks_.get() + count);
  // Frames of blocks published after `count` was read are left out.
  uint64_t used = count ? blocks->back().firstFrame + blocks->back().frames : 0;
  used = std::min(used, frames);
  samples->assign(samples_.get(), samples_.get() + used * channels_);
  *droppedFrames = dropped_.load(std::memory_order_relaxed);
}

}  // namespace hal
