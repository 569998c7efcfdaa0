// The driver's entry, object model and property tables, called through its
// function table after loading the bundle.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "DriverHarness.h"

namespace qevtest {
namespace {

// Copies the object's memory, so expected values are compared in the machine's own byte order and
// at full size. T has to be trivially copyable. Reserved fields are compared too, which is why the
// helpers below create their structs with {} and leave unset fields at zero.
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Lays the words end to end without a count or padding, the form in which object lists are
// returned: U32s({101, 102}) is 8 bytes. An empty list gives no bytes.
std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    auto b = Bytes(v);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  return bytes;
}

// Takes `a` by value, so the caller's vector stays as it was and must be assigned the result, as
// the loops below do.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Samples are interleaved 32-bit values, 4 bytes for each channel, and a packet is one frame, so
// the packet and frame sizes are equal: 4 bytes for mono, 8 for stereo. The whole struct is
// compared, so a driver that fills a reserved field with anything but zero would fail.
HalStreamDescription Format(double rate, uint32_t channels) {
  HalStreamDescription f{};
  f.sampleRate = rate;
  f.formatID = HAL_FOURCC('l', 'p', 'c', 'm');
  f.formatFlags = 9;
  f.bytesPerPacket = 4 * channels;
  f.framesPerPacket = 1;
  f.bytesPerFrame = 4 * channels;
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 32;
  return f;
}

// Gives the first `count` entries in ascending order of rate, the order the driver must use as
// well. `count` may be at most 4, the length of the rate array. An element takes 56 bytes, a
// 40-byte format and a 16-byte range, so a 120-byte buffer holds two and leaves 8 bytes unused.
std::vector<uint8_t> RangedFormats(uint32_t channels, int count) {
  const double rates[] = {44100, 48000, 88200, 96000};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    HalRangedStreamDescription r{};
    r.format = Format(rates[i], channels);
    // Minimum and maximum are equal because each entry stands for one fixed rate, not a span.
    r.sampleRateRange = {rates[i], rates[i]};
    bytes = Cat(bytes, Bytes(r));
  }
  return bytes;
}

// Like RangedFormats, but with the ranges alone. One takes 16 bytes, so all four need 64 and a
// 32-byte buffer holds the first two. `count` must not exceed 4.
std::vector<uint8_t> RateRanges(int count) {
  const double rates[] = {44100, 48000, 88200, 96000};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes = Cat(bytes, Bytes(HalValueRange{rates[i], rates[i]}));
  return bytes;
}

// A header of three words, two zeros and the number of descriptions, is followed by one
// description per label with its other fields zero. Two channels take 12 + 2 * 20 = 52 bytes,
// which is why the table's 51-byte row is refused.
std::vector<uint8_t> Layout(std::initializer_list<uint32_t> labels) {
  std::vector<uint8_t> bytes = U32s({0, 0, uint32_t(labels.size())});
  for (uint32_t label : labels) {
    HalChannelDescription description{};
    description.label = label;
    bytes = Cat(bytes, Bytes(description));
  }
  return bytes;
}

// Larger than any value in the table. PropertyTable also uses it as a mark: only rows with this
// size require the number of bytes written to equal the full size.
constexpr uint32_t kAmple = 1024;
constexpr HalSelector kUnknown = HAL_FOURCC('x', 'y', 'z', 'w');
constexpr HalScope kGlob = kHalScopeGlobal;
constexpr HalScope kIn = kHalScopeInput;
constexpr HalScope kOut = kHalScopeOutput;

// One request and its expected outcome. A row with `text` is compared as a string and its `bytes`
// are ignored; a row without it is compared byte for byte, including the length. When `status` is
// an error, neither is looked at, and the output must stay untouched.
struct PropertyCase {
  const char* what;
  HalObjectID object;
  HalSelector selector;
  HalScope scope;
  // The data size announced to the driver, not the size of the memory behind it, which
  // PropertyTable never makes smaller than 8 bytes.
  uint32_t buffer;
  HalStatus status;
  std::vector<uint8_t> bytes;      // expected value (and size) for non-strings
  std::optional<std::string> text;  // expected value for strings
};

// Slot 0: "a" Mic, 1 channel, 44100; slot 1: "b" disabled, 6 channels;
// slot 2: "c" Bus, 2 channels, 48000; slot 3: "d".
constexpr char kTableConfig[] =
    R"([{"id":"a","name":"Mic","channels":1,"sampleRate":44100},)"
    R"({"id":"b","name":"Off","channels":6,"enabled":false},)"
    R"({"id":"c","name":"Bus","channels":2},{"id":"d","name":"D"}])";

