#include "ChannelRingBuffer.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>

#include <hal/RtCheck.h>

#include <algorithm>

using qev::ChannelRingBuffer;
using qev::test::PlanarBuffer;
using qev::test::rampValue;

namespace {

void writeRamp(ChannelRingBuffer& ring, std::uint32_t channels, std::uint64_t first, std::uint32_t frames)
{
    PlanarBuffer block = PlanarBuffer::ramp(channels, first, frames);
    ring.writePlanar(block.constChannels(), frames, channels);
}

// Reads `frames` frames with the offset that makes the current fill exactly
// the target: with a zero integral the ratio is then exactly 1, and the read
// returns the next frames of the stream untouched.
PlanarBuffer readExact(ChannelRingBuffer& ring, std::uint32_t channels, std::uint32_t frames)
{
    const std::uint32_t available = ring.availableFrames();
    EXPECT_GE(available, frames + 2);
    PlanarBuffer out(channels, frames, -1.0f);
    ring.readPlanar(out.channels(), channels, frames, available - frames, false);
    EXPECT_EQ(ring.lastRatio(), 1.0);
    return out;
}

// Writes and consumes one full turn of the ring with `channels` channels of
// ramp data, so every slot holds non-zero samples; leaves 2 frames readable
// and the write position at 32768.
void dirtyAllSlots(ChannelRingBuffer& ring, std::uint32_t channels)
{
    for (std::uint32_t block = 0; block < 8; ++block) {
        writeRamp(ring, channels, block * 4096ull, 4096);
        readExact(ring, channels, ring.availableFrames() - 2);
    }
    ASSERT_EQ(ring.writePosition(), 32768u);
    ASSERT_EQ(ring.availableFrames(), 2u);
}

// A read 280 frames above its target of 320: the ratio goes to 1.0015, so
// the reader is left with a fractional phase and a non-zero integral.
void leavePhaseAndIntegral(ChannelRingBuffer& ring)
{
    writeRamp(ring, ring.channelCount(), ring.writePosition(), 600);
    PlanarBuffer out(ring.channelCount(), 256);
    ring.readPlanar(out.channels(), ring.channelCount(), 256, 64, false);
    ASSERT_NE(ring.readPhase(), 0.0);
    ASSERT_NE(ring.driftIntegral(), 0.0);
}

}  // namespace

TEST(ChannelRingBuffer, ChannelCountIsClampedOnConstructionAndReset)
{
    struct Case {
        std::uint32_t requested, expected;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{32, 32}, Case{40, 32}}) {
        ChannelRingBuffer ring(c.requested);
        EXPECT_EQ(ring.channelCount(), c.expected) << c.requested;
        EXPECT_EQ(ring.availableFrames(), 0u);

        leavePhaseAndIntegral(ring);
        ring.reset(c.requested == 40 ? 0 : 40);
        EXPECT_EQ(ring.channelCount(), c.requested == 40 ? 1u : 32u);
        EXPECT_EQ(ring.writePosition(), 0u);
        EXPECT_EQ(ring.readPosition(), 0u);
        EXPECT_EQ(ring.readPhase(), 0.0);
        EXPECT_EQ(ring.driftIntegral(), 0.0);
    }
}

TEST(ChannelRingBuffer, ClearEmptiesButKeepsChannels)
{
    ChannelRingBuffer ring(3);
    leavePhaseAndIntegral(ring);

    ring.clear();
    EXPECT_EQ(ring.channelCount(), 3u);
    EXPECT_EQ(ring.availableFrames(), 0u);
    EXPECT_EQ(ring.writePosition(), 0u);
    EXPECT_EQ(ring.readPosition(), 0u);
    EXPECT_EQ(ring.readPhase(), 0.0);
    EXPECT_EQ(ring.driftIntegral(), 0.0);
    EXPECT_EQ(ring.underrunCount() + ring.resyncCount() + ring.overrunCount(), 0u);
}

