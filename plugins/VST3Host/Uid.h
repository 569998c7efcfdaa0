#pragma once
#include <cstdint>
#include <string>

namespace qev {

// The 16 bytes of a VST 3 class ID in memory order, each as two upper-case
// hexadecimal digits: 32 characters without separators. The scanner prints
// class IDs in this form and the effect instance selects classes by it.
std::string FUIDToHex(const uint8_t* cid);
inline std::string FUIDToHex(const char* cid) {
  return FUIDToHex(reinterpret_cast<const uint8_t*>(cid));
}

}  // namespace qev
