// The canvas page over a real view model (recording engine, stepped clock):
// both layouts, wiring by click and by drag with real jacks, wire selection
// and deletion by click and by key, card drags in the Advanced layout, the
// name editor, the pending-wire hint and the empty state.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QMenu>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QPointer>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PointerWheel.h"
#include "ViewModelHarness.h"
#include "canvas/CanvasChrome.h"
#include "canvas/TandrelCanvasView.h"
#include "canvas/WireOverlay.h"
#include "widgets/JackPortView.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioScrollBars.h"
#include "widgets/StudioTheme.h"

namespace tandrel::canvas {
namespace {

using Role = JackEndpoint::Role;

// A card with one jack per channel (inputs on the left, outputs on the
// right), standing in for node cards in tests that are about the canvas.
class JackCard : public QWidget {
 public:
  JackCard(CardKind kind, std::string id, const CanvasCardFactory::Context& context, QWidget* parent)
      : QWidget(parent), kind_(kind), id_(std::move(id)), context_(context) {
    setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, StudioTheme::cardBg);
    setPalette(pal);
    rebuild();
  }

  void setContext(const CanvasCardFactory::Context& context) {
    context_ = context;
    rebuild();
  }
  JackPortView* jack(const Role& role) const {
    for (JackPortView* j : jacks_) {
      if (j->role() == role) return j;
    }
    return nullptr;
  }
  QSize sizeHint() const override { return {width_, 40 + 26 * rows_}; }

 private:
  // Keeps its jacks while their roles stay the same, like a real card.
  void rebuild() {
    const VirtualDeviceModel& d = *context_.device;
    std::vector<Role> inputs, outputs;
    switch (kind_) {
      case CardKind::source:
        width_ = 248;
        for (const auto& s : d.sources) {
          if (s.id == id_) {
            for (std::int64_t c = 0; c < s.channels; ++c) outputs.push_back(Role::sourceOut(id_, c));
          }
        }
        break;
      case CardKind::plugin:
        width_ = 246;
        for (int c = 0; c < 2; ++c) inputs.push_back(Role::vstIn(id_, c)), outputs.push_back(Role::vstOut(id_, c));
        break;
      case CardKind::mixer:
        width_ = 248;
        for (int c = 0; c < 8; ++c) inputs.push_back(Role::mixerIn(id_, c));
        for (int c = 0; c < 2; ++c) outputs.push_back(Role::mixerOut(id_, c));
        break;
      case CardKind::virtualOutput:
        width_ = 256;
        for (std::int64_t c = 0; c < d.outputChannels; ++c) inputs.push_back(Role::virtualOutIn(c));
        break;
      case CardKind::physicalOutput:
        width_ = 256;
        for (int c = 0; c < 2; ++c) inputs.push_back(Role::physicalOutIn(id_, c));
        break;
    }
    std::vector<Role> wanted = inputs;
    wanted.insert(wanted.end(), outputs.begin(), outputs.end());
    std::vector<Role> have;
    for (JackPortView* j : jacks_) have.push_back(j->role());
    if (have == wanted) return;
    qDeleteAll(jacks_);
    jacks_.clear();
    rows_ = static_cast<int>(std::max(inputs.size(), outputs.size()));
    auto place = [&](const std::vector<Role>& roles, int x) {
      for (std::size_t i = 0; i < roles.size(); ++i) {
        auto* j = new JackPortView(roles[i], false, false, StudioTheme::sourceAccent, context_.handlers, this);
        j->move(x, 36 + 26 * static_cast<int>(i));
        j->setGeometryCollector(context_.geometry);
        j->show();
        jacks_.push_back(j);
      }
    };
    place(inputs, 6);
    place(outputs, width_ - 26);
    if ((kind_ == CardKind::plugin || kind_ == CardKind::mixer) && context_.geometry) {
      context_.geometry->trackNodeFrame(this, id_);
    }
    updateGeometry();
  }

