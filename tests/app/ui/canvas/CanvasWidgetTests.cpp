// The canvas widgets on the offscreen platform: the wire overlay's layers
// (what takes a click where, selection, hover and deletion), the title bar,
// the banners and the latency popover, with screenshots in the build tree.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "canvas/CanvasChrome.h"
#include "canvas/WireOverlay.h"
#include "widgets/JackPortView.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

namespace tandrel::canvas {
namespace {

// Drives the overlay, title bar, banners and latency popover without a view model: each test hands
// a widget plain state through its setters, then checks signals, child widgets or grabbed pixels.
// The suite set-up creates one QApplication before any widget exists, and the later tests share
// it. Choices come back as signals only, so a test that needs the follow-up state changes its own
// copy and passes it in again. Most checks on visibility or painting first show the window and
// wait until it is exposed.
class CanvasWidgets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The platform plug-in is chosen while QApplication is constructed, so this has to be set
    // before that. Set later, it would have no effect and the tests would need a real display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so they are static rather
    // than locals of this function.
    static int argc = 1;
    static char name[] = "canvas_view_tests";
    static char* argv[] = {name, nullptr};
    // An instance made by another suite in the same process is reused, because Qt allows only one
    // at a time. It is never deleted here.
    if (!QApplication::instance()) new QApplication(argc, argv);
    loadStudioFonts();
  }

