// The history a playing process keeps for the taps that hold it: a tap on
// another IO thread reads the frames the process's device is publishing
// right now (its device runs late on a busy machine) and must get each frame
// whole, every channel or none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SimDevice.h"

namespace {

// The value of both channels of frame `i` (never 0: a frame not held is 0).
float valueOf(int64_t i) { return float(1 + i % (int64_t(1) << 23)); }

TEST(HistoryRing, AFrameReadWhileItIsPublishedComesWhole) {
  hal::HistoryRing ring(2);
  ring.followRun(1, 0);
  std::atomic<int64_t> seen{0};  // the newest head the reader saw
  std::atomic<bool> done{false};
  // The writer publishes frame by frame, as often as it can, but never far
  // ahead of the reader: no slot the reader may read is written again.
  std::thread writer([&] {
    for (int64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
      while (i - seen.load(std::memory_order_relaxed) > 256 && !done.load(std::memory_order_relaxed))
        std::this_thread::yield();
      ring.store(i, 0, valueOf(i));
      ring.store(i, 1, valueOf(i));
      ring.publish(i + 1);
    }
  });
  // The reader keeps reading the newest frame and the next ones to come,
  // until the writer published during many of its reads (or for as long as
  // a busy machine lets them run side by side).
  constexpr uint64_t kRaced = 20000;
  uint64_t torn = 0, wrong = 0, held = 0, raced = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint64_t read = 0; raced < kRaced && std::chrono::steady_clock::now() < deadline; ++read) {
    const int64_t head = ring.head.load(std::memory_order_acquire);
    if (head == INT64_MIN) continue;
    seen.store(head, std::memory_order_relaxed);
    const int64_t index = head - 1 + int64_t(read % 3);
    float frame[2];
    ring.frameAt(index, frame, 2);
    if (ring.head.load(std::memory_order_acquire) != head) ++raced;
    if (frame[0] != frame[1]) ++torn;
    else if (frame[0] != 0.0f && frame[0] != valueOf(index)) ++wrong;
    else if (frame[0] != 0.0f) ++held;
  }
  done.store(true);
  writer.join();
  EXPECT_EQ(torn, 0u) << "frames with one channel held and the other not";
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(held, 0u);
  EXPECT_GT(raced, 0u) << "the writer never published during a read";
}

}  // namespace
