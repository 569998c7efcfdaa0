/*
 * Keeps the server's process objects, taps and mutes in agreement with the PipeWire graph. Graph
 * changes and capture streams call wake; a thread then takes one snapshot of the graph and, under
 * mutex_, updates the processes, resolves taps to pids, adjusts the links into the capture streams
 * and last the mutes. A tap aggregate owns a capture stream whose process callback fills a ring on
 * the data thread and runs the device's cycles from it. The two sides meet in the capture node's
 * id, which the stream publishes and the reconcile pass reads.
 */
#include "PwProcesses.h"

#include <pipewire/link.h>
#include <pipewire/node.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "Formats.h"
#include "PwAudioFormat.h"
#include "PwCallbackCost.h"
#include "PwDevice.h"
#include "PwGraphCycles.h"
#include "PwHeldCycles.h"
#include "Server.h"
#include "StreamFacts.h"

namespace hal::pw {

namespace {

HalPropertyAddress global(HalSelector s) { return {s, kHalScopeGlobal, kHalElementMain}; }

std::string lower(std::string text) {
  // The cast to unsigned char is needed: tolower is undefined for a negative char, which a UTF-8
  // byte in a program's name can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string baseName(const std::string& path) {
  // "/usr/bin/foo" gives "foo"; a path without a slash comes back whole, and one that ends in a
  // slash gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string propOf(const Properties& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

bool isFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as a file, while a folder or a
  // dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folders holding icon themes' hicolor tree and plain pixmaps.
std::vector<std::string> iconRoots() {
  // The order of these folders is the order of the search: the user's own data folder first, then
  // the system's. XDG_DATA_HOME replaces ~/.local/share when it is set and not empty.
  std::vector<std::string> dataDirs;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome) {
    dataDirs.push_back(dataHome);
  } else if (home && *home) {
    dataDirs.push_back(std::string(home) + "/.local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  // Splits the list at its colons and skips empty entries: "/a::/b" gives "/a" and "/b". The last
  // entry has no colon after it and ends the loop.
  for (size_t start = 0; start <= list.size();) {
    const size_t colon = list.find(':', start);
    const std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) dataDirs.push_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::vector<std::string> roots;
  for (const auto& dir : dataDirs) {
    roots.push_back(dir + "/icons/hicolor");
    roots.push_back(dir + "/pixmaps");
  }
  return roots;
}

// Which of a tap's two channels a playback port feeds; Both sends it to the left and the right
// one.
enum class Side { Left, Right, Both };

Side sideOf(const std::string& channel) {
  static const std::set<std::string> left = {"FL", "SL", "RL", "FLC", "RLC", "TFL", "TRL", "TSL", "FLW", "FLH", "BLC"};
  static const std::set<std::string> right = {"FR", "SR", "RR", "FRC", "RRC", "TFR", "TRR", "TSR", "FRW", "FRH", "BRC"};
  if (left.count(channel)) return Side::Left;
  if (right.count(channel)) return Side::Right;
  // Centre, mono and unknown channels belong to neither set and are heard on both sides: "FC"
  // gives Both, and so does an empty name.
  return Side::Both;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the registry says

bool isPipeWireService(const PwClient& client) {
  static const std::set<std::string> services = {"pipewire", "pipewire-pulse", "pipewire-media-session",
                                                 "wireplumber", "pipewire-jack"};
  // Either the binary or the application name is enough, compared in lower case. The prefix test
  // on the last line also catches names with something added after "wireplumber".
  const std::string binary = lower(baseName(client.binary));
  const std::string name = lower(client.appName);
  return services.count(binary) || services.count(name) || name.rfind("wireplumber", 0) == 0;
}

std::string bundleIDOf(const PwClient& client) {
  // From the most to the least specific: the portal's id, then the id the program states itself,
  // then the binary's file name. The result is empty when none of them is known, and callers check
  // for that before they match taps by it.
  if (!client.portalAppId.empty()) return client.portalAppId;
  const std::string appID = propOf(client.props, "application.id");
  if (!appID.empty()) return appID;
  return baseName(client.binary);
}

bool applicationOf(const PwClient& client, pid_t self, HalRunningApplication* out) {
  // Clients without a pid, this process and the audio services are no applications. On false, out
  // is left as it was.
  if (client.pid <= 0 || client.pid == self || isPipeWireService(client)) return false;
  HalRunningApplication app;
  app.pid = client.pid;
  app.bundleIdentifier = bundleIDOf(client);
  app.localizedName = !client.appName.empty() ? client.appName : baseName(client.binary);
  app.activationPolicy = kHalActivationPolicyRegular;
  *out = std::move(app);
  return true;
}

std::string iconFileFor(const std::string& iconName, const std::vector<std::string>& roots) {
  // A name from another process picks a file only inside the icon folders.
  if (iconName.empty() || iconName.find('/') != std::string::npos || iconName == "." || iconName == "..")
    return std::string();
  // Tried in this order within a root, so the scalable icon wins, then the largest bitmap.
  static const char* sizes[] = {"scalable", "512x512", "256x256", "128x128", "96x96", "64x64", "48x48", "32x32"};
  // The root counts for more than the size: a 32x32 icon in the user's folder is taken before a
  // scalable one in a system folder. Within a root, a file lying directly in it comes before the
  // themed ones.
  for (const auto& root : roots) {
    for (const char* ext : {".png", ".svg"}) {
      const std::string flat = root + "/" + iconName + ext;
      if (isFile(flat)) return flat;
    }
    for (const char* size : sizes) {
      for (const char* ext : {".svg", ".png"}) {
        const std::string themed = root + "/" + size + "/apps/" + iconName + ext;
        if (isFile(themed)) return themed;
      }
    }
  }
  return std::string();
}

std::map<pid_t, AudioProcess> audioProcesses(const PwGraph& graph, pid_t self) {
  // One entry per pid, however many streams the process has. A process that just records gets an
  // entry too, but with no output nodes, so there is nothing of it to tap or mute.
  std::map<pid_t, AudioProcess> result;
  for (const auto& [id, node] : graph.nodes) {
    const bool output = node.mediaClass == "Stream/Output/Audio";
    const bool input = node.mediaClass == "Stream/Input/Audio";
    if (!output && !input) continue;
    const PwClient* client = nullptr;
    // A client id of 0 means that the node names no client and is not looked up.
    if (auto c = graph.clients.find(node.clientId); node.clientId != 0 && c != graph.clients.end()) client = &c->second;
    pid_t pid = client ? client->pid : 0;
    // Without a usable pid from the client, the pid the node itself states is taken. A stream that
    // has neither is left out, since the result is keyed by pid.
    if (pid <= 0) pid = parseProcessId(node.prop("application.process.id")).value_or(0);
    if (pid <= 0 || pid == self || (client && isPipeWireService(*client))) continue;
    AudioProcess& p = result[pid];
    p.pid = pid;
    // The first stream that yields a bundle ID settles it; later streams of the same pid fill it
    // in only while it is still empty.
    if (p.bundleID.empty())
      p.bundleID = client ? bundleIDOf(*client) : baseName(node.prop("application.process.binary"));
    const bool running = node.state == PW_NODE_STATE_RUNNING;
    // One running stream makes the whole process running, whatever the state of its others and the
    // order they come in.
    p.running = p.running || running;
    if (output) {
      p.outputNodes.push_back(id);
      p.runningOutput = p.runningOutput || running;
    }
  }
  return result;
}

std::vector<std::pair<uint32_t, uint32_t>> tapLinkPairs(const PwGraph& graph, uint32_t playbackNode,
                                                        uint32_t captureNode, const std::string& leftChannel,
                                                        const std::string& rightChannel) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Port ids of the capture stream's two inputs for this tap, found by channel name; 0 stands for
  // not found.
  uint32_t left = 0, right = 0;
  for (const PwPort* in : graph.portsOf(captureNode, PortDirection::In)) {
    if (in->channel == leftChannel) left = in->id;
    if (in->channel == rightChannel) right = in->id;
  }
  // Ports are announced one by one, so the capture node can be in the graph before both inputs
  // are. No pairs are given until then, rather than links to one side; a later reconcile pass
  // finds both.
  if (!left || !right) return pairs;
  std::vector<const PwPort*> outputs;
  for (const PwPort* out : graph.portsOf(playbackNode, PortDirection::Out))
    if (!out->monitor) outputs.push_back(out);
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A stereo stream gives FL to left and FR to right, two pairs. A mono port is on neither side
    // and gives two pairs as well, one to each input. In a 5.1 stream FL and RL both end in left,
    // where PipeWire mixes the links that meet in one port.
    Side side = sideOf(outputs[i]->channel);
    // Two ports without channel names are taken as left and right in the order the graph lists
    // them; otherwise both would go to both sides and the stereo image would be lost.
    if (outputs[i]->channel.empty() && outputs.size() == 2) side = i == 0 ? Side::Left : Side::Right;
    if (side != Side::Right) pairs.emplace_back(outputs[i]->id, left);
    if (side != Side::Left) pairs.emplace_back(outputs[i]->id, right);
  }
  return pairs;
}

bool ownLinkGone(const PwGraph& graph, uint32_t id, uint32_t outputPort, uint32_t inputPort, uint64_t* seen) {
  // Tells whether a link we made has left the graph. The caller keeps `seen`, which is 0 until the
  // link first shows up in a snapshot; a link not found is therefore still awaited while `seen` is
  // 0 and gone once it is not. An id of 0 counts as not found.
  auto shown = id != 0 ? graph.links.find(id) : graph.links.end();
  if (shown == graph.links.end()) return *seen != 0;  // gone, or not yet announced
  const PwLink& link = shown->second;
  // Ids are used again after an object goes. If link 57 was seen as instance 3 and 57 now shows
  // instance 9, or joins other ports, it is someone else's link and ours is gone.
  if (link.outputPort != outputPort || link.inputPort != inputPort || (*seen && link.instance != *seen)) return true;
  *seen = link.instance;
  return false;
}

bool MutedLinks::removing(const PwLink& link) const {
  // True for a link whose removal was asked for while the registry still lists it. The instance is
  // compared too, so a new link that took the id is not mistaken for the old one.
  auto it = removing_.find(link.id);
  return it != removing_.end() && it->second == link.instance;
}

MutedLinks::Plan MutedLinks::follow(const PwGraph& graph, const std::set<uint32_t>& muted,
                                    const std::set<uint32_t>& captures) {
  // The pass has three steps: forget removals the registry has carried out, note and remove the
  // links of muted streams, then plan the links to put back for streams no longer muted. It only
  // plans; followMutesLocked does the work.
  Plan plan;
  // An entry stays while the snapshot shows that very instance. Once the id is missing or belongs
  // to a newer link, the removal is done and the entry would only hide the new link.
  for (auto it = removing_.begin(); it != removing_.end();) {
    auto shown = graph.links.find(it->first);
    it = shown != graph.links.end() && shown->second.instance == it->second ? std::next(it) : removing_.erase(it);
  }
  // A stream is muted off its outputs: the sinks and streams it plays into.
  // What it feeds into a source (a virtual microphone that others record
  // from, tandrel's own inputs among them) is no output of the program's
  // and stays, or muting one program would silence the sources beside it.
  auto feedsASource = [&](uint32_t node) {
    auto it = graph.nodes.find(node);
    return it != graph.nodes.end() && it->second.mediaClass.rfind("Audio/Source", 0) == 0;
  };
  // Gives 0 for a port that is not in the snapshot; the check for ports still being there relies
  // on 0 meaning unknown.
  auto instanceOf = [&](uint32_t port) {
    auto it = graph.ports.find(port);
    return it == graph.ports.end() ? uint64_t(0) : it->second.instance;
  };
  for (const auto& [id, link] : graph.links) {
    // Links into our capture streams stay, or the tap would go deaf with the muted program. Links
    // already on their way out are skipped so that the same removal is not asked for twice. A link
    // that someone makes while the stream is muted is caught here on the next pass.
    if (!muted.count(link.outputNode) || captures.count(link.inputNode) || removing(link) ||
        feedsASource(link.inputNode))
      continue;
    // Keyed by the pair of ports, so a link that is made anew and removed again replaces its
    // entry, with the current port instances, instead of adding a second one to put back.
    kept_[{link.outputPort, link.inputPort}] = {link.outputNode,           link.outputPort, link.inputNode,
                                                link.inputPort,            instanceOf(link.outputPort),
                                                instanceOf(link.inputPort)};
    plan.remove.push_back(id);
    removing_[id] = link.instance;
  }
  for (auto it = kept_.begin(); it != kept_.end();) {
    const Kept& k = it->second;
    // Still muted: the entry waits for the pass in which its stream is no longer in the set.
    if (muted.count(k.outputNode)) {
      ++it;
      continue;
    }
    // The same ports, not others that took their ids after they went.
    const bool portsThere = k.outputInstance && k.inputInstance && instanceOf(k.outputPort) == k.outputInstance &&
                            instanceOf(k.inputPort) == k.inputInstance;
    // A link on its way out (removed by us, still in the registry) does not count.
    const bool linked = std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
      return entry.second.outputPort == k.outputPort && entry.second.inputPort == k.inputPort &&
             !removing(entry.second);
    });
    // Nothing is made when another client has joined the ports again in the meantime, which would
    // double the link, or when a port has gone. The entry is dropped in either case, so each
    // removed link is considered for putting back once.
    if (portsThere && !linked) plan.relink.emplace_back(k.outputPort, k.inputPort);
    it = kept_.erase(it);
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Audio process objects

PwProcessObject::PwProcessObject(HalObjectID id, ServerState& server, pid_t p, std::string bundle, bool host)
    : Object(id), pid(p), bundleID(std::move(bundle)), server_(server), host_(host) {}

bool PwProcessObject::hasProperty(const HalPropertyAddress& a) {
  // Must name the same selectors as getProperty below; one added there has to be added here too.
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

bool PwProcessObject::hostPlays() {
  // This process has no entry in audioProcesses, which skips its own pid, so its running state
  // cannot come from the graph pass. It is asked of the server's devices at each query instead.
  for (const auto& d : server_.devices())
    if (d->playsThroughProcOtherThan(nullptr)) return true;
  return false;
}

HalStatus PwProcessObject::getProperty(const PropertyQuery& q, PropertyOut& out) {
  switch (q.selector()) {
    case kHalPropBaseClass: return out.u32(kHalClassObject);
    case kHalPropClass: return out.u32(kHalClassProcess);
    case kHalPropOwner: return out.u32(kHalSystemObject);
    case kHalProcessPropPID: return out.value<int32_t>(pid);
    case kHalProcessPropBundleID: return out.string(bundleID);
    case kHalProcessPropIsRunning:
      // While the size is being measured the value does not matter, so the devices are not walked
      // for it.
      if (out.measuring()) return out.u32(0);
      // The flags are atomics because followProcessesLocked changes them on another thread, and
      // this query does not take the backend's mutex.
      return out.u32(host_ ? hostPlays() : running.load());
    case kHalProcessPropIsRunningOutput:
      if (out.measuring()) return out.u32(0);
      return out.u32(host_ ? hostPlays() : runningOutput.load());
    default: return kHalUnknownPropertyError;
  }
}

// ---------------------------------------------------------------------------
// Taps

PwTap::PwTap(HalObjectID id, const HalTapDescription& d, std::string tapUID, double tapRate)
    : Tap(id, d, std::move(tapUID), tapRate), muteBehavior(d.muteBehavior) {}

std::map<uint32_t, uint64_t> mutedStreams(const PwGraph& graph, const std::vector<std::shared_ptr<PwTap>>& taps,
                                          const std::map<pid_t, AudioProcess>& audio,
                                          const std::set<uint32_t>& captures,
                                          const std::map<uint32_t, uint64_t>& before) {
  // Streams whose audio really reaches one of our capture streams: the link must be active, not
  // just present in the graph.
  std::set<uint32_t> captured;
  for (const auto& [id, link] : graph.links)
    if (captures.count(link.inputNode) && link.state == PW_LINK_STATE_ACTIVE) captured.insert(link.outputNode);
  std::map<uint32_t, uint64_t> muted;
  for (const auto& tap : taps) {
    if (!tap->mutes()) continue;
    for (pid_t pid : tap->tapped) {
      auto p = audio.find(pid);
      if (p == audio.end()) continue;
      for (uint32_t node : p->second.outputNodes) {
        auto shown = graph.nodes.find(node);
        if (shown == graph.nodes.end()) continue;
        // A stream that was muted in the last pass stays muted while its tap still mutes, even if
        // its capture link is not active at this moment; otherwise its sound would come and go
        // with the link's state. The instance keeps a new node that took an old id from inheriting
        // the mute.
        auto was = before.find(node);
        const bool wasMuted = was != before.end() && was->second == shown->second.instance;
        // A tap that mutes when tapped waits for an active capture link before it silences a
        // stream, so the program is not cut off before the tap hears it. The other muting
        // behaviour applies at once.
        if (tap->muteBehavior != kHalTapMutedWhenTapped || captured.count(node) || wasMuted)
          muted[node] = shown->second.instance;
      }
    }
  }
  return muted;
}

// ---------------------------------------------------------------------------
// The capture stream of a tap aggregate device: two channels per tap, F32
// interleaved at the device's rate. What PipeWire hands the stream goes into
// a ring the device's cycles read; the ring is only touched on the data
// thread.

class PwCaptureStream {
 public:
  PwCaptureStream(PwTapAggregate& owner, PwConnection& connection, uint32_t channels, double rate, uint32_t frames,
                  const std::string& nodeName, const std::string& description)
      : owner_(owner), connection_(connection), channels_(channels), rate_(rate), frames_(frames),
        nodeName_(nodeName), description_(description) {
    // Counted in frames, not samples, and at least 16384. Both buffers are allocated here in full,
    // so the process callback does not allocate on the data thread.
    capacity_ = std::max<size_t>(size_t(4) * PwTapAggregate::kMaxFrames, 16384);
    ring_.assign(capacity_ * channels_, 0.0f);
    last_.assign(capacity_ * channels_, 0.0f);
  }

  ~PwCaptureStream() {
    // Destroying the stream waits until its process callback cannot run any
    // more (on the data thread), and drops our listener with it.
    PwLoopLock lock(connection_.loop());
    if (stream_) pw_stream_destroy(stream_);
  }

  bool connect(std::string* error) {
    PwLoopLock lock(connection_.loop());
    // Checked under the loop's lock, which is held to the end of the method, so no event of the
    // new stream is handled on the loop before the listener and the connection are set up.
    if (!connection_.connected()) {
      *error = "not connected to the PipeWire server";
      return false;
    }
    const uint32_t rate = static_cast<uint32_t>(std::lround(rate_));
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_NODE_NAME, nodeName_.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             description_.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
                                             PW_KEY_NODE_WANT_DRIVER, "true",
                                             "adapter.auto-port-config", "{ mode = dsp position = preserve }",
                                             nullptr);
    // Not scheduled on its own while nothing is linked into it: PipeWire
    // 0.3.65 does not reliably carry a stream that already runs over into
    // the graph of a stream linked into it later (it then hears silence).
    // It asks for the device's buffer as its quantum, so that its cycles
    // come at the device's pace rather than in bursts.
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", frames_, rate);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate);
    stream_ = pw_stream_new(connection_.core(), nodeName_.c_str(), props);
    if (!stream_) {
      *error = std::string("cannot make a capture stream: ") + std::strerror(errno);
      return false;
    }
    // One table serves all streams; the listener is told which object it belongs to by the `this`
    // passed below.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PwCaptureStream::onState;
      e.io_changed = &PwCaptureStream::onIoChanged;
      e.process = &PwCaptureStream::onProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = channels_;
    for (uint32_t c = 0; c < channels_ && c < SPA_AUDIO_MAX_CHANNELS; ++c) {
      // These names become the names of the stream's input ports and must agree with
      // PwTapAggregate::channelNames, by which followLinksLocked finds the ports: FL and FR for
      // one tap, AUX0, AUX1, AUX2 and so on for several. If the two differ, tapLinkPairs finds no
      // inputs and the tap stays silent.
      info.position[c] = channels_ == 2 ? static_cast<uint32_t>(c == 0 ? SPA_AUDIO_CHANNEL_FL : SPA_AUDIO_CHANNEL_FR)
                                        : static_cast<uint32_t>(SPA_AUDIO_CHANNEL_START_Aux) + c;
    }
    const int res = connectAudioStream(stream_, PW_DIRECTION_INPUT, info);
    if (res < 0) {
      *error = std::string("cannot connect the capture stream: ") + spa_strerror(res);
      return false;
    }
    return true;
  }

  // Data thread.
  size_t available() const { return count_; }
  // Takes `frames` frames into `dest` (interleaved), silence where the ring
  // has none.
  void take(float* dest, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
      float* frame = dest + size_t(i) * channels_;
      // An empty ring gives silence for the rest of the request without moving read_, so audio put
      // in later is still read from its start.
      if (count_ == 0) {
        std::fill_n(frame, channels_, 0.0f);
        continue;
      }
      std::copy_n(&ring_[read_ * channels_], channels_, frame);
      read_ = (read_ + 1) % capacity_;
      --count_;
    }
  }

 private:
  void put(const float* src, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
      // The newest audio is kept and delay is bounded by the capacity. Moving read_ on by one
      // frame frees exactly the slot that the next write needs.
      if (count_ == capacity_) {  // the reader fell behind: drop the oldest
        read_ = (read_ + 1) % capacity_;
        --count_;
      }
      // The write position follows from the other two and is not stored. With a capacity of 16384,
      // read_ at 16000 and 500 frames held, the next frame goes to 16500 - 16384 = 116.
      const size_t write = (read_ + count_) % capacity_;
      std::copy_n(src + size_t(i) * channels_, channels_, &ring_[write * channels_]);
      ++count_;
    }
  }

