// The application's window and its parts over a view model on the recording
// engine: window size, the agreement gate, the device sidebar, the settings
// sheet, the status menu and what closing the window does. Offscreen; each
// view also renders a PNG into the build tree.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

#include "LocalHttpServer.h"
#include "PointerWheel.h"
#include "UiTestSupport.h"
#include "ShellTestMain.h"
#include "support/ViewModelHarness.h"
#include "shell/AppSignals.h"
#include "pickers/AddPopovers.h"
#include "pickers/PresetQuickGuideBanner.h"
#include "pickers/PresetSheets.h"
#include "pickers/VST3PickerSheet.h"
#include "shell/EULAStore.h"
#include "shell/EULAView.h"
#include "shell/MainWindow.h"
#include "shell/MenuBarController.h"
#include "shell/SettingsView.h"
#include "shell/AudioSystemNote.h"
#include "shell/SidebarView.h"
#include "shell/UpdateChecker.h"
#include "shell/UserDefaults.h"
#include "canvas/CanvasChrome.h"
#include "canvas/TandrelCanvasView.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioTheme.h"
#include "widgets/StudioFonts.h"

namespace tandrel {
namespace {

using testing::ViewModelHarness;

void saveScreenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
  const QString path = QStringLiteral(TANDREL_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// The window as the user sees it with a sheet open over it: the sheet is a
// window of its own, so its picture is laid over the window's at the place
// it takes on screen, which lies wholly on the window.
void saveWindowWithSheet(QWidget& window, QWidget& sheet, const QString& name) {
  ASSERT_TRUE(sheet.isVisible());
  const QRect onWindow(sheet.mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)), sheet.size());
  EXPECT_TRUE(window.rect().contains(onWindow)) << onWindow.x() << "," << onWindow.y() << " " << onWindow.width()
                                                 << "x" << onWindow.height();
  QPixmap picture = window.grab();
  QPainter painter(&picture);
  painter.drawPixmap(onWindow.topLeft(), sheet.grab());
  painter.end();
  QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
  const QString path = QStringLiteral(TANDREL_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  ASSERT_TRUE(picture.save(path)) << path.toStdString();
  // The saved picture shows the sheet where it stands.
  const QImage saved = QImage(path).convertToFormat(QImage::Format_RGB32);
  const QImage shown = sheet.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(saved.copy(onWindow), shown);
}

void storeAcceptedVersion(const QString& version) {
  UserDefaults defaults;
  if (version.isNull()) {
    defaults.remove(EULAStore::defaultsKey());
  } else {
    defaults.setValue(EULAStore::defaultsKey(), version);
  }
  defaults.sync();
}

// Alerts that answer at once and remember what they showed.
class QuietAlerts : public UpdateAlerts {
 public:
  void showStatus(const QString& text, std::function<void()> answered) override {
    statuses << text;
    answered();
  }
  void showUpdate(const QString&, const QString&, std::function<void(Choice)> answered) override {
    answered(Choice::later);
  }
  QStringList statuses;
};

VirtualDeviceModel device(const std::string& id, const std::string& name, bool enabled = true) {
  VirtualDeviceModel d = defaultVirtualDevice();
  d.id = id;
  d.name = name;
  d.enabled = enabled;
  d.sources.clear();
  return d;
}

SourceModel source(SourceKind kind, const std::string& bundleID = {}, const std::string& name = "Src") {
  SourceFields fields;
  fields.kind = kind;
  fields.bundleID = bundleID;
  fields.displayName = name;
  return SourceModel(fields);
}

// A view model on the recording engine with a given document, and an update
// checker that never reaches a server.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clearUserDefaults();
    UpdateCheckerSettings settings;
    settings.serverBaseUrl = QStringLiteral("http://127.0.0.1:9");
    settings.fallbackDownloadPageUrl = QStringLiteral("https://example.invalid/download");
    settings.currentVersion = QStringLiteral("1.0.1");
    updater = std::make_unique<UpdateChecker>(settings, &alerts, [this](const QUrl& url) { opened << url; });
  }

  RouterViewModel& makeViewModel(std::vector<VirtualDeviceModel> devices = {},
                                 std::optional<std::string> selected = std::nullopt) {
    if (!devices.empty()) {
      AppSettingsModel document;
      document.devices = std::move(devices);
      document.selectedDeviceId = selected;
      harness.writeFile(harness.path("config.json"), QByteArray::fromStdString(encodeAppSettings(document).value()));
    }
    RouterViewModel& vm = harness.make();
    harness.settle();
    return vm;
  }

  ViewModelHarness harness;
  QuietAlerts alerts;
  QList<QUrl> opened;
  std::unique_ptr<UpdateChecker> updater;
};

// ---- Main window ---------------------------------------------------------------------------------

class MainWindowTest : public ShellFixture {
 protected:
  MainWindow& makeWindow(bool tray = false) {
    RouterViewModel& vm = harness.vm ? *harness.vm : makeViewModel();
    statusMenu = std::make_unique<MenuBarController>(*updater, tray);
    window = std::make_unique<MainWindow>(vm, *updater, *statusMenu);
    statusMenu->attach(&vm, [this] { window->showMainWindow(); });
    window->setQuitAction([this] { ++quits; });
    return *window;
  }
  void showWindow() {
    window->showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
  }
  // The shown window over a document of one device, the selected one, and
  // the hardware discovery finds.
  MainWindow& showWindowOver(const VirtualDeviceModel& only, const std::vector<AudioDeviceDTO>& hardware) {
    RouterViewModel& vm = makeViewModel({only}, only.id);
    harness.bridge->answer([&](auto& a) { a.devicesJSON = encodeAudioDevices(hardware).value(); });
    vm.refreshDiscovery();
    harness.settle();
    EXPECT_EQ(vm.audioDevices().size(), hardware.size());
    MainWindow& w = makeWindow();
    showWindow();
    return w;
  }

  std::unique_ptr<MenuBarController> statusMenu;
  std::unique_ptr<MainWindow> window;
  int quits = 0;
};

TEST_F(MainWindowTest, opensAtItsDefaultSizeAndCannotBeMadeSmallerThanItsMinimum) {
  storeAcceptedVersion(EULAStore::currentVersion());
  MainWindow& w = makeWindow();
  showWindow();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Tandrel"));
  EXPECT_EQ(w.size(), QSize(1240, 760));
  w.resize(500, 300);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.size(), QSize(960, 620));
  w.resize(1240, 760);
  QCoreApplication::processEvents();
  // The sidebar at its width and the canvas beside it (past the one-pixel
  // divider), taking the rest of the window down to its bottom edge.
  const QRect sidebar(w.sidebar()->mapTo(&w, QPoint(0, 0)), w.sidebar()->size());
  const QRect canvas(w.canvas()->mapTo(&w, QPoint(0, 0)), w.canvas()->size());
  EXPECT_EQ(sidebar.width(), 262);
  EXPECT_FALSE(sidebar.intersects(canvas));
  EXPECT_LE(canvas.left() - sidebar.right() - 1, 1);
  EXPECT_EQ(canvas.right(), w.width() - 1);
  EXPECT_EQ(canvas.bottom(), w.height() - 1);
  EXPECT_TRUE(w.sidebar()->isVisible() && w.canvas()->isVisible());
  saveScreenshot(w, QStringLiteral("main-window"));
}

TEST_F(MainWindowTest, menusHoldTheApplicationCommandsWithTheirShortcuts) {
  storeAcceptedVersion(EULAStore::currentVersion());
  makeViewModel({device("a", "Bus A")}, "a");
  MainWindow& w = makeWindow();
  QStringList texts;
  for (QAction* action : w.applicationMenu()->actions()) {
    texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
  }
  EXPECT_EQ(texts, (QStringList{"About Tandrel", "--", "Settings...", "Check for Updates...",
                                "License Agreement (EULA)...", "--", "Quit Tandrel"}));
  EXPECT_EQ(w.applicationMenu()->actions()[2]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  QAction* newDevice = w.fileMenu()->actions().value(0);
  ASSERT_NE(newDevice, nullptr);
  EXPECT_EQ(newDevice->text(), QStringLiteral("New Virtual Device"));
  EXPECT_EQ(newDevice->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
  newDevice->trigger();
  ASSERT_EQ(harness.vm->devices().size(), 2u);
  EXPECT_EQ(harness.vm->selectedDeviceId(), harness.vm->devices().back().id);
  EXPECT_TRUE(MainWindow::aboutText().startsWith(QStringLiteral("Tandrel by Velmora Audio\n")));

  // The About box and the update checker show the one version of the build.
  w.applicationMenu()->actions()[0]->trigger();
  auto* about = w.findChild<QMessageBox*>();
  ASSERT_NE(about, nullptr);
  const QString buildVersion = UpdateCheckerSettings::fromBuild().currentVersion;
  EXPECT_EQ(buildVersion, QStringLiteral("1.0.1"));
  EXPECT_EQ(about->text(), QStringLiteral("Tandrel\nVersion ") + buildVersion);
  EXPECT_EQ(about->informativeText(), MainWindow::aboutText());
  about->close();
}

TEST_F(MainWindowTest, agreementGateFollowsTheStoredVersion) {
  struct Case {
    QString stored;
    bool gate;
  };
  for (const Case& c : {Case{QString(), true}, Case{QStringLiteral("0.9"), true}, Case{QStringLiteral("1.0 "), true},
                        Case{EULAStore::currentVersion(), false}}) {
    SCOPED_TRACE(c.stored.toStdString());
    storeAcceptedVersion(c.stored);
    window.reset();
    MainWindow& w = makeWindow();
    showWindow();
    QCoreApplication::processEvents();
    EXPECT_EQ(w.isShowingAgreementGate(), c.gate);
    EXPECT_EQ(w.agreementGate() != nullptr && w.agreementGate()->isVisible(), c.gate);
    if (c.gate) {
      ASSERT_NE(w.agreementGate(), nullptr);
      saveWindowWithSheet(w, *w.agreementGate(), QStringLiteral("main-window-with-agreement"));
    } else {
      // Accepted before: the launch check starts with the window.
      EXPECT_TRUE(updater->hasPeriodicTimer());
    }
  }
}

TEST_F(MainWindowTest, gateIgnoresEscapeCloseAndReaderRequestsAndAcceptingStartsTheLaunchCheck) {
  storeAcceptedVersion(QString());
  MainWindow& w = makeWindow();
  showWindow();
  EULAView* gate = w.agreementGate();
  ASSERT_NE(gate, nullptr);
  QTest::keyClick(gate, Qt::Key_Escape);
  gate->close();
  emit AppSignals::instance().openEulaSheet();
  QCoreApplication::processEvents();
  EXPECT_TRUE(gate->isVisible());
  EXPECT_EQ(w.agreementReader(), nullptr);
  EXPECT_FALSE(updater->hasPeriodicTimer());

  gate->agreeButton()->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(EULAStore::isAccepted());
  EXPECT_FALSE(w.isShowingAgreementGate());
  EXPECT_TRUE(updater->hasPeriodicTimer());

  emit AppSignals::instance().openEulaSheet();
  QCoreApplication::processEvents();
  QPointer<EULAView> reader = w.agreementReader();
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->requiresAcceptance());
  emit AppSignals::instance().openEulaSheet();
  EXPECT_EQ(w.agreementReader(), reader.data());
  reader->closeButton()->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(reader.isNull() || !reader->isVisible());
}

TEST_F(MainWindowTest, declineQuitsWithoutStoring) {
  storeAcceptedVersion(QStringLiteral("0.5"));
  MainWindow& w = makeWindow();
  showWindow();
  ASSERT_NE(w.agreementGate(), nullptr);
  w.agreementGate()->declineButton()->click();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(UserDefaults().value(EULAStore::defaultsKey()).toString(), QStringLiteral("0.5"));
}

TEST_F(MainWindowTest, closingHidesToTheTrayOnlyWhenOneCanBringTheWindowBack) {
  storeAcceptedVersion(EULAStore::currentVersion());
  struct Case {
    bool tray;
    bool keep;
    bool hidden;
  };
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                        Case{false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.tray) + std::to_string(c.keep));
    window.reset();
    statusMenu.reset();
    if (!harness.vm) makeViewModel();
    harness.vm->setKeepInMenuBarWhenClosed(c.keep);
    MainWindow& w = makeWindow(c.tray);
    showWindow();
    EXPECT_FALSE(w.close());
    QCoreApplication::processEvents();
    if (c.hidden) {
      EXPECT_FALSE(w.isVisible());
    } else {
      EXPECT_TRUE(w.isVisible());
      EXPECT_TRUE(w.isMinimized());
    }
    // Without a tray the status menu is one of the window's menus.
    EXPECT_EQ(w.menuBar()->actions().contains(statusMenu->menu()->menuAction()), !c.tray);
    // "Open Tandrel Window" brings it back.
    statusMenu->rebuildMenu();
    for (QAction* action : statusMenu->menu()->actions()) {
      if (action->text() == QStringLiteral("Open Tandrel Window")) action->trigger();
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
  }
  // Quitting lets the window close.
  window->allowClose();
  EXPECT_TRUE(window->close());
}

