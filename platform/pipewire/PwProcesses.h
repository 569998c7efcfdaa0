// The processes side of the PipeWire backend: the PipeWire server's clients
// as running applications and audio process objects, process taps over
// their playback streams, and the aggregate devices that read taps through a
// capture stream of our own.
//
// What comes from where:
//   - running applications: clients with application.process.id, except our
//     own process and PipeWire's own daemons and session managers;
//   - audio process objects: one per process whose clients own a playback or
//     capture stream node (media.class Stream/Output/Audio, Stream/Input/Audio),
//     plus the calling process itself; 'pir ' while any of its streams runs,
//     'piro' while one of its playback streams runs;
//   - a tap aggregate device runs a capture stream (F32, two channels per tap)
//     while its IO runs; the playback streams of the tapped processes are
//     linked into it, also those that appear later. The stream's cycles drive
//     the device's cycles, so they run while something is linked into it.
//   - muting: while a tap mutes, the links from the tapped playback streams to
//     anything but our capture streams and sources (virtual microphones they
//     feed) are removed and remembered (again if a session manager makes them
//     anew), and made again when it stops muting;
//     muted while read, a stream leaves its outputs once its link into a
//     capture is active.
//
// Threads and locks: a reconcile thread of our own follows the registry
// (woken by the connection's change listener, which only sets a flag) and
// does the linking; client calls run the same reconcile inline. Lock order:
// a client call's gate, then PwProcesses::mutex_, then a device's control
// mutex, the PipeWire loop lock, the server's registry and queue mutexes. The
// PipeWire loop thread takes none of ours but the wake flag's. The capture
// stream's process callback (PipeWire's data thread) runs the device's cycles
// and never locks, waits or allocates.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spa/node/io.h>

#include "Backend.h"
#include "Device.h"
#include "PwConnection.h"
#include "PwGraphCycles.h"
#include "TapAggregate.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"

struct pw_registry;
struct pw_proxy;

namespace hal::pw {

// ---- what the registry says, as plain functions ---------------------------

// PipeWire's own daemons and session managers (the server, its pulse and
// jack front ends, wireplumber, the media session).
bool isPipeWireService(const PwClient& client);
// The bundle id of a client: the portal's app id, else application.id, else
// the process binary's name.
std::string bundleIDOf(const PwClient& client);
// The running application a client stands for; false when it stands for none
// (no process id, our own process, a PipeWire service).
bool applicationOf(const PwClient& client, pid_t self, HalRunningApplication* out);
// The icon file of an icon name in the icon theme folders under `roots`
// ("" when none; names with a path separator are refused).
std::string iconFileFor(const std::string& iconName, const std::vector<std::string>& roots);

// A tap aggregate's capture stream's process callback in the graph's cycle
// `position` (null before PipeWire gave one), on the stream's cycles
// `cycles`, for a device at `deviceRate` with buffers of `deviceFrames`, the
// callback bringing `frames` at the device's rate (`repeated`: those of the
// callback before, bit for bit): what it puts into the ring the device's
// cycles read. Data thread; a function of its own, so that the stepped
// tests run the capture's own rule.
GraphCycleClock::Put captureCallback(GraphCycleClock& cycles, const spa_io_position* position, double deviceRate,
                                     uint32_t deviceFrames, uint64_t frames, bool repeated);

// One process with audio streams.
struct AudioProcess {
  pid_t pid = 0;
  std::string bundleID;
  bool running = false;        // any of its streams runs
  bool runningOutput = false;  // one of its playback streams runs
  std::vector<uint32_t> outputNodes;  // its playback stream nodes
};
// The processes that own audio stream nodes, by pid (not `self`, not the
// PipeWire services).
std::map<pid_t, AudioProcess> audioProcesses(const PwGraph& graph, pid_t self);

// Port pairs (output, input) that bring a playback node into one tap's two
// channels of a capture node: left-side and mono channels to `leftChannel`,
// right-side ones to `rightChannel`, a centre or unpositioned channel to
// both. Monitor ports are left out.
std::vector<std::pair<uint32_t, uint32_t>> tapLinkPairs(const PwGraph& graph, uint32_t playbackNode,
                                                        uint32_t captureNode, const std::string& leftChannel,
                                                        const std::string& rightChannel);

// Follows a link we made (its id and ports) in one registry snapshot:
// `*seen` becomes its instance once the registry shows it (0 before). True
// once it is gone: removed by somebody, no longer shown under its id, or
// another link shown there (PipeWire gave the id on after ours went).
bool ownLinkGone(const PwGraph& graph, uint32_t id, uint32_t outputPort, uint32_t inputPort, uint64_t* seen);

// The links muting takes from playback streams and gives back, followed one
// registry snapshot at a time: the links of a muted stream to anything but
// our capture streams and sources are removed (again when somebody makes
// them anew) and remembered, and made again once the stream is no longer
// muted while both ports are still there. Links and ports are known by id
// and instance: PipeWire hands a removed object's id to the next object it
// makes, often before a snapshot showed the id missing (a session manager
// linking a stream anew right after we removed its link).
class MutedLinks {
 public:
  struct Plan {
    std::vector<uint32_t> remove;                      // links to ask the server to remove
    std::vector<std::pair<uint32_t, uint32_t>> relink;  // port pairs (output, input) to link again
  };
  // `muted`: the playback stream nodes muted now; `captures`: our capture
  // stream nodes. The links in `remove` count as on their way out from now on.
  Plan follow(const PwGraph& graph, const std::set<uint32_t>& muted, const std::set<uint32_t>& captures);

