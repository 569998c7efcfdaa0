/*
 * Draws one device as a board of cards and places the card widgets, either in three fixed lanes or
 * freely on a dot grid. setContext copies the device, matches the card widgets to it through the
 * factory and lays them out, and cardsMoved then tells listeners that positions changed. Both
 * layouts measure cards with cardHeight and leave their result in basic_ or freeForm_, which
 * painting, hit testing and the accessors read later, so a layout has to run before those are
 * used. In the free layout the mouse handlers keep a press in drag_, and a release ends it as a
 * drop or as a background click. Size changes inside a card come back through eventFilter as one
 * deferred relayout.
 */
#include "canvas/CanvasContent.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "canvas/CanvasChrome.h"
#include "canvas/WireRouting.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel::canvas {

namespace {

// The same constants are measured for the layout and drawn by the painting code, so a changed text
// also changes the room reserved for it.
const char* const kSourcesPlaceholder = "Click + Add to add a Hardware Mic, App Capture, or Pass-Thru";
const char* const kOutputsPlaceholder = "Click + Add for Virtual Output or Physical Hardware Output";
const char* const kPluginPlaceholder = "Click + Add to host plugins\nEmpty: audio routes cleanly around";

// The width depends on the kind alone. Measuring and placing both take it from here, which keeps a
// height-for-width card consistent with its frame.
double cardWidthOf(CardKind kind) {
  switch (kind) {
    case CardKind::source: return kSourceCardWidth;
    case CardKind::plugin: return kPluginCardWidth;
    case CardKind::mixer: return kMixerCardWidth;
    case CardKind::virtualOutput: return kVirtualOutputCardWidth;
    case CardKind::physicalOutput: return kPhysicalOutputCardWidth;
  }
  return kSourceCardWidth;
}

// Title line, a gap of 1 and subtitle line, but at least 22. paintEvent centres the same sum in
// the header, so the fonts and the gap have to change in both places.
double headerHeight() {
  const QFontMetricsF title(studioFont(13, QFont::DemiBold));
  const QFontMetricsF subtitle(studioFont(10.5));
  return std::ceil(std::max(title.height() + 1 + subtitle.height(), 22.0));
}

// The text wraps within the width less 16 of padding on either side, and the same 32 is added to
// the height. The 1000 is only a tall limit for the measurement.
double placeholderHeight(const QString& text, double width) {
  const QFontMetricsF fm(studioFont(11));
  const QRectF r = fm.boundingRect(QRectF(0, 0, width - 32, 1000), Qt::AlignHCenter | Qt::TextWordWrap, text);
  return std::ceil(r.height() + 32);
}

double pluginPlaceholderHeight() { return std::ceil(16 + 6 + placeholderHeight(kPluginPlaceholder, 246) - 32 + 32); }

// The middle lane's button shown while it holds no plug-in and no mixer.
class PluginPlaceholderButton : public QAbstractButton {
 public:
  explicit PluginPlaceholderButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setText(QString::fromUtf8(kPluginPlaceholder));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen dash(withAlpha(StudioTheme::vstAccent, 0.32), 1);
    dash.setDashPattern({5, 5});
    p.setPen(dash);
    // The inset of half a unit puts the centre of the 1 wide pen inside the widget, so no side of
    // the outline is cut off.
    p.drawPath(roundedPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8));
    const QRectF fx(0, 16, width(), 16);
    QFont f = studioFont(16, QFont::Bold);
    f.setItalic(true);
    p.setFont(f);
    p.setPen(withAlpha(StudioTheme::vstAccent, 0.85));
    p.drawText(fx, Qt::AlignCenter, QStringLiteral("fx"));
    p.setFont(studioFont(11));
    p.setPen(grey(0.56));
    p.drawText(QRectF(16, 16 + 16 + 6, width() - 32, height() - 16 - 16 - 6 - 16), Qt::AlignHCenter | Qt::AlignTop,
               text());
  }
};

