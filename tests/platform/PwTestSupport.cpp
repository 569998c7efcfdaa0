#include "PwTestSupport.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

using namespace hal::pw;

namespace pwtest {

namespace {

// A 16-bit stereo WAV file of the test sine, both channels alike.
void writeSine(const std::string& path, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
  const uint32_t dataBytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(static_cast<uint32_t>(kRate));
  u32(static_cast<uint32_t>(kRate) * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(32767 * kAmplitude * std::sin(2 * M_PI * kToneHz * i / kRate)));
    out.write(reinterpret_cast<const char*>(&v), 2);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

}  // namespace

bool eventually(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

PlayerWorld::~PlayerWorld() {
  stopPlayer();
  if (!sinePath_.empty()) std::remove(sinePath_.c_str());
}

bool PlayerWorld::connect(std::string* error) {
  observer_ = PwConnection::connect("tandrel-test-observer", kWait, error);
  return observer_ != nullptr;
}

uint32_t PlayerWorld::makeSink() {
  std::string error;
  sinkOwner_ = PwConnection::connect("tandrel-test-sink-owner", kWait, &error);
  if (!sinkOwner_) return 0;
  const std::string name = "tandrel-test-sink-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
  {
    PwLoopLock lock(sinkOwner_->loop());
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink",
        "audio.position", "[ FL FR ]", "adapter.auto-port-config", "{ mode = dsp monitor = true position = preserve }",
        nullptr);
    pw_core_create_object(sinkOwner_->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0);
    pw_properties_free(props);
  }
  observer_->waitUntil(
      [&](const PwGraph& g) {
        const PwNode* n = g.nodeByName(name);
        if (n && g.portsOf(n->id, PortDirection::In).size() == 2) sink_ = n->id;
        return sink_ != 0;
      },
      kWait);
  return sink_;
}

void PlayerWorld::startPlayer() {
  sinePath_ = "/tmp/tandrel-sine-" + std::to_string(getpid()) + "-" + std::to_string(++serial_) + ".wav";
  writeSine(sinePath_, 30);
  const std::string nodeName = "tandrel-sine-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
  // Without a session manager nobody splits the stream into ports: the
  // player asks its adapter to.
  const std::string props =
      "{ adapter.auto-port-config = { mode = dsp position = preserve } node.autoconnect = false node.name = " +
      nodeName + " }";
  std::vector<std::string> args = {"pw-play", "-P", props, sinePath_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&player_, "pw-play", nullptr, nullptr, argv.data(), environ), 0);
  uint32_t node = 0;
  ASSERT_TRUE(observer_->waitUntil(
      [&](const PwGraph& g) {
        const PwNode* n = g.nodeByName(nodeName);
        if (n && g.portsOf(n->id, PortDirection::Out).size() == 2) node = n->id;
        return node != 0;
      },
      kWait))
      << "pw-play did not appear with two output ports";
  playerNode_ = node;
  std::string error;
  links_ = observer_->linkNodes(node, sink_, kWait, &error);
  ASSERT_EQ(links_.size(), 2u) << error;
  ASSERT_TRUE(eventually([&] { return linksToSink() == 2; }));
}

void PlayerWorld::stopPlayer() {
  links_.clear();
  if (player_ <= 0) return;
  kill(player_, SIGTERM);
  int status = 0;
  waitpid(player_, &status, 0);
  player_ = 0;
}

size_t PlayerWorld::linksToSink() {
  PwGraph g = observer_->graph();
  size_t n = 0;
  for (const auto& [id, link] : g.links)
    if (link.outputNode == playerNode_ && link.inputNode == sink_) ++n;
  return n;
}

size_t PlayerWorld::linksInto(const std::string& name) {
  PwGraph g = observer_->graph();
  const PwNode* node = g.nodeByName(name);
  size_t n = 0;
  for (const auto& [id, link] : g.links)
    if (node && link.outputNode == playerNode_ && link.inputNode == node->id) ++n;
  return n;
}

void Recording::add(const float* data, uint32_t channelCount, uint32_t frames) {
  channels.store(channelCount);
  size_t n = count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < frames && n < samples.size(); ++i) samples[n++] = data[size_t(i) * channelCount];
  count.store(n, std::memory_order_release);
}

HalStatus Recording::proc(HalObjectID, const HalTimeStamp*, const HalBufferList* input, const HalTimeStamp*,
                          HalBufferList*, const HalTimeStamp*, void* context) {
  if (!input || input->count == 0 || !input->buffers[0].data || input->buffers[0].channels == 0) return kHalNoError;
  const HalBuffer& b = input->buffers[0];
  static_cast<Recording*>(context)->add(static_cast<const float*>(b.data), b.channels,
                                        b.byteSize / (4 * b.channels));
  return kHalNoError;
}

void Recording::measure(size_t frames, double* rms, double* crossingsPerSecond) const {
  const size_t end = count.load(std::memory_order_acquire);
  const size_t begin = end > frames ? end - frames : 0;
  double sum = 0;
  size_t crossings = 0;
  for (size_t i = begin; i < end; ++i) {
    sum += double(samples[i]) * samples[i];
    if (i > begin && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  const size_t n = end - begin;
  *rms = n ? std::sqrt(sum / n) : 0;
  *crossingsPerSecond = n ? crossings * kRate / n : 0;
}

}  // namespace pwtest
