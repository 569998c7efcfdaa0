// Publishes the devices driver plug-ins offer to applications as PipeWire
// nodes, so that every PipeWire client can use them: for each visible
// plug-in device a virtual source (what the device's input delivers, which
// applications record from) and a virtual sink (what applications play into
// it becomes the device's output).
//
// The device keeps running on the server's own clock, like any device; one
// IO procedure of ours on it bridges to the two nodes through rings whose
// fill steers the streams' resamplers (PwBridgeRing.h), so the latency stays
// small and constant whichever clock drives the PipeWire graph. The IO
// procedure runs only while a PipeWire client uses one of the nodes.
//
// Threads: update() and the server's property notifications only hand work
// to a worker thread of our own, which creates, changes and removes the
// nodes and starts and stops the IO procedure. PipeWire calls its stream
// callbacks on its loop thread (state) and data thread (audio).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"

namespace hal {
class ServerState;
class PlugInDevice;
}  // namespace hal

namespace hal::pw {

class PwConnection;

// Marks the nodes this server publishes, so that nobody takes them for
// hardware.
constexpr char kNodeMarkKey[] = "tandrel.node";
constexpr char kNodeMarkValue[] = "virtual-device";
// The UID of the device a node stands for.
constexpr char kNodeDeviceUIDKey[] = "tandrel.device.uid";

// What a published device's nodes are made from; a change of any of it
// remakes them.
struct VirtualDeviceFacts {
  std::string uid;
  std::string name;
  uint32_t inputChannels = 0;   // the source's channels
  uint32_t outputChannels = 0;  // the sink's channels
  double rate = 48000;
  bool operator==(const VirtualDeviceFacts&) const = default;
};

// node.name of a device's source and sink: the UID with every character
// other than letters, digits, '.', '-' and '_' replaced by '_'.
std::string sourceNodeName(const std::string& uid);
std::string sinkNodeName(const std::string& uid);

class PwVirtualDevices {
 public:
  PwVirtualDevices(PwConnection& connection, ServerState& server);
  ~PwVirtualDevices();
  PwVirtualDevices(const PwVirtualDevices&) = delete;
  PwVirtualDevices& operator=(const PwVirtualDevices&) = delete;

  // The server's device list changed; `all` is the new list.
  void update(const std::vector<std::shared_ptr<Device>>& all);
  // Withdraws every node and stops the worker (also done by the destructor).
  void stop();

  class Publication;
  struct Side;

 private:
  void run();
  void reconcile(const std::vector<std::weak_ptr<Device>>& list);
  void refreshFacts();
  void publish(const std::shared_ptr<PlugInDevice>& device, const VirtualDeviceFacts& facts);
  void wake(bool refresh, bool use);
  static void deviceChanged(HalObjectID object, uint32_t count, const HalPropertyAddress* addresses, void* context);

  PwConnection& connection_;
  ServerState& server_;

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool quit_ = false;
  bool haveList_ = false;
  std::vector<std::weak_ptr<Device>> list_;
  bool refresh_ = false;
  bool useChanged_ = false;

  // Worker thread only.
  std::map<HalObjectID, std::unique_ptr<Publication>> published_;
  std::thread worker_;
};

}  // namespace hal::pw
