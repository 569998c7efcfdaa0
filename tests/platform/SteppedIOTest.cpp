// IO procedures in stepped time: the timing model's sample and host times,
// zeroed outputs summed over procedures, the start/stop/destroy guarantees,
// determinism, clock error, and reconfiguration of a running device.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ServerTestSupport.h"

using namespace haltest;

namespace {

constexpr double kRate = 48000;
uint64_t framesToTicks(uint64_t frames, double rate = kRate) {
  return static_cast<uint64_t>(std::ceil(frames * 1e9 / rate));
}

// One callback as a procedure saw it.
struct Seen {
  HalTimeStamp now, in, out;
  uint64_t hostNow;
  uint32_t inBuffers, outBuffers;
  std::vector<uint32_t> outChannels, outBytes;
  std::vector<float> input;  // first input buffer
  bool outputZeroed;
};

struct Recorder {
  std::vector<Seen> seen;  // the stepped clock runs callbacks on the test's thread
  float write = 0;         // written to every output sample
  static HalStatus proc(HalObjectID, const HalTimeStamp* now, const HalBufferList* in, const HalTimeStamp* inTime,
                        HalBufferList* out, const HalTimeStamp* outTime, void* context) {
    auto* r = static_cast<Recorder*>(context);
    Seen s{*now, *inTime, *outTime, HalHostTimeNow(), in ? in->count : 0, out ? out->count : 0, {}, {}, {}, true};
    if (in && in->count && in->buffers[0].data) {
      const float* p = static_cast<const float*>(in->buffers[0].data);
      s.input.assign(p, p + in->buffers[0].byteSize / sizeof(float));
    }
    for (uint32_t b = 0; out && b < out->count; ++b) {
      s.outChannels.push_back(out->buffers[b].channels);
      s.outBytes.push_back(out->buffers[b].byteSize);
      auto* p = static_cast<float*>(out->buffers[b].data);
      for (uint32_t i = 0; i < out->buffers[b].byteSize / sizeof(float); ++i) {
        s.outputZeroed = s.outputZeroed && p[i] == 0.0f;
        p[i] = r->write;
      }
    }
    r->seen.push_back(std::move(s));
    return kHalNoError;
  }
};

class SteppedIO : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.status, kHalNoError);
    mic_ = deviceByUID("hal.sim.builtin-microphone");
    out_ = deviceByUID("hal.sim.builtin-output");
    usb_ = deviceByUID("hal.sim.usb-interface");
  }
  Server server_;
  HalObjectID mic_ = 0, out_ = 0, usb_ = 0;
};

TEST_F(SteppedIO, CyclesFollowTheTimingModel) {
  HalSignal ramp;
  ramp.kind = kHalSignalRamp;
  ASSERT_EQ(HalTestSetInputSignal(mic_, kHalWildcard, ramp), kHalNoError);
  Recorder r;
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(mic_, &Recorder::proc, &r, &proc), kHalNoError);
  const uint64_t start = HalHostTimeNow();
  ASSERT_EQ(HalDeviceStart(mic_, proc), kHalNoError);
  EXPECT_EQ(getU32(mic_, kHalPropDeviceIsRunning), 1u);
  EXPECT_EQ(HalClockNextDueTime(), hostAt(start, 0, kRate, 512));
  // Just before the first cycle is due nothing runs; then one cycle per buffer.
  ASSERT_EQ(HalClockAdvanceTo(hostAt(start, 0, kRate, 512) - 1), kHalNoError);
  EXPECT_TRUE(r.seen.empty());
  ASSERT_EQ(HalClockAdvanceTo(hostAt(start, 0, kRate, 512 * 5)), kHalNoError);
  ASSERT_EQ(r.seen.size(), 5u);
  for (size_t k = 0; k < r.seen.size(); ++k) {
    SCOPED_TRACE(k);
    const Seen& s = r.seen[k];
    const double n = 512.0 * (k + 1);
    EXPECT_EQ(s.now.sampleTime, n);
    EXPECT_EQ(s.now.hostTime, hostAt(start, 0, kRate, n));
    EXPECT_EQ(s.hostNow, s.now.hostTime);  // host time during a stepped cycle is its due time
    EXPECT_EQ(s.in.sampleTime, n - 512 - 16);  // input safety offset 16
    EXPECT_EQ(s.in.hostTime, hostAt(start, 0, kRate, n - 528));
    EXPECT_EQ(s.out.sampleTime, n + 512);  // no output, no output safety offset
    EXPECT_EQ(s.now.rateScalar, 1.0);
    ASSERT_EQ(s.input.size(), 512u);
    // Input frame i is the signal at sample time − input latency (24).
    std::vector<float> expected(512);
    ASSERT_EQ(HalSignalRender(ramp, kRate, static_cast<int64_t>(s.in.sampleTime) - 24, 512, 1, expected.data()),
              kHalNoError);
    EXPECT_EQ(s.input, expected);
  }
  HalTimeStamp now{};
  ASSERT_EQ(HalDeviceGetCurrentTime(mic_, &now), kHalNoError);
  EXPECT_NEAR(now.sampleTime, 2560.0, 1e-3);
  ASSERT_EQ(HalDeviceStop(mic_, proc), kHalNoError);
  EXPECT_EQ(getU32(mic_, kHalPropDeviceIsRunning), 0u);
  EXPECT_EQ(HalDeviceGetCurrentTime(mic_, &now), kHalNotRunningError);
  EXPECT_EQ(HalClockNextDueTime(), UINT64_MAX);
  ASSERT_EQ(HalDeviceDestroyIOProcID(mic_, proc), kHalNoError);
}

