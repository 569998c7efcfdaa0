// The PipeWire backend.
#include "PwBackend.h"

#include <algorithm>
#include <map>

#include "Server.h"

// Two parts of the backend live in files of their own: the process side
// (PwProcesses: clients and their streams as processes, taps) and the
// publisher that offers the devices of tandrel's plug-ins to the other
// PipeWire clients as nodes (PwVirtualDevices).
#include "PwProcesses.h"
#include "PwVirtualDevices.h"

namespace hal::pw {

namespace {


// The node name a "default" metadata value names: {"name":"<node.name>"}.
std::string nameInDefaultValue(const std::string& value) {
  // A plain scan, not a JSON parser: it takes the first quoted name key, the colon after it, then
  // the quoted text. A backslash passes the next character through, so {"name":"a\"b"} gives a"b.
  // A missing key or an unclosed string gives an empty name.
  const std::string key = "\"name\"";
  size_t at = value.find(key);
  if (at == std::string::npos) return std::string();
  at = value.find(':', at + key.size());
  if (at == std::string::npos) return std::string();
  at = value.find('"', at);
  if (at == std::string::npos) return std::string();
  std::string name;
  for (size_t i = at + 1; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      name += value[++i];
    } else if (value[i] == '"') {
      return name;
    } else {
      name += value[i];
    }
  }
  return std::string();
}

}  // namespace

struct PwBackend::Hooks {
  std::unique_ptr<PwProcesses> processes;
  std::unique_ptr<PwVirtualDevices> virtualDevices;
};

PwBackend::PwBackend(std::shared_ptr<PwConnection> connection)
    : connection_(std::move(connection)), hooks_(std::make_unique<Hooks>()) {
  // Built from the member, since the constructor's parameter has been moved from by now.
  hooks_->processes = std::make_unique<PwProcesses>(*connection_);
}

PwBackend::~PwBackend() { stop(); }

HalStatus PwBackend::start(ServerState& server, std::string* error) {
  // Set before reconcile() runs, which creates devices only when it has a server to register them
  // with.
  server_ = &server;
  if (!connection_->settle(3000)) {
    *error = "the PipeWire server did not answer: " + connection_->lastError();
    return kHalUnspecifiedError;
  }
  hooks_->virtualDevices = std::make_unique<PwVirtualDevices>(*connection_, server);
  // The first pass runs on the caller's thread, before the watcher exists, so the list is filled
  // by the time start() returns.
  reconcile();
  listener_ = connection_->addListener([this](const PwChange& change) {
    if (change.type == PwObjectType::Client || change.type == PwObjectType::Link) return;
    {
      // Counted under the mutex the watcher waits with, so a change cannot slip between its check
      // and its sleep.
      std::lock_guard<std::mutex> lock(watchMutex_);
      ++changes_;
    }
    watchChanged_.notify_all();
  });
  quit_ = false;
  watcher_ = std::thread([this] { watch(); });
  return kHalNoError;
}

// Device changes are applied on a thread of their own, never on PipeWire's
// loop thread: killing a device waits for its IO, whose setup waits for the
// loop thread.
void PwBackend::watch() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  for (;;) {
    watchChanged_.wait(lock, [&] { return quit_ || changes_ != applied_; });
    if (quit_) return;
    // Changes that arrive during the pass need another one: with 5 seen and 2 more counted
    // meanwhile, applied_ becomes 5 while changes_ is 7, and the loop runs again at once. A burst
    // before the pass costs a single one.
    const uint64_t seen = changes_;
    lock.unlock();
    const bool changed = reconcile();
    if (changed && server_) server_->deviceListChanged();
    lock.lock();
    // Moved on only after the server has been told, so waitDevicesSettled() returns with both
    // done.
    applied_ = seen;
    watchChanged_.notify_all();
  }
}

void PwBackend::waitDevicesSettled() {
  connection_->settle(2000);
  std::unique_lock<std::mutex> lock(watchMutex_);
  const uint64_t target = changes_;
  // Compared with >= because the watcher may already have gone past the target. After five seconds
  // the wait ends whether or not the changes were applied.
  watchChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return quit_ || applied_ >= target; });
}

