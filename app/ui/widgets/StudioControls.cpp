/*
 * Draws the small widgets of the cards with QPainter and turns mouse input into signals. Setters
 * store a value and ask for a repaint, and those that can alter the size also call
 * updateGeometry() so that the layout asks for the hints again. The paint methods then read the
 * stored state and keep nothing but the text layout of StudioText. StudioText and StudioButton
 * share the TextMeasure cache for their size hints. The slider and the LED button do not change
 * their own value on input: the owner has to set it back before the new state shows.
 */
#include "widgets/StudioControls.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"

namespace tandrel {

// ---------------------------------------------------------------- StudioText

StudioText::StudioText(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), colour_(colour) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The old hint has to be read before text_ is replaced. A new text whose rounded size is the same,
// or one inside a fixed width, then costs a repaint but no new layout pass.
void StudioText::setText(const QString& text) {
  if (text == text_) return;
  const QSize before = sizeHint();
  text_ = text;
  // paintEvent() notices a changed elide width by itself but not a changed text or font, so
  // whatever replaces those must clear this flag or the old text stays on screen.
  laidOut_ = false;
  if (sizeHint() != before) updateGeometry();
  update();
}

void StudioText::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void StudioText::setFont(const QFont& font) {
  font_ = font;
  laidOut_ = false;
  updateGeometry();
  update();
}

// A width of zero or less makes sizeHint() fall back to the measured width of the text.
void StudioText::setFixedTextWidth(qreal width) {
  fixedWidth_ = width;
  updateGeometry();
}

void StudioText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

// The Preferred policy lets a layout go below the hint, down to the zero width that
// minimumSizeHint() then allows. laidOut_ can stay set, because the elide width compared in
// paintEvent() switches between -1 and the real width.
void StudioText::setElided(bool elided) {
  elided_ = elided;
  setSizePolicy(elided ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
  updateGeometry();
}

// Holds a single entry, so asking for two texts in turn measures each time. An empty text has no
// width but keeps the line height of the font, so an emptied label does not collapse vertically.
QSizeF TextMeasure::operator()(const QString& text, const QFont& font) const {
  // valid_ is needed for the first call: an empty text in the default font would match the initial
  // members and return the unset size.
  if (!valid_ || text != text_ || font != font_) {
    const QFontMetricsF fm(font);
    size_ = QSizeF(text.isEmpty() ? 0.0 : fm.horizontalAdvance(text), fm.height());
    text_ = text;
    font_ = font;
    valid_ = true;
  }
  return size_;
}

QSize StudioText::sizeHint() const {
  const QSizeF measured = measure_(text_, font_);
  const qreal width = fixedWidth_ > 0 ? fixedWidth_ : measured.width();
  // Rounded up, since a widget has whole-pixel sides: a text 41.2 wide gets 42, where truncation
  // to 41 would cut into the last glyph.
  return {int(std::ceil(width)), int(std::ceil(measured.height()))};
}

// Only an eliding text without a fixed width may shrink; the others would be clipped, so their
// minimum is the full hint.
QSize StudioText::minimumSizeHint() const {
  const QSize hint = sizeHint();
  return elided_ && fixedWidth_ <= 0 ? QSize(0, hint.height()) : hint;
}

void StudioText::paintEvent(QPaintEvent*) {
  // The laid-out text is kept between paints (cards repaint parts of
  // themselves often); it is laid out again only when the text, the font or
  // the elided width changes.
  const int elideWidth = elided_ ? width() : -1;
  // Without eliding the compared width stays -1, so resizing the widget moves the text but does
  // not lay it out again.
  if (!laidOut_ || laidOutWidth_ != elideWidth) {
    const QFontMetricsF fm(font_);
    const QString shown = elided_ ? fm.elidedText(text_, Qt::ElideRight, width()) : text_;
    // QStaticText detects rich text by default; this keeps a text containing tags from being drawn
    // as markup.
    staticText_.setTextFormat(Qt::PlainText);
    staticText_.setText(shown);
    // Does the layout here, for the font that the painter is given below. With a different painter
    // font, drawStaticText() would have to lay the text out again.
    staticText_.prepare(QTransform(), font_);
    // Measured from the shortened text, because right and centred alignment must place what is
    // drawn and not the full text.
    shownWidth_ = fm.horizontalAdvance(shown);
    lineHeight_ = fm.height();
    laidOutWidth_ = elideWidth;
    laidOut_ = true;
  }
  double x = 0;
  if (alignment_ & Qt::AlignRight) {
    x = width() - shownWidth_;
  } else if (alignment_ & Qt::AlignHCenter) {
    x = (width() - shownWidth_) / 2;
  }
  double y = (height() - lineHeight_) / 2;
  if (alignment_ & Qt::AlignTop) {
    y = 0;
  } else if (alignment_ & Qt::AlignBottom) {
    y = height() - lineHeight_;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font_);
  p.setPen(colour_);
  p.drawStaticText(QPointF(x, y), staticText_);
}

// -------------------------------------------------------------- StudioButton

StudioButton::StudioButton(const StudioButtonLook& look, QWidget* parent) : QAbstractButton(parent), look_(look) {
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);
  // Only a button with leading content may be stretched by its layout; its content stays at the
  // left edge while the background grows.
  setSizePolicy(look.leading ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// As in StudioText::setText(), the hint is taken before the look is replaced, so a mere change of
// colour does not trigger a new layout.
void StudioButton::setLook(const StudioButtonLook& look) {
  const QSize before = sizeHint();
  look_ = look;
  if (sizeHint() != before) updateGeometry();
  update();
}

// Adds up the widths of the parts present and takes the tallest height. A dot of 6, a symbol of 12
// and a text 40 wide with spacing 4 give 6 + 12 + 40 + 2 * 4 = 66. paintEvent() steps through the
// same parts with the same spacing, so a change to one must be made in the other or the content is
// no longer centred.
QSizeF StudioButton::contentSize() const {
  qreal width = 0;
  qreal height = 0;
  int parts = 0;
  if (look_.dotSize > 0) {
    width += look_.dotSize;
    height = std::max(height, look_.dotSize);
    ++parts;
  }
  if (!look_.symbol.isEmpty()) {
    width += look_.symbolPx;
    height = std::max(height, look_.symbolPx);
    ++parts;
  }
  if (!look_.text.isEmpty()) {
    const QSizeF text = measure_(look_.text, look_.font);
    width += text.width();
    height = std::max(height, text.height());
    ++parts;
  }
  // Gaps lie between parts only; without the test, a look with no parts would get a negative
  // width.
  if (parts > 1) width += look_.spacing * (parts - 1);
  return {width, height};
}

// A fixed size counts only if both sides are above zero, and it then replaces the content size and
// the padding altogether.
QSize StudioButton::sizeHint() const {
  if (!look_.fixedSize.isEmpty()) return look_.fixedSize.toSize();
  const QSizeF content = contentSize();
  return {int(std::ceil(content.width() + 2 * look_.padH)), int(std::ceil(content.height() + 2 * look_.padV))};
}

QSize StudioButton::minimumSizeHint() const { return sizeHint(); }

void StudioButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Set on the painter before anything is drawn, so the shape, dot, symbol and text all fade
  // together.
  if (!isEnabled()) p.setOpacity(0.45);
  const QRectF bounds = QRectF(rect());
  if (look_.shape != StudioButtonLook::Shape::none) {
    // A pen is centred on its path, so half the outline width would fall outside the widget and be
    // clipped. An outline of 1 moves the path in by 0.5.
    const qreal inset = look_.outlineWidth / 2;
    const QRectF shapeRect = bounds.adjusted(inset, inset, -inset, -inset);
    const QPainterPath path = look_.shape == StudioButtonLook::Shape::capsule ? capsulePath(shapeRect)
                                                                              : roundedPath(shapeRect, look_.radius);
    p.fillPath(path, look_.background);
    if (look_.outlineWidth > 0 && look_.outline.alpha() > 0) {
      p.strokePath(path, QPen(look_.outline, look_.outlineWidth));
    }
  }
  const QSizeF content = contentSize();
  // padH positions only leading content. Centred content ignores it here, and if it is wider than
  // the button it runs over both edges equally.
  qreal x = look_.leading ? look_.padH : (bounds.width() - content.width()) / 2;
  const qreal midY = bounds.height() / 2;
  if (look_.dotSize > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(look_.dotColour);
    p.drawEllipse(QRectF(x, midY - look_.dotSize / 2, look_.dotSize, look_.dotSize));
    x += look_.dotSize + look_.spacing;
  }
  if (!look_.symbol.isEmpty()) {
    const QRectF box(x, midY - look_.symbolPx / 2, look_.symbolPx, look_.symbolPx);
    drawStudioSymbol(p, box, look_.symbol, look_.symbolPx, look_.content, look_.symbolWeight);
    x += look_.symbolPx + look_.spacing;
  }
  if (!look_.text.isEmpty()) {
    const QFontMetricsF fm(look_.font);
    p.setFont(look_.font);
    p.setPen(look_.content);
    const qreal w = fm.horizontalAdvance(look_.text);
    // drawText() clips to its rectangle, so the extra unit of width leaves room for rounding of
    // the fractional advance.
    p.drawText(QRectF(x, 0, w + 1, bounds.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               look_.text);
  }
}

// ------------------------------------------------------------ PowerLEDButton

namespace {
constexpr qreal kLedSize = 5.5;
constexpr qreal kGlyphPx = 9.5;
constexpr qreal kLedSpacing = 4;
constexpr qreal kLedPadH = 7;
constexpr qreal kLedHeight = 19;
}  // namespace

PowerLEDButton::PowerLEDButton(bool isOn, QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Starts from the opposite state so that setOn() does not return early and the tooltip is set
  // for the initial state too.
  isOn_ = !isOn;
  setOn(isOn);
}

// Emits no signal, so the owner can call it from its clicked() handler.
void PowerLEDButton::setOn(bool isOn) {
  if (isOn == isOn_) return;
  isOn_ = isOn;
  setToolTip(isOn ? QStringLiteral("Active (Click to Mute/Disable)") : QStringLiteral("Muted (Click to Enable)"));
  update();
}

QColor PowerLEDButton::ledColour() const { return isOn_ ? srgb(0.188, 0.82, 0.345) : grey(0.35); }
QColor PowerLEDButton::glyphColour() const { return isOn_ ? grey(0.92) : grey(0.48); }

// The width is 2 * 7 + 5.5 + 4 + 9.5 = 33, which paintEvent() relies on for its side padding.
QSize PowerLEDButton::sizeHint() const {
  return {int(std::ceil(2 * kLedPadH + kLedSize + kLedSpacing + kGlyphPx)), int(kLedHeight)};
}

void PowerLEDButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The inset is half of the 0.8 pen used below, which keeps the stroke inside the widget.
  const QRectF bounds = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
  const QPainterPath capsule = capsulePath(bounds);
  p.fillPath(capsule, isOn_ ? white(0.11) : white(0.04));
  p.strokePath(capsule, QPen(isOn_ ? white(0.16) : white(0.07), 0.8));
  const qreal midY = height() / 2.0;
  const qreal contentWidth = kLedSize + kLedSpacing + kGlyphPx;
  // Centred in the actual width; at the hinted 33 the content of 19 starts at x = 7, equal to
  // kLedPadH.
  qreal x = (width() - contentWidth) / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(ledColour());
  p.drawEllipse(QRectF(x, midY - kLedSize / 2, kLedSize, kLedSize));
  x += kLedSize + kLedSpacing;
  drawStudioSymbol(p, QRectF(x, midY - kGlyphPx / 2, kGlyphPx, kGlyphPx), QStringLiteral("power"), kGlyphPx,
                   glyphColour(), QFont::DemiBold);
}

// -------------------------------------------------------- StudioVolumeSlider

StudioVolumeSlider::StudioVolumeSlider(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(14);
}

// Stores the value as given, even outside 0...1; clamping happens in shownValue() when it is
// drawn. No signal is emitted, so calling this in answer to valueEdited does not loop.
void StudioVolumeSlider::setValue(float value) {
  if (value == value_) return;
  value_ = value;
  update();
}

void StudioVolumeSlider::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  update();
}

void StudioVolumeSlider::setAccent(const QColor& accent) {
  accent_ = accent;
  update();
}

// The ends snap within 1.5 percent of the width, so that exact 0 and 1 are easy to hit. At a width
// of 200, x = 2 gives 0.01 and becomes 0, x = 198 gives 0.99 and becomes 1, and x = 50 stays 0.25.
// Positions outside the slider, which occur during a drag, give the nearer end. The width is taken
// as at least 1 to avoid dividing by zero.
float StudioVolumeSlider::valueAt(double x, double width) {
  const double p = x / std::max(width, 1.0);
  if (p <= 0) return 0.0f;
  if (p > 1) return 1.0f;
  const float q = float(p);
  if (q > 0.985f) return 1.0f;
  if (q < 0.015f) return 0.0f;
  return q;
}

float StudioVolumeSlider::shownValue(float value) {
  // Written as a negated comparison so that NaN, which fails every comparison, also shows as 0.
  if (!(value > 0)) return 0.0f;
  return value > 1 ? 1.0f : value;
}

// Centres the thumb, 11 wide, on the value and then keeps it within the track. At a width of 200
// the value 0.5 gives 94.5, 0 gives 0 instead of -5.5, and 1 gives 189 instead of 194.5. The
// nested min and max also work for a width below 11, where the limits cross and std::clamp would
// be undefined.
double StudioVolumeSlider::thumbX(float value, double width) {
  const double w = std::max(width, 1.0);
  return std::min(std::max(shownValue(value) * w - 5.5, 0.0), w - 11);
}

void StudioVolumeSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = std::max<double>(width(), 1.0);
  const double midY = height() / 2.0;
  const float v = shownValue(value_);
  p.fillPath(capsulePath(QRectF(0, midY - 2, w, 4)), grey(0.25));
  const double fillWidth = std::max(0.0, double(v) * w);
  // A fill narrower than the track's height of 4 still gets a valid shape, because capsulePath()
  // rounds by half the shorter side.
  if (fillWidth > 0) p.fillPath(capsulePath(QRectF(0, midY - 2, fillWidth, 4)), active_ ? accent_ : grey(0.55));
  QPainterPath thumb;
  thumb.addEllipse(QRectF(thumbX(value_, w), midY - 5.5, 11, 11));
  drawSmallShadow(p, thumb, black(0.45), 1.5, QPointF(0, 1));
  p.fillPath(thumb, Qt::white);
}