TEST_F(SteppedIO, OutputsAreZeroedPerProcedureAndSummed) {
  Recorder a, b, c;
  a.write = 0.25f;
  b.write = 0.5f;
  c.write = 0.0f;
  HalIOProcID pa = 0, pb = 0, pc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(usb_, &Recorder::proc, &a, &pa), kHalNoError);
  ASSERT_EQ(HalDeviceCreateIOProcID(usb_, &Recorder::proc, &b, &pb), kHalNoError);
  ASSERT_EQ(HalDeviceCreateIOProcID(usb_, &Recorder::proc, &c, &pc), kHalNoError);
  ASSERT_EQ(HalTestCaptureStart(usb_, 48000), kHalNoError);
  for (HalIOProcID p : {pa, pb, pc}) ASSERT_EQ(HalDeviceStart(usb_, p), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 3)), kHalNoError);
  for (const Recorder* r : {&a, &b, &c}) {
    ASSERT_EQ(r->seen.size(), 3u);
    for (const Seen& s : r->seen) {
      EXPECT_TRUE(s.outputZeroed);
      EXPECT_EQ(s.inBuffers, 1u);
      EXPECT_EQ(s.outChannels, std::vector<uint32_t>{2});
      EXPECT_EQ(s.outBytes, std::vector<uint32_t>{512 * 2 * 4});
      EXPECT_EQ(s.out.sampleTime, s.now.sampleTime + 512 + 24);  // output safety offset 24
    }
  }
  HalTestRecording capture;
  ASSERT_EQ(HalTestCaptureRead(usb_, &capture), kHalNoError);
  ASSERT_EQ(capture.blocks.size(), 3u);
  EXPECT_EQ(capture.channels, 2u);
  EXPECT_EQ(capture.blocks[0].sampleTime, a.seen[0].out.sampleTime);
  EXPECT_EQ(capture.blocks[0].hostTime, a.seen[0].out.hostTime);
  for (float v : capture.samples) ASSERT_EQ(v, 0.75f);

  // Stopping one procedure takes it out of the sum from the next cycle on.
  ASSERT_EQ(HalDeviceStop(usb_, pa), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512)), kHalNoError);
  ASSERT_EQ(HalTestCaptureRead(usb_, &capture), kHalNoError);
  ASSERT_EQ(capture.blocks.size(), 4u);
  EXPECT_EQ(capture.samples.back(), 0.5f);
  EXPECT_EQ(a.seen.size(), 3u);
  for (HalIOProcID p : {pa, pb, pc}) EXPECT_EQ(HalDeviceDestroyIOProcID(usb_, p), kHalNoError);
}

