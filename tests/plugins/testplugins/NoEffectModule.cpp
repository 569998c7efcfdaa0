// A module whose only class is not an audio effect, with plain class
// information only. It chatters on standard output while loading, as some
// modules do.
#include <cstdio>

#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeNoEffectFactory() {
  std::printf("lonely module\tsays hello");
  std::fflush(stdout);
  return MakeFactory(1, kTestVendor, {Controller(kNoEffectControllerId, "Lonely Controller")});
}
}  // namespace

TANDREL_TEST_MODULE(MakeNoEffectFactory)