  CardKind kind_;
  std::string id_;
  CanvasCardFactory::Context context_;
  std::vector<JackPortView*> jacks_;
  int width_ = 248;
  int rows_ = 0;
};

class JackCards : public CanvasCardFactory {
 public:
  QWidget* create(CardKind kind, const std::string& id, const Context& context, QWidget* parent) override {
    return new JackCard(kind, id, context, parent);
  }
  void update(QWidget* card, CardKind, const std::string&, const Context& context) override {
    static_cast<JackCard*>(card)->setContext(context);
  }
};

class CanvasPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "canvas_page_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    loadStudioFonts();
    TandrelCanvasView::setAnimationsEnabled(false);
  }

  void SetUp() override {
    vm = &harness.make();
    harness.settle();
  }

  // A device with a 2-channel hardware source, a virtual output, a plug-in
  // and a monitor, nothing wired.
  void useStudioDevice(bool advanced = false) {
    VirtualDeviceModel d({.id = "dev", .name = "Studio", .isAdvancedMode = advanced});
    d.sources.push_back(SourceModel({.id = "mic", .kind = SourceKind::hardware, .deviceUID = "usb-mic",
                                     .displayName = "USB Mic"}));
    d.vst3Nodes.push_back(VST3NodeModel{.id = "eq", .bundlePath = "/x.vst3", .classUID = "C", .name = "EQ"});
    d.monitors.push_back(MonitorModel({.id = "mon", .deviceUID = "spk", .displayName = "Speakers"}));
    loadDevice(d);
  }

  // A view model made anew over a document holding only `d`, selected.
  void loadDevice(const VirtualDeviceModel& d) {
    AppSettingsModel settings;
    settings.devices.push_back(d);
    settings.selectedDeviceId = d.id;
    harness.writeFile(harness.path("config.json"), QByteArray::fromStdString(encodeAppSettings(settings).value()));
    vm = &harness.make();
    harness.settle();
  }

  // The page with the studio's own cards (at their real sizes), shown.
  void showStudioPage(QSize size) {
    view = std::make_unique<TandrelCanvasView>(*vm);
    view->resize(size);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }

  TandrelCanvasView& page() {
    if (!view) {
      view = std::make_unique<TandrelCanvasView>(*vm, CanvasPresenters{}, nullptr, &cards);
      view->resize(1200, 800);
      view->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    view->settle();
    return *view;
  }

  JackPortView* jack(const Role& role) {
    for (JackPortView* j : page().content()->findChildren<JackPortView*>()) {
      if (j->role() == role) return j;
    }
    return nullptr;
  }

  static void send(QWidget* w, QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
    QMouseEvent e(type, local, w->mapToGlobal(local), Qt::LeftButton, buttons, {});
    QApplication::sendEvent(w, &e);
  }
  // Presses on a jack and drags to `to` (content coordinates) in steps.
  void dragJack(JackPortView* from, QPointF to) {
    const QPointF start(10, 10);
    send(from, QEvent::MouseButtonPress, start, Qt::LeftButton);
    const QPointF target = from->mapFrom(page().content(), to.toPoint());
    for (int i = 1; i <= 4; ++i) send(from, QEvent::MouseMove, start + (target - start) * i / 4.0, Qt::LeftButton);
    send(from, QEvent::MouseButtonRelease, target, Qt::NoButton);
  }
  QPointF centre(JackPortView* j) { return QPointF(j->mapTo(page().content(), QPoint(10, 10))); }

  static void save(QWidget& w, const QString& name) {
    QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
    ASSERT_TRUE(w.grab().save(QStringLiteral(TANDREL_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
  }

  testing::ViewModelHarness harness;
  RouterViewModel* vm = nullptr;
  JackCards cards;
  std::unique_ptr<TandrelCanvasView> view;
};

TEST_F(CanvasPage, BasicLayoutPlacesLanesAndRoutesTheDefaultWires) {
  // The default device: a pass-thru source wired to virtual-output channels
  // 0 and 1.
  TandrelCanvasView& p = page();
  const BasicLayoutGeometry& g = p.content()->basicGeometry();
  EXPECT_EQ(g.lanes[0].x(), 22);
  EXPECT_EQ(g.lanes[1].x(), 370);
  EXPECT_EQ(g.lanes[2].x(), 718);
  EXPECT_EQ(g.lanes[2].width(), 278);
  EXPECT_EQ(p.content()->middleLaneRect(), g.lanes[1]);
  const WireScene& scene = p.overlay()->scene();
  ASSERT_EQ(scene.wires.size(), 2u);
  // Both wires pass the middle lane on tracks of their own, 7 points apart,
  // with their label points apart; the lanes leave room for the tracks
  // above them.
  EXPECT_EQ(g.lanes[0].y(), basicLayoutTopMargin(scene.layouts.aboveTrackCount));
  EXPECT_EQ(std::abs(scene.wires[0].labelPoint.y() - scene.wires[1].labelPoint.y()), 7);
  EXPECT_GE(QLineF(scene.wires[0].labelPoint, scene.wires[1].labelPoint).length(), kDeleteButtonDiameter);
  EXPECT_FALSE(p.advancedToolbar()->isVisible());
  EXPECT_TRUE(p.content()->addButton(Lane::middle)->isVisible());
  EXPECT_TRUE(p.content()->pluginPlaceholder()->isVisible());
}

TEST_F(CanvasPage, ClickSelectsAWireAndDeleteRemovesIt) {
  TandrelCanvasView& p = page();
  const std::string first = vm->selectedDevice()->wires[0].id;
  const WireView* wire = nullptr;
  for (const WireView& w : p.overlay()->scene().wires) {
    if (w.id == first) wire = &w;
  }
  ASSERT_TRUE(wire);
  // A point on the wire's hit band, away from its ends and the other wire.
  const QPointF onWire = wire->path.pointAtPercent(0.3);
  ASSERT_EQ(p.content()->childAt(onWire.toPoint()), p.overlay()->hitLayer());
  QTest::mouseClick(p.overlay()->hitLayer(), Qt::LeftButton, {}, onWire.toPoint());
  EXPECT_EQ(vm->selectedWireId(), first);
  EXPECT_EQ(p.overlay()->scene().wires.size(), 2u);
  // Delete with the canvas focused.
  p.content()->setFocus();
  QTest::keyClick(p.content(), Qt::Key_Delete);
  ASSERT_EQ(vm->selectedDevice()->wires.size(), 1u);
  EXPECT_NE(vm->selectedDevice()->wires[0].id, first);
  p.settle();
  EXPECT_EQ(p.overlay()->scene().wires.size(), 1u);
  // Delete with nothing selected changes nothing.
  vm->setSelectedWireId(std::nullopt);
  QTest::keyClick(p.content(), Qt::Key_Delete);
  EXPECT_EQ(vm->selectedDevice()->wires.size(), 1u);
}

TEST_F(CanvasPage, DeleteButtonOfTheSelectedWire) {
  TandrelCanvasView& p = page();
  const std::string id = vm->selectedDevice()->wires[1].id;
  vm->setSelectedWireId(id);
  p.settle();
  const WireView* wire = nullptr;
  for (const WireView& w : p.overlay()->scene().wires) {
    if (w.id == id) wire = &w;
  }
  ASSERT_TRUE(wire && wire->showsDeleteButton);
  QTest::mouseClick(p.overlay()->hitLayer(), Qt::LeftButton, {}, wire->labelPoint.toPoint());
  ASSERT_EQ(vm->selectedDevice()->wires.size(), 1u);
  EXPECT_NE(vm->selectedDevice()->wires[0].id, id);
}

TEST_F(CanvasPage, TapThenTapMakesAWireAndTheHintFollowsThePendingJack) {
  useStudioDevice();
  TandrelCanvasView& p = page();
  JackPortView* mic1 = jack(Role::sourceOut("mic", 1));
  JackPortView* eqIn0 = jack(Role::vstIn("eq", 0));
  ASSERT_TRUE(mic1 && eqIn0);
  QTest::mouseClick(mic1, Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(vm->pendingWireStart());
  EXPECT_EQ(vm->pendingWireStart()->role, Role::sourceOut("mic", 1));
  EXPECT_TRUE(p.pendingHint()->isVisible());
  QTest::mouseClick(eqIn0, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(vm->pendingWireStart());
  EXPECT_FALSE(p.pendingHint()->isVisible());
  ASSERT_EQ(vm->selectedDevice()->wires.size(), 1u);
  const WireModel w = vm->selectedDevice()->wires[0];
  EXPECT_EQ(w.kind, WireKind::sourceToVST3);
  EXPECT_EQ(w.srcChannel, 1);
  EXPECT_EQ(vm->selectedWireId(), w.id);
  // Arm again, then a click on a card's body (which takes no click) and one
  // on the background both cancel.
  QTest::mouseClick(mic1, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(vm->pendingWireStart());
  const QPointF body = QPointF(p.content()->card(CardKind::source, "mic")->pos()) + QPointF(100, 10);
  send(p.content(), QEvent::MouseButtonPress, body, Qt::LeftButton);
  send(p.content(), QEvent::MouseButtonRelease, body, Qt::NoButton);
  EXPECT_FALSE(vm->pendingWireStart());
  QTest::mouseClick(mic1, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(vm->pendingWireStart());
  QTest::mouseClick(p.content(), Qt::LeftButton, {}, QPoint(5, p.content()->height() - 5));
  EXPECT_FALSE(vm->pendingWireStart());
  EXPECT_FALSE(vm->selectedWireId());
}

TEST_F(CanvasPage, DragBetweenJacksWithTheDropRadius) {
  useStudioDevice();
  TandrelCanvasView& p = page();
  JackPortView* mic0 = jack(Role::sourceOut("mic", 0));
  const QPointF vo1 = centre(jack(Role::virtualOutIn(1)));
  // Released 30 points away: nothing, and nothing stays armed.
  dragJack(mic0, vo1 + QPointF(-30, 0));
  EXPECT_TRUE(vm->selectedDevice()->wires.empty());
  EXPECT_FALSE(vm->pendingWireStart());
  EXPECT_FALSE(p.overlay()->scene().pendingWire);
  // Released 20 points away: the wire to virtual-output channel 1.
  dragJack(mic0, vo1 + QPointF(-20, 0));
  ASSERT_EQ(vm->selectedDevice()->wires.size(), 1u);
  EXPECT_EQ(vm->selectedDevice()->wires[0].kind, WireKind::sourceToVirtualOut);
  EXPECT_EQ(vm->selectedDevice()->wires[0].dstChannel, 1);
  // During a drag the overlay draws the pending wire from the jack.
  send(mic0, QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton);
  send(mic0, QEvent::MouseMove, QPointF(60, 40), Qt::LeftButton);
  ASSERT_TRUE(p.overlay()->scene().pendingWire);
  EXPECT_EQ(p.overlay()->scene().pendingWire->pointAtPercent(0), centre(mic0));
  send(mic0, QEvent::MouseButtonRelease, QPointF(60, 40), Qt::NoButton);
  EXPECT_FALSE(p.overlay()->scene().pendingWire);
}

TEST_F(CanvasPage, AdvancedLayoutDragsCardsWithThresholdAndClamp) {
  useStudioDevice(true);
  vm->setDeviceAdvancedMode(true);  // stores every card's position
  TandrelCanvasView& p = page();
  EXPECT_TRUE(p.advancedToolbar()->isVisible());
  EXPECT_EQ(p.content()->middleLaneRect(), QRectF(0, 0, 0, 0));
  QWidget* mic = p.content()->card(CardKind::source, "mic");
  ASSERT_TRUE(mic);
  const QPoint at = mic->pos();
  // A press on the card's body (not a jack) that moves 4 points: nothing.
  const QPointF grab = QPointF(at) + QPointF(100, 12);
  send(p.content(), QEvent::MouseButtonPress, grab, Qt::LeftButton);
  send(p.content(), QEvent::MouseMove, grab + QPointF(4, 0), Qt::LeftButton);
  vm->setPendingWireStart(JackEndpoint(Role::sourceOut("mic", 0)));
  send(p.content(), QEvent::MouseButtonRelease, grab + QPointF(4, 0), Qt::NoButton);
  EXPECT_EQ(vm->selectedDevice()->sources[0].canvasX, 24.0);
  EXPECT_FALSE(vm->pendingWireStart()) << "a press without a move is a click on the canvas";
  // Up and to the left past the edge: held at 8, 8 and committed there.
  send(p.content(), QEvent::MouseButtonPress, grab, Qt::LeftButton);
  send(p.content(), QEvent::MouseMove, grab + QPointF(-300, -300), Qt::LeftButton);
  EXPECT_EQ(mic->pos(), QPoint(8, 8));
  send(p.content(), QEvent::MouseButtonRelease, grab + QPointF(-300, -300), Qt::NoButton);
  EXPECT_EQ(vm->selectedDevice()->sources[0].canvasX, 8.0);
  EXPECT_EQ(vm->selectedDevice()->sources[0].canvasY, 8.0);
  // A drop far out grows the canvas.
  p.settle();
  const QPointF grab2 = QPointF(mic->pos()) + QPointF(100, 12);
  send(p.content(), QEvent::MouseButtonPress, grab2, Qt::LeftButton);
  send(p.content(), QEvent::MouseMove, grab2 + QPointF(892, 492), Qt::LeftButton);
  send(p.content(), QEvent::MouseButtonRelease, grab2 + QPointF(892, 492), Qt::NoButton);
  EXPECT_EQ(vm->selectedDevice()->sources[0].canvasX, 900.0);
  p.settle();
  EXPECT_EQ(p.content()->width(), 1240);
  // Basic again: the switch's pill.
  p.basicPill()->click();
  EXPECT_FALSE(vm->selectedDevice()->isAdvancedMode);
  p.settle();
  EXPECT_FALSE(p.advancedToolbar()->isVisible());
}

// The running animations of `property` among the page's widgets.
QList<QPropertyAnimation*> running(QWidget& page, const char* property) {
  QList<QPropertyAnimation*> found;
  for (QPropertyAnimation* a : page.findChildren<QPropertyAnimation*>()) {
    if (a->propertyName() == property && a->state() == QAbstractAnimation::Running) found << a;
  }
  return found;
}

TEST_F(CanvasPage, LayoutSwitchCrossFadesAndTheDrawerSlidesAndFades) {
  VirtualDeviceModel d({.id = "dev", .name = "Studio"});
  d.mixerNodes.push_back(MixerNodeModel({.id = "mix", .name = "Mixer"}));
  loadDevice(d);
  TandrelCanvasView& p = page();
  TandrelCanvasView::setAnimationsEnabled(true);
  struct Restore {
    ~Restore() { TandrelCanvasView::setAnimationsEnabled(false); }
  } restore;

  // The layout switch: the old layout fades out over the new one in
  // 0.16 s, easing in and out; the mode changes at once.
  p.advancedPill()->click();
  EXPECT_TRUE(vm->selectedDevice()->isAdvancedMode);
  QList<QPropertyAnimation*> fades = running(p, "opacity");
  ASSERT_EQ(fades.size(), 1);
  EXPECT_EQ(fades[0]->duration(), 160);
  EXPECT_EQ(fades[0]->easingCurve().valueForProgress(0.5), 0.5);
  EXPECT_LT(fades[0]->easingCurve().valueForProgress(0.1), 0.1);
  EXPECT_GT(fades[0]->easingCurve().valueForProgress(0.9), 0.9);
  EXPECT_EQ(fades[0]->startValue().toDouble(), 1.0);
  EXPECT_EQ(fades[0]->endValue().toDouble(), 0.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return p.findChildren<QGraphicsOpacityEffect*>().isEmpty(); }, 2000));

  // The drawer enters from the bottom edge while fading in, and leaves the
  // same way.
  vm->setSelectedMixerId("mix");
  ASSERT_TRUE(p.mixerDrawer());
  QPointer<QWidget> drawer = p.mixerDrawer();
  EXPECT_EQ(running(p, "maximumHeight").size(), 1);
  fades = running(p, "opacity");
  ASSERT_EQ(fades.size(), 1);
  EXPECT_EQ(fades[0]->endValue().toDouble(), 1.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return running(p, "opacity").isEmpty(); }, 2000));
  EXPECT_EQ(drawer->graphicsEffect(), nullptr);
  vm->setSelectedMixerId(std::nullopt);
  fades = running(p, "opacity");
  ASSERT_EQ(fades.size(), 1);
  EXPECT_EQ(fades[0]->endValue().toDouble(), 0.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return drawer.isNull(); }, 2000));

  // Without animations the switch is immediate.
  TandrelCanvasView::setAnimationsEnabled(false);
  p.basicPill()->click();
  EXPECT_FALSE(vm->selectedDevice()->isAdvancedMode);
  EXPECT_TRUE(running(p, "opacity").isEmpty());
  EXPECT_TRUE(p.findChildren<QGraphicsOpacityEffect*>().isEmpty());
}

TEST_F(CanvasPage, NameEditingCommitsOnceToTheEditedDevice) {
  TandrelCanvasView& p = page();
  p.nameButton()->click();
  ASSERT_TRUE(p.isEditingTitle());
  p.nameEditor()->clear();
  QTest::keyClicks(p.nameEditor(), "Podcast Bus");
  QTest::keyClick(p.nameEditor(), Qt::Key_Return);
  EXPECT_EQ(vm->selectedDevice()->name, "Podcast Bus");
  EXPECT_FALSE(p.isEditingTitle());
  // Editing, then another device is selected: the draft is dropped.
  p.nameButton()->click();
  QTest::keyClicks(p.nameEditor(), " 2");
  const std::string first = *vm->selectedDeviceId();
  vm->addNewVirtualDevice();
  harness.settle();
  EXPECT_FALSE(p.isEditingTitle());
  for (const auto& d : vm->devices()) EXPECT_NE(d.name, "Podcast Bus 2");
  EXPECT_NE(*vm->selectedDeviceId(), first);
}

// The field's own context menu, opened by a right-click on the window (the
// window turns it into the context-menu request) and left open while events
// run, as while the user reads it.
QMenu* openContextMenu(QLineEdit* field) {
  const QPoint at = field->mapTo(field->window(), QPoint(8, field->height() / 2));
  QTest::mouseClick(field->window()->windowHandle(), Qt::RightButton, {}, at);
  QApplication::processEvents();
  return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

QAction* menuItem(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0) == text) return action;
  }
  return nullptr;
}