TEST(ChannelRingBuffer, OverrunKeepsNewestFramesAndMovesReadPosition)
{
    struct Case {
        std::uint32_t before, written;
        std::uint64_t readPositionAfter;
    };
    const Case cases[] = {
        {32767 - 67, 100, 33},  // the oldest 33 frames are dropped
        {100, 32668, 1},        // a fill of exactly the capacity drops one
        {32767, 1, 1},
        {0, 40000, 40000 - 32767},  // a write longer than the ring keeps its newest frames
        {100, 70000, 70100 - 32767},
        {200, 32767, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.written);
        ChannelRingBuffer ring(2);
        writeRamp(ring, 2, 0, c.before);
        EXPECT_EQ(ring.overrunCount(), 0u);
        writeRamp(ring, 2, c.before, c.written);

        EXPECT_EQ(ring.availableFrames(), 32767u);
        EXPECT_EQ(ring.readPosition(), c.readPositionAfter);
        EXPECT_EQ(ring.writePosition(), std::uint64_t(c.before) + c.written);
        EXPECT_EQ(ring.overrunCount(), 1u);

        // The readable frames are the newest 32767, oldest first.
        PlanarBuffer head = readExact(ring, 2, 4096);
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(head[ch][0], rampValue(ch, c.readPositionAfter));
            EXPECT_EQ(head[ch][4095], rampValue(ch, c.readPositionAfter + 4095));
        }
    }
}

TEST(ChannelRingBuffer, UnderrunConsumesNothing)
{
    struct Case {
        bool primed;          // a previous read left a phase and an integral
        std::int32_t margin;  // available minus frames of the read
        bool addInto;
    };
    const Case cases[] = {
        {true, 1, false}, {true, 1, true}, {true, 0, false}, {true, -100, true}, {false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "primed " << c.primed << " margin " << c.margin << " add " << c.addInto);
        ChannelRingBuffer ring(2);
        std::uint32_t frames = 256;
        if (c.primed) {
            leavePhaseAndIntegral(ring);
            frames = std::uint32_t(std::int64_t(ring.availableFrames()) - c.margin);
        }
        const std::uint64_t position = ring.readPosition();
        const double phase = ring.readPhase();
        const double integral = ring.driftIntegral();

        // Three destination channels for a two-channel ring, one of them null.
        PlanarBuffer dst(3, frames, 7.0f);
        dst.pointers()[1] = nullptr;
        ring.readPlanar(dst.channels(), 3, frames, 64, c.addInto);

        EXPECT_EQ(ring.readPosition(), position);
        EXPECT_EQ(ring.readPhase(), phase);
        EXPECT_EQ(ring.driftIntegral(), integral);
        EXPECT_EQ(ring.underrunCount(), 1u);
        const float expected = c.addInto ? 7.0f : 0.0f;
        for (std::uint32_t ch : {0u, 2u}) {
            EXPECT_TRUE(std::all_of(dst[ch].begin(), dst[ch].end(), [&](float v) { return v == expected; }));
        }
        EXPECT_TRUE(std::all_of(dst[1].begin(), dst[1].end(), [](float v) { return v == 7.0f; }));
    }
}

TEST(ChannelRingBuffer, BacklogAboveSixBlocksResyncsToTarget)
{
    ChannelRingBuffer ring(1);
    leavePhaseAndIntegral(ring);
    ASSERT_EQ(ring.resyncCount(), 0u);

    // 1601 frames is one above 6 x 256 + 64.
    writeRamp(ring, 1, 600, 1601 - ring.availableFrames());
    const std::uint64_t w = ring.writePosition();
    PlanarBuffer out(1, 256);
    ring.readPlanar(out.channels(), 1, 256, 64, false);

    EXPECT_EQ(ring.resyncCount(), 1u);
    // The read starts 320 frames behind the write position and, right on
    // target with a cleared integral, consumes exactly one block.
    EXPECT_EQ(ring.lastRatio(), 1.0);
    EXPECT_EQ(ring.readPosition(), w - 320 + 256);
    EXPECT_EQ(ring.readPhase(), 0.0);
    EXPECT_EQ(ring.driftIntegral(), 0.0);
    EXPECT_EQ(out[0][0], rampValue(0, w - 320));
    EXPECT_EQ(out[0][255], rampValue(0, w - 320 + 255));

    // Exactly at the threshold is no resync.
    ChannelRingBuffer edge(1);
    writeRamp(edge, 1, 0, 1600);
    edge.readPlanar(out.channels(), 1, 256, 64, false);
    EXPECT_EQ(edge.resyncCount(), 0u);
    EXPECT_EQ(edge.readPosition(), 256u);  // 256 x 1.0015 = 256.384
}

