/*
 * Positions are frame counts that only clear() sets back to 0; masking one with the capacity gives
 * its slot, and each channel owns a separate run of 32768 slots. A write calls beginWrite() to
 * move the read position on if space is short, fills the slots, then publishes the new write
 * position. A read measures the fill between the two positions, turns it into a step ratio,
 * interpolates along that step and stores where it ended. The read position is therefore stored by
 * both sides, while the phase, drift integral and resync position belong to the reader alone.
 */
#include "ChannelRingBuffer.h"

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

std::uint32_t clampChannels(std::uint32_t channels)
{
    return std::clamp<std::uint32_t>(channels, 1, ChannelRingBuffer::kMaxChannels);
}

// Counters have a single writing thread, so a load and a store suffice; no
// read-modify-write is needed.
void bump(std::atomic<std::uint64_t>& counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Frames interpolated per pass of the read; the positions of one pass are
// computed once and used for every channel.
constexpr std::uint32_t kReadChunk = 128;

}  // namespace

ChannelRingBuffer::ChannelRingBuffer(std::uint32_t channels)
{
    reset(channels);
}

void ChannelRingBuffer::reset(std::uint32_t channels)
{
    // The count is set first because the array size and every channel's offset derive from it: 2
    // channels give 65536 samples.
    channelCount_ = clampChannels(channels);
    samples_.assign(std::size_t(channelCount_) * kCapacityFrames, 0.0f);
    clear();
}

void ChannelRingBuffer::clear()
{
    std::fill(samples_.begin(), samples_.end(), 0.0f);
    writePosition_.store(0, std::memory_order_release);
    readPosition_.store(0, std::memory_order_release);
    readPhase_ = 0.0;
    driftIntegral_ = 0.0;
    resyncPosition_ = 0;
    lastRatio_.store(1.0, std::memory_order_relaxed);
    overruns_.store(0, std::memory_order_relaxed);
    underruns_.store(0, std::memory_order_relaxed);
    resyncs_.store(0, std::memory_order_relaxed);
}

std::uint32_t ChannelRingBuffer::availableFrames(std::uint64_t writeLimit) const
{
    const std::uint64_t w = std::min(writePosition_.load(std::memory_order_acquire), writeLimit);
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    // A writeLimit below the read position, or a read position moved on since w was loaded, would
    // make the unsigned difference wrap to a huge count.
    if (w <= r) {
        return 0;
    }
    return std::uint32_t(std::min<std::uint64_t>(w - r, kCapacityFrames));
}

ChannelRingBuffer::WriteSpan ChannelRingBuffer::beginWrite(std::uint32_t frames)
{
    const std::uint64_t w = writePosition_.load(std::memory_order_relaxed);
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    const std::uint64_t fill = (w >= r ? w - r : 0) + frames;
    // With 32700 frames unread and 128 arriving, fill is 32828, so the read position moves on by
    // 61 and 32767 stay. An overrun counts once per write, however many frames it drops.
    if (fill >= kCapacityFrames) {
        // Drop the oldest frames so that exactly capacity - 1 stay readable.
        readPosition_.store(r + fill - (kCapacityFrames - 1), std::memory_order_release);
        bump(overruns_);
    }
    // A write longer than the ring keeps only its newest frames; the ones
    // before would be overwritten within the same write anyway.
    const std::uint32_t skipped = frames > kCapacityFrames ? frames - kCapacityFrames : 0;
    // A write of 40000 frames skips the first 7232 and starts at w + 7232, so it still ends at w +
    // 40000 and positions keep counting every source frame.
    return {w + skipped, skipped};
}

// Clears the slots a write would have filled for a channel with no source; otherwise the samples
// of an earlier lap would be played again.
void ChannelRingBuffer::zeroSlots(std::uint32_t channel, std::uint64_t position, std::uint32_t frames)
{
    float* data = channelData(channel);
    const std::uint32_t start = std::uint32_t(position & kMask);
    const std::uint32_t first = std::min(frames, kCapacityFrames - start);
    std::fill_n(data + start, first, 0.0f);
    std::fill_n(data, frames - first, 0.0f);
}

