/*
 * Supplies the shared parts of the pickers: text and symbol drawing, painted controls and lists,
 * styled fields and buttons, and the popover and sheet bases. Visibility runs through a
 * PresentationFlag in both directions: turning it false closes the popup or sheet bound to it, and
 * closing one turns it false. The flag signals only real changes, which ends that circle. The
 * segmented control and the list paint themselves and find the segment or row under the mouse from
 * the same measures, so drawing and hit tests have to stay in step.
 */
#include "pickers/PickerKit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <vector>

#include "widgets/ElidedText.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioScrollBars.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel::pickers {
namespace {

// Symbols the pickers use beyond the studio table, and their icons.
struct ExtraSymbol {
  const char* symbol;
  const char* icon;
};
const ExtraSymbol kExtraSymbols[] = {
    {"arrow.clockwise", "arrow-clockwise"},
    {"plus.circle", "plus-circle"},
    {"hifispeaker.fill", "speaker-fill"},
    {"cable.connector.horizontal", "plug-fill"},
    {"checkmark.square.fill", "check-square-fill"},
    {"square", "square"},
    {"bolt.horizontal.fill", "lightning-fill"},
};

// Returns null for a symbol outside the table, which sends drawing and lookup on to the studio
// symbols; an entry here therefore wins over a studio symbol with the same name.
const char* extraIcon(const QString& symbol) {
  for (const ExtraSymbol& entry : kExtraSymbols) {
    if (symbol == QLatin1String(entry.symbol)) return entry.icon;
  }
  return nullptr;
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// The gap a pop-up keeps from its window's edges.
constexpr int kWindowEdge = 6;

void frameScrollArea(QScrollArea* area, QWidget* content, Qt::ScrollBarPolicy vertical,
                     Qt::ScrollBarPolicy horizontal) {
  area->setWidget(content);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setVerticalScrollBarPolicy(vertical);
  area->setHorizontalScrollBarPolicy(horizontal);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  applyStudioScrollBars(area);
  area->viewport()->setAutoFillBackground(false);
  // QScrollArea::setWidget() turns the content's background fill on, so this has to come after it
  // for the colour behind the list to show through.
  content->setAutoFillBackground(false);
}

}  // namespace

// The new value is stored before the signal goes out, so a slot that sets the same value again
// returns at once. Sheets and popups rely on this when their closing clears the flag that closed
// them.
void PresentationFlag::set(bool value) {
  if (value_ == value) return;
  value_ = value;
  emit changed(value);
}

QString searchQuery(const QString& fieldText) { return fieldText.trimmed().toLower(); }

// The query has to come from searchQuery(), since only the text is lowered here: " Delay " becomes
// "delay" and then matches "Stereo Delay". An empty query matches every text.
bool matchesQuery(const QString& query, const QString& text) {
  return query.isEmpty() || text.toLower().contains(query);
}

QLabel* textLabel(const QString& text, double px, QFont::Weight weight, const QColor& colour, bool mono,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(mono ? studioMonoFont(px, weight) : studioFont(px, weight));
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  pal.setColor(QPalette::Text, colour);
  label->setPalette(pal);
  // Inside a button a widget would take the button's text role.
  label->setForegroundRole(QPalette::WindowText);
  return label;
}

ElidedLabel::ElidedLabel(const QString& text, double px, QFont::Weight weight, const QColor& colour, QWidget* parent)
    : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setFont(studioFont(px, weight));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, colour);
  setPalette(pal);
  setForegroundRole(QPalette::WindowText);
  // With the width ignored here and a minimum width of zero below, a long text cannot widen its
  // layout; paintEvent() cuts its middle to fit the width it gets.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const QString shown = elideToWidth(QFontMetricsF(font()), text(), width(), Qt::ElideMiddle);
  p.drawText(rect(), int(Qt::AlignLeft | Qt::AlignVCenter), shown);
}

bool hasPickerSymbol(const QString& symbol) { return extraIcon(symbol) || hasStudioSymbol(symbol); }

