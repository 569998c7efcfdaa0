// Scan records made from a module bundle's Info.plist, for modules the
// scanner could not probe.

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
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
// Longest value taken from a bundle's property list.
constexpr uint32_t kMaxValueBytes = 64 * 1024;
// How long reading one bundle's information may take.
constexpr int kReadTimeoutMs = 900;

// The keys a fallback record is made from, in the order the reader writes
// them.
constexpr std::array<const char*, 5> kKeys{"CFBundleDisplayName", "CFBundleName", "CFBundleIdentifier",
                                           "CFBundleShortVersionString", "CFBundleVersion"};
using BundleStrings = std::array<std::optional<std::string>, kKeys.size()>;

// The string value of a key; nothing when the key is absent, holds another
// type or holds a NUL byte (not a bundle string). The value is read by
// pointer and length: libplist's copying accessor aborts the process on a
// string with a NUL byte.
std::optional<std::string> StringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value || length > kMaxValueBytes) return std::nullopt;
  std::string text(value, static_cast<std::size_t>(length));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Runs in the child process: parses the file and writes, per key, a
// presence byte and, when present, the length and the bytes.
void WriteBundleStrings(const fs::path& file, int out) {
  std::string message;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  plist_t root = nullptr;
  if (!ec && size > 0 && size <= kMaxPlistBytes) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  }
  for (const char* key : kKeys) {
    std::optional<std::string> value;
    if (root && plist_get_node_type(root) == PLIST_DICT) value = StringValue(root, key);
    message += value ? '\1' : '\0';
    if (!value) continue;
    const uint32_t length = static_cast<uint32_t>(value->size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message += *value;
  }
  const char* data = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    const ssize_t written = write(out, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::optional<BundleStrings> ParseBundleStrings(const std::string& message) {
  BundleStrings strings;
  std::size_t at = 0;
  for (auto& value : strings) {
    if (at >= message.size()) return std::nullopt;
    if (message[at++] == '\0') continue;
    uint32_t length = 0;
    if (message.size() - at < sizeof length) return std::nullopt;
    std::memcpy(&length, message.data() + at, sizeof length);
    at += sizeof length;
    if (length > kMaxValueBytes || message.size() - at < length) return std::nullopt;
    value = message.substr(at, length);
    at += length;
  }
  if (at != message.size()) return std::nullopt;
  return strings;
}

// A bundle's property list is outside input, and a parser fault must cost
// no more than a child process: the file is read in a forked child that
// writes the few strings back through a pipe. A child that crashes, hangs or
// writes nonsense gives no strings at all.
BundleStrings ReadBundleStrings(const fs::path& file) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (child == 0) {
    close(fds[0]);
    WriteBundleStrings(file, fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string message;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd poller{fds[0], POLLIN, 0};
    const int ready = poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    message.append(chunk, static_cast<std::size_t>(got));
    if (message.size() > kKeys.size() * (kMaxValueBytes + 8)) break;
  }
  close(fds[0]);
  int status = 0;
  if (!complete) kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return ParseBundleStrings(message).value_or(BundleStrings{});
}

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

  const BundleStrings plist = ReadBundleStrings(fs::path(modulePath) / "Contents" / "Info.plist");
  const auto& [displayName, bundleName, identifier, shortVersion, bundleVersion] = plist;
  const std::optional<std::string>& name = displayName ? displayName : bundleName;
  info.name = name && !name->empty() ? *name : NameFromPath(modulePath);
  info.vendor = VendorFromIdentifier(identifier.value_or(""));
  info.version = shortVersion ? *shortVersion : bundleVersion.value_or("");
  return info;
}

}  // namespace qev
