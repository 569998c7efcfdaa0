/*
 * Turns a signal description into samples that depend only on the frame, the channel and the fixed
 * parameters. SignalSource::make does the work that can fail or allocate, such as checking the
 * kind, copying samples and decoding a WAV file. After that, value computes one sample at a time
 * and changes no state, so frames can be asked for in any order and from several threads.
 * HalSignalRender runs the same two steps to fill a caller's interleaved buffer.
 */
#include "Signal.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace hal {

namespace {

// Scrambles the bits with wrapping multiplications and shifts, so neighbouring inputs give
// unrelated-looking outputs while equal inputs give equal ones.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A mask of 0 means every channel. Otherwise bit n switches channel n, so mask 5 turns on channels
// 0 and 2; channels from 63 up share bit 63, which also keeps the shift below 64.
bool channelOn(uint64_t mask, uint32_t channel) {
  if (mask == 0) return true;
  return (mask >> (channel < 63 ? channel : 63)) & 1u;
}

// Putting the value together byte by byte gives the same result on any host byte order and needs
// no alignment.
uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr size_t kMaxWavBytes = size_t(1) << 30;

}  // namespace

bool readWavFile(const std::string& path, std::vector<float>* samples, uint32_t* channels,
                 uint32_t* sampleRate, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open WAV file '" + path + "'";
    return false;
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // The RIFF header takes 12 bytes, which the comparisons below read unchecked. The test also
  // catches the -1 that tellg returns on failure.
  if (size < 12 || static_cast<uint64_t>(size) > kMaxWavBytes) {
    *error = "WAV file '" + path + "' is empty or too large";
    return false;
  }
  in.seekg(0);
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    *error = "cannot read WAV file '" + path + "'";
    return false;
  }
  const unsigned char* p = bytes.data();
  const size_t n = bytes.size();
  if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
    *error = "'" + path + "' is not a RIFF/WAVE file";
    return false;
  }
  uint32_t format = 0, chans = 0, rate = 0, bits = 0;
  const unsigned char* data = nullptr;
  size_t dataSize = 0;
  size_t pos = 12;
  // Walks the chunks, each with an 8-byte header of name and size. The loop condition guarantees
  // that body is at most n, so avail cannot wrap below zero.
  while (pos + 8 <= n) {
    const unsigned char* chunk = p + pos;
    size_t chunkSize = le32(chunk + 4);
    size_t body = pos + 8;
    size_t avail = n - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // Leaving here keeps chans at 0, which the check after the loop reports as a missing format.
      if (chunkSize < 16 || chunkSize > avail) break;
      format = le16(p + body);
      chans = le16(p + body + 2);
      rate = le32(p + body + 4);
      bits = le16(p + body + 14);
      if (format == 0xFFFE && chunkSize >= 26) format = le16(p + body + 24);  // extensible: sub-format
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = p + body;
      dataSize = chunkSize > avail ? avail : chunkSize;  // a cut file keeps what it holds
      // The walk ends at the data, so the format chunk has to come before it.
      break;
    }
    if (chunkSize > avail) break;
    // Chunks start on even offsets, so an odd size is followed by a pad byte: a 5-byte chunk at 12
    // puts the next one at 12 + 8 + 5 + 1 = 26.
    pos = body + chunkSize + (chunkSize & 1);
  }
  if (chans == 0 || chans > 256) {
    *error = "WAV file '" + path + "' has no usable format chunk";
    return false;
  }
  if (!data) {
    *error = "WAV file '" + path + "' has no data chunk";
    return false;
  }
  const bool isFloat = format == 3;
  if (!((format == 1 && (bits == 16 || bits == 24 || bits == 32)) ||
        (isFloat && (bits == 32 || bits == 64)))) {
    *error = "WAV file '" + path + "' has an unsupported sample format";
    return false;
  }
  const size_t bytesPerSample = bits / 8;
  const size_t frameBytes = bytesPerSample * chans;
  // The division drops an incomplete last frame: 1002 bytes of 16-bit stereo give 250 frames of 4
  // bytes.
  const size_t frames = dataSize / frameBytes;
  samples->resize(frames * chans);
  for (size_t i = 0; i < frames * chans; ++i) {
    const unsigned char* s = data + i * bytesPerSample;
    float v = 0;
    if (isFloat && bits == 32) {
      uint32_t u = le32(s);
      std::memcpy(&v, &u, 4);
    } else if (isFloat) {
      uint64_t u = uint64_t(le32(s)) | (uint64_t(le32(s + 4)) << 32);
      double d;
      std::memcpy(&d, &u, 8);
      v = static_cast<float>(d);
    } else if (bits == 16) {
      v = static_cast<float>(static_cast<int16_t>(le16(s))) / 32768.0f;
    } else if (bits == 24) {
      // The three bytes go into the top of the word, so that the shift right by 8 extends the
      // sign. Bytes 00 00 80 become -8388608 and thus -1.0.
      int32_t x = static_cast<int32_t>((uint32_t(s[0]) << 8) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 24));
      v = static_cast<float>(x >> 8) / 8388608.0f;
    } else {
      // A double holds every 32-bit integer exactly, so rounding happens only in the conversion to
      // float.
      v = static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(s))) / 2147483648.0);
    }
    (*samples)[i] = v;
  }
  *channels = chans;
  *sampleRate = rate;
  return true;
}

