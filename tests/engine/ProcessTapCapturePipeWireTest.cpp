// Application capture end to end on the PipeWire backend: a real player
// (the tests' program playing a sine) in the running-application list,
// captured through a tap, and kept off its sink while captured with muting.
// Against the tests' private PipeWire server; without one the test skips.
#include "ProcessTapCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "PwTestSupport.h"
#include "hal/HalServer.h"

using qev::ProcessTapCapture;
using qev::RunningAppInfo;
using namespace pwtest;

namespace {

class ProcessTapCapturePipeWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (!world_.connect(&error)) {
            GTEST_SKIP() << "no PipeWire server answers (" << error << "); scripts/test.sh starts one";
        }
        ASSERT_NO_FATAL_FAILURE(world_.startServerWithSink(&serverStarted_));
    }
    void TearDown() override
    {
        world_.stopPlayer();
        if (serverStarted_) {
            HalServerStop();
        }
    }

    PlayerWorld world_;
    bool serverStarted_ = false;
};

TEST_F(ProcessTapCapturePipeWire, APlayingPlayerIsListedCapturedAndKeptOffItsSinkWhileCaptured)
{
    world_.startPlayer();
    RunningAppInfo listed;
    ASSERT_TRUE(eventually([&] {
        for (const RunningAppInfo& app : ProcessTapCapture::enumerateAudioProcesses()) {
            if (app.pid == world_.player() && app.isAudioRunning) {
                listed = app;
                return true;
            }
        }
        return false;
    })) << "the player is not listed as playing";
    EXPECT_EQ(listed.name, world_.playerName());
    EXPECT_EQ(listed.bundleID, world_.playerName());

    Recording recording(static_cast<size_t>(kRate) * 60);
    std::atomic<std::uint32_t> channelCount{0};
    ProcessTapCapture capture;
    // At a buffer of 256 frames, and so the graph: at 64 to 128 a virtual
    // machine that stalls one CPU for a few milliseconds breaks a capture
    // on several real-time threads where the player on fewer rides through
    // (the long run by hand, platform/PIPEWIRE.md, measures the small sizes).
    ASSERT_TRUE(capture.start("", world_.player(), true, 256, kRate,
                              [&](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
                                  channelCount.store(count);
                                  recording.add(channels[0], 1, frames);
                              }));
    // Taken off its sink, the player moves to the capture's clock (a short
    // gap while PipeWire regroups the graph): measured after that.
    EXPECT_TRUE(eventually([&] { return world_.linksToSink() == 0; })) << "muting left the player on its sink";
    double rms = 0, hz = 0;
    ASSERT_TRUE(recording.awaitTone(&rms, &hz)) << "the capture did not hear the player";
    EXPECT_EQ(channelCount.load(), 2u);  // a stereo mixdown
    // A stretch of the tone whole at its level and pitch, wherever a sine
    // of the test's own came whole through the same graph meanwhile.
    const std::string referenceName = "the player through a virtual source";
    const Verdict verdict = judgeTone(recording, world_.playerReference(), referenceName);
    if (verdict.kind != Verdict::kMachineCouldNotHold) {
        expectPassed(verdict);
    }

    capture.stop();
    EXPECT_TRUE(eventually([&] { return world_.linksToSink() == 2; }));
    if (const std::string skip = notJudged(verdict); !skip.empty()) {
        GTEST_SKIP() << skip;
    }
}

}  // namespace
