/*
 * Turns clicks and drags on jacks into connect calls, and wires into pairs of jack centres. The
 * armed jack lives in the host, while the drag's start and cursor live here, so a drag arms its
 * jack in the host on the first move and disarms it at release. Roles are the keys throughout:
 * they tell whether two endpoints are the same jack and look up centres in the positions map.
 */
#include "canvas/JackWiring.h"

#include <cmath>

namespace tandrel::canvas {

// After a drag that came back to its own jack, that jack is still armed from dragChanged, so the
// role comparison below disarms it. A plain first click finds nothing armed and arms the jack.
void JackWiring::tap(const JackEndpoint& endpoint) {
  // A drag that ended as a click: forget it without a drop search.
  if (dragStart_) {
    dragStart_.reset();
    dragCursor_.reset();
  }
  const std::optional<JackEndpoint> armed = host_.pendingWireStart();
  if (!armed) {
    host_.setPendingWireStart(endpoint);
    host_.setSelectedWireId(std::nullopt);
  } else if (armed->role == endpoint.role) {
    host_.setPendingWireStart(std::nullopt);
  } else {
    // The jacks go out in the order they were clicked, so the first may be an input.
    host_.connectEndpoints(*armed, endpoint);
    host_.setPendingWireStart(std::nullopt);
  }
}

void JackWiring::dragChanged(const JackEndpoint& endpoint, QPointF location) {
  // Only the first move records and arms the start; later moves just carry the cursor along.
  if (!dragStart_) {
    dragStart_ = endpoint;
    host_.setPendingWireStart(endpoint);
  }
  dragCursor_ = location;
}

void JackWiring::dragEnded(const JackEndpoint& endpoint, QPointF location, const JackPositions& jackPositions) {
  // A release with no move before it falls back to the jack it was reported for.
  const JackEndpoint start = dragStart_.value_or(endpoint);
  dragStart_.reset();
  dragCursor_.reset();
  // Disarming comes before the search, so a drop on empty canvas leaves no jack armed.
  host_.setPendingWireStart(std::nullopt);
  const auto target = dropTarget(jackPositions, start.role, location);
  if (!target) return;
  host_.connectEndpoints(start, JackEndpoint(target->first, target->second));
}

std::optional<std::pair<JackEndpoint::Role, QPointF>> JackWiring::dropTarget(const JackPositions& jackPositions,
                                                                             const JackEndpoint::Role& exclude,
                                                                             QPointF location) {
  std::optional<std::pair<JackEndpoint::Role, QPointF>> best;
  // Starting from the radius lets one comparison serve as both limit and minimum: of jacks 10 and
  // 20 points away the first wins, and a lone jack at exactly 28 is not taken.
  double bestDistance = kDropRadius;
  for (auto it = jackPositions.cbegin(); it != jackPositions.cend(); ++it) {
    const JackEndpoint::Role& role = it.key();
    const QPointF& centre = it.value();
    if (role == exclude) continue;
    const double d = std::hypot(centre.x() - location.x(), centre.y() - location.y());
    if (d < bestDistance) {  // false for not-a-number
      bestDistance = d;
      best.emplace(role, centre);
    }
  }
  return best;
}

// The virtual output's roles carry a channel only, so the wire's destination node id is not read
// for those kinds.
std::pair<JackEndpoint::Role, JackEndpoint::Role> wireRoles(const WireModel& w) {
  using Role = JackEndpoint::Role;
  switch (w.kind) {
    case WireKind::sourceToVirtualOut:
      return {Role::sourceOut(w.srcNodeId, w.srcChannel), Role::virtualOutIn(w.dstChannel)};
    case WireKind::sourceToPhysicalOut:
      return {Role::sourceOut(w.srcNodeId, w.srcChannel), Role::physicalOutIn(w.dstNodeId, w.dstChannel)};
    case WireKind::sourceToVST3:
      return {Role::sourceOut(w.srcNodeId, w.srcChannel), Role::vstIn(w.dstNodeId, w.dstChannel)};
    case WireKind::vst3ToVST3:
      return {Role::vstOut(w.srcNodeId, w.srcChannel), Role::vstIn(w.dstNodeId, w.dstChannel)};
    case WireKind::vst3ToVirtualOut:
      return {Role::vstOut(w.srcNodeId, w.srcChannel), Role::virtualOutIn(w.dstChannel)};
    case WireKind::vst3ToPhysicalOut:
      return {Role::vstOut(w.srcNodeId, w.srcChannel), Role::physicalOutIn(w.dstNodeId, w.dstChannel)};
    case WireKind::sourceToMixer:
      return {Role::sourceOut(w.srcNodeId, w.srcChannel), Role::mixerIn(w.dstNodeId, w.dstChannel)};
    case WireKind::vst3ToMixer:
      return {Role::vstOut(w.srcNodeId, w.srcChannel), Role::mixerIn(w.dstNodeId, w.dstChannel)};
    case WireKind::mixerToVST3:
      return {Role::mixerOut(w.srcNodeId, w.srcChannel), Role::vstIn(w.dstNodeId, w.dstChannel)};
    case WireKind::mixerToMixer:
      return {Role::mixerOut(w.srcNodeId, w.srcChannel), Role::mixerIn(w.dstNodeId, w.dstChannel)};
    case WireKind::mixerToVirtualOut:
      return {Role::mixerOut(w.srcNodeId, w.srcChannel), Role::virtualOutIn(w.dstChannel)};
    case WireKind::mixerToPhysicalOut:
      return {Role::mixerOut(w.srcNodeId, w.srcChannel), Role::physicalOutIn(w.dstNodeId, w.dstChannel)};
  }
  // Reached only by a value outside the listed kinds, which is then treated as a source to virtual
  // output wire.
  return {Role::sourceOut(w.srcNodeId, w.srcChannel), Role::virtualOutIn(w.dstChannel)};
}

std::optional<std::pair<QPointF, QPointF>> pointsForWire(const WireModel& wire, const JackPositions& jackPositions) {
  const auto [startRole, endRole] = wireRoles(wire);
  const auto start = jackPositions.constFind(startRole);
  const auto end = jackPositions.constFind(endRole);
  if (start == jackPositions.cend() || end == jackPositions.cend()) return std::nullopt;
  return std::make_pair(start.value(), end.value());
}

}  // namespace tandrel::canvas