  void putSilence(uint32_t frames) {
    // Unlike put, this stops at a full ring: silence must not push out audio that has not been
    // read yet.
    for (uint32_t i = 0; i < frames && count_ < capacity_; ++i) {
      std::fill_n(&ring_[((read_ + count_) % capacity_) * channels_], channels_, 0.0f);
      ++count_;
    }
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PwCaptureStream*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      const uint32_t node = pw_stream_get_node_id(self->stream_);
      // The exchange publishes the id and returns the old one, so the process thread is woken when
      // the node is new and not at each change between paused and streaming. The woken pass then
      // links the tapped streams to it. Only wake is used here, because the loop's thread must not
      // wait for the backend's mutex.
      if (node != PW_ID_ANY && self->owner_.captureNode_.exchange(node) != node) self->owner_.processes_.wake();
    }
  }

  static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
    if (id != SPA_IO_Position) return;
    // PipeWire may withdraw the area, and then null is stored. The process callback copes with
    // null: it notes no cycle and makes up no lost time.
    static_cast<PwCaptureStream*>(data)->position_.store(
        area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
        std::memory_order_release);
  }

  // Whether the callback's `frames` at `src` are those of the callback
  // before, bit for bit; keeps them for the next callback.
  bool repeats(const float* src, uint32_t frames) {
    const size_t samples = size_t(frames) * channels_;
    // Without samples, or with more than last_ can hold, there is nothing to compare. Setting
    // lastFrames_ to 0 keeps the next callback from being compared with contents that are older
    // than one callback.
    if (!src || samples > last_.size()) {
      lastFrames_ = 0;
      return false;
    }
    // The frame count is compared first, because last_ may hold leftovers of a longer callback
    // behind its lastFrames_ frames.
    const bool same = frames == lastFrames_ && std::memcmp(src, last_.data(), sizeof(float) * samples) == 0;
    std::copy_n(src, samples, last_.data());
    lastFrames_ = frames;
    return same;
  }

  void bridge(uint64_t silence) {
    // The silence goes in as far as the ring has room, and the device's cycles are run between the
    // pieces to make more. With room for 1000 frames and 2500 to make up, 1000 go in, the cycles
    // take whole buffers out, and the loop continues with the other 1500.
    for (uint64_t left = silence; left > 0;) {
      const uint32_t count = uint32_t(std::min<uint64_t>(left, capacity_ - count_));
      if (count == 0) break;  // the device's cycles do not run: nothing to keep time for
      putSilence(count);
      left -= count;
      owner_.runCycles();
    }
  }

  static void onProcess(void* data) {
    auto* self = static_cast<PwCaptureStream*>(data);
    const spa_io_position* position = self->position_.load(std::memory_order_acquire);
    CallbackCostScope cost(position);
    noteCycle(self->held_, position);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    const float* src = nullptr;
    uint32_t frames = 0;
    if (b && b->buffer->n_datas > 0 && b->buffer->datas[0].data && b->buffer->datas[0].chunk) {
      const spa_data& d = b->buffer->datas[0];
      // Offset and size come from the buffer's sender and are held within the mapped memory. With
      // maxsize 8192, offset 4096 and size 8192, 4096 bytes are left to read, which is 512 frames
      // of stereo floats. Bytes that do not fill a whole frame are dropped by the division.
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      src = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
      frames = size / (sizeof(float) * self->channels_);
    }
    // Runs without a buffer too, with 0 frames, so the cycle's time is still accounted for.
    // repeats also stores these frames for the next callback and therefore has to be called once
    // per callback.
    const GraphCycleClock::Put put =
        captureCallback(self->cycles_, position, self->rate_, self->frames_, frames, self->repeats(src, frames));
    // The silence stands for time before this callback's audio and so must enter the ring first.
    self->bridge(put.silence);
    if (src) self->put(src, uint32_t(put.kept));
    if (!b) return;
    // The samples are in the ring by now, so the buffer goes back to PipeWire before the device's
    // cycles run and is not held up by their work.
    pw_stream_queue_buffer(self->stream_, b);
    self->owner_.runCycles();
  }

  PwTapAggregate& owner_;
  PwConnection& connection_;
  const uint32_t channels_;
  const double rate_;
  const uint32_t frames_;
  const std::string nodeName_, description_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::vector<float> ring_;
  size_t capacity_ = 0, read_ = 0, count_ = 0;
  std::vector<float> last_;  // the frames of the callback before (repeats())
  uint32_t lastFrames_ = 0;
  std::atomic<spa_io_position*> position_{nullptr};
  GraphCycleClock cycles_;
  HeldCycleWatch held_;
};

