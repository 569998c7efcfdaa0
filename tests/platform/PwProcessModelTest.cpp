// How the PipeWire backend reads the registry: which clients are
// applications, which processes have audio streams and whether they run, how
// a playback stream's channels go into a tap's two channels, and where an
// application's icon comes from. Plain data, no server.
#include <gtest/gtest.h>
#include <pipewire/link.h>
#include <pipewire/node.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "PwProcesses.h"

using namespace hal::pw;

namespace {

PwClient client(pid_t pid, const std::string& appName, const std::string& binary, Properties extra = {}) {
  PwClient c;
  c.pid = pid;
  c.appName = appName;
  c.binary = binary;
  c.props = std::move(extra);
  if (auto it = c.props.find("pipewire.access.portal.app_id"); it != c.props.end()) c.portalAppId = it->second;
  return c;
}

TEST(PwProcessModel, ApplicationsAreClientsWithAPidThatAreNeitherUsNorPipeWireItself) {
  const pid_t self = 4242;
  struct Case {
    PwClient client;
    bool application;
    std::string name, bundleID;
  } cases[] = {
      {client(100, "Firefox", "firefox", {{"application.id", "org.mozilla.firefox"}}), true, "Firefox",
       "org.mozilla.firefox"},
      {client(101, "", "/usr/bin/mpv"), true, "mpv", "mpv"},
      {client(102, "Player", "player",
              {{"application.id", "org.example.player"}, {"pipewire.access.portal.app_id", "org.flatpak.Player"}}),
       true, "Player", "org.flatpak.Player"},
      {client(0, "no pid", "thing"), false, "", ""},
      {client(self, "ourselves", "tandrel"), false, "", ""},
      {client(103, "pipewire", "pipewire"), false, "", ""},
      {client(104, "WirePlumber", "wireplumber"), false, "", ""},
      {client(105, "WirePlumber [export]", "wireplumber"), false, "", ""},
      {client(106, "pipewire-media-session", "pipewire-media-session"), false, "", ""},
      {client(107, "PulseAudio", "/usr/bin/pipewire-pulse"), false, "", ""},
  };
  for (const auto& c : cases) {
    HalRunningApplication app;
    ASSERT_EQ(applicationOf(c.client, self, &app), c.application) << c.client.appName << "/" << c.client.binary;
    if (!c.application) continue;
    EXPECT_EQ(app.pid, c.client.pid);
    EXPECT_EQ(app.localizedName, c.name);
    EXPECT_EQ(app.bundleIdentifier, c.bundleID);
    EXPECT_EQ(app.activationPolicy, kHalActivationPolicyRegular);
  }
}

TEST(PwProcessModel, ProcessIdsAreTheWholeTextInRangeOrNothing) {
  const pid_t self = getpid();
  const std::string beyond = std::to_string(int64_t(self) + (int64_t(1) << 32));  // cut to 32 bits: us
  const struct {
    std::string text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"1234", 1234},
      {"2147483647", 2147483647},
      {"-5", -5},  // a pid_t, refused later as no process
      {"0", 0},
      {"4294967296", std::nullopt},  // cut to 32 bits: 0
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999999999", std::nullopt},  // strtoll's saturation, cut: -1
      {"2147483648", std::nullopt},
      {beyond, std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"+12", std::nullopt},
      {"0x1f", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcessId(c.text), c.pid) << '"' << c.text << '"';

  // A stream naming a process id beyond pid_t is nobody's, least of all ours.
  PwGraph g;
  PwNode n;
  n.id = 30;
  n.mediaClass = "Stream/Output/Audio";
  n.state = PW_NODE_STATE_RUNNING;
  for (const std::string& text : {beyond, std::string("4294967296"), std::string("99999999999999999999")}) {
    n.props["application.process.id"] = text;
    g.nodes[30] = n;
    EXPECT_TRUE(audioProcesses(g, self).empty()) << text;
  }
}

// A registry with clients, stream nodes of several kinds and states.
PwGraph streams() {
  PwGraph g;
  g.clients[10] = client(500, "Music", "music");
  g.clients[11] = client(600, "Recorder", "recorder");
  g.clients[12] = client(700, "WirePlumber", "wireplumber");
  g.clients[13] = client(4242, "tandrel", "tandrel");
  auto node = [&](uint32_t id, uint32_t clientId, const std::string& mediaClass, int state) {
    PwNode n;
    n.id = id;
    n.clientId = clientId;
    n.mediaClass = mediaClass;
    n.state = state;
    g.nodes[id] = n;
  };
  node(20, 10, "Stream/Output/Audio", PW_NODE_STATE_RUNNING);
  node(21, 10, "Stream/Output/Audio", PW_NODE_STATE_SUSPENDED);
  node(22, 11, "Stream/Input/Audio", PW_NODE_STATE_RUNNING);
  node(23, 12, "Stream/Output/Audio", PW_NODE_STATE_RUNNING);  // the session manager's own
  node(24, 13, "Stream/Input/Audio", PW_NODE_STATE_RUNNING);   // ours
  node(25, 10, "Audio/Sink", PW_NODE_STATE_RUNNING);           // not a stream
  node(26, 11, "Stream/Output/Audio", PW_NODE_STATE_IDLE);
  // A stream whose client is unknown but which names its process.
  node(27, 0, "Stream/Output/Audio", PW_NODE_STATE_RUNNING);
  g.nodes[27].props["application.process.id"] = "800";
  g.nodes[27].props["application.process.binary"] = "/opt/bin/legacy";
  return g;
}

TEST(PwProcessModel, AudioProcessesOwnStreamNodesAndRunWhileAStreamRuns) {
  const auto audio = audioProcesses(streams(), 4242);
  ASSERT_EQ(audio.size(), 3u);
  const AudioProcess& music = audio.at(500);
  EXPECT_EQ(music.bundleID, "music");
  EXPECT_TRUE(music.running);
  EXPECT_TRUE(music.runningOutput);
  EXPECT_EQ(music.outputNodes, (std::vector<uint32_t>{20, 21}));
  // Recording runs the process but not its output; an idle playback stream
  // does not count.
  const AudioProcess& recorder = audio.at(600);
  EXPECT_TRUE(recorder.running);
  EXPECT_FALSE(recorder.runningOutput);
  EXPECT_EQ(recorder.outputNodes, (std::vector<uint32_t>{26}));
  const AudioProcess& legacy = audio.at(800);
  EXPECT_EQ(legacy.bundleID, "legacy");
  EXPECT_TRUE(legacy.runningOutput);
}

PwGraph portsFor(const std::vector<std::string>& playbackChannels, const std::vector<std::string>& captureChannels) {
  PwGraph g;
  uint32_t id = 100;
  auto add = [&](uint32_t node, PortDirection direction, const std::string& channel, uint32_t index, bool monitor) {
    PwPort p;
    p.id = id++;
    p.nodeId = node;
    p.direction = direction;
    p.channel = channel;
    p.portIndex = index;
    p.monitor = monitor;
    g.ports[p.id] = p;
  };
  for (uint32_t i = 0; i < playbackChannels.size(); ++i) add(1, PortDirection::Out, playbackChannels[i], i, false);
  add(1, PortDirection::Out, "FL", 99, true);  // a monitor port is never tapped
  for (uint32_t i = 0; i < captureChannels.size(); ++i) add(2, PortDirection::In, captureChannels[i], i, false);
  return g;
}

// The playback channels each capture channel receives.
std::map<std::string, std::vector<std::string>> routes(const PwGraph& g, const std::string& left,
                                                       const std::string& right) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [from, to] : tapLinkPairs(g, 1, 2, left, right)) {
    const PwPort& source = g.ports.at(from);
    out[g.ports.at(to).channel].push_back(source.channel.empty() ? "#" + std::to_string(source.portIndex)
                                                                 : source.channel);
  }
  return out;
}

