#include "AppIcon.h"

namespace qev::bridge {

std::optional<std::vector<std::uint8_t>> AppIconPNG(const std::string& bundleID)
{
    if (bundleID.empty()) return std::nullopt;
    return std::nullopt;
}

}  // namespace qev::bridge