// Object numbers follow from the slot: 100 + 20 * slot for the app device and 1000 + 20 * slot for
// the engine device, with +1 for the input and +2 for the output stream. So 1042 is the output
// stream of slot 2's engine device. Slot 1 is disabled and missing from the device lists, but its
// objects 120 and 1020 still answer.
std::vector<PropertyCase> PropertyCases() {
  const auto S = [](const char* s) { return std::optional<std::string>(s); };
  // Used for string rows, for errors and for results that are empty. In the last case the call
  // must succeed and report 0 bytes.
  const std::vector<uint8_t> none;
  // Small buffers are treated in two ways. Lists of objects, rates and formats are cut to whole
  // elements: 10 bytes take two 4-byte identifiers, and 3 bytes take none, still without an error.
  // Single values, strings, the channel layout and the custom property list are refused instead:
  // the latter needs 24 bytes and fails with 23. In the rows at the end, 419 would be kind 19 of
  // slot 15, and 420 would already be slot 16.
  return {
      // The plug-in object.
      {"plug-in base class", 1, kHalPropBaseClass, kGlob, kAmple, 0, U32s({kHalClassObject}), {}},
      {"plug-in class", 1, kHalPropClass, kGlob, kAmple, 0, U32s({kHalClassPlugIn}), {}},
      {"plug-in owner", 1, kHalPropOwner, kGlob, kAmple, 0, U32s({0}), {}},
      {"plug-in manufacturer", 1, kHalPropManufacturer, kGlob, kAmple, 0, none, S("Velmora Audio")},
      {"plug-in devices: enabled slots only", 1, kHalPropDeviceList, kGlob, kAmple, 0,
       U32s({100, 1000, 140, 1040, 160, 1060}), {}},
      {"plug-in owned objects", 1, kHalPropOwnedObjects, kGlob, kAmple, 0, U32s({100, 1000, 140, 1040, 160, 1060}),
       {}},
      {"device list cut to whole elements", 1, kHalPropDeviceList, kGlob, 10, 0, U32s({100, 1000}), {}},
      {"device list into no room", 1, kHalPropDeviceList, kGlob, 3, 0, none, {}},
      {"resource bundle", 1, kHalPropResourceBundle, kGlob, kAmple, 0, none, S("")},
      {"custom property list", 1, kHalPropCustomPropertyInfoList, kGlob, kAmple, 0,
       U32s({kQarc, HAL_FOURCC('c', 'f', 's', 't'), 0, kQarv, HAL_FOURCC('c', 'f', 's', 't'), 0}), {}},
      {"custom property list too small", 1, kHalPropCustomPropertyInfoList, kGlob, 23, kHalBadPropertySizeError,
       none, {}},
      {"driver version", 1, kQarv, kGlob, kAmple, 0, none, S("1.0.0")},
      {"string into 4 bytes", 1, kQarv, kGlob, 4, kHalBadPropertySizeError, none, {}},
      {"fixed value too small", 1, kHalPropClass, kGlob, 3, kHalBadPropertySizeError, none, {}},
      {"plug-in unknown selector", 1, kUnknown, kGlob, kAmple, kHalUnknownPropertyError, none, {}},
      {"plug-in has no stream list", 1, kHalPropStreams, kGlob, kAmple, kHalUnknownPropertyError, none, {}},

      // App-facing device of slot 0 (1 channel, 44100) and its engine device.
      {"device base class", 100, kHalPropBaseClass, kGlob, kAmple, 0, U32s({kHalClassObject}), {}},
      {"device class", 1000, kHalPropClass, kGlob, kAmple, 0, U32s({kHalClassDevice}), {}},
      {"device owner", 100, kHalPropOwner, kGlob, kAmple, 0, U32s({1}), {}},
      {"app device name", 100, kHalPropName, kGlob, kAmple, 0, none, S("Mic")},
      {"engine device name", 1000, kHalPropName, kGlob, kAmple, 0, none, S("[QEV Engine] Mic")},
      {"device manufacturer", 1000, kHalPropManufacturer, kGlob, kAmple, 0, none, S("Velmora Audio")},
      {"owned objects, output scope", 100, kHalPropOwnedObjects, kOut, kAmple, 0, U32s({102}), {}},
      {"owned objects, global scope", 1000, kHalPropOwnedObjects, kGlob, kAmple, 0, U32s({1001, 1002}), {}},
      {"streams, input scope", 100, kHalPropStreams, kIn, kAmple, 0, U32s({101}), {}},
      {"streams, global scope", 100, kHalPropStreams, kGlob, kAmple, 0, U32s({101, 102}), {}},
      {"streams, global scope into 4 bytes", 100, kHalPropStreams, kGlob, 4, 0, U32s({101}), {}},
      {"app device UID", 100, kHalPropDeviceUID, kGlob, kAmple, 0, none, S("com.qev.virodazarov.vdev.a")},
      {"engine device UID", 1000, kHalPropDeviceUID, kGlob, kAmple, 0, none, S("com.qev.virodazarov.eng.a")},
      {"app model UID", 100, kHalPropModelUID, kGlob, kAmple, 0, none, S("com.qev.virodazarov.vdev")},
      {"engine model UID", 1000, kHalPropModelUID, kGlob, kAmple, 0, none, S("com.qev.virodazarov.eng")},
      {"transport type", 100, kHalPropTransportType, kGlob, kAmple, 0, U32s({HAL_FOURCC('v', 'i', 'r', 't')}), {}},
      {"related devices", 1000, kHalPropRelatedDevices, kGlob, kAmple, 0, U32s({1000}), {}},
      {"clock domain", 100, kHalPropClockDomain, kGlob, kAmple, 0, U32s({HAL_FOURCC('Q', 'E', 'V', '1')}), {}},
      {"is alive", 100, kHalPropDeviceIsAlive, kGlob, kAmple, 0, U32s({1}), {}},
      {"is running while stopped", 1000, kHalPropDeviceIsRunning, kGlob, kAmple, 0, U32s({0}), {}},
      {"app device can be default", 100, kHalPropDeviceCanBeDefault, kGlob, kAmple, 0, U32s({1}), {}},
      {"engine device cannot be default", 1000, kHalPropDeviceCanBeDefault, kGlob, kAmple, 0, U32s({0}), {}},
      {"app device can be system default", 100, kHalPropDeviceCanBeDefaultSystem, kGlob, kAmple, 0, U32s({1}), {}},
      {"engine not system default", 1000, kHalPropDeviceCanBeDefaultSystem, kGlob, kAmple, 0, U32s({0}), {}},
      {"device latency", 100, kHalPropLatency, kGlob, kAmple, 0, U32s({0}), {}},
      {"control list is empty", 100, kHalPropControlList, kGlob, kAmple, 0, none, {}},
      {"safety offset", 1000, kHalPropSafetyOffset, kGlob, kAmple, 0, U32s({0}), {}},
      {"nominal rate", 1000, kHalPropNominalSampleRate, kGlob, kAmple, 0, Bytes(44100.0), {}},
      {"nominal rate into 4 bytes", 1000, kHalPropNominalSampleRate, kGlob, 4, kHalBadPropertySizeError, none, {}},
      {"available rates", 100, kHalPropAvailableNominalSampleRates, kGlob, kAmple, 0, RateRanges(4), {}},
      {"available rates into 32 bytes", 100, kHalPropAvailableNominalSampleRates, kGlob, 32, 0, RateRanges(2), {}},
      {"app device not hidden", 100, kHalPropIsHidden, kGlob, kAmple, 0, U32s({0}), {}},
      {"engine device hidden", 1000, kHalPropIsHidden, kGlob, kAmple, 0, U32s({1}), {}},
      {"stereo pair of a mono device", 100, kHalPropPreferredChannelsForStereo, kGlob, kAmple, 0, U32s({1, 1}), {}},
      {"stereo pair of a stereo device", 140, kHalPropPreferredChannelsForStereo, kGlob, kAmple, 0, U32s({1, 2}),
       {}},
      {"mono layout", 100, kHalPropPreferredChannelLayout, kGlob, kAmple, 0, Layout({42}), {}},
      {"stereo layout", 1040, kHalPropPreferredChannelLayout, kGlob, kAmple, 0, Layout({1, 2}), {}},
      {"six-channel layout of a disabled slot", 120, kHalPropPreferredChannelLayout, kGlob, kAmple, 0,
       Layout({65536, 65537, 65538, 65539, 65540, 65541}), {}},
      {"layout cut short", 1040, kHalPropPreferredChannelLayout, kGlob, 51, kHalBadPropertySizeError, none, {}},
      {"zero time stamp period", 100, kHalPropZeroTimeStampPeriod, kGlob, kAmple, 0, U32s({16384}), {}},
      {"device unknown selector", 100, kUnknown, kGlob, kAmple, kHalUnknownPropertyError, none, {}},
      {"device has no stream direction", 100, kHalPropStreamDirection, kGlob, kAmple, kHalUnknownPropertyError,
       none, {}},
      {"disabled slot still answers", 1020, kHalPropName, kGlob, kAmple, 0, none, S("[QEV Engine] Off")},

      // Streams of slot 0.
      {"stream base class", 101, kHalPropBaseClass, kGlob, kAmple, 0, U32s({kHalClassObject}), {}},
      {"stream class", 1002, kHalPropClass, kGlob, kAmple, 0, U32s({kHalClassStream}), {}},
      {"input stream owner", 101, kHalPropOwner, kGlob, kAmple, 0, U32s({100}), {}},
      {"engine output stream owner", 1002, kHalPropOwner, kGlob, kAmple, 0, U32s({1000}), {}},
      {"stream is active", 102, kHalPropStreamIsActive, kGlob, kAmple, 0, U32s({1}), {}},
      {"input direction", 1001, kHalPropStreamDirection, kGlob, kAmple, 0, U32s({1}), {}},
      {"output direction", 102, kHalPropStreamDirection, kGlob, kAmple, 0, U32s({0}), {}},
      {"input terminal", 101, kHalPropStreamTerminalType, kGlob, kAmple, 0, U32s({HAL_FOURCC('m', 'i', 'c', 'r')}),
       {}},
      {"output terminal", 1002, kHalPropStreamTerminalType, kGlob, kAmple, 0,
       U32s({HAL_FOURCC('s', 'p', 'k', 'r')}), {}},
      {"starting channel", 101, kHalPropStreamStartingChannel, kGlob, kAmple, 0, U32s({1}), {}},
      {"stream latency", 102, kHalPropLatency, kGlob, kAmple, 0, U32s({0}), {}},
      {"virtual format", 101, kHalPropStreamVirtualFormat, kGlob, kAmple, 0, Bytes(Format(44100, 1)), {}},
      {"physical format", 1002, kHalPropStreamPhysicalFormat, kGlob, kAmple, 0, Bytes(Format(44100, 1)), {}},
      {"format of a stereo slot", 142, kHalPropStreamVirtualFormat, kGlob, kAmple, 0, Bytes(Format(48000, 2)), {}},
      {"format into 39 bytes", 101, kHalPropStreamVirtualFormat, kGlob, 39, kHalBadPropertySizeError, none, {}},
      {"available virtual formats", 101, kHalPropStreamAvailableVirtualFormats, kGlob, kAmple, 0,
       RangedFormats(1, 4), {}},
      {"available physical formats into 120 bytes", 1042, kHalPropStreamAvailablePhysicalFormats, kGlob, 120, 0,
       RangedFormats(2, 2), {}},
      {"stream unknown selector", 101, kHalPropName, kGlob, kAmple, kHalUnknownPropertyError, none, {}},

      // Identifiers that name no object.
      {"kind 3 of slot 0", 103, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
      {"kind 19 of slot 15", 419, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
      {"inactive slot's device", 180, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
      {"inactive slot's stream", 1081, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
      {"beyond the last slot", 420, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
      {"object 0", 0, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
      {"object 2", 2, kHalPropClass, kGlob, kAmple, kHalBadObjectError, none, {}},
  };
}

class DriverPropertiesTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The tests below rely on this layout of slots: "a" is mono at 44100, "b" is disabled, and "c"
    // and "d" follow in slots 2 and 3.
    Configure(kTableConfig);
  }
};

TEST_F(DriverPropertiesTest, PropertyTable) {
  for (const PropertyCase& c : PropertyCases()) {
    SCOPED_TRACE(c.what);
    const HalPropertyAddress address = Address(c.selector, c.scope);
    // The 0xAB filling shows whether a failed call wrote anything. At least 8 bytes are allocated
    // even when fewer are announced, so a driver that ignores the announced size for a string or a
    // double writes into this vector and not past it.
    std::vector<uint8_t> buffer(std::max<uint32_t>(c.buffer, 8), 0xAB);
    uint32_t written = 0xFFFF;
    HalStatus status = table()->GetPropertyData(d(), c.object, 0, &address, 0, nullptr, c.buffer, &written,
                                                buffer.data());
    // Ends the test on a mismatch, because the checks below choose their path by the status and
    // would read a value that is not there.
    ASSERT_EQ(status, c.status);

    // A size error still means that the property exists: only the buffer was too small. For such
    // rows HasProperty is true and the size query succeeds, since it gets no buffer. For the other
    // two errors the size query must return the same status as the read.
    const bool exists = c.status != kHalBadObjectError && c.status != kHalUnknownPropertyError;
    EXPECT_EQ(table()->HasProperty(d(), c.object, 0, &address), exists);
    uint32_t fullSize = 0;
    HalStatus sizeStatus = table()->GetPropertyDataSize(d(), c.object, 0, &address, 0, nullptr, &fullSize);
    EXPECT_EQ(sizeStatus, exists ? kHalNoError : c.status);

    if (status != kHalNoError) {
      EXPECT_EQ(written, 0xFFFFu) << "no size is reported on failure";
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }))
          << "nothing is written on failure";
      continue;
    }
    if (c.text) {
      // A string property hands out a reference, so the size is that of a reference, whatever the
      // length of the text.
      ASSERT_EQ(written, sizeof(HalStringRef));
      EXPECT_EQ(fullSize, sizeof(HalStringRef));
      HalStringRef string;
      std::memcpy(&string, buffer.data(), sizeof string);
      const char* text = HalStringGetUTF8(string, nullptr);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), *c.text);
      // The caller owns the returned reference. Without this release, the fixture's check for live
      // value objects would fail at tear-down.
      HalRelease(string);
      continue;
    }
    ASSERT_EQ(written, c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + written), c.bytes);
    // With a smaller buffer, a list may have been cut, so the full size may be larger: the device
    // list writes 8 bytes into 10 while its full size is 24.
    if (c.buffer == kAmple) EXPECT_EQ(fullSize, written);
    else EXPECT_GE(fullSize, written);
  }
}