// The grab handle and the drag outline drawn over a card of the Advanced
// layout; it takes no mouse input. It lies over the whole card, so every
// repaint of a part of the card (a meter, a wire passing) repaints it too:
// it is drawn once per size and state and copied from then on.
class CardDecoration : public QWidget {
 public:
  // Being transparent for the mouse lets presses reach the card's own controls and, through the
  // card, the canvas. Without a system background the card stays visible beneath.
  explicit CardDecoration(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }
  void setDragging(bool dragging) {
    if (dragging_ == dragging) return;
    dragging_ = dragging;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    // The picture starts out null, so the first paint builds it. Later only a new size, a new
    // pixel ratio that changes the pixel count, or a changed drag state builds it again.
    if (picture_.size() != pixels || pictureDragging_ != dragging_) {
      picture_ = QPixmap(pixels);
      // With the ratio set, the drawing below works in widget units although the pixmap is counted
      // in device pixels.
      picture_.setDevicePixelRatio(dpr);
      picture_.fill(Qt::transparent);
      QPainter p(&picture_);
      p.setRenderHint(QPainter::Antialiasing);
      p.fillPath(capsulePath(QRectF((width() - 28) / 2.0, 3, 28, 3)),
                 dragging_ ? withAlpha(StudioTheme::sourceAccent, 0.9) : white(0.22));
      if (dragging_) {
        p.strokePath(roundedPath(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10),
                     QPen(withAlpha(StudioTheme::sourceAccent, 0.75), 1.5));
      }
      pictureDragging_ = dragging_;
    }
    // Only where it draws: the handle, and while dragging the outline.
    QRegion drawn(QRect((width() - 28) / 2 - 1, 2, 30, 5));
    // The band is 5 wide although the stroke is 1.5, because the rounded corners curve inwards
    // away from the widget's corners.
    if (dragging_) drawn += QRegion(rect()) - rect().adjusted(5, 5, -5, -5);
    QPainter p(this);
    for (const QRect& r : event->region() & drawn) {
      // The target is in widget units and the source in device pixels: at a ratio of 2 the piece
      // at (85, 2) sized 30 by 5 is read from (170, 4) sized 60 by 10.
      p.drawPixmap(r, picture_, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
    }
  }

 private:
  bool dragging_ = false;
  QPixmap picture_;
  bool pictureDragging_ = false;
};

}  // namespace

CanvasContent::CanvasContent(CanvasCardFactory& factory, QWidget* parent) : QWidget(parent), factory_(factory) {
  // Qt then does not clear the widget before painting, so paintEvent has to cover the whole
  // exposed area itself in both layouts.
  setAttribute(Qt::WA_OpaquePaintEvent);
  const PillButton::Style addStyle{.fill = white(0.08), .border = white(0.1), .borderWidth = 0.8,
                                   .content = grey(0.88), .padX = 8, .padY = 4, .spacing = 3.5,
                                   .leadingSymbol = "plus", .leadingSymbolPx = 9.5, .textPx = 10.5};
  // The index is the lane: 0 sources, 1 middle, 2 outputs. It matches the Lane values cast to int
  // and the arrays in paintEvent.
  for (int lane = 0; lane < 3; ++lane) addButtons_[lane] = new PillButton(QStringLiteral("Add"), addStyle, this);
  // The button goes along as the anchor, so that a receiver can open its menu next to it. The
  // middle lane's signal carries none.
  connect(addButtons_[0], &QAbstractButton::clicked, this, [this] { emit addSourceClicked(addButtons_[0]); });
  connect(addButtons_[1], &QAbstractButton::clicked, this, &CanvasContent::addPluginClicked);
  connect(addButtons_[2], &QAbstractButton::clicked, this, [this] { emit addOutputClicked(addButtons_[2]); });
  fxButton_ = new PluginPlaceholderButton(this);
  // The member is declared as a plain QWidget, so the cast is needed to reach clicked. The
  // placeholder does the same as the lane's Add button.
  connect(static_cast<QAbstractButton*>(fxButton_), &QAbstractButton::clicked, this, &CanvasContent::addPluginClicked);
}

CanvasContent::~CanvasContent() = default;