TEST(PwProcessModel, PlaybackChannelsGoToTheTapsLeftRightOrBoth) {
  using R = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(routes(portsFor({"FL", "FR"}, {"FL", "FR"}), "FL", "FR"), (R{{"FL", {"FL"}}, {"FR", {"FR"}}}));
  EXPECT_EQ(routes(portsFor({"MONO"}, {"FL", "FR"}), "FL", "FR"), (R{{"FL", {"MONO"}}, {"FR", {"MONO"}}}));
  EXPECT_EQ(routes(portsFor({"FL", "FR", "FC", "LFE", "RL", "RR"}, {"FL", "FR"}), "FL", "FR"),
            (R{{"FL", {"FL", "FC", "LFE", "RL"}}, {"FR", {"FR", "FC", "LFE", "RR"}}}));
  // Unpositioned ports: a pair is left and right, anything else goes to both.
  EXPECT_EQ(routes(portsFor({"", ""}, {"FL", "FR"}), "FL", "FR"), (R{{"FL", {"#0"}}, {"FR", {"#1"}}}));
  EXPECT_EQ(routes(portsFor({"", "", ""}, {"FL", "FR"}), "FL", "FR"),
            (R{{"FL", {"#0", "#1", "#2"}}, {"FR", {"#0", "#1", "#2"}}}));
  // The second tap of an aggregate reads its own pair of channels.
  EXPECT_EQ(routes(portsFor({"FL", "FR"}, {"AUX0", "AUX1", "AUX2", "AUX3"}), "AUX2", "AUX3"),
            (R{{"AUX2", {"FL"}}, {"AUX3", {"FR"}}}));
  // A capture node without the tap's channels gets nothing.
  EXPECT_TRUE(tapLinkPairs(portsFor({"FL", "FR"}, {"AUX0"}), 1, 2, "FL", "FR").empty());
}