TEST_F(CanvasPage, NameEditorKeepsEditingThroughItsContextMenuAndCommitsWhenFocusLeaves) {
  TandrelCanvasView& p = page();
  p.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
  const std::string before = vm->selectedDevice()->name;
  p.nameButton()->click();
  ASSERT_TRUE(p.isEditingTitle());
  QLineEdit* field = p.nameEditor();
  ASSERT_TRUE(field->hasFocus());
  field->end(false);
  QGuiApplication::clipboard()->setText(QStringLiteral(" Night"));

  // Right-click, then Paste: the pasted text lands in the open editor.
  QMenu* menu = openContextMenu(field);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(p.isEditingTitle()) << "the menu ended editing";
  EXPECT_EQ(vm->selectedDevice()->name, before);
  QAction* paste = menuItem(menu, QStringLiteral("Paste"));
  ASSERT_NE(paste, nullptr);
  paste->trigger();
  menu->close();
  QApplication::processEvents();
  EXPECT_TRUE(p.isEditingTitle());
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->text().toStdString(), before + " Night");
  EXPECT_EQ(vm->selectedDevice()->name, before);

  // The focus really leaving commits the draft with the pasted text.
  p.scrollArea()->setFocus(Qt::MouseFocusReason);
  QApplication::processEvents();
  EXPECT_FALSE(p.isEditingTitle());
  EXPECT_EQ(vm->selectedDevice()->name, before + " Night");
}

