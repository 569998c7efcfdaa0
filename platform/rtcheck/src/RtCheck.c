// Real-time-violation detector: see hal/RtCheck.h.
//
// Written in C so that the allocator and pthread definitions below can be
// given exactly the C library's signatures.
#define _GNU_SOURCE
#include "hal/RtCheck.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer build with these macros, Clang through __has_feature. The latter is
// tested in an inner #if because a preprocessor that does not know it could not parse the call,
// even behind a defined() on the same line.
#define RTCHECK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RTCHECK_SANITIZER_HEAP 1
#endif
#endif

// Initial-exec TLS: the library is loaded with the program, so its
// thread-locals live in the static TLS block and reading them never calls
// into the dynamic loader (which could allocate, from inside malloc).
#define RTCHECK_TLS __thread __attribute__((tls_model("initial-exec")))

static RTCHECK_TLS int tDepth;
static RTCHECK_TLS uint64_t tThreadID;
// Set while HalRtCheckIsArmed probes: violations go to tProbeKinds only.
static RTCHECK_TLS int tProbing;
// One bit per violation kind, at the position of its enum value: a lock (3) sets bit 3, which is
// 8.
static RTCHECK_TLS unsigned tProbeKinds;

enum { kKeptViolations = 16 };

// One recorded violation, written by one thread while others may read it. `kind` doubles as the
// "ready" mark: the real kinds start at 1, so 0 means that the slot is empty or its writer has not
// finished. The fields are atomic so that such a read is no data race.
typedef struct KeptViolation {
  _Atomic int kind;
  _Atomic(const void*) caller;
  _Atomic uint64_t thread;
} KeptViolation;

static _Atomic uint64_t gViolationCount;
static KeptViolation gKept[kKeptViolations];
static _Atomic bool gCountTryLocks = true;

// Asks the kernel once per thread and keeps the answer; 0 stands for "not asked yet", as no thread
// has that id.
static uint64_t currentThreadID(void) {
  if (!tThreadID) tThreadID = (uint64_t)syscall(SYS_gettid);
  return tThreadID;
}

// Runs inside malloc and the lock functions, so it must not allocate or lock itself. The counter
// also hands out the slots: each violation gets its own index from the atomic add, indexes 0 to 15
// own a slot, and the 17th violation (index 16) is counted but not recorded.
static void noteViolation(HalRtViolationKind kind, const void* caller) {
  if (kind == kHalRtTryLock && !atomic_load_explicit(&gCountTryLocks, memory_order_relaxed)) return;
  if (tProbing) {
    tProbeKinds |= 1u << kind;
    return;
  }
  uint64_t index = atomic_fetch_add_explicit(&gViolationCount, 1, memory_order_relaxed);
  if (index < kKeptViolations) {
    KeptViolation* kept = &gKept[index];
    atomic_store_explicit(&kept->caller, caller, memory_order_relaxed);
    atomic_store_explicit(&kept->thread, currentThreadID(), memory_order_relaxed);
    // Stored last and with release order: a reader that sees a nonzero kind with its acquire load
    // also sees the caller and thread stored above.
    atomic_store_explicit(&kept->kind, (int)kind, memory_order_release);
  }
}

// Has to stay a macro: __builtin_return_address(0) belongs to the function the text is expanded
// in, so in a forwarding function it gives that function's caller. Moved into a helper, it could
// give an address in this library instead. An unmarked thread pays for one thread-local test.
#define NOTE(kind)                                                  \
  do {                                                              \
    if (__builtin_expect(tDepth > 0, 0))                            \
      noteViolation((kind), __builtin_return_address(0));           \
  } while (0)

// ---------------------------------------------------------------------------
// Public API

void HalRtCheckEnter(void) { ++tDepth; }

// A leave without an enter is ignored. A depth of -1 would make the next enter bring it to 0 and
// leave that thread unmarked.
void HalRtCheckLeave(void) {
  if (tDepth > 0) --tDepth;
}

int HalRtCheckDepth(void) { return tDepth; }

uint64_t HalRtCheckViolationCount(void) {
  return atomic_load_explicit(&gViolationCount, memory_order_relaxed);
}

// The kinds are cleared as well as the count, because slots are used again from index 0: an old
// kind left in place would make a slot look ready while its new writer is still filling it.
void HalRtCheckReset(void) {
  for (int i = 0; i < kKeptViolations; ++i) atomic_store_explicit(&gKept[i].kind, 0, memory_order_relaxed);
  atomic_store_explicit(&gViolationCount, 0, memory_order_relaxed);
}

// The count can be far above 16, so the loop is bounded by the slots as well. Unfinished slots are
// skipped without leaving a gap in `out`, so the result can be smaller than both `max` and the
// count.
size_t HalRtCheckCopyViolations(HalRtViolation* out, size_t max) {
  if (!out) return 0;
  uint64_t count = HalRtCheckViolationCount();
  size_t copied = 0;
  for (size_t i = 0; i < kKeptViolations && i < count && copied < max; ++i) {
    int kind = atomic_load_explicit(&gKept[i].kind, memory_order_acquire);
    if (!kind) continue;  // reserved by a thread that is still writing it
    out[copied].kind = (HalRtViolationKind)kind;
    out[copied].caller = atomic_load_explicit(&gKept[i].caller, memory_order_relaxed);
    out[copied].thread = atomic_load_explicit(&gKept[i].thread, memory_order_relaxed);
    ++copied;
  }
  return copied;
}

