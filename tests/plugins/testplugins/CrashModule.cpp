// A module that crashes while it is being loaded.
#include <csignal>

#include "TestPluginKit.h"

TANDREL_TEST_EXPORT bool ModuleEntry(void*) {
  std::raise(SIGSEGV);
  return false;
}
TANDREL_TEST_EXPORT bool ModuleExit() { return true; }
TANDREL_TEST_EXPORT Steinberg::IPluginFactory* GetPluginFactory() { return nullptr; }
