// The audio-unit effect instance against the registry's own effects and
// effects the tests register.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "AUHost/AUPluginInstance.h"
#include "AUTestSupport.h"

namespace {

using namespace tandrel_test;
using qev::AUPluginInstance;

// Input and output channels together with the pointer arrays processBlock takes. Outputs start at
// -9, a value the inputs do not contain, so an output left unwritten cannot pass for silence or
// for copied input. The pointers refer to the vectors' own storage, so resizing a channel
// afterwards would leave them dangling.
struct Buffers {
  Buffers(int inputs, int outputs, int frames)
      : in(static_cast<std::size_t>(inputs), std::vector<float>(static_cast<std::size_t>(frames))),
        out(static_cast<std::size_t>(outputs), std::vector<float>(static_cast<std::size_t>(frames), -9.0f)) {
    for (int c = 0; c < inputs; ++c) {
      // Channel 0 runs from 0.01 to 0.0196 and channel 1 from 0.02 to 0.0296, so swapped channels
      // show. The pattern repeats after 97 frames, and 4096 is not a multiple of 97, so a slice
      // read at the wrong offset shows too.
      for (int i = 0; i < frames; ++i) in[c][i] = 0.01f * static_cast<float>(c + 1) + 0.0001f * static_cast<float>(i % 97);
    }
    for (auto& channel : in) inPtrs.push_back(channel.data());
    for (auto& channel : out) outPtrs.push_back(channel.data());
  }
  // Channel counts come from the pointer arrays, so setting an entry to null keeps the count. The
  // frame count must not exceed the one given to the constructor.
  void run(AUPluginInstance& instance, int frames) {
    instance.processBlock(inPtrs.data(), static_cast<int32_t>(inPtrs.size()), outPtrs.data(),
                          static_cast<int32_t>(outPtrs.size()), frames);
  }
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> inPtrs;
  std::vector<float*> outPtrs;
};

// The preferred count is first clamped to 1..8, then stereo and mono are tried in turn. A
// preference of 12 gives 8 on the gain effect, 4 gives 2 on the delay, and 2 gives 1 on the mono
// effect.
TEST(AUInstance, NegotiatesFormatsPreferredThenStereoThenMono) {
  struct Case {
    std::string uid;
    int preferred;
    int channels;
  };
  const Case cases[] = {
      {kGainUid, 2, 2},  {kGainUid, 6, 6},   // any count up to 16
      {kGainUid, 12, 8},                     // preferred clamped to 8
      {kGainUid, 0, 1},                      // ... and to at least 1
      {kDelayUid, 4, 2},                     // refuses 4: stereo next
      {kMonoUid, 2, 1},                      // refuses 2: mono last
  };
  for (const Case& c : cases) {
    // A fresh instance for each case, so no layout carries over from the one before.
    AUPluginInstance instance;
    ASSERT_TRUE(instance.load("", c.uid, 48000, 512, c.preferred)) << c.uid << " preferring " << c.preferred;
    EXPECT_EQ(instance.inputChannels(), c.channels) << c.uid << " preferring " << c.preferred;
    EXPECT_EQ(instance.outputChannels(), c.channels) << c.uid << " preferring " << c.preferred;
    EXPECT_EQ(instance.bundlePath(), "AudioUnit");
  }
}

TEST(AUInstance, LoadsByUidInAnyHexFormOnly) {
  AUPluginInstance instance;
  EXPECT_TRUE(instance.load("", "AU:61756678:7467616e:546E646C", 48000, 512, 2)) << "lower-case digits";
  EXPECT_EQ(instance.name(), "Gain") << "the maker's part of the name is dropped";
  EXPECT_TRUE(instance.load("AudioUnit", "AU:61756678:7467616E:546E646C", 48000, 512, 2));
  EXPECT_FALSE(instance.load("", "AU:61756678:7467616E", 48000, 512, 2)) << "two numbers";
  EXPECT_FALSE(instance.load("", "AU:61756678:0:546E646C", 48000, 512, 2)) << "zero is not a wildcard here";
  EXPECT_FALSE(instance.load("", "AU:61756678:11111111:546E646C", 48000, 512, 2)) << "no such component";
  EXPECT_FALSE(instance.load("", "7A4ED130010111EE8B5C001A2B3C0101", 48000, 512, 2));
  // Either outcome is accepted after failed loads: the earlier unit may be kept or dropped.
  EXPECT_TRUE(instance.name().empty() || instance.name() == "Gain");

  RegisterRecorder();
  char shortForm[40];
  // %X does not pad, so a field with leading zeros would have fewer than eight digits. The longest
  // result is 3 + 3 * 8 + 2 characters and a NUL, 30 bytes, which fits.
  std::snprintf(shortForm, sizeof shortForm, "AU:%X:%X:%X", au::kTypeEffect, au::FourCC("trec"), kTestMaker);
  EXPECT_TRUE(instance.load("", shortForm, 48000, 512, 2));
  EXPECT_EQ(instance.name(), "Recorder");
}

// 10000 frames are split as 4096 + 4096 + 1808. The sample time handed to the unit is the count of
// frames rendered since the load, so it continues across slices and across calls.
TEST(AUInstance, RendersLargeBlocksInSlicesWithRunningSampleTimes) {
  RegisterRecorder();
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kRecorderUid, 48000, 256, 2));  // 512 frames, 4096 scratch
  // The slice list is static, shared by every Recorder unit and test, so it is cleared right
  // before the part being measured.
  Recorder::slices.clear();
  Buffers io(2, 2, 10000);
  io.run(instance, 10000);
  ASSERT_EQ(Recorder::slices.size(), 3u);
  const uint32_t frames[] = {4096, 4096, 1808};
  const double times[] = {0, 4096, 8192};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Recorder::slices[i].frames, frames[i]);
    EXPECT_EQ(Recorder::slices[i].sampleTime, times[i]);
  }
  // Comparing the whole channel also covers the joins at frames 4096 and 8192.
  EXPECT_EQ(io.out[0], io.in[0]);
  EXPECT_EQ(io.out[1], io.in[1]);
  io.run(instance, 100);
  EXPECT_EQ(Recorder::slices.back().sampleTime, 10000);

  // A large block size grows the scratch: one slice.
  ASSERT_TRUE(instance.load("", kRecorderUid, 48000, 8192, 2));
  Recorder::slices.clear();
  Buffers big(2, 2, 8192);
  big.run(instance, 8192);
  ASSERT_EQ(Recorder::slices.size(), 1u);
  EXPECT_EQ(Recorder::slices[0].sampleTime, 0) << "a load starts at sample 0";
}