void ChannelRingBuffer::writePlanar(const float* const* src, std::uint32_t frames, std::uint32_t channels)
{
    if (src == nullptr || frames == 0) {
        return;
    }
    const WriteSpan span = beginWrite(frames);
    const std::uint32_t count = frames - span.skipped;
    const std::uint32_t start = std::uint32_t(span.position & kMask);
    // The copy splits where the ring ends: 128 frames starting at slot 32700 put 68 there and the
    // other 60 from slot 0.
    const std::uint32_t first = std::min(count, kCapacityFrames - start);
    const std::uint32_t copied = std::min(channels, channelCount_);
    for (std::uint32_t c = 0; c < channelCount_; ++c) {
        // The index test comes first, so src is never read past the caller's channel count.
        if (c >= copied || src[c] == nullptr) {
            zeroSlots(c, span.position, count);
            continue;
        }
        const float* in = src[c] + span.skipped;
        float* data = channelData(c);
        std::copy_n(in, first, data + start);
        std::copy_n(in + first, count - first, data);
    }
    // Stored last with release, so a reader that acquires this position also sees the samples
    // before it.
    writePosition_.store(span.position + count, std::memory_order_release);
}

void ChannelRingBuffer::writeInterleaved(const float* src, std::uint32_t frames, std::uint32_t channels)
{
    if (src == nullptr || frames == 0) {
        return;
    }
    const WriteSpan span = beginWrite(frames);
    const std::uint32_t count = frames - span.skipped;
    const std::uint32_t copied = std::min(channels, channelCount_);
    for (std::uint32_t c = 0; c < channelCount_; ++c) {
        if (c >= copied) {
            zeroSlots(c, span.position, count);
            continue;
        }
        // The stride is the source's channel count, not the ring's, so a source with more channels
        // than the ring still steps by whole frames.
        const float* in = src + std::size_t(span.skipped) * channels + c;
        float* data = channelData(c);
        for (std::uint32_t i = 0; i < count; ++i) {
            data[(span.position + i) & kMask] = in[std::size_t(i) * channels];
        }
    }
    writePosition_.store(span.position + count, std::memory_order_release);
}

void ChannelRingBuffer::readPlanar(float* const* dst, std::uint32_t dstChannels, std::uint32_t frames,
                                   std::uint32_t latencyOffset, bool addInto, double speedUp,
                                   std::uint64_t writeLimit)
{
    if (dst == nullptr || frames == 0) {
        return;
    }
    const std::uint64_t w = std::min(writePosition_.load(std::memory_order_acquire), writeLimit);
    // The writer moves the read position on when it overruns, so load it
    // rather than keep a private copy.
    std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    std::uint64_t available = w >= r ? w - r : 0;

    // The two extra frames leave room for the interpolation's second sample and the fractional
    // phase. An underrun returns before the controller runs, so phase and integral carry over to
    // the next read.
    if (available < std::uint64_t(frames) + 2) {
        bump(underruns_);
        if (!addInto) {
            for (std::uint32_t c = 0; c < dstChannels; ++c) {
                if (dst[c] != nullptr) {
                    std::fill_n(dst[c], frames, 0.0f);
                }
            }
        }
        return;
    }

    const std::uint64_t target = std::uint64_t(frames) + latencyOffset;
    // For 512 frames and an offset of 256, more than 3328 frames unread triggers a jump to 768
    // before the write position, since the small ratio correction would take very long to drain
    // such an excess.
    if (available > 6 * std::uint64_t(frames) + latencyOffset) {
        r = w - target;
        readPosition_.store(r, std::memory_order_release);
        resyncPosition_ = r;
        readPhase_ = 0.0;
        driftIntegral_ = 0.0;
        available = target;
        bump(resyncs_);
    }

    const double error = double(available) - double(target);
    // A positive error means too much is buffered and speeds the reader up. With 100 frames of
    // excess the integral gains 0.00001 and the proportional part is 0.0015; their sum is clamped
    // to 0.0015, so the ratio is 1.0015.
    driftIntegral_ = std::clamp(driftIntegral_ + error * kIntegralGain, -kIntegralLimit, kIntegralLimit);
    double ratio = 1.0 + std::clamp(driftIntegral_ + error * kProportionalGain, -kCorrectionLimit, kCorrectionLimit);
    // Added after the clamp, so the correction limit does not cap it; only the bound below does.
    ratio += speedUp;
    // Never step closer than two frames to the write position. Note this can
    // also raise the ratio: with a phase near 1 the bound (available - 2) /
    // frames may lie above the controller's ratio.
    const double limit = double(available) - 2.0;
    if (ratio * double(frames) + readPhase_ > limit) {
        // The floor matters after a resync with an offset below 2: 128 frames and offset 0 give
        // 126 / 128, about 0.984, which is raised to 0.995.
        ratio = std::max(limit / double(frames), kGuardMinRatio);
    }
    lastRatio_.store(ratio, std::memory_order_relaxed);

    const std::uint32_t interpolated = std::min(dstChannels, channelCount_);
    std::uint32_t index[kReadChunk];
    float fraction[kReadChunk];
    // Lives outside the pass loop, so the position runs on unbroken from one pass to the next.
    double p = readPhase_;
    for (std::uint32_t base = 0; base < frames; base += kReadChunk) {
        const std::uint32_t n = std::min(kReadChunk, frames - base);
        for (std::uint32_t i = 0; i < n; ++i) {
            const double k = std::floor(p);
            index[i] = std::uint32_t((r + std::uint64_t(k)) & kMask);
            fraction[i] = float(p - k);
            p += ratio;
        }
        for (std::uint32_t c = 0; c < interpolated; ++c) {
            float* out = dst[c];
            if (out == nullptr) {
                continue;
            }
            out += base;
            const float* s = channelData(c);
            for (std::uint32_t i = 0; i < n; ++i) {
                const float s0 = s[index[i]];
                // The neighbour is masked too, because the frame after slot 32767 is in slot 0.
                const float s1 = s[(index[i] + 1) & kMask];
                const float value = std::fma(fraction[i], s1 - s0, s0);
                out[i] = addInto ? out[i] + value : value;
            }
        }
        if (!addInto) {
            for (std::uint32_t c = interpolated; c < dstChannels; ++c) {
                if (dst[c] != nullptr) {
                    std::fill_n(dst[c] + base, n, 0.0f);
                }
            }
        }
    }

    const double k = std::floor(p);
    // Whole frames go to the read position and the fraction stays for the next read. From phase
    // 0.25, 512 steps of 1.0015 end at 513.018: 513 frames are consumed and the phase becomes
    // about 0.018.
    readPhase_ = p - k;
    readPosition_.store(r + std::uint64_t(k), std::memory_order_release);
}

