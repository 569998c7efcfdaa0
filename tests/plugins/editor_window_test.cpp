// Editor windows of both formats on a real X server (the test command
// starts one): sizes, one window per instance, resize requests, thumbnails
// of the editor's own pixels, the run loop offered to VST 3 editors, X
// errors caused by an editor, and unloading while work is queued.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSlider>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "AUHost/AUPluginInstance.h"
#include "AUTestSupport.h"
#include "Editor/EditorSupport.h"
#include "ExtrasIds.h"
#include "TestModules.h"
#include "VST3Host/VST3PluginInstance.h"

namespace {

using namespace tandrel_test;
using qev::AUPluginInstance;
using qev::VST3PluginInstance;

// Set during static initialisation, before main and so before a test can make the registry read
// its folders.
const bool kFolders = (setenv("AU_COMPONENT_PATH", TANDREL_TEST_COMPONENTS_DIR, 1), true);

// Runs the main loop until `done` or the time is up.
bool WaitFor(const std::function<bool()>& done, int milliseconds = 3000) {
  // The condition is tested before any event is handled, so one that already holds returns at
  // once. Each round handles events for at most about 10 ms and does not sleep when none are
  // pending. It must run on the main thread, where the windows live.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}
// The condition never holds, so the loop runs for the full time and the timeout result is dropped.
void Spin(int milliseconds) { WaitFor([] { return false; }, milliseconds); }

// Counts every visible top-level widget, so a test must not show windows of its own. The order is
// not defined, which is why tests take element 0 only when a single window is expected.
std::vector<QWidget*> EditorWindows() {
  std::vector<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) windows.push_back(w);
  }
  return windows;
}

// Keeps a thumbnail in the build tree for a person to look at.
void Keep(const std::vector<uint8_t>& png, const std::string& name) {
  // The name is relative, so the file lands in the working directory and replaces the one from an
  // earlier run. A failed write does not fail the test.
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
}

// Empty or unreadable data gives a null image, which ShowsColour answers with false. That lets a
// test poll before the first capture exists.
QImage Decode(const std::vector<uint8_t>& png) {
  QImage image;
  image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  return image;
}

// The colour of most of the picture's middle row.
bool ShowsColour(const QImage& image, uint32_t rgb) {
  if (image.isNull()) return false;
  // Samples the middle half of the row and wants more than half of those pixels to match. For a
  // width of 300 that is x from 75 to 224, 150 pixels, of which more than 75 must be within 7 of
  // the wanted value in red, green and blue.
  const int y = image.height() / 2;
  int hits = 0;
  for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x) {
    const QColor c = image.pixelColor(x, y);
    const QColor want(QRgb(rgb | 0xFF000000u));
    if (std::abs(c.red() - want.red()) < 8 && std::abs(c.green() - want.green()) < 8 &&
        std::abs(c.blue() - want.blue()) < 8) {
      ++hits;
    }
  }
  return hits > image.width() / 4;
}

// Shares one QApplication among the tests of this suite, as Qt allows a single instance at a time.
// Without a display the pointer stays null and SetUp skips each test.
class EditorWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Creating the application without a display would end the whole process, including tests that
    // need no window.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
    // The platform is chosen in the QApplication constructor, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // QApplication keeps references to argc and argv, so they must live as long as it does; hence
    // static.
    static int argc = 1;
    static char name[] = "editor_window_test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  void SetUp() override {
    if (!app) GTEST_SKIP() << "no X display (the test command starts one)";
  }
  // Lets deferred work of the closed windows run before the next test counts windows.
  void TearDown() override { Spin(20); }

  static inline QApplication* app = nullptr;
};