size_t HalRtCheckDescribe(const HalRtViolation* violation, char* buffer, size_t size) {
  static const char* const kNames[] = {"?", "allocation", "release", "lock", "try-lock", "wait"};
  if (!violation) return 0;
  int kind = (int)violation->kind;
  const char* what = (kind >= 1 && kind <= 5) ? kNames[kind] : kNames[0];
  Dl_info info;
  memset(&info, 0, sizeof info);
  int n;
  if (violation->caller && dladdr(violation->caller, &info) && info.dli_fname) {
    const char* file = strrchr(info.dli_fname, '/');
    file = file ? file + 1 : info.dli_fname;
    // With a symbol the offset is counted from its start: a caller at 0x5012 in a function at
    // 0x5000 gives "+0x12". Without one it is counted from the load address of the library, which
    // still locates the code whatever address it was loaded at.
    if (info.dli_sname) {
      n = snprintf(buffer, size, "%s in %s (%s+0x%lx), thread %llu", what, file, info.dli_sname,
                   (unsigned long)((const char*)violation->caller - (const char*)info.dli_saddr),
                   (unsigned long long)violation->thread);
    } else {
      n = snprintf(buffer, size, "%s in %s (+0x%lx), thread %llu", what, file,
                   (unsigned long)((const char*)violation->caller - (const char*)info.dli_fbase),
                   (unsigned long long)violation->thread);
    }
  } else {
    n = snprintf(buffer, size, "%s at %p, thread %llu", what, violation->caller,
                 (unsigned long long)violation->thread);
  }
  return n < 0 ? 0 : (size_t)n;
}

void HalRtCheckSetCountTryLocks(bool count) {
  atomic_store_explicit(&gCountTryLocks, count, memory_order_relaxed);
}

// Probing is switched on before the scope opens and off after it closes, so nothing done here
// reaches the global count, even when the calling thread is already marked. The volatile pointer
// keeps the compiler from removing the malloc and free pair as useless. The wanted bits are 2 + 4
// + 8 = 14; further bits do no harm, since the mask drops them.
bool HalRtCheckIsArmed(void) {
  tProbing = 1;
  tProbeKinds = 0;
  HalRtCheckEnter();
  void* volatile block = malloc(48);
  free(block);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mutex);
  pthread_mutex_unlock(&mutex);
  HalRtCheckLeave();
  unsigned seen = tProbeKinds;
  tProbing = 0;
  unsigned wanted = (1u << kHalRtAllocation) | (1u << kHalRtRelease) | (1u << kHalRtLock);
  return (seen & wanted) == wanted;
}

// ---------------------------------------------------------------------------
// Heap

#ifdef RTCHECK_SANITIZER_HEAP

// The sanitizer's allocator replaces the C library's, and its malloc comes
// first in the symbol search order, so a definition here would never be
// called. The sanitizer reports every allocation and release to these hooks.
extern int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                    void (*freeHook)(const volatile void*));

static void onMalloc(const volatile void* pointer, size_t size) {
  (void)pointer;
  (void)size;
  NOTE(kHalRtAllocation);
}

static void onFree(const volatile void* pointer) {
  (void)pointer;
  NOTE(kHalRtRelease);
}

// Runs when the library is loaded, which is before main as it is linked with the program.
__attribute__((constructor)) static void installHeapHooks(void) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}

#else

// Forward to the C library's allocator under its internal names, so the heap
// is the same one whichever name a block was allocated or freed through.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
  NOTE(kHalRtAllocation);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  NOTE(kHalRtAllocation);
  return __libc_calloc(count, size);
}

// Counts as one allocation whether the block grows, shrinks or moves: the C library does its inner
// work without coming back through the definitions here.
void* realloc(void* pointer, size_t size) {
  NOTE(kHalRtAllocation);
  return __libc_realloc(pointer, size);
}

void free(void* pointer) {
  // free(NULL) does nothing, so it is no violation.
  if (pointer) NOTE(kHalRtRelease);
  __libc_free(pointer);
}

