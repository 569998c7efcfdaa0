// Processing on the audio thread neither allocates nor waits for a lock: it
// only tries its two locks.

#include <gtest/gtest.h>

#include <string>

#include "InstanceTestSupport.h"
#include "TestModules.h"
#include "VST3Host/VST3PluginInstance.h"
#include "RtViolationText.h"
#include "hal/RtCheck.h"

using namespace tandrel_test;

namespace {

TEST(InstanceRealTime, ProcessingNeitherAllocatesNorLocks) {
  ASSERT_TRUE(HalRtCheckIsArmed());
  ModuleProbe probe("TandrelGain");
  qev::VST3PluginInstance gain;
  ASSERT_TRUE(gain.load(BundlePath("TandrelGain"), IdHex(kGainId), 48000, 512, 2));
  const Planar in = Planar::Ramp(2, 1300);
  Planar out(2, 1300);
  Planar inPlace = Planar::Ramp(2, 256);
  gain.processBlock(in.in(), 2, out.out(), 2, 256);

  // Edits waiting, a block longer than the maximum, the in-place form, a
  // missing channel, and bypass.
  for (uint32_t id = 0; id < 100; ++id) probe->performEdit(id, 0.25);
  HalRtCheckSetCountTryLocks(false);
  HalRtCheckReset();
  {
    hal::RtScope realTime;
    gain.processBlock(in.in(), 2, out.out(), 2, 1300);
    gain.processBlock(inPlace.out(), 2, 256);
    gain.processBlock(in.in(), 1, out.out(), 2, 256);
    gain.setBypassed(true);
    gain.processBlock(in.in(), 2, out.out(), 2, 256);
    (void)gain.latencySamples();
    gain.setBypassed(false);
  }
  EXPECT_EQ(HalRtCheckViolationCount(), 0u) << DescribeRtViolations();
  EXPECT_EQ(probe->lastChangeQueues, 100);

  // The only locks a block takes are its two tries.
  HalRtCheckSetCountTryLocks(true);
  HalRtCheckReset();
  {
    hal::RtScope realTime;
    gain.processBlock(in.in(), 2, out.out(), 2, 256);
  }
  HalRtViolation found[16];
  ASSERT_EQ(HalRtCheckCopyViolations(found, 16), 2u) << DescribeRtViolations();
  EXPECT_EQ(found[0].kind, kHalRtTryLock);
  EXPECT_EQ(found[1].kind, kHalRtTryLock);
}

}  // namespace
