// Loopback IO, write heads and the pair's clock.
#include <atomic>
#include <cmath>
#include <thread>

#include "DriverHarness.h"
#include "hal/RtCheck.h"

namespace qevtest {
namespace {

// Joins the pieces as plain text: OneDevice("a", 2) gives [{"id":"a","name":"N","channels":2}].
// The id goes in unescaped, so it must hold no quote or backslash. No sampleRate is given, and
// ZeroTimeStampsFollowTheAnchor counts on 48000 for such a device.
std::string OneDevice(const std::string& id, int channels) {
  return R"([{"id":")" + id + R"(","name":"N","channels":)" + std::to_string(channels) + "}]";
}

// The count is in samples, not frames: 32 stereo frames compare with Silence(64).
std::vector<float> Silence(size_t n) { return std::vector<float>(n, 0.0f); }

// Works on slot 0, a stereo pair whose two devices are cross-connected: what is written to
// EngineDevice(0), object 1000, is read from AppDevice(0), object 100, and the other way round
// through a second ring. Several tests write and read without StartIO, so both operations must
// also work on a device that is not running.
class DriverIOTest : public DriverTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because it loads the driver that Configure then talks to.
    DriverTest::SetUp();
    Configure(OneDevice("a", 2));
  }

  // Reads `frames` frames of `channels` from the app-facing device of slot 0.
  std::vector<float> ReadApp(double t, uint32_t frames, uint32_t channels = 2) {
    // The -7 filling tells a driver that wrote zeros from one that left the buffer alone; neither
    // Silence nor the ramps used here contain it. The buffer is sized from `channels`, so a caller
    // must pass the count the reader's IO runs with, which can differ from the configured one.
    std::vector<float> got(size_t(frames) * channels, -7.0f);
    EXPECT_EQ(Read(d(), AppDevice(0), t, frames, got.data()), kHalNoError);
    return got;
  }
  uint32_t Running(HalObjectID device) { return U32(d(), device, kHalPropDeviceIsRunning); }
};

TEST_F(DriverIOTest, ReadBeforeAnyWriteIsSilence) {
  EXPECT_EQ(ReadApp(0, 32), Silence(64));
  std::vector<float> got(64, -7.0f);
  // The engine device reads the ring of the other direction, here at a time other than 0, so
  // neither direction nor position matters for the silence.
  ASSERT_EQ(Read(d(), EngineDevice(0), 512, 32, got.data()), kHalNoError);
  EXPECT_EQ(got, Silence(64));
}

