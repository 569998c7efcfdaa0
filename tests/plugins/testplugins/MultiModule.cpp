// Several audio-effect classes and one other class, with extended (not
// Unicode) class information.
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeMultiFactory() {
  EffectConfig effect;
  effect.controllerId = kMultiControllerId;
  return MakeFactory(2, kMultiFactoryVendor,
                     {Effect(kMultiBetaId, "Multi Beta", "Fx|Delay", effect, "", "2.0.1"),
                      Effect(kMultiAlphaId, "Multi Alpha", "Fx|Reverb", effect, "Tandrel\tTests\r\n", "2.0.0"),
                      Controller(kMultiControllerId, "Multi Controller"),
                      Effect(kMultiGammaId, "multi gamma", "", effect, kTestVendor, "0.9")});
}
}  // namespace

TANDREL_TEST_MODULE(MakeMultiFactory)
