// Helpers shared by the ring tests: planar buffers and ramp signals whose
// every sample tells which frame and channel it came from.
#pragma once

#include <cstdint>
#include <vector>

namespace qev::test {

// Sample of channel c at stream frame n: integral frame numbers (exact in
// float below 2^22) plus a quarter per channel.
inline float rampValue(std::uint32_t channel, std::uint64_t frame)
{
    return float(frame) + 0.25f * float(channel);
}

class PlanarBuffer {
public:
    PlanarBuffer(std::uint32_t channels, std::uint32_t frames, float fill = 0.0f)
        : data_(channels, std::vector<float>(frames, fill))
    {
        for (auto& channel : data_) {
            pointers_.push_back(channel.data());
        }
    }

    // Channel c holds rampValue(c, first + i).
    static PlanarBuffer ramp(std::uint32_t channels, std::uint64_t first, std::uint32_t frames)
    {
        PlanarBuffer buffer(channels, frames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                buffer.data_[c][i] = rampValue(c, first + i);
            }
        }
        return buffer;
    }

    float* const* channels() { return pointers_.data(); }
    const float* const* constChannels() const { return pointers_.data(); }
    std::vector<float*>& pointers() { return pointers_; }
    std::vector<float>& operator[](std::size_t c) { return data_[c]; }
    std::uint32_t channelCount() const { return std::uint32_t(data_.size()); }

private:
    std::vector<std::vector<float>> data_;
    std::vector<float*> pointers_;
};

}  // namespace qev::test
