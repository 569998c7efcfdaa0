// One IO procedure on one audio device that hands the device's audio to a
// callback as planar 32-bit float channels, and takes the callback's planar
// output back to the device. Every audio endpoint of the engine is one
// client: a hardware input (input only), a monitor (output only), the hidden
// engine device of a virtual device (both), an application capture's
// aggregate device (input only).
//
// start() moves the device to the engine's sample rate (when the device
// allows it and differs by more than 1 Hz) and buffer size, and records the
// rate, buffer size and latencies the device then reports.
//
// Real-time rules: the IO procedure never locks, allocates or makes a system
// call. Scratch memory for 32 channels of 4096 frames in each direction is
// sized by start(); a device cycle longer than 4096 frames is processed in
// consecutive slices of at most 4096 frames, each with its own callback.
//
// Threads: start(), stop() and the destructor run on the caller's thread,
// never concurrently with each other; the IO procedure and the callback run
// on the device's IO thread. The callback must not block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "hal/HalBase.h"

namespace qev {

class CoreAudioDeviceClient {
public:
    static constexpr std::uint32_t kMaxChannels = 32;
    static constexpr std::uint32_t kMaxFrames = 4096;

    // (input channels, input channel count, output channels, output channel
    // count, frames). Output channels arrive zeroed.
    using Callback = std::function<void(const float* const* input, std::uint32_t inputChannels,
                                        float* const* output, std::uint32_t outputChannels,
                                        std::uint32_t frames)>;

    CoreAudioDeviceClient();
    ~CoreAudioDeviceClient();
    CoreAudioDeviceClient(const CoreAudioDeviceClient&) = delete;
    CoreAudioDeviceClient& operator=(const CoreAudioDeviceClient&) = delete;

    // Stops any running IO procedure of this client, then starts one on
    // `deviceID`. `bufferFrames` 0 leaves the device's buffer size alone, a
    // `sampleRate` of 0 or less its rate. False when the device is 0 or
    // unknown, the callback is empty, the device has none of the wanted
    // directions, or the server refuses the procedure or its start; the
    // client is then idle. A refused rate or size change is no failure.
    bool start(std::uint32_t deviceID, std::uint32_t bufferFrames, double sampleRate, bool wantInput,
               bool wantOutput, Callback callback);
    // Stops and removes the IO procedure; safe when idle.
    void stop();

    // The procedure registered with the device; `context` is the client.
    static HalStatus IOProc(HalObjectID device, const HalTimeStamp* now, const HalBufferList* input,
                            const HalTimeStamp* inputTime, HalBufferList* output, const HalTimeStamp* outputTime,
                            void* context);
    // One device cycle: interleaved or mono buffers in, callback, buffers out.
    // Returns the cycle's frames.
    std::uint32_t handleIO(const HalBufferList* input, HalBufferList* output);
    // Frames of the device's timeline that passed before the current cycle
    // without a cycle of their own: the device's thread came so late that
    // the server ran only the latest cycle due (0 when the cycle follows
    // the last one). Read from the callback.
    std::uint32_t skippedFrames() const { return skippedFrames_; }

    bool running() const { return running_.load(std::memory_order_acquire); }
    std::uint32_t deviceID() const { return deviceID_; }
    bool inputEnabled() const { return inputEnabled_; }
    bool outputEnabled() const { return outputEnabled_; }
    // The device's channel counts, each capped at 32.
    std::uint32_t inputChannels() const { return inputChannels_; }
    std::uint32_t outputChannels() const { return outputChannels_; }
    // What the device reported after the last start (defaults before).
    std::uint32_t bufferFrameSize() const { return bufferFrameSize_; }
    double sampleRate() const { return sampleRate_; }
    // Device latency plus safety offset of each direction.
    std::uint32_t inputLatencyFrames() const { return inputLatencyFrames_; }
    std::uint32_t outputLatencyFrames() const { return outputLatencyFrames_; }

private:
    void runSlice(const HalBufferList* input, HalBufferList* output, std::uint32_t offset, std::uint32_t frames);
    void destroyProc();

    std::uint32_t deviceID_ = 0;
    std::uint32_t ioProcID_ = 0;
    std::atomic<bool> running_{false};
    bool inputEnabled_ = false;
    bool outputEnabled_ = false;
    std::uint32_t inputChannels_ = 0;
    std::uint32_t outputChannels_ = 0;
    std::uint32_t bufferFrameSize_ = 128;
    double sampleRate_ = 48000.0;
    std::uint32_t inputLatencyFrames_ = 0;
    std::uint32_t outputLatencyFrames_ = 0;
    Callback callback_;
    // The IO thread's: where the next cycle is due on the device's timeline.
    double nextSample_ = 0.0;
    bool haveCycle_ = false;
    std::uint32_t skippedFrames_ = 0;
    std::vector<float> inputScratch_;
    std::vector<float> outputScratch_;
    std::array<float*, kMaxChannels> inputPointers_{};
    std::array<float*, kMaxChannels> outputPointers_{};
};

}  // namespace qev
