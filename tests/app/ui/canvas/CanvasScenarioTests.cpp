// The canvas page over the view model, the real engine API object, the
// audio-server stand-in and the real driver bundle: a microphone is wired
// to the virtual output by dragging between the two jacks on the canvas,
// and an application recording from the virtual device then hears it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <cmath>

#include "CoreAudioSystem.h"
#include "GraphTestSupport.h"
#include "canvas/TandrelCanvasView.h"
#include "canvas/WireOverlay.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "model/ModelJson.h"
#include "viewmodel/EngineBridgeAdapter.h"
#include "widgets/JackPortView.h"
#include "widgets/StudioFonts.h"
#include "ScenarioFixture.h"

namespace tandrel::canvas {
namespace {

using Role = JackEndpoint::Role;

constexpr char kDevices[] = R"({
  "defaultInput": "sim.mic", "defaultOutput": "sim.speakers",
  "devices": [
    {"uid": "sim.mic", "name": "Mic", "input": {"streams": [2], "latency": 0, "safetyOffset": 0,
      "signal": {"type": "noise", "amplitude": 0.25, "seed": 7}}},
    {"uid": "sim.speakers", "name": "Speakers", "output": {"streams": [2], "latency": 0, "safetyOffset": 0}}
  ]})";

class CanvasScenario : public test::EngineScenarioFixture {
 protected:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "canvas_scenario_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    loadStudioFonts();
    TandrelCanvasView::setAnimationsEnabled(false);
    ASSERT_NO_FATAL_FAILURE(startAudioServer(kDevices));
    // An empty plug-in cache (no scan at start-up) and a device with the
    // microphone and the virtual output, nothing wired.
    ASSERT_NO_FATAL_FAILURE(writePluginCache("[]"));
    VirtualDeviceModel device({.id = "studio", .name = "Studio"});
    device.sources.push_back(SourceModel({.id = "mic", .kind = SourceKind::hardware, .deviceUID = "sim.mic",
                                          .displayName = "Mic"}));
    AppSettingsModel document;
    document.devices.push_back(device);
    document.selectedDeviceId = "studio";
    QFile config(data.path() + "/Tandrel/config.json");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QByteArray::fromStdString(encodeAppSettings(document).value()));
  }

  void TearDown() override {
    page.reset();
    EngineScenarioFixture::TearDown();
  }

  // Records the virtual device's input for `ms` of audio; the RMS level of
  // each of its two channels.
  std::pair<double, double> recordVirtualDevice(int ms) {
    const HalObjectID device = qev::CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev.studio");
    EXPECT_NE(device, 0u);
    HalTestAppClientConfig config;
    config.record = true;
    config.maxRecordFrames = 48000;
    HalTestAppClient* app = nullptr;
    EXPECT_EQ(HalTestAppClientCreate(device, config, &app), kHalNoError);
    if (!app) return {0, 0};
    EXPECT_EQ(HalTestAppClientStart(app), kHalNoError);
    runAudio(ms);
    EXPECT_EQ(HalTestAppClientStop(app), kHalNoError);
    HalTestRecording rec;
    EXPECT_EQ(HalTestAppClientReadRecording(app, &rec), kHalNoError);
    HalTestAppClientDestroy(app);
    double sum[2] = {0, 0};
    const uint64_t frames = rec.frames();
    EXPECT_GT(frames, 4800u);
    for (uint64_t f = 0; f < frames && rec.channels >= 2; ++f) {
      for (int c = 0; c < 2; ++c) sum[c] += double(rec.samples[f * rec.channels + c]) * rec.samples[f * rec.channels + c];
    }
    return {std::sqrt(sum[0] / std::max<uint64_t>(frames, 1)), std::sqrt(sum[1] / std::max<uint64_t>(frames, 1))};
  }

  JackPortView* jack(const Role& role) {
    for (JackPortView* j : page->content()->findChildren<JackPortView*>()) {
      if (j->role() == role && j->isVisible()) return j;
    }
    return nullptr;
  }

  static void send(QWidget* w, QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
    QMouseEvent e(type, local, w->mapToGlobal(local), Qt::LeftButton, buttons, {});
    QApplication::sendEvent(w, &e);
  }

  std::unique_ptr<TandrelCanvasView> page;
};

TEST_F(CanvasScenario, DraggingMicrophoneToVirtualOutputRoutesItsSignal) {
  start();
  settle();
  ASSERT_TRUE(vm->driverLoaded());
  clock->advance(std::chrono::milliseconds(200));  // the first push
  settle();
  HalServerWaitIdle();

  page = std::make_unique<TandrelCanvasView>(*vm);
  page->resize(1200, 800);
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  page->settle();

  // Nothing wired yet: the application records silence.
  const auto before = recordVirtualDevice(200);
  EXPECT_EQ(before.first, 0.0);

  JackPortView* micLeft = jack(Role::sourceOut("mic", 0));
  JackPortView* outLeft = jack(Role::virtualOutIn(0));
  ASSERT_TRUE(micLeft && outLeft);
  const QPointF target = QPointF(micLeft->mapFromGlobal(outLeft->mapToGlobal(QPoint(10, 10))));
  send(micLeft, QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton);
  for (int i = 1; i <= 8; ++i) {
    send(micLeft, QEvent::MouseMove, QPointF(10, 10) + (target - QPointF(10, 10)) * i / 8.0, Qt::LeftButton);
  }
  EXPECT_TRUE(page->overlay()->scene().pendingWire);
  send(micLeft, QEvent::MouseButtonRelease, target + QPointF(3, -2), Qt::NoButton);
  settle();
  HalServerWaitIdle();

  const auto wires = vm->selectedDevice()->wires;
  ASSERT_EQ(wires.size(), 1u);
  EXPECT_EQ(wires[0].kind, WireKind::sourceToVirtualOut);
  EXPECT_EQ(wires[0].srcNodeId, "mic");
  EXPECT_EQ(wires[0].srcChannel, 0);
  EXPECT_EQ(wires[0].dstChannel, 0);
  page->settle();
  EXPECT_EQ(page->overlay()->scene().wires.size(), 1u);

  // The running engine carries the wire: the microphone's left channel
  // reaches the virtual device's left channel, and nothing its right.
  const auto after = recordVirtualDevice(300);
  EXPECT_GT(after.first, 0.05);
  EXPECT_EQ(after.second, 0.0);
}

}  // namespace
}  // namespace tandrel::canvas
