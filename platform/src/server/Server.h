// The server's process-wide state: settings, the object registry, the
// system object's lists, listeners and the notification thread, deferred
// work, and the gate that keeps plug-ins loaded while a client call uses
// them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "Device.h"
#include "Diagnostics.h"
#include "hal/HalServer.h"

namespace hal {

class PlugIn;

struct ServerConfig {
  std::string plugInFolder;
  std::string storageFolder;
  std::string deviceFile;
  HalClockMode clockMode = kHalClockRealTime;
  uint64_t steppedStartHostTime = 1000000000ull;
  bool realTimePriority = true;
  HalBackendKind backend = kHalBackendSimulated;  // as chosen at start: never automatic
};

// Work that must run outside the call that asked for it: at the end of the
// outermost client call on the same thread, or on the notification thread.
struct DeferredWork {
  enum Kind { kConfigChange, kPlugInNotification, kReconcile, kDeviceList } kind = kReconcile;
  std::shared_ptr<PlugIn> plugIn;
  HalObjectID localObject = 0;
  std::vector<HalPropertyAddress> addresses;
  uint64_t action = 0;
  void* info = nullptr;
  std::shared_ptr<Device> device;
};

class ServerState {
 public:
  static ServerState& instance();

  HalStatus start(const HalServerSettings& settings);
  HalStatus stop();
  HalStatus restart();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Completed starts (restarts included) in this process.
  uint64_t startCount() const { return starts_.load(std::memory_order_acquire); }
  const ServerConfig& config() const { return config_; }
  std::string lastError();
  // The plug-in folder of the running server ("" when it does not run),
  // copied under the lifecycle lock: safe while another thread restarts it.
  std::string plugInFolder();
  void waitIdle();
  Diagnostics& diagnostics() { return diagnostics_; }

  // Gate: client calls hold it shared, start and stop hold it exclusively.
  bool enterCall();  // false when the server does not run
  void leaveCall();

  // Registry.
  HalObjectID newObjectID() { return nextID_.fetch_add(1); }
  void registerObject(const std::shared_ptr<Object>& object);
  void unregisterObject(HalObjectID id);
  std::shared_ptr<Object> find(HalObjectID id);
  template <class T>
  std::shared_ptr<T> findAs(HalObjectID id) {
    return std::dynamic_pointer_cast<T>(find(id));
  }
  std::vector<std::shared_ptr<Device>> devices();  // the system's device list order
  std::vector<std::shared_ptr<PlugIn>> plugIns();
  std::shared_ptr<Device> deviceByUID(const std::string& uid);
  // Aggregate devices made by clients, listed after the plug-ins' devices.
  void addAggregate(std::shared_ptr<Device> device);
  void removeAggregate(HalObjectID id);
  // Called when a plug-in's or the backend's device list changed.
  void deviceListChanged();
  // The running server's backend (null while it does not run); valid
  // while the caller holds a client call scope or the server cannot stop.
  Backend* backend() const { return backendView_.load(std::memory_order_acquire); }

  // Default devices (0 when none).
  HalObjectID defaultDevice(HalSelector which);
  HalStatus setDefaultDevice(HalSelector which, HalObjectID device);

  // Notifications, delivered on the notification thread.
  void notify(HalObjectID object, std::vector<HalPropertyAddress> addresses);
  HalStatus addListener(HalObjectID object, const HalPropertyAddress& address, HalPropertyListenerProc proc,
                        void* context);
  HalStatus removeListener(HalObjectID object, const HalPropertyAddress& address, HalPropertyListenerProc proc,
                           void* context);

  // Deferred work.
  void defer(DeferredWork work);
  void postReconcile(std::shared_ptr<Device> device);
  void drainCallerWork();

  // IO.
  std::unique_ptr<IORunner> makeRunner(Device* device);
  HalClockMode clockMode() const { return config_.clockMode; }

 private:
  struct Listener {
    HalObjectID object;
    HalPropertyAddress address;
    HalPropertyListenerProc proc;
    void* context;
    uint64_t key;
  };
  struct Note {
    bool isWork = false;
    HalObjectID object = 0;
    std::vector<HalPropertyAddress> addresses;
    DeferredWork work;
  };

  ServerState() = default;
  void enqueue(Note note);
  void housekeepingLoop();
  void deliver(HalObjectID object, const std::vector<HalPropertyAddress>& addresses);
  void runWork(DeferredWork& work);
  void abortWork(DeferredWork& work);
  void teardown(std::vector<Note> leftovers);
  void chooseDefaults(const std::string& inputUID, const std::string& outputUID);
  // Tells the backend the device list changed (on the housekeeping thread).
  void postDeviceList();
  bool canBeDefault(const std::shared_ptr<Device>& device, HalSelector which);

  std::mutex lifecycle_;
  ServerConfig config_;
  std::string lastError_;
  std::mutex errorMutex_;
  std::shared_mutex gate_;
  std::atomic<bool> accepting_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> starts_{0};
  std::atomic<HalObjectID> nextID_{2};
  Diagnostics diagnostics_;

  std::mutex registryMutex_;
  std::map<HalObjectID, std::shared_ptr<Object>> objects_;
  std::unique_ptr<Backend> backend_;
  std::atomic<Backend*> backendView_{nullptr};
  std::vector<std::shared_ptr<PlugIn>> plugIns_;
  std::vector<std::shared_ptr<Device>> aggregates_;
  std::shared_ptr<Object> system_;
  HalObjectID defaultInput_ = 0, defaultOutput_ = 0, defaultSystemOutput_ = 0;
  std::vector<HalObjectID> lastDeviceList_;

  std::mutex listenersMutex_;
  std::condition_variable listenerDone_;
  std::vector<Listener> listeners_;
  uint64_t nextListenerKey_ = 1;
  uint64_t deliveringKey_ = 0;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Note> queue_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread housekeeping_;
  std::atomic<std::thread::id> housekeepingID_{};
};

// Holds the gate for one client call; at the end of the outermost call on a
// thread, runs the work that call deferred.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// One client call: holds the gate, counts the call and applies an injected
// fault, then runs `body`.
template <class F>
HalStatus clientCall(HalObjectID object, uint32_t call, HalSelector selector, F&& body) {
  CallScope scope;
  if (!scope.ok()) return kHalNotRunningError;
  HalStatus status;
  if (ServerState::instance().diagnostics().check(object, call, selector, &status)) return status;
  return body();
}

}  // namespace hal
