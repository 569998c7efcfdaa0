// The judge of the PipeWire tests on recordings made here: tandrel's chain
// and the reference, each clean or broken as a machine or a fault would
// break it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PwTestSupport.h"
#include "SineJudge.h"

namespace {

using pwtest::JudgeSettings;
using pwtest::SineWant;
using pwtest::Track;
using pwtest::Verdict;

constexpr double kRate = 48000, kTone = 1000, kAmplitude = 0.5;
// Where the judge starts in each recording: the two line up to 900 frames,
// within the judge's margin.
constexpr size_t kTandrelFrom = 4800, kReferenceFrom = 4800 + 900;

// A stereo recording of the test sine, both channels alike, made from frame
// `origin` on as the judge reads it: `ratio` plays it that much fast,
// `dropFrames` frames are dropped every `dropEvery` frames (from frame
// `dropPhase` of the recording on, up to `dropUntil` seconds after
// `origin` where that is set) and at each of `dropsAt` (seconds from
// `origin`), a tenth of a quantum of zeros (a missed cycle) comes every
// `zeroEvery` frames, from `silentFrom` seconds after `origin` on it is
// silent (up to `silentTo` where that is set), and between the seconds of
// each of `bends` it plays at that bend's ratio instead.
struct Bend {
  double from, to, ratio;
};
struct Take {
  double seconds = 30, ratio = 1;
  size_t dropEvery = 0, zeroEvery = 0;
  size_t dropFrames = 7;
  size_t dropPhase = 0;
  std::vector<double> dropsAt;
  double silentFrom = 1e9, silentTo = -1;  // silent from: never
  double dropUntil = -1;
  std::vector<Bend> bends;
};

std::vector<float> record(const Take& take, size_t origin) {
  const size_t frames = size_t(take.seconds * kRate);
  std::vector<size_t> drops;
  for (double at : take.dropsAt) drops.push_back(origin + size_t(at * kRate));
  std::vector<float> out(frames * 2);
  double phase = 0.3;
  for (size_t i = 0; i < frames; ++i) {
    double ratio = take.ratio;
    const double at = (double(i) - double(origin)) / kRate;
    for (const Bend& b : take.bends)
      if (at >= b.from && at < b.to) ratio = b.ratio;
    const double step = 2 * M_PI * kTone * ratio / kRate;
    if (take.dropEvery && i > 0 && i % take.dropEvery == take.dropPhase && (take.dropUntil < 0 || at < take.dropUntil))
      phase += step * double(take.dropFrames);
    if (std::find(drops.begin(), drops.end(), i) != drops.end()) phase += step * double(take.dropFrames);
    float x = float(kAmplitude * std::sin(phase));
    phase += step;
    if (take.zeroEvery && i % take.zeroEvery < 51) x = 0;
    if (at >= take.silentFrom && (take.silentTo < 0 || at < take.silentTo)) x = 0;
    out[2 * i] = out[2 * i + 1] = x;
  }
  return out;
}

Take lasting(double seconds) {
  Take t;
  t.seconds = seconds;
  return t;
}
Take dropping(double everySeconds, size_t phase = 0, size_t frames = 7) {
  Take t;
  t.dropEvery = size_t(everySeconds * kRate);
  t.dropPhase = phase;
  t.dropFrames = frames;
  return t;
}
Take droppingAt(std::vector<double> seconds) {
  Take t;
  t.dropsAt = std::move(seconds);
  return t;
}
Take zeroing(double everySeconds) {
  Take t;
  t.zeroEvery = size_t(everySeconds * kRate);
  return t;
}
Take pitched(double ratio) {
  Take t;
  t.ratio = ratio;
  return t;
}
Take bent(std::vector<Bend> bends, std::vector<double> dropsAt = {}) {
  Take t;
  t.bends = std::move(bends);
  t.dropsAt = std::move(dropsAt);
  return t;
}
Take silentFrom(double seconds, double to = -1) {
  Take t;
  t.silentFrom = seconds;
  t.silentTo = to;
  return t;
}
Take droppingUntil(double everySeconds, double until) {
  Take t = dropping(everySeconds, 100);
  t.dropUntil = until;
  return t;
}
Take with(Take t, std::vector<double> dropsAt) {
  t.dropsAt = std::move(dropsAt);
  return t;
}

// The PipeWire tests' own pitch tolerance, so that the cases below show what
// it lets pass.
constexpr double kPitch = pwtest::kPitchOverAStretch;

Track track(const std::string& name, const std::vector<float>& frames, size_t from = 0) {
  Track t;
  t.name = name;
  t.data = frames.data();
  t.stride = 2;
  const size_t n = frames.size() / 2;
  t.frames = [n] { return n; };
  SineWant want;
  want.amplitude = kAmplitude;
  want.pitchTolerance = kPitch;
  t.channels = {{0, want}, {1, want}};
  t.from = from;
  return t;
}

struct Case {
  std::string what;
  Take tandrel, reference;
  Verdict::Kind expected;
  // Seconds at which the reference's chain ran a cycle late for the graph's
  // clock, its frames going on whole (LiveStream's marks).
  std::vector<double> referenceLate = {};
  // Seconds at which the machine held one of tandrel's own audio threads
  // (the log of held threads, as Track::heldCycles).
  std::vector<double> tandrelHeld = {};
  // Could not hold though the reference held over enough of every stretch
  // (the holds of tandrel's threads, or the pitch after its faults, took them).
  bool referenceHeld = false;
  // Seconds at which the test's recorder of tandrel's chain ran a cycle late
  // for the graph's clock (LiveStream's marks on tandrel's track).
  std::vector<double> recorderLate = {};
  // The judge's settings as a test of the PipeWire tests sets them (none:
  // a stretch of 8 s up to a deadline of 20 s, every break counted).
  std::function<void(JudgeSettings&)> tune = {};
};

// The settings of each kind of judgement the PipeWire tests make, lone
// breaks passed over as they are there.
void asLive(JudgeSettings& s) { s.caughtEvery = pwtest::kCaughtEvery; }
// The forced-quanta test and the take-up: a stretch of 12 s, the pitch over
// its last 4 s.
void asTwelveSeconds(JudgeSettings& s) {
  asLive(s);
  s.stretch = size_t(12 * kRate);
  s.pitchFrom = size_t(8 * kRate);
  s.deadline = 24;
}
// The lift test: sound that is to come back, windows of a quarter second.
void asSoundComingBack(JudgeSettings& s) {
  asLive(s);
  s.window = size_t(kRate / 4);
  s.step = size_t(kRate / 20);
  s.awaitSound = true;
}
// A recording of pw-record: one stretch, a margin of a quarter second.
void asOneTake(JudgeSettings& s) {
  asLive(s);
  s.margin = size_t(kRate / 4);
  s.deadline = 0;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

std::vector<Case> cases() {
  std::vector<Case> c = {
      {"both clean", {}, {}, Verdict::kHeld},
      {"frames dropped once a second", dropping(1), {}, Verdict::kTandrelBroke},
      {"a buffer of 32 frames dropped once a second", dropping(1, 0, 32), {}, Verdict::kTandrelBroke},
      {"a missed cycle once a second", zeroing(1), {}, Verdict::kTandrelBroke},
      // One break alone where the reference held is a fault: nothing is
      // looked past.
      {"seven frames dropped once", droppingAt({5.3}), {}, Verdict::kTandrelBroke},
      // A break is excused only where the reference broke at the same time,
      // not by the reference having broken elsewhere in the stretch.
      {"a drop where the reference held beside one of the reference elsewhere", droppingAt({5.3}),
       droppingAt({2.0}), Verdict::kTandrelBroke},
      {"the pitch 0.1 % high", pitched(1.001), {}, Verdict::kTandrelBroke},
      {"the pitch 0.1 % low", pitched(0.999), {}, Verdict::kTandrelBroke},
      {"the pitch 500 ppm high", pitched(1.0005), {}, Verdict::kTandrelBroke},
      {"the pitch 500 ppm low", pitched(0.9995), {}, Verdict::kTandrelBroke},
      // As far off as a ring's drift control takes it once settled.
      {"the pitch 100 ppm high", pitched(1.0001), {}, Verdict::kHeld},
      {"the pitch 500 ppm high from the fourth second on", bent({{4, 30, 1.0005}}), {}, Verdict::kTandrelBroke},
      // A ring that started with the stretch, brought to its target by its
      // fill control.
      {"the pitch 1200 ppm low in the first three seconds", bent({{-1, 3, 0.9988}}), {}, Verdict::kHeld},
      // A ring pulled after a hold of the machine that broke the reference;
      // without a fault of the reference, the same pull is tandrel's.
      {"the pitch 1200 ppm low for two seconds after a break of both", bent({{5, 7, 0.9988}}, {5}),
       droppingAt({5}), Verdict::kHeld},
      {"the pitch 1200 ppm low for two seconds, the reference whole", bent({{5, 7, 0.9988}}), {},
       Verdict::kTandrelBroke},
      // The machine held up the graph now and then: the reference broke,
      // and tandrel's chain in the same places (its own break up to a
      // quarter second after the reference's, what comes out of its rings).
      {"breaks where the reference broke too",
       droppingAt({1.3, 4.1, 4.15, 6.9, 9.2, 13.5}),
       droppingAt({1.3, 4.1, 6.7, 9.2, 13.5}),
       Verdict::kHeld},
      {"a break of tandrel's half a second after the reference's", droppingAt({4.6}), droppingAt({4.1}),
       Verdict::kTandrelBroke},
      // A chain of PipeWire's own that ran a cycle late breaks tandrel, whose
      // engine keeps a clock of its own, there, while the reference's frames
      // go on whole: its late cycle is its break.
      {"a missed cycle where the reference's chain ran a cycle late", droppingAt({5.3}), {}, Verdict::kHeld,
       {5.3}},
      {"a missed cycle half a second after the reference's chain ran a cycle late", droppingAt({5.8}), {},
       Verdict::kTandrelBroke, {5.3}},
      // A cycle that went by without tandrel's node while the machine held
      // its thread is as a late cycle of the reference's chain: the break
      // around it is the machine's. Only there: a dropout every two seconds
      // with the thread held at one of them still breaks where it was not.
      {"a missed cycle where the machine held tandrel's thread", droppingAt({5.3}), {}, Verdict::kHeld, {}, {5.3}},
      {"a missed cycle where tandrel's recorder ran a cycle late", droppingAt({5.3}), {}, Verdict::kHeld, {}, {}, false, {5.3}},
      {"a missed cycle half a second after tandrel's recorder ran a cycle late", droppingAt({5.8}), {},
       Verdict::kTandrelBroke, {}, {}, false, {5.3}},
      {"a missed cycle half a second after the machine held tandrel's thread", droppingAt({5.8}), {},
       Verdict::kTandrelBroke, {}, {5.3}},
      {"a drop every two seconds, the machine holding tandrel's thread at one", dropping(2, 100), {},
       Verdict::kTandrelBroke, {}, {(2 * kRate + 100 - double(kTandrelFrom)) / kRate}},
      // A machine that holds tandrel's threads three times a second leaves
      // nothing to judge: no pass.
      {"a chain broken three times a second where the machine held its thread each time", dropping(1.0 / 3, 100), {},
       Verdict::kMachineCouldNotHold, {}, [] {
         std::vector<double> at;
         for (size_t i = 1; i < 90; ++i) at.push_back((double(i * 16000 + 100) - double(kTandrelFrom)) / kRate);
         return at;
       }(), true},
      // Held every two seconds, its rings pulled after each hold leave no
      // stretch of sine to measure the pitch over.
      {"a chain broken every two seconds where the machine held its thread each time", dropping(2, 100), {},
       Verdict::kMachineCouldNotHold, {}, [] {
         std::vector<double> at;
         for (size_t i = 1; i < 12; ++i) at.push_back((double(i * 96000 + 100) - double(kTandrelFrom)) / kRate);
         return at;
       }(), true},
      // Holds of tandrel's threads at which it broke nothing leave it whole
      // and judged there, its pitch too.
      {"a clean chain whose thread the machine held three times a second", {}, {}, Verdict::kHeld, {}, [] {
         std::vector<double> at;
         for (size_t i = 1; i < 90; ++i) at.push_back((double(i * 16000 + 100) - double(kTandrelFrom)) / kRate);
         return at;
       }()},
      {"the pitch 1200 ppm low for two seconds after a break where the machine held tandrel's thread",
       bent({{5, 7, 0.9988}}, {5}), {}, Verdict::kHeld, {}, {5}},
      // A ring's fill control takes a backlog down over seconds and swings
      // past its target before it settles.
      {"the pitch 1200 ppm high for two seconds, then 900 ppm low for two, after a held break",
       bent({{2, 4, 1.0012}, {4, 6, 0.9991}}, {2}), {}, Verdict::kHeld, {}, {2}},
      {"the pitch 1200 ppm high for two seconds, then 900 ppm low for two, the reference whole",
       bent({{2, 4, 1.0012}, {4, 6, 0.9991}}), {}, Verdict::kTandrelBroke},
      {"a clean chain beside a reference broken three times a second", {}, dropping(1.0 / 3),
       Verdict::kMachineCouldNotHold},
      // Broken every two seconds, the reference still leaves most of each
      // stretch judged (tandrel's breaks there are judged), but no stretch of
      // the pitch outside the pulls after its faults.
      {"a clean chain beside a reference broken every two seconds", {}, dropping(2, 100), Verdict::kMachineCouldNotHold,
       {}, {}, true},
      // A stretch the reference broke over most of is looked past only once
      // tandrel's breaks in it were judged.
      {"a drop where the reference held beside a reference broken three times a second up to 5 s",
       droppingAt({6.5}), droppingUntil(1.0 / 3, 5), Verdict::kTandrelBroke},
      // Excused from a margin before the reference's break, no further.
      {"a drop a quarter second before the reference's", droppingAt({5.0}), droppingAt({5.25}),
       Verdict::kTandrelBroke},
      // A stretch whose pitch the reference's faults left unmeasured tells
      // nothing: the next is measured.
      {"the pitch 500 ppm high, the reference breaking at 4.5 and 6.5 s", with(pitched(1.0005), {4.5, 6.5}),
       droppingAt({4.5, 6.5}), Verdict::kTandrelBroke},
      // A silence of the reference excuses tandrel's breaks around its edges
      // only, not over the windows whose level it took down.
      {"a drop 0.7 s before a 60 ms silence of the reference", droppingAt({4.3}), silentFrom(5.0, 5.06),
       Verdict::kTandrelBroke},
      {"a drop in a 60 ms silence of the reference", droppingAt({5.03}), silentFrom(5.0, 5.06), Verdict::kHeld},
      // Sound that never comes, where the reference held in some windows, is
      // tandrel's.
      {"a silent chain beside a reference broken every 0.3 s over its first 15 s", silentFrom(-100),
       droppingUntil(0.3, 15), Verdict::kTandrelBroke, {}, {}, false, {}, asSoundComingBack},
      // Lone breaks of a stalled CPU pass where a stretch holds fewer than a
      // chain breaking every 3 s makes in it; a second in 8 s does not.
      {"one drop where the reference held, lone breaks passed over", droppingAt({5.3}), {}, Verdict::kHeld, {}, {},
       false, {}, asLive},
      {"two drops 4 s apart where the reference held, lone breaks passed over", droppingAt({2.5, 6.5}), {},
       Verdict::kTandrelBroke, {}, {}, false, {}, asLive},
      {"three drops in 12 s where the reference held, lone breaks passed over", droppingAt({2.5, 6.5, 10.5}), {},
       Verdict::kHeld, {}, {}, false, {}, asTwelveSeconds},
      // A stretch around a switch that may cost one break passes that one.
      {"one drop where the stretch passes one", droppingAt({5.3}), {}, Verdict::kHeld, {}, {}, false, {},
       [](JudgeSettings& s) { s.lonePasses = 1; }},
      {"two drops 1 s apart where the stretch passes one", droppingAt({4.3, 5.3}), {}, Verdict::kTandrelBroke, {}, {},
       false, {}, [](JudgeSettings& s) { s.lonePasses = 1; }},
      // A silence of a block or more is a gap, never passed over; where the
      // reference broke too it is the machine's.
      {"a 768-frame silence where the stretch passes one break", silentFrom(5.0, 5.016), {}, Verdict::kTandrelBroke,
       {}, {}, false, {}, [](JudgeSettings& s) { s.lonePasses = 1; }},
      {"a 768-frame silence where the reference broke too", silentFrom(5.0, 5.016), droppingAt({5.0}),
       Verdict::kHeld, {}, {}, false, {}, [](JudgeSettings& s) { s.lonePasses = 1; }},
      // A drop passed over is a break all the same: the pitch after it is
      // not measured while its ring is pulled back.
      {"the pitch 1200 ppm low for two seconds after a drop passed over", bent({{5, 7, 0.9988}}, {5}), {},
       Verdict::kHeld, {}, {}, false, {}, asLive},
      // The machine breaks both: no verdict on tandrel either way.
      {"both broken", dropping(1.0 / 3), dropping(1.0 / 3), Verdict::kMachineCouldNotHold},
      // A reference whose program ended tells nothing, of the machine nor of
      // tandrel.
      {"a clean chain beside a reference that ends", {}, silentFrom(3), Verdict::kReferenceSilent},
  };
  // A chain that drops seven frames every two or three seconds, at five
  // starting phases each, beside a clean reference.
  for (const double every : {2.0, 3.0})
    for (int phase = 0; phase < 5; ++phase)
      c.push_back({"7 frames dropped every " + std::to_string(int(every)) + " s at phase " + std::to_string(phase),
                   dropping(every, size_t(phase * every * kRate / 5) + 100),
                   {},
                   Verdict::kTandrelBroke});
  // Every kind of judgement the PipeWire tests make, lone breaks passed over
  // as there, still fails a chain that drops seven frames every 3 s, at ten
  // starting phases each.
  const std::pair<const char*, void (*)(JudgeSettings&)> live[] = {{"an 8 s stretch", asLive},
                                                                   {"a 12 s stretch", asTwelveSeconds},
                                                                   {"sound coming back", asSoundComingBack},
                                                                   {"one take", asOneTake}};
  for (const auto& [kind, tune] : live)
    for (int phase = 0; phase < 10; ++phase)
      c.push_back({std::string("7 frames dropped every 3 s at phase ") + std::to_string(phase) + " judged as " + kind,
                   dropping(3, size_t(phase * 3 * kRate / 10) + 100), {}, Verdict::kTandrelBroke, {}, {}, false, {},
                   tune});
  return c;
}

class SineJudgeCases : public ::testing::TestWithParam<Case> {};

TEST_P(SineJudgeCases, TellsTandrelsFaultFromTheMachines) {
  const Case& c = GetParam();
  const std::vector<float> chain = record(c.tandrel, kTandrelFrom), reference = record(c.reference, kReferenceFrom);
  JudgeSettings s;
  s.deadline = 20;
  if (c.tune) c.tune(s);
  // A track's marks at `times` (seconds from its frame `from`), unset where there are none.
  auto marksAt = [](const std::vector<double>& times, size_t from) {
    std::function<std::vector<size_t>(size_t, size_t)> marks;
    if (!times.empty())
      marks = [&times, from](size_t first, size_t end) {
        std::vector<size_t> at;
        for (const double t : times)
          if (const size_t frame = from + size_t(std::lround(t * kRate)); frame >= first && frame < end)
            at.push_back(frame);
        return at;
      };
    return marks;
  };
  Track referenceTrack = track("the microphone", reference, kReferenceFrom);
  referenceTrack.lateCycles = marksAt(c.referenceLate, kReferenceFrom);
  Track tandrelTrack = track("the virtual device", chain, kTandrelFrom);
  for (auto& [channel, want] : tandrelTrack.channels) want.gap = 256;
  tandrelTrack.heldCycles = marksAt(c.tandrelHeld, kTandrelFrom);
  tandrelTrack.lateCycles = marksAt(c.recorderLate, kTandrelFrom);
  const Verdict v = pwtest::judgeAgainstReference(tandrelTrack, referenceTrack, s);
  EXPECT_EQ(v.kind, c.expected) << v.message;
  EXPECT_EQ(v.referenceHeldThroughout(), c.referenceHeld) << v.message;
  if (c.expected == Verdict::kMachineCouldNotHold) {
    EXPECT_NE(v.message.find("the machine could not hold the graph"), std::string::npos) << v.message;
    // It looked at every stretch up to the deadline.
    EXPECT_EQ(v.looked, std::max<size_t>(1, size_t(s.deadline * kRate / s.stretch))) << v.message;
  } else {
    EXPECT_EQ(v.message.find("could not hold"), std::string::npos) << v.message;
    EXPECT_EQ(v.message.find("machine could"), std::string::npos) << v.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, SineJudgeCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.what)
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// A chain at the wrong level fails where the reference holds it.
TEST(SineJudge, ALevelOffIsTandrelsFault) {
  std::vector<float> chain = record({}, 0), reference = record({}, 0);
  for (float& x : chain) x *= 0.9f;
  const Verdict v =
      pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), {});
  EXPECT_EQ(v.kind, Verdict::kTandrelBroke) << v.message;
  EXPECT_NE(v.message.find("level"), std::string::npos) << v.message;
}

// A stretch of a length that seconds do not hold exactly, as long as the
// deadline, is judged once.
TEST(SineJudge, AStretchAsLongAsTheDeadlineIsJudged) {
  const std::vector<float> chain = record(lasting(9), 0), reference = record(lasting(9), 0);
  JudgeSettings s;
  s.stretch = 7 * 60005;  // 8.75072916... s
  s.deadline = double(s.stretch) / kRate;
  const Verdict v =
      pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), s);
  EXPECT_EQ(v.kind, Verdict::kHeld) << v.message;
  EXPECT_EQ(v.looked, 1u);
}