// The device is copied and the stored context is pointed at the copy, so later updates don't
// depend on the caller's object living on. advanced_ is set before the cards are reconciled, since
// they are built for one layout, and the layout runs last because it measures them. A null device
// removes the cards and falls back to the Basic layout.
void CanvasContent::setContext(const CanvasCardFactory::Context& context) {
  context_ = context;
  device_ = context.device ? std::optional<VirtualDeviceModel>(*context.device) : std::nullopt;
  context_.device = device_ ? &*device_ : nullptr;
  advanced_ = device_ && device_->isAdvancedMode;
  context_.advancedLayout = advanced_;
  reconcileCards();
  relayout();
}

void CanvasContent::setAboveTrackCount(int count) {
  if (count == aboveTracks_) return;
  aboveTracks_ = count;
  // The count only affects the Basic layout's top margin. In the Advanced layout it is just
  // stored, and the next Basic layout picks it up.
  if (!advanced_) scheduleRelayout();
}

QRectF CanvasContent::middleLaneRect() const {
  // basic_ keeps its last result while the Advanced layout is shown, so it must not be handed out
  // then.
  if (advanced_ || !device_) return QRectF(0, 0, 0, 0);
  return basic_.lanes[static_cast<int>(Lane::middle)];
}

// Null has two causes: no entry for the node, or an entry whose widget has been destroyed, which
// QPointer turns to null. Callers have to test the result.
QWidget* CanvasContent::card(CardKind kind, const std::string& nodeId) const {
  const auto it = cards_.find({kind, nodeId});
  return it == cards_.end() ? nullptr : it->second.data();
}

std::optional<double> CanvasContent::drawnCardHeight(const std::string& deviceId, RouterViewModel::CanvasCard card,
                                                    const std::string& nodeId) const {
  if (!device_ || device_->id != deviceId) return std::nullopt;
  CardKind kind = CardKind::source;
  switch (card) {
    case RouterViewModel::CanvasCard::source: kind = CardKind::source; break;
    case RouterViewModel::CanvasCard::plugin: kind = CardKind::plugin; break;
    case RouterViewModel::CanvasCard::mixer: kind = CardKind::mixer; break;
    case RouterViewModel::CanvasCard::virtualOutput: kind = CardKind::virtualOutput; break;
    case RouterViewModel::CanvasCard::physicalOutput: kind = CardKind::physicalOutput; break;
  }
  // The parameter named card hides the method, hence the explicit this.
  QWidget* w = this->card(kind, nodeId);
  if (!w) return std::nullopt;
  // Measured afresh instead of read from the geometry, so it is already right while a relayout is
  // still pending.
  return cardHeight(w, cardWidthOf(kind));
}

// Builds the new map from the device's nodes, reusing widgets found in the old one, and then
// retires the old widgets whose key is gone. cards_ is replaced only at the end, because card()
// looks up the old widgets during the loop.
void CanvasContent::reconcileCards() {
  std::map<Key, QPointer<QWidget>> next;
  if (device_) {
    std::vector<Key> keys;
    for (const SourceModel& s : device_->sources) keys.emplace_back(CardKind::source, s.id);
    for (const VST3NodeModel& n : device_->vst3Nodes) keys.emplace_back(CardKind::plugin, n.id);
    for (const MixerNodeModel& m : device_->mixerNodes) keys.emplace_back(CardKind::mixer, m.id);
    if (device_->virtualOutputEnabled) keys.emplace_back(CardKind::virtualOutput, std::string());
    for (const MonitorModel& m : device_->monitors) keys.emplace_back(CardKind::physicalOutput, m.id);
    for (const Key& key : keys) {
      QWidget* widget = card(key.first, key.second);
      // A card keeps its identity (and its hover and drag state) while it
      // stays in the device; it is rebuilt only when the layout changes,
      // since the cards of the two layouts differ (the mixer's miniature).
      const bool layoutChanged = widget && widget->property("advancedLayout").toBool() != advanced_;
      if (widget && !layoutChanged) {
        factory_.update(widget, key.first, key.second, context_);
      } else {
        if (widget) {
          widget->hide();
          // deleteLater leaves the widget alive until control is back in the event loop, which
          // matters if this runs from one of its own handlers. It is hidden at once so that it
          // neither shows nor gets hit by cardAt until then.
          widget->deleteLater();
        }
        widget = factory_.create(key.first, key.second, context_, this);
        // A node the factory makes no card for gets no entry, so card() returns null for it and
        // the layouts have to cope with that.
        if (!widget) continue;
        widget->setProperty("advancedLayout", advanced_);
        // The filter lets the canvas notice when the card's contents ask for a new layout.
        widget->installEventFilter(this);
        // A child created after its parent was shown stays hidden until it is shown itself.
        widget->show();
      }
      next[key] = widget;
    }
  }
  for (auto& [key, widget] : cards_) {
    if (widget && !next.count(key)) {
      if (auto* deco = widget->findChild<QWidget*>(QStringLiteral("cardDecoration"), Qt::FindDirectChildrenOnly)) {
        deco->deleteLater();
      }
      widget->hide();
      widget->deleteLater();
    }
  }
  cards_ = std::move(next);
  // A drag whose card has left the device ends here without a drop, so the following move and
  // release events do nothing.
  if (drag_ && !cards_.count(drag_->key)) drag_.reset();
}