// The graph's time that passed since the last cycle without a cycle of ours
// (see GraphCycleClock) is made up with silence, as a device's input does:
// what the program played then is gone either way, but the device's cycles,
// and the engine's ring they write into, keep the frames the graph's clock
// gives. Left out, the ring was short by those frames for good: at small
// quanta, where the data thread now and then wakes too late for a cycle, it
// ran dry at the next late cycle, and again, its stall margin growing and
// its drift control holding the pitch low while it made the frames up.
// Every frame a callback brings is kept, and the silence stands only for time
// no callback brought, by the rule a device's input follows too
// (GraphCycleClock::input): it waits for the next callback, and a second
// callback in the cycle, which brings the newest audio, stands in for as
// much of it.
GraphCycleClock::Put captureCallback(GraphCycleClock& cycles, const spa_io_position* position, double deviceRate,
                                     uint32_t deviceFrames, uint64_t frames, bool repeated) {
  // Stays 0 without a position or with a duration of 0: there is no clock to tell how much time
  // was lost.
  uint64_t lost = 0;
  if (position && position->clock.duration != 0) {
    const spa_io_clock& clock = position->clock;
    // The clock's rate is a fraction of a second per tick: 1/48000 gives 48000 ticks a second. A
    // numerator of 0 means that no rate is known, and the device's own is used, which also keeps
    // the division below from having 0 as its divisor.
    const double graphRate = clock.rate.num ? double(clock.rate.denom) / double(clock.rate.num) : deviceRate;
    const double rate = graphRate * (clock.rate_diff > 0 ? clock.rate_diff : 1.0);
    const uint32_t quantum = static_cast<uint32_t>(clock.duration);
    // Scales with the larger of the device's buffer and the clock's quantum: a buffer of 512
    // frames and a quantum of 256 give 4096.
    const uint32_t bridged = 8 * std::max(deviceFrames, cycles.quantum());
    const GraphCycleClock::Step step = cycles.next(clock.nsec, quantum, rate, bridged);
    // The stream's frames are at the device's rate (PipeWire converts).
    lost = std::llround(double(step.lost) * deviceRate / graphRate);
  }
  return cycles.input(lost, frames, repeated);
}

