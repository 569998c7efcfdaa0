/*
 * Draws the mixer's fader and pan slider and turns pointer positions into values. Each control
 * keeps the last value its owner set and paints from it. The mouse handlers convert the pointer
 * position and emit changed() without touching that stored value, so the picture moves only once
 * the owner calls setValue() or setPan(). Stored values stay unclamped; the static geometry
 * helpers clamp them for drawing.
 */
#include "widgets/MixerControls.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"

namespace tandrel {

// -------------------------------------------------------- MixerVerticalFader

MixerVerticalFader::MixerVerticalFader(double height, QWidget* parent) : QWidget(parent), height_(height) {
  setFixedSize(int(width), int(std::ceil(height)));
  setToolTip(QStringLiteral("Drag to adjust fader (double-click to reset to 0.0 dB)"));
}

// Setting the same value again costs no repaint, and no signal is emitted, so an owner may call
// this while handling changed() without a loop.
void MixerVerticalFader::setValue(float value) {
  if (value == value_) return;
  value_ = value;
  update();
}

void MixerVerticalFader::setMuted(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  update();
}

void MixerVerticalFader::setAccent(const QColor& accent) {
  accent_ = accent;
  update();
}

// The thumb stays wholly inside the fader, so its top edge moves over the height less the thumb.
// The floor of 1 keeps valueAt() from dividing by zero on a very short fader.
double MixerVerticalFader::travel(double height) { return std::max(height - thumbHeight, 1.0); }

float MixerVerticalFader::clampedValue(float value) {
  // Written as a negation so that NaN also ends up as 0.
  if (!(value > 0)) return 0.0f;
  return value > 1 ? 1.0f : value;
}

// Top edge of the thumb, measured down from the top: height 112 gives a travel of 98, so 0.8 puts
// it at 19.6.
double MixerVerticalFader::thumbOffset(float value, double height) {
  return travel(height) * (1.0 - double(clampedValue(value)));
}

// Inverse of thumbOffset() for the thumb's centre, hence the half thumb height: on a 112 fader, y
// 26.6 gives 1 - 19.6 / 98 = 0.8. A drag can leave the widget, so both ends are limited.
float MixerVerticalFader::valueAt(double y, double height) {
  const float fraction = float((y - thumbHeight / 2) / travel(height));
  const float v = 1.0f - fraction;
  if (v < 0) return 0.0f;
  if (v > 1) return 1.0f;
  return v;
}

double MixerVerticalFader::tickY(int index, double height) {
  const double band = std::max(height - thumbHeight, 0.0);
  // Ticks at the top, at unity, at half and quarter travel and at the bottom.
  static constexpr double kPositions[5] = {1.0, unityPosition, 0.5, 0.25, 0.0};
  // Adding half a thumb lines each tick up with the thumb's centre at that value: tick 1 at height
  // 112 is 7 + 98 * 0.2 = 26.6.
  return thumbHeight / 2 + band * (1.0 - kPositions[std::clamp(index, 0, 4)]);
}

void MixerVerticalFader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double h = height_;
  // Here width is the class constant, which hides QWidget::width().
  const double cx = width / 2;
  const float m = clampedValue(value_);

  // Scale ticks.
  for (int i = 0; i < 5; ++i) {
    const bool longTick = i == 1;
    const double tw = longTick ? 18 : 12;
    const double y = tickY(i, h);
    p.fillRect(QRectF(cx - tw / 2, y - 0.5, tw, 1), longTick ? white(0.45) : white(0.14));
  }
  // Track.
  const QPainterPath track = roundedPath(QRectF(cx - 3, 0, 6, h), 2.5);
  p.fillPath(track, grey(0.08));
  p.strokePath(roundedPath(QRectF(cx - 3 + 0.4, 0.4, 6 - 0.8, h - 0.8), 2.5), QPen(white(0.08), 0.8));
  // Level fill, growing from the bottom.
  const double fill = std::max(double(m) * h, 2.0);
  // The fill is scaled to the full height, not to the travel, yet its top edge always falls behind
  // the thumb, which is painted later. At 0.8 of 112 it ends at y 22.4, under a thumb spanning
  // 19.6 to 33.6.
  p.fillPath(roundedPath(QRectF(cx - 2, h - fill, 4, fill), 2), withAlpha(muted_ ? grey(0.35) : accent_, 0.85));
  // Thumb.
  const QRectF thumb(cx - 11, thumbOffset(value_, h), 22, thumbHeight);
  const QPainterPath thumbPath = roundedPath(thumb, 3);
  drawSmallShadow(p, thumbPath, black(0.55), 2, QPointF(0, 1));
  QLinearGradient gradient(thumb.topLeft(), thumb.bottomLeft());
  gradient.setColorAt(0, grey(0.88));
  gradient.setColorAt(1, grey(0.62));
  p.fillPath(thumbPath, gradient);
  p.fillRect(QRectF(cx - 8, thumb.center().y() - 0.75, 16, 1.5), muted_ ? srgb(0.85, 0.25, 0.25) : grey(0.14));
}