// Gathers the requests of one event loop turn: three cards changing size together cause one
// layout. The flag is tested again in the timer because a direct relayout() in the meantime clears
// it and has done the work. Passing this as context cancels the call if the canvas is destroyed
// first.
void CanvasContent::scheduleRelayout() {
  if (relayoutScheduled_) return;
  relayoutScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    if (relayoutScheduled_) relayout();
  });
}

// A card whose height depends on its width is asked for that width; others give the larger of
// their preferred and minimum height. A missing card counts as 0.
double CanvasContent::cardHeight(QWidget* card, double width) const {
  if (!card) return 0;
  if (card->hasHeightForWidth()) return card->heightForWidth(static_cast<int>(width));
  return std::max(card->sizeHint().height(), card->minimumSizeHint().height());
}

void CanvasContent::relayout() {
  // Cleared before the layout, so that a request raised while the cards are being placed can
  // schedule another round.
  relayoutScheduled_ = false;
  if (advanced_) {
    layoutFreeForm();
  } else {
    layoutBasic();
  }
  update();
  // Emitted last, when listeners can already read the new geometry.
  emit cardsMoved();
}

// Collects the sizes per lane, lets basicLayoutGeometry compute the frames and applies them. It
// also runs without a device, when the three placeholders still give the content a size but no
// button shows.
void CanvasContent::layoutBasic() {
  for (PillButton* b : addButtons_) b->setVisible(device_.has_value());
  BasicLayoutInput in;
  in.headerHeight = headerHeight();
  in.topMargin = basicLayoutTopMargin(aboveTracks_);
  std::array<std::vector<QWidget*>, 3> widgets;
  // in.items and widgets grow together, so index i means the same entry in both and the computed
  // frame i can be applied to widget i. A node without a card still takes its place, with height
  // 0.
  auto addCard = [&](Lane lane, CardKind kind, const std::string& id) {
    QWidget* w = card(kind, id);
    const double width = cardWidthOf(kind);
    in.items[static_cast<int>(lane)].push_back({width, cardHeight(w, width)});
    widgets[static_cast<int>(lane)].push_back(w);
  };
  bool sourcesEmpty = true, middleEmpty = true, outputsEmpty = true;
  if (device_) {
    for (const SourceModel& s : device_->sources) addCard(Lane::sources, CardKind::source, s.id);
    for (const VST3NodeModel& n : device_->vst3Nodes) addCard(Lane::middle, CardKind::plugin, n.id);
    for (const MixerNodeModel& m : device_->mixerNodes) addCard(Lane::middle, CardKind::mixer, m.id);
    if (device_->virtualOutputEnabled) addCard(Lane::outputs, CardKind::virtualOutput, std::string());
    for (const MonitorModel& m : device_->monitors) addCard(Lane::outputs, CardKind::physicalOutput, m.id);
    sourcesEmpty = device_->sources.empty();
    middleEmpty = device_->vst3Nodes.empty() && device_->mixerNodes.empty();
    outputsEmpty = !device_->virtualOutputEnabled && device_->monitors.empty();
  }
  if (sourcesEmpty) {
    in.items[0].push_back({kPlaceholderWidth, placeholderHeight(kSourcesPlaceholder, kPlaceholderWidth)});
    // Null marks an entry without a widget: paintEvent draws the text in its frame. The middle
    // lane's placeholder is a real button and is placed like a card.
    widgets[0].push_back(nullptr);
  }
  if (middleEmpty) {
    in.items[1].push_back({kPluginPlaceholderWidth, pluginPlaceholderHeight()});
    widgets[1].push_back(fxButton_);
  }
  if (outputsEmpty) {
    in.items[2].push_back({kPlaceholderWidth, placeholderHeight(kOutputsPlaceholder, kPlaceholderWidth)});
    widgets[2].push_back(nullptr);
  }
  basic_ = basicLayoutGeometry(in);
  fxButton_->setVisible(device_ && middleEmpty);
  for (int lane = 0; lane < 3; ++lane) {
    for (std::size_t i = 0; i < widgets[lane].size(); ++i) {
      if (widgets[lane][i]) widgets[lane][i]->setGeometry(basic_.items[lane][i].toAlignedRect());
    }
    const QRectF header = basic_.headers[lane];
    const QSize hint = addButtons_[lane]->sizeHint();
    // Right-aligned and centred in the header: with a right edge at 300, a centre at 20 and a hint
    // of 52 by 22, the button lands at (248, 9).
    addButtons_[lane]->setGeometry(QRectF(header.right() - hint.width(), header.center().y() - hint.height() / 2.0,
                                          hint.width(), hint.height())
                                       .toAlignedRect());
  }
  for (auto& [key, widget] : cards_) {
    if (!widget) continue;
    if (auto* deco = widget->findChild<CardDecoration*>(QStringLiteral("cardDecoration"))) deco->hide();
  }
  setFixedSize(basic_.contentSize.toSize());
}

