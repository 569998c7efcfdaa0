// A single-object effect (component and controller in one) that delays its
// input by a fixed latency and can announce a new one.
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeLatencyFactory() {
  EffectConfig delay;
  delay.role = EffectConfig::Role::SingleComponent;
  delay.latency = 64;
  return MakeFactory(2, kTestVendor, {Effect(kLatencyId, "Tandrel Latency", "Fx|Delay", delay)});
}
}  // namespace

TANDREL_TEST_MODULE(MakeLatencyFactory)