TEST_F(DriverPropertiesTest, EveryListedSelectorIsAnswered) {
  // HasProperty and GetPropertyData agree over every object kind.
  const HalSelector plugIn[] = {kHalPropBaseClass, kHalPropClass, kHalPropOwner, kHalPropManufacturer,
                                kHalPropOwnedObjects, kHalPropDeviceList, kHalPropTranslateUIDToDevice,
                                kHalPropResourceBundle, kHalPropCustomPropertyInfoList, kQarc, kQarv};
  const HalSelector device[] = {
      kHalPropBaseClass, kHalPropClass, kHalPropOwner, kHalPropName, kHalPropManufacturer, kHalPropOwnedObjects,
      kHalPropDeviceUID, kHalPropModelUID, kHalPropTransportType, kHalPropRelatedDevices, kHalPropClockDomain,
      kHalPropDeviceIsAlive, kHalPropDeviceIsRunning, kHalPropDeviceCanBeDefault, kHalPropDeviceCanBeDefaultSystem,
      kHalPropLatency, kHalPropStreams, kHalPropControlList, kHalPropSafetyOffset, kHalPropNominalSampleRate,
      kHalPropAvailableNominalSampleRates, kHalPropIsHidden, kHalPropPreferredChannelsForStereo,
      kHalPropPreferredChannelLayout, kHalPropZeroTimeStampPeriod};
  const HalSelector stream[] = {kHalPropBaseClass, kHalPropClass, kHalPropOwner, kHalPropStreamIsActive,
                                kHalPropStreamDirection, kHalPropStreamTerminalType, kHalPropStreamStartingChannel,
                                kHalPropLatency, kHalPropStreamVirtualFormat, kHalPropStreamPhysicalFormat,
                                kHalPropStreamAvailableVirtualFormats, kHalPropStreamAvailablePhysicalFormats};
  // Asks for the size first and then reads with exactly that size, as a host would, so the two
  // calls must agree to the byte. A selector that HasProperty knows but one of the other calls
  // lacks shows up here.
  auto check = [&](HalObjectID object, const HalSelector* begin, const HalSelector* end) {
    for (const HalSelector* s = begin; s != end; ++s) {
      SCOPED_TRACE(testing::Message() << "object " << object << " selector " << std::hex << *s);
      HalPropertyAddress address = Address(*s);
      EXPECT_TRUE(table()->HasProperty(d(), object, 0, &address));
      uint32_t size = 0;
      EXPECT_EQ(table()->GetPropertyDataSize(d(), object, 0, &address, 0, nullptr, &size), kHalNoError);
      // Existence and size are already checked at this point. Only the read is left out, because
      // without a qualifier it returns a size error.
      if (object == 1 && *s == kHalPropTranslateUIDToDevice) continue;  // needs a qualifier
      // The extra 8 bytes keep data() from being null when the size is 0, as for the empty control
      // list. A null data pointer would be refused with kHalBadObjectError.
      std::vector<uint8_t> buffer(size + 8);
      uint32_t written = 0;
      ASSERT_EQ(table()->GetPropertyData(d(), object, 0, &address, 0, nullptr, size, &written, buffer.data()),
                kHalNoError);
      EXPECT_EQ(written, size);
      // The size alone does not identify a string: the nominal rate and the stereo channel pair
      // are 8 bytes as well, and releasing those as references would be wrong. A new string
      // selector in the lists above must be added here too, or its reference is never released.
      if (written == sizeof(HalStringRef) && (*s == kHalPropName || *s == kHalPropManufacturer ||
                                              *s == kHalPropDeviceUID || *s == kHalPropModelUID || *s == kQarc ||
                                              *s == kQarv || *s == kHalPropResourceBundle)) {
        HalStringRef string;
        std::memcpy(&string, buffer.data(), sizeof string);
        HalRelease(string);
      }
    }
  };
  check(1, std::begin(plugIn), std::end(plugIn));
  // Slot 2 is enabled and stereo. The device list is checked on the engine side, and the stream
  // list once on an input and once on an output stream.
  check(EngineDevice(2), std::begin(device), std::end(device));
  check(AppDevice(2) + 1, std::begin(stream), std::end(stream));
  check(EngineDevice(2) + 2, std::begin(stream), std::end(stream));
}

