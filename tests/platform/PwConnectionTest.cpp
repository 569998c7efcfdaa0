// The connection to the PipeWire server: its registry mirror, change
// listeners, roundtrips and links, against the tests' private PipeWire
// server (scripts/test.sh starts it; without one the tests skip).
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "PwConnection.h"
#include "PwTestSupport.h"
#include "hal/HalServer.h"

using namespace hal::pw;

namespace {

using pwtest::dropOwner;

// The time limit handed to connects, graph waits and link calls. The silent socket test passes 200
// to its connect instead, because that call has to run into its limit.
constexpr int kWait = 3000;

// Each test gets a connection of its own. A test that needs a sink nobody else touches calls
// ownSink, which fills owner and ownerNodes, and TearDown hands both to dropOwner while the
// members still exist.
class PwConnectionTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the bodies use connection without a null
  // check.
  void SetUp() override {
    std::string error;
    connection = PwConnection::connect("tandrel-connection-test", kWait, &error);
    if (!connection) GTEST_SKIP() << "no PipeWire server answers (" << error << "); scripts/test.sh starts one";
  }

  // The reference leads to what g holds, so g has to outlive it; don't pass a temporary graph. A
  // missing name is a non-fatal failure, and the empty stand-by node lets the test go on to its
  // other checks.
  const PwNode& node(const PwGraph& g, const std::string& name) {
    const PwNode* n = g.nodeByName(name);
    EXPECT_NE(n, nullptr) << name;
    static PwNode none;
    return n ? *n : none;
  }

  // A stereo sink of this test's own (the tests share one server and run
  // in parallel), owned by a second connection that the fixture keeps.
  uint32_t ownSink(const std::string& what);

  // Runs after a skip too, and for tests that never called ownSink; dropOwner then gets a null
  // owner and an empty list.
  void TearDown() override { dropOwner(owner, ownerNodes); }

  std::shared_ptr<PwConnection> connection;
  std::shared_ptr<PwConnection> owner;
  std::vector<pw_proxy*> ownerNodes;
};

// A sink node owned by `owner`'s client; gone when the proxy or the client goes.
pw_proxy* createSink(PwConnection& owner, const char* name) {
  // PipeWire objects may only be touched from another thread with the thread loop locked; the lock
  // lasts until the proxy is returned.
  PwLoopLock lock(owner.loop());
  // Two positions in dsp mode give one port per channel, and monitor = true adds matching monitor
  // outputs. The listener test reads test.marker back to see that custom properties reach the
  // mirror.
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name, PW_KEY_MEDIA_CLASS, "Audio/Sink",
      "audio.position", "[ FL FR ]", "adapter.auto-port-config", "{ mode = dsp monitor = true position = preserve }",
      "test.marker", "hot", nullptr);
  // The request is asynchronous: a non-null proxy does not yet mean that the node exists, so
  // callers wait for it to appear in the graph.
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(owner.core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  // The call above only reads the dictionary, so the properties remain ours to free.
  pw_properties_free(props);
  return proxy;
}

// Returns the sink's id, or 0 after a non-fatal failure, since ASSERT macros cannot be used in a
// function that returns a value. The name joins the purpose and the process id: "links" in process
// 1234 becomes tandrel-test-links-1234. Call it once per test: a second call would replace owner
// while ownerNodes still held the first one's proxy.
uint32_t PwConnectionTest::ownSink(const std::string& what) {
  std::string name = "tandrel-test-" + what + "-" + std::to_string(getpid());
  std::string error;
  owner = PwConnection::connect("tandrel-sink-owner", kWait, &error);
  EXPECT_TRUE(owner) << error;
  if (!owner) return 0;
  ownerNodes.push_back(createSink(*owner, name.c_str()));
  EXPECT_NE(ownerNodes.back(), nullptr);
  // Waits on connection and not on owner, because the tests read connection's mirror. The node and
  // its ports are announced separately, so the node alone is not enough: both inputs must be there
  // before anything is linked.
  EXPECT_TRUE(connection->waitUntil(
      [&](const PwGraph& g) {
        const PwNode* n = g.nodeByName(name);
        return n != nullptr && g.portsOf(n->id, PortDirection::In).size() == 2;
      },
      kWait));
  PwGraph g = connection->graph();
  const PwNode* n = g.nodeByName(name);
  return n ? n->id : 0;
}

