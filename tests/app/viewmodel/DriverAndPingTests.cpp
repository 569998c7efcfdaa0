// Driver status, installation and removal; the loopback ping.
#include <gtest/gtest.h>

#include "support/TestRecords.h"
#include "support/ViewModelHarness.h"

namespace tandrel {
namespace {

using testing::ViewModelHarness;

TEST(Driver, InstallationStopsTheEngineReportsAndPushesAgain) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  h.settle();
  // This passes the delayed first push, due 150 ms after start-up, so that the single "apply"
  // counted below belongs to the installation.
  h.advanceMs(200);
  h.bridge->answer([](auto& a) {
    a.loadedAfterDriverOperation = true;
    a.driverVersion = "2.0";
  });
  h.bridge->clearCalls();
  vm.installDriver();
  EXPECT_TRUE(vm.isInstallingDriver());
  // The installation itself is still queued here; stopping the engine happens inside the call,
  // before any background work runs.
  EXPECT_EQ(h.bridge->calls(), std::vector<std::string>{"stopAll"}) << "stopped before the hand-off";
  vm.installDriver();
  vm.uninstallDriver();
  EXPECT_EQ(h.background.size(), 1u) << "one operation at a time";
  // The refused removal must not leave its progress flag set, or the interface would show two
  // operations.
  EXPECT_FALSE(vm.isUninstallingDriver());
  h.settle();
  EXPECT_FALSE(vm.isInstallingDriver());
  EXPECT_EQ(vm.driverStatusNotice(), "Virtual driver installed and active.");
  EXPECT_FALSE(vm.driverInstallError());
  EXPECT_TRUE(vm.driverLoaded());
  EXPECT_EQ(vm.driverVersion(), "2.0");
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 1u) << "a discovery pass follows";
  EXPECT_EQ(h.bridge->count("apply"), 1u) << "and a push restarts the engine";
  // The two refused requests did not stop the engine again.
  EXPECT_EQ(h.bridge->count("stopAll"), 1u);
}

TEST(Driver, FailuresShowTheEnginesTextOrTheDefault) {
  struct Case {
    bool install;
    // Without a text from the engine, the expected message is the default for the operation in
    // question.
    std::optional<std::string> engineText;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{true, "Administrator authorization was cancelled.", "Administrator authorization was cancelled."},
                                         {true, std::nullopt, "Failed to install driver."},
                                         {false, "Driver bundle was removed, but coreaudiod still reports it.", "Driver bundle was removed, but coreaudiod still reports it."},
                                         {false, std::nullopt, "Failed to uninstall driver."}}) {
    ViewModelHarness h;
    RouterViewModel& vm = h.make();
    h.settle();
    h.bridge->answer([&](auto& a) {
      // Both results are set because the table decides which of the two operations runs.
      a.installResult = a.uninstallResult = false;
      a.driverError = c.engineText;
    });
    c.install ? vm.installDriver() : vm.uninstallDriver();
    h.settle();
    EXPECT_EQ(vm.driverInstallError(), c.shown);
    EXPECT_FALSE(vm.driverStatusNotice());
    // The next run clears the text before any result is known.
    h.bridge->answer([](auto& a) { a.installResult = a.uninstallResult = true; });
    c.install ? vm.installDriver() : vm.uninstallDriver();
    // Checked before settle(), while the second operation is still queued, so the error was
    // cleared at the start and not by its success.
    EXPECT_FALSE(vm.driverInstallError());
    h.settle();
    EXPECT_EQ(vm.driverStatusNotice(), c.install ? "Virtual driver installed and active."
                                                 : "Virtual driver uninstalled from /Library/Audio/Plug-Ins/HAL/.");
  }
}

TEST(Driver, RemovalLeavesTheDriverUnloadedWhenTheEngineSaysSo) {
  ViewModelHarness h;
  h.bridge->answer([](auto& a) {
    a.driverLoaded = true;
    a.driverVersion = "1.0";
    // The state after the operation comes from what the engine reports, set here separately from
    // the state at start-up.
    a.loadedAfterDriverOperation = false;
  });
  RouterViewModel& vm = h.make();
  // No settle() is needed: the driver state is read during construction.
  EXPECT_TRUE(vm.driverLoaded());
  vm.uninstallDriver();
  EXPECT_TRUE(vm.isUninstallingDriver());
  h.settle();
  EXPECT_FALSE(vm.driverLoaded());
  EXPECT_EQ(vm.driverVersion(), "");
}

