/*
 * Carries parameter changes to a processor in queues that are all created up front. A count marks
 * how many leading queues are in use; taking one resets it and raises the count, so adding a
 * change allocates nothing. Within a queue, addPoint keeps the points in order of sample offset,
 * with at most one per offset. When the space runs out, calls report failure instead of growing.
 */
#include "VST3Host/ParameterChanges.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace qev::vst3 {
namespace {

template <typename Interface>
tresult AnswerInterface(Interface* self, const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, Interface::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = self;
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

}  // namespace

// At least one point is reserved even for a zero or negative maximum, because setSinglePoint
// writes to the first without a check.
ParamValueQueue::ParamValueQueue(int32 maxPoints)
    : points_(static_cast<std::size_t>(maxPoints > 0 ? maxPoints : 1)) {}

void ParamValueQueue::reset(ParamID id) {
  id_ = id;
  count_ = 0;
}

void ParamValueQueue::setSinglePoint(int32 sampleOffset, ParamValue value) {
  points_[0] = {sampleOffset, value};
  count_ = 1;
}

tresult ParamValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
  if (index < 0 || index >= count_) return kResultFalse;
  sampleOffset = points_[static_cast<std::size_t>(index)].offset;
  value = points_[static_cast<std::size_t>(index)].value;
  return kResultTrue;
}

tresult ParamValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
  // Finds the first point not earlier than the new one. With points at 0 and 64, adding 32 stops
  // at position 1, moves 64 to position 2 and returns index 1.
  int32 position = 0;
  while (position < count_ && points_[static_cast<std::size_t>(position)].offset < sampleOffset) ++position;
  if (position < count_ && points_[static_cast<std::size_t>(position)].offset == sampleOffset) {
    points_[static_cast<std::size_t>(position)].value = value;
    index = position;
    return kResultTrue;
  }
  // Tested only after the equal-offset case, so a full queue still accepts a new value for an
  // offset it already holds.
  if (count_ >= static_cast<int32>(points_.size())) return kResultFalse;
  for (int32 i = count_; i > position; --i) {
    points_[static_cast<std::size_t>(i)] = points_[static_cast<std::size_t>(i - 1)];
  }
  points_[static_cast<std::size_t>(position)] = {sampleOffset, value};
  ++count_;
  index = position;
  return kResultTrue;
}

tresult ParamValueQueue::queryInterface(const TUID iid, void** obj) {
  return AnswerInterface<IParamValueQueue>(this, iid, obj);
}

ParameterChanges::ParameterChanges(int32 maxParameters, int32 maxPointsPerParameter) {
  queues_.reserve(static_cast<std::size_t>(maxParameters));
  for (int32 i = 0; i < maxParameters; ++i) {
    // Each queue is a separate heap object, so the pointers handed out below do not depend on the
    // vector's own storage.
    queues_.push_back(std::make_unique<ParamValueQueue>(maxPointsPerParameter));
  }
}

bool ParameterChanges::appendSingle(ParamID id, int32 sampleOffset, ParamValue value) {
  // There is no search for the id here, unlike in addParameterData: appending the same parameter
  // twice takes up two queues.
  if (used_ >= capacity()) return false;
  ParamValueQueue& queue = *queues_[static_cast<std::size_t>(used_++)];
  queue.reset(id);
  queue.setSinglePoint(sampleOffset, value);
  return true;
}

IParamValueQueue* ParameterChanges::getParameterData(int32 index) {
  if (index < 0 || index >= used_) return nullptr;
  return queues_[static_cast<std::size_t>(index)].get();
}

IParamValueQueue* ParameterChanges::addParameterData(const ParamID& id, int32& index) {
  // A parameter already present gets its existing queue back with its points kept; a newly taken
  // queue starts empty.
  for (int32 i = 0; i < used_; ++i) {
    if (queues_[static_cast<std::size_t>(i)]->getParameterId() == id) {
      index = i;
      return queues_[static_cast<std::size_t>(i)].get();
    }
  }
  if (used_ >= capacity()) return nullptr;
  index = used_;
  ParamValueQueue* queue = queues_[static_cast<std::size_t>(used_++)].get();
  queue->reset(id);
  return queue;
}

tresult ParameterChanges::queryInterface(const TUID iid, void** obj) {
  return AnswerInterface<IParameterChanges>(this, iid, obj);
}

}  // namespace qev::vst3
