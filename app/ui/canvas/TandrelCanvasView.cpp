/*
 * Builds the canvas page and keeps it in step with the view model. Actions on the title bar,
 * toolbar, cards and wire overlay become view model calls, and its change signals lead back to
 * sync functions that rewrite the widgets. Geometry takes a second path: the collector's signals
 * rerun syncOverlay, which hands jack positions and card frames to the overlay and returns its
 * track count to the content. Sheets and popovers each pair a show flag with a pointer to the open
 * window. The constructor builds every widget before its first syncAll, which touches nearly all
 * of them.
 */
#include "canvas/TandrelCanvasView.h"

#include <QApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QParallelAnimationGroup>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "canvas/CanvasChrome.h"
#include "canvas/WireOverlay.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/MixerDrawerView.h"
#include "widgets/MixerNodeCardView.h"
#include "widgets/OutputCardViews.h"
#include "widgets/SourceCardView.h"
#include "widgets/VST3NodeCardView.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioScrollBars.h"
#include "widgets/StudioTheme.h"
#include "widgets/StudioViewModel.h"

namespace tandrel::canvas {

// ---- StudioCardFactory -----------------------------------------------------------------

namespace {

// The result points into the given vector, so it is good only while that vector is alive and
// unchanged; null means no node has the id.
template <typename Node>
const Node* findById(const std::vector<Node>& nodes, const std::string& id) {
  for (const Node& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// A plain background in one colour, optionally with a line along its bottom.
class FilledWidget : public QWidget {
 public:
  FilledWidget(QColor fill, std::optional<QColor> bottomLine, QWidget* parent = nullptr)
      : QWidget(parent), fill_(fill), line_(bottomLine) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), fill_);
    // The line covers the widget's last pixel row and adds nothing to its height.
    if (line_) p.fillRect(QRectF(0, height() - 1, width(), 1), *line_);
  }

 private:
  QColor fill_;
  std::optional<QColor> line_;
};

// The pair of layout pills on its rounded plate.
class PillPlate : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset is half the 0.8 pen width, so the outline stays inside the widget and is not cut
    // off at its edges.
    const QPainterPath plate = roundedPath(QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4), 7);
    p.fillPath(plate, white(0.06));
    p.strokePath(plate, QPen(white(0.09), 0.8));
  }
};

// The capsule behind the pending-wire hint.
class HintCapsule : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(capsulePath(QRectF(rect())), withAlpha(StudioTheme::sourceAccent, 0.14));
  }
};

// Active and inactive pills differ only in fill and content colour, so switching between them does
// not change their size.
PillButton::Style modePillStyle(const QString& icon, bool active) {
  return PillButton::Style{.shape = PillButton::Shape::rounded,
                           .radius = 5,
                           .fill = active ? withAlpha(StudioTheme::sourceAccent, 0.24) : QColor(Qt::transparent),
                           .content = active ? QColor(Qt::white) : grey(0.58),
                           .padX = 9,
                           .padY = 4,
                           .spacing = 4,
                           .leadingSymbol = icon,
                           .leadingSymbolPx = 10,
                           .textPx = 11,
                           .weight = QFont::DemiBold};
}

// The accent shows only in the border and the dot, which keeps the four toolbar buttons alike
// otherwise.
PillButton::Style toolbarStyle(const QColor& accent) {
  return PillButton::Style{.fill = white(0.07),
                           .border = withAlpha(accent, 0.32),
                           .borderWidth = 0.8,
                           .content = grey(0.9),
                           .padX = 10,
                           .padY = 5,
                           .spacing = 5,
                           .dot = accent,
                           .dotSize = 6,
                           .leadingSymbol = "plus",
                           .leadingSymbolPx = 9.5,
                           .textPx = 11};
}

}  // namespace

// QImage is implicitly shared, so handing it out by value copies no pixels.
std::optional<QImage> StudioCardFactory::thumbnail(const std::string& nodeId) const {
  const auto& thumbnails = router_.vst3Thumbnails();
  const auto it = thumbnails.find(nodeId);
  return it == thumbnails.end() ? std::nullopt : std::optional<QImage>(it->second);
}

// Returns null without a device or when the node id is no longer in it, so callers have to cope
// with no card. The class made for each kind is the one update() casts to; the two switches must
// be changed together.
QWidget* StudioCardFactory::create(CardKind kind, const std::string& nodeId, const Context& context, QWidget* parent) {
  if (!context.device) return nullptr;
  const VirtualDeviceModel& d = *context.device;
  switch (kind) {
    case CardKind::source:
      if (const SourceModel* source = findById(d.sources, nodeId)) {
        return new SourceCardView(vm_, d.id, *source, d.enabled, d.wires, context.handlers, context.geometry, parent);
      }
      break;
    case CardKind::plugin:
      if (const VST3NodeModel* node = findById(d.vst3Nodes, nodeId)) {
        return new VST3NodeCardView(vm_, d.id, *node, d.enabled, d.wires, thumbnail(nodeId), context.handlers,
                                    context.geometry, parent);
      }
      break;
    case CardKind::mixer:
      if (const MixerNodeModel* mixer = findById(d.mixerNodes, nodeId)) {
        return new MixerNodeCardView(vm_, d.id, *mixer, d.enabled, d.wires, context.advancedLayout, context.handlers,
                                     context.geometry, parent);
      }
      break;
    case CardKind::virtualOutput:
      // The device has one virtual output, so there is nothing to look up and the node id is not
      // used.
      return new VirtualOutputCardView(vm_, d, context.handlers, context.geometry, parent);
    case CardKind::physicalOutput:
      if (const MonitorModel* monitor = findById(d.monitors, nodeId)) {
        return new PhysicalOutputCardView(vm_, d.id, *monitor, d.enabled, d.wires, context.handlers, context.geometry,
                                          parent);
      }
      break;
  }
  return nullptr;
}

