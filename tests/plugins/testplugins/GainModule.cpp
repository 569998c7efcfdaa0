// A gain with one parameter and state, its controller a separate class
// connected to the component. Unicode class information.
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeGainFactory() {
  EffectConfig gain;
  gain.controllerId = kGainControllerId;
  gain.sideInputs = 1;
  return MakeFactory(3, kTestVendor,
                     {Effect(kGainId, "Tandrel Gain", "Fx|Dynamics", gain, kTestVendor, "1.2.0"),
                      Controller(kGainControllerId, "Tandrel Gain Controller")});
}
}  // namespace

TANDREL_TEST_MODULE(MakeGainFactory)
