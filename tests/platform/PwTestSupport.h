// Helpers for tests against the private PipeWire server scripts/test.sh
// starts: a real player (a program of the tests' own playing the test sine)
// linked into a sink of the test's own, the links between them, and an IO
// procedure that records what a device hears and measures it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "PwConnection.h"
#include "PwGraphCycles.h"
#include "SineJudge.h"
#include "TestSine.h"

#include <pipewire/stream.h>
#include <spa/node/io.h>

struct pw_proxy;
#include "hal/HalClient.h"

namespace pwtest {

class LiveStream;

constexpr int kWait = 5000;

// Destroys the nodes `owner` made (its proxies are its own to free), then
// the connection.
void dropOwner(std::shared_ptr<hal::pw::PwConnection>& owner, std::vector<pw_proxy*>& nodes);

// Polls `done` every 20 ms until it holds or `timeoutMs` passed.
bool eventually(const std::function<bool()>& done, int timeoutMs = kWait);

// Links `outputNode` into `inputNode` as PwConnection::linkNodes does, and
// again while a port it found is gone by the time the server makes the
// link, or while a side has no ports at all for the moment: a program's stream (pw-record, pw-play) gives its ports anew once it
// settles its format, which a test that saw the first ones may meet. Empty
// (and `error` says why) when no link came within kWait.
std::vector<std::unique_ptr<hal::pw::PwLinkHandle>> linkProgram(hal::pw::PwConnection& connection,
                                                                uint32_t outputNode, uint32_t inputNode,
                                                                std::string* error);

// A stereo 32-bit float WAV file of the test sine (kToneHz at kAmplitude),
// both channels alike.
void writeSine(const std::string& path, double seconds);
// The head of a stereo 32-bit float WAV file at kRate whose data holds
// `dataBytes` (kUnsetWavLength: a stream whose length is not known).
inline constexpr uint32_t kUnsetWavLength = 0xFFFFFFFFu;
void writeStereoFloatWavHead(std::ostream& out, uint32_t dataBytes);

// Starts a PipeWire program (pw-play, pw-record, pw-loopback, the tests'
// own) found on the PATH or by its path, with the test's environment and
// `extraEnvironment`; its process id, or 0 when it did not start. PipeWire's own programs fill and
// drain their streams on their main thread, which a busy machine holds up
// long enough to break their own sound now and then; where the machine
// allows it, the main thread runs at a real-time priority below the
// server's audio threads, as a player or recorder of a real audio
// application does.
pid_t startProgram(std::vector<std::string> args, const std::vector<std::string>& extraEnvironment = {});
// Runs `pw-metadata` with `args` and waits for it; whether it succeeded.
bool runMetadata(std::vector<std::string> args);

// A sink of the test's own (tests share the server and run in parallel) and a
// player (tandrel_test_program under a name of its own) of a sine of kToneHz
// at kAmplitude, both channels alike.
class PlayerWorld {
 public:
  PlayerWorld();
  ~PlayerWorld();
  PlayerWorld(const PlayerWorld&) = delete;
  PlayerWorld& operator=(const PlayerWorld&) = delete;

  // Connects the observer; false (with `*error`) when no server answers.
  bool connect(std::string* error);
  // Makes the sink; 0 when that failed.
  uint32_t makeSink();
  // Starts the audio server on the PipeWire backend (`*started` is set
  // once it runs, for the test to stop it), with the plug-ins of
  // `plugInFolder` and its storage in `storageFolder` when given, and makes
  // the sink; fails the test when either fails.
  void startServerWithSink(bool* started, const std::string& plugInFolder = "",
                           const std::string& storageFolder = "");
  // Starts the player and links it into the sink, as a session manager would
  // (fails the test when that fails).
  void startPlayer();
  void stopPlayer();
  // Starts a recorder of the same program (the same binary, so the same
  // application name and bundle id as the player) and waits until its
  // capture stream is there; it records nothing that the tests look at.
  void startRecorder();
  void stopRecorder();
  // Removes the links into the sink that startPlayer made.
  void stopLinks() { links_.clear(); }
  // What reaches the sink, recorded from its monitor in a stream of the
  // test's own from the first call on: the reference for what a capture of
  // the player gives.
  LiveStream& atSink();
  // The player's own sine, which it also plays into a virtual source of the
  // test's own (muting keeps a program's links into a source), recorded
  // from that source on the graph's clock from the first call on: the
  // reference for a capture of the player kept off its sink (whether the
  // machine held the graph over the same stretch). The player's own late
  // cycles, which cost its capture what they would cost its sink, show
  // there; in a sine of the test's own, a chain without the player's
  // process, they did not. Call after startPlayer().
  LiveStream& playerReference();
  // Links from the player's node into the sink.
  size_t linksToSink();
  // Links from the player's node into the node called `name`.
  size_t linksInto(const std::string& name);