// The casts are unchecked: `kind` must be the kind the card was created with. A node that has left
// the device leaves its card as it was.
void StudioCardFactory::update(QWidget* card, CardKind kind, const std::string& nodeId, const Context& context) {
  if (!context.device) return;
  const VirtualDeviceModel& d = *context.device;
  switch (kind) {
    case CardKind::source:
      if (const SourceModel* source = findById(d.sources, nodeId)) {
        static_cast<SourceCardView*>(card)->setSource(*source, d.enabled, d.wires);
      }
      break;
    case CardKind::plugin:
      if (const VST3NodeModel* node = findById(d.vst3Nodes, nodeId)) {
        auto* view = static_cast<VST3NodeCardView*>(card);
        view->setNode(*node, d.enabled, d.wires);
        // Thumbnails are kept by the router and not in the node, so they need a call of their own.
        view->setThumbnail(thumbnail(nodeId));
      }
      break;
    case CardKind::mixer:
      if (const MixerNodeModel* mixer = findById(d.mixerNodes, nodeId)) {
        static_cast<MixerNodeCardView*>(card)->setMixer(*mixer, d.enabled, d.wires, context.advancedLayout);
      }
      break;
    case CardKind::virtualOutput:
      static_cast<VirtualOutputCardView*>(card)->setDevice(d);
      break;
    case CardKind::physicalOutput:
      if (const MonitorModel* monitor = findById(d.monitors, nodeId)) {
        static_cast<PhysicalOutputCardView*>(card)->setMonitor(*monitor, d.enabled, d.wires);
      }
      break;
  }
}

// ---- TandrelCanvasView ------------------------------------------------------------------

namespace {
// One switch for every canvas view in the process, read at the start of each transition.
bool gAnimations = true;

// Fades `widget` from `from` to `to` opacity within `group`; the effect is
// removed once the fade is over (it renders the widget off screen).
void addFade(QParallelAnimationGroup* group, QWidget* widget, double from, double to, int ms) {
  auto* effect = new QGraphicsOpacityEffect(widget);
  // Set before the group starts, so the widget is not drawn once at the wrong opacity.
  effect->setOpacity(from);
  // The widget takes ownership of the effect. The callers end it, either by deleting the widget or
  // by setting a null effect when the group finishes.
  widget->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", group);
  fade->setDuration(ms);
  fade->setEasingCurve(QEasingCurve::InOutQuad);
  fade->setStartValue(from);
  fade->setEndValue(to);
  group->addAnimation(fade);
}
}

void TandrelCanvasView::setAnimationsEnabled(bool enabled) { gAnimations = enabled; }
bool TandrelCanvasView::animationsEnabled() { return gAnimations; }