TEST_F(DriverIOTest, ReaderSeesOnlyWhatTheHeadCovers) {
  // Sample c of frame i is 1 + 2i + c, so no sample is 0 and a silent frame cannot pass for a
  // written one. The write covers frames 1000 to 1063 and leaves the head at 1064.
  std::vector<float> ramp = Ramp(64, 2, 1.0f);
  ASSERT_EQ(Write(d(), EngineDevice(0), 1000, 64, ramp.data()), kHalNoError);
  auto slice = [&](size_t fromFrame, size_t frames) {
    return std::vector<float>(ramp.begin() + fromFrame * 2, ramp.begin() + (fromFrame + frames) * 2);
  };
  // A block is readable only if its end, t + frames, does not pass the head at 1064. Time 1001
  // with 64 frames ends at 1065, and the whole block is silent, not just its last frame. Time
  // 999.5 has to become 1000, since 999 would give a silent first frame and a shifted ramp. Times
  // that cannot be used still return kHalNoError with silence, as ReadApp checks the status for
  // each row.
  struct Case {
    const char* what;
    double t;
    uint32_t frames;
    std::vector<float> expected;
  } cases[] = {
      {"the written block", 1000, 64, ramp},
      {"its last frame", 1063, 1, slice(63, 1)},
      {"a block inside", 1010, 20, slice(10, 20)},
      {"head at t + F - 1", 1001, 64, Silence(128)},
      {"one frame too many", 1000, 65, Silence(130)},
      {"half a frame rounds away from zero", 999.5, 64, ramp},
      {"a ring or more behind the head", 1064 - 65536, 16, Silence(32)},
      {"just inside the ring", 1064 - 65535, 16, Silence(32)},  // never written this run
      {"frames before the run started are silence", 990, 20,
       [&] {
         // Frames 990 to 999 come before the first written frame and give 20 zero samples; frames
         // 1000 to 1009 are the ramp's first ten. The block ends at 1010, below the head, so here
         // silence applies frame by frame.
         std::vector<float> v = Silence(20);
         auto tail = slice(0, 10);
         v.insert(v.end(), tail.begin(), tail.end());
         return v;
       }()},
      {"not a finite time", NAN, 16, Silence(32)},
      {"a time beyond the ring arithmetic", 1e300, 16, Silence(32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadApp(c.t, c.frames), c.expected);
  }
  // The engine device reads the other ring, which nobody wrote.
  std::vector<float> other(128, -7.0f);
  ASSERT_EQ(Read(d(), EngineDevice(0), 1000, 64, other.data()), kHalNoError);
  EXPECT_EQ(other, Silence(128));
}

TEST_F(DriverIOTest, WriteAcrossTheEndOfTheRing) {
  // s is 196602, ring position 65530. Block frames 0 to 5 fill positions 65530 to 65535 and frames
  // 6 to 15 wrap to positions 0 to 9. This test also covers the direction from the app device to
  // the engine device.
  const int64_t s = 3 * kRingFrames - 6;
  std::vector<float> ramp = Ramp(16, 2, 100.0f);
  ASSERT_EQ(Write(d(), AppDevice(0), double(s), 16, ramp.data()), kHalNoError);
  std::vector<float> got(32, -7.0f);
  ASSERT_EQ(Read(d(), EngineDevice(0), double(s), 16, got.data()), kHalNoError);
  EXPECT_EQ(got, ramp);
  // The head is s + 16: the block one frame later is not covered.
  ASSERT_EQ(Read(d(), EngineDevice(0), double(s + 1), 16, got.data()), kHalNoError);
  EXPECT_EQ(got, Silence(32));
  // Ring frames 0..9 hold the block's frames 6..15.
  ASSERT_EQ(Read(d(), EngineDevice(0), double(s + 6), 10, got.data()), kHalNoError);
  // This read fills only the first 20 of the 32 samples, so only those are compared. Frame 6 of
  // the ramp begins at sample 12.
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 20), std::vector<float>(ramp.begin() + 12, ramp.end()));
}

TEST_F(DriverIOTest, StartAndStopCountClients) {
  std::vector<float> ramp = Ramp(32, 2, 1.0f);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 1), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 2), kHalNoError);
  EXPECT_EQ(Running(EngineDevice(0)), 1u);
  EXPECT_EQ(Running(AppDevice(0)), 0u) << "each device has its own count";
  ASSERT_EQ(Write(d(), EngineDevice(0), 0, 32, ramp.data()), kHalNoError);
  ASSERT_EQ(table()->StopIO(d(), EngineDevice(0), 1), kHalNoError);
  EXPECT_EQ(Running(EngineDevice(0)), 1u);
  EXPECT_EQ(ReadApp(0, 32), ramp) << "one client still runs: the head stays";
  ASSERT_EQ(table()->StopIO(d(), EngineDevice(0), 2), kHalNoError);
  EXPECT_EQ(Running(EngineDevice(0)), 0u);
  // The same block was readable a moment ago and its samples were not overwritten, so the silence
  // comes from the dropped head alone.
  EXPECT_EQ(ReadApp(0, 32), Silence(64)) << "the last stop drops the head";
  EXPECT_EQ(table()->StopIO(d(), EngineDevice(0), 2), kHalNoError) << "a stop at 0 changes nothing";
  EXPECT_EQ(Running(EngineDevice(0)), 0u);
  // Shows that the extra stop left the count at 0: had it gone to -1, this start would bring it
  // back to 0 and the device would not count as running.
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 3), kHalNoError);
  EXPECT_EQ(Running(EngineDevice(0)), 1u);

  // In order: the plug-in object, slot 0's input stream, the device of a slot without
  // configuration, an identifier of no object kind, and 0. Only device objects of a slot in use
  // can be started or stopped.
  for (HalObjectID bad : {HalObjectID(1), HalObjectID(101), AppDevice(5), HalObjectID(103), HalObjectID(0)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(table()->StartIO(d(), bad, 0), kHalBadObjectError);
    EXPECT_EQ(table()->StopIO(d(), bad, 0), kHalBadObjectError);
  }
}

