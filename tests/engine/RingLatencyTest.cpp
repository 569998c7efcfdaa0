#include "RingLatency.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using qev::ChannelRingBuffer;
using qev::RingReadGate;
using qev::RingStallMargin;
using qev::ringLatencyOffset;
using qev::test::PlanarBuffer;
using qev::test::rampValue;

namespace {

TEST(RingLatency, OffsetTable)
{
    // The controller leaves at most 67 frames of error at the end of its range.
    EXPECT_EQ(qev::kRingControllerSlack, 67u);
    struct Case {
        std::uint32_t reader, writer, offset;
    };
    const Case cases[] = {
        {64, 64, 192},    // 64 + 70 = 134, target rounded up to 4 blocks
        {256, 256, 512},  // 326 -> target 3 blocks
        {1024, 1024, 2048},
        {32, 32, 128},
        {64, 512, 870},   // larger writer: the sawtooth's 288 + a late burst's 512 + 70, no rounding
        {64, 128, 294},
        {512, 64, 192},   // larger reader: 134 -> target 704 = 11 writer blocks
        {128, 64, 192},
        {0, 0, 71},       // 0 counts as one frame
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ringLatencyOffset(c.reader, c.writer), c.offset) << "reader " << c.reader << ", writer " << c.writer;
    }
}

// The block a writer hands over at once, from when its writes come: cycles
// run back to back ahead of time are one block, cycles a late writer runs
// back to back to catch up are not.
TEST(RingLatency, WriterBlockIsTheBurstThatComesAheadOfTime)
{
    struct Burst {
        uint32_t after;   // frames of time since the burst before started
        uint32_t cycles;  // written back to back
        uint32_t frames;  // each
        int times;
    };
    struct Case {
        const char* name;
        std::vector<Burst> bursts;
        uint32_t block;
    };
    const Burst steady{64, 1, 64, 20};
    const std::vector<Case> cases = {
        {"steady", {steady}, 64},
        {"a late writer catches up", {steady, {256, 4, 64, 1}, {64, 1, 64, 1}}, 64},
        {"a larger quantum before the restart", {steady, {64, 8, 64, 1}}, 512},
        {"its next cycles a quantum apart", {steady, {64, 8, 64, 2}, {512, 8, 64, 4}}, 512},
        {"restarted at the quantum", {steady, {64, 8, 64, 2}, {512, 1, 512, 4}}, 512},
        {"a smaller quantum again", {{512, 1, 512, 5}, {512, 8, 64, 1}, {64, 1, 64, 2}}, 64},
        {"the device's own block grows", {steady, {64, 1, 512, 1}}, 512},
        // The device's IO restarted at the larger quantum while the graph ran
        // its first larger cycles: what those brought was held up meanwhile
        // and comes late, with the next cycle, a whole quantum after the last
        // burst was due.
        {"held up by its restart", {steady, {642, 3, 512, 1}, {512, 1, 512, 1}}, 512},
    };
    for (const Case& c : cases) {
        qev::WriterBurstBlock block;
        uint64_t frame = 0;
        uint32_t last = 0;
        for (const Burst& b : c.bursts)
            for (int t = 0; t < b.times; ++t) {
                frame += b.after;
                for (uint32_t i = 0; i < b.cycles; ++i)
                    last = block.write(b.frames, uint64_t(double(frame) / 48000 * 1e9) + 1000 * i, 48000);
            }
        EXPECT_EQ(last, c.block) << c.name;
    }
}

TEST(RingLatency, OffsetCoversTheLowestFillAndHitsTheTargetOnOneClock)
{
    const std::uint32_t blocks[] = {16, 32, 48, 64, 100, 128, 256, 441, 512, 1024, 4096};
    for (std::uint32_t r : blocks) {
        for (std::uint32_t w : blocks) {
            SCOPED_TRACE("reader " + std::to_string(r) + ", writer " + std::to_string(w));
            const std::uint32_t offset = ringLatencyOffset(r, w);
            // Lowest fill the reader sees: the target, less a writer's block
            // (a larger writer: less its sawtooth's (W + R) / 2 and a whole
            // burst coming late), less the controller's slack; it must leave
            // a block, the two frames the ring keeps and one for rounding.
            const std::uint32_t below = w <= r ? w : (w + r + 1) / 2 + w;
            const std::uint32_t least = below + qev::kRingControllerSlack + 3;
            EXPECT_GE(offset, least);
            if (w <= r) {
                EXPECT_EQ((r + offset) % w, 0u) << "the target is not a whole number of writes";
                EXPECT_LT(offset, least + w) << "rounded up by more than a write";
            } else {
                EXPECT_EQ(offset, least);
            }
        }
    }
}

TEST(RingLatency, GateOpensAtOneBlockPlusTheOffsetAndStaysOpen)
{
    ChannelRingBuffer ring(1);
    RingReadGate gate;
    const PlanarBuffer block = PlanarBuffer::ramp(1, 0, 100);
    ring.writePlanar(block.constChannels(), 99, 1);
    EXPECT_FALSE(gate.open(ring, 64, 36));
    ring.writePlanar(block.constChannels(), 1, 1);
    EXPECT_TRUE(gate.open(ring, 64, 36));
    ring.clear();
    EXPECT_TRUE(gate.open(ring, 64, 36)) << "a later underrun is the ring's to handle";
    gate.close();
    EXPECT_FALSE(gate.open(ring, 64, 36));
}

// A writer whose bursts never come twice in a row as one look brings (here
// 128 and 1024 frames by turns into reads of 64) still gets its reader
// started: a gate that waits for a steady writer must not stay shut for good.
TEST(RingLatency, GateOpensForAWriterThatNeverSettles)
{
    ChannelRingBuffer ring(1);
    RingReadGate gate;
    const PlanarBuffer block = PlanarBuffer::ramp(1, 0, 1024);
    bool opened = false;
    for (int burst = 0; burst < 200 && !opened; ++burst) {
        const std::uint32_t frames = burst % 2 == 0 ? 128 : 1024;
        ring.writePlanar(block.constChannels(), frames, 1);
        for (std::uint32_t look = 0; look < frames / 64 && !opened; ++look) {
            opened = gate.open(ring, 64, 64);
        }
        ring.discard(std::min<std::uint32_t>(ring.availableFrames(), frames));
    }
    EXPECT_TRUE(opened);
}

// A writer and a reader on one clock with equal blocks, whichever runs first
// at equal times: with the rule's offset and the gate every read finds exactly
// the target, reads at ratio 1 and passes the stream bit for bit.
TEST(RingLatency, OneClockWithEqualBlocksPassesTheStreamUnchanged)
{
    struct Case {
        std::uint32_t writer, reader;
    };
    const Case cases[] = {{32, 32}, {64, 64}, {256, 256}, {1024, 1024}};
    constexpr std::uint32_t kChannels = 2;
    for (const Case& c : cases) {
        for (bool writerFirst : {true, false}) {
            SCOPED_TRACE("writer " + std::to_string(c.writer) + ", reader " + std::to_string(c.reader) +
                         (writerFirst ? ", writer first" : ", reader first"));
            const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
            ChannelRingBuffer ring(kChannels);
            RingReadGate gate;
            PlanarBuffer out(kChannels, c.reader);
            std::uint64_t written = 0, consumed = 0, reads = 0;
            auto read = [&] {
                if (!gate.open(ring, c.reader, offset)) {
                    return;
                }
                ASSERT_EQ(ring.availableFrames(), c.reader + offset);
                ring.readPlanar(out.channels(), kChannels, c.reader, offset, false);
                ASSERT_EQ(ring.lastRatio(), 1.0);
                for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                    for (std::uint32_t i = 0; i < c.reader; ++i) {
                        ASSERT_EQ(out[ch][i], rampValue(ch, consumed + i)) << "frame " << consumed + i;
                    }
                }
                consumed += c.reader;
                ++reads;
            };
            for (std::uint32_t step = 0; step < 200; ++step) {
                if (!writerFirst) {
                    read();
                }
                const PlanarBuffer block = PlanarBuffer::ramp(kChannels, written, c.writer);
                ring.writePlanar(block.constChannels(), c.writer, kChannels);
                written += c.writer;
                if (writerFirst) {
                    read();
                }
            }
            EXPECT_GT(reads, 150u);
            EXPECT_EQ(ring.underrunCount(), 0u);
            EXPECT_EQ(ring.resyncCount(), 0u);
        }
    }
}