// A power of two has a single bit set, which subtracting 1 clears: 64 & 63 is 0, but 48 & 47 is
// 32.
static bool validAlignment(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// Reports failure by its return value, not through errno, and then leaves `*out` as it was. With
// 8-byte pointers an alignment of 4 is a power of two but still refused, as 4 % 8 is not 0. The
// call is noted before these checks, so a refused one counts too.
int posix_memalign(void** out, size_t alignment, size_t size) {
  NOTE(kHalRtAllocation);
  if (!validAlignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
  NOTE(kHalRtAllocation);
  if (!validAlignment(alignment)) {
    errno = EINVAL;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  NOTE(kHalRtAllocation);
  return __libc_memalign(alignment, size);
}

void* valloc(size_t size) {
  NOTE(kHalRtAllocation);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  NOTE(kHalRtAllocation);
  return __libc_pvalloc(size);
}

#endif

// ---------------------------------------------------------------------------
// Locks and waits. Each definition notes the violation and forwards to the
// next definition in the search order (the C library's). The condition
// variable functions exist in two versions; the current one is asked for by
// version, as a plain lookup can return the old one.

static void* resolveNext(void* _Atomic* cache, const char* name, const char* version) {
  // Threads that get here together may each do the lookup; they find the same address, so storing
  // it twice is harmless. A lock around it would call back into the functions being resolved.
  void* fn = atomic_load_explicit(cache, memory_order_acquire);
  if (fn) return fn;
  if (version) fn = dlvsym(RTLD_NEXT, name, version);
  // Also the way out when the C library has no such version of the name, as on architectures whose
  // symbols start at a later one.
  if (!fn) fn = dlsym(RTLD_NEXT, name);
  // There is nothing to forward to, and returning would let the caller go on without the lock it
  // asked for.
  if (!fn) abort();
  atomic_store_explicit(cache, fn, memory_order_release);
  return fn;
}

// Defines one interposed function. Each expansion has its own `next`, so each name is looked up
// and cached separately. `params` and `args` carry their own parentheses, which lets their commas
// pass through as one macro argument, and they must list the same parameters in the same order.
#define FORWARD(kind, ret, name, version, params, args) \
  ret name params {                                     \
    static void* _Atomic next;                          \
    NOTE(kind);                                         \
    typedef ret(*Fn) params;                            \
    return ((Fn)resolveNext(&next, #name, version))args; \
  }

// The kind follows what the call may do: timed locks can block and count as locks, while
// sem_trywait returns at once and counts as a try-lock, so HalRtCheckSetCountTryLocks covers it
// too. A new entry must repeat the C library's signature exactly.
FORWARD(kHalRtLock, int, pthread_mutex_lock, NULL, (pthread_mutex_t * m), (m))
FORWARD(kHalRtTryLock, int, pthread_mutex_trylock, NULL, (pthread_mutex_t * m), (m))
FORWARD(kHalRtLock, int, pthread_mutex_timedlock, NULL,
        (pthread_mutex_t * restrict m, const struct timespec* restrict t), (m, t))
FORWARD(kHalRtLock, int, pthread_mutex_clocklock, NULL,
        (pthread_mutex_t * restrict m, clockid_t c, const struct timespec* restrict t), (m, c, t))
FORWARD(kHalRtLock, int, pthread_rwlock_rdlock, NULL, (pthread_rwlock_t * l), (l))
FORWARD(kHalRtLock, int, pthread_rwlock_wrlock, NULL, (pthread_rwlock_t * l), (l))
FORWARD(kHalRtTryLock, int, pthread_rwlock_tryrdlock, NULL, (pthread_rwlock_t * l), (l))
FORWARD(kHalRtTryLock, int, pthread_rwlock_trywrlock, NULL, (pthread_rwlock_t * l), (l))
FORWARD(kHalRtLock, int, pthread_rwlock_timedrdlock, NULL,
        (pthread_rwlock_t * restrict l, const struct timespec* restrict t), (l, t))
FORWARD(kHalRtLock, int, pthread_rwlock_timedwrlock, NULL,
        (pthread_rwlock_t * restrict l, const struct timespec* restrict t), (l, t))
FORWARD(kHalRtLock, int, pthread_spin_lock, NULL, (pthread_spinlock_t * l), (l))
FORWARD(kHalRtTryLock, int, pthread_spin_trylock, NULL, (pthread_spinlock_t * l), (l))
FORWARD(kHalRtWait, int, sem_wait, NULL, (sem_t * s), (s))
FORWARD(kHalRtTryLock, int, sem_trywait, NULL, (sem_t * s), (s))
FORWARD(kHalRtWait, int, sem_timedwait, NULL, (sem_t * restrict s, const struct timespec* restrict t),
        (s, t))
FORWARD(kHalRtWait, int, sem_clockwait, NULL,
        (sem_t * restrict s, clockid_t c, const struct timespec* restrict t), (s, c, t))
FORWARD(kHalRtWait, int, pthread_cond_wait, "GLIBC_2.3.2",
        (pthread_cond_t * restrict c, pthread_mutex_t* restrict m), (c, m))
FORWARD(kHalRtWait, int, pthread_cond_timedwait, "GLIBC_2.3.2",
        (pthread_cond_t * restrict c, pthread_mutex_t* restrict m, const struct timespec* restrict t),
        (c, m, t))
FORWARD(kHalRtWait, int, pthread_cond_clockwait, NULL,
        (pthread_cond_t * restrict c, pthread_mutex_t* restrict m, clockid_t k,
         const struct timespec* restrict t),
        (c, m, k, t))
