// A simulated hardware device: streams and properties from its description,
// inputs that play test signals (plus whatever loopback cables carry into
// them), outputs that can be captured and feed cables.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "CycleShared.h"
#include "Device.h"
#include "DeviceFile.h"
#include "Recorder.h"
#include "Signal.h"

namespace hal {

class SimDevice;

class SimStream : public Object {
 public:
  SimStream(HalObjectID id, HalObjectID device, bool input, uint32_t startingChannel, const SimStreamSpec& spec,
            SimDevice& owner);
  HalClassID classID() const override { return kHalClassStream; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;

  bool input() const { return input_; }
  const SimStreamSpec& spec() const { return spec_; }

 private:
  HalObjectID device_;
  bool input_;
  uint32_t startingChannel_;
  SimStreamSpec spec_;
  SimDevice& owner_;
};

// What a device's output history keeps for loopback cables (and a playing
// process's output for the taps that hold it): frames by output sample time,
// one writer (an IO cycle), readers on other IO threads.
struct HistoryRing {
  static constexpr int64_t kFrames = int64_t(1) << 17;
  static constexpr int64_t kMargin = 16384;  // frames a reader stays clear of the writer
  explicit HistoryRing(uint32_t channels);

  // Writer: forgets everything when the device's IO run changed; the run
  // then starts at frame `t0`.
  void followRun(uint64_t run, int64_t t0) {
    if (runId.load(std::memory_order_relaxed) == run) return;
    head.store(INT64_MIN, std::memory_order_release);
    runId.store(run, std::memory_order_release);
    validFrom.store(t0, std::memory_order_release);
  }
  void store(int64_t frame, uint32_t channel, float value) {
    samples[static_cast<size_t>(frame & (kFrames - 1)) * channels + channel].store(value, std::memory_order_relaxed);
  }
  // Frames before `end` are written.
  void publish(int64_t end) { head.store(end, std::memory_order_release); }
  // Reader: the sample of frame `index`, 0 when it is not (or no longer) held.
  float sampleAt(int64_t index, uint32_t channel) const;
  // Reader: the first `count` channels of frame `index`, judged held or not
  // against one load of the head, so the frame comes whole or as silence:
  // channel by channel, a head published between two reads would give one
  // channel silence and the next its sample.
  void frameAt(int64_t index, float* out, uint32_t count) const;

  uint32_t channels;
  std::unique_ptr<std::atomic<float>[]> samples;  // kFrames × channels
  std::atomic<uint64_t> runId{0};
  std::atomic<int64_t> validFrom{0};
  std::atomic<int64_t> head{INT64_MIN};  // one past the last frame written
};

struct Cable {
  uint32_t id = 0;
  std::shared_ptr<SimDevice> source;
  uint32_t sourceChannel = 0;
  uint32_t inputChannel = 0;
  uint32_t delayFrames = 0;
};

class SimDevice : public Device {
 public:
  SimDevice(ServerState& server, const SimDeviceSpec& spec);
  // Creates the device's stream objects (after the device is registered).
  void createStreams();
  const std::vector<std::shared_ptr<SimStream>>& streams() const { return streams_; }

  HalClassID classID() const override { return kHalClassDevice; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;
  HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) override;

  const SimDeviceSpec& spec() const { return spec_; }
  std::string uid() const override { return spec_.uid; }
  double nominalRate() const;
  uint32_t bufferFrames() const;

  // Test controls.
  HalStatus setInputSignal(uint32_t channel, const HalSignal& signal, std::string* error);
  HalStatus startCapture(uint64_t maxFrames);
  HalStatus stopCapture();
  std::shared_ptr<const Recorder> capture() const;
  HalStatus addCable(const Cable& cable);
  bool removeCable(uint32_t id);
  void removeAllCables();
  // Makes sure the output history exists (cables read it).
  HistoryRing* history();
  uint32_t outputLatencyOf(uint32_t channel) const;

 protected:
  HalStatus beginIO(IOFormat* format) override;
  HalStatus startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) override;
  void endIO() override {}
  void readInput(const CycleTimes& times, IOBuffers& io) override;
  void writeOutput(const CycleTimes& times, IOBuffers& io) override;

 private:
  struct InputSources {
    std::vector<std::shared_ptr<const SignalSource>> perChannel;
  };
  struct CableSet {
    std::vector<Cable> cables;
  };
  // Publishes a value this device's cycles read; returns once they no longer
  // hold the previous one.
  template <class T>
  void replace(CycleShared<T>& value, std::shared_ptr<T> next) {
    value.publish(std::move(next), [this] { waitCycleBoundary(); });
  }

  SimDeviceSpec spec_;
  std::vector<std::shared_ptr<SimStream>> streams_;
  std::vector<uint32_t> inputLatencyPerChannel_, outputLatencyPerChannel_;

  mutable std::mutex propMutex_;
  double rate_;
  uint32_t frames_;

  mutable std::mutex controlMutex_;  // signals, cables, captures
  CycleShared<const InputSources> sources_;
  CycleShared<const CableSet> cables_;
  CycleShared<Recorder> capture_;           // null while not capturing
  std::shared_ptr<const Recorder> recording_;  // the last capture started
  std::unique_ptr<HistoryRing> historyOwner_;
  std::atomic<HistoryRing*> history_{nullptr};
};

}  // namespace hal
