/*
 * Converts bytes to Base64 text and back. Both decoders look characters up in one table, which is
 * built at compile time from the encoder's alphabet, so the two directions cannot drift apart.
 * Each routine passes data through a 24-bit group: three bytes on one side, four 6-bit values on
 * the other. The strict decoder gives up at the first bad character, while the lenient one steps
 * over it.
 */
#include "VST3Host/Base64.h"

#include <array>

namespace qev {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' maps to 0 and '/' to 63. The other entries stay -1, '=' among them,
// and both decoders test for a negative value.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(const uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The first byte takes the top bits: 4D 61 6E becomes 0x4D616E, which splits into 19, 22, 5
    // and 46, written "TWFu".
    uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes left over still make four characters: 4D alone gives "TQ==", and 4D 61 gives
  // "TWE=".
  if (std::size_t rest = size - i; rest > 0) {
    uint32_t group = uint32_t{data[i]} << 16;
    if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int value;
      // Only the counted padding places of the last group skip the lookup. An '=' anywhere else
      // reaches the table and fails there.
      if (last && k >= 4 - padding) {
        value = 0;  // the padding itself
      } else {
        value = kDecode[static_cast<uint8_t>(c)];
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    // Padding says how many bytes of the last group are real: "TQ==" yields one and "TWE=" two.
    if (!last || padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (!last || padding < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

std::vector<uint8_t> Base64DecodeLenient(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    const int value = kDecode[static_cast<uint8_t>(c)];
    if (value < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // A final group of two or three characters carries one or two bytes; a
  // single character carries none.
  if (count == 2) {
    // Two characters hold 12 bits, of which the low 4 are filler: "TQ" gives 0x4D0, and the shift
    // leaves 0x4D.
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (count == 3) {
    // Three characters hold 18 bits, so the two bytes sit above 2 filler bits.
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace qev
