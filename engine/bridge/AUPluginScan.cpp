#include "AUPluginScan.h"

namespace qev::bridge {

std::vector<AUScanRecord> ScanAUPlugins()
{
    // INTEGRATION POINT: forwards to qev::AUPluginScanner::scanSystemPlugins()
    // once the Audio Unit scanner is part of the build; until then no Audio
    // Unit is known to the application.
    return {};
}

}  // namespace qev::bridge
