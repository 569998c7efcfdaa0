#include "RingLatency.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
        {64, 512, 582},   // larger writer: 512 + 70, no rounding
        {64, 128, 198},
        {512, 64, 192},   // larger reader: 134 -> target 704 = 11 writer blocks
        {128, 64, 192},
        {0, 0, 71},       // 0 counts as one frame
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ringLatencyOffset(c.reader, c.writer), c.offset) << "reader " << c.reader << ", writer " << c.writer;
    }
}

TEST(RingLatency, OffsetCoversTheLowestFillAndHitsTheTargetOnOneClock)
{
    const std::uint32_t blocks[] = {16, 32, 48, 64, 100, 128, 256, 441, 512, 1024, 4096};
    for (std::uint32_t r : blocks) {
        for (std::uint32_t w : blocks) {
            SCOPED_TRACE("reader " + std::to_string(r) + ", writer " + std::to_string(w));
            const std::uint32_t offset = ringLatencyOffset(r, w);
            // Lowest fill the reader sees: the target, less a writer's block,
            // less the controller's slack; it must leave a block, the two
            // frames the ring keeps and one for rounding.
            const std::uint32_t least = w + qev::kRingControllerSlack + 3;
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

// A writer on the reader's clock that stalls now and then and afterwards
// delivers what it held up at once (a thread that woke late). The first
// stall longer than the offset runs the ring dry and costs one break; the
// reader's margin grows by the silence it played, and the same stall later
// passes the stream whole. A writer that stops for longer than the margin's
// limit teaches nothing.
TEST(RingLatency, StallMarginGrowsSoTheSameStallPassesTheStreamWhole)
{
    constexpr std::uint32_t kBlock = 64, kStall = 8;  // blocks
    const std::uint32_t offset = ringLatencyOffset(kBlock, kBlock);
    ChannelRingBuffer ring(1);
    RingReadGate gate;
    RingStallMargin margin;
    PlanarBuffer out(1, kBlock);
    std::uint64_t written = 0;
    float last = -1.0f;
    std::uint32_t breaks = 0, dryReads = 0;
    // One step: the writer's block unless stalled (then the backlog), and a read.
    std::uint32_t held = 0;
    auto step = [&](bool stalled, bool backlog) {
        if (stalled) {
            ++held;
        } else {
            const std::uint32_t frames = ((backlog ? held : 0) + 1) * kBlock;
            const PlanarBuffer block = PlanarBuffer::ramp(1, written, frames);
            ring.writePlanar(block.constChannels(), frames, 1);
            written += frames;
            held = 0;
        }
        if (!gate.open(ring, kBlock, offset + margin.frames())) {
            return;
        }
        const std::uint64_t underruns = ring.underrunCount();
        margin.read(ring, out.channels(), 1, kBlock, offset);
        if (ring.underrunCount() != underruns) {
            ++dryReads;
            return;
        }
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            // The ramp goes on by about one frame a frame while resampled (within
            // the rounding of floats near 2^17).
            const float stepBy = out[0][i] - last;
            if (last >= 0.0f && (stepBy < 0.95f || stepBy > 1.05f)) {
                ++breaks;
            }
            last = out[0][i];
        }
    };
    auto run = [&](std::uint32_t steps, std::uint32_t stallAt, std::uint32_t stallFor, bool backlog = true) {
        for (std::uint32_t s = 0; s < steps; ++s) {
            step(s >= stallAt && s < stallAt + stallFor, backlog);
        }
    };

    run(200, 1000, 0);
    EXPECT_EQ(dryReads, 0u);
    EXPECT_EQ(margin.frames(), 0u);

    run(2000, 100, kStall);
    EXPECT_GT(dryReads, 0u) << "the offset covers a stall of " << offset << " frames, not " << kStall * kBlock;
    EXPECT_EQ(breaks, 0u) << "silence was played, nothing dropped or repeated";
    const std::uint32_t learned = margin.frames();
    EXPECT_GT(learned, 0u);
    EXPECT_LE(learned, kStall * kBlock);
    EXPECT_EQ(ring.resyncCount(), 0u);

    dryReads = 0;
    for (int again = 0; again < 3; ++again) {
        run(2000, 100, kStall);
    }
    EXPECT_EQ(dryReads, 0u);
    EXPECT_EQ(breaks, 0u);
    EXPECT_EQ(margin.frames(), learned);

    // A writer that stops for a second and starts again.
    run(2000, 100, 750, false);
    EXPECT_EQ(margin.frames(), learned);
}

}  // namespace

namespace {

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
    constexpr double kRate = 48000.0, kSeconds = 20.0;
    for (const Case& c : cases) {
        for (double phase : {0.1, 0.6}) {
            SCOPED_TRACE("reader " + std::to_string(c.reader) + ", writer " + std::to_string(c.writer) +
                         ", phase " + std::to_string(phase));
            const std::uint32_t offset = ringLatencyOffset(c.reader, c.writer);
            ChannelRingBuffer ring(1);
            RingReadGate gate;
            PlanarBuffer out(1, c.reader);
            std::uint64_t written = 0;
            std::uint64_t writes = 0, reads = 0;
            double firstRead = -1.0, last = -1.0;
            std::vector<double> ratioSum(std::size_t(kSeconds) + 1, 0.0);
            std::vector<std::uint32_t> ratioCount(ratioSum.size(), 0);
            std::uint32_t breaks = 0;
            for (;;) {
                const double writeAt = double(writes * c.writer) / kRate;
                const double readAt = (double(reads) + phase) * c.reader / kRate;
                if (std::min(writeAt, readAt) > kSeconds) {
                    break;
                }
                if (writeAt <= readAt) {
                    const PlanarBuffer block = PlanarBuffer::ramp(1, written, c.writer);
                    ring.writePlanar(block.constChannels(), c.writer, 1);
                    written += c.writer;
                    ++writes;
                    continue;
                }
                ++reads;
                if (!gate.open(ring, c.reader, offset)) {
                    continue;
                }
                ring.readPlanar(out.channels(), 1, c.reader, gate.bursts().steeringOffset(ring, c.reader, offset),
                                false);
                if (firstRead < 0.0) {
                    firstRead = readAt;
                }
                const std::size_t second = std::size_t(readAt - firstRead);
                ratioSum[second] += ring.lastRatio();
                ++ratioCount[second];
                for (std::uint32_t i = 0; i < c.reader; ++i) {
                    const float step = out[0][i] - last;
                    if (last >= 0.0f && (step < 0.8f || step > 1.2f)) {
                        ++breaks;
                    }
                    last = out[0][i];
                }
            }
            ASSERT_GE(firstRead, 0.0) << "the reader never started";
            EXPECT_EQ(ring.resyncCount(), 0u);
            EXPECT_EQ(ring.underrunCount(), 0u);
            EXPECT_EQ(breaks, 0u);
            const std::size_t settled = c.writer % c.reader == 0 || c.reader % c.writer == 0 ? 2 : 8;
            for (std::size_t s = settled; s + 1 < ratioSum.size() && ratioCount[s] != 0; ++s) {
                EXPECT_NEAR(ratioSum[s] / ratioCount[s], 1.0, 100e-6) << "second " << s;
            }
        }
    }
}

}  // namespace