// A recording still being made: the judge waits for its frames, and a
// reference broken all through the first stretch and whole later gives a
// verdict on the next.
TEST(SineJudge, WaitsForFramesStillToCome) {
  const std::vector<float> chain = record(lasting(20), 0), whole = record(lasting(20), 0);
  std::vector<float> reference = whole;
  for (size_t i = 100; i < size_t(8 * kRate); i += 8000) reference[2 * i] += 0.4f;  // broken six times a second
  std::atomic<size_t> written{0};
  Track tandrel = track("the virtual device", chain), ref = track("the microphone", reference);
  tandrel.frames = ref.frames = [&] { return written.load(); };
  std::thread writer([&] {
    for (size_t n = 0; n <= chain.size() / 2; n += 960) {
      written.store(n);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const Verdict v = pwtest::judgeAgainstReference(tandrel, ref, {});
  writer.join();
  EXPECT_EQ(v.kind, Verdict::kHeld) << v.message;
  EXPECT_EQ(v.at, size_t(8 * kRate));
  EXPECT_EQ(v.looked, 2u);
  EXPECT_GT(v.referenceBroke, 0u);
}

// Sound that is to come back after a change of the graph: tandrel's
// silence until then is not judged, the stretch from there on is.
TEST(SineJudge, SoundThatComesBackIsJudgedFromWhereItCame) {
  const std::vector<float> reference = record({}, 0);
  auto silentUntil = [](std::vector<float> frames, double seconds) {
    std::fill(frames.begin(), frames.begin() + long(2 * seconds * kRate), 0.0f);
    return frames;
  };
  JudgeSettings s;
  s.awaitSound = true;
  s.window = size_t(kRate / 4);
  s.step = size_t(kRate / 20);
  s.deadline = 12;
  {
    const std::vector<float> chain = silentUntil(record({}, 0), 1.5);
    const Verdict v =
        pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), s);
    EXPECT_EQ(v.kind, Verdict::kHeld) << v.message;
    EXPECT_GE(v.at, size_t(1.5 * kRate));
    EXPECT_LE(v.at, size_t(1.5 * kRate) + s.window + s.step);
  }
  {
    // Back, but dropping frames every 0.3 s: a quarter second whole comes,
    // the stretch after it is broken.
    const std::vector<float> chain = silentUntil(record(dropping(0.3), 0), 1.5);
    const Verdict v =
        pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), s);
    EXPECT_EQ(v.kind, Verdict::kTandrelBroke) << v.message;
  }
  {
    const std::vector<float> chain(reference.size(), 0.0f);
    const Verdict v =
        pwtest::judgeAgainstReference(track("the virtual device", chain), track("the microphone", reference), s);
    EXPECT_EQ(v.kind, Verdict::kTandrelBroke) << v.message;
    EXPECT_NE(v.message.find("did not come back"), std::string::npos) << v.message;
  }
}

}  // namespace