// A writer and a reader on one clock with blocks of 64 frames; the reader
// keeps the offset rule's buffering through a gate and a stall margin. The
// writer can stall (a thread that woke late) and afterwards deliver what it
// held up at once, or, having stopped, go on with its block alone.
class OneClockStream {
public:
    static constexpr std::uint32_t kBlock = 64;

    // `signal` gives the stream's sample at a frame.
    explicit OneClockStream(std::function<float(std::uint64_t)> signal) : signal_(std::move(signal)) {}

    // One step: the writer's block (nothing while stalled), then a read.
    // True when the read took frames from the ring into `out`.
    bool step(bool stalled, bool backlog = true)
    {
        if (stalled) {
            ++held_;
        } else {
            samples_.resize(((backlog ? held_ : 0) + 1) * kBlock);
            for (std::size_t i = 0; i < samples_.size(); ++i) {
                samples_[i] = signal_(written + i);
            }
            const float* channel = samples_.data();
            ring.writePlanar(&channel, std::uint32_t(samples_.size()), 1);
            written += samples_.size();
            held_ = 0;
        }
        if (!gate.open(ring, kBlock, offset + margin.frames())) {
            return false;
        }
        const std::uint64_t underruns = ring.underrunCount();
        margin.read(ring, out.channels(), 1, kBlock, offset);
        readFrames += kBlock;
        if (ring.underrunCount() != underruns) {
            ++dryReads;
            return false;
        }
        return true;
    }

    const std::uint32_t offset = ringLatencyOffset(kBlock, kBlock);
    ChannelRingBuffer ring{1};
    RingReadGate gate;
    RingStallMargin margin;
    PlanarBuffer out{1, kBlock};
    std::uint64_t written = 0, readFrames = 0, dryReads = 0;

private:
    std::function<float(std::uint64_t)> signal_;
    std::vector<float> samples_;
    std::uint32_t held_ = 0;
};

// The writer stalls now and then and afterwards delivers what it held up at
// once. The first stall longer than the offset runs the ring dry and costs
// one break; the reader's margin grows by the silence it played, and the
// same stall later passes the stream whole. A writer that stops for longer
// than the margin's limit teaches nothing.
TEST(RingLatency, StallMarginGrowsSoTheSameStallPassesTheStreamWhole)
{
    constexpr std::uint32_t kBlock = OneClockStream::kBlock, kStall = 8;  // blocks
    OneClockStream stream([](std::uint64_t frame) { return rampValue(0, frame); });
    const std::uint32_t offset = stream.offset;
    RingStallMargin& margin = stream.margin;
    float last = -1.0f;
    std::uint32_t breaks = 0;
    auto run = [&](std::uint32_t steps, std::uint32_t stallAt, std::uint32_t stallFor, bool backlog = true) {
        for (std::uint32_t s = 0; s < steps; ++s) {
            if (!stream.step(s >= stallAt && s < stallAt + stallFor, backlog)) {
                continue;
            }
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                // The ramp goes on by about one frame a frame while resampled
                // (within the rounding of floats near 2^17).
                const float stepBy = stream.out[0][i] - last;
                if (last >= 0.0f && (stepBy < 0.95f || stepBy > 1.05f)) {
                    ++breaks;
                }
                last = stream.out[0][i];
            }
        }
    };

    run(200, 1000, 0);
    EXPECT_EQ(stream.dryReads, 0u);
    EXPECT_EQ(margin.frames(), 0u);

    run(2000, 100, kStall);
    EXPECT_GT(stream.dryReads, 0u) << "the offset covers a stall of " << offset << " frames, not " << kStall * kBlock;
    EXPECT_EQ(breaks, 0u) << "silence was played, nothing dropped or repeated";
    const std::uint32_t learned = margin.frames();
    EXPECT_GT(learned, 0u);
    EXPECT_LE(learned, kStall * kBlock);
    EXPECT_EQ(stream.ring.resyncCount(), 0u);

    stream.dryReads = 0;
    for (int again = 0; again < 3; ++again) {
        run(2000, 100, kStall);
    }
    EXPECT_EQ(stream.dryReads, 0u);
    EXPECT_EQ(breaks, 0u);
    EXPECT_EQ(margin.frames(), learned);

    // A writer that stops for a second and starts again.
    run(2000, 100, 750, false);
    EXPECT_EQ(margin.frames(), learned);
}

// A reader that runs dry because it took more than its clock gave (an
// output that ran the graph cycles it had lost), not because its writer was
// late: no backlog comes after the stall. The margin grows, and the reader
// stays silent until the ring holds the grown target, so the latency steps
// up at once, in the one break, instead of creeping up for seconds while
// the figures already count the margin.
TEST(RingLatency, AReaderThatRanDryHoldsTheGrownTargetAtOnce)
{
    constexpr std::uint32_t kBlock = 64, kTaken = 8;  // blocks the reader takes at once
    const std::uint32_t offset = ringLatencyOffset(kBlock, kBlock);
    ChannelRingBuffer ring(1);
    RingReadGate gate;
    RingStallMargin margin;
    PlanarBuffer out(1, kBlock);
    std::uint64_t written = 0;
    auto step = [&](std::uint32_t reads) {
        const PlanarBuffer block = PlanarBuffer::ramp(1, written, kBlock);
        ring.writePlanar(block.constChannels(), kBlock, 1);
        written += kBlock;
        for (std::uint32_t r = 0; r < reads && gate.open(ring, kBlock, offset + margin.frames()); ++r)
            margin.read(ring, out.channels(), 1, kBlock, offset);
    };
    for (int s = 0; s < 200; ++s) step(1);
    step(kTaken);
    for (int s = 0; s < 40; ++s) step(1);
    ASSERT_GT(margin.frames(), 0u) << "the reader did not run dry";
    // Ten reads on, the fill before a read is the grown target (within the
    // writer's block).
    for (int s = 0; s < 10; ++s) step(1);
    const std::uint64_t target = std::uint64_t(kBlock) + offset + margin.frames();
    EXPECT_GE(ring.availableFrames() + kBlock, target) << "margin " << margin.frames();
    EXPECT_LE(ring.availableFrames(), target + kBlock);
}

