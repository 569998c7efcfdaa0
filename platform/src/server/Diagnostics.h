// Test hooks kept by the server: injected faults, call counters, and the
// logs of plug-in notifications, configuration changes and plug-in loads
// (records as hal/HalDiagnostics.h hands them out).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hal/HalClient.h"
#include "hal/HalDiagnostics.h"

namespace hal {

struct FaultRule {
  uint32_t id = 0;
  HalObjectID object = kHalWildcard;
  uint32_t call = kHalWildcard;
  HalSelector selector = kHalWildcard;
  HalStatus status = kHalUnspecifiedError;
  int32_t remaining = -1;  // -1: forever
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

  void logNotification(HalTestPlugInNotification record);
  void logConfigChange(const HalTestConfigChange& record);
  void logPlugInLoad(const HalTestPlugInLoad& record);
  std::vector<HalTestPlugInNotification> notifications();
  std::vector<HalTestConfigChange> configChanges();
  std::vector<HalTestPlugInLoad> plugInLoads();
  void clearLogs();

 private:
  std::mutex mutex_;
  std::vector<FaultRule> faults_;
  uint32_t nextFault_ = 1;
  std::map<std::tuple<HalObjectID, uint32_t, HalSelector>, uint64_t> counts_;
  std::vector<HalTestPlugInNotification> notifications_;
  std::vector<HalTestConfigChange> configChanges_;
  std::vector<HalTestPlugInLoad> loads_;
};

}  // namespace hal
