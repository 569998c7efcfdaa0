/*
 * Holds a connection to a PipeWire server and a mirror of the objects its registry announces.
 * `open` starts a thread loop and connects; for `connect` it also listens to the registry, binds
 * nodes, ports, clients, links and metadata, and waits until their details have come in. Their
 * events run on the loop thread, update the mirror under `mirrorMutex` and then reach the
 * listeners. Other threads copy the mirror, wait for it to reach a state, or make links that last
 * as long as their handles. Where both locks are needed, the loop lock comes first and
 * `mirrorMutex` second; the reverse order could deadlock with an event callback.
 */
#include "PwConnection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "Backend.h"
#include "hal/HalServer.h"

namespace hal::pw {

namespace {

void initPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Copies the dictionary, since PipeWire owns its strings only for the length of the event. A null
// dictionary gives an empty map, a key without a value gives an empty string, and of duplicate
// keys the last wins.
Properties toProperties(const spa_dict* dict) {
  Properties out;
  if (dict == nullptr) return out;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr) out[item->key] = item->value != nullptr ? item->value : "";
  }
  return out;
}

std::string get(const Properties& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

// Reads a decimal id and returns 0 when the key is missing or has trailing text: "42" gives 42,
// "42x" gives 0. A caller cannot tell a missing value from a real 0.
uint32_t getId(const Properties& props, const char* key) {
  std::string text = get(props, key);
  if (text.empty()) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return (end != nullptr && *end == '\0') ? static_cast<uint32_t>(value) : 0;
}

// Sequence numbers of roundtrips, without the async flag bits.
int seqOf(int result) { return SPA_RESULT_ASYNC_SEQ(result); }

}  // namespace

// The whole text has to be a number that fits: "1234" parses, while an empty string, "1234x", "
// 1234" or an overflowing value gives no result, as `from_chars` skips no leading blanks and
// reports where it stopped.
std::optional<pid_t> parseProcessId(std::string_view text) {
  pid_t pid = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, pid, 10);
  if (error != std::errc() || at != end) return std::nullopt;
  return pid;
}

// ---- mirror lookups ----------------------------------------------------

std::string PwNode::prop(const std::string& key, const std::string& fallback) const {
  // The fallback stands in only for an absent key; a key present with an empty value returns the
  // empty string.
  auto it = props.find(key);
  return it == props.end() ? fallback : it->second;
}

// The pointer leads into this graph, so it must not outlive it: keep the copy that
// `PwConnection::graph` returns in a variable before looking up. If several nodes share the name,
// the first one iterated is returned.
const PwNode* PwGraph::nodeByName(const std::string& name) const {
  for (const auto& [id, node] : nodes) {
    if (node.name == name) return &node;
  }
  return nullptr;
}

std::vector<const PwPort*> PwGraph::portsOf(uint32_t nodeId, PortDirection direction) const {
  std::vector<const PwPort*> out;
  for (const auto& [id, port] : ports) {
    if (port.nodeId == nodeId && port.direction == direction) out.push_back(&port);
  }
  // `matchPorts` may pair ports by position, so the order has to be stable. Ports without a usable
  // index all read as 0 and fall back to the order of their ids.
  std::stable_sort(out.begin(), out.end(), [](const PwPort* a, const PwPort* b) {
    return a->portIndex != b->portIndex ? a->portIndex < b->portIndex : a->id < b->id;
  });
  return out;
}

// No result means that the metadata object, the subject or the key is absent; a stored empty
// string is returned as a value.
std::optional<std::string> PwGraph::metadataValue(const std::string& metadataName, const std::string& key,
                                                  uint32_t subject) const {
  auto m = metadata.find(metadataName);
  if (m == metadata.end()) return std::nullopt;
  auto s = m->second.find(subject);
  if (s == m->second.end()) return std::nullopt;
  auto v = s->second.find(key);
  if (v == s->second.end()) return std::nullopt;
  return v->second;
}

