#pragma once
// Parameter change lists of fixed capacity: every queue and point is
// allocated up front, so filling, reading and clearing them on the audio
// thread never allocates. When a list is full, further additions are refused
// the way the interface allows (no queue, kResultFalse).

#include <memory>
#include <vector>

#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace qev::vst3 {

class ParamValueQueue final : public Steinberg::Vst::IParamValueQueue {
 public:
  explicit ParamValueQueue(Steinberg::int32 maxPoints);

  void reset(Steinberg::Vst::ParamID id);
  // Sets a single point, replacing whatever the queue held.
  void setSinglePoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value);

  Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id_; }
  Steinberg::int32 PLUGIN_API getPointCount() override { return count_; }
  Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                         Steinberg::Vst::ParamValue& value) override;
  // Points stay ordered by sample offset; a point at an offset already
  // present replaces that point's value.
  Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value,
                                         Steinberg::int32& index) override;

  // Owned by its list: reference counting does not free it.
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

 private:
  struct Point {
    Steinberg::int32 offset;
    Steinberg::Vst::ParamValue value;
  };
  Steinberg::Vst::ParamID id_ = 0;
  Steinberg::int32 count_ = 0;
  std::vector<Point> points_;  // fixed size: the capacity
};

class ParameterChanges final : public Steinberg::Vst::IParameterChanges {
 public:
  ParameterChanges(Steinberg::int32 maxParameters, Steinberg::int32 maxPointsPerParameter);

  void clear() { used_ = 0; }
  // Appends a queue for a parameter that is not in the list yet, holding one
  // point. The caller guarantees the id is new (no search). False when full.
  bool appendSingle(Steinberg::Vst::ParamID id, Steinberg::int32 sampleOffset,
                    Steinberg::Vst::ParamValue value);
  Steinberg::int32 capacity() const { return static_cast<Steinberg::int32>(queues_.size()); }

  Steinberg::int32 PLUGIN_API getParameterCount() override { return used_; }
  Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
  Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                 Steinberg::int32& index) override;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

 private:
  std::vector<std::unique_ptr<ParamValueQueue>> queues_;
  Steinberg::int32 used_ = 0;
};

}  // namespace qev::vst3
