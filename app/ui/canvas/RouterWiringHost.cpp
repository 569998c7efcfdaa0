/*
 * Passes each wiring operation straight to the router view model, so the armed jack and wire
 * selection have one home and JackWiring depends on the WiringHost interface alone.
 */
#include "canvas/JackWiring.h"
#include "viewmodel/RouterViewModel.h"

namespace tandrel::canvas {

std::optional<JackEndpoint> RouterWiringHost::pendingWireStart() const { return vm_.pendingWireStart(); }

void RouterWiringHost::setPendingWireStart(std::optional<JackEndpoint> endpoint) {
  vm_.setPendingWireStart(std::move(endpoint));
}

void RouterWiringHost::setSelectedWireId(std::optional<std::string> wireId) {
  vm_.setSelectedWireId(std::move(wireId));
}

void RouterWiringHost::connectEndpoints(const JackEndpoint& from, const JackEndpoint& to) {
  vm_.connectEndpoints(from, to);
}

}  // namespace tandrel::canvas
