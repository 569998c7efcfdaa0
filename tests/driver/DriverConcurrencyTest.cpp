// IO threads of two device pairs run while other threads rewrite the
// configuration, change rates and read properties. Run under ThreadSanitizer
// this shows the lock-free IO path and the configuration side share the ring
// samples, heads and formats without a data race; the real-time-violation
// detector shows the IO path neither allocates nor locks.
#include <atomic>
#include <thread>

#include "DriverHarness.h"
#include "hal/RtCheck.h"

namespace qevtest {
namespace {

TEST_F(DriverTest, IOThreadsWhileConfigurationAndRateChange) {
  Configure(R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])");
  ASSERT_TRUE(HalRtCheckIsArmed());
  HalRtCheckReset();

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::atomic<int> unexpected{0};

  auto io = [&](HalObjectID device) {
    constexpr uint32_t F = 128;
    std::vector<float> out(F * 32, 0.25f), in(F * 32);  // room for any channel count
    hal::RtScope realTime;
    bool started = false;
    double t = 0;
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      if (!started) started = (*d())->StartIO(d(), device, 0) == kHalNoError;
      HalIOCycleInfo info = Cycle(t);
      double sampleTime;
      uint64_t hostTime, seed;
      (*d())->GetZeroTimeStamp(d(), device, 0, &sampleTime, &hostTime, &seed);
      HalStatus w = (*d())->DoIOOperation(d(), device, device + 2, 0, kHalIOOperationWriteMix, F, &info,
                                          out.data(), nullptr);
      HalStatus r = (*d())->DoIOOperation(d(), device, device + 1, 0, kHalIOOperationReadInput, F, &info,
                                          in.data(), nullptr);
      // A device whose slot is free for a moment answers !obj, nothing else.
      if ((w != kHalNoError && w != kHalBadObjectError) || (r != kHalNoError && r != kHalBadObjectError))
        unexpected.fetch_add(1);
      if (started && i % 40 == 39) {
        (*d())->StopIO(d(), device, 0);
        started = false;
      }
      t += (i % 7 == 6) ? 2 * F : F;  // now and then a skipped cycle
      cycles.fetch_add(1, std::memory_order_relaxed);
    }
    if (started) (*d())->StopIO(d(), device, 0);
  };

  std::vector<std::thread> threads;
  for (HalObjectID device : {AppDevice(0), EngineDevice(0), AppDevice(1), EngineDevice(1)})
    threads.emplace_back(io, device);

  std::thread configuration([&] {
    const char* lists[] = {
        R"([{"id":"a","name":"A","channels":4},{"id":"b","name":"B"}])",
        R"([{"id":"a","name":"A2","channels":4},{"id":"b","name":"B","sampleRate":96000}])",
        R"([{"id":"a","name":"A","channels":1},{"id":"c","name":"C","channels":8}])",
        R"([{"id":"b","name":"B","channels":32},{"id":"a","name":"A"}])",
    };
    for (int i = 0; i < 24; ++i) EXPECT_EQ(SetConfig(d(), lists[i % 4]), kHalNoError);
  });
  std::thread rates([&] {
    for (int i = 0; i < 60; ++i) {
      HalStatus s = SetRate(d(), i % 2 ? EngineDevice(0) : AppDevice(1), i % 3 ? 96000 : 44100);
      EXPECT_TRUE(s == kHalNoError || s == kHalUnsupportedOperationError);  // the slot may be free
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      std::string text;
      EXPECT_EQ(GetString(d(), 1, kQarc, text), kHalNoError);
      IDs(d(), 1, kHalPropDeviceList);
      uint32_t running = 0;
      GetU32(d(), AppDevice(i % 2), kHalPropDeviceIsRunning, running);
      HalPropertyAddress address = Address(kHalPropStreamVirtualFormat);
      HalStreamDescription format{};
      uint32_t size = 0;
      table()->GetPropertyData(d(), EngineDevice(i % 2) + 1, 0, &address, 0, nullptr, sizeof format, &size,
                               &format);
    }
  });
  configuration.join();
  rates.join();
  reader.join();
  while (cycles.load() < 2000) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(HalRtCheckViolationCount(), 0u);
  // Every start was matched by a stop.
  for (HalObjectID device : {AppDevice(0), EngineDevice(0), AppDevice(1), EngineDevice(1)})
    EXPECT_EQ(U32(d(), device, kHalPropDeviceIsRunning), 0u) << device;
}

}  // namespace
}  // namespace qevtest
