// The routing canvas with a full device (three stereo sources with signal,
// two Audio Unit effects, a mixer, the virtual output, two monitors and 16
// wires), built with the studio cards on the offscreen platform:
//   CanvasFirstFrame/basic|advanced: from constructing the canvas page to its
//       first painted frame, with every deferred layout and geometry pass
//       that runs before the event queue is quiet;
//   CanvasDragStep: one pointer move of a card dragged in the Advanced
//       layout, with the relayout, the wires and the repaint it causes;
//   CanvasMeterFrame: one 30 Hz telemetry frame of that device (every meter
//       moves), with the repaint.
// CPU time is the figure to read: the machine may be busy. Each timed body
// is a function of its own (firstFrame, dragStep, meterFrame), so that an
// instruction count can be taken of it alone:
//   valgrind --tool=callgrind --toggle-collect='*dragStep*' canvas_bench ...
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "RecordingEngineBridge.h"
#include "canvas/TandrelCanvasView.h"
#include "model/ModelJson.h"
#include "viewmodel/RouterViewModel.h"
#include "viewmodel/ViewModelClock.h"
#include "widgets/StudioFonts.h"

namespace {

using namespace tandrel;

VirtualDeviceModel fullDevice(bool advanced) {
  VirtualDeviceModel d({.id = "full", .name = "Full Studio", .isAdvancedMode = advanced});
  const char* sources[] = {"mic", "guitar", "synth"};
  for (const char* id : sources) {
    d.sources.push_back(SourceModel({.id = id, .kind = SourceKind::hardware, .deviceUID = std::string("sim.") + id,
                                     .displayName = std::string("Input ") + id}));
  }
  for (const char* id : {"gate", "comp"}) {
    d.vst3Nodes.push_back(VST3NodeModel{.id = id, .bundlePath = "aufx/tgan/Tndl", .classUID = "aufx/tgan/Tndl",
                                        .name = std::string("Tandrel: ") + id, .pluginFormat = "au"});
  }
  d.mixerNodes.push_back(MixerNodeModel({.id = "mix", .name = "Mixer"}));
  d.monitors.push_back(MonitorModel({.id = "phones", .deviceUID = "sim.phones", .displayName = "Headphones"}));
  d.monitors.push_back(MonitorModel({.id = "speakers", .deviceUID = "sim.speakers", .displayName = "Speakers"}));
  auto pair = [&d](WireKind kind, const std::string& from, int fromCh, const std::string& to, int toCh) {
    for (int c = 0; c < 2; ++c) {
      d.wires.push_back(WireModel{.id = from + "-" + to + "-" + std::to_string(c), .kind = kind, .srcNodeId = from,
                                  .srcChannel = fromCh + c, .dstNodeId = to, .dstChannel = toCh + c});
    }
  };
  pair(WireKind::sourceToVST3, "mic", 0, "gate", 0);
  pair(WireKind::vst3ToVST3, "gate", 0, "comp", 0);
  pair(WireKind::vst3ToMixer, "comp", 0, "mix", 0);
  pair(WireKind::sourceToMixer, "guitar", 0, "mix", 2);
  pair(WireKind::sourceToMixer, "synth", 0, "mix", 4);
  pair(WireKind::mixerToVirtualOut, "mix", 0, "", 0);
  pair(WireKind::mixerToPhysicalOut, "mix", 0, "phones", 0);
  pair(WireKind::sourceToPhysicalOut, "synth", 0, "speakers", 0);
  return d;
}

QApplication& application() {
  static int argc = 1;
  static char name[] = "canvas_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* a = new QApplication(argc, argv);
    loadStudioFonts();
    canvas::TandrelCanvasView::setAnimationsEnabled(false);
    return a;
  }();
  return *app;
}

// Runs everything that is queued, paints included, until the queue is quiet.
void drain() {
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

// A view model over the recording engine whose document holds the full
// device, selected.
struct Studio {
  explicit Studio(bool advanced) {
    application();
    AppSettingsModel settings;
    settings.devices.push_back(fullDevice(advanced));
    settings.selectedDeviceId = "full";
    QDir().mkpath(dir.path() + "/Tandrel");
    QFile file(dir.path() + "/Tandrel/config.json");
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(encodeAppSettings(settings).value()));
    file.close();
    RouterViewModelEnvironment env;
    env.bridge = std::make_shared<testing::RecordingEngineBridge>();
    env.dataLocation = dir.path();
    // The view model's own timers (its telemetry poll among them) stand
    // still: the frames measured are the benchmark's alone.
    env.clock = std::make_shared<ManualViewModelClock>();
    vm = std::make_unique<RouterViewModel>(env);
    drain();
  }

  std::unique_ptr<canvas::TandrelCanvasView> showPage() {
    auto page = std::make_unique<canvas::TandrelCanvasView>(*vm);
    // The main window's default size less the device list beside the page.
    page->resize(1240 - 250, 760);
    page->show();
    drain();
    return page;
  }

  QTemporaryDir dir;
  std::unique_ptr<RouterViewModel> vm;
};