  pid_t player() const { return player_; }
  pid_t recorder() const { return recorder_; }
  // The player's binary name: its application name and bundle id (known
  // before it starts).
  const std::string& playerName() const { return playerName_; }
  uint32_t playerNode() const { return playerNode_; }
  uint32_t sink() const { return sink_; }
  hal::pw::PwConnection& observer() { return *observer_; }

 private:
  std::shared_ptr<hal::pw::PwConnection> observer_, sinkOwner_;
  std::vector<std::unique_ptr<hal::pw::PwLinkHandle>> links_;
  pw_proxy* sinkProxy_ = nullptr;  // the sink goes with it
  std::unique_ptr<LiveStream> atSink_, playerRecorder_;
  std::vector<std::unique_ptr<hal::pw::PwLinkHandle>> sinkTaps_, playerReferenceLinks_;
  pw_proxy* playerSourceProxy_ = nullptr;  // the virtual source of playerReference()
  // Makes a stereo null-audio node of `mediaClass` called `name` (its
  // proxy, which it goes with, in `*proxy`) and waits until it has its two
  // input ports and `outputs` output ports; its id, 0 when that failed.
  uint32_t makeStereoNode(const std::string& name, const char* mediaClass, size_t outputs, pw_proxy** proxy);
  // The node of the stream called `name` once it has two ports of `direction`.
  uint32_t streamNode(const std::string& name, hal::pw::PortDirection direction);
  // Copies the tests' program (tandrel_test_program) under the player's name
  // once (a running binary cannot be written again).
  void copyProgram();
  // Starts the copy in `mode` ("--playback", "--record"), its stream named
  // `nodeName`.
  void spawnProgram(const char* mode, const std::string& nodeName, pid_t* pid);
  static void stopProgram(pid_t* pid);

  uint32_t sink_ = 0, playerNode_ = 0;
  std::string playerName_, playerPath_;
  pid_t player_ = 0, recorder_ = 0;
  bool programCopied_ = false;
  int serial_ = 0;
};

// Starts the process's watch on the machine (MachineHoldWatch), once; it
// runs until the process ends. A live recording starts it: a stall of a CPU
// that one of the process's audio threads was on, or of every CPU, marks
// the recordings' frames as a hold of tandrel's threads does (heldFrames).
void watchTheMachine();

// Samples a device hears on its first input channel, up to a fixed capacity,
// written without locks or allocation.
struct Recording {
  explicit Recording(size_t capacity) : samples(capacity, 0.0f), cycles(capacity / 32 + 16) { watchTheMachine(); }
  std::vector<float> samples;
  std::atomic<size_t> count{0};
  std::atomic<uint32_t> channels{0};
  // (first frame, host time in ns) of each IO cycle proc() took, preallocated
  // for cycles of 32 frames and more.
  std::vector<std::pair<size_t, int64_t>> cycles;
  std::atomic<size_t> cycleCount{0};

