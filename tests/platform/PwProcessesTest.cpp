// The processes side of the PipeWire backend against the tests' private
// PipeWire server: a real player (the tests' program playing the test sine)
// as a running application and an audio process object, a tap aggregate
// device capturing it, and muting while tapped. Without a server the tests
// skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PwTestSupport.h"
#include "ServerTestSupport.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"
#include "hal/RtCheck.h"

using namespace haltest;
using namespace hal::pw;
using namespace pwtest;

namespace {

// Counts the notifications of one property.
struct Notes {
  std::atomic<int> count{0};
  static void proc(HalObjectID, uint32_t, const HalPropertyAddress*, void* context) {
    static_cast<Notes*>(context)->count.fetch_add(1);
  }
};

HalObjectID processObjectOf(pid_t pid) {
  HalObjectID id = 0;
  uint32_t size = sizeof id;
  HalPropertyAddress a = addr(kHalSystemPropTranslatePIDToProcessObject);
  if (HalObjectGetPropertyData(kHalSystemObject, &a, sizeof pid, &pid, &size, &id) != kHalNoError) return 0;
  return id;
}

class PwProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!world_.connect(&error))
      GTEST_SKIP() << "no PipeWire server answers (" << error << "); scripts/test.sh starts one";
    ASSERT_NO_FATAL_FAILURE(world_.startServerWithSink(&serverStarted_));
  }

  void TearDown() override {
    for (auto& [object, selector, notes] : listeners_) {
      HalPropertyAddress a = addr(selector);
      HalObjectRemovePropertyListener(object, &a, &Notes::proc, notes.get());
    }
    world_.stopPlayer();
    HalTestSetOSVersion(15, 0, 0);
    if (serverStarted_) HalServerStop();
  }

  void startPlayer() { world_.startPlayer(); }
  // Notifications of one property, counted until the test ends.
  Notes& listen(HalObjectID object, HalSelector selector) {
    listeners_.push_back({object, selector, std::make_unique<Notes>()});
    HalPropertyAddress a = addr(selector);
    EXPECT_EQ(HalObjectAddPropertyListener(object, &a, &Notes::proc, std::get<2>(listeners_.back()).get()),
              kHalNoError);
    return *std::get<2>(listeners_.back());
  }
  size_t linksToSink() { return world_.linksToSink(); }
  HalObjectID playerObject() { return processObjectOf(world_.player()); }

  HalObjectID makeTap(HalObjectID process, bool mono, uint32_t mute) {
    HalTapDescription d;
    HalTapDescriptionInitStereoMixdown(&d, &process, 1);
    d.mono = mono;
    d.muteBehavior = mute;
    d.isPrivate = true;
    HalObjectID tap = 0;
    EXPECT_EQ(HalHardwareCreateProcessTap(&d, &tap), kHalNoError);
    return tap;
  }

  HalObjectID makeAggregate(HalObjectID tap) {
    const std::string uid = "tandrel.test.tapagg." + std::to_string(getpid()) + "." + std::to_string(++serial_);
    const std::string json = "{\"name\":\"Tap\",\"uid\":\"" + uid + "\",\"private\":true,\"taps\":[{\"uid\":\"" +
                             getString(tap, kHalTapPropUID) + "\"}]}";
    HalObjectID device = 0;
    EXPECT_EQ(HalHardwareCreateAggregateDevice(json.c_str(), &device), kHalNoError);
    return device;
  }

  PlayerWorld world_;
  std::vector<std::tuple<HalObjectID, HalSelector, std::unique_ptr<Notes>>> listeners_;
  bool serverStarted_ = false;
  int serial_ = 0;
};

