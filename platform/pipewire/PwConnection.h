// One connection to the PipeWire server: a thread loop with its context and
// core, a mirror of the server's registry (nodes, ports, clients, links and
// metadata, each with its full properties), change listeners, roundtrips,
// and links made through the server's link factory.
//
// Threads: the loop thread dispatches every PipeWire event with the loop
// lock held. Other threads read the mirror through snapshots (a short mirror
// lock, never held while PipeWire is called or a listener runs) and take
// PwLoopLock around any PipeWire call of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace hal::pw {

using Properties = std::map<std::string, std::string>;

enum class PortDirection { In, Out };

struct PwNode {
  uint32_t id = 0;
  // Which object of this id: PipeWire hands a removed object's id to the
  // next object it makes, so an id alone may name another object than the
  // one seen before. This connection numbers every object its registry
  // announces, never twice the same.
  uint64_t instance = 0;
  Properties props;
  std::string name;         // node.name
  std::string mediaClass;   // media.class
  uint32_t clientId = 0;    // client.id, 0 when none
  uint32_t inputPorts = 0;  // from the node info
  uint32_t outputPorts = 0;
  int state = 0;            // enum pw_node_state
  std::string error;        // set in the error state

  std::string prop(const std::string& key, const std::string& fallback = std::string()) const;
};

struct PwPort {
  uint32_t id = 0;
  uint64_t instance = 0;  // as PwNode::instance
  uint32_t nodeId = 0;
  PortDirection direction = PortDirection::In;
  std::string name;     // port.name
  std::string channel;  // audio.channel ("" when the port has none)
  bool monitor = false; // port.monitor
  uint32_t portIndex = 0;  // port.id: order of the port within its node and direction
  Properties props;
};

struct PwClient {
  uint32_t id = 0;
  pid_t pid = 0;               // application.process.id, 0 when unknown or not a process id
  std::string appName;         // application.name
  std::string binary;          // application.process.binary
  std::string portalAppId;     // pipewire.access.portal.app_id
  Properties props;
};

struct PwLink {
  uint32_t id = 0;
  uint64_t instance = 0;  // as PwNode::instance
  uint32_t outputNode = 0, outputPort = 0;
  uint32_t inputNode = 0, inputPort = 0;
  int state = 0;  // enum pw_link_state
  std::string error;
};

// A copy of the registry mirror at one moment.
struct PwGraph {
  std::map<uint32_t, PwNode> nodes;
  std::map<uint32_t, PwPort> ports;
  std::map<uint32_t, PwClient> clients;
  std::map<uint32_t, PwLink> links;
  // metadata name ("default", "settings", ...) → subject → key → value
  std::map<std::string, std::map<uint32_t, std::map<std::string, std::string>>> metadata;

  const PwNode* nodeByName(const std::string& name) const;
  // The node's ports of one direction in port order.
  std::vector<const PwPort*> portsOf(uint32_t nodeId, PortDirection direction) const;
  // A metadata value; nullopt when not set.
  std::optional<std::string> metadataValue(const std::string& metadataName, const std::string& key,
                                           uint32_t subject = 0) const;
};

enum class PwObjectType { Node, Port, Client, Link, Metadata };
enum class PwChangeKind { Added, Changed, Removed };

struct PwChange {
  PwObjectType type;
  PwChangeKind kind;
  uint32_t id;  // for metadata: the metadata object's id
};