TEST_F(DriverPropertiesTest, NullArgumentsGiveBadObject) {
  HalPropertyAddress address = Address(kHalPropClass);
  uint32_t size = 0, value = 0;
  bool flag = false;
  // HasProperty has no status to return, so a null address simply gives false. The calls below
  // return kHalBadObjectError although object 1 exists.
  EXPECT_FALSE(table()->HasProperty(d(), 1, 0, nullptr));
  EXPECT_EQ(table()->IsPropertySettable(d(), 1, 0, nullptr, &flag), kHalBadObjectError);
  EXPECT_EQ(table()->IsPropertySettable(d(), 1, 0, &address, nullptr), kHalBadObjectError);
  EXPECT_EQ(table()->GetPropertyDataSize(d(), 1, 0, nullptr, 0, nullptr, &size), kHalBadObjectError);
  EXPECT_EQ(table()->GetPropertyDataSize(d(), 1, 0, &address, 0, nullptr, nullptr), kHalBadObjectError);
  EXPECT_EQ(table()->GetPropertyData(d(), 1, 0, nullptr, 0, nullptr, 4, &size, &value), kHalBadObjectError);
  EXPECT_EQ(table()->GetPropertyData(d(), 1, 0, &address, 0, nullptr, 4, nullptr, &value), kHalBadObjectError);
  EXPECT_EQ(table()->GetPropertyData(d(), 1, 0, &address, 0, nullptr, 4, &size, nullptr), kHalBadObjectError);
  EXPECT_EQ(table()->SetPropertyData(d(), 1, 0, nullptr, 0, nullptr, 8, &value), kHalBadObjectError);
  // The class is not settable, yet the answer is not kHalUnsupportedOperationError: the null check
  // comes before the driver looks at the selector.
  EXPECT_EQ(table()->SetPropertyData(d(), 1, 0, &address, 0, nullptr, 8, nullptr), kHalBadObjectError);
}