TEST(Driver, EditsDuringAnInstallationAreKeptAndCoveredByTheFollowingPush) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  h.settle();
  h.advanceMs(200);
  vm.installDriver();
  // Clearing after installDriver() drops the stop it sent, leaving the calls that the edits and
  // the end of the installation cause.
  h.bridge->clearCalls();
  vm.renameDevice("default-1", "Renamed");
  vm.updateAudioSettings(256, 48000);
  EXPECT_EQ(h.bridge->count("apply"), 0u) << "the engine stays stopped during the installation";
  // Saving does not wait for the installation; the file already holds the new name while the push
  // is held back.
  EXPECT_EQ(h.savedSettings().devices[0].name, "Renamed") << "the edit is saved";
  h.settle();
  // Two edits were held back, but one push carries the whole current state.
  ASSERT_EQ(h.bridge->count("apply"), 1u);
  EXPECT_EQ(h.pushedDevices()[0].name, "Renamed");
  // The last call counts, since it leaves the engine with the edited buffer size.
  EXPECT_EQ(h.bridge->calls("setBufferSize").back(), "setBufferSize 256 48000");
}

TEST(Driver, AnOperationEndingAfterTheViewModelIsGoneDoesNothing) {
  ViewModelHarness h;
  h.make().installDriver();
  // The operation has finished in the background, but its completion still waits in the main queue
  // when the view model is destroyed.
  h.background.runAll();
  h.vm.reset();
  h.bridge->clearCalls();
  h.main.runAll();
  EXPECT_TRUE(h.bridge->calls().empty()) << "no refresh, no push";
}

TEST(Ping, ReportsMillisecondsAtTheRateInForceOrNoImpulse) {
  struct Case {
    std::int32_t samples;
    double rate;
    std::string text;
  };
  // The text is samples / rate * 1000 with two decimals: 480 / 48000 * 1000 gives 10.00. Zero
  // samples is a valid measurement, whereas -1 means that no impulse was found.
  for (const Case& c : std::vector<Case>{{480, 48000, "10.00 ms (480 samples)"},
                                         {0, 48000, "0.00 ms (0 samples)"},
                                         {441, 44100, "10.00 ms (441 samples)"},
                                         {-1, 48000, "No impulse detected (check physical/virtual loopback path)"},
                                         // A rate of 0 would divide by zero; the engine's rate is used.
                                         {96, 0, "2.00 ms (96 samples)"}}) {
    ViewModelHarness h;
    RouterViewModel& vm = h.make();
    h.settle();
    vm.updateAudioSettings(64, c.rate);
    h.bridge->answer([&](auto& a) { a.pingResult = c.samples; });
    vm.runLoopbackPing("out.uid", "in.uid");
    EXPECT_TRUE(vm.pingMeasuring());
    EXPECT_EQ(vm.pingResultText(), "Measuring...");
    // Had this rate been used, 480 samples would read 5.00 ms instead of 10.00 ms.
    vm.updateAudioSettings(64, 96000);  // a change while it runs is not used
    h.settle();
    EXPECT_FALSE(vm.pingMeasuring());
    EXPECT_EQ(vm.pingResultText(), c.text);
    EXPECT_EQ(h.bridge->calls("ping"), std::vector<std::string>{"ping out.uid in.uid"});
  }
}

TEST(Ping, UsesTheRateTheEngineReportsAndRefusesASecondPingWhileOneRuns) {
  ViewModelHarness h;
  RouterViewModel& vm = h.make();
  h.settle();
  h.bridge->answer([](auto& a) {
    a.telemetryJSON = testing::telemetryJSON("default-1", "N", 2, 2);
    // The first "48000" in the record is replaced. The text must contain it, because replace()
    // throws when find() returns npos.
    a.telemetryJSON.replace(a.telemetryJSON.find("48000"), 5, "44100");
    a.pingResult = 441;
  });
  // One poll has to deliver the reported rate before the ping starts.
  h.advance(RouterViewModel::kTelemetryInterval);
  vm.runLoopbackPing("o", "i");
  vm.runLoopbackPing("o2", "i2");
  EXPECT_EQ(h.background.size(), 1u);
  h.settle();
  // At the configured 48000 Hz the same 441 samples would read 9.19 ms.
  EXPECT_EQ(vm.pingResultText(), "10.00 ms (441 samples)") << "the engine runs at 44100 Hz although the setting says 48000";
  EXPECT_EQ(h.bridge->count("ping"), 1u);
}

}  // namespace
}  // namespace tandrel
