/*
 * Passes plug-in calls on to the owner through two links, the edit queue and the restart callback,
 * until detach() clears both. Each call holds the link mutex while it uses a link, which is what
 * makes detach() wait. The object counts its own references and deletes itself at zero.
 */
#include "VST3Host/ComponentHandler.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace qev::vst3 {

HostComponentHandler::HostComponentHandler(std::shared_ptr<PendingParamQueue> queue, RestartCallback restart)
    : restart_(std::move(restart)), queue_(std::move(queue)) {}

void HostComponentHandler::detach() {
  // Declared outside the locked scope, so the callback and whatever it captured are destroyed
  // after the mutex is released.
  RestartCallback dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(linkMutex_);
    dropped.swap(restart_);
    queue_.reset();
  }
}

tresult HostComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) {
  std::lock_guard<std::recursive_mutex> link(linkMutex_);
  if (!queue_) return kResultOk;
  std::lock_guard<std::mutex> guard(queue_->lock);
  // A repeated edit overwrites the value in place, so the parameter keeps its position in the
  // queue.
  for (auto& change : queue_->pending) {
    if (change.paramId == id) {
      change.value = valueNormalized;
      return kResultOk;
    }
  }
  if (queue_->pending.size() < PendingParamQueue::kCapacity) queue_->pending.push_back({id, valueNormalized});
  return kResultOk;
}

tresult HostComponentHandler::restartComponent(int32 flags) {
  std::lock_guard<std::recursive_mutex> link(linkMutex_);
  if (restart_) restart_(flags);
  return kResultOk;
}

tresult HostComponentHandler::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    addRef();
    *obj = static_cast<IComponentHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 HostComponentHandler::addRef() { return ++refCount_; }

uint32 HostComponentHandler::release() {
  const uint32 left = --refCount_;
  if (left == 0) delete this;
  return left;
}

}  // namespace qev::vst3