TEST_F(SteppedIO, ProcedureCallsAndTheirErrors) {
  Recorder r;
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(out_, &Recorder::proc, &r, &p), kHalNoError);
  EXPECT_EQ(HalDeviceStart(out_, p), kHalNoError);
  EXPECT_EQ(HalDeviceStart(out_, p), kHalNoError);  // already started: nothing counts
  EXPECT_EQ(HalDeviceStop(out_, p), kHalNoError);
  EXPECT_EQ(getU32(out_, kHalPropDeviceIsRunning), 0u);  // one stop undoes both starts
  EXPECT_EQ(HalDeviceStop(out_, p), kHalNoError);
  EXPECT_EQ(HalDeviceStart(out_, p + 1), kHalBadIOProcError);
  EXPECT_EQ(HalDeviceStart(mic_, p), kHalBadIOProcError);  // another device's id
  EXPECT_EQ(HalDeviceStart(424242, p), kHalBadDeviceError);
  EXPECT_EQ(HalDeviceCreateIOProcID(out_, nullptr, nullptr, &p), kHalIllegalOperationError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(out_, p), kHalNoError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(out_, p), kHalBadIOProcError);
  EXPECT_EQ(HalDeviceStart(out_, p), kHalBadIOProcError);

  std::vector<HalIOProcID> ids(64);
  for (auto& id : ids) ASSERT_EQ(HalDeviceCreateIOProcID(out_, &Recorder::proc, &r, &id), kHalNoError);
  HalIOProcID extra = 0;
  EXPECT_EQ(HalDeviceCreateIOProcID(out_, &Recorder::proc, &r, &extra), kHalIllegalOperationError);
  ASSERT_EQ(HalDeviceDestroyIOProcID(out_, ids[10]), kHalNoError);
  ASSERT_EQ(HalDeviceCreateIOProcID(out_, &Recorder::proc, &r, &extra), kHalNoError);
  EXPECT_NE(extra, ids[10]);  // a reused slot gets a new id
  EXPECT_EQ(HalDeviceStart(out_, ids[10]), kHalBadIOProcError);
}

// Stop and destroy from inside a procedure: no further call, the device's IO
// stops once the cycle is over, and the context is released outside the cycle.
struct SelfStopping {
  HalObjectID device = 0;
  HalIOProcID id = 0;
  int calls = 0;
  bool destroy = false;
  bool released = false;
  bool releasedDuringCall = false;
  static HalStatus proc(HalObjectID, const HalTimeStamp*, const HalBufferList*, const HalTimeStamp*, HalBufferList*,
                        const HalTimeStamp*, void* context) {
    auto* s = static_cast<SelfStopping*>(context);
    ++s->calls;
    if (s->calls == 2) {
      EXPECT_EQ(s->destroy ? HalDeviceDestroyIOProcID(s->device, s->id) : HalDeviceStop(s->device, s->id), kHalNoError);
      s->releasedDuringCall = s->released;
    }
    return kHalNoError;
  }
  static void release(void* context) { static_cast<SelfStopping*>(context)->released = true; }
};

TEST_F(SteppedIO, StopAndDestroyFromInsideTheProcedure) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    SelfStopping s;
    s.device = out_;
    s.destroy = destroy;
    ASSERT_EQ(HalDeviceCreateIOProcIDWithRelease(out_, &SelfStopping::proc, &s, &SelfStopping::release, &s.id),
              kHalNoError);
    ASSERT_EQ(HalDeviceStart(out_, s.id), kHalNoError);
    ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 6)), kHalNoError);
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(getU32(out_, kHalPropDeviceIsRunning), 0u);
    EXPECT_EQ(HalClockNextDueTime(), UINT64_MAX);
    EXPECT_FALSE(s.releasedDuringCall);
    EXPECT_EQ(s.released, destroy);
    if (!destroy) {
      EXPECT_EQ(HalDeviceDestroyIOProcID(out_, s.id), kHalNoError);
      EXPECT_TRUE(s.released);
    }
  }
}