TEST_F(CanvasPage, EmptyStateCreatesADevice) {
  vm->deleteSelectedDevice();
  harness.settle();
  TandrelCanvasView& p = page();
  EXPECT_TRUE(p.emptyState()->isVisible());
  EXPECT_FALSE(p.deviceArea()->isVisible());
  EXPECT_TRUE(p.titleBar()->isVisible());
  auto* create = p.emptyState()->findChild<QPushButton*>();
  ASSERT_TRUE(create);
  create->click();
  harness.settle();
  p.settle();
  EXPECT_TRUE(vm->selectedDevice());
  EXPECT_TRUE(p.deviceArea()->isVisible());
}

TEST_F(CanvasPage, PresetRequestsAndLatencyPopover) {
  TandrelCanvasView& p = page();
  p.openPresetSetup("zoom");
  EXPECT_EQ(p.activePresetSetup(), PresetGuideKind(PresetGuideKind::zoom));
  p.setActivePresetSetup(std::nullopt);
  p.openPresetSetup("Zoom");
  EXPECT_FALSE(p.activePresetSetup());
  p.openSettingsSheet();
  EXPECT_TRUE(p.showSettingsSheet());
  p.titleBar()->latencyPill()->click();
  EXPECT_TRUE(p.showLatencyPopover());
  ASSERT_TRUE(p.latencyPopover());
  EXPECT_EQ(p.titleBar()->latencyPill()->text(), QStringLiteral("RTL 2.67 ms \u2022 64 smp @ 48kHz"));
  p.titleBar()->latencyPill()->click();
  EXPECT_FALSE(p.showLatencyPopover());
}