// Holds the thread loop's lock (recursive; fine on the loop thread too).
class PwLoopLock {
 public:
  explicit PwLoopLock(pw_thread_loop* loop);
  ~PwLoopLock();
  PwLoopLock(const PwLoopLock&) = delete;
  PwLoopLock& operator=(const PwLoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

class PwConnection;

// A link made by this connection; destroying the handle removes the link.
class PwLinkHandle {
 public:
  ~PwLinkHandle();
  PwLinkHandle(const PwLinkHandle&) = delete;
  PwLinkHandle& operator=(const PwLinkHandle&) = delete;

  // The link's global id (0 while the server has not announced it).
  uint32_t id() const;
  uint32_t outputPort() const { return outputPort_; }
  uint32_t inputPort() const { return inputPort_; }

  struct State;

 private:
  friend class PwConnection;
  PwLinkHandle(std::shared_ptr<PwConnection> connection, std::shared_ptr<State> state, uint32_t outputPort,
               uint32_t inputPort);
  std::shared_ptr<PwConnection> connection_;
  std::shared_ptr<State> state_;
  uint32_t outputPort_, inputPort_;
};

class PwConnection : public std::enable_shared_from_this<PwConnection> {
 public:
  // Connects to the server PipeWire's own client rules name (PIPEWIRE_REMOTE,
  // else the default socket in PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR) and
  // mirrors its registry. Null with `*error` when no server answers within
  // `timeoutMs`. `appName` becomes the client's application.name. A
  // `remote` (a socket's name in the runtime folder, or its absolute path)
  // names another server instead.
  static std::shared_ptr<PwConnection> connect(const std::string& appName, int timeoutMs, std::string* error,
                                               const std::string& remote = {});
  // True when a PipeWire server answers a connection within `timeoutMs`.
  static bool reachable(int timeoutMs = 1000);

  ~PwConnection();
  PwConnection(const PwConnection&) = delete;
  PwConnection& operator=(const PwConnection&) = delete;

  pw_thread_loop* loop() const { return loop_; }
  pw_context* context() const { return context_; }
  pw_core* core() const { return core_; }
  bool inLoopThread() const;

  // One roundtrip: every event the server sent before it answered has been
  // handled. False on timeout, on a broken connection, or on the loop thread.
  bool sync(int timeoutMs = 2000);
  // Roundtrips until the mirror holds the full properties of every object
  // announced so far.
  bool settle(int timeoutMs = 2000);
  // False once the server went away or reported a fatal error.
  bool connected() const;
  std::string lastError() const;

  // Waits (not on the loop thread) until `done`, evaluated with the loop
  // lock held, holds; events that change what it reads must signal the
  // loop (pw_thread_loop_signal). False on timeout or a broken connection.
  bool waitOnLoop(const std::function<bool()>& done, int timeoutMs);

  PwGraph graph() const;
  // Waits (not on the loop thread) until `ready` holds for the mirror;
  // false on timeout or when the connection broke.
  bool waitUntil(const std::function<bool(const PwGraph&)>& ready, int timeoutMs);

  // Listeners run on the loop thread (loop lock held, mirror lock not),
  // after the mirror took the change in. removeListener returns once the
  // listener no longer runs (on the loop thread: at once).
  using Listener = std::function<void(const PwChange&)>;
  uint64_t addListener(Listener listener);
  void removeListener(uint64_t token);

  // Links one output port to one input port; waits until the server made
  // the link or refused it (null with `*error`).
  std::unique_ptr<PwLinkHandle> link(uint32_t outputPort, uint32_t inputPort, int timeoutMs, std::string* error);
  // Links the output ports of one node to the input ports of another: by
  // audio.channel, else in port order; a single port on either side links
  // to every port of the other. Output ports are the node's non-monitor
  // ones, or its monitor ports when it has only those (a sink's monitor,
  // a virtual source). Empty with `*error` when a side has no ports or a
  // link fails (links already made are then removed).
  std::vector<std::unique_ptr<PwLinkHandle>> linkNodes(uint32_t outputNode, uint32_t inputNode, int timeoutMs,
                                                       std::string* error);

  struct Impl;

 private:
  friend class PwLinkHandle;
  PwConnection();
  static std::shared_ptr<PwConnection> open(const std::string& appName, int timeoutMs, bool mirror,
                                            std::string* error, const std::string& remote = {});
  void destroyLink(const std::shared_ptr<PwLinkHandle::State>& state);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

// A process id as another program writes it in application.process.id: the
// whole text one decimal number in the range of pid_t, else none. Nothing is
// cut or skipped, so that a value never turns into another process's id.
std::optional<pid_t> parseProcessId(std::string_view text);

// Port pairs (output, input) that linkNodes makes for these port lists.
std::vector<std::pair<uint32_t, uint32_t>> matchPorts(const std::vector<const PwPort*>& outputs,
                                                      const std::vector<const PwPort*>& inputs);

}  // namespace hal::pw