// After stalls that left the full margin the stream runs steadily: the
// reader keeps the margin for the wait, then gives it back by reading a
// little faster, so a sine passing through keeps its shape (no frame
// dropped, repeated or skipped by a resync). While the sine sounds, its
// pitch stays within 100 ppm of the source's: the margin goes at 80 ppm.
// A speaker with pauses (a quarter second of sine in every four seconds,
// the rest below -60 dBFS) gets it back within a minute at 48 kHz: the
// quiet reads take up to 0.1 %, the sounding ones stay within 100 ppm
// (also the first of them, whose start lies inside the read). The ring
// ends at the offset's own fill. A stall during the give-back, even one
// the margin bridges, starts the wait anew.
TEST(RingLatency, StallMarginIsGivenBackSmoothlyOnceTheStreamRunsSteadily)
{
    constexpr std::uint32_t kBlock = OneClockStream::kBlock;
    constexpr double kRate = 48000.0;
    constexpr double kOmega = 2.0 * 3.14159265358979323846 * 440.0 / kRate;  // radians a frame
    constexpr double kAmplitude = 0.5, kQuiet = 0.0005;                       // -66 dBFS
    bool pauses = false;  // from the next frame written
    std::uint64_t pausesFrom = 0;
    OneClockStream stream([&](std::uint64_t frame) {
        // The sound starts 29 frames into a block of the writer's.
        const std::uint64_t at = (frame - std::min(frame, pausesFrom)) % std::uint64_t(4 * kRate);
        const bool quiet = pauses && (at < 29 || at >= 12029);
        return float((quiet ? kQuiet : kAmplitude) * std::sin(kOmega * double(frame)));
    });
    const std::uint32_t offset = stream.offset;
    const ChannelRingBuffer& ring = stream.ring;
    const RingStallMargin& margin = stream.margin;
    std::uint64_t& readFrames = stream.readFrames;
    std::uint64_t& dryReads = stream.dryReads;
    // Ratios of the reads with sound (a sample above -60 dBFS) and of all.
    double fastest = 1.0, slowest = 1.0, soundFastest = 1.0, soundSlowest = 1.0;
    double worstCurve = 0.0, largestIntegral = 0.0;
    float before[2] = {};     // the two samples read last, for the curvature
    std::uint32_t known = 0;  // how many of them belong to the stream
    auto step = [&](bool stalled) {
        if (!stream.step(stalled)) {
            known = 0;
            return;
        }
        const double ratio = ring.lastRatio();
        fastest = std::max(fastest, ratio);
        slowest = std::min(slowest, ratio);
        largestIntegral = std::max(largestIntegral, std::abs(ring.driftIntegral()));
        float peak = 0.0f;
        // A sine's second difference is -2 (1 - cos w) times the sample; a
        // frame dropped or repeated leaves up to amplitude x w = 0.029 over,
        // linear interpolation far less (its error, at most amplitude x
        // w^2 / 8 = 0.0002, changes slowly with the phase).
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            const float now = stream.out[0][i];
            peak = std::max(peak, std::abs(now));
            if (known == 2 && !pauses) {
                const double curve = double(now) - 2.0 * before[1] + before[0];
                worstCurve = std::max(worstCurve, std::abs(curve + 2.0 * (1.0 - std::cos(kOmega)) * before[1]));
            }
            before[0] = before[1];
            before[1] = now;
            known = std::min(known + 1, 2u);
        }
        if (peak >= RingStallMargin::kQuietLevel) {
            soundFastest = std::max(soundFastest, ratio);
            soundSlowest = std::min(soundSlowest, ratio);
        }
    };
    auto stall = [&](std::uint32_t blocks) {
        for (std::uint32_t s = 0; s < blocks; ++s) {
            step(true);
        }
        step(false);
    };
    auto steady = [&](std::uint32_t blocks) {
        for (std::uint32_t s = 0; s < blocks; ++s) {
            step(false);
        }
    };

    // Two stalls, the second longer than the first one's margin covers.
    steady(100);
    stall(24);
    steady(100);
    stall(40);
    steady(1);
    ASSERT_GT(dryReads, 0u);
    ASSERT_EQ(margin.frames(), RingStallMargin::kMaxStallMarginFrames);
    EXPECT_NEAR(double(ring.availableFrames()), double(offset + margin.frames()), double(kBlock))
        << "the frames held up are kept";

    // Steady sound: the margin stays for the wait, then shrinks by a frame
    // for each frame taken in addition, without a step back up.
    dryReads = 0;
    fastest = slowest = soundFastest = soundSlowest = 1.0;
    worstCurve = largestIntegral = 0.0;
    const std::uint64_t stallEnd = readFrames, resyncs = ring.resyncCount(), overruns = ring.overrunCount();
    std::uint32_t last = margin.frames();
    std::uint64_t keptFor = 0;
    while (readFrames - stallEnd < RingStallMargin::kSteadyFrames + std::uint64_t(20 * kRate)) {
        step(false);
        const std::uint32_t now = margin.frames();
        ASSERT_LE(now, last) << "after " << readFrames - stallEnd << " frames";
        if (now == RingStallMargin::kMaxStallMarginFrames) {
            keptFor = readFrames - stallEnd;
        }
        last = now;
    }
    EXPECT_GE(keptFor + kBlock, RingStallMargin::kSteadyFrames);
    EXPECT_LT(double(keptFor), RingStallMargin::kSteadyFrames + 1.0 / RingStallMargin::kGiveBackSpeedUp + 2 * kBlock);
    const double taken = double(readFrames - stallEnd - RingStallMargin::kSteadyFrames) *
                         RingStallMargin::kGiveBackSpeedUp;
    EXPECT_NEAR(double(RingStallMargin::kMaxStallMarginFrames - margin.frames()), taken, 2.0);
    EXPECT_LE(soundFastest, 1.0001) << "the pitch rose by more than 100 ppm";
    EXPECT_GE(soundSlowest, 0.9999);
    EXPECT_EQ(soundFastest, fastest);
    EXPECT_LT(worstCurve, 0.001) << "the sine broke";
    std::printf("under sound %.0f frames back in 20 s; ratio %.6f...%.6f; sine residue %.6f\n",
                double(RingStallMargin::kMaxStallMarginFrames - margin.frames()), slowest, fastest, worstCurve);

    // The speaker pauses: the rest goes within a minute.
    pauses = true;
    pausesFrom = stream.written;
    fastest = slowest = soundFastest = soundSlowest = 1.0;
    const std::uint64_t pausesStart = readFrames;
    while (margin.frames() != 0 && readFrames - pausesStart < std::uint64_t(60 * kRate)) {
        step(false);
        ASSERT_LE(margin.frames(), last) << "after " << readFrames - stallEnd << " frames";
        last = margin.frames();
    }
    ASSERT_EQ(margin.frames(), 0u) << "a minute on";
    EXPECT_LE(soundFastest, 1.0001) << "a read with sound was taken fast";
    EXPECT_GE(soundSlowest, 0.9999);
    EXPECT_LE(fastest, 1.001);
    EXPECT_GE(slowest, 0.999);
    EXPECT_GT(fastest, 1.0005) << "the margin went without the reader reading faster in the pauses";
    EXPECT_EQ(dryReads, 0u);
    EXPECT_EQ(ring.resyncCount(), resyncs);
    EXPECT_EQ(ring.overrunCount(), overruns);
    // The controller's target follows the fill down, so its integral keeps
    // its range for the clocks' drift.
    EXPECT_LT(largestIntegral, 0.0001);
    std::printf("with pauses the rest gone %.1f s later; ratio %.6f...%.6f, with sound %.6f...%.6f; integral %.6f\n",
                double(readFrames - pausesStart) / kRate, slowest, fastest, soundSlowest, soundFastest,
                largestIntegral);

    // Back at the offset alone, and the ratio settles at 1.
    steady(20000);
    EXPECT_NEAR(double(ring.availableFrames()), double(offset), 1.0) << "after a read";
    EXPECT_NEAR(ring.lastRatio(), 1.0, 0.00002);
    EXPECT_EQ(dryReads, 0u);

    // A stall during the next give-back that the margin bridges: no break,
    // the margin stays and the wait starts anew.
    stall(24);
    const std::uint32_t again = margin.frames();
    ASSERT_GT(again, 1000u);
    while (margin.frames() > again / 2) {
        step(false);
    }
    const std::uint32_t half = margin.frames();
    dryReads = 0;
    stall(8);
    EXPECT_EQ(dryReads, 0u);
    EXPECT_EQ(margin.frames(), half);
    steady(RingStallMargin::kSteadyFrames / kBlock - 2);
    EXPECT_EQ(margin.frames(), half) << "the wait starts anew after a stall the margin bridged";
    steady(RingStallMargin::kSteadyFrames / kBlock / 10);
    EXPECT_LT(margin.frames(), half);
}

}  // namespace

namespace {

// The next `frames` of a ramp into a one-channel ring; `written` counts them.
void writeRamp(ChannelRingBuffer& ring, std::uint64_t& written, std::uint32_t frames)
{
    const PlanarBuffer block = PlanarBuffer::ramp(1, written, frames);
    ring.writePlanar(block.constChannels(), frames, 1);
    written += frames;
}

// What a reader took from a ring carrying a ramp: the mean resampling ratio
// over each stretch of `binSeconds` from the first read on, and the breaks
// in the ramp (a frame dropped, repeated or skipped).
class RampReadings {
public:
    RampReadings(double seconds, double binSeconds)
        : binSeconds_(binSeconds), sum_(std::size_t(seconds / binSeconds) + 1, 0.0), count_(sum_.size(), 0)
    {
    }
    // One read at `at` seconds of `frames` frames into `out`.
    void add(double at, double ratio, const float* out, std::uint32_t frames)
    {
        if (first_ < 0.0) {
            first_ = at;
        }
        const std::size_t bin = std::size_t((at - first_) / binSeconds_);
        if (bin < sum_.size()) {
            sum_[bin] += ratio;
            ++count_[bin];
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float step = out[i] - last_;
            if (last_ >= 0.0f && (step < 0.8f || step > 1.2f)) {
                ++breaks;
            }
            last_ = out[i];
        }
    }
    bool started() const { return first_ >= 0.0; }
    // Stretches from `from` on that hold reads, up to the last whole one.
    std::size_t end(std::size_t from) const
    {
        std::size_t bin = from;
        while (bin + 1 < sum_.size() && count_[bin] != 0) {
            ++bin;
        }
        return bin;
    }
    double mean(std::size_t bin) const { return sum_[bin] / count_[bin]; }
    double sum(std::size_t bin) const { return sum_[bin]; }
    std::uint32_t count(std::size_t bin) const { return count_[bin]; }

