/*
 * Turns each registered effect component into a record of strings, in one registry pass per
 * component type. A component without a readable description or name is dropped, while an
 * unreadable version only becomes "0.0.0". The final sort mixes both types.
 */
#include "scan/AUPluginScanner.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "au/AudioUnits.h"

namespace qev {

std::vector<AUPluginInfo> AUPluginScanner::scanSystemPlugins() {
  std::vector<AUPluginInfo> records;
  for (uint32_t type : {au::kTypeEffect, au::kTypeMusicEffect}) {
    const au::ComponentDescription want{type, 0, 0, 0, 0};
    // Each search resumes after the previous component, so `continue` in the body still advances.
    for (au::Component component = au::FindNextComponent(nullptr, want); component;
         component = au::FindNextComponent(component, want)) {
      au::ComponentDescription description;
      if (au::GetComponentDescription(component, &description) != au::kAuNoErr) continue;
      std::string fullName;
      if (!au::CopyComponentName(component, &fullName) || fullName.empty()) continue;

      AUPluginInfo info;
      info.vendor = "AudioUnit";
      info.name = fullName;
      // Splits at the first ": " only: "Acme: Echo: Mk2" gives vendor "Acme" and name "Echo: Mk2".
      if (const std::size_t colon = fullName.find(": "); fullName.size() >= 2 && colon != std::string::npos) {
        info.vendor = fullName.substr(0, colon);
        info.name = fullName.substr(colon + 2);
      }
      uint32_t version = 0;
      if (au::GetComponentVersion(component, &version) != au::kAuNoErr) version = 0;
      char text[64];
      // The packed version holds major in the upper 16 bits, then one byte each: 0x00010203 gives
      // "1.2.3".
      std::snprintf(text, sizeof text, "%u.%u.%u", version >> 16, (version >> 8) & 0xFF, version & 0xFF);
      info.version = text;
      std::snprintf(text, sizeof text, "AU:%08X:%08X:%08X", description.type, description.subType,
                    description.manufacturer);
      info.uid = text;
      info.category = description.type == au::kTypeMusicEffect ? "Fx|AudioUnit" : "Effect|AudioUnit";
      info.bundlePath = "AudioUnit";
      records.push_back(std::move(info));
    }
  }
  // Names differing only in case compare equal, and std::sort leaves their relative order
  // unspecified.
  std::sort(records.begin(), records.end(), [](const AUPluginInfo& a, const AUPluginInfo& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  return records;
}

}  // namespace qev