TEST_F(SteppedIO, DueCyclesRunInTimeThenDeviceOrder) {
  struct Log {
    std::vector<std::pair<uint64_t, HalObjectID>> order;
    static HalStatus proc(HalObjectID device, const HalTimeStamp* now, const HalBufferList*, const HalTimeStamp*,
                          HalBufferList*, const HalTimeStamp*, void* context) {
      static_cast<Log*>(context)->order.emplace_back(now->hostTime, device);
      return kHalNoError;
    }
  } log;
  ASSERT_EQ(setU32(usb_, kHalPropBufferFrameSize, 256), kHalNoError);
  HalIOProcID p1 = 0, p2 = 0;
  // Started in the opposite order of their ids, at the same host time.
  ASSERT_EQ(HalDeviceCreateIOProcID(usb_, &Log::proc, &log, &p1), kHalNoError);
  ASSERT_EQ(HalDeviceCreateIOProcID(mic_, &Log::proc, &log, &p2), kHalNoError);
  ASSERT_EQ(HalDeviceStart(usb_, p1), kHalNoError);
  ASSERT_EQ(HalDeviceStart(mic_, p2), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(2048)), kHalNoError);
  ASSERT_EQ(log.order.size(), 8u + 4u);
  EXPECT_TRUE(std::is_sorted(log.order.begin(), log.order.end()));
  EXPECT_LT(mic_, usb_);
  EXPECT_EQ(log.order[1], std::make_pair(log.order[1].first, mic_));  // at 512 frames both are due: mic first
  EXPECT_EQ(log.order[2], std::make_pair(log.order[1].first, usb_));
  ASSERT_EQ(HalDeviceDestroyIOProcID(usb_, p1), kHalNoError);
  ASSERT_EQ(HalDeviceDestroyIOProcID(mic_, p2), kHalNoError);
}

// Noise through a pass-through procedure on the interface, captured: two runs
// on freshly started servers give the same samples at the same times.
std::vector<float> passThroughRun(std::vector<HalTestBlock>* blocks) {
  const HalObjectID usb = deviceByUID("hal.sim.usb-interface");
  HalSignal noise;
  noise.kind = kHalSignalNoise;
  noise.seed = 99;
  EXPECT_EQ(HalTestSetInputSignal(usb, kHalWildcard, noise), kHalNoError);
  HalDeviceIOFunction copy = [](const HalTimeStamp&, const HalBufferList* in, const HalTimeStamp&,
                                HalBufferList* out, const HalTimeStamp&) {
    std::memcpy(out->buffers[0].data, in->buffers[0].data, out->buffers[0].byteSize);
  };
  HalIOProcID p = 0;
  EXPECT_EQ(HalDeviceCreateIOProcIDWithFunction(usb, copy, &p), kHalNoError);
  EXPECT_EQ(HalTestCaptureStart(usb, 48000), kHalNoError);
  EXPECT_EQ(HalDeviceStart(usb, p), kHalNoError);
  EXPECT_EQ(HalClockAdvance(framesToTicks(512 * 20)), kHalNoError);
  HalTestRecording capture;
  EXPECT_EQ(HalTestCaptureRead(usb, &capture), kHalNoError);
  *blocks = capture.blocks;
  return capture.samples;
}

TEST_F(SteppedIO, SteppedRunsAreDeterministic) {
  std::vector<HalTestBlock> firstBlocks, secondBlocks;
  const std::vector<float> first = passThroughRun(&firstBlocks);
  ASSERT_EQ(HalServerRestart(), kHalNoError);
  const std::vector<float> second = passThroughRun(&secondBlocks);
  ASSERT_EQ(first.size(), 20u * 512 * 2);
  EXPECT_EQ(first, second);
  ASSERT_EQ(firstBlocks.size(), secondBlocks.size());
  for (size_t i = 0; i < firstBlocks.size(); ++i) EXPECT_EQ(firstBlocks[i].sampleTime, secondBlocks[i].sampleTime);
  // A pass-through sends input sample t out at t + 2F + SI + SO, so the
  // captured frame at output time s is the noise at s − 2·512 − 24 − 24 − 40.
  HalSignal noise;
  noise.kind = kHalSignalNoise;
  noise.seed = 99;
  std::vector<float> expected(512 * 2);
  const HalTestBlock& last = firstBlocks.back();
  ASSERT_EQ(HalSignalRender(noise, kRate, static_cast<int64_t>(last.sampleTime) - 1024 - 48 - 40, 512, 2, expected.data()),
            kHalNoError);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first.end() - 1024));
}

