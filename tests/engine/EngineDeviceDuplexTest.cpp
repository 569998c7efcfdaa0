// A duplex device client on the hidden engine device of a driver pair
// exchanges audio with a simulated application on the pair's app-facing
// device: the application's playback arrives at the client's input, the
// client's output arrives at the application's recording. In stepped time
// the exchange is exact and gapless; in real time (also under
// ThreadSanitizer) whatever arrives is exact. The IO cycles neither allocate
// nor lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "CoreAudioDeviceClient.h"
#include "CoreAudioSystem.h"
#include "DeviceTestSupport.h"
#include "hal/RtCheck.h"

namespace {

using qev::CoreAudioDeviceClient;
using qev::CoreAudioSystem;

constexpr std::uint32_t kFrames = 256;
constexpr double kRate = 48000;

// The stand-in's ramp signal for two channels: frame i, channel c.
float ramp(std::uint64_t i, std::uint32_t c)
{
    return float(double((i * 2 + c) % 65536u) / 65536.0);
}

// What a stereo recording holds: frames that continue the ramp from the
// first ramp frame on, frames that are silence, and anything else.
struct Analysis {
    std::size_t rampFrames = 0;    // frames equal to some ramp frame
    std::size_t longestRun = 0;    // longest stretch of consecutive ramp frames
    std::size_t otherFrames = 0;   // neither silence nor a ramp frame
};

Analysis analyse(const float* samples, std::size_t frames)
{
    Analysis a;
    std::size_t run = 0;
    std::int64_t previous = -2;
    for (std::size_t k = 0; k < frames; ++k) {
        const float l = samples[2 * k], r = samples[2 * k + 1];
        if (l == 0.0f && r == 0.0f) {
            run = 0;
            previous = -2;
            continue;
        }
        // A ramp frame has an even step on the left and the next step on the right.
        const double step = double(l) * 65536.0;
        const auto even = std::int64_t(step);
        if (double(even) != step || even % 2 != 0 || r != float(double(even + 1) / 65536.0)) {
            ++a.otherFrames;
            run = 0;
            previous = -2;
            continue;
        }
        ++a.rampFrames;
        const std::int64_t index = even / 2;
        run = index == (previous + 1) % 32768 ? run + 1 : 1;
        previous = index;
        a.longestRun = std::max(a.longestRun, run);
    }
    return a;
}

class EngineDeviceDuplexTest : public qevtest::DeviceServerTest {
protected:
    void exchange(HalClockMode mode)
    {
        ASSERT_TRUE(HalRtCheckIsArmed());
        startServer(true, mode);
        ASSERT_TRUE(CoreAudioSystem::pushVirtualDevicesJSON(
            R"([{"id":"duo","name":"Duo","channels":2,"sampleRate":48000,"enabled":true}])"));
        const std::uint32_t engine = CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.eng.duo");
        const std::uint32_t app = CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev.duo");
        ASSERT_NE(engine, 0u);
        ASSERT_NE(app, 0u);

        // The client records its input and plays a ramp of its own. In real
        // time the exchange runs until both sides heard the other, which a
        // busy machine may take many seconds of audio for.
        const std::size_t capacity = std::size_t(kRate) * (mode == kHalClockStepped ? 2 : 30);
        std::vector<float> heard(capacity * 2, 0.0f);
        std::atomic<std::size_t> heardFrames{0};
        std::uint64_t playedFrames = 0;
        CoreAudioDeviceClient client;
        ASSERT_TRUE(client.start(engine, kFrames, kRate, true, true,
                                 [&](const float* const* in, std::uint32_t inCount, float* const* out,
                                     std::uint32_t outCount, std::uint32_t frames) {
                                     std::size_t at = heardFrames.load(std::memory_order_relaxed);
                                     for (std::uint32_t k = 0; k < frames && at < capacity && inCount >= 2;
                                          ++k, ++at) {
                                         heard[2 * at] = in[0][k];
                                         heard[2 * at + 1] = in[1][k];
                                     }
                                     heardFrames.store(at, std::memory_order_release);
                                     for (std::uint32_t c = 0; c < outCount; ++c) {
                                         for (std::uint32_t k = 0; k < frames; ++k) {
                                             out[c][k] = ramp(playedFrames + k, c);
                                         }
                                     }
                                     playedFrames += frames;
                                 }));
        EXPECT_EQ(client.inputChannels(), 2u);
        EXPECT_EQ(client.outputChannels(), 2u);
        EXPECT_EQ(client.bufferFrameSize(), kFrames);
        EXPECT_EQ(client.sampleRate(), kRate);

        HalTestAppClientConfig config;
        config.play = true;
        config.signal.kind = kHalSignalRamp;
        config.record = true;
        config.maxRecordFrames = capacity;
        HalTestAppClient* application = nullptr;
        ASSERT_EQ(HalTestAppClientCreate(app, config, &application), kHalNoError);

        HalRtCheckReset();
        ASSERT_EQ(HalTestAppClientStart(application), kHalNoError);
        if (mode == kHalClockStepped) {
            run(500);
        } else {
            const bool bothHeard = haltest::waitUntil([&] {
                HalTestRecording sofar;
                return HalTestAppClientReadRecording(application, &sofar) == kHalNoError &&
                       analyse(sofar.samples.data(), sofar.frames()).longestRun >= kFrames &&
                       analyse(heard.data(), heardFrames.load(std::memory_order_acquire)).longestRun >= kFrames;
            });
            EXPECT_TRUE(bothHeard) << "the two sides did not hear each other within the deadline";
        }
        ASSERT_EQ(HalTestAppClientStop(application), kHalNoError);
        client.stop();
        EXPECT_EQ(HalRtCheckViolationCount(), 0u) << "the IO cycles allocated or locked";

        HalTestRecording recorded;
        ASSERT_EQ(HalTestAppClientReadRecording(application, &recorded), kHalNoError);
        ASSERT_EQ(HalTestAppClientDestroy(application), kHalNoError);
        ASSERT_EQ(recorded.channels, 2u);

        const Analysis atEngine = analyse(heard.data(), heardFrames.load(std::memory_order_acquire));
        const Analysis atApp = analyse(recorded.samples.data(), recorded.frames());
        EXPECT_EQ(atEngine.otherFrames, 0u) << "the client's input holds only the application's audio";
        EXPECT_EQ(atApp.otherFrames, 0u) << "the application records only the client's audio";
        if (mode == kHalClockStepped) {
            // Everything but the first cycles of the loop arrives, gapless.
            const std::size_t expected = std::size_t(0.4 * kRate);
            EXPECT_GE(atEngine.longestRun, expected);
            EXPECT_GE(atApp.longestRun, expected);
            EXPECT_EQ(atEngine.longestRun, atEngine.rampFrames) << "one run without a gap";
            EXPECT_EQ(atApp.longestRun, atApp.rampFrames);
        } else {
            // How much arrives in real time depends on the machine's load:
            // what did is exact, and each side heard at least a block.
            EXPECT_GE(atEngine.longestRun, kFrames) << "nothing of the application's audio arrived";
            EXPECT_GE(atApp.longestRun, kFrames) << "nothing of the client's audio arrived";
        }
    }
};

TEST_F(EngineDeviceDuplexTest, SteppedTime) { exchange(kHalClockStepped); }

TEST_F(EngineDeviceDuplexTest, RealTime) { exchange(kHalClockRealTime); }

}  // namespace
