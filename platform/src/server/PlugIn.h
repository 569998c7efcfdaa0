// Driver plug-ins: loading a "<Name>.driver" bundle, the host interface the
// server offers it, its storage, and the server objects that stand for the
// plug-in, its devices and their streams (whose properties the driver
// answers, with its own object ids mapped to the server's).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Device.h"
#include "Diagnostics.h"
#include "Storage.h"
#include "hal/HalPlugIn.h"

namespace hal {

class PlugIn;
class PlugInDevice;

// Calls into a driver's function table.
struct DriverCalls {
  HalDriverRef ref = nullptr;
  const HalDriverInterface* table() const { return *ref; }
};

class PlugInStream : public Object {
 public:
  PlugInStream(HalObjectID id, PlugIn& plugIn, HalObjectID local);
  HalClassID classID() const override { return kHalClassStream; }
  HalObjectID local() const { return local_; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;
  HalStatus getPropertySize(const PropertyQuery& query, uint32_t* size) override;
  HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) override;

 private:
  PlugIn& plugIn_;
  HalObjectID local_;
};

class PlugInDevice : public Device {
 public:
  static constexpr uint32_t kMinFrames = 16, kMaxFrames = 8192, kDefaultFrames = 512;

  PlugInDevice(ServerState& server, PlugIn& plugIn, HalObjectID local, std::string uid);
  HalObjectID local() const { return local_; }
  std::string uid() const override { return uid_; }

  HalClassID classID() const override { return kHalClassDevice; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;
  HalStatus getPropertySize(const PropertyQuery& query, uint32_t* size) override;
  HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) override;

  // The stream object for a driver stream id, created on first sight.
  std::shared_ptr<PlugInStream> streamFor(HalObjectID local);
  std::shared_ptr<PlugInStream> findStream(HalObjectID local);
  std::vector<std::shared_ptr<PlugInStream>> streams();
  // Restarts running IO when the driver's rate or stream layout is no longer
  // what the IO buffers were sized for.
  void followFormatChange();
  // Latency that the side serving the device to other programs (the
  // PipeWire bridge) adds in a scope, on top of what the driver reports:
  // the device's latency property answers the sum. An empty function adds
  // nothing.
  using ServedLatency = std::function<uint32_t(HalScope scope)>;
  void setServedLatency(ServedLatency served);
  // Frames by which the side serving the device reads its input earlier
  // than the driver's safety offset asks, for room behind the driver's
  // writer (counted in what that side's latency adds). Any thread,
  // real-time safe; taken at the next cycle.
  void setServedInputOffset(uint32_t frames) { servedInputOffset_.store(frames, std::memory_order_relaxed); }

 protected:
  HalStatus beginIO(IOFormat* format) override;
  HalStatus startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) override;
  void endIO() override;
  void followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) override;
  void readInput(const CycleTimes& times, IOBuffers& io) override;
  void writeOutput(const CycleTimes& times, IOBuffers& io) override;
  uint32_t extraInputOffset() const override { return servedInputOffset_.load(std::memory_order_relaxed); }

 private:
  bool serverKept(HalSelector selector) const;
  HalStatus readStreams(HalScope scope, std::vector<HalObjectID>* locals, std::vector<uint32_t>* channels);
  void runOperation(uint32_t op, const std::vector<HalObjectID>& streams, HalBufferList* list, uint32_t frames,
                    const HalIOCycleInfo& info);

  PlugIn& plugIn_;
  HalObjectID local_;
  std::string uid_;
  std::mutex mutex_;
  uint32_t frames_ = kDefaultFrames;
  std::map<HalObjectID, std::shared_ptr<PlugInStream>> streams_;

  // Fixed while IO runs (written under the control mutex).
  std::vector<HalObjectID> ioInputs_, ioOutputs_;
  std::vector<uint32_t> ioInChannels_, ioOutChannels_;
  uint32_t willDo_ = 0;  // bit per operation of kOperations
  uint64_t lastSeed_ = 0;
  double ioRate_ = 0;
  HalIOCycleInfo cycleInfo_{};
  std::mutex servedMutex_;
  ServedLatency served_;  // under servedMutex_
  std::atomic<uint32_t> servedInputOffset_{0};
};