TEST_F(MainWindowTest, requestsReachTheCanvas) {
  storeAcceptedVersion(EULAStore::currentVersion());
  MainWindow& w = makeWindow();
  showWindow();
  setAudioSystemNote(QStringLiteral("Audio system: PipeWire"));
  emit AppSignals::instance().openSettingsSheet();
  QCoreApplication::processEvents();
  setAudioSystemNote(QString());
  EXPECT_TRUE(w.canvas()->showSettingsSheet());
  auto* sheet = w.findChild<SettingsView*>();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  saveScreenshot(*sheet, QStringLiteral("settings-sheet"));
  QTest::keyClick(sheet, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.canvas()->showSettingsSheet());
}

TEST_F(MainWindowTest, canvasOpensThePickersThroughTheApplicationsPresenters) {
  storeAcceptedVersion(EULAStore::currentVersion());
  MainWindow& w = makeWindow();
  showWindow();
  w.canvas()->setShowAddVST3(true);
  QCoreApplication::processEvents();
  auto* browser = w.findChild<pickers::VST3PickerSheet*>();
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(browser->isVisible());
  browser->dismiss();
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.canvas()->showAddVST3());

  w.canvas()->setShowAddSource(true);
  QCoreApplication::processEvents();
  QPointer<pickers::AddSourcePopover> popover = w.findChild<pickers::AddSourcePopover*>();
  ASSERT_NE(popover, nullptr);
  EXPECT_TRUE(popover->isVisible());
  EXPECT_FALSE(popover->isWindow());
  saveScreenshot(w, QStringLiteral("main-window-add-source"));
  popover->dismiss();
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.canvas()->showAddSource());

  emit AppSignals::instance().openPresetSetup(QStringLiteral("zoom"));
  QCoreApplication::processEvents();
  auto* wizard = w.findChild<pickers::PresetSetupSheet*>();
  ASSERT_NE(wizard, nullptr);
  EXPECT_TRUE(wizard->isVisible());
  EXPECT_EQ(w.canvas()->activePresetSetup(), std::optional<PresetGuideKind>(PresetGuideKind::zoom));
}

// Telemetry of one device whose round trip reads 999.99 ms, the longest
// figure the popover's header shows with three digits.
std::string slowTelemetry(const std::string& deviceId) {
  return R"([{"deviceId":")" + deviceId +
         R"(","masterPeak":0,"outputChannelPeaks":[0,0],"sourceMeters":[],"vst3Meters":[],"mixerMeters":[],)"
         R"("monitorMeters":[],"vst3Latencies":{},"vst3Channels":[],"latency":{"sampleRate":44100,)"
         R"("bufferSizeSamples":512,"inputHardwareSamples":14100,"engineRingSamples":1024,"vst3PdcSamples":28000,)"
         R"("outputHardwareSamples":600,"virtualDriverSamples":376,"totalRoundtripSamples":44099,)"
         R"("totalRoundtripMs":999.99,"virtualBusSamples":43500,"virtualBusMs":986.39}}])";
}

// A painted control's text as a user sees it: no glyph reaches into the
// padding on its right, where a text too wide for the control is cut.
void expectNoInkInRightPadding(QWidget* control, const QColor& ink, int padding) {
  const QImage image = test::render(control, StudioTheme::chromeBg);
  const QColor solid = test::over(ink, StudioTheme::chromeBg);
  int inked = 0;
  for (int x = image.width() - padding + 1; x < image.width() - 2; ++x) {
    for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) inked += test::near(test::pixel(image, x, y), solid, 40);
  }
  EXPECT_EQ(inked, 0) << control->metaObject()->className() << " " << control->width() << " wide";
}

// The child of `root` showing exactly `text`, a label or a painted text.
QWidget* textWidget(QWidget* root, const QString& text) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    auto* label = qobject_cast<QLabel*>(w);
    auto* painted = qobject_cast<StudioText*>(w);
    if ((label && label->text() == text) || (painted && painted->text() == text)) return w;
  }
  return nullptr;
}

// The title bar at the window's least and usual sizes, with the widest
// driver control and a three-digit round trip: no control overlaps another,
// no text is cut; what does not fit ends in "…", and the presets menu keeps
// its size. The latency popover's header shows its title and figure whole.
TEST_F(MainWindowTest, titleBarAndLatencyHeaderFitAtTheLeastAndTheUsualWindowSize) {
  storeAcceptedVersion(EULAStore::currentVersion());
  RouterViewModel& vm = makeViewModel({device("dev", "Podcast Studio")}, "dev");
  vm.updateAudioSettings(512, 44100);
  harness.bridge->answer([](auto& a) { a.telemetryJSON = slowTelemetry("dev"); });
  harness.advanceMs(100);
  harness.settle();
  ASSERT_FALSE(vm.driverLoaded());
  MainWindow& w = makeWindow();
  showWindow();
  canvas::TitleBar* bar = w.canvas()->titleBar();
  canvas::LatencyPill* pill = bar->latencyPill();
  ASSERT_EQ(pill->text(), QStringLiteral("RTL 999.99 ms \u2022 512 smp @ 44.1kHz"));
  auto* howTo = static_cast<canvas::PillButton*>(bar->howToButton());
  auto* install = static_cast<canvas::PillButton*>(bar->installDriverButton());
  ASSERT_TRUE(install->isVisible());

  for (const QSize size : {QSize(960, 620), QSize(1240, 760)}) {
    SCOPED_TRACE(std::to_string(size.width()));
    w.resize(size);
    QCoreApplication::processEvents();
    ASSERT_EQ(w.size(), size);
    test::expectNothingCutOrOverlapping(*bar);
    auto* presetsLabel = bar->presetsButton()->findChild<canvas::PillButton*>();
    ASSERT_TRUE(presetsLabel);
    EXPECT_EQ(presetsLabel->size(), presetsLabel->sizeHint()) << "the presets menu keeps its size";
    expectNoInkInRightPadding(pill, pill->colour(), 10);
    expectNoInkInRightPadding(howTo, howTo->styleSpec().content, int(howTo->styleSpec().padX));
    expectNoInkInRightPadding(install, install->styleSpec().content, int(install->styleSpec().padX));
    for (const auto& [shown, whole] : {std::pair{pill->shownText(), pill->text()},
                                        std::pair{howTo->shownText(), howTo->text()},
                                        std::pair{install->shownText(), install->text()}}) {
      EXPECT_TRUE(shown == whole || (shown.endsWith(QChar(0x2026)) && whole.startsWith(shown.chopped(1))))
          << shown.toStdString();
      if (size.width() >= 1240) {
        EXPECT_EQ(shown, whole);
      }
    }
    saveScreenshot(w, QStringLiteral("main-window-%1x%2-rtl-999").arg(size.width()).arg(size.height()));
  }

  w.resize(960, 620);
  QCoreApplication::processEvents();
  pill->click();
  for (int i = 0; i < 3; ++i) w.canvas()->settle();
  ASSERT_TRUE(w.canvas()->latencyPopover());
  QWidget* popover = w.canvas()->latencyPopover();
  QWidget* title = textWidget(popover, QStringLiteral("Latency & Low-Latency Engine"));
  QWidget* figure = textWidget(popover, QStringLiteral("999.99 ms RTL"));
  ASSERT_TRUE(title && figure);
  EXPECT_GE(title->width(), title->sizeHint().width()) << "the title is cut";
  EXPECT_GE(figure->width(), figure->sizeHint().width()) << "the figure is cut";
  const QRect titleBox(title->mapTo(popover, QPoint()), title->size());
  const QRect figureBox(figure->mapTo(popover, QPoint()), figure->size());
  EXPECT_FALSE(titleBox.intersects(figureBox));
  EXPECT_TRUE(popover->rect().contains(figureBox));
  test::expectNothingCutOrOverlapping(*popover);
  saveScreenshot(w, QStringLiteral("main-window-960x620-latency-popover"));
}

// The columns of a rendered widget that hold ink of the given colour
// between the rows `top` and `bottom` (the middle half when not given):
// first and last, or -1 when there is none.
std::pair<int, int> inkColumns(QWidget* widget, const QColor& ink, const QColor& background, int top = -1,
                               int bottom = -1) {
  const QImage image = test::render(widget, background);
  const QColor solid = test::over(ink, background);
  if (top < 0) top = image.height() / 4, bottom = image.height() * 3 / 4;
  int first = -1, last = -1;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = top; y < bottom; ++y) {
      if (test::near(test::pixel(image, x, y), solid, 60)) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  }
  return {first, last};
}