// The popover's picker whose options include `option`.
QComboBox* pickerWith(QWidget* popover, const QString& option) {
  for (QComboBox* box : popover->findChildren<QComboBox*>()) {
    if (box->findText(option) >= 0) return box;
  }
  return nullptr;
}

TEST_F(CanvasPage, LatencyPickersSendTheChosenPairAndKeepTheOtherValue) {
  TandrelCanvasView& p = page();
  p.titleBar()->latencyPill()->click();
  ASSERT_TRUE(p.latencyPopover());
  QComboBox* buffer = pickerWith(p.latencyPopover(), QStringLiteral("64 samp (1.3ms)"));
  QComboBox* rate = pickerWith(p.latencyPopover(), QStringLiteral("48000 Hz"));
  ASSERT_TRUE(buffer && rate);
  EXPECT_EQ(buffer->currentText(), QStringLiteral("64 samp (1.3ms)"));
  EXPECT_EQ(rate->currentText(), QStringLiteral("48000 Hz"));
  harness.bridge->clearCalls();
  QFile::remove(harness.path("config.json"));

  // Each choice goes to the engine with the other value as it now stands,
  // and is saved at once.
  struct Choice {
    QComboBox* picker;
    Qt::Key key;
    std::int64_t bufferSize;
    double sampleRate;
    const char* sent;
  };
  for (const Choice& c : {Choice{buffer, Qt::Key_Down, 128, 48000, "setBufferSize 128 48000"},
                          Choice{rate, Qt::Key_Down, 128, 88200, "setBufferSize 128 88200"},
                          Choice{buffer, Qt::Key_Up, 64, 88200, "setBufferSize 64 88200"}}) {
    SCOPED_TRACE(c.sent);
    QTest::keyClick(c.picker, c.key);
    p.settle();
    EXPECT_EQ(vm->bufferSize(), c.bufferSize);
    EXPECT_EQ(vm->sampleRate(), c.sampleRate);
    EXPECT_EQ(harness.bridge->calls("setBufferSize"), std::vector<std::string>{c.sent});
    ASSERT_TRUE(harness.exists("config.json"));
    EXPECT_EQ(harness.savedSettings().bufferSize, c.bufferSize);
    EXPECT_EQ(harness.savedSettings().sampleRate, c.sampleRate);
    harness.bridge->clearCalls();
    QFile::remove(harness.path("config.json"));
  }
  EXPECT_EQ(buffer->currentText(), QStringLiteral("64 samp (0.7ms)")) << "the options follow the rate";
  EXPECT_EQ(rate->currentText(), QStringLiteral("88200 Hz"));
}

// A wheel turned over the popover's pickers, the ping pickers included,
// passes them by: no choice changes, nothing goes to the engine and nothing
// is saved.
TEST_F(CanvasPage, WheelOverTheLatencyPickersChangesNothing) {
  std::vector<AudioDeviceDTO> devices(2);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].uid = "uid" + std::to_string(i);
    devices[i].name = "Interface " + std::to_string(i);
    devices[i].inputChannels = devices[i].outputChannels = 2;
  }
  harness.bridge->answer([&](auto& answers) { answers.devicesJSON = encodeAudioDevices(devices).value(); });
  vm->refreshDiscovery();
  harness.settle();
  ASSERT_EQ(vm->audioDevices().size(), 2u);
  TandrelCanvasView& p = page();
  p.titleBar()->latencyPill()->click();
  ASSERT_TRUE(p.latencyPopover());
  const QList<QComboBox*> pickers = p.latencyPopover()->findChildren<QComboBox*>();
  ASSERT_EQ(pickers.size(), 4);
  harness.bridge->clearCalls();
  QFile::remove(harness.path("config.json"));
  for (QComboBox* picker : pickers) {
    SCOPED_TRACE(picker->currentText().toStdString());
    ASSERT_GE(picker->count(), 2);
    const int chosen = picker->currentIndex();
    for (int notches : {-1, -1, 1, 2}) {
      EXPECT_NE(test::turnWheel(picker, QRectF(picker->rect()).center(), notches), picker);
      p.settle();
    }
    EXPECT_EQ(picker->currentIndex(), chosen);
  }
  EXPECT_EQ(vm->bufferSize(), 64);
  EXPECT_EQ(vm->sampleRate(), 48000.0);
  EXPECT_TRUE(harness.bridge->calls("setBufferSize").empty());
  EXPECT_FALSE(harness.exists("config.json"));
}