// Places the cards at the device's stored positions, except for the one being dragged, and gives
// each a decoration. It runs on a full relayout and also when a drag begins and ends.
void CanvasContent::layoutFreeForm() {
  for (PillButton* b : addButtons_) b->hide();
  fxButton_->hide();
  if (!device_) return;
  freeForm_ = canvas::freeFormGeometry(*device_, [this](CardKind kind, const std::string& id) {
    QWidget* w = card(kind, id);
    // A node without a card gets an estimate, so the geometry still holds a frame for it.
    return w ? cardHeight(w, cardWidthOf(kind)) : estimatedCardHeight(kind);
  });
  for (const PlacedCard& placed : freeForm_.cards) {
    QWidget* w = card(placed.kind, placed.id);
    if (!w) continue;
    QRectF frame = placed.frame;
    // The dragged card stays under the pointer when a layout happens in the middle of a drag.
    // freeForm_ itself keeps the resting frame, which the next press starts from.
    if (drag_ && drag_->key == Key(placed.kind, placed.id)) frame.moveTopLeft(drag_->drag.placement());
    w->setGeometry(frame.toAlignedRect());
    // Found by its object name, so each card gets one decoration on its first free layout and
    // keeps it.
    auto* deco = w->findChild<CardDecoration*>(QStringLiteral("cardDecoration"));
    if (!deco) {
      deco = new CardDecoration(w);
      deco->setObjectName(QStringLiteral("cardDecoration"));
    }
    if (deco->geometry() != w->rect()) deco->setGeometry(w->rect());
    deco->setDragging(drag_ && drag_->key == Key(placed.kind, placed.id) && drag_->drag.isDragging());
    deco->show();
    // Children the card added later would cover the handle, so the decoration goes back on top,
    // but only when it isn't last already, as raising repaints.
    if (w->children().isEmpty() || w->children().constLast() != deco) deco->raise();
  }
  // Cards at rest keep their document order; the dragged one lies on top.
  std::vector<QWidget*> order;
  for (const PlacedCard& placed : freeForm_.cards) {
    QWidget* w = card(placed.kind, placed.id);
    if (w && !(drag_ && drag_->key == Key(placed.kind, placed.id))) order.push_back(w);
  }
  if (drag_) {
    if (QWidget* w = card(drag_->key.first, drag_->key.second)) order.push_back(w);
  }
  restack(order);
  setFixedSize(freeForm_.canvasSize.toSize());
}

