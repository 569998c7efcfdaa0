#pragma once
// Creates, initialises and connects the component and edit controller of one
// audio-effect class, and terminates them again.

#include "VST3Host/Module.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace qev::vst3 {

class PlugProvider {
 public:
  PlugProvider(const PluginFactory& factory, const ClassInfo& classInfo);
  ~PlugProvider();
  PlugProvider(const PlugProvider&) = delete;
  PlugProvider& operator=(const PlugProvider&) = delete;

  // Creates and initialises the component with the host context; then the
  // controller: the component itself when it is one, else the class the
  // component names, created and initialised the same way. Connects the two
  // through their connection points and gives the controller the
  // component's state. False (and nothing kept) when the component cannot be
  // created or initialised, or a named controller cannot be initialised.
  bool initialize(Steinberg::FUnknown* hostContext);

  Steinberg::IPtr<Steinberg::Vst::IComponent> getComponent() const { return component_; }
  Steinberg::IPtr<Steinberg::Vst::IEditController> getController() const { return controller_; }

 private:
  void terminate();

  PluginFactory factory_;
  ClassInfo classInfo_;
  bool separateController_ = false;
  bool connected_ = false;
  Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
};

}  // namespace qev::vst3