// Counts the layout requests of the widgets it watches.
class LayoutRequests : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    count += event->type() == QEvent::LayoutRequest;
    return false;
  }
  int count = 0;
};

// Once placed, the open popover stays still while nothing in it changes: it
// does not lay itself out again and again (which kept the application busy
// for as long as the popover was open).
TEST_F(CanvasPage, OpenLatencyPopoverSettles) {
  TandrelCanvasView& p = page();
  p.titleBar()->latencyPill()->click();
  ASSERT_TRUE(p.latencyPopover());
  for (int i = 0; i < 3; ++i) p.settle();
  LayoutRequests requests;
  p.latencyPopover()->installEventFilter(&requests);
  for (QWidget* w : p.latencyPopover()->findChildren<QWidget*>()) w->installEventFilter(&requests);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  requests.count = 0;
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(requests.count, 0);
  EXPECT_EQ(p.latencyPopover()->size(), p.latencyPopover()->sizeHint());
}

// An update checker as the page sees it.
class FakeUpdates : public CanvasUpdateSource {
 public:
  std::optional<Update> availableUpdate() const override { return update; }
  bool isBannerDismissed() const override { return dismissed; }
  std::string currentVersion() const override { return "1.0.1"; }
  void openDownloadPage() override { ++downloads; }
  void skipAvailableUpdate() override {
    dismissed = true;
    emit changed();
  }
  void dismissBanner() override {
    dismissed = true;
    emit changed();
  }
  std::optional<Update> update;
  bool dismissed = false;
  int downloads = 0;
};

TEST_F(CanvasPage, BannersFollowTheUpdateCheckerAndTheDriver) {
  FakeUpdates updates;
  updates.update = CanvasUpdateSource::Update{"1.2.0", std::nullopt};
  TandrelCanvasView p(*vm, {}, &updates, &cards);
  p.resize(1200, 800);
  p.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  // The recording engine reports no driver: both banners, update first.
  EXPECT_TRUE(p.updateBanner()->isVisible());
  EXPECT_TRUE(p.driverBanner()->isVisible());
  EXPECT_LT(p.updateBanner()->y(), p.driverBanner()->y());
  EXPECT_EQ(p.updateBanner()->detailText(), "You are running v1.0.1. Download v1.2.0");
  auto* skip = p.updateBanner()->findChildren<QPushButton*>().at(1);
  ASSERT_EQ(skip->text(), "Skip");
  skip->click();
  EXPECT_FALSE(p.updateBanner()->isVisible());
  // Installing: the banner's button is disabled, the title bar says so.
  p.driverBanner()->installButton()->click();
  EXPECT_TRUE(vm->isInstallingDriver());
  EXPECT_FALSE(p.driverBanner()->installButton()->isEnabled());
  EXPECT_FALSE(p.titleBar()->installDriverButton()->isEnabled());
  EXPECT_EQ(static_cast<PillButton*>(p.titleBar()->installDriverButton())->text(), "Installing Driver...");
  harness.settle();
  EXPECT_FALSE(vm->isInstallingDriver());
}

TEST_F(CanvasPage, SheetsAndPopoversThroughTheirPresenters) {
  int made = 0;
  QPointer<QDialog> lastWizard;
  CanvasPresenters presenters;
  presenters.vst3Picker = [&](QWidget* parent) {
    ++made;
    return new QDialog(parent);
  };
  presenters.presetSetup = [&](QWidget* parent, PresetGuideKind kind) {
    auto* d = new QDialog(parent);
    d->setObjectName(QString::fromUtf8(kind.rawValue().data(), int(kind.rawValue().size())));
    lastWizard = d;
    return d;
  };
  presenters.addSourceContent = [](std::function<void()> close) {
    auto* content = new QPushButton(QStringLiteral("Pass-Thru"));
    QObject::connect(content, &QPushButton::clicked, [close] { close(); });
    return content;
  };
  TandrelCanvasView p(*vm, presenters, nullptr, &cards);
  p.resize(1200, 800);
  p.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  p.settle();
  // The middle lane's Add opens the plug-in browser; pressing it again
  // while it is open keeps the flag set and opens no second sheet.
  p.content()->addButton(Lane::middle)->click();
  p.content()->addButton(Lane::middle)->click();
  EXPECT_TRUE(p.showAddVST3());
  EXPECT_EQ(made, 1);
  // Closing the sheet clears the flag.
  p.findChild<QDialog*>()->reject();
  EXPECT_FALSE(p.showAddVST3());
  // The wizard: another kind replaces it; closing clears the kind.
  p.openPresetSetup("teams");
  ASSERT_TRUE(lastWizard);
  QPointer<QDialog> teams = lastWizard;
  p.openPresetSetup("zoom");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(teams && teams->isVisible());
  EXPECT_EQ(lastWizard->objectName(), "zoom");
  lastWizard->accept();
  EXPECT_FALSE(p.activePresetSetup());
  // Sources' Add toggles its popover; the content closes it after adding.
  p.content()->addButton(Lane::sources)->click();
  EXPECT_TRUE(p.showAddSource());
  QPushButton* passThru = nullptr;
  for (QPushButton* b : p.window()->findChildren<QPushButton*>()) {
    if (b->text() == "Pass-Thru") passThru = b;
  }
  ASSERT_TRUE(passThru);
  passThru->click();
  EXPECT_FALSE(p.showAddSource());
  p.content()->addButton(Lane::sources)->click();
  p.content()->addButton(Lane::sources)->click();
  EXPECT_FALSE(p.showAddSource());
}