// The weight is passed on only for studio symbols; the extra icons are tinted SVG files and draw
// nothing at a size of zero or less.
void drawPickerSymbol(QPainter& painter, const QRectF& box, const QString& symbol, qreal px, const QColor& colour,
                      QFont::Weight weight) {
  const char* icon = extraIcon(symbol);
  if (!icon) {
    drawStudioSymbol(painter, box, symbol, px, colour, weight);
    return;
  }
  if (px <= 0) return;
  drawTintedIcon(painter, box, QStringLiteral(":/picker-symbols/") + QLatin1String(icon) + QStringLiteral(".svg"), px,
                 colour);
}

// ---- SymbolView ---------------------------------------------------------------

SymbolView::SymbolView(QString symbol, qreal px, QColor colour, QSize box, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), px_(px), colour_(std::move(colour)), box_(box) {
  setFixedSize(box);
}

void SymbolView::setSymbol(const QString& symbol, const QColor& colour) {
  symbol_ = symbol;
  colour_ = colour;
  update();
}

void SymbolView::setWeight(QFont::Weight weight) {
  weight_ = weight;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawPickerSymbol(p, QRectF(rect()), symbol_, px_, colour_, weight_);
}

// ---- RowButton ------------------------------------------------------------------

RowButton::RowButton(const QColor& fill, double radius, QMargins padding, int spacing, QWidget* parent)
    : QAbstractButton(parent), fill_(fill), radius_(radius), row_(new QHBoxLayout(this)) {
  row_->setContentsMargins(padding);
  row_->setSpacing(spacing);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RowButton::add(QWidget* widget, int stretch, Qt::Alignment alignment) {
  // Mouse events pass through the child to the button, so the whole row acts as one click target,
  // whatever widget lies under the pointer.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  row_->addWidget(widget, stretch, alignment);
}

void RowButton::addStretch() { row_->addStretch(1); }

QSize RowButton::sizeHint() const { return row_->sizeHint(); }
QSize RowButton::minimumSizeHint() const { return row_->minimumSize(); }

void RowButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(roundedPath(QRectF(rect()), radius_), fill_);
  if (isDown()) p.fillPath(roundedPath(QRectF(rect()), radius_), white(0.06));
}

// ---- SymbolButton ------------------------------------------------------------------

SymbolButton::SymbolButton(QString symbol, qreal px, QColor colour, QSize box, QFont::Weight weight, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), px_(px), colour_(std::move(colour)), box_(box),
      weight_(weight) {
  setFixedSize(box);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawPickerSymbol(p, QRectF(rect()), symbol_, px_, isDown() ? colour_.lighter(140) : colour_, weight_);
}

// ---- SegmentedControl ------------------------------------------------------------

SegmentedControl::SegmentedControl(QStringList labels, QWidget* parent) : QWidget(parent), labels_(std::move(labels)) {
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(24);
}

void SegmentedControl::setCurrentIndex(int index) {
  // An index out of range or equal to the current one is ignored, so the signal means a real
  // change and a slot may set the same index back without a loop.
  if (index == current_ || index < 0 || index >= labels_.size()) return;
  current_ = index;
  update();
  emit currentIndexChanged(index);
}

QRect SegmentedControl::segmentRect(int index) const {
  // Each segment gets its label's width and an equal share of the rest.
  const QFontMetricsF metrics(studioFont(11, QFont::DemiBold));
  // Widths are measured in the selected segment's heavier font, so the edges stay put when the
  // selection moves.
  std::vector<double> widths;
  double text = 0;
  for (const QString& label : labels_) {
    widths.push_back(metrics.horizontalAdvance(label));
    text += widths.back();
  }
  // A width of 200 with labels of 40 and 60 leaves 100, so each share is 50 and the segments run
  // from 0 to 90 and from 90 to 200. Labels wider than the control give a share of zero, not a
  // negative one.
  const double share = labels_.isEmpty() ? 0 : std::max(0.0, (width() - text) / labels_.size());
  double left = 0;
  for (int i = 0; i < index && i < int(widths.size()); ++i) left += widths[std::size_t(i)] + share;
  const double right = index < int(widths.size()) ? left + widths[std::size_t(index)] + share : left;
  // Both edges are rounded, not the width, so neighbouring segments meet without a gap or an
  // overlap.
  return QRect(int(std::round(left)), 0, int(std::round(right)) - int(std::round(left)), height());
}