 private:
  struct Kept {
    uint32_t outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
    uint64_t outputInstance = 0, inputInstance = 0;  // the ports'
  };
  // Whether `link` is one asked to be removed (and still shown).
  bool removing(const PwLink& link) const;
  // Links asked to be removed, id to instance, until the registry drops them.
  std::map<uint32_t, uint64_t> removing_;
  // Links removed while their playback stream is muted, by port pair.
  std::map<std::pair<uint32_t, uint32_t>, Kept> kept_;
};

// ---- objects --------------------------------------------------------------

class PwProcesses;

class PwProcessObject : public Object {
 public:
  PwProcessObject(HalObjectID id, ServerState& server, pid_t pid, std::string bundleID, bool host);
  HalClassID classID() const override { return kHalClassProcess; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;

  const pid_t pid;
  const std::string bundleID;
  std::atomic<bool> running{false}, runningOutput{false};

 private:
  bool hostPlays();
  ServerState& server_;
  const bool host_;
};

class PwTap : public Tap {
 public:
  PwTap(HalObjectID id, const HalTapDescription& description, std::string uid, double rate);

  bool mutes() const {
    return !destroyed && (muteBehavior == kHalTapMuted ||
                          (muteBehavior == kHalTapMutedWhenTapped && readers.load(std::memory_order_acquire) > 0));
  }

  const uint32_t muteBehavior;
  std::atomic<int32_t> readers{0};  // aggregate devices running IO over it
  // Under PwProcesses::mutex_.
  bool destroyed = false;
  std::set<pid_t> tapped;
};

// The playback stream nodes muted now, id to instance (`before`: those
// muted at the last look): the playback streams of the processes that
// muting taps tap. Under a tap that mutes while read, a stream is muted once
// its link into one of `captures` is active, so that it is never unlinked
// in between and PipeWire moves it from one graph to the other in one step;
// from then on it stays muted while the tap mutes, whatever state its
// capture link passes through meanwhile. The same stream, that is: not a
// later one PipeWire gave its id to.
std::map<uint32_t, uint64_t> mutedStreams(const PwGraph& graph, const std::vector<std::shared_ptr<PwTap>>& taps,
                                          const std::map<pid_t, AudioProcess>& audio,
                                          const std::set<uint32_t>& captures,
                                          const std::map<uint32_t, uint64_t>& before);

class PwCaptureStream;

class PwTapAggregate : public TapAggregate {
 public:
  PwTapAggregate(ServerState& server, PwProcesses& processes, std::string uid, std::string name, bool isPrivate,
                 std::vector<std::shared_ptr<PwTap>> taps);
  ~PwTapAggregate() override;
  const std::vector<std::shared_ptr<PwTap>>& taps() const { return taps_; }
  // The capture stream's node while IO runs and PipeWire announced it, else 0.
  uint32_t captureNode() const;
  // The capture node's channel names for tap `index` (left, right).
  static std::pair<std::string, std::string> channelNames(size_t index, size_t tapCount);

