/*
 * Runs the audio server inside the process: starts and stops it, keeps the registry of its
 * objects, answers the system object's properties and carries notifications to listeners. Client
 * calls hold gate_ shared through CallScope, while start and stop take it exclusively to swap the
 * state. Work that must not run in the middle of a call goes to a per-thread list, drained when
 * the outermost scope ends, or to a queue served by one housekeeping thread, which also calls the
 * listeners. The registry, queue and listener mutexes guard separate parts and are released before
 * listeners or deferred work run.
 */
#include "Server.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "PlugIn.h"
#include "hal/HalTap.h"

namespace hal {

namespace {

// Nesting depth of the CallScopes on this thread. Only the outermost one locks and unlocks the
// gate, because locking a std::shared_mutex again on a thread that already owns it is undefined.
thread_local int tCallDepth = 0;
// Work put off during calls on this thread, in the order it was deferred. It runs on the same
// thread when the outermost scope ends.
thread_local std::vector<DeferredWork> tPending;

HalPropertyAddress global(HalSelector s) { return {s, kHalScopeGlobal, kHalElementMain}; }

bool sameAddress(const HalPropertyAddress& a, const HalPropertyAddress& b) {
  return a.selector == b.selector && a.scope == b.scope && a.element == b.element;
}

bool addressMatches(const HalPropertyAddress& pattern, const HalPropertyAddress& a) {
  // A wildcard on either side matches. A listener with a wildcard selector, output scope and
  // element 0 hears of a change to any selector at that scope and element, and a change reported
  // with a wildcard selector reaches listeners for single selectors.
  auto eq = [](uint32_t x, uint32_t y) { return x == kHalWildcard || y == kHalWildcard || x == y; };
  return eq(pattern.selector, a.selector) && eq(pattern.scope, a.scope) && eq(pattern.element, a.element);
}

uint32_t readU32(Object& o, HalSelector selector, HalScope scope, uint32_t fallback) {
  uint32_t v = 0;
  PropertyOut out(&v, sizeof v);
  PropertyQuery q;
  q.address = {selector, scope, kHalElementMain};
  // A property that is missing, fails to read or does not fill exactly four bytes yields the
  // fallback. A device without kHalPropIsHidden therefore counts as visible when the fallback is
  // 0.
  if (!o.hasProperty(q.address) || o.getProperty(q, out) != kHalNoError || out.written() != sizeof v) return fallback;
  return v;
}

uint32_t channelsOf(Object& o, HalScope scope) {
  PropertyQuery q;
  q.address = {kHalPropStreamConfiguration, scope, kHalElementMain};
  uint32_t size = 0;
  if (o.getPropertySize(q, &size) != kHalNoError || size < sizeof(uint32_t)) return 0;
  // Words of 64 bits keep the buffer list aligned. The size is rounded up and one spare word
  // added: 20 bytes give (20 + 7) / 8 + 1 = 4 words. The vector starts zeroed, so a list that was
  // never written has a count of 0.
  std::vector<uint64_t> words((size + 7) / 8 + 1);
  PropertyOut out(words.data(), size);
  if (o.getProperty(q, out) != kHalNoError) return 0;
  const auto* list = reinterpret_cast<const HalBufferList*>(words.data());
  uint32_t total = 0;
  // The second answer can be shorter than the size asked for first, so a buffer counts only when
  // it lies wholly within the bytes written. Two buffers of 2 and 6 channels give 8.
  for (uint32_t i = 0; i < list->count && HalBufferListSize(i + 1) <= out.written(); ++i) total += list->buffers[i].channels;
  return total;
}

std::string stringOf(HalStringRef s) {
  size_t n = 0;
  const char* p = HalStringGetUTF8(s, &n);
  return p ? std::string(p, n) : std::string();
}

std::string deviceUID(Device& d) { return d.uid(); }

}  // namespace

// ---------------------------------------------------------------------------
// The system object

class SystemObject : public Object {
 public:
  explicit SystemObject(ServerState& server) : Object(kHalSystemObject), server_(server) {}
  HalClassID classID() const override { return kHalClassSystem; }

  bool hasProperty(const HalPropertyAddress& a) override {
    // Only the selector decides; scope and element are ignored. A selector added to getProperty()
    // belongs here too, because isPropertySettable() and setProperty() reject whatever this does
    // not list.
    switch (a.selector) {
      case kHalPropBaseClass:
      case kHalPropClass:
      case kHalPropOwner:
      case kHalPropName:
      case kHalPropManufacturer:
      case kHalPropOwnedObjects:
      case kHalPropDeviceList:
      case kHalPropPlugInList:
      case kHalSystemPropDefaultInputDevice:
      case kHalSystemPropDefaultOutputDevice:
      case kHalSystemPropDefaultSystemOutputDevice:
      case kHalSystemPropTranslateUIDToDevice:
      case kHalPropTranslateBundleIDToPlugIn:
      case kHalSystemPropProcessObjectList:
      case kHalSystemPropTranslatePIDToProcessObject:
      case kHalSystemPropTapList:
      case kHalSystemPropTranslateUIDToTap:
        return true;
      default:
        return false;
    }
  }

