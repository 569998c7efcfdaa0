#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(const uint8_t* data, std::size_t size);
inline std::string Base64Encode(const std::vector<uint8_t>& data) {
  return Base64Encode(data.data(), data.size());
}

// Strict decoding: the text must be whole groups of four characters from the
// alphabet, with "=" padding only at the end. Anything else, white space and
// line breaks included, fails.
std::optional<std::vector<uint8_t>> Base64DecodeStrict(std::string_view text);

// Lenient decoding: every character outside the alphabet ("=", white space
// and line breaks included) is skipped.
std::vector<uint8_t> Base64DecodeLenient(std::string_view text);

}  // namespace qev
