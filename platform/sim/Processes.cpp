/*
 * Keeps the simulated processes and turns their playback into audio that devices output and taps
 * can read. Control calls lock the world's mutex, change the registry, the taps or the aggregates,
 * and then call refreshLocked, which works out again which processes each tap holds and publishes
 * new snapshots to the IO side. Playback runs in PlaySession::io, which generates a signal, stores
 * it in the session's feed and copies it to the device unless a tap mutes the process. Server
 * objects come and go between serverStarted and serverStopped, while the processes themselves stay
 * registered.
 */
#include "Processes.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>


#include "Server.h"

namespace hal {

namespace {

HalPropertyAddress global(HalSelector s) { return {s, kHalScopeGlobal, kHalElementMain}; }

// Frames of the first buffer with data, and the channels of all buffers.
void shapeOf(const HalBufferList* list, uint32_t* frames, uint32_t* channels) {
  *frames = 0;
  *channels = 0;
  // Channels are summed over every buffer, even one without data, while the frame count comes from
  // the first buffer that has both channels and data.
  for (uint32_t b = 0; b < list->count; ++b) {
    const HalBuffer& buf = list->buffers[b];
    *channels += buf.channels;
    // Samples are 4-byte floats, so 4096 bytes with 2 channels give 4096 / (4 * 2) = 512 frames.
    if (!*frames && buf.channels && buf.data) *frames = buf.byteSize / (4 * buf.channels);
  }
}

// A property value of an object, read the way the server answers clients.
template <class T>
bool readValue(Object& object, HalSelector selector, HalScope scope, T* value) {
  PropertyQuery q;
  q.address = {selector, scope, kHalElementMain};
  PropertyOut out(value, sizeof(T));
  // The written size must match T exactly, so a property of another width counts as unreadable.
  // Callers that ignore the result must preset the value.
  return object.hasProperty(q.address) && object.getProperty(q, out) == kHalNoError && out.written() == sizeof(T);
}

// Sums the channels of the output stream configuration. A device that lacks the property, fails to
// answer or reports less than the leading count gives 0, which play() treats as having no output.
uint32_t outputChannelsOf(Object& device) {
  PropertyQuery q;
  q.address = {kHalPropStreamConfiguration, kHalScopeOutput, kHalElementMain};
  uint32_t size = 0;
  if (!device.hasProperty(q.address) || device.getPropertySize(q, &size) != kHalNoError || size < sizeof(uint32_t))
    return 0;
  // 64-bit words keep the pointers inside the buffer list aligned. Rounding down and adding two
  // always covers the size: 20 bytes give 20 / 8 + 2 = 4 words, or 32 bytes. The words start as
  // zero, so an answer that writes nothing reads as an empty list.
  std::vector<uint64_t> words(size / 8 + 2);
  PropertyOut out(words.data(), size);
  if (device.getProperty(q, out) != kHalNoError) return 0;
  const auto* list = reinterpret_cast<const HalBufferList*>(words.data());
  uint32_t total = 0;
  // An entry counts only if the bytes actually written reach its end, so a count larger than the
  // answer cannot lead past the data.
  for (uint32_t i = 0; i < list->count && HalBufferListSize(i + 1) <= out.written(); ++i)
    total += list->buffers[i].channels;
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// A playing process

PlaySession::PlaySession(pid_t p, std::shared_ptr<Device> d, std::shared_ptr<const SignalSource> signal, double rate)
    : pid(p), device(std::move(d)), signal_(std::move(signal)), rate_(rate) {}

// Runs once per device cycle. It takes no mutex: it reads the published mute set, writes the feed
// and advances the atomic counters that state() reads.
HalStatus PlaySession::io(HalObjectID, const HalTimeStamp*, const HalBufferList*, const HalTimeStamp*,
                          HalBufferList* output, const HalTimeStamp* outputTime, void* context) {
  PlaySession& s = **static_cast<std::shared_ptr<PlaySession>*>(context);
  if (!output) return kHalNoError;
  uint32_t frames = 0, channels = 0;
  shapeOf(output, &frames, &channels);
  if (!frames || !channels) return kHalNoError;
  const int64_t t0 = std::llround(outputTime->sampleTime);
  // The feed is indexed by the device's output sample time, so it has to be told the current clock
  // run and start time before the first store of this cycle.
  s.feed.followRun(s.device->clock().read().runId, t0);
  // Decided once per cycle, so a buffer is either muted or played as a whole even if a tap gains
  // or loses a reader meanwhile.
  const bool muted = s.mutedNow();
  // The signal position is the number of frames played so far, not the device time, so the signal
  // continues without a jump from one cycle to the next. For example, after two cycles of 512
  // frames the third starts at signal frame 1024.
  const uint64_t first = s.framesPlayed.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < frames; ++i) {
    float left = s.signal_->value(static_cast<int64_t>(first + i), 0, 2, s.rate_);
    float right = s.signal_->value(static_cast<int64_t>(first + i), 1, 2, s.rate_);
    // A device with a single channel gets the average, and the feed stores that same value on both
    // sides: 0.6 and 0.2 become 0.4 in each.
    if (channels == 1) left = right = 0.5f * (left + right);
    s.feed.store(t0 + i, 0, left);
    s.feed.store(t0 + i, 1, right);
    // The feed is already written here, so taps still receive the audio of a muted process; only
    // the copy to the device is skipped.
    if (muted) continue;
    uint32_t base = 0;
    // Channels are numbered across buffers, with `base` as the number of the buffer's first
    // channel. One stereo buffer takes left and right interleaved, while two mono buffers take
    // left at base 0 and right at base 1. Channels from the third on are not written.
    for (uint32_t b = 0; b < output->count && base < 2; ++b) {
      HalBuffer& buf = output->buffers[b];
      auto* p = static_cast<float*>(buf.data);
      if (p && buf.channels && i < buf.byteSize / (4 * buf.channels))
        for (uint32_t c = 0; c < buf.channels && base + c < 2; ++c)
          p[size_t(i) * buf.channels + c] = base + c == 0 ? left : right;
      base += buf.channels;
    }
  }
  // Publishing follows the stores of the whole cycle, so the feed's end is moved only once the
  // frames before it are in place.
  s.feed.publish(t0 + frames);
  s.framesPlayed.store(first + frames, std::memory_order_release);
  if (muted) s.framesMuted.fetch_add(frames, std::memory_order_relaxed);
  return kHalNoError;
}

// Deletes the heap-held pointer, which gives up the device's share of the session. The session
// itself lives on while its process or a tap snapshot still refers to it.
void PlaySession::releaseContext(void* context) { delete static_cast<std::shared_ptr<PlaySession>*>(context); }

// One muting tap is enough. Called from the IO cycle, and also from state(), which holds the
// world's mutex so that the set cannot be replaced while it is read.
bool PlaySession::mutedNow() const {
  for (const auto& tap : mute_.get()->taps)
    if (tap->mutes()) return true;
  return false;
}

void PlaySession::publishMuteSet(std::shared_ptr<const MuteSet> next) {
  // The sole reader in a cycle is this session's own procedure, so waiting for this one device is
  // enough before the old set is dropped. Because it waits for a cycle to end, this must not be
  // called from within one.
  mute_.publish(std::move(next), [this] { device->waitCycleBoundary(); });
}

// ---------------------------------------------------------------------------
// Audio process objects

AudioProcessObject::AudioProcessObject(HalObjectID id, ServerState& server, pid_t pid, std::string bundleID,
                                       bool host)
    : Object(id), server_(server), pid_(pid), bundleID_(std::move(bundleID)), host_(host) {}

// Has to list the same selectors as getProperty, since readValue and others ask here first.
bool AudioProcessObject::hasProperty(const HalPropertyAddress& a) {
  switch (a.selector) {
    case kHalPropBaseClass:
    case kHalPropClass:
    case kHalPropOwner:
    case kHalProcessPropPID:
    case kHalProcessPropBundleID:
    case kHalProcessPropIsRunning:
    case kHalProcessPropIsRunningOutput:
      return true;
    default:
      return false;
  }
}

// Simulated sessions run inside the host process, so the host counts as playing only when a device
// plays through a procedure other than PlaySession::io. For a simulated process this takes the
// world's mutex, so it must not be called with that mutex held.
bool AudioProcessObject::playing() {
  if (!host_) return ProcessWorld::instance().isPlaying(pid_);
  for (const auto& d : server_.devices())
    if (d->playsThroughProcOtherThan(&PlaySession::io)) return true;
  return false;
}

HalStatus AudioProcessObject::getProperty(const PropertyQuery& q, PropertyOut& out) {
  switch (q.selector()) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassProcess);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalProcessPropPID: return out.value<int32_t>(pid_);
    case kHalProcessPropBundleID: return out.string(bundleID_);
    case kHalProcessPropIsRunning:
    // The measuring test comes first, so a mere size query never reaches playing() and its lock.
    case kHalProcessPropIsRunningOutput: return out.u32(!out.measuring() && playing() ? 1 : 0);
    default: return kHalUnknownPropertyError;
  }
}

