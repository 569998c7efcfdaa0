// Small readers of audio-server properties shared by the engine's device,
// driver and process code. Not for IO threads: they may allocate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/HalClient.h"

namespace qev::halprop {

inline HalPropertyAddress address(HalSelector selector, HalScope scope = kHalScopeGlobal)
{
    return {selector, scope, kHalElementMain};
}

inline bool hasProperty(std::uint32_t object, HalSelector selector, HalScope scope = kHalScopeGlobal)
{
    const HalPropertyAddress a = address(selector, scope);
    return HalObjectHasProperty(object, &a);
}

// Reads a fixed-size value; false when the read fails or is short.
template <class T>
bool readValue(std::uint32_t object, HalSelector selector, HalScope scope, T& out)
{
    const HalPropertyAddress a = address(selector, scope);
    T value{};
    std::uint32_t size = sizeof value;
    if (HalObjectGetPropertyData(object, &a, 0, nullptr, &size, &value) != kHalNoError || size != sizeof value) {
        return false;
    }
    out = value;
    return true;
}

// Reads a string property as its bytes; false when the read fails or gives
// no string.
inline bool readString(std::uint32_t object, HalSelector selector, std::string& out)
{
    HalStringRef string = nullptr;
    if (!readValue(object, selector, kHalScopeGlobal, string) || !string) {
        return false;
    }
    std::size_t length = 0;
    const char* bytes = HalStringGetUTF8(string, &length);
    out = bytes ? std::string(bytes, length) : std::string();
    HalRelease(string);
    return true;
}

// Reads a list of object ids; an empty list is a success, false when the
// size or the data cannot be read.
inline bool readIDs(std::uint32_t object, HalSelector selector, HalScope scope, std::vector<std::uint32_t>& ids)
{
    const HalPropertyAddress a = address(selector, scope);
    std::uint32_t size = 0;
    if (HalObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kHalNoError) {
        return false;
    }
    ids.assign(size / sizeof(std::uint32_t), 0);
    if (ids.empty()) {
        return true;
    }
    if (HalObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data()) != kHalNoError) {
        ids.clear();
        return false;
    }
    ids.resize(size / sizeof(std::uint32_t));
    return true;
}

}  // namespace qev::halprop
