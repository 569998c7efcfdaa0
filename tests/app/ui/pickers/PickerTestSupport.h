// A view model on the recording engine with discovery results and plug-ins
// the test chooses, a shown host window with an anchor button, and the
// presenter that opens the pickers over it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "RecordingEngineBridge.h"
#include "TestRecords.h"
#include "UiTestSupport.h"
#include "ViewModelHarness.h"
#include "model/ModelJson.h"
#include "pickers/AddPopovers.h"
#include "pickers/PickerPresenter.h"
#include "viewmodel/RouterViewModel.h"

namespace tandrel::test {

inline AudioDeviceDTO device(std::string uid, std::string name, std::int64_t in, std::int64_t out,
                             std::string manufacturer = "") {
  return AudioDeviceDTO{.deviceID = 1, .uid = std::move(uid), .name = std::move(name),
                        .manufacturer = std::move(manufacturer), .inputChannels = in, .outputChannels = out,
                        .sampleRate = 48000, .bufferFrameSize = 512, .inputLatencyFrames = 0,
                        .outputLatencyFrames = 0, .isVirtualDriver = false};
}

inline RunningAppDTO app(std::int32_t pid, std::string bundleID, std::string name, bool running) {
  return RunningAppDTO{.pid = pid, .bundleID = std::move(bundleID), .name = std::move(name), .isAudioRunning = running};
}

inline VST3PluginDTO plugin(std::string name, std::string category, std::string vendor, std::string version = "1.2") {
  VST3PluginDTO p;
  p.uid = "UID-" + name;
  p.name = std::move(name);
  p.vendor = std::move(vendor);
  p.category = std::move(category);
  p.version = std::move(version);
  p.bundlePath = "/Library/Audio/Plug-Ins/VST3/" + p.name + ".vst3";
  return p;
}

// Every visible label text under `root`, in widget order.
inline QStringList visibleTexts(QWidget* root) {
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

// Runs deferred deletions (closed popovers and sheets).
inline void flushDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(900, 700);
    auto* layout = new QVBoxLayout(&window);
    anchor = new QPushButton(QStringLiteral("+"), &window);
    layout->addWidget(anchor);
    layout->addStretch(1);
  }
  void TearDown() override {
    presenter.reset();
    flushDeletes();
  }

  // The engine's discovery answers and plug-in scan.
  void discover(const std::vector<AudioDeviceDTO>& devices, const std::vector<RunningAppDTO>& apps = {}) {
    const std::string devicesJSON = encodeAudioDevices(devices).value();
    const std::string appsJSON = encodeRunningApps(apps).value();
    h.bridge->answer([&](auto& a) {
      a.devicesJSON = devicesJSON;
      a.appsJSON = appsJSON;
    });
  }
  void scanFinds(const std::vector<VST3PluginDTO>& plugins) {
    const std::string json = encodePlugins(plugins).value();
    h.bridge->answer([&](auto& a) { a.vst3JSON = json; });
  }

  // Starts the view model and lets its first discovery and scan finish.
  RouterViewModel& start() {
    RouterViewModel& vm = h.make();
    h.settle();
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    presenter = std::make_unique<pickers::PickerPresenter>(vm, &window);
    return vm;
  }
  // The two add popovers, opened from the anchor through the presenter.
  struct AddPopoverKind {
    const char* name;
    bool outputs;
  };
  static std::vector<AddPopoverKind> addPopoverKinds() { return {{"add_source", false}, {"add_output", true}}; }
  pickers::PopoverPanel* openAddPopover(const AddPopoverKind& kind) {
    if (kind.outputs) {
      presenter->openAddOutput(anchor);
      return presenter->addOutputPopover();
    }
    presenter->openAddSource(anchor);
    return presenter->addSourcePopover();
  }

  RouterViewModel& vm() { return *h.vm; }
  const VirtualDeviceModel& selected() {
    static VirtualDeviceModel none({});
    const auto index = vm().selectedDeviceIndex();
    return index ? vm().devices()[*index] : none;
  }

  testing::ViewModelHarness h;
  QWidget window;
  QPushButton* anchor = nullptr;
  std::unique_ptr<pickers::PickerPresenter> presenter;
};

}  // namespace tandrel::test