// ---------------------------------------------------------------------------
// The world: registry

ProcessWorld& ProcessWorld::instance() {
  // Lives until the process ends, like the server it serves.
  static ProcessWorld* world = new ProcessWorld;
  return *world;
}

HalOSVersion ProcessWorld::osVersion() {
  std::lock_guard<std::mutex> lock(mutex_);
  return os_;
}

void ProcessWorld::setOSVersion(const HalOSVersion& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  os_ = version;
}

// The caller holds mutex_. Returns null for an unknown pid.
std::shared_ptr<SimProcess> ProcessWorld::findLocked(pid_t pid) {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : it->second;
}

// Registers a process and, if the spec asks for it, gives it an audio object. Works without a
// server; the object then follows in serverStarted.
HalStatus ProcessWorld::launch(const HalTestProcessSpec& spec, pid_t* outPID) {
  const bool policyOK = spec.activationPolicy == kHalTestNotAnApplication ||
                        (spec.activationPolicy >= kHalActivationPolicyRegular &&
                         spec.activationPolicy <= kHalActivationPolicyProhibited);
  // A pid of 0 asks for a free one. Negative pids and 1 are refused; 1 is the parent that orphans
  // get in exit().
  if (!policyOK || spec.pid < 0 || (spec.pid != 0 && spec.pid <= 1)) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(mutex_);
  pid_t pid = spec.pid;
  // Skips numbers that were taken by explicit pids: if 5000000 was launched by number, the first
  // automatic pid is 5000001.
  if (pid == 0) {
    while (processes_.count(nextPID_)) ++nextPID_;
    pid = nextPID_++;
  } else if (processes_.count(pid)) {
    return kHalIllegalOperationError;
  }
  auto p = std::make_shared<SimProcess>();
  p->pid = pid;
  p->parent = spec.parentPID;
  p->bundleID = spec.bundleID;
  p->name = spec.name;
  p->policy = spec.activationPolicy;
  p->iconPath = spec.iconPath;
  p->launchOrder = ++launches_;
  timeval now{};
  gettimeofday(&now, nullptr);
  p->startSeconds = static_cast<uint64_t>(now.tv_sec);
  p->startMicroseconds = static_cast<uint64_t>(now.tv_usec);
  processes_[pid] = p;
  if (spec.audioObject) gainObjectLocked(*p);
  // Taps that match by bundle ID, and exclusive taps, may hold the new process at once.
  refreshLocked();
  if (outPID) *outPID = pid;
  return kHalNoError;
}