TEST_F(EditorWindow, Vst3EditorOpensInAWindowOfItsSizeOnce) {
  // Keeps the module loaded over all the cases, so the counters it exposes stay readable after an
  // instance is gone.
  ModuleProbe probe("TandrelEditor");
  struct Case {
    ClassId id;
    int width, height;
    bool resizable;
  };
  const Case cases[] = {
      {kEditorFixedId, kEditorWidth, kEditorHeight, false},
      {kEditorSmallId, 160, 120, false},  // 100 x 50 raised to the minimum
      {kEditorResizableId, kEditorWidth, kEditorHeight, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(IdHex(c.id));
    VST3PluginInstance instance;
    ASSERT_TRUE(instance.load(BundlePath("TandrelEditor"), IdHex(c.id), 48000, 512, 2));
    instance.openEditor("");
    ASSERT_TRUE(instance.isEditorOpen());
    ASSERT_TRUE(WaitFor([] { return EditorWindows().size() == 1; }));
    QWidget* window = EditorWindows()[0];
    EXPECT_EQ(window->size(), QSize(c.width, c.height));
    // A fixed window has equal minimum and maximum sizes; a resizable one leaves room between
    // them.
    EXPECT_EQ(window->minimumSize() != window->maximumSize(), c.resizable);
    EXPECT_TRUE(window->windowTitle().startsWith("Editor ")) << "the class name when no title is given";
    EXPECT_EQ(probe->viewsAttached, 1);

    instance.openEditor("Again");
    Spin(50);
    EXPECT_EQ(EditorWindows().size(), 1u) << "a second open brings the same window forward";
    EXPECT_EQ(EditorWindows()[0], window);
    instance.closeEditor();
    // Checked without running the loop in between: on the main thread a close has taken full
    // effect when it returns.
    EXPECT_FALSE(instance.isEditorOpen());
    EXPECT_EQ(probe->viewsAttached, 0) << "the view was removed";
    EXPECT_TRUE(EditorWindows().empty());
  }

  // The plug-in loads, but its view does not accept an X11 parent. The open must then leave
  // neither an open state nor an empty window behind.
  VST3PluginInstance refusing;
  ASSERT_TRUE(refusing.load(BundlePath("TandrelEditor"), IdHex(kEditorRefusesX11Id), 48000, 512, 2));
  refusing.openEditor("No X11");
  EXPECT_FALSE(refusing.isEditorOpen());
  EXPECT_TRUE(EditorWindows().empty());
}

TEST_F(EditorWindow, Vst3ResizeRequestResizesTheWindow) {
  ModuleProbe probe("TandrelEditor");
  // A request from the plug-in is honoured for the fixed editor too; being fixed limits the user's
  // resizing only.
  for (const ClassId& id : {kEditorResizableId, kEditorFixedId}) {
    VST3PluginInstance instance;
    ASSERT_TRUE(instance.load(BundlePath("TandrelEditor"), IdHex(id), 48000, 512, 2));
    instance.openEditor("Resize");
    ASSERT_TRUE(WaitFor([] { return EditorWindows().size() == 1; }));
    QWidget* window = EditorWindows()[0];
    const QPoint topLeft = window->pos();
    probe->requestResize(420, 260);
    EXPECT_EQ(probe->lastResizeResult, Steinberg::kResultOk);
    ASSERT_TRUE(WaitFor([&] { return window->size() == QSize(420, 260); }));
    EXPECT_EQ(probe->lastOnSizeWidth, 420);
    EXPECT_EQ(window->pos(), topLeft) << "the top-left corner stays";
    // A request has a lower floor than opening: the window stops at 100 x 80, while a small editor
    // opens at 160 x 120.
    probe->requestResize(50, 30);
    ASSERT_TRUE(WaitFor([&] { return window->size() == QSize(100, 80); }));
    EXPECT_EQ(probe->lastOnSizeWidth, 50) << "the view gets the size it asked for";
    EXPECT_EQ(probe->lastOnSizeHeight, 30);
    instance.closeEditor();
  }
}

TEST_F(EditorWindow, ThumbnailShowsTheEditorsPixelsAndOutlivesTheWindow) {
  ModuleProbe probe("TandrelEditor");
  VST3PluginInstance instance;
  ASSERT_TRUE(instance.load(BundlePath("TandrelEditor"), IdHex(kEditorFixedId), 48000, 512, 2));
  EXPECT_TRUE(instance.getLastEditorThumbnailPNG().empty()) << "no capture yet";
  instance.openEditor("Pixels");
  // The first timed capture comes 350 ms after opening.
  ASSERT_TRUE(WaitFor([&] { return !instance.getLastEditorThumbnailPNG().empty(); }));
  const QImage early = Decode(instance.getLastEditorThumbnailPNG());
  EXPECT_EQ(early.size(), QSize(kEditorWidth, kEditorHeight)) << "content that fits is not scaled";
  EXPECT_TRUE(ShowsColour(early, kEditorPaint)) << "the editor's own X window is in the picture";
  // Closing takes one more capture while the view can still be seen, and the picture stays with
  // the instance after the window is gone.
  instance.closeEditor();
  const QImage last = Decode(instance.getLastEditorThumbnailPNG());
  Keep(instance.getLastEditorThumbnailPNG(), "editor_thumbnail_vst3.png");
  EXPECT_TRUE(ShowsColour(last, kEditorPaint)) << "captured when the window closed";
  Spin(100);
  EXPECT_FALSE(instance.getLastEditorThumbnailPNG().empty());
}

// Needs no window.
TEST(Thumbnail, SizesFitTheBox) {
  struct Case {
    double w, h;
    int tw, th;
  };
  // The box is 340 x 210 and content is only scaled down. 900 x 600 is limited by height, 210 /
  // 600 = 0.35, giving 315 x 210. 2000 x 30 is limited by width, 0.17, giving 340 x 5.1, and the
  // height is raised to 40. 50 x 20 is raised to the minimum of 64 x 40.
  const Case cases[] = {{900, 600, 315, 210}, {2000, 30, 340, 40}, {300, 200, 300, 200}, {50, 20, 64, 40}};
  for (const Case& c : cases) {
    const auto size = qev::editor::ThumbnailSize(c.w, c.h);
    EXPECT_EQ(size.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.th) << c.w << "x" << c.h;
  }
  // 900 x 600 points of content below a 28-point title bar, at 2 pixels a point.
  const auto crop = qev::editor::ContentCrop(1800, 1256, 900, 628, 900, 600);
  // The scale is 1800 / 900 = 2 pixels a point and the title bar is 628 - 600 = 28 points, so the
  // content starts 56 pixels down and is 600 * 2 = 1200 pixels high.
  EXPECT_EQ(crop.top, 56);
  EXPECT_EQ(crop.width, 1800);
  EXPECT_EQ(crop.height, 1200);
  EXPECT_EQ(qev::editor::ContentCrop(8, 8, 8, 8, 8, 8).width, 0) << "too small";
}

TEST_F(EditorWindow, AudioUnitGenericViewShowsTheParameters) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kGainUid, 48000, 512, 2));
  instance.openEditor("Gain Editor");
  ASSERT_TRUE(instance.isEditorOpen());
  ASSERT_EQ(EditorWindows().size(), 1u);
  QWidget* window = EditorWindows()[0];
  EXPECT_EQ(window->windowTitle(), "Gain Editor");
  EXPECT_GE(window->width(), 320);
  EXPECT_GE(window->height(), 220);
  // The generic view names each slider's object after its parameter, which is what findChild looks
  // up.
  QSlider* slider = window->findChild<QSlider*>("Gain");
  ASSERT_NE(slider, nullptr) << "a slider per parameter";
  slider->setValue(slider->maximum() / 8);  // 0.5 of the range 0..4
  float in[32], out[32];
  std::fill(std::begin(in), std::end(in), 0.5f);
  const float* ins[] = {in};
  float* outs[] = {out};
  instance.processBlock(ins, 1, outs, 1, 32);
  // An eighth of the slider's travel over 0..4 is a gain of 0.5, so an input of 0.5 comes out as
  // 0.25.
  EXPECT_FLOAT_EQ(out[3], 0.25f) << "the slider sets the unit's parameter";
  // Takes the path through the window's own close event and not closeEditor; the instance must
  // notice it and still keep a thumbnail.
  window->close();  // as the user does
  ASSERT_TRUE(WaitFor([&] { return !instance.isEditorOpen(); }));
  EXPECT_FALSE(instance.getLastEditorThumbnailPNG().empty());
  Keep(instance.getLastEditorThumbnailPNG(), "editor_thumbnail_au_generic.png");
}