TEST_F(DriverIOTest, ZeroTimeStampsFollowTheAnchor) {
  // The manual clock must be in place before SetConfig, because the new slot takes its anchor from
  // the clock at that moment. The id changes from "a" to "b" so that the slot counts as new.
  ManualClock clock(1'000'000'000);
  ASSERT_EQ(SetConfig(d(), OneDevice("b", 2)), kHalNoError);  // new slot: anchor = now
  const uint64_t anchor = clock.now();
  // About 341,333,333.3 ticks. The expected host times truncate the product of count and period,
  // not a truncated period times the count, so the rounding error does not grow: 1000 periods give
  // anchor + 341,333,333,333, while 1000 times the truncated period would be 333 ticks short.
  const double period = 1e9 / 48000.0 * 16384;  // host ticks (nanoseconds) per 16384 frames
  // The answer is the last period boundary at or before now. At 2.5 periods that is boundary 2, so
  // sample time 2 * 16384 = 32768 and the host time of that boundary. Before the anchor there is
  // no boundary yet: the sample time is 0 and the host time is now itself, so it never lies in the
  // future.
  struct Case {
    const char* what;
    uint64_t now;
    double sampleTime;
    uint64_t hostTime;
  } cases[] = {
      {"at the anchor", anchor, 0, anchor},
      {"inside the first period", anchor + uint64_t(period) - 1, 0, anchor},
      {"two and a half periods on", anchor + uint64_t(2.5 * period), 32768, anchor + uint64_t(2 * period)},
      {"many periods on", anchor + uint64_t(1000.2 * period), 16384000.0, anchor + uint64_t(1000 * period)},
      {"before the anchor", anchor - 5, 0, anchor - 5},
  };
  uint64_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.set(c.now);
    for (HalObjectID device : {AppDevice(0), EngineDevice(0)}) {
      double sampleTime = -1;
      uint64_t hostTime = 0, thisSeed = 0;
      ASSERT_EQ(table()->GetZeroTimeStamp(d(), device, 0, &sampleTime, &hostTime, &thisSeed), kHalNoError);
      EXPECT_EQ(sampleTime, c.sampleTime);
      EXPECT_EQ(hostTime, c.hostTime);
      // The first nonzero seed becomes the reference for later answers, so the check also holds
      // from one clock position to the next, not just between the two devices.
      if (!seed) seed = thisSeed;
      EXPECT_EQ(thisSeed, seed) << "both devices answer the same seed";
    }
  }

  // The first device of an idle pair sets a new anchor; the second keeps it.
  clock.set(anchor + 77'000'000'000ull);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);
  const uint64_t started = clock.now();
  // Had the second start set the anchor again, the sample time below would be 0. With the engine
  // device's anchor kept, 3.5 periods have passed and the answer is boundary 3, sample time 49152.
  clock.advance(uint64_t(3.5 * period));
  ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);
  double sampleTime = 0;
  uint64_t hostTime = 0;
  ASSERT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(0), 0, &sampleTime, &hostTime, &seed), kHalNoError);
  EXPECT_EQ(sampleTime, 3 * 16384);
  EXPECT_EQ(hostTime, started + uint64_t(3 * period));

  EXPECT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(0), 0, nullptr, &hostTime, &seed), kHalBadObjectError);
  EXPECT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(0), 0, &sampleTime, nullptr, &seed), kHalBadObjectError);
  EXPECT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(0), 0, &sampleTime, &hostTime, nullptr), kHalBadObjectError);
  EXPECT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(3), 0, &sampleTime, &hostTime, &seed), kHalBadObjectError);
  EXPECT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(0) + 1, 0, &sampleTime, &hostTime, &seed), kHalBadObjectError);
}