// Runs the device's cycles from the capture stream's process callback while
// the device's IO runs.
class CaptureRunner : public IORunner {
 public:
  // Creating the runner lets runCycles work, and stop ends that again. The two flags belong to the
  // aggregate, which hands them over by reference and so has to outlive the runner.
  CaptureRunner(std::atomic<bool>& on, std::atomic<bool>& inCycles) : on_(on), inCycles_(inCycles) {
    on_.store(true, std::memory_order_seq_cst);
  }
  void stop() override {
    // Clears the flag first and then waits for a cycle in progress, so that no cycle runs or
    // starts once stop has returned. It must not be called from within a cycle on the data thread:
    // inCycles_ would then stay set and the wait would not end.
    on_.store(false, std::memory_order_seq_cst);
    while (inCycles_.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  std::atomic<bool>& on_;
  std::atomic<bool>& inCycles_;
};

// ---------------------------------------------------------------------------
// Tap aggregate devices

PwTapAggregate::PwTapAggregate(ServerState& server, PwProcesses& processes, std::string uid, std::string name,
                               bool isPrivate, std::vector<std::shared_ptr<PwTap>> taps)
    : TapAggregate(server, std::move(uid), std::move(name), isPrivate, {taps.begin(), taps.end()}),
      processes_(processes),
      taps_(std::move(taps)) {}

// Defined here because the unique_ptr's deleter needs the complete PwCaptureStream, which is
// declared in this file and not in the header.
PwTapAggregate::~PwTapAggregate() = default;

std::pair<std::string, std::string> PwTapAggregate::channelNames(size_t index, size_t tapCount) {
  // One tap uses plain stereo names, several take numbered pairs: the second of two taps, index 1,
  // gets AUX2 and AUX3. PwCaptureStream::connect names its ports by the same rule.
  if (tapCount == 1) return {"FL", "FR"};
  return {"AUX" + std::to_string(2 * index), "AUX" + std::to_string(2 * index + 1)};
}

uint32_t PwTapAggregate::smallestFrames() const {
  return std::max(kMinFrames, graphSmallestQuantum(processes_.connection().graph()));
}

// 0 means that there is no node to link to; endIO sets it back to that, and the link and mute
// passes skip such an aggregate.
uint32_t PwTapAggregate::captureNode() const { return captureNode_.load(std::memory_order_acquire); }

HalStatus PwTapAggregate::beginIO(IOFormat* format) {
  fillIOFormat(format);
  const double rate = format->nominalRate;
  const uint32_t frames = format->frames;
  // Two channels per tap, and two even without taps, so that the stream has a valid format.
  const uint32_t channels = static_cast<uint32_t>(std::max<size_t>(1, taps_.size()) * 2);
  // Has to have its size before the stream connects: the process callback can come at once, and
  // runCycles works out the buffer size from it.
  scratch_.assign(size_t(channels) * frames, 0.0f);
  capture_ = std::make_unique<PwCaptureStream>(*this, processes_.connection(), channels, rate, frames,
                                               "tandrel-tap." + uid(), name().empty() ? uid() : name());
  std::string error;
  if (!capture_->connect(&error)) {
    // A failed start leaves no stream behind, and the taps' reader counts have not been touched
    // yet at this point.
    capture_.reset();
    return kHalUnspecifiedError;
  }
  // From now on the taps are read: processes they mute while tapped go quiet.
  for (const auto& tap : taps_) tap->readers.fetch_add(1, std::memory_order_acq_rel);
  processes_.wake();
  return kHalNoError;
}

HalStatus PwTapAggregate::startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
  ownClockTimeline(format, now, line, firstN);
  return kHalNoError;
}

std::unique_ptr<IORunner> PwTapAggregate::makeRunner() { return std::make_unique<CaptureRunner>(cyclesOn_, inCycles_); }

void PwTapAggregate::runCycles() {
  // Set before cyclesOn_ is read, while CaptureRunner::stop clears cyclesOn_ before it reads
  // inCycles_. With both in sequentially consistent order, either this call sees the flag off or
  // stop sees the cycle and waits for it. A weaker order, or the two lines swapped, would let stop
  // return while a cycle still runs.
  inCycles_.store(true, std::memory_order_seq_cst);
  if (cyclesOn_.load(std::memory_order_seq_cst)) {
    // Undoes the sizing in beginIO: one tap with 1024 samples of scratch gives 512 frames.
    const uint32_t frames = static_cast<uint32_t>(scratch_.size() / (std::max<size_t>(1, taps_.size()) * 2));
    // Runs a cycle for each whole buffer the ring holds and leaves the rest for the next callback:
    // 1100 frames with a buffer of 512 give two cycles and leave 76. The flag is read again each
    // time so that stop does not wait for the whole backlog.
    while (capture_->available() >= frames && cyclesOn_.load(std::memory_order_acquire))
      runDueCycle(HalHostTimeNow(), false);
  }
  inCycles_.store(false, std::memory_order_seq_cst);
}

void PwTapAggregate::followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) {
  // Cycles run when PipeWire delivers, several back to back when its quantum
  // is larger than the buffer: the line follows the stream's pace and is set
  // anew only when the two drift apart by more than a quarter second.
  const double drift = line->sampleAt(now) - static_cast<double>(*nextN);
  // At a rate of 48000 with 512 frames the limit is 12000 frames, a quarter second. Four buffers
  // are the larger limit once a buffer exceeds a sixteenth of the rate, 3000 frames here, so that
  // large buffers arriving back to back do not reset the line.
  if (std::fabs(drift) > std::max(line->rate / 4, 4.0 * frames)) {
    line->anchorHost = now;
    line->anchorSample = static_cast<double>(*nextN);
    publishLine(*line);
  }
}

