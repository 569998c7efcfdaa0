// The object and property interface of the server: the system object, the
// default devices' properties, size and error rules, settable properties,
// listeners and string ownership.
#include <atomic>
#include <mutex>

#include "ServerTestSupport.h"

using namespace haltest;

namespace {

constexpr const char* kMicUID = "hal.sim.builtin-microphone";
constexpr const char* kOutUID = "hal.sim.builtin-output";
constexpr const char* kUsbUID = "hal.sim.usb-interface";

// Starts the server as a plain member, so it runs before SetUp and until the fixture is destroyed.
// The ids are looked up by UID and must not be 0, because a 0 would let later checks run against
// no object at all.
class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.status, kHalNoError);
    mic_ = deviceByUID(kMicUID);
    out_ = deviceByUID(kOutUID);
    usb_ = deviceByUID(kUsbUID);
    ASSERT_NE(mic_, 0u);
    ASSERT_NE(out_, 0u);
    ASSERT_NE(usb_, 0u);
  }
  Server server_;
  HalObjectID mic_ = 0, out_ = 0, usb_ = 0;
};

TEST_F(PropertiesTest, SystemObjectListsTheDefaultDevicesAndDefaults) {
  EXPECT_EQ(getU32(kHalSystemObject, kHalPropClass), uint32_t(kHalClassSystem));
  // The order is part of the expectation: microphone, output, USB interface.
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropDeviceList), (std::vector<HalObjectID>{mic_, out_, usb_}));
  EXPECT_TRUE(getIDs(kHalSystemObject, kHalPropPlugInList).empty());
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultInputDevice), mic_);
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultOutputDevice), out_);
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultSystemOutputDevice), out_);
  // An unknown UID or bundle id gives 0, which is what the checks for 0 in SetUp rely on.
  EXPECT_EQ(deviceByUID("no.such.device"), 0u);
  EXPECT_EQ(plugInByBundleID("no.such.bundle"), 0u);
}

TEST_F(PropertiesTest, DevicePropertiesDescribeEachDefaultDevice) {
  // The vectors hold the channel count of each stream, so {2} is one stereo stream and {} means no
  // stream in that direction. The last field is the number of sample rates offered.
  struct Row {
    const char* uid;
    const char* name;
    uint32_t transport;
    std::vector<uint32_t> in, out;
    uint32_t inLatency, outLatency, inSafety, outSafety;
    size_t rates;
  };
  const Row rows[] = {
      {kMicUID, "Built-in Microphone", kHalTransportBuiltIn, {1}, {}, 24, 0, 16, 0, 2},
      {kOutUID, "Built-in Output", kHalTransportBuiltIn, {}, {2}, 0, 32, 0, 16, 2},
      {kUsbUID, "USB Audio Interface", kHalTransportUSB, {2}, {2}, 40, 40, 24, 24, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uid);
    const HalObjectID d = deviceByUID(r.uid);
    EXPECT_EQ(getString(d, kHalPropDeviceUID), r.uid);
    EXPECT_EQ(getString(d, kHalPropName), r.name);
    EXPECT_EQ(getString(d, kHalPropManufacturer), "Tandrel Simulated Audio");
    EXPECT_EQ(getU32(d, kHalPropClass), uint32_t(kHalClassDevice));
    EXPECT_EQ(getU32(d, kHalPropOwner), uint32_t(kHalSystemObject));
    EXPECT_EQ(getU32(d, kHalPropTransportType), r.transport);
    EXPECT_EQ(getU32(d, kHalPropIsHidden), 0u);
    EXPECT_EQ(getU32(d, kHalPropDeviceIsAlive), 1u);
    EXPECT_EQ(getU32(d, kHalPropDeviceIsRunning), 0u);
    EXPECT_EQ(streamChannels(d, kHalScopeInput), r.in);
    EXPECT_EQ(streamChannels(d, kHalScopeOutput), r.out);
    EXPECT_EQ(getU32(d, kHalPropLatency, kHalScopeInput), r.inLatency);
    EXPECT_EQ(getU32(d, kHalPropLatency, kHalScopeOutput), r.outLatency);
    EXPECT_EQ(getU32(d, kHalPropSafetyOffset, kHalScopeInput), r.inSafety);
    EXPECT_EQ(getU32(d, kHalPropSafetyOffset, kHalScopeOutput), r.outSafety);
    EXPECT_EQ(getF64(d, kHalPropNominalSampleRate), 48000.0);
    EXPECT_EQ(getU32(d, kHalPropBufferFrameSize), 512u);
    EXPECT_EQ(getIDs(d, kHalPropStreams, kHalScopeInput).size(), r.in.size());
    EXPECT_EQ(getIDs(d, kHalPropStreams, kHalScopeOutput).size(), r.out.size());
    // The global scope joins both directions: the USB interface has one input and one output
    // stream, so 2.
    EXPECT_EQ(getIDs(d, kHalPropStreams).size(), r.in.size() + r.out.size());
    HalPropertyAddress a = addr(kHalPropAvailableNominalSampleRates);
    uint32_t size = 0;
    ASSERT_EQ(HalObjectGetPropertyDataSize(d, &a, 0, nullptr, &size), kHalNoError);
    // The size query answers without a buffer, and the number of rates follows from it: the
    // microphone has two ranges, the USB interface four.
    EXPECT_EQ(size, r.rates * sizeof(HalValueRange));
    HalValueRange range{};
    a = addr(kHalPropBufferFrameSizeRange);
    size = sizeof range;
    ASSERT_EQ(HalObjectGetPropertyData(d, &a, 0, nullptr, &size, &range), kHalNoError);
    EXPECT_EQ(range.minimum, 32.0);
    EXPECT_EQ(range.maximum, 4096.0);
  }
}