// A registry as the connection mirrors it: every object it announces gets an
// instance of its own, also one that PipeWire gave a removed object's id.
struct Registry {
  PwGraph g;
  uint64_t instances = 0;
  // A new object under `id` (also one PipeWire gave a removed object's id).
  template <class T>
  T& announce(std::map<uint32_t, T>& objects, uint32_t id) {
    T& object = objects[id] = T{};
    object.id = id;
    object.instance = ++instances;
    return object;
  }
  void node(uint32_t id, const std::string& mediaClass) { announce(g.nodes, id).mediaClass = mediaClass; }
  void port(uint32_t id, uint32_t node, PortDirection direction) {
    PwPort& p = announce(g.ports, id);
    p.nodeId = node;
    p.direction = direction;
  }
  void link(uint32_t id, uint32_t outputPort, uint32_t inputPort) {
    PwLink& l = announce(g.links, id);
    l.outputPort = outputPort;
    l.outputNode = g.ports.at(outputPort).nodeId;
    l.inputPort = inputPort;
    l.inputNode = g.ports.at(inputPort).nodeId;
    l.state = PW_LINK_STATE_ACTIVE;
  }
};

// A player (node 37, ports 60 and 61) linked into a sink (35: 70, 71), our
// capture stream (43: 80, 81) and a virtual microphone (50: 90).
Registry playerWithLinks() {
  Registry r;
  r.node(37, "Stream/Output/Audio");
  r.node(35, "Audio/Sink");
  r.node(43, "Stream/Input/Audio");
  r.node(50, "Audio/Source/Virtual");
  r.port(60, 37, PortDirection::Out);
  r.port(61, 37, PortDirection::Out);
  r.port(70, 35, PortDirection::In);
  r.port(71, 35, PortDirection::In);
  r.port(80, 43, PortDirection::In);
  r.port(81, 43, PortDirection::In);
  r.port(90, 50, PortDirection::In);
  r.link(41, 60, 70);
  r.link(42, 61, 71);
  r.link(38, 60, 80);
  r.link(39, 61, 81);
  r.link(44, 61, 90);
  return r;
}