TEST_F(DriverIOTest, OperationsTakenPart) {
  struct Case {
    uint32_t operation;
    bool willDo;
  } cases[] = {
      {kHalIOOperationReadInput, true},     {kHalIOOperationWriteMix, true},   {kHalIOOperationThread, false},
      {kHalIOOperationCycle, false},        {kHalIOOperationMixOutput, false}, {kHalIOOperationProcessOutput, false},
      {kHalIOOperationConvertInput, false},
  };
  for (const Case& c : cases) {
    // Both flags start with the opposite of what is expected, so the driver has to write them.
    // Object 9999 does not exist, which shows that this call answers by operation alone and does
    // not check the object.
    bool willDo = !c.willDo, inPlace = false;
    EXPECT_EQ(table()->WillDoIOOperation(d(), 9999, 0, c.operation, &willDo, &inPlace), kHalNoError);
    EXPECT_EQ(willDo, c.willDo);
    EXPECT_TRUE(inPlace);
  }
  bool flag;
  EXPECT_EQ(table()->WillDoIOOperation(d(), AppDevice(0), 0, kHalIOOperationReadInput, nullptr, &flag),
            kHalBadObjectError);
  EXPECT_EQ(table()->WillDoIOOperation(d(), AppDevice(0), 0, kHalIOOperationReadInput, &flag, nullptr),
            kHalBadObjectError);
  EXPECT_EQ(table()->BeginIOOperation(d(), AppDevice(0), 0, kHalIOOperationReadInput, 16, nullptr), kHalNoError);
  EXPECT_EQ(table()->EndIOOperation(d(), AppDevice(0), 0, kHalIOOperationReadInput, 16, nullptr), kHalNoError);
}

TEST_F(DriverIOTest, DoIOOperationArguments) {
  std::vector<float> buffer(64, -7.0f);
  HalIOCycleInfo info = Cycle(0);
  // Nothing to do comes before the object check.
  EXPECT_EQ(table()->DoIOOperation(d(), 9999, 0, 0, kHalIOOperationReadInput, 0, &info, buffer.data(), nullptr),
            kHalNoError);
  EXPECT_EQ(table()->DoIOOperation(d(), 9999, 0, 0, kHalIOOperationReadInput, 32, nullptr, buffer.data(), nullptr),
            kHalNoError);
  EXPECT_EQ(table()->DoIOOperation(d(), 9999, 0, 0, kHalIOOperationReadInput, 32, &info, nullptr, nullptr),
            kHalNoError);
  // All three calls name a missing object and still succeed, so the tests for zero frames, null
  // cycle info and null buffer come before the object lookup. With all arguments present, the same
  // object is refused just below.
  EXPECT_EQ(buffer, std::vector<float>(64, -7.0f));
  for (HalObjectID bad : {HalObjectID(9999), HalObjectID(101), AppDevice(4), HalObjectID(1)}) {
    EXPECT_EQ(table()->DoIOOperation(d(), bad, 0, 0, kHalIOOperationReadInput, 32, &info, buffer.data(), nullptr),
              kHalBadObjectError);
  }
  EXPECT_EQ(buffer, std::vector<float>(64, -7.0f));
  // Operations other than read and write leave the buffer alone.
  EXPECT_EQ(table()->DoIOOperation(d(), AppDevice(0), 0, 0, kHalIOOperationMixOutput, 32, &info, buffer.data(),
                                   nullptr),
            kHalNoError);
  EXPECT_EQ(buffer, std::vector<float>(64, -7.0f));
  // A write at a time that is not finite changes nothing.
  std::vector<float> ramp = Ramp(32, 2, 1.0f);
  ASSERT_EQ(Write(d(), EngineDevice(0), 0, 32, ramp.data()), kHalNoError);
  // This write offers the -7 samples. If it stored them or moved the head, the read of frames 0 to
  // 31 below would no longer return the ramp.
  ASSERT_EQ(Write(d(), EngineDevice(0), INFINITY, 32, buffer.data()), kHalNoError);
  EXPECT_EQ(ReadApp(0, 32), ramp);
}

