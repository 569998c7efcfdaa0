// Stream format records and other property values shared by device kinds.
#pragma once

#include <cstring>
#include <vector>

#include "hal/HalBase.h"

namespace hal {

// 32-bit float, packed, interleaved linear PCM.
inline HalStreamDescription floatFormat(double rate, uint32_t channels) {
  HalStreamDescription f{};
  f.sampleRate = rate;
  f.formatID = kHalFormatLinearPCM;
  f.formatFlags = kHalFormatFlagIsFloat | kHalFormatFlagIsPacked;
  // One frame per packet makes both sizes equal: 4-byte samples times channels, so 8 bytes for
  // stereo.
  f.bytesPerPacket = 4 * channels;
  f.framesPerPacket = 1;
  f.bytesPerFrame = 4 * channels;
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 32;
  return f;
}

inline std::vector<HalRangedStreamDescription> rangedFormats(const std::vector<double>& rates, uint32_t channels) {
  std::vector<HalRangedStreamDescription> list;
  for (double r : rates) {
    HalRangedStreamDescription d{};
    d.format = floatFormat(r, channels);
    // Each rate becomes a range of a single point, so a list of rates never implies the values
    // between them.
    d.sampleRateRange = {r, r};
    list.push_back(d);
  }
  return list;
}

// A channel layout record of `channels` descriptions: mono, left/right, or
// discrete channels 0, 1, 2, …
inline std::vector<unsigned char> channelLayout(uint32_t channels) {
  // The 12 bytes are the three 32-bit header words below, the last of which holds the channel
  // count; the descriptions follow directly.
  const size_t size = 12 + sizeof(HalChannelDescription) * channels;
  std::vector<unsigned char> bytes(size, 0);
  uint32_t header[3] = {0, 0, channels};
  std::memcpy(bytes.data(), header, sizeof header);
  for (uint32_t i = 0; i < channels; ++i) {
    HalChannelDescription d{};
    // With 3 channels the labels are Discrete0, Discrete0 + 1 and Discrete0 + 2; zero channels
    // leave just the header.
    if (channels == 1) d.label = kHalChannelLabelMono;
    else if (channels == 2) d.label = i == 0 ? kHalChannelLabelLeft : kHalChannelLabelRight;
    else d.label = kHalChannelLabelDiscrete0 + i;
    std::memcpy(bytes.data() + 12 + i * sizeof d, &d, sizeof d);
  }
  return bytes;
}

// A stream configuration: one buffer per stream with its channel count.
inline std::vector<unsigned char> streamConfiguration(const std::vector<uint32_t>& channels) {
  const uint32_t count = static_cast<uint32_t>(channels.size());
  // Measuring from the offset of the buffers member includes any padding after the count. Two
  // streams take that offset plus two HalBuffer records.
  const size_t size = offsetof(HalBufferList, buffers) + count * sizeof(HalBuffer);
  // The lower bound keeps room for the count copied in next, even with no streams.
  std::vector<unsigned char> bytes(size < sizeof(uint32_t) ? sizeof(uint32_t) : size, 0);
  std::memcpy(bytes.data(), &count, sizeof count);
  for (uint32_t i = 0; i < count; ++i) {
    HalBuffer b{};
    // Only the channel count is filled in; the buffer's other fields stay zero, as this describes
    // a layout and carries no audio.
    b.channels = channels[i];
    std::memcpy(bytes.data() + offsetof(HalBufferList, buffers) + i * sizeof(HalBuffer), &b, sizeof b);
  }
  return bytes;
}

}  // namespace hal
