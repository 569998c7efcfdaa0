// A module whose only class is not an audio effect, with plain class
// information only.
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeNoEffectFactory() {
  return MakeFactory(1, kTestVendor, {Controller(kNoEffectControllerId, "Lonely Controller")});
}
}  // namespace

TANDREL_TEST_MODULE(MakeNoEffectFactory)