// Chooses the pairs by the first rule that applies: a single port on one side is joined to each
// port on the other, then equal channel names are paired, then positions. With ports on both sides
// the result is never empty.
std::vector<std::pair<uint32_t, uint32_t>> matchPorts(const std::vector<const PwPort*>& outputs,
                                                      const std::vector<const PwPort*>& inputs) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  if (outputs.empty() || inputs.empty()) return pairs;
  if (outputs.size() == 1) {
    for (const PwPort* in : inputs) pairs.emplace_back(outputs[0]->id, in->id);
    return pairs;
  }
  if (inputs.size() == 1) {
    for (const PwPort* out : outputs) pairs.emplace_back(out->id, inputs[0]->id);
    return pairs;
  }
  // Outputs FL, FR, LFE against inputs FR, FL give FR to FR and FL to FL, and LFE stays unlinked.
  // One output may feed several inputs of the same channel. A single match is enough to rule out
  // pairing by position, so the other ports are then left alone.
  for (const PwPort* in : inputs) {
    if (in->channel.empty()) continue;
    for (const PwPort* out : outputs) {
      if (out->channel == in->channel) {
        pairs.emplace_back(out->id, in->id);
        break;
      }
    }
  }
  if (!pairs.empty()) return pairs;
  // No channel name matched, so the ports pair up in the order given: four outputs and two inputs
  // make two links, and the last two outputs stay free.
  for (size_t i = 0; i < std::min(outputs.size(), inputs.size()); ++i)
    pairs.emplace_back(outputs[i]->id, inputs[i]->id);
  return pairs;
}

// ---- the connection's state ----------------------------------------------

struct ListenerEntry {
  // Shared between the map and the copy `notify` walks, so a listener that is removed while a
  // round is running keeps its function object alive until that round is over.
  PwConnection::Listener fn;
  std::atomic<bool> active{true};
};

// One object of the registry we bound to receive its full properties.
struct Bound {
  // PipeWire holds the address of this struct as callback data and of the hook inside it, so it
  // lives on the heap and must not move, and the hook has to be removed before it is freed.
  PwConnection::Impl* impl = nullptr;
  uint32_t id = 0;
  uint64_t instance = 0;  // PwNode::instance
  PwObjectType type = PwObjectType::Node;
  pw_proxy* proxy = nullptr;
  spa_hook objectListener{};
  // Set once listeners have been told of the object; its removal is reported only if this is set.
  bool announced = false;
  std::string metadataName;
};

// What the link callbacks report to the thread waiting in `PwConnection::link`. The fields are
// touched with the loop lock held. A `boundId` of 0 means that the server has not confirmed the
// link yet, since global id 0 belongs to the core itself.
struct PwLinkHandle::State {
  PwConnection::Impl* impl = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook linkListener{};
  spa_hook proxyListener{};
  uint32_t boundId = 0;
  bool failed = false;
  std::string error;
};

struct PwConnection::Impl {
  PwConnection* owner = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  bool mirrorRegistry = true;

  // Mirror: written on the loop thread, read by anyone.
  mutable std::mutex mirrorMutex;
  // Wakes `waitUntil`, which sleeps on `mirrorMutex`; threads sleeping on the loop need
  // `pw_thread_loop_signal` instead, so events that concern both do both.
  std::condition_variable mirrorChanged;
  PwGraph mirror;

  // Loop-thread state (loop lock).
  std::map<uint32_t, std::unique_ptr<Bound>> bound;
  std::map<uint64_t, std::shared_ptr<ListenerEntry>> listeners;
  uint64_t nextListener = 1;
  // Grows with each announced global. PipeWire reuses ids, so the instance number is what tells a
  // new object from an earlier one with the same id.
  uint64_t lastInstance = 0;
  // `settle` compares this count before and after a roundtrip to see whether new objects turned up
  // meanwhile.
  std::atomic<uint64_t> bindsIssued{0};
  // Sequence number of the latest answered roundtrip. It starts at -1 so that a roundtrip numbered
  // 0 does not count as answered beforehand.
  std::atomic<int> doneSeq{-1};
  // Never cleared once set: a connection that broke stays unusable, and the waits on it give up.
  std::atomic<bool> broken{false};
  mutable std::mutex errorMutex;
  std::string error;

