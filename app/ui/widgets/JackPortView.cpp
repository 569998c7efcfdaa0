/*
 * Paints a jack from cached pictures and turns a left-button press, its moves and its release into
 * wiring reports. The press stores its point, a move past the threshold starts the drag, and the
 * release picks between drag end and tap; pressed_, dragging_ and pressPoint_ carry the gesture
 * between these events. Points are mapped into the collector's content widget, or else into the
 * window, so they can be compared with each other and with the reported centre.
 */
#include "widgets/JackPortView.h"

#include <QEnterEvent>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QImage>
#include <cmath>

#include "widgets/LayoutGeometry.h"

namespace tandrel {

JackPortView::JackPortView(JackEndpoint::Role role, bool isConnected, bool isHighlighted, const QColor& accent,
                           JackHandlers handlers, QWidget* parent)
    : QWidget(parent),
      role_(std::move(role)),
      connected_(isConnected),
      highlighted_(isHighlighted),
      accent_(accent),
      handlers_(std::move(handlers)) {
  setFixedSize(boxSize, boxSize);
  setAttribute(Qt::WA_Hover);
}

// The collector is held by a QPointer, null once it has died, so jack and collector may be
// destroyed in either order.
JackPortView::~JackPortView() {
  if (collector_) collector_->untrack(this);
}

void JackPortView::setRole(const JackEndpoint::Role& role) {
  if (role == role_) return;
  role_ = role;
  if (collector_) collector_->trackJack(this, role_);
}

void JackPortView::setConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  update();
}

void JackPortView::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  update();
}

void JackPortView::setAccent(const QColor& accent) {
  if (accent == accent_) return;
  accent_ = accent;
  update();
}

void JackPortView::setGeometryCollector(LayoutGeometryCollector* collector) {
  if (collector == collector_) return;
  if (collector_) collector_->untrack(this);
  collector_ = collector;
  if (collector_) collector_->trackJack(this, role_);
}

// Highlighted wins over active, and active over connected. An unconnected jack under the pointer
// gets an accent ring of 1.1 and a white dot at scale 1.24; being connected would only widen the
// ring to 1.8.
JackAppearance JackPortView::appearanceFor(bool highlighted, bool active, bool connected, const QColor& accent) {
  const double scale = highlighted || active ? 1.24 : 1.0;
  if (highlighted) return {accent, 1.8, Qt::white, scale};
  if (active) return {accent, connected ? 1.8 : 1.1, Qt::white, scale};
  if (connected) return {white(0.35), 1.8, accent, scale};
  return {white(0.35), 1.1, grey(0.28), scale};
}

QWidget* JackPortView::coordinateSpace() const {
  QWidget* content = collector_ ? collector_->content() : nullptr;
  // mapTo() needs an ancestor as its target, so a jack not placed inside the content falls back to
  // its window.
  if (content && content->isAncestorOf(this)) return content;
  return window();
}

QPointF JackPortView::centrePoint() const {
  QWidget* space = coordinateSpace();
  const QPointF origin = space == this ? QPointF(0, 0) : QPointF(mapTo(space, QPoint(0, 0)));
  return QRectF(origin, QSizeF(boxSize, boxSize)).center();
}

QPointF JackPortView::toSpace(const QPointF& localPos) const {
  QWidget* space = coordinateSpace();
  return space == this ? localPos : mapTo(space, localPos);
}

void JackPortView::paintEvent(QPaintEvent*) {
  // A jack has a handful of looks; each is drawn once and kept, since jacks
  // repaint whenever a wire over them or a meter beside them does.
  const JackAppearance look = appearance();
  const qreal dpr = devicePixelRatioF();
  // Images, not pixmaps: the table outlives the application object.
  static QHash<QString, QImage> pictures;
  // The key holds every value that varies between pictures; a new one must join it, or jacks would
  // share a wrong picture.
  const QString key = QStringLiteral("%1/%2/%3/%4/%5")
                          .arg(look.ring.rgba())
                          .arg(look.ringWidth)
                          .arg(look.dot.rgba())
                          .arg(look.scale)
                          .arg(dpr);
  auto found = pictures.find(key);
  if (found == pictures.end()) {
    if (pictures.size() > 64) pictures.clear();
    QImage picture((QSizeF(boxSize, boxSize) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // With the origin in the middle, scaling grows the jack evenly. The widest look reaches 7 *
    // 1.24 + 0.9 * 1.24 = 9.8, just inside the box's half side of 10.
    p.translate(boxSize / 2.0, boxSize / 2.0);
    p.scale(look.scale, look.scale);
    const QRectF ring(-7, -7, 14, 14);
    p.setBrush(grey(0.1));
    p.setPen(QPen(look.ring, look.ringWidth));
    p.drawEllipse(ring);
    p.setPen(Qt::NoPen);
    p.setBrush(look.dot);
    p.drawEllipse(QRectF(-3.25, -3.25, 6.5, 6.5));
    p.end();
    found = pictures.insert(key, picture);
  }
  QPainter p(this);
  p.drawImage(0, 0, *found);
}

void JackPortView::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void JackPortView::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void JackPortView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // Only a press inside the circle inscribed in the box starts the gesture.
  const QPointF offset = event->position() - QPointF(boxSize / 2.0, boxSize / 2.0);
  if (std::hypot(offset.x(), offset.y()) > boxSize / 2.0) {
    event->ignore();
    return;
  }
  pressed_ = true;
  dragging_ = false;
  pressPoint_ = toSpace(event->position());
}

void JackPortView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  const QPointF location = toSpace(event->position());
  const QPointF delta = location - pressPoint_;
  // A move of (3, 3) is 4.24 long and starts the drag, (2, 3) at 3.61 does not. Once dragging,
  // moves are reported even back near the press point.
  if (std::hypot(delta.x(), delta.y()) >= dragThreshold || dragging_) {
    if (!dragging_) {
      dragging_ = true;
      update();
    }
    if (handlers_.onDragChanged) handlers_.onDragChanged(endpoint(), location);
  }
}

void JackPortView::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  const QPointF location = toSpace(event->position());
  const QPointF delta = location - pressPoint_;
  // A drag brought back within the threshold ends as a tap: the owner gets onTap and no
  // onDragEnded.
  const bool endsDrag = dragging_ && std::hypot(delta.x(), delta.y()) >= dragThreshold;
  // The state is settled before the handler runs, so one that asks isDraggingWire() gets false.
  dragging_ = false;
  update();
  if (endsDrag) {
    if (handlers_.onDragEnded) handlers_.onDragEnded(endpoint(), location);
  } else if (handlers_.onTap) {
    handlers_.onTap(endpoint());
  }
}

}  // namespace tandrel
