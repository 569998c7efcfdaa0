#pragma once
// A small configurable effect written directly against the VST 3 interfaces,
// and a class factory, from which every test module is made.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "TestPluginIds.h"
#include "TestProbe.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

#define TANDREL_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace tandrel_test {

using namespace Steinberg;
using namespace Steinberg::Vst;

TestProbe& Probe();

// How one test class behaves.
struct EffectConfig {
  enum class Role { Component, Controller, SingleComponent };
  enum class Accept { MatchingInOut, MonoOnly, Anything };

  Role role = Role::Component;
  ClassId controllerId{};        // for Role::Component; all zero: no controller
  int32 channels = 2;            // initial channels of the main buses
  bool statesArrangement = true; // getBusArrangement answers
  Accept accept = Accept::MatchingInOut;
  bool setupNeedsStereo = false; // setupProcessing fails unless both buses are stereo
  bool refusesSetup = false;
  bool refusesActivation = false;
  bool hasProcessor = true;
  bool writesState = true;
  int32 latency = 0;             // samples of delay
  int32 sideInputs = 0;          // extra mono input buses
  IPlugView* (*makeView)() = nullptr;  // the editor view; none when empty
};

// One object that can be a component (with its audio processor), a
// controller, or both.
class TestPlug final : public IComponent, public IAudioProcessor, public IEditController, public IConnectionPoint {
 public:
  explicit TestPlug(const EffectConfig& config);

  // FUnknown
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override;
  uint32 PLUGIN_API release() override;
  // IPluginBase
  tresult PLUGIN_API initialize(FUnknown* context) override;
  tresult PLUGIN_API terminate() override;
  // IComponent
  tresult PLUGIN_API getControllerClassId(TUID classId) override;
  tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
  int32 PLUGIN_API getBusCount(MediaType type, BusDirection dir) override;
  tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override;
  tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  tresult PLUGIN_API setActive(TBool state) override;
  tresult PLUGIN_API setState(IBStream* state) override;
  tresult PLUGIN_API getState(IBStream* state) override;
  // IAudioProcessor
  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                        int32 numOuts) override;
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override;
  tresult PLUGIN_API canProcessSampleSize(int32 size) override;
  uint32 PLUGIN_API getLatencySamples() override;
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override;
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  tresult PLUGIN_API process(ProcessData& data) override;
  uint32 PLUGIN_API getTailSamples() override { return 0; }
  // IEditController
  tresult PLUGIN_API setComponentState(IBStream* state) override;
  int32 PLUGIN_API getParameterCount() override { return 1; }
  tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override;
  tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128) override { return kResultFalse; }
  tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kResultFalse; }
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue value) override { return value; }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue value) override { return value; }
  ParamValue PLUGIN_API getParamNormalized(ParamID id) override;
  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override;
  tresult PLUGIN_API setComponentHandler(IComponentHandler* handler) override;
  IPlugView* PLUGIN_API createView(FIDString name) override;
  // IConnectionPoint
  tresult PLUGIN_API connect(IConnectionPoint* other) override;
  tresult PLUGIN_API disconnect(IConnectionPoint* other) override;
  tresult PLUGIN_API notify(IMessage*) override { return kResultOk; }

  // Test actions on the most recent object of each role.
  void changeLatency(int32 samples) { latency_.store(samples); }
  void preferChannels(int32 channels) { inChannels_ = outChannels_ = channels; }

 private:
  ~TestPlug();
  bool isComponent() const { return config_.role != EffectConfig::Role::Controller; }
  bool isController() const { return config_.role != EffectConfig::Role::Component; }
  int32 channelsOf(BusDirection dir, int32 index) const;

  static constexpr int kRingFrames = 8192;
  static constexpr int kRingChannels = 8;

  EffectConfig config_;
  std::atomic<uint32> refCount_{1};
  std::atomic<double> gain_{0.5};  // normalised; the signal is multiplied by twice this
  std::atomic<int32> latency_;
  int32 inChannels_;
  int32 outChannels_;
  bool active_ = false;
  std::vector<float> ring_;  // delay line, kRingChannels x kRingFrames
  int ringPos_ = 0;
  IConnectionPoint* peer_ = nullptr;
};

// One class of a factory.
struct ClassEntry {
  ClassId cid;
  std::string category;
  std::string name;
  std::string vendor;
  std::string subCategories;
  std::string version;
  std::function<FUnknown*()> create;  // empty: instances cannot be made
  int richestInfo = 3;                // the richest class-info form the factory gives for it (1 to 3)
};

inline constexpr const char* kEffectCategory = "Audio Module Class";
inline constexpr const char* kControllerCategory = "Component Controller Class";

// A class factory answering as IPluginFactory, IPluginFactory2 or
// IPluginFactory3 (level 1, 2 or 3).
IPluginFactory* MakeFactory(int level, const std::string& vendor, std::vector<ClassEntry> classes);

// An entry that creates a TestPlug with the given configuration.
ClassEntry Effect(ClassId cid, const std::string& name, const std::string& subCategories,
                  const EffectConfig& config, const std::string& vendor = kTestVendor,
                  const std::string& version = "1.0.0");
ClassEntry Controller(ClassId cid, const std::string& name, const std::string& vendor = kTestVendor);

// Reference-counted ModuleEntry/ModuleExit bookkeeping.
bool DefaultModuleEntry();
bool DefaultModuleExit();

}  // namespace tandrel_test

// Defines the three module exports for modules without special loading.
#define TANDREL_TEST_MODULE(makeFactory)                                                          \
  TANDREL_TEST_EXPORT bool ModuleEntry(void*) { return tandrel_test::DefaultModuleEntry(); }      \
  TANDREL_TEST_EXPORT bool ModuleExit() { return tandrel_test::DefaultModuleExit(); }             \
  TANDREL_TEST_EXPORT Steinberg::IPluginFactory* GetPluginFactory() { return makeFactory(); }