  void setError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    error = text;
  }

  // Runs with the loop lock held and `mirrorMutex` free, because it takes that mutex itself and a
  // listener may call `graph`, which takes it too.
  void notify(const PwChange& change) {
    {
      std::lock_guard<std::mutex> lock(mirrorMutex);
    }
    mirrorChanged.notify_all();
    pw_thread_loop_signal(owner->loop_, false);
    // Listeners may add or remove listeners while they run, which would upset iteration over the
    // map. The copy is walked instead, and the `active` test skips an entry that an earlier
    // listener of the same round removed.
    std::vector<std::shared_ptr<ListenerEntry>> copy;
    copy.reserve(listeners.size());
    for (auto& [token, entry] : listeners) copy.push_back(entry);
    for (auto& entry : copy) {
      if (entry->active.load()) entry->fn(change);
    }
  }

  void markBroken(const std::string& text) {
    setError(text);
    broken.store(true);
    {
      // `waitUntil` tests `broken` under this mutex and then sleeps. Passing through the mutex
      // after setting the flag means the waiter either sees the flag or is already asleep when the
      // wake comes; without it the wake could fall between the two and be lost.
      std::lock_guard<std::mutex> lock(mirrorMutex);
    }
    mirrorChanged.notify_all();
    pw_thread_loop_signal(owner->loop_, false);
  }

  // --- per-object info events ---
  static void nodeInfo(void* data, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(data);
    {
      std::lock_guard<std::mutex> lock(b->impl->mirrorMutex);
      PwNode& node = b->impl->mirror.nodes[b->id];
      node.id = b->id;
      node.instance = b->instance;
      // An info event marks in `change_mask` what it updates. Only the marked parts are copied, so
      // an event that merely reports a new state leaves the name and the properties from earlier
      // events in place.
      if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
        node.props = toProperties(info->props);
        node.name = get(node.props, PW_KEY_NODE_NAME);
        node.mediaClass = get(node.props, PW_KEY_MEDIA_CLASS);
        node.clientId = getId(node.props, PW_KEY_CLIENT_ID);
      }
      if (info->change_mask & PW_NODE_CHANGE_MASK_INPUT_PORTS) node.inputPorts = info->n_input_ports;
      if (info->change_mask & PW_NODE_CHANGE_MASK_OUTPUT_PORTS) node.outputPorts = info->n_output_ports;
      if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
        node.state = info->state;
        node.error = info->error != nullptr ? info->error : "";
      }
    }
    // Called after the block has released `mirrorMutex`; under the lock, `notify` would deadlock
    // on it.
    b->impl->announce(b);
  }

  static void portInfo(void* data, const pw_port_info* info) {
    auto* b = static_cast<Bound*>(data);
    {
      std::lock_guard<std::mutex> lock(b->impl->mirrorMutex);
      PwPort& port = b->impl->mirror.ports[b->id];
      port.id = b->id;
      port.instance = b->instance;
      port.direction = info->direction == PW_DIRECTION_OUTPUT ? PortDirection::Out : PortDirection::In;
      if (info->change_mask & PW_PORT_CHANGE_MASK_PROPS) {
        port.props = toProperties(info->props);
        // The owning node is known only from the properties, so until an event brings them the
        // port has node id 0 and `portsOf` does not find it under its real node.
        port.nodeId = getId(port.props, PW_KEY_NODE_ID);
        port.name = get(port.props, PW_KEY_PORT_NAME);
        port.channel = get(port.props, PW_KEY_AUDIO_CHANNEL);
        port.monitor = get(port.props, PW_KEY_PORT_MONITOR) == "true";
        port.portIndex = getId(port.props, PW_KEY_PORT_ID);
      }
    }
    b->impl->announce(b);
  }

  static void clientInfo(void* data, const pw_client_info* info) {
    auto* b = static_cast<Bound*>(data);
    {
      std::lock_guard<std::mutex> lock(b->impl->mirrorMutex);
      PwClient& client = b->impl->mirror.clients[b->id];
      client.id = b->id;
      if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
        client.props = toProperties(info->props);
        std::string pid = get(client.props, PW_KEY_APP_PROCESS_ID);
        // A missing or malformed process id becomes 0.
        client.pid = parseProcessId(pid).value_or(0);
        client.appName = get(client.props, PW_KEY_APP_NAME);
        client.binary = get(client.props, PW_KEY_APP_PROCESS_BINARY);
        client.portalAppId = get(client.props, "pipewire.access.portal.app_id");
      }
    }
    b->impl->announce(b);
  }

  static void linkInfo(void* data, const pw_link_info* info) {
    auto* b = static_cast<Bound*>(data);
    {
      std::lock_guard<std::mutex> lock(b->impl->mirrorMutex);
      PwLink& link = b->impl->mirror.links[b->id];
      link.id = b->id;
      link.instance = b->instance;
      link.outputNode = info->output_node_id;
      link.outputPort = info->output_port_id;
      link.inputNode = info->input_node_id;
      link.inputPort = info->input_port_id;
      if (info->change_mask & PW_LINK_CHANGE_MASK_STATE) {
        link.state = info->state;
        link.error = info->error != nullptr ? info->error : "";
      }
    }
    b->impl->announce(b);
  }

  // Applies one metadata change: a null key clears everything stored for the subject, a null value
  // deletes that key, and otherwise the value is set or replaced.
  static int metadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    (void)type;
    auto* b = static_cast<Bound*>(data);
    {
      std::lock_guard<std::mutex> lock(b->impl->mirrorMutex);
      auto& subjects = b->impl->mirror.metadata[b->metadataName];
      if (key == nullptr) {
        subjects.erase(subject);
      } else if (value == nullptr) {
        auto s = subjects.find(subject);
        if (s != subjects.end()) {
          s->second.erase(key);
          // Dropping a subject along with its last key keeps the mirror free of empty entries.
          if (s->second.empty()) subjects.erase(s);
        }
      } else {
        subjects[subject][key] = value;
      }
    }
    b->impl->notify({PwObjectType::Metadata, PwChangeKind::Changed, b->id});
    return 0;
  }

  // The first info event of an object is reported as Added and later ones as Changed. Added thus
  // comes only when the mirror already holds the object's details, not when the registry first
  // names it.
  void announce(Bound* b) {
    PwChangeKind kind = b->announced ? PwChangeKind::Changed : PwChangeKind::Added;
    b->announced = true;
    notify({b->type, kind, b->id});
  }

  // --- registry ---
  static void global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                     const spa_dict* props) {
    (void)permissions;
    static_cast<Impl*>(data)->onGlobal(id, type, version, props);
  }

  // Binds the object, because the registry gives only a summary and the full details come through
  // the object's own events. Those arrive later on this same loop, so the entry is in `bound`
  // before the first of them runs.
  void onGlobal(uint32_t id, const char* type, uint32_t version, const spa_dict* props) {
    auto b = std::make_unique<Bound>();
    b->impl = this;
    b->id = id;
    b->instance = ++lastInstance;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      // Static because the hook keeps a pointer to the table rather than a copy. Events left null
      // in it are not delivered.
      static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &Impl::nodeInfo;
        return e;
      }();
      b->type = PwObjectType::Node;
      b->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry, id, type, std::min<uint32_t>(version, PW_VERSION_NODE), 0));
      if (b->proxy) pw_proxy_add_object_listener(b->proxy, &b->objectListener, &events, b.get());
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      static const pw_port_events events = [] {
        pw_port_events e{};
        e.version = PW_VERSION_PORT_EVENTS;
        e.info = &Impl::portInfo;
        return e;
      }();
      b->type = PwObjectType::Port;
      b->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry, id, type, std::min<uint32_t>(version, PW_VERSION_PORT), 0));
      if (b->proxy) pw_proxy_add_object_listener(b->proxy, &b->objectListener, &events, b.get());
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      static const pw_client_events events = [] {
        pw_client_events e{};
        e.version = PW_VERSION_CLIENT_EVENTS;
        e.info = &Impl::clientInfo;
        return e;
      }();
      b->type = PwObjectType::Client;
      b->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry, id, type, std::min<uint32_t>(version, PW_VERSION_CLIENT), 0));
      if (b->proxy) pw_proxy_add_object_listener(b->proxy, &b->objectListener, &events, b.get());
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      static const pw_link_events events = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = &Impl::linkInfo;
        return e;
      }();
      b->type = PwObjectType::Link;
      b->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry, id, type, std::min<uint32_t>(version, PW_VERSION_LINK), 0));
      if (b->proxy) pw_proxy_add_object_listener(b->proxy, &b->objectListener, &events, b.get());
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      static const pw_metadata_events events = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &Impl::metadataProperty;
        return e;
      }();
      const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
      b->type = PwObjectType::Metadata;
      b->metadataName = name != nullptr ? name : "";
      {
        std::lock_guard<std::mutex> lock(mirrorMutex);
        // Creates the entry even if no property ever arrives, so that metadata without any keys is
        // visible in the mirror as present.
        mirror.metadata[b->metadataName];
      }
      b->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(registry, id, type, std::min<uint32_t>(version, PW_VERSION_METADATA), 0));
      if (b->proxy) pw_proxy_add_object_listener(b->proxy, &b->objectListener, &events, b.get());
      // Metadata has no info event that would lead to `announce`; its Added is sent at the end of
      // this method, and the flag makes its removal be reported.
      b->announced = true;
    } else {
      // Other kinds of object are not mirrored; as nothing is stored for them, `onGlobalRemove`
      // ignores their ids.
      return;
    }
    if (b->proxy == nullptr) return;
    bindsIssued.fetch_add(1);
    Bound* raw = b.get();
    bound[id] = std::move(b);
    if (raw->type == PwObjectType::Metadata) notify({PwObjectType::Metadata, PwChangeKind::Added, id});
  }

  static void globalRemove(void* data, uint32_t id) { static_cast<Impl*>(data)->onGlobalRemove(id); }

  void onGlobalRemove(uint32_t id) {
    auto it = bound.find(id);
    if (it == bound.end()) return;
    // Taken out of the map but kept alive to the end of this method, since the hook, the proxy and
    // the final notification still need its fields.
    std::unique_ptr<Bound> b = std::move(it->second);
    bound.erase(it);
    // The hook goes before the proxy, so that no event can arrive with a pointer to the entry
    // about to be freed.
    spa_hook_remove(&b->objectListener);
    pw_proxy_destroy(b->proxy);
    {
      std::lock_guard<std::mutex> lock(mirrorMutex);
      switch (b->type) {
        case PwObjectType::Node: mirror.nodes.erase(id); break;
        case PwObjectType::Port: mirror.ports.erase(id); break;
        case PwObjectType::Client: mirror.clients.erase(id); break;
        case PwObjectType::Link: mirror.links.erase(id); break;
        case PwObjectType::Metadata: mirror.metadata.erase(b->metadataName); break;
      }
    }
    // Sent after the mirror has dropped the object, so a listener that reads the graph no longer
    // finds it. An object whose first info event never came was not announced, and its end is not
    // reported either.
    if (b->announced) notify({b->type, PwChangeKind::Removed, id});
  }

  // --- core ---
  static void coreDone(void* data, uint32_t id, int seq) {
    auto* impl = static_cast<Impl*>(data);
    if (id != PW_ID_CORE) return;
    // Wakes `sync`, which compares this number with the one it is waiting for.
    impl->doneSeq.store(seqOf(seq));
    pw_thread_loop_signal(impl->owner->loop_, false);
  }

  static void coreError(void* data, uint32_t id, int seq, int res, const char* message) {
    (void)seq;
    auto* impl = static_cast<Impl*>(data);
    std::string text = message != nullptr ? message : spa_strerror(res);
    // Only a broken connection is fatal. Other errors on the core are the
    // answers to races with a server that moves on (an object destroyed on
    // both sides at once, a bind to an object that just went away).
    if (id == PW_ID_CORE && res == -EPIPE) {
      impl->markBroken("PipeWire connection error: " + text);
    } else {
      // The text is kept for `lastError`, but `broken` stays unset: threads that wake up find
      // their condition unchanged and go on waiting.
      impl->setError(text);
      pw_thread_loop_signal(impl->owner->loop_, false);
    }
  }

  // --- links we made ---
  static void linkStateInfo(void* data, const pw_link_info* info) {
    auto* s = static_cast<PwLinkHandle::State*>(data);
    if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) && info->state == PW_LINK_STATE_ERROR) {
      s->failed = true;
      s->error = info->error != nullptr ? info->error : "the link failed";
    }
    pw_thread_loop_signal(s->impl->owner->loop_, false);
  }
  // The server has given the link a global id, which is what `link` waits for.
  static void linkBound(void* data, uint32_t globalId) {
    auto* s = static_cast<PwLinkHandle::State*>(data);
    s->boundId = globalId;
    pw_thread_loop_signal(s->impl->owner->loop_, false);
  }
  static void linkRemoved(void* data) {
    auto* s = static_cast<PwLinkHandle::State*>(data);
    // Counts as a failure only before the link was bound. Later removal leaves `failed` unset and
    // the old id in place.
    if (!s->failed && s->boundId == 0) {
      s->failed = true;
      s->error = "the server removed the link";
    }
    pw_thread_loop_signal(s->impl->owner->loop_, false);
  }
  // Runs when PipeWire destroys the proxy by itself; `destroyLink` removes the hooks first and so
  // does not come through here. Clearing `proxy` tells `destroyLink` that nothing is left to
  // destroy.
  static void linkProxyDestroyed(void* data) {
    auto* s = static_cast<PwLinkHandle::State*>(data);
    spa_hook_remove(&s->linkListener);
    spa_hook_remove(&s->proxyListener);
    s->proxy = nullptr;
    if (s->boundId == 0 && !s->failed) {
      s->failed = true;
      s->error = "the link went away";
    }
    pw_thread_loop_signal(s->impl->owner->loop_, false);
  }
  static void linkError(void* data, int seq, int res, const char* message) {
    (void)seq;
    auto* s = static_cast<PwLinkHandle::State*>(data);
    s->failed = true;
    s->error = message != nullptr ? message : spa_strerror(res);
    pw_thread_loop_signal(s->impl->owner->loop_, false);
  }
};