// Flattens name, monitor flag and channel into one string, so that a single comparison checks all
// three and the ports' order: monitor_FL with the flag set and channel FL becomes
// monitor_FL/monitor:FL.
std::vector<std::string> channels(const std::vector<const PwPort*>& ports) {
  std::vector<std::string> out;
  for (const PwPort* p : ports) out.push_back(p->name + (p->monitor ? "/monitor" : "") + ":" + p->channel);
  return out;
}

}  // namespace

TEST_F(PwConnectionTest, MirrorsNodesPortsClientsAndMetadata) {
  // Read without a wait, so the test also requires connect to return with the mirror already
  // filled.
  PwGraph g = connection->graph();
  const PwNode& mic = node(g, "tandrel-test-mic");
  const PwNode& speakers = node(g, "tandrel-test-speakers");
  EXPECT_EQ(mic.mediaClass, "Audio/Source/Virtual");
  EXPECT_EQ(speakers.mediaClass, "Audio/Sink");
  EXPECT_EQ(speakers.prop("node.description"), "Tandrel Test Speakers");
  EXPECT_EQ(speakers.inputPorts, 2u);

  EXPECT_EQ(channels(g.portsOf(speakers.id, PortDirection::In)),
            (std::vector<std::string>{"playback_FL:FL", "playback_FR:FR"}));
  EXPECT_EQ(channels(g.portsOf(speakers.id, PortDirection::Out)),
            (std::vector<std::string>{"monitor_FL/monitor:FL", "monitor_FR/monitor:FR"}));
  // The microphone is a virtual source with inputs of its own, and its outputs are expected to
  // carry the monitor flag despite their capture names.
  EXPECT_EQ(channels(g.portsOf(mic.id, PortDirection::Out)),
            (std::vector<std::string>{"capture_FL/monitor:FL", "capture_FR/monitor:FR"}));

  // Our own client, with the process facts the server fills in.
  bool ours = false;
  for (const auto& [id, client] : g.clients) {
    // Tests running in parallel connect under the same application name; the process id picks out
    // this one.
    if (client.appName == "tandrel-connection-test" && client.pid == getpid()) {
      ours = true;
      // This is the test executable's file name, so renaming the build target means changing it
      // here.
      EXPECT_EQ(client.binary, "hal_pipewire_connection_test");
    }
  }
  EXPECT_TRUE(ours);
  EXPECT_EQ(g.metadata.count("default"), 1u);
  EXPECT_EQ(g.metadataValue("default", "no.such.key"), std::nullopt);
}

TEST_F(PwConnectionTest, ListenersSeeNodesComeAndGoWithFullProperties) {
  // Written by the listener on the loop thread and read by the test's thread, hence the mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<PwChangeKind, uint32_t>> nodes;
    std::string marker;      // read from the mirror inside the listener
    bool syncRefused = false;
  } seen;
  std::shared_ptr<PwConnection> observer = connection;
  uint64_t token = connection->addListener([&seen, observer](const PwChange& change) {
    if (change.type != PwObjectType::Node) return;
    // The mirror is free while listeners run, and a roundtrip on the loop
    // thread is refused rather than hanging it.
    PwGraph g = observer->graph();
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.nodes.emplace_back(change.kind, change.id);
    auto n = g.nodes.find(change.id);
    if (change.kind == PwChangeKind::Added && n != g.nodes.end() && n->second.name == "tandrel-test-hotplug") {
      seen.marker = n->second.prop("test.marker");
      seen.syncRefused = !observer->sync(100);
    }
  });

  std::string error;
  auto owner = PwConnection::connect("tandrel-hotplug-owner", kWait, &error);
  ASSERT_TRUE(owner) << error;
  std::vector<pw_proxy*> nodes{createSink(*owner, "tandrel-test-hotplug")};
  ASSERT_NE(nodes[0], nullptr);
  auto present = [](const PwGraph& g) {
    const PwNode* n = g.nodeByName("tandrel-test-hotplug");
    return n != nullptr && g.portsOf(n->id, PortDirection::In).size() == 2;
  };
  ASSERT_TRUE(connection->waitUntil(present, kWait));
  // The id is kept because the name can no longer be looked up once the node is gone, and the
  // listener's log is keyed by id.
  uint32_t id = connection->graph().nodeByName("tandrel-test-hotplug")->id;
  {
    // The inner scope releases the mutex before the owner is dropped; held any longer, it would
    // block the listener that has to log the removal.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.marker, "hot");
    EXPECT_TRUE(seen.syncRefused);
  }

  // The owner disconnecting takes its node (and the node's ports) away.
  dropOwner(owner, nodes);
  ASSERT_TRUE(connection->waitUntil(
      [&](const PwGraph& g) {
        return g.nodes.count(id) == 0 && g.portsOf(id, PortDirection::In).empty() &&
               g.portsOf(id, PortDirection::Out).empty();
      },
      kWait));
  connection->removeListener(token);
  std::lock_guard<std::mutex> lock(seen.mutex);
  // Node ids are reused: what an earlier node of the same id saw does not
  // count. Ours was added, then removed, once each.
  std::vector<PwChangeKind> forHotplug;
  for (auto [kind, nodeId] : seen.nodes) {
    if (nodeId != id) continue;
    // An Added starts the record afresh: Added, Removed, Added, Removed under one id leaves just
    // the last two.
    if (kind == PwChangeKind::Added) forHotplug.clear();
    forHotplug.push_back(kind);
  }
  // At least two, not exactly two, so other kinds of change may stand between the first and the
  // last entry.
  ASSERT_GE(forHotplug.size(), 2u);
  EXPECT_EQ(forHotplug.front(), PwChangeKind::Added);
  EXPECT_EQ(forHotplug.back(), PwChangeKind::Removed);
  EXPECT_EQ(std::count(forHotplug.begin(), forHotplug.end(), PwChangeKind::Removed), 1);
}

