// The test controls themselves: loopback cables with their delays and
// latencies, simulated application clients, input signals changed while
// running, injected faults and call counters.
#include <cmath>

#include "ServerTestSupport.h"

using namespace haltest;

namespace {

constexpr double kRate = 48000;
uint64_t framesToTicks(double frames) { return static_cast<uint64_t>(std::ceil(frames * 1e9 / kRate)); }

const char* kDevices = R"({"devices": [
  {"uid": "src", "name": "Source", "bufferFrameSize": 256,
   "output": {"streams": [1, {"channels": 1, "latency": 4}], "latency": 10, "safetyOffset": 6}},
  {"uid": "dst", "name": "Destination", "bufferFrameSize": 128,
   "input": {"streams": [2], "latency": 5, "safetyOffset": 3}}]})";

class TestControls : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = folder_.write("devices.json", kDevices);
    server_ = std::make_unique<Server>(kHalClockStepped, file_);
    ASSERT_EQ(server_->status, kHalNoError);
    src_ = deviceByUID("src");
    dst_ = deviceByUID("dst");
  }
  void TearDown() override {
    for (HalTestAppClient* c : clients_) HalTestAppClientDestroy(c);
  }
  HalTestAppClient* client(HalObjectID device, const HalTestAppClientConfig& config) {
    HalTestAppClient* c = nullptr;
    EXPECT_EQ(HalTestAppClientCreate(device, config, &c), kHalNoError);
    if (c) clients_.push_back(c);
    return c;
  }
  // First recorded sample time whose value on `channel` is above 0.5.
  static int64_t arrival(const HalTestRecording& rec, uint32_t channel) {
    for (const auto& b : rec.blocks)
      for (uint32_t i = 0; i < b.frames; ++i)
        if (rec.samples[(b.firstFrame + i) * rec.channels + channel] > 0.5f)
          return static_cast<int64_t>(b.sampleTime) + i;
    return -1;
  }
  TempFolder folder_;
  std::string file_;
  std::unique_ptr<Server> server_;
  std::vector<HalTestAppClient*> clients_;
  HalObjectID src_ = 0, dst_ = 0;
};

TEST_F(TestControls, CableDelayAddsBothLatenciesOnOneClock) {
  uint32_t cable = 0;
  // Source channel 1 (second stream, stream latency 4) to destination channel 0.
  ASSERT_EQ(HalTestCableCreate(src_, 1, dst_, 0, 100, &cable), kHalNoError);
  HalTestAppClientConfig recordConfig;
  recordConfig.record = true;
  HalTestAppClient* recorder = client(dst_, recordConfig);
  HalTestAppClientConfig playConfig;
  playConfig.play = true;
  playConfig.signal.kind = kHalSignalImpulse;
  playConfig.signal.position = 300;
  HalTestAppClient* player = client(src_, playConfig);
  // Both start at the same host time, so their clocks coincide.
  ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
  ASSERT_EQ(HalTestAppClientStart(player), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(4096)), kHalNoError);

  std::vector<HalTestBlock> played;
  ASSERT_EQ(HalTestAppClientReadPlayed(player, &played), kHalNoError);
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played[0].sampleTime, 256.0 + 256 + 6);  // output time of the first cycle
  EXPECT_EQ(played[0].firstFrame, 0u);
  // Signal frame 300 left at output sample time played[1].sampleTime + 44.
  ASSERT_EQ(played[1].firstFrame, 256u);
  const int64_t sent = static_cast<int64_t>(played[1].sampleTime) + 44;
  HalTestRecording rec;
  ASSERT_EQ(HalTestAppClientReadRecording(recorder, &rec), kHalNoError);
  EXPECT_EQ(arrival(rec, 0), sent + (10 + 4) + 100 + 5);
  EXPECT_EQ(arrival(rec, 1), -1);  // the other channel got nothing
  float v = 0;
  ASSERT_TRUE(rec.sampleAt(sent + 119, 0, &v));
  EXPECT_EQ(v, 1.0f);
  ASSERT_TRUE(rec.sampleAt(sent + 120, 0, &v));
  EXPECT_EQ(v, 0.0f);

  // Without the cable the impulse no longer arrives.
  ASSERT_EQ(HalTestCableDestroy(cable), kHalNoError);
  EXPECT_EQ(HalTestCableDestroy(cable), kHalIllegalOperationError);
  ASSERT_EQ(HalTestAppClientStop(player), kHalNoError);
  ASSERT_EQ(HalTestAppClientStop(recorder), kHalNoError);
}