// Both `updates` and `cards` may be null. Without an update source the update banner stays hidden;
// without a factory the page makes its own. A factory passed in remains the caller's and has to
// outlive the page.
TandrelCanvasView::TandrelCanvasView(RouterViewModel& vm, CanvasPresenters presenters, CanvasUpdateSource* updates,
                                     CanvasCardFactory* cards, QWidget* parent)
    : QWidget(parent),
      vm_(vm),
      presenters_(std::move(presenters)),
      updates_(updates),
      studio_(std::make_unique<RouterViewModelAdapter>(vm)),
      cards_(cards),
      wiringHost_(vm),
      wiring_(wiringHost_) {
  if (!cards_) {
    ownCards_ = std::make_unique<StudioCardFactory>(*studio_, vm_);
    cards_ = ownCards_.get();
  }
  setAutoFillBackground(true);
  // The page is dark throughout: nested scroll areas and fields inherit it.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, StudioTheme::canvasBg);
  pal.setColor(QPalette::Base, StudioTheme::canvasBg);
  pal.setColor(QPalette::WindowText, Qt::white);
  pal.setColor(QPalette::Text, Qt::white);
  setPalette(pal);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  titleBar_ = new TitleBar(this);
  page->addWidget(titleBar_);
  updateBanner_ = new UpdateBanner(this);
  page->addWidget(updateBanner_);
  driverBanner_ = new DriverBanner(this);
  page->addWidget(driverBanner_);

  deviceArea_ = new QWidget(this);
  auto* area = new QVBoxLayout(deviceArea_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(0);
  buildHeader(area);
  buildToolbar(area);
  checklistSlot_ = new QVBoxLayout();
  checklistSlot_->setContentsMargins(0, 0, 0, 0);
  area->addLayout(checklistSlot_);

  scroll_ = new QScrollArea(deviceArea_);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The content sets its own size, so the scroll area must not stretch it to the viewport.
  scroll_->setWidgetResizable(false);
  scroll_->setFocusPolicy(Qt::StrongFocus);
  QPalette scrollPal = scroll_->palette();
  scrollPal.setColor(QPalette::Window, StudioTheme::canvasBg);
  scroll_->setPalette(scrollPal);
  scroll_->viewport()->setAutoFillBackground(true);
  scroll_->viewport()->setPalette(scrollPal);
  content_ = new CanvasContent(*cards_);
  content_->setFocusPolicy(Qt::ClickFocus);
  // The content is created without a parent; the scroll area takes ownership of it here.
  scroll_->setWidget(content_);
  // Thin dark bars over the content, which keeps the area's whole width.
  new OverlayScrollBars(scroll_);
  area->addWidget(scroll_, 1);
  drawerSlot_ = new QVBoxLayout();
  drawerSlot_->setContentsMargins(0, 0, 0, 0);
  area->addLayout(drawerSlot_);
  // This area and the empty state below both ask for the remaining height, which works because
  // syncDevice shows exactly one of them.
  page->addWidget(deviceArea_, 1);

  emptyState_ = new QWidget(this);
  auto* empty = new QVBoxLayout(emptyState_);
  empty->addStretch(1);
  auto* emptyTitle = makeLabel(QStringLiteral("No Virtual Device Selected"), 16, QFont::DemiBold, Qt::white, emptyState_);
  emptyTitle->setAlignment(Qt::AlignCenter);
  empty->addWidget(emptyTitle);
  empty->addSpacing(10);
  auto* create = new QPushButton(QStringLiteral("Create Virtual Device"), emptyState_);
  styleProminent(create, StudioTheme::sourceAccent, 12);
  empty->addWidget(create, 0, Qt::AlignHCenter);
  empty->addStretch(1);
  page->addWidget(emptyState_, 1);
  connect(create, &QPushButton::clicked, this, [this] { vm_.addNewVirtualDevice(); });

  // The collector and the overlay both work on content_, and the connections and the first sync
  // below use them, so they are made at this point.
  geometry_ = new LayoutGeometryCollector(content_, this);
  overlay_ = new WireOverlay(content_);

  // Delete removes the selected wire while the canvas has the focus.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)}) {
    auto* shortcut = new QShortcut(key, scroll_);
    // Limits the keys to the scroll area and its children. The name field sits in the header,
    // outside it, so Backspace there edits text and leaves the wire alone.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { vm_.deleteSelectedWireOrClear(); });
  }

  // Overlay and content.
  connect(overlay_, &WireOverlay::selectWire, this, [this](const QString& id) {
    // Selecting a wire disarms a pending jack, just as JackWiring drops the wire selection when it
    // arms one, so a click leaves one of the two active.
    vm_.setSelectedWireId(id.toStdString());
    vm_.setPendingWireStart(std::nullopt);
  });
  connect(overlay_, &WireOverlay::hoverWire, this, [this](const std::optional<QString>& id) {
    // Hovering is state of this page only, with no view model signal to follow, so the overlay is
    // refreshed directly.
    hoveredWireId_ = id ? std::optional<std::string>(id->toStdString()) : std::nullopt;
    syncOverlay();
  });
  connect(overlay_, &WireOverlay::deleteWire, this, [this](const QString& id) { vm_.removeWire(id.toStdString()); });
  connect(content_, &CanvasContent::backgroundClicked, this, [this] {
    vm_.setSelectedWireId(std::nullopt);
    vm_.setPendingWireStart(std::nullopt);
  });
  connect(content_, &CanvasContent::cardsMoved, this, [this] {
    // The pause follows isMovingCard at each cardsMoved, so it ends with the first such signal
    // sent after the move is over.
    overlay_->setHitTestingPaused(content_->isMovingCard());
    overlay_->raiseAndFit();
    geometry_->flush();
  });
  connect(content_, &CanvasContent::addSourceClicked, this, [this](QWidget* anchor) {
    // The anchor is stored before the toggle because the setter reads it at once to place the
    // popover.
    addSourceAnchor_ = anchor;
    setShowAddSource(!showAddSource_);
  });
  connect(content_, &CanvasContent::addOutputClicked, this, [this](QWidget* anchor) {
    addOutputAnchor_ = anchor;
    setShowAddOutput(!showAddOutput_);
  });
  // The plug-in picker is a window-modal sheet and not a popover, so a click only ever opens it.
  connect(content_, &CanvasContent::addPluginClicked, this, [this] { setShowAddVST3(true); });
  connect(content_, &CanvasContent::cardDropped, this, [this](CardKind kind, const QString& id, QPointF at) {
    const std::string nodeId = id.toStdString();
    // The drop is only written to the view model; no widget is moved here. The virtual output has
    // no node id, so its call takes just the coordinates.
    switch (kind) {
      case CardKind::source: vm_.updateSourceCanvasPosition(nodeId, at.x(), at.y()); break;
      case CardKind::plugin: vm_.updateVST3CanvasPosition(nodeId, at.x(), at.y()); break;
      case CardKind::mixer: vm_.updateMixerCanvasPosition(nodeId, at.x(), at.y()); break;
      case CardKind::virtualOutput: vm_.updateVirtualOutputCanvasPosition(at.x(), at.y()); break;
      case CardKind::physicalOutput: vm_.updateMonitorCanvasPosition(nodeId, at.x(), at.y()); break;
    }
  });
  // The overlay's input is gathered as a whole from jacks, card frames and the middle lane, so a
  // change in any of them runs the same refresh.
  connect(geometry_, &LayoutGeometryCollector::jackPositionsChanged, this, [this] { syncOverlay(); });
  connect(geometry_, &LayoutGeometryCollector::nodeFramesChanged, this, [this] { syncOverlay(); });
  connect(geometry_, &LayoutGeometryCollector::columnRectChanged, this, [this] { syncOverlay(); });

  // Title bar.
  connect(titleBar_, &TitleBar::presetSetupChosen, this, [this](PresetGuideKind kind) { setActivePresetSetup(kind); });
  connect(titleBar_, &TitleBar::savePresetChosen, this, [this] { setShowSavePreset(true); });
  connect(titleBar_, &TitleBar::applyPresetChosen, this, [this](const QString& id) {
    for (const CustomPatchPreset& preset : vm_.customPresets()) {
      if (preset.id == id.toStdString()) {
        // The copy keeps the argument valid even if applying changes the preset list, and the
        // return leaves the loop before the list is read again.
        const CustomPatchPreset chosen = preset;
        vm_.applyCustomPreset(chosen);
        return;
      }
    }
  });
  connect(titleBar_, &TitleBar::deletePresetChosen, this,
          [this](const QString& id) { vm_.deleteCustomPreset(id.toStdString()); });
  connect(titleBar_, &TitleBar::howToClicked, this, [this] { setShowHowTo(true); });
  connect(titleBar_, &TitleBar::installDriverClicked, this, [this] { vm_.installDriver(); });
  connect(titleBar_, &TitleBar::settingsClicked, this, [this] { setShowSettingsSheet(true); });
  // The pill toggles: a second click closes the popover that the first one opened.
  connect(titleBar_->latencyPill(), &QAbstractButton::clicked, this,
          [this] { setShowLatencyPopover(!showLatencyPopover_); });

  // Banners.
  connect(driverBanner_, &DriverBanner::installClicked, this, [this] { vm_.installDriver(); });
  if (updates_) {
    connect(updateBanner_, &UpdateBanner::downloadClicked, updates_, &CanvasUpdateSource::openDownloadPage);
    connect(updateBanner_, &UpdateBanner::skipClicked, updates_, &CanvasUpdateSource::skipAvailableUpdate);
    connect(updateBanner_, &UpdateBanner::dismissClicked, updates_, &CanvasUpdateSource::dismissBanner);
    connect(updates_, &CanvasUpdateSource::changed, this, [this] { syncBanners(); });
  }

  // The view model.
  connect(&vm_, &RouterViewModel::devicesChanged, this, [this] { syncDevice(); });
  connect(&vm_, &RouterViewModel::selectedDeviceIdChanged, this, [this] {
    // The cleanup runs before the refresh, so the new device's header is drawn with the name
    // editor closed and no jack armed.
    onSelectedDeviceChanged();
    syncDevice();
  });
  connect(&vm_, &RouterViewModel::selectedWireIdChanged, this, [this] { syncOverlay(); });
  // Only the header's hint depends on the armed jack. The wire being dragged is drawn from wiring_
  // and is refreshed by the drag handlers.
  connect(&vm_, &RouterViewModel::pendingWireStartChanged, this, [this] { syncHeader(); });
  connect(&vm_, &RouterViewModel::selectedMixerIdChanged, this, [this] { syncDrawer(); });
  // Thumbnails reach the cards through the factory's update, which needs a full pass over the
  // device.
  connect(&vm_, &RouterViewModel::vst3ThumbnailsChanged, this, [this] { syncDevice(); });
  connect(&vm_, &RouterViewModel::customPresetsChanged, this,
          [this] { titleBar_->setPresets(vm_.selectedDevice().has_value(), vm_.customPresets()); });
  // The signals share one signature, so their member pointers fit in one list and one handler
  // serves them all.
  for (auto signal : {&RouterViewModel::driverLoadedChanged, &RouterViewModel::isInstallingDriverChanged,
                      &RouterViewModel::driverInstallErrorChanged}) {
    connect(&vm_, signal, this, [this] { syncBanners(); });
  }
  for (auto signal : {&RouterViewModel::bufferSizeChanged, &RouterViewModel::sampleRateChanged,
                      &RouterViewModel::audioDevicesChanged, &RouterViewModel::pingMeasuringChanged,
                      &RouterViewModel::pingResultTextChanged}) {
    connect(&vm_, signal, this, [this] { syncLatency(); });
  }
  // Telemetry is announced by the meter store, and only the latency figures follow it, so its
  // updates do not run through the cards.
  connect(&vm_.meterStore(), &MeterTelemetryStore::telemetryByDeviceChanged, this, [this] { syncLatency(); });

  // Cards the view model places itself go by the heights they are drawn with.
  vm_.setCanvasCardHeights([this](const std::string& deviceId, RouterViewModel::CanvasCard card,
                                  const std::string& nodeId) { return content_->drawnCardHeight(deviceId, card, nodeId); });

  // Records the starting selection so that a later signal carrying the same id is not taken for a
  // change of device.
  lastSelectedDeviceId_ = vm_.selectedDeviceId();
  syncAll();
}

