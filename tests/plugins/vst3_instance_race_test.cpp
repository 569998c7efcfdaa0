// Processing on one thread while others reconfigure the instance, restore its
// state and edit its parameters. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "InstanceTestSupport.h"
#include "TestModules.h"
#include "VST3Host/VST3PluginInstance.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

using namespace tandrel_test;

namespace {

TEST(InstanceRace, ProcessingRacesReconfigurationStateAndEdits) {
  ModuleProbe probe("TandrelGain");
  qev::VST3PluginInstance gain;
  ASSERT_TRUE(gain.load(BundlePath("TandrelGain"), IdHex(kGainId), 48000, 256, 2));
  const std::string state = gain.getStateBase64();
  ASSERT_FALSE(state.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    const Planar in = Planar::Ramp(2, 300);
    Planar out(2, 300);
    while (!stop.load()) {
      gain.processBlock(in.in(), 2, out.out(), 2, 300);  // longer than some maxima: sliced
      blocks++;
    }
  });
  while (blocks.load() == 0) std::this_thread::yield();
  std::thread edits([&] {
    for (int i = 0; i < 2000; ++i) {
      probe->performEdit(static_cast<uint32_t>(i % 4), (i % 100) / 100.0);
      if (i % 50 == 0) probe->restartComponent(Steinberg::Vst::kLatencyChanged);
    }
  });
  std::thread states([&] {
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(gain.setStateBase64(state));
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(gain.reconfigure(i % 2 ? 44100 : 48000, i % 3 ? 256 : 128));
    (void)gain.latencySamples();
    (void)gain.outputChannels();
  }
  edits.join();
  states.join();
  while (blocks.load() < 10) std::this_thread::yield();
  stop = true;
  audio.join();

  // Still a working gain afterwards (once the last queued edits are through).
  const Planar in = Planar::Ramp(2, 64);
  Planar out(2, 64);
  gain.processBlock(in.in(), 2, out.out(), 2, 64);
  ASSERT_TRUE(gain.setStateBase64(state));
  gain.processBlock(in.in(), 2, out.out(), 2, 64);
  for (int f = 0; f < 64; ++f) ASSERT_FLOAT_EQ(out.data[1][f], in.data[1][f]);
}

}  // namespace
