// The pickers over the view model on the real engine API object, in the
// audio-server stand-in with the real driver bundle: what discovery finds is
// offered, and what a tap or the wizard builds runs in the engine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <algorithm>

#include "GraphTestSupport.h"
#include "RouterGraph.h"
#include "UiTestSupport.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "pickers/PickerPresenter.h"
#include "ScenarioFixture.h"
#include "viewmodel/EngineBridgeAdapter.h"

namespace tandrel::test {
namespace {

// Follows a click in a picker all the way to the engine's telemetry, against a simulated audio
// server that offers the devices described here. Set-up starts the server and writes the plug-in
// cache before the view model starts, then shows a window and puts a presenter over both. Each
// test opens a picker, settles so background work arrives, clicks, and checks the device model. It
// then calls run() to move the clocks on and reads the telemetry for the selected device.
constexpr char kDevices[] = R"({
  "defaultInput": "sim.mic", "defaultOutput": "sim.speakers",
  "devices": [
    {"uid": "sim.mic", "name": "Desk Mic", "input": {"streams": [1], "latency": 0, "safetyOffset": 0,
      "signal": {"type": "noise", "amplitude": 0.25, "seed": 7}}},
    {"uid": "sim.speakers", "name": "Speakers", "output": {"streams": [2], "latency": 0, "safetyOffset": 0}}
  ]})";

// Collects the non-empty label texts under root. Visibility is judged relative to root, so the
// result does not depend on whether root's own window is showing.
QStringList labelTexts(QWidget* root) {
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

class PickersOnTheEngine : public EngineScenarioFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns only from that helper; the wrapper makes SetUp stop
    // as well, instead of starting without a server or a cache.
    ASSERT_NO_FATAL_FAILURE(startAudioServer(kDevices));
    // The plug-in list comes from the cache (it holds an Audio Unit record,
    // so nothing is rescanned): a gain the test factory makes.
    ASSERT_NO_FATAL_FAILURE(writePluginCache(
        R"([{"uid":"gain","name":"Test Gain","vendor":"t","category":"Fx|EQ","version":"1","bundlePath":"/t/gain","pluginFormat":"vst3"},)"
        R"({"uid":"AU:1:2:3","name":"Other","vendor":"t","category":"Fx","version":"1","bundlePath":"","pluginFormat":"au"}])"));
    start();
    settle();
    window.resize(800, 600);
    anchor = new QPushButton(QStringLiteral("+"), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    presenter = std::make_unique<pickers::PickerPresenter>(*vm, &window);
  }
  // Takes things down in reverse: the presenter refers to the view model, so it goes first, then
  // the widgets it left for deferred deletion, and only then the base fixture.
  void TearDown() override {
    presenter.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EngineScenarioFixture::TearDown();
  }
  // Lets the engine take the configuration and run, and the view model poll.
  void run() {
    // Two clocks are moved in turn. The fixture's clock goes first and the server is left to
    // become idle, then the server's own clock advances so audio is processed, and a last step of
    // the fixture's clock lets the results be picked up.
    clock->advance(std::chrono::milliseconds(200));
    HalServerWaitIdle();
    ASSERT_EQ(HalClockAdvance(50'000'000), kHalNoError);
    clock->advance(std::chrono::milliseconds(100));
    settle();
  }

  QWidget window;
  QPushButton* anchor = nullptr;
  // Declared after window, so it would be destroyed before the window even without the reset in
  // TearDown.
  std::unique_ptr<pickers::PickerPresenter> presenter;
};

TEST_F(PickersOnTheEngine, discoveredDevicesAreOfferedAndTheirNodesRun) {
  presenter->openAddSource(anchor);
  pickers::AddSourcePopover* sources = presenter->addSourcePopover();
  // Opening the popover starts a discovery pass in the background; the rows are read only once it
  // has settled.
  settle();
  ASSERT_EQ(sources->hardwareButtons().size(), 1u) << "the stand-in's input, without the driver's own devices";
  EXPECT_EQ(labelTexts(sources->hardwareButtons()[0]), QStringList({"Desk Mic", "1 ch"}));
  click(sources->hardwareButtons()[0]);
  settle();
  // The device starts with one source, so the added one is at index 1.
  ASSERT_EQ(vm->selectedDevice()->sources.size(), 2u);
  EXPECT_EQ(vm->selectedDevice()->sources[1].deviceUID, "sim.mic");

  presenter->openAddOutput(anchor);
  pickers::AddOutputPopover* outputs = presenter->addOutputPopover();
  settle();
  ASSERT_EQ(outputs->physicalButtons().size(), 1u);
  EXPECT_EQ(labelTexts(outputs->physicalButtons()[0]), QStringList({"Speakers", "2 ch"}));
  click(outputs->physicalButtons()[0]);
  settle();
  ASSERT_EQ(vm->selectedDevice()->monitors.size(), 1u);

  run();
  const auto telemetry = vm->selectedTelemetry();
  ASSERT_TRUE(telemetry) << "the engine runs the device";
  // One meter for each node: the initial source plus "sim.mic" makes 2, and the single monitor
  // makes 1.
  EXPECT_EQ(telemetry->sourceMeters.size(), 2u);
  EXPECT_EQ(telemetry->monitorMeters.size(), 1u);
}

TEST_F(PickersOnTheEngine, theWizardBuildsADeviceTheEngineRunsWithItsChain) {
  presenter->openPresetSetup(PresetGuideKind::zoom);
  pickers::PresetSetupSheet* wizard = presenter->presetSetupSheet();
  ASSERT_TRUE(wizard);
  // The wizard opens with a microphone already chosen: "sim.mic", the default input in kDevices.
  EXPECT_EQ(wizard->selectedMicUID(), "sim.mic");
  const auto& candidates = wizard->candidatePlugins();
  const auto gain = std::find_if(candidates.begin(), candidates.end(),
                                 [](const VST3PluginDTO& p) { return p.name == "Test Gain"; });
  ASSERT_NE(gain, candidates.end());
  // List rows follow the order of the candidates, so the plug-in's position is its row: if it came
  // second, row 1 would be clicked. Finding it by name avoids relying on the order.
  click(wizard->pluginList(), wizard->pluginList()->rowRect(int(gain - candidates.begin())).center());
  click(wizard->createButton());
  settle();
  EXPECT_EQ(presenter->presetSetupSheet(), nullptr);

  // A copy taken before run(), so the telemetry's id is compared with the device the wizard had
  // just built.
  const std::optional<VirtualDeviceModel> device = vm->selectedDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Zoom Mic & Audio");
  ASSERT_EQ(device->vst3Nodes.size(), 1u);
  EXPECT_EQ(device->vst3Nodes[0].name, "Test Gain");
  run();
  EXPECT_GE(log.loads.load(), 1) << "the engine loaded the chain's plug-in";
  const auto telemetry = vm->selectedTelemetry();
  ASSERT_TRUE(telemetry) << "the engine runs the new device";
  EXPECT_EQ(telemetry->deviceId, device->id);
}

}  // namespace
}  // namespace tandrel::test