// The second input is dropped and not mixed in: an average of the two would begin at 0.015, while
// the expected output begins at 0.01.
TEST(AUInstance, MonoEffectTakesTheFirstInputAndFeedsEveryOutput) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kMonoUid, 48000, 512, 2));
  Buffers io(2, 2, 256);
  io.run(instance, 256);
  EXPECT_EQ(io.out[0], io.in[0]);
  EXPECT_EQ(io.out[1], io.in[0]) << "the mono result reaches both outputs";
}

// While bypassed the instance does the copying itself, so the recorder must see no slice whatever
// the channel counts are.
TEST(AUInstance, BypassPassesInputThroughWithoutRendering) {
  RegisterRecorder();
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kRecorderUid, 48000, 512, 2));
  instance.setBypassed(true);
  EXPECT_TRUE(instance.isBypassed());
  Recorder::slices.clear();

  Buffers mono(1, 2, 128);
  mono.run(instance, 128);
  EXPECT_EQ(mono.out[0], mono.in[0]);
  EXPECT_EQ(mono.out[1], mono.in[0]) << "a mono input is spread to both outputs";

  // With more inputs than outputs the third input has nowhere to go, and the first two keep their
  // places.
  Buffers three(3, 2, 128);
  three.run(instance, 128);
  EXPECT_EQ(three.out[0], three.in[0]);
  EXPECT_EQ(three.out[1], three.in[1]);

  Buffers wide(1, 3, 64);
  // The channel count stays 3 with a null in the middle. The copy has to step over it and still
  // reach output 2, which also shows the mono input spread beyond two outputs.
  wide.outPtrs[1] = nullptr;
  wide.run(instance, 64);
  EXPECT_EQ(wide.out[2], wide.in[0]) << "outputs missing in the middle are skipped";
  EXPECT_TRUE(Recorder::slices.empty()) << "nothing is rendered while bypassed";

  instance.setBypassed(false);
  Buffers again(2, 2, 64);
  again.run(instance, 64);
  ASSERT_EQ(Recorder::slices.size(), 1u);
  // The 128 + 128 + 64 bypassed frames were not counted, so the first rendered slice still begins
  // at 0.
  EXPECT_EQ(Recorder::slices[0].sampleTime, 0) << "the sample time stood still while bypassed";
}