void MixerVerticalFader::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  emit changed(valueAt(event->position().y(), height_));
}

void MixerVerticalFader::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  emit changed(valueAt(event->position().y(), height_));
}

void MixerVerticalFader::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The first press of the double-click has already emitted its own position, so the owner
  // receives that value before unity.
  emit changed(unityPosition);
}

// ------------------------------------------------------------ MixerPanSlider

namespace {
QFont panLabelFont() { return studioMonoFont(8.5); }
constexpr double kPanLabelGap = 2;
}  // namespace

MixerPanSlider::MixerPanSlider(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
  setToolTip(QStringLiteral("Drag pan Left / Right (double-click to center)"));
}

QSize MixerPanSlider::sizeHint() const {
  return {56, int(std::ceil(areaHeight + kPanLabelGap + QFontMetricsF(panLabelFont()).height()))};
}

QSize MixerPanSlider::minimumSizeHint() const { return {10, sizeHint().height()}; }

void MixerPanSlider::setPan(float pan) {
  if (pan == pan_) return;
  pan_ = pan;
  update();
}

void MixerPanSlider::setAccent(const QColor& accent) {
  accent_ = accent;
  update();
}

float MixerPanSlider::clampedPan(float pan) {
  if (!(pan > -1)) return -1.0f;
  return pan > 1 ? 1.0f : pan;
}

// Snapping comes before the clamp and leaves a gap around the centre: at width 56, x 29 gives
// 0.036 and becomes 0, while x 30 gives 0.071 and stays.
float MixerPanSlider::panAt(double x, double width) {
  const double w = std::max(width, 1.0);
  float p = float(x / w * 2.0 - 1.0);
  if (std::fabs(p) < 0.06f) p = 0.0f;
  return std::clamp(p, -1.0f, 1.0f);
}

// Centres the 9 px thumb on the pan position, then keeps it inside the area: at width 56, pan 0
// gives 23.5, and pan 1 gives 47 instead of 51.5.
double MixerPanSlider::thumbX(float pan, double width) {
  const double w = std::max(width, 1.0);
  const double x = (double(clampedPan(pan)) + 1.0) * 0.5 * w;
  return std::min(std::max(x - 4.5, 0.0), w - 9);
}

QString MixerPanSlider::label(float pan) {
  if (std::fabs(pan) < 0.03f) return QStringLiteral("C");
  const long percent = std::lround(std::fabs(double(pan)) * 100.0);
  return (pan < 0 ? QStringLiteral("L") : QStringLiteral("R")) + QString::number(percent);
}

// Uses the same 0.03 threshold as label(), so the grey colour and the text "C" appear together.
QColor MixerPanSlider::labelColour() const { return std::fabs(pan_) < 0.03f ? grey(0.52) : accent_; }

void MixerPanSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = std::max<double>(width(), 1.0);
  const double c = w * 0.5;
  const double x = (double(clampedPan(pan_)) + 1.0) * 0.5 * w;
  const double midY = areaHeight / 2;
  p.fillPath(capsulePath(QRectF(0, midY - 2, w, 4)), grey(0.2));
  p.fillRect(QRectF(c - 0.5, midY - 4, 1, 8), white(0.35));
  p.fillPath(capsulePath(QRectF(std::min(x, c), midY - 2, std::max(std::fabs(x - c), 2.0), 4)),
             withAlpha(accent_, 0.85));
  QPainterPath thumb;
  thumb.addEllipse(QRectF(thumbX(pan_, w), midY - 4.5, 9, 9));
  drawSmallShadow(p, thumb, black(0.5), 1, QPointF(0, 0.5));
  p.fillPath(thumb, Qt::white);

  const QFont font = panLabelFont();
  p.setFont(font);
  p.setPen(labelColour());
  p.drawText(QRectF(0, areaHeight + kPanLabelGap, w, QFontMetricsF(font).height()), Qt::AlignCenter, label(pan_));
}

void MixerPanSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Remembers whether the drag began on the slider area and not on the label below. It is not
  // cleared on release; mouseMoveEvent() also checks the held button, and the next press sets it
  // anew.
  pressed_ = event->position().y() <= areaHeight;
  if (pressed_) emit changed(panAt(event->position().x(), width()));
}

void MixerPanSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_ || !(event->buttons() & Qt::LeftButton)) return;
  emit changed(panAt(event->position().x(), width()));
}

void MixerPanSlider::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || event->position().y() > areaHeight) return;
  emit changed(0.0f);
}

}  // namespace tandrel
