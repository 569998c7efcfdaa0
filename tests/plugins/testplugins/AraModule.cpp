// An ordinary effect in a bundle whose name ends in "-ARA.vst3"; the scan
// must leave such bundles alone.
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeAraFactory() {
  return MakeFactory(3, kTestVendor, {Effect(kAraId, "ARA Effect", "Fx", EffectConfig{})});
}
}  // namespace

TANDREL_TEST_MODULE(MakeAraFactory)