// ---- lock ----------------------------------------------------------------

PwLoopLock::PwLoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
PwLoopLock::~PwLoopLock() { pw_thread_loop_unlock(loop_); }

// ---- connection ------------------------------------------------------------

PwConnection::PwConnection() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

std::shared_ptr<PwConnection> PwConnection::connect(const std::string& appName, int timeoutMs, std::string* error,
                                                   const std::string& remote) {
  return open(appName, timeoutMs, true, error, remote);
}

// The probe opens without a mirror, so one answered roundtrip is enough, and the connection closes
// again before this returns.
bool PwConnection::reachable(int timeoutMs) { return open("tandrel-probe", timeoutMs, false, nullptr) != nullptr; }

// On failure the half-built connection is dropped with `c`, and its destructor copes with
// whichever of the loop, context and core exist by then.
std::shared_ptr<PwConnection> PwConnection::open(const std::string& appName, int timeoutMs, bool mirror,
                                                 std::string* error, const std::string& remote) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return std::shared_ptr<PwConnection>();
  };
  initPipeWireOnce();
  std::shared_ptr<PwConnection> c(new PwConnection());
  c->impl_->mirrorRegistry = mirror;
  c->loop_ = pw_thread_loop_new("tandrel-pw", nullptr);
  if (c->loop_ == nullptr) return fail(std::string("cannot create the PipeWire loop: ") + std::strerror(errno));
  // The real-time client configuration: PipeWire's data thread, on which
  // the devices' IO runs, gets real-time scheduling where the machine
  // allows it, like any audio client's.
  c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (c->context_ == nullptr) return fail(std::string("cannot create the PipeWire context: ") + std::strerror(errno));
  if (pw_thread_loop_start(c->loop_) < 0) return fail("cannot start the PipeWire loop thread");
  {
    // Held from connecting until the listeners are in place, so the loop thread cannot dispatch an
    // event before anyone listens. The inner block matters for early returns: the lock is released
    // before `c` is destroyed, and the destructor must stop the thread without holding it.
    PwLoopLock lock(c->loop_);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, appName.c_str(), nullptr);
    if (!remote.empty()) pw_properties_set(props, PW_KEY_REMOTE_NAME, remote.c_str());
    // Takes ownership of `props`, so they are not freed here, even when connecting fails.
    c->core_ = pw_context_connect(c->context_, props, 0);
    if (c->core_ == nullptr) {
      return fail(std::string("cannot connect to the PipeWire server: ") + std::strerror(errno));
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &Impl::coreDone;
        e.error = &Impl::coreError;
        return e;
      }();
    pw_core_add_listener(c->core_, &c->impl_->coreListener, &coreEvents, c->impl_.get());
    if (mirror) {
      static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Impl::global;
        e.global_remove = &Impl::globalRemove;
        return e;
      }();
      c->impl_->registry = pw_core_get_registry(c->core_, PW_VERSION_REGISTRY, 0);
      if (c->impl_->registry == nullptr) return fail("cannot get the PipeWire registry");
      pw_registry_add_listener(c->impl_->registry, &c->impl_->registryListener, &registryEvents, c->impl_.get());
    }
  }
  // With a mirror, the caller gets the connection only once the objects present at the start have
  // reported their details.
  bool answered = mirror ? c->settle(timeoutMs) : c->sync(timeoutMs);
  if (!answered) {
    std::string why = c->lastError();
    return fail(why.empty() ? "the PipeWire server did not answer" : why);
  }
  return c;
}