// The device name in the canvas header, renamed through its editor to a
// name wider than the header has room for at the least window size: there
// it shows from its first letter and ends in "…" inside its plate; at the
// usual size it shows whole; and so again after a restart.
TEST_F(MainWindowTest, longDeviceNameShowsItsStartAndEndsInAnEllipsisWhenShortOfRoom) {
  storeAcceptedVersion(EULAStore::currentVersion());
  makeViewModel({device("dev", "Podcast Studio")}, "dev");
  const QString longName = QStringLiteral("Weekly Team Meeting Microphone With Noise Gate And Mixer");

  auto expectNameFits = [&](const QSize size) {
    SCOPED_TRACE(std::to_string(size.width()));
    window->resize(size);
    for (int i = 0; i < 3; ++i) window->canvas()->settle();
    ASSERT_EQ(window->size(), size);
    canvas::TandrelCanvasView* page = window->canvas();
    ASSERT_FALSE(page->isEditingTitle());
    auto* name = static_cast<canvas::PillButton*>(page->nameButton());
    ASSERT_TRUE(name->isVisible());
    ASSERT_EQ(name->text(), longName);
    QWidget* header = name->parentWidget();
    test::expectNothingCutOrOverlapping(*header);
    EXPECT_TRUE(page->rect().contains(QRect(header->mapTo(page, QPoint()), header->size())));
    const QString shown = name->shownText();
    if (size.width() >= 1240) {
      EXPECT_EQ(shown, longName);
    } else {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      EXPECT_TRUE(longName.startsWith(shown.chopped(1))) << shown.toStdString();
      EXPECT_GE(shown.size(), 12) << "the name is shortened further than it needs";
    }
    // As drawn: the first letter starts at the plate's left padding and no
    // letter reaches into the padding on its right.
    const int pad = int(name->styleSpec().padX);
    const auto [first, last] = inkColumns(name, Qt::white, StudioTheme::canvasBg);
    ASSERT_GE(first, 0) << "no text drawn";
    EXPECT_GE(first, pad - 1) << "the name's start is cut";
    EXPECT_LE(first, pad + 3) << "the name does not start at its padding";
    EXPECT_LE(last, name->width() - pad) << "the name's end is cut";
  };

  makeWindow();
  showWindow();
  window->resize(MainWindow::kMinimumSize);
  QCoreApplication::processEvents();
  canvas::TandrelCanvasView* page = window->canvas();
  QTest::mouseClick(page->nameButton(), Qt::LeftButton);
  ASSERT_TRUE(page->isEditingTitle());
  page->nameEditor()->selectAll();
  QTest::keyClicks(page->nameEditor(), longName);
  QTest::keyClick(page->nameEditor(), Qt::Key_Return);
  harness.settle();
  ASSERT_EQ(QString::fromStdString(harness.vm->selectedDevice()->name), longName);
  expectNameFits(QSize(960, 620));
  saveScreenshot(*window, QStringLiteral("main-window-960x620-long-device-name"));
  expectNameFits(QSize(1240, 760));
  saveScreenshot(*window, QStringLiteral("main-window-1240x760-long-device-name"));

  // A restart reads the saved name.
  window.reset();
  statusMenu.reset();
  harness.vm.reset();
  makeViewModel();
  makeWindow();
  showWindow();
  expectNameFits(QSize(960, 620));
  expectNameFits(QSize(1240, 760));
}

// The window at `size` with its latency popover opened from the title bar
// (nullptr, and a failure, where the window did not take that size).
QWidget* latencyPopoverAt(MainWindow& w, const QSize& size) {
  w.resize(size);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.size(), size);
  if (w.size() != size) return nullptr;
  w.canvas()->titleBar()->latencyPill()->click();
  for (int i = 0; i < 3; ++i) w.canvas()->settle();
  return w.canvas()->latencyPopover();
}

// A loopback ping that finds no impulse, at the window's least and usual
// sizes: its result text shows whole beside the ping button, wrapped inside
// the popover, over nothing else of the popover.
TEST_F(MainWindowTest, pingWithoutAnImpulseShowsItsWholeTextInsideTheLatencyPopover) {
  storeAcceptedVersion(EULAStore::currentVersion());
  RouterViewModel& vm = makeViewModel({device("dev", "Podcast Studio")}, "dev");
  AudioDeviceDTO audio{};
  audio.uid = "builtin";
  audio.name = "Built-in Audio";
  audio.inputChannels = audio.outputChannels = 2;
  harness.bridge->answer([&](auto& a) {
    a.devicesJSON = encodeAudioDevices({audio}).value();
    a.pingResult = -1;
  });
  vm.refreshDiscovery();
  harness.settle();
  MainWindow& w = makeWindow();
  showWindow();
  const QString text = QString::fromUtf8(RouterViewModel::kPingNoImpulse);

  for (const QSize size : {QSize(960, 620), QSize(1240, 760)}) {
    SCOPED_TRACE(std::to_string(size.width()));
    QWidget* popover = latencyPopoverAt(w, size);
    ASSERT_TRUE(popover);
    QPushButton* measure = nullptr;
    for (auto* b : popover->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("Measure Impulse RTL")) measure = b;
    }
    ASSERT_TRUE(measure && measure->isEnabled());
    QTest::mouseClick(measure, Qt::LeftButton);
    harness.settle();
    for (int i = 0; i < 3; ++i) w.canvas()->settle();
    ASSERT_EQ(QString::fromStdString(vm.pingResultText().value_or("")), text);

    auto* result = qobject_cast<QLabel*>(textWidget(popover, text));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->isVisible());
    // Laid out as the label lays it out, the text fits the label.
    const QRect needed = QFontMetrics(result->font())
                             .boundingRect(result->contentsRect(),
                                           int(result->alignment()) | (result->wordWrap() ? Qt::TextWordWrap : 0), text);
    EXPECT_LE(needed.width(), result->contentsRect().width()) << "the text is cut at the side";
    EXPECT_LE(needed.height(), result->contentsRect().height()) << "the text is cut at the bottom";
    // The label lies inside the popover's body, and the popover inside the
    // window.
    const QRect onPopover(result->mapTo(popover, QPoint()), result->size());
    EXPECT_TRUE(popover->rect().adjusted(14, 14, -14, -14).contains(onPopover))
        << onPopover.x() << "," << onPopover.y() << " " << onPopover.width() << "x" << onPopover.height();
    EXPECT_TRUE(w.rect().contains(QRect(popover->mapTo(&w, QPoint()), popover->size())));
    const QRect button(measure->mapTo(popover, QPoint()), measure->size());
    EXPECT_FALSE(button.intersects(onPopover));
    test::expectNothingCutOrOverlapping(*popover);
    // As drawn: the result's colour never reaches the popover's right padding.
    const auto [first, last] = inkColumns(popover, srgb(0.35, 0.88, 0.8), srgb(0.14, 0.15, 0.16), onPopover.top(),
                                          onPopover.bottom() + 1);
    ASSERT_GE(first, 0) << "no result drawn";
    EXPECT_LE(last, popover->width() - 14) << "the result runs to the popover's edge";
    saveScreenshot(w, QStringLiteral("main-window-%1x%2-ping-no-impulse").arg(size.width()).arg(size.height()));
    w.canvas()->titleBar()->latencyPill()->click();
    ASSERT_FALSE(w.canvas()->showLatencyPopover());
  }
}

// A hardware device at 48 kHz.
AudioDeviceDTO audio(const char* uid, const char* name, int inputs, int outputs) {
  AudioDeviceDTO d{};
  d.uid = uid;
  d.name = name;
  d.inputChannels = inputs;
  d.outputChannels = outputs;
  d.sampleRate = 48000;
  return d;
}

// Hardware whose names are longer than the drop-down lists are wide: two
// inputs and two outputs, each pair alike in its first 40 letters.
std::vector<AudioDeviceDTO> longNamedDevices() {
  return {audio("mic.left", "Boardroom Ceiling Beamforming Array Microphone Left Zone", 2, 0),
          audio("mic.right", "Boardroom Ceiling Beamforming Array Microphone Right Zone", 2, 0),
          audio("out.usb", "Studio Reference Monitors Through Desktop USB Audio Interface", 0, 2),
          audio("out.dock", "Studio Reference Monitors Through Desktop Thunderbolt Dock", 0, 2)};
}