void CanvasContent::restack(const std::vector<QWidget*>& order) {
  // Raising a widget repaints all of it, so the cards are raised only when
  // their stacking differs from the wanted one.
  std::vector<QWidget*> current;
  // Qt keeps child widgets in stacking order, bottom first, so filtering the list gives the
  // present order of the cards. Other children in between don't count as a difference.
  for (QObject* child : children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && std::find(order.begin(), order.end(), w) != order.end()) current.push_back(w);
  }
  if (current == order) return;
  // Each raise puts a widget above all its siblings, so raising from bottom to top leaves the last
  // one topmost.
  for (QWidget* w : order) w->raise();
}

QRect CanvasContent::liftedShadowBounds(const QRect& card) {
  // The shadow paintEvent draws under a lifted card: 14 around it, 4 down.
  return card.adjusted(-16, -16, 16, 20);
}

QPixmap CanvasContent::liftedShadowPicture(QSize card, qreal dpr) {
  // Black 0.55, blurred about 14, 4 down: rounded rectangles growing
  // fainter outwards, drawn once per lift.
  const QRect bounds = liftedShadowBounds(QRect(QPoint(0, 0), card));
  QPixmap picture((QSizeF(bounds.size()) * dpr).toSize());
  picture.setDevicePixelRatio(dpr);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The bounds begin at -16, so the card lies at (16, 16) in the picture and its shadow, moved
  // down, at (16, 20).
  const QRectF r = QRectF(QPointF(-bounds.left(), -bounds.top()), QSizeF(card)).translated(0, 4);
  // Seven rectangles, 14 down to 2 beyond the card, with opacity rising from about 0.01 to about
  // 0.07. They overlap, so the shadow darkens towards the card.
  for (int i = 14; i > 0; i -= 2) {
    p.fillPath(roundedPath(r.adjusted(-i, -i, i, i), 10 + i), black(0.55 / 7.0 * (1.0 - i / 16.0)));
  }
  return picture;
}

void CanvasContent::paintDotGrid(QPainter& p, const QRect& area) {
  // The background and its grid repeat every 24 points: one cell is drawn
  // once and tiled, up to the last row and column of dots; the background
  // alone beyond them.
  const QRect grid = height() > 16 && width() > 16 ? [this] {
    // The last dot of a row or column: the last of 16, 40, 64 ... below the size.
    auto lastDot = [](int extent) { return 16.0 + 24.0 * std::floor((extent - 16 - 1e-9) / 24.0); };
    // For a width of 100 the last dot is at 88 and the grid ends at 89. The tiny subtraction
    // leaves out a dot centred exactly on the edge: a width of 40 gives 16, not 40.
    return QRect(0, 0, static_cast<int>(std::ceil(lastDot(width()) + 0.8)),
                 static_cast<int>(std::ceil(lastDot(height()) + 0.8)));
  }() : QRect();
  // These strips hold no dots, but they have to be filled because nothing else paints the
  // background there.
  for (const QRect& rest : QRegion(area) - grid) p.fillRect(rest, StudioTheme::canvasBg);
  const QRect r = area & grid;
  if (r.isEmpty()) return;
  const qreal dpr = devicePixelRatioF();
  // The tile is kept between paints and drawn again only when the widget's pixel ratio changes.
  if (dotTile_.isNull() || dotTile_.devicePixelRatio() != dpr) {
    dotTile_ = QPixmap((QSizeF(24, 24) * dpr).toSize());
    dotTile_.setDevicePixelRatio(dpr);
    dotTile_.fill(StudioTheme::canvasBg);
    QPainter tile(&dotTile_);
    tile.setRenderHint(QPainter::Antialiasing);
    tile.setPen(Qt::NoPen);
    tile.setBrush(white(0.065));
    tile.drawEllipse(QRectF(16 - 0.8, 16 - 0.8, 1.6, 1.6));
  }
  // The offset ties the dots to the canvas origin, whatever part is repainted. An area starting at
  // 50 begins 2 into the tile, so its next dot falls 14 further on, at 64.
  p.drawTiledPixmap(r, dotTile_, QPointF(r.x() % 24, r.y() % 24));
}