    std::uint32_t breaks = 0;

private:
    double binSeconds_;
    std::vector<double> sum_;
    std::vector<std::uint32_t> count_;
    double first_ = -1.0;
    float last_ = -1.0f;
};

// A writer of `writer`-frame bursts and a reader of `reader`-frame blocks on
// one clock, each reader cycle `phase` of a block after the start of its
// block: which side is due next.
struct OneClock {
    std::uint32_t reader, writer;
    double phase;
    static constexpr double kRate = 48000.0;
    std::uint64_t writes = 0, reads = 0;

    double writeAt() const { return double(writes * writer) / kRate; }
    double readAt() const { return (double(reads) + phase) * reader / kRate; }
    bool before(double seconds) const { return std::min(writeAt(), readAt()) <= seconds; }
    bool writeIsDue() const { return writeAt() <= readAt(); }
    // The writer's burst of a ramp into `ring`, if it is due before the
    // next read.
    bool writeIfDue(ChannelRingBuffer& ring, std::uint64_t& written)
    {
        if (!writeIsDue()) {
            return false;
        }
        writeRamp(ring, written, writer);
        ++writes;
        return true;
    }
};

// One reader cycle of `frames` into `out` as the graph's sources read: the
// gate, then a read steered by the burst follower on top of the stall margin.
void readAsTheGraphDoes(ChannelRingBuffer& ring, RingReadGate& gate, RingStallMargin& margin, PlanarBuffer& out,
                        std::uint32_t frames, std::uint32_t offset, double at, RampReadings& readings)
{
    if (gate.open(ring, frames, offset + margin.frames())) {
        margin.read(ring, out.channels(), 1, frames, gate.bursts().steeringOffset(ring, frames, offset),
                    gate.bursts().seenWrite(), gate.bursts().readSince(ring) == 0,
                    gate.bursts().restingOffset(frames, offset));
        readings.add(at, ring.lastRatio(), out[0].data(), frames);
    }
}

// What a simulated reader of a ring left once settled, from half second
// `from` on (RampReadings of half seconds): nothing ran dry, over or
// resynced, no margin is left and the stream passed whole; the writer's
// clock (`ppm` faster than the reader's) is followed on the mean, and the
// mean ratio over each half second lies within `boundPpm` of it. Returns
// the worst half second's distance from it.
double expectSettled(const ChannelRingBuffer& ring, const RingStallMargin& margin, const RampReadings& readings,
                     std::size_t from, double ppm, double boundPpm)
{
    EXPECT_EQ(ring.underrunCount(), 0u);
    EXPECT_EQ(ring.overrunCount(), 0u);
    EXPECT_EQ(ring.resyncCount(), 0u);
    EXPECT_EQ(margin.frames(), 0u);
    EXPECT_EQ(readings.breaks, 0u);
    double worst = 0.0, sum = 0.0, count = 0.0;
    for (std::size_t h = from; h < readings.end(from); ++h) {
        const double off = readings.mean(h) - (1.0 + ppm * 1e-6);
        if (std::abs(off) > std::abs(worst)) {
            worst = off;
        }
        sum += readings.sum(h);
        count += readings.count(h);
    }
    EXPECT_LE(std::abs(worst), boundPpm * 1e-6) << "the pitch was " << worst * 1e6 << " ppm off for half a second";
    EXPECT_NEAR(sum / count, 1.0 + ppm * 1e-6, 50e-6) << "the writer's clock is not followed";
    return worst;
}

// A writer that hands over large bursts (a PipeWire device delivers a whole
// graph quantum at once) and a reader of small blocks on the same clock, the
// reader at some phase between two bursts, read as the graph's sources are:
// the gate, then reads steered by the burst follower. Once started, the
// pitch stays at the source's (the mean resampling ratio over each second
// from the second on is 1 within 100 ppm; a burst that is no whole number
// of blocks settles within eight) and nothing is dropped, repeated or
// resynced: before, the fill's sawtooth held the controller below its
// target, the ratio near its lower limit, with a resync whenever it rose.
TEST(RingLatency, BurstsFarAboveTheReadersBlockKeepThePitchAndTheStreamWhole)
{
    struct Case {
        std::uint32_t reader, writer;
    };
    const Case cases[] = {{64, 1024}, {32, 2048}, {32, 4096}, {128, 1024}, {64, 512},
                          {512, 512}, {1024, 256}, {96, 256}, {256, 384}, {100, 441}};
    constexpr double kSeconds = 20.0;
    for (const Case& c : cases) {
        for (double phase : {0.1, 0.6}) {
            SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer) +
                         ", phase " + std::to_string(phase));
            const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
            ChannelRingBuffer ring(1);
            RingReadGate gate;
            PlanarBuffer out(1, c.reader);
            std::uint64_t written = 0;
            RampReadings readings(kSeconds, 1.0);
            for (OneClock clock{c.reader, c.writer, phase}; clock.before(kSeconds);) {
                if (clock.writeIfDue(ring, written)) {
                    continue;
                }
                const double readAt = clock.readAt();
                ++clock.reads;
                if (!gate.open(ring, c.reader, offset)) {
                    continue;
                }
                ring.readPlanar(out.channels(), 1, c.reader,
                                qev::ringReadOffset(gate.bursts().steeringOffset(ring, c.reader, offset)),
                                false);
                readings.add(readAt, ring.lastRatio(), out[0].data(), c.reader);
            }
            ASSERT_TRUE(readings.started()) << "the reader never started";
            EXPECT_EQ(ring.resyncCount(), 0u);
            EXPECT_EQ(ring.underrunCount(), 0u);
            EXPECT_EQ(readings.breaks, 0u);
            const std::size_t settled = c.writer % c.reader == 0 || c.reader % c.writer == 0 ? 2 : 8;
            for (std::size_t s = settled; s < readings.end(settled); ++s) {
                EXPECT_NEAR(readings.mean(s), 1.0, 100e-6) << "second " << s;
            }
        }
    }
}

// A writer whose bursts land between the reader's look at the ring (the
// gate and the burst follower) and its read, as the device's IO thread may
// while the mix cycle runs on another core. The read goes by the ring as
// the look found it, so the burst counts from the next look on. Before, the
// read saw the burst the offset did not count: a whole burst above the
// target, over the resync threshold (six reader blocks) for a burst that
// large, and the resync dropped it (a jump, and the ring ran dry later).
TEST(RingLatency, ABurstLandingBetweenTheLookAndTheReadIsReadAtTheNextLook)
{
    struct Case {
        std::uint32_t reader, writer;
    };
    const Case cases[] = {{32, 256}, {32, 512}, {128, 1024}, {64, 4096}};
    constexpr double kSeconds = 10.0;
    for (const Case& c : cases) {
        SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer));
        const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
        ChannelRingBuffer ring(1);
        RingReadGate gate;
        RingStallMargin margin;
        PlanarBuffer out(1, c.reader);
        std::uint64_t written = 0, between = 0;
        RampReadings readings(kSeconds, 1.0);
        for (OneClock clock{c.reader, c.writer, 0.5}; clock.before(kSeconds);) {
            if (clock.writeIfDue(ring, written)) {
                continue;
            }
            const double readAt = clock.readAt();
            ++clock.reads;
            const bool open = gate.open(ring, c.reader, offset + margin.frames());
            // A burst due before the next read lands after this look.
            if (clock.writeIfDue(ring, written)) {
                between += open;
            }
            if (!open) {
                continue;
            }
            margin.read(ring, out.channels(), 1, c.reader, gate.bursts().steeringOffset(ring, c.reader, offset),
                        gate.bursts().seenWrite(), false, gate.bursts().restingOffset(c.reader, offset));
            readings.add(readAt, ring.lastRatio(), out[0].data(), c.reader);
        }
        ASSERT_TRUE(readings.started()) << "the reader never started";
        EXPECT_GT(between, 10u);
        EXPECT_EQ(ring.resyncCount(), 0u);
        EXPECT_EQ(ring.underrunCount(), 0u);
        EXPECT_EQ(margin.frames(), 0u);
        EXPECT_EQ(readings.breaks, 0u);
        for (std::size_t s = 2; s < readings.end(2); ++s) {
            EXPECT_NEAR(readings.mean(s), 1.0, 100e-6) << "second " << s;
        }
    }
}

