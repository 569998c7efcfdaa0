#pragma once
// The host side of a plug-in's IComponentHandler: parameter edits made by the
// plug-in (normally from its editor) are queued for the audio thread, and
// restart requests reach the owning instance through a callback.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace qev::vst3 {

struct PendingParamChange {
  Steinberg::Vst::ParamID paramId = 0;
  Steinberg::Vst::ParamValue value = 0.0;  // normalised
};

// Parameter edits waiting for the next processed block, oldest first, at most
// one per parameter. Storage for kCapacity records is reserved up front.
struct PendingParamQueue {
  static constexpr std::size_t kCapacity = 4096;
  PendingParamQueue() { pending.reserve(kCapacity); }

  std::mutex lock;  // waited for by editors, only tried by the audio thread
  std::vector<PendingParamChange> pending;
};

class HostComponentHandler final : public Steinberg::Vst::IComponentHandler {
 public:
  using RestartCallback = std::function<void(Steinberg::int32 flags)>;

  HostComponentHandler(std::shared_ptr<PendingParamQueue> queue, RestartCallback restart);

  // Cuts the link to the owning instance. A plug-in may keep its reference
  // to the handler and call it after the instance is gone; from here on such
  // calls are accepted and do nothing. Waits for a call in progress.
  void detach();

  Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  // Queues the value, replacing a queued value of the same parameter; a new
  // parameter is dropped while kCapacity changes are queued.
  Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id,
                                            Steinberg::Vst::ParamValue valueNormalized) override;
  Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override;
  Steinberg::uint32 PLUGIN_API release() override;

 private:
  ~HostComponentHandler() = default;

  std::atomic<Steinberg::uint32> refCount_{1};
  // Guards the two links below. Recursive: a plug-in may call back into the
  // handler from inside the restart callback.
  std::recursive_mutex linkMutex_;
  RestartCallback restart_;
  std::shared_ptr<PendingParamQueue> queue_;
};

}  // namespace qev::vst3
