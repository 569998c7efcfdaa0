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

TEST(ProcessTapCaptureThreads, CaptureFollowsProcessesWhileTheRingIsRead)
{
    haltest::Server server(kHalClockRealTime);
    ASSERT_EQ(server.status, kHalNoError);
    const HalObjectID speakers = haltest::deviceByUID("hal.sim.builtin-output");
    const HalObjectID usb = haltest::deviceByUID("hal.sim.usb-interface");
    const pid_t player = launch("com.acme.player", kHalActivationPolicyRegular, 1);
    ASSERT_EQ(HalTestProcessPlay(player, speakers, constantSignal(0.5f)), kHalNoError);

    constexpr std::uint32_t kBlock = 256;
    qev::ChannelRingBuffer ring(2);
    qev::ProcessTapCapture capture;
    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckReset();
    ASSERT_TRUE(capture.start("com.acme.player", 0, false, kBlock, 48000,
                              [&ring](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
                                  ring.writePlanar(channels, frames, count);
                              }));

    // What the tap can hold: the player (0.5), its helper (0.25), both, or
    // nothing; the reader's interpolation may fall between two of them.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> heard{0}, outOfRange{0};
    std::thread reader([&] {
        float left[kBlock], right[kBlock];
        float* out[2] = {left, right};
        while (!done.load()) {
            {
                hal::RtScope realTime;
                if (ring.availableFrames() >= kBlock + 2) {
                    ring.readPlanar(out, 2, kBlock, kBlock, false);
                    for (std::uint32_t i = 0; i < kBlock; ++i) {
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
    });

    for (int round = 0; round < 6; ++round) {
        const pid_t helper = launch("com.acme.player.helper", kHalTestNotAnApplication, player);
        EXPECT_EQ(HalTestProcessPlay(helper, usb, constantSignal(0.25f)), kHalNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(capture.setMuteWhenCapturing(round % 2 == 0));
        EXPECT_EQ(HalTestProcessStopPlaying(player), kHalNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(HalTestProcessExit(helper), kHalNoError);
        EXPECT_EQ(HalTestProcessPlay(player, speakers, constantSignal(0.5f)), kHalNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    done.store(true);
    reader.join();
    capture.stop();

    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    EXPECT_EQ(outOfRange.load(), 0u);
    EXPECT_GT(heard.load(), 0u);
    EXPECT_TRUE(haltest::getIDs(kHalSystemObject, kHalSystemPropTapList).empty());
    HalTestProcessExitAll();
}

// Processes taken up while the capture runs: for a while two aggregate
// devices' IO threads deliver, and only one at a time may write the ring.
TEST(ProcessTapCaptureThreads, TakingUpProcessesHandsTheRingFromOneIOThreadToTheNext)
{
    haltest::Server server(kHalClockRealTime);
    ASSERT_EQ(server.status, kHalNoError);
    const HalObjectID speakers = haltest::deviceByUID("hal.sim.builtin-output");
    const pid_t player = launch("com.acme.player", kHalActivationPolicyRegular, 1);
    ASSERT_EQ(HalTestProcessPlay(player, speakers, constantSignal(0.5f)), kHalNoError);

    constexpr std::uint32_t kBlock = 128;
    qev::ChannelRingBuffer ring(2);
    qev::ProcessTapCapture capture;
    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckReset();
    ASSERT_TRUE(capture.start("com.acme.player", 0, false, kBlock, 48000,
                              [&ring](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
                                  ring.writePlanar(channels, frames, count);
                              }));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> outOfRange{0};
    std::thread reader([&] {
        float left[kBlock], right[kBlock];
        float* out[2] = {left, right};
        while (!done.load()) {
            {
                hal::RtScope realTime;
                if (ring.availableFrames() >= kBlock + 2) {
                    ring.readPlanar(out, 2, kBlock, kBlock, false);
                    for (std::uint32_t i = 0; i < kBlock; ++i) {
                        if (left[i] < -1e-6f || left[i] > 0.75f + 1e-6f || right[i] != left[i]) {
                            outOfRange.fetch_add(1);
                        }
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Each round a second process of the program comes and is taken up,
    // mostly before the previous take-up's tap was released.
    std::vector<pid_t> others;
    for (int round = 0; round < 8; ++round) {
        others.push_back(launch("com.acme.player", kHalActivationPolicyRegular, 1));
        EXPECT_EQ(HalTestProcessPlay(others.back(), speakers, constantSignal(0.25f)), kHalNoError);
        if (others.size() > 1) {
            EXPECT_EQ(HalTestProcessExit(others.front()), kHalNoError);
            others.erase(others.begin());
        }
        EXPECT_TRUE(capture.missesProcesses());
        EXPECT_TRUE(capture.takeUpProcesses());
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 5 : 25));
        capture.releaseReplaced();
    }
    done.store(true);
    reader.join();
    capture.stop();

    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    EXPECT_EQ(outOfRange.load(), 0u);
    EXPECT_TRUE(haltest::getIDs(kHalSystemObject, kHalSystemPropTapList).empty());
    HalTestProcessExitAll();
}

}  // namespace