TEST_F(EditorWindow, AudioUnitOwnViewComesFromItsLibrary) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", AuUid(au::kTypeEffect, kExtrasSubType, kExtrasMaker), 48000, 512, 2));
  instance.openEditor("");
  ASSERT_EQ(EditorWindows().size(), 1u);
  QWidget* window = EditorWindows()[0];
  EXPECT_EQ(window->size(), QSize(1100, 820)) << "a 1400 x 900 view is clamped";
  EXPECT_EQ(window->windowTitle(), "Level Tap");
  // A timed capture after the view has painted.
  ASSERT_TRUE(WaitFor([&] { return ShowsColour(Decode(instance.getLastEditorThumbnailPNG()), kExtrasPaint); }));
  // The clamped 1100 x 820 content is scaled by 210 / 820, about 0.256, to 281.7 x 210, rounded to
  // 282 x 210.
  EXPECT_EQ(Decode(instance.getLastEditorThumbnailPNG()).size(), QSize(282, 210));
  Keep(instance.getLastEditorThumbnailPNG(), "editor_thumbnail_au_own.png");
  instance.closeEditor();
}

TEST_F(EditorWindow, Vst3EditorGetsRunLoopTimersAndEvents) {
  ModuleProbe probe("TandrelEditor");
  VST3PluginInstance instance;
  ASSERT_TRUE(instance.load(BundlePath("TandrelEditor"), IdHex(kEditorRunLoopId), 48000, 512, 2));
  instance.openEditor("Run loop");
  ASSERT_TRUE(WaitFor([&] { return probe->timerCalls >= 3; })) << "timer callbacks from the main loop";
  ASSERT_TRUE(WaitFor([&] { return probe->eventCalls >= 1; })) << "its X connection's events";
  instance.closeEditor();
  // Read after the close, so callbacks made up to that point are allowed; the count must then
  // stand still for 60 ms.
  const int calls = probe->timerCalls;
  Spin(60);
  EXPECT_EQ(probe->timerCalls, calls) << "no calls once the view is removed";
}