// After the writer restarts, ring contents of its earlier run never come
// back, even where the reader's block lies inside the ring window.
TEST_F(DriverIOTest, NoReplayAfterARestart) {
  std::vector<float> first = Ramp(512, 2, 1.0f);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(Write(d(), EngineDevice(0), 0, 512, first.data()), kHalNoError);  // ring frames 0..511
  ASSERT_EQ(table()->StopIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);
  std::vector<float> second = Ramp(512, 2, 5000.0f);
  // The second run covers frames 66560 to 67071, so the head is 67072. The read at 65536 ends
  // below the head and lies only 1536 frames behind it, so head and ring window would both allow
  // it. Only the start of the current run keeps the first run's samples in positions 0 to 511 out.
  ASSERT_EQ(Write(d(), EngineDevice(0), kRingFrames + 1024, 512, second.data()), kHalNoError);
  EXPECT_EQ(ReadApp(kRingFrames, 512), Silence(1024)) << "ring frames 0..511 are from the previous run";
  EXPECT_EQ(ReadApp(kRingFrames + 1024, 512), second);
}

// Frames a writer skips read as silence, not as what the ring held a lap ago.
TEST_F(DriverIOTest, NoReplayAcrossASkippedCycle) {
  std::vector<float> old = Ramp(512, 2, 1.0f);
  ASSERT_EQ(Write(d(), EngineDevice(0), 512, 512, old.data()), kHalNoError);  // ring frames 512..1023
  std::vector<float> a = Ramp(512, 2, 3000.0f), b = Ramp(512, 2, 9000.0f);
  ASSERT_EQ(Write(d(), EngineDevice(0), kRingFrames, 512, a.data()), kHalNoError);
  // The head stands at 66048 and this block begins at 66560. The 512 frames between fall on ring
  // positions 512 to 1023, where `old` still lies, so they have to be cleared. The gap is shorter
  // than 16384 frames, so the run goes on and `a` stays readable.
  ASSERT_EQ(Write(d(), EngineDevice(0), kRingFrames + 1024, 512, b.data()), kHalNoError);  // skips 512 frames
  EXPECT_EQ(ReadApp(kRingFrames, 512), a) << "frames before the gap stay readable";
  EXPECT_EQ(ReadApp(kRingFrames + 512, 512), Silence(1024));
  EXPECT_EQ(ReadApp(kRingFrames + 1024, 512), b);
  // A jump of a whole period or more starts a new run instead.
  std::vector<float> c = Ramp(512, 2, 20000.0f);
  // The head is at kRingFrames + 1536, so the jump is exactly 16384 frames, the smallest that
  // starts a new run. That is why `b` is silent afterwards.
  ASSERT_EQ(Write(d(), EngineDevice(0), kRingFrames + 1536 + 16384, 512, c.data()), kHalNoError);
  EXPECT_EQ(ReadApp(kRingFrames + 1024, 512), Silence(1024));
  EXPECT_EQ(ReadApp(kRingFrames + 1536 + 16384, 512), c);
}

// A reader whose IO runs with more channels than its writer gets silence in
// the channels the writer does not write, not what an earlier run left.
TEST_F(DriverIOTest, ChannelsAboveTheWritersReadAsSilence) {
  ASSERT_EQ(SetConfig(d(), OneDevice("a", 4)), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);     // reader runs with 4 channels
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);  // writer with 4
  // The order matters: both sides started with 4 channels and keep them through this change, so
  // the wide block below still carries 4. Only the writer is then restarted and picks up 2, while
  // the reader goes on with 4.
  ASSERT_EQ(SetConfig(d(), OneDevice("a", 2)), kHalNoError);
  std::vector<float> wide = Ramp(64, 4, 1.0f);
  ASSERT_EQ(Write(d(), EngineDevice(0), 0, 64, wide.data()), kHalNoError);
  ASSERT_EQ(table()->StopIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);  // writer now with 2
  std::vector<float> narrow = Ramp(64, 2, 500.0f);
  // One ring length after the wide block, this write lands on the same ring positions. Without
  // clearing, channels 2 and 3 of each frame would still hold the wide block's samples.
  ASSERT_EQ(Write(d(), EngineDevice(0), kRingFrames, 64, narrow.data()), kHalNoError);
  std::vector<float> got = ReadApp(kRingFrames, 64, 4);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(got[i * 4 + 0], narrow[i * 2 + 0]);
    EXPECT_EQ(got[i * 4 + 1], narrow[i * 2 + 1]);
    EXPECT_EQ(got[i * 4 + 2], 0.0f);
    EXPECT_EQ(got[i * 4 + 3], 0.0f);
  }
}