QSize SegmentedControl::sizeHint() const {
  const QFontMetricsF metrics(studioFont(11, QFont::DemiBold));
  double w = 0;
  for (const QString& label : labels_) w += metrics.horizontalAdvance(label) + 20;
  return {int(std::ceil(w)), 24};
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.fillPath(roundedPath(frame, 6), white(0.08));
  p.setPen(QPen(white(0.12), 1));
  p.drawPath(roundedPath(frame, 6));
  for (int i = 0; i < labels_.size(); ++i) {
    const QRectF seg = QRectF(segmentRect(i)).adjusted(2, 2, -2, -2);
    if (i == current_) p.fillPath(roundedPath(seg, 5), grey(0.36));
    // A divider is drawn only between two unselected segments: with three segments and the first
    // selected, only the line before the third remains.
    if (i > 0 && i != current_ && i - 1 != current_) {
      p.setPen(QPen(white(0.15), 1));
      const double x = segmentRect(i).left() + 0.5;
      p.drawLine(QPointF(x, 6), QPointF(x, height() - 6));
    }
    p.setPen(i == current_ ? QColor(Qt::white) : grey(0.82));
    p.setFont(studioFont(11, i == current_ ? QFont::DemiBold : QFont::Medium));
    p.drawText(seg, Qt::AlignCenter, labels_[i]);
  }
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
  for (int i = 0; i < labels_.size(); ++i) {
    if (segmentRect(i).contains(event->position().toPoint())) {
      setCurrentIndex(i);
      return;
    }
  }
}

// ---- PaintedList -------------------------------------------------------------------

PaintedList::PaintedList(int rowHeight, int rowSpacing, QMargins margins, QWidget* parent)
    : QWidget(parent), rowHeight_(rowHeight), spacing_(rowSpacing), margins_(margins) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(sizeHint().height());
}

// A press still held is forgotten, because its index may mean another row after the change. The
// height is fixed anew so a surrounding scroll area sees the list's new length.
void PaintedList::setRowCount(int count) {
  count_ = std::max(0, count);
  pressed_ = -1;
  setFixedHeight(sizeHint().height());
  update();
}

QRect PaintedList::rowRect(int index) const {
  return QRect(margins_.left(), margins_.top() + index * (rowHeight_ + spacing_),
               width() - margins_.left() - margins_.right(), rowHeight_);
}

QSize PaintedList::sizeHint() const {
  // Spacing counts only between rows: three rows of 40 with a spacing of 4 take 128, plus the
  // margins. No rows leave just the margins.
  const int rows = count_ > 0 ? count_ * rowHeight_ + (count_ - 1) * spacing_ : 0;
  return {100, margins_.top() + rows + margins_.bottom()};
}

int PaintedList::rowAt(QPoint p) const {
  if (rowHeight_ <= 0) return -1;
  const int y = p.y() - margins_.top();
  // A negative y has to be turned away before the division, which rounds towards zero and would
  // put it in row 0.
  if (y < 0 || p.x() < margins_.left() || p.x() >= width() - margins_.right()) return -1;
  const int index = y / (rowHeight_ + spacing_);
  // A point in the spacing belongs to no row: with rows of 40 and a spacing of 4, y 42 gives index
  // 0 but lies past its 40 pixels, while y 45 is in row 1.
  if (index >= count_ || y - index * (rowHeight_ + spacing_) >= rowHeight_) return -1;
  return index;
}

void PaintedList::paintEvent(QPaintEvent* event) {
  if (!paintRow) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRect dirty = event->rect();
  for (int i = 0; i < count_; ++i) {
    const QRect r = rowRect(i);
    if (!r.intersects(dirty)) continue;
    p.save();
    paintRow(p, r, i);
    p.restore();
  }
}

