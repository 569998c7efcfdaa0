// The PipeWire server's audio sources and sinks as hardware devices.
//
// Each source or sink node becomes a device with one stream: a source's
// output ports are its input channels, a sink's input ports its output
// channels. While the device's IO runs, a PipeWire filter node of ours with
// one DSP port per channel is linked to the node, and the filter's process
// callback (on PipeWire's data thread) runs the device's cycles: the
// PipeWire graph is the device's clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "PwConnection.h"
#include "PwGraphCycles.h"
#include "PwHeldCycles.h"

struct pw_filter;
struct spa_io_position;
struct spa_io_clock;
struct spa_loop;

namespace hal {
class ServerState;
}

namespace hal::pw {

// The property that marks the nodes tandrel publishes itself; they are
// never taken for hardware.
inline constexpr const char* kTandrelNodeKey = "tandrel.node";

// What a node offers as a device, read from the registry mirror.
struct PwDeviceFacts {
  uint32_t nodeId = 0;
  std::string uid;           // node.name
  std::string name;          // node.description, else node.nick, else node.name
  std::string manufacturer;  // device.vendor.name, else "PipeWire"
  uint32_t transport = 0;
  bool input = false;                 // a source: the device records
  std::vector<std::string> channels;  // audio.channel of each port, in port order
  double rate = 48000;                // the graph's clock rate
  uint32_t quantum = 512;             // the graph's quantum
  uint32_t smallestQuantum = 0;       // the least the graph runs at (0: no limit)
  uint32_t latency = 0;               // the node's own latency in frames

  bool sameDevice(const PwDeviceFacts& other) const {
    return nodeId == other.nodeId && uid == other.uid && input == other.input && channels == other.channels;
  }
};

// The facts of `node` as a device; nullopt when it is none (not an audio
// source or sink, one of tandrel's own nodes, or without ports). A node
// whose ports are still being announced is none yet: `*pending` is set.
std::optional<PwDeviceFacts> deviceFactsFor(const PwGraph& graph, const PwNode& node, bool* pending = nullptr);
// The graph's clock rate (settings clock.rate, else the node's audio.rate,
// else 48000) and quantum (settings clock.quantum, else 1024).
double graphRate(const PwGraph& graph, const PwNode* node);
uint32_t graphQuantum(const PwGraph& graph);
// The smallest quantum the graph runs at whatever its nodes ask for: a
// forced quantum (settings clock.force-quantum), else its lower limit
// (clock.min-quantum); 0 when the settings name neither. A node that asks
// for less still gets its buffers in quanta this large.
uint32_t graphSmallestQuantum(const PwGraph& graph);

class PwDevice;

class PwDeviceStream : public Object {
 public:
  PwDeviceStream(HalObjectID id, PwDevice& owner) : Object(id), owner_(owner) {}
  HalClassID classID() const override { return kHalClassStream; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;

 private:
  PwDevice& owner_;
};

class PwDevice : public Device {
 public:
  static constexpr uint32_t kMinFrames = 32, kMaxFrames = 4096;
  // The largest graph quantum a process callback takes (PipeWire's own limit).
  static constexpr uint32_t kMaxQuantum = 8192;

  PwDevice(ServerState& server, std::shared_ptr<PwConnection> connection, PwDeviceFacts facts);
  ~PwDevice() override;
  // Creates the stream object (after the device is registered).
  void createStream();
  const std::shared_ptr<PwDeviceStream>& stream() const { return stream_; }

  PwDeviceFacts facts() const;
  uint32_t nodeId() const { return nodeId_; }
  bool isInput() const { return input_; }
  uint32_t channels() const { return channels_; }
  double nominalRate() const;
  uint32_t bufferFrames() const;
  uint32_t latencyFrames() const;
  uint32_t safetyOffset() const;
  // The graph's rate or quanta changed: takes the new values (IO restarts
  // when the rate or the buffer size changed) and tells the listeners.
  void graphChanged(const PwDeviceFacts& facts);
  // Process callbacks run so far (for the tests), and the PipeWire node of
  // the running IO's filter (0 while IO is stopped).
  uint64_t processCalls() const { return processCalls_.load(std::memory_order_relaxed); }
  uint32_t filterNodeId() const { return filterNodeId_.load(std::memory_order_acquire); }

  // An input's process callback in the graph's cycle `clock` of `q` frames
  // (`repeated`: those of the callback before, bit for bit), on the
  // filter's cycles `cycles` (and the graph's rate kept in `rate`), with IO
  // at `runFrames` frames a buffer: what the callback puts into the
  // device's FIFO and, in `advance` (unless the cycle is the run's first),
  // how far it moves the device's time. Data thread; static, so that the
  // stepped tests run the device's own rule.
  static GraphCycleClock::Put inputCallback(GraphCycleClock& cycles, double* rate, uint32_t runFrames,
                                            const spa_io_clock& clock, uint32_t q, bool repeated,
                                            int64_t* advance);