// Tears down in the reverse order of `open`. Proxies and hooks go under the loop lock, while the
// thread may still be dispatching; the lock is then released, because stopping joins the thread,
// which needs the lock to finish.
PwConnection::~PwConnection() {
  if (loop_ == nullptr) return;
  if (core_ != nullptr) {
    PwLoopLock lock(loop_);
    for (auto& [id, b] : impl_->bound) {
      spa_hook_remove(&b->objectListener);
      pw_proxy_destroy(b->proxy);
    }
    impl_->bound.clear();
    if (impl_->registry != nullptr) {
      spa_hook_remove(&impl_->registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(impl_->registry));
    }
    spa_hook_remove(&impl_->coreListener);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

bool PwConnection::inLoopThread() const { return pw_thread_loop_in_thread(loop_); }

bool PwConnection::connected() const { return core_ != nullptr && !impl_->broken.load(); }

std::string PwConnection::lastError() const {
  std::lock_guard<std::mutex> lock(impl_->errorMutex);
  return impl_->error;
}

// Sends a roundtrip and waits for its answer. As the server handles requests in order, the answer
// also means that the requests sent before it have been processed.
bool PwConnection::sync(int timeoutMs) {
  // On the loop thread the wait would block the very thread that has to receive the answer.
  if (core_ == nullptr || inLoopThread()) return false;
  PwLoopLock lock(loop_);
  if (impl_->broken.load()) return false;
  int result = pw_core_sync(core_, PW_ID_CORE, 0);
  if (result < 0) return false;
  int want = seqOf(result);
  timespec deadline;
  // An absolute time, so wakes meant for other waiters do not prolong the wait.
  pw_thread_loop_get_time(loop_, &deadline, int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
  // Uses "less than" because a later roundtrip's answer covers this one: waiting for 7 ends at 7,
  // and also if another thread's 8 has already been recorded.
  while (impl_->doneSeq.load() < want) {
    if (impl_->broken.load()) return false;
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return impl_->doneSeq.load() >= want;
  }
  return true;
}

// Repeats roundtrips until one passes without new binds. At the start, the first may bring 40
// globals and take the count from 0 to 40; the second then collects their info events, and if the
// count is still 40 the mirror is complete.
bool PwConnection::settle(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t before = impl_->bindsIssued.load();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !sync(static_cast<int>(left.count()))) return false;
    // Every bind made before this roundtrip has been answered only when no
    // bind happened during it.
    if (impl_->bindsIssued.load() == before) return true;
  }
}

// `done` is called with the loop lock held, first at once and then after each signal; the wait
// releases the lock so that events can run. The condition should depend on something whose change
// signals the loop, or it is not looked at again until the timeout.
bool PwConnection::waitOnLoop(const std::function<bool()>& done, int timeoutMs) {
  if (inLoopThread()) return false;
  PwLoopLock lock(loop_);
  timespec deadline;
  pw_thread_loop_get_time(loop_, &deadline, int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
  while (!done()) {
    if (impl_->broken.load()) return false;
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
  }
  return true;
}

// Returns a full copy, which stays consistent while the loop thread goes on changing the mirror.
PwGraph PwConnection::graph() const {
  std::lock_guard<std::mutex> lock(impl_->mirrorMutex);
  return impl_->mirror;
}

// `ready` runs with `mirrorMutex` held, so it must not call `graph` or take the loop lock. On the
// loop thread it is tried just once, since sleeping there would hold up the events it waits for.
bool PwConnection::waitUntil(const std::function<bool(const PwGraph&)>& ready, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mirrorMutex);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ready(impl_->mirror)) return true;
    if (impl_->broken.load() || inLoopThread()) return false;
    // One last look at the timeout, in case the change arrived just as time ran out.
    if (impl_->mirrorChanged.wait_until(lock, deadline) == std::cv_status::timeout) return ready(impl_->mirror);
  }
}