// A writer and a reader on one clock of a busy machine, read as the graph's
// sources are (gate, burst follower, stall margin). Now and then one
// side's cycle comes late and then runs the cycles it owes back to back: a
// late reader sees the next burst only after the reads that were due
// before it, a late writer delivers its bursts together, and a writer that
// hands over a burst as several cycles is held up halfway through one, the
// rest coming with the next. Once started, the
// pitch stays at the source's (the mean resampling ratio over each half
// second from the second second on is 1 within 100 ppm), the stream passes
// whole and the ring neither runs dry nor over. Before, each late cycle
// reached the controller as a burst's error of hundreds of frames, whose
// integral held the pitch hundreds of ppm off for seconds. Writer clocks
// 300 ppm off the reader's are still followed through the same late
// cycles: the mean ratio is theirs, and nothing runs dry or over. Their
// half seconds still swing by the burst follower's steps of a reader block
// as the bursts slide across the reads (about ±900 ppm, with bursts of
// sixteen reader blocks as with bursts of one); the bound keeps them from
// growing.
//
// A writer of bursts larger than the reader's blocks (a PipeWire device or a
// tap's capture hands over a whole graph quantum at once) may come as late as
// most of its own cycle: the graph loses nothing there (a node misses a cycle
// only once it is a whole cycle late), so neither may the reader. Those rows
// (a write 0.9 of a burst late) ran the ring dry with an offset that covered
// a burst late by only half its length less half a reader block (some 6 ms of
// the graph's 10.7 ms cycle at 64/512).
TEST(RingLatency, LateCyclesOfABusyMachineLeaveThePitchAlone)
{
    struct Case {
        std::uint32_t reader, writer;
        std::uint32_t writerLate;  // frames a late write comes after its time
        double ppm;                // how much faster the writer's clock runs
        double bound;              // ppm the worst half second may lie off the writer's clock
    };
    const Case cases[] = {
        {64, 1024, 192, 0, 100},     {128, 1024, 256, 0, 100},    {32, 2048, 96, 0, 100},
        {1024, 1024, 1536, 0, 100},  {256, 256, 384, 0, 100},     {64, 64, 128, 0, 100},
        {1024, 256, 128, 0, 100},    {64, 1024, 192, 300, 1100},  {64, 1024, 192, -300, 1100},
        {64, 64, 128, 300, 1100},    {64, 64, 128, -300, 1100},
        // A writer of larger bursts than the reader's blocks late by 0.9 of
        // its cycle.
        {64, 512, 460, 0, 100},      {32, 2048, 1843, 0, 100},    {128, 1024, 921, 0, 100},
        {96, 256, 230, 0, 100},      {64, 128, 115, 0, 100},      {64, 512, 460, 300, 1100},
        {64, 512, 460, -300, 1100},  {256, 256, 230, 0, 100},     {384, 128, 115, 0, 100},
    };
    constexpr double kRate = 48000.0, kSeconds = 30.0, kEvery = 1.1;  // a late cycle every 1.1 s
    for (const Case& c : cases) {
        SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer) + ", " +
                     std::to_string(int(c.ppm)) + " ppm");
        const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
        ChannelRingBuffer ring(1);
        RingReadGate gate;
        RingStallMargin margin;
        PlanarBuffer out(1, c.reader);
        std::uint64_t written = 0, writes = 0, reads = 0, lateCycles = 0;
        bool split = false;         // the next burst comes in two parts
        std::uint32_t rest = 0;     // the part to come once the writer runs again
        double writerFreeAt = 0.0, readerFreeAt = 0.0, nextLate = 1.0;
        RampReadings readings(kSeconds, 0.5);
        for (;;) {
            const double writeAt = std::max(double(writes * c.writer) / (kRate * (1.0 + c.ppm * 1e-6)), writerFreeAt);
            const double readAt = std::max((double(reads) + 0.5) * c.reader / kRate, readerFreeAt);
            const double now = std::min(writeAt, readAt);
            if (now > kSeconds) {
                break;
            }
            if (now >= nextLate) {
                // In turn the writer, the reader by two or three of its
                // cycles, and the writer halfway through a burst.
                if (lateCycles % 3 == 0) {
                    writerFreeAt = now + c.writerLate / kRate;
                } else if (lateCycles % 3 == 1) {
                    readerFreeAt = now + double((lateCycles % 2 == 0 ? 2 : 3) * c.reader) / kRate;
                } else {
                    split = true;
                }
                ++lateCycles;
                nextLate += kEvery;
                continue;
            }
            if (writeAt <= readAt) {
                if (rest != 0) {
                    writeRamp(ring, written, rest);
                    rest = 0;
                } else if (split) {
                    writeRamp(ring, written, c.writer / 2);
                    rest = c.writer - c.writer / 2;
                    writerFreeAt = now + c.writerLate / kRate;
                    split = false;
                    ++writes;
                } else {
                    writeRamp(ring, written, c.writer);
                    ++writes;
                }
                continue;
            }
            ++reads;
            readAsTheGraphDoes(ring, gate, margin, out, c.reader, offset, readAt, readings);
        }
        ASSERT_TRUE(readings.started()) << "the reader never started";
        EXPECT_GE(lateCycles, 25u);
        const double worst = expectSettled(ring, margin, readings, 4, c.ppm, c.bound);
        std::printf("reader %u, writer %u, %+.0f ppm: worst half second %+.1f ppm\n", c.reader, c.writer, c.ppm,
                    worst * 1e6);
    }
}