TEST_F(DriverPropertiesTest, SettableProperties) {
  // Only the configuration and the nominal rate of a device in an active slot can be set. For a
  // missing object such as 103, or the unused slot 9, the call still succeeds and answers false,
  // unlike the property reads, which return kHalBadObjectError.
  struct Case {
    HalObjectID object;
    HalSelector selector;
    bool settable;
  } cases[] = {
      {1, kQarc, true},
      {1, kQarv, false},
      {1, kHalPropNominalSampleRate, false},
      {AppDevice(0), kHalPropNominalSampleRate, true},
      {EngineDevice(0), kHalPropNominalSampleRate, true},
      {AppDevice(1), kHalPropNominalSampleRate, true},  // disabled, but active
      {EngineDevice(0), kHalPropName, false},
      {AppDevice(0) + 1, kHalPropStreamVirtualFormat, false},
      {AppDevice(0) + 1, kHalPropNominalSampleRate, false},
      {AppDevice(9), kHalPropNominalSampleRate, false},  // inactive slot
      {103, kHalPropNominalSampleRate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "object " << c.object << " selector " << std::hex << c.selector);
    HalPropertyAddress address = Address(c.selector);
    // Starts with the opposite of the expected answer, so a call that leaves the flag alone fails.
    bool settable = !c.settable;
    EXPECT_EQ(table()->IsPropertySettable(d(), c.object, 0, &address, &settable), kHalNoError);
    EXPECT_EQ(settable, c.settable);
  }
}