// Windows laid over one another as they stand on screen (the main window,
// then a sheet or the open list of a drop-down), in one picture.
void saveStacked(const QList<QWidget*>& windows, const QString& name) {
  QRect all;
  for (QWidget* w : windows) all = all.united(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
  QPixmap picture(all.size());
  picture.fill(Qt::black);
  QPainter painter(&picture);
  for (QWidget* w : windows) painter.drawPixmap(w->mapToGlobal(QPoint(0, 0)) - all.topLeft(), w->grab());
  painter.end();
  QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
  EXPECT_TRUE(picture.save(QStringLiteral(TANDREL_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
}

// What a drop-down list may show for an item whose whole text is `whole`:
// the whole text, or its start and its end with one "…" between them (or at
// the end) that never stands for the detail after the name.
void expectWholeOrElided(const QString& shown, const QString& whole, const QString& detail) {
  SCOPED_TRACE(whole.toStdString());
  if (shown == whole) return;
  const qsizetype ellipsis = shown.indexOf(QChar(0x2026));
  ASSERT_GE(ellipsis, 0) << "\"" << shown.toStdString() << "\" is shortened without an ellipsis";
  EXPECT_EQ(shown.count(QChar(0x2026)), 1) << shown.toStdString();
  EXPECT_TRUE(whole.startsWith(shown.left(ellipsis))) << shown.toStdString();
  EXPECT_TRUE(whole.endsWith(shown.mid(ellipsis + 1))) << shown.toStdString();
  EXPECT_GE(ellipsis, 8) << "\"" << shown.toStdString() << "\" keeps too little of the name's start";
  EXPECT_TRUE(shown.endsWith(detail)) << "\"" << shown.toStdString() << "\" lost its \"" << detail.toStdString()
                                      << "\"";
}

// The one text a widget draws between its rows `top` and `bottom`.
test::DrawnText drawnBetween(QWidget* widget, double top, double bottom) {
  std::vector<test::DrawnText> found;
  for (const test::DrawnText& t : test::drawnTexts(widget)) {
    if (t.box.center().y() >= top && t.box.center().y() < bottom) found.push_back(t);
  }
  EXPECT_EQ(found.size(), 1u) << "between " << top << " and " << bottom;
  return found.empty() ? test::DrawnText{} : found.front();
}

// A drop-down list of devices as a user sees it, each item in turn the
// current one in the closed box and then all of them in the open list: each
// shows whole or shortened with "…", keeps its detail (" (2 ch)" where the
// items carry one), never runs past the room it is drawn in, and two items
// read apart wherever their names differ. The open list lies on the screen
// and is as wide as its widest item where the screen allows; narrower, it
// shortens its items the same way. Pictures of the open list are saved
// under `shot`.
void expectListReadsWhole(QComboBox* box, const QList<QWidget*>& under, const QString& shot) {
  SCOPED_TRACE(box->accessibleName().toStdString() + " " + shot.toStdString());
  ASSERT_TRUE(box->isVisible());
  ASSERT_GE(box->count(), 2);
  auto detailOf = [](const QString& whole) {
    const qsizetype open = whole.lastIndexOf(QStringLiteral(" ("));
    return open >= 0 && whole.endsWith(QStringLiteral(" ch)")) ? whole.mid(open) : QString();
  };
  auto expectApart = [&](const QStringList& shown) {
    for (int a = 0; a < box->count(); ++a) {
      for (int b = a + 1; b < box->count(); ++b) {
        EXPECT_NE(shown[a], shown[b]) << "\"" << box->itemText(a).toStdString() << "\" and \""
                                      << box->itemText(b).toStdString() << "\" read alike";
      }
    }
  };

  // The closed box: the style draws the current item inside its edit field
  // and cuts it at the field's edge.
  const int chosen = box->currentIndex();
  QStringList closed;
  for (int i = 0; i < box->count(); ++i) {
    box->setCurrentIndex(i);
    const QString whole = box->itemText(i);
    const test::DrawnText shown = drawnBetween(box, 0, box->height());
    closed << shown.text;
    expectWholeOrElided(shown.text, whole, detailOf(whole));
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.subControls = QStyle::SC_All;
    option.frame = true;
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
    EXPECT_GE(shown.box.left(), field.left() - 0.5) << whole.toStdString();
    EXPECT_LE(shown.box.right(), field.x() + field.width() + 0.5)
        << "\"" << shown.text.toStdString() << "\" is cut at the box's edge (" << field.width() << " wide)";
  }
  expectApart(closed);
  box->setCurrentIndex(chosen);

  // The open list.
  box->showPopup();
  QAbstractItemView* list = box->view();
  QWidget* popup = list->window();
  ASSERT_TRUE(popup->isVisible());
  ASSERT_NE(popup, box->window());
  QCoreApplication::processEvents();
  const QRect screen = box->screen()->availableGeometry();
  const QRect onScreen(popup->mapToGlobal(QPoint(0, 0)), popup->size());
  EXPECT_TRUE(screen.contains(onScreen)) << onScreen.x() << "," << onScreen.y() << " " << onScreen.width() << "x"
                                         << onScreen.height();
  EXPECT_GE(popup->width(), box->width());
  auto openRows = [&](bool whole) {
    QStringList shown;
    for (int i = 0; i < box->count(); ++i) {
      const QRect row = list->visualRect(box->model()->index(i, box->modelColumn()));
      const test::DrawnText text = drawnBetween(list->viewport(), row.top(), row.bottom() + 1);
      shown << text.text;
      if (whole) {
        EXPECT_EQ(text.text, box->itemText(i)) << "the list is " << popup->width() << " wide on a screen of "
                                               << screen.width();
      } else {
        expectWholeOrElided(text.text, box->itemText(i), detailOf(box->itemText(i)));
      }
      EXPECT_GE(text.box.left(), row.left() - 0.5);
      EXPECT_LE(text.box.right(), std::min(row.x() + row.width(), list->viewport()->width()) + 0.5)
          << "\"" << text.text.toStdString() << "\" is cut at the list's edge";
    }
    expectApart(shown);
  };
  // The screen has room for every name whole.
  ASSERT_LT(onScreen.width(), screen.width());
  openRows(true);
  saveStacked(under + QList<QWidget*>{popup}, shot);

  // As on a screen narrower than the names, the list as wide as the box.
  popup->resize(box->width(), popup->height());
  QCoreApplication::processEvents();
  openRows(false);
  box->hidePopup();
  QCoreApplication::processEvents();
  EXPECT_FALSE(popup->isVisible());
}

// Long device names in every drop-down list of devices (the ping test's
// output and input in the latency popover, the microphone and monitor of
// both meeting presets' sheets), at the window's least and usual sizes.
TEST_F(MainWindowTest, longDeviceNamesInDropDownListsShowAnEllipsisKeepTheirChannelCountAndReadApart) {
  storeAcceptedVersion(EULAStore::currentVersion());
  MainWindow& w = showWindowOver(device("dev", "Podcast Studio"), longNamedDevices());

  for (const QSize size : {QSize(960, 620), QSize(1240, 760)}) {
    SCOPED_TRACE(std::to_string(size.width()));
    const QString at = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    QWidget* popover = latencyPopoverAt(w, size);
    ASSERT_TRUE(popover);
    QComboBox* out = nullptr;
    QComboBox* in = nullptr;
    for (auto* box : popover->findChildren<QComboBox*>()) {
      if (box->accessibleName() == QStringLiteral("Out")) out = box;
      if (box->accessibleName() == QStringLiteral("In")) in = box;
    }
    ASSERT_TRUE(out && in);
    ASSERT_EQ(out->count(), 2);
    ASSERT_EQ(in->count(), 2);
    saveScreenshot(w, QStringLiteral("main-window-%1-ping-long-names").arg(at));
    expectListReadsWhole(out, {&w}, QStringLiteral("main-window-%1-ping-output-list").arg(at));
    expectListReadsWhole(in, {&w}, QStringLiteral("main-window-%1-ping-input-list").arg(at));
    w.canvas()->titleBar()->latencyPill()->click();
    ASSERT_FALSE(w.canvas()->showLatencyPopover());

    for (const QString& kind : {QStringLiteral("teams"), QStringLiteral("zoom")}) {
      emit AppSignals::instance().openPresetSetup(kind);
      QCoreApplication::processEvents();
      QPointer<pickers::PresetSetupSheet> sheet = w.findChild<pickers::PresetSetupSheet*>();
      ASSERT_TRUE(sheet && sheet->isVisible());
      ASSERT_EQ(sheet->micPicker()->count(), 3);
      ASSERT_EQ(sheet->monitorPicker()->count(), 3);
      // A monitor chosen, so that both boxes show a long name.
      sheet->monitorPicker()->setCurrentIndex(1);
      emit sheet->monitorPicker()->activated(1);
      saveWindowWithSheet(w, *sheet, QStringLiteral("main-window-%1-%2-long-names").arg(at, kind));
      expectListReadsWhole(sheet->micPicker(), {&w, sheet}, QStringLiteral("main-window-%1-%2-mic-list").arg(at, kind));
      expectListReadsWhole(sheet->monitorPicker(), {&w, sheet},
                           QStringLiteral("main-window-%1-%2-monitor-list").arg(at, kind));
      sheet->dismiss();
      QCoreApplication::processEvents();
      EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    }
  }
}

// Hardware named alike but for the end of each name: three inputs and two
// outputs.
std::vector<AudioDeviceDTO> twinNamedDevices() {
  return {audio("mic.left", "Boardroom Ceiling Beamforming Array Microphone Left Zone", 2, 0),
          audio("mic.right", "Boardroom Ceiling Beamforming Array Microphone Right Zone", 2, 0),
          audio("mic.centre", "Boardroom Ceiling Beamforming Array Microphone Centre Zone", 2, 0),
          audio("out.left", "Studio Reference Monitors Through Desk Interface Left Pair", 0, 2),
          audio("out.right", "Studio Reference Monitors Through Desk Interface Right Pair", 0, 2)};
}

// The add popovers of a meeting device (its checklist shown above the
// canvas) over hardware named alike but for the end, at the window's least
// and usual sizes, as a user sees them: each popover lies inside the window
// with nothing cut or overlapping, the wheel brings every item of its list
// into view, and the twins read apart: shortened in their middle, each
// keeps its end, and its tooltip tells the whole name.
TEST_F(MainWindowTest, addPopoversStayInsideTheWindowScrollToEveryItemAndKeepTwinNamesApart) {
  storeAcceptedVersion(EULAStore::currentVersion());
  VirtualDeviceModel meeting = device("dev", "Team Meeting");
  meeting.presetGuideKind = "teams";
  MainWindow& w = showWindowOver(meeting, twinNamedDevices());

  struct Case {
    const char* name;
    canvas::Lane lane;
    QStringList twinEnds;
  };
  const Case cases[] = {
      {"add-source", canvas::Lane::sources, {"Left Zone", "Right Zone"}},
      {"add-output", canvas::Lane::outputs, {"Left Pair", "Right Pair"}},
  };
  for (const QSize size : {QSize(960, 620), QSize(1240, 760)}) {
    w.resize(size);
    QCoreApplication::processEvents();
    ASSERT_EQ(w.size(), size);
    for (int i = 0; i < 3; ++i) w.canvas()->settle();
    auto* checklist = w.canvas()->findChild<pickers::PresetQuickGuideBanner*>();
    ASSERT_TRUE(checklist && checklist->isVisible());
    for (const Case& c : cases) {
      const QString at = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(c.name);
      SCOPED_TRACE(at.toStdString());
      QAbstractButton* add = w.canvas()->content()->addButton(c.lane);
      ASSERT_TRUE(add && add->isVisible());
      // Scrolled to, where the canvas is wider than the window.
      QScrollArea* canvas = w.canvas()->scrollArea();
      canvas->ensureWidgetVisible(add);
      QCoreApplication::processEvents();
      ASSERT_TRUE(canvas->viewport()->rect().contains(QRect(add->mapTo(canvas->viewport(), QPoint()), add->size())));
      QTest::mouseClick(add, Qt::LeftButton);
      for (int i = 0; i < 3; ++i) w.canvas()->settle();
      auto* popover = w.findChild<canvas::AnchoredPopover*>();
      ASSERT_TRUE(popover && popover->isVisible());
      auto* panel = popover->findChild<pickers::PopoverPanel*>();
      ASSERT_TRUE(panel);
      auto* list = panel->findChild<QScrollArea*>();
      ASSERT_TRUE(list);

      const QRect onWindow(popover->mapTo(&w, QPoint()), popover->size());
      EXPECT_TRUE(w.rect().contains(onWindow)) << onWindow.x() << "," << onWindow.y() << " " << onWindow.width()
                                               << "x" << onWindow.height();
      test::expectNothingCutOrOverlapping(*popover);

      std::vector<QWidget*> items;
      std::vector<pickers::ElidedLabel*> twins(std::size_t(c.twinEnds.size()), nullptr);
      for (auto* row : panel->findChildren<pickers::RowButton*>()) {
        if (!row->isVisibleTo(panel)) continue;
        items.push_back(row);
        auto* name = row->findChild<pickers::ElidedLabel*>();
        for (qsizetype i = 0; name && i < c.twinEnds.size(); ++i) {
          if (name->text().endsWith(c.twinEnds[i])) twins[std::size_t(i)] = name;
        }
      }
      QStringList shown;
      for (pickers::ElidedLabel* name : twins) {
        ASSERT_TRUE(name);
        EXPECT_EQ(name->parentWidget()->toolTip().toStdString(), name->text().toStdString());
        const std::vector<test::DrawnText> drawn = test::drawnTexts(name);
        ASSERT_EQ(drawn.size(), 1u);
        shown << drawn.front().text;
        EXPECT_LE(drawn.front().box.right(), name->width() + 0.5) << "the name runs past its room";
      }
      EXPECT_NE(shown[0].toStdString(), shown[1].toStdString()) << "the twins read alike";
      for (qsizetype i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].count(QChar(0x2026)), 1) << shown[i].toStdString();
        EXPECT_TRUE(shown[i].endsWith(c.twinEnds[i])) << shown[i].toStdString();
      }
      saveScreenshot(w, QStringLiteral("main-window-%1-twin-names").arg(at));

      test::expectWheelReachesEveryItem(list, items);
      saveScreenshot(w, QStringLiteral("main-window-%1-twin-names-scrolled").arg(at));
      popover->dismiss();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }
}

// ---- Sidebar --------------------------------------------------------------------------------------

class SidebarTest : public ShellFixture {};

TEST_F(SidebarTest, showsTheDevicesWithTheirCountAndFollowsTheSelection) {
  RouterViewModel& vm = makeViewModel({device("a", "Bus A"), device("b", "Bus B", false)}, "a");
  SidebarView sidebar(vm);
  sidebar.resize(262, 600);
  sidebar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
  EXPECT_EQ(sidebar.width(), 262);
  EXPECT_EQ(sidebar.countText()->text(), QStringLiteral("2"));
  ASSERT_EQ(sidebar.rows().size(), 2u);
  EXPECT_TRUE(sidebar.row("a")->isSelected());
  EXPECT_FALSE(sidebar.row("b")->isSelected());
  EXPECT_FALSE(sidebar.row("b")->powerButton()->isOn());
  saveScreenshot(sidebar, QStringLiteral("sidebar"));

  // A click anywhere on a card selects it.
  SidebarDeviceRow* b = sidebar.row("b");
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() - 40, b->height() - 4));
  EXPECT_EQ(vm.selectedDeviceId(), std::optional<std::string>("b"));
  EXPECT_TRUE(sidebar.row("b")->isSelected());
  EXPECT_FALSE(sidebar.row("a")->isSelected());
  EXPECT_EQ(sidebar.row("b"), b);  // the same card, kept by id

  // The LED toggles through the view model.
  b->powerButton()->click();
  EXPECT_TRUE(vm.devices()[1].enabled);
  EXPECT_TRUE(sidebar.row("b")->powerButton()->isOn());

  // Volume from the slider.
  QTest::mouseClick(b->volumeSlider(), Qt::LeftButton, {}, QPoint(0, 5));
  EXPECT_EQ(vm.devices()[1].masterVolume, 0.0f);
  EXPECT_EQ(b->percentText()->text(), QStringLiteral("0%"));
  EXPECT_EQ(b->speakerSymbol()->symbol(), QStringLiteral("speaker.slash"));
}

TEST_F(SidebarTest, deleteFollowsTheSelectionAndAnEmptyListShowsNoCards) {
  RouterViewModel& vm = makeViewModel({device("a", "Bus A")}, "a");
  SidebarView sidebar(vm);
  EXPECT_TRUE(sidebar.deleteButton()->isEnabled());
  vm.setSelectedDeviceId(std::string("nobody"));
  EXPECT_TRUE(sidebar.deleteButton()->isEnabled());
  EXPECT_FALSE(sidebar.row("a")->isSelected());
  sidebar.deleteButton()->click();
  EXPECT_EQ(vm.devices().size(), 1u);

  vm.setSelectedDeviceId(std::string("a"));
  sidebar.deleteButton()->click();
  EXPECT_TRUE(vm.devices().empty());
  EXPECT_FALSE(vm.selectedDeviceId().has_value());
  EXPECT_FALSE(sidebar.deleteButton()->isEnabled());
  EXPECT_TRUE(sidebar.rows().empty());
  EXPECT_EQ(sidebar.countText()->text(), QStringLiteral("0"));

  sidebar.newDeviceButton()->click();
  ASSERT_EQ(sidebar.rows().size(), 1u);
  EXPECT_TRUE(sidebar.rows()[0]->isSelected());
}

TEST_F(SidebarTest, renameOpensOnTheSelectedNameAndEveryWayOutCommitsOnce) {
  RouterViewModel& vm = makeViewModel({device("a", "Bus A"), device("b", "Bus B")}, "a");
  SidebarView sidebar(vm);
  sidebar.resize(262, 600);
  sidebar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
  SidebarDeviceRow* b = sidebar.row("b");

  // The unselected card's name only selects.
  QTest::mouseClick(b->nameArea(), Qt::LeftButton);
  EXPECT_EQ(vm.selectedDeviceId(), std::optional<std::string>("b"));
  EXPECT_FALSE(b->isEditingName());
  // A second tap opens the field with the current name.
  QTest::mouseClick(b->nameArea(), Qt::LeftButton);
  ASSERT_TRUE(b->isEditingName());
  EXPECT_EQ(b->nameField()->text(), QStringLiteral("Bus B"));
  EXPECT_EQ(b->nameField()->placeholderText(), QStringLiteral("Virtual Device Name"));

  // Return commits; the later focus loss commits nothing more.
  harness.bridge->clearCalls();
  b->nameField()->setText(QStringLiteral("  Studio  "));
  QTest::keyClick(b->nameField(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(vm.devices()[1].name, "Studio");
  EXPECT_FALSE(b->isEditingName());
  const auto pushes = harness.bridge->count("apply");
  b->nameField()->clearFocus();
  QCoreApplication::processEvents();
  EXPECT_EQ(harness.bridge->count("apply"), pushes);

  // An emptied field keeps the name and leaves edit mode.
  QTest::mouseClick(b->nameArea(), Qt::LeftButton);
  b->nameField()->clear();
  QTest::keyClick(b->nameField(), Qt::Key_Return);
  EXPECT_EQ(vm.devices()[1].name, "Studio");
  EXPECT_FALSE(b->isEditingName());

  // Focus elsewhere commits the draft.
  QTest::mouseClick(b->nameArea(), Qt::LeftButton);
  ASSERT_TRUE(b->isEditingName());
  b->nameField()->setText(QStringLiteral("Podcast"));
  sidebar.activateWindow();
  sidebar.newDeviceButton()->setFocusPolicy(Qt::StrongFocus);
  sidebar.newDeviceButton()->setFocus();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(vm.devices()[1].name, "Podcast");
  EXPECT_FALSE(b->isEditingName());
}

TEST_F(SidebarTest, renameKeepsEditingThroughTheFieldsContextMenuAndCommitsWhenFocusLeaves) {
  RouterViewModel& vm = makeViewModel({device("a", "Bus A")}, "a");
  SidebarView sidebar(vm);
  sidebar.resize(262, 600);
  sidebar.show();
  sidebar.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sidebar));
  SidebarDeviceRow* a = sidebar.row("a");
  QTest::mouseClick(a->nameArea(), Qt::LeftButton);
  ASSERT_TRUE(a->isEditingName());
  QLineEdit* field = a->nameField();
  ASSERT_TRUE(field->hasFocus());
  field->end(false);
  QGuiApplication::clipboard()->setText(QStringLiteral(" Night"));

  // Right-click, then Paste, with the menu left open while events run.
  QTest::mouseClick(sidebar.windowHandle(), Qt::RightButton, {},
                    field->mapTo(&sidebar, QPoint(8, field->height() / 2)));
  QCoreApplication::processEvents();
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(a->isEditingName()) << "the menu ended editing";
  QAction* paste = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Paste"))) paste = action;
  }
  ASSERT_NE(paste, nullptr);
  paste->trigger();
  menu->close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(a->isEditingName());
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->text().toStdString(), "Bus A Night");
  EXPECT_EQ(vm.devices()[0].name, "Bus A");

  // The focus really leaving commits the draft with the pasted text.
  sidebar.newDeviceButton()->setFocusPolicy(Qt::StrongFocus);
  sidebar.newDeviceButton()->setFocus(Qt::MouseFocusReason);
  QCoreApplication::processEvents();
  EXPECT_FALSE(a->isEditingName());
  EXPECT_EQ(vm.devices()[0].name, "Bus A Night");
}

