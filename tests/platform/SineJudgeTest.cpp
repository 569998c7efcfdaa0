// The judge of the PipeWire tests on recordings made here: tandrel's chain
// and the reference, each clean or broken as a machine or a fault would
// break it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "SineJudge.h"

namespace {

using pwtest::JudgeSettings;
using pwtest::SineWant;
using pwtest::Track;
using pwtest::Verdict;

constexpr double kRate = 48000, kTone = 1000, kAmplitude = 0.5;

// A stereo recording of the test sine, both channels alike: `ratio` plays
// it that much fast, `dropEvery` drops `dropFrames` frames every so many frames, and
// `zeroEvery` puts a tenth of a quantum of zeros (a missed cycle) every so
// many frames.
struct Take {
  double seconds = 30, ratio = 1;
  size_t dropEvery = 0, zeroEvery = 0;
  size_t dropFrames = 7;
};

std::vector<float> record(const Take& take) {
  const size_t frames = size_t(take.seconds * kRate);
  std::vector<float> out(frames * 2);
  double phase = 0.3;
  for (size_t i = 0, source = 0; i < frames; ++i, ++source) {
    if (take.dropEvery && i > 0 && i % take.dropEvery == 0) source += take.dropFrames;
    float x = float(kAmplitude * std::sin(phase + 2 * M_PI * kTone * take.ratio * double(source) / kRate));
    if (take.zeroEvery && i % take.zeroEvery < 51) x = 0;
    out[2 * i] = out[2 * i + 1] = x;
  }
  return out;
}

Track track(const std::string& name, const std::vector<float>& frames, size_t from = 0) {
  Track t;
  t.name = name;
  t.data = frames.data();
  t.stride = 2;
  const size_t n = frames.size() / 2;
  t.frames = [n] { return n; };
  SineWant want;
  want.amplitude = kAmplitude;
  want.pitchTolerance = 400e-6;
  t.channels = {{0, want}, {1, want}};
  t.from = from;
  return t;
}

struct Case {
  const char* what;
  Take tandrel, reference;
  Verdict::Kind expected;
};

class SineJudgeCases : public ::testing::TestWithParam<Case> {};

TEST_P(SineJudgeCases, TellsTandrelsFaultFromTheMachines) {
  const Case& c = GetParam();
  const std::vector<float> chain = record(c.tandrel), reference = record(c.reference);
  JudgeSettings s;
  s.deadline = 20;
  const Verdict v = pwtest::judgeAgainstReference(track("the virtual device", chain, 4800),
                                                  track("the microphone", reference, 4800 + 900), s);
  EXPECT_EQ(v.kind, c.expected) << v.message;
  if (c.expected == Verdict::kMachineCouldNotHold) {
    EXPECT_NE(v.message.find("the machine could not hold the graph"), std::string::npos) << v.message;
    // It looked again and again, through the whole deadline.
    EXPECT_GE(v.looked, size_t((s.deadline * kRate - s.window) / s.step)) << v.message;
  }
  if (c.expected == Verdict::kTandrelBroke) {
    EXPECT_EQ(v.message.find("could not hold"), std::string::npos) << v.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, SineJudgeCases,
    ::testing::Values(Case{"both clean", {}, {}, Verdict::kHeld},
                      Case{"frames dropped once a second", {30, 1, 48000, 0}, {}, Verdict::kTandrelBroke},
                      Case{"a buffer of 32 frames dropped once a second", {30, 1, 48000, 0, 32}, {},
                           Verdict::kTandrelBroke},
                      Case{"a missed cycle once a second", {30, 1, 0, 48000}, {}, Verdict::kTandrelBroke},
                      Case{"the pitch 0.1 % high", {30, 1.001, 0, 0}, {}, Verdict::kTandrelBroke},
                      Case{"the pitch 0.1 % low", {30, 0.999, 0, 0}, {}, Verdict::kTandrelBroke},
                      Case{"a clean chain beside a reference broken three times a second", {},
                           {30, 1, 16000, 0}, Verdict::kMachineCouldNotHold},
                      // The machine breaks both: no verdict on tandrel either way.
                      Case{"both broken", {30, 1, 16000, 0}, {30, 1, 16000, 0}, Verdict::kMachineCouldNotHold}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// A chain at the wrong level fails where the reference holds it.
TEST(SineJudge, ALevelOffIsTandrelsFault) {
  std::vector<float> chain = record({}), reference = record({});
  for (float& x : chain) x *= 0.9f;
  const Verdict v =
      pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), {});
  EXPECT_EQ(v.kind, Verdict::kTandrelBroke) << v.message;
  EXPECT_NE(v.message.find("level"), std::string::npos) << v.message;
}

// One break of tandrel's chain alone (a cycle its data thread missed) is
// looked past; a window after it in which both hold passes.
TEST(SineJudge, OneBreakOfTheChainAloneIsLookedPast) {
  std::vector<float> chain = record({}), reference = record({});
  for (size_t i = 30000; i < 30100; ++i) chain[2 * i] = chain[2 * i + 1] = 0;
  const Verdict v =
      pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), {});
  EXPECT_EQ(v.kind, Verdict::kHeld) << v.message;
  EXPECT_EQ(v.tandrelBroke, 1u);
  EXPECT_GT(v.at, 30100u);
}

// One stretch judged whole (a window and a deadline of its length, in
// frames that seconds do not hold exactly) is looked at.
TEST(SineJudge, AStretchAsLongAsTheDeadlineIsJudged) {
  const std::vector<float> chain = record({3}), reference = record({3});
  JudgeSettings s;
  s.window = s.step = 60005;  // 1.2501041666... s
  s.deadline = double(s.window) / kRate;
  const Verdict v =
      pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), s);
  EXPECT_EQ(v.kind, Verdict::kHeld) << v.message;
  EXPECT_EQ(v.looked, 1u);
}

// A recording still being made: the judge waits for its frames, and a
// reference broken at first and whole later gives a verdict on the later
// windows.
TEST(SineJudge, WaitsForFramesStillToCome) {
  const std::vector<float> chain = record({6}), whole = record({6});
  std::vector<float> reference = whole;
  for (size_t i = 0; i < size_t(2 * kRate); i += 8000) reference[2 * i] += 0.4f;  // broken for two seconds
  std::atomic<size_t> written{0};
  Track tandrel = track("the virtual device", chain), ref = track("the microphone", reference);
  tandrel.frames = ref.frames = [&] { return written.load(); };
  std::thread writer([&] {
    for (size_t n = 0; n <= chain.size() / 2; n += 480) {
      written.store(n);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const Verdict v = pwtest::judgeAgainstReference(tandrel, ref, {});
  writer.join();
  EXPECT_EQ(v.kind, Verdict::kHeld) << v.message;
  EXPECT_GE(v.at, size_t(2 * kRate) - 4800);
  EXPECT_GT(v.referenceBroke, 0u);
}

}  // namespace