TEST_F(TestControls, CableFollowsHostTimeBetweenClocksStartedApart) {
  uint32_t cable = 0;
  ASSERT_EQ(HalTestCableCreate(src_, 0, dst_, 1, 0, &cable), kHalNoError);
  HalTestAppClientConfig playConfig;
  playConfig.play = true;
  playConfig.signal.kind = kHalSignalImpulse;
  playConfig.signal.position = 1000;
  HalTestAppClient* player = client(src_, playConfig);
  const uint64_t srcStart = HalHostTimeNow();
  ASSERT_EQ(HalTestAppClientStart(player), kHalNoError);
  // The destination starts 1000.25 frames later.
  const uint64_t offset = framesToTicks(1000.25);
  ASSERT_EQ(HalClockAdvance(offset), kHalNoError);
  const uint64_t dstStart = HalHostTimeNow();
  HalTestAppClientConfig recordConfig;
  recordConfig.record = true;
  HalTestAppClient* recorder = client(dst_, recordConfig);
  ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(6000)), kHalNoError);
  std::vector<HalTestBlock> played;
  ASSERT_EQ(HalTestAppClientReadPlayed(player, &played), kHalNoError);
  int64_t sent = -1;
  for (const auto& b : played)
    if (b.firstFrame <= 1000 && 1000 < b.firstFrame + b.frames) sent = static_cast<int64_t>(b.sampleTime) + 1000 - b.firstFrame;
  ASSERT_GE(sent, 0);
  // Source sample s is at host time srcStart + s·10⁹/R; the destination's
  // sample for the same instant is (that − dstStart)·R/10⁹, plus latencies.
  const double hostOfSent = srcStart + (sent + 10) * 1e9 / kRate;
  const double expected = (hostOfSent - double(dstStart)) * kRate / 1e9 + 5;
  HalTestRecording rec;
  ASSERT_EQ(HalTestAppClientReadRecording(recorder, &rec), kHalNoError);
  EXPECT_EQ(arrival(rec, 1), static_cast<int64_t>(std::floor(expected + 0.5)));
}

TEST_F(TestControls, CaptureAndRecordingHoldSampleTimes) {
  HalTestAppClientConfig playConfig;
  playConfig.play = true;
  playConfig.signal.kind = kHalSignalRamp;
  HalTestAppClient* player = client(src_, playConfig);
  ASSERT_EQ(HalTestCaptureStart(src_, 1000), kHalNoError);
  ASSERT_EQ(HalTestAppClientStart(player), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(256 * 6)), kHalNoError);
  HalTestRecording capture;
  ASSERT_EQ(HalTestCaptureRead(src_, &capture), kHalNoError);
  EXPECT_EQ(capture.channels, 2u);
  ASSERT_EQ(capture.blocks.size(), 3u);  // 1000 frames hold three blocks of 256
  EXPECT_EQ(capture.droppedFrames, 3u * 256);
  std::vector<HalTestBlock> played;
  ASSERT_EQ(HalTestAppClientReadPlayed(player, &played), kHalNoError);
  for (size_t b = 0; b < capture.blocks.size(); ++b) {
    EXPECT_EQ(capture.blocks[b].sampleTime, played[b].sampleTime);
    std::vector<float> expected(256 * 2);
    ASSERT_EQ(HalSignalRender(playConfig.signal, kRate, static_cast<int64_t>(played[b].firstFrame), 256, 2,
                              expected.data()),
              kHalNoError);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), capture.samples.begin() + capture.blocks[b].firstFrame * 2));
  }
  ASSERT_EQ(HalTestCaptureStop(src_), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512)), kHalNoError);
  ASSERT_EQ(HalTestCaptureRead(src_, &capture), kHalNoError);
  EXPECT_EQ(capture.blocks.size(), 3u);
  EXPECT_EQ(HalTestCaptureStart(dst_, 10), kHalIllegalOperationError);  // no output to capture
}