float ChannelRingBuffer::peak(std::uint32_t frames) const
{
    const std::uint64_t w = writePosition_.load(std::memory_order_acquire);
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    // Looks from the whole-frame read position, ignoring the phase, and consumes nothing.
    const std::uint32_t count = std::uint32_t(std::min<std::uint64_t>(frames, w > r ? w - r : 0));
    const std::uint32_t start = std::uint32_t(r & kMask);
    const std::uint32_t first = std::min(count, kCapacityFrames - start);
    float largest = 0.0f;
    for (std::uint32_t c = 0; c < channelCount_; ++c) {
        const float* data = samples_.data() + std::size_t(c) * kCapacityFrames;
        for (std::uint32_t i = 0; i < first; ++i) largest = std::max(largest, std::fabs(data[start + i]));
        for (std::uint32_t i = 0; i < count - first; ++i) largest = std::max(largest, std::fabs(data[i]));
    }
    return largest;
}

void ChannelRingBuffer::discard(std::uint32_t frames)
{
    const std::uint64_t w = writePosition_.load(std::memory_order_acquire);
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    const std::uint64_t available = w >= r ? w - r : 0;
    // Capped so the read position cannot pass the loaded write position. The drift integral is
    // kept, unlike in resync().
    readPosition_.store(r + std::min<std::uint64_t>(frames, available), std::memory_order_release);
    readPhase_ = 0.0;
}

void ChannelRingBuffer::resync(std::uint32_t target, std::uint64_t writeLimit)
{
    const std::uint64_t w = std::min(writePosition_.load(std::memory_order_acquire), writeLimit);
    const std::uint64_t r = readPosition_.load(std::memory_order_acquire);
    // The order matters: w < r is ruled out before the unsigned subtraction. The read position
    // thus only moves forward here: w 10000, r 8000 and target 768 give 9232.
    if (w < r || w - r <= target) {
        return;
    }
    readPosition_.store(w - target, std::memory_order_release);
    resyncPosition_ = w - target;
    readPhase_ = 0.0;
    driftIntegral_ = 0.0;
    bump(resyncs_);
}

}  // namespace qev
