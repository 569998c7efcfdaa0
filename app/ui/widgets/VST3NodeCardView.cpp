/*
 * Shows one plug-in node as a card: a header with name and bypass, a preview that opens the
 * editor, a row of jacks and meters per channel, and a footer with latency and channel counts. The
 * constructor builds the fixed parts and connects the buttons to the StudioViewModel, which
 * carries out the actions. New data comes back through setNode(), which stores it and then runs
 * syncRows() and syncState() in that order, because the second fills in the rows the first has
 * built. syncHighlights() also runs by itself when the pending wire changes. EditorPreviewButton
 * caches its picture, as the card is repainted often.
 */
#include "widgets/VST3NodeCardView.h"

#include <QEnterEvent>
#include <QPaintEvent>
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

// ------------------------------------------------------- EditorPreviewButton

EditorPreviewButton::EditorPreviewButton(QWidget* parent) : QAbstractButton(parent) {
  setFixedHeight(previewHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A click on the preview leaves the keyboard focus where it was.
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

void EditorPreviewButton::setThumbnail(std::optional<QImage> thumbnail) {
  // A null image counts as no thumbnail, so the painting code can rely on a held image having a
  // size and shows the placeholder otherwise.
  if (thumbnail && thumbnail->isNull()) thumbnail.reset();
  thumbnail_ = std::move(thumbnail);
  update();
}

void EditorPreviewButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void EditorPreviewButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void EditorPreviewButton::paintEvent(QPaintEvent* event) {
  // Drawn once per size, state and thumbnail, and copied on the card's
  // frequent partial repaints (meters, wires over it, a drag).
  const qreal dpr = devicePixelRatioF();
  // The cache is sized in device pixels, so moving the window to a screen with another ratio also
  // changes this size and forces a redraw.
  const QSize pixels = (QSizeF(size()) * dpr).toSize();
  // The key changes when the image's content does, which spares a comparison of pixels; 0 stands
  // for no thumbnail.
  const qint64 thumbnailKey = thumbnail_ ? thumbnail_->cacheKey() : 0;
  // Anything else that paintPreview() comes to depend on must be added to this test, or the old
  // picture stays on screen.
  if (picture_.size() != pixels || pictureHovered_ != hovered_ || pictureThumbnail_ != thumbnailKey) {
    picture_ = QPixmap(pixels);
    // With the ratio set, paintPreview() can work in logical coordinates on a pixmap sized in
    // device pixels.
    picture_.setDevicePixelRatio(dpr);
    picture_.fill(Qt::transparent);
    QPainter painter(&picture_);
    paintPreview(painter);
    pictureHovered_ = hovered_;
    pictureThumbnail_ = thumbnailKey;
  }
  QPainter p(this);
  for (const QRect& r : event->region()) {
    // The target is in logical units but the source rectangle is in the pixmap's pixels: at a
    // ratio of 2, a 30 by 40 area at (10, 20) is copied from a 60 by 80 area at (20, 40).
    p.drawPixmap(r, picture_, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
  }
}

// Paints from back to front: dark backdrop, thumbnail or placeholder, hover layer, then the
// border, so that the border stays visible over the rest.
void EditorPreviewButton::paintPreview(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect());
  const QPainterPath frame = roundedPath(box, 6);
  p.fillPath(frame, black(0.42));
  if (thumbnail_) {
    // Fits the image within the box's width and a height of 104, scaling up as well as down. In a
    // box 220 wide, an 800 by 600 image is limited by the height and becomes about 139 by 104.
    const QSizeF fitted = QSizeF(thumbnail_->size()).scaled(QSizeF(box.width(), 104), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2,
                        fitted.width(), fitted.height());
    p.save();
    p.setClipPath(roundedPath(target, 5));
    p.drawImage(target, *thumbnail_);
    p.restore();
  } else {
    const QFont font = studioFont(10.5, QFont::Medium);
    const QFontMetricsF fm(font);
    // The symbol's 17, a gap of 5 and the text height are centred as one block; the text therefore
    // starts 22 below the top.
    const double total = 17 + 5 + fm.height();
    const double top = box.center().y() - total / 2;
    drawStudioSymbol(p, QRectF(box.center().x() - 10, top, 20, 17), QStringLiteral("slider.horizontal.3"), 17,
                     grey(0.62));
    p.setFont(font);
    p.setPen(grey(0.62));
    p.drawText(QRectF(0, top + 22, box.width(), fm.height()), Qt::AlignCenter, QStringLiteral("Open Plugin Window"));
  }
  if (hovered_) {
    // Darkens the thumbnail or placeholder already painted, so that the white label reads over
    // either.
    p.fillPath(frame, black(0.45));
    const QFont font = studioFont(10.5, QFont::Medium);
    const QFontMetricsF fm(font);
    const QString text = QStringLiteral("Open Editor");
    const double symbolPx = 10.5;
    const double contentWidth = symbolPx + 4 + fm.horizontalAdvance(text);
    // Adds 9 on each side and 4 above and below the content. For text 60 wide the content is 10.5
    // + 4 + 60 = 74.5 and the capsule 92.5, with the text starting 23.5 from its left edge.
    const QRectF capsule(box.center().x() - contentWidth / 2 - 9, box.center().y() - fm.height() / 2 - 4,
                         contentWidth + 18, fm.height() + 8);
    p.fillPath(capsulePath(capsule), white(0.2));
    drawStudioSymbol(p, QRectF(capsule.left() + 9, capsule.top(), symbolPx, capsule.height()),
                     QStringLiteral("macwindow"), symbolPx, Qt::white);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(capsule.left() + 9 + symbolPx + 4, capsule.top(), fm.horizontalAdvance(text) + 1,
                      capsule.height()),
               Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  // The inset is half the pen's width of 0.9, which keeps the whole stroke inside the widget
  // instead of having its outer half cut off.
  p.strokePath(roundedPath(box.adjusted(0.45, 0.45, -0.45, -0.45), 6), QPen(hovered_ ? white(0.24) : white(0.08), 0.9));
}

// ---------------------------------------------------------- VST3NodeCardView

namespace {

// Builds the complete look for either state, so switching back leaves nothing over from the other
// one.
StudioButtonLook bypassLook(bool bypassed) {
  StudioButtonLook look;
  look.text = bypassed ? QStringLiteral("Bypassed") : QStringLiteral("Active");
  look.font = studioFont(10, QFont::Medium);
  const QColor amber = srgb(1.0, 0.624, 0.039);
  look.content = bypassed ? amber : grey(0.88);
  look.shape = StudioButtonLook::Shape::capsule;
  look.background = bypassed ? withAlpha(amber, 0.16) : white(0.1);
  look.padH = 7;
  look.padV = 2.5;
  return look;
}

StudioText* channelText(const QString& text, int width, Qt::Alignment alignment, QWidget* parent) {
  auto* label = new StudioText(text, studioMonoFont(10), grey(0.68), parent);
  // The fixed width makes the jacks and meters line up from row to row whatever the channel
  // number.
  label->setFixedTextWidth(width);
  label->setAlignment(alignment | Qt::AlignVCenter);
  return label;
}

// An empty box of a fixed width that keeps the jack columns aligned.
QWidget* blank(int width, QWidget* parent) {
  auto* box = new QWidget(parent);
  // A height of 1 lets the jack on the other side decide the row's height.
  box->setFixedSize(width, 1);
  return box;
}

}  // namespace

VST3NodeCardView::VST3NodeCardView(StudioViewModel& vm, std::string deviceId, const VST3NodeModel& node,
                                   bool deviceEnabled, std::vector<WireModel> wires, std::optional<QImage> thumbnail,
                                   JackHandlers handlers, LayoutGeometryCollector* geometry, QWidget* parent)
    : CardFrame(parent),
      vm_(vm),
      deviceId_(std::move(deviceId)),
      node_(node),
      deviceEnabled_(deviceEnabled),
      wires_(std::move(wires)),
      handlers_(std::move(handlers)),
      geometry_(geometry) {
  // The layouts are filled from top to bottom, and everything the sync methods touch must exist
  // before they are called at the end.
  setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget(this);
  auto* headerRow = makeHeaderLayout(header_, 7);
  headerRow->addWidget(new DotView(6, withAlpha(StudioTheme::vstAccent, 0.85), header_));
  name_ = makeCardName(header_);
  headerRow->addWidget(name_, 1);
  bypass_ = new StudioButton(bypassLook(node_.bypassed), header_);
  bypass_->setToolTip(QStringLiteral("Toggle Plugin Bypass"));
  headerRow->addWidget(bypass_);
  remove_ = makeRemoveButton(QStringLiteral("Remove Plugin"), QFont::DemiBold, grey(0.5), header_);
  headerRow->addWidget(remove_);
  column->addWidget(header_);
  addBand(header_, StudioTheme::cardHeaderBg);

  auto* previewBox = new QWidget(this);
  auto* previewLayout = new QVBoxLayout(previewBox);
  previewLayout->setContentsMargins(10, 9, 10, 0);
  preview_ = new EditorPreviewButton(previewBox);
  preview_->setThumbnail(std::move(thumbnail));
  previewLayout->addWidget(preview_);
  column->addWidget(previewBox);

  rowsBox_ = new QWidget(this);
  auto* rowsLayout = new QVBoxLayout(rowsBox_);
  rowsLayout->setContentsMargins(6, 8, 6, 8);
  rowsLayout->setSpacing(5);
  column->addWidget(rowsBox_);

  auto* footer = new QWidget(this);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(10, 0, 10, 8);
  footerRow->setSpacing(6);
  latency_ = new LiveVST3LatencyLabel(vm_.meterStore(), deviceId_, node_.id, vm_.sampleRate(), footer);
  footerRow->addWidget(latency_, 1);
  auto* right = new QHBoxLayout();
  right->setSpacing(5);
  // Starts empty; syncState() writes the counts.
  counts_ = new StudioText({}, studioMonoFont(9.5), grey(0.68), footer);
  right->addWidget(counts_);
  StudioButtonLook duplicateLook;
  duplicateLook.symbol = QStringLiteral("plus");
  duplicateLook.symbolPx = 10;
  duplicateLook.symbolWeight = QFont::DemiBold;
  duplicateLook.content = grey(0.88);
  duplicateLook.shape = StudioButtonLook::Shape::rounded;
  duplicateLook.radius = 5;
  duplicateLook.background = white(0.09);
  duplicateLook.fixedSize = QSizeF(19, 19);
  duplicate_ = new StudioButton(duplicateLook, footer);
  duplicate_->setToolTip(QStringLiteral("Duplicate Plugin Below (More Channels)"));
  right->addWidget(duplicate_);
  footerRow->addLayout(right);
  column->addWidget(footer);

  // The handlers read node_ when the click comes, so they act on the record last given to
  // setNode() and not on the one the card was built with.
  connect(bypass_, &QAbstractButton::clicked, this, [this] { vm_.toggleVST3NodeBypass(node_.id); });
  connect(remove_, &QAbstractButton::clicked, this, [this] { vm_.removeVST3Node(node_.id); });
  connect(preview_, &QAbstractButton::clicked, this, [this] { vm_.openVST3NodeEditor(node_); });
  connect(duplicate_, &QAbstractButton::clicked, this, [this] { vm_.duplicateVST3Node(node_.id); });
  connect(&vm_, &StudioViewModel::pendingWireStartChanged, this, &VST3NodeCardView::syncHighlights);
  // The latency label was given the rate by value, so a change has to be passed on to it.
  connect(&vm_, &StudioViewModel::sampleRateChanged, this, [this] { latency_->setSampleRate(vm_.sampleRate()); });

  syncRows();
  syncState();
  reportFrame(geometry, node_.id);
}

// The record must be of the same node: the jacks, meters and latency label keep the id they were
// built with, and rows whose counts are unchanged are not rebuilt. A node with another id needs a
// new card.
void VST3NodeCardView::setNode(const VST3NodeModel& node, bool deviceEnabled, const std::vector<WireModel>& wires) {
  node_ = node;
  deviceEnabled_ = deviceEnabled;
  wires_ = wires;
  syncRows();
  syncState();
}

void VST3NodeCardView::setThumbnail(std::optional<QImage> thumbnail) { preview_->setThumbnail(std::move(thumbnail)); }

// Channels count from 0. The kind is checked along with the id and channel, so a new kind of wire
// that can end at a plug-in must be added to this list.
bool VST3NodeCardView::inConnected(std::int64_t channel) const {
  return std::any_of(wires_.begin(), wires_.end(), [&](const WireModel& w) {
    return w.dstNodeId == node_.id && w.dstChannel == channel &&
           (w.kind == WireKind::sourceToVST3 || w.kind == WireKind::vst3ToVST3 || w.kind == WireKind::mixerToVST3);
  });
}

// The counterpart for wires that leave the node. vst3ToVST3 is in both lists, since such a wire
// fills an output on one card and an input on another.
bool VST3NodeCardView::outConnected(std::int64_t channel) const {
  return std::any_of(wires_.begin(), wires_.end(), [&](const WireModel& w) {
    return w.srcNodeId == node_.id && w.srcChannel == channel &&
           (w.kind == WireKind::vst3ToVST3 || w.kind == WireKind::vst3ToVirtualOut ||
            w.kind == WireKind::vst3ToPhysicalOut || w.kind == WireKind::vst3ToMixer);
  });
}

void VST3NodeCardView::syncRows() {
  const int inputs = cardRowCount(node_.inputChannels);
  const int outputs = cardRowCount(node_.outputChannels);
  // With the same row counts the widgets are kept, so a change of name, bypass or wires does not
  // destroy jacks and meters in use.
  if (inputs == builtInputs_ && outputs == builtOutputs_) return;
  // The shape of the rows changed: build them again.
  for (Row& row : rows_) delete row.widget;
  // Deleting a row's widget also deleted its child jacks, labels and meter, so the pointers in
  // rows_ are stale and must go before anything walks the list.
  rows_.clear();
  builtInputs_ = inputs;
  builtOutputs_ = outputs;
  // The cast relies on the constructor having given rowsBox_ a QVBoxLayout.
  auto* layout = static_cast<QVBoxLayout*>(rowsBox_->layout());
  // The longer side sets the number of rows: 2 inputs and 6 outputs give 6 rows, of which the last
  // 4 have a blank in place of the input jack.
  const int rows = std::max(inputs, outputs);
  for (int i = 0; i < rows; ++i) {
    Row row;
    row.widget = new QWidget(rowsBox_);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    if (i < inputs) {
      // Both flags start as false; the callers run syncState() next, which brings the jack up to
      // date. The role takes the index from 0, while the label beside it counts from 1.
      row.in = new JackPortView(JackEndpoint::Role::vstIn(node_.id, i), false, false, StudioTheme::vstAccent,
                                handlers_, row.widget);
      row.in->setGeometryCollector(geometry_);
      line->addWidget(row.in);
      line->addWidget(channelText(QStringLiteral("In %1").arg(i + 1), 28, Qt::AlignLeft, row.widget));
    } else {
      line->addWidget(blank(54, row.widget));  // jack 20, spacing 6, label 28
    }
    if (i < outputs) {
      // Meters belong to outputs, so a row with just an input has none and row.meter stays null.
      row.meter = new LiveVST3ChannelMeter(vm_.meterStore(), deviceId_, node_.id, i, isMetering(), row.widget);
      line->addWidget(row.meter, 1);
      line->addWidget(channelText(QStringLiteral("Out %1").arg(i + 1), 34, Qt::AlignRight, row.widget));
      row.out = new JackPortView(JackEndpoint::Role::vstOut(node_.id, i), false, false, StudioTheme::vstAccent,
                                 handlers_, row.widget);
      row.out->setGeometryCollector(geometry_);
      line->addWidget(row.out);
    } else {
      // Takes up the space of the missing meter and so holds the blank at the right edge.
      line->addStretch(1);
      line->addWidget(blank(60, row.widget));  // label 34, spacing 6, jack 20
    }
    layout->addWidget(row.widget);
    rows_.push_back(row);
  }
}

// Writes the current record into the existing widgets and builds none, so rows_ must already match
// node_.
void VST3NodeCardView::syncState() {
  name_->setText(QString::fromStdString(node_.name));
  name_->setToolTip(QString::fromStdString(node_.name));
  name_->setColour(node_.bypassed ? grey(0.5) : grey(0.94));
  bypass_->setLook(bypassLook(node_.bypassed));
  const bool metering = isMetering();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // A row beyond the shorter side lacks one of the jacks, hence the null checks.
    if (rows_[i].in) rows_[i].in->setConnected(inConnected(std::int64_t(i)));
    if (rows_[i].out) rows_[i].out->setConnected(outConnected(std::int64_t(i)));
    if (rows_[i].meter) rows_[i].meter->setMeterEnabled(metering);
  }
  syncHighlights();
  // Shows the record's own channel numbers, not the row counts that cardRowCount() made of them.
  counts_->setText(QStringLiteral("%1in / %2out").arg(node_.inputChannels).arg(node_.outputChannels));
}

// Reads the pending wire start once and offers it to both jacks of each row. A jack pointer may be
// null here, which highlightIfWireStart() has to accept.
void VST3NodeCardView::syncHighlights() {
  const std::optional<JackEndpoint> pending = vm_.pendingWireStart();
  for (const Row& row : rows_) {
    highlightIfWireStart(row.in, pending);
    highlightIfWireStart(row.out, pending);
  }
}

// These accessors share cardRowPart(), which picks one member of a row by index. Even for an
// existing row the result can be null, as with the input jack of a row that has just an output.
JackPortView* VST3NodeCardView::inputJack(int channel) const {
  return cardRowPart(rows_, channel, &Row::in);
}
JackPortView* VST3NodeCardView::outputJack(int channel) const {
  return cardRowPart(rows_, channel, &Row::out);
}
LiveVST3ChannelMeter* VST3NodeCardView::meter(int channel) const {
  return cardRowPart(rows_, channel, &Row::meter);
}
QWidget* VST3NodeCardView::rowWidget(int row) const {
  return cardRowPart(rows_, row, &Row::widget);
}

}  // namespace tandrel
