// Marks the server's IO cycles as real-time code for the real-time-violation
// detector (hal/RtCheck.h, library hal_rtcheck): while a cycle runs, every
// heap allocation or lock on its thread is counted there. The server does not
// link the detector; when a program loads it (tests do), these weak
// references find it, otherwise marking costs a null check.
#pragma once

extern "C" {
void HalRtCheckEnter(void) __attribute__((weak));
void HalRtCheckLeave(void) __attribute__((weak));
}

namespace hal {

class RealTimeMark {
 public:
  RealTimeMark() {
    if (HalRtCheckEnter) HalRtCheckEnter();
  }
  ~RealTimeMark() {
    if (HalRtCheckLeave) HalRtCheckLeave();
  }
  RealTimeMark(const RealTimeMark&) = delete;
  RealTimeMark& operator=(const RealTimeMark&) = delete;
};

}  // namespace hal
