/*
 * Builds the bus records that a processor receives with each block. For each direction, one list
 * holds the bus records and a parallel list holds their channel-pointer arrays; the records point
 * into those arrays, and data points at the records. prepare() must run before the channel arrays
 * can be filled, and again whenever the bus layout changes.
 */
#include "VST3Host/HostProcessData.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace qev::vst3 {

HostProcessData::HostProcessData() { unprepare(); }

void HostProcessData::prepareSide(IComponent& component, BusDirection direction) {
  Direction& target = side(direction);
  const int32 count = component.getBusCount(kAudio, direction);
  target.buses.assign(count > 0 ? static_cast<std::size_t>(count) : 0, AudioBusBuffers{});
  // Both lists get their final size before any address is taken, since a later resize could leave
  // channelBuffers32 dangling.
  target.pointers.assign(target.buses.size(), {});
  for (std::size_t bus = 0; bus < target.buses.size(); ++bus) {
    BusInfo info{};
    int32 channels = 0;
    // A bus whose information cannot be read keeps its record with zero channels, so later buses
    // keep their index.
    if (component.getBusInfo(kAudio, direction, static_cast<int32>(bus), info) == kResultOk) {
      channels = info.channelCount > 0 ? info.channelCount : 0;
    }
    target.pointers[bus].assign(static_cast<std::size_t>(channels), nullptr);
    target.buses[bus].numChannels = channels;
    target.buses[bus].silenceFlags = 0;
    target.buses[bus].channelBuffers32 = target.pointers[bus].data();
  }
}

void HostProcessData::prepare(IComponent& component) {
  unprepare();
  prepareSide(component, kInput);
  prepareSide(component, kOutput);
  data.symbolicSampleSize = kSample32;
  data.numInputs = static_cast<int32>(inputs_.buses.size());
  data.numOutputs = static_cast<int32>(outputs_.buses.size());
  data.inputs = inputs_.buses.empty() ? nullptr : inputs_.buses.data();
  data.outputs = outputs_.buses.empty() ? nullptr : outputs_.buses.data();
}

void HostProcessData::unprepare() {
  inputs_ = {};
  outputs_ = {};
  // A fresh record also drops the pointers into the bus lists released just above.
  data = ProcessData{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
}

Sample32** HostProcessData::channels(BusDirection direction, int32 bus) {
  Direction& target = side(direction);
  if (bus < 0 || static_cast<std::size_t>(bus) >= target.buses.size()) return nullptr;
  return target.pointers[static_cast<std::size_t>(bus)].data();
}

int32 HostProcessData::channelCount(BusDirection direction, int32 bus) const {
  const Direction& target = side(direction);
  if (bus < 0 || static_cast<std::size_t>(bus) >= target.buses.size()) return 0;
  return target.buses[static_cast<std::size_t>(bus)].numChannels;
}

}  // namespace qev::vst3