TEST_F(DriverPropertiesTest, SetPropertyDataRefusals) {
  // As a configuration, "[]" would remove each slot. If one of the refused calls took effect after
  // all, the comparison with `before` would show it.
  HalStringRef text = HalStringCreateWithCString("[]");
  HalValueRef number = HalNumberCreate(3);
  HalStringRef nullString = nullptr;
  // 96000 is one of the four supported rates, so the rows using `rate` are refused for their
  // object or size, not for the value. 32000 is not among the four.
  double rate = 96000, badRate = 32000;
  // `data` points at the value, and for strings and numbers that value is itself a reference,
  // hence size 8. The stream format row announces 40 bytes but points at a single double, so it
  // must be refused before any data is read. A missing object gives kHalUnsupportedOperationError
  // here, not kHalBadObjectError.
  struct Case {
    const char* what;
    HalObjectID object;
    HalSelector selector;
    uint32_t size;
    const void* data;
    HalStatus status;
  } cases[] = {
      {"plug-in version is read-only", 1, kQarv, 8, &text, kHalUnsupportedOperationError},
      {"plug-in rate", 1, kHalPropNominalSampleRate, 8, &rate, kHalUnsupportedOperationError},
      {"configuration in 4 bytes", 1, kQarc, 4, &text, kHalBadPropertySizeError},
      {"configuration that is a null string", 1, kQarc, 8, &nullString, kHalIllegalOperationError},
      {"configuration that is a number", 1, kQarc, 8, &number, kHalIllegalOperationError},
      {"rate in 4 bytes", AppDevice(0), kHalPropNominalSampleRate, 4, &rate, kHalBadPropertySizeError},
      {"rate outside the four", EngineDevice(0), kHalPropNominalSampleRate, 8, &badRate, kHalIllegalOperationError},
      {"device name", AppDevice(0), kHalPropName, 8, &text, kHalUnsupportedOperationError},
      {"stream format", AppDevice(0) + 1, kHalPropStreamVirtualFormat, 40, &rate, kHalUnsupportedOperationError},
      {"rate of an inactive slot", AppDevice(9), kHalPropNominalSampleRate, 8, &rate, kHalUnsupportedOperationError},
      {"kind 3", 103, kHalPropNominalSampleRate, 8, &rate, kHalUnsupportedOperationError},
  };
  const std::string before = Config(d());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HalPropertyAddress address = Address(c.selector);
    EXPECT_EQ(table()->SetPropertyData(d(), c.object, 0, &address, 0, nullptr, c.size, c.data), c.status);
  }
  // A refusal must leave no trace: the configuration text is the same, and the host received no
  // request for a configuration change.
  EXPECT_EQ(Config(d()), before);
  EXPECT_EQ(host_.requestCount(), 0);
  HalRelease(text);
  HalRelease(number);
}