TEST_F(SidebarTest, badgeTakesTheFirstApplicationIconThenMicrophoneThenWaveform) {
  using Kind = DeviceIconBadge::Kind;
  auto with = [](std::vector<SourceModel> sources) {
    VirtualDeviceModel d = device("x", "X");
    d.sources = std::move(sources);
    return d;
  };
  EXPECT_EQ(DeviceIconBadge::kindFor(with({source(SourceKind::application, "app")}), true), Kind::appIcon);
  EXPECT_EQ(DeviceIconBadge::kindFor(with({source(SourceKind::application, "app"), source(SourceKind::hardware)}),
                                     false),
            Kind::microphone);
  EXPECT_EQ(DeviceIconBadge::kindFor(with({source(SourceKind::passThru)}), false), Kind::waveform);
  EXPECT_EQ(DeviceIconBadge::kindFor(with({}), false), Kind::waveform);

  // Only the first application source's icon is asked for.
  QImage icon(8, 8, QImage::Format_ARGB32);
  icon.fill(Qt::red);
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    icon.save(&buffer, "PNG");
  }
  harness.bridge->answer([&](auto& a) {
    a.icons["com.second"] = std::vector<std::uint8_t>(png.begin(), png.end());
  });
  RouterViewModel& vm =
      makeViewModel({with({source(SourceKind::application, "com.first"), source(SourceKind::application, "com.second"),
                           source(SourceKind::hardware)})},
                    "x");
  SidebarView sidebar(vm);
  EXPECT_EQ(sidebar.row("x")->badge()->kind(), Kind::microphone);
}

TEST_F(SidebarTest, statusLineWarnsOnlyForEnabledDevicesAndASourceOutranksAnOutput) {
  VirtualDeviceModel d = device("x", "X");
  d.sources = {source(SourceKind::hardware, "", "Scarlett")};
  DeviceTelemetryDTO t;
  t.deviceId = "x";
  const NodeMeterDTO missing{"n1", {}, /*isMissing=*/true, /*isActive=*/true};
  const NodeMeterDTO present{"n2", {}, /*isMissing=*/false, /*isActive=*/true};
  struct Case {
    bool enabled;
    bool sourceMissing;
    bool outputMissing;
    bool telemetry;
    bool warning;
    QString text;
  };
  for (const Case& c : {Case{true, true, true, true, true, "Missing Audio Source"},
                        Case{true, false, true, true, true, "Missing Output Device"},
                        Case{false, true, false, true, false, "Scarlett"},
                        Case{true, false, false, true, false, "Scarlett"},
                        Case{true, false, false, false, false, "Scarlett"}}) {
    d.enabled = c.enabled;
    t.sourceMeters = {present, c.sourceMissing ? missing : present};
    t.monitorMeters = {c.outputMissing ? missing : present};
    const auto status = LiveSidebarStatusText::statusFor(d, c.telemetry ? &t : nullptr);
    EXPECT_EQ(status.warning, c.warning) << c.text.toStdString();
    EXPECT_EQ(status.text, c.text);
  }
}