  // Writes the widget's current picture as a PNG named `name`. The ASSERT leaves only this
  // function: a failed save marks the test as failed, but the test carries on after the call.
  static void save(QWidget& w, const QString& name) {
    QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
    ASSERT_TRUE(w.grab().save(QStringLiteral(TANDREL_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
  }
};

// Canvas content with two jacks and a wire between them, a third jack lying
// right under the wire.
struct OverlayFixture {
  // Parent of both the jack and the overlay, so it deletes them when the fixture goes out of
  // scope. The two raw pointers below must not be deleted or used after that.
  QWidget content;
  JackPortView* under;
  WireOverlay* overlay;
  // Kept so that a test can change one field and call setInputs again with the rest unchanged.
  WireOverlayInputs in;

  OverlayFixture() {
    content.resize(600, 300);
    content.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, StudioTheme::canvasBg);
    content.setPalette(pal);
    // Created before the overlay, which makes it the lower sibling in Qt's stacking order. That is
    // what gives the click test its meaning: the overlay lies on top, yet the jack must still be
    // found.
    under = new JackPortView(JackEndpoint::Role::vstIn("p", 0), false, false, StudioTheme::vstAccent, {}, &content);
    under->move(290, 140);  // centre (300, 150), on the wire
    overlay = new WireOverlay(&content);
    VirtualDeviceModel device({.name = "D", .isAdvancedMode = true});
    device.sources.push_back(SourceModel({.id = "s", .kind = SourceKind::passThru, .displayName = "S"}));
    // The wire refers to its ends by node id and channel. Both ends have to appear in
    // jackPositions below under the matching role, sourceOut("s", 0) and virtualOutIn(0), to give
    // it a place. It then runs level at y 150 from x 50 to x 550.
    device.wires.push_back(WireModel{.id = "w", .kind = WireKind::sourceToVirtualOut, .srcNodeId = "s",
                                     .srcChannel = 0, .dstNodeId = "", .dstChannel = 0});
    in.device = device;
    in.jackPositions = {{JackEndpoint::Role::sourceOut("s", 0), QPointF(50, 150)},
                        {JackEndpoint::Role::virtualOutIn(0), QPointF(550, 150)},
                        {JackEndpoint::Role::vstIn("p", 0), QPointF(300, 150)}};
    overlay->setInputs(in);
    content.show();
    // EXPECT rather than ASSERT, because ASSERT returns from the function and that is not allowed
    // in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&content));
  }
};

TEST_F(CanvasWidgets, OverlayTakesClicksOnlyOnWiresAndNeverOverJacks) {
  OverlayFixture f;
  // childAt finds the topmost child that would take the mouse at a point, so these four lines
  // check how clicks are shared out without sending any.
  EXPECT_EQ(f.content.childAt(200, 150), f.overlay->hitLayer());
  EXPECT_EQ(f.content.childAt(300, 150), f.under);  // the jack stays reachable
  EXPECT_EQ(f.content.childAt(200, 170), nullptr);  // the background
  // The wire is 500 points long and 72 % of it leaves 14 %, or 70 points, free at either end. x 60
  // is only 10 points from the source jack, well inside that free part, so a press there is left
  // for starting a drag at the jack.
  EXPECT_EQ(f.content.childAt(60, 150), nullptr);   // outside the middle 72 %
  QSignalSpy select(f.overlay, &WireOverlay::selectWire);
  // The event goes straight to the hit layer, so this checks what the layer does with a click on
  // the wire, separately from the childAt checks on which widget gets it.
  QTest::mouseClick(f.overlay->hitLayer(), Qt::LeftButton, {}, QPoint(200, 150));
  ASSERT_EQ(select.count(), 1);
  EXPECT_EQ(select.at(0).at(0).toString(), "w");
}

TEST_F(CanvasWidgets, DeleteButtonOfTheSelectedWire) {
  OverlayFixture f;
  // Selecting is a matter of input state: the overlay draws the wire as selected because the
  // inputs name it, with no click needed.
  f.in.selectedWireId = "w";
  f.overlay->setInputs(f.in);
  // The button's centre is read from the computed scene, so the test does not depend on where
  // along the route it is placed.
  const QPointF label = f.overlay->scene().wires.at(0).labelPoint;
  EXPECT_EQ(f.overlay->scene().wires.at(0).stroke.color, QColor(Qt::white));
  // A white "xmark.circle.fill" on a red circle: a white disc whose cross
  // (through its centre) shows the red beneath.
  const QImage shot = f.content.grab().toImage();
  // Red minus green tells the two colours apart whatever the brightness: white gives 255 - 255 =
  // 0, a strong red well over 100. The limits of 40 and 100 leave room for antialiased edges.
  const auto redness = [&](QPoint offset) {
    const QColor c = shot.pixelColor(label.toPoint() + offset);
    return c.red() - c.green();
  };
  EXPECT_GT(redness({0, 0}), 100);   // the cross
  EXPECT_LT(redness({0, -4}), 40);   // the disc above it, off the wire
  EXPECT_LT(redness({0, 4}), 40);
  QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
  // Cuts 80 by 40 pixels around the button and enlarges them four times, for looking at only;
  // nothing is asserted on this picture.
  shot.copy(QRect(label.toPoint() - QPoint(40, 20), QSize(80, 40)))
      .scaled(320, 160)
      .save(QStringLiteral(TANDREL_SCREENSHOT_DIR "/wire-delete-button.png"));
  QSignalSpy del(f.overlay, &WireOverlay::deleteWire);
  QSignalSpy select(f.overlay, &WireOverlay::selectWire);
  // Eight points below the centre is still on the button. The button belongs to a wire that could
  // itself be selected by a click, so the test also requires that deleting wins and no selectWire
  // is sent along with it.
  QTest::mouseClick(f.overlay->hitLayer(), Qt::LeftButton, {}, label.toPoint() + QPoint(0, 8));
  ASSERT_EQ(del.count(), 1);
  EXPECT_EQ(del.at(0).at(0).toString(), "w");
  EXPECT_EQ(select.count(), 0);
}

TEST_F(CanvasWidgets, HoverFollowsTheWireAndItsDeleteButton) {
  OverlayFixture f;
  QSignalSpy hover(f.overlay, &WireOverlay::hoverWire);
  // Sends a move with no button held directly to the hit layer. The real pointer is not moved, so
  // Qt produces no enter or leave events of its own and the test has to send the leave itself.
  auto moveTo = [&](QPointF p) {
    QMouseEvent move(QEvent::MouseMove, p, f.overlay->hitLayer()->mapToGlobal(p), Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(f.overlay->hitLayer(), &move);
  };
  // Two points below the wire's line: the band that reacts is wider than the exact route.
  moveTo(QPointF(200, 152));
  ASSERT_EQ(hover.count(), 1);
  EXPECT_EQ(hover.at(0).at(0).value<std::optional<QString>>(), std::optional<QString>("w"));
  // The signal only reports the hover. The test plays the overlay's owner here and hands the id
  // back, so that the overlay shows the wire as hovered, delete button included.
  f.in.hoveredWireId = "w";
  f.overlay->setInputs(f.in);
  // Onto the delete button, beyond the band: still the same wire.
  const QPointF label = f.overlay->scene().wires.at(0).labelPoint;
  moveTo(label + QPointF(0, 8.5));
  // The count stays at 1 because the signal marks a change of wire. Leaving the band for the
  // button must not report "no wire" in between, or the button would vanish under the pointer.
  EXPECT_EQ(hover.count(), 1);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(f.overlay->hitLayer(), &leave);
  ASSERT_EQ(hover.count(), 2);
  // Leaving is reported as an empty optional, not as an empty id.
  EXPECT_FALSE(hover.at(1).at(0).value<std::optional<QString>>().has_value());
}

TEST_F(CanvasWidgets, PendingWireIsDrawnOnlyDuringADrag) {
  OverlayFixture f;
  EXPECT_FALSE(f.overlay->scene().pendingWire);
  // The pending wire needs no entry in the device's wires; it comes from the two drag points
  // alone, and here ends in free space at (300, 60).
  f.in.dragStartPoint = QPointF(50, 150);
  f.in.dragCurrentPoint = QPointF(300, 60);
  f.overlay->setInputs(f.in);
  EXPECT_TRUE(f.overlay->scene().pendingWire);
  save(f.content, QStringLiteral("wire-overlay-pending"));
}

// A wire's route and hit band are computed again only when something it
// depends on changes: selecting or hovering restyles it, moving one of two
// cards re-routes only the wires at that card, and the painted picture
// changes only along the wires that changed, pixel for pixel as a full
// repaint draws it.
TEST_F(CanvasWidgets, WiresAreComputedAndRepaintedOnlyWhereTheyChange) {
  using Role = JackEndpoint::Role;
  QWidget content;
  content.resize(700, 400);
  WireOverlay* overlay = new WireOverlay(&content);
  VirtualDeviceModel device({.name = "D", .isAdvancedMode = true});
  device.sources.push_back(SourceModel({.id = "a", .kind = SourceKind::hardware, .displayName = "A"}));
  device.sources.push_back(SourceModel({.id = "b", .kind = SourceKind::hardware, .displayName = "B"}));
  // Four wires in two separate groups: a0 and a1 stay near the top at y 60 and 86, while b0 and b1
  // run below y 250. The pixel comparison at the end relies on this gap.
  for (int c = 0; c < 2; ++c) {
    device.wires.push_back(WireModel{.id = "a" + std::to_string(c), .kind = WireKind::sourceToVirtualOut,
                                     .srcNodeId = "a", .srcChannel = c, .dstNodeId = "", .dstChannel = c});
    device.wires.push_back(WireModel{.id = "b" + std::to_string(c), .kind = WireKind::sourceToPhysicalOut,
                                     .srcNodeId = "b", .srcChannel = c, .dstNodeId = "m", .dstChannel = c});
  }
  device.monitors.push_back(MonitorModel({.id = "m", .deviceUID = "m", .displayName = "M"}));
  WireOverlayInputs in;
  in.device = device;
  for (int c = 0; c < 2; ++c) {
    in.jackPositions.insert(Role::sourceOut("a", c), QPointF(60, 60 + 26 * c));
    in.jackPositions.insert(Role::virtualOutIn(c), QPointF(600, 60 + 26 * c));
    in.jackPositions.insert(Role::sourceOut("b", c), QPointF(60, 260 + 26 * c));
    in.jackPositions.insert(Role::physicalOutIn("m", c), QPointF(600, 300 + 26 * c));
  }
  overlay->setInputs(in);
  content.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&content));
  // The counter is a running total and is not reset between updates: 4 for the first inputs, still
  // 4 after restyling, then 6 once two wires are routed again.
  EXPECT_EQ(overlay->routesComputed(), 4u);
  // Pending paint events are delivered first, so that the grab follows the layer's own partial
  // updates.
  auto picture = [&] {
    QApplication::processEvents();
    return overlay->paintLayer()->grab().toImage();
  };
  // The result is dropped; the call gets the first complete paint over with, so the later updates
  // start from a painted layer.
  picture();

  // One wire of each group is restyled, so the unchanged count covers a selected and a hovered
  // wire at once.
  in.selectedWireId = "a0";
  in.hoveredWireId = "b1";
  overlay->setInputs(in);
  EXPECT_EQ(overlay->routesComputed(), 4u) << "restyled, not re-routed";

  // Source b's card moves down 40 points.
  for (int c = 0; c < 2; ++c) in.jackPositions.insert(Role::sourceOut("b", c), QPointF(60, 300 + 26 * c));
  // Taken after the new positions are written to `in` but before setInputs passes them on, so it
  // shows the new selection and hover with the old routes. Only the move separates it from
  // `after`.
  const QImage before = picture();
  overlay->setInputs(in);
  EXPECT_EQ(overlay->routesComputed(), 6u) << "only b's two wires";
  const QImage after = picture();
  // A full repaint of the same scene draws the same picture.
  QImage full(content.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory. Without the fill, pixels away from the wires would
  // differ at random.
  full.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image's pixels are read.
    QPainter p(&full);
    paintWireScene(p, overlay->scene(), studioWirePalette());
  }
  int differing = 0, changed = 0, changedNearA = 0;
  for (int y = 0; y < full.height(); ++y) {
    for (int x = 0; x < full.width(); ++x) {
      if (after.pixel(x, y) != full.pixel(x, y)) ++differing;
      if (after.pixel(x, y) != before.pixel(x, y)) {
        ++changed;
        // The a wires lie above y 120 and b's start at 260, so a changed pixel up here could only
        // come from repainting or disturbing an untouched wire.
        if (y < 120) ++changedNearA;
      }
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(changed, 0);
  EXPECT_EQ(changedNearA, 0) << "a's wires were not touched";
}

TEST_F(CanvasWidgets, TitleBarMenuAndDriverStatus) {
  TitleBar bar;
  bar.resize(1100, 46);
  bar.setPresets(false, {});
  // This pointer is used again after the next setPresets call, so the test also relies on the
  // button keeping the same menu object.
  QMenu* menu = bar.presetsButton()->menu();
  QStringList texts;
  for (QAction* a : menu->actions()) {
    if (!a->isSeparator()) texts << a->text();
  }
  EXPECT_EQ(texts, QStringList({"Microsoft Teams (Mic + App)...", "Zoom (Mic + App)...",
                                "Save Current Setup to Presets..."}));
  // The save entry is last, and the `false` passed to setPresets leaves it visible but disabled.
  EXPECT_FALSE(menu->actions().last()->isEnabled());
  CustomPatchPreset p{.id = "1", .name = "Mic & Music", .deviceTemplate = VirtualDeviceModel({.name = "T"})};
  bar.setPresets(true, {p});
  QSignalSpy apply(&bar, &TitleBar::applyPresetChosen);
  QSignalSpy remove(&bar, &TitleBar::deletePresetChosen);
  QAction* applyItem = nullptr;
  QMenu* sub = nullptr;
  for (QAction* a : menu->actions()) {
    // In Qt menu texts a single & marks a shortcut letter, so a preset's name needs it doubled to
    // show one. The id in the signals is unaffected.
    if (a->text() == "Mic && Music") applyItem = a;
    if (a->menu()) sub = a->menu();
  }
  ASSERT_TRUE(applyItem && sub);
  applyItem->trigger();
  // The submenu is reached through the action that carries it. Its actions are read again after
  // both triggers, so choosing an entry must not empty the submenu.
  sub->actions().at(0)->trigger();
  EXPECT_EQ(sub->actions().at(0)->text(), "Delete \"Mic && Music\"");
  EXPECT_EQ(apply.at(0).at(0).toString(), "1");
  EXPECT_EQ(remove.at(0).at(0).toString(), "1");

  // While an installation runs, the button stays in place but is disabled; once the driver is
  // active, the pill takes its place. isVisible is false for children of a hidden window, hence
  // the show before the checks.
  bar.setDriver(false, true);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  EXPECT_FALSE(bar.installDriverButton()->isEnabled());
  EXPECT_FALSE(bar.driverActivePill()->isVisible());
  bar.latencyPill()->setFigures(2.6667, 64, 48000);
  save(bar, QStringLiteral("title-bar-installing"));
  bar.setDriver(true, false);
  EXPECT_TRUE(bar.driverActivePill()->isVisible());
  EXPECT_FALSE(bar.installDriverButton()->isVisible());
  save(bar, QStringLiteral("title-bar"));
}

// Pixels of `item` in the menu's picture drawn in a strong red.
int redPixels(QMenu& menu, QAction* item) {
  // A menu that has not been popped up has not been laid out at its proper size, and both the grab
  // and actionGeometry depend on that size.
  menu.resize(menu.sizeHint());
  const QImage picture = menu.grab().toImage();
  const QRect box = menu.actionGeometry(item);
  int red = 0;
  // QRect's bottom and right are the last row and column inside the rectangle, so both loops
  // include them. The menu coordinates are used directly as image pixels, which holds at a device
  // pixel ratio of 1.
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      // Green and blue must both be under half of red: (220, 60, 50) counts, while white, grey and
      // an orange such as (255, 150, 0) do not.
      if (c.red() > 160 && c.green() < c.red() / 2 && c.blue() < c.red() / 2) ++red;
    }
  }
  return red;
}

TEST_F(CanvasWidgets, PresetsMenuDrawsItsDeleteItemsInTheDestructiveColour) {
  TitleBar bar;
  CustomPatchPreset p{.id = "1", .name = "Desk", .deviceTemplate = VirtualDeviceModel({.name = "T"})};
  bar.setPresets(true, {p});
  QMenu* menu = bar.presetsButton()->menu();
  QAction* apply = nullptr;
  QMenu* sub = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == "Desk") apply = a;
    if (a->menu()) sub = a->menu();
  }
  ASSERT_TRUE(apply && sub && !sub->actions().isEmpty());
  EXPECT_GT(redPixels(*sub, sub->actions().at(0)), 10);
  // The control case: an ordinary preset entry has no red at all, so the count above comes from
  // the delete item's own colour.
  EXPECT_EQ(redPixels(*menu, apply), 0);
  save(*sub, QStringLiteral("title-bar-presets-remove-menu"));
}