// The session ends first, while the process still has its object to notify about; the taps then
// forget the pid, and the refresh after the erase drops it from their snapshots.
HalStatus ProcessWorld::exit(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = findLocked(pid);
  if (!p) return kHalBadObjectError;
  endSessionLocked(*p);
  for (auto& tap : taps_) {
    // The pid is removed from every tap, so a later process with the same number is not tapped by
    // accident. A tap with process restore remembers the bundle ID instead, and gainObjectLocked
    // uses it to list the successor.
    if (tap->listed.erase(pid) && tap->processRestore && !p->bundleID.empty())
      tap->restoreBundleIDs.insert(p->bundleID);
  }
  dropObjectLocked(*p);
  for (auto& [other, q] : processes_)
    if (q->parent == pid) q->parent = 1;
  processes_.erase(pid);
  refreshLocked();
  return kHalNoError;
}

void ProcessWorld::exitAll() {
  std::vector<pid_t> pids;
  {
    // exit() locks the same non-recursive mutex, so the pids are copied first and the lock is
    // released before the loop.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [pid, p] : processes_) pids.push_back(pid);
  }
  for (pid_t pid : pids) exit(pid);
}

// Replaces whatever the process is playing. The device and the signal are checked before the old
// session ends, so a refusal up to that point leaves the old playback running.
HalStatus ProcessWorld::play(pid_t pid, HalObjectID deviceID, const HalSignal& signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  auto p = findLocked(pid);
  if (!p) return kHalBadObjectError;
  auto device = server_->findAs<Device>(deviceID);
  if (!device) return kHalBadObjectError;
  if (!device->alive() || outputChannelsOf(*device) == 0) return kHalIllegalOperationError;
  HalStatus status = kHalNoError;
  std::string error;
  auto source = SignalSource::make(signal, &status, &error);
  if (!source) return status;
  double rate = 0;
  if (!readValue(*device, kHalPropNominalSampleRate, kHalScopeGlobal, &rate) || rate <= 0) rate = 48000;

  endSessionLocked(*p);
  auto session = std::make_shared<PlaySession>(pid, device, source, rate);
  // The device's procedure owns this heap copy and gives it back through releaseContext. If
  // createProc fails, no procedure exists to do so and it is deleted here.
  auto* context = new std::shared_ptr<PlaySession>(session);
  HalIOProcID proc = 0;
  status = device->createProc(&PlaySession::io, context, &PlaySession::releaseContext, &proc);
  if (status != kHalNoError) {
    delete context;
    return status;
  }
  session->proc = proc;
  p->session = session;
  p->lastSession = session;
  // A process launched without an audio object gets one the first time it plays, and keeps it
  // afterwards.
  if (!p->audioObject) gainObjectLocked(*p);
  refreshLocked();  // the session gets its mute set before it plays
  status = device->startProc(proc);
  if (status != kHalNoError) {
    device->destroyProc(proc);
    // Clearing the session before the refresh takes it out of the tap snapshots again.
    p->session.reset();
    refreshLocked();
    return status;
  }
  notifyPlayingLocked(*p);
  return kHalNoError;
}