  HalStatus isPropertySettable(const HalPropertyAddress& a, bool* settable) override {
    if (!hasProperty(a)) return kHalUnknownPropertyError;
    *settable = isDefaultSelector(a.selector);
    return kHalNoError;
  }

  HalStatus getProperty(const PropertyQuery& q, PropertyOut& out) override {
    switch (q.selector()) {
      case kHalPropBaseClass: return out.u32(kHalClassObject);
      case kHalPropClass: return out.u32(kHalClassSystem);
      case kHalPropOwner: return out.u32(kHalObjectUnknown);
      case kHalPropName: return out.string("Tandrel Audio Server");
      case kHalPropManufacturer: return out.string("Tandrel");
      case kHalPropDeviceList: return out.list(deviceIDs());
      case kHalPropPlugInList: return out.list(plugInIDs());
      case kHalPropOwnedObjects: {
        std::vector<HalObjectID> ids = plugInIDs();
        // The whole device list follows the plug-ins, including the devices that belong to those
        // plug-ins and the aggregates.
        for (HalObjectID d : deviceIDs()) ids.push_back(d);
        return out.list(ids);
      }
      case kHalSystemPropDefaultInputDevice:
      case kHalSystemPropDefaultOutputDevice:
      case kHalSystemPropDefaultSystemOutputDevice:
        return out.u32(server_.defaultDevice(q.selector()));
      case kHalSystemPropTranslateUIDToDevice: {
        if (q.qualifierSize < sizeof(HalStringRef)) return kHalBadPropertySizeError;
        HalStringRef uid = q.qualifierString();
        if (!uid) return kHalIllegalOperationError;
        // A size request is answered without a lookup, since the result is one 32-bit id whatever
        // the UID. A UID that no device has is not an error: it gives kHalObjectUnknown.
        if (out.measuring()) return out.u32(0);
        auto d = server_.deviceByUID(stringOf(uid));
        return out.u32(d ? d->id() : HalObjectID(kHalObjectUnknown));
      }
      case kHalPropTranslateBundleIDToPlugIn: {
        if (q.qualifierSize < sizeof(HalStringRef)) return kHalBadPropertySizeError;
        HalStringRef bundle = q.qualifierString();
        if (!bundle) return kHalIllegalOperationError;
        const std::string id = stringOf(bundle);
        for (const auto& p : server_.plugIns())
          if (p->bundleID() == id) return out.u32(p->id());
        return out.u32(kHalObjectUnknown);
      }
      case kHalSystemPropProcessObjectList: return out.list(server_.backend()->processes().processObjects());
      case kHalSystemPropTranslatePIDToProcessObject: {
        if (q.qualifierSize < sizeof(pid_t) || !q.qualifier) return kHalBadPropertySizeError;
        pid_t pid;
        // The qualifier is untyped caller memory that need not be aligned for a pid_t, so it is
        // copied rather than dereferenced.
        std::memcpy(&pid, q.qualifier, sizeof pid);
        if (out.measuring()) return out.u32(0);
        return out.u32(server_.backend()->processes().processObjectFor(pid));
      }
      case kHalSystemPropTapList: return out.list(server_.backend()->processes().tapIDs());
      case kHalSystemPropTranslateUIDToTap: {
        if (q.qualifierSize < sizeof(HalStringRef)) return kHalBadPropertySizeError;
        HalStringRef uid = q.qualifierString();
        if (!uid) return kHalIllegalOperationError;
        if (out.measuring()) return out.u32(0);
        return out.u32(server_.backend()->processes().tapByUID(stringOf(uid)));
      }
      default: return kHalUnknownPropertyError;
    }
  }

  HalStatus setProperty(const PropertyQuery& q, uint32_t size, const void* data) override {
    if (!hasProperty(q.address)) return kHalUnknownPropertyError;
    if (!isDefaultSelector(q.selector())) return kHalUnsupportedOperationError;
    // A longer value is accepted, and only the id at its start is read.
    if (size < sizeof(HalObjectID)) return kHalBadPropertySizeError;
    HalObjectID device;
    std::memcpy(&device, data, sizeof device);
    return server_.setDefaultDevice(q.selector(), device);
  }