TEST_F(DriverPropertiesTest, TranslateUIDToDevice) {
  // A UID that matches no enabled device is not an error: the call succeeds and gives object 0.
  // That includes the disabled slot "b", a bare prefix without an id, and an id that differs only
  // in case.
  struct Case {
    std::string uid;
    HalObjectID device;
  } cases[] = {
      {"com.qev.virodazarov.vdev.a", 100},
      {"com.qev.virodazarov.eng.a", 1000},
      {"com.qev.virodazarov.eng.d", 1060},
      {"com.qev.virodazarov.vdev.c", 140},
      {"com.qev.virodazarov.vdev.b", 0},  // disabled slot
      {"com.qev.virodazarov.eng.zz", 0},
      {"com.qev.virodazarov.vdev.", 0},
      {"com.qev.virodazarov.vdev.A", 0},  // exact comparison
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    HalObjectID device = 0;
    EXPECT_EQ(TranslateUID(d(), c.uid, device), kHalNoError);
    EXPECT_EQ(device, c.device);
  }
}

TEST_F(DriverPropertiesTest, TranslateUIDQualifierErrors) {
  HalPropertyAddress address = Address(kHalPropTranslateUIDToDevice);
  HalStringRef uid = HalStringCreateWithCString("com.qev.virodazarov.vdev.a");
  HalStringRef nullUID = nullptr;
  HalValueRef number = HalNumberCreate(100);
  // Holds the same 26 characters as `uid`, but as a data object. It must be refused by its type,
  // so similar content does not help.
  HalValueRef data = HalDataCreate("com.qev.virodazarov.vdev.a", 26);
  // The qualifier is the address of a reference, so its size must be 8. Wrong sizes and a null
  // reference give a size error; a reference to an object that is not a string gives
  // kHalIllegalOperationError. The null case differs from setting the configuration, where a null
  // string is an illegal operation.
  struct Case {
    const char* what;
    uint32_t qualifierSize;
    const void* qualifier;
    uint32_t dataSize;
    HalStatus status;
  } cases[] = {
      {"no qualifier", 0, nullptr, 4, kHalBadPropertySizeError},
      {"qualifier size 4", 4, &uid, 4, kHalBadPropertySizeError},
      {"data size 3", 8, &uid, 3, kHalBadPropertySizeError},
      {"null string", 8, &nullUID, 4, kHalBadPropertySizeError},
      {"a number", 8, &number, 4, kHalIllegalOperationError},
      {"a data object", 8, &data, 4, kHalIllegalOperationError},
      {"a string", 8, &uid, 4, kHalNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No object in this configuration has this number, so a refused call that still wrote its
    // output would be noticed.
    HalObjectID out = 0xDEADBEEF;
    uint32_t size = 0;
    EXPECT_EQ(table()->GetPropertyData(d(), 1, 0, &address, c.qualifierSize, c.qualifier, c.dataSize, &size, &out),
              c.status);
    EXPECT_EQ(out, c.status == kHalNoError ? 100u : 0xDEADBEEFu);
  }
  uint32_t size = 0;
  // The size query works without a qualifier, since the result is one 4-byte object identifier
  // whichever UID is asked for.
  EXPECT_EQ(table()->GetPropertyDataSize(d(), 1, 0, &address, 0, nullptr, &size), kHalNoError);
  EXPECT_EQ(size, 4u);
  HalRelease(uid);
  HalRelease(number);
  HalRelease(data);
}

TEST_F(DriverPropertiesTest, ObjectsOfAFreedSlotVanish) {
  uint32_t size = 0;
  HalPropertyAddress address = Address(kHalPropName);
  // Takes the size while slot 2 still exists, as a host would that is interrupted between the two
  // calls.
  ASSERT_EQ(table()->GetPropertyDataSize(d(), AppDevice(2), 0, &address, 0, nullptr, &size), kHalNoError);
  // Leaves only "a", so slots 1 to 3 are freed. The entry repeats the values slot 0 already has.
  ASSERT_EQ(SetConfig(d(), R"([{"id":"a","name":"Mic","channels":1,"sampleRate":44100}])"), kHalNoError);
  HalStringRef name = nullptr;
  // The size that was valid a moment ago does not help: the object itself is gone. `name` is not
  // written on failure, so there is nothing to release.
  EXPECT_EQ(table()->GetPropertyData(d(), AppDevice(2), 0, &address, 0, nullptr, size, &size, &name),
            kHalBadObjectError);
  EXPECT_FALSE(table()->HasProperty(d(), AppDevice(2), 0, &address));
  EXPECT_EQ(IDs(d(), 1, kHalPropDeviceList), (std::vector<uint32_t>{100, 1000}));
}

TEST_F(DriverTest, FactoryEntryAndReferenceCount) {
  EXPECT_EQ(LoadedDriver::bundleIdentifier(), "com.qev.virodazarov.driver");
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this finds the copy the
  // harness loaded and never brings in a second one. It still adds a reference to the library,
  // which the dlclose below gives back.
  void* handle = dlopen(LoadedDriver::libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto factory = reinterpret_cast<HalPlugInFactoryFn>(dlsym(handle, LoadedDriver::factoryName().c_str()));
  ASSERT_NE(factory, nullptr);
  const HalUUIDBytes other = HAL_DRIVER_INTERFACE_UUID_INIT;
  // The factory goes by the plug-in type, not by the interface: the driver interface's UUID is
  // refused here, and so is a null type.
  EXPECT_EQ(factory(nullptr, &other), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
  const HalUUIDBytes type = HAL_PLUGIN_TYPE_UUID_INIT;
  // The factory returns the one existing driver and does not add a reference, or the count checked
  // after dlclose would be 4 instead of 3.
  EXPECT_EQ(factory(nullptr, &type), d());
  dlclose(handle);

  // Loaded: 1 at load, +1 for the harness's QueryInterface.
  EXPECT_EQ(table()->AddRef(d()), 3u);
  void* out = nullptr;
  const HalUUIDBytes unknown = HAL_IUNKNOWN_UUID_INIT;
  // A successful query adds a reference, here the fourth. The plug-in type is not an interface, so
  // the next query fails, sets the output to null and leaves the count alone. That is why the
  // first Release below returns 3.
  EXPECT_EQ(table()->QueryInterface(d(), unknown, &out), kHalNoError);
  EXPECT_EQ(out, d());
  EXPECT_EQ(table()->QueryInterface(d(), type, &out), kHalNoInterfaceError);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(table()->QueryInterface(d(), unknown, nullptr), kHalBadObjectError);
  EXPECT_EQ(table()->Release(d()), 3u);
  EXPECT_EQ(table()->Release(d()), 2u);
  EXPECT_EQ(table()->Release(d()), 1u);
  EXPECT_EQ(table()->Release(d()), 0u);
  EXPECT_EQ(table()->Release(d()), 0u) << "the count never goes below 0";

  HalObjectID created = 0;
  // Devices come from the configuration property, so the calls that would create or destroy one
  // directly are refused. Adding and removing a client succeeds even with null client information.
  EXPECT_EQ(table()->CreateDevice(d(), nullptr, nullptr, &created), kHalUnsupportedOperationError);
  EXPECT_EQ(table()->DestroyDevice(d(), 100), kHalUnsupportedOperationError);
  EXPECT_EQ(table()->AddDeviceClient(d(), 100, nullptr), kHalNoError);
  EXPECT_EQ(table()->RemoveDeviceClient(d(), 100, nullptr), kHalNoError);
  EXPECT_EQ(table()->reserved, nullptr);
}

}  // namespace
}  // namespace qevtest