HalStatus ProcessWorld::stopPlaying(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = findLocked(pid);
  if (!p) return kHalBadObjectError;
  // Stopping a process that is not playing succeeds without any effect.
  if (!p->session) return kHalNoError;
  endSessionLocked(*p);
  refreshLocked();
  return kHalNoError;
}

// The pointer is moved out first, so the process already counts as not playing when the change is
// announced. Callers run refreshLocked afterwards to take the session out of the taps; lastSession
// keeps its frame counts readable.
void ProcessWorld::endSessionLocked(SimProcess& p) {
  if (!p.session) return;
  std::shared_ptr<PlaySession> s = std::move(p.session);
  s->device->stopProc(s->proc);
  s->device->destroyProc(s->proc);
  notifyPlayingLocked(p);
}

void ProcessWorld::notifyPlayingLocked(const SimProcess& p) {
  if (server_ && p.objectID)
    server_->notify(p.objectID, {global(kHalProcessPropIsRunning), global(kHalProcessPropIsRunningOutput)});
}

HalStatus ProcessWorld::state(pid_t pid, HalTestProcessState* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = findLocked(pid);
  if (!p) return kHalBadObjectError;
  *out = HalTestProcessState{};
  out->playing = p->session != nullptr;
  out->processObject = p->objectID;
  if (p->session) {
    out->outputDevice = p->session->device->id();
    out->mutedNow = p->session->mutedNow();
  }
  // Taken from the latest session, so the counts remain available after playback stops. They start
  // again from zero with each new session.
  if (p->lastSession) {
    out->framesPlayed = p->lastSession->framesPlayed.load();
    out->framesMuted = p->lastSession->framesMuted.load();
  }
  return kHalNoError;
}

bool ProcessWorld::isPlaying(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = findLocked(pid);
  return p && p->session;
}

