// The Advanced layout: cards placed freely on a dot grid at the positions
// stored in the document. This file computes where each card lies, how big
// the canvas is, where the grid's dots are, and the arithmetic of dragging
// a card, without widgets.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceRecords.h"

namespace tandrel::canvas {

enum class CardKind { source, plugin, mixer, virtualOutput, physicalOutput };

struct PlacedCard {
  CardKind kind;
  std::string id;  // node id; empty for the virtual output
  QRectF frame;    // top-left corner at the card's position, its width and real height
};

struct FreeFormGeometry {
  std::vector<PlacedCard> cards;  // in stacking order, bottom to top
  QSizeF canvasSize;
};

// Height of a card by kind and node id; cards not measured yet are taken
// with an estimate of their kind.
using CardHeightFn = std::function<double(CardKind, const std::string&)>;

// A typical height of each kind of card, used before the card is measured.
double estimatedCardHeight(CardKind kind);

// Places every card of the device. A stored axis is used as stored; an unset
// x takes its kind's column. An unset y takes its kind's default row unless
// a card of the same column would lie under it there: then the card goes
// below the lowest card of that column, so it never covers another card's
// jacks (this holds for a duplicated plug-in node, which has no position).
// The canvas is at least 1060 x 680, reaches 340 / 400 points beyond the
// largest stored coordinates, and 40 points beyond every card's extent.
FreeFormGeometry freeFormGeometry(const VirtualDeviceModel& device, const CardHeightFn& heightOf);

// Centres of the dot grid of a canvas of the given size: every 24 points
// from (16, 16) while inside; none when the height is 16 or less.
std::vector<QPointF> dotGridCentres(const QSizeF& canvasSize);

// The card being moved. A press becomes a move once the pointer has gone
// 5 points from where it was pressed; the card then follows the pointer,
// held 8 points from the top and left edges, and the drop position is
// committed once at release.
class CardDrag {
 public:
  static constexpr double kThreshold = 5.0;
  static constexpr double kEdge = 8.0;

  explicit CardDrag(QPointF position) : position_(position) {}

  // Pointer moved by `translation` since the press.
  void move(QPointF translation);
  // Released at `translation`; returns the drop position when the press
  // had become a move.
  std::optional<QPointF> release(QPointF translation);

  bool isDragging() const { return dragging_; }
  // Where the card is drawn now.
  QPointF placement() const;

 private:
  QPointF position_;
  QPointF delta_;
  bool dragging_ = false;
};

}  // namespace tandrel::canvas
