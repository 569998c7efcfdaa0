// Driver control through the driver's custom properties: the real driver
// bundle loaded by the audio-server stand-in, its version from 'qarv', its
// device list written into and read back from 'qarc'; and the same calls
// with the driver absent or unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoreAudioSystem.h"
#include "DeviceTestSupport.h"

namespace {

using qev::AudioDeviceInfo;
using qev::CoreAudioSystem;

// Returns a pointer into `list`, or null if the UID is absent. The pointer is valid only while
// that vector lives unchanged, so pass a named list, not a temporary.
const AudioDeviceInfo* findUID(const std::vector<AudioDeviceInfo>& list, const std::string& uid)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const AudioDeviceInfo& d) { return d.uid == uid; });
    return it == list.end() ? nullptr : &*it;
}

// Has no SetUp: each test calls startServer() itself, because some need the driver loaded and
// others need it absent.
class DriverControlTest : public qevtest::DeviceServerTest {};

TEST_F(DriverControlTest, LoadedDriverReportsItsVersion)
{
    startServer(true);
    EXPECT_NE(CoreAudioSystem::findDriverPlugInObject(), 0u);
    // A marker that cannot be mistaken for a version, so the check below proves that the call
    // wrote the string.
    std::string version = "untouched";
    EXPECT_TRUE(CoreAudioSystem::isDriverInstalledAndLoaded(&version));
    EXPECT_EQ(version, "1.0.0");
    // The version is optional; null asks only whether the driver is loaded.
    EXPECT_TRUE(CoreAudioSystem::isDriverInstalledAndLoaded(nullptr));
}