TEST_F(TestControls, InputSignalCanChangeWhileRunning) {
  HalTestAppClientConfig recordConfig;
  recordConfig.record = true;
  HalTestAppClient* recorder = client(dst_, recordConfig);
  ASSERT_EQ(HalTestAppClientStart(recorder), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(128 * 2)), kHalNoError);
  HalSignal dc;
  dc.kind = kHalSignalSamples;
  dc.samples = {0.5f};
  dc.loop = true;
  ASSERT_EQ(HalTestSetInputSignal(dst_, 1, dc), kHalNoError);
  EXPECT_EQ(HalTestSetInputSignal(dst_, 2, dc), kHalIllegalOperationError);
  EXPECT_EQ(HalTestSetInputSignal(src_, 0, dc), kHalIllegalOperationError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(128 * 2)), kHalNoError);
  HalTestRecording rec;
  ASSERT_EQ(HalTestAppClientReadRecording(recorder, &rec), kHalNoError);
  ASSERT_EQ(rec.blocks.size(), 4u);
  EXPECT_EQ(rec.samples[1 * 128 * 2 + 1], 0.0f);  // second block: before the change
  EXPECT_EQ(rec.samples[2 * 128 * 2 + 1], 0.5f);  // third block: after it
  EXPECT_EQ(rec.samples[2 * 128 * 2 + 0], 0.0f);
}

TEST_F(TestControls, FaultsApplyToTheNamedCallsOnly) {
  HalTestCallCountsReset();
  uint32_t fault = 0;
  ASSERT_EQ(HalTestFaultAdd(src_, kHalCallGetPropertyData, kHalPropNominalSampleRate, kHalUnspecifiedError, 2, &fault),
            kHalNoError);
  HalPropertyAddress rate = addr(kHalPropNominalSampleRate);
  double r = 0;
  uint32_t size = sizeof r;
  EXPECT_EQ(HalObjectGetPropertyData(src_, &rate, 0, nullptr, &size, &r), kHalUnspecifiedError);
  EXPECT_EQ(HalObjectGetPropertyData(dst_, &rate, 0, nullptr, &size, &r), kHalNoError);  // other object
  EXPECT_EQ(getU32(src_, kHalPropBufferFrameSize), 256u);                               // other selector
  EXPECT_EQ(HalObjectGetPropertyData(src_, &rate, 0, nullptr, &size, &r), kHalUnspecifiedError);
  EXPECT_EQ(HalObjectGetPropertyData(src_, &rate, 0, nullptr, &size, &r), kHalNoError);  // used up
  EXPECT_EQ(HalTestFaultRemove(fault), kHalIllegalOperationError);

  ASSERT_EQ(HalTestFaultAdd(kHalWildcard, kHalCallHasProperty, kHalPropName, kHalUnspecifiedError, -1, &fault),
            kHalNoError);
  HalPropertyAddress name = addr(kHalPropName);
  EXPECT_FALSE(HalObjectHasProperty(src_, &name));
  EXPECT_TRUE(HalObjectHasProperty(src_, &rate));
  ASSERT_EQ(HalTestFaultRemove(fault), kHalNoError);
  EXPECT_TRUE(HalObjectHasProperty(src_, &name));

  ASSERT_EQ(HalTestFaultAdd(dst_, kHalCallStart, kHalWildcard, kHalPermissionsError, -1, nullptr), kHalNoError);
  HalTestAppClientConfig recordConfig;
  recordConfig.record = true;
  HalTestAppClient* recorder = client(dst_, recordConfig);
  EXPECT_EQ(HalTestAppClientStart(recorder), kHalPermissionsError);
  EXPECT_EQ(getU32(dst_, kHalPropDeviceIsRunning), 0u);
  HalTestFaultClearAll();
  EXPECT_EQ(HalTestAppClientStart(recorder), kHalNoError);

  // Faulted calls count too; each client start reads the device's rate.
  EXPECT_EQ(HalTestCallCount(src_, kHalCallGetPropertyData, kHalPropNominalSampleRate), 3u);
  EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalCallGetPropertyData, kHalPropNominalSampleRate), 3u + 1u + 2u);
  EXPECT_EQ(HalTestCallCount(dst_, kHalCallStart, kHalWildcard), 2u);
  EXPECT_EQ(HalTestCallCount(src_, kHalCallHasProperty, kHalWildcard), 3u);
  HalTestCallCountsReset();
  EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalWildcard, kHalWildcard), 0u);
}

}  // namespace