TEST(ChannelRingBuffer, FillAtTargetReadsAtRatioOne)
{
    struct Case {
        std::uint32_t frames, offset;
        bool addInto;
    };
    for (const Case& c : {Case{256, 2, false}, Case{512, 64, true}, Case{64, 512, false}, Case{4096, 4096, true}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, offset " << c.offset);
        ChannelRingBuffer ring(2);
        writeRamp(ring, 2, 0, c.frames + c.offset);
        PlanarBuffer out(2, c.frames, 0.5f);
        ring.readPlanar(out.channels(), 2, c.frames, c.offset, c.addInto);

        EXPECT_EQ(ring.lastRatio(), 1.0);
        EXPECT_EQ(ring.readPosition(), c.frames);
        EXPECT_EQ(ring.readPhase(), 0.0);
        EXPECT_EQ(ring.driftIntegral(), 0.0);
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            for (std::uint32_t i = 0; i < c.frames; ++i) {
                ASSERT_EQ(out[ch][i], rampValue(ch, i) + (c.addInto ? 0.5f : 0.0f)) << ch << ":" << i;
            }
        }
    }
}

TEST(ChannelRingBuffer, OffsetBelowTwoUnderrunsAtTarget)
{
    struct Case {
        std::uint32_t frames, offset;
    };
    for (const Case& c : {Case{256, 0}, Case{256, 1}, Case{64, 0}}) {
        ChannelRingBuffer ring(1);
        writeRamp(ring, 1, 0, c.frames + c.offset);
        PlanarBuffer out(1, c.frames, 3.0f);
        ring.readPlanar(out.channels(), 1, c.frames, c.offset, false);
        EXPECT_EQ(ring.underrunCount(), 1u) << c.frames << "/" << c.offset;
        EXPECT_EQ(ring.readPosition(), 0u);
        EXPECT_EQ(out[0][0], 0.0f);
    }
}

TEST(ChannelRingBuffer, OverrunGuardHoldsOffsetZeroReadAtOneBlock)
{
    for (std::uint32_t frames : {64u, 256u, 512u, 4096u}) {
        SCOPED_TRACE(frames);
        ChannelRingBuffer ring(1);
        writeRamp(ring, 1, 0, frames + 2);
        PlanarBuffer out(1, frames);
        ring.readPlanar(out.channels(), 1, frames, 0, false);

        // The controller asks for more than 1; the guard brings it back to
        // (frames + 2 - 2) / frames.
        EXPECT_GT(ring.driftIntegral(), 0.0);
        EXPECT_EQ(ring.lastRatio(), 1.0);
        EXPECT_EQ(ring.readPosition(), frames);
        EXPECT_EQ(ring.availableFrames(), 2u);
        EXPECT_EQ(ring.readPhase(), 0.0);
        EXPECT_EQ(out[0][frames - 1], rampValue(0, frames - 1));
    }
}

TEST(ChannelRingBuffer, RatioStaysWithinControllerRangeUnderPersistentError)
{
    struct Case {
        std::uint32_t frames, offset, fill;
        double bound;
    };
    const Case cases[] = {
        {256, 64, 820, 1.0 + 0.0015},   // 500 above target
        {64, 64, 400, 1.0 + 0.0015},    // 272 above, under the 448 resync threshold
        {256, 512, 306, 1.0 - 0.0015},  // 462 below target
        {64, 256, 80, 1.0 - 0.0015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << "/" << c.offset << " fill " << c.fill);
        ChannelRingBuffer ring(1);
        writeRamp(ring, 1, 0, c.fill);
        PlanarBuffer out(1, c.frames);
        double lowest = 2.0;
        double highest = 0.0;
        for (int read = 0; read < 3000; ++read) {
            const std::uint64_t before = ring.readPosition();
            ring.readPlanar(out.channels(), 1, c.frames, c.offset, false);
            lowest = std::min(lowest, ring.lastRatio());
            highest = std::max(highest, ring.lastRatio());
            // Top the ring up by what was consumed so the error persists.
            writeRamp(ring, 1, ring.writePosition(), std::uint32_t(ring.readPosition() - before));
            ASSERT_EQ(ring.availableFrames(), c.fill);
        }
        EXPECT_GE(lowest, 1.0 - 0.0015);
        EXPECT_LE(highest, 1.0 + 0.0015);
        EXPECT_EQ(ring.lastRatio(), c.bound);
        EXPECT_EQ(ring.driftIntegral(), c.bound > 1.0 ? 0.0005 : -0.0005);
        EXPECT_EQ(ring.underrunCount() + ring.resyncCount(), 0u);
    }
}