// Reports changes from now on; objects already in the mirror are not replayed. Tokens start at 1
// and are not reused.
uint64_t PwConnection::addListener(Listener listener) {
  PwLoopLock lock(loop_);
  auto entry = std::make_shared<ListenerEntry>();
  entry->fn = std::move(listener);
  uint64_t token = impl_->nextListener++;
  impl_->listeners[token] = std::move(entry);
  return token;
}

void PwConnection::removeListener(uint64_t token) {
  // Listeners run with the loop lock held: once it is ours, none runs.
  PwLoopLock lock(loop_);
  auto it = impl_->listeners.find(token);
  if (it == impl_->listeners.end()) return;
  // The loop lock can be taken again by the thread that holds it, so a listener may remove itself
  // or another. The flag then keeps the running round from calling the removed one out of its
  // copy.
  it->second->active.store(false);
  impl_->listeners.erase(it);
}

// ---- links -----------------------------------------------------------------

std::unique_ptr<PwLinkHandle> PwConnection::link(uint32_t outputPort, uint32_t inputPort, int timeoutMs,
                                                 std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return std::unique_ptr<PwLinkHandle>();
  };
  if (inLoopThread()) return fail("links cannot be made on the PipeWire loop thread");
  if (!connected()) return fail("not connected to the PipeWire server");
  uint32_t outputNode = 0, inputNode = 0;
  {
    // Looks up both ports and lets go of the mutex before the loop lock is taken below, in keeping
    // with the lock order.
    std::lock_guard<std::mutex> lock(impl_->mirrorMutex);
    auto o = impl_->mirror.ports.find(outputPort);
    auto i = impl_->mirror.ports.find(inputPort);
    if (o == impl_->mirror.ports.end() || o->second.direction != PortDirection::Out)
      return fail("no output port " + std::to_string(outputPort));
    if (i == impl_->mirror.ports.end() || i->second.direction != PortDirection::In)
      return fail("no input port " + std::to_string(inputPort));
    outputNode = o->second.nodeId;
    inputNode = i->second.nodeId;
  }
  auto state = std::make_shared<PwLinkHandle::State>();
  state->impl = impl_.get();
  PwLoopLock lock(loop_);
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outputNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outputPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inputNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
  // The link lives as long as this connection holds it.
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
  state->proxy = static_cast<pw_proxy*>(
      pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  // Creating the object only reads the dictionary, so the properties remain ours to free.
  pw_properties_free(props);
  if (state->proxy == nullptr) return fail(std::string("cannot create a link: ") + std::strerror(errno));
  static const pw_link_events linkEvents = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = &Impl::linkStateInfo;
        return e;
      }();
  static const pw_proxy_events proxyEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.destroy = &Impl::linkProxyDestroyed;
        e.bound = &Impl::linkBound;
        e.removed = &Impl::linkRemoved;
        e.error = &Impl::linkError;
        return e;
      }();
  pw_proxy_add_object_listener(state->proxy, &state->linkListener, &linkEvents, state.get());
  pw_proxy_add_listener(state->proxy, &state->proxyListener, &proxyEvents, state.get());
  // Made before the wait, so that each failure below also destroys the proxy through the handle.
  // It is declared after the lock and so goes first; its destructor takes the loop lock a second
  // time, which the same thread may do.
  std::unique_ptr<PwLinkHandle> handle(new PwLinkHandle(shared_from_this(), state, outputPort, inputPort));
  timespec deadline;
  pw_thread_loop_get_time(loop_, &deadline, int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
  // Leaves on success, failure, a broken connection or the timeout; the test after it sorts them
  // out, so a link bound at the very last moment still counts.
  while (state->boundId == 0 && !state->failed && !impl_->broken.load()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
  }
  if (state->boundId == 0 || state->failed) {
    std::string why = state->failed ? state->error
                      : impl_->broken.load() ? lastError()
                                             : std::string("the PipeWire server did not make the link in time");
    return fail("cannot link port " + std::to_string(outputPort) + " to port " + std::to_string(inputPort) + ": " +
                why);
  }
  return handle;
}

