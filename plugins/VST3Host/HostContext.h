#pragma once
#include "pluginterfaces/base/funknown.h"

namespace qev {

// The process's one VST 3 host context (an IHostApplication with the SDK's
// default answers), created on first use; concurrent first callers wait for
// the one that creates it. It lives until the process exits. Plug-ins receive
// it in initialize and factories through setHostContext.
Steinberg::FUnknown* GetSharedHostApp();

}  // namespace qev