TandrelCanvasView::~TandrelCanvasView() {
  // The function installed by the constructor captures this page; clearing it keeps the view model
  // from calling into a destroyed object.
  vm_.setCanvasCardHeights({});
  // The popovers live in the window, not in the page.
  for (AnchoredPopover* popover : {latencyPopover_.data(), addSourcePopover_.data(), addOutputPopover_.data()}) {
    delete popover;
  }
}

// The cast holds because buildHeader stores a PillButton here, and syncHeader counts on the same.
QAbstractButton* TandrelCanvasView::nameButton() const { return static_cast<QAbstractButton*>(nameButton_); }

// The name button, the field and Save all stand in the same row; syncHeader shows either the
// button or the other two.
void TandrelCanvasView::buildHeader(QVBoxLayout* into) {
  header_ = new FilledWidget(StudioTheme::canvasBg, std::nullopt, deviceArea_);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(20, 12, 20, 6);
  row->setSpacing(10);
  // Short of room, the name keeps its start and ends in "…".
  auto* name = new PillButton(QString(), PillButton::Style{.radius = 5, .fill = white(0.04), .content = Qt::white,
                                                            .padX = 6, .padY = 2, .textPx = 19,
                                                            .weight = QFont::Bold, .elides = true},
                              header_);
  name->setToolTip(QStringLiteral("Click virtual device name to rename"));
  nameButton_ = name;
  row->addWidget(name);
  nameEdit_ = new QLineEdit(header_);
  nameEdit_->setPlaceholderText(QStringLiteral("Virtual Device Name"));
  nameEdit_->setFont(studioFont(18, QFont::Bold));
  nameEdit_->setMaximumWidth(320);
  nameEdit_->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(255,255,255,18); color: white;"
                                          " border: 1px solid rgba(255,255,255,40); border-radius: 6px; padding: 2px 6px; }"));
  // QLineEdit has no signal for focus loss alone that tells its reason, so eventFilter watches the
  // event itself.
  nameEdit_->installEventFilter(this);
  row->addWidget(nameEdit_);
  nameSave_ = new QPushButton(QStringLiteral("Save"), header_);
  styleProminent(nameSave_, StudioTheme::sourceAccent, 11);
  row->addWidget(nameSave_);

  auto* plate = new PillPlate(header_);
  plate->setToolTip(QString::fromUtf8(kLayoutSwitchTooltip));
  auto* plateRow = new QHBoxLayout(plate);
  plateRow->setContentsMargins(3, 3, 3, 3);  // 2.5 rounded to whole pixels
  plateRow->setSpacing(2);
  // Basic is drawn as active only until the first syncHeader, which restyles both pills from the
  // selected device.
  basicPill_ = new PillButton(QStringLiteral("Basic"), modePillStyle(QStringLiteral("rectangle.split.3x1"), true), plate);
  advancedPill_ = new PillButton(QStringLiteral("Advanced"), modePillStyle(QStringLiteral("square.grid.2x2"), false), plate);
  plateRow->addWidget(basicPill_);
  plateRow->addWidget(advancedPill_);
  row->addWidget(plate);
  row->addStretch(1);

  pendingHint_ = new HintCapsule(header_);
  auto* hint = new QHBoxLayout(pendingHint_);
  hint->setContentsMargins(10, 4, 10, 4);
  hint->setSpacing(6);
  auto* dot = new PillButton(QString(), PillButton::Style{.padX = 0, .padY = 0, .dot = StudioTheme::sourceAccent,
                                                           .dotSize = 7},
                             pendingHint_);
  // A PillButton serves as a plain dot here; letting the mouse pass through keeps it from acting
  // as a button.
  dot->setAttribute(Qt::WA_TransparentForMouseEvents);
  hint->addWidget(dot);
  hint->addWidget(makeLabel(QStringLiteral("Click any compatible jack to complete wire"), 11, QFont::Medium,
                            StudioTheme::sourceAccent, pendingHint_));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), pendingHint_);
  styleBordered(cancel, 10.5);
  hint->addWidget(cancel);
  row->addWidget(pendingHint_);
  into->addWidget(header_);

  connect(name, &QAbstractButton::clicked, this, [this] { beginNameEditing(); });
  connect(nameEdit_, &QLineEdit::returnPressed, this, [this] { commitNameEditing(); });
  // textEdited fires for the user's typing but not for setText, so filling the field in
  // beginNameEditing does not come back as an edit.
  connect(nameEdit_, &QLineEdit::textEdited, this, [this](const QString& text) { naming_.setDraft(text.toStdString()); });
  connect(nameSave_, &QPushButton::clicked, this, [this] { commitNameEditing(); });
  connect(basicPill_, &QAbstractButton::clicked, this, [this] { switchLayout(false); });
  connect(advancedPill_, &QAbstractButton::clicked, this, [this] { switchLayout(true); });
  // Only the armed jack is cleared; the hint hides itself when pendingWireStartChanged reaches
  // syncHeader.
  connect(cancel, &QPushButton::clicked, this, [this] { vm_.setPendingWireStart(std::nullopt); });
}

