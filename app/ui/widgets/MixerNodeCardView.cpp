/*
 * Shows one mixer as a card: a painted miniature of its faders that is also a button, above one
 * widget row per input channel. The constructor builds the widgets once; setMixer() then replaces
 * the card's copies of the record, wires and flags, and syncState() pushes them into those
 * widgets. Clicks go to the view model, whose signals lead back to syncSelection() and
 * syncHighlights(). The miniature keeps copies of its own, and paintEvent() places them with
 * static geometry functions that need no widget.
 */
#include "widgets/MixerNodeCardView.h"

#include <QEnterEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "widgets/CardParts.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/Meters.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioViewModel.h"

namespace tandrel {

// ------------------------------------------------------ MixerMiniPreviewView

namespace {

// drawStrip() has literal offsets that fit this width: 2.5 + 4 + 2.5 for track and level, 0.5 + 8
// + 0.5 for the mark. Change them together, or the bars leave the middle of the strip.
constexpr double kStripWidth = 9;
constexpr double kStripGap = 3;       // between the two strips of a pair
constexpr double kGroupGap = 5;       // between groups
constexpr double kPairWidth = 2 * kStripWidth + kStripGap;  // 21, the link bar's width
constexpr double kSeparatorBox = 5;   // 1 wide with 2 on each side
constexpr double kSeparatorHeight = 64;
// Six items stand in the row (four pairs, the separator box, the master), so there are five gaps:
// 84 + 5 + 9 + 25 = 123.
constexpr double kRowWidth = 4 * kPairWidth + kSeparatorBox + kStripWidth + 5 * kGroupGap;
// The row is padded 8 above and 5 below and centred vertically.
constexpr double kRowTop = (MixerMiniPreviewView::previewHeight - (8 + kSeparatorHeight + 5)) / 2.0 + 8;
// Comes to 61, three less than the separator. stripTop() subtracts it from the row's bottom edge,
// so strips and separator end on the same line and the separator rises 3 higher.
constexpr double kGroupHeight = MixerMiniPreviewView::stripHeight + 3 + 2;  // strip, gap, link bar / letter

// Limits a fader value to 0...1 for drawing. The negated test also sends NaN to 0, which a plain f
// <= 0 would let through into the geometry.
float clampFader(float f) {
  if (!(f > 0)) return 0.0f;
  return f > 1 ? 1.0f : f;
}

}  // namespace

MixerMiniPreviewView::MixerMiniPreviewView(const MixerNodeModel& mixer, bool isActive, bool isSelected,
                                           QWidget* parent)
    : QAbstractButton(parent), mixer_(mixer), active_(isActive), selected_(isSelected) {
  setFixedHeight(previewHeight);
  // The height is fixed but the width may grow; stripX() centres the row in whatever width the
  // layout gives.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

// Repaints without comparing, unlike the setters below, which return early when their flag is
// unchanged.
void MixerMiniPreviewView::setMixer(const MixerNodeModel& mixer) {
  mixer_ = mixer;
  update();
}

void MixerMiniPreviewView::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  update();
}

void MixerMiniPreviewView::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

// Public, so the hover look can also be set without a real pointer event; enterEvent() and
// leaveEvent() use the same path.
void MixerMiniPreviewView::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  update();
}

void MixerMiniPreviewView::enterEvent(QEnterEvent*) { setHovered(true); }
void MixerMiniPreviewView::leaveEvent(QEvent*) { setHovered(false); }

// The minimum of 2 keeps a sliver of level visible on a closed fader: 0.5 gives 28, 0.03 would
// give 1.68 and becomes 2.
double MixerMiniPreviewView::levelHeight(float fader) { return std::max(stripHeight * clampFader(fader), 2.0); }
// Offset from the top of the strip. The travel is 50, not 56, because the cap is 5 high: at 1 it
// covers 0 to 5, at 0 it covers 50 to 55 and stays inside the strip.
double MixerMiniPreviewView::capTop(float fader) { return 50.0 * (1.0 - clampFader(fader)); }

