/*
 * Provides the running parts of the PipeWire tests and the recordings they are judged by.
 * PlayerWorld, after connect() and then startServerWithSink(), starts the tests' program as a
 * separate process, links it into a null sink and reads the graph back through its observer
 * connection. LiveStream plays or records a stereo sine as a PipeWire stream, while Recording
 * collects what a device procedure hands over. Both note the frame and time at which cycles began,
 * so that heldFrames() can place stalls of the machine in the recording. judgeTone() compares a
 * Recording with a LiveStream reference, and expectPassed() and notJudged() turn the verdict into
 * a test result.
 */
#include "PwTestSupport.h"

#include "PwAudioFormat.h"
#include "HeldCycles.h"
#include "MachineHolds.h"
#include "hal/HalServer.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program; startProgram() copies it into the
// child's environment.
extern char** environ;

using namespace hal::pw;

namespace pwtest {

// Writes the 44-byte head of a two-channel float file, with numbers in the host's byte order. The
// RIFF length counts what follows its own 8 bytes, hence 44 - 8 = 36 plus the data: 48000 frames
// are 384000 data bytes and a RIFF length of 384036. With kUnsetWavLength both length fields carry
// that marker unchanged, as adding 36 would destroy it.
void writeStereoFloatWavHead(std::ostream& out, uint32_t dataBytes) {
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(dataBytes == kUnsetWavLength ? kUnsetWavLength : 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(uint32_t(kRate));
  // Bytes per second: a frame is 2 channels of 4 bytes, so 8 bytes.
  u32(uint32_t(kRate) * 8);
  u16(8);
  u16(32);
  out.write("data", 4);
  u32(dataBytes);
}

// A fraction of a frame at the end is dropped. The same sample goes to both channels, so either
// one can be checked against sineAt().
void writeSine(const std::string& path, double seconds) {
  const uint32_t frames = uint32_t(seconds * kRate);
  std::ofstream out(path, std::ios::binary);
  writeStereoFloatWavHead(out, frames * 8);
  for (uint32_t i = 0; i < frames; ++i) {
    const float v = sineAt(i);
    out.write(reinterpret_cast<const char*>(&v), 4);
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

// Polls on the calling thread every 20 ms, so the condition may run many times and must bear that.
bool eventually(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a timeout of zero still checks once.
  return done();
}

// Links two nodes, trying again while the program's ports are briefly away. Any other failure
// returns at once with no links. The tries share one deadline, and the caller must keep the
// returned handles for as long as it wants the links.
std::vector<std::unique_ptr<PwLinkHandle>> linkProgram(PwConnection& connection, uint32_t outputNode,
                                                       uint32_t inputNode, std::string* error) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  std::string why;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Each try gets only what is left of the common deadline, and at least 1 ms, as the remainder
    // can be zero or negative after a sleep.
    auto links = connection.linkNodes(outputNode, inputNode, std::max<int>(1, int(left.count())), &why);
    // A port gone between the mirror and the server ("unknown"), or all of a
    // side's ports gone from the mirror for the moment ("has no"), as they
    // go while the program gives them anew.
    const bool portsAway = why.find("unknown") != std::string::npos || why.find("has no") != std::string::npos;
    if (!links.empty() || !portsAway || std::chrono::steady_clock::now() >= end) {
      if (error) *error = why;
      return links;
    }
    // The registry tells of the ports' return shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// True only if the tool started, ended by itself and returned 0; death by a signal counts as
// failure. Blocks until the tool has ended.
bool runMetadata(std::vector<std::string> args) {
  args.insert(args.begin(), "pw-metadata");
  pid_t pid = startProgram(args);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts a program found through PATH and returns its pid, or 0 if it could not be started. The
// caller has to reap the child with waitpid(), as runMetadata() and stopProgram() do.
pid_t startProgram(std::vector<std::string> args, const std::vector<std::string>& extraEnvironment) {
  // These arrays only point into args, environ and extraEnvironment, which therefore must stay
  // unchanged until the spawn call returns. Both need a closing null pointer.
  std::vector<char*> argv, env;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  // Below the server's data loop and the streams' data threads (88), above
  // every thread of normal priority.
  constexpr int kMainThreadPriority = 70;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sched_param priority{};
  priority.sched_priority = kMainThreadPriority;
  posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
  posix_spawnattr_setschedparam(&attributes, &priority);
  // Without this flag the policy and priority set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
  pid_t pid = 0;
  // posix_spawnp returns its error code rather than setting errno, so the result itself is
  // compared with EPERM below.
  int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  // Without the right to real-time scheduling the program runs as any other.
  if (error == EPERM) error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env.data());
  return error == 0 ? pid : 0;
}

// The pid keeps names apart between test processes running at once, the counter between worlds
// within one process: process 4242 gets tandrel-player-4242-1, then tandrel-player-4242-2.
PlayerWorld::PlayerWorld() {
  static std::atomic<int> players{0};
  playerName_ = "tandrel-player-" + std::to_string(getpid()) + "-" + std::to_string(++players);
}

// Takes things down from the outside in: link handles first, then the streams they led to, then
// the child processes, then the nodes. The connections are members and go after this body, so the
// streams and proxies still have theirs here.
PlayerWorld::~PlayerWorld() {
  sinkTaps_.clear();
  playerReferenceLinks_.clear();
  atSink_.reset();
  playerRecorder_.reset();
  stopPlayer();
  stopRecorder();
  for (pw_proxy* proxy : {sinkProxy_, playerSourceProxy_}) {
    if (!proxy) continue;
    // A proxy exists only if makeStereoNode() found sinkOwner_ set, so the pointer is good here.
    // The loop runs on its own thread, hence the lock around the destruction.
    PwLoopLock lock(sinkOwner_->loop());
    pw_proxy_destroy(proxy);
  }
  if (!playerPath_.empty()) std::remove(playerPath_.c_str());
}

// Has to succeed before the other calls that look at the graph, since they use observer_ without
// checking it.
bool PlayerWorld::connect(std::string* error) {
  observer_ = PwConnection::connect("tandrel-test-observer", kWait, error);
  return observer_ != nullptr;
}

// Destroys the nodes under the loop's lock, then gives up the connection. The inner scope ends the
// lock before the reset, which may destroy the loop being locked. Without an owner the list is
// merely emptied.
void dropOwner(std::shared_ptr<PwConnection>& owner, std::vector<pw_proxy*>& nodes) {
  if (owner) {
    PwLoopLock lock(owner->loop());
    for (pw_proxy* node : nodes) pw_proxy_destroy(node);
  }
  nodes.clear();
  owner.reset();
}

// Uses fatal assertions, which only return from this function; callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well. Empty folder names leave the initial settings in place.
void PlayerWorld::startServerWithSink(bool* started, const std::string& plugInFolder,
                                      const std::string& storageFolder) {
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.backend = kHalBackendPipeWire;
  // The settings hold a pointer into the caller's string, which lives until HalServerStart() has
  // returned.
  if (!plugInFolder.empty()) settings.plugInFolder = plugInFolder.c_str();
  if (!storageFolder.empty()) settings.storageFolder = storageFolder.c_str();
  ASSERT_EQ(HalServerStart(&settings), kHalNoError);
  *started = true;
  // Comes after the started flag is set, so that a test whose sink fails to appear still knows it
  // has a server to stop.
  ASSERT_NE(makeSink(), 0u);
}

// The sink belongs to a connection of its own, apart from observer_ and from the backend under
// test. Returns 0 if the connection or the node does not come up.
uint32_t PlayerWorld::makeSink() {
  std::string error;
  sinkOwner_ = PwConnection::connect("tandrel-test-sink-owner", kWait, &error);
  if (!sinkOwner_) return 0;
  sink_ = makeStereoNode("tandrel-test-sink-" + std::to_string(getpid()) + "-" + std::to_string(++serial_),
                         "Audio/Sink", 0, &sinkProxy_);
  return sink_;
}

// Creates a node through sinkOwner_ and waits until observer_ sees it with its ports. The proxy is
// handed out even if the wait times out and 0 is returned, so that the destructor can still remove
// the node.
uint32_t PlayerWorld::makeStereoNode(const std::string& name, const char* mediaClass, size_t outputs,
                                     pw_proxy** proxy) {
  if (!sinkOwner_) return 0;
  {
    PwLoopLock lock(sinkOwner_->loop());
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_MEDIA_CLASS, mediaClass,
        "audio.position", "[ FL FR ]", "adapter.auto-port-config", "{ mode = dsp monitor = true position = preserve }",
        nullptr);
    *proxy = static_cast<pw_proxy*>(
        pw_core_create_object(sinkOwner_->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
  }
  uint32_t node = 0;
  observer_->waitUntil(
      [&](const PwGraph& g) {
        // A node shows up in the graph before its ports do. Waiting for both inputs and the wanted
        // number of outputs lets the caller link it right away.
        const PwNode* n = g.nodeByName(name);
        if (n && g.portsOf(n->id, PortDirection::In).size() == 2 && g.portsOf(n->id, PortDirection::Out).size() >= outputs)
          node = n->id;
        return node != 0;
      },
      kWait);
  return node;
}

void PlayerWorld::copyProgram() {
  if (programCopied_) return;
  // A copy of the tests' program under a name of the test's own: PipeWire
  // names the client after its binary, so the player's name and bundle id
  // are unique to this test (tests share the server and run in parallel).
  playerPath_ = "/tmp/" + playerName_;
  {
    // The inner scope closes the copy before it is run: Linux refuses to execute a file that is
    // still open for writing (ETXTBSY).
    std::ifstream in(TANDREL_TEST_PROGRAM, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << TANDREL_TEST_PROGRAM;
    std::ofstream out(playerPath_, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(out.flush()) << "cannot write " << playerPath_;
  }
  // A newly written file has no execute permission; only the owner gets it here.
  ASSERT_EQ(::chmod(playerPath_.c_str(), 0700), 0);
  programCopied_ = true;
}

void PlayerWorld::spawnProgram(const char* mode, const std::string& nodeName, pid_t* pid) {
  ASSERT_NO_FATAL_FAILURE(copyProgram());
  *pid = startProgram({playerPath_, mode, nodeName});
  ASSERT_NE(*pid, 0) << "cannot start " << playerPath_;
}

// Needs the sink from startServerWithSink(). Returns once observer_ shows both links, so a test
// can count on two links into the sink from the start.
void PlayerWorld::startPlayer() {
  const std::string nodeName = playerName_;
  ASSERT_NO_FATAL_FAILURE(spawnProgram("--playback", nodeName, &player_));
  uint32_t node = 0;
  ASSERT_TRUE(observer_->waitUntil(
      [&](const PwGraph& g) {
        const PwNode* n = g.nodeByName(nodeName);
        if (n && g.portsOf(n->id, PortDirection::Out).size() == 2) node = n->id;
        return node != 0;
      },
      kWait))
      << "the player did not appear with two output ports";
  playerNode_ = node;
  std::string error;
  // The handles are kept in links_ because the links go with them.
  links_ = linkProgram(*observer_, node, sink_, &error);
  ASSERT_EQ(links_.size(), 2u) << error;
  ASSERT_TRUE(eventually([&] { return linksToSink() == 2; }));
}

// Waits only for the recorder's node and makes no links; that is left to the caller.
void PlayerWorld::startRecorder() {
  const std::string nodeName = playerName_ + "-recorder";
  ASSERT_NO_FATAL_FAILURE(spawnProgram("--record", nodeName, &recorder_));
  ASSERT_TRUE(observer_->waitUntil([&](const PwGraph& g) { return g.nodeByName(nodeName) != nullptr; }, kWait))
      << "the recorder's stream did not appear";
}

void PlayerWorld::stopRecorder() { stopProgram(&recorder_); }

// Drops the links before the process ends. May be called again, as in a test and then in TearDown,
// because stopProgram() ignores a pid of 0.
void PlayerWorld::stopPlayer() {
  links_.clear();
  stopProgram(&player_);
}

// The check also protects kill(), for which 0 or a negative pid would mean a whole group of
// processes. waitpid() blocks until the program has ended, which leaves no zombie.
void PlayerWorld::stopProgram(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = 0;
}

// Waits for a stream's two ports in the given direction and returns its node id, or 0 after kWait.
uint32_t PlayerWorld::streamNode(const std::string& name, PortDirection direction) {
  uint32_t node = 0;
  observer_->waitUntil(
      [&](const PwGraph& g) {
        const PwNode* n = g.nodeByName(name);
        if (n && g.portsOf(n->id, direction).size() == 2) node = n->id;
        return node != 0;
      },
      kWait);
  return node;
}

// Made at the first call and kept from then on, so it holds nothing of what the sink played
// earlier. It records the sink's monitor ports and has room for 240 seconds.
LiveStream& PlayerWorld::atSink() {
  if (!atSink_) {
    atSink_ = std::make_unique<LiveStream>(*observer_, playerName_ + "-at-sink", true, 240, Recorder::kOnTheGraphsClock);
    std::string error;
    sinkTaps_ = observer_->linkNodes(sink_, streamNode(atSink_->name(), PortDirection::In), kWait, &error);
    EXPECT_EQ(sinkTaps_.size(), 2u) << "the sink's monitor is not recorded: " << error;
  }
  return *atSink_;
}

// Gives the same player's sound by a path without the backend: player to virtual source to
// recorder, two links each, hence four in the end. Set up at the first call, which needs a running
// player.
LiveStream& PlayerWorld::playerReference() {
  if (!playerRecorder_) {
    const uint32_t source =
        makeStereoNode(playerName_ + "-reference-source", "Audio/Source/Virtual", 2, &playerSourceProxy_);
    EXPECT_NE(source, 0u) << "the player's reference source did not appear";
    std::string error;
    // The player's ports can be away for a moment while the graph changes, which linkProgram()
    // rides out. The source's own ports are known to be there, so plain linkNodes() does below.
    playerReferenceLinks_ = linkProgram(*observer_, playerNode_, source, &error);
    EXPECT_EQ(playerReferenceLinks_.size(), 2u) << "the player is not linked into its reference source: " << error;
    playerRecorder_ =
        std::make_unique<LiveStream>(*observer_, playerName_ + "-reference", true, 240, Recorder::kOnTheGraphsClock);
    for (auto& link : observer_->linkNodes(source, streamNode(playerRecorder_->name(), PortDirection::In), kWait,
                                           &error))
      playerReferenceLinks_.push_back(std::move(link));
    EXPECT_EQ(playerReferenceLinks_.size(), 4u) << "the player's reference source is not recorded: " << error;
    // In silence firstSound() equals the number of frames recorded, so this cannot hold before
    // both channels sound. It then waits for 4800 frames more, a tenth of a second at 48000.
    EXPECT_TRUE(eventually([&] { return playerRecorder_->frames() > playerRecorder_->firstSound() + 4800; }))
        << "the player's sine did not arrive through its reference source";
  }
  return *playerRecorder_;
}

// Counts links by their two end nodes, whoever made them, so links made by others are included.
size_t PlayerWorld::linksToSink() {
  PwGraph g = observer_->graph();
  size_t n = 0;
  for (const auto& [id, link] : g.links)
    if (link.outputNode == playerNode_ && link.inputNode == sink_) ++n;
  return n;
}

// A name not in the graph gives 0, so callers can poll before the node exists.
size_t PlayerWorld::linksInto(const std::string& name) {
  PwGraph g = observer_->graph();
  const PwNode* node = g.nodeByName(name);
  size_t n = 0;
  for (const auto& [id, link] : g.links)
    if (node && link.outputNode == playerNode_ && link.inputNode == node->id) ++n;
  return n;
}

// Runs on the device's cycle thread, so it writes into tables sized beforehand and takes no lock.
// With one writer, relaxed loads of its own counters are enough; the release stores publish the
// entries written before them.
void Recording::add(const float* data, uint32_t channelCount, uint32_t frames, int64_t hostNs) {
  channels.store(channelCount);
  size_t n = count.load(std::memory_order_relaxed);
  if (const size_t c = cycleCount.load(std::memory_order_relaxed); c < cycles.size() && frames > 0) {
    if (hostNs == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      hostNs = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    // Pairs the index of the cycle's first frame with its time, taken before the samples are
    // added.
    cycles[c] = {n, hostNs};
    cycleCount.store(c + 1, std::memory_order_release);
  }
  // Keeps the first channel only: with stereo input, frames 0, 1 and 2 come from data[0], data[2]
  // and data[4]. Once the table is full, further samples are dropped.
  for (uint32_t i = 0; i < frames && n < samples.size(); ++i) samples[n++] = data[size_t(i) * channelCount];
  count.store(n, std::memory_order_release);
}

// The context must be the Recording. Cycles without usable input add nothing, and the channel
// check also prevents a division by zero: 4096 bytes in 2 channels are 4096 / (4 * 2) = 512
// frames.
HalStatus Recording::proc(HalObjectID, const HalTimeStamp* now, const HalBufferList* input, const HalTimeStamp*,
                          HalBufferList*, const HalTimeStamp*, void* context) {
  if (!input || input->count == 0 || !input->buffers[0].data || input->buffers[0].channels == 0) return kHalNoError;
  const HalBuffer& b = input->buffers[0];
  static_cast<Recording*>(context)->add(static_cast<const float*>(b.data), b.channels,
                                        b.byteSize / (4 * b.channels), now ? int64_t(now->hostTime) : 0);
  return kHalNoError;
}

namespace {

// The watch's stalls that count: 2 ms or more (a tenth of the smallest
// ring's room for a late writer is more), those less than 5 ms apart one.
constexpr int64_t kStallNs = 2000000, kStallGapNs = 5000000;

// One watch for the whole process, made at the first use.
MachineHoldWatch& machineWatch() {
  static MachineHoldWatch watch(kStallNs);
  return watch;
}

}  // namespace

// Called before a recording starts, as a watch first made by heldFrames() would come too late for
// the stalls in question.
void watchTheMachine() { machineWatch(); }

// Translates stalls, known by time, into frame positions from first up to but not including end. A
// stall is placed at the first cycle at or after its start: with cycles {0, 1000}, {256, 2000} and
// {512, 3000}, one from 1500 gives frame 256. The binary search relies on cycle times that do not
// decrease.
std::vector<size_t> heldFrames(const std::vector<std::pair<size_t, int64_t>>& cycles, size_t count, size_t first,
                               size_t end) {
  std::vector<size_t> frames;
  if (count == 0) return frames;
  // The table is larger than what has been filled, and the recording thread may still be writing
  // behind this point.
  const auto last = cycles.begin() + long(count);
  const int64_t since = std::max<int64_t>(0, cycles[0].second);
  std::vector<int64_t> starts;
  for (const hal::HeldCycles& h : hal::heldCyclesSince(uint64_t(since))) starts.push_back(int64_t(h.fromNs));
  const MachineHoldWatch& watch = machineWatch();
  for (const HeldStretch& h : heldStretches(watch.holds(), kStallNs, kStallGapNs, watch.cpus()))
    if (h.excuses && h.toNs >= since) starts.push_back(h.fromNs);
  for (const int64_t fromNs : starts) {
    const auto at = std::lower_bound(cycles.begin(), last, fromNs,
                                     [](const std::pair<size_t, int64_t>& c, int64_t ns) { return c.second < ns; });
    if (at != last && at->first >= first && at->first < end) frames.push_back(at->first);
  }
  // The two sources can report the same stall, and several stalls can fall before one cycle; each
  // frame is returned once.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// Waits for twelve blocks with a tone, not necessarily adjacent, among samples that arrive after
// the call, and gives the medians of their level and pitch. On a timeout the outputs stay
// untouched.
bool Recording::awaitTone(double* rms, double* hz, int timeoutMs) {
  constexpr size_t kBlock = static_cast<size_t>(kRate / 50);
  constexpr size_t kWanted = 12;  // blocks: a quarter second
  const size_t from = count.load(std::memory_order_acquire);
  std::vector<double> levels, frequencies;
  // Kept between scans, so that each block is measured once however often eventually() polls.
  size_t next = from;
  auto scan = [&] {
    const size_t end = count.load(std::memory_order_acquire);
    for (; next + kBlock <= end; next += kBlock) {
      double sum = 0;
      size_t crossings = 0, first = 0, last = 0;
      for (size_t i = next; i < next + kBlock; ++i) {
        sum += double(samples[i]) * samples[i];
        if (i > next && (samples[i - 1] < 0) != (samples[i] < 0)) {
          if (crossings++ == 0) first = i;
          last = i;
        }
      }
      const double level = std::sqrt(sum / kBlock);
      // The threshold is a quarter of the full sine's RMS. Asking for three crossings also makes
      // last greater than first, so the division below cannot be by zero.
      if (level < kAmplitude / std::sqrt(2.0) / 4 || crossings < 3) continue;  // no tone in this block
      levels.push_back(level);
      // Neighbouring crossings are half a period apart. At 48000 frames per second, 40 crossings
      // spread over 936 frames give 39 * 48000 / (2 * 936) = 1000 Hz.
      frequencies.push_back((crossings - 1) * kRate / (2.0 * double(last - first)));
    }
    return levels.size() >= kWanted;
  };
  if (!eventually(scan, timeoutMs)) return false;
  // A median keeps a few blocks at the edge of a gap from shifting the result, as they would a
  // mean. For an even count it takes the upper of the two middle values.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  *rms = median(levels);
  *hz = median(frequencies);
  return true;
}

LiveStream::LiveStream(PwConnection& connection, const std::string& name, bool capture, double seconds,
                       Recorder recorder)
    : connection_(connection), capture_(capture), recorder_(recorder), name_(name) {
  // Sized in full here, two samples per frame, so that onProcess() never has to allocate and Track
  // can keep a pointer to the data.
  recorded_.assign(size_t(seconds * kRate) * 2, 0.0f);
  // Room for cycles as short as 32 frames: 240 seconds at 48000 need 360000 entries, plus 16
  // spare.
  if (capture) cycles_.resize(size_t(seconds * kRate / 32) + 16);
  if (capture) watchTheMachine();
  if (recorder == Recorder::kOnTheGraphsClock) lateAt_.resize(cycles_.size());
  PwLoopLock lock(connection_.loop());
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, name_.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
                        "adapter.auto-port-config", "{ mode = dsp monitor = false position = preserve }", nullptr);
  stream_ = pw_stream_new(connection_.core(), name_.c_str(), props);
  // Static because PipeWire keeps the pointer to this table for as long as the listener is
  // attached.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = &LiveStream::onProcess;
    e.io_changed = [](void* data, uint32_t id, void* area, uint32_t size) {
      if (id == SPA_IO_Position)
        static_cast<LiveStream*>(data)->position_.store(
            size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr);
    };
    return e;
  }();
  // Attached before the stream connects, so that the position area announced during the connection
  // is not missed.
  pw_stream_add_listener(stream_, &listener_, &events, this);
  connectAudioStream(stream_, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                     audioInfo(SPA_AUDIO_FORMAT_F32, kRate, 2));
}

// The connection must outlive the stream, since its loop is locked here.
LiveStream::~LiveStream() {
  PwLoopLock lock(connection_.loop());
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
}

// Gives the time of the cycle that contains the frame, not of the frame itself: the search finds
// the first cycle beginning after it and steps back one. Returns 0 if no cycle is noted.
int64_t LiveStream::cycleTimeOf(size_t frame) const {
  const size_t count = cycleCount_.load(std::memory_order_acquire);
  const auto end = cycles_.begin() + long(count);
  auto after = std::upper_bound(cycles_.begin(), end, frame,
                                [](size_t f, const std::pair<size_t, int64_t>& c) { return f < c.first; });
  if (after == cycles_.begin()) return 0;
  const auto& [first, ns] = *(after - 1);
  // Past the last cycle noted (the table full): counted on at the rate.
  if (after == end && count == cycles_.size()) return ns + int64_t(double(frame - first) * 1e9 / kRate);
  return ns;
}

// The frame from which both channels have sounded, that is the later of their two starts. If
// either channel is still silent, this is the number of frames recorded so far.
size_t LiveStream::firstSound() const {
  const size_t n = frames();
  size_t last = 0;
  for (uint32_t c = 0; c < 2; ++c) {
    size_t i = 0;
    while (i < n && std::fabs(recorded_[2 * i + c]) <= 1e-3f) ++i;
    last = std::max(last, i);
  }
  return last;
}

// The functions in the Track point back to this stream, which has to outlive it. Judging is set to
// begin at the frames present now.
Track LiveStream::track(const std::string& what, std::vector<std::pair<uint32_t, SineWant>> channels) const {
  Track t;
  t.name = what;
  t.data = recorded_.data();
  t.stride = 2;
  t.frames = [this] { return frames(); };
  t.channels = std::move(channels);
  t.from = frames();
  if (capture_) {
    t.heldCycles = [this](size_t first, size_t end) {
      return heldFrames(cycles_, cycleCount_.load(std::memory_order_acquire), first, end);
    };
  }
  if (recorder_ == Recorder::kOnTheGraphsClock) {
    t.lateCycles = [this](size_t first, size_t end) {
      std::vector<size_t> marks;
      const size_t count = lateCount_.load(std::memory_order_acquire);
      for (size_t i = 0; i < count; ++i)
        if (lateAt_[i] >= first && lateAt_[i] < end) marks.push_back(lateAt_[i]);
      return marks;
    };
  }
  return t;
}

// Moves graphCycles_ on with each call, so it has to be called once per cycle. The clock's rate is
// a fraction of a second per tick: 1/48000 becomes 48000.
bool LiveStream::ranLate(const spa_io_position* position) {
  if (!position || position->clock.duration == 0) return false;
  const spa_io_clock& clock = position->clock;
  const double rate = clock.rate.num ? double(clock.rate.denom) / double(clock.rate.num) : kRate;
  // Any length of time lost is a break here, however long (a device's input
  // starts afresh after a long one instead).
  return graphCycles_.next(clock.nsec, uint32_t(clock.duration), rate, UINT32_MAX).lost > 0;
}

// Runs on PipeWire's data thread. A dequeued buffer must be queued again at the end, also when
// nothing was recorded from it, or the stream would run out of buffers.
void LiveStream::onProcess(void* data) {
  auto* self = static_cast<LiveStream*>(data);
  const spa_io_position* position = self->position_.load(std::memory_order_acquire);
  if (position) self->quantum_.store(uint32_t(position->clock.duration), std::memory_order_release);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  constexpr uint32_t stride = 2 * sizeof(float);
  if (self->capture_) {
    const uint32_t frames = d.chunk->size / stride;
    const float* in = reinterpret_cast<const float*>(static_cast<uint8_t*>(d.data) + d.chunk->offset);
    const size_t at = self->frames_.load(std::memory_order_relaxed);
    if (self->recorder_ == Recorder::kOnTheGraphsClock && self->ranLate(position)) {
      // Looked at only after ranLate() has run, so that the clock is followed even when there is
      // no room for another mark.
      if (const size_t c = self->lateCount_.load(std::memory_order_relaxed); c < self->lateAt_.size()) {
        self->lateAt_[c] = at;
        self->lateCount_.store(c + 1, std::memory_order_release);
      }
    }
    // Cuts the cycle to the room left; with a full table n is 0 and nothing more is copied or
    // noted.
    const size_t n = std::min<size_t>(frames, self->recorded_.size() / 2 - at);
    std::copy_n(in, n * 2, self->recorded_.data() + at * 2);
    if (const size_t c = self->cycleCount_.load(std::memory_order_relaxed); c < self->cycles_.size() && n > 0) {
      self->cycles_[c] = {at, position ? int64_t(position->clock.nsec) : 0};
      self->cycleCount_.store(c + 1, std::memory_order_release);
    }
    // Published last, with release order, so that a reader who sees the new count also sees the
    // samples and cycle entry behind it.
    self->frames_.store(at + n, std::memory_order_release);
  } else {
    // Takes what the graph asks for, else its quantum, else 512 frames, and in no case more than
    // the buffer holds: 8192 bytes at 8 per frame are at most 1024 frames.
    uint32_t frames = b->requested ? uint32_t(b->requested) : self->quantum();
    frames = std::min(frames ? frames : 512u, d.maxsize / stride);
    auto* out = static_cast<float*>(d.data);
    // played_ runs on from one cycle to the next, which keeps the sine free of jumps at the buffer
    // edges.
    for (uint32_t i = 0; i < frames; ++i, ++self->played_)
      out[2 * i] = out[2 * i + 1] = sineAt(self->played_);
    d.chunk->offset = 0;
    d.chunk->stride = stride;
    d.chunk->size = frames * stride;
  }
  pw_stream_queue_buffer(self->stream_, b);
}

SineWant captureTone() {
  SineWant w;
  w.amplitude = kAmplitude;
  w.levelTolerance = 0.05;
  w.pitchTolerance = kPitchOverAStretch;
  return w;
}

JudgeSettings judging(double deadline) {
  JudgeSettings s;
  s.toneHz = kToneHz;
  s.rate = kRate;
  s.deadline = deadline;
  s.caughtEvery = kCaughtEvery;
  return s;
}

// The recording is judged on its one stored channel, the reference on both of its own. Both
// objects are only read through Tracks and must live until this returns.
Verdict judgeTone(const Recording& recording, const LiveStream& reference, const std::string& referenceName,
                  double deadline) {
  const Track capture = recording.track("the capture", captureTone()),
              ref = reference.track(referenceName, {{0, captureTone()}, {1, captureTone()}});
  return judgeAgainstReference(capture, ref, judging(deadline));
}

// Gives a reason to skip, or an empty string if the verdict stands. Tests ask this last, because
// GTEST_SKIP() returns from the test and would leave the device and tap clean-up undone.
std::string notJudged(const Verdict& v, const std::string& where) {
  if (v.kind != Verdict::kMachineCouldNotHold) return std::string();
  const std::string at = where.empty() ? std::string() : " " + where;
  if (v.referenceHeldThroughout()) return "the reference held" + at + ", " + kHeldTooOften + ":\n" + v.message;
  return "the machine could not hold PipeWire's own chain" + at + " well enough to judge tandrel's:\n" + v.message;
}

// For verdicts that could be reached; the tests leave out kMachineCouldNotHold beforehand. A pass
// that needed excused or passed-over stretches is printed, so it can be told from a plain one.
void expectPassed(const Verdict& v, const std::string& context) {
  EXPECT_TRUE(v.held()) << context << v.message;
  if (v.held() && (v.excused > 0 || v.passedOver > 0)) std::printf("%s%s\n", context.c_str(), v.message.c_str());
}

// The stride is 1 because add() stored a single channel. As with LiveStream::track(), the
// Recording has to outlive the Track.
Track Recording::track(const std::string& what, const SineWant& want) const {
  Track t;
  t.name = what;
  t.data = samples.data();
  t.stride = 1;
  t.frames = [this] { return count.load(std::memory_order_acquire); };
  t.channels = {{0, want}};
  t.from = t.frames();
  t.heldCycles = [this](size_t first, size_t end) {
    return heldFrames(cycles, cycleCount.load(std::memory_order_acquire), first, end);
  };
  return t;
}

}  // namespace pwtest