// The toolbar belongs to the Advanced layout; syncDevice hides it in Basic.
void TandrelCanvasView::buildToolbar(QVBoxLayout* into) {
  toolbar_ = new FilledWidget(srgb(0.095, 0.095, 0.108), white(0.06), deviceArea_);
  auto* row = new QHBoxLayout(toolbar_);
  row->setContentsMargins(20, 7, 20, 7);
  row->setSpacing(8);
  toolbarAddSource_ = new PillButton(QStringLiteral("Add Source"), toolbarStyle(StudioTheme::sourceAccent), toolbar_);
  auto* addPlugin = new PillButton(QStringLiteral("Add Plugin"), toolbarStyle(StudioTheme::vstAccent), toolbar_);
  auto* addMixer = new PillButton(QStringLiteral("Add Mixer"), toolbarStyle(StudioTheme::mixerAccent), toolbar_);
  addMixer->setToolTip(QStringLiteral("Add an 8-input, 2-output internal mixer module"));
  toolbarAddOutput_ = new PillButton(QStringLiteral("Add Output"), toolbarStyle(StudioTheme::virtualOutAccent), toolbar_);
  for (PillButton* b : {toolbarAddSource_, addPlugin, addMixer, toolbarAddOutput_}) row->addWidget(b);
  row->addStretch(1);
  auto* hint = new PillButton(QStringLiteral("Drag cards to arrange layout"),
                              PillButton::Style{.content = grey(0.48), .padX = 0, .padY = 0, .leadingSymbol = "hand.draw",
                                                .leadingSymbolPx = 10, .textPx = 10.5, .weight = QFont::Normal},
                              toolbar_);
  hint->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(hint);
  into->addWidget(toolbar_);
  connect(toolbarAddSource_, &QAbstractButton::clicked, this, [this] {
    // Makes the popover open at the toolbar button, replacing whatever anchor an earlier click in
    // the content left behind.
    addSourceAnchor_ = toolbarAddSource_;
    setShowAddSource(!showAddSource_);
  });
  connect(addPlugin, &QAbstractButton::clicked, this, [this] { setShowAddVST3(true); });
  connect(addMixer, &QAbstractButton::clicked, this, [this] { vm_.addMixerNode(); });
  connect(toolbarAddOutput_, &QAbstractButton::clicked, this, [this] {
    addOutputAnchor_ = toolbarAddOutput_;
    setShowAddOutput(!showAddOutput_);
  });
}

void TandrelCanvasView::syncAll() {
  syncBanners();
  syncDevice();
  syncLatency();
}

void TandrelCanvasView::onSelectedDeviceChanged() {
  // The signal can arrive with the id unchanged; stopping here then keeps an open name editor and
  // an armed jack.
  if (vm_.selectedDeviceId() == lastSelectedDeviceId_) return;
  lastSelectedDeviceId_ = vm_.selectedDeviceId();
  // The name editor closes without a rename; the pending wire and the wire
  // selection belong to the device that was shown.
  naming_.cancel();
  vm_.setPendingWireStart(std::nullopt);
  vm_.setSelectedWireId(std::nullopt);
}

// Refreshes everything that depends on the selected device, from one snapshot for visibility and
// cards; the functions called at the end fetch the device again for themselves.
void TandrelCanvasView::syncDevice() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  deviceArea_->setVisible(device.has_value());
  emptyState_->setVisible(!device.has_value());
  titleBar_->setPresets(device.has_value(), vm_.customPresets());
  CanvasCardFactory::Context context;
  // Points into the local copy above, which is gone when this function returns.
  context.device = device ? &*device : nullptr;
  // The cards report jack events through these functions, which lead into wiring_ by way of the
  // three handlers below.
  context.handlers = JackHandlers{[this](const JackEndpoint& e) { handleJackTap(e); },
                                  [this](const JackEndpoint& e, QPointF at) { handleJackDragChanged(e, at); },
                                  [this](const JackEndpoint& e, QPointF at) { handleJackDragEnded(e, at); }};
  context.geometry = geometry_;
  content_->setContext(context);
  toolbar_->setVisible(device && device->isAdvancedMode);
  syncHeader();
  syncChecklist();
  syncDrawer();
  syncLatency();
  // Comes last because it reads the lane and the geometry, which the new cards may have changed.
  syncOverlay();
}

void TandrelCanvasView::syncBanners() {
  const std::optional<CanvasUpdateSource::Update> update =
      updates_ ? updates_->availableUpdate() : std::optional<CanvasUpdateSource::Update>();
  const bool showUpdate = updates_ && updateBannerVisible(update.has_value(), updates_->isBannerDismissed());
  // Reading through `update` relies on updateBannerVisible being false when no update is held.
  if (showUpdate) updateBanner_->setUpdate(updates_->currentVersion(), update->latestVersion, update->releaseNotes);
  updateBanner_->setVisible(showUpdate);
  driverBanner_->setVisible(driverBannerVisible(vm_.driverLoaded()));
  driverBanner_->setState(vm_.isInstallingDriver(), vm_.driverInstallError());
  // The title bar and the banner show the same driver state, so both are set in this one place.
  titleBar_->setDriver(vm_.driverLoaded(), vm_.isInstallingDriver());
}

void TandrelCanvasView::syncHeader() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  const bool editing = naming_.isEditing();
  auto* name = static_cast<PillButton*>(nameButton_);
  // Without a device the old name stays in the button, unseen, since the whole device area is
  // hidden then.
  if (device) {
    name->setText(QString::fromStdString(device->name));
    // The new text changes the button's preferred width, and the layout has to be told.
    name->updateGeometry();
  }
  name->setVisible(!editing);
  nameEdit_->setVisible(editing);
  nameSave_->setVisible(editing);
  const bool advanced = device && device->isAdvancedMode;
  basicPill_->setStyleSpec(modePillStyle(QStringLiteral("rectangle.split.3x1"), !advanced));
  advancedPill_->setStyleSpec(modePillStyle(QStringLiteral("square.grid.2x2"), advanced));
  // An armed jack alone decides the hint, so it shows during a drag as well as after a first
  // click.
  pendingHint_->setVisible(vm_.pendingWireStart().has_value());
}