TEST_F(SidebarTest, volumeReadsAsRoundedPercentAndTheSpeakerMutesAtOnePercent) {
  EXPECT_EQ(SidebarDeviceRow::percentText(1.0f), QStringLiteral("100%"));
  EXPECT_EQ(SidebarDeviceRow::percentText(0.0f), QStringLiteral("0%"));
  EXPECT_EQ(SidebarDeviceRow::percentText(0.125f), QStringLiteral("13%"));  // halves away from zero
  EXPECT_EQ(SidebarDeviceRow::percentText(1.7f), QStringLiteral("100%"));
  EXPECT_EQ(SidebarDeviceRow::speakerSymbolFor(0.01f), QStringLiteral("speaker.slash"));
  EXPECT_EQ(SidebarDeviceRow::speakerSymbolFor(0.0101f), QStringLiteral("speaker.wave.2"));
}

// ---- Settings sheet -----------------------------------------------------------------------------------

class SettingsTest : public ShellFixture {};

TEST_F(SettingsTest, driverCardFollowsTheDriverStateAndTheOperations) {
  harness.bridge->answer([](auto& a) {
    a.driverLoaded = false;
    a.loadedAfterDriverOperation = true;
    a.driverVersion = "1.0.0";
  });
  RouterViewModel& vm = makeViewModel();
  SettingsView sheet(vm, *updater);
  EXPECT_EQ(sheet.size(), QSize(520, 500));
  EXPECT_EQ(sheet.driverStatusLabel()->text(), QStringLiteral("Not Installed / Not Loaded"));
  EXPECT_EQ(sheet.installButton()->findChild<QLabel*>()->text(), QStringLiteral("Install Virtual Driver"));
  EXPECT_TRUE(sheet.installButton()->isEnabled());
  EXPECT_FALSE(sheet.uninstallButton()->isEnabled());

  // Installing: both disabled, only the install button busy.
  harness.bridge->driverGate.close();
  sheet.installButton()->click();
  EXPECT_FALSE(sheet.installButton()->isEnabled());
  EXPECT_FALSE(sheet.uninstallButton()->isEnabled());
  EXPECT_FALSE(sheet.installProgress()->isHidden());
  EXPECT_TRUE(sheet.uninstallProgress()->isHidden());
  harness.bridge->driverGate.open();
  harness.settle();
  EXPECT_EQ(sheet.driverStatusLabel()->text(), QStringLiteral("HAL Driver Active (v1.0.0)"));
  EXPECT_EQ(sheet.installButton()->findChild<QLabel*>()->text(), QStringLiteral("Reinstall Virtual Driver"));
  EXPECT_EQ(sheet.driverNoticeLabel()->text(), QStringLiteral("Virtual driver installed and active."));
  EXPECT_FALSE(sheet.driverNoticeLabel()->isHidden());
  EXPECT_TRUE(sheet.driverErrorLabel()->isHidden());
  EXPECT_TRUE(sheet.uninstallButton()->isEnabled());
  EXPECT_EQ(sheet.driverDot()->colour(), StudioTheme::virtualOutAccent);

  // Cancel in the confirmation changes nothing; confirming removes.
  sheet.uninstallButton()->click();
  ASSERT_NE(sheet.uninstallAlert(), nullptr);
  EXPECT_EQ(sheet.uninstallAlert()->text(), QStringLiteral("Uninstall Virtual CoreAudio Driver?"));
  for (QAbstractButton* button : sheet.uninstallAlert()->buttons()) {
    if (button->text() == QStringLiteral("Cancel")) button->click();
  }
  QCoreApplication::processEvents();
  harness.settle();
  EXPECT_EQ(harness.bridge->count("uninstall"), 0u);
  harness.bridge->answer([](auto& a) {
    a.uninstallResult = false;
    a.driverError = "Administrator authorization was cancelled.";
    a.loadedAfterDriverOperation.reset();
  });
  sheet.uninstallButton()->click();
  ASSERT_NE(sheet.uninstallAlert(), nullptr);
  for (QAbstractButton* button : sheet.uninstallAlert()->buttons()) {
    if (button->text() == QStringLiteral("Uninstall Driver")) button->click();
  }
  harness.settle();
  EXPECT_EQ(harness.bridge->count("uninstall"), 1u);
  EXPECT_EQ(sheet.driverErrorLabel()->text(), QStringLiteral("Administrator authorization was cancelled."));
  EXPECT_FALSE(sheet.driverErrorLabel()->isHidden());
  EXPECT_TRUE(sheet.driverNoticeLabel()->isHidden());

  EXPECT_EQ(SettingsView::driverStatusText(true, QString()), QStringLiteral("HAL Driver Active"));
}

TEST_F(SettingsTest, pickersKeepTheOtherValueAndShowNoItemForValuesOutsideTheLists) {
  RouterViewModel& vm = makeViewModel();
  vm.updateAudioSettings(100, 22050);
  SettingsView sheet(vm, *updater);
  EXPECT_EQ(sheet.bufferPicker()->currentIndex(), -1);
  EXPECT_EQ(sheet.ratePicker()->currentIndex(), -1);
  QStringList rates;
  for (int i = 0; i < sheet.ratePicker()->count(); ++i) rates << sheet.ratePicker()->itemText(i);
  EXPECT_EQ(rates, (QStringList{"44.1 kHz", "48.0 kHz", "88.2 kHz", "96.0 kHz"}));
  EXPECT_EQ(sheet.bufferPicker()->itemText(1), QStringLiteral("64 samples"));

  emit sheet.bufferPicker()->activated(2);
  EXPECT_EQ(vm.bufferSize(), 128);
  EXPECT_EQ(vm.sampleRate(), 22050.0);
  emit sheet.ratePicker()->activated(3);
  EXPECT_EQ(vm.bufferSize(), 128);
  EXPECT_EQ(vm.sampleRate(), 96000.0);
  EXPECT_EQ(sheet.bufferPicker()->currentIndex(), 2);
  EXPECT_EQ(sheet.ratePicker()->currentIndex(), 3);
  EXPECT_EQ(harness.savedSettings().bufferSize, 128);
}

// The wheel turned over the sheet with the pointer held still: the sheet
// scrolls until a picker lies under the pointer, and the notches after that
// keep scrolling the sheet; no setting changes, nothing goes to the engine
// and nothing is saved.
TEST_F(SettingsTest, wheelOverThePickersScrollsTheSheetAndChangesNoSetting) {
  RouterViewModel& vm = makeViewModel();
  SettingsView sheet(vm, *updater);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  auto* area = sheet.findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the sheet has nothing to scroll";
  harness.bridge->clearCalls();
  QFile::remove(harness.path("config.json"));

  for (QComboBox* picker : {sheet.bufferPicker(), sheet.ratePicker()}) {
    SCOPED_TRACE(picker->accessibleName().toStdString());
    const int chosen = picker->currentIndex();
    // The pointer stays where the picker lies once the sheet is scrolled to
    // its end.
    bar->setValue(bar->maximum());
    const QPoint pointer = picker->mapTo(&sheet, picker->rect().center());
    ASSERT_TRUE(area->viewport()->rect().contains(picker->mapTo(area->viewport(), picker->rect().center())));
    bar->setValue(0);
    int overPicker = 0;
    auto notch = [&](int notches) {
      QWidget* under = sheet.childAt(pointer);
      ASSERT_NE(under, nullptr);
      if (under == picker || picker->isAncestorOf(under)) ++overPicker;
      test::turnWheel(under, under->mapFrom(&sheet, pointer), notches);
    };
    for (int i = 0; i < 40 && bar->value() < bar->maximum(); ++i) notch(-1);
    EXPECT_EQ(bar->value(), bar->maximum());
    notch(-1);
    notch(-1);
    const int end = bar->value();
    notch(1);
    EXPECT_LT(bar->value(), end) << "a notch up over the picker scrolls the sheet back";
    EXPECT_GE(overPicker, 3);
    EXPECT_EQ(picker->currentIndex(), chosen);
  }
  harness.settle();
  EXPECT_EQ(vm.bufferSize(), 64);
  EXPECT_EQ(vm.sampleRate(), 48000.0);
  EXPECT_TRUE(harness.bridge->calls("setBufferSize").empty());
  EXPECT_FALSE(harness.exists("config.json"));
  // Opened and chosen, or by the keyboard, a picker still changes the setting.
  sheet.ratePicker()->setFocus();
  QTest::keyClick(sheet.ratePicker(), Qt::Key_Down);
  harness.settle();
  EXPECT_EQ(vm.sampleRate(), 88200.0);
  EXPECT_EQ(harness.savedSettings().sampleRate, 88200.0);
}

TEST_F(SettingsTest, pluginRowSwitchAndUpdateLine) {
  harness.bridge->answer([](auto& a) {
    a.vst3JSON = R"([{"uid":"1","name":"Gain","vendor":"V","category":"Fx","version":"1","bundlePath":"/p","pluginFormat":"vst3"}])";
  });
  RouterViewModel& vm = makeViewModel();
  SettingsView sheet(vm, *updater);
  EXPECT_EQ(sheet.pluginCountLabel()->text(),
            QString::number(vm.vst3Plugins().size()) + QStringLiteral(" plugins indexed"));
  harness.bridge->scanGate.close();
  sheet.rescanButton()->click();
  EXPECT_FALSE(sheet.rescanButton()->isEnabled());
  EXPECT_FALSE(sheet.rescanProgress()->isHidden());
  harness.bridge->scanGate.open();
  harness.settle();
  EXPECT_TRUE(sheet.rescanButton()->isEnabled());
  EXPECT_EQ(sheet.pluginCountLabel()->text(), QStringLiteral("1 plugins indexed"));

  EXPECT_TRUE(sheet.keepInMenuBarSwitch()->isChecked());
  sheet.keepInMenuBarSwitch()->click();
  EXPECT_FALSE(vm.keepInMenuBarWhenClosed());
  EXPECT_FALSE(harness.savedSettings().keepInMenuBarWhenClosed);

  EXPECT_TRUE(sheet.updateStatusLabel()->isHidden());
  EXPECT_EQ(sheet.updateButton()->text(), QStringLiteral("Check for Updates..."));
  sheet.updateButton()->click();
  EXPECT_EQ(sheet.updateButton()->text(), QStringLiteral("Checking..."));
  EXPECT_FALSE(sheet.updateButton()->isEnabled());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !updater->isChecking(); }, 5000));
  EXPECT_TRUE(sheet.updateButton()->isEnabled());
  EXPECT_FALSE(sheet.updateStatusLabel()->isHidden());
}

TEST_F(SettingsTest, showsTheAudioSystemNoteWhenOneWasSet) {
  RouterViewModel& vm = makeViewModel();
  {
    SettingsView sheet(vm, *updater);
    EXPECT_EQ(sheet.audioSystemLabel(), nullptr);
  }
  setAudioSystemNote(QStringLiteral("Audio system: PipeWire"));
  SettingsView sheet(vm, *updater);
  setAudioSystemNote(QString());
  ASSERT_NE(sheet.audioSystemLabel(), nullptr);
  EXPECT_EQ(sheet.audioSystemLabel()->text(), QStringLiteral("Audio system: PipeWire"));
}