[[gnu::noinline]] std::unique_ptr<canvas::TandrelCanvasView> firstFrame(Studio& studio) { return studio.showPage(); }

void CanvasFirstFrame(benchmark::State& state) {
  Studio studio(state.range(0) != 0);
  for (auto _ : state) {
    auto page = firstFrame(studio);
    benchmark::DoNotOptimize(page.get());
    state.PauseTiming();
    page.reset();
    drain();
    state.ResumeTiming();
  }
}
BENCHMARK(CanvasFirstFrame)->ArgName("advanced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void send(QWidget* to, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, to->mapToGlobal(at), Qt::LeftButton, buttons, {});
  QApplication::sendEvent(to, &event);
}

[[gnu::noinline]] void dragStep(QWidget* content, QPointF to) {
  send(content, QEvent::MouseMove, to, Qt::LeftButton);
  drain();
}

void CanvasDragStep(benchmark::State& state) {
  Studio studio(true);
  auto page = studio.showPage();
  canvas::CanvasContent* content = page->content();
  // The first plug-in card, taken by its header (no control there).
  QWidget* card = content->card(canvas::CardKind::plugin, "gate");
  if (!card) {
    state.SkipWithError("no plug-in card");
    return;
  }
  const QPointF grab = QPointF(card->pos()) + QPointF(card->width() / 2.0, 4);
  const QPoint rest = card->pos();
  send(content, QEvent::MouseButtonPress, grab, Qt::LeftButton);
  // The move that lifts the card is not one of the steps measured.
  send(content, QEvent::MouseMove, grab + QPointF(6, 3), Qt::LeftButton);
  drain();
  if (card->pos() == rest) {
    state.SkipWithError("the card does not follow the pointer");
    return;
  }
  int step = 0;
  for (auto _ : state) {
    // Back and forth over 120 points, 3 points a move.
    const int phase = step++ % 80;
    const double dx = 10 + 3.0 * (phase < 40 ? phase : 80 - phase);
    dragStep(content, grab + QPointF(dx, dx / 2));
  }
  send(content, QEvent::MouseButtonRelease, grab + QPointF(10, 5), Qt::NoButton);
  drain();
}
BENCHMARK(CanvasDragStep)->Unit(benchmark::kMillisecond);

[[gnu::noinline]] void meterFrame(RouterViewModel& vm, const std::string& deviceId, const DeviceTelemetryDTO& t) {
  vm.meterStore().setTelemetryByDevice({{deviceId, t}});
  drain();
}

void CanvasMeterFrame(benchmark::State& state) {
  Studio studio(true);
  auto page = studio.showPage();
  const VirtualDeviceModel device = *studio.vm->selectedDevice();
  auto meters = [](const auto& nodes, std::size_t channels, float level) {
    std::vector<NodeMeterDTO> out;
    for (const auto& node : nodes) out.push_back(NodeMeterDTO{node.id, std::vector<float>(channels, level), false, true});
    return out;
  };
  int frame = 0;
  auto telemetry = [&](float level) {
    DeviceTelemetryDTO t;
    t.deviceId = device.id;
    t.masterPeak = level;
    t.outputChannelPeaks = {level, level};
    t.sourceMeters = meters(device.sources, 2, level);
    t.vst3Meters = meters(device.vst3Nodes, 2, level);
    t.mixerMeters = meters(device.mixerNodes, 2, level);
    t.monitorMeters = meters(device.monitors, 2, level);
    return t;
  };
  // The first frame (meters lit for the first time) is not one measured.
  studio.vm->meterStore().setTelemetryByDevice({{device.id, telemetry(0.3f)}});
  drain();
  for (auto _ : state) {
    // A level that moves every meter by several segments each frame.
    const float level = (frame++ % 2) ? 0.7f : 0.05f;
    meterFrame(*studio.vm, device.id, telemetry(level));
  }
}
BENCHMARK(CanvasMeterFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