std::vector<HalRunningApplication> ProcessWorld::applications() {
  std::vector<std::shared_ptr<SimProcess>> apps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [pid, p] : processes_)
      if (p->policy != kHalTestNotAnApplication) apps.push_back(p);
    // The map is ordered by pid, which explicit pids can put out of launch order.
    std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a->launchOrder < b->launchOrder; });
  }
  // The list is built without the lock: the shared pointers keep the records alive even if a
  // process exits, and the fields read here do not change after launch.
  std::vector<HalRunningApplication> list;
  for (const auto& p : apps)
    list.push_back({p->pid, p->bundleID, p->name, static_cast<HalActivationPolicy>(p->policy), p->iconPath});
  return list;
}

bool ProcessWorld::application(pid_t pid, HalRunningApplication* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = findLocked(pid);
  if (!p || p->policy == kHalTestNotAnApplication) return false;
  *out = {p->pid, p->bundleID, p->name, static_cast<HalActivationPolicy>(p->policy), p->iconPath};
  return true;
}

// Fields not set below stay zero because of the memset.
bool ProcessWorld::bsdInfo(pid_t pid, HalProcBSDInfo* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = findLocked(pid);
  if (!p) return false;
  std::memset(out, 0, sizeof *out);
  out->status = 2;  // running
  out->pid = static_cast<uint32_t>(p->pid);
  out->parentPID = static_cast<uint32_t>(p->parent);
  out->uid = out->realUID = out->savedUID = getuid();
  out->gid = out->realGID = out->savedGID = getgid();
  copyFixedText(out->command, sizeof out->command, p->name);
  copyFixedText(out->name, sizeof out->name, p->name);
  out->processGroup = static_cast<uint32_t>(p->pid);
  out->startSeconds = p->startSeconds;
  out->startMicroseconds = p->startMicroseconds;
  return true;
}

// ---------------------------------------------------------------------------
// The world: process objects

void ProcessWorld::serverStarted(ServerState& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = &server;
  auto host = std::make_shared<AudioProcessObject>(server.newObjectID(), server, getpid(), std::string(), true);
  hostObject_ = host->id();
  server.registerObject(host);
  // Processes launched before the server, or kept from an earlier one, get their objects now.
  // Their flag survives serverStopped, which clears just the object IDs.
  for (auto& [pid, p] : processes_)
    if (p->audioObject) gainObjectLocked(*p);
}

void ProcessWorld::serverStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The devices are dead: their procedures never run again, and release
  // their sessions when the server drops them.
  for (auto& [pid, p] : processes_) {
    p->session.reset();
    p->objectID = 0;
  }
  taps_.clear();
  aggregates_.clear();
  hostObject_ = 0;
  server_ = nullptr;
}

// Without a server this only sets the flag. A process that already has an object is left alone, so
// repeated calls do no harm. Callers refresh afterwards if taps exist.
void ProcessWorld::gainObjectLocked(SimProcess& p) {
  p.audioObject = true;
  if (!server_ || p.objectID) return;
  auto object = std::make_shared<AudioProcessObject>(server_->newObjectID(), *server_, p.pid, p.bundleID, false);
  p.objectID = object->id();
  server_->registerObject(object);
  for (auto& tap : taps_) {
    // Erasing the remembered bundle ID makes the restore happen once: the first process to return
    // with it is listed by its new pid.
    if (tap->restoreBundleIDs.erase(p.bundleID)) tap->listed.insert(p.pid);
  }
  server_->notify(kHalSystemObject, {global(kHalSystemPropProcessObjectList)});
}

void ProcessWorld::dropObjectLocked(SimProcess& p) {
  if (!server_ || !p.objectID) return;
  server_->unregisterObject(p.objectID);
  p.objectID = 0;
  server_->notify(kHalSystemObject, {global(kHalSystemPropProcessObjectList)});
}

std::vector<HalObjectID> ProcessWorld::processObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HalObjectID> ids;
  if (hostObject_) ids.push_back(hostObject_);
  for (const auto& [pid, p] : processes_)
    if (p->objectID) ids.push_back(p->objectID);
  // Object IDs follow the order of creation, not of pids, so the list is sorted to mix the host in
  // with the others.
  std::sort(ids.begin(), ids.end());
  return ids;
}