TEST_F(DriverControlTest, WritingTheDeviceListCreatesTheDevicePairs)
{
    startServer(true);
    // Two enabled pairs with different formats and one disabled pair, which must not appear in any
    // list.
    const std::string config = R"([{"id":"a","name":"Meeting Mic","channels":2,"sampleRate":48000,"enabled":true},)"
                               R"({"id":"b","name":"Studio","channels":8,"sampleRate":96000,"enabled":true},)"
                               R"({"id":"c","name":"Off","channels":2,"sampleRate":48000,"enabled":false}])";
    ASSERT_TRUE(CoreAudioSystem::pushVirtualDevicesJSON(config));
    // The driver hands back the text exactly as written, including the disabled entry.
    EXPECT_EQ(CoreAudioSystem::fetchVirtualDevicesJSON(), config);

    // The app-facing devices are listed; the engine devices are hidden.
    const std::vector<AudioDeviceInfo> visible = CoreAudioSystem::enumerateDevices(false);
    // Both lists stay in named variables because the pointers from findUID() refer to their
    // elements.
    const std::vector<AudioDeviceInfo> all = CoreAudioSystem::enumerateDevices(true);
    // Each enabled id gives two devices with the same ending: "a" becomes vdev.a for applications
    // and eng.a for the engine.
    for (const char* id : {"a", "b"}) {
        const std::string app = std::string("com.qev.virodazarov.vdev.") + id;
        const std::string engine = std::string("com.qev.virodazarov.eng.") + id;
        const AudioDeviceInfo* appInfo = findUID(visible, app);
        ASSERT_NE(appInfo, nullptr) << app;
        EXPECT_TRUE(appInfo->isVirtualDriver);
        EXPECT_EQ(findUID(visible, engine), nullptr) << engine << " must be hidden";
        const AudioDeviceInfo* engineInfo = findUID(all, engine);
        ASSERT_NE(engineInfo, nullptr) << engine;
        EXPECT_TRUE(engineInfo->isVirtualDriver);
        // A hidden device is missing from the visible list but can still be found by its UID.
        EXPECT_EQ(CoreAudioSystem::findDeviceByUID(engine), engineInfo->deviceID);
    }
    const AudioDeviceInfo* studio = findUID(all, "com.qev.virodazarov.eng.b");
    ASSERT_NE(studio, nullptr);
    EXPECT_EQ(studio->name, "[QEV Engine] Studio");
    // The single "channels" value of 8 applies to each direction, not to the sum of both.
    EXPECT_EQ(studio->inputChannels, 8u);
    EXPECT_EQ(studio->outputChannels, 8u);
    EXPECT_EQ(studio->sampleRate, 96000);
    EXPECT_EQ(studio->transportType, kHalTransportVirtual);
    EXPECT_EQ(findUID(all, "com.qev.virodazarov.vdev.c"), nullptr) << "a disabled pair is not published";

    // A new list replaces the old one.
    ASSERT_TRUE(CoreAudioSystem::pushVirtualDevicesJSON(
        R"([{"id":"b","name":"Studio","channels":8,"sampleRate":96000,"enabled":true}])"));
    // Pair a is gone because the new list does not name it, while b, named again, stays. A push is
    // the complete list, not an addition.
    EXPECT_EQ(CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev.a"), 0u);
    EXPECT_NE(CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev.b"), 0u);
}

TEST_F(DriverControlTest, RefusedDeviceListReportsFailureAndKeepsTheOldOne)
{
    startServer(true);
    const std::string config = R"([{"id":"a","name":"A","channels":2,"sampleRate":48000,"enabled":true}])";
    ASSERT_TRUE(CoreAudioSystem::pushVirtualDevicesJSON(config));
    // Neither refused text may disturb the stored configuration or the devices already published
    // from it.
    EXPECT_FALSE(CoreAudioSystem::pushVirtualDevicesJSON("{not json"));
    EXPECT_FALSE(CoreAudioSystem::pushVirtualDevicesJSON(std::string("[\xff]", 3))) << "not UTF-8";
    EXPECT_EQ(CoreAudioSystem::fetchVirtualDevicesJSON(), config);
    EXPECT_NE(CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.eng.a"), 0u);
}

TEST_F(DriverControlTest, DriverNotLoaded)
{
    startServer(false);
    EXPECT_EQ(CoreAudioSystem::findDriverPlugInObject(), 0u);
    std::string version = "untouched";
    EXPECT_FALSE(CoreAudioSystem::isDriverInstalledAndLoaded(&version));
    // With no driver object the version string is left alone. This differs from a driver whose
    // version cannot be read, where the string is emptied.
    EXPECT_EQ(version, "untouched");
    // Even a valid empty list is refused, since there is no driver object to write it to.
    EXPECT_FALSE(CoreAudioSystem::pushVirtualDevicesJSON("[]"));
    EXPECT_EQ(CoreAudioSystem::fetchVirtualDevicesJSON(), "");
}

TEST_F(DriverControlTest, DriverWhoseVersionCannotBeReadIsNotLoaded)
{
    startServer(true);
    // Looked up before any fault is set, because the faults below are tied to this object's id.
    const std::uint32_t plugIn = CoreAudioSystem::findDriverPlugInObject();
    ASSERT_NE(plugIn, 0u);
    for (const qevtest::ReadFailure& failure : qevtest::kReadFailures) {
        SCOPED_TRACE(failure.what);
        // Removed at the end of each pass, so the second kind of failure is tested without the
        // first.
        qevtest::ScopedFault fault(plugIn, failure.call, CoreAudioSystem::kDriverVersionProperty);
        std::string version = "untouched";
        EXPECT_FALSE(CoreAudioSystem::isDriverInstalledAndLoaded(&version));
        EXPECT_EQ(version, "") << "the empty version is still handed out";
    }
    // The configuration is unreadable the same way.
    qevtest::ScopedFault fault(plugIn, kHalCallGetPropertyData, CoreAudioSystem::kDriverConfigProperty);
    // Same answer as with no driver loaded, so an empty string alone does not tell a caller which
    // of the two happened.
    EXPECT_EQ(CoreAudioSystem::fetchVirtualDevicesJSON(), "");
}

}  // namespace