TEST_F(PropertiesTest, StreamsDescribeTheirFormatAndPlace) {
  const auto streams = getIDs(usb_, kHalPropStreams);
  ASSERT_EQ(streams.size(), 2u);
  // Without a scope the input stream comes before the output stream. The direction values confirm
  // it: 1 is input and 0 is output.
  const HalObjectID in = streams[0], out = streams[1];
  EXPECT_EQ(getU32(in, kHalPropClass), uint32_t(kHalClassStream));
  EXPECT_EQ(getU32(in, kHalPropOwner), usb_);
  EXPECT_EQ(getU32(in, kHalPropStreamDirection), 1u);
  EXPECT_EQ(getU32(out, kHalPropStreamDirection), 0u);
  // Channels count from 1, not from 0.
  EXPECT_EQ(getU32(in, kHalPropStreamStartingChannel), 1u);
  HalStreamDescription f{};
  HalPropertyAddress a = addr(kHalPropStreamVirtualFormat);
  uint32_t size = sizeof f;
  ASSERT_EQ(HalObjectGetPropertyData(out, &a, 0, nullptr, &size, &f), kHalNoError);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(f.sampleRate, 48000.0);
  EXPECT_EQ(f.formatID, uint32_t(kHalFormatLinearPCM));
  EXPECT_EQ(f.formatFlags, uint32_t(kHalFormatFlagIsFloat | kHalFormatFlagIsPacked));
  EXPECT_EQ(f.channelsPerFrame, 2u);
  // Two channels of 4-byte float samples, interleaved without padding.
  EXPECT_EQ(f.bytesPerFrame, 8u);
}

