// The simulated processes of the machine and what the audio server makes of
// them: audio process objects, process taps and the aggregate devices that
// read taps.
//
// The registry of processes is process-wide and outlives the server; the
// objects exist while a server runs. Everything on the control side is
// guarded by one mutex (ProcessWorld::mutex_). The IO side meets it only
// through published, immutable snapshots:
//   - a playing process's IO procedure reads its mute set (the taps that
//     may keep it off its device) and writes what it plays into its feed;
//   - an aggregate device's cycle reads, for each of its taps, the playing
//     sessions the tap holds, and mixes their feeds down.
// A snapshot is replaced by storing the new pointer, waiting until no cycle
// of a device that reads it runs, and only then dropping the old one. The
// pointers are stored and loaded sequentially consistent: a cycle that
// starts after the writer saw no cycle running (the device's cycle counter
// is a sequentially consistent read-modify-write) then sees the new one.
//
// Lock order: a client call's gate, then ProcessWorld::mutex_, then any
// device's control mutex and the server's registry and queue mutexes. No IO
// cycle and no device hook takes ProcessWorld::mutex_.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Backend.h"
#include "CycleShared.h"
#include "Device.h"
#include "Signal.h"
#include "SimDevice.h"
#include "TapAggregate.h"
#include "hal/HalTap.h"
#include "hal/HalTesting.h"
#include "hal/HalWorkspace.h"

namespace hal {

class ServerState;

// A tap's mute behaviour and how many aggregate devices read it right now.
struct TapState {
  uint32_t muteBehavior = kHalTapUnmuted;
  std::atomic<int32_t> readers{0};

  bool mutes() const {
    return muteBehavior == kHalTapMuted ||
           (muteBehavior == kHalTapMutedWhenTapped && readers.load(std::memory_order_acquire) > 0);
  }
};

// The taps that hold a process and may mute it.
struct MuteSet {
  std::vector<std::shared_ptr<TapState>> taps;
};

// A process playing into one device, from Play to stop: the context of its
// IO procedure on that device.
class PlaySession {
 public:
  PlaySession(pid_t pid, std::shared_ptr<Device> device, std::shared_ptr<const SignalSource> signal, double rate);

  // The IO procedure; `context` is a heap std::shared_ptr<PlaySession>
  // that `releaseContext` deletes.
  static HalStatus io(HalObjectID device, const HalTimeStamp* now, const HalBufferList* input,
                      const HalTimeStamp* inputTime, HalBufferList* output, const HalTimeStamp* outputTime,
                      void* context);
  static void releaseContext(void* context);

  bool mutedNow() const;
  // Control side: installs a new mute set (waits for the device's cycle).
  void publishMuteSet(std::shared_ptr<const MuteSet> next);
  const MuteSet* muteSet() const { return mute_.owner().get(); }

  const pid_t pid;
  const std::shared_ptr<Device> device;
  HalIOProcID proc = 0;
  // What the process played, stereo, by the device's output sample time.
  HistoryRing feed{2};
  std::atomic<uint64_t> framesPlayed{0};
  std::atomic<uint64_t> framesMuted{0};

 private:
  std::shared_ptr<const SignalSource> signal_;
  double rate_;
  CycleShared<const MuteSet> mute_{std::make_shared<const MuteSet>()};
};

struct TapMembers {
  std::vector<std::shared_ptr<PlaySession>> sessions;
};

struct SimProcess {
  pid_t pid = 0;
  pid_t parent = 1;
  std::string bundleID;
  std::string name;
  int32_t policy = kHalTestNotAnApplication;
  std::string iconPath;
  bool audioObject = false;
  uint64_t launchOrder = 0;
  uint64_t startSeconds = 0, startMicroseconds = 0;
  HalObjectID objectID = 0;  // while the server runs and audioObject is set
  std::shared_ptr<PlaySession> session;      // while playing
  std::shared_ptr<PlaySession> lastSession;  // the latest, for the test state
};

class AudioProcessObject : public Object {
 public:
  AudioProcessObject(HalObjectID id, ServerState& server, pid_t pid, std::string bundleID, bool host);
  HalClassID classID() const override { return kHalClassProcess; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;

 private:
  bool playing();
  ServerState& server_;
  pid_t pid_;
  std::string bundleID_;
  bool host_;
};

class ProcessTap : public Tap {
 public:
  ProcessTap(HalObjectID id, const HalTapDescription& description, std::string uid, double rate);

