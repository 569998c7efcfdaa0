// Driver installation and removal through the administrator-script helper.
#include "QEVAudioEngineBridge.h"

bool QEVAudioEngineBridge::installBundledDriver(std::string* error)
{
    if (error) *error = kErrorHelperLaunch;
    return false;
}

bool QEVAudioEngineBridge::uninstallDriver(std::string* error)
{
    if (error) *error = kErrorHelperLaunch;
    return false;
}

bool QEVAudioEngineBridge::runAdminShellScript(const std::string&, std::string* error)
{
    if (error) *error = kErrorHelperLaunch;
    return false;
}