 private:
  static bool isDefaultSelector(HalSelector s) {
    return s == kHalSystemPropDefaultInputDevice || s == kHalSystemPropDefaultOutputDevice ||
           s == kHalSystemPropDefaultSystemOutputDevice;
  }
  std::vector<HalObjectID> deviceIDs() {
    std::vector<HalObjectID> ids;
    for (const auto& d : server_.devices()) ids.push_back(d->id());
    return ids;
  }
  std::vector<HalObjectID> plugInIDs() {
    std::vector<HalObjectID> ids;
    for (const auto& p : server_.plugIns()) ids.push_back(p->id());
    return ids;
  }
  ServerState& server_;
};

// ---------------------------------------------------------------------------
// Calls and the gate

CallScope::CallScope() {
  // When the gate refuses, the depth stays 0 and ok_ is not set, which tells the destructor that
  // there is nothing to release. A nested scope succeeds without asking, because the outer one
  // already holds the gate.
  if (tCallDepth == 0 && !ServerState::instance().enterCall()) return;
  ++tCallDepth;
  ok_ = true;
}

CallScope::~CallScope() {
  if (!ok_) return;
  // The depth is still 1 and the gate still held here, so the server cannot be torn down under the
  // drained work, and work deferred while draining joins the same list instead of being left
  // behind.
  if (tCallDepth == 1) ServerState::instance().drainCallerWork();
  if (--tCallDepth == 0) ServerState::instance().leaveCall();
}

ServerState& ServerState::instance() {
  // Lives until the process ends: IO threads and plug-ins may refer to it
  // while static objects are destroyed.
  static ServerState* state = new ServerState;
  return *state;
}

bool ServerState::enterCall() {
  // Tested before the gate so that callers are turned away at once when a stop has begun, instead
  // of lining up behind its exclusive lock.
  if (!accepting_.load(std::memory_order_acquire)) return false;
  if (tCycleDevice) {
    // An IO thread never blocks here (a stopping server waits for IO threads).
    if (!gate_.try_lock_shared()) return false;
  } else {
    gate_.lock_shared();
  }
  // Tested again under the lock, because a stop may have run to its end while this thread waited
  // for the gate.
  if (!running_.load(std::memory_order_acquire)) {
    gate_.unlock_shared();
    return false;
  }
  return true;
}

void ServerState::leaveCall() { gate_.unlock_shared(); }

// ---------------------------------------------------------------------------
// Lifecycle

std::string ServerState::plugInFolder() {
  // Holding lifecycle_ keeps config_ from being replaced during the copy, so this waits until a
  // start or stop in progress has finished.
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  return running_.load() ? config_.plugInFolder : std::string();
}

std::string ServerState::lastError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

HalStatus ServerState::start(const HalServerSettings& settings) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (running_.load()) return kHalIllegalOperationError;
  auto failWith = [&](const std::string& message) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = message;
    return kHalUnspecifiedError;
  };
  ServerConfig config;
  // The strings belong to the caller and are copied here, so that config_ can outlive the call. A
  // null pointer becomes an empty string.
  config.plugInFolder = settings.plugInFolder ? settings.plugInFolder : "";
  config.storageFolder = settings.storageFolder ? settings.storageFolder : "";
  config.deviceFile = settings.deviceFile ? settings.deviceFile : "";
  config.clockMode = settings.clockMode;
  config.steppedStartHostTime = settings.steppedStartHostTime;
  config.realTimePriority = settings.realTimePriority;
  if (config.clockMode != kHalClockRealTime && config.clockMode != kHalClockStepped)
    return failWith("unknown clock mode");
  if (config.clockMode == kHalClockStepped && config.steppedStartHostTime == 0)
    return failWith("the stepped clock must start above host time 0");

  HalBackendKind kind = settings.backend;
  if (kind == kHalBackendAutomatic) {
    // A device file or the stepped clock forces the simulated backend, and PipeWire is probed only
    // when neither is set. Automatic with a stepped clock thus never reaches the error below,
    // which is for callers who name PipeWire themselves.
    kind = !config.deviceFile.empty() || config.clockMode == kHalClockStepped || !pipeWireReachable()
               ? kHalBackendSimulated
               : kHalBackendPipeWire;
  }
  if (kind != kHalBackendSimulated && kind != kHalBackendPipeWire) return failWith("unknown backend");
  if (kind == kHalBackendPipeWire && config.clockMode != kHalClockRealTime)
    return failWith("the PipeWire backend runs in real time only");
  config.backend = kind;
  std::string error;
  std::unique_ptr<Backend> backend =
      kind == kHalBackendSimulated ? makeSimulatedBackend(config) : makePipeWireBackend(config, &error);
  // Only the PipeWire factory can give a reason, so an empty error gets a general text.
  if (!backend) return failWith(error.empty() ? "the backend is not available" : error);
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_.clear();
  }
  // The clock is in place before the backend starts and is taken out again if that start fails. A
  // real-time start clears whatever host clock was set before.
  if (config.clockMode == kHalClockStepped) SteppedClock::instance().install(config.steppedStartHostTime);
  else HalSetHostClock(nullptr, nullptr);
  config_ = config;
  if (backend->start(*this, &error) != kHalNoError) {
    backend->stop();
    backend.reset();
    if (config.clockMode == kHalClockStepped) HalSetHostClock(nullptr, nullptr);
    return failWith(error);
  }

  {
    // The new state becomes visible as one step, because no call can hold the gate during this
    // block. accepting_ is set last, so a caller that sees it true finds running_ true once it
    // gets the gate, unless a stop came between.
    std::unique_lock<std::shared_mutex> exclusive(gate_);
    backend_ = std::move(backend);
    backendView_.store(backend_.get(), std::memory_order_release);
    auto system = std::make_shared<SystemObject>(*this);
    system_ = system;
    {
      std::lock_guard<std::mutex> lock(registryMutex_);
      objects_[kHalSystemObject] = system;
    }
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      quit_ = false;
      busy_ = false;
    }
    housekeeping_ = std::thread([this] { housekeepingLoop(); });
    running_.store(true, std::memory_order_release);
    accepting_.store(true, std::memory_order_release);
  }

  {
    CallScope scope;  // plug-ins' deferred work runs when it ends
    std::vector<std::string> bundles;
    if (!config_.plugInFolder.empty()) {
      if (DIR* dir = opendir(config_.plugInFolder.c_str())) {
        while (dirent* e = readdir(dir)) {
          const std::string name = e->d_name;
          // The suffix is 7 characters long and the name must be longer, so "A.driver" passes and
          // a bare ".driver" does not.
          if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) {
            const std::string path = config_.plugInFolder + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) bundles.push_back(path);
          }
        }
        closedir(dir);
      }
      // readdir() promises no order. Sorting by path fixes the load order, and with it which of
      // two bundles with the same identifier is kept: the first.
      std::sort(bundles.begin(), bundles.end());
    }
    for (const auto& path : bundles) {
      HalTestPlugInLoad record;
      auto plugIn = PlugIn::load(*this, path, &record);
      if (plugIn) {
        bool duplicate = false;
        // The new plug-in is not in the list yet, so it is compared only with those loaded before
        // it. A duplicate has not been registered either, which is why shutdown() is all the
        // undoing it needs.
        for (const auto& p : plugIns()) duplicate = duplicate || p->bundleID() == plugIn->bundleID();
        if (duplicate) {
          record.status = kHalIllegalOperationError;
          record.message = "another bundle has the same bundle identifier";
          record.plugIn = 0;
          plugIn->shutdown();
          plugIn.reset();
        }
      }
      if (plugIn) {
        // The plug-in is registered and listed before Initialize, so the server already knows it
        // while the driver's code runs. A failure takes it off the list and out of the registry
        // before it is shut down.
        registerObject(plugIn);
        {
          std::lock_guard<std::mutex> lock(registryMutex_);
          plugIns_.push_back(plugIn);
        }
        const HalStatus status = plugIn->initialize();
        if (status != kHalNoError) {
          record.status = status;
          record.message = "Initialize failed";
          record.plugIn = 0;
          {
            std::lock_guard<std::mutex> lock(registryMutex_);
            plugIns_.erase(std::find(plugIns_.begin(), plugIns_.end(), plugIn));
          }
          unregisterObject(plugIn->id());
          plugIn->shutdown();
        }
      }
      diagnostics_.logPlugInLoad(record);
    }
    // A separate pass, so that every driver has been through Initialize before the first device
    // list is read.
    for (const auto& p : plugIns()) p->refreshDevices();
  }
  backend_->processes().serverStarted(*this);
  chooseDefaults(backend_->defaultInputUID(), backend_->defaultOutputUID());
  {
    std::vector<HalObjectID> ids;
    // devices() locks registryMutex_ itself and that mutex is not recursive, so the ids are
    // collected before the lock is taken. With the list recorded, deviceListChanged() stays silent
    // until it differs.
    for (const auto& d : devices()) ids.push_back(d->id());
    std::lock_guard<std::mutex> lock(registryMutex_);
    lastDeviceList_ = ids;
  }
  // Listeners on the system object survive a stop, so those from an earlier run learn here that
  // the lists and defaults may be new.
  notify(kHalSystemObject, {global(kHalPropDeviceList), global(kHalPropOwnedObjects), global(kHalPropPlugInList),
                            global(kHalSystemPropDefaultInputDevice), global(kHalSystemPropDefaultOutputDevice),
                            global(kHalSystemPropDefaultSystemOutputDevice),
                            global(kHalSystemPropProcessObjectList)});
  postDeviceList();
  static bool exitHook = false;
  // lifecycle_ guards the flag, so the hook is registered once however often the server restarts.
  // If the server is already stopped at exit, stop() just returns kHalNotRunningError.
  if (!exitHook) {
    exitHook = true;
    std::atexit([] { ServerState::instance().stop(); });
  }
  starts_.fetch_add(1, std::memory_order_acq_rel);
  return kHalNoError;
}