std::optional<CanvasContent::Key> CanvasContent::cardAt(QPointF point) const {
  // Topmost first: the stacking order of the children.
  const QObjectList& children = this->children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    auto* w = qobject_cast<QWidget*>(*it);
    if (!w || !w->isVisible() || !w->geometry().contains(point.toPoint())) continue;
    for (const auto& [key, widget] : cards_) {
      // A child that isn't a current card, such as an add button, matches nothing here and the
      // search goes on below it.
      if (widget == w) return key;
    }
  }
  return std::nullopt;
}

void CanvasContent::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  if (device_ && advanced_) {
    // The grid's tile carries the background with it.
    paintDotGrid(p, event->rect());
    if (drag_ && drag_->drag.isDragging()) {
      if (QWidget* w = card(drag_->key.first, drag_->key.second)) {
        const QRect bounds = liftedShadowBounds(w->geometry());
        // The picture is reused while the card keeps its size, so moving a card does not draw the
        // shadow anew. A card of another size replaces it.
        if (liftedShadow_.isNull() || liftedShadow_.size() != bounds.size() * liftedShadow_.devicePixelRatio()) {
          liftedShadow_ = liftedShadowPicture(w->size(), devicePixelRatioF());
        }
        // Painted on the canvas itself, so the shadow lies beneath all cards, including those the
        // lifted card passes over.
        p.drawPixmap(bounds.topLeft(), liftedShadow_);
      }
    }
    return;
  }
  p.fillRect(event->rect(), StudioTheme::canvasBg);
  p.setRenderHint(QPainter::Antialiasing);
  if (!device_) return;
  const std::array<QColor, 3> accents = {StudioTheme::sourceAccent, StudioTheme::vstAccent,
                                         StudioTheme::virtualOutAccent};
  const std::array<QString, 3> titles = {QStringLiteral("Sources"), QStringLiteral("Plugins & Mix"),
                                         QStringLiteral("Outputs")};
  const std::array<std::string, 3> subtitles = {sourcesSubtitle(*device_), pluginsSubtitle(*device_),
                                                outputsSubtitle(*device_)};
  const QFont titleFont = studioFont(13, QFont::DemiBold);
  const QFont subtitleFont = studioFont(10.5);
  const QFontMetricsF titleMetrics(titleFont);
  for (int lane = 0; lane < 3; ++lane) {
    const QPainterPath laneShape = roundedPath(basic_.lanes[lane].adjusted(0.5, 0.5, -0.5, -0.5), 12);
    p.fillPath(laneShape, StudioTheme::laneBg);
    p.strokePath(laneShape, QPen(white(0.07), 1));
    const QRectF header = basic_.headers[lane];
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(accents[lane], 0.85));
    p.drawEllipse(QPointF(header.left() + 3.5, header.center().y()), 3.5, 3.5);
    p.setPen(grey(0.95));
    p.setFont(titleFont);
    const double textX = header.left() + 7 + 7;
    // Centres title, gap and subtitle as one block: heights of 17 and 13 make 31, so a header
    // centred at 40 starts its text at 24.5.
    const double textTop = header.center().y() - (titleMetrics.height() + 1 + QFontMetricsF(subtitleFont).height()) / 2;
    p.drawText(QRectF(textX, textTop, 200, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, titles[lane]);
    p.setPen(grey(0.54));
    p.setFont(subtitleFont);
    p.drawText(QRectF(textX, textTop + titleMetrics.height() + 1, 200, QFontMetricsF(subtitleFont).height()),
               Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(subtitles[lane]));
  }
  // The dashed text placeholders of empty Sources and Outputs lanes.
  auto placeholder = [&](int lane, const char* text) {
    // back() needs at least one entry. In an empty lane the placeholder is the only one, as
    // layoutBasic adds it.
    if (basic_.items[lane].empty()) return;
    const QRectF r = basic_.items[lane].back();
    QPen dash(white(0.12), 1);
    dash.setDashPattern({4, 4});
    p.setPen(dash);
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedPath(r.adjusted(0.5, 0.5, -0.5, -0.5), 10));
    p.setPen(grey(0.52));
    p.setFont(studioFont(11));
    p.drawText(r.adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, QString::fromUtf8(text));
  };
  // These conditions have to match those in layoutBasic. Otherwise the text would be drawn over
  // the frame of the lane's last card.
  if (device_->sources.empty()) placeholder(0, kSourcesPlaceholder);
  if (!device_->virtualOutputEnabled && device_->monitors.empty()) placeholder(2, kOutputsPlaceholder);
}