HalObjectID ProcessWorld::processObjectFor(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The real process is not in the registry by itself, so its pid is answered from the host
  // object.
  if (pid == getpid()) return hostObject_;
  auto p = findLocked(pid);
  return p ? p->objectID : 0;
}

// ---------------------------------------------------------------------------
// The world: taps

void ProcessWorld::waitAggregateCyclesLocked() const {
  for (const auto& aggregate : aggregates_) aggregate->waitCycleBoundary();
}

// Works in two passes: the first settles `tapped` and the sessions of every tap, the second
// derives each playing process's mute set from them. Must follow any change to processes,
// sessions, listings or taps.
void ProcessWorld::refreshLocked() {
  for (auto& tap : taps_) {
    tap->tapped.clear();
    auto members = std::make_shared<TapMembers>();
    for (const auto& [pid, p] : processes_) {
      if (!p->audioObject) continue;
      bool in = tap->listed.count(pid) || (!p->bundleID.empty() && tap->bundleIDs.count(p->bundleID));
      // An exclusive tap holds what is not listed: with audio processes 10, 11 and 12 and 11
      // listed, it holds 10 and 12, while an ordinary tap holds 11.
      if (tap->exclusive) in = !in;
      if (!in) continue;
      // Added in the map's pid order, so `tapped` is sorted, as the binary search below requires.
      tap->tapped.push_back(pid);
      if (p->session) members->sessions.push_back(p->session);
    }
    tap->publishMembers(std::move(members), [this] { waitAggregateCyclesLocked(); });
  }
  for (auto& [pid, p] : processes_) {
    if (!p->session) continue;
    auto set = std::make_shared<MuteSet>();
    for (const auto& tap : taps_) {
      if (tap->state->muteBehavior != kHalTapUnmuted &&
          std::binary_search(tap->tapped.begin(), tap->tapped.end(), pid))
        set->taps.push_back(tap->state);
    }
    // Both sets are built in the order of taps_, so an unchanged one compares equal and the wait
    // for the device's cycle is avoided.
    if (set->taps != p->session->muteSet()->taps) p->session->publishMuteSet(std::move(set));
  }
}

// Arguments are checked before anything is registered, so a refused description leaves no trace in
// the server or in taps_.
HalStatus ProcessWorld::createTap(const HalTapDescription& d, HalObjectID* outTapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  if (d.muteBehavior > kHalTapMutedWhenTapped) return kHalIllegalOperationError;
  if ((d.processCount && !d.processes) || (d.bundleIDCount && !d.bundleIDs)) return kHalIllegalOperationError;
  const bool bundleTaps = os_.major >= 26;
  if ((d.bundleIDCount || d.processRestoreEnabled) && !bundleTaps) return kHalUnsupportedOperationError;
  std::set<pid_t> listed;
  for (uint32_t i = 0; i < d.processCount; ++i) {
    // An ID of another kind of object fails the cast and is refused like an unknown one. Listing a
    // process twice has no further effect, since the pids go into a set.
    auto object = std::dynamic_pointer_cast<AudioProcessObject>(server_->find(d.processes[i]));
    if (!object) return kHalBadObjectError;
    int32_t pid = 0;
    // Reading the pid takes no lock, unlike the running properties, so it can be done while mutex_
    // is held.
    readValue(*object, kHalProcessPropPID, kHalScopeGlobal, &pid);
    listed.insert(pid);
  }
  std::string uid;
  const auto taken = [&](const std::string& u) {
    return std::any_of(taps_.begin(), taps_.end(), [&](const auto& t) { return sameUUIDText(t->uid, u); });
  };
  if (HalStatus status = newTapUUID(d, uuids_, taken, &uid); status != kHalNoError) return status;
  const double rate = newTapRate(*server_);
  auto tap = std::make_shared<ProcessTap>(server_->newObjectID(), d, uid, rate);
  tap->takeListing(std::move(listed), d);
  server_->registerObject(tap);
  taps_.push_back(tap);
  refreshLocked();
  server_->notify(kHalSystemObject, {global(kHalSystemPropTapList)});
  *outTapID = tap->id();
  return kHalNoError;
}

