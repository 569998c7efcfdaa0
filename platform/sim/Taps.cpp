// Process taps, and the aggregate devices through which clients read them.
#include <algorithm>
#include <cmath>

#include "Formats.h"
#include "Processes.h"
#include "Server.h"
#include "StreamFacts.h"

namespace hal {

// ---------------------------------------------------------------------------
// Taps

ProcessTap::ProcessTap(HalObjectID id, const HalTapDescription& d, std::string tapUID, double tapRate)
    : Tap(id, d, std::move(tapUID), tapRate), state(std::make_shared<TapState>()) {
  state->muteBehavior = d.muteBehavior;
}

// ---------------------------------------------------------------------------
// Aggregate devices

TapAggregateDevice::TapAggregateDevice(ServerState& server, std::string uid, std::string name, bool isPrivate,
                                       std::vector<std::shared_ptr<ProcessTap>> taps)
    : TapAggregate(server, std::move(uid), std::move(name), isPrivate, {taps.begin(), taps.end()}),
      taps_(std::move(taps)) {}

HalStatus TapAggregateDevice::beginIO(IOFormat* format) {
  fillIOFormat(format);
  scratch_.assign(size_t(2) * format->frames, 0.0f);
  // From now on the taps are read: processes they mute while tapped go quiet.
  for (const auto& tap : taps_) tap->state->readers.fetch_add(1, std::memory_order_acq_rel);
  return kHalNoError;
}

HalStatus TapAggregateDevice::startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
  ownClockTimeline(format, now, line, firstN);
  return kHalNoError;
}

void TapAggregateDevice::endIO() {
  for (const auto& tap : taps_) tap->state->readers.fetch_sub(1, std::memory_order_acq_rel);
}

void TapAggregateDevice::readInput(const CycleTimes& times, IOBuffers& io) {
  const uint32_t frames = times.frames;
  std::fill_n(io.inData.data(), size_t(io.inChannels) * frames, 0.0f);
  // Host time of the first input frame; each tapped process contributes the
  // frames it played for the output sample times of its own device at the
  // same host times (nearest sample), so the tap follows each device's clock.
  const double hostTicks = static_cast<double>(times.line.anchorHost) +
                           (times.input.sampleTime - times.line.anchorSample) * 1e9 / times.line.rate;
  float* stream = io.inData.data();
  float* scratch = scratch_.data();
  for (const auto& tap : taps_) {
    const uint32_t channels = tap->channels();
    for (const auto& member : tap->members().sessions) {
      PlaySession& s = *member;
      const ClockSnapshot src = s.device->clock().read();
      const uint64_t run = s.feed.runId.load(std::memory_order_acquire);
      if (!src.valid || run != src.runId) continue;
      const double start = src.line.anchorSample +
                           (hostTicks - static_cast<double>(src.line.anchorHost)) * src.line.rate / 1e9;
      const double step = src.line.rate / times.line.rate;
      for (uint32_t i = 0; i < frames; ++i) {
        const int64_t index = static_cast<int64_t>(std::floor(start + i * step + 0.5));
        s.feed.frameAt(index, scratch + 2 * i, 2);
      }
      // A device that restarted while we read may have mixed two runs.
      if (s.feed.runId.load(std::memory_order_acquire) != run) continue;
      for (uint32_t i = 0; i < frames; ++i) {
        if (channels == 1) {
          stream[i] += 0.5f * (scratch[2 * i] + scratch[2 * i + 1]);
        } else {
          stream[2 * i] += scratch[2 * i];
          stream[2 * i + 1] += scratch[2 * i + 1];
        }
      }
    }
    stream += size_t(channels) * frames;
  }
}

void TapAggregateDevice::writeOutput(const CycleTimes&, IOBuffers&) {}

}  // namespace hal
