// Device list and device facts read through the audio server's client
// interface: the tests' simulated devices, missing and unreadable properties
// (by fault injection), hidden devices, UID lookups and the driver's prefix.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreAudioSystem.h"
#include "DeviceTestSupport.h"

namespace {

using qev::AudioDeviceInfo;
using qev::CoreAudioSystem;

// Fills a record with the facts given, in the order of the parameters. deviceID is not set here
// because it is only known once a server runs; expectedDevices() looks it up afterwards. The
// buffer size is 512 for every record, and a device that differs is patched in the list.
AudioDeviceInfo record(std::string uid, std::string name, std::string manufacturer, std::uint32_t in,
                       std::uint32_t out, double rate, std::uint32_t inLatency, std::uint32_t outLatency,
                       std::uint32_t inSafety, std::uint32_t outSafety, std::uint32_t transport)
{
    AudioDeviceInfo info;
    info.uid = std::move(uid);
    info.name = std::move(name);
    info.manufacturer = std::move(manufacturer);
    info.inputChannels = in;
    info.outputChannels = out;
    info.sampleRate = rate;
    info.bufferFrameSize = 512;
    info.inputLatencyFrames = inLatency;
    info.outputLatencyFrames = outLatency;
    info.inputSafetyOffset = inSafety;
    info.outputSafetyOffset = outSafety;
    info.transportType = transport;
    // The flag comes from the same function the enumeration is compared against, so these records
    // do not test the prefix rule themselves. UIDPrefixMarksOnlyTheDriversOwnDevices does that
    // with literal answers.
    info.isVirtualDriver = CoreAudioSystem::isVirtualDriverUID(info.uid);
    return info;
}

constexpr char kSimMaker[] = "Tandrel Simulated Audio";

// What each simulated device of io_devices.json reports, in file order.
std::vector<AudioDeviceInfo> expectedDevices()
{
    const std::uint32_t usb = kHalTransportUSB, builtIn = kHalTransportBuiltIn, virt = kHalTransportVirtual;
    // Keep the order: tests compare the whole vector with the enumeration, and also pick records
    // by index, such as 0 for the capture device.
    std::vector<AudioDeviceInfo> list = {
        // Input latency: device 24 + first stream 12 (the second stream's 20 is not counted).
        record("test.capture-2+6", "Capture 2+6", "Tandrel Test", 8, 0, 44100, 36, 0, 16, 0, usb),
        record("test.stereo", "Stereo Out", "Tandrel Test", 0, 2, 48000, 0, 32, 0, 8, builtIn),
        record("test.hidden", "Hidden Out", kSimMaker, 0, 2, 48000, 0, 0, 0, 0, virt),
        record("test.interleaved", "Interleaved Duplex", "Tandrel Test", 2, 2, 48000, 10, 14, 4, 6,
               kHalTransportThunderbolt),
        // Two mono buffers per direction count as two channels.
        record("test.mono-pair", "Mono Pair Duplex", kSimMaker, 2, 2, 48000, 0, 0, 0, 0, builtIn),
        record("test.wide-40", "Forty In", kSimMaker, 40, 36, 48000, 0, 0, 0, 0, kHalTransportPCI),
        record("test.fixed", "Fixed Rate and Size", kSimMaker, 0, 2, 44100, 0, 0, 0, 0, builtIn),
        record("test.near-48k", "Nearly 48 kHz", kSimMaker, 0, 2, 48000.5, 0, 0, 0, 0, builtIn),
        record("test.big-cycle", "Large Buffers", kSimMaker, 2, 2, 48000, 0, 0, 8, 8, builtIn),
        record("com.qev.virodazarovX.lookalike", "Look-alike", kSimMaker, 0, 2, 48000, 0, 0, 0, 0, builtIn),
        record("com.qev.virodazarov.sim", "Driver Prefix", kSimMaker, 0, 2, 48000, 0, 0, 0, 0, builtIn),
    };
    // Index 8 is test.big-cycle, counting from 0. Inserting a record before it means changing this
    // index too.
    list[8].bufferFrameSize = 8192;
    for (AudioDeviceInfo& info : list) {
        // Needs a running server, so a test may call expectedDevices() only after startServer(). A
        // UID the server does not know gives 0.
        info.deviceID = CoreAudioSystem::findDeviceByUID(info.uid);
    }
    return list;
}

// Keeps order and duplicates, so callers can count entries as well as search for them.
std::vector<std::string> uids(const std::vector<AudioDeviceInfo>& devices)
{
    std::vector<std::string> result;
    for (const AudioDeviceInfo& info : devices) {
        result.push_back(info.uid);
    }
    return result;
}

class CoreAudioSystemTest : public qevtest::DeviceServerTest {
protected:
    // Without the driver bundle even com.qev.virodazarov.sim is just a simulated device. If the
    // start fails, its ASSERT is a fatal failure in SetUp and gtest skips the test body.
    void SetUp() override { startServer(false); }
};

TEST_F(CoreAudioSystemTest, ListsEveryDeviceWithItsFactsAndLeavesHiddenOnesOutOnRequest)
{
    const std::vector<AudioDeviceInfo> all = expectedDevices();
    // Vector equality also checks the number of devices and their order, not only the facts of
    // each one.
    EXPECT_EQ(CoreAudioSystem::enumerateDevices(true), all);

    std::vector<AudioDeviceInfo> visible = all;
    // Removing the one hidden device keeps the others in order: 11 records become 10.
    std::erase_if(visible, [](const AudioDeviceInfo& d) { return d.uid == "test.hidden"; });
    EXPECT_EQ(CoreAudioSystem::enumerateDevices(false), visible);
}

// The match is anchored at the start, is case-sensitive and includes the final dot. So
// "com.qev.virodazarov." alone counts, while the same text without the dot, or with "X" or "-" in
// its place, does not.
TEST_F(CoreAudioSystemTest, UIDPrefixMarksOnlyTheDriversOwnDevices)
{
    struct Case {
        const char* uid;
        bool virtualDriver;
    } cases[] = {
        {"com.qev.virodazarov.vdev.abc", true},
        {"com.qev.virodazarov.eng.abc", true},
        {"com.qev.virodazarov.", true},
        {"com.qev.virodazarov", false},
        {"com.qev.virodazarovX.vdev.abc", false},
        {"com.qev.virodazarov-vdev.abc", false},
        {"COM.QEV.VIRODAZAROV.vdev.abc", false},
        {"x.com.qev.virodazarov.vdev", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoreAudioSystem::isVirtualDriverUID(c.uid), c.virtualDriver) << c.uid;
    }
}

// Breaks one property at a time and expects only the fields that depend on it to change, with
// getDeviceInfo() still returning true. The capture device suits this because its 512 frames and
// 44100 Hz differ from the fallbacks of 128 and 48000, so a fallback shows.
TEST_F(CoreAudioSystemTest, MissingOrUnreadablePropertiesGiveTheirDefaults)
{
    // Taken before any fault is set, so it holds the device's normal facts and a valid id.
    const AudioDeviceInfo capture = expectedDevices()[0];
    struct Case {
        const char* what;
        std::uint32_t call;
        HalSelector selector;
        // Edits a copy of the normal record into what the fault should leave.
        std::function<void(AudioDeviceInfo&)> expect;
    } cases[] = {
        {"no buffer frame size", kHalCallHasProperty, kHalPropBufferFrameSize,
         [](AudioDeviceInfo& d) { d.bufferFrameSize = 128; }},
        {"buffer frame size unreadable", kHalCallGetPropertyData, kHalPropBufferFrameSize,
         [](AudioDeviceInfo& d) { d.bufferFrameSize = 128; }},
        {"nominal rate unreadable", kHalCallGetPropertyData, kHalPropNominalSampleRate,
         [](AudioDeviceInfo& d) { d.sampleRate = 48000.0; }},
        {"no name", kHalCallHasProperty, kHalPropName, [](AudioDeviceInfo& d) { d.name = ""; }},
        {"manufacturer unreadable", kHalCallGetPropertyData, kHalPropManufacturer,
         [](AudioDeviceInfo& d) { d.manufacturer = ""; }},
        {"no transport type", kHalCallHasProperty, kHalPropTransportType,
         [](AudioDeviceInfo& d) { d.transportType = 0; }},
        {"stream configuration size unreadable", kHalCallGetPropertyDataSize, kHalPropStreamConfiguration,
         [](AudioDeviceInfo& d) { d.inputChannels = 0; }},
        {"stream configuration unreadable", kHalCallGetPropertyData, kHalPropStreamConfiguration,
         [](AudioDeviceInfo& d) { d.inputChannels = 0; }},
        // Without a readable stream list the input latency is the device's alone.
        {"stream list unreadable", kHalCallGetPropertyDataSize, kHalPropStreams,
         [](AudioDeviceInfo& d) { d.inputLatencyFrames = 24; }},
        {"no safety offset", kHalCallHasProperty, kHalPropSafetyOffset,
         [](AudioDeviceInfo& d) { d.inputSafetyOffset = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass of the loop. Its destructor removes the rule, so the faults do not
        // add up from case to case.
        qevtest::ScopedFault fault(capture.deviceID, c.call, c.selector);
        AudioDeviceInfo expected = capture;
        c.expect(expected);
        AudioDeviceInfo got;
        EXPECT_TRUE(CoreAudioSystem::getDeviceInfo(capture.deviceID, got));
        EXPECT_EQ(got, expected);
    }
}

// Counterpart of the "stream list unreadable" case above: there 24 of the 36 frames remain, here
// 12. The two parts are read independently, and losing one does not discard the other.
TEST_F(CoreAudioSystemTest, DeviceLatencyMissingLeavesTheStreamLatency)
{
    const AudioDeviceInfo capture = expectedDevices()[0];
    // The device latency is read per scope; a failing read drops only that
    // part of the input latency (12 of the first stream stays).
    qevtest::ScopedFault fault(capture.deviceID, kHalCallGetPropertyData, kHalPropLatency);
    AudioDeviceInfo got;
    ASSERT_TRUE(CoreAudioSystem::getDeviceInfo(capture.deviceID, got));
    EXPECT_EQ(got.inputLatencyFrames, 12u);
}

TEST_F(CoreAudioSystemTest, DeviceWithoutUIDIsLeftOutWhateverElseItHas)
{
    const std::uint32_t stereo = device("test.stereo");
    qevtest::ScopedFault fault(stereo, kHalCallGetPropertyData, kHalPropDeviceUID, kHalBadObjectError);
    AudioDeviceInfo info;
    // False here does not mean an untouched record: without a UID the call fails, yet the
    // remaining fields are filled in.
    EXPECT_FALSE(CoreAudioSystem::getDeviceInfo(stereo, info));
    EXPECT_EQ(info.name, "Stereo Out") << "the other facts are still read";
    EXPECT_EQ(info.outputChannels, 2u);
    const std::vector<std::string> listed = uids(CoreAudioSystem::enumerateDevices(true));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ""), 0);
    // Only the size of the expected list matters here, so it does not matter what its UID lookups
    // give while the fault is active: 11 - 1 = 10.
    EXPECT_EQ(listed.size(), expectedDevices().size() - 1);
}

// An unreadable hidden flag counts as not hidden. The same device is left out of this list when
// its flag can be read.
TEST_F(CoreAudioSystemTest, HiddenDeviceWhoseFlagCannotBeReadIsListed)
{
    const std::uint32_t hidden = device("test.hidden");
    for (const qevtest::ReadFailure& failure : qevtest::kReadFailures) {
        SCOPED_TRACE(failure.what);
        qevtest::ScopedFault fault(hidden, failure.call, kHalPropIsHidden);
        const std::vector<std::string> listed = uids(CoreAudioSystem::enumerateDevices(false));
        EXPECT_NE(std::find(listed.begin(), listed.end(), "test.hidden"), listed.end());
    }
}

TEST_F(CoreAudioSystemTest, UnreadableDeviceListGivesAnEmptyList)
{
    // The list takes two reads, first its size and then its data. A failure in either must give an
    // empty list, not a partial one.
    for (std::uint32_t call : {kHalCallGetPropertyDataSize, kHalCallGetPropertyData}) {
        qevtest::ScopedFault fault(kHalSystemObject, call, kHalPropDeviceList);
        EXPECT_TRUE(CoreAudioSystem::enumerateDevices(true).empty());
    }
}

TEST_F(CoreAudioSystemTest, DeviceZeroAndUnknownDevices)
{
    AudioDeviceInfo untouched;
    // Values that differ from the defaults, so that a reset of the record would be noticed.
    untouched.uid = "keep";
    untouched.sampleRate = 96000;
    AudioDeviceInfo info = untouched;
    EXPECT_FALSE(CoreAudioSystem::getDeviceInfo(0, info));
    EXPECT_EQ(info, untouched) << "device 0 leaves the record alone";

    // An id no object has reads nothing: the record holds the defaults.
    info = AudioDeviceInfo{};
    EXPECT_FALSE(CoreAudioSystem::getDeviceInfo(0x7FFFFFF0u, info));
    AudioDeviceInfo defaults;
    // The id asked for is stored in the record even though the call returns false. Device 0 is
    // different: it returns before writing anything.
    defaults.deviceID = 0x7FFFFFF0u;
    EXPECT_EQ(info, defaults);
}

TEST_F(CoreAudioSystemTest, FindsDevicesByUID)
{
    // Round trip over the whole list, hidden devices included: each UID must lead back to the id
    // it was listed with.
    for (const AudioDeviceInfo& info : CoreAudioSystem::enumerateDevices(true)) {
        EXPECT_EQ(CoreAudioSystem::findDeviceByUID(info.uid), info.deviceID) << info.uid;
    }
    EXPECT_EQ(CoreAudioSystem::findDeviceByUID("test.nowhere"), 0u);
    EXPECT_EQ(CoreAudioSystem::findDeviceByUID(std::string("\xff\xfe", 2)), 0u) << "not UTF-8";

    // Clears the calls made by the lookups above, so the zero expected below covers the empty
    // lookup alone.
    HalTestCallCountsReset();
    EXPECT_EQ(CoreAudioSystem::findDeviceByUID(""), 0u);
    EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalWildcard, kHalWildcard), 0u) << "an empty UID asks nothing";

    // The lookup relies on the system object's translation property. When that read fails, even a
    // UID that exists gives 0, the same answer as for an unknown one.
    qevtest::ScopedFault fault(kHalSystemObject, kHalCallGetPropertyData, kHalSystemPropTranslateUIDToDevice);
    EXPECT_EQ(CoreAudioSystem::findDeviceByUID("test.stereo"), 0u);
}

