// The raw audio format tandrel's streams and the tests' streams offer, and
// connecting a stream that offers it.
#pragma once

#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>
#include <cstdint>

namespace hal::pw {

// Channel positions: mono, front left/right, or auxiliary channels, as the
// devices' own channel layouts label them.
inline void channelPositions(uint32_t channels, uint32_t* positions) {
  for (uint32_t i = 0; i < channels && i < SPA_AUDIO_MAX_CHANNELS; ++i) {
    if (channels == 1) positions[i] = SPA_AUDIO_CHANNEL_MONO;
    else if (channels == 2) positions[i] = i == 0 ? SPA_AUDIO_CHANNEL_FL : SPA_AUDIO_CHANNEL_FR;
    else positions[i] = SPA_AUDIO_CHANNEL_AUX0 + i;
  }
}

inline spa_audio_info_raw audioInfo(spa_audio_format format, double rate, uint32_t channels) {
  spa_audio_info_raw info{};
  info.format = format;
  info.rate = static_cast<uint32_t>(std::lround(rate));
  info.channels = channels;
  channelPositions(channels, info.position);
  return info;
}

// Connects `stream` (its loop locked) offering `format` alone, its buffers
// mapped and processed on the data thread; pw_stream_connect's result.
inline int connectAudioStream(pw_stream* stream, pw_direction direction, spa_audio_info_raw format) {
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  return pw_stream_connect(stream, direction, PW_ID_ANY,
                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                           params, 1);
}

}  // namespace hal::pw