TEST_F(PwConnectionTest, LinksNodesByChannelAndRemovesTheLinksWithTheirHandles) {
  uint32_t speakers = ownSink("links");
  PwGraph g = connection->graph();
  uint32_t mic = node(g, "tandrel-test-mic").id;
  auto linksBetween = [&](const PwGraph& graph) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, link] : graph.links) {
      // Both ends are checked because other tests link the shared microphone too. The at() calls
      // throw if the mirror holds a link without its ports.
      if (link.outputNode == mic && link.inputNode == speakers)
        out.emplace_back(graph.ports.at(link.outputPort).channel, graph.ports.at(link.inputPort).channel);
    }
    // The graph's order of links says nothing about channels; sorting puts FL before FR, as in
    // expected.
    std::sort(out.begin(), out.end());
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs expected{{"FL", "FL"}, {"FR", "FR"}};

  std::string error;
  auto links = connection->linkNodes(mic, speakers, kWait, &error);
  ASSERT_EQ(links.size(), 2u) << error;
  for (auto& link : links) EXPECT_NE(link->id(), 0u);
  ASSERT_TRUE(connection->waitUntil([&](const PwGraph& graph) { return linksBetween(graph) == expected; }, kWait));
  auto instances = [&] {
    std::set<uint64_t> out;
    for (const auto& [id, link] : connection->graph().links)
      if (link.outputNode == mic && link.inputNode == speakers) out.insert(link.instance);
    return out;
  };
  const std::set<uint64_t> first = instances();

  links.clear();
  // The old links must be gone before linking again, since the server refuses a second link
  // between the same two ports.
  EXPECT_TRUE(connection->waitUntil([&](const PwGraph& graph) { return linksBetween(graph).empty(); }, kWait));

  // Linked anew (PipeWire hands the removed links' ids on): other objects,
  // whatever their ids.
  links = connection->linkNodes(mic, speakers, kWait, &error);
  ASSERT_EQ(links.size(), 2u) << error;
  ASSERT_TRUE(connection->waitUntil([&](const PwGraph& graph) { return linksBetween(graph) == expected; }, kWait));
  const std::set<uint64_t> second = instances();
  // A set drops duplicates, so a size of 2 also shows that the two links have different instances.
  EXPECT_EQ(second.size(), 2u);
  for (uint64_t instance : second) EXPECT_TRUE(instance != 0 && !first.count(instance)) << instance;
  links.clear();
  EXPECT_TRUE(connection->waitUntil([&](const PwGraph& graph) { return linksBetween(graph).empty(); }, kWait));
}

