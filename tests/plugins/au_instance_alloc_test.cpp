// Rendering an audio unit on the audio thread neither allocates nor takes a
// lock: not in slices, not for a mono effect, not while bypassed, not when a
// render fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AUHost/AUPluginInstance.h"
#include "AUTestSupport.h"
#include "RtViolationText.h"
#include "hal/RtCheck.h"

using namespace tandrel_test;

namespace {

TEST(AUInstanceRealTime, RenderingNeitherAllocatesNorLocks) {
  ASSERT_TRUE(HalRtCheckIsArmed());
  qev::AUPluginInstance gain, mono, delay, flaky;
  ASSERT_TRUE(gain.load("", kGainUid, 48000, 512, 2));
  ASSERT_TRUE(mono.load("", kMonoUid, 48000, 512, 2));
  ASSERT_TRUE(delay.load("", kDelayUid, 48000, 512, 2));
  ASSERT_TRUE(flaky.load("", kFlakyUid, 48000, 512, 2));
  ASSERT_TRUE(flaky.setStateBase64(ClassInfoState(au::kTypeEffect, au::FourCC("tflk"), kTandrelMaker, {{0, 1.0}})));
  std::vector<float> a(10000, 0.25f), b(10000, 0.5f), l(10000), r(10000);
  const float* in[] = {a.data(), b.data()};
  float* out[] = {l.data(), r.data()};
  gain.processBlock(in, 2, out, 2, 256);

  HalRtCheckSetCountTryLocks(true);
  HalRtCheckReset();
  {
    hal::RtScope realTime;
    gain.processBlock(in, 2, out, 2, 10000);  // three slices
    mono.processBlock(in, 2, out, 2, 512);
    delay.processBlock(in, 1, out, 2, 512);
    flaky.processBlock(in, 2, out, 2, 512);
    gain.setBypassed(true);
    gain.processBlock(in, 1, out, 2, 512);
    gain.processBlock(out, 2, 512);
  }
  gain.setBypassed(false);
  EXPECT_EQ(HalRtCheckViolationCount(), 0u) << DescribeRtViolations();
}

}  // namespace
