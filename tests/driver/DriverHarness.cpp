/*
 * Loads the driver bundle directly into the test process and drives it through its function table,
 * with TestHost standing in for the server. The manifest gives the library path and factory name,
 * LoadedDriver turns them into a driver reference, and free helpers wrap property and IO calls on
 * that reference. The driver calls back into TestHost, whose mutex guards its storage, recorded
 * changes and configuration requests. DriverTest ties these together: SetUp loads the driver and
 * hands it to the host, a test then calls Initialize or Configure, and TearDown checks that no
 * value objects are left over.
 */
#include "DriverHarness.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qevtest {

namespace {

constexpr char kPlugInTypeUUID[] = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

struct Manifest {
  std::string library;
  std::string factory;
  std::string bundleIdentifier;
};

// Reads the bundle's manifest: the library for the plug-in type and its
// factory function, as the server resolves them.
const Manifest& BundleManifest() {
  // Parsed once, on first use, and shared afterwards. If the lambda throws, the static stays
  // uninitialized and the next call reads the manifest again.
  static const Manifest manifest = [] {
    const std::string bundle = QEV_DRIVER_BUNDLE_DIR;
    std::ifstream in(bundle + "/Contents/Info.json");
    if (!in) throw std::runtime_error("driver bundle manifest missing in " + bundle);
    nlohmann::json json = nlohmann::json::parse(in);
    Manifest m;
    m.library = bundle + "/" + json.at("library").get<std::string>();
    // Two lookups: the plug-in type leads to a list of factory ids, of which the first is taken,
    // and that id leads to the exported function name. With types {T: ["F"]} and factories {"F":
    // "Make"} the result is "Make". at() throws on a missing entry, so a malformed manifest fails
    // here and not later in dlsym.
    const std::string factoryUUID = json.at("types").at(kPlugInTypeUUID).at(0).get<std::string>();
    m.factory = json.at("factories").at(factoryUUID).get<std::string>();
    m.bundleIdentifier = json.at("bundleIdentifier").get<std::string>();
    return m;
  }();
  return manifest;
}

}  // namespace

// ---------------------------------------------------------------------------
// TestHost

TestHost::TestHost() {
  iface_.PropertiesChanged = PropertiesChanged;
  iface_.CopyFromStorage = CopyFromStorage;
  iface_.WriteToStorage = WriteToStorage;
  iface_.DeleteFromStorage = DeleteFromStorage;
  iface_.RequestDeviceConfigurationChange = RequestConfigChange;
}

TestHost::~TestHost() { clearStorage(); }

// The cast applies no offset, so the pointer the driver passes back must also be the address of
// the TestHost itself. That holds while iface_ sits at the very start of the object.
TestHost* TestHost::self(HalHostRef host) {
  return reinterpret_cast<TestHost*>(const_cast<HalHostInterface*>(host));
}

// Returns nullopt both for an absent key and for a stored value that yields no text. The text is
// copied under the lock, because a later write or delete may release the value.
std::optional<std::string> TestHost::storedText(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = storage_.find(key);
  if (it == storage_.end()) return std::nullopt;
  size_t length = 0;
  const char* text = HalStringGetUTF8(it->second, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

void TestHost::storeText(const std::string& key, const std::string& text) {
  storeValue(key, HalStringCreateWithUTF8(text.data(), text.size()));
}

// Takes over the caller's reference to the value; a caller that wants to keep using it must retain
// it first. Locks mutex_ itself, so it must not be called with the lock held.
void TestHost::storeValue(const std::string& key, HalValueRef value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = storage_.emplace(key, value);
  // emplace leaves an existing entry alone, so the old value is released and replaced by hand.
  // Storing twice under "k" leaves one entry, holding the second value.
  if (!inserted) {
    HalRelease(it->second);
    it->second = value;
  }
}

int TestHost::storageWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storageWrites_;
}

void TestHost::clearStorage() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, value] : storage_) HalRelease(value);
  storage_.clear();
}

std::vector<TestHost::PropertyChange> TestHost::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

void TestHost::clearChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  changes_.clear();
}

// Hands over the requests collected in Defer mode and leaves the list empty, so a request is
// returned once. Performing them is then up to the caller.
std::vector<TestHost::ConfigChangeRequest> TestHost::takePendingRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(pending_, {});
}

int TestHost::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

HalStatus TestHost::PropertiesChanged(HalHostRef host, HalObjectID object, uint32_t count,
                                      const HalPropertyAddress* addresses) {
  TestHost* h = self(host);
  // One call is recorded as one change, however many addresses it carries: a count of 2 gives a
  // single entry with two selectors.
  PropertyChange change{object, {}};
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(addresses[i].scope, uint32_t(kHalScopeGlobal));
    EXPECT_EQ(addresses[i].element, uint32_t(kHalElementMain));
    change.selectors.push_back(addresses[i].selector);
  }
  std::lock_guard<std::mutex> lock(h->mutex_);
  h->changes_.push_back(std::move(change));
  return kHalNoError;
}