TEST_F(PwProcesses, APlayerIsARunningApplicationAndAProcessObjectThatRunsOutput) {
  // The calling process always has its object, and is no application.
  EXPECT_NE(processObjectOf(getpid()), 0u);
  Notes& listChanges = listen(kHalSystemObject, kHalSystemPropProcessObjectList);
  startPlayer();
  EXPECT_TRUE(eventually([&] { return listChanges.count.load() > 0; })) << "no 'prs#' notification";
  HalRunningApplication app;
  ASSERT_TRUE(eventually([&] { return HalRunningApplicationWithPID(world_.player(), &app); }));
  EXPECT_EQ(app.pid, world_.player());
  EXPECT_EQ(app.localizedName, world_.playerName());  // PipeWire names the client after its binary
  EXPECT_EQ(app.bundleIdentifier, world_.playerName());
  EXPECT_EQ(app.activationPolicy, kHalActivationPolicyRegular);
  bool listed = false, self = false;
  for (const auto& a : HalWorkspaceRunningApplications()) {
    listed = listed || a.pid == world_.player();
    self = self || a.pid == getpid();
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(self);

  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  const HalObjectID object = playerObject();
  const auto all = getIDs(kHalSystemObject, kHalSystemPropProcessObjectList);
  EXPECT_NE(std::find(all.begin(), all.end(), object), all.end());
  EXPECT_EQ(getU32(object, kHalPropClass), kHalClassProcess);
  EXPECT_EQ(getString(object, kHalProcessPropBundleID), world_.playerName());
  EXPECT_TRUE(eventually([&] { return getU32(object, kHalProcessPropIsRunningOutput) == 1; }));
  EXPECT_EQ(getU32(object, kHalProcessPropIsRunning), 1u);

  // Unlinked, the player stops running; gone, its object and application go.
  Notes& outputChanges = listen(object, kHalProcessPropIsRunningOutput);
  world_.stopLinks();
  EXPECT_TRUE(eventually([&] { return getU32(object, kHalProcessPropIsRunningOutput) == 0; }));
  EXPECT_TRUE(eventually([&] { return outputChanges.count.load() > 0; })) << "no 'piro' notification";
  const pid_t gone = world_.player();
  world_.stopPlayer();
  EXPECT_TRUE(eventually([&] { return processObjectOf(gone) == 0 && !HalRunningApplicationWithPID(gone, &app); }));
  EXPECT_TRUE(eventually([&] {
    const auto now = getIDs(kHalSystemObject, kHalSystemPropProcessObjectList);
    return std::find(now.begin(), now.end(), object) == now.end();
  }));
}

TEST_F(PwProcesses, StoppingTheServerLinksWhatATapMutedAgainForGood) {
  startPlayer();
  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  ASSERT_NE(makeTap(playerObject(), false, kHalTapMuted), 0u);
  ASSERT_TRUE(eventually([&] { return linksToSink() == 0; }));
  ASSERT_EQ(HalServerStop(), kHalNoError);
  serverStarted_ = false;
  // The links come back and outlive our connection to PipeWire.
  EXPECT_TRUE(eventually([&] { return linksToSink() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(linksToSink(), 2u);
}

TEST_F(PwProcesses, ATapByBundleIDTakesInPlayersThatStartLater) {
  const std::string name = world_.playerName();
  const char* bundle = name.c_str();
  HalTapDescription d;
  HalTapDescriptionInitStereoMixdown(&d, nullptr, 0);
  d.bundleIDs = &bundle;
  d.bundleIDCount = 1;
  d.processRestoreEnabled = true;
  HalObjectID tap = 0;
  // Bundle ids and process restore exist from system version 26 on.
  EXPECT_EQ(HalHardwareCreateProcessTap(&d, &tap), kHalUnsupportedOperationError);
  HalTestSetOSVersion(26, 0, 0);
  const HalStatus status = HalHardwareCreateProcessTap(&d, &tap);
  HalTestSetOSVersion(15, 0, 0);
  ASSERT_EQ(status, kHalNoError);
  const HalObjectID device = makeAggregate(tap);
  Recording recording(size_t(kRate) * 60);
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(device, &Recording::proc, &recording, &proc), kHalNoError);
  ASSERT_EQ(HalDeviceStart(device, proc), kHalNoError);
  startPlayer();
  const std::string captureName = "tandrel-tap." + getString(device, kHalPropDeviceUID);
  EXPECT_TRUE(eventually([&] { return world_.linksInto(captureName) == 2; }));
  double rms = 0, hz = 0;
  ASSERT_TRUE(recording.awaitTone(&rms, &hz));
  const std::string referenceName = "the player through a virtual source";
  const Verdict verdict = judgeTone(recording, world_.playerReference(), referenceName);
  if (verdict.kind != Verdict::kMachineCouldNotHold) {
    expectPassed(verdict);
  }
  EXPECT_EQ(HalDeviceStop(device, proc), kHalNoError);
  EXPECT_EQ(HalDeviceDestroyIOProcID(device, proc), kHalNoError);
  if (const std::string skip = notJudged(verdict); !skip.empty()) GTEST_SKIP() << skip;
}

// When the data thread is held up (here by the aggregate's own procedure,
// which overruns its cycle once), the graph runs its next cycles without the
// capture stream, and what the player played meanwhile is gone. The
// device's clock runs on through that stretch as a sound card's would: its
// procedure gets silence for it, so it still moves one second of frames per
// second. Before, it came out short by the frames lost, which the engine's
// ring from the device then missed for good (at small quanta it ran dry
// again and again).
TEST_F(PwProcesses, ADataThreadHeldUpLeavesTheTapAggregateOnTheGraphsClock) {
  startPlayer();
  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  const HalObjectID tap = makeTap(playerObject(), false, kHalTapUnmuted);
  ASSERT_NE(tap, 0u);
  const HalObjectID device = makeAggregate(tap);
  ASSERT_NE(device, 0u);

  // Frames the procedure got from its first cycle a fifth of a second into
  // the run on (the first cycles come before the player is linked in, and
  // PipeWire regroups the graph), and when that and its latest cycle ran.
  std::atomic<uint64_t> frames{0}, startNs{0}, firstNs{0}, lastNs{0}, lastFrames{0};
  std::atomic<bool> held{false};
  constexpr uint64_t kSettleNs = 200'000'000, kHoldNs = 60'000'000, kHoldAtNs = 400'000'000,
                     kRunNs = 1'400'000'000;
  const auto monotonicNanoseconds = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  };
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcIDWithFunction(
                device,
                [&](const HalTimeStamp&, const HalBufferList* in, const HalTimeStamp&, HalBufferList*,
                    const HalTimeStamp&) {
                  const uint64_t now = monotonicNanoseconds();
                  if (startNs.load() == 0) startNs.store(now);
                  if (now - startNs.load() < kSettleNs) return;
                  if (firstNs.load() == 0) firstNs.store(now);
                  else frames.fetch_add(lastFrames.load());
                  lastFrames.store(in && in->count && in->buffers[0].channels
                                       ? in->buffers[0].byteSize / uint32_t(sizeof(float) * in->buffers[0].channels)
                                       : 0u);
                  lastNs.store(now);
                  if (!held.load() && now - startNs.load() > kHoldAtNs) {
                    held.store(true);
                    while (monotonicNanoseconds() - now < kHoldNs) {
                    }
                  }
                },
                &proc),
            kHalNoError);
  ASSERT_EQ(HalDeviceStart(device, proc), kHalNoError);
  EXPECT_TRUE(eventually([&] { return firstNs.load() && lastNs.load() - firstNs.load() > kRunNs; }));
  ASSERT_EQ(HalDeviceStop(device, proc), kHalNoError);
  EXPECT_TRUE(held.load());
  // The hold is 4 % of the run; a cycle's wake-up jitter is far below 1 %.
  const double rate = double(frames.load()) / (double(lastNs.load() - firstNs.load()) * 1e-9);
  EXPECT_NEAR(rate, 48000.0, 480.0);
  ASSERT_EQ(HalDeviceDestroyIOProcID(device, proc), kHalNoError);
  ASSERT_EQ(HalHardwareDestroyAggregateDevice(device), kHalNoError);
  ASSERT_EQ(HalHardwareDestroyProcessTap(tap), kHalNoError);
}

struct CaptureCase {
  bool mono;
  uint32_t mute;
};

std::string caseName(const ::testing::TestParamInfo<CaptureCase>& info) {
  return std::string(info.param.mono ? "Mono" : "Stereo") + "Mute" + std::to_string(info.param.mute);
}

class PwTapCapture : public PwProcesses, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(PwTapCapture, TheAggregateHearsTheSineAndMutingKeepsItOffTheSinkOnlyWhileItShould) {
  const CaptureCase c = GetParam();
  startPlayer();
  ASSERT_TRUE(eventually([&] { return playerObject() != 0; }));
  const HalObjectID tap = makeTap(playerObject(), c.mono, c.mute);
  ASSERT_NE(tap, 0u);
  const HalObjectID device = makeAggregate(tap);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(getU32(device, kHalPropClass), kHalClassAggregateDevice);
  EXPECT_EQ(streamChannels(device, kHalScopeInput), std::vector<uint32_t>{c.mono ? 1u : 2u});
  // Muted at once only while the tap exists (behaviour 1).
  if (c.mute == kHalTapMuted) {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
  } else {
    EXPECT_EQ(linksToSink(), 2u);
  }

  Recording recording(size_t(kRate) * 60);
  HalIOProcID proc = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(device, &Recording::proc, &recording, &proc), kHalNoError);
  ASSERT_TRUE(HalRtCheckIsArmed());
  HalRtCheckReset();
  ASSERT_EQ(HalDeviceStart(device, proc), kHalNoError);
  // Taken off its sink, the player moves to the capture's clock (a short
  // gap while PipeWire regroups the graph): measured after that.
  if (c.mute != kHalTapUnmuted) {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
  }
  double rms = 0, hz = 0;
  ASSERT_TRUE(recording.awaitTone(&rms, &hz)) << "the aggregate device did not hear the player";
  EXPECT_EQ(recording.channels.load(), c.mono ? 1u : 2u);
  // A stretch of the tone whole at its level and pitch, wherever a sine of
  // the test's own came whole through the same graph meanwhile.
  const std::string referenceName = "the player through a virtual source";
  const Verdict verdict = judgeTone(recording, world_.playerReference(), referenceName);
  if (verdict.kind != Verdict::kMachineCouldNotHold) {
    expectPassed(verdict);
  }
  // Links made behind our back, as a session manager would make them: they
  // stay while the test runs (they go with their handles), whether the
  // device removes them or finds one of them already there when it stops
  // muting and leaves it be.
  std::vector<std::unique_ptr<PwLinkHandle>> again;
  if (c.mute == kHalTapUnmuted) {
    EXPECT_EQ(linksToSink(), 2u);
  } else {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
    // Linked again: removed again.
    again = world_.observer().linkNodes(world_.playerNode(), world_.sink(), kWait, nullptr);
    EXPECT_TRUE(eventually([&] { return linksToSink() == 0; }));
  }

  ASSERT_EQ(HalDeviceStop(device, proc), kHalNoError);
  // The device's cycles ran on PipeWire's data thread without locking,
  // waiting or allocating.
  EXPECT_EQ(HalRtCheckViolationCount(), 0u);
  ASSERT_EQ(HalDeviceDestroyIOProcID(device, proc), kHalNoError);
  // Muted while tapped: heard again once nobody reads the tap.
  if (c.mute == kHalTapMutedWhenTapped) {
    EXPECT_TRUE(eventually([&] { return linksToSink() == 2; })) << linksToSink() << " links into the sink";
  }
  ASSERT_EQ(HalHardwareDestroyAggregateDevice(device), kHalNoError);
  ASSERT_EQ(HalHardwareDestroyProcessTap(tap), kHalNoError);
  EXPECT_TRUE(eventually([&] { return linksToSink() == 2; })) << linksToSink() << " links into the sink";
  if (const std::string skip = notJudged(verdict); !skip.empty()) GTEST_SKIP() << skip;
}

INSTANTIATE_TEST_SUITE_P(Taps, PwTapCapture,
                         ::testing::Values(CaptureCase{false, kHalTapUnmuted}, CaptureCase{true, kHalTapUnmuted},
                                           CaptureCase{false, kHalTapMuted},
                                           CaptureCase{false, kHalTapMutedWhenTapped}),
                         caseName);

}  // namespace