class PlugIn : public Object {
 public:
  // Loads one bundle; null on failure, with the reason in `record`.
  static std::shared_ptr<PlugIn> load(ServerState& server, const std::string& bundlePath, HalTestPlugInLoad* record);
  ~PlugIn() override;

  const std::string& bundleID() const { return bundleID_; }
  const DriverCalls& driver() const { return driver_; }
  Storage& storage() { return storage_; }
  std::shared_ptr<PlugIn> shared() { return std::static_pointer_cast<PlugIn>(shared_from_this()); }

  HalClassID classID() const override { return kHalClassPlugIn; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;
  HalStatus getPropertySize(const PropertyQuery& query, uint32_t* size) override;
  HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) override;

  // Calls the driver's Initialize with the host interface.
  HalStatus initialize();
  // Reads the driver's device list and makes the server's device objects
  // follow it (a device whose UID changed under the same driver id is a new
  // device). Returns true when the list changed.
  bool refreshDevices();
  std::vector<std::shared_ptr<PlugInDevice>> devices();

  // Deferred work from the host interface.
  void handleNotification(HalObjectID local, const std::vector<HalPropertyAddress>& addresses);
  void performConfigurationChange(HalObjectID localDevice, uint64_t action, void* info);
  void abortConfigurationChange(HalObjectID localDevice, uint64_t action, void* info);

  // Driver ids to server ids (0 when unknown); `owner` maps new stream ids.
  HalObjectID toServerID(HalObjectID local, PlugInDevice* owner);
  // Rewrites the object ids of a value the driver wrote.
  void translateValue(HalSelector selector, void* data, uint32_t size, PlugInDevice* owner);

  // Drops every device (IO stopped) and unloads the library.
  void shutdown();
  // After a change the driver made: every running device follows its
  // driver's current format.
  void followFormats();

  // Forwarders shared by the plug-in's objects.
  bool driverHas(HalObjectID local, const HalPropertyAddress& address);
  HalStatus driverSettable(HalObjectID local, const HalPropertyAddress& address, bool* settable);
  HalStatus driverSize(HalObjectID local, const PropertyQuery& query, uint32_t* size);
  HalStatus driverGet(HalObjectID local, const PropertyQuery& query, PropertyOut& out, PlugInDevice* owner);
  HalStatus driverSet(HalObjectID local, const PropertyQuery& query, uint32_t size, const void* data);

  ServerState& server() { return server_; }

 private:
  struct HostBlock {
    HalHostInterface iface;
    PlugIn* plugIn;
  };
  PlugIn(ServerState& server, std::string bundlePath, std::string bundleID, std::string libraryPath);
  static PlugIn* fromHost(HalHostRef host);
  static HalStatus hostPropertiesChanged(HalHostRef host, HalObjectID object, uint32_t count,
                                         const HalPropertyAddress* addresses);
  static HalStatus hostCopyFromStorage(HalHostRef host, HalStringRef key, HalValueRef* out);
  static HalStatus hostWriteToStorage(HalHostRef host, HalStringRef key, HalValueRef value);
  static HalStatus hostDeleteFromStorage(HalHostRef host, HalStringRef key);
  static HalStatus hostRequestConfigurationChange(HalHostRef host, HalObjectID device, uint64_t action, void* info);
  void unloadLibrary();

  ServerState& server_;
  std::string bundlePath_, bundleID_, libraryPath_;
  void* handle_ = nullptr;
  DriverCalls driver_;
  HostBlock host_;
  Storage storage_;
  std::mutex refreshMutex_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PlugInDevice>> devices_;
};

}  // namespace hal