// The canvas hands the presets to the title bar on every device change,
// volume steps included: the menu must neither grow nor be rebuilt for them.
TEST_F(CanvasWidgets, TitleBarPresetsMenuDoesNotGrowWithRepeatedUpdates) {
  TitleBar bar;
  QMenu* menu = bar.presetsButton()->menu();
  CustomPatchPreset p{.id = "1", .name = "Desk", .deviceTemplate = VirtualDeviceModel({.name = "T"})};
  bar.setPresets(true, {p});
  const QList<QAction*> built = menu->actions();
  // The same content each time. Comparing the action pointers afterwards shows that nothing was
  // rebuilt, which comparing texts could not.
  for (int i = 0; i < 50; ++i) bar.setPresets(true, {p});
  EXPECT_EQ(menu->findChildren<QMenu*>().size(), 1);
  EXPECT_EQ(menu->actions(), built);

  CustomPatchPreset q{.id = "2", .name = "Stage", .deviceTemplate = VirtualDeviceModel({.name = "S"})};
  // The content alternates, so each call forces a real change. The last round is i = 19, which is
  // odd, so the menu ends with "Desk" alone.
  for (int i = 0; i < 20; ++i) bar.setPresets(true, i % 2 ? std::vector{p} : std::vector{p, q});
  // No event loop runs in between, so a submenu merely scheduled with deleteLater would still be
  // counted here.
  EXPECT_EQ(menu->findChildren<QMenu*>().size(), 1);
  QStringList texts;
  for (QAction* a : menu->actions()) texts << a->text();
  EXPECT_TRUE(texts.contains("Desk"));
  EXPECT_FALSE(texts.contains("Stage"));
}