  // IO side: the playing sessions the tap holds now (never null).
  const TapMembers& members() const { return *members_.get(); }
  // Control side: when `next` differs from what is published, publishes it
  // (`waitReaders` waits for the cycles of the devices that read the tap).
  template <class Wait>
  void publishMembers(std::shared_ptr<const TapMembers> next, Wait&& waitReaders) {
    if (next->sessions != members_.owner()->sessions) members_.publish(std::move(next), waitReaders);
  }

  const std::shared_ptr<TapState> state;
  // Control side, under the world's mutex.
  std::vector<pid_t> tapped;

 private:
  CycleShared<const TapMembers> members_{std::make_shared<const TapMembers>()};
};

// A tap aggregate device whose cycles mix down what the tapped processes
// played into their devices.
class TapAggregateDevice : public TapAggregate {
 public:
  TapAggregateDevice(ServerState& server, std::string uid, std::string name, bool isPrivate,
                     std::vector<std::shared_ptr<ProcessTap>> taps);
  const std::vector<std::shared_ptr<ProcessTap>>& taps() const { return taps_; }

 protected:
  HalStatus beginIO(IOFormat* format) override;
  HalStatus startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) override;
  void endIO() override;
  void readInput(const CycleTimes& times, IOBuffers& io) override;
  void writeOutput(const CycleTimes& times, IOBuffers& io) override;

 private:
  std::vector<std::shared_ptr<ProcessTap>> taps_;
  std::vector<float> scratch_;  // one session's stereo frames; sized by beginIO
};

class ProcessWorld : public ProcessBackend {
 public:
  static ProcessWorld& instance();

  HalOSVersion osVersion();
  void setOSVersion(const HalOSVersion& version);

  // --- the registry (with or without a server)
  HalStatus launch(const HalTestProcessSpec& spec, pid_t* outPID);
  HalStatus exit(pid_t pid);
  void exitAll();
  // Need a running server; the caller holds a client call scope.
  HalStatus play(pid_t pid, HalObjectID deviceID, const HalSignal& signal);
  HalStatus stopPlaying(pid_t pid);
  HalStatus state(pid_t pid, HalTestProcessState* out);
  bool isPlaying(pid_t pid);
  std::vector<HalRunningApplication> applications() override;
  bool application(pid_t pid, HalRunningApplication* out) override;
  // The BSD record of a simulated process; false when `pid` is none.
  bool bsdInfo(pid_t pid, HalProcBSDInfo* out) override;

  // --- the server's side
  void serverStarted(ServerState& server) override;
  // After the server killed every device, before it drops its objects.
  void serverStopped() override;
  std::vector<HalObjectID> processObjects() override;
  HalObjectID processObjectFor(pid_t pid) override;
  std::vector<HalObjectID> tapIDs() override;
  HalObjectID tapByUID(const std::string& uid) override;
  HalStatus createTap(const HalTapDescription& description, HalObjectID* outTapID) override;
  HalStatus destroyTap(HalObjectID tapID) override;
  HalStatus createAggregate(const std::string& json, HalObjectID* outDeviceID) override;
  HalStatus destroyAggregate(HalObjectID deviceID) override;
  HalStatus tapInfo(HalObjectID tapID, HalTestTapInfo* out);

 private:
  ProcessWorld() = default;
  std::shared_ptr<SimProcess> findLocked(pid_t pid);
  void gainObjectLocked(SimProcess& process);
  void dropObjectLocked(SimProcess& process);
  void endSessionLocked(SimProcess& process);
  void notifyPlayingLocked(const SimProcess& process);
  // Recomputes which processes each tap holds and publishes the snapshots.
  void refreshLocked();
  // Returns once no cycle of an aggregate device (the taps' readers) runs.
  void waitAggregateCyclesLocked() const;

  std::mutex mutex_;
  HalOSVersion os_{15, 0, 0};
  std::map<pid_t, std::shared_ptr<SimProcess>> processes_;
  uint64_t launches_ = 0;
  pid_t nextPID_ = 5000000;
  UUIDSource uuids_;
  ServerState* server_ = nullptr;
  HalObjectID hostObject_ = 0;
  std::vector<std::shared_ptr<ProcessTap>> taps_;
  std::vector<std::shared_ptr<TapAggregateDevice>> aggregates_;
};

}  // namespace hal
