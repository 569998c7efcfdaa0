/*
 * Turns class ID bytes into fixed-length text, high half first: the byte 0x3A becomes "3A".
 */
#include "VST3Host/Uid.h"

namespace qev {

std::string FUIDToHex(const uint8_t* cid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[cid[i] >> 4];
    text[2 * i + 1] = kDigits[cid[i] & 0x0F];
  }
  return text;
}

}  // namespace qev
