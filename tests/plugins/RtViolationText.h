// The real-time violations the checker recorded, one described per line, for
// a failing test's message.
#pragma once

#include <cstddef>
#include <string>

#include "hal/RtCheck.h"

namespace tandrel_test {

inline std::string DescribeRtViolations() {
  HalRtViolation found[16];
  const std::size_t count = HalRtCheckCopyViolations(found, 16);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char line[256];
    HalRtCheckDescribe(&found[i], line, sizeof line);
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace tandrel_test