HalStatus ServerState::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!running_.load()) return kHalNotRunningError;
  // The order matters. New calls are refused first, then the housekeeping thread is told to quit
  // and joined while the gate is still free, since its current item may hold it shared. Only then
  // is the gate taken exclusively, which waits for calls in progress. A thread inside a CallScope
  // must not come here, as it would wait for itself.
  accepting_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    quit_ = true;
  }
  queueChanged_.notify_all();
  if (housekeeping_.joinable()) housekeeping_.join();
  std::unique_lock<std::shared_mutex> exclusive(gate_);
  std::vector<Note> leftovers;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    leftovers.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  teardown(std::move(leftovers));
  running_.store(false, std::memory_order_release);
  // The virtual clock pauses until the next stepped start.
  if (config_.clockMode == kHalClockStepped) HalSetHostClock(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    busy_ = false;
  }
  queueChanged_.notify_all();
  return kHalNoError;
}

void ServerState::teardown(std::vector<Note> leftovers) {
  for (const auto& d : devices()) d->kill();
  // Changes a plug-in asked for and nobody performed: let it free them.
  for (;;) {
    // Aborting can make a driver post more work, so the queue is emptied again until nothing new
    // turns up. The aborts run without queueMutex_, because enqueue() needs it.
    for (auto& n : leftovers)
      if (n.isWork) abortWork(n.work);
    leftovers.clear();
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) break;
    leftovers.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  std::vector<std::shared_ptr<PlugIn>> plugs;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // The copy keeps the plug-ins alive once the list is cleared and lets shutdown() run without
    // registryMutex_.
    plugs = plugIns_;
  }
  backend_->processes().serverStopped();
  backend_->stop();
  for (auto& p : plugs) p->shutdown();
  std::map<HalObjectID, std::shared_ptr<Object>> objects;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // Swapping moves the last registry references out, so they are dropped by objects.clear()
    // below, when registryMutex_ is free again.
    objects.swap(objects_);
    plugIns_.clear();
    aggregates_.clear();
    system_.reset();
    defaultInput_ = defaultOutput_ = defaultSystemOutput_ = 0;
    lastDeviceList_.clear();
  }
  plugs.clear();
  objects.clear();  // procedures nobody destroyed release their contexts here
  // The backend goes last: its devices were dropped with the objects.
  backendView_.store(nullptr, std::memory_order_release);
  backend_.reset();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();  // notifications about objects that are gone
  }
  std::lock_guard<std::mutex> lock(listenersMutex_);
  // The system object has the same id in every run, so its listeners stay useful across a restart.
  // The other ids end with their objects, and so do the listeners on them.
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [](const Listener& l) { return l.object != kHalSystemObject; }),
                   listeners_.end());
}