// The pressed position itself is the new value, so a click on the track jumps there and need not
// hit the thumb.
void StudioVolumeSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  emit valueEdited(valueAt(event->position().x(), width()));
}

void StudioVolumeSlider::mouseMoveEvent(QMouseEvent* event) {
  // A move event reports no button of its own, so the held buttons are tested instead.
  if (!(event->buttons() & Qt::LeftButton)) return;
  emit valueEdited(valueAt(event->position().x(), width()));
}

// ------------------------------------------------------------------- DotView

DotView::DotView(double size, const QColor& colour, QWidget* parent) : QWidget(parent), size_(size), colour_(colour) {
  // The widget side is rounded up and the circle is centred in it at its exact size: a dot of 5.5
  // sits in a widget of 6 with 0.25 free on each side.
  const int side = int(std::ceil(size));
  setFixedSize(side, side);
}

void DotView::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void DotView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(QRectF((width() - size_) / 2, (height() - size_) / 2, size_, size_));
}

// ---------------------------------------------------------------- SymbolView

SymbolView::SymbolView(const QString& symbol, double px, const QColor& colour, QSize box, QWidget* parent,
                       QFont::Weight weight)
    : QWidget(parent), symbol_(symbol), px_(px), colour_(colour), weight_(weight) {
  // The box fixes the size, so a different symbol or colour needs only a repaint and never a new
  // layout.
  setFixedSize(box);
}