TEST_F(SettingsTest, agreementButtonClosesTheSheetBeforeAskingForTheReader) {
  RouterViewModel& vm = makeViewModel();
  SettingsView sheet(vm, *updater);
  sheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  QSignalSpy reader(&AppSignals::instance(), &AppSignals::openEulaSheet);
  sheet.agreementButton()->click();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(reader.count(), 0);
  EXPECT_TRUE(reader.wait(1000));
  EXPECT_EQ(reader.count(), 1);
}

// ---- Status menu ------------------------------------------------------------------------------------

QStringList menuTexts(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) {
    QString text = action->isSeparator() ? QStringLiteral("--") : action->text();
    if (action->isCheckable()) text += action->isChecked() ? QStringLiteral(" [x]") : QStringLiteral(" [ ]");
    if (!action->isEnabled()) text += QStringLiteral(" (off)");
    texts << text;
  }
  return texts;
}

QAction* actionNamed(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

// The alert over the window that says why no device was added.
QMessageBox* deviceLimitAlert(QWidget& window) {
  QCoreApplication::processEvents();
  for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
    if (box->isVisible() && box->text() == QString::fromLatin1(RouterViewModel::kDeviceLimitMessage)) return box;
  }
  return nullptr;
}

void closeAlert(QMessageBox* box) {
  QPointer<QMessageBox> alert = box;
  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alert.isNull());
}

TEST_F(MainWindowTest, aDeviceRefusedAtTheDriversLimitIsExplainedWhereItWasAsked) {
  storeAcceptedVersion(EULAStore::currentVersion());
  std::vector<VirtualDeviceModel> full;
  for (int i = 0; i < 16; ++i) full.push_back(device("d" + std::to_string(i), "Bus " + std::to_string(i)));
  RouterViewModel& vm = makeViewModel(full, "d0");
  vm.saveCurrentDeviceAsPreset("Mine");
  MainWindow& w = makeWindow();
  showWindow();

  // The File menu and the sidebar's button.
  for (const auto& add : std::vector<std::function<void()>>{
           [&] { w.fileMenu()->actions().value(0)->trigger(); },
           [&] { QTest::mouseClick(w.sidebar()->newDeviceButton(), Qt::LeftButton); }}) {
    add();
    QMessageBox* alert = deviceLimitAlert(w);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    saveScreenshot(*alert, QStringLiteral("device-limit-alert"));
    closeAlert(alert);
  }

  // The meeting-preset wizard: the alert follows its sheet.
  emit AppSignals::instance().openPresetSetup(QStringLiteral("teams"));
  QCoreApplication::processEvents();
  QPointer<pickers::PresetSetupSheet> wizard = w.findChild<pickers::PresetSetupSheet*>();
  ASSERT_NE(wizard, nullptr);
  QTest::mouseClick(wizard->pluginModeControl(), Qt::LeftButton, {},
                    wizard->pluginModeControl()->segmentRect(1).center());
  ASSERT_TRUE(wizard->createButton()->isEnabled());
  QTest::mouseClick(wizard->createButton(), Qt::LeftButton);
  QMessageBox* alert = deviceLimitAlert(w);
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(wizard.isNull() || !wizard->isVisible());
  closeAlert(alert);

  // A user preset from the status menu while the window is hidden: an alert
  // of its own.
  w.hide();
  QMenu* presets = actionNamed(statusMenu->menu(), QStringLiteral("Quick Presets"))->menu();
  actionNamed(presets, QStringLiteral("Mine"))->trigger();
  QCoreApplication::processEvents();
  QMessageBox* alone = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(top);
    if (box && box->isVisible() && box->text() == QString::fromLatin1(RouterViewModel::kDeviceLimitMessage))
      alone = box;
  }
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->windowModality(), Qt::ApplicationModal);
  closeAlert(alone);
  EXPECT_EQ(vm.devices().size(), 16u);
}

class StatusMenuTest : public ShellFixture {};

TEST_F(StatusMenuTest, withoutAViewModelOnlyTheItemsThatNeedNone) {
  MenuBarController controller(*updater, false);
  EXPECT_EQ(menuTexts(controller.menu()),
            (QStringList{"Tandrel — Audio Routing Active (off)", "--", "Open Tandrel Window", "--", "Settings...",
                         "Check for Updates...", "--", "Quit Tandrel"}));
}

TEST_F(StatusMenuTest, builtFromTheDriverDevicesPresetsAndSetting) {
  harness.bridge->answer([](auto& a) { a.driverLoaded = false; });
  RouterViewModel& vm = makeViewModel({device("a", "Bus"), device("b", "Bus", false)}, "a");
  MenuBarController controller(*updater, false);
  int shown = 0;
  controller.attach(&vm, [&] { ++shown; });
  EXPECT_EQ(controller.appearance().symbol, QStringLiteral("exclamationmark.triangle.fill"));
  EXPECT_EQ(controller.appearance().toolTip,
            QStringLiteral("Tandrel — Virtual Audio Driver Not Installed (Click to install)"));
  EXPECT_EQ(menuTexts(controller.menu()),
            (QStringList{"Tandrel — Virtual Audio Driver Not Installed (off)", "Install Virtual Audio Driver...", "--",
                         "Open Tandrel Window", "Virtual Audio Buses", "Quick Presets", "--",
                         "Keep Running in Menu Bar When Closed [x]", "Settings...", "Check for Updates...", "--",
                         "Quit Tandrel"}));
  QMenu* buses = actionNamed(controller.menu(), QStringLiteral("Virtual Audio Buses"))->menu();
  EXPECT_EQ(menuTexts(buses), (QStringList{"Bus [x]", "Bus [ ]"}));
  buses->actions()[1]->trigger();
  EXPECT_TRUE(vm.devices()[1].enabled);
  EXPECT_TRUE(vm.devices()[0].enabled);
  QMenu* presets = actionNamed(controller.menu(), QStringLiteral("Quick Presets"))->menu();
  EXPECT_EQ(menuTexts(presets), (QStringList{"Microsoft Teams (Mic + App)...", "Zoom (Mic + App)..."}));

  // Installing shows the window first.
  harness.bridge->answer([](auto& a) { a.loadedAfterDriverOperation = true; });
  actionNamed(controller.menu(), QStringLiteral("Install Virtual Audio Driver..."))->trigger();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(vm.isInstallingDriver());

  // The setting flips and is saved at once.
  actionNamed(controller.menu(), QStringLiteral("Keep Running in Menu Bar When Closed"))->trigger();
  EXPECT_FALSE(vm.keepInMenuBarWhenClosed());
  EXPECT_FALSE(harness.savedSettings().keepInMenuBarWhenClosed);
  QCoreApplication::processEvents();
  EXPECT_TRUE(menuTexts(controller.menu()).contains("Keep Running in Menu Bar When Closed [ ]"));

  // The icon follows the driver without the menu opening.
  harness.settle();
  EXPECT_EQ(controller.appearance().symbol, QStringLiteral("slider.horizontal.3"));
  EXPECT_EQ(controller.appearance().toolTip, QStringLiteral("Tandrel by Velmora Audio"));
  EXPECT_FALSE(MenuBarController::iconFor(controller.appearance()).isNull());
}

TEST_F(StatusMenuTest, presetsShowTheWindowThenAskForTheWizardAndUserPresetsApplyDirectly) {
  harness.bridge->answer([](auto& a) { a.driverLoaded = true; });
  RouterViewModel& vm = makeViewModel({device("a", "Bus A")}, "a");
  vm.saveCurrentDeviceAsPreset("Podcast & Music");
  MenuBarController controller(*updater, false);
  int shown = 0;
  controller.attach(&vm, [&] { ++shown; });
  QMenu* presets = actionNamed(controller.menu(), QStringLiteral("Quick Presets"))->menu();
  EXPECT_EQ(menuTexts(presets),
            (QStringList{"Microsoft Teams (Mic + App)...", "Zoom (Mic + App)...", "--", "Podcast && Music"}));

  QSignalSpy wizard(&AppSignals::instance(), &AppSignals::openPresetSetup);
  presets->actions()[0]->trigger();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(wizard.count(), 0);
  ASSERT_TRUE(wizard.wait(1000));
  EXPECT_EQ(wizard.takeFirst().value(0).toString(), QStringLiteral("teams"));

  presets->actions()[3]->trigger();
  EXPECT_EQ(shown, 1);
  ASSERT_EQ(vm.devices().size(), 2u);
  EXPECT_EQ(vm.selectedDeviceId(), vm.devices()[1].id);

  QSignalSpy settings(&AppSignals::instance(), &AppSignals::openSettingsSheet);
  actionNamed(controller.menu(), QStringLiteral("Settings..."))->trigger();
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(settings.wait(1000));

  int quits = 0;
  controller.setQuitAction([&] { ++quits; });
  actionNamed(controller.menu(), QStringLiteral("Quit Tandrel"))->trigger();
  EXPECT_EQ(quits, 1);
}

// The view model reports every volume step as a change of the devices; the
// menu shows no volume, so it is left alone. A rebuild, when the content
// changes or the menu opens, replaces the submenus rather than adding to them.
TEST_F(StatusMenuTest, volumeStepsLeaveTheMenuAloneAndRebuildsReplaceTheirSubmenus) {
  RouterViewModel& vm = makeViewModel({device("a", "Bus A"), device("b", "Bus B")}, "a");
  MenuBarController controller(*updater, false);
  controller.attach(&vm, [] {});
  QMenu* menu = controller.menu();
  auto menus = [&] { return menu->findChildren<QMenu*>().size(); };
  ASSERT_EQ(menus(), 2);
  const QPointer<QMenu> buses = actionNamed(menu, QStringLiteral("Virtual Audio Buses"))->menu();
  const QPointer<QAction> header = menu->actions().value(0);
  for (int step = 1; step <= 50; ++step) {
    vm.setDeviceMasterVolume("a", 1.0f - step / 100.0f);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(menus(), 2);
  EXPECT_FALSE(buses.isNull());
  EXPECT_FALSE(header.isNull());
  EXPECT_EQ(menuTexts(buses), (QStringList{"Bus A [x]", "Bus B [x]"}));

  // Changes the menu shows rebuild it, each time with two submenus.
  for (int round = 0; round < 10; ++round) {
    vm.toggleDeviceEnabled("b");
    QCoreApplication::processEvents();
  }
  vm.renameDevice("a", "Voice");
  QCoreApplication::processEvents();
  EXPECT_EQ(menus(), 2);
  EXPECT_TRUE(buses.isNull());
  EXPECT_EQ(menuTexts(actionNamed(menu, QStringLiteral("Virtual Audio Buses"))->menu()),
            (QStringList{"Voice [x]", "Bus B [x]"}));

  // Every opening rebuilds it.
  const qsizetype actions = menu->findChildren<QAction*>().size();
  for (int opening = 0; opening < 10; ++opening) emit menu->aboutToShow();
  EXPECT_EQ(menus(), 2);
  EXPECT_EQ(menu->findChildren<QAction*>().size(), actions);
}

// Without a tray the status menu is one of the window's menus: it shows the
// current state when it opens there, and volume steps leave it alone.
TEST_F(MainWindowTest, statusMenuInTheWindowIsCurrentWhenOpenedAndDoesNotGrow) {
  storeAcceptedVersion(EULAStore::currentVersion());
  RouterViewModel& vm = makeViewModel({device("a", "Bus A")}, "a");
  MainWindow& w = makeWindow(false);
  showWindow();
  QMenu* menu = statusMenu->menu();
  ASSERT_TRUE(w.menuBar()->actions().contains(menu->menuAction()));
  for (int step = 1; step <= 50; ++step) {
    vm.setDeviceMasterVolume("a", step / 100.0f);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(menu->findChildren<QMenu*>().size(), 2);

  vm.renameDevice("a", "Voice");
  w.menuBar()->setActiveAction(menu->menuAction());
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 2000));
  QAction* buses = actionNamed(menu, QStringLiteral("Virtual Audio Buses"));
  ASSERT_NE(buses, nullptr);
  EXPECT_EQ(menuTexts(buses->menu()), QStringList{"Voice [x]"});
  EXPECT_EQ(menu->findChildren<QMenu*>().size(), 2);
  menu->hide();
}