HalStatus ServerState::restart() {
  ServerConfig config;
  {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (!running_.load()) return kHalNotRunningError;
    // stop() and start() lock lifecycle_ themselves, so it cannot be held across them. The copy
    // also owns the strings that settings points to until start() has copied them. It carries the
    // backend kind chosen last time, so an automatic choice is not made again.
    config = config_;
  }
  HalStatus status = stop();
  if (status != kHalNoError) return status;
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.plugInFolder = config.plugInFolder.c_str();
  settings.storageFolder = config.storageFolder.c_str();
  settings.deviceFile = config.deviceFile.c_str();
  settings.clockMode = config.clockMode;
  settings.steppedStartHostTime = config.steppedStartHostTime;
  settings.realTimePriority = config.realTimePriority;
  settings.backend = config.backend;
  return start(settings);
}

void ServerState::waitIdle() {
  // On the housekeeping thread the wait could not end, because busy_ stays set until the item that
  // called this has returned.
  if (std::this_thread::get_id() == housekeepingID_) return;
  std::unique_lock<std::mutex> lock(queueMutex_);
  // An item that has left the queue but is still running shows only in busy_, so both are tested.
  // quit_ ends the wait when the server stops with items left over.
  queueChanged_.wait(lock, [&] { return (queue_.empty() && !busy_) || quit_; });
}

// ---------------------------------------------------------------------------
// Registry

void ServerState::registerObject(const std::shared_ptr<Object>& object) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  objects_[object->id()] = object;
}