TEST_F(PwConnectionTest, RefusedLinksReportWhy) {
  uint32_t speakers = ownSink("refused");
  PwGraph g = connection->graph();
  uint32_t mic = node(g, "tandrel-test-mic").id;
  // With no port there, at() throws and the test fails at this point instead of reading past an
  // empty list.
  uint32_t speakerIn = g.portsOf(speakers, PortDirection::In).at(0)->id;
  uint32_t micOut = g.portsOf(mic, PortDirection::Out).at(0)->id;
  uint32_t micIn = g.portsOf(mic, PortDirection::In).at(0)->id;
  // Each case has one wrong end and one real port, so a refusal can only come from the end it
  // names.
  struct Case {
    const char* what;
    uint32_t out, in;
  } cases[] = {
      {"input as output", speakerIn, micIn},
      {"unknown input", micOut, 999999},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that a message from the case before cannot satisfy the check.
    std::string error;
    EXPECT_EQ(connection->link(c.out, c.in, kWait, &error), nullptr) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The server itself refuses a second link between the same two ports.
  std::string error;
  // The handle keeps the link alive, so it must be held while the duplicate is tried.
  auto first = connection->link(micOut, speakerIn, kWait, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(connection->link(micOut, speakerIn, kWait, &error), nullptr);
  EXPECT_FALSE(error.empty());
  first.reset();

  // A node without output ports cannot feed anything.
  EXPECT_TRUE(connection->linkNodes(node(g, "Dummy-Driver").id, speakers, kWait, &error).empty());
  EXPECT_NE(error.find("no output ports"), std::string::npos) << error;
  // Refusals must not be taken for a lost connection.
  EXPECT_TRUE(connection->connected());
}

TEST(PwMatchPorts, PairsByChannelThenOrderAndSpreadsMono) {
  auto port = [](uint32_t id, const char* channel) {
    PwPort p;
    p.id = id;
    p.channel = channel;
    return p;
  };
  // Outputs have ids 1 to 5 and inputs 11 to 13, so {3, 12} reads as mono into the right input.
  // The mono port also serves as an input, which gives {1, 3} and {2, 3}.
  PwPort fl = port(1, "FL"), fr = port(2, "FR"), mono = port(3, "MONO"), aux0 = port(4, "AUX0"),
         aux1 = port(5, "AUX1"), inFL = port(11, "FL"), inFR = port(12, "FR"), inRL = port(13, "RL");
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    std::vector<const PwPort*> outputs, inputs;
    // Compared in order: outputs given as FR, FL still yield {1, 11} first, following the inputs.
    // With AUX0 and AUX1 against three inputs, the third input gets no pair.
    Pairs expected;
  } cases[] = {
      {"same channels in another order", {&fr, &fl}, {&inFL, &inFR}, {{1, 11}, {2, 12}}},
      {"unmatched channels are left out", {&fl, &fr}, {&inFL, &inFR, &inRL}, {{1, 11}, {2, 12}}},
      {"no common channel: by order", {&aux0, &aux1}, {&inFL, &inFR, &inRL}, {{4, 11}, {5, 12}}},
      {"mono output feeds every input", {&mono}, {&inFL, &inFR}, {{3, 11}, {3, 12}}},
      {"every output into a mono input", {&fl, &fr}, {&mono}, {{1, 3}, {2, 3}}},
      {"nothing to link", {}, {&inFL}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(matchPorts(c.outputs, c.inputs), c.expected) << c.what;
}

// Restores an environment variable at the end of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // Kept apart from the value, so that a variable set to an empty string is restored as empty
    // and not unset.
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the callers pass literals.
  const char* name_;
  bool had_;
  std::string old_;
};

TEST(PwReachable, FollowsTheNamedServerAndNeverHangs) {
  std::string error;
  // The test runs with or without a server: the probe only has to agree with a real connect.
  bool serverThere = PwConnection::connect("tandrel-probe-test", kWait, &error) != nullptr;
  EXPECT_EQ(HalPipeWireReachable(), serverThere);

  {
    ScopedEnv remote("PIPEWIRE_REMOTE", "tandrel-no-such-server");
    EXPECT_FALSE(HalPipeWireReachable());
    EXPECT_EQ(PwConnection::connect("tandrel-probe-test", kWait, &error), nullptr);
    EXPECT_NE(error.find("cannot connect to the PipeWire server"), std::string::npos) << error;
  }

  // A socket that accepts connections but never answers: the probe gives
  // up after its second instead of waiting forever.
  char folder[] = "/tmp/tandrel-pw-silent-XXXXXX";
  // mkdtemp writes the final name over the X's, so folder has to be a writable array.
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/pipewire-0";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept: the kernel completes connections into the backlog, so clients
  // connect and then hear nothing. A backlog of 4 leaves room for both attempts below.
  ASSERT_EQ(listen(fd, 4), 0);
  {
    ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", folder);
    ScopedEnv remote("PIPEWIRE_REMOTE", "pipewire-0");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HalPipeWireReachable());
    // Far above the probe's own limit, so that a busy machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(PwConnection::connect("tandrel-probe-test", 200, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  close(fd);
  // Closing the descriptor leaves the socket's file behind, and rmdir removes only an empty
  // folder.
  unlink(path.c_str());
  rmdir(folder);
}