void TandrelCanvasView::beginNameEditing() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  if (!device) return;
  // The id is kept with the draft, so the commit can tell whether the same device is still
  // selected.
  naming_.begin(device->id, device->name);
  nameEdit_->setText(QString::fromStdString(device->name));
  // The field has to be visible before it can take the keyboard focus, so the header is refreshed
  // first.
  syncHeader();
  nameEdit_->setFocus(Qt::MouseFocusReason);
}

void TandrelCanvasView::commitNameEditing() {
  // The editor is marked closed before the rename goes out. Return then hides the field, which
  // costs it the focus, and eventFilter finds no edit open, so the rename is made once.
  if (const auto rename = naming_.commit(vm_.selectedDeviceId())) vm_.renameSelectedDevice(rename->name);
  // Needed without a rename too, as the field must still give way to the name button.
  syncHeader();
}

bool TandrelCanvasView::eventFilter(QObject* watched, QEvent* event) {
  // Losing the keyboard focus commits the draft, as Return and "Save" do; a
  // popup taking it (the field's own context menu) gives it back, so editing
  // goes on.
  if (watched == nameEdit_ && event->type() == QEvent::FocusOut && naming_.isEditing() &&
      static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
    commitNameEditing();
  }
  // The event is passed on in either case, so the field still does its own handling of the focus
  // change.
  return QWidget::eventFilter(watched, event);
}

// The pill is updated on each call, the popover only while one is open.
void TandrelCanvasView::syncLatency() {
  const std::optional<DeviceTelemetryDTO> telemetry = vm_.selectedTelemetry();
  titleBar_->latencyPill()->setFigures(pillRoundTripMs(telemetry, vm_.bufferSize(), vm_.sampleRate()),
                                       vm_.bufferSize(), vm_.sampleRate());
  if (latencyPopover_) {
    // The view is looked up inside the popover because no separate pointer to it is kept.
    if (auto* view = latencyPopover_->findChild<LatencyPopoverView*>()) {
      LatencyPopoverView::State state;
      state.latency = currentBreakdown(telemetry, vm_.bufferSize(), vm_.sampleRate());
      state.bufferSize = vm_.bufferSize();
      state.sampleRate = vm_.sampleRate();
      state.audioDevices = vm_.audioDevices();
      state.pingMeasuring = vm_.pingMeasuring();
      state.pingResultText = vm_.pingResultText();
      view->setState(state);
      // New rows or a ping result can change the popover's size, so it is positioned again.
      latencyPopover_->place();
    }
  }
}

void TandrelCanvasView::syncOverlay() {
  WireOverlayInputs in;
  in.device = vm_.selectedDevice();
  in.jackPositions = geometry_->jackPositions();
  in.cardRects = geometry_->nodeFrames();
  in.middleLaneRect = content_->middleLaneRect();
  in.selectedWireId = vm_.selectedWireId();
  in.hoveredWireId = hoveredWireId_;
  if (const auto& start = wiring_.dragStart()) {
    // Prefers the jack's measured centre, so the line stays on the jack if its card has shifted
    // since the press. The point stored with the endpoint serves when the jack has no measured
    // position.
    const auto it = in.jackPositions.constFind(start->role);
    in.dragStartPoint = it != in.jackPositions.cend() ? it.value() : start->point;
  }
  in.dragCurrentPoint = wiring_.dragCursor();
  overlay_->setInputs(std::move(in));
  // Read only after setInputs, so the count belongs to these inputs. It can alter the content's
  // layout, and the geometry signals then bring control back here.
  content_->setAboveTrackCount(overlay_->scene().layouts.aboveTrackCount);
  // Cards may have been added or the content resized, so the overlay is put on top and fitted
  // again.
  overlay_->raiseAndFit();
}

void TandrelCanvasView::syncChecklist() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  std::optional<PresetGuideKind> kind;
  // A raw value that matches no known kind leaves `kind` empty, and no checklist is shown.
  if (device && device->presetGuideKind) kind = PresetGuideKind::fromRawValue(*device->presetGuideKind);
  // The card's texts read the device's name and whether it has plug-in
  // nodes: it is made afresh when either changes, so it always tells of the
  // device as it is.
  const std::string key = kind ? device->id + "/" + std::string(kind->rawValue()) + "/" +
                                     (device->vst3Nodes.empty() ? "direct/" : "plugins/") + device->name
                               : std::string();
  if (key == checklistKey_) return;
  // Stored before the banner is made, so a presenter that returns nothing is not asked again until
  // the key changes. Adding the first plug-in turns "direct/" into "plugins/" and brings a new
  // banner.
  checklistKey_ = key;
  delete checklist_;
  checklist_ = nullptr;
  if (kind && presenters_.checklistBanner) {
    // The id is copied into the callback because `device` is local, and dismissing then applies to
    // the device the banner was made for.
    const std::string deviceId = device->id;
    checklist_ = presenters_.checklistBanner(*device, *kind, [this] { setShowHowTo(true); },
                                             [this, deviceId] { vm_.dismissPresetGuide(deviceId); });
    if (checklist_) checklistSlot_->addWidget(checklist_);
  }
}