TEST_F(CoreAudioSystemTest, LeavesNoStringObjectBehind)
{
    // The comparison is with the count at this point rather than with zero, since other string
    // objects may already be alive. A higher count afterwards means a leak, a lower one a release
    // too many.
    const int64_t before = HalValueLiveCount();
    CoreAudioSystem::enumerateDevices(true);
    CoreAudioSystem::findDeviceByUID("test.stereo");
    CoreAudioSystem::isDriverInstalledAndLoaded(nullptr);
    EXPECT_EQ(HalValueLiveCount(), before);
}

// A plain TEST without the fixture, so no server is started. Each call must come back with its
// empty, zero or false result.
TEST(CoreAudioSystemWithoutServer, EverythingFallsBackToDefaults)
{
    // Holds because the fixture's TearDown destroys the server of each earlier test in the
    // process. If one were still running, the checks below would say nothing about the fallbacks,
    // so the test stops here.
    ASSERT_FALSE(HalServerIsRunning());
    EXPECT_TRUE(CoreAudioSystem::enumerateDevices(true).empty());
    EXPECT_EQ(CoreAudioSystem::findDeviceByUID("test.stereo"), 0u);
    EXPECT_EQ(CoreAudioSystem::findDriverPlugInObject(), 0u);
    EXPECT_FALSE(CoreAudioSystem::pushVirtualDevicesJSON("[]"));
    EXPECT_EQ(CoreAudioSystem::fetchVirtualDevicesJSON(), "");
}

}  // namespace