  // Appends `frames` frames of `channel` 0 of interleaved `data`, noting
  // the cycle's host time (ns; 0: now) in `cycles` (real-time safe).
  void add(const float* data, uint32_t channelCount, uint32_t frames, int64_t hostNs = 0);
  // An IO procedure whose context is a Recording.
  static HalStatus proc(HalObjectID, const HalTimeStamp*, const HalBufferList* input, const HalTimeStamp*,
                        HalBufferList*, const HalTimeStamp*, void* context);
  // Waits until the recording, from the moment of the call, holds a quarter
  // second of tone (in 20 ms blocks with signal; blocks lost to an overloaded
  // machine's dropouts do not count), then gives the median level (root
  // mean square) and frequency of those blocks. False when that much tone
  // did not come within `timeoutMs`.
  bool awaitTone(double* rms, double* hz, int timeoutMs = 10000);
  // The recording as the judge reads it (one channel), from the frames it
  // holds now on, with the places the machine held tandrel's own audio
  // threads marked (Track::heldCycles).
  Track track(const std::string& what, const SineWant& want) const;
};

// The frames of a recording whose cycles (first frame, CLOCK_MONOTONIC ns;
// the first `count` of `cycles`) fall in [first, end) at which the machine
// held one of tandrel's own audio threads (hal::heldCyclesSince), or the
// machine's watch saw a CPU stalled that one of the process's audio
// threads was on, or every CPU (watchTheMachine): the first frame of the
// recording's first cycle from the held time's start on.
std::vector<size_t> heldFrames(const std::vector<std::pair<size_t, int64_t>>& cycles, size_t count, size_t first,
                               size_t end);

// How far a tone may be off its pitch over a judged stretch: a settled ring
// of tandrel's is within 15 ppm, but the rings of a configuration just
// applied take their fill to its target over several seconds, and on two
// busy cores one was measured 316 ppm high from the 8th to the 12th second
// (32 frames under a quantum of 2048). A ring held off its target, at the
// edge of its correction, is 800 ppm and more off; a steady 0.05 % fails.
constexpr double kPitchOverAStretch = 400e-6;

// The fault every judged stretch of the PipeWire tests must catch however
// the machine runs: a chain that breaks every 3 s (JudgeSettings::caughtEvery).
constexpr double kCaughtEvery = 3;

// The test tone as a capture must give it: its level within 0.05, its pitch
// within kPitchOverAStretch, no break of the sine.
SineWant captureTone();

// The judge's settings for the test tone: a stretch of 8 s, more where the
// reference broke over too much of one, up to `deadline` seconds of
// recording, lone breaks passed over as kCaughtEvery allows.
JudgeSettings judging(double deadline = 24);

// Why a test whose verdict is `v` skips: where the machine could not hold
// PipeWire's own chain (the reference) well enough to judge tandrel's, or
// the holds of tandrel's threads left too little to judge, the case tells
// nothing of tandrel and says so; "" for any other verdict. What tandrel's
// presence costs the graph is measured apart, in the cycle-cost benchmark.
std::string notJudged(const Verdict& v, const std::string& where = std::string());

// Expects `v` to be a pass (`context` heads its message where it is not),
// and prints a pass that excused or passed over breaks of tandrel's, each
// with its place and reason.
void expectPassed(const Verdict& v, const std::string& context = std::string());

// Judges a stretch of `recording` from now on against the same stretch of
// `reference` (both channels) for the capture tone.
Verdict judgeTone(const Recording& recording, const LiveStream& reference, const std::string& referenceName,
                  double deadline = 24);

// How a recorder takes its cycles.
enum class Recorder {
  // What the graph hands it, frame after frame, whenever it comes.
  kContent,
  // The same, and where the graph's clock ran on a cycle without the
  // recorder (its chain finished a cycle too late: a sound card at its end
  // would have played or heard nothing for it), a break of the recording,
  // found as tandrel's PipeWire inputs find the graph time that passed
  // without them (hal::pw::GraphCycleClock), marked at the frame
  // (Track::lateCycles). The frames themselves go on seamlessly there, also
  // where the late cycle's audio comes in a second callback, and tandrel's
  // engine, which runs on a clock of its own, breaks there or reads a
  // quantum late: judged against such frames alone, a late chain of
  // PipeWire's own was tandrel's fault. Only marked, not filled with
  // silence: the recording keeps its frames in step with the other
  // recorders of the test.
  kOnTheGraphsClock,
};

// A stereo stream of the test's own: a player of the test sine with a
// phase that runs on across its buffers, or a recorder into a preallocated
// buffer. It notes the graph's quantum of its last cycle. Its data thread
// is its connection's, real-time where the machine allows it.
class LiveStream {
 public:
  LiveStream(hal::pw::PwConnection& connection, const std::string& name, bool capture, double seconds = 0,
             Recorder recorder = Recorder::kContent);
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  const std::string& name() const { return name_; }
  // Frames recorded so far (interleaved stereo in recorded()).
  size_t frames() const { return frames_.load(std::memory_order_acquire); }
  const std::vector<float>& recorded() const { return recorded_; }
  // The graph's quantum in the stream's last cycle (0 before the first).
  uint32_t quantum() const { return quantum_.load(std::memory_order_acquire); }
  // CLOCK_MONOTONIC (ns) of the graph cycle that delivered recorded frame
  // `frame` (0 before the first): a break in it came from what the graph
  // read in that cycle.
  int64_t cycleTimeOf(size_t frame) const;
  // The first recorded frame from which on both channels have had sound
  // (the size while one has none).
  size_t firstSound() const;
  // The recording as the judge reads it, `channels` judged each with what
  // it must show, from the frames it holds now on.
  Track track(const std::string& what, std::vector<std::pair<uint32_t, SineWant>> channels) const;

 private:
  static void onProcess(void* data);
  // Whether the graph's clock ran on a cycle or more without this recorder
  // before the cycle at `position` (data thread).
  bool ranLate(const spa_io_position* position);

  hal::pw::PwConnection& connection_;
  const bool capture_;
  const Recorder recorder_;
  const std::string name_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<spa_io_position*> position_{nullptr};
  std::atomic<uint32_t> quantum_{0};
  std::vector<float> recorded_;
  std::atomic<size_t> frames_{0};
  // (first frame, CLOCK_MONOTONIC ns) of each recording cycle, preallocated
  // for the recording at quanta of 32 and more.
  std::vector<std::pair<size_t, int64_t>> cycles_;
  std::atomic<size_t> cycleCount_{0};
  hal::pw::GraphCycleClock graphCycles_;  // Recorder::kOnTheGraphsClock
  std::vector<size_t> lateAt_;            // its marks, preallocated
  std::atomic<size_t> lateCount_{0};
  uint64_t played_ = 0;
};


}  // namespace pwtest

