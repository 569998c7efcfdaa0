// Test hooks kept by the server: injected faults, call counters, and the
// logs of plug-in notifications, configuration changes and plug-in loads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hal/HalClient.h"

namespace hal {

struct FaultRule {
  uint32_t id = 0;
  HalObjectID object = kHalWildcard;
  uint32_t call = kHalWildcard;
  HalSelector selector = kHalWildcard;
  HalStatus status = kHalUnspecifiedError;
  int32_t remaining = -1;  // -1: forever
};

struct PlugInNotificationRecord {
  std::string bundleID;
  HalObjectID localObject = 0;
  HalObjectID object = 0;  // server id, 0 when the object is unknown
  std::vector<HalPropertyAddress> addresses;
  uint64_t hostTime = 0;
};

struct ConfigChangeRecord {
  HalObjectID device = 0;
  uint64_t action = 0;
  bool performed = false;  // false: aborted (device gone or server stopping)
  bool ioWasRunning = false;
};

struct PlugInLoadRecord {
  std::string bundlePath;
  std::string bundleID;
  HalStatus status = kHalNoError;
  std::string message;
  HalObjectID plugIn = 0;
};

class Diagnostics {
 public:
  // Counts the call and returns true (with the status) when a fault applies.
  bool check(HalObjectID object, uint32_t call, HalSelector selector, HalStatus* status);

  uint32_t addFault(const FaultRule& rule);
  bool removeFault(uint32_t id);
  void clearFaults();
  uint64_t callCount(HalObjectID object, uint32_t call, HalSelector selector);
  void resetCallCounts();

  void logNotification(PlugInNotificationRecord record);
  void logConfigChange(const ConfigChangeRecord& record);
  void logPlugInLoad(const PlugInLoadRecord& record);
  std::vector<PlugInNotificationRecord> notifications();
  std::vector<ConfigChangeRecord> configChanges();
  std::vector<PlugInLoadRecord> plugInLoads();
  void clearLogs();

 private:
  std::mutex mutex_;
  std::vector<FaultRule> faults_;
  uint32_t nextFault_ = 1;
  std::map<std::tuple<HalObjectID, uint32_t, HalSelector>, uint64_t> counts_;
  std::vector<PlugInNotificationRecord> notifications_;
  std::vector<ConfigChangeRecord> configChanges_;
  std::vector<PlugInLoadRecord> loads_;
};

}  // namespace hal
