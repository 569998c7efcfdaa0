// The simulated backend: hardware devices from a device file (or the
// default set), and the simulated processes of hal/HalTesting.h.
#include <mutex>

#include "Backend.h"
#include "DeviceFile.h"
#include "Processes.h"
#include "Server.h"
#include "Signal.h"
#include "SimDevice.h"

namespace hal {

namespace {

// Creates the devices in start and gives them up in stop. In between, mutex_ guards the device
// list, and devices() hands out a copy of it.
class SimBackend : public Backend {
 public:
  explicit SimBackend(std::string deviceFile) : deviceFile_(std::move(deviceFile)) {}

  HalBackendKind kind() const override { return kHalBackendSimulated; }

  HalStatus start(ServerState& server, std::string* error) override {
    DeviceFileContents contents;
    if (deviceFile_.empty()) {
      contents = defaultDevices();
    } else if (!loadDeviceFile(deviceFile_, &contents, error)) {
      return kHalUnspecifiedError;
    }
    // Every input signal is tried before the first device is made, so a bad one fails the start
    // with nothing registered. The sources built here are thrown away, because each device builds
    // its own in its constructor.
    for (const auto& spec : contents.devices) {
      for (const auto& signal : spec.inputSignals) {
        HalStatus status;
        std::string why;
        if (!SignalSource::make(signal, &status, &why)) {
          *error = spec.uid + ": " + why;
          return kHalUnspecifiedError;
        }
      }
    }
    defaultInput_ = contents.defaultInput;
    defaultOutput_ = contents.defaultOutput;
    std::vector<std::shared_ptr<SimDevice>> made;
    for (const auto& spec : contents.devices) {
      auto device = std::make_shared<SimDevice>(server, spec);
      // Streams are created before the device is registered, so whoever finds the device there
      // also finds its streams.
      device->createStreams();
      server.registerObject(device);
      for (const auto& s : device->streams()) server.registerObject(s);
      made.push_back(device);
    }
    // The list is put in place as a whole at the end, so devices() returns either none or all of
    // them.
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(made);
    return kHalNoError;
  }

  std::vector<std::shared_ptr<Device>> devices() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return {devices_.begin(), devices_.end()};
  }

  std::string defaultInputUID() override { return defaultInput_; }
  std::string defaultOutputUID() override { return defaultOutput_; }

  void stop() override {
    std::vector<std::shared_ptr<SimDevice>> devices;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping the list out first means that mutex_ is not held while each device takes its own
      // lock to drop its cables.
      devices.swap(devices_);
    }
    for (auto& d : devices) d->removeAllCables();
  }

  ProcessBackend& processes() override { return ProcessWorld::instance(); }

 private:
  const std::string deviceFile_;
  std::string defaultInput_, defaultOutput_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
};

}  // namespace

std::unique_ptr<Backend> makeSimulatedBackend(const ServerConfig& config) {
  return std::make_unique<SimBackend>(config.deviceFile);
}

// Gives the same ProcessWorld instance as the backend's processes(), so state set without a server
// is what the backend sees later.
ProcessBackend& processesWithoutServer() { return ProcessWorld::instance(); }

}  // namespace hal

HalOSVersion HalSystemOSVersion(void) { return hal::ProcessWorld::instance().osVersion(); }
