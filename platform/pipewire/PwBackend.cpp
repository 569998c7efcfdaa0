// The PipeWire backend.
#include <memory>

#include "Backend.h"
#include "PwConnection.h"
#include "PwProcesses.h"
#include "Server.h"

namespace hal {

namespace {

class PwBackend : public Backend {
 public:
  explicit PwBackend(std::shared_ptr<pw::PwConnection> connection)
      : connection_(std::move(connection)), processes_(std::make_unique<pw::PwProcesses>(*connection_)) {}

  HalBackendKind kind() const override { return kHalBackendPipeWire; }
  HalStatus start(ServerState&, std::string*) override { return kHalNoError; }
  std::vector<std::shared_ptr<Device>> devices() override { return {}; }
  void stop() override {}
  ProcessBackend& processes() override { return *processes_; }

 private:
  std::shared_ptr<pw::PwConnection> connection_;
  std::unique_ptr<pw::PwProcesses> processes_;
};

}  // namespace

std::unique_ptr<Backend> makePipeWireBackend(const ServerConfig&, std::string* error) {
  auto connection = pw::PwConnection::connect("tandrel", 2000, error);
  if (!connection) return nullptr;
  return std::make_unique<PwBackend>(std::move(connection));
}

}  // namespace hal
