#include "CoreAudioDeviceClient.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CoreAudioSystem.h"
#include "HalProperties.h"
#include "hal/HalClient.h"

namespace qev {

namespace {

// Frames held by one interleaved buffer of 32-bit floats.
std::uint32_t bufferFrames(const HalBuffer& buffer)
{
    return buffer.byteSize / (buffer.channels * std::uint32_t(sizeof(float)));
}

bool usable(const HalBuffer& buffer)
{
    return buffer.data != nullptr && buffer.channels != 0;
}

// Frames of slice [offset, offset + frames) that a buffer of `available`
// frames covers.
std::uint32_t framesInSlice(std::uint32_t available, std::uint32_t offset, std::uint32_t frames)
{
    return available > offset ? std::min(frames, available - offset) : 0;
}

}  // namespace

CoreAudioDeviceClient::CoreAudioDeviceClient() = default;

CoreAudioDeviceClient::~CoreAudioDeviceClient()
{
    stop();
}

void CoreAudioDeviceClient::destroyProc()
{
    if (deviceID_ != 0 && ioProcID_ != 0) {
        // Cleared first, so that a cycle already under way on the IO thread
        // does no work on a client being torn down.
        running_.store(false, std::memory_order_release);
        HalDeviceStop(deviceID_, ioProcID_);
        HalDeviceDestroyIOProcID(deviceID_, ioProcID_);
    }
    running_.store(false, std::memory_order_release);
    deviceID_ = 0;
    ioProcID_ = 0;
}

void CoreAudioDeviceClient::stop()
{
    destroyProc();
}

bool CoreAudioDeviceClient::start(std::uint32_t deviceID, std::uint32_t bufferFrames, double sampleRate,
                                  bool wantInput, bool wantOutput, Callback callback)
{
    destroyProc();
    if (deviceID == 0 || !callback) {
        return false;
    }
    AudioDeviceInfo info;
    if (!CoreAudioSystem::getDeviceInfo(deviceID, info)) {
        return false;
    }
    inputEnabled_ = wantInput && info.inputChannels > 0;
    outputEnabled_ = wantOutput && info.outputChannels > 0;
    if (!inputEnabled_ && !outputEnabled_) {
        return false;
    }
    inputChannels_ = std::min(info.inputChannels, kMaxChannels);
    outputChannels_ = std::min(info.outputChannels, kMaxChannels);
    callback_ = std::move(callback);

    // Move the device to the engine's rate only when it is really elsewhere
    // and lets itself be moved; a refusal is not a failure.
    if (sampleRate > 0.0 && std::fabs(info.sampleRate - sampleRate) > 1.0) {
        const HalPropertyAddress rate = halprop::address(kHalPropNominalSampleRate);
        bool settable = false;
        if (HalObjectIsPropertySettable(deviceID, &rate, &settable) == kHalNoError && settable) {
            HalObjectSetPropertyData(deviceID, &rate, 0, nullptr, sizeof sampleRate, &sampleRate);
        }
    }
    if (bufferFrames != 0) {
        const HalPropertyAddress size = halprop::address(kHalPropBufferFrameSize);
        HalObjectSetPropertyData(deviceID, &size, 0, nullptr, sizeof bufferFrames, &bufferFrames);
    }
    // What the device runs at now, whatever it accepted.
    AudioDeviceInfo now;
    if (CoreAudioSystem::getDeviceInfo(deviceID, now)) {
        bufferFrameSize_ = now.bufferFrameSize;
        sampleRate_ = now.sampleRate;
        inputLatencyFrames_ = now.inputLatencyFrames + now.inputSafetyOffset;
        outputLatencyFrames_ = now.outputLatencyFrames + now.outputSafetyOffset;
    }

    inputScratch_.assign(std::size_t(kMaxChannels) * kMaxFrames, 0.0f);
    outputScratch_.assign(std::size_t(kMaxChannels) * kMaxFrames, 0.0f);
    for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
        inputPointers_[c] = inputScratch_.data() + std::size_t(c) * kMaxFrames;
        outputPointers_[c] = outputScratch_.data() + std::size_t(c) * kMaxFrames;
    }

    haveCycle_ = false;
    skippedFrames_ = 0;
    HalIOProcID procID = 0;
    if (HalDeviceCreateIOProcID(deviceID, &CoreAudioDeviceClient::IOProc, this, &procID) != kHalNoError ||
        procID == 0) {
        return false;
    }
    deviceID_ = deviceID;
    ioProcID_ = procID;
    // Set before the device starts, so the first cycle already runs.
    running_.store(true, std::memory_order_release);
    if (HalDeviceStart(deviceID, procID) != kHalNoError) {
        destroyProc();
        return false;
    }
    return true;
}