void TandrelCanvasView::syncDrawer() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  const std::optional<MixerNodeModel> mixer = vm_.selectedMixer();
  // The key is empty unless both a device and a mixer are selected, so losing either one closes
  // the drawer.
  const std::string key = device && mixer ? device->id + "/" + mixer->id : std::string();
  if (key == drawerKey_) {
    // The same mixer: the studio drawer follows its values in place, so a
    // fader being dragged keeps its drag.
    if (auto* drawer = qobject_cast<MixerDrawerView*>(drawer_); drawer && device && mixer) {
      // Reached only for the built-in drawer class; a drawer of another class from the presenter
      // gets no update here.
      drawer->setMixer(*device, *mixer);
    }
    return;
  }
  drawerKey_ = key;
  // The drawer slides out of (and back into) the bottom edge, fading.
  if (QWidget* old = drawer_) {
    // The member is let go first: the old drawer may live on for 180 ms while it leaves, and
    // drawer_ must by then be free for the next one. When one mixer replaces another, both stand
    // in the slot for that time.
    drawer_ = nullptr;
    if (gAnimations && old->isVisible()) {
      auto* leave = new QParallelAnimationGroup(old);
      // The layout respects the maximum height, so shrinking it gives the room back to the canvas
      // step by step.
      auto* slide = new QPropertyAnimation(old, "maximumHeight", leave);
      slide->setDuration(180);
      slide->setEasingCurve(QEasingCurve::InOutQuad);
      slide->setStartValue(old->height());
      slide->setEndValue(0);
      leave->addAnimation(slide);
      addFade(leave, old, 1.0, 0.0, 180);
      // The group is a child of the drawer, so deleting the drawer right inside the signal would
      // destroy the sender; deleteLater waits for the event loop.
      connect(leave, &QAbstractAnimation::finished, old, &QObject::deleteLater);
      leave->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
      delete old;
    }
  }
  if (device && mixer) {
    // A presenter may supply the drawer, or return null for none; without a presenter the built-in
    // one is used.
    drawer_ = presenters_.mixerDrawer ? presenters_.mixerDrawer(*device, *mixer)
                                      : new MixerDrawerView(*studio_, *device, *mixer);
    if (drawer_) {
      drawerSlot_->addWidget(drawer_);
      // While the page is not yet visible, as during construction, the drawer simply appears at
      // full height.
      if (gAnimations && isVisible()) {
        auto* enter = new QParallelAnimationGroup(drawer_);
        auto* slide = new QPropertyAnimation(drawer_, "maximumHeight", enter);
        slide->setDuration(180);
        slide->setEasingCurve(QEasingCurve::InOutQuad);
        slide->setStartValue(0);
        // The entry ends at the height the drawer asks for at this moment; the end handler then
        // lifts the limit.
        slide->setEndValue(drawer_->sizeHint().height());
        enter->addAnimation(slide);
        addFade(enter, drawer_, 0.0, 1.0, 180);
        // The guarded pointer turns the end handler into a no-op if the drawer is gone by then.
        QPointer<QWidget> shown = drawer_;
        connect(enter, &QAbstractAnimation::finished, this, [shown] {
          if (!shown) return;
          // Left in place, the animation's last value would cap the drawer at that height for
          // good.
          shown->setMaximumHeight(QWIDGETSIZE_MAX);
          shown->setGraphicsEffect(nullptr);
        });
        enter->start(QAbstractAnimation::DeleteWhenStopped);
      }
    }
  }
}