TEST_F(StatusMenuTest, anAvailableUpdateIsOfferedWithItsVersionAsReceived) {
  testing::LocalHttpServer server;
  server.respondJson(R"({"latestVersion":"2.0 beta","downloadUrl":"https://example.com/get"})");
  updater->settings().serverBaseUrl = server.baseUrl();
  MenuBarController controller(*updater, false);
  bool done = false;
  updater->checkForUpdates(false, [&] { done = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  QCoreApplication::processEvents();
  QAction* item = actionNamed(controller.menu(), QStringLiteral("Update Available: v2.0 beta — Download..."));
  ASSERT_NE(item, nullptr);
  item->trigger();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://example.com/get")));
}


// ---- The agreement gate and the menus' requests ------------------------------------------------

// While the gate is up, the requests that would open the settings sheet or a
// preset wizard over it are ignored; once accepted, the same requests open
// them.
TEST_F(MainWindowTest, gateIgnoresTheSettingsAndPresetRequestsOfTheMenus) {
  storeAcceptedVersion(QString());
  MainWindow& w = makeWindow();
  showWindow();
  ASSERT_NE(w.agreementGate(), nullptr);
  AppSignals& hub = AppSignals::instance();
  auto statusItem = [this](const QString& text) {
    statusMenu->rebuildMenu();
    QAction* item = actionNamed(statusMenu->menu(), text);
    if (!item) item = actionNamed(actionNamed(statusMenu->menu(), QStringLiteral("Quick Presets"))->menu(), text);
    return item;
  };
  struct Request {
    const char* name;
    std::function<QAction*()> item;
    bool settings;
  };
  const std::vector<Request> requests = {
      {"status menu Settings...", [&] { return statusItem(QStringLiteral("Settings...")); }, true},
      {"status menu Teams", [&] { return statusItem(QStringLiteral("Microsoft Teams (Mic + App)...")); }, false},
      {"status menu Zoom", [&] { return statusItem(QStringLiteral("Zoom (Mic + App)...")); }, false},
      {"application menu Settings...", [&] { return actionNamed(w.applicationMenu(), QStringLiteral("Settings...")); },
       true},
  };
  auto ask = [&](const Request& r) {
    QSignalSpy settings(&hub, &AppSignals::openSettingsSheet);
    QSignalSpy preset(&hub, &AppSignals::openPresetSetup);
    QAction* item = r.item();
    ASSERT_NE(item, nullptr);
    item->trigger();
    // The status menu asks after showing the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.count() + preset.count() > 0; }, 2000));
    QCoreApplication::processEvents();
  };
  const auto devicesBefore = harness.vm->devices().size();
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    ask(r);
    EXPECT_EQ(w.findChild<SettingsView*>(), nullptr);
    EXPECT_EQ(w.findChild<pickers::PresetSetupSheet*>(), nullptr);
    EXPECT_FALSE(w.canvas()->showSettingsSheet());
    EXPECT_FALSE(w.canvas()->activePresetSetup().has_value());
    EXPECT_TRUE(w.agreementGate()->isVisible());
  }
  EXPECT_EQ(harness.vm->devices().size(), devicesBefore);

  w.agreementGate()->agreeButton()->click();
  QCoreApplication::processEvents();
  ASSERT_FALSE(w.isShowingAgreementGate());
  ask(requests[0]);
  EXPECT_TRUE(w.canvas()->showSettingsSheet());
  EXPECT_NE(w.findChild<SettingsView*>(), nullptr);
  QTest::keyClick(w.findChild<SettingsView*>(), Qt::Key_Escape);
  QCoreApplication::processEvents();
  ask(requests[2]);
  EXPECT_EQ(w.canvas()->activePresetSetup(), std::optional<PresetGuideKind>(PresetGuideKind::zoom));
  EXPECT_NE(w.findChild<pickers::PresetSetupSheet*>(), nullptr);
}

// The status menu acts from the tray, outside the window the gate blocks.
// While the gate is up, every item that would change the document, the
// engine or the driver only brings the window forward with the gate; opening
// the window, the update check, the keep-in-menu-bar setting and Quit still
// work. Once accepted, every item does its work.
TEST_F(MainWindowTest, gateHoldsTheStatusMenuItemsThatChangeTheDocumentEngineOrDriver) {
  storeAcceptedVersion(QString());
  harness.bridge->answer([](auto& a) { a.driverLoaded = false; });
  RouterViewModel& vm = makeViewModel({device("a", "Bus A"), device("b", "Bus B", false)}, "a");
  vm.saveCurrentDeviceAsPreset("Mine");
  MainWindow& w = makeWindow(false);
  int menuQuits = 0;
  statusMenu->setQuitAction([&] { ++menuQuits; });
  showWindow();
  ASSERT_NE(w.agreementGate(), nullptr);

  // Each item with what tells that it did its work, watched from just
  // before it is chosen.
  struct Item {
    const char* text;
    const char* submenu;
    bool held;     // held while the gate is up
    bool delayed;  // asks through the application-wide notifications
    std::function<std::function<bool()>()> watch;
  };
  const auto changeOf = [](auto read) {
    return [read] { return [read, before = read()] { return read() != before; }; };
  };
  const auto devicesEnabled = [&] {
    std::vector<bool> enabled;
    for (const VirtualDeviceModel& d : vm.devices()) enabled.push_back(d.enabled);
    return enabled;
  };
  const std::vector<Item> items = {
      {"Install Virtual Audio Driver...", nullptr, true, false,
       changeOf([&] { return vm.isInstallingDriver(); })},
      {"Bus B", "Virtual Audio Buses", true, false, changeOf(devicesEnabled)},
      {"Mine", "Quick Presets", true, false, changeOf([&] { return vm.devices().size(); })},
      {"Microsoft Teams (Mic + App)...", "Quick Presets", true, true,
       [&] { return [&] { return w.canvas()->activePresetSetup() == PresetGuideKind::teams; }; }},
      {"Zoom (Mic + App)...", "Quick Presets", true, true,
       [&] { return [&] { return w.canvas()->activePresetSetup() == PresetGuideKind::zoom; }; }},
      {"Settings...", nullptr, true, true, [&] { return [&] { return w.canvas()->showSettingsSheet(); }; }},
      {"Open Tandrel Window", nullptr, false, false, [&] { return [&] { return w.isVisible(); }; }},
      {"Check for Updates...", nullptr, false, false,
       [&] {
         auto checks = std::make_shared<QSignalSpy>(updater.get(), &UpdateChecker::isCheckingChanged);
         return [checks] { return checks->count() > 0; };
       }},
      {"Keep Running in Menu Bar When Closed", nullptr, false, false,
       changeOf([&] { return vm.keepInMenuBarWhenClosed(); })},
      {"Quit Tandrel", nullptr, false, false, changeOf([&] { return menuQuits; })},
  };
  AppSignals& hub = AppSignals::instance();
  // Chooses the item in the menu as it is built now, with the window hidden;
  // answers whether it did its work.
  const auto choose = [&](const Item& item) {
    statusMenu->rebuildMenu();
    QMenu* menu = statusMenu->menu();
    if (item.submenu) {
      QAction* parent = actionNamed(menu, QString::fromUtf8(item.submenu));
      EXPECT_NE(parent, nullptr);
      if (!parent) return false;
      menu = parent->menu();
    }
    QAction* action = actionNamed(menu, QString::fromUtf8(item.text));
    EXPECT_NE(action, nullptr);
    if (!action) return false;
    EXPECT_TRUE(action->isEnabled());
    w.hide();
    // A check under way (the launch check after accepting) takes no other.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !updater->isChecking(); }, 5000));
    QSignalSpy settings(&hub, &AppSignals::openSettingsSheet);
    QSignalSpy preset(&hub, &AppSignals::openPresetSetup);
    const std::function<bool()> acted = item.watch();
    action->trigger();
    if (item.delayed) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return settings.count() + preset.count() > 0; }, 2000));
    }
    QCoreApplication::processEvents();
    return acted();
  };

  for (const Item& item : items) {
    SCOPED_TRACE(std::string("gate up: ") + item.text);
    EXPECT_EQ(choose(item), !item.held);
    if (item.held) {
      EXPECT_TRUE(w.isVisible()) << "the window comes forward";
      ASSERT_NE(w.agreementGate(), nullptr);
      EXPECT_TRUE(w.agreementGate()->isVisible());
    }
  }
  harness.settle();
  EXPECT_EQ(harness.bridge->count("install"), 0u);
  EXPECT_EQ(vm.devices().size(), 2u);
  EXPECT_FALSE(vm.devices()[1].enabled);
  EXPECT_FALSE(harness.savedSettings().devices[1].enabled);

  showWindow();
  w.agreementGate()->agreeButton()->click();
  QCoreApplication::processEvents();
  ASSERT_FALSE(w.isShowingAgreementGate());
  for (const Item& item : items) {
    SCOPED_TRACE(std::string("accepted: ") + item.text);
    EXPECT_TRUE(choose(item));
    harness.settle();
    // A sheet the item opened closes before the next one.
    for (QDialog* sheet : w.findChildren<QDialog*>()) {
      if (sheet->isVisible()) sheet->reject();
    }
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(vm.devices().size(), 3u);
  EXPECT_TRUE(vm.devices()[1].enabled);
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return tandrel::testing::runShellTests<QApplication>(argc, argv, [] { tandrel::loadStudioFonts(); });
}
