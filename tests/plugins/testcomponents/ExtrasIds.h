#pragma once
// What the tests know of the test component library.

#include <cstdint>

#include "au/AudioUnits.h"

namespace tandrel_test {

inline constexpr uint32_t kExtrasSubType = au::FourCC("ltap");
inline constexpr uint32_t kExtrasMaker = au::FourCC("TnEx");
// The colour its own editor paints (0xRRGGBB).
inline constexpr uint32_t kExtrasPaint = 0xD03070;

}  // namespace tandrel_test