// The page with the studio widgets' cards, as a user sees it.
// Every pair of node cards whose frames intersect, named by node id.
std::vector<std::string> overlappingCards(TandrelCanvasView& page, const VirtualDeviceModel& d) {
  std::vector<std::pair<std::string, QRect>> frames;
  auto add = [&](CardKind kind, const std::string& id) {
    if (QWidget* card = page.content()->card(kind, id)) frames.emplace_back(id.empty() ? "virtual output" : id, card->geometry());
  };
  for (const SourceModel& n : d.sources) add(CardKind::source, n.id);
  for (const VST3NodeModel& n : d.vst3Nodes) add(CardKind::plugin, n.id);
  for (const MixerNodeModel& n : d.mixerNodes) add(CardKind::mixer, n.id);
  if (d.virtualOutputEnabled) add(CardKind::virtualOutput, "");
  for (const MonitorModel& n : d.monitors) add(CardKind::physicalOutput, n.id);
  EXPECT_EQ(frames.size(), d.sources.size() + d.vst3Nodes.size() + d.mixerNodes.size() + d.monitors.size() +
                               (d.virtualOutputEnabled ? 1 : 0));
  std::vector<std::string> overlaps;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (std::size_t j = i + 1; j < frames.size(); ++j) {
      if (frames[i].second.intersects(frames[j].second)) overlaps.push_back(frames[i].first + " / " + frames[j].first);
    }
  }
  return overlaps;
}

// Cards placed by the canvas never cover each other: not in the Basic
// layout, not after switching to the Advanced one (which stores a place for
// every unplaced card), and not after adding nodes in either layout.
TEST_F(CanvasPage, CardsNeverOverlapAfterTheSwitchOrAfterAddingNodes) {
  VirtualDeviceModel d({.id = "dev", .name = "Stacked"});
  for (const char* id : {"mic", "guitar"}) {
    d.sources.push_back(SourceModel({.id = id, .kind = SourceKind::hardware, .deviceUID = id, .displayName = id}));
  }
  d.vst3Nodes.push_back(VST3NodeModel{.id = "eq", .bundlePath = "/eq.vst3", .classUID = "E", .name = "EQ"});
  d.vst3Nodes.push_back(VST3NodeModel{.id = "comp", .bundlePath = "/c.vst3", .classUID = "C", .name = "Compressor"});
  d.vst3Nodes.push_back(VST3NodeModel{.id = "wide", .bundlePath = "/w.vst3", .classUID = "W", .name = "Widener",
                                      .inputChannels = 4, .outputChannels = 2});
  d.mixerNodes.push_back(MixerNodeModel({.id = "mixA", .name = "Mixer"}));
  d.mixerNodes.push_back(MixerNodeModel({.id = "mixB", .name = "Mixer 2"}));
  d.monitors.push_back(MonitorModel({.id = "phones", .deviceUID = "phones", .displayName = "Phones"}));
  d.monitors.push_back(MonitorModel({.id = "spk", .deviceUID = "spk", .displayName = "Speakers", .channels = 4}));
  loadDevice(d);
  showStudioPage(QSize(1240, 760));
  auto settled = [&] {
    for (int i = 0; i < 3; ++i) view->settle();
    return *vm->selectedDevice();
  };
  const VST3PluginDTO plugin{.uid = "L", .name = "Limiter", .vendor = "V", .category = "Fx", .version = "1",
                             .bundlePath = "/l.vst3"};
  AudioDeviceDTO output{};
  output.uid = "usb";
  output.name = "USB Out";
  output.outputChannels = 2;

  EXPECT_THAT(overlappingCards(*view, settled()), ::testing::IsEmpty()) << "Basic";
  view->advancedPill()->click();
  ASSERT_TRUE(vm->selectedDevice()->isAdvancedMode);
  EXPECT_THAT(overlappingCards(*view, settled()), ::testing::IsEmpty()) << "after the switch";
  vm->addMixerNode();
  vm->addVST3Node(plugin);
  vm->addPassThruSource();
  vm->addPhysicalOutput(output);
  EXPECT_THAT(overlappingCards(*view, settled()), ::testing::IsEmpty()) << "after adding in the Advanced layout";
  view->basicPill()->click();
  vm->addMixerNode();
  vm->addVST3Node(plugin);
  EXPECT_THAT(overlappingCards(*view, settled()), ::testing::IsEmpty()) << "after adding in the Basic layout";
  view->advancedPill()->click();
  EXPECT_THAT(overlappingCards(*view, settled()), ::testing::IsEmpty()) << "after switching back";
}

// At the default window size the page beside the device list is 977 wide,
// a little narrower than the Basic layout. The canvas's scroll bars lie over
// the content, so they take none of its width (the Outputs lane's Add
// button and its cards' labels stay in view, with a tall device too), and
// they are drawn only while the content scrolls or the pointer is on them.
TEST_F(CanvasPage, ScrollBarsLieOverTheCanvasAndShowWhileScrolling) {
  VirtualDeviceModel d({.id = "dev", .name = "Tall"});
  for (const char* id : {"a", "b", "c", "d"}) {
    d.sources.push_back(SourceModel({.id = id, .kind = SourceKind::hardware, .deviceUID = id, .displayName = id}));
  }
  d.monitors.push_back(MonitorModel({.id = "phones", .deviceUID = "phones", .displayName = "Phones"}));
  d.monitors.push_back(MonitorModel({.id = "spk", .deviceUID = "spk", .displayName = "Speakers"}));
  loadDevice(d);
  showStudioPage(QSize(1240 - 263, 760));
  for (int i = 0; i < 3; ++i) view->settle();
  QScrollArea* area = view->scrollArea();
  QWidget* port = area->viewport();
  ASSERT_GT(view->content()->height(), port->height()) << "the device is taller than the page";
  EXPECT_EQ(port->width(), area->width());
  EXPECT_EQ(port->height(), area->height());
  const QRect add = view->content()->addButton(Lane::outputs)->geometry();
  EXPECT_LE(add.right(), port->width() - 1) << "the Outputs lane's Add button is in view";
  auto* bars = area->findChild<OverlayScrollBars*>();
  ASSERT_TRUE(bars);
  QScrollBar* across = bars->bar(Qt::Horizontal);
  QScrollBar* down = bars->bar(Qt::Vertical);
  EXPECT_TRUE(across->isVisible());
  EXPECT_TRUE(down->isVisible());
  EXPECT_EQ(down->width(), OverlayScrollBars::kThickness);
  EXPECT_FALSE(bars->isRevealed(Qt::Vertical));
  // At rest nothing of the bars is drawn: the canvas shows where they lie.
  const QPoint handle = down->mapTo(view.get(), QPoint(down->width() / 2, 20));
  auto barPixel = [&] { return view->grab().toImage().pixelColor(handle); };
  const QColor atRest = barPixel();
  const QColor canvas =
      view->content()->grab().toImage().pixelColor(view->content()->mapFrom(view.get(), handle));
  EXPECT_EQ(atRest.name(), canvas.name());
  // Scrolling draws them: a dark, translucent handle.
  area->verticalScrollBar()->setValue(10);
  EXPECT_EQ(down->value(), 10);
  EXPECT_TRUE(bars->isRevealed(Qt::Vertical));
  const QColor shown = barPixel();
  const QColor under =
      view->content()->grab().toImage().pixelColor(view->content()->mapFrom(view.get(), handle));
  EXPECT_GT(shown.lightnessF(), under.lightnessF() + 0.1);
  EXPECT_LT(shown.lightnessF(), 0.45);
  // A moment later they are gone again; the pointer on a bar brings it back.
  QTRY_VERIFY_WITH_TIMEOUT(!bars->isRevealed(Qt::Vertical), 3000);
  QEnterEvent enter(QPointF(5, 30), QPointF(5, 30), down->mapToGlobal(QPointF(5, 30)));
  QApplication::sendEvent(down, &enter);
  EXPECT_TRUE(bars->isRevealed(Qt::Vertical));
  // Moving the bar scrolls the canvas.
  down->setValue(40);
  EXPECT_EQ(area->verticalScrollBar()->value(), 40);
}