// (object, selector, scope, buffer size) → status and bytes written.
TEST_F(PropertiesTest, SizeAndErrorRules) {
  struct Row {
    const char* what;
    HalObjectID object;
    HalSelector selector;
    HalScope scope;
    uint32_t bufferSize;
    HalStatus status;
    uint32_t written;
  };
  // at() throws when the list is empty, so a missing stream ends the test instead of reading past
  // the vector.
  const HalObjectID usbIn = getIDs(usb_, kHalPropStreams, kHalScopeInput).at(0);
  const Row rows[] = {
      {"device list fits", kHalSystemObject, kHalPropDeviceList, kHalScopeGlobal, 12, kHalNoError, 12},
      {"device list cut to whole ids", kHalSystemObject, kHalPropDeviceList, kHalScopeGlobal, 9, kHalNoError, 8},
      {"device list, no room", kHalSystemObject, kHalPropDeviceList, kHalScopeGlobal, 3, kHalNoError, 0},
      {"default device", kHalSystemObject, kHalSystemPropDefaultInputDevice, kHalScopeGlobal, 4, kHalNoError, 4},
      {"default device too small", kHalSystemObject, kHalSystemPropDefaultInputDevice, kHalScopeGlobal, 3,
       kHalBadPropertySizeError, 0},
      {"rate", mic_, kHalPropNominalSampleRate, kHalScopeGlobal, 8, kHalNoError, 8},
      {"rate too small", mic_, kHalPropNominalSampleRate, kHalScopeGlobal, 4, kHalBadPropertySizeError, 0},
      {"rates cut", usb_, kHalPropAvailableNominalSampleRates, kHalScopeGlobal, 40, kHalNoError, 32},
      {"stream configuration", usb_, kHalPropStreamConfiguration, kHalScopeInput, 64, kHalNoError, 24},
      {"stream configuration too small", usb_, kHalPropStreamConfiguration, kHalScopeInput, 16,
       kHalBadPropertySizeError, 0},
      {"name", usb_, kHalPropName, kHalScopeGlobal, 8, kHalNoError, 8},
      {"name too small", usb_, kHalPropName, kHalScopeGlobal, 4, kHalBadPropertySizeError, 0},
      {"formats cut", usbIn, kHalPropStreamAvailableVirtualFormats, kHalScopeGlobal, 120, kHalNoError, 112},
      {"unknown selector", usb_, HAL_FOURCC('z', 'z', 'z', 'z'), kHalScopeGlobal, 64, kHalUnknownPropertyError, 0},
      {"unknown object", 999999, kHalPropName, kHalScopeGlobal, 8, kHalBadObjectError, 0},
      {"translate UID without qualifier", kHalSystemObject, kHalSystemPropTranslateUIDToDevice, kHalScopeGlobal, 4,
       kHalBadPropertySizeError, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Aligned for the doubles and the string reference that some rows deliver, and larger than the
    // biggest size in the table, 120.
    alignas(8) unsigned char buffer[256] = {};
    HalPropertyAddress a = addr(r.selector, r.scope);
    uint32_t size = r.bufferSize;
    // Compared as four-character text so that a failure prints readable codes.
    EXPECT_EQ(fourCC(HalObjectGetPropertyData(r.object, &a, 0, nullptr, &size, buffer)), fourCC(r.status));
    // For refused calls only the status is checked; the 0 in the table's last column is not
    // compared.
    if (r.status == kHalNoError) {
      EXPECT_EQ(size, r.written);
      // A name that was read belongs to the caller. The release sits inside the success branch
      // because a refused call leaves no reference in the buffer.
      if (r.selector == kHalPropName) HalRelease(*reinterpret_cast<HalStringRef*>(buffer));
    }
  }
}

TEST_F(PropertiesTest, SettableTableAndRefusedWrites) {
  struct Row {
    HalObjectID object;
    HalSelector selector;
    bool settable;
  };
  const HalObjectID stream = getIDs(usb_, kHalPropStreams).at(0);
  for (const Row& r : {Row{kHalSystemObject, kHalSystemPropDefaultOutputDevice, true},
                       Row{kHalSystemObject, kHalPropDeviceList, false}, Row{usb_, kHalPropNominalSampleRate, true},
                       Row{usb_, kHalPropBufferFrameSize, true}, Row{usb_, kHalPropName, false},
                       Row{stream, kHalPropStreamVirtualFormat, false}}) {
    SCOPED_TRACE(fourCC(r.selector));
    HalPropertyAddress a = addr(r.selector);
    // Starts as the opposite of the expected answer, so a call that succeeds without writing the
    // result is caught.
    bool settable = !r.settable;
    ASSERT_EQ(HalObjectIsPropertySettable(r.object, &a, &settable), kHalNoError);
    EXPECT_EQ(settable, r.settable);
  }
  EXPECT_EQ(setF64(usb_, kHalPropNominalSampleRate, 32000), kHalIllegalOperationError);
  // Four bytes for a property that holds a double: the size is refused, whatever the value.
  EXPECT_EQ(setU32(usb_, kHalPropNominalSampleRate, 1), kHalBadPropertySizeError);
  // The allowed range is 32 to 4096 frames, so 16 lies below it and 8192 above.
  EXPECT_EQ(setU32(usb_, kHalPropBufferFrameSize, 16), kHalIllegalOperationError);
  EXPECT_EQ(setU32(usb_, kHalPropBufferFrameSize, 8192), kHalIllegalOperationError);
  // A known property that cannot be written and a selector that does not exist give different
  // statuses.
  EXPECT_EQ(setU32(usb_, kHalPropName, 0), kHalUnsupportedOperationError);
  EXPECT_EQ(setU32(usb_, HAL_FOURCC('z', 'z', 'z', 'z'), 0), kHalUnknownPropertyError);
  // The output device exists but has no input stream, so it cannot become the default input. An id
  // without an object is refused with the same status.
  EXPECT_EQ(setU32(kHalSystemObject, kHalSystemPropDefaultInputDevice, out_), kHalIllegalOperationError);
  EXPECT_EQ(setU32(kHalSystemObject, kHalSystemPropDefaultInputDevice, 424242), kHalIllegalOperationError);
  // The refused writes must not have changed anything, which has to be checked before the valid
  // ones below.
  EXPECT_EQ(getF64(usb_, kHalPropNominalSampleRate), 48000.0);
  EXPECT_EQ(getU32(usb_, kHalPropBufferFrameSize), 512u);

  EXPECT_EQ(setF64(usb_, kHalPropNominalSampleRate, 96000), kHalNoError);
  EXPECT_EQ(getF64(usb_, kHalPropNominalSampleRate), 96000.0);
  const HalObjectID usbOut = getIDs(usb_, kHalPropStreams, kHalScopeOutput).at(0);
  HalStreamDescription f{};
  HalPropertyAddress a = addr(kHalPropStreamVirtualFormat);
  uint32_t size = sizeof f;
  // The stream's format cannot be set directly, as the table above shows, but it follows the
  // sample rate of its device.
  ASSERT_EQ(HalObjectGetPropertyData(usbOut, &a, 0, nullptr, &size, &f), kHalNoError);
  EXPECT_EQ(f.sampleRate, 96000.0);
  EXPECT_EQ(setU32(usb_, kHalPropBufferFrameSize, 64), kHalNoError);
  EXPECT_EQ(getU32(usb_, kHalPropBufferFrameSize), 64u);
  EXPECT_EQ(setU32(kHalSystemObject, kHalSystemPropDefaultInputDevice, usb_), kHalNoError);
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultInputDevice), usb_);
}