void ServerState::unregisterObject(HalObjectID id) {
  std::shared_ptr<Object> dropped;  // destroyed outside the lock
  // Locals are destroyed in reverse order, so this lock is released before dropped lets go of the
  // object.
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = objects_.find(id);
  if (it != objects_.end()) {
    dropped = std::move(it->second);
    objects_.erase(it);
  }
}

std::shared_ptr<Object> ServerState::find(HalObjectID id) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = objects_.find(id);
  // The caller shares ownership, so the object stays alive even if it is unregistered right after
  // the lookup.
  return it == objects_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PlugIn>> ServerState::plugIns() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return plugIns_;
}

std::vector<std::shared_ptr<Device>> ServerState::devices() {
  std::vector<std::shared_ptr<Device>> list, aggregates;
  std::vector<std::shared_ptr<PlugIn>> plugs;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    plugs = plugIns_;
    aggregates = aggregates_;
  }
  // Backend devices come first, then those of the plug-ins in load order, then the aggregates.
  // Searches that take the first match, such as deviceByUID() and the choice of a default, depend
  // on this order. The lists were copied above so that p->devices() runs without registryMutex_.
  if (Backend* backend = backendView_.load(std::memory_order_acquire)) list = backend->devices();
  for (const auto& p : plugs)
    for (const auto& d : p->devices()) list.push_back(d);
  list.insert(list.end(), aggregates.begin(), aggregates.end());
  return list;
}

void ServerState::addAggregate(std::shared_ptr<Device> device) {
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    aggregates_.push_back(std::move(device));
  }
  deviceListChanged();
}

void ServerState::removeAggregate(HalObjectID id) {
  std::shared_ptr<Device> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = std::find_if(aggregates_.begin(), aggregates_.end(), [&](const auto& d) { return d->id() == id; });
    // An id that is not in the list changes nothing and sends no notification.
    if (it == aggregates_.end()) return;
    dropped = std::move(*it);
    aggregates_.erase(it);
  }
  deviceListChanged();
}

std::shared_ptr<Device> ServerState::deviceByUID(const std::string& uid) {
  for (const auto& d : devices())
    if (deviceUID(*d) == uid) return d;
  return nullptr;
}

void ServerState::deviceListChanged() {
  std::vector<HalObjectID> ids;
  for (const auto& d : devices()) ids.push_back(d->id());
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // Ids are compared in order. Going from 2, 5 to 2, 5, 9 continues, while a call that finds the
    // recorded list again ends here without notifications.
    if (ids == lastDeviceList_) return;
    lastDeviceList_ = ids;
  }
  notify(kHalSystemObject, {global(kHalPropDeviceList), global(kHalPropOwnedObjects)});
  postDeviceList();
  // A default device that went away is replaced by the first that fits.
  for (HalSelector which : {kHalSystemPropDefaultInputDevice, kHalSystemPropDefaultOutputDevice,
                            kHalSystemPropDefaultSystemOutputDevice}) {
    const HalObjectID current = defaultDevice(which);
    // An empty slot goes through the search too, so with no default input the first fitting device
    // to appear takes it. When nothing fits, the replacement is 0 and a slot that held a vanished
    // device is emptied.
    if (current && std::find(ids.begin(), ids.end(), current) != ids.end()) continue;
    HalObjectID replacement = 0;
    for (const auto& d : devices()) {
      if (canBeDefault(d, which)) {
        replacement = d->id();
        break;
      }
    }
    if (replacement == current) continue;
    {
      std::lock_guard<std::mutex> lock(registryMutex_);
      (which == kHalSystemPropDefaultInputDevice    ? defaultInput_
       : which == kHalSystemPropDefaultOutputDevice ? defaultOutput_
                                                    : defaultSystemOutput_) = replacement;
    }
    notify(kHalSystemObject, {global(which)});
  }
}

bool ServerState::canBeDefault(const std::shared_ptr<Device>& d, HalSelector which) {
  const HalScope scope = which == kHalSystemPropDefaultInputDevice ? kHalScopeInput : kHalScopeOutput;
  // A device must be alive, not hidden, flagged for the role in its scope and have at least one
  // channel there. A missing flag reads as 0, so a device that does not offer itself is not
  // chosen. The system output role has a flag of its own.
  if (!d->alive() || readU32(*d, kHalPropIsHidden, kHalScopeGlobal, 0)) return false;
  const HalSelector flag =
      which == kHalSystemPropDefaultSystemOutputDevice ? kHalPropDeviceCanBeDefaultSystem : kHalPropDeviceCanBeDefault;
  if (!readU32(*d, flag, scope, 0)) return false;
  return channelsOf(*d, scope) > 0;
}

