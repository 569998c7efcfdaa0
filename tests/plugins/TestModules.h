#pragma once
// Paths of the test bundles and access to a test module's probe.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "TestPluginIds.h"
#include "TestProbe.h"
#include "VST3Host/Module.h"

namespace tandrel_test {

inline std::string BundlePath(const std::string& bundle) {
  return std::string(TANDREL_TEST_VST3_DIR) + "/" + bundle + ".vst3";
}

// Holds a test module open (so the host's loading and unloading find the
// same library and its probe stays valid) and gives its probe. On the way
// out the module forgets any handler it kept.
class ModuleProbe {
 public:
  explicit ModuleProbe(const std::string& bundle) {
    const std::string library = qev::vst3::Module::sharedLibraryPath(BundlePath(bundle));
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      ADD_FAILURE() << "cannot open " << library << ": " << dlerror();
      return;
    }
    auto fn = reinterpret_cast<ProbeFn>(dlsym(handle_, kProbeSymbol));
    if (fn) probe_ = fn();
    if (!probe_) ADD_FAILURE() << library << " has no probe";
  }
  ~ModuleProbe() {
    if (probe_) {
      probe_->keepHandler = false;
      probe_->dropHandler();
    }
    if (handle_) dlclose(handle_);
  }
  ModuleProbe(const ModuleProbe&) = delete;
  ModuleProbe& operator=(const ModuleProbe&) = delete;

  TestProbe* operator->() const { return probe_; }
  TestProbe& operator*() const { return *probe_; }

 private:
  void* handle_ = nullptr;
  TestProbe* probe_ = nullptr;
};

}  // namespace tandrel_test
