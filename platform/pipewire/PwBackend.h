// The PipeWire backend: the session's PipeWire server is the machine. Its
// audio sources and sinks are the hardware devices (PwDevice), kept in step
// with the server's registry while tandrel runs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "PwConnection.h"
#include "PwDevice.h"

namespace hal::pw {

class PwBackend : public Backend {
 public:
  explicit PwBackend(std::shared_ptr<PwConnection> connection);
  ~PwBackend() override;

  HalBackendKind kind() const override { return kHalBackendPipeWire; }
  HalStatus start(ServerState& server, std::string* error) override;
  std::vector<std::shared_ptr<Device>> devices() override;
  std::string defaultInputUID() override;
  std::string defaultOutputUID() override;
  void deviceListChanged(const std::vector<std::shared_ptr<Device>>& all) override;
  void stop() override;
  ProcessBackend& processes() override;

  PwConnection& connection() { return *connection_; }
  // The devices follow the registry on a thread of their own; this returns
  // once every change seen so far has been applied (for the tests).
  void waitDevicesSettled();

 private:
  // Makes the device list match the graph's sources and sinks; true when it
  // changed.
  bool reconcile();
  void watch();
  std::string defaultUID(const char* key, bool input);

  const std::shared_ptr<PwConnection> connection_;
  ServerState* server_ = nullptr;
  uint64_t listener_ = 0;

  std::mutex devicesMutex_;
  std::vector<std::shared_ptr<PwDevice>> devices_;

  std::mutex watchMutex_;
  std::condition_variable watchChanged_;
  uint64_t changes_ = 0, applied_ = 0;
  bool quit_ = false;
  std::thread watcher_;

  // The process side and the publisher of tandrel's own devices as nodes.
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;
};

}  // namespace hal::pw
