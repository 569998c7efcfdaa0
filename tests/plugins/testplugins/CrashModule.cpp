// A module that crashes while it is being loaded.
#include <sys/resource.h>

#include <csignal>

#include "TestPluginKit.h"

TANDREL_TEST_EXPORT bool ModuleEntry(void*) {
  // No core file for a crash that is the point of the test.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  std::raise(SIGSEGV);
  return false;
}
TANDREL_TEST_EXPORT bool ModuleExit() { return true; }
TANDREL_TEST_EXPORT Steinberg::IPluginFactory* GetPluginFactory() { return nullptr; }
