// How the PipeWire backend reads the registry: which clients are
// applications, which processes have audio streams and whether they run, how
// a playback stream's channels go into a tap's two channels, and where an
// application's icon comes from. Plain data, no server.
#include <gtest/gtest.h>
#include <pipewire/node.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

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
