// The round connector of one channel of one node. It draws its state
// (connected, hovered, dragging, highlighted) and turns pointer gestures into
// exactly one of three reports to its owner: a tap, a drag step or the end of
// a drag. It decides nothing about wiring.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "viewmodel/JackEndpoint.h"
#include "widgets/StudioTheme.h"

namespace tandrel {

class LayoutGeometryCollector;

// The canvas's three wiring handlers, handed by the cards to their jacks
// unchanged. Points are in canvas content coordinates.
struct JackHandlers {
  std::function<void(const JackEndpoint&)> onTap;
  std::function<void(const JackEndpoint&, QPointF)> onDragChanged;
  std::function<void(const JackEndpoint&, QPointF)> onDragEnded;
};

// How a jack looks in one state.
struct JackAppearance {
  QColor ring;
  double ringWidth;
  QColor dot;
  double scale;
};

class JackPortView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int boxSize = 20;
  static constexpr double dragThreshold = 4;

  JackPortView(JackEndpoint::Role role, bool isConnected, bool isHighlighted, const QColor& accent,
               JackHandlers handlers, QWidget* parent = nullptr);
  ~JackPortView() override;

  const JackEndpoint::Role& role() const { return role_; }
  void setRole(const JackEndpoint::Role& role);
  void setConnected(bool connected);
  void setHighlighted(bool highlighted);
  void setAccent(const QColor& accent);
  void setHandlers(JackHandlers handlers) { handlers_ = std::move(handlers); }
  // Reports the jack's centre to `collector` and takes its content widget as
  // the coordinate space of every report; without one the jack's window is.
  void setGeometryCollector(LayoutGeometryCollector* collector);

  bool isConnected() const { return connected_; }
  bool isHighlighted() const { return highlighted_; }
  bool isHovered() const { return hovered_; }
  bool isDraggingWire() const { return dragging_; }
  // The jack's centre in the coordinate space.
  QPointF centrePoint() const;
  JackAppearance appearance() const { return appearanceFor(highlighted_, hovered_ || dragging_, connected_, accent_); }

  static JackAppearance appearanceFor(bool highlighted, bool active, bool connected, const QColor& accent);

  QSize sizeHint() const override { return {boxSize, boxSize}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* coordinateSpace() const;
  QPointF toSpace(const QPointF& localPos) const;
  JackEndpoint endpoint() const { return JackEndpoint(role_, centrePoint()); }

  JackEndpoint::Role role_;
  bool connected_;
  bool highlighted_;
  QColor accent_;
  JackHandlers handlers_;
  QPointer<LayoutGeometryCollector> collector_;
  bool hovered_ = false;
  bool dragging_ = false;
  bool pressed_ = false;
  QPointF pressPoint_;
};

}  // namespace tandrel
