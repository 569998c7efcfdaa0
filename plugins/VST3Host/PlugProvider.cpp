/*
 * Builds one plug-in class from its factory into a working component and controller pair, and
 * takes the pair apart in reverse. initialize() starts by calling terminate(), so it can be
 * repeated, and the destructor ends with the same call. Two flags record how far setup got:
 * separateController_ decides whether the controller needs its own terminate(), and connected_
 * whether there are links to undo.
 */
#include "VST3Host/PlugProvider.h"

#include <algorithm>

#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/common/memorystream.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace qev::vst3 {
namespace {

// Connects (or disconnects) the component and controller through their
// connection points, both ways. False when either has none.
bool LinkConnectionPoints(IComponent* component, IEditController* controller, bool connect) {
  FUnknownPtr<IConnectionPoint> componentPoint(component);
  FUnknownPtr<IConnectionPoint> controllerPoint(controller);
  if (!componentPoint || !controllerPoint) return false;
  if (connect) {
    componentPoint->connect(controllerPoint);
    controllerPoint->connect(componentPoint);
  } else {
    componentPoint->disconnect(controllerPoint);
    controllerPoint->disconnect(componentPoint);
  }
  return true;
}

}  // namespace

PlugProvider::PlugProvider(const PluginFactory& factory, const ClassInfo& classInfo)
    : factory_(factory), classInfo_(classInfo) {}

PlugProvider::~PlugProvider() { terminate(); }

bool PlugProvider::initialize(FUnknown* hostContext) {
  terminate();
  component_ = factory_.createInstance<IComponent>(classInfo_.cid);
  if (!component_) return false;
  if (component_->initialize(hostContext) != kResultOk) {
    component_ = nullptr;
    return false;
  }

  // A single-object plug-in is its own controller.
  controller_ = FUnknownPtr<IEditController>(component_);
  if (!controller_) {
    TUID controllerId{};
    // A failed call or an all-zero ID both count as naming no controller: controller_ stays null
    // and initialize() still returns true.
    if (component_->getControllerClassId(controllerId) == kResultTrue &&
        std::any_of(std::begin(controllerId), std::end(controllerId), [](auto b) { return b != 0; })) {
      ClassId cid;
      std::copy(std::begin(controllerId), std::end(controllerId), reinterpret_cast<char*>(cid.data()));
      controller_ = factory_.createInstance<IEditController>(cid);
      if (controller_) {
        separateController_ = true;
        if (controller_->initialize(hostContext) != kResultOk) {
          // Dropped before terminate() runs, so only the component, which did initialise, is
          // terminated.
          controller_ = nullptr;
          separateController_ = false;
          terminate();
          return false;
        }
      }
    }
  }

  if (separateController_) {
    connected_ = LinkConnectionPoints(component_, controller_, true);
    // The controller starts from the component's current state.
    auto stream = owned(new MemoryStream());
    if (component_->getState(stream) == kResultOk) {
      // Writing left the position at the end of the stream; without the rewind the controller
      // would find nothing to read.
      stream->seek(0, IBStream::kIBSeekSet, nullptr);
      controller_->setComponentState(stream);
    }
  }
  return true;
}

void PlugProvider::terminate() {
  if (connected_) LinkConnectionPoints(component_, controller_, false);
  connected_ = false;
  // A single-object plug-in skips this and is terminated once, through component_.
  if (controller_ && separateController_) controller_->terminate();
  controller_ = nullptr;
  separateController_ = false;
  if (component_) component_->terminate();
  component_ = nullptr;
}

}  // namespace qev::vst3