TEST(PwProcessModel, MutingTakesAStreamOffItsOutputsAndGivesThemBack) {
  using Ids = std::vector<uint32_t>;
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  const std::set<uint32_t> player = {37}, none, captures = {43};

  // Muted: the links into the sink go, those into the capture and the
  // microphone stay; asked once, not again while the registry still shows them.
  Registry r = playerWithLinks();
  MutedLinks muting;
  MutedLinks::Plan plan = muting.follow(r.g, player, captures);
  EXPECT_EQ(plan.remove, (Ids{41, 42}));
  EXPECT_TRUE(plan.relink.empty());
  EXPECT_TRUE(muting.follow(r.g, player, captures).remove.empty());

  // A session manager links the player into the sink anew, and PipeWire
  // gives the new link the id of the one just removed: no snapshot showed
  // that id missing in between, yet it is another link, and goes too.
  r.g.links.erase(41);
  r.link(41, 60, 70);
  EXPECT_EQ(muting.follow(r.g, player, captures).remove, (Ids{41}));
  // Its removal under way, and the other one's still: nothing more to ask.
  EXPECT_TRUE(muting.follow(r.g, player, captures).remove.empty());

  // No longer muted: the sink's links come back, once each, also while the
  // removed ones still show (they are on their way out).
  r.g.links.erase(42);
  plan = muting.follow(r.g, none, captures);
  EXPECT_TRUE(plan.remove.empty());
  EXPECT_EQ(plan.relink, (Pairs{{60, 70}, {61, 71}}));
  r.g.links.erase(41);
  EXPECT_TRUE(muting.follow(r.g, none, captures).relink.empty());

  // The player quits while muted and another program's ports take its
  // ports' ids: they are not the player's, and nothing links them.
  Registry q = playerWithLinks();
  MutedLinks quitting;
  EXPECT_EQ(quitting.follow(q.g, player, captures).remove, (Ids{41, 42}));
  for (uint32_t id : {41u, 42u, 38u, 39u, 44u}) q.g.links.erase(id);
  q.g.nodes.erase(37);
  q.node(47, "Stream/Output/Audio");
  q.port(60, 47, PortDirection::Out);
  q.port(61, 47, PortDirection::Out);
  EXPECT_TRUE(quitting.follow(q.g, none, captures).relink.empty());
}

TEST(PwProcessModel, AnOwnLinkIsGoneOnceItsIdShowsNothingOrAnotherLink) {
  Registry r = playerWithLinks();  // link 38: 60 -> 80, ours
  const uint64_t first = r.g.links.at(38).instance;
  uint64_t seen = 0;
  // Made, not yet announced: waiting, not gone.
  const PwLink ours = r.g.links.at(38);
  r.g.links.erase(38);
  EXPECT_FALSE(ownLinkGone(r.g, 38, 60, 80, &seen));
  EXPECT_EQ(seen, 0u);
  r.g.links[38] = ours;
  EXPECT_FALSE(ownLinkGone(r.g, 38, 60, 80, &seen));
  EXPECT_EQ(seen, first);
  EXPECT_FALSE(ownLinkGone(r.g, 38, 60, 80, &seen));
  // Removed by somebody: gone, whether its id shows nothing, a link made
  // anew between the same ports, or another link.
  r.g.links.erase(38);
  uint64_t removed = seen;
  EXPECT_TRUE(ownLinkGone(r.g, 38, 60, 80, &removed));
  r.link(38, 60, 80);
  removed = seen;
  EXPECT_TRUE(ownLinkGone(r.g, 38, 60, 80, &removed));
  r.link(38, 61, 81);
  removed = seen;
  EXPECT_TRUE(ownLinkGone(r.g, 38, 60, 80, &removed));
  // Another link under its id before a snapshot ever showed ours.
  uint64_t never = 0;
  EXPECT_TRUE(ownLinkGone(r.g, 38, 60, 80, &never));
}

