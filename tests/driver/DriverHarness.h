// Test support for the driver bundle: loads QEVVirodAzarov.driver the way the
// audio server does (manifest, dlopen, factory, QueryInterface), a small host
// interface with storage, recorded property changes and configuration-change
// requests, and helpers for property and IO calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hal/HalBase.h"
#include "hal/HalPlugIn.h"

namespace qevtest {

constexpr HalSelector kQarc = HAL_FOURCC('q', 'a', 'r', 'c');
constexpr HalSelector kQarv = HAL_FOURCC('q', 'a', 'r', 'v');
constexpr char kStorageKey[] = "qev_devices_config_v1";
constexpr int64_t kRingFrames = 65536;

inline HalObjectID AppDevice(uint32_t slot) { return 100 + 20 * slot; }
inline HalObjectID EngineDevice(uint32_t slot) { return 1000 + 20 * slot; }

// The host side of the plug-in interface. Thread-safe.
class TestHost {
 public:
  enum class ConfigChangeMode { Perform, Defer, Refuse };

  struct PropertyChange {
    HalObjectID object;
    std::vector<HalSelector> selectors;
    bool operator==(const PropertyChange&) const = default;
  };
  struct ConfigChangeRequest {
    HalObjectID device;
    uint64_t action;
    void* info;
  };

  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  HalHostRef ref() const { return &iface_; }
  // The driver that synchronous requests are performed on.
  void setDriver(HalDriverRef driver) { driver_ = driver; }
  void setConfigChangeMode(ConfigChangeMode mode) { mode_ = mode; }

  // Storage: text values (nullopt when absent or not a string).
  std::optional<std::string> storedText(const std::string& key) const;
  void storeText(const std::string& key, const std::string& text);
  void storeValue(const std::string& key, HalValueRef value);  // takes a reference
  int storageWrites() const;
  void clearStorage();

  std::vector<PropertyChange> changes() const;
  void clearChanges();
  std::vector<ConfigChangeRequest> takePendingRequests();
  int requestCount() const;

 private:
  static TestHost* self(HalHostRef host);
  static HalStatus PropertiesChanged(HalHostRef host, HalObjectID object, uint32_t count,
                                     const HalPropertyAddress* addresses);
  static HalStatus CopyFromStorage(HalHostRef host, HalStringRef key, HalValueRef* out);
  static HalStatus WriteToStorage(HalHostRef host, HalStringRef key, HalValueRef value);
  static HalStatus DeleteFromStorage(HalHostRef host, HalStringRef key);
  static HalStatus RequestConfigChange(HalHostRef host, HalObjectID device, uint64_t action, void* info);

  HalHostInterface iface_;  // first member: the host reference points here
  mutable std::mutex mutex_;
  std::map<std::string, HalValueRef> storage_;
  int storageWrites_ = 0;
  std::vector<PropertyChange> changes_;
  std::vector<ConfigChangeRequest> pending_;
  int requests_ = 0;
  HalDriverRef driver_ = nullptr;
  ConfigChangeMode mode_ = ConfigChangeMode::Perform;
};

// One load of the driver bundle; unloading (dlclose) happens in the destructor.
class LoadedDriver {
 public:
  LoadedDriver();
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  HalDriverRef ref() const { return ref_; }
  const HalDriverInterface* operator->() const { return *ref_; }
  // Path of the loaded library and the factory's name, from the manifest.
  static std::string libraryPath();
  static std::string factoryName();
  static std::string bundleIdentifier();

 private:
  void* handle_ = nullptr;
  HalDriverRef ref_ = nullptr;
};

// Whether a shared object whose path ends in `suffix` is mapped in the process.
bool IsLibraryMapped(const std::string& suffix);

// Property helpers (global scope, main element unless given).
HalPropertyAddress Address(HalSelector selector, HalScope scope = kHalScopeGlobal);
HalStatus GetU32(HalDriverRef d, HalObjectID object, HalSelector selector, uint32_t& out);
uint32_t U32(HalDriverRef d, HalObjectID object, HalSelector selector);
HalStatus GetString(HalDriverRef d, HalObjectID object, HalSelector selector, std::string& out);
std::string String(HalDriverRef d, HalObjectID object, HalSelector selector);
std::vector<uint32_t> IDs(HalDriverRef d, HalObjectID object, HalSelector selector,
                          HalScope scope = kHalScopeGlobal);
double Rate(HalDriverRef d, HalObjectID device);
HalStatus SetRate(HalDriverRef d, HalObjectID device, double rate);
HalStatus SetConfig(HalDriverRef d, const std::string& json);
std::string Config(HalDriverRef d);
HalStatus TranslateUID(HalDriverRef d, const std::string& uid, HalObjectID& out);
uint32_t Channels(HalDriverRef d, HalObjectID stream);

// IO helpers.
HalIOCycleInfo Cycle(double sampleTime);
HalStatus Write(HalDriverRef d, HalObjectID device, double sampleTime, uint32_t frames, float* buffer);
HalStatus Read(HalDriverRef d, HalObjectID device, double sampleTime, uint32_t frames, float* buffer);
// Interleaved frames whose sample c of frame i is base + i * channels + c.
std::vector<float> Ramp(uint32_t frames, uint32_t channels, float base);

// A manual host clock for the duration of a test.
class ManualClock {
 public:
  explicit ManualClock(uint64_t start);
  ~ManualClock();
  void set(uint64_t ticks);
  void advance(uint64_t ticks);
  uint64_t now() const;

 private:
  static uint64_t Read(void* context);
  std::atomic<uint64_t> ticks_;
};

// Fixture: a freshly loaded driver and host per test; checks on tear-down
// that every value object the test and the driver made was released.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls Initialize with the host (storage as the test prepared it).
  void Initialize();
  // Initialize, then apply `json` through 'qarc' and forget the changes.
  void Configure(const std::string& json);
  void Reload();  // unload and load again (host and storage kept)

  HalDriverRef d() const { return driver_->ref(); }
  const HalDriverInterface* table() const { return *driver_->ref(); }

  TestHost host_;
  std::optional<LoadedDriver> driver_;
  int64_t liveValuesAtStart_ = 0;
};

}  // namespace qevtest