void PwTapAggregate::endIO() {
  // Withdrawn before the stream is destroyed, so that a reconcile pass reading it from here on
  // makes no links to the node. The wake at the end has links and mutes worked out again without
  // this reader.
  captureNode_.store(0, std::memory_order_release);
  capture_.reset();
  for (const auto& tap : taps_) tap->readers.fetch_sub(1, std::memory_order_acq_rel);
  processes_.wake();
}

void PwTapAggregate::readInput(const CycleTimes& times, IOBuffers& io) {
  const uint32_t frames = times.frames;
  const size_t width = std::max<size_t>(1, taps_.size()) * 2;
  // The scratch buffer is not made larger here, on the data thread; a cycle too large for it gets
  // silence.
  if (scratch_.size() < width * frames) {
    std::fill_n(io.inData.data(), size_t(io.inChannels) * frames, 0.0f);
    return;
  }
  // The ring interleaves the channels of all taps, while the device wants one block per tap. With
  // two stereo taps and 512 frames, width is 4: the first tap's samples sit at offsets 0 and 1 of
  // each frame, the second's at 2 and 3, and the second block starts at sample 1024.
  capture_->take(scratch_.data(), frames);
  float* stream = io.inData.data();
  for (size_t k = 0; k < taps_.size(); ++k) {
    const uint32_t channels = taps_[k]->channels();
    for (uint32_t i = 0; i < frames; ++i) {
      const float left = scratch_[i * width + 2 * k], right = scratch_[i * width + 2 * k + 1];
      if (channels == 1) {
        // A mono tap gets the mean of both sides, so full scale on both stays full scale and does
        // not clip.
        stream[i] = 0.5f * (left + right);
      } else {
        stream[2 * i] = left;
        stream[2 * i + 1] = right;
      }
    }
    stream += size_t(channels) * frames;
  }
}