TEST(ChannelRingBuffer, ResampledReadInterpolatesAlongTheRamp)
{
    ChannelRingBuffer ring(1);
    writeRamp(ring, 1, 0, 1500);
    PlanarBuffer out(1, 256);
    double position = 0.0;  // stream position of the next output frame
    for (int read = 0; read < 3; ++read) {
        ring.readPlanar(out.channels(), 1, 256, 64, false);
        const double ratio = ring.lastRatio();
        ASSERT_GT(ratio, 1.0);
        for (std::uint32_t i = 0; i < 256; ++i) {
            ASSERT_NEAR(out[0][i], position + i * ratio, 1e-3) << read << ":" << i;
        }
        position += 256 * ratio;
        EXPECT_NEAR(double(ring.readPosition()) + ring.readPhase(), position, 1e-9);
    }
}

TEST(ChannelRingBuffer, ChannelMismatchZeroesExtraChannels)
{
    // A two-channel write into a four-channel ring puts zeros into channels 2
    // and 3, over whatever the slots held before.
    {
        ChannelRingBuffer ring(4);
        dirtyAllSlots(ring, 4);
        writeRamp(ring, 2, 32768, 300);
        PlanarBuffer out = readExact(ring, 4, 300);
        for (std::uint32_t i = 2; i < 300; ++i) {
            ASSERT_EQ(out[0][i], rampValue(0, 32766 + i));
            ASSERT_EQ(out[1][i], rampValue(1, 32766 + i));
            ASSERT_EQ(out[2][i], 0.0f);
            ASSERT_EQ(out[3][i], 0.0f);
        }
        EXPECT_EQ(out[2][1], rampValue(2, 32767));  // the last frame of the four-channel data
    }
    // A four-channel destination reading a two-channel ring gets channels 2
    // and 3 zeroed, or left alone when adding; extra source channels are
    // ignored.
    for (bool addInto : {false, true}) {
        ChannelRingBuffer ring(2);
        writeRamp(ring, 4, 0, 300);
        PlanarBuffer out(4, 256, 7.0f);
        ring.readPlanar(out.channels(), 4, 256, 44, addInto);
        const float base = addInto ? 7.0f : 0.0f;
        for (std::uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(out[0][i], base + rampValue(0, i));
            ASSERT_EQ(out[1][i], base + rampValue(1, i));
            ASSERT_EQ(out[2][i], base);
            ASSERT_EQ(out[3][i], base);
        }
    }
}

TEST(ChannelRingBuffer, NullChannelPointers)
{
    ChannelRingBuffer ring(3);
    dirtyAllSlots(ring, 3);

    // A null source channel writes zeros.
    PlanarBuffer block = PlanarBuffer::ramp(3, 32768, 200);
    block.pointers()[1] = nullptr;
    ring.writePlanar(block.constChannels(), 200, 3);

    // A null destination channel is skipped.
    PlanarBuffer out(3, 200, 9.0f);
    out.pointers()[2] = nullptr;
    ring.readPlanar(out.channels(), 3, 200, 2, false);
    EXPECT_EQ(ring.lastRatio(), 1.0);
    for (std::uint32_t i = 2; i < 200; ++i) {
        ASSERT_EQ(out[0][i], rampValue(0, 32766 + i));
        ASSERT_EQ(out[1][i], 0.0f);
        ASSERT_EQ(out[2][i], 9.0f);
    }

    // Null arrays and zero frame counts change nothing at all.
    const std::uint64_t w = ring.writePosition();
    const std::uint64_t r = ring.readPosition();
    ring.writePlanar(nullptr, 100, 3);
    ring.writeInterleaved(nullptr, 100, 3);
    ring.writePlanar(block.constChannels(), 0, 3);
    ring.writeInterleaved(block[0].data(), 0, 3);
    ring.readPlanar(nullptr, 3, 1, 0, false);
    PlanarBuffer untouched(3, 1, 5.0f);
    ring.readPlanar(untouched.channels(), 3, 0, 0, false);
    EXPECT_EQ(ring.writePosition(), w);
    EXPECT_EQ(ring.readPosition(), r);
    EXPECT_EQ(ring.underrunCount(), 0u);
    EXPECT_EQ(untouched[0][0], 5.0f);
}

