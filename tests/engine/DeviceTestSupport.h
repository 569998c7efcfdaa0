// Helpers shared by the engine's device tests: an audio server with the
// tests' own simulated devices (devices/io_devices.json), optionally with the
// real driver bundle loaded, and readable printing of device records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "CoreAudioSystem.h"
#include "ServerTestSupport.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"

namespace qev {

inline void PrintTo(const AudioDeviceInfo& d, std::ostream* os)
{
    *os << "{id " << d.deviceID << ", uid \"" << d.uid << "\", name \"" << d.name << "\", maker \""
        << d.manufacturer << "\", in " << d.inputChannels << ", out " << d.outputChannels << ", rate "
        << d.sampleRate << ", size " << d.bufferFrameSize << ", latency " << d.inputLatencyFrames << "/"
        << d.outputLatencyFrames << ", safety " << d.inputSafetyOffset << "/" << d.outputSafetyOffset
        << ", transport " << haltest::fourCC(d.transportType) << ", virtual " << d.isVirtualDriver << "}";
}

}  // namespace qev

namespace qevtest {

// Folder that holds the driver bundle QEVVirodAzarov.driver.
inline std::string driverPlugInFolder()
{
    return std::filesystem::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
}

// Makes `call` on `object` with `selector` (kHalWildcard: any) answer
// `status` while the object lives.
class ScopedFault {
public:
    ScopedFault(std::uint32_t object, std::uint32_t call, HalSelector selector,
                HalStatus status = kHalUnspecifiedError)
    {
        EXPECT_EQ(HalTestFaultAdd(object, call, selector, status, -1, &id_), kHalNoError);
    }
    ~ScopedFault() { HalTestFaultRemove(id_); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    std::uint32_t id_ = 0;
};

// The two ways a property read can fail: the object says it lacks the
// property, or the read itself fails.
struct ReadFailure {
    const char* what;
    std::uint32_t call;
};
inline constexpr ReadFailure kReadFailures[] = {{"property missing", kHalCallHasProperty},
                                                {"read fails", kHalCallGetPropertyData}};

// A server for one test: the simulated devices of io_devices.json, stepped
// clock unless told otherwise; with `withDriver` the driver bundle is loaded
// and keeps its storage in a fresh folder. Fault rules and call counters are
// cleared at both ends.
class DeviceServerTest : public ::testing::Test {
protected:
    void startServer(bool withDriver, HalClockMode mode = kHalClockStepped)
    {
        server_.reset();  // one server per process
        HalTestFaultClearAll();
        HalTestCallCountsReset();
        storage_ = std::make_unique<haltest::TempFolder>();
        server_ = std::make_unique<haltest::Server>(mode, QEV_TEST_DEVICE_FILE,
                                                    withDriver ? driverPlugInFolder() : std::string(),
                                                    storage_->path);
        ASSERT_EQ(server_->status, kHalNoError);
    }

    void TearDown() override
    {
        server_.reset();
        storage_.reset();
        HalTestFaultClearAll();
    }

    static std::uint32_t device(const std::string& uid)
    {
        const std::uint32_t id = qev::CoreAudioSystem::findDeviceByUID(uid);
        EXPECT_NE(id, 0u) << uid;
        return id;
    }

    // Lets the stepped clock run for `milliseconds`.
    static void run(int milliseconds)
    {
        ASSERT_EQ(HalClockAdvance(std::uint64_t(milliseconds) * 1'000'000), kHalNoError);
    }

    std::unique_ptr<haltest::TempFolder> storage_;
    std::unique_ptr<haltest::Server> server_;
};

}  // namespace qevtest