// Every breakdown row, 256 frames at 48 kHz, a microphone and monitors.
LatencyPopoverView::State popoverState() {
  LatencyPopoverView::State s;
  s.latency.sampleRate = 48000;
  s.latency.inputHardwareSamples = 160;
  s.latency.engineRingSamples = 256;
  s.latency.vst3PdcSamples = 64;
  s.latency.outputHardwareSamples = 120;
  s.latency.totalRoundtripSamples = 600;
  s.latency.totalRoundtripMs = 12.5;
  s.latency.virtualBusSamples = 480;
  s.latency.virtualBusMs = 10.0;
  s.bufferSize = 256;
  s.sampleRate = 48000;
  // The microphone has 1 and 0 where the monitors have 0 and 2. These two numbers decide whether a
  // device is listed as an input or an output.
  s.audioDevices = {{1, "mic", "USB Microphone", "", 1, 0, 48000, 128, 0, 0, false},
                    {2, "spk", "Studio Monitors", "", 0, 2, 48000, 128, 0, 0, false}};
  return s;
}

TEST_F(CanvasWidgets, BannersAndLatencyPopover) {
  QWidget page;
  page.resize(1100, 700);
  page.setAutoFillBackground(true);
  QPalette pal;
  pal.setColor(QPalette::Window, StudioTheme::canvasBg);
  page.setPalette(pal);
  auto* update = new UpdateBanner(&page);
  update->setUpdate("1.0.1", "1.2.0", std::string("Faster plug-in scans and a new mixer drawer"));
  update->setGeometry(0, 0, 1100, 50);
  auto* driver = new DriverBanner(&page);
  driver->setState(false, std::string("Failed to install driver."));
  driver->setGeometry(0, 50, 1100, 90);
  // isVisibleTo asks whether the label would show if the banner did. The page is not shown yet, so
  // isVisible would be false in either case.
  EXPECT_TRUE(driver->errorLabel()->isVisibleTo(driver));
  driver->setState(true, std::nullopt);
  EXPECT_FALSE(driver->installButton()->isEnabled());
  EXPECT_FALSE(driver->errorLabel()->isVisibleTo(driver));
  // Back to the failed state, so that the screenshot below includes the error line.
  driver->setState(false, std::string("Failed to install driver."));
  auto* anchor = new LatencyPill(&page);
  anchor->setFigures(12.5, 256, 48000);
  anchor->setGeometry(760, 160, anchor->sizeHint().width(), anchor->sizeHint().height());
  auto* content = new LatencyPopoverView();
  content->setState(popoverState());
  // The state names no chosen device, so the view has settled on one from each list by itself.
  EXPECT_EQ(content->selectedOutputUid(), "spk");
  EXPECT_EQ(content->selectedInputUid(), "mic");
  QSignalSpy settings(content, &LatencyPopoverView::audioSettingsChosen);
  auto* popover = new AnchoredPopover(anchor, content, srgb(0.14, 0.15, 0.16));
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  // Placed once the page is exposed and the pill has its final geometry, since the popover's
  // position is derived from the pill.
  popover->place();
  EXPECT_GT(popover->y(), anchor->geometry().bottom());
  save(page, QStringLiteral("latency-popover"));
  // A choice in either picker comes with the other value of the state.
  QComboBox* buffer = nullptr;
  QComboBox* rate = nullptr;
  for (QComboBox* box : content->findChildren<QComboBox*>()) {
    // The boxes are recognised by their current text: 256 / 48000 is 5.33 ms, shown as 5.3ms.
    if (box->currentText() == QStringLiteral("256 samp (5.3ms)")) buffer = box;
    if (box->currentText() == QStringLiteral("48000 Hz")) rate = box;
  }
  ASSERT_TRUE(buffer && rate);
  QTest::keyClick(buffer, Qt::Key_Down);
  QTest::keyClick(rate, Qt::Key_Up);
  ASSERT_EQ(settings.count(), 2);
  EXPECT_EQ(settings[0], (QVariantList{QVariant::fromValue<std::int64_t>(512), QVariant(48000.0)}));
  // The second signal carries 256, not the 512 chosen a moment before: the view reports choices
  // without adopting them, and its state still says 256 because no setState came in between.
  EXPECT_EQ(settings[1], (QVariantList{QVariant::fromValue<std::int64_t>(256), QVariant(44100.0)}));
  // A click outside closes the popover.
  QSignalSpy closed(popover, &AnchoredPopover::closed);
  QTest::mouseClick(&page, Qt::LeftButton, {}, QPoint(100, 600));
  QCoreApplication::processEvents();
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(CanvasWidgets, DriverBannerInstallButtonShowsTheSymbolOrATurningSpinner) {
  DriverBanner banner;
  banner.resize(1100, 90);
  banner.setState(false, std::nullopt);
  banner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&banner));
  EXPECT_EQ(banner.installText()->text(), QStringLiteral("Install Virtual Driver"));
  EXPECT_TRUE(banner.installSymbol()->isVisible());
  EXPECT_FALSE(banner.installSpinner()->isVisible());
  // The whole label fits on the button.
  const QRect label = banner.installText()->geometry();
  // Two separate conditions: the label lies within the button, and it is at least as wide as its
  // text needs. Either alone would let a cut-off label pass.
  EXPECT_TRUE(banner.installButton()->rect().contains(label)) << label.x() << "," << label.width();
  EXPECT_GE(label.width(), banner.installText()->sizeHint().width());
  save(banner, QStringLiteral("driver-banner"));
  // The symbol is drawn: white pixels on the button's orange.
  const QImage symbol = banner.installSymbol()->grab().toImage();
  int white = 0;
  for (int y = 0; y < symbol.height(); ++y) {
    // Drawn pixels are counted by opacity, as the grab leaves the area around the symbol
    // transparent. At least a quarter of the area must be covered, which a few stray pixels cannot
    // reach.
    for (int x = 0; x < symbol.width(); ++x) white += symbol.pixelColor(x, y).alpha() > 200 ? 1 : 0;
  }
  EXPECT_GT(white, symbol.width() * symbol.height() / 4);

  banner.setState(true, std::nullopt);
  EXPECT_EQ(banner.installText()->text(), QStringLiteral("Installing..."));
  EXPECT_FALSE(banner.installSymbol()->isVisible());
  ASSERT_TRUE(banner.installSpinner()->isVisible());
  save(banner, QStringLiteral("driver-banner-installing"));
  // The spinner turns on its own while the installation runs.
  const QImage first = banner.installSpinner()->grab().toImage();
  // qWaitFor runs the event loop between attempts, so the spinner's own animation can advance. One
  // differing picture within a second is enough, and no setState is called to cause it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return banner.installSpinner()->grab().toImage() != first; }, 1000));
}