// On success the caller receives its own reference and must release it, so the value outlives a
// later overwrite in the storage. For an unknown key the output is set to null and an error is
// returned.
HalStatus TestHost::CopyFromStorage(HalHostRef host, HalStringRef key, HalValueRef* out) {
  TestHost* h = self(host);
  const char* name = HalStringGetUTF8(key, nullptr);
  if (!name || !out) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(h->mutex_);
  auto it = h->storage_.find(name);
  if (it == h->storage_.end()) {
    *out = nullptr;
    return kHalUnspecifiedError;
  }
  *out = HalRetain(it->second);
  return kHalNoError;
}

HalStatus TestHost::WriteToStorage(HalHostRef host, HalStringRef key, HalValueRef value) {
  TestHost* h = self(host);
  const char* name = HalStringGetUTF8(key, nullptr);
  if (!name || !value) return kHalIllegalOperationError;
  // The retain supplies the reference that storeValue takes over, leaving the driver's own
  // untouched. The lock below is taken after this call because storeValue locks the same mutex,
  // which is not recursive.
  h->storeValue(name, HalRetain(value));
  std::lock_guard<std::mutex> lock(h->mutex_);
  ++h->storageWrites_;
  return kHalNoError;
}

HalStatus TestHost::DeleteFromStorage(HalHostRef host, HalStringRef key) {
  TestHost* h = self(host);
  const char* name = HalStringGetUTF8(key, nullptr);
  if (!name) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(h->mutex_);
  auto it = h->storage_.find(name);
  // Deleting an absent key is an error, and deletions do not add to storageWrites_.
  if (it == h->storage_.end()) return kHalUnspecifiedError;
  HalRelease(it->second);
  h->storage_.erase(it);
  return kHalNoError;
}

HalStatus TestHost::RequestConfigChange(HalHostRef host, HalObjectID device, uint64_t action, void* info) {
  TestHost* h = self(host);
  HalDriverRef driver;
  {
    std::lock_guard<std::mutex> lock(h->mutex_);
    // Counted before the mode is looked at, so refused and deferred requests show up in
    // requestCount() too.
    ++h->requests_;
    if (h->mode_ == ConfigChangeMode::Refuse) return kHalIllegalOperationError;
    if (h->mode_ == ConfigChangeMode::Defer) {
      h->pending_.push_back({device, action, info});
      return kHalNoError;
    }
    // Copied out so that the call below runs without the lock. While performing the change the
    // driver may call back into this host, for example through PropertiesChanged, which would
    // deadlock on mutex_.
    driver = h->driver_;
  }
  if (!driver) return kHalUnspecifiedError;
  // Performed synchronously on the requesting thread: the change is over before the driver's
  // request returns, and its status becomes the status of the request.
  return (*driver)->PerformDeviceConfigurationChange(driver, device, action, info);
}

// ---------------------------------------------------------------------------
// LoadedDriver

std::string LoadedDriver::libraryPath() { return BundleManifest().library; }
std::string LoadedDriver::factoryName() { return BundleManifest().factory; }
std::string LoadedDriver::bundleIdentifier() { return BundleManifest().bundleIdentifier; }

LoadedDriver::LoadedDriver() {
  // RTLD_NOW resolves function symbols at load, so a missing one fails here and not at its first
  // call. RTLD_LOCAL keeps the library's symbols out of the global scope; the factory is reached
  // through dlsym.
  handle_ = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  auto factory = reinterpret_cast<HalPlugInFactoryFn>(dlsym(handle_, factoryName().c_str()));
  if (!factory) throw std::runtime_error("factory not exported");
  const HalUUIDBytes type = HAL_PLUGIN_TYPE_UUID_INIT;
  void* unknown = factory(nullptr, &type);
  if (!unknown) throw std::runtime_error("factory refused the plug-in type");
  auto** table = static_cast<HalDriverInterface**>(unknown);
  void* driver = nullptr;
  const HalUUIDBytes interfaceID = HAL_DRIVER_INTERFACE_UUID_INIT;
  if ((*table)->QueryInterface(unknown, interfaceID, &driver) != kHalNoError || !driver)
    throw std::runtime_error("driver interface not offered");
  ref_ = static_cast<HalDriverRef>(driver);
}

LoadedDriver::~LoadedDriver() {
  // Release is code inside the library, so it has to run before dlclose may unmap it.
  if (ref_) (*ref_)->Release(ref_);
  if (handle_) dlclose(handle_);
}

