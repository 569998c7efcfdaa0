// The wires of the shown device, laid over the cards of the canvas content
// in two layers: one paints (it takes no mouse input, and keeps the drawn
// wires in a cached picture so the 30 Hz meters beneath never make it
// redraw them), the other takes clicks and hovers only inside the wires'
// hit bands and shown delete buttons (its mask), so everything else goes
// through to the cards and jacks below.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "canvas/JackWiring.h"
#include "canvas/WireRouting.h"
#include "model/DeviceRecords.h"

namespace tandrel::canvas {

// Everything the overlay draws from.
struct WireOverlayInputs {
  std::optional<VirtualDeviceModel> device;
  JackPositions jackPositions;
  std::map<std::string, QRectF> cardRects;  // plug-in and mixer cards by node id
  QRectF middleLaneRect;                    // zero outside the Basic layout
  std::optional<std::string> selectedWireId;
  std::optional<std::string> hoveredWireId;
  std::optional<QPointF> dragStartPoint;
  std::optional<QPointF> dragCurrentPoint;
};

// One drawn wire.
struct WireView {
  std::string id;
  QPainterPath path;
  QPointF labelPoint;
  WireStroke stroke;
  QPainterPath hoverShape;  // hit band, plus the delete button while shown
  bool showsDeleteButton = false;
};

struct WireScene {
  std::vector<WireView> wires;  // document order; later wires on top
  std::optional<QPainterPath> pendingWire;
  WireLayouts layouts;
};

// Computes every wire's route, colour and hit shapes once per change.
WireScene buildWireScene(const WireOverlayInputs& inputs, const WirePalette& palette);

// The palette of the studio theme.
WirePalette studioWirePalette();

// Paints a scene (for the paint layer and for tests).
void paintWireScene(QPainter& painter, const WireScene& scene, const WirePalette& palette);

class WireOverlay : public QObject {
  Q_OBJECT
 public:
  // Both layers become children of `content`, over its other children.
  explicit WireOverlay(QWidget* content);
  ~WireOverlay() override;

  void setInputs(WireOverlayInputs inputs);
  const WireOverlayInputs& inputs() const { return inputs_; }
  const WireScene& scene() const { return scene_; }

  QWidget* paintLayer() const;
  QWidget* hitLayer() const;
  // Keeps both layers above the cards and as large as the content.
  void raiseAndFit();

  // The wire whose hover shape holds a point (topmost), ignoring jacks.
  std::optional<std::string> wireAt(QPointF point) const;
  // The shown delete button at a point.
  std::optional<std::string> deleteButtonAt(QPointF point) const;

 signals:
  void selectWire(const QString& wireId);
  void hoverWire(const std::optional<QString>& wireId);
  void deleteWire(const QString& wireId);

 private:
  friend class WireHitLayer;
  void rebuild();

  WireOverlayInputs inputs_;
  WireScene scene_;
  WirePalette palette_;
  QPointer<QWidget> paint_;
  QPointer<QWidget> hit_;
  std::optional<std::string> reportedHover_;
};

}  // namespace tandrel::canvas