// IO that runs keeps the format it started with while the configuration
// changes the pair's channel count or gives its slot to another id. The
// buffers here are sized exactly, so the sanitizer build catches any access
// past them.
TEST_F(DriverIOTest, RunningIOKeepsItsFormat) {
  constexpr uint32_t F = 256;
  // One round in each direction with blocks of exactly F frames. The ramp's base is the time t, so
  // the content changes from call to call. The way back is not compared; it is there for the
  // buffer accesses.
  auto cycle = [&](uint32_t channels, double t) {
    std::vector<float> out = Ramp(F, channels, t);
    EXPECT_EQ(Write(d(), EngineDevice(0), t, F, out.data()), kHalNoError);
    std::vector<float> in(size_t(F) * channels, -7.0f);
    EXPECT_EQ(Read(d(), AppDevice(0), t, F, in.data()), kHalNoError);
    EXPECT_EQ(in, out);
    std::vector<float> back(size_t(F) * channels);
    EXPECT_EQ(Write(d(), AppDevice(0), t, F, back.data()), kHalNoError);
    EXPECT_EQ(Read(d(), EngineDevice(0), t, F, back.data()), kHalNoError);
  };
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);
  cycle(2, 0);

  // If the driver took the new count for running IO, 256 frames would touch 2048 samples in
  // buffers of 512.
  ASSERT_EQ(SetConfig(d(), OneDevice("a", 8)), kHalNoError);
  EXPECT_EQ(Channels(d(), AppDevice(0) + 1), 2u) << "the streams report the format the IO runs with";
  cycle(2, F);

  ASSERT_EQ(SetConfig(d(), OneDevice("b", 32)), kHalNoError);  // slot 0 goes to a new id
  EXPECT_EQ(String(d(), AppDevice(0), kHalPropDeviceUID), "com.qev.virodazarov.vdev.b");
  EXPECT_EQ(Running(AppDevice(0)), 1u) << "the server's IO on the object still runs";
  cycle(2, 2 * F);

  ASSERT_EQ(SetConfig(d(), "[]"), kHalNoError);  // freed while running
  EXPECT_EQ(table()->StopIO(d(), AppDevice(0), 0), kHalNoError) << "the matching stop is still counted";
  // The app device's single start is used up and its slot is gone, so this stop is refused. In a
  // slot still in use, a stop at 0 succeeds, as StartAndStopCountClients shows. The engine
  // device's own start is still open and can be stopped.
  EXPECT_EQ(table()->StopIO(d(), AppDevice(0), 0), kHalBadObjectError);
  EXPECT_EQ(table()->StopIO(d(), EngineDevice(0), 0), kHalNoError);

  ASSERT_EQ(SetConfig(d(), OneDevice("c", 6)), kHalNoError);
  EXPECT_EQ(Running(AppDevice(0)), 0u);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);
  EXPECT_EQ(Channels(d(), EngineDevice(0) + 2), 6u);
  cycle(6, 3 * F);

  // The new count takes effect once the IO has stopped and starts again.
  ASSERT_EQ(SetConfig(d(), OneDevice("c", 1)), kHalNoError);
  cycle(6, 4 * F);
  // Both devices stop before either starts again, so each side picks up the single channel and the
  // round trip compares equal formats.
  ASSERT_EQ(table()->StopIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StopIO(d(), AppDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), EngineDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);
  EXPECT_EQ(Channels(d(), AppDevice(0) + 1), 1u);
  cycle(1, 5 * F);
}