// Links two nodes completely or not at all; an empty result means failure.
std::vector<std::unique_ptr<PwLinkHandle>> PwConnection::linkNodes(uint32_t outputNode, uint32_t inputNode,
                                                                   int timeoutMs, std::string* error) {
  std::vector<std::unique_ptr<PwLinkHandle>> links;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  {
    std::lock_guard<std::mutex> lock(impl_->mirrorMutex);
    const PwGraph& g = impl_->mirror;
    std::vector<const PwPort*> outputs, monitors;
    for (const PwPort* p : g.portsOf(outputNode, PortDirection::Out)) (p->monitor ? monitors : outputs).push_back(p);
    // Monitor ports serve only when the node has no other outputs, so linking from a sink captures
    // what it plays.
    if (outputs.empty()) outputs = monitors;
    std::vector<const PwPort*> inputs = g.portsOf(inputNode, PortDirection::In);
    if (outputs.empty() || inputs.empty()) {
      if (error != nullptr) {
        *error = outputs.empty() ? "node " + std::to_string(outputNode) + " has no output ports"
                                 : "node " + std::to_string(inputNode) + " has no input ports";
      }
      return links;
    }
    // Keeps ids rather than the port pointers, which lead into the mirror and are good only while
    // the mutex is held.
    pairs = matchPorts(outputs, inputs);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (auto [out, in] : pairs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The links share one deadline: of 1000 ms, a first link that took 300 leaves 700 for the
    // second. The minimum of 1 keeps a used-up budget from becoming a zero or negative timeout.
    auto handle = link(out, in, std::max<int>(1, static_cast<int>(left.count())), error);
    if (!handle) {
      // Destroying the handles takes back the links already made.
      links.clear();
      return links;
    }
    links.push_back(std::move(handle));
  }
  return links;
}

void PwConnection::destroyLink(const std::shared_ptr<PwLinkHandle::State>& state) {
  PwLoopLock lock(loop_);
  // The proxy is already gone, and its hooks with it.
  if (state->proxy == nullptr) return;
  pw_proxy* proxy = state->proxy;
  // Without this, destroying the proxy would call `linkProxyDestroyed`, which would remove the
  // same hooks again.
  spa_hook_remove(&state->linkListener);
  spa_hook_remove(&state->proxyListener);
  state->proxy = nullptr;
  pw_proxy_destroy(proxy);
}

PwLinkHandle::PwLinkHandle(std::shared_ptr<PwConnection> connection, std::shared_ptr<State> state,
                           uint32_t outputPort, uint32_t inputPort)
    : connection_(std::move(connection)), state_(std::move(state)), outputPort_(outputPort), inputPort_(inputPort) {}

// The handle's share of the connection keeps the loop alive for this call. If it is the last
// share, the connection closes right after.
PwLinkHandle::~PwLinkHandle() { connection_->destroyLink(state_); }

// The id the server gave when the link was bound; it stays the same even if the server has since
// removed the link.
uint32_t PwLinkHandle::id() const {
  PwLoopLock lock(connection_->loop());
  return state_->boundId;
}

}  // namespace hal::pw

namespace hal {

bool pipeWireReachable() { return pw::PwConnection::reachable(1000); }

}  // namespace hal

bool HalPipeWireReachable(void) { return hal::pipeWireReachable(); }
