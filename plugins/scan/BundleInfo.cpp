// Scan records made from a module bundle's Info.plist, for modules the
// scanner could not probe.

#include <plist/plist.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "VST3Host/VST3PluginInstance.h"
#include "scan/VST3PluginScanner.h"

namespace fs = std::filesystem;

namespace qev {
namespace {

// Property lists larger than this are not bundle information.
constexpr std::uintmax_t kMaxPlistBytes = 4 * 1024 * 1024;

class PropertyList {
 public:
  explicit PropertyList(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0 || size > kMaxPlistBytes) return;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root_);
    if (root_ && plist_get_node_type(root_) != PLIST_DICT) {
      plist_free(root_);
      root_ = nullptr;
    }
  }
  ~PropertyList() {
    if (root_) plist_free(root_);
  }
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;

  // The string value of a key; nothing when the key is absent or holds
  // another type.
  std::optional<std::string> string(const char* key) const {
    if (!root_) return std::nullopt;
    plist_t node = plist_dict_get_item(root_, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
  }

 private:
  plist_t root_ = nullptr;
};

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// First letter of each word upper case, the rest lower case; words are
// separated by white space.
std::string Capitalized(const std::string& text) {
  std::string out = AsciiLower(text);
  bool wordStart = true;
  for (char& c : out) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      wordStart = true;
      continue;
    }
    if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    wordStart = false;
  }
  return out;
}

std::string VendorFromIdentifier(const std::string& identifier) {
  const std::string id = AsciiLower(identifier);
  struct Rule {
    const char* text;
    const char* vendor;
  };
  static constexpr std::array<Rule, 10> kRules{{
      {"fabfilter", "FabFilter"},
      {"waves", "Waves"},
      {"izotope", "iZotope"},
      {"soundtoys", "Soundtoys"},
      {"valhalla", "Valhalla DSP"},
      {"uaudio", "Universal Audio"},
      {"plugin-alliance", "Plugin Alliance"},
      {"brainworx", "Plugin Alliance"},
      {"native-instruments", "Native Instruments"},
      {"arturia", "Arturia"},
  }};
  for (const Rule& rule : kRules) {
    if (id.find(rule.text) != std::string::npos) return rule.vendor;
  }
  const std::size_t firstDot = id.find('.');
  if (firstDot != std::string::npos) {
    const std::size_t secondDot = id.find('.', firstDot + 1);
    const std::string second = id.substr(firstDot + 1, secondDot == std::string::npos
                                                           ? std::string::npos
                                                           : secondDot - firstDot - 1);
    if (second.size() > 1) return Capitalized(second);
  }
  return "VST3";
}

std::string NameFromPath(const std::string& modulePath) {
  fs::path path(modulePath);
  if (!path.has_filename()) path = path.parent_path();
  std::string stem = path.stem().string();
  return stem.empty() ? "VST3 Plugin" : stem;
}

}  // namespace

VST3PluginInfo FallbackInfoFromBundle(const std::string& modulePath) {
  VST3PluginInfo info;
  info.uid = VST3PluginInstance::kLazyLoadUid;
  info.bundlePath = modulePath;
  info.category = "Fx";

  const PropertyList plist(fs::path(modulePath) / "Contents" / "Info.plist");
  std::optional<std::string> name = plist.string("CFBundleDisplayName");
  if (!name) name = plist.string("CFBundleName");
  info.name = name && !name->empty() ? *name : NameFromPath(modulePath);
  info.vendor = VendorFromIdentifier(plist.string("CFBundleIdentifier").value_or(""));
  std::optional<std::string> version = plist.string("CFBundleShortVersionString");
  if (!version) version = plist.string("CFBundleVersion");
  info.version = version.value_or("");
  return info;
}

}  // namespace qev
