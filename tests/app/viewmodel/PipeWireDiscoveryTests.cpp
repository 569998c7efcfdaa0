// The view model over the real engine API object on the tests' private
// PipeWire server (scripts/test.sh starts it; without one the tests skip):
// what the discovery passes, run by the view model's own timer, do for an
// application source while real programs come and go.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "CoreAudioSystem.h"
#include "PwTestSupport.h"
#include "ServerTestSupport.h"
#include "hal/HalServer.h"
#include "hal/HalTap.h"
#include "support/ScenarioFixture.h"

namespace tandrel {
namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "viewmodel_pipewire_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class PipeWireDiscovery : public test::EngineScenarioFixture {
 protected:
  void SetUp() override {
    application();
    std::string error;
    if (!world.connect(&error)) GTEST_SKIP() << "no PipeWire server answers (" << error << "); scripts/test.sh starts one";
    ASSERT_TRUE(data.isValid());
    serverFolder = data.path().toStdString() + "/server";
    std::filesystem::create_directories(serverFolder);
    bool started = false;  // the fixture stops the server
    ASSERT_NO_FATAL_FAILURE(world.startServerWithSink(
        &started, std::filesystem::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string(), serverFolder));
    world.atSink();  // the reference: the player at its own sink, recorded from the start
    // A plug-in cache with an Audio Unit record: no scan at start-up.
    ASSERT_NO_FATAL_FAILURE(writePluginCache(
        R"([{"uid":"AU:1:2:3","name":"Other","vendor":"t","category":"Fx","version":"1","bundlePath":"","pluginFormat":"au"}])"));
  }

  void TearDown() override {
    if (proc_) {
      HalDeviceStop(device_, proc_);
      HalDeviceDestroyIOProcID(device_, proc_);
    }
    world.stopPlayer();
    world.stopRecorder();
    EngineScenarioFixture::TearDown();
  }

  // Starts the view model; its selected device gets one source, for the
  // test program as a saved document gives it (its bundle id, no process
  // id), wired to the virtual output, and what applications hear from the
  // device is recorded. The engine runs at a buffer of 256 frames, and so
  // does the graph: what these tests check is what the passes take up and
  // release, and at 64 frames (1.3 ms a cycle) a virtual machine whose host
  // holds a core up for a millisecond or more ten times a second broke the
  // player at its own sink as well as the capture (the small buffers have
  // tests of their own).
  RouterViewModel& startWithApplicationSource() {
    RouterViewModel& vm = start();
    settle();
    clock->advance(RouterViewModel::kFirstPushDelay);
    settle();
    EXPECT_TRUE(vm.driverLoaded());
    vm.updateAudioSettings(256, 48000);
    settle();
    if (!vm.selectedDevice()) {
      ADD_FAILURE() << "no device is selected";
      return vm;
    }
    for (const SourceModel& s : std::vector<SourceModel>(vm.selectedDevice()->sources)) vm.removeSource(s.id);
    vm.addApplicationSource({0, world.playerName(), world.playerName(), false});
    EXPECT_EQ(vm.selectedDevice()->sources.size(), 1u);
    EXPECT_FALSE(vm.selectedDevice()->wires.empty()) << "the source is not wired to the virtual output";
    device_ = qev::CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev." + vm.selectedDevice()->id);
    EXPECT_NE(device_, 0u) << "the virtual device is not there";
    EXPECT_EQ(HalDeviceCreateIOProcID(device_, &pwtest::Recording::proc, &recording_, &proc_), kHalNoError);
    EXPECT_EQ(HalDeviceStart(device_, proc_), kHalNoError);
    return vm;
  }

  // One discovery pass as the view model's timer starts it, its results
  // applied.
  void discoveryPass() {
    clock->advance(RouterViewModel::kDiscoveryInterval);
    settle();
  }

  // The source's meter after a telemetry poll.
  NodeMeterDTO sourceMeter(RouterViewModel& vm) {
    clock->advance(RouterViewModel::kTelemetryInterval);
    settle();
    const auto telemetry = vm.selectedTelemetry();
    return telemetry && telemetry->sourceMeters.size() == 1 ? telemetry->sourceMeters[0] : NodeMeterDTO{};
  }

