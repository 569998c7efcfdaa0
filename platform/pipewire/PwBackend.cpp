// The PipeWire backend.
#include "Backend.h"
#include "Server.h"

namespace hal {

std::unique_ptr<Backend> makePipeWireBackend(const ServerConfig&, std::string* error) {
  *error = "no PipeWire server is reachable";
  return nullptr;
}

}  // namespace hal