  std::string uid() const override { return uid_; }
  HalClassID classID() const override { return kHalClassDevice; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;
  HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) override;

 protected:
  HalStatus beginIO(IOFormat* format) override;
  HalStatus startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) override;
  void endIO() override;
  std::unique_ptr<IORunner> makeRunner() override;
  void followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) override;
  void readInput(const CycleTimes& times, IOBuffers& io) override;
  void writeOutput(const CycleTimes& times, IOBuffers& io) override;

 private:
  class Runner;
  struct Filter;
  friend class Runner;

  static void onProcess(void* data, spa_io_position* position);
  static GraphCycleClock::Step followGraph(GraphCycleClock& cycles, double* rate, bool input, uint32_t runFrames,
                                           const spa_io_clock& clock, uint32_t q, uint32_t* longer);
  void process(spa_io_position* position);
  // Takes an input's buffers for the callback (once each: a callback gets
  // a buffer once) and tells whether they are those of the callback
  // before, bit for bit.
  bool takeInputBuffers(uint32_t q);
  // Stops cycles from starting and returns once none runs (at once on the
  // data thread itself).
  void disarm();
  void destroyFilter();
  // Runs `restart` (an IO restart for a new buffer size) keeping the
  // filter node and its links: only the node's latency changes.
  void keepingFilter(const std::function<void()>& restart);
  static int reconcileOnLoop(spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size,
                             void* user);

  const std::shared_ptr<PwConnection> connection_;
  const uint32_t nodeId_;
  const std::string uid_;
  const bool input_;
  const uint32_t channels_;
  std::shared_ptr<PwDeviceStream> stream_;

  // The buffer size a client asked for (else the graph's quantum), and the
  // one IO runs with: never below the graph's smallest quantum, since the
  // filter's buffers come a quantum at a time and a smaller buffer would
  // only run its cycles in bursts that its clients do not expect.
  uint32_t requestedFramesLocked() const;
  // The longest stretch of skipped graph cycles the IO bridges with silence
  // (input) or dropped frames (output), as a running sound card would; a
  // longer one starts the device's timeline afresh.
  static uint32_t bridgedLossFrames(const GraphCycleClock& cycles, uint32_t frames) {
    return 8 * std::max(frames, cycles.quantum());
  }
  uint32_t bufferFramesLocked() const;

  mutable std::mutex propMutex_;
  PwDeviceFacts facts_;   // under propMutex_
  uint32_t frames_ = 0;   // under propMutex_; 0: the graph's quantum
  std::vector<double> rates_;

  // IO (control side, under the device's control mutex).
  std::unique_ptr<Filter> filter_;
  // While above 0, an IO stop keeps the filter for the restart that follows.
  std::atomic<int> keepFilter_{0};
  // The node latency a kept filter asks for once its IO runs again ("" for
  // none). Set by beginIO and taken by keepingFilter, both under the
  // device's control lock.
  std::string latencyToAsk_;
  uint32_t runFrames_ = 0;
  uint32_t runSafety_ = 0;

  // Data thread.
  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> processSeq_{0};  // odd while a process callback runs
  std::atomic<uint64_t> processCalls_{0};
  std::atomic<uint32_t> filterNodeId_{0};
  std::vector<void*> ports_;                 // filter port data, one per channel
  std::vector<const float*> inputBuffers_;   // an input's buffers of the callback, one per channel
  std::vector<std::vector<float>> lastInput_;  // and those of the callback before, preallocated
  uint32_t lastInputFrames_ = 0;             // their frames (0: none to compare with)
  std::vector<std::vector<float>> fifo_;     // per channel, preallocated
  uint32_t fifoFill_ = 0;                    // frames held in every channel's FIFO
  // The filter's cycles on the graph's clock: the time lost between them,
  // the last one's start and length.
  GraphCycleClock cycles_;
  HeldCycleWatch held_;  // the cycles it missed while the machine held its thread
  // The device's sample time at the start of the current graph cycle: it
  // advances by each cycle's quantum, by the time the graph lost when it
  // skipped cycles, and by what an input's second callbacks in a cycle put
  // beyond the graph's time (inputCallback).
  int64_t startN_ = 0;
  bool based_ = false;  // the sample time is based on the current timeline
  int64_t quantumSample_ = 0;
  double quantumRate_ = 48000;
};

}  // namespace hal::pw