// Without a unit, channels are copied one to one and the third output, which has no input, is
// overwritten with zeros. Queries return neutral values, and reconfigure fails because there is
// nothing to configure.
TEST(AUInstance, EmptyInstancePassesThroughAndZeroesExtraOutputs) {
  AUPluginInstance instance;
  Buffers io(2, 3, 32);
  io.run(instance, 32);
  EXPECT_EQ(io.out[0], io.in[0]);
  EXPECT_EQ(io.out[1], io.in[1]);
  EXPECT_EQ(io.out[2], std::vector<float>(32, 0.0f));
  EXPECT_EQ(instance.latencySamples(), 0);
  EXPECT_EQ(instance.getStateBase64(), "");
  EXPECT_FALSE(instance.reconfigure(48000, 512));
}

// The unit's latency is a time in seconds, converted at the current rate: 0.0015 s is 72 samples
// at 48000 Hz and 66.15, reported as 66, at 44100 Hz.
TEST(AUInstance, LatencyInSamplesFollowsTheRate) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kDelayUid, 48000, 512, 2));
  EXPECT_EQ(instance.latencySamples(), 72);
  instance.setBypassed(true);
  EXPECT_EQ(instance.latencySamples(), 72) << "bypass does not change it";
  instance.setBypassed(false);
  ASSERT_TRUE(instance.reconfigure(44100, 512));
  EXPECT_EQ(instance.latencySamples(), 66);
  // The delay really delays by that much.
  Buffers io(2, 2, 512);
  io.run(instance, 512);
  // The first input frame comes out at frame 66, and the frame before it is silence from the still
  // empty delay line. A unit left at the old rate would put it at frame 72.
  EXPECT_EQ(io.out[0][66], io.in[0][0]);
  EXPECT_EQ(io.out[0][65], 0.0f);

  AUPluginInstance gain;
  ASSERT_TRUE(gain.load("", kGainUid, 48000, 512, 2));
  EXPECT_EQ(gain.latencySamples(), 0);
}

TEST(AUInstance, ClassInfoStateRoundTripsAsBase64) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kGainUid, 48000, 512, 2));
  // XML form, broken into lines: characters outside the alphabet are skipped.
  std::string text = ClassInfoState(au::kTypeEffect, au::FourCC("tgan"), kTandrelMaker, {{0, 0.5}}, true);
  // The step is 61 because each inserted newline moves the rest by one, which gives lines of 60
  // characters.
  for (std::size_t i = 60; i < text.size(); i += 61) text.insert(i, "\n");
  ASSERT_TRUE(instance.setStateBase64(text));
  Buffers io(2, 2, 64);
  io.run(instance, 64);
  EXPECT_FLOAT_EQ(io.out[1][5], io.in[1][5] * 0.5f);

  const std::string saved = instance.getStateBase64();
  ASSERT_FALSE(saved.empty());
  // Reading tolerates stray characters, but saved text must pass the strict decoder.
  const auto bytes = qev::Base64DecodeStrict(saved);
  ASSERT_TRUE(bytes.has_value()) << "standard Base64 without line breaks";
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00") << "a binary property list";

  AUPluginInstance other;
  ASSERT_TRUE(other.load("", kGainUid, 48000, 512, 2));
  ASSERT_TRUE(other.setStateBase64(saved));
  Buffers io2(2, 2, 64);
  io2.run(other, 64);
  EXPECT_EQ(io2.out, io.out);
  // Loading a saved state and saving again gives the identical text, so callers can compare states
  // as strings.
  EXPECT_EQ(other.getStateBase64(), saved);

  // A rate change reinitialises and keeps the state.
  ASSERT_TRUE(other.reconfigure(44100, 512));
  Buffers io3(2, 2, 64);
  io3.run(other, 64);
  EXPECT_EQ(io3.out, io.out);
}

