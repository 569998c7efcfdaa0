#include "VST3Host/HostContext.h"

#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace qev {

Steinberg::FUnknown* GetSharedHostApp() {
  // The SDK's host application does not count references (it lives as long
  // as its storage), so it is one object with static storage: the first
  // caller constructs it while concurrent callers wait, and it is destroyed
  // when the process exits.
  static Steinberg::Vst::HostApplication host;
  return &host;
}

}  // namespace qev
