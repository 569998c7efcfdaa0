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
#include <unordered_map>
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

  bool operator==(const WireOverlayInputs&) const = default;
};

// One drawn wire.
struct WireView {
  std::string id;
  QPainterPath path;
  QPointF labelPoint;
  WireStroke stroke;
  QPainterPath hoverShape;  // hit band, plus the delete button while shown
  bool showsDeleteButton = false;
  QRegion hoverRegion;      // the pixels of the hover shape
  QRegion paintRegion;      // every pixel the wire and its delete button paint
};

struct WireScene {
  std::vector<WireView> wires;  // document order; later wires on top
  std::optional<QPainterPath> pendingWire;
  WireLayouts layouts;
};

// The geometry of each wire as last computed, with what it was computed
// from: a wire whose route depends on nothing that changed keeps its path
// and hit band instead of computing them again.
class WireGeometryCache {
 public:
  struct Entry {
    RouteInput dependencies;
    WireRoute route;
    QPainterPath hitBand;
    QRegion hitRegion;
    QRegion paintRegion;  // the pixels its widest stroke can touch
  };
  // The entry for a wire's route input, computed only when it differs.
  const Entry& geometry(const std::string& wireId, const RouteInput& input);
  // Forgets the wires not asked for since the last call.
  void sweep();
  // Routes computed (not found in the cache) so far.
  std::size_t computed() const { return computed_; }

 private:
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Entry> used_;
  std::size_t computed_ = 0;
};

// Computes every wire's route, colour and hit shapes; routes come from the
// cache when their inputs did not change.
WireScene buildWireScene(const WireOverlayInputs& inputs, const WirePalette& palette, WireGeometryCache& cache);
WireScene buildWireScene(const WireOverlayInputs& inputs, const WirePalette& palette);

// The pixels that differ between two scenes: the bounds of every wire that
// was added, removed, moved or restyled, and of a changed pending wire.
QRegion changedPixels(const WireScene& before, const WireScene& after);

// The palette of the studio theme.
WirePalette studioWirePalette();

// Paints a scene (for the paint layer and for tests); with a region, only
// the wires that reach into it.
void paintWireScene(QPainter& painter, const WireScene& scene, const WirePalette& palette,
                    const QRegion& only = QRegion());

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
  // Keeps both layers above the cards and as large as the content; restacks
  // (which repaints them) only when something was raised above them.
  void raiseAndFit();
  // While paused, the hit layer keeps its click mask as it was (the pointer
  // is held by a card being moved, so nothing can be clicked); resuming
  // brings the mask up to date.
  void setHitTestingPaused(bool paused);
  // Routes computed so far (those not taken from the cache).
  std::size_t routesComputed() const { return cache_.computed(); }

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
  WireGeometryCache cache_;
  bool built_ = false;
  bool hitTestingPaused_ = false;
  bool maskStale_ = false;
  QPointer<QWidget> paint_;
  QPointer<QWidget> hit_;
  std::optional<std::string> reportedHover_;
};

}  // namespace tandrel::canvas