void CanvasContent::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // A press on a card's body (no control of the card took it) may start a
  // move in the Advanced layout; without a move it is a click on the
  // canvas, like one on the empty background.
  if (advanced_) {
    if (const auto key = cardAt(event->position())) {
      drag_ = Drag{*key, event->position(), CardDrag(QPointF(card(key->first, key->second)->pos()))};
      // The resting position is the placed one, not a drag's.
      for (const PlacedCard& placed : freeForm_.cards) {
        if (Key(placed.kind, placed.id) == *key) drag_->drag = CardDrag(placed.frame.topLeft());
      }
      // Whether this was a click isn't known yet, so backgroundClicked waits for the release.
      // Elsewhere it is emitted on the press.
      return;
    }
  }
  emit backgroundClicked();
}

void CanvasContent::mouseMoveEvent(QMouseEvent* event) {
  if (!drag_) return;
  const bool was = drag_->drag.isDragging();
  // The offset is the total since the press, not the step since the last event, so rounding errors
  // cannot add up.
  drag_->drag.move(event->position() - drag_->pressAt);
  if (!drag_->drag.isDragging()) return;
  QWidget* w = card(drag_->key.first, drag_->key.second);
  // The first move past the threshold needs a full layout, since the outline and the stacking
  // change. Later moves take the cheaper branch below.
  if (!was || !w) {
    // The card is lifted: its decoration, its place on top and its shadow.
    layoutFreeForm();
    if (w) update(liftedShadowBounds(w->geometry()));
  } else {
    // Only the lifted card moves, and only its shadow is painted again.
    const QRect before = w->geometry();
    w->move(drag_->drag.placement().toPoint());
    // Both areas are needed: the old one to erase the shadow left behind, the new one to draw it.
    update(QRegion(liftedShadowBounds(before)) + liftedShadowBounds(w->geometry()));
  }
  emit cardsMoved();
}

void CanvasContent::mouseReleaseEvent(QMouseEvent* event) {
  if (!drag_) return;
  Drag done = *drag_;
  // Cleared before any signal goes out, so that a slot that calls setContext lays the card out at
  // its stored position and no longer at the dragged one.
  drag_.reset();
  // A value means the card was dropped at that position; none means the press never became a move
  // and counts as a background click.
  const std::optional<QPointF> drop = done.drag.release(event->position() - done.pressAt);
  if (drop) {
    emit cardDropped(done.key.first, QString::fromStdString(done.key.second), *drop);
  } else {
    emit backgroundClicked();
  }
  // Looked up only now, because a slot may have rebuilt or removed the cards.
  QWidget* w = card(done.key.first, done.key.second);
  const QRect before = w ? w->geometry() : QRect();
  // Takes off the drag outline and puts the card at the position in device_. If no slot has
  // supplied a changed device, it goes back to where it started.
  if (advanced_) layoutFreeForm();
  if (w) {
    update(QRegion(liftedShadowBounds(before)) + liftedShadowBounds(w->geometry()));
  } else {
    update();
  }
  emit cardsMoved();
}

bool CanvasContent::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends this event when a widget's contents need a new layout, so the card's height may have
  // changed and the cards below it may have to move.
  if (event->type() == QEvent::LayoutRequest) {
    for (const auto& [key, widget] : cards_) {
      if (widget == watched) {
        scheduleRelayout();
        break;
      }
    }
  }
  // The event is only observed; the card still has to receive it to arrange its own contents.
  return false;
}

}  // namespace tandrel::canvas
