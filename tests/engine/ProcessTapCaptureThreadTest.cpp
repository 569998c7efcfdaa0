// A capture running on real IO threads while processes come and go, play
// and stop, and the capture restarts with another mute flag; the ring is
// read on another thread at the same time.
#include "ChannelRingBuffer.h"
#include "ProcessTapCapture.h"

#include <gtest/gtest.h>
#include <hal/RtCheck.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"
#include "hal/HalTap.h"

namespace {

using haltest::constantSignal;

pid_t launch(const std::string& bundleID, std::int32_t policy, pid_t parent)
{
    return haltest::launchProcess(bundleID, bundleID, policy, true, parent);
}

// Reads a two-channel ring on a thread of its own, in real-time scope,
// until stopped. What the tests' taps can hold lies between 0 and 0.75, both
// channels alike (a frame comes whole, also while the process's device runs
// late and publishes what the tap is reading); the reader's interpolation
// may fall between two values.
class RingReader {
public:
    RingReader(qev::ChannelRingBuffer& ring, std::uint32_t block)
        : thread_([this, &ring, block] {
              std::vector<float> left(block), right(block);
              float* out[2] = {left.data(), right.data()};
              while (!done_.load()) {
                  {
                      hal::RtScope realTime;
                      if (ring.availableFrames() >= block + 2) {
                          ring.readPlanar(out, 2, block, block, false);
                          for (std::uint32_t i = 0; i < block; ++i) {
                              if (left[i] < -1e-6f || left[i] > 0.75f + 1e-6f || right[i] != left[i]) {
                                  outOfRange.fetch_add(1);
                              }
                              if (left[i] > 0.49f) {
                                  heard.fetch_add(1);
                              }
                          }
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~RingReader() { stop(); }
    // The player plays: reads on until it was heard (a round's short wait
    // may pass without a cycle on a busy machine).
    void awaitHeard()
    {
        EXPECT_TRUE(haltest::waitUntil([this] { return heard.load() > 0; })) << "the player was never heard";
    }
    void stop()
    {
        done_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::atomic<std::uint64_t> heard{0}, outOfRange{0};  // frames above 0.49, frames out of range

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A real-time server on which com.acme.player plays 0.5 into the built-in
// output, and a capture of it into a two-channel ring.
class ProcessTapCaptureThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(server_.status, kHalNoError);
        speakers_ = haltest::deviceByUID("hal.sim.builtin-output");
        player_ = launch("com.acme.player", kHalActivationPolicyRegular, 1);
        ASSERT_EQ(HalTestProcessPlay(player_, speakers_, constantSignal(0.5f)), kHalNoError);
        ASSERT_TRUE(HalRtCheckIsArmed());
        HalRtCheckReset();
    }
    void TearDown() override
    {
        capture_.stop();
        EXPECT_EQ(HalRtCheckViolationCount(), 0u);
        EXPECT_TRUE(haltest::getIDs(kHalSystemObject, kHalSystemPropTapList).empty());
        HalTestProcessExitAll();
    }
    bool startCapture(std::uint32_t block)
    {
        return capture_.start("com.acme.player", 0, false, block, 48000,
                              [this](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
                                  ring_.writePlanar(channels, frames, count);
                              });
    }

    haltest::Server server_{kHalClockRealTime};
    HalObjectID speakers_ = 0;
    pid_t player_ = 0;
    qev::ChannelRingBuffer ring_{2};
    qev::ProcessTapCapture capture_;
};

TEST_F(ProcessTapCaptureThreads, CaptureFollowsProcessesWhileTheRingIsRead)
{
    const HalObjectID usb = haltest::deviceByUID("hal.sim.usb-interface");
    constexpr std::uint32_t kBlock = 256;
    ASSERT_TRUE(startCapture(kBlock));
    // What the tap can hold: the player (0.5), its helper (0.25), both, or
    // nothing.
    RingReader reader(ring_, kBlock);

    for (int round = 0; round < 6; ++round) {
        const pid_t helper = launch("com.acme.player.helper", kHalTestNotAnApplication, player_);
        EXPECT_EQ(HalTestProcessPlay(helper, usb, constantSignal(0.25f)), kHalNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(capture_.setMuteWhenCapturing(round % 2 == 0));
        EXPECT_EQ(HalTestProcessStopPlaying(player_), kHalNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(HalTestProcessExit(helper), kHalNoError);
        EXPECT_EQ(HalTestProcessPlay(player_, speakers_, constantSignal(0.5f)), kHalNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    reader.awaitHeard();
    reader.stop();
    EXPECT_EQ(reader.outOfRange.load(), 0u);
}

// Processes taken up while the capture runs: for a while two aggregate
// devices' IO threads deliver, and only one at a time may write the ring.
TEST_F(ProcessTapCaptureThreads, TakingUpProcessesHandsTheRingFromOneIOThreadToTheNext)
{
    constexpr std::uint32_t kBlock = 128;
    ASSERT_TRUE(startCapture(kBlock));
    RingReader reader(ring_, kBlock);

    // Each round another process of the program comes and is taken up; the
    // tap it replaces goes once the new one delivered, or at the next
    // take-up when that comes first.
    std::vector<pid_t> others;
    for (int round = 0; round < 8; ++round) {
        others.push_back(launch("com.acme.player", kHalActivationPolicyRegular, 1));
        EXPECT_EQ(HalTestProcessPlay(others.back(), speakers_, constantSignal(0.25f)), kHalNoError);
        if (others.size() > 1) {
            EXPECT_EQ(HalTestProcessExit(others.front()), kHalNoError);
            others.erase(others.begin());
        }
        EXPECT_TRUE(capture_.missesProcesses());
        EXPECT_TRUE(capture_.takeUpProcesses());
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 5 : 25));
        capture_.releaseReplaced();
    }
    reader.awaitHeard();
    reader.stop();
    EXPECT_EQ(reader.outOfRange.load(), 0u);
}

}  // namespace