void TandrelCanvasView::switchLayout(bool advanced) {
  // A picture of the layout shown so far, from below the header to the
  // bottom of the canvas area, fades out over the new layout in 0.16 s.
  if (gAnimations && isVisible() && deviceArea_->isVisible()) {
    // Both rectangles are in deviceArea_ coordinates. QRect::bottom() is the last row inside, so a
    // header 50 high at the top has bottom 49 and the picture begins at row 50, taking in the
    // toolbar and checklist.
    const QRect area(QPoint(0, header_->geometry().bottom() + 1), scroll_->geometry().bottomRight());
    // The label is not put in a layout, so it floats above the new arrangement and does not push
    // it aside.
    auto* picture = new QLabel(deviceArea_);
    picture->setPixmap(deviceArea_->grab(area));
    picture->setGeometry(area);
    // Clicks go through the fading picture, so the new layout can be used at once.
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* fade = new QParallelAnimationGroup(picture);
    addFade(fade, picture, 1.0, 0.0, 160);
    connect(fade, &QAbstractAnimation::finished, picture, &QObject::deleteLater);
    picture->show();
    picture->raise();
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
  // Comes after the grab, since this call can redraw the page in the new layout before it returns.
  vm_.setDeviceAdvancedMode(advanced);
}

// Brings the page to its final geometry without waiting for the event loop. Each step feeds the
// next: pending events, layout, card placing, measuring, then the overlay.
void TandrelCanvasView::settle() {
  QApplication::sendPostedEvents();
  if (layout()) layout()->activate();
  content_->relayout();
  geometry_->flush();
  syncOverlay();
  // syncOverlay may have changed the track count and with it the cards' places, so they are
  // measured a second time.
  geometry_->flush();
  QApplication::sendPostedEvents();
  // Popovers come last because their anchors may have moved in the steps before.
  for (AnchoredPopover* popover : {latencyPopover_.data(), addSourcePopover_.data(), addOutputPopover_.data()}) {
    if (popover) popover->place();
  }
}

// ---- Wiring ---------------------------------------------------------------------------------

void TandrelCanvasView::handleJackTap(const JackEndpoint& endpoint) {
  // Read before tap(), which forgets the drag. After a drag that ended as a click the drawn line
  // has to go.
  const bool hadDrag = wiring_.dragStart().has_value();
  wiring_.tap(endpoint);
  if (hadDrag) syncOverlay();
}

void TandrelCanvasView::handleJackDragChanged(const JackEndpoint& endpoint, QPointF location) {
  wiring_.dragChanged(endpoint, location);
  // wiring_ sends no signals of its own, so each move has to refresh the overlay here.
  syncOverlay();
}

void TandrelCanvasView::handleJackDragEnded(const JackEndpoint& endpoint, QPointF location) {
  // Brings the jack positions up to date before the nearest jack is sought among them.
  geometry_->flush();
  wiring_.dragEnded(endpoint, location, geometry_->jackPositions());
  // Removes the dragged line even when no jack was near enough and no wire was made.
  syncOverlay();
}

// ---- Sheets and popovers -----------------------------------------------------------------------

void TandrelCanvasView::presentDialog(QDialog* dialog, std::function<void()> onFinished) {
  // A presenter may return no dialog, and then nothing is opened.
  if (!dialog) return;
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // QDialog sends finished whether the sheet is accepted, rejected or closed from code, so the
  // flag is reset on each of these ways out.
  connect(dialog, &QDialog::finished, this, [onFinished = std::move(onFinished)] { onFinished(); });
  // open() returns at once, unlike exec(), so the page keeps running and the result arrives
  // through the signal.
  dialog->open();
}

// Asking for the sheet again while it is open does not make a second one. The other sheet setters
// with a bool work in the same way.
void TandrelCanvasView::setShowAddVST3(bool show) {
  showAddVST3_ = show;
  if (show && !sheetVST3_ && presenters_.vst3Picker) {
    sheetVST3_ = presenters_.vst3Picker(this);
    presentDialog(sheetVST3_, [this] { showAddVST3_ = false; });
  } else if (!show && sheetVST3_) {
    sheetVST3_->close();
  }
}

void TandrelCanvasView::setShowHowTo(bool show) {
  showHowTo_ = show;
  if (show && !sheetHowTo_ && presenters_.howToGuide) {
    sheetHowTo_ = presenters_.howToGuide(this, [this](PresetGuideKind kind) {
      // The guide is closed before the setup wizard opens, so the wizard does not start behind
      // another modal sheet.
      setShowHowTo(false);
      setActivePresetSetup(kind);
    });
    presentDialog(sheetHowTo_, [this] { showHowTo_ = false; });
  } else if (!show && sheetHowTo_) {
    sheetHowTo_->close();
  }
}

void TandrelCanvasView::setShowSavePreset(bool show) {
  showSavePreset_ = show;
  if (show && !sheetSavePreset_ && presenters_.savePreset) {
    sheetSavePreset_ = presenters_.savePreset(this);
    presentDialog(sheetSavePreset_, [this] { showSavePreset_ = false; });
  } else if (!show && sheetSavePreset_) {
    sheetSavePreset_->close();
  }
}

void TandrelCanvasView::setShowSettingsSheet(bool show) {
  showSettingsSheet_ = show;
  if (show && !sheetSettings_ && presenters_.settings) {
    sheetSettings_ = presenters_.settings(this);
    presentDialog(sheetSettings_, [this] { showSettingsSheet_ = false; });
  } else if (!show && sheetSettings_) {
    sheetSettings_->close();
  }
}

void TandrelCanvasView::setActivePresetSetup(std::optional<PresetGuideKind> kind) {
  // The same wizard is already open; leaving it alone keeps what the user has done in it.
  if (kind && activePresetSetup_ == kind && sheetPresetSetup_) return;
  activePresetSetup_ = kind;
  // The wizard is keyed by its kind: another kind replaces it.
  if (sheetPresetSetup_) {
    QPointer<QDialog> old = sheetPresetSetup_;
    sheetPresetSetup_ = nullptr;
    // Cut off before closing, or the old wizard's finished signal would reset the kind that was
    // just set for the new one.
    old->disconnect(this);
    old->close();
  }
  if (kind && presenters_.presetSetup) {
    QDialog* dialog = presenters_.presetSetup(this, *kind);
    sheetPresetSetup_ = dialog;
    presentDialog(dialog, [this, dialog] {
      // A wizard that has been replaced must not clear its successor's kind. The captured pointer
      // is only compared here and never followed.
      if (sheetPresetSetup_ == dialog || !sheetPresetSetup_) activePresetSetup_.reset();
    });
  }
}

void TandrelCanvasView::openPresetSetup(const QString& rawValue) {
  // Text that names no known kind is ignored, and an open wizard stays as it is.
  if (const auto kind = PresetGuideKind::fromRawValue(rawValue.toStdString())) setActivePresetSetup(kind);
}

// The caller has already set `flag` when it comes here, so this only brings the popover in line
// with it. `setter` is that caller, used to report a later closing.
void TandrelCanvasView::showPopover(bool& flag, QPointer<AnchoredPopover>& popover, QWidget* anchor,
                                    const std::function<QWidget*(std::function<void()>)>& content,
                                    std::function<void(bool)> setter) {
  if (!flag) {
    if (popover) popover->dismiss();
    return;
  }
  // One popover at a time for each pointer; the guarded pointer becomes null by itself once the
  // popover is deleted.
  if (popover || !anchor) return;
  // The content gets a function to close its own popover. It holds `setter` by value, because it
  // outlives this call.
  QWidget* inner = content ? content([setter] { setter(false); }) : nullptr;
  if (!inner) return;
  popover = new AnchoredPopover(anchor, inner, StudioTheme::chromeBg);
  // Closing the popover from within, too, has to clear the flag, or the next click on the button
  // would only turn the flag off and show nothing.
  connect(popover, &AnchoredPopover::closed, this, [setter] { setter(false); });
}

void TandrelCanvasView::setShowAddSource(bool show) {
  // Ends the round trip: when the closed signal calls back with false after the flag is already
  // false, nothing more happens.
  if (showAddSource_ == show) return;
  showAddSource_ = show;
  // Before any button has been clicked there is no remembered anchor, and the add button of the
  // sources column stands in.
  showPopover(showAddSource_, addSourcePopover_, addSourceAnchor_ ? addSourceAnchor_ : content_->addButton(Lane::sources),
              presenters_.addSourceContent, [this](bool v) { setShowAddSource(v); });
}

void TandrelCanvasView::setShowAddOutput(bool show) {
  if (showAddOutput_ == show) return;
  showAddOutput_ = show;
  showPopover(showAddOutput_, addOutputPopover_,
              addOutputAnchor_ ? addOutputAnchor_ : content_->addButton(Lane::outputs), presenters_.addOutputContent,
              [this](bool v) { setShowAddOutput(v); });
}

// Does not go through showPopover, because this view is built here and its signals have to be
// connected.
void TandrelCanvasView::setShowLatencyPopover(bool show) {
  if (showLatencyPopover_ == show) return;
  showLatencyPopover_ = show;
  if (!show) {
    if (latencyPopover_) latencyPopover_->dismiss();
    return;
  }
  auto* view = new LatencyPopoverView();
  // The choice goes to the view model alone; the view shows the new values when the buffer size
  // and rate signals run syncLatency.
  connect(view, &LatencyPopoverView::audioSettingsChosen, this,
          [this](std::int64_t buffer, double rate) { vm_.updateAudioSettings(buffer, rate); });
  connect(view, &LatencyPopoverView::pingRequested, this, [this](const QString& out, const QString& in) {
    vm_.runLoopbackPing(out.toStdString(), in.toStdString());
  });
  latencyPopover_ = new AnchoredPopover(titleBar_->latencyPill(), view, srgb(0.14, 0.15, 0.16));
  // Sets the flag directly and does not call the setter, as the popover is already closing.
  connect(latencyPopover_, &AnchoredPopover::closed, this, [this] { showLatencyPopover_ = false; });
  // The view starts without figures. syncLatency finds it through latencyPopover_, so that pointer
  // has to be set first.
  syncLatency();
  latencyPopover_->place();
}

}  // namespace tandrel::canvas
