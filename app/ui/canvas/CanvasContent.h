// The scrolled content of the canvas: its coordinates are the canvas
// coordinates every card, jack and wire is measured in. It shows the cards
// of one device in the Basic layout (three lanes with headers, add buttons
// and placeholders) or the Advanced layout (a dot grid with cards dragged
// freely), and takes the clicks that no card, jack or wire takes.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canvas/BasicLayout.h"
#include "canvas/FreeFormLayout.h"
#include "model/DeviceRecords.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/JackPortView.h"

class QPainter;

namespace tandrel {
class LayoutGeometryCollector;
}

namespace tandrel::canvas {

class PillButton;

// Makes and updates the node cards the layouts place.
class CanvasCardFactory {
 public:
  struct Context {
    const VirtualDeviceModel* device = nullptr;
    JackHandlers handlers;
    LayoutGeometryCollector* geometry = nullptr;
    bool advancedLayout = false;
  };
  virtual ~CanvasCardFactory() = default;
  // A new card for a node (the virtual output has an empty id); nullptr
  // when there is no card for this kind.
  virtual QWidget* create(CardKind kind, const std::string& nodeId, const Context& context, QWidget* parent) = 0;
  // Brings a card up to date with the device.
  virtual void update(QWidget* card, CardKind kind, const std::string& nodeId, const Context& context) = 0;
};

class CanvasContent : public QWidget {
  Q_OBJECT
 public:
  CanvasContent(CanvasCardFactory& factory, QWidget* parent = nullptr);
  ~CanvasContent() override;

  void setContext(const CanvasCardFactory::Context& context);
  // Room above the Basic layout's lanes for this many wire tracks.
  void setAboveTrackCount(int count);

  bool isAdvanced() const { return advanced_; }
  // A card is being moved (the pointer went past the threshold and is still
  // pressed).
  bool isMovingCard() const { return drag_ && drag_->drag.isDragging(); }
  // The middle lane's frame in the Basic layout, else the zero rectangle.
  QRectF middleLaneRect() const;
  QWidget* card(CardKind kind, const std::string& nodeId) const;
  // The height a node's card of the shown device is drawn with; none for a
  // device not shown or a node without a card.
  std::optional<double> drawnCardHeight(const std::string& deviceId, RouterViewModel::CanvasCard card,
                                        const std::string& nodeId) const;
  const BasicLayoutGeometry& basicGeometry() const { return basic_; }
  const FreeFormGeometry& freeFormGeometry() const { return freeForm_; }
  PillButton* addButton(Lane lane) const { return addButtons_[static_cast<int>(lane)]; }
  QWidget* pluginPlaceholder() const { return fxButton_; }

  // Lays the cards out now (else on the next turn of the event loop).
  void relayout();

 signals:
  void backgroundClicked();
  void addSourceClicked(QWidget* anchor);
  void addPluginClicked();
  void addOutputClicked(QWidget* anchor);
  // A card of the Advanced layout was dropped at a new position.
  void cardDropped(CardKind kind, const QString& nodeId, QPointF position);
  // Cards moved (relayout or drag): the overlay must follow.
  void cardsMoved();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Key = std::pair<CardKind, std::string>;
  struct Drag {
    Key key;
    QPointF pressAt;
    CardDrag drag;
  };

  void reconcileCards();
  void scheduleRelayout();
  double cardHeight(QWidget* card, double width) const;
  void layoutBasic();
  void layoutFreeForm();
  std::optional<Key> cardAt(QPointF point) const;
  // Puts the widgets in this stacking order, bottom to top, above the others.
  void restack(const std::vector<QWidget*>& order);
  void paintDotGrid(QPainter& painter, const QRect& area);
  // What the shadow of a lifted card with this frame covers, and its picture.
  static QRect liftedShadowBounds(const QRect& card);
  static QPixmap liftedShadowPicture(QSize card, qreal dpr);

  CanvasCardFactory& factory_;
  CanvasCardFactory::Context context_;
  std::optional<VirtualDeviceModel> device_;
  bool advanced_ = false;
  int aboveTracks_ = 0;
  std::map<Key, QPointer<QWidget>> cards_;
  BasicLayoutGeometry basic_;
  FreeFormGeometry freeForm_;
  PillButton* addButtons_[3] = {nullptr, nullptr, nullptr};
  QWidget* fxButton_ = nullptr;
  std::optional<Drag> drag_;
  bool relayoutScheduled_ = false;
  QPixmap dotTile_;
  QPixmap liftedShadow_;
};

}  // namespace tandrel::canvas