// A writer whose bursts land within a few frames of the reader's cycle, now
// just before a look, now just after (±8 to ±32 frames of jitter), on the
// reader's clock or 300 ppm off it. Whether a burst is seen at one look or
// the next moves the fill measured after it by a reader block while the
// ring holds the same; each such step used to reach the controller as an
// error of a whole block, so the pitch swung by 584 to 986 ppm for
// seconds, and by 246 to 1500 ppm with bursts of one reader block (equal
// blocks). On one clock, once settled, the mean ratio over each half second
// now stays within 100 ppm of the writer's, with bursts of one reader
// block and larger. Clocks 300 ppm apart, whose bursts slide across the
// look and step the fill by a block as they cross it, still swing by 700
// to 1200 ppm with bursts of one reader block or sixteen; the bound of each
// such case is what it swings by today, so that it does not grow. The
// writer's clock is followed on the mean, and nothing runs dry, over or
// resyncs.
TEST(RingLatency, BurstsLandingAtTheReadersCycleLeaveThePitchAlone)
{
    struct Case {
        std::uint32_t reader, writer, jitter;  // frames either side of the reader's cycle
        double ppm;                            // how much faster the writer's clock runs
        double bound;                          // ppm the worst half second may lie off the writer's clock
    };
    const Case cases[] = {
        {64, 1024, 8, 0, 100},        {64, 1024, 32, 0, 100},       {128, 1024, 32, 0, 100},
        {32, 2048, 16, 0, 100},       {1024, 1024, 32, 0, 100},     {256, 256, 32, 0, 100},
        {1024, 1024, 8, 0, 100},      {256, 256, 8, 0, 100},        {64, 64, 8, 0, 100},
        {64, 1024, 8, 300, 1000},     {64, 1024, 32, 300, 1100},    {64, 1024, 32, -300, 1000},
        {128, 1024, 16, 300, 1300},   {32, 2048, 16, -300, 800},    {64, 64, 8, -300, 1000},
        {64, 64, 32, 300, 1000},      {128, 128, 16, 300, 1300},
    };
    constexpr double kRate = 48000.0, kSeconds = 30.0;
    for (const Case& c : cases) {
        SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer) + ", ±" +
                     std::to_string(c.jitter) + ", " + std::to_string(int(c.ppm)) + " ppm");
        const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
        ChannelRingBuffer ring(1);
        RingReadGate gate;
        RingStallMargin margin;
        PlanarBuffer out(1, c.reader);
        std::uint64_t written = 0, writes = 0, reads = 0;
        std::uint32_t seed = 12345;  // a fixed sequence of landings
        auto jitter = [&] {
            seed = seed * 1664525u + 1013904223u;
            return double(std::int64_t(seed >> 8) % (2 * c.jitter + 1)) - double(c.jitter);
        };
        double landing = jitter();
        RampReadings readings(kSeconds, 0.5);
        for (;;) {
            // Bursts due at the reader's looks, the (k + 1/2)-th reader block.
            const double writeAt =
                (double(writes * c.writer) / (1.0 + c.ppm * 1e-6) + 0.5 * c.reader + landing) / kRate;
            const double readAt = (double(reads) + 0.5) * c.reader / kRate;
            if (std::min(writeAt, readAt) > kSeconds) {
                break;
            }
            if (writeAt <= readAt) {
                writeRamp(ring, written, c.writer);
                ++writes;
                landing = jitter();
                continue;
            }
            ++reads;
            readAsTheGraphDoes(ring, gate, margin, out, c.reader, offset, readAt, readings);
        }
        ASSERT_TRUE(readings.started()) << "the reader never started";
        const double worst = expectSettled(ring, margin, readings, 8, c.ppm, c.bound);
        std::printf("reader %u, writer %u, ±%u frames, %+.0f ppm: worst half second %+.1f ppm\n", c.reader,
                    c.writer, c.jitter, c.ppm, worst * 1e6);
    }
}

// A writer of one reader block a burst and its reader on one clock for
// `seconds`, read as the graph's sources read: the reader looks at the
// (k + 1/2)-th block, the writer's k-th burst lands `landing(k)` blocks after
// that; `afterRead` sees each read's time. `looksLost(t)`, where given: the
// looks the reader's graph has lost by the time t of a look due (held, it
// never ran them), by which its later looks come later.
template <typename Landing, typename AfterRead>
void runEqualBlocks(std::uint32_t block, double seconds, ChannelRingBuffer& ring, RingStallMargin& margin,
                    RampReadings& readings, Landing landing, AfterRead afterRead,
                    const std::function<std::uint64_t(double)>& looksLost = {})
{
    constexpr double kRate = 48000.0;
    const std::uint32_t offset = ringLatencyOffset(block, block);
    RingReadGate gate;
    PlanarBuffer out(1, block);
    std::uint64_t written = 0, writes = 0, reads = 0, lost = 0;
    for (;;) {
        const double writeAt = (double(writes) + 0.5 + landing(writes)) * block / kRate;
        double readAt = (double(reads + lost) + 0.5) * block / kRate;
        if (looksLost) {
            lost = std::max(lost, looksLost(readAt));
            readAt = (double(reads + lost) + 0.5) * block / kRate;
        }
        if (std::min(writeAt, readAt) > seconds) break;
        if (writeAt <= readAt) {
            writeRamp(ring, written, block);
            ++writes;
            continue;
        }
        ++reads;
        readAsTheGraphDoes(ring, gate, margin, out, block, offset, readAt, readings);
        afterRead(readAt);
    }
}

// A writer of one reader block a burst on the reader's clock whose first
// bursts land just before the reader's looks and all later ones just after
// (or the other way round): a stream that started at another phase of the
// reader's cycle than it then runs at. The gate opened on the first
// bursts, the steady ones then counted a block off it, and some 150 bursts
// later the follower's due look moved: the pitch 1500 ppm off for 5 to
// 14 s while the controller made up the block. Now the gate opens again on
// the steady bursts: one break at most, in the stream's first half second,
// and from then on the pitch at the source's with nothing run dry or
// resynced.
TEST(RingLatency, AWriterWhoseFirstBurstsCameAtAnotherPhaseLeavesThePitchAlone)
{
    constexpr double kSeconds = 20.0;
    for (std::uint32_t block : {256u, 512u, 1024u}) {
        for (double shift : {0.2, -0.2}) {  // of a block, from the writer's fifth burst on
            SCOPED_TRACE("blocks of " + std::to_string(block) + ", the writer moved by " + std::to_string(shift));
            ChannelRingBuffer ring(1);
            RingStallMargin margin;
            RampReadings readings(kSeconds, 0.5);
            std::uint32_t breaksAtHalfASecond = 0;
            // The bursts land a tenth of a block to one side of the look.
            runEqualBlocks(
                block, kSeconds, ring, margin, readings,
                [&](std::uint64_t writes) { return (writes < 4 ? -shift : shift) / 2.0; },
                [&](double readAt) {
                    if (readAt < 0.5) breaksAtHalfASecond = readings.breaks;
                });
            ASSERT_TRUE(readings.started()) << "the reader never started";
            EXPECT_LE(readings.breaks, 1u);
            EXPECT_EQ(readings.breaks, breaksAtHalfASecond) << "a break after the stream's first half second";
            readings.breaks = 0;
            expectSettled(ring, margin, readings, 1, 0.0, 100.0);
        }
    }
}

