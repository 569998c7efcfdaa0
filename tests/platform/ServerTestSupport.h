// Helpers shared by the audio server's tests: starting a server for one
// test, reading and writing properties, temporary folders, and the timing
// model's host-time formula.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "hal/HalClient.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"

namespace haltest {

// Starts a server for the lifetime of the object (stepped clock unless told
// otherwise) and stops it at the end.
struct Server {
  explicit Server(HalClockMode mode = kHalClockStepped, const std::string& deviceFile = "",
                  const std::string& plugInFolder = "", const std::string& storageFolder = "");
  ~Server();
  HalStatus status = kHalUnspecifiedError;
};

HalPropertyAddress addr(HalSelector selector, HalScope scope = kHalScopeGlobal);
uint32_t getU32(HalObjectID object, HalSelector selector, HalScope scope = kHalScopeGlobal);
double getF64(HalObjectID object, HalSelector selector, HalScope scope = kHalScopeGlobal);
std::string getString(HalObjectID object, HalSelector selector, HalScope scope = kHalScopeGlobal);
std::vector<HalObjectID> getIDs(HalObjectID object, HalSelector selector, HalScope scope = kHalScopeGlobal);
// Channel counts of the stream configuration of a scope, one per buffer.
std::vector<uint32_t> streamChannels(HalObjectID device, HalScope scope);
HalStatus setU32(HalObjectID object, HalSelector selector, uint32_t value);
HalStatus setF64(HalObjectID object, HalSelector selector, double value);
HalObjectID deviceByUID(const std::string& uid);
HalObjectID plugInByBundleID(const std::string& bundleID);

// A fresh folder under the system's temporary folder, removed with the object.
struct TempFolder {
  TempFolder();
  ~TempFolder();
  std::string path;
  std::string write(const std::string& name, const std::string& contents) const;
};

// Host time of sample time `s` on a clock line (platform/TIMING.md).
inline uint64_t hostAt(uint64_t anchorHost, double anchorSample, double rate, double s) {
  return anchorHost + static_cast<uint64_t>(static_cast<int64_t>(std::ceil((s - anchorSample) * 1e9 / rate)));
}

std::string fourCC(uint32_t code);

// Real-time tests wait for what they check: polls `done` until it holds or
// `limit` has passed (a busy machine runs IO threads late, never this late);
// true when it held.
template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A signal of one value on every channel.
HalSignal constantSignal(float value);
// Launches a simulated process (the test fails when that fails).
pid_t launchProcess(const std::string& bundleID, const std::string& name, int32_t activationPolicy,
                    bool audioObject, pid_t parent = 1);

}  // namespace haltest
