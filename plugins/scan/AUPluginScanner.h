#pragma once
// Lists the audio-unit effects registered with the system, in process and
// without instantiating any: a walk of the component registry.

#include <string>
#include <vector>

namespace qev {

// One scan record: the same six strings as a VST 3 record.
struct AUPluginInfo {
  std::string uid;         // "AU:%08X:%08X:%08X": type, subtype, manufacturer
  std::string name;        // the plug-in's own name
  std::string vendor;      // the manufacturer's name, "AudioUnit" when unknown
  std::string category;    // "Effect|AudioUnit" or "Fx|AudioUnit" (music effects)
  std::string version;     // "major.minor.bugfix"
  std::string bundlePath;  // always "AudioUnit"

  bool operator==(const AUPluginInfo&) const = default;
};

class AUPluginScanner {
 public:
  // Effects, then music effects, sorted by name without regard to ASCII case.
  static std::vector<AUPluginInfo> scanSystemPlugins();
};

}  // namespace qev