TEST_F(CanvasPage, Screenshots) {
  QApplication::setStyle(QStringLiteral("Fusion"));
  QPalette dark;
  dark.setColor(QPalette::Window, StudioTheme::chromeBg);
  dark.setColor(QPalette::Base, StudioTheme::canvasBg);
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::Button, StudioTheme::cardBg);
  dark.setColor(QPalette::ButtonText, Qt::white);
  QApplication::setPalette(dark);
  VirtualDeviceModel d({.id = "dev", .name = "Podcast Studio"});
  d.sources.push_back(SourceModel({.id = "mic", .kind = SourceKind::hardware, .deviceUID = "usb-mic",
                                   .displayName = "USB Microphone"}));
  d.vst3Nodes.push_back(VST3NodeModel{.id = "eq", .bundlePath = "/x.vst3", .classUID = "C", .name = "Voice EQ"});
  d.mixerNodes.push_back(MixerNodeModel({.id = "mix", .name = "Mixer"}));
  d.monitors.push_back(MonitorModel({.id = "mon", .deviceUID = "spk", .displayName = "Studio Monitors"}));
  auto wire = [](std::string id, WireKind k, std::string s, std::int64_t sc, std::string t, std::int64_t tc) {
    return WireModel{.id = std::move(id), .kind = k, .srcNodeId = std::move(s), .srcChannel = sc,
                     .dstNodeId = std::move(t), .dstChannel = tc};
  };
  d.wires = {wire("w1", WireKind::sourceToVST3, "mic", 0, "eq", 0), wire("w2", WireKind::sourceToVST3, "mic", 1, "eq", 1),
             wire("w3", WireKind::vst3ToMixer, "eq", 0, "mix", 0), wire("w4", WireKind::vst3ToMixer, "eq", 1, "mix", 1),
             wire("w5", WireKind::mixerToVirtualOut, "mix", 0, "", 0),
             wire("w6", WireKind::mixerToVirtualOut, "mix", 1, "", 1),
             wire("w7", WireKind::mixerToPhysicalOut, "mix", 0, "mon", 0),
             wire("w8", WireKind::sourceToVirtualOut, "mic", 0, "", 0)};
  loadDevice(d);
  showStudioPage(QSize(1280, 1180));
  vm->setSelectedWireId("w3");
  vm->setSelectedMixerId("mix");
  for (int i = 0; i < 3; ++i) view->settle();
  EXPECT_TRUE(view->mixerDrawer());
  EXPECT_EQ(view->overlay()->scene().wires.size(), 8u);
  // The three lanes fit the window: every lane's header, down to its Add
  // button, and the output card are in sight without scrolling sideways.
  const QRect sight = view->scrollArea()->viewport()->rect();
  for (Lane lane : {Lane::sources, Lane::middle, Lane::outputs}) {
    PillButton* add = view->content()->addButton(lane);
    ASSERT_TRUE(add);
    const QRect shown(add->mapTo(view->scrollArea()->viewport(), QPoint(0, 0)), add->size());
    EXPECT_TRUE(sight.contains(shown)) << "lane " << int(lane);
  }
  QWidget* output = view->content()->card(CardKind::virtualOutput, "");
  ASSERT_TRUE(output);
  EXPECT_TRUE(sight.contains(QRect(output->mapTo(view->scrollArea()->viewport(), QPoint(0, 0)), output->size())));
  EXPECT_FALSE(view->scrollArea()->horizontalScrollBar()->isVisible());
  save(*view, QStringLiteral("canvas-basic"));
  vm->setSelectedMixerId(std::nullopt);
  EXPECT_FALSE(view->mixerDrawer());
  vm->setDeviceAdvancedMode(true);
  for (int i = 0; i < 3; ++i) view->settle();
  EXPECT_EQ(view->overlay()->scene().wires.size(), 8u);
  save(*view, QStringLiteral("canvas-advanced"));
  view->titleBar()->latencyPill()->click();
  view->settle();
  ASSERT_TRUE(view->latencyPopover());
  EXPECT_EQ(view->latencyPopover()->size(), view->latencyPopover()->sizeHint());
  save(*view, QStringLiteral("canvas-latency-popover"));
}

}  // namespace
}  // namespace tandrel::canvas