// The device only captures, so there is nothing to write.
void PwTapAggregate::writeOutput(const CycleTimes&, IOBuffers&) {}

// ---------------------------------------------------------------------------
// The process side

PwProcesses::PwProcesses(PwConnection& connection) : connection_(connection), self_(getpid()) {
  {
    PwLoopLock lock(connection_.loop());
    // Bound for pw_registry_destroy alone, which removes the links of muted streams; the graph
    // itself is followed by the connection.
    registry_ = pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0);
  }
  listenerToken_ = connection_.addListener([this](const PwChange& change) {
    // Metadata plays no part in processes, links or mutes, so a change to it is not worth a pass.
    // The callback merely sets a flag and leaves the work to the thread.
    if (change.type != PwObjectType::Metadata) wake();
  });
  thread_ = std::thread([this] { threadMain(); });
}

PwProcesses::~PwProcesses() {
  // The order matters: first no more changes come in, then the thread is told to quit and joined,
  // and only then does the registry go, which a pass still running may be using.
  connection_.removeListener(listenerToken_);
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    quit_ = true;
  }
  wakeChanged_.notify_all();
  thread_.join();
  PwLoopLock lock(connection_.loop());
  if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

void PwProcesses::wake() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    // Takes wakeMutex_ and not mutex_. The capture stream's state callback calls this with the
    // loop's lock held, and a reconcile pass takes that lock while it holds mutex_; waiting for
    // mutex_ here could therefore lock both up.
    wakeRequested_ = true;
  }
  wakeChanged_.notify_one();
}

void PwProcesses::threadMain() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      wakeChanged_.wait(lock, [this] { return wakeRequested_ || quit_; });
      if (quit_) return;
      // Cleared before the pass starts: a change that arrives while it runs sets the flag again
      // and brings another pass, while several changes that arrive before it are served by one.
      wakeRequested_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reconcileLocked();
  }
}

void PwProcesses::reconcileNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  reconcileLocked();
}

void PwProcesses::reconcileLocked() {
  // Before serverStarted and after serverStopped there is nothing to keep in step, and a wake then
  // has no effect.
  if (!server_) return;
  const PwGraph graph = connection_.graph();
  const auto audio = audioProcesses(graph, self_);
  // Each step builds on the one before. New processes may take a place in a tap's list, the lists
  // decide which pids are tapped, and those decide the links and mutes. All steps use the same
  // snapshot, so a link just made here becomes visible in a later pass.
  followProcessesLocked(graph, audio);
  followTapsLocked(audio);
  followLinksLocked(graph, audio);
  followMutesLocked(graph, audio);
}

void PwProcesses::followProcessesLocked(const PwGraph&, const std::map<pid_t, AudioProcess>& audio) {
  // Processes that ended are handled before new ones. If a program restarts between two snapshots,
  // its old pid 100 is taken out and its bundle ID remembered first, so the new pid 200 can take
  // its place in the same pass.
  bool listChanged = false;
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (audio.count(it->first)) {
      ++it;
      continue;
    }
    const auto& object = it->second;
    for (auto& tap : taps_) {
      // The pid must leave the list in any case, since the system may give it to another program.
      // The bundle ID is remembered only if the tap restores processes and this one was listed;
      // erase returns 0 if it was not.
      if (tap->listed.erase(object->pid) && tap->processRestore && !object->bundleID.empty())
        tap->restoreBundleIDs.insert(object->bundleID);
    }
    server_->unregisterObject(object->id());
    it = objects_.erase(it);
    listChanged = true;
  }
  for (const auto& [pid, p] : audio) {
    auto it = objects_.find(pid);
    if (it == objects_.end()) {
      auto object = std::make_shared<PwProcessObject>(server_->newObjectID(), *server_, pid, p.bundleID, false);
      // Set before the object is registered, so that whoever finds it does not read a state that
      // is not yet filled in.
      object->running.store(p.running);
      object->runningOutput.store(p.runningOutput);
      server_->registerObject(object);
      objects_[pid] = object;
      // A remembered bundle ID is used up by the first new process that matches it, which the tap
      // then lists by pid again.
      for (auto& tap : taps_)
        if (!p.bundleID.empty() && tap->restoreBundleIDs.erase(p.bundleID)) tap->listed.insert(pid);
      listChanged = true;
      continue;
    }
    PwProcessObject& object = *it->second;
    // exchange stores the new state and returns the old one, so listeners are told only when one
    // of the two flags really changed.
    const bool was = object.running.exchange(p.running);
    const bool wasOutput = object.runningOutput.exchange(p.runningOutput);
    if (was != p.running || wasOutput != p.runningOutput)
      server_->notify(object.id(), {global(kHalProcessPropIsRunning), global(kHalProcessPropIsRunningOutput)});
  }
  if (listChanged) server_->notify(kHalSystemObject, {global(kHalSystemPropProcessObjectList)});
}