// Stops racing each other never take the count below zero.
TEST_F(DriverIOTest, ConcurrentStopsNeverUnderflow) {
  for (int round = 0; round < 200; ++round) {
    // Six threads share three starts, so three stops find nothing to count down. The flag holds
    // the threads back until all have been created, so that their calls overlap. A check and a
    // decrement done as two separate steps could then go below 0.
    constexpr int kStarts = 3;
    for (int i = 0; i < kStarts; ++i) ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts + 3; ++i)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        table()->StopIO(d(), AppDevice(0), 0);
      });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(Running(AppDevice(0)), 0u) << "round " << round;
  }
  ASSERT_EQ(table()->StartIO(d(), AppDevice(0), 0), kHalNoError);
  ASSERT_EQ(table()->StopIO(d(), AppDevice(0), 0), kHalNoError);
  EXPECT_EQ(Running(AppDevice(0)), 0u);
}

// The IO entry points neither allocate nor lock.
TEST_F(DriverIOTest, IOPathIsRealTimeSafe) {
  // Without a working detector, a violation count of 0 would prove nothing.
  ASSERT_TRUE(HalRtCheckIsArmed()) << "the detector must see allocations and locks in this process";
  constexpr uint32_t F = 512;
  // The buffers are made before the reset and the scope, so their allocation is not counted
  // against the driver.
  std::vector<float> out = Ramp(F, 2, 1.0f), in(F * 2);
  HalIOCycleInfo info = Cycle(0);
  HalRtCheckReset();
  {
    hal::RtScope realTime;
    table()->StartIO(d(), EngineDevice(0), 0);
    table()->StartIO(d(), AppDevice(0), 0);
    for (int cycle = 0; cycle < 20; ++cycle) {
      // Every third cycle skips ahead, so the gap filling runs too.
      info = Cycle(double(cycle * F + (cycle % 3 == 2 ? 100 : 0)));
      double sampleTime;
      uint64_t hostTime, seed;
      table()->GetZeroTimeStamp(d(), AppDevice(0), 0, &sampleTime, &hostTime, &seed);
      bool willDo, inPlace;
      table()->WillDoIOOperation(d(), AppDevice(0), 0, kHalIOOperationWriteMix, &willDo, &inPlace);
      table()->BeginIOOperation(d(), EngineDevice(0), 0, kHalIOOperationWriteMix, F, &info);
      table()->DoIOOperation(d(), EngineDevice(0), 1002, 0, kHalIOOperationWriteMix, F, &info, out.data(), nullptr);
      table()->DoIOOperation(d(), AppDevice(0), 101, 0, kHalIOOperationReadInput, F, &info, in.data(), nullptr);
      table()->DoIOOperation(d(), AppDevice(0), 102, 0, kHalIOOperationWriteMix, F, &info, out.data(), nullptr);
      // Overwrites what the app device's read put into `in`, so the final comparison checks the
      // way from the app device to the engine device.
      table()->DoIOOperation(d(), EngineDevice(0), 1001, 0, kHalIOOperationReadInput, F, &info, in.data(), nullptr);
      table()->EndIOOperation(d(), EngineDevice(0), 0, kHalIOOperationWriteMix, F, &info);
    }
    table()->StopIO(d(), AppDevice(0), 0);
    table()->StopIO(d(), EngineDevice(0), 0);
  }
  HalRtViolation first[4];
  // At most four violations are copied for the message, while the check below uses the full count.
  // The text is built after the scope has ended, because strings may allocate.
  size_t kept = HalRtCheckCopyViolations(first, 4);
  std::string sites;
  for (size_t i = 0; i < kept; ++i) {
    char line[256];
    HalRtCheckDescribe(&first[i], line, sizeof line);
    sites += std::string(line) + "\n";
  }
  EXPECT_EQ(HalRtCheckViolationCount(), 0u) << sites;
  EXPECT_EQ(in, out) << "the last cycle's audio went round the loop";
}

}  // namespace
}  // namespace qevtest