void PaintedList::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton ? rowAt(event->position().toPoint()) : -1;
}

void PaintedList::mouseReleaseEvent(QMouseEvent* event) {
  const int row = rowAt(event->position().toPoint());
  // The press and the release have to land on the same row, and the test for a row stops -1 from
  // matching -1 when both miss.
  const bool hit = event->button() == Qt::LeftButton && row >= 0 && row == pressed_;
  pressed_ = -1;
  if (hit) emit rowClicked(row);
}

// ---- fields and buttons ------------------------------------------------------------

QLineEdit* textField(const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setPlaceholderText(placeholder);
  field->setFont(studioFont(12.5));
  field->setStyleSheet(QStringLiteral(
      "QLineEdit { background: rgba(255,255,255,18); color: white; border: 1px solid rgba(255,255,255,40);"
      " border-radius: 5px; padding: 3px 6px; selection-background-color: rgb(89,173,250); }"
      "QLineEdit:focus { border: 1px solid rgba(89,173,250,200); }"));
  QPalette pal = field->palette();
  pal.setColor(QPalette::PlaceholderText, grey(0.5));
  field->setPalette(pal);
  return field;
}

void styleDefaultButton(QPushButton* button, double px) {
  // Push buttons inside a dialog are auto-default, so Return in a text field could otherwise press
  // one of them.
  button->setAutoDefault(false);
  button->setDefault(false);
  button->setFont(studioFont(px, QFont::Medium));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgba(255,255,255,40); color: rgb(240,240,240); border: 1px solid rgba(255,255,255,30);"
      " border-radius: 5px; padding: 3px 11px; }"
      "QPushButton:pressed { background: rgba(255,255,255,64); }"
      "QPushButton:disabled { color: rgba(255,255,255,90); background: rgba(255,255,255,20); }"));
}

void styleProminentButton(QPushButton* button, const QColor& tint, double px) {
  button->setAutoDefault(false);
  button->setDefault(false);
  button->setFont(studioFont(px, QFont::DemiBold));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 5px;"
                                       " padding: 4px 12px; }"
                                       "QPushButton:pressed { background: %2; }"
                                       "QPushButton:disabled { background: rgba(255,255,255,26);"
                                       " color: rgba(255,255,255,90); }")
                            .arg(tint.name(), tint.darker(125).name()));
}

QScrollArea* scrollArea(QWidget* content, Qt::ScrollBarPolicy vertical, Qt::ScrollBarPolicy horizontal) {
  auto* area = new QScrollArea();
  frameScrollArea(area, content, vertical, horizontal);
  return area;
}

// ---- PopoverList ---------------------------------------------------------------------

PopoverList::PopoverList(QWidget* content, QWidget* parent) : QScrollArea(parent) {
  frameScrollArea(this, content, Qt::ScrollBarAsNeeded, Qt::ScrollBarAlwaysOff);
}

// updateGeometry() tells the layout to ask for the hint again; a popup panel then takes its new
// size through refit().
void PopoverList::setWantedHeight(int height) {
  if (wanted_ == height) return;
  wanted_ = height;
  updateGeometry();
}

// As tall as the owner says, whatever the content's height.
QSize PopoverList::sizeHint() const { return {QScrollArea::sizeHint().width(), wanted_}; }

// ---- PopoverPanel --------------------------------------------------------------------

PopoverPanel::PopoverPanel(PresentationFlag& isPresented, const QColor& background, QWidget* parent, Frame frame)
    : QFrame(parent, frame == Frame::popup ? Qt::Popup : Qt::Widget), isPresented_(&isPresented),
      background_(background), frame_(frame) {
  // An embedded panel belongs to the frame its presenter made.
  if (frame == Frame::popup) setAttribute(Qt::WA_DeleteOnClose);
  connect(&isPresented, &PresentationFlag::changed, this, [this](bool presented) {
    if (!presented && frame_ == Frame::popup) close();
  });
}

void PopoverPanel::popup(QWidget* anchor) {
  anchor_ = anchor;
  place();
  if (isPresented_) isPresented_->set(true);
  show();
}

