// A module that never finishes loading.
#include <unistd.h>

#include "TestPluginKit.h"

TANDREL_TEST_EXPORT bool ModuleEntry(void*) {
  for (;;) pause();
}
TANDREL_TEST_EXPORT bool ModuleExit() { return true; }
TANDREL_TEST_EXPORT Steinberg::IPluginFactory* GetPluginFactory() { return nullptr; }
