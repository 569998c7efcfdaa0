// So many classes with long texts that the class list is larger than a pipe
// holds (more than 64 KiB of scanner output).
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeWideFactory() {
  std::vector<ClassEntry> classes;
  for (int i = 0; i < kWideClassCount; ++i) {
    classes.push_back(Effect(WideId(i), WideName(i), kWideSubCategories, EffectConfig{}, kWideVendor,
                             kWideVersion));
  }
  return MakeFactory(3, kWideVendor, std::move(classes));
}
}  // namespace

TANDREL_TEST_MODULE(MakeWideFactory)
