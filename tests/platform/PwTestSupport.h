// Helpers for tests against the private PipeWire server scripts/test.sh
// starts: a real player (pw-play of a generated sine) linked into a sink of
// the test's own, the links between them, and an IO procedure that records
// what a device hears and measures it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PwConnection.h"
#include "hal/HalClient.h"

namespace pwtest {

constexpr int kWait = 5000;
constexpr double kRate = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;

// Polls `done` every 20 ms until it holds or `timeoutMs` passed.
bool eventually(const std::function<bool()>& done, int timeoutMs = kWait);

// A sink of the test's own (tests share the server and run in parallel) and a
// pw-play of a sine of kToneHz at kAmplitude, both channels alike.
class PlayerWorld {
 public:
  PlayerWorld() = default;
  ~PlayerWorld();
  PlayerWorld(const PlayerWorld&) = delete;
  PlayerWorld& operator=(const PlayerWorld&) = delete;

  // Connects the observer; false (with `*error`) when no server answers.
  bool connect(std::string* error);
  // Makes the sink; 0 when that failed.
  uint32_t makeSink();
  // Starts pw-play and links it into the sink, as a session manager would
  // (fails the test when that fails).
  void startPlayer();
  void stopPlayer();
  // Removes the links into the sink that startPlayer made.
  void stopLinks() { links_.clear(); }
  // Links from the player's node into the sink.
  size_t linksToSink();
  // Links from the player's node into the node called `name`.
  size_t linksInto(const std::string& name);

  pid_t player() const { return player_; }
  uint32_t playerNode() const { return playerNode_; }
  uint32_t sink() const { return sink_; }
  hal::pw::PwConnection& observer() { return *observer_; }

 private:
  std::shared_ptr<hal::pw::PwConnection> observer_, sinkOwner_;
  std::vector<std::unique_ptr<hal::pw::PwLinkHandle>> links_;
  uint32_t sink_ = 0, playerNode_ = 0;
  std::string sinePath_;
  pid_t player_ = 0;
  int serial_ = 0;
};

// Samples a device hears on its first input channel, up to a fixed capacity,
// written without locks or allocation.
struct Recording {
  explicit Recording(size_t capacity) : samples(capacity, 0.0f) {}
  std::vector<float> samples;
  std::atomic<size_t> count{0};
  std::atomic<uint32_t> channels{0};

  // Appends `frames` frames of `channel` 0 of interleaved `data` (real-time safe).
  void add(const float* data, uint32_t channelCount, uint32_t frames);
  // An IO procedure whose context is a Recording.
  static HalStatus proc(HalObjectID, const HalTimeStamp*, const HalBufferList* input, const HalTimeStamp*,
                        HalBufferList*, const HalTimeStamp*, void* context);
  // Root mean square and zero crossings per second of the last `frames`
  // frames recorded.
  void measure(size_t frames, double* rms, double* crossingsPerSecond) const;
};

}  // namespace pwtest