// A refused state must leave the unit as it was, so the saved text is compared after every
// attempt.
TEST(AUInstance, MalformedStateIsRefusedAndChangesNothing) {
  AUPluginInstance instance;
  EXPECT_FALSE(instance.setStateBase64(ClassInfoState(au::kTypeEffect, au::FourCC("tgan"), kTandrelMaker, {})))
      << "no unit";
  ASSERT_TRUE(instance.load("", kGainUid, 48000, 512, 2));
  // A state that differs from the ones in the table is set first, so a refusal that still applied
  // part of its input would show.
  ASSERT_TRUE(instance.setStateBase64(ClassInfoState(au::kTypeEffect, au::FourCC("tgan"), kTandrelMaker, {{0, 2.0}})));
  const std::string before = instance.getStateBase64();
  // The first eight bytes match the header of a binary property list, so this input gets past a
  // check of the header and has to be refused by the parsing itself.
  const std::string garbage = qev::Base64Encode(std::vector<uint8_t>{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3});
  const std::string cases[] = {
      "",
      "!!!! ????",  // nothing of the alphabet
      garbage,      // not a property list
      qev::Base64Encode(std::vector<uint8_t>{'<', '?', 'x', 'm', 'l'}),
      ClassInfoState(au::kTypeEffect, au::FourCC("tdly"), kTandrelMaker, {{0, 1.0}}),  // another component's
      ClassInfoState(au::kTypeEffect, au::FourCC("tgan"), kTandrelMaker, {{0, 9.0}}),  // out of range
      ClassInfoState(au::kTypeEffect, au::FourCC("tgan"), kTandrelMaker, {{7, 1.0}}),  // no such parameter
      // A parameter key "9", NUL, "é" (UTF-16 in a binary list): reading such
      // a key with libplist's key accessor would end the process.
      "YnBsaXN0MDDUAQIDBAUGCQpcbWFudWZhY3R1cmVyWnBhcmFtZXRlcnNXc3VidHlwZVR0eXBlElRuZGzRBwhjADkAAADpIz/wAAAA"
      "AAAAEnRnYW4SYXVmeAgRHikxNjs+RU5TAAAAAAAAAQEAAAAAAAAACwAAAAAAAAAAAAAAAAAAAFg=",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(instance.setStateBase64(text)) << text;
    EXPECT_EQ(instance.getStateBase64(), before) << text;
  }
}

// With parameter 0 at 1.0 this unit's render fails. The input is then copied channel by channel
// and the second output zeroed, unlike bypass, which spreads a mono input to both outputs.
TEST(AUInstance, FailedRenderPassesTheSliceThrough) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kFlakyUid, 48000, 512, 2));
  ASSERT_TRUE(instance.setStateBase64(ClassInfoState(au::kTypeEffect, au::FourCC("tflk"), kTandrelMaker, {{0, 1.0}})));
  Buffers io(1, 2, 64);
  io.run(instance, 64);
  EXPECT_EQ(io.out[0], io.in[0]);
  EXPECT_EQ(io.out[1], std::vector<float>(64, 0.0f)) << "a plain pass-through: no mono spreading";
}