  // Discovery passes until the player's tone reaches the virtual device;
  // false when two passes (each followed by a wait as long as the
  // application's pass interval) did not bring it. Once there, where
  // `judged`, a stretch of it must come whole, at its level and pitch,
  // wherever it stayed whole at the player's sink; a busy machine may break
  // the player itself (a late cycle while the capture starts), and the
  // capture in the same place. Where it broke the player over too much of
  // every stretch to judge the capture, the verdict is left in
  // `couldNotHold` (see endWhereTheMachineCouldNotHold()).
  bool toneWithinTwoPasses(bool judged = true, pwtest::Verdict* couldNotHold = nullptr) {
    for (int pass = 0; pass < 2; ++pass) {
      discoveryPass();
      double rms = 0, hz = 0;
      if (recording_.awaitTone(&rms, &hz, 3000)) {
        if (judged) {
          const pwtest::Verdict verdict = pwtest::judgeTone(recording_, world.atSink(), "the player at its sink");
          if (couldNotHold && verdict.kind == pwtest::Verdict::kMachineCouldNotHold)
            *couldNotHold = verdict;
          else
            pwtest::expectPassed(verdict);
        }
        return true;
      }
    }
    return false;
  }

  // The end of a test whose capture the machine could not judge (`verdict`
  // says it could not hold the graph): a skip that says why.
  void endWhereTheMachineCouldNotHold(const pwtest::Verdict& verdict) {
    if (const std::string skip = pwtest::notJudged(verdict); !skip.empty()) GTEST_SKIP() << skip;
  }

  // The recording as the judge reads it from now on.
  pwtest::Track atDevice(const pwtest::SineWant& want) const { return recording_.track("the virtual device", want); }

  pwtest::PlayerWorld world;

 private:
  HalObjectID device_ = 0;
  HalIOProcID proc_ = 0;
  pwtest::Recording recording_{size_t(pwtest::kRate) * 120};
};

// The program's recorder runs first and is what the source captures; the
// program's player, started later and started again, still reaches the
// virtual device each time, through the passes alone.
TEST_F(PipeWireDiscovery, AnApplicationSourceTakesUpAPlayerOfItsProgramBesideTheRecorderItCaptures) {
  RouterViewModel& vm = startWithApplicationSource();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(world.startRecorder());
  ASSERT_TRUE(pwtest::eventually([&] {
    discoveryPass();
    return sourceMeter(vm).isActive;
  })) << "the recorder, the program's only process, is not captured";

  for (const char* when : {"started beside the recorder", "started again"}) {
    SCOPED_TRACE(when);
    ASSERT_NO_FATAL_FAILURE(world.startPlayer());
    pwtest::Verdict couldNotHold;
    couldNotHold.kind = pwtest::Verdict::kHeld;
    EXPECT_TRUE(toneWithinTwoPasses(true, &couldNotHold)) << "the player's tone does not reach the virtual device";
    if (couldNotHold.kind == pwtest::Verdict::kMachineCouldNotHold) {
      endWhereTheMachineCouldNotHold(couldNotHold);
      return;
    }
    EXPECT_TRUE(sourceMeter(vm).isActive);
    world.stopPlayer();
    discoveryPass();
    EXPECT_TRUE(sourceMeter(vm).isActive) << "the recorder is still captured";
  }
}