HalObjectID ServerState::defaultDevice(HalSelector which) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  if (which == kHalSystemPropDefaultInputDevice) return defaultInput_;
  if (which == kHalSystemPropDefaultOutputDevice) return defaultOutput_;
  return defaultSystemOutput_;
}

HalStatus ServerState::setDefaultDevice(HalSelector which, HalObjectID id) {
  auto device = findAs<Device>(id);
  // Judged before registryMutex_ is taken, because the check queries the device.
  if (!device || !canBeDefault(device, which)) return kHalIllegalOperationError;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    HalObjectID& slot = which == kHalSystemPropDefaultInputDevice    ? defaultInput_
                        : which == kHalSystemPropDefaultOutputDevice ? defaultOutput_
                                                                     : defaultSystemOutput_;
    // Choosing the current default again succeeds but notifies nobody.
    if (slot == id) return kHalNoError;
    slot = id;
  }
  notify(kHalSystemObject, {global(which)});
  return kHalNoError;
}

void ServerState::chooseDefaults(const std::string& inputUID, const std::string& outputUID) {
  auto pick = [&](HalSelector which, const std::string& uid) -> HalObjectID {
    // The preferred device wins only if it is present and fits. Otherwise, as with an empty UID,
    // the first fitting device in list order is taken, and 0 means that there is none.
    if (!uid.empty())
      if (auto d = deviceByUID(uid); d && canBeDefault(d, which)) return d->id();
    for (const auto& d : devices())
      if (canBeDefault(d, which)) return d->id();
    return 0;
  };
  const HalObjectID in = pick(kHalSystemPropDefaultInputDevice, inputUID);
  const HalObjectID out = pick(kHalSystemPropDefaultOutputDevice, outputUID);
  // Starts from the same preferred UID as the output but is judged by the system output flag, so
  // the two can end up on different devices.
  const HalObjectID system = pick(kHalSystemPropDefaultSystemOutputDevice, outputUID);
  std::lock_guard<std::mutex> lock(registryMutex_);
  defaultInput_ = in;
  defaultOutput_ = out;
  defaultSystemOutput_ = system;
}

// ---------------------------------------------------------------------------
// Notifications, listeners and deferred work

void ServerState::enqueue(Note note) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(note));
  }
  queueChanged_.notify_all();
}

void ServerState::notify(HalObjectID object, std::vector<HalPropertyAddress> addresses) {
  if (addresses.empty()) return;
  Note n;
  n.object = object;
  n.addresses = std::move(addresses);
  enqueue(std::move(n));
}

void ServerState::defer(DeferredWork work) {
  // Inside a call the work waits for the outermost scope, so it does not run in the middle of the
  // code that asked for it. An IO cycle must not spend its time on it, and a thread outside a call
  // has no scope to drain it, so both hand it to the housekeeping thread.
  if (tCallDepth > 0 && !tCycleDevice) {
    tPending.push_back(std::move(work));
    return;
  }
  Note n;
  n.isWork = true;
  n.work = std::move(work);
  enqueue(std::move(n));
}

void ServerState::postDeviceList() {
  // Always on the housekeeping thread: the backend may talk to its server
  // for a while, which must not hold up the client call that changed the list.
  Note n;
  // Queued directly, because defer() would leave it with the calling thread.
  n.isWork = true;
  n.work.kind = DeferredWork::kDeviceList;
  enqueue(std::move(n));
}

void ServerState::postReconcile(std::shared_ptr<Device> device) {
  DeferredWork work;
  work.kind = DeferredWork::kReconcile;
  work.device = std::move(device);
  defer(std::move(work));
}

void ServerState::drainCallerWork() {
  while (!tPending.empty()) {
    // Moved out and erased before it runs, because the work may append to tPending and so
    // invalidate references into it.
    DeferredWork work = std::move(tPending.front());
    tPending.erase(tPending.begin());
    runWork(work);
  }
}

void ServerState::runWork(DeferredWork& work) {
  switch (work.kind) {
    case DeferredWork::kConfigChange:
      work.plugIn->performConfigurationChange(work.localObject, work.action, work.info);
      break;
    case DeferredWork::kPlugInNotification:
      work.plugIn->handleNotification(work.localObject, work.addresses);
      break;
    case DeferredWork::kReconcile:
      work.device->reconcileIO();
      break;
    case DeferredWork::kDeviceList:
      // The list is read when the work runs, not when it was posted, so a backlog of such items
      // does not hand the backend an outdated list.
      if (Backend* backend = backendView_.load(std::memory_order_acquire)) backend->deviceListChanged(devices());
      break;
  }
}

void ServerState::abortWork(DeferredWork& work) {
  // Only a configuration change carries an info pointer that the driver has to get back. The other
  // kinds can simply be dropped.
  if (work.kind == DeferredWork::kConfigChange)
    work.plugIn->abortConfigurationChange(work.localObject, work.action, work.info);
}