TEST(ChannelRingBuffer, StreamIsBitExactAcrossWrapAround)
{
    // Blocks of 1000 written and 700 read never line up with the 32768-slot
    // boundary, so writes and reads split across it; 100 000 frames wrap
    // the ring three times.
    ChannelRingBuffer ring(2);
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    while (written < 100000) {
        writeRamp(ring, 2, written, 1000);
        written += 1000;
        while (ring.availableFrames() >= 702) {
            PlanarBuffer out = readExact(ring, 2, 700);
            for (std::uint32_t ch = 0; ch < 2; ++ch) {
                for (std::uint32_t i = 0; i < 700; ++i) {
                    ASSERT_EQ(out[ch][i], rampValue(ch, read + i)) << "frame " << read + i;
                }
            }
            read += 700;
        }
    }
    EXPECT_GT(read, 3u * 32768u);
    EXPECT_EQ(ring.overrunCount() + ring.underrunCount() + ring.resyncCount(), 0u);
}

TEST(ChannelRingBuffer, InterleavedWrite)
{
    struct Case {
        std::uint32_t ringChannels, sourceChannels;
    };
    for (const Case& c : {Case{2, 2}, Case{4, 2}, Case{2, 3}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.sourceChannels << " into " << c.ringChannels);
        ChannelRingBuffer ring(c.ringChannels);
        dirtyAllSlots(ring, c.ringChannels);
        std::vector<float> interleaved;
        for (std::uint32_t i = 0; i < 300; ++i) {
            for (std::uint32_t ch = 0; ch < c.sourceChannels; ++ch) {
                interleaved.push_back(rampValue(ch, 32768 + i));
            }
        }
        ring.writeInterleaved(interleaved.data(), 300, c.sourceChannels);
        PlanarBuffer out = readExact(ring, c.ringChannels, 300);
        for (std::uint32_t ch = 0; ch < c.ringChannels; ++ch) {
            for (std::uint32_t i = 2; i < 300; ++i) {
                ASSERT_EQ(out[ch][i], ch < c.sourceChannels ? rampValue(ch, 32766 + i) : 0.0f) << ch << ":" << i;
            }
        }
    }
}

TEST(ChannelRingBuffer, ReadAndWriteNeverAllocateOrLock)
{
    ASSERT_TRUE(HalRtCheckIsArmed());
    ChannelRingBuffer ring(8);
    PlanarBuffer block = PlanarBuffer::ramp(8, 0, 4096);
    std::vector<float> interleaved(4096 * 8, 0.25f);
    PlanarBuffer out(8, 32766);
    HalRtCheckReset();
    {
        hal::RtScope realTime;
        for (int cycle = 0; cycle < 40; ++cycle) {
            // Writes outpace reads, so the ring overruns; the large offset
            // keeps this read from resyncing, the short read every tenth
            // cycle resyncs.
            ring.writePlanar(block.constChannels(), 4096, 8);
            ring.writeInterleaved(interleaved.data(), 4096, 8);
            ring.readPlanar(out.channels(), 8, 1024, 28000, cycle % 2 == 0);
            ring.readPlanar(out.channels(), 8, 32766, 0, false);  // always short: underruns
            if (cycle % 10 == 9) {
                ring.readPlanar(out.channels(), 8, 256, 0, false);
            }
            (void)ring.availableFrames();
        }
    }
    HalRtViolation violations[4];
    const std::size_t recorded = HalRtCheckCopyViolations(violations, 4);
    for (std::size_t i = 0; i < recorded; ++i) {
        char text[256];
        HalRtCheckDescribe(&violations[i], text, sizeof text);
        ADD_FAILURE() << text;
    }
    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    EXPECT_GT(ring.overrunCount(), 0u);
    EXPECT_GT(ring.resyncCount(), 0u);
    EXPECT_GT(ring.underrunCount(), 0u);
}