bool IsLibraryMapped(const std::string& suffix) {
  struct Search {
    const std::string* suffix;
    bool found;
  } search{&suffix, false};
  // The callback is a C function pointer, so the lambda cannot capture and gets its state through
  // the data argument. Returning 0 continues the iteration, even after a match.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        // The length check keeps the subtraction from wrapping around. For "/a/b.so" and the
        // suffix "b.so" the comparison starts at 7 - 4 = 3.
        if (name.size() >= s->suffix->size() &&
            name.compare(name.size() - s->suffix->size(), s->suffix->size(), *s->suffix) == 0)
          s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

// ---------------------------------------------------------------------------
// Property helpers

HalPropertyAddress Address(HalSelector selector, HalScope scope) { return {selector, scope, kHalElementMain}; }

// Returns the status without a test expectation, so it also suits reads that should fail; U32 is
// the variant that expects success.
HalStatus GetU32(HalDriverRef d, HalObjectID object, HalSelector selector, uint32_t& out) {
  HalPropertyAddress address = Address(selector);
  uint32_t size = 0;
  return (*d)->GetPropertyData(d, object, 0, &address, 0, nullptr, sizeof out, &size, &out);
}

uint32_t U32(HalDriverRef d, HalObjectID object, HalSelector selector) {
  // A non-zero filler, so that a failed read that writes nothing is not mistaken for a genuine 0.
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(GetU32(d, object, selector, value), kHalNoError);
  return value;
}

// On failure out keeps its previous content. On success the driver hands over a reference to the
// string, which is released here once the text is copied.
HalStatus GetString(HalDriverRef d, HalObjectID object, HalSelector selector, std::string& out) {
  HalPropertyAddress address = Address(selector);
  HalStringRef string = nullptr;
  uint32_t size = 0;
  HalStatus status = (*d)->GetPropertyData(d, object, 0, &address, 0, nullptr, sizeof string, &size, &string);
  if (status != kHalNoError) return status;
  EXPECT_EQ(size, sizeof string);
  size_t length = 0;
  const char* text = HalStringGetUTF8(string, &length);
  EXPECT_NE(text, nullptr);
  out = text ? std::string(text, length) : std::string();
  HalRelease(string);
  return status;
}

std::string String(HalDriverRef d, HalObjectID object, HalSelector selector) {
  std::string text;
  EXPECT_EQ(GetString(d, object, selector, text), kHalNoError);
  return text;
}

std::vector<uint32_t> IDs(HalDriverRef d, HalObjectID object, HalSelector selector, HalScope scope) {
  HalPropertyAddress address = Address(selector, scope);
  uint32_t size = 0;
  EXPECT_EQ((*d)->GetPropertyDataSize(d, object, 0, &address, 0, nullptr, &size), kHalNoError);
  // One spare element keeps data() pointing at real storage when the list is empty. The driver is
  // still told the exact size: 8 bytes give three elements, cut back to two by the resize.
  std::vector<uint32_t> ids(size / 4 + 1, 0xDEADBEEF);
  uint32_t written = 0;
  EXPECT_EQ((*d)->GetPropertyData(d, object, 0, &address, 0, nullptr, size, &written, ids.data()), kHalNoError);
  EXPECT_EQ(written, size);
  ids.resize(written / 4);
  return ids;
}

double Rate(HalDriverRef d, HalObjectID device) {
  HalPropertyAddress address = Address(kHalPropNominalSampleRate);
  double rate = -1;
  uint32_t size = 0;
  EXPECT_EQ((*d)->GetPropertyData(d, device, 0, &address, 0, nullptr, sizeof rate, &size, &rate), kHalNoError);
  return rate;
}

HalStatus SetRate(HalDriverRef d, HalObjectID device, double rate) {
  HalPropertyAddress address = Address(kHalPropNominalSampleRate);
  return (*d)->SetPropertyData(d, device, 0, &address, 0, nullptr, sizeof rate, &rate);
}

HalStatus SetConfig(HalDriverRef d, const std::string& json) {
  HalStringRef string = HalStringCreateWithUTF8(json.data(), json.size());
  EXPECT_NE(string, nullptr);
  HalPropertyAddress address = Address(kQarc);
  // The configuration property belongs to object 1, the plug-in object, not to a device.
  HalStatus status = (*d)->SetPropertyData(d, 1, 0, &address, 0, nullptr, sizeof string, &string);
  HalRelease(string);
  return status;
}

std::string Config(HalDriverRef d) { return String(d, 1, kQarc); }

HalStatus TranslateUID(HalDriverRef d, const std::string& uid, HalObjectID& out) {
  HalStringRef string = HalStringCreateWithUTF8(uid.data(), uid.size());
  HalPropertyAddress address = Address(kHalPropTranslateUIDToDevice);
  uint32_t size = 0;
  // Preset so that a result of 0 can be told from an output that was never written.
  out = 0xDEADBEEF;
  // The UID travels as the qualifier: the driver gets the address and size of the string
  // reference, not of the characters.
  HalStatus status = (*d)->GetPropertyData(d, 1, 0, &address, sizeof string, &string, sizeof out, &size, &out);
  HalRelease(string);
  return status;
}

uint32_t Channels(HalDriverRef d, HalObjectID stream) {
  HalPropertyAddress address = Address(kHalPropStreamVirtualFormat);
  HalStreamDescription format{};
  uint32_t size = 0;
  EXPECT_EQ((*d)->GetPropertyData(d, stream, 0, &address, 0, nullptr, sizeof format, &size, &format), kHalNoError);
  return format.channelsPerFrame;
}

// ---------------------------------------------------------------------------
// IO helpers

HalIOCycleInfo Cycle(double sampleTime) {
  // Input and output share one sample time, and only that field is flagged valid; the rest of the
  // structure stays zero.
  HalIOCycleInfo info{};
  info.inputTime.sampleTime = sampleTime;
  info.inputTime.flags = kHalTimeStampSampleTimeValid;
  info.outputTime.sampleTime = sampleTime;
  info.outputTime.flags = kHalTimeStampSampleTimeValid;
  return info;
}

HalStatus Write(HalDriverRef d, HalObjectID device, double sampleTime, uint32_t frames, float* buffer) {
  HalIOCycleInfo info = Cycle(sampleTime);
  // Relies on the driver's object numbering: the output stream is the device id plus 2 and the
  // input stream, used in Read, plus 1. For device 2 these are 4 and 3.
  return (*d)->DoIOOperation(d, device, device + 2, 0, kHalIOOperationWriteMix, frames, &info, buffer, nullptr);
}

HalStatus Read(HalDriverRef d, HalObjectID device, double sampleTime, uint32_t frames, float* buffer) {
  HalIOCycleInfo info = Cycle(sampleTime);
  return (*d)->DoIOOperation(d, device, device + 1, 0, kHalIOOperationReadInput, frames, &info, buffer, nullptr);
}

std::vector<float> Ramp(uint32_t frames, uint32_t channels, float base) {
  std::vector<float> samples(size_t(frames) * channels);
  // Counts through the interleaved samples, not the frames, so channels differ within a frame: 2
  // frames of 2 channels from base 1 give 1, 2, 3, 4. Whole numbers stay exact in a float up to
  // 16777216.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = base + float(i);
  return samples;
}

// ---------------------------------------------------------------------------
// ManualClock

ManualClock::ManualClock(uint64_t start) : ticks_(start) { HalSetHostClock(&ManualClock::Read, this); }
ManualClock::~ManualClock() { HalSetHostClock(nullptr, nullptr); }
void ManualClock::set(uint64_t ticks) { ticks_.store(ticks); }
void ManualClock::advance(uint64_t ticks) { ticks_.fetch_add(ticks); }
uint64_t ManualClock::now() const { return ticks_.load(); }
uint64_t ManualClock::Read(void* context) { return static_cast<ManualClock*>(context)->ticks_.load(); }

// ---------------------------------------------------------------------------
// DriverTest

void DriverTest::SetUp() {
  // Taken before the driver is loaded, so that values created while loading count towards the leak
  // check.
  liveValuesAtStart_ = HalValueLiveCount();
  driver_.emplace();
  host_.setDriver(driver_->ref());
}

void DriverTest::TearDown() {
  // The driver goes first, since it may hold values or still use the host's storage. After the
  // storage is emptied too, a count above the starting one means a reference was not released.
  driver_.reset();
  host_.clearStorage();
  EXPECT_EQ(HalValueLiveCount(), liveValuesAtStart_) << "value objects leaked";
}

// Kept apart from SetUp, so a test can put text into the storage before the driver starts.
void DriverTest::Initialize() { ASSERT_EQ(table()->Initialize(d(), host_.ref()), kHalNoError); }

void DriverTest::Configure(const std::string& json) {
  Initialize();
  ASSERT_EQ(SetConfig(d(), json), kHalNoError);
  // Drops the notifications caused by the setup, so a test sees only the changes it triggers
  // itself.
  host_.clearChanges();
}

// Imitates a restart: the host keeps its storage while the driver is replaced. The new driver is
// not initialized yet, and references or object ids from the old one must not be used any more.
void DriverTest::Reload() {
  driver_.reset();
  driver_.emplace();
  host_.setDriver(driver_->ref());
}

}  // namespace qevtest
