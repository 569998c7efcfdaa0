// Real-time-violation detector.
//
// A thread marks the stretch of code that runs inside a real-time callback
// (an IO procedure, a driver IO entry point, a mix cycle). While a thread is
// marked, every heap allocation or release and every lock or wait it takes is
// counted as a violation, and the first few violations are recorded with the
// address of the code that called the allocator or the lock.
//
// How it sees allocations and locks: libhal_rtcheck.so defines the pthread
// lock and wait functions itself and forwards them to the C library; in an
// ordinary build it also defines malloc, calloc, realloc, free and the aligned
// allocators (operator new and delete reach them through malloc and free). In
// an AddressSanitizer or ThreadSanitizer build the sanitizer owns the heap, so
// allocations are seen through the sanitizer's malloc and free hooks instead
// (ThreadSanitizer's allocator runs no hook for aligned allocations -
// aligned_alloc, posix_memalign, aligned operator new - so those go unseen
// in a ThreadSanitizer build).
// For the interposition to work the library must be loaded with the program
// (linked, not dlopen'ed), which linking the target hal_rtcheck does.
//
// Nothing here allocates or locks: marking, counting and recording are
// thread-local and atomic operations only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum HalRtViolationKind {
  kHalRtAllocation = 1,  // malloc, calloc, realloc, aligned allocators, operator new
  kHalRtRelease = 2,     // free, operator delete
  kHalRtLock = 3,        // mutex, read-write lock or spin lock acquired (blocking form)
  kHalRtTryLock = 4,     // try-lock forms (counted unless turned off, see below)
  kHalRtWait = 5,        // condition variable or semaphore wait
} HalRtViolationKind;

typedef struct HalRtViolation {
  HalRtViolationKind kind;
  const void* caller;  // return address into the code that called the function
  uint64_t thread;     // kernel thread id of the violating thread
} HalRtViolation;

// Marks the calling thread as inside a real-time callback. Calls nest; the
// thread is marked while more enters than leaves have happened.
void HalRtCheckEnter(void);
void HalRtCheckLeave(void);
// Nesting depth of the calling thread (0: not marked).
int HalRtCheckDepth(void);

// Violations counted since load or the last reset, over all threads.
uint64_t HalRtCheckViolationCount(void);
// Clears the count and the recorded violations.
void HalRtCheckReset(void);
// Copies up to `max` of the first recorded violations (at most 16 are kept)
// and returns how many were copied.
size_t HalRtCheckCopyViolations(HalRtViolation* out, size_t max);
// Writes a one-line description ("allocation in libfoo.so (bar+0x12)") of a
// violation into `buffer` (always NUL-terminated when size > 0); returns the
// length it wanted. Not for use inside a marked scope.
size_t HalRtCheckDescribe(const HalRtViolation* violation, char* buffer, size_t size);

// Whether try-locks count as violations (true at load). Code that may only
// try a lock and skip its work when the lock is taken can be checked with
// this turned off.
void HalRtCheckSetCountTryLocks(bool count);

// Checks that the detector sees allocations and locks in this process: runs
// one allocation and one mutex lock in a marked scope, counted apart from the
// global count. A test that asserts "no violations" asserts this first, so it
// cannot pass because the detector is blind.
bool HalRtCheckIsArmed(void);

#ifdef __cplusplus
}  // extern "C"

namespace hal {

// Marks the current thread as real-time for the lifetime of the object.
class RtScope {
 public:
  RtScope() { HalRtCheckEnter(); }
  ~RtScope() { HalRtCheckLeave(); }
  RtScope(const RtScope&) = delete;
  RtScope& operator=(const RtScope&) = delete;
};

}  // namespace hal
#endif
