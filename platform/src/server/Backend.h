// The machine under the audio server: where its hardware devices and its
// processes come from. The server core (objects and properties, the IO
// cycle, driver plug-ins, storage) runs on exactly one backend, chosen when
// it starts, and knows nothing else of it:
//   - simulated (platform/sim/): devices from a device file or the default
//     set, processes launched by tests, loopback cables, test controls;
//   - PipeWire (platform/pipewire/): the PipeWire server's audio source and
//     sink nodes are the hardware devices, its clients and their streams the
//     processes, and every device a plug-in publishes is offered to the
//     other PipeWire clients as nodes of its own.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"
#include "hal/HalServer.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"

namespace hal {

class ServerState;
struct ServerConfig;

// Copies `text` into a fixed field of `size` bytes, cut and NUL-padded.
inline void copyFixedText(char* dest, size_t size, const std::string& text) {
  std::memset(dest, 0, size);
  std::memcpy(dest, text.data(), std::min(size - 1, text.size()));
}

// The processes side of a backend: audio process objects, process taps and
// the aggregate devices that read taps. Calls come from client calls (the
// caller holds a call scope), never from an IO cycle.
class ProcessBackend {
 public:
  virtual ~ProcessBackend() = default;

  // After the backend's devices are registered and the plug-ins loaded.
  virtual void serverStarted(ServerState& server) = 0;
  // After the server killed every device, before it drops its objects.
  virtual void serverStopped() = 0;

  virtual std::vector<HalObjectID> processObjects() = 0;
  virtual HalObjectID processObjectFor(pid_t pid) = 0;
  virtual std::vector<HalObjectID> tapIDs() = 0;
  virtual HalObjectID tapByUID(const std::string& uid) = 0;
  virtual HalStatus createTap(const HalTapDescription& description, HalObjectID* outTapID) = 0;
  virtual HalStatus destroyTap(HalObjectID tapID) = 0;
  virtual HalStatus createAggregate(const std::string& json, HalObjectID* outDeviceID) = 0;
  virtual HalStatus destroyAggregate(HalObjectID deviceID) = 0;

  // The workspace: running applications in launch order, and the BSD
  // record of a process the backend knows (false: ask the machine).
  virtual std::vector<HalRunningApplication> applications() = 0;
  virtual bool application(pid_t pid, HalRunningApplication* out) = 0;
  virtual bool bsdInfo(pid_t pid, HalProcBSDInfo* out) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual HalBackendKind kind() const = 0;

  // Creates and registers the hardware devices (called during start, before
  // client calls are accepted and before plug-ins load). A failure fails
  // the start with `*error` as the server's last error. Changes of the
  // device list found later are reported with
  // ServerState::deviceListChanged().
  virtual HalStatus start(ServerState& server, std::string* error) = 0;
  // The hardware devices, in the system's device list order.
  virtual std::vector<std::shared_ptr<Device>> devices() = 0;
  // UIDs of the devices to make the default input and output ("" lets the
  // server pick the first that can be).
  virtual std::string defaultInputUID() { return std::string(); }
  virtual std::string defaultOutputUID() { return std::string(); }
  // The system's device list changed (plug-ins published or withdrew
  // devices, aggregates came or went); `all` is the new list. Called on the
  // housekeeping thread or at the end of a client call, never with a
  // server lock held.
  virtual void deviceListChanged(const std::vector<std::shared_ptr<Device>>& all) { (void)all; }
  // After every device was killed and the process side stopped, before
  // plug-ins are shut down and the server drops its objects. Also after a
  // failed start. The backend object itself is destroyed after the server
  // dropped its objects (its devices go before it).
  virtual void stop() = 0;

  virtual ProcessBackend& processes() = 0;
};

// The running server's backend; null while no server runs. Safe to use
// while the caller holds a client call scope.
Backend* activeBackend();
// The process side that answers while no server runs: the simulated
// processes, which exist with or without a server.
ProcessBackend& processesWithoutServer();

// The two backends (each in its own folder under platform/).
std::unique_ptr<Backend> makeSimulatedBackend(const ServerConfig& config);
// Null (with `*error`) when no PipeWire server answers.
std::unique_ptr<Backend> makePipeWireBackend(const ServerConfig& config, std::string* error);
// True when a PipeWire server answers a connection within about a second.
bool pipeWireReachable();

}  // namespace hal
