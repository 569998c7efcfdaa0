// One-writer, one-reader ring of planar audio that carries frames from one
// device clock to another. The reader resamples by a ratio close to 1 that a
// small proportional-integral controller derives from the fill level, so the
// fill stays near one block plus a latency offset whatever the two clocks do.
//
// Real-time rules: writes and reads never lock, wait, allocate or make a
// system call. The sample array is sized only by the constructor and
// reset(); reset() and clear() may only be called while neither side runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace qev {

class ChannelRingBuffer {
public:
    static constexpr std::uint32_t kCapacityFrames = 32768;
    static constexpr std::uint32_t kMaxChannels = 32;

    // Drift controller constants.
    static constexpr double kIntegralGain = 0.0000001;
    static constexpr double kIntegralLimit = 0.0005;
    static constexpr double kProportionalGain = 0.000015;
    static constexpr double kCorrectionLimit = 0.0015;
    static constexpr double kGuardMinRatio = 0.995;

    // Channel counts are clamped to 1...32 (0 gives 1, above 32 gives 32).
    explicit ChannelRingBuffer(std::uint32_t channels = 2);

    ChannelRingBuffer(const ChannelRingBuffer&) = delete;
    ChannelRingBuffer& operator=(const ChannelRingBuffer&) = delete;

    // Re-sizes for a new channel count and empties the ring (allocates).
    void reset(std::uint32_t channels);
    // Empties the ring and zeroes the samples; the channel count stays.
    void clear();

    std::uint32_t channelCount() const { return channelCount_; }

    // No limit on the write position a read goes by (see readPlanar).
    static constexpr std::uint64_t kNoWriteLimit = ~std::uint64_t(0);

    // Frames the reader could consume now, 0...32768; with `writeLimit`,
    // of those written up to that write position.
    std::uint32_t availableFrames(std::uint64_t writeLimit = kNoWriteLimit) const;

    // Writer side. `src` holds `channels` pointers to `frames` samples each; a
    // null channel pointer writes zeros, ring channels beyond `channels` get
    // zeros. When the ring would hold more than 32767 frames the oldest are
    // dropped. A null `src` or 0 frames does nothing.
    void writePlanar(const float* const* src, std::uint32_t frames, std::uint32_t channels);
    // Same with `frames` x `channels` frame-major interleaved samples.
    void writeInterleaved(const float* src, std::uint32_t frames, std::uint32_t channels);

    // Reader side. Fills `dstChannels` pointers of `frames` samples (null
    // channel pointers are skipped), resampling to keep `frames` +
    // `latencyOffset` frames buffered. With `addInto` the samples are added to
    // the destination, otherwise they replace it. With fewer than `frames` + 2
    // frames available nothing is consumed and the destination is zeroed (or,
    // with `addInto`, left alone). `speedUp` is added to the controller's
    // ratio: the reader consumes that much faster (0.0009 is 0.09 %), for a
    // reader that lowers its offset by the frames it takes in addition, so
    // the controller sees no error from it. `writeLimit`: frames written
    // beyond that write position count as not yet there, for a reader that
    // worked out its offset from the ring as it found it at that position
    // (a write that lands between that look and the read would otherwise
    // show as a whole write above the target, enough to resync).
    void readPlanar(float* const* dst, std::uint32_t dstChannels, std::uint32_t frames,
                    std::uint32_t latencyOffset, bool addInto, double speedUp = 0.0,
                    std::uint64_t writeLimit = kNoWriteLimit);

    // Reader side: the largest magnitude of any channel's sample among the
    // next `frames` frames unread (at most what is available; 0 for none).
    float peak(std::uint32_t frames) const;

    // Reader side: drops up to `frames` of the oldest frames unread (at most
    // what is available), at a whole frame: the phase goes to 0.
    void discard(std::uint32_t frames);

    // Reader side: resynchronises as a read does whose ring holds too much:
    // drops the oldest frames unread so that `target` frames stay before the
    // write position (`writeLimit`, if lower); the phase and the controller's
    // integral start afresh and the resync counts. Nothing happens when the
    // ring holds no more than `target`.
    void resync(std::uint32_t target, std::uint64_t writeLimit = kNoWriteLimit);

    // Positions (free-running frame counts).
    std::uint64_t writePosition() const { return writePosition_.load(std::memory_order_acquire); }
    std::uint64_t readPosition() const { return readPosition_.load(std::memory_order_acquire); }

    // Reader state; read it on the reader's thread or while the reader is idle.
    double readPhase() const { return readPhase_; }
    double driftIntegral() const { return driftIntegral_; }
    // The read position the last resync (a read's own or resync()) left,
    // before the read that followed it took its frames.
    std::uint64_t resyncPosition() const { return resyncPosition_; }

    // Diagnostics, safe to read from any thread. Each counter is written by
    // one side only: overruns by the writer, the others by the reader.
    double lastRatio() const { return lastRatio_.load(std::memory_order_relaxed); }
    std::uint64_t overrunCount() const { return overruns_.load(std::memory_order_relaxed); }
    std::uint64_t underrunCount() const { return underruns_.load(std::memory_order_relaxed); }
    std::uint64_t resyncCount() const { return resyncs_.load(std::memory_order_relaxed); }

private:
    static constexpr std::uint64_t kMask = kCapacityFrames - 1;
    static constexpr std::size_t kCacheLine = 64;

    // Makes room for `frames` more frames and returns the write position at
    // which they go, together with the number of leading source frames that
    // are skipped because a single write is longer than the capacity.
    struct WriteSpan {
        std::uint64_t position;
        std::uint32_t skipped;
    };
    WriteSpan beginWrite(std::uint32_t frames);
    void zeroSlots(std::uint32_t channel, std::uint64_t position, std::uint32_t frames);
    float* channelData(std::uint32_t channel) { return samples_.data() + std::size_t(channel) * kCapacityFrames; }

    std::uint32_t channelCount_ = 1;
    std::vector<float> samples_;

    // Writer's cache line.
    alignas(kCacheLine) std::atomic<std::uint64_t> writePosition_{0};
    std::atomic<std::uint64_t> overruns_{0};

    // Reader's cache line.
    alignas(kCacheLine) std::atomic<std::uint64_t> readPosition_{0};
    double readPhase_ = 0.0;
    double driftIntegral_ = 0.0;
    std::uint64_t resyncPosition_ = 0;
    std::atomic<double> lastRatio_{1.0};
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> resyncs_{0};
};

}  // namespace qev