HalStatus CoreAudioDeviceClient::IOProc(HalObjectID, const HalTimeStamp* now, const HalBufferList* input,
                                        const HalTimeStamp*, HalBufferList* output, const HalTimeStamp*,
                                        void* context)
{
    auto* client = static_cast<CoreAudioDeviceClient*>(context);
    if (client && client->running_.load(std::memory_order_acquire)) {
        const bool timed = now != nullptr && (now->flags & kHalTimeStampSampleTimeValid) != 0;
        const double at = timed ? now->sampleTime : 0.0;
        // A cycle that starts a whole frame or more past where the last one
        // ended comes after cycles the server skipped (an overload); one
        // that starts before it, on a timeline begun afresh.
        const double gap = at - client->nextSample_;
        client->skippedFrames_ = timed && client->haveCycle_ && gap >= 1.0
                                     ? std::uint32_t(std::min(std::floor(gap + 0.5), double(UINT32_MAX)))
                                     : 0;
        const std::uint32_t frames = client->handleIO(input, output);
        client->haveCycle_ = timed;
        client->nextSample_ = at + frames;
    }
    return kHalNoError;
}

std::uint32_t CoreAudioDeviceClient::handleIO(const HalBufferList* input, HalBufferList* output)
{
    if (inputScratch_.empty() || !callback_) {
        return 0;  // never started
    }
    std::uint32_t frames = 0;
    if (input && inputEnabled_) {
        for (std::uint32_t b = 0; b < input->count && frames == 0; ++b) {
            if (usable(input->buffers[b])) {
                frames = bufferFrames(input->buffers[b]);
            }
        }
    }
    if (frames == 0 && output && outputEnabled_ && output->count > 0 && output->buffers[0].channels > 0) {
        frames = bufferFrames(output->buffers[0]);
    }
    // A cycle longer than the scratch areas runs as consecutive slices, so
    // every frame of it is read and written.
    for (std::uint32_t offset = 0; offset < frames; offset += kMaxFrames) {
        runSlice(input, output, offset, std::min(kMaxFrames, frames - offset));
    }
    return frames;
}

void CoreAudioDeviceClient::runSlice(const HalBufferList* input, HalBufferList* output, std::uint32_t offset,
                                     std::uint32_t frames)
{
    if (inputEnabled_) {
        // Each buffer's channels go to consecutive scratch channels; channels
        // past 32 are dropped. Whatever no buffer fills is silence.
        std::uint32_t cursor = 0;
        for (std::uint32_t b = 0; input && b < input->count && cursor < kMaxChannels; ++b) {
            const HalBuffer& buffer = input->buffers[b];
            if (!usable(buffer)) {
                continue;
            }
            const std::uint32_t n = buffer.channels;
            const std::uint32_t valid = framesInSlice(bufferFrames(buffer), offset, frames);
            const float* src = static_cast<const float*>(buffer.data) + std::size_t(offset) * n;
            const std::uint32_t handled = std::min(n, kMaxChannels - cursor);
            for (std::uint32_t j = 0; j < handled; ++j) {
                float* dst = inputPointers_[cursor + j];
                if (n == 1) {
                    std::memcpy(dst, src, std::size_t(valid) * sizeof(float));
                } else {
                    for (std::uint32_t k = 0; k < valid; ++k) {
                        dst[k] = src[std::size_t(k) * n + j];
                    }
                }
                std::fill(dst + valid, dst + frames, 0.0f);
            }
            cursor += handled;
        }
        for (std::uint32_t c = cursor; c < inputChannels_; ++c) {
            std::fill(inputPointers_[c], inputPointers_[c] + frames, 0.0f);
        }
    }
    if (outputEnabled_) {
        for (std::uint32_t c = 0; c < outputChannels_; ++c) {
            std::fill(outputPointers_[c], outputPointers_[c] + frames, 0.0f);
        }
    }

    callback_(inputPointers_.data(), inputEnabled_ ? inputChannels_ : 0, outputPointers_.data(),
              outputEnabled_ ? outputChannels_ : 0, frames);

    if (!output || !outputEnabled_) {
        return;
    }
    // Scratch channels in order across the buffers; buffer channels beyond
    // the device's (capped) output channels get zeros.
    std::uint64_t cursor = 0;
    for (std::uint32_t b = 0; b < output->count; ++b) {
        HalBuffer& buffer = output->buffers[b];
        if (!usable(buffer)) {
            continue;
        }
        const std::uint32_t n = buffer.channels;
        const std::uint32_t valid = framesInSlice(bufferFrames(buffer), offset, frames);
        float* dst = static_cast<float*>(buffer.data) + std::size_t(offset) * n;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint64_t channel = cursor + k;
            const float* src = channel < outputChannels_ ? outputPointers_[channel] : nullptr;
            for (std::uint32_t j = 0; j < valid; ++j) {
                dst[std::size_t(j) * n + k] = src ? src[j] : 0.0f;
            }
        }
        cursor += n;
    }
}

}  // namespace qev