double MixerMiniPreviewView::stripX(int index, double width) {
  const double start = (width - kRowWidth) / 2;
  if (index >= 8) return start + 4 * (kPairWidth + kGroupGap) + kSeparatorBox + kGroupGap;
  const int pair = index / 2;
  return start + pair * (kPairWidth + kGroupGap) + (index % 2) * (kStripWidth + kStripGap);
}

double MixerMiniPreviewView::linkBarX(int pair, double width) { return stripX(2 * pair, width); }
// 15.5 + 64 - 61 = 18.5, which puts the link bars at 77.5 and their lower edge at 79.5, the bottom
// of the separator.
double MixerMiniPreviewView::stripTop() { return kRowTop + kSeparatorHeight - kGroupHeight; }
double MixerMiniPreviewView::linkBarTop() { return stripTop() + stripHeight + 3; }

// Paints from back to front: track, mark, level, cap. The level ends near the middle of the cap,
// so the cap hides its upper edge; at 0.5 the level starts 28 below the top and the cap covers 25
// to 30.
void MixerMiniPreviewView::drawStrip(QPainter& p, double x, float fader, bool dimmed, const QColor& accent) const {
  const double top = stripTop();
  const float f = clampFader(fader);
  p.fillPath(roundedPath(QRectF(x + 2.5, top, 4, stripHeight), 1.5), grey(0.16));
  // A thin mark at fader value 0.8, 11.2 below the top. A cap at exactly 0.8 covers 10 to 15 and
  // so hides it.
  p.fillRect(QRectF(x + 0.5, top + stripHeight * (1 - 0.8), 8, 0.8), white(0.24));
  const double h = levelHeight(f);
  p.fillPath(roundedPath(QRectF(x + 2.5, top + stripHeight - h, 4, h), 1.5), withAlpha(dimmed ? grey(0.35) : accent, 0.75));
  const QPainterPath cap = roundedPath(QRectF(x, top + capTop(f), kStripWidth, 5), 1.5);
  drawSmallShadow(p, cap, black(0.5), 1, QPointF(0, 0.5));
  p.fillPath(cap, dimmed ? grey(0.55) : QColor(Qt::white));
}

// The order matters: the hover veil comes after the strips so that it darkens them, and the
// outline comes last so that the veil cannot darken it.
void MixerMiniPreviewView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  const QPainterPath frame = roundedPath(box, 6);
  p.fillPath(frame, srgb(0.085, 0.085, 0.095));
  const double w = box.width();
  for (int c = 0; c < 8; ++c) {
    // A muted channel looks the same as one in an inactive mixer. The master strip has no mute of
    // its own and depends on the active flag alone.
    const bool dimmed = mixer_.channels[std::size_t(c)].muted || !active_;
    drawStrip(p, stripX(c, w), mixer_.channels[std::size_t(c)].fader, dimmed, StudioTheme::mixerAccent);
  }
  for (int pair = 0; pair < 4; ++pair) {
    const bool linked = mixer_.stereoLinkedPairs[std::size_t(pair)];
    p.fillPath(roundedPath(QRectF(linkBarX(pair, w), linkBarTop(), kPairWidth, 2), 1),
               linked ? withAlpha(StudioTheme::mixerAccent, 0.85) : white(0.08));
  }
  // Skips the last pair, one group gap and the 2 of padding in the separator box. At width 228
  // this is 130.5 + 21 + 5 + 2 = 158.5, leaving 2 free on the other side of the line as well.
  const double separatorX = stripX(6, w) + kPairWidth + kGroupGap + 2;
  p.fillRect(QRectF(separatorX, kRowTop, 1, kSeparatorHeight), white(0.12));
  const double masterX = stripX(8, w);
  drawStrip(p, masterX, mixer_.masterFader, !active_, StudioTheme::virtualOutAccent);
  const QFont letterFont = studioMonoFont(7.5, QFont::Bold);
  p.setFont(letterFont);
  p.setPen(grey(0.62));
  const double letterHeight = QFontMetricsF(letterFont).height();
  // The letter takes the place of a link bar: its box is centred on the middle of the 2-high bars,
  // and is 4 wider than the strip on both sides so that the glyph has room.
  p.drawText(QRectF(masterX - 4, linkBarTop() + 1 - letterHeight / 2, kStripWidth + 8, letterHeight), Qt::AlignCenter,
             QStringLiteral("M"));

  if (hovered_) {
    p.fillPath(frame, black(0.45));
    const QFont font = studioFont(10.5, QFont::Medium);
    const QFontMetricsF fm(font);
    const QString text = selected_ ? QStringLiteral("Close Mixer") : QStringLiteral("Open Mixer");
    const double symbolPx = 10.5;
    // Symbol, a gap of 4 and the text are measured first, so the capsule, with 9 of padding at
    // each end, fits either wording and stays centred.
    const double contentWidth = symbolPx + 4 + fm.horizontalAdvance(text);
    const QRectF capsule(box.center().x() - contentWidth / 2 - 9, box.center().y() - fm.height() / 2 - 4,
                         contentWidth + 18, fm.height() + 8);
    p.fillPath(capsulePath(capsule), white(0.2));
    drawStudioSymbol(p, QRectF(capsule.left() + 9, capsule.top(), symbolPx, capsule.height()),
                     QStringLiteral("slider.vertical.3"), symbolPx, Qt::white);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(capsule.left() + 9 + symbolPx + 4, capsule.top(), fm.horizontalAdvance(text) + 1,
                      capsule.height()),
               Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  const double strokeWidth = selected_ ? 1.3 : 0.9;
  const QColor stroke = selected_ ? withAlpha(StudioTheme::mixerAccent, 0.85) : (hovered_ ? white(0.28) : white(0.08));
  // A pen is centred on its path, so the path moves in by half the stroke width; otherwise the
  // outer half would be cut off at the widget's edge. Selected, that is 0.65, and the corner
  // radius shrinks to 5.35 to stay concentric with the frame.
  const double inset = strokeWidth / 2;
  p.strokePath(roundedPath(box.adjusted(inset, inset, -inset, -inset), 6 - inset), QPen(stroke, strokeWidth));
}