// Runs in start() and then only on the watcher thread, so no two passes overlap. That is what lets
// devices_ be read and replaced under two separate locks.
bool PwBackend::reconcile() {
  const PwGraph graph = connection_->graph();
  std::map<uint32_t, PwDeviceFacts> wanted;
  std::map<std::string, uint32_t> byName;
  std::vector<uint32_t> pendingNodes;
  for (const auto& [id, node] : graph.nodes) {
    bool pending = false;
    auto facts = deviceFactsFor(graph, node, &pending);
    if (pending) pendingNodes.push_back(id);
    // Two nodes of one name would be two devices of one UID: the first wins.
    if (!facts || byName.count(facts->uid)) continue;
    byName[facts->uid] = id;
    wanted[id] = std::move(*facts);
  }

  std::vector<std::shared_ptr<PwDevice>> gone, kept;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    for (auto& device : devices_) {
      auto it = wanted.find(device->nodeId());
      const bool settling = std::count(pendingNodes.begin(), pendingNodes.end(), device->nodeId()) > 0;
      // A node whose facts are still pending keeps its device. One whose facts no longer describe
      // the same device loses it, and a new device is made for the same node id below.
      if (settling || (it != wanted.end() && it->second.sameDevice(device->facts()))) kept.push_back(device);
      else gone.push_back(device);
    }
  }
  // Departed devices stop first, then leave the server's objects.
  for (auto& device : gone) {
    // Done without devicesMutex_, so devices() need not wait for a device's IO to end.
    device->kill();
    if (server_) {
      if (device->stream()) server_->unregisterObject(device->stream()->id());
      server_->unregisterObject(device->id());
    }
  }
  std::vector<std::shared_ptr<PwDevice>> added;
  for (auto& [id, facts] : wanted) {
    const bool have = std::any_of(kept.begin(), kept.end(), [&](const auto& d) { return d->nodeId() == id; });
    if (have) continue;
    if (!server_) continue;
    auto device = std::make_shared<PwDevice>(*server_, connection_, facts);
    // The stream has to exist before it can be registered.
    device->createStream();
    server_->registerObject(device);
    server_->registerObject(device->stream());
    added.push_back(device);
  }
  for (auto& device : kept) {
    auto it = wanted.find(device->nodeId());
    // A device kept only because its node is pending may have no facts here.
    if (it != wanted.end()) device->graphChanged(it->second);
  }
  if (gone.empty() && added.empty()) return false;
  kept.insert(kept.end(), added.begin(), added.end());
  // Ordered by node id, so the fallback in defaultUID() picks the lowest id of the direction.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->nodeId() < b->nodeId(); });
  std::lock_guard<std::mutex> lock(devicesMutex_);
  devices_ = std::move(kept);
  return true;
}

std::vector<std::shared_ptr<Device>> PwBackend::devices() {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return {devices_.begin(), devices_.end()};
}

std::string PwBackend::defaultUID(const char* key, bool input) {
  const PwGraph graph = connection_->graph();
  std::string name;
  if (auto value = graph.metadataValue("default", key)) name = nameInDefaultValue(*value);
  std::lock_guard<std::mutex> lock(devicesMutex_);
  for (const auto& device : devices_) {
    // The name counts only if a listed device of the right direction bears it.
    if (device->isInput() == input && device->uid() == name) return name;
  }
  // No session manager chose one: the first of the direction.
  for (const auto& device : devices_) {
    if (device->isInput() == input) return device->uid();
  }
  return std::string();
}

std::string PwBackend::defaultInputUID() { return defaultUID("default.audio.source", true); }
std::string PwBackend::defaultOutputUID() { return defaultUID("default.audio.sink", false); }

void PwBackend::deviceListChanged(const std::vector<std::shared_ptr<Device>>& all) {
  // There is no publisher before start() creates it or after stop() drops it.
  if (hooks_->virtualDevices) hooks_->virtualDevices->update(all);
}

// May run twice, as the destructor calls it too. New changes are cut off first, then the watcher
// is joined, so no pass can add devices while the list is emptied.
void PwBackend::stop() {
  if (listener_) {
    connection_->removeListener(listener_);
    listener_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    quit_ = true;
  }
  watchChanged_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  hooks_->virtualDevices.reset();
  std::vector<std::shared_ptr<PwDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    // Swapped out under the lock and killed outside it, as in reconcile().
    devices.swap(devices_);
  }
  for (auto& device : devices) device->kill();
}

ProcessBackend& PwBackend::processes() {
  return *hooks_->processes;
}

}  // namespace hal::pw

namespace hal {

std::unique_ptr<Backend> makePipeWireBackend(const ServerConfig& config, std::string* error) {
  (void)config;
  std::string why;
  auto connection = pw::PwConnection::connect("tandrel", 3000, &why);
  if (!connection) {
    if (error) *error = "no PipeWire server is reachable: " + why;
    return nullptr;
  }
  return std::make_unique<pw::PwBackend>(std::move(connection));
}

}  // namespace hal