void SymbolView::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void SymbolView::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawStudioSymbol(p, QRectF(rect()), symbol_, px_, colour_, weight_);
}

// --------------------------------------------------------------- StudioPanel

StudioPanel::StudioPanel(const QColor& fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

// A width of zero or less turns the outline off, whatever its colour.
void StudioPanel::setOutline(const QColor& colour, double width) {
  outline_ = colour;
  outlineWidth_ = width;
  update();
}

void StudioPanel::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

void StudioPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF body = QRectF(rect());
  p.fillPath(roundedPath(body, radius_), fill_);
  if (outlineWidth_ > 0) {
    // The outline is drawn inside the edge. Its radius shrinks by the same inset so that its curve
    // follows the fill: radius 8 with width 2 gives inset 1 and radius 7. roundedPath() raises a
    // negative result to 0.
    const double inset = outlineWidth_ / 2;
    p.strokePath(roundedPath(body.adjusted(inset, inset, -inset, -inset), radius_ - inset), QPen(outline_, outlineWidth_));
  }
}

// ---------------------------------------------------------------- BusySpinner

BusySpinner::BusySpinner(int side, QWidget* parent) : QWidget(parent) { setFixedSize(side, side); }

void BusySpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!timer_) timer_ = startTimer(83);
}

void BusySpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (timer_) killTimer(timer_);
  // Zero means no timer, so the next showEvent() starts a new one; step_ is kept and the turn
  // resumes where it stopped.
  timer_ = 0;
}

void BusySpinner::timerEvent(QTimerEvent*) {
  step_ = (step_ + 1) % 8;
  update();
}

void BusySpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  const double outer = width() / 2.0 - 0.5;
  const double inner = outer * 0.45;
  for (int i = 0; i < 8; ++i) {
    // Spoke 0 points straight up, and since y grows downwards, higher indexes follow clockwise.
    const double angle = (i * 45.0 - 90.0) * M_PI / 180.0;
    // Counts the steps since this spoke was the brightest. Adding 8 keeps the remainder from going
    // negative: at step 2, spoke 2 has age 0 and gets 1.0, spoke 1 gets 0.9, and spoke 3 has age 7
    // and gets 0.3.
    const int age = (step_ - i + 8) % 8;
    QPen pen(white(1.0 - age * 0.1), std::max(1.2, width() / 9.0), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(c + QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
               c + QPointF(std::cos(angle) * outer, std::sin(angle) * outer));
  }
}

}  // namespace tandrel
