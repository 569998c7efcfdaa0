// A module that starts a child process while loading; the child inherits the
// loader's standard output and keeps it open long after the loader is done.
// When TANDREL_TEST_FORK_PIDFILE names a file, the child's process id is
// written there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeForkFactory() {
  return MakeFactory(3, kTestVendor, {Effect(kForkId, "Forking Effect", "Fx", EffectConfig{})});
}
}  // namespace

TANDREL_TEST_EXPORT bool ModuleEntry(void*) {
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 60; ++i) sleep(1);
    _exit(0);
  }
  if (child > 0) {
    if (const char* file = std::getenv("TANDREL_TEST_FORK_PIDFILE")) {
      if (FILE* out = std::fopen(file, "w")) {
        std::fprintf(out, "%d\n", static_cast<int>(child));
        std::fclose(out);
      }
    }
  }
  return DefaultModuleEntry();
}
TANDREL_TEST_EXPORT bool ModuleExit() { return DefaultModuleExit(); }
TANDREL_TEST_EXPORT Steinberg::IPluginFactory* GetPluginFactory() { return MakeForkFactory(); }