// A writer of one reader block a burst on the reader's clock that pauses
// for two seconds without handing the time over afterwards (a captured
// program that stopped and was taken up again, on the same ring) and comes
// back at another phase, one of its bursts a block late every second. Before,
// its bursts counted against the grid of before the pause, hundreds of looks
// off, each a block late: the ring was held a block below its target, the
// stall margin grew, and the stream broke again after the return. Now the
// grid starts afresh on the writer's return: from a second after it nothing
// runs dry, the stream passes whole, and from three seconds after it the
// pitch is the source's.
TEST(RingLatency, AWriterBackFromAPauseIsFollowedOnItsNewTimeline)
{
    constexpr double kRate = 48000.0, kSeconds = 20.0, kPauseAt = 3.0, kPause = 2.0;
    for (std::uint32_t block : {256u, 1024u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        ChannelRingBuffer ring(1);
        RingStallMargin margin;
        const std::uint64_t pauseAt = std::uint64_t(kPauseAt * kRate / block);
        const std::uint64_t lateEvery = std::uint64_t(kRate / block);
        const double pauseBlocks = kPause * kRate / block;
        RampReadings readings(kSeconds, 0.5);
        std::uint32_t breaksOnReturn = 0;
        std::uint64_t underrunsOnReturn = 0;
        runEqualBlocks(
            block, kSeconds, ring, margin, readings,
            [&](std::uint64_t writes) {
                // Before the pause a tenth of a block before the look, after
                // it a fifth after, and now and then 1.1 blocks later.
                double landing = writes < pauseAt ? -0.1 : pauseBlocks + 0.2;
                if (writes > pauseAt + 8 && writes % lateEvery == 0) landing += 1.1;
                return landing;
            },
            [&](double readAt) {
                if (readAt < kPauseAt + kPause + 1.0) {
                    breaksOnReturn = readings.breaks;
                    underrunsOnReturn = ring.underrunCount();
                }
            });
        EXPECT_EQ(ring.underrunCount(), underrunsOnReturn) << "the ring ran dry later than a second after the return";
        EXPECT_EQ(readings.breaks, breaksOnReturn) << "a break later than a second after the writer came back";
        EXPECT_EQ(ring.resyncCount(), 0u);
        const std::size_t from = std::size_t((kPauseAt + kPause + 3.0) / 0.5);
        ASSERT_GT(readings.end(from), from + 10);
        for (std::size_t h = from; h < readings.end(from); ++h)
            EXPECT_NEAR(readings.mean(h), 1.0, 100e-6) << "half second " << h;
    }
}

// A writer of one reader block a burst on the reader's clock whose bursts
// land just after the reader's look 85 times in 100 and just before it
// otherwise (as two threads of one graph cycle wake in turn). Before, a
// gate that timed its grid on bursts just before the look counted every
// later one a look late, and the ring was held a block below its target;
// once a streak of them filled nine in ten of the recent sightings, the
// due look moved and the controller pulled the pitch 1500 ppm low for up
// to 14 s to make up the block. A gate opened on its first bursts seen two
// at a time took them for bursts of two blocks, and the pitch was pulled
// the same way from the start. Now the reader starts again on the bursts
// most of them are: at most once, in the stream's first second, and from
// then on the pitch is the source's, with nothing run dry or resynced.
TEST(RingLatency, BurstsLandingMostlyOnOneSideOfTheLookLeaveThePitchAlone)
{
    constexpr double kSeconds = 30.0;
    for (std::uint32_t block : {256u, 512u, 1024u}) {
        for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE("blocks of " + std::to_string(block) + ", sequence " + std::to_string(seed));
            ChannelRingBuffer ring(1);
            RingStallMargin margin;
            RampReadings readings(kSeconds, 0.5);
            std::uint32_t lcg = seed * 2654435761u, breaksAtOneSecond = 0;
            std::uint64_t landings = 0;  // bursts whose landing is drawn
            double drawn = 0.0;
            runEqualBlocks(
                block, kSeconds, ring, margin, readings,
                [&](std::uint64_t writes) {
                    // Asked at every look until the burst lands: drawn once.
                    if (writes == landings) {
                        lcg = lcg * 1664525u + 1013904223u;
                        drawn = (lcg >> 8) % 100 < 15 ? -0.03 : 0.03;
                        if (seed % 2 == 0) {
                            // The first four land in pairs on either side of one look.
                            if (writes < 4) drawn = writes % 2 == 0 ? 0.03 : -0.03;
                        } else if (writes < 4) {
                            drawn = -0.03;  // the gate opens on bursts just before the look
                        } else if (writes < 40) {
                            drawn = writes % 6 == 5 ? -0.03 : 0.03;  // no eight in a row after it
                        }
                        ++landings;
                    }
                    return drawn;
                },
                [&](double readAt) {
                    if (readAt < 1.0) breaksAtOneSecond = readings.breaks;
                });
            ASSERT_TRUE(readings.started()) << "the reader never started";
            // One start again at most: a block skipped (one break) or a
            // block of silence (each of its frames breaks the ramp).
            EXPECT_LE(readings.breaks, block + 1);
            EXPECT_EQ(readings.breaks, breaksAtOneSecond) << "a break after the stream's first second";
            readings.breaks = 0;
            expectSettled(ring, margin, readings, 4, 0.0, 100.0);
        }
    }
}

// A writer of one reader block a burst on the reader's clock, landing just
// after the reader's look three times in four and just before it otherwise,
// and both threads held for eight blocks' time now and then (a virtual CPU
// its host stopped): the writer hands the held-up blocks over at once when
// it runs again, and the reader's looks for that time never come (its
// graph lost the time). The ring's own threshold resynchronises it, one
// break at each hold, and from two seconds after it the pitch is the
// source's again. Before, the resync went to the target the reads steered
// by at that moment, which took the catch-up for a burst that came late and
// lay blocks above the target once the writer ran on: read off at the
// correction limit, the pitch was 1000 to 1500 ppm off for 4 to 7 s (in three
// of the six cases here; a monitor's ring of 512-frame blocks, 1533 frames
// high after a hold of 100 ms, was 1500 ppm sharp for 20 s).
TEST(RingLatency, AHoldOfBothThreadsLeavesThePitchAlone)
{
    constexpr double kRate = 48000.0, kSeconds = 30.0;
    constexpr double kHolds[] = {8.0, 18.0};
    constexpr std::uint32_t kHeldBlocks = 8;
    for (std::uint32_t block : {256u, 512u}) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("blocks of " + std::to_string(block) + ", sequence " + std::to_string(seed));
            const double blockSeconds = block / kRate, held = kHeldBlocks * blockSeconds;
            ChannelRingBuffer ring(1);
            RingStallMargin margin;
            RampReadings readings(kSeconds, 0.5);
            std::uint32_t lcg = seed * 2654435761u;
            std::uint64_t drawnFor = ~std::uint64_t(0);
            double drawn = 0.0;
            runEqualBlocks(
                block, kSeconds, ring, margin, readings,
                [&](std::uint64_t writes) {
                    // Asked at every look until the burst lands: drawn once.
                    if (drawnFor != writes) {
                        lcg = lcg * 1664525u + 1013904223u;
                        drawn = (lcg >> 8) % 4 == 0 ? -0.03 : 0.03;
                        drawnFor = writes;
                    }
                    // Held up, then handed over at once at the hold's end.
                    const double at = (double(writes) + 0.5 + drawn) * blockSeconds;
                    for (const double h : kHolds)
                        if (at > h && at < h + held) return (h + held) / blockSeconds - double(writes) - 0.5;
                    return drawn;
                },
                [](double) {},
                [&](double at) {
                    std::uint64_t lost = 0;
                    for (const double h : kHolds)
                        if (at > h) lost += kHeldBlocks;
                    return lost;
                });
            ASSERT_TRUE(readings.started()) << "the reader never started";
            // From two seconds after each hold to the next, or the end.
            for (std::size_t h = 0; h < readings.end(0); ++h) {
                const double at = 0.5 * double(h);
                const bool afterHold = (at >= kHolds[0] + 2.0 && at + 0.5 <= kHolds[1]) || at >= kHolds[1] + 2.0;
                if (afterHold) {
                    EXPECT_NEAR(readings.mean(h), 1.0, 100e-6) << "the half second from " << at << " s";
                }
            }
        }
    }
}

}  // namespace

