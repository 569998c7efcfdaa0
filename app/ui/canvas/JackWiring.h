// Making wires on the canvas: click one jack and then another, or drag
// from a jack and release near another. One small state machine serves
// both; it decides which two jacks the user meant and hands them to the
// view model, which alone decides whether they can be joined.
#pragma once

#include <QHash>
#include <QPointF>

#include <optional>
#include <string>
#include <utility>

#include "model/DeviceRecords.h"
#include "viewmodel/JackEndpoint.h"

namespace tandrel {
class RouterViewModel;
}

namespace tandrel::canvas {

// Centres of the jacks on the canvas, by role (as the geometry collector
// gathers them).
using JackPositions = QHash<JackEndpoint::Role, QPointF>;

// What the wiring acts on: the armed jack, the wire selection and the
// connect operation of the view model.
class WiringHost {
 public:
  virtual ~WiringHost() = default;
  virtual std::optional<JackEndpoint> pendingWireStart() const = 0;
  virtual void setPendingWireStart(std::optional<JackEndpoint> endpoint) = 0;
  virtual void setSelectedWireId(std::optional<std::string> wireId) = 0;
  virtual void connectEndpoints(const JackEndpoint& from, const JackEndpoint& to) = 0;
};

// The view model as a wiring host.
class RouterWiringHost final : public WiringHost {
 public:
  explicit RouterWiringHost(RouterViewModel& vm) : vm_(vm) {}
  std::optional<JackEndpoint> pendingWireStart() const override;
  void setPendingWireStart(std::optional<JackEndpoint> endpoint) override;
  void setSelectedWireId(std::optional<std::string> wireId) override;
  void connectEndpoints(const JackEndpoint& from, const JackEndpoint& to) override;

 private:
  RouterViewModel& vm_;
};

class JackWiring {
 public:
  // A released drag joins the nearest other jack strictly closer than this.
  static constexpr double kDropRadius = 28.0;

  explicit JackWiring(WiringHost& host) : host_(host) {}

  // A click on a jack (also a drag that came back to where it began).
  void tap(const JackEndpoint& endpoint);
  // One move of a drag that started on `endpoint`.
  void dragChanged(const JackEndpoint& endpoint, QPointF location);
  // The release of that drag; `jackPositions` are the centres of all jacks
  // now on the canvas.
  void dragEnded(const JackEndpoint& endpoint, QPointF location, const JackPositions& jackPositions);

  const std::optional<JackEndpoint>& dragStart() const { return dragStart_; }
  const std::optional<QPointF>& dragCursor() const { return dragCursor_; }

  // The nearest jack other than `exclude` strictly within the drop radius
  // of `location`; none when there is none.
  static std::optional<std::pair<JackEndpoint::Role, QPointF>> dropTarget(const JackPositions& jackPositions,
                                                                           const JackEndpoint::Role& exclude,
                                                                           QPointF location);

 private:
  WiringHost& host_;
  std::optional<JackEndpoint> dragStart_;
  std::optional<QPointF> dragCursor_;
};

// The jack roles a wire joins: its start (the source, plug-in or mixer
// output) and its end.
std::pair<JackEndpoint::Role, JackEndpoint::Role> wireRoles(const WireModel& wire);

// The centres of a wire's two jacks, or none when either has no position.
std::optional<std::pair<QPointF, QPointF>> pointsForWire(const WireModel& wire, const JackPositions& jackPositions);

}  // namespace tandrel::canvas