HalStatus ProcessWorld::destroyTap(HalObjectID tapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t->id() == tapID; });
  if (it == taps_.end()) return kHalBadObjectError;
  // Keeps the tap alive through the rest of the call. Once it is out of taps_, refreshLocked no
  // longer visits it, so its members have to be emptied separately.
  std::shared_ptr<ProcessTap> tap = *it;
  taps_.erase(it);
  // Aggregates that still hold it read silence from now on.
  tap->publishMembers(std::make_shared<TapMembers>(), [this] { waitAggregateCyclesLocked(); });
  refreshLocked();  // no longer mutes anyone
  server_->unregisterObject(tapID);
  server_->notify(kHalSystemObject, {global(kHalSystemPropTapList)});
  return kHalNoError;
}

std::vector<HalObjectID> ProcessWorld::tapIDs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HalObjectID> ids;
  for (const auto& tap : taps_) ids.push_back(tap->id());
  return ids;
}

HalObjectID ProcessWorld::tapByUID(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& tap : taps_)
    if (sameUUIDText(tap->uid, uid)) return tap->id();
  return 0;
}

HalStatus ProcessWorld::tapInfo(HalObjectID tapID, HalTestTapInfo* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& tap : taps_) {
    if (tap->id() != tapID) continue;
    out->uid = tap->uid;
    out->name = tap->name;
    out->isPrivate = tap->isPrivate;
    out->mono = tap->mono;
    out->exclusive = tap->exclusive;
    out->processRestore = tap->processRestore;
    out->muteBehavior = tap->state->muteBehavior;
    out->listedPIDs.assign(tap->listed.begin(), tap->listed.end());
    out->bundleIDs.assign(tap->bundleIDs.begin(), tap->bundleIDs.end());
    out->tappedPIDs = tap->tapped;
    // Clamped at zero before the cast, because a negative count would turn into a huge unsigned
    // one.
    out->readers = static_cast<uint32_t>(std::max(0, tap->state->readers.load()));
    return kHalNoError;
  }
  return kHalBadObjectError;
}

// ---------------------------------------------------------------------------
// The world: aggregate devices

HalStatus ProcessWorld::createAggregate(const std::string& text, HalObjectID* outDeviceID) {
  TapAggregateRequest request;
  // Parsing needs no shared state, so it happens before the lock, and a malformed text is reported
  // even when no server runs.
  if (HalStatus status = parseTapAggregateRequest(text, &request); status != kHalNoError) return status;

  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  if (server_->deviceByUID(request.uid)) return kHalIllegalOperationError;
  if (!request.tapsValid) return kHalIllegalOperationError;
  std::vector<std::shared_ptr<ProcessTap>> taps;
  for (const auto& tapUID : request.tapUIDs) {
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return sameUUIDText(t->uid, tapUID); });
    // One unknown tap UID refuses the whole device; nothing has been created yet.
    if (it == taps_.end()) return kHalIllegalOperationError;
    taps.push_back(*it);
  }
  auto device = std::make_shared<TapAggregateDevice>(*server_, request.uid, request.name, request.isPrivate, taps);
  device->createStreams();
  server_->registerObject(device);
  for (const auto& s : device->streams()) server_->registerObject(s);
  // From here on, waitAggregateCyclesLocked includes this device, which replacing a tap's member
  // snapshot depends on.
  aggregates_.push_back(device);
  server_->addAggregate(device);
  *outDeviceID = device->id();
  return kHalNoError;
}

HalStatus ProcessWorld::destroyAggregate(HalObjectID deviceID) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  auto it = std::find_if(aggregates_.begin(), aggregates_.end(), [&](const auto& a) { return a->id() == deviceID; });
  // Tells an existing object that is not one of these aggregates, an illegal operation, from an ID
  // that names nothing.
  if (it == aggregates_.end()) return server_->find(deviceID) ? kHalIllegalOperationError : kHalBadObjectError;
  std::shared_ptr<TapAggregateDevice> device = *it;
  aggregates_.erase(it);
  // IO is stopped before the streams and the device are unregistered; the local pointer keeps the
  // device alive until the end of the call.
  device->kill();  // IO stops; its taps lose a reader
  for (const auto& s : device->streams()) server_->unregisterObject(s->id());
  server_->unregisterObject(device->id());
  server_->removeAggregate(device->id());
  return kHalNoError;
}

}  // namespace hal