void PopoverPanel::refit() {
  if (frame_ == Frame::popup && isVisible()) place();
}

// Puts the panel's top left at the anchor's bottom left, or at the parent's corner when there is
// no anchor, then fits it into that window. With neither, it keeps its wanted size at the global
// origin.
void PopoverPanel::place() {
  // Activating the layout first makes the size hint count recent changes in the content.
  if (layout()) layout()->activate();
  QSize size = sizeHint().expandedTo(minimumSize()).boundedTo(maximumSize());
  QPoint at;
  QWidget* window = nullptr;
  if (anchor_) {
    at = anchor_->mapToGlobal(QPoint(0, anchor_->height()));
    window = anchor_->window();
  } else if (parentWidget()) {
    at = parentWidget()->mapToGlobal(QPoint(0, 0));
    window = parentWidget()->window();
  }
  if (window) {
    // Inside the window: what the panel has no room for, its list scrolls.
    const QRect inside = QRect(window->mapToGlobal(QPoint(0, 0)), window->size())
                             .adjusted(kWindowEdge, kWindowEdge, -kWindowEdge, -kWindowEdge);
    // In a window 1000 wide at x 0 the inside runs from 6 to 994, so a panel of 300 asked for at
    // 900 moves to 694. The inner max keeps the upper bound from falling below the lower one when
    // the panel is wider than the window, as std::clamp requires.
    at.setX(std::clamp(at.x(), inside.left(), std::max(inside.left(), inside.right() + 1 - size.width())));
    // The room below the anchor limits the height, but the panel never gets smaller than its
    // minimum hint, even if it then passes the window's edge.
    size.setHeight(std::max(minimumSizeHint().height(), std::min(size.height(), inside.bottom() + 1 - at.y())));
  }
  // The panel's own rectangle (move() would place its frame).
  setGeometry(QRect(at, size));
}

void PopoverPanel::dismiss() {
  if (isPresented_) isPresented_->set(false);
  // The flag's signal normally closes a popup already; this covers a flag that was false before or
  // is gone. An embedded panel only clears the flag and leaves the closing to its host.
  if (frame_ == Frame::popup) close();
}

void PopoverPanel::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // A panel can be hidden and shown again; appeared() goes out for the first time only.
  if (appeared_) return;
  appeared_ = true;
  emit appeared();
}

void PopoverPanel::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // A click outside closes a popup without going through dismiss(), so the flag is cleared here.
  // An embedded panel may be hidden along with its host and still count as presented.
  if (frame_ == Frame::popup && isPresented_) isPresented_->set(false);
}

void PopoverPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background_);
  if (frame_ == Frame::popup) {
    p.setPen(QPen(white(0.1), 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
}

// ---- SheetDialog ----------------------------------------------------------------------

SheetDialog::SheetDialog(PresentationFlag& isPresented, const QColor& background, QWidget* parent)
    : QDialog(parent, Qt::Sheet), isPresented_(&isPresented), background_(background) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  setModal(true);
  setSizeGripEnabled(false);
  connect(&isPresented, &PresentationFlag::changed, this, [this](bool presented) {
    // done() hides the dialog before it clears the flag, so the visibility test stops a second
    // closing. The base version is called because the flag is already false here.
    if (!presented && isVisible()) QDialog::done(QDialog::Rejected);
  });
}

void SheetDialog::present() {
  if (isPresented_) isPresented_->set(true);
  open();
}

void SheetDialog::dismiss() { done(QDialog::Rejected); }

void SheetDialog::done(int result) {
  // The base call comes first so the dialog is hidden when the flag's signal arrives. Deletion on
  // close is deferred, so the members can still be read afterwards.
  QDialog::done(result);
  if (isPresented_) isPresented_->set(false);
}

void SheetDialog::keyPressEvent(QKeyEvent* event) {
  // Plain Escape is swallowed while escapeCloses_ is false; QDialog would otherwise reject the
  // dialog.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && !escapeCloses_) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void SheetDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background_);
}

}  // namespace tandrel::pickers
