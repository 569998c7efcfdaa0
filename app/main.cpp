// tandrel: reads the routing document (config.json in the data folder) and
// prints its virtual devices with the engine settings. Without a usable
// document it shows the default device, as the application does at start-up;
// it writes nothing.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "model/ModelJson.h"

namespace {

namespace fs = std::filesystem;

// $XDG_DATA_HOME/Tandrel, or ~/.local/share/Tandrel.
std::optional<fs::path> dataFolder() {
  const char* xdgDataHome = std::getenv("XDG_DATA_HOME");
  if (xdgDataHome && fs::path(xdgDataHome).is_absolute()) return fs::path(xdgDataHome) / "Tandrel";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share" / "Tandrel";
  return std::nullopt;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string numberText(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("?");
}

struct LoadedDocument {
  tandrel::AppSettingsModel settings;
  std::string origin;
};

// The document in config.json, or the initial engine settings with the
// default device when the file is missing, unreadable, undecodable or holds
// no device.
LoadedDocument loadDocument(const std::optional<fs::path>& folder) {
  auto withDefaultDevice = [](std::string why) {
    tandrel::AppSettingsModel settings;
    settings.devices = {tandrel::defaultVirtualDevice()};
    settings.selectedDeviceId = settings.devices.front().id;
    return LoadedDocument{std::move(settings), why + "; showing the default device"};
  };
  if (!folder) return withDefaultDevice("no data folder (HOME is not set)");
  const fs::path path = *folder / "config.json";
  const auto text = readFile(path);
  if (!text) return withDefaultDevice(path.string() + " is missing or unreadable");
  auto decoded = tandrel::decodeAppSettings(*text);
  if (!decoded) return withDefaultDevice(path.string() + " is not a valid document (" + decoded.error() + ")");
  if (decoded->devices.empty()) return withDefaultDevice(path.string() + " holds no device");
  if (!decoded->selectedDeviceId) decoded->selectedDeviceId = decoded->devices.front().id;
  return LoadedDocument{std::move(decoded).value(), "read " + path.string()};
}

}  // namespace

int main() {
  const LoadedDocument document = loadDocument(dataFolder());
  const tandrel::AppSettingsModel& settings = document.settings;
  std::cout << "Routing document: " << document.origin << "\n"
            << "Buffer size: " << settings.bufferSize << " frames\n"
            << "Sample rate: " << numberText(settings.sampleRate) << " Hz\n"
            << "Virtual devices: " << settings.devices.size() << "\n";
  for (const tandrel::VirtualDeviceModel& device : settings.devices) {
    const bool selected = settings.selectedDeviceId == device.id;
    std::cout << "\n" << (selected ? "* " : "  ") << device.name << "\n"
              << "    id:      " << device.id << "\n"
              << "    sources: " << device.subtitleText() << "\n"
              << "    enabled: " << (device.enabled ? "yes" : "no") << "\n";
  }
  return std::cout.good() ? EXIT_SUCCESS : EXIT_FAILURE;
}