void PwProcesses::followTapsLocked(const std::map<pid_t, AudioProcess>& audio) {
  for (auto& tap : taps_) {
    // Worked out anew in each pass, over the processes that have audio streams now. With pid 10
    // listed and 10 and 20 present, a plain tap takes 10 and an exclusive one 20. An exclusive tap
    // with empty lists takes every process, one that starts later included.
    tap->tapped.clear();
    for (const auto& [pid, p] : audio) {
      bool in = tap->listed.count(pid) || (!p.bundleID.empty() && tap->bundleIDs.count(p.bundleID));
      if (tap->exclusive) in = !in;
      if (in) tap->tapped.insert(pid);
    }
  }
}

void PwProcesses::followLinksLocked(const PwGraph& graph, const std::map<pid_t, AudioProcess>& audio) {
  for (const auto& aggregate : aggregates_) {
    auto& links = tapLinks_[aggregate->id()];
    // The links this aggregate should have now. It stays empty while there is no capture node in
    // the graph, and the loop below then drops what links are left.
    std::set<std::pair<uint32_t, uint32_t>> wanted;
    const uint32_t capture = aggregate->captureNode();
    if (capture && graph.nodes.count(capture)) {
      const auto& taps = aggregate->taps();
      for (size_t k = 0; k < taps.size(); ++k) {
        // An aggregate keeps its taps after they are destroyed, so that the channel numbers of the
        // others do not move. A destroyed one gets no links and reads silence.
        if (taps[k]->destroyed) continue;
        const auto [left, right] = PwTapAggregate::channelNames(k, taps.size());
        for (pid_t pid : taps[k]->tapped) {
          auto p = audio.find(pid);
          if (p == audio.end()) continue;
          for (uint32_t node : p->second.outputNodes)
            for (const auto& pair : tapLinkPairs(graph, node, capture, left, right)) wanted.insert(pair);
        }
      }
    }
    for (auto it = links.begin(); it != links.end();) {
      const PwLinkHandle& handle = *it->second.handle;
      const bool gone = ownLinkGone(graph, handle.id(), handle.outputPort(), handle.inputPort(), &it->second.seen);
      // A link that is still wanted but has gone is dropped here as well, so that the loop below
      // finds the pair free and makes it again in this pass.
      if (!wanted.count(it->first) || gone) {
        it = links.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& pair : wanted) {
      if (links.count(pair)) continue;
      std::string error;
      // Stored only on success. A pair that could not be linked stays missing and is tried again
      // in the next pass.
      if (auto handle = connection_.link(pair.first, pair.second, 2000, &error)) links[pair].handle = std::move(handle);
    }
  }
}

void PwProcesses::followMutesLocked(const PwGraph& graph, const std::map<pid_t, AudioProcess>& audio) {
  std::set<uint32_t> captures, muted;
  for (const auto& aggregate : aggregates_)
    if (uint32_t node = aggregate->captureNode()) captures.insert(node);
  // The last result goes in as `before`, and so a mute outlasts a moment without an active link.
  // These are pairs of node and instance; the plan needs just the node ids.
  mutedNodes_ = mutedStreams(graph, taps_, audio, captures, mutedNodes_);
  for (const auto& [node, instance] : mutedNodes_) muted.insert(node);
  const MutedLinks::Plan plan = mutedLinks_.follow(graph, muted, captures);
  if (!plan.remove.empty()) {
    PwLoopLock lock(connection_.loop());
    // Asks the server to remove links that other clients may have made. They stay in the snapshots
    // until the server reports them gone, which is why MutedLinks remembers those under way.
    for (uint32_t id : plan.remove) pw_registry_destroy(registry_, id);
  }
  for (const auto& [outputPort, inputPort] : plan.relink) makeLastingLinkLocked(outputPort, inputPort);
}

void PwProcesses::makeLastingLinkLocked(uint32_t outputPort, uint32_t inputPort) {
  pw_proxy* proxy = nullptr;
  {
    PwLoopLock lock(connection_.loop());
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outputPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
    // Without this the link would end with our proxy. A link put back has to stay after this
    // process has let go of it, as the one that was removed did not depend on us.
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "true");
    proxy = static_cast<pw_proxy*>(pw_core_create_object(connection_.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                                         PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
  }
  if (!proxy) return;
  // Once the server made it, the link lingers without our proxy.
  connection_.sync(2000);
  PwLoopLock lock(connection_.loop());
  pw_proxy_destroy(proxy);
}

void PwProcesses::restoreAllLocked(const PwGraph& graph) {
  // With every tap destroyed, the pass puts back the kept links of streams that are no longer
  // muted, where their ports are still there.
  for (auto& tap : taps_) tap->destroyed = true;
  followMutesLocked(graph, audioProcesses(graph, self_));
}

void PwProcesses::refreshApplicationsLocked(const PwGraph& graph) {
  std::map<pid_t, std::pair<HalRunningApplication, std::string>> now;  // with the icon name
  for (const auto& [id, client] : graph.clients) {
    HalRunningApplication app;
    // A program can have several clients; the first one met for a pid stands for it.
    if (applicationOf(client, self_, &app) && !now.count(app.pid))
      now[app.pid] = {app, propOf(client.props, "application.icon-name")};
  }
  // An application that left loses its entry, so it gets a new place at the end of the list when
  // it comes back.
  for (auto it = apps_.begin(); it != apps_.end();) it = now.count(it->first) ? std::next(it) : apps_.erase(it);
  for (auto& [pid, entry] : now) {
    auto it = apps_.find(pid);
    if (it == apps_.end()) {
      it = apps_.emplace(pid, AppEntry{++appOrder_, entry.first}).first;
      // Icons are looked up on disk once, when the application is first seen. The branch below
      // takes over the fresh name and ids but carries the path found then, since the new record
      // has none.
      it->second.app.iconPath = iconFileFor(entry.second, iconRoots());
    } else {
      std::string icon = it->second.app.iconPath;
      it->second.app = entry.first;
      it->second.app.iconPath = icon;
    }
  }
}

// ---- ProcessBackend --------------------------------------------------------

void PwProcesses::serverStarted(ServerState& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = &server;
  // Registered before the first pass and kept out of objects_, so followProcessesLocked does not
  // remove it for having no entry in the graph's processes.
  host_ = std::make_shared<PwProcessObject>(server.newObjectID(), server, self_, std::string(), true);
  hostObject_ = host_->id();
  server.registerObject(host_);
  // Waits for the graph to be filled in, so that the first pass sees the programs already running.
  connection_.settle(2000);
  reconcileLocked();
}

void PwProcesses::serverStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return;
  // Every device is dead: our capture streams are gone; what we muted is
  // linked again.
  tapLinks_.clear();
  // Needs taps_ and the muted state as they are, and therefore comes before the lists are cleared.
  restoreAllLocked(connection_.graph());
  objects_.clear();
  taps_.clear();
  aggregates_.clear();
  host_.reset();
  hostObject_ = 0;
  // Ends the reconcile passes: the thread may still be woken, but finds no server and returns.
  server_ = nullptr;
}

std::vector<HalObjectID> PwProcesses::processObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HalObjectID> ids;
  if (hostObject_) ids.push_back(hostObject_);
  for (const auto& [pid, object] : objects_) ids.push_back(object->id());
  // objects_ is ordered by pid, not by object id, so the list is sorted to give a steady order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

HalObjectID PwProcesses::processObjectFor(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Our own pid is not in objects_ and has its own object. Without a server, or for a pid with no
  // audio streams, the answer is 0.
  if (pid == self_) return hostObject_;
  auto it = objects_.find(pid);
  return it == objects_.end() ? 0 : it->second->id();
}

std::vector<HalObjectID> PwProcesses::tapIDs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HalObjectID> ids;
  for (const auto& tap : taps_) ids.push_back(tap->id());
  return ids;
}

