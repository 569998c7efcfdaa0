// Round trip of one impulse from an output device back to an input device
// over a loopback the user made, measured in host time.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "CoreAudioDeviceClient.h"
#include "CoreAudioSystem.h"
#include "RouterGraph.h"
#include "hal/HalServer.h"

namespace qev {

namespace {

// The ping's waits follow the audio server's clock: real sleeps in real
// time, and in the stepped clock an advance of the virtual clock, which runs
// the device cycles that fall due meanwhile.
struct PingClock {
    bool stepped = false;
    PingClock() {
        HalServerSettings settings;
        stepped = HalServerGetSettings(&settings) && settings.clockMode == kHalClockStepped;
    }
    uint64_t nowNs() const {
        if (stepped) return HalHostTimeNow();
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }
    void sleep(uint64_t ns) const {
        if (stepped) HalClockAdvance(ns);
        else std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
};

// Host time in nanoseconds.
uint64_t hostNanoseconds(const HalTimeBase& base) {
    if (base.denominator == 0) return 0;
    return HalHostTimeNow() * base.numerator / base.denominator;
}

}  // namespace

int32_t RouterGraph::measureLoopbackPing(const std::string& outputUID, const std::string& inputUID) {
    const uint32_t outputDevice = CoreAudioSystem::findDeviceByUID(outputUID);
    const uint32_t inputDevice = CoreAudioSystem::findDeviceByUID(inputUID);
    if (outputDevice == 0 || inputDevice == 0) return -1;

    HalTimeBase base{};
    HalHostTimeBaseInfo(&base);
    const uint32_t frames = bufferSize;
    const double rate = sampleRate;
    std::atomic<bool> impulseSent{false};
    std::atomic<uint64_t> detectedNs{0}, sentNs{0};

    CoreAudioDeviceClient input;
    const bool inputStarted = input.start(
        inputDevice, frames, rate, true, false,
        [&](const float* const* in, uint32_t inCount, float* const*, uint32_t, uint32_t n) {
            if (inCount == 0 || n == 0 || !impulseSent.load(std::memory_order_acquire) ||
                detectedNs.load(std::memory_order_relaxed) != 0 || !in[0])
                return;
            for (uint32_t i = 0; i < n; ++i)
                if (std::fabs(in[0][i]) > 0.2f) {
                    const uint64_t now = hostNanoseconds(base);
                    const uint64_t back = uint64_t(double(n - i) / rate * 1e9);
                    detectedNs.store(now > back ? now - back : now, std::memory_order_release);
                    return;
                }
        });
    if (!inputStarted) return -1;

    const PingClock clock;
    clock.sleep(80'000'000);

    CoreAudioDeviceClient output;
    const bool outputStarted = output.start(
        outputDevice, frames, rate, false, true,
        [&](const float* const*, uint32_t, float* const* out, uint32_t outCount, uint32_t n) {
            // Output channels arrive zeroed: only the impulse is written.
            const bool already = impulseSent.exchange(true, std::memory_order_acq_rel);
            if (outCount == 0 || n == 0 || already) return;
            out[0][0] = 0.9f;
            sentNs.store(hostNanoseconds(base), std::memory_order_release);
        });
    if (!outputStarted) {
        input.stop();
        return -1;
    }

    const uint64_t deadline = clock.nowNs() + 600'000'000;
    while (clock.nowNs() < deadline) {
        const uint64_t detected = detectedNs.load(std::memory_order_acquire);
        const uint64_t sent = sentNs.load(std::memory_order_acquire);
        if (detected != 0 && sent != 0 && detected >= sent) {
            output.stop();
            input.stop();
            return int32_t(std::llround(double(detected - sent) / 1e9 * rate));
        }
        clock.sleep(5'000'000);
    }
    output.stop();
    input.stop();
    return -1;
}

}  // namespace qev
