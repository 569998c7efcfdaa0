// Application capture end to end on the PipeWire backend: a real player
// (pw-play of a sine) in the running-application list, captured through a
// tap, and kept off its sink while captured with muting. Against the tests'
// private PipeWire server; without one the test skips.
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
        HalServerSettings settings;
        HalServerSettingsInit(&settings);
        settings.backend = kHalBackendPipeWire;
        ASSERT_EQ(HalServerStart(&settings), kHalNoError);
        serverStarted_ = true;
        ASSERT_NE(world_.makeSink(), 0u);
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
    EXPECT_EQ(listed.name, "pw-cat");
    EXPECT_EQ(listed.bundleID, "pw-cat");

    Recording recording(static_cast<size_t>(kRate) * 10);
    std::atomic<std::uint32_t> channelCount{0};
    ProcessTapCapture capture;
    ASSERT_TRUE(capture.start("", world_.player(), true, 128, kRate,
                              [&](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
                                  channelCount.store(count);
                                  recording.add(channels[0], 1, frames);
                              }));
    ASSERT_TRUE(eventually([&] { return recording.count.load() >= static_cast<size_t>(kRate); }));
    EXPECT_EQ(channelCount.load(), 2u);  // a stereo mixdown
    double rms = 0, crossings = 0;
    recording.measure(static_cast<size_t>(kRate / 2), &rms, &crossings);
    EXPECT_NEAR(rms, kAmplitude / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(crossings, 2 * kToneHz, 2 * kToneHz * 0.05);
    EXPECT_TRUE(eventually([&] { return world_.linksToSink() == 0; })) << "muting left the player on its sink";

    capture.stop();
    EXPECT_TRUE(eventually([&] { return world_.linksToSink() == 2; }));
}

}  // namespace