// A change of half a hertz and a block smaller than the loaded 1024 do not restart the unit. The
// sample time shows it: 64 frames were rendered before, so the next slice begins at 64, where a
// restart would give 0.
TEST(AUInstance, ReconfigureKeepsTheUnitForSmallChanges) {
  RegisterRecorder();
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kRecorderUid, 48000, 1024, 2));
  Buffers io(2, 2, 64);
  io.run(instance, 64);
  Recorder::slices.clear();
  EXPECT_TRUE(instance.reconfigure(48000.5, 600)) << "half a hertz and a smaller block";
  io.run(instance, 64);
  ASSERT_EQ(Recorder::slices.size(), 1u);
  EXPECT_EQ(Recorder::slices[0].sampleTime, 64) << "still the same running unit";
  EXPECT_TRUE(instance.reconfigure(0, 0)) << "0 keeps the rate; the block becomes 512";
}

// Follows a unit through a failed reinitialisation. The instance must remember that the unit is
// not running, because comparing only rate and block size would report success on the second
// attempt.
TEST(AUInstance, UnitLeftUninitialisedIsInitialisedAgainBeforeReportingSuccess) {
  RegisterFussy();
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kFussyUid, 48000, 512, 2));
  // This unit halves its input, so a half-level sample proves that it rendered, while a
  // pass-through returns the sample unchanged. Halving is exact in floating point, hence the plain
  // comparison.
  auto rendered = [&instance] {
    Buffers io(2, 2, 64);
    io.run(instance, 64);
    return io.out[0][5] == io.in[0][5] * 0.5f;
  };
  EXPECT_TRUE(rendered());

  // The flag is static and affects every Fussy unit, so it must be cleared again before the
  // recovery below.
  Fussy::refuseInitialize = true;
  EXPECT_FALSE(instance.reconfigure(44100, 512));
  EXPECT_FALSE(rendered()) << "an uninitialised unit passes audio through";
  // The rate and block are those of the failed attempt: nothing seems to
  // change, but the unit is not running.
  EXPECT_FALSE(instance.reconfigure(44100, 512)) << "tried again and failed again";
  // On a running unit this difference would be small enough to ignore; on a stopped one it must
  // not hide the failure.
  EXPECT_FALSE(instance.reconfigure(44100.5, 256));
  EXPECT_FALSE(rendered());

  Fussy::refuseInitialize = false;
  EXPECT_TRUE(instance.reconfigure(44100, 512)) << "tried again and succeeded";
  EXPECT_TRUE(rendered());
  EXPECT_TRUE(instance.reconfigure(44100, 512)) << "a running unit needs nothing";
  EXPECT_TRUE(rendered());
}

// Seconds times rate must be limited before the conversion to int32_t, because converting a double
// outside the range is undefined. At 48000 Hz, 44739.242 s is 2147483616 samples and fits, while
// 44739.25 s is 2147484000 and exceeds INT32_MAX. Negative and non-finite values give 0.
TEST(AUInstance, LatencyOfAFaultyUnitStaysWithinRange) {
  RegisterFussy();
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kFussyUid, 48000, 512, 2));
  const double big = 1e300;
  const struct {
    double seconds;
    int32_t samples;
  } cases[] = {
      {0.0015, 72},
      {44739.242, 2147483616},                // just inside the range
      {44739.25, INT32_MAX},                  // just outside it
      {1e6, INT32_MAX},                       // would wrap to a small number
      {big, INT32_MAX},                       // beyond every integer type
      {-0.5, 0},
      {-big, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) {
    // Neither a reload nor a reconfigure follows, so latencySamples has to ask the unit on every
    // call.
    Fussy::latency = c.seconds;
    EXPECT_EQ(instance.latencySamples(), c.samples) << c.seconds << " s";
  }
}

}  // namespace

namespace {

// The editor calls must return harmlessly without an application object, and a close with nothing
// open is accepted.
TEST(AUInstance, EditorNeedsAWindowSystem) {
  // No QApplication in this process: nothing opens, nothing waits.
  qev::AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", tandrel_test::kGainUid, 48000, 512, 2));
  instance.openEditor("Gain");
  EXPECT_FALSE(instance.isEditorOpen());
  instance.closeEditor();
  EXPECT_TRUE(instance.getLastEditorThumbnailPNG().empty());
  instance.unload();
}

}  // namespace
