#include "VST3Host/HostContext.h"

#include <mutex>

#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace qev {

Steinberg::FUnknown* GetSharedHostApp() {
  static std::once_flag once;
  static Steinberg::IPtr<Steinberg::Vst::HostApplication> host;
  std::call_once(once, [] { host = Steinberg::owned(new Steinberg::Vst::HostApplication()); });
  return host.get();
}

}  // namespace qev
