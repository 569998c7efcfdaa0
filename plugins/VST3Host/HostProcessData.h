#pragma once
// The process data of one audio processor, shaped after its audio buses:
// one AudioBusBuffers record and one channel-pointer array per bus, and no
// sample memory of its own. Each block points the channel arrays at the
// caller's buffers, so processing never allocates.

#include <vector>

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"

namespace qev::vst3 {

class HostProcessData {
 public:
  HostProcessData();
  HostProcessData(const HostProcessData&) = delete;
  HostProcessData& operator=(const HostProcessData&) = delete;

  // Sizes the records for the component's audio buses as they are now (call
  // after the bus arrangements are set) for 32-bit samples. Every channel
  // pointer starts empty.
  void prepare(Steinberg::Vst::IComponent& component);
  void unprepare();

  Steinberg::Vst::ProcessData data;

  // Channel-pointer array of one bus (direction kInput or kOutput); null when
  // the bus does not exist.
  Steinberg::Vst::Sample32** channels(Steinberg::Vst::BusDirection direction, Steinberg::int32 bus);
  // Channel count of one bus; 0 when the bus does not exist.
  Steinberg::int32 channelCount(Steinberg::Vst::BusDirection direction, Steinberg::int32 bus) const;

 private:
  struct Direction {
    std::vector<Steinberg::Vst::AudioBusBuffers> buses;
    std::vector<std::vector<Steinberg::Vst::Sample32*>> pointers;
  };
  Direction& side(Steinberg::Vst::BusDirection direction) {
    return direction == Steinberg::Vst::kInput ? inputs_ : outputs_;
  }
  const Direction& side(Steinberg::Vst::BusDirection direction) const {
    return direction == Steinberg::Vst::kInput ? inputs_ : outputs_;
  }
  void prepareSide(Steinberg::Vst::IComponent& component, Steinberg::Vst::BusDirection direction);

  Direction inputs_;
  Direction outputs_;
};

}  // namespace qev::vst3