TEST(SteppedClockError, ADeviceFastByPpmDeliversItsCyclesSooner) {
  TempFolder folder;
  const std::string file = folder.write("devices.json", R"({"devices": [
      {"uid": "fast", "name": "Fast", "clockErrorPpm": 250, "bufferFrameSize": 480, "output": {"streams": [2]}}]})");
  Server server(kHalClockStepped, file);
  ASSERT_EQ(server.status, kHalNoError);
  const HalObjectID fast = deviceByUID("fast");
  Recorder r;
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(fast, &Recorder::proc, &r, &p), kHalNoError);
  const uint64_t start = HalHostTimeNow();
  ASSERT_EQ(HalDeviceStart(fast, p), kHalNoError);
  ASSERT_EQ(HalClockAdvance(1000000000ull), kHalNoError);  // one second
  const double actual = kRate * (1 + 250e-6);
  // 48012 frames a second: the 100th cycle (48000 frames) is due before 1 s.
  ASSERT_EQ(r.seen.size(), 100u);
  for (size_t k = 0; k < r.seen.size(); ++k) {
    EXPECT_EQ(r.seen[k].now.hostTime, hostAt(start, 0, actual, 480.0 * (k + 1)));
    EXPECT_DOUBLE_EQ(r.seen[k].now.rateScalar, 1 + 250e-6);
  }
  EXPECT_LT(r.seen.back().now.hostTime, start + 1000000000ull);
  ASSERT_EQ(HalDeviceDestroyIOProcID(fast, p), kHalNoError);
}

TEST_F(SteppedIO, ChangingTheBufferSizeOrRateOfARunningDeviceRestartsItsTimeline) {
  Recorder r;
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(usb_, &Recorder::proc, &r, &p), kHalNoError);
  ASSERT_EQ(HalDeviceStart(usb_, p), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 2)), kHalNoError);
  ASSERT_EQ(r.seen.size(), 2u);
  const uint64_t change = HalHostTimeNow() + 12345;
  ASSERT_EQ(HalClockAdvanceTo(change), kHalNoError);
  ASSERT_EQ(setU32(usb_, kHalPropBufferFrameSize, 128), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(128 * 3)), kHalNoError);
  ASSERT_EQ(r.seen.size(), 5u);
  EXPECT_EQ(r.seen[2].now.sampleTime, 128.0);
  EXPECT_EQ(r.seen[2].now.hostTime, hostAt(change, 0, kRate, 128));
  EXPECT_EQ(r.seen[2].outBytes, std::vector<uint32_t>{128 * 2 * 4});
  const uint64_t rateChange = HalHostTimeNow();
  ASSERT_EQ(setF64(usb_, kHalPropNominalSampleRate, 96000), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(128 * 2, 96000)), kHalNoError);
  ASSERT_EQ(r.seen.size(), 7u);
  EXPECT_EQ(r.seen[5].now.hostTime, hostAt(rateChange, 0, 96000, 128));
  HalTestIOStats stats;
  ASSERT_EQ(HalTestGetIOStats(usb_, &stats), kHalNoError);
  EXPECT_TRUE(stats.running);
  EXPECT_EQ(stats.timelineStarts, 3u);
  EXPECT_EQ(stats.cycles, 7u);
  EXPECT_EQ(stats.bufferFrameSize, 128u);
  ASSERT_EQ(HalDeviceDestroyIOProcID(usb_, p), kHalNoError);
  EXPECT_FALSE(HalTestGetIOStats(usb_, &stats) == kHalNoError && stats.running);
}

// Reconfiguring from an IO procedure is refused: it would have to wait for
// the very cycle it runs in.
TEST_F(SteppedIO, ReconfiguringFromAProcedureIsRefused) {
  HalObjectID usb = usb_;
  HalStatus seen = kHalNoError;
  HalDeviceIOFunction f = [&](const HalTimeStamp&, const HalBufferList*, const HalTimeStamp&, HalBufferList*,
                              const HalTimeStamp&) { seen = setU32(usb, kHalPropBufferFrameSize, 64); };
  HalIOProcID p = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(usb_, f, &p), kHalNoError);
  ASSERT_EQ(HalDeviceStart(usb_, p), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512)), kHalNoError);
  EXPECT_EQ(seen, kHalIllegalOperationError);
  EXPECT_EQ(getU32(usb_, kHalPropBufferFrameSize), 512u);
  ASSERT_EQ(HalDeviceDestroyIOProcID(usb_, p), kHalNoError);
}

}  // namespace
