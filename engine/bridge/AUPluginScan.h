// The Audio Unit side of the plug-in reports.
#pragma once

#include <string>
#include <vector>

namespace qev::bridge {

// One Audio Unit scan record: the six strings of a plug-in report entry.
struct AUScanRecord {
    std::string uid;
    std::string name;
    std::string vendor;
    std::string category;
    std::string version;
    std::string bundlePath;
};

// The installed Audio Unit effects, in the scanner's order.
std::vector<AUScanRecord> ScanAUPlugins();

}  // namespace qev::bridge