HalObjectID PwProcesses::tapByUID(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& tap : taps_)
    if (sameUUIDText(tap->uid, uid)) return tap->id();
  return 0;
}

HalStatus PwProcesses::createTap(const HalTapDescription& d, HalObjectID* outTapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Everything that can be refused is checked before the tap is registered, so a failed call
  // leaves no tap behind.
  if (!server_) return kHalNotRunningError;
  if (d.muteBehavior > kHalTapMutedWhenTapped) return kHalIllegalOperationError;
  if ((d.processCount && !d.processes) || (d.bundleIDCount && !d.bundleIDs)) return kHalIllegalOperationError;
  if ((d.bundleIDCount || d.processRestoreEnabled) && HalSystemOSVersion().major < 26)
    return kHalUnsupportedOperationError;
  std::set<pid_t> listed;
  for (uint32_t i = 0; i < d.processCount; ++i) {
    // The cast gives null for an unknown id and for an object that is no process. The host's own
    // object passes, but this process is not among the audio processes, so it adds nothing to what
    // is tapped.
    auto object = std::dynamic_pointer_cast<PwProcessObject>(server_->find(d.processes[i]));
    if (!object) return kHalBadObjectError;
    listed.insert(object->pid);
  }
  std::string uid;
  // UIDs are compared as UUID text by sameUUIDText, the comparison tapByUID and createAggregate
  // also look taps up with.
  const auto taken = [&](const std::string& u) {
    return std::any_of(taps_.begin(), taps_.end(), [&](const auto& t) { return sameUUIDText(t->uid, u); });
  };
  if (HalStatus status = newTapUUID(d, uuids_, taken, &uid); status != kHalNoError) return status;
  const double rate = newTapRate(*server_);
  auto tap = std::make_shared<PwTap>(server_->newObjectID(), d, uid, rate);
  tap->takeListing(std::move(listed), d);
  server_->registerObject(tap);
  taps_.push_back(tap);
  // Run before the notification, so that a listener that asks at once finds the tap with its
  // processes resolved.
  reconcileLocked();
  server_->notify(kHalSystemObject, {global(kHalSystemPropTapList)});
  *outTapID = tap->id();
  return kHalNoError;
}

HalStatus PwProcesses::destroyTap(HalObjectID tapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t->id() == tapID; });
  if (it == taps_.end()) return kHalBadObjectError;
  // Holds the tap through the rest of the call, after its entry in taps_ is gone.
  std::shared_ptr<PwTap> tap = *it;
  tap->destroyed = true;  // aggregates that still hold it read silence from now on
  taps_.erase(it);
  reconcileLocked();  // its links go, and it no longer mutes anyone
  server_->unregisterObject(tapID);
  server_->notify(kHalSystemObject, {global(kHalSystemPropTapList)});
  return kHalNoError;
}

HalStatus PwProcesses::createAggregate(const std::string& text, HalObjectID* outDeviceID) {
  TapAggregateRequest request;
  // Parsing needs no shared state and is done before the lock is taken.
  if (HalStatus status = parseTapAggregateRequest(text, &request); status != kHalNoError) return status;

  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  if (server_->deviceByUID(request.uid)) return kHalIllegalOperationError;
  if (!request.tapsValid) return kHalIllegalOperationError;
  // The order of the request decides which channel pair a tap gets in the capture stream. One
  // unknown UID refuses the whole device, and nothing has been registered by then.
  std::vector<std::shared_ptr<PwTap>> taps;
  for (const auto& tapUID : request.tapUIDs) {
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return sameUUIDText(t->uid, tapUID); });
    if (it == taps_.end()) return kHalIllegalOperationError;
    taps.push_back(*it);
  }
  auto device = std::make_shared<PwTapAggregate>(*server_, *this, request.uid, request.name, request.isPrivate, taps);
  device->createStreams();
  server_->registerObject(device);
  for (const auto& s : device->streams()) server_->registerObject(s);
  // No pass is needed yet: the device has no capture node until its IO starts, and the capture
  // stream then wakes the thread itself.
  aggregates_.push_back(device);
  server_->addAggregate(device);
  *outDeviceID = device->id();
  return kHalNoError;
}

HalStatus PwProcesses::destroyAggregate(HalObjectID deviceID) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!server_) return kHalNotRunningError;
  auto it = std::find_if(aggregates_.begin(), aggregates_.end(), [&](const auto& a) { return a->id() == deviceID; });
  // An object that exists but is no aggregate of ours gives another error than an id nobody has.
  if (it == aggregates_.end()) return server_->find(deviceID) ? kHalIllegalOperationError : kHalBadObjectError;
  std::shared_ptr<PwTapAggregate> device = *it;
  aggregates_.erase(it);
  // Runs with mutex_ held. This works because endIO calls wake, which does not take that mutex,
  // and not reconcileNow, which does.
  device->kill();  // IO stops; its taps lose a reader
  tapLinks_.erase(deviceID);
  for (const auto& s : device->streams()) server_->unregisterObject(s->id());
  server_->unregisterObject(device->id());
  server_->removeAggregate(device->id());
  // With the aggregate out of the list, this pass no longer counts its capture node and puts back
  // links of streams that are muted no more.
  reconcileLocked();
  return kHalNoError;
}

std::vector<HalRunningApplication> PwProcesses::applications() {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshApplicationsLocked(connection_.graph());
  // Pointers into apps_ stay valid while it is sorted by them, as the map is not changed before
  // the lock is released. The order is that in which the applications were first seen, not that of
  // their pids.
  std::vector<const AppEntry*> entries;
  for (const auto& [pid, entry] : apps_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const AppEntry* a, const AppEntry* b) { return a->order < b->order; });
  std::vector<HalRunningApplication> list;
  for (const AppEntry* e : entries) list.push_back(e->app);
  return list;
}

bool PwProcesses::application(pid_t pid, HalRunningApplication* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refreshed for a single question too, so an application that has left since is reported as
  // missing.
  refreshApplicationsLocked(connection_.graph());
  auto it = apps_.find(pid);
  if (it == apps_.end()) return false;
  *out = it->second.app;
  return true;
}

// Reports no information for any pid on this backend and leaves the output untouched.
bool PwProcesses::bsdInfo(pid_t, HalProcBSDInfo*) { return false; }

}  // namespace hal::pw
