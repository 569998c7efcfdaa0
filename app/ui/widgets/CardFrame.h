// The frame every node card shares: a body on StudioTheme::cardBg clipped to
// a rounded rectangle, bands of its child rows painted in their own colours
// (the header strip, dividers), an outline and a drop shadow.
//
// The shadow is drawn by a sibling widget stacked under the card, from a
// blurred image cached per size and look, so the card's own repaints (meters
// at 30 Hz) never redraw or re-blur it.
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <utility>
#include <vector>

namespace tandrel {

class CardShadowWidget;
class LayoutGeometryCollector;

struct CardShadowLook {
  QColor colour;
  double radius = 5;
  QPointF offset{0, 2};
  bool operator==(const CardShadowLook&) const = default;
};

class CardFrame : public QWidget {
  Q_OBJECT
 public:
  static constexpr double defaultCornerRadius = 10;

  explicit CardFrame(QWidget* parent = nullptr);

  void setCornerRadius(double radius);
  double cornerRadius() const { return radius_; }
  ~CardFrame() override;

  void setOutline(const QColor& colour, double width);
  void setShadow(const CardShadowLook& look);
  QColor outlineColour() const { return outline_; }
  double outlineWidth() const { return outlineWidth_; }
  const CardShadowLook& shadow() const { return shadow_; }

  // Paints the rectangle of `row` (a child) in `colour` behind it.
  void addBand(QWidget* row, const QColor& colour);

  // Reports the card's frame as the frame of `nodeId` to the collector.
  void reportFrame(LayoutGeometryCollector* collector, const std::string& nodeId);

  // The blurred shadow image of a body of `size` (device-independent), with
  // the offset of its top-left corner from the body's.
  static QImage shadowImage(QSize size, double cornerRadius, const CardShadowLook& look, QPoint* topLeft);
  // The same as a nine-part tile: the picture, and the column and row of it
  // that are stretched to reach the shadow's size; (-1, -1) when the
  // picture is the whole shadow (a body too small for a tile).
  struct ShadowTile {
    QImage image;
    QPoint middle{-1, -1};
  };
  static ShadowTile shadowTile(QSize size, double cornerRadius, const CardShadowLook& look, QPoint* topLeft);

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* event) override;

 private:
  void placeShadow();
  void paintBody(QPainter& painter) const;

  // What the cached picture of the body was drawn for.
  struct BodyKey {
    QSize size;
    qreal dpr = 1;
    double radius = 0;
    QColor outline;
    double outlineWidth = 0;
    std::vector<std::pair<QRect, QColor>> bands;
    bool operator==(const BodyKey&) const = default;
  };

  double radius_ = defaultCornerRadius;
  QColor outline_;
  double outlineWidth_ = 1;
  CardShadowLook shadow_;
  struct Band {
    QPointer<QWidget> row;
    QColor colour;
  };
  std::vector<Band> bands_;
  QPointer<CardShadowWidget> shadowWidget_;
  QPointer<LayoutGeometryCollector> collector_;
  QPixmap body_;
  BodyKey bodyKey_;
};

}  // namespace tandrel