// --------------------------------------------------------- MixerNodeCardView

namespace {

StudioButtonLook badgeLook() {
  StudioButtonLook look;
  look.text = QStringLiteral("MIX");
  look.font = studioMonoFont(8.5, QFont::Bold);
  look.content = StudioTheme::mixerAccent;
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 3;
  look.background = withAlpha(StudioTheme::mixerAccent, 0.16);
  look.padH = 4;
  look.padV = 1;
  return look;
}

}  // namespace

// The jacks, the meters and the reported frame take the mixer's id here and are not given another
// one later, so a card belongs to one mixer for its whole life.
MixerNodeCardView::MixerNodeCardView(StudioViewModel& vm, std::string deviceId, const MixerNodeModel& mixer,
                                     bool deviceEnabled, std::vector<WireModel> wires, bool isAdvancedMode,
                                     JackHandlers handlers, LayoutGeometryCollector* geometry, QWidget* parent)
    : CardFrame(parent),
      vm_(vm),
      deviceId_(std::move(deviceId)),
      mixer_(mixer),
      deviceEnabled_(deviceEnabled),
      wires_(std::move(wires)),
      advanced_(isAdvancedMode) {
  setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget(this);
  auto* headerRow = makeHeaderLayout(header_, 6);
  headerRow->addWidget(new DotView(6, withAlpha(StudioTheme::mixerAccent, 0.92), header_));
  auto* badge = new StudioButton(badgeLook(), header_);
  // The badge is a button only for its look. Mouse events pass through it to the widget beneath,
  // so it does not swallow presses on the header.
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  headerRow->addWidget(badge);
  name_ = makeCardName(header_);
  headerRow->addWidget(name_);
  // The grip follows the name; the flexible space comes after it.
  grip_ = new SymbolView(QStringLiteral("line.3.horizontal"), 9, grey(0.42), QSize(10, 10), header_, QFont::Medium);
  headerRow->addWidget(grip_);
  headerRow->addStretch(1);
  led_ = new PowerLEDButton(!mixer_.bypassed, header_);
  headerRow->addWidget(led_);
  remove_ = makeRemoveButton(QStringLiteral("Remove Mixer"), QFont::Bold, grey(0.55), header_);
  headerRow->addWidget(remove_);
  column->addWidget(header_);
  addBand(header_, StudioTheme::cardHeaderBg);

  auto* miniBox = new QWidget(this);
  auto* miniLayout = new QVBoxLayout(miniBox);
  miniLayout->setContentsMargins(10, 9, 10, 0);
  // isActive() and isSelected() read vm_, mixer_ and deviceEnabled_, which the initializer list
  // has already set.
  mini_ = new MixerMiniPreviewView(mixer_, isActive(), isSelected(), miniBox);
  miniLayout->addWidget(mini_);
  column->addWidget(miniBox);

  auto* rowsBox = new QWidget(this);
  auto* rowsColumn = new QVBoxLayout(rowsBox);
  rowsColumn->setContentsMargins(6, 8, 6, 8);
  rowsColumn->setSpacing(5);
  for (int c = 0; c < int(MixerNodeModel::inputChannels); ++c) {
    Row row;
    auto* rowWidget = new QWidget(rowsBox);
    auto* line = new QHBoxLayout(rowWidget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    // Both jack flags start as false; the syncState() call at the end of the constructor sets the
    // real connection state.
    row.in = new JackPortView(JackEndpoint::Role::mixerIn(mixer_.id, c), false, false, StudioTheme::mixerAccent,
                              handlers, rowWidget);
    row.in->setGeometryCollector(geometry);
    line->addWidget(row.in);
    row.label = new StudioText(QStringLiteral("In %1").arg(c + 1), studioMonoFont(10, QFont::Medium), grey(0.78),
                               rowWidget);
    row.label->setFixedTextWidth(30);
    line->addWidget(row.label);
    // Inputs and outputs share rows: the first outputChannels rows also carry a meter, an output
    // label and an output jack, and the rest get a mute tag instead. The pointers a row does not
    // use stay null, and syncState() tests them. A muted channel in a row with a meter is shown by
    // its dimmed label alone.
    if (c < int(MixerNodeModel::outputChannels)) {
      row.meter = new LiveMixerChannelMeter(vm_.meterStore(), deviceId_, mixer_.id, c, isActive(), rowWidget);
      line->addWidget(row.meter, 1);
      auto* outLabel = new StudioText(c == 0 ? QStringLiteral("Out L") : QStringLiteral("Out R"),
                                      studioMonoFont(10, QFont::DemiBold), grey(0.8), rowWidget);
      outLabel->setFixedTextWidth(34);
      outLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      line->addWidget(outLabel);
      row.out = new JackPortView(JackEndpoint::Role::mixerOut(mixer_.id, c), false, false,
                                 StudioTheme::virtualOutAccent, handlers, rowWidget);
      row.out->setGeometryCollector(geometry);
      line->addWidget(row.out);
    } else {
      line->addStretch(1);
      auto* tag = new StudioText(QStringLiteral("MUTE"), studioMonoFont(8.5, QFont::Bold), srgb(0.9, 0.35, 0.35),
                                 rowWidget);
      line->addWidget(tag);
      line->addSpacing(4);
      row.muteTag = tag;
    }
    rowsColumn->addWidget(rowWidget);
    rows_.push_back(row);
  }
  column->addWidget(rowsBox);

  // The handlers read mixer_.id when the click happens and leave the card's own copy alone; the
  // new bypass state arrives with the next setMixer().
  connect(led_, &QAbstractButton::clicked, this, [this] { vm_.toggleMixerBypass(mixer_.id); });
  connect(remove_, &QAbstractButton::clicked, this, [this] { vm_.removeMixerNode(mixer_.id); });
  // Selecting the mixer opens its drawer, and clicking again clears the selection. The card
  // changes its look only when selectedMixerIdChanged comes back.
  connect(mini_, &QAbstractButton::clicked, this, [this] {
    if (vm_.selectedMixerId() == mixer_.id) {
      vm_.setSelectedMixerId(std::nullopt);
    } else {
      vm_.setSelectedMixerId(mixer_.id);
    }
  });
  connect(&vm_, &StudioViewModel::selectedMixerIdChanged, this, &MixerNodeCardView::syncSelection);
  // A pending wire changes only the highlights, so the wire scan in syncState() is not repeated
  // for it.
  connect(&vm_, &StudioViewModel::pendingWireStartChanged, this, &MixerNodeCardView::syncHighlights);

  syncState();
  reportFrame(geometry, mixer_.id);
}

// Expects the mixer the card was built for, with new contents. All four copies are replaced before
// syncState() because it combines them.
void MixerNodeCardView::setMixer(const MixerNodeModel& mixer, bool deviceEnabled, const std::vector<WireModel>& wires,
                                 bool isAdvancedMode) {
  mixer_ = mixer;
  deviceEnabled_ = deviceEnabled;
  wires_ = wires;
  advanced_ = isAdvancedMode;
  syncState();
}

bool MixerNodeCardView::isSelected() const { return vm_.selectedMixerId() == mixer_.id; }

// Brings every changeable part in line with the stored copies. It can be run again at any time, as
// it sets states and creates nothing.
void MixerNodeCardView::syncState() {
  const bool active = isActive();
  name_->setText(QString::fromStdString(mixer_.name));
  name_->setToolTip(QString::fromStdString(mixer_.name));
  grip_->setVisible(advanced_);
  led_->setOn(!mixer_.bypassed);
  mini_->setMixer(mixer_);
  mini_->setActive(active);
  for (int c = 0; c < int(rows_.size()); ++c) {
    Row& row = rows_[std::size_t(c)];
    const bool muted = mixer_.channels[std::size_t(c)].muted;
    row.label->setColour(muted ? grey(0.42) : grey(0.78));
    if (row.muteTag) row.muteTag->setVisible(muted);
    if (row.meter) row.meter->setMeterEnabled(active);
    // A jack counts as connected when some wire ends at this mixer and channel and is of a kind
    // that leads into a mixer.
    row.in->setConnected(std::any_of(wires_.begin(), wires_.end(), [&](const WireModel& w) {
      return w.dstNodeId == mixer_.id && w.dstChannel == c &&
             (w.kind == WireKind::sourceToMixer || w.kind == WireKind::vst3ToMixer || w.kind == WireKind::mixerToMixer);
    }));
    if (row.out) {
      // The same test on the source side. mixerToMixer is in both lists: a wire from mixer A
      // channel 1 to mixer B channel 0 lights Out R on A's card and In 1 on B's.
      row.out->setConnected(std::any_of(wires_.begin(), wires_.end(), [&](const WireModel& w) {
        return w.srcNodeId == mixer_.id && w.srcChannel == c &&
               (w.kind == WireKind::mixerToVST3 || w.kind == WireKind::mixerToMixer ||
                w.kind == WireKind::mixerToVirtualOut || w.kind == WireKind::mixerToPhysicalOut);
      }));
    }
  }
  syncSelection();
  syncHighlights();
}

// Keeps the miniature's wording and outline in step with the card's own outline and shadow; both
// come from the one comparison in isSelected().
void MixerNodeCardView::syncSelection() {
  const bool selected = isSelected();
  mini_->setSelected(selected);
  if (selected) {
    setOutline(withAlpha(StudioTheme::mixerAccent, 0.85), 1.5);
    setShadow({black(0.45), 10, {0, 2}});
  } else {
    setOutline(white(0.08), 1);
    setShadow({black(0.28), 6, {0, 2}});
  }
}

void MixerNodeCardView::syncHighlights() {
  const std::optional<JackEndpoint> pending = vm_.pendingWireStart();
  for (const Row& row : rows_) {
    highlightIfWireStart(row.in, pending);
    highlightIfWireStart(row.out, pending);
  }
}

// The five accessors share one helper and differ only in the member pointer. In a row without the
// part asked for, that member is null.
JackPortView* MixerNodeCardView::inputJack(int channel) const {
  return cardRowPart(rows_, channel, &Row::in);
}
JackPortView* MixerNodeCardView::outputJack(int channel) const {
  return cardRowPart(rows_, channel, &Row::out);
}
LiveMixerChannelMeter* MixerNodeCardView::meter(int channel) const {
  return cardRowPart(rows_, channel, &Row::meter);
}
StudioText* MixerNodeCardView::inputLabel(int channel) const {
  return cardRowPart(rows_, channel, &Row::label);
}
QWidget* MixerNodeCardView::muteTag(int channel) const {
  return cardRowPart(rows_, channel, &Row::muteTag);
}

}  // namespace tandrel
