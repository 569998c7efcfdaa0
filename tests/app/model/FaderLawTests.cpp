// The fader law and its decibel text, including their use under a locale
// whose decimal separator is a comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "model/ModelJson.h"
#include "model/NodeRecords.h"

namespace tandrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kMinusInfinity = "-\xE2\x88\x9E";  // hyphen-minus, U+221E

TEST(FaderLaw, LinearGain) {
  struct Case {
    float fader, gain;
  };
  for (const Case& c : {Case{0.0f, 0.0f}, Case{0.001f, 0.0f}, Case{0.0005f, 0.0f}, Case{-0.1f, 0.0f},
                        Case{kNaN, 0.0f}, Case{0.4f, 0.25f}, Case{0.8f, 1.0f}, Case{1.0f, 2.0f}, Case{1.5f, 2.0f},
                        Case{std::numeric_limits<float>::infinity(), 2.0f}}) {
    EXPECT_EQ(MixerChannelModel::linearGain(c.fader), c.gain) << c.fader;
  }
  EXPECT_FLOAT_EQ(MixerChannelModel::linearGain(0.9f), 1.5f);
  // Just above the silence threshold the law is (fader / 0.8)^2 in floats.
  const float fader = 0.008f;
  const float ratio = fader / 0.8f;
  EXPECT_EQ(MixerChannelModel::linearGain(fader), ratio * ratio);
  EXPECT_GT(MixerChannelModel::linearGain(fader), 0.0001f);
  // Monotonic over the whole travel.
  float previous = 0.0f;
  for (int step = 0; step <= 1000; ++step) {
    const float gain = MixerChannelModel::linearGain(static_cast<float>(step) / 1000.0f);
    EXPECT_GE(gain, previous) << step;
    previous = gain;
  }
}

struct DbCase {
  float fader;
  std::string text;
};

const DbCase kDbCases[] = {
    {0.0f, kMinusInfinity},  {-1.0f, kMinusInfinity}, {kNaN, kMinusInfinity}, {0.001f, kMinusInfinity},
    {0.005f, kMinusInfinity}, {0.008f, "-80.0"},      {0.5f, "-8.2"},         {0.79f, "-0.2"},
    {0.8f, "0.0"},           {0.801f, "0.0"},         {0.9f, "+3.5"},         {1.0f, "+6.0"},
    {2.0f, "+6.0"},          {0.4f, "-12.0"},         {0.08f, "-40.0"},
};

TEST(FaderLaw, DecibelText) {
  for (const DbCase& c : kDbCases) EXPECT_EQ(MixerChannelModel::formattedDB(c.fader), c.text) << c.fader;
}

// Switches LC_NUMERIC to German (decimal comma) for one test. The locale is
// compiled by the build into the test's own folder, so the test does not
// depend on the locales installed on the machine; it fails rather than
// silently passing when the locale cannot be set.
class GermanNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("LOCPATH", TANDREL_TEST_LOCPATH, 1), 0);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
        << "cannot set LC_NUMERIC to de_DE.UTF-8 from " << TANDREL_TEST_LOCPATH;
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the German locale is not in effect";
  }
  void TearDown() override {
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
  }
};

TEST_F(GermanNumbers, DecibelTextKeepsThePoint) {
  for (const DbCase& c : kDbCases) EXPECT_EQ(MixerChannelModel::formattedDB(c.fader), c.text) << c.fader;
}

TEST_F(GermanNumbers, JsonNumbersKeepThePoint) {
  const auto decoded = decodeAppSettings(
      R"({"sampleRate":44100.5,"devices":[{"masterVolume":0.25,"virtualOutputCanvasX":1.5e2}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->sampleRate, 44100.5);
  EXPECT_EQ(decoded->devices[0].masterVolume, 0.25f);
  EXPECT_EQ(decoded->devices[0].virtualOutputCanvasX, 150.0);
  const auto written = encodeAppSettings(*decoded);
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find("\"sampleRate\":44100.5"), std::string::npos) << *written;
  EXPECT_NE(written->find("\"masterVolume\":0.25"), std::string::npos) << *written;
}

}  // namespace
}  // namespace tandrel
