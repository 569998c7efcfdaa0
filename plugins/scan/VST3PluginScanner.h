#pragma once
// Lists the installed VST 3 audio effects without loading any module into
// this process: each module is probed by a run of the scanner executable
// QEVVST3Scanner, at most four at a time, and a module whose probe fails,
// hangs or is impossible is listed from its bundle's Info.plist instead.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// One scan record.
struct VST3PluginInfo {
  std::string uid;         // 32 hexadecimal digits, or "__LAZY_LOAD__" from the bundle
  std::string name;        // class name, or the bundle's name
  std::string vendor;      // class vendor, or derived from the bundle identifier
  std::string category;    // sub-categories joined by "|", or "Fx" from the bundle
  std::string version;     // class version, or the bundle's version
  std::string bundlePath;  // the module the record was made from

  bool operator==(const VST3PluginInfo&) const = default;
};

// Where and how to scan. The defaults are what the application uses.
struct VST3ScanOptions {
  // Folders searched for modules; the standard VST 3 folders when not set.
  std::optional<std::vector<std::string>> moduleFolders;
  // The scanner executable; found beside the running executable when empty.
  std::string scannerPath;
  // How long one probe may take before the scanner is killed.
  std::chrono::milliseconds timeout{900};
  // Probes running at once.
  int maxWorkers = 4;
};

class VST3PluginScanner {
 public:
  // Scans the standard folders; blocks until every module has been probed.
  static std::vector<VST3PluginInfo> scanSystemPlugins();
  static std::vector<VST3PluginInfo> scan(const VST3ScanOptions& options);
  // Probes the given modules (the "-ARA.vst3" rule not applied) with the
  // given scanner, or lists them from their bundles when `scannerPath` is
  // empty. The result is sorted.
  static std::vector<VST3PluginInfo> scanModules(const std::vector<std::string>& modulePaths,
                                                 const std::string& scannerPath,
                                                 std::chrono::milliseconds timeout, int maxWorkers);
  // The executable "QEVVST3Scanner" in the folder of the running
  // executable; empty when there is none.
  static std::string findScannerExecutable();
};

// The record of a module made without the scanner, from its Info.plist.
VST3PluginInfo FallbackInfoFromBundle(const std::string& modulePath);

// The records of one scanner run's output for `modulePath`.
std::vector<VST3PluginInfo> ParseScannerOutput(std::string_view output, const std::string& modulePath);

// Orders records by name, then vendor, comparing bytes as unsigned values.
void SortPluginInfos(std::vector<VST3PluginInfo>& records);

}  // namespace qev
