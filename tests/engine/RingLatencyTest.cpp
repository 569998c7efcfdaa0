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

}  // namespace