TEST(PwProcessModel, AStreamMutedWhileReadWaitsForItsCaptureLinkAndStaysMutedWhileItIsTheSameStream) {
  Registry r = playerWithLinks();  // player 37, linked into our capture 43 by link 38 (and 39)
  r.g.links.at(38).state = PW_LINK_STATE_PAUSED;
  r.g.links.at(39).state = PW_LINK_STATE_PAUSED;
  HalTapDescription d;
  HalTapDescriptionInitStereoMixdown(&d, nullptr, 0);
  d.muteBehavior = kHalTapMutedWhenTapped;
  auto tap = std::make_shared<PwTap>(1, d, "tap", 48000.0);
  tap->tapped = {500};
  tap->readers = 1;
  const std::vector<std::shared_ptr<PwTap>> taps = {tap};
  std::map<pid_t, AudioProcess> audio;
  audio[500].pid = 500;
  audio[500].outputNodes = {37};
  const std::set<uint32_t> captures = {43};
  using Muted = std::map<uint32_t, uint64_t>;

  Muted muted = mutedStreams(r.g, taps, audio, captures, {});
  EXPECT_TRUE(muted.empty()) << "muted before its capture link is active";
  r.g.links.at(38).state = PW_LINK_STATE_ACTIVE;
  muted = mutedStreams(r.g, taps, audio, captures, muted);
  EXPECT_EQ(muted, (Muted{{37, r.g.nodes.at(37).instance}}));
  // Its capture link passes through another state: still muted.
  r.g.links.at(38).state = PW_LINK_STATE_PAUSED;
  muted = mutedStreams(r.g, taps, audio, captures, muted);
  EXPECT_EQ(muted.count(37), 1u);
  // The program plays a new stream, which PipeWire gives the old one's id:
  // it waits for its own capture link.
  r.node(37, "Stream/Output/Audio");
  EXPECT_TRUE(mutedStreams(r.g, taps, audio, captures, muted).empty());
  // Nobody reads the tap: nothing muted.
  r.g.links.at(38).state = PW_LINK_STATE_ACTIVE;
  tap->readers = 0;
  EXPECT_TRUE(mutedStreams(r.g, taps, audio, captures, muted).empty());
}

TEST(PwProcessModel, IconsComeFromTheIconFoldersOnly) {
  char folder[] = "/tmp/tandrel-icons.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder;
  const std::string hicolor = root + "/icons/hicolor", pixmaps = root + "/pixmaps";
  for (const std::string& dir : {root + "/icons", hicolor, hicolor + "/48x48", hicolor + "/48x48/apps",
                                 hicolor + "/scalable", hicolor + "/scalable/apps", pixmaps})
    ::mkdir(dir.c_str(), 0700);
  auto touch = [](const std::string& path) { std::ofstream(path) << "icon"; };
  touch(hicolor + "/48x48/apps/player.png");
  touch(hicolor + "/scalable/apps/player.svg");
  touch(pixmaps + "/old.png");
  touch(root + "/secret.png");
  const std::vector<std::string> roots = {hicolor, pixmaps};
  EXPECT_EQ(iconFileFor("player", roots), hicolor + "/scalable/apps/player.svg");
  EXPECT_EQ(iconFileFor("old", roots), pixmaps + "/old.png");
  EXPECT_EQ(iconFileFor("missing", roots), "");
  EXPECT_EQ(iconFileFor("", roots), "");
  // A name from another process never leaves the icon folders.
  EXPECT_EQ(iconFileFor("../../secret", roots), "");
  EXPECT_EQ(iconFileFor(root + "/secret", roots), "");
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