TEST_F(EditorWindow, AnEditorsXErrorDoesNotEndTheProcess) {
  ModuleProbe probe("TandrelEditor");
  VST3PluginInstance instance;
  ASSERT_TRUE(instance.load(BundlePath("TandrelEditor"), IdHex(kEditorXErrorId), 48000, 512, 2));
  // The count runs for the whole process, so the test compares it with the value before the open.
  // Xlib's default error handler would exit the process, so an error counted here was caught by
  // the host's own handler.
  const int before = qev::editor::XErrorsIgnored();
  instance.openEditor("X error");
  EXPECT_TRUE(instance.isEditorOpen());
  EXPECT_GT(qev::editor::XErrorsIgnored(), before);
  Spin(50);
  instance.closeEditor();
}

TEST_F(EditorWindow, UnloadingOnAWorkerWhileWorkIsQueuedIsClean) {
  ModuleProbe probe("TandrelEditor");
  auto vst3 = std::make_unique<VST3PluginInstance>();
  ASSERT_TRUE(vst3->load(BundlePath("TandrelEditor"), IdHex(kEditorResizableId), 48000, 512, 2));
  auto unit = std::make_unique<AUPluginInstance>();
  ASSERT_TRUE(unit->load("", kGainUid, 48000, 512, 2));
  vst3->openEditor("Queued");
  unit->openEditor("Queued");
  ASSERT_EQ(EditorWindows().size(), 2u);

  // From a worker: queue more work (a second open, a resize request), then
  // destroy both instances while the timed captures are still pending.
  std::atomic<bool> done{false};
  // The worker destroys both instances while the main thread keeps handling events below, so
  // queued work may come due after its instance is gone and must then do nothing.
  std::thread worker([&] {
    vst3->openEditor("Again");
    unit->openEditor("Again");
    probe->requestResize(500, 300);
    vst3.reset();
    unit.reset();
    done = true;
  });
  // The loop has to run before the join: closing windows is main-thread work, and a main thread
  // blocked in join could not do it.
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(EditorWindows().empty());
  Spin(2200);  // every timed capture and queued piece of work has come due
  EXPECT_TRUE(EditorWindows().empty());
}

TEST_F(EditorWindow, OffTheMainThreadOpenIsQueued) {
  AUPluginInstance instance;
  ASSERT_TRUE(instance.load("", kGainUid, 48000, 512, 2));
  // Joining here is possible because an open from another thread is queued and returns without
  // waiting for the main loop.
  std::thread([&] { instance.openEditor("From a worker"); }).join();
  EXPECT_FALSE(instance.isEditorOpen()) << "not before the main loop runs";
  ASSERT_TRUE(WaitFor([&] { return instance.isEditorOpen(); }));
  // Not joined, because that would block the main thread, whose loop has to carry out the close.
  std::thread([&] { instance.closeEditor(); }).detach();
  ASSERT_TRUE(WaitFor([&] { return !instance.isEditorOpen(); })) << "the close ran on the main thread";
}

}  // namespace