 protected:
  // The graph's smallest quantum: the capture stream gets its frames a
  // quantum at a time.
  uint32_t smallestFrames() const override;
  std::unique_ptr<IORunner> makeRunner() override;
  HalStatus beginIO(IOFormat* format) override;
  HalStatus startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) override;
  void followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) override;
  void endIO() override;
  void readInput(const CycleTimes& times, IOBuffers& io) override;
  void writeOutput(const CycleTimes& times, IOBuffers& io) override;

 private:
  friend class PwCaptureStream;
  // Data thread: runs the cycles the captured frames allow.
  void runCycles();

  PwProcesses& processes_;
  std::vector<std::shared_ptr<PwTap>> taps_;
  // While IO runs (made in beginIO, dropped in endIO).
  std::unique_ptr<PwCaptureStream> capture_;
  std::vector<float> scratch_;  // one cycle's captured frames, two channels per tap
  std::atomic<uint32_t> captureNode_{0};
  std::atomic<bool> cyclesOn_{false};
  std::atomic<bool> inCycles_{false};
};

// ---- the process side -----------------------------------------------------

class PwProcesses : public ProcessBackend {
 public:
  explicit PwProcesses(PwConnection& connection);
  ~PwProcesses() override;

  void serverStarted(ServerState& server) override;
  void serverStopped() override;
  std::vector<HalObjectID> processObjects() override;
  HalObjectID processObjectFor(pid_t pid) override;
  std::vector<HalObjectID> tapIDs() override;
  HalObjectID tapByUID(const std::string& uid) override;
  HalStatus createTap(const HalTapDescription& description, HalObjectID* outTapID) override;
  HalStatus destroyTap(HalObjectID tapID) override;
  HalStatus createAggregate(const std::string& json, HalObjectID* outDeviceID) override;
  HalStatus destroyAggregate(HalObjectID deviceID) override;
  std::vector<HalRunningApplication> applications() override;
  bool application(pid_t pid, HalRunningApplication* out) override;
  bool bsdInfo(pid_t pid, HalProcBSDInfo* out) override;

  PwConnection& connection() { return connection_; }
  // Asks the reconcile thread to follow a change (any thread but the data
  // thread; never blocks for long).
  void wake();
  // Runs one reconcile now and returns when it is done (tests, client calls).
  void reconcileNow();

 private:
  struct AppEntry {
    uint64_t order = 0;
    HalRunningApplication app;
  };

  void threadMain();
  void reconcileLocked();
  void refreshApplicationsLocked(const PwGraph& graph);
  void followProcessesLocked(const PwGraph& graph, const std::map<pid_t, AudioProcess>& audio);
  void followTapsLocked(const std::map<pid_t, AudioProcess>& audio);
  void followLinksLocked(const PwGraph& graph, const std::map<pid_t, AudioProcess>& audio);
  void followMutesLocked(const PwGraph& graph, const std::map<pid_t, AudioProcess>& audio);
  void restoreAllLocked(const PwGraph& graph);
  // A link that outlives this connection (it stands for one somebody else made).
  void makeLastingLinkLocked(uint32_t outputPort, uint32_t inputPort);

  PwConnection& connection_;
  pid_t self_;
  uint64_t listenerToken_ = 0;
  pw_registry* registry_ = nullptr;  // our own, for removing links

  std::mutex wakeMutex_;
  std::condition_variable wakeChanged_;
  bool wakeRequested_ = false;
  bool quit_ = false;
  std::thread thread_;

  std::mutex mutex_;
  ServerState* server_ = nullptr;
  HalObjectID hostObject_ = 0;
  std::shared_ptr<PwProcessObject> host_;
  std::map<pid_t, std::shared_ptr<PwProcessObject>> objects_;
  std::vector<std::shared_ptr<PwTap>> taps_;
  std::vector<std::shared_ptr<PwTapAggregate>> aggregates_;
  // A link into a capture stream; `seen`: its instance once the registry
  // showed it (ownLinkGone).
  struct TapLink {
    std::unique_ptr<PwLinkHandle> handle;
    uint64_t seen = 0;
  };
  // Per aggregate device: the links into its capture stream, by port pair.
  std::map<HalObjectID, std::map<std::pair<uint32_t, uint32_t>, TapLink>> tapLinks_;
  // Playback stream nodes muted now, id to instance.
  std::map<uint32_t, uint64_t> mutedNodes_;
  MutedLinks mutedLinks_;
  std::map<pid_t, AppEntry> apps_;
  uint64_t appOrder_ = 0;
  UUIDSource uuids_;
};

}  // namespace hal::pw
