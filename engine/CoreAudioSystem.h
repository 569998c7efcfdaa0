// The engine's view of the machine's audio devices and its only channel to
// the virtual device driver, as static operations over the audio server's
// client interface (hal/HalClient.h).
//
// Nothing is cached and no listener is registered: every call asks the
// server again. Every failure turns into a default value, an id of 0, false
// or an empty string; no status code leaves these functions. Each property
// read is a round trip to the server, so none of this may run on a
// real-time IO thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/HalBase.h"

namespace qev {

// One audio device as the engine sees it. The initial values are what a
// field keeps when its property is missing or cannot be read.
struct AudioDeviceInfo {
    std::uint32_t deviceID = 0;
    std::string uid;
    std::string name;
    std::string manufacturer;
    std::uint32_t inputChannels = 0;   // sum over the input streams
    std::uint32_t outputChannels = 0;  // sum over the output streams
    double sampleRate = 48000.0;       // nominal rate, Hz
    std::uint32_t bufferFrameSize = 128;
    std::uint32_t inputLatencyFrames = 0;   // device + first input stream latency
    std::uint32_t outputLatencyFrames = 0;  // device + first output stream latency
    std::uint32_t inputSafetyOffset = 0;
    std::uint32_t outputSafetyOffset = 0;
    std::uint32_t transportType = 0;  // four-character code
    bool isVirtualDriver = false;     // the UID carries the driver's prefix

    bool operator==(const AudioDeviceInfo&) const = default;
};

class CoreAudioSystem {
public:
    // Bundle identifier of the virtual device driver, and the UID prefix of
    // every device it publishes.
    static constexpr const char* kDriverBundleID = "com.qev.virodazarov.driver";
    static constexpr const char* kDriverUIDPrefix = "com.qev.virodazarov.";
    // Custom properties of the driver's plug-in object: its version text and
    // its device configuration JSON (settable).
    static constexpr HalSelector kDriverVersionProperty = HAL_FOURCC('q', 'a', 'r', 'v');
    static constexpr HalSelector kDriverConfigProperty = HAL_FOURCC('q', 'a', 'r', 'c');

    // Devices in the order the server lists them; devices without a UID are
    // left out, hidden ones too unless `includeHidden`.
    static std::vector<AudioDeviceInfo> enumerateDevices(bool includeHidden);
    // Fills `info` for one device; true when the device has a non-empty UID.
    // A `deviceID` of 0 gives false and leaves `info` as it is.
    static bool getDeviceInfo(std::uint32_t deviceID, AudioDeviceInfo& info);
    // 0 when `uid` is empty (the server is not asked) or no device has it.
    static std::uint32_t findDeviceByUID(const std::string& uid);

    // Plug-in object of the driver, 0 when it is not loaded.
    static std::uint32_t findDriverPlugInObject();
    // True when the driver is loaded and reports a non-empty version. When
    // the driver is found, the version (possibly "") goes to `versionOut`.
    static bool isDriverInstalledAndLoaded(std::string* versionOut);
    // Hands the device configuration JSON to the driver; true when it took it.
    static bool pushVirtualDevicesJSON(const std::string& json);
    // The configuration the driver last applied, "" without driver or property.
    static std::string fetchVirtualDevicesJSON();

    // True when `uid` starts with the driver's prefix.
    static bool isVirtualDriverUID(const std::string& uid);

private:
    static std::string GetDeviceStringProp(std::uint32_t object, HalSelector selector);
    static std::uint32_t GetChannelCountForScope(std::uint32_t device, HalScope scope);
    static std::uint32_t GetStreamLatencyForScope(std::uint32_t device, HalScope scope);
};

}  // namespace qev