std::shared_ptr<const SignalSource> SignalSource::make(const HalSignal& signal, HalStatus* status,
                                                       std::string* error) {
  auto source = std::make_shared<SignalSource>();
  source->params_ = signal;
  // The samples live in data_, where value reads them, so params_ need not keep a second copy.
  source->params_.samples.clear();
  *status = kHalNoError;
  switch (signal.kind) {
    case kHalSignalSilence:
    case kHalSignalSine:
    case kHalSignalImpulse:
    case kHalSignalNoise:
    case kHalSignalRamp:
      break;
    case kHalSignalSamples:
      // Fewer values than channels would not make up one whole frame.
      if (signal.sampleChannels == 0 || signal.samples.size() < signal.sampleChannels) {
        *status = kHalIllegalOperationError;
        *error = "a samples signal needs at least one frame and one channel";
        return nullptr;
      }
      source->data_ = signal.samples;
      source->dataChannels_ = signal.sampleChannels;
      break;
    case kHalSignalWav: {
      uint32_t rate = 0;
      if (!readWavFile(signal.path, &source->data_, &source->dataChannels_, &rate, error)) {
        *status = kHalUnspecifiedError;
        return nullptr;
      }
      break;
    }
    default:
      *status = kHalIllegalOperationError;
      *error = "unknown signal kind";
      return nullptr;
  }
  if (source->dataChannels_ == 0) source->dataChannels_ = 1;
  // Values after the last whole frame are left out, which keeps the index computed in value inside
  // data_.
  source->dataFrames_ = source->data_.size() / source->dataChannels_;
  return source;
}

// Frames before 0 are silent, so a caller may subtract a latency from its position without
// checking the sign.
float SignalSource::value(int64_t frame, uint32_t channel, uint32_t channels, double rate) const {
  if (frame < 0 || !channelOn(params_.channelMask, channel)) return 0.0f;
  const double a = params_.amplitude;
  switch (params_.kind) {
    case kHalSignalSine: {
      const double x = 2.0 * M_PI * params_.frequency * static_cast<double>(frame) / rate + params_.phase;
      return static_cast<float>(a * std::sin(x));
    }
    case kHalSignalImpulse: {
      // With position 100 and period 50 the impulses fall on frames 100, 150, 200 and so on; with
      // a period of 0 or less only frame 100 has one.
      const int64_t p = params_.position;
      if (frame == p) return static_cast<float>(a);
      // The distance is taken unsigned: from a position far below 0 it can
      // exceed the signed range.
      if (params_.period > 0 && frame > p &&
          (static_cast<uint64_t>(frame) - static_cast<uint64_t>(p)) % static_cast<uint64_t>(params_.period) == 0)
        return static_cast<float>(a);
      return 0.0f;
    }
    case kHalSignalNoise: {
      // The factor 1024 gives each frame its own range of keys, so channels below 1024 do not
      // repeat those of the next frame. The top 53 bits, scaled by 2^-53, lie in [0, 1), which the
      // last step maps to -a up to but not including a.
      const uint64_t key = mix64(static_cast<uint64_t>(frame) * 1024u + channel);
      const double u = static_cast<double>(mix64(params_.seed ^ key) >> 11) * 0x1.0p-53;
      return static_cast<float>(a * (2.0 * u - 1.0));
    }
    case kHalSignalRamp: {
      // The ramp counts interleaved samples, not frames: with 2 channels, frame 3 of channel 1 has
      // k = 7. It starts again after 65536 samples, so a lost or shifted sample shows up as a
      // jump.
      const uint64_t k = (static_cast<uint64_t>(frame) * channels + channel) % 65536u;
      return static_cast<float>(a * static_cast<double>(k) / 65536.0);
    }
    case kHalSignalSamples:
    case kHalSignalWav: {
      if (dataFrames_ == 0) return 0.0f;
      uint64_t j = static_cast<uint64_t>(frame);
      if (j >= dataFrames_) {
        if (!params_.loop) return 0.0f;
        j %= dataFrames_;
      }
      // Channels beyond those of the data repeat them: with stereo data, channel 3 plays channel
      // 1.
      return static_cast<float>(a * data_[j * dataChannels_ + channel % dataChannels_]);
    }
    case kHalSignalSilence:
    default:
      return 0.0f;
  }
}

}  // namespace hal

// The signal is checked before the buffer, so a bad signal decides the status even when out is
// null. A null out is accepted when there is nothing to write.
HalStatus HalSignalRender(const HalSignal& signal, double sampleRate, int64_t startFrame,
                          uint32_t frames, uint32_t channels, float* out) {
  HalStatus status;
  std::string error;
  auto source = hal::SignalSource::make(signal, &status, &error);
  if (!source) return status;
  if (!out && frames && channels) return kHalIllegalOperationError;
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      out[size_t(i) * channels + c] = source->value(startFrame + i, c, channels, sampleRate);
  return kHalNoError;
}
