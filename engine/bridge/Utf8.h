// UTF-8 validity of engine strings before they become report text.
#pragma once

#include <string_view>

namespace qev::bridge {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUTF8(std::string_view text);

}  // namespace qev::bridge