// Records what a listener is told, one entry per call with the object and the selectors it named.
// The object is passed as the listener's context, so it has to outlive the registration. The mutex
// allows for calls that arrive on another thread than the test's.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<HalObjectID, std::vector<HalSelector>>> calls;
  static void listener(HalObjectID object, uint32_t count, const HalPropertyAddress* addresses, void* context) {
    auto* h = static_cast<Heard*>(context);
    std::vector<HalSelector> selectors;
    // The selectors are copied during the call, so nothing depends on the address array after the
    // listener returns.
    for (uint32_t i = 0; i < count; ++i) selectors.push_back(addresses[i].selector);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->calls.emplace_back(object, selectors);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

TEST_F(PropertiesTest, ListenersHearChangesUntilRemoved) {
  Heard system, device;
  HalServerWaitIdle();  // what the start announced is delivered before the listeners exist
  HalPropertyAddress defaultOut = addr(kHalSystemPropDefaultOutputDevice);
  // Wildcards in all three parts, so the listener hears about every property of the object it is
  // added to, though not about other objects.
  HalPropertyAddress any = {kHalWildcard, kHalWildcard, kHalWildcard};
  ASSERT_EQ(HalObjectAddPropertyListener(kHalSystemObject, &defaultOut, &Heard::listener, &system), kHalNoError);
  // The same function with the same context on the same address is refused, so one change is not
  // reported twice.
  EXPECT_EQ(HalObjectAddPropertyListener(kHalSystemObject, &defaultOut, &Heard::listener, &system),
            kHalIllegalOperationError);
  ASSERT_EQ(HalObjectAddPropertyListener(usb_, &any, &Heard::listener, &device), kHalNoError);
  EXPECT_EQ(HalObjectAddPropertyListener(424242, &any, &Heard::listener, &device), kHalBadObjectError);

  ASSERT_EQ(setU32(kHalSystemObject, kHalSystemPropDefaultOutputDevice, usb_), kHalNoError);
  ASSERT_EQ(setU32(kHalSystemObject, kHalSystemPropDefaultInputDevice, usb_), kHalNoError);  // not listened to
  ASSERT_EQ(setF64(usb_, kHalPropNominalSampleRate, 44100), kHalNoError);
  ASSERT_EQ(setF64(usb_, kHalPropNominalSampleRate, 44100), kHalNoError);  // no change, no call
  // Changes are delivered asynchronously, so the counts mean something only once the server is
  // idle. This also gives an unwanted call time to show up.
  HalServerWaitIdle();
  // Asserted because the next lines read calls[0], which must exist.
  ASSERT_EQ(system.count(), 1u);
  EXPECT_EQ(system.calls[0].first, uint32_t(kHalSystemObject));
  EXPECT_EQ(system.calls[0].second, std::vector<HalSelector>{kHalSystemPropDefaultOutputDevice});
  ASSERT_EQ(device.count(), 1u);
  EXPECT_EQ(device.calls[0].second, std::vector<HalSelector>{kHalPropNominalSampleRate});

  ASSERT_EQ(HalObjectRemovePropertyListener(usb_, &any, &Heard::listener, &device), kHalNoError);
  // A second removal finds no such registration and reports an unknown property, not a bad object,
  // since the device still exists.
  EXPECT_EQ(HalObjectRemovePropertyListener(usb_, &any, &Heard::listener, &device), kHalUnknownPropertyError);
  // The rate is 44100 at this point, so this is a real change that the listener would have heard.
  // The count staying at 1 shows that the removal worked.
  ASSERT_EQ(setF64(usb_, kHalPropNominalSampleRate, 48000), kHalNoError);
  HalServerWaitIdle();
  EXPECT_EQ(device.count(), 1u);
  // Both listeners are removed before the locals that serve as their context go out of scope.
  ASSERT_EQ(HalObjectRemovePropertyListener(kHalSystemObject, &defaultOut, &Heard::listener, &system), kHalNoError);
}

TEST_F(PropertiesTest, StringsAreOwnedByTheCaller) {
  // The count covers the whole process, so the checks compare against this starting value and not
  // against 0.
  const int64_t before = HalValueLiveCount();
  HalPropertyAddress a = addr(kHalPropName);
  HalStringRef name = nullptr;
  uint32_t size = sizeof name;
  ASSERT_EQ(HalObjectGetPropertyData(mic_, &a, 0, nullptr, &size, &name), kHalNoError);
  EXPECT_EQ(HalValueLiveCount(), before + 1);
  HalRelease(name);
  // Size queries and translations create nothing that stays alive.
  ASSERT_EQ(HalObjectGetPropertyDataSize(mic_, &a, 0, nullptr, &size), kHalNoError);
  EXPECT_EQ(size, sizeof(HalStringRef));
  // The lookup passes a string as its qualifier, so the last count also shows that this temporary
  // string is released.
  EXPECT_EQ(deviceByUID(kMicUID), mic_);
  EXPECT_EQ(HalValueLiveCount(), before);
}

// Uses no fixture, because the fixture would already have started a server. It relies on earlier
// tests having stopped theirs.
TEST(ServerLifecycle, CallsWithoutAServerReportNotRunning) {
  ASSERT_FALSE(HalServerIsRunning());
  HalPropertyAddress a = addr(kHalPropDeviceList);
  uint32_t size = 0;
  EXPECT_EQ(HalObjectGetPropertyDataSize(kHalSystemObject, &a, 0, nullptr, &size), kHalNotRunningError);
  EXPECT_EQ(HalServerStop(), kHalNotRunningError);
  Server server;
  ASSERT_EQ(server.status, kHalNoError);
  HalServerSettings s;
  HalServerSettingsInit(&s);
  // Refused because of the running server and not because of the settings, which hold their
  // initial values.
  EXPECT_EQ(HalServerStart(&s), kHalIllegalOperationError);  // already running
  const HalObjectID mic = deviceByUID(kMicUID);
  ASSERT_EQ(HalServerRestart(), kHalNoError);
  // Ids are not reused: the old id is gone, the UID names a new object.
  EXPECT_EQ(getString(mic, kHalPropName), "<error>");
  EXPECT_NE(deviceByUID(kMicUID), mic);
  EXPECT_NE(deviceByUID(kMicUID), 0u);
}

}  // namespace