// Telemetry arrives 30 times a second while the popover is open: an open list
// keeps its highlighted row and its items, and the breakdown's labels stay
// the same widgets with new texts. A list is refilled only when what it
// lists changes.
TEST_F(CanvasWidgets, LatencyPopoverFollowsTelemetryWithoutResettingItsLists) {
  LatencyPopoverView view;
  LatencyPopoverView::State s = popoverState();
  s.audioDevices.push_back({3, "hp", "Headphones", "", 0, 2, 48000, 128, 0, 0, false});
  view.setState(s);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  const QList<QComboBox*> boxes = view.findChildren<QComboBox*>();
  ASSERT_EQ(boxes.size(), 4);  // buffer size, sample rate, out, in
  auto texts = [](QComboBox* box) {
    QStringList t;
    for (int i = 0; i < box->count(); ++i) t << box->itemText(i);
    return t;
  };
  auto labelTexts = [&] {
    QStringList t;
    for (QLabel* label : view.findChildren<QLabel*>()) t << label->text();
    return t;
  };
  // QPointer turns null when its label is deleted, so a label replaced by a new one with the same
  // text is noticed. Plain pointers would dangle instead.
  const QList<QPointer<QLabel>> labels = [&] {
    QList<QPointer<QLabel>> l;
    for (QLabel* label : view.findChildren<QLabel*>()) l << label;
    return l;
  }();

  for (QComboBox* box : boxes) {
    SCOPED_TRACE(box->itemText(0).toStdString());
    box->showPopup();
    ASSERT_TRUE(box->view()->isVisible());
    // The user highlights another row with the keyboard or the pointer.
    const int highlighted = box->count() - 1 == box->currentIndex() ? 0 : box->count() - 1;
    box->view()->setCurrentIndex(box->model()->index(highlighted, 0));
    // Clearing and refilling a list with the same texts would leave no trace in the texts; the
    // model's row signals reveal it.
    QSignalSpy removed(box->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(box->model(), &QAbstractItemModel::rowsInserted);
    const QStringList before = texts(box);
    for (int tick = 1; tick <= 5; ++tick) {
      // Every tick changes the figures, also the first one for the next box, which goes from 261
      // back to 257. No update can be skipped as unchanged.
      s.latency.engineRingSamples = 256 + tick;
      s.latency.totalRoundtripSamples = 600 + tick;
      s.latency.totalRoundtripMs = 12.5 + tick / 64.0;
      view.setState(s);
      QCoreApplication::processEvents();
    }
    EXPECT_TRUE(box->view()->isVisible());
    EXPECT_EQ(box->view()->currentIndex().row(), highlighted);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(texts(box), before);
    box->hidePopup();
  }
  EXPECT_EQ(view.selectedOutputUid(), "spk");
  EXPECT_EQ(view.selectedInputUid(), "mic");
  // The breakdown's labels were updated in place.
  for (const QPointer<QLabel>& label : labels) EXPECT_FALSE(label.isNull());
  // The last tick leaves 256 + 5 = 261 samples, and 261 / 48000 is 5.4375 ms.
  EXPECT_TRUE(labelTexts().contains(QStringLiteral("5.44 ms (261 samp)")));
  // 12.5 + 5 / 64 = 12.578 ms. The text follows the given milliseconds: computed from 605 samples
  // at 48 kHz it would read 12.60.
  EXPECT_TRUE(labelTexts().contains(QStringLiteral("12.58 ms RTL")));

  // What the lists show changes: they follow, and the choices are kept.
  s.sampleRate = 44100;
  // Index 2 is the headphones added at the start of the test. The selected monitors stay, so the
  // output choice can be kept.
  s.audioDevices.erase(s.audioDevices.begin() + 2);
  s.audioDevices.push_back({4, "line", "Line In", "", 2, 0, 48000, 128, 0, 0, false});
  s.latency.virtualBusSamples = 0;
  view.setState(s);
  EXPECT_EQ(boxes[0]->itemText(0), QStringLiteral("32 samp (0.7ms)"));
  // Row 3 is still the 256 of the state: the list starts at 32, and 32 doubled three times is 256.
  EXPECT_EQ(boxes[0]->currentIndex(), 3);
  EXPECT_EQ(boxes[1]->currentText(), QStringLiteral("44100 Hz"));
  EXPECT_EQ(texts(boxes[2]), QStringList({"Studio Monitors"}));
  EXPECT_EQ(texts(boxes[3]), QStringList({"USB Microphone", "Line In"}));
  EXPECT_EQ(view.selectedOutputUid(), "spk");
  EXPECT_EQ(view.selectedInputUid(), "mic");
  // findChildren returns hidden labels too, so with zero samples the row's text must be gone, not
  // just out of sight.
  EXPECT_FALSE(labelTexts().contains(QStringLiteral("Input → Virtual Device Out")));
  EXPECT_TRUE(labelTexts().contains(QStringLiteral("12.58 ms (605 samp)")));
}

}  // namespace
}  // namespace tandrel::canvas
