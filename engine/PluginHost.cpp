/*
 * Picks the adapter by exact, case-sensitive comparison, so "AU" matches nothing; each branch
 * compiles only with its hosting macro, and the caller owns the unloaded result.
 */
#include "PluginHost.h"

#if TANDREL_HAVE_VST3HOST
#include "VST3Host/VST3PluginInstance.h"
#endif
#if TANDREL_HAVE_AUHOST
#include "AUHost/AUPluginInstance.h"
#endif

namespace qev {

std::unique_ptr<IPluginHost> createDefaultPluginHost(const std::string& format) {
#if TANDREL_HAVE_AUHOST
    if (format == "au") return std::make_unique<PluginHostAdapter<AUPluginInstance>>("au");
#endif
#if TANDREL_HAVE_VST3HOST
    if (format == "vst3") return std::make_unique<PluginHostAdapter<VST3PluginInstance>>("vst3");
#endif
    (void)format;
    return nullptr;
}

}  // namespace qev