void ServerState::housekeepingLoop() {
  housekeepingID_ = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) break;  // what is left is handled by the teardown
    Note note = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    bool requeue = false;
    if (note.isWork) {
      // Deferred work runs inside a scope, which keeps the server from being torn down under it.
      // Notifications take the other branch without one, so a slow listener does not hold the
      // gate.
      CallScope scope;
      if (scope.ok()) runWork(note.work);
      else requeue = true;  // the server is stopping
    } else {
      deliver(note.object, note.addresses);
    }
    lock.lock();
    busy_ = false;
    // The item returns to the front, so the teardown meets it in its original order. The loop then
    // sleeps until quit_ is set, as it would otherwise pick up the same item over and over.
    if (requeue) queue_.push_front(std::move(note));
    queueChanged_.notify_all();
    if (requeue) queueChanged_.wait(lock, [&] { return quit_; });
  }
  housekeepingID_ = std::thread::id();
}

void ServerState::deliver(HalObjectID object, const std::vector<HalPropertyAddress>& addresses) {
  struct Call {
    uint64_t key;
    HalPropertyListenerProc proc;
    void* context;
    std::vector<HalPropertyAddress> addresses;
  };
  std::vector<Call> calls;
  std::unique_lock<std::mutex> lock(listenersMutex_);
  for (const Listener& l : listeners_) {
    if (l.object != object) continue;
    // The calls are collected first, each with just the addresses its listener matches. listeners_
    // can change once the lock is dropped for the first call, so it is not iterated while calling.
    Call c{l.key, l.proc, l.context, {}};
    for (const auto& a : addresses)
      if (addressMatches(l.address, a)) c.addresses.push_back(a);
    if (!c.addresses.empty()) calls.push_back(std::move(c));
  }
  for (Call& c : calls) {
    // An earlier listener or another thread may have removed this one since the calls were
    // collected. The key tells registrations apart even when the same procedure and context were
    // removed and added again.
    const bool stillThere =
        std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.key == c.key; });
    if (!stillThere) continue;
    // Published before the lock is dropped: removeListener() waits on this key until the call has
    // returned.
    deliveringKey_ = c.key;
    lock.unlock();
    c.proc(object, static_cast<uint32_t>(c.addresses.size()), c.addresses.data(), c.context);
    lock.lock();
    deliveringKey_ = 0;
    listenerDone_.notify_all();
  }
}

HalStatus ServerState::addListener(HalObjectID object, const HalPropertyAddress& address, HalPropertyListenerProc proc,
                                   void* context) {
  if (!find(object)) return kHalBadObjectError;
  std::lock_guard<std::mutex> lock(listenersMutex_);
  // Only an exact repeat is refused. A wildcard address is compared as it stands, so one procedure
  // can be registered for everything and for a single selector, and it is then called for each
  // registration.
  for (const Listener& l : listeners_)
    if (l.object == object && l.proc == proc && l.context == context && sameAddress(l.address, address))
      return kHalIllegalOperationError;
  listeners_.push_back({object, address, proc, context, nextListenerKey_++});
  return kHalNoError;
}

HalStatus ServerState::removeListener(HalObjectID object, const HalPropertyAddress& address,
                                      HalPropertyListenerProc proc, void* context) {
  std::unique_lock<std::mutex> lock(listenersMutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->object == object && it->proc == proc && it->context == context && sameAddress(it->address, address)) {
      const uint64_t key = it->key;
      listeners_.erase(it);
      // Once this returns, the caller can free the context, because a call already under way is
      // waited for. A listener that removes itself runs on the housekeeping thread and would be
      // waiting for its own return, so that thread skips the wait.
      if (std::this_thread::get_id() != housekeepingID_)
        listenerDone_.wait(lock, [&] { return deliveringKey_ != key; });
      return kHalNoError;
    }
  }
  return kHalUnknownPropertyError;
}

// ---------------------------------------------------------------------------
// IO

Backend* activeBackend() { return ServerState::instance().backend(); }

std::unique_ptr<IORunner> ServerState::makeRunner(Device* device) {
  // With the stepped clock the cycles are scheduled by that clock. Otherwise a real-time runner
  // drives the device, and its callback posts a reconcile holding a shared pointer, so the device
  // stays alive until the work has run.
  if (config_.clockMode == kHalClockStepped) return SteppedClock::instance().schedule(device);
  return std::make_unique<RealTimeRunner>(device, config_.realTimePriority, [this](Device* d) {
    postReconcile(std::static_pointer_cast<Device>(d->shared_from_this()));
  });
}

}  // namespace hal
