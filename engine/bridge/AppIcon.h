// Application icons as 64 x 64 PNG images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qev::bridge {

// The icon of the application with `bundleID`: a running application's own
// icon first, else the icon of the installed application the desktop finds
// for the id; drawn into 64 x 64 pixels and encoded as PNG. Empty optional
// for "" or when nothing is found or decodes.
std::optional<std::vector<std::uint8_t>> AppIconPNG(const std::string& bundleID);

}  // namespace qev::bridge
