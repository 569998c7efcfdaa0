// One writer thread and one reader thread on the same ring, as on two device
// IO threads: the reader must see a continuous, untorn stream.
#include "ChannelRingBuffer.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>
#include <hal/RtCheck.h>

#include <atomic>
#include <cmath>
#include <thread>

using qev::ChannelRingBuffer;
using qev::test::PlanarBuffer;

TEST(ChannelRingBufferThreads, ConcurrentWriterAndReaderDeliverAContinuousStream)
{
    constexpr std::uint32_t kWriteBlock = 480;
    constexpr std::uint32_t kReadBlock = 256;
    constexpr std::uint32_t kOffset = 256;
    constexpr std::uint64_t kTotal = 300000;  // ramp values stay well inside float precision

    ChannelRingBuffer ring(2);
    std::atomic<bool> writerDone{false};

    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckReset();
    // Channel 0 carries the frame number, channel 1 its negation.
    std::thread writer([&] {
        PlanarBuffer block(2, kWriteBlock);
        hal::RtScope realTime;
        for (std::uint64_t first = 0; first < kTotal; first += kWriteBlock) {
            // Stay below the resync threshold, as a device on a steady clock does.
            while (ring.availableFrames() > 4 * kReadBlock) {
                std::this_thread::yield();
            }
            for (std::uint32_t i = 0; i < kWriteBlock; ++i) {
                block[0][i] = float(first + i);
                block[1][i] = -float(first + i);
            }
            ring.writePlanar(block.constChannels(), kWriteBlock, 2);
        }
        writerDone.store(true);
    });

    PlanarBuffer out(2, kReadBlock);
    float previous = -1.0f;
    std::uint64_t blocksRead = 0;
    std::uint64_t misses = 0;
    auto readAll = [&] {
        hal::RtScope realTime;
        while (!writerDone.load() || ring.availableFrames() >= kReadBlock + 2) {
            const std::uint64_t underrunsBefore = ring.underrunCount();
            ring.readPlanar(out.channels(), 2, kReadBlock, kOffset, false);
            if (ring.underrunCount() != underrunsBefore) {
                std::this_thread::yield();
                continue;
            }
            ++blocksRead;
            const float ratio = float(ring.lastRatio());
            for (std::uint32_t i = 0; i < kReadBlock; ++i) {
                // Successive outputs step through the ramp by the ratio; a
                // torn or stale slot would show as a jump.
                const float step = out[0][i] - previous;
                if ((previous >= 0.0f && std::abs(step - ratio) > 0.1f) || out[1][i] != -out[0][i]) {
                    ++misses;
                }
                previous = out[0][i];
            }
        }
    };
    readAll();
    writer.join();

    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    EXPECT_EQ(misses, 0u);
    EXPECT_GT(blocksRead, kTotal / kReadBlock / 2);
    EXPECT_EQ(ring.overrunCount(), 0u);
    EXPECT_EQ(ring.resyncCount(), 0u);
    EXPECT_GT(previous, float(kTotal - 4 * kReadBlock - kWriteBlock));
}