// The player is captured; a recorder of the same program starts, and the
// pass that takes it up and the next one, which releases the tap it
// replaced, leave no gap in the player's tone at the virtual device: no
// silence, and wherever the player at its sink held, no break of the sine
// but the switch's own. The new tap's blocks do not line up with the old
// one's (it starts at whatever point of the player's stream it is made),
// so at the switch to it one block may be repeated or left out
// (ProcessTapCapture::takeUpProcesses): the stretch of the take-up itself
// (from the recorder's start to half a second after the replaced tap went)
// may hold that one break and no silence of a block or more; a second break
// or a silence fails it. A restart of the capture instead leaves 85 ms or
// more of silence. A virtual machine that stalls a CPU now and then may
// break it in one attempt where the player rides through, so the take-up
// is tried up to three times, and a gap it leaves fails each.
TEST_F(PipeWireDiscovery, TakingUpAnotherProcessOfTheProgramLeavesNoGapInWhatIsCaptured) {
  startWithApplicationSource();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(world.startPlayer());
  // The capture itself is judged in the test above; the stretch below
  // judges it again up to the take-up.
  ASSERT_TRUE(toneWithinTwoPasses(false)) << "the player is not captured";
  const auto taps = [] { return haltest::getIDs(kHalSystemObject, kHalSystemPropTapList); };
  const pwtest::SineWant tone = pwtest::captureTone();
  constexpr size_t kBlock = 256;  // the engine's buffer here
  pwtest::Verdict verdict, takeUp;
  std::string takeUpsBroken;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
    const std::vector<HalObjectID> before = taps();
    ASSERT_EQ(before.size(), 1u);
    pwtest::Track device = atDevice(tone),
                  player = world.atSink().track("the player at its sink", {{0, tone}, {1, tone}});
    ASSERT_NO_FATAL_FAILURE(world.startRecorder());
    // The audio server learns of the recorder's process from its own
    // connection, which a busy machine may hold up after the test's saw the
    // stream: the pass that takes it up comes once the server lists it as
    // a process of the program.
    ASSERT_TRUE(pwtest::eventually([&] {
      for (HalObjectID process : haltest::getIDs(kHalSystemObject, kHalSystemPropProcessObjectList))
        if (pid_t(haltest::getU32(process, kHalProcessPropPID)) == world.recorder() &&
            haltest::getString(process, kHalProcessPropBundleID) == world.playerName())
          return true;
      return false;
    })) << "the audio server does not list the recorder's process";
    discoveryPass();
    EXPECT_EQ(taps().size(), 2u) << "the recorder is not taken up beside the running tap";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    discoveryPass();
    const std::vector<HalObjectID> after = taps();
    EXPECT_TRUE(after.size() == 1 && after != before) << "the replaced tap is not released";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The take-up's own stretch: the switch's break alone passed over, a
    // silence of a block a gap where the player held, the level over
    // quarter seconds, the pitch not (too short to measure; the stretch
    // below measures it).
    {
      pwtest::Track d = device, p = player;
      d.channels[0].second.pitchTolerance = 0;
      d.channels[0].second.gap = kBlock;
      for (auto& [channel, want] : p.channels) want.pitchTolerance = 0;
      pwtest::JudgeSettings strict = pwtest::judging(0);
      strict.lonePasses = 1;
      strict.stretch = std::min(d.frames() - d.from, p.frames() - p.from);
      strict.window = size_t(pwtest::kRate / 4);
      strict.step = size_t(pwtest::kRate / 20);
      takeUp = pwtest::judgeAgainstReference(d, p, strict);
    }
    // The whole take-up and what follows it, one stretch, against the same
    // stretch at the player's sink: an attempt in which the player itself
    // broke over too much of it tells nothing, and the next one stands in.
    // The pitch is measured over its last 4 s: the ring from the new tap is
    // brought to its target by its fill control over some 8 s (measured at
    // its limit, 1500 ppm, in the first three, 24 ppm off on average over
    // the last four).
    pwtest::JudgeSettings s = pwtest::judging(0);
    s.stretch = size_t(12 * pwtest::kRate);
    s.pitchFrom = size_t(8 * pwtest::kRate);
    verdict = pwtest::judgeAgainstReference(device, player, s);
    world.stopRecorder();
    discoveryPass();
    if (takeUp.kind == pwtest::Verdict::kTandrelBroke) {
      takeUpsBroken += "\nattempt " + std::to_string(attempt + 1) + ": " + takeUp.message;
      continue;
    }
    if (HasFailure() || verdict.kind != pwtest::Verdict::kMachineCouldNotHold) break;
  }
  // An attempt goes on to the next only where its take-up broke or the
  // machine could not hold the player: the last one's take-up broken, none
  // was judged whole.
  ASSERT_NE(takeUp.kind, pwtest::Verdict::kTandrelBroke)
      << "the take-up broke the capture where the player held, in every attempt:" << takeUpsBroken;
  if (!HasFailure() && verdict.kind == pwtest::Verdict::kMachineCouldNotHold) {
    endWhereTheMachineCouldNotHold(verdict);
    return;
  }
  if (!takeUpsBroken.empty()) std::printf("take-ups that broke, tried again:%s\n", takeUpsBroken.c_str());
  pwtest::expectPassed(verdict);
}

}  // namespace
}  // namespace tandrel
