#pragma once
// What the test plug-ins let the tests see and do. Every test module exports
// `TandrelTest_probe`, which returns its one probe; a test opens the module's
// shared library itself (the same handle the host gets) and looks it up.

#include <atomic>
#include <cstdint>

namespace tandrel_test {

struct TestProbe {
  // Live objects of the module.
  std::atomic<int> componentsAlive{0};
  std::atomic<int> controllersAlive{0};
  std::atomic<int> viewsCreated{0};
  // Calls the host made on the most recent component.
  std::atomic<int> setupCalls{0};
  std::atomic<int> activations{0};
  std::atomic<int> deactivations{0};
  std::atomic<int> processCalls{0};
  std::atomic<int> lastNumSamples{0};
  std::atomic<int> lastMaxBlock{0};
  std::atomic<double> lastSampleRate{0.0};
  std::atomic<uint32_t> lastContextState{0};
  std::atomic<double> lastTempo{0.0};
  // Parameter changes of the last block that carried any.
  std::atomic<int> lastChangeQueues{0};
  std::atomic<int> lastChangePoints{0};
  std::atomic<int> lastChangeOffset{-1};
  std::atomic<double> lastChangeValue{-1.0};
  // Side buses seen by the last process call (they must not be empty).
  std::atomic<int> sideBusChannelsRead{0};
  // The controller side.
  std::atomic<int> connectedPairs{0};
  // When set, the controller keeps the handler it was given even after the
  // host takes it back, as a careless plug-in might, so that its calls can
  // reach a host that has let go.
  std::atomic<bool> keepHandler{false};
  std::atomic<double> controllerValue{-1.0};

  // The editor views (the editor module).
  std::atomic<int> viewsAttached{0};
  std::atomic<int> timerCalls{0};
  std::atomic<int> eventCalls{0};
  std::atomic<int> lastOnSizeWidth{0};
  std::atomic<int> lastOnSizeHeight{0};
  std::atomic<int> lastResizeResult{-1};

  // Actions, run as the plug-in itself would run them.
  void (*performEdit)(uint32_t id, double value) = nullptr;  // through the handler it was given
  void (*restartComponent)(int32_t flags) = nullptr;          // same
  void (*dropHandler)() = nullptr;                            // forget the kept handler
  void (*setLatency)(int32_t samples) = nullptr;              // new latency, not announced
  void (*setPreferredChannels)(int32_t channels) = nullptr;   // arrangement it states from now on
  void (*requestResize)(int32_t width, int32_t height) = nullptr;  // the latest view asks its frame
};

using ProbeFn = TestProbe* (*)();
inline constexpr const char* kProbeSymbol = "TandrelTest_probe";

}  // namespace tandrel_test