namespace {

// The microphone's ring of a loaded graph at a quantum of 32 read by the
// engine's blocks of 512 (or 1024): a writer of 32-frame blocks held up
// now and then, delivering what it held up at once when it runs again, and
// the reader as the graph's sources read. The stalls run the ring dry and
// grow the stall margin to its limit; the last one runs it dry for longer
// than the margin takes in, and its frames then stand up to five reader
// blocks above the grown target, just below the ring's resync threshold.
// So do those of a single stall that runs the ring dry for longer than the
// margin's limit (at blocks of 1024, three dry reads) where the writer was
// late after all, not stopped. Read off at the correction limit, that held
// the pitch 1500 ppm high for half a minute. Once the held-up frames are
// in, the pitch is within 100 ppm of the source's from 2 s on, each stall
// costs one break at most (the backlog goes inside the last one's gap), and
// the margin stays as it grew. Held-up frames the margin takes in are kept,
// as before: no resync.
//
// The same for a writer of bursts of several reader blocks (a device at a
// larger quantum), held up for longer than the margin takes in: its
// held-up bursts come at once, a few reader cycles after the last of them
// was due, and the backlog goes at that read. Dropped to the fill of a
// burst that came on time, the ring then stood up to two reader blocks
// above the fill the writer's next bursts gave, and took 6 to 7 s to read
// it off (at reader blocks of 64 and bursts of 512 among others).
TEST(RingLatency, ABacklogTheStallMarginDoesNotTakeInIsDroppedAtOnce)
{
    struct Stall {
        double at;            // seconds
        std::uint32_t frames;  // how long the writer is held up
    };
    struct Case {
        std::uint32_t reader;
        std::vector<Stall> stalls;
        std::uint32_t margin;  // as the stalls leave it
        bool backlogDropped;
        std::uint32_t writer = 32;
        double phase = 0.5;  // of the reader's cycle against the writer's
    };
    constexpr std::uint32_t kFull = RingStallMargin::kMaxStallMarginFrames;
    const Case cases[] = {
        {512, {{2.0, 2000}, {2.5, 2600}, {3.0, 4700}}, kFull, true},  // 2550 frames above the target
        {512, {{2.0, 2000}, {2.5, 2600}, {3.0, 3300}}, kFull, true},
        {1024, {{2.0, 3000}}, 0, true},                       // 3062 above
        {512, {{2.0, 2000}, {2.5, 1500}}, 1536, false},       // taken in by the margin
        {64, {{2.0, 3000}}, 0, true, 512, 0.1},               // bursts of 512
        {64, {{2.0, 3600}}, 0, true, 512, 0.9},
        {64, {{2.0, 6000}}, 0, true, 512, 0.5},
        {64, {{2.0, 3000}}, 0, true, 256, 0.5},
        {128, {{2.0, 3000}}, 0, true, 512, 0.1},
        {32, {{2.0, 4032}}, 0, true, 1024, 0.5},  // its catch-up 22 reader cycles late
    };
    // Ends before the margin's give-back begins.
    constexpr double kRate = 48000.0, kSeconds = 11.0, kSettle = 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer) + ", phase " +
                     std::to_string(c.phase) + ", last stall " + std::to_string(c.stalls.back().frames) + " frames");
        const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
        ChannelRingBuffer ring(1);
        RingReadGate gate;
        RingStallMargin margin;
        PlanarBuffer out(1, c.reader);
        std::uint64_t written = 0, writes = 0, reads = 0;
        std::size_t stalls = 0;
        double heldUntil = 0.0, lastOff = 0.0;  // the last read more than 100 ppm off
        std::uint32_t breaks = 0;
        float last = 0.0f;
        for (;;) {
            double writeAt = double(writes * c.writer) / kRate;
            if (stalls < c.stalls.size() && writeAt >= c.stalls[stalls].at) {
                heldUntil = c.stalls[stalls].at + c.stalls[stalls].frames / kRate;
                ++stalls;
            }
            writeAt = std::max(writeAt, heldUntil);
            const double readAt = (double(reads) + c.phase) * c.reader / kRate;
            if (std::min(writeAt, readAt) > kSeconds) {
                break;
            }
            if (writeAt <= readAt) {
                writeRamp(ring, written, c.writer);
                ++writes;
                continue;
            }
            ++reads;
            if (!gate.open(ring, c.reader, offset + margin.frames())) {
                continue;
            }
            margin.read(ring, out.channels(), 1, c.reader, gate.bursts().steeringOffset(ring, c.reader, offset),
                        gate.bursts().seenWrite(), gate.bursts().readSince(ring) == 0,
                        gate.bursts().restingOffset(c.reader, offset));
            if (std::abs(ring.lastRatio() - 1.0) > 100e-6) {
                lastOff = readAt;
            }
            // A break: the ramp stops (silence) or jumps; silence going on
            // or the ramp starting again is none.
            for (std::uint32_t i = 0; i < c.reader; ++i) {
                const float now = out[0][i], step = now - last;
                if (last != 0.0f && (step < 0.8f || step > 1.2f)) {
                    ++breaks;
                }
                last = now;
            }
        }
        const double settled = heldUntil + kSettle;
        std::printf("reader %u, writer %u, last stall %u frames: more than 100 ppm off until %.2f s, the frames in "
                    "at %.2f s\n",
                    c.reader, c.writer, c.stalls.back().frames, lastOff, heldUntil);
        EXPECT_GT(ring.underrunCount(), c.stalls.size()) << "the stalls ran the ring dry";
        EXPECT_EQ(margin.frames(), c.margin);
        EXPECT_LE(lastOff, settled) << "the pitch still " << (ring.lastRatio() - 1.0) * 1e6 << " ppm off";
        EXPECT_LE(breaks, c.stalls.size());
        EXPECT_EQ(ring.resyncCount(), c.backlogDropped ? 1u : 0u);
    }
}

}  // namespace

namespace {

// A writer of `writer`-frame bursts and a reader of `reader`-frame blocks on
// one clock, read as the graph's sources are, with one hold at 8 s: the
// writer's device lost the held time (its bursts come that much later from
// then on, nothing written for it), or the reader's device lost it (its
// looks for it never come, and no skip is reported), or both. Where a
// hold leaves the fill a step off its target, the ring put it right with
// its drift controller at the correction limit: at reader blocks of 64
// with bursts of 512, five milliseconds the writer lost were 1500 ppm
// flat for 3 s and more; equal blocks of 512 whose reader lost 20 ms
// counted every burst a look off and were pulled 1500 ppm sharp once the
// follower's due look moved. Now the step goes at once, inside the hold's
// own gap (no break later than 0.35 s after it), and from 3 s after the
// hold each second's pitch is within 400 ppm of the source's (what is
// left is the controller's swing back from what the hold did).
struct HoldCase {
    std::uint32_t reader, writer;
    double holdMs;
    bool writerLoses, readerLoses;
    bool writerCatchesUp = false;  // hands the held time over at once at the hold's end
};

void runOneHold(const HoldCase& c, std::uint32_t seed)
{
    constexpr double kRate = 48000.0, kHoldAt = 8.0, kSeconds = 16.0;
    ChannelRingBuffer ring(1);
    RingStallMargin margin;
    RingReadGate gate;
    PlanarBuffer out(1, c.reader);
    RampReadings readings(kSeconds, 1.0);
    const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
    const double hold = c.holdMs / 1000.0;
    std::uint32_t lcg = seed * 2654435761u;
    auto draw = [&] {
        lcg = lcg * 1664525u + 1013904223u;
        return double((lcg >> 8) % 1000) / 1000.0;
    };
    // Where in its cycle each side lands: the reader at a drawn phase, the
    // writer's bursts within a tenth of a reader block of theirs.
    const double phase = draw();
    double landing = 0.1 * draw();
    std::uint64_t written = 0, writes = 0, reads = 0, writesLost = 0, readsLost = 0;
    std::uint32_t breaksByGap = 0;
    for (;;) {
        double writeAt = (double(writes + writesLost) * c.writer + landing * c.reader) / kRate;
        if (c.writerLoses && writeAt > kHoldAt && writeAt < kHoldAt + hold) {
            ++writesLost;
            continue;
        }
        if (c.writerCatchesUp && writeAt > kHoldAt && writeAt < kHoldAt + hold) writeAt = kHoldAt + hold;
        const double readAt = (double(reads + readsLost) + phase) * c.reader / kRate;
        if (c.readerLoses && readAt > kHoldAt && readAt < kHoldAt + hold) {
            ++readsLost;
            continue;
        }
        if (std::min(writeAt, readAt) > kSeconds) break;
        if (writeAt <= readAt) {
            writeRamp(ring, written, c.writer);
            ++writes;
            landing = 0.1 * draw();
            continue;
        }
        ++reads;
        readAsTheGraphDoes(ring, gate, margin, out, c.reader, offset, readAt, readings);
        if (readAt < kHoldAt + hold + 0.35) breaksByGap = readings.breaks;
    }
    ASSERT_TRUE(readings.started());
    EXPECT_EQ(readings.breaks, breaksByGap) << "a break later than 0.35 s after the hold";
    for (std::size_t s = std::size_t(kHoldAt + 3.0); s < readings.end(0); ++s)
        EXPECT_NEAR(readings.mean(s), 1.0, 400e-6) << "the second from " << s << " s";
}

}  // namespace

TEST(RingLatency, AStepOfTheFillAHoldLeftGoesInsideTheHoldsGap)
{
    const HoldCase cases[] = {
        {64, 512, 5.0, true, false},    {96, 256, 5.0, true, false},  {32, 2048, 50.0, true, false},
        {64, 512, 5.0, false, true},    {96, 256, 5.0, false, true},  {64, 512, 12.0, true, true},
        {64, 512, 100.0, true, true},   {512, 512, 50.0, false, true}, {256, 256, 20.0, false, true},
        {2048, 32, 120.0, false, false, true},
    };
    for (const HoldCase& c : cases)
        for (std::uint32_t seed = 1; seed <= 10; ++seed) {
            SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer) + ", " +
                         std::to_string(int(c.holdMs)) + " ms " +
                         (c.writerCatchesUp       ? "writer held up, handed over at once"
                          : c.writerLoses && c.readerLoses ? "lost by both"
                          : c.writerLoses                  ? "lost by the writer"
                                                           : "lost by the reader") +
                         ", sequence " + std::to_string(seed));
            runOneHold(c, seed);
        }
}
