// Value objects and the host clock shared by the audio server, its plug-ins
// and its clients (libhalcore.so).
#include "hal/HalBase.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

struct HalValue {
  std::atomic<int32_t> refs{1};
  HalValueKind kind;
  size_t length = 0;  // bytes of `bytes` (strings and data)
  double number = 0;
  char* bytes = nullptr;  // NUL-terminated copy for strings and data
};

namespace {

std::atomic<int64_t> gLiveValues{0};

bool validUTF8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

HalValue* makeValue(HalValueKind kind, const void* bytes, size_t length) {
  auto* v = new (std::nothrow) HalValue;
  if (!v) return nullptr;
  v->kind = kind;
  if (kind != kHalValueNumber) {
    v->bytes = static_cast<char*>(std::malloc(length + 1));
    if (!v->bytes) {
      delete v;
      return nullptr;
    }
    if (length) std::memcpy(v->bytes, bytes, length);
    v->bytes[length] = '\0';
    v->length = length;
  }
  gLiveValues.fetch_add(1, std::memory_order_relaxed);
  return v;
}

struct ClockSource {
  HalHostClockFn fn;
  void* context;
};
// The installed clock source; swapped whole so a reader never sees a function
// paired with another source's context. Sources are never freed (there are
// only ever a handful per process), so a reader racing a swap stays valid.
std::atomic<const ClockSource*> gClock{nullptr};

uint64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" {

HalValueKind HalValueGetKind(HalValueRef value) { return value ? value->kind : HalValueKind(0); }

HalValueRef HalRetain(HalValueRef value) {
  if (value) const_cast<HalValue*>(value)->refs.fetch_add(1, std::memory_order_relaxed);
  return value;
}

void HalRelease(HalValueRef value) {
  if (!value) return;
  auto* v = const_cast<HalValue*>(value);
  if (v->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(v->bytes);
    delete v;
    gLiveValues.fetch_sub(1, std::memory_order_relaxed);
  }
}

int64_t HalValueLiveCount(void) { return gLiveValues.load(std::memory_order_relaxed); }

HalStringRef HalStringCreateWithUTF8(const char* bytes, size_t length) {
  if (!bytes && length) return nullptr;
  if (!validUTF8(reinterpret_cast<const unsigned char*>(bytes), length)) return nullptr;
  return makeValue(kHalValueString, bytes, length);
}

HalStringRef HalStringCreateWithCString(const char* text) {
  return text ? HalStringCreateWithUTF8(text, std::strlen(text)) : nullptr;
}

const char* HalStringGetUTF8(HalStringRef string, size_t* length) {
  if (!string || string->kind != kHalValueString) return nullptr;
  if (length) *length = string->length;
  return string->bytes;
}

bool HalStringEquals(HalStringRef a, HalStringRef b) {
  if (!a || !b || a->kind != kHalValueString || b->kind != kHalValueString) return false;
  return a->length == b->length && std::memcmp(a->bytes, b->bytes, a->length) == 0;
}

HalDataRef HalDataCreate(const void* bytes, size_t length) {
  if (!bytes && length) return nullptr;
  return makeValue(kHalValueData, bytes, length);
}

const void* HalDataGetBytes(HalDataRef data, size_t* length) {
  if (!data || data->kind != kHalValueData) return nullptr;
  if (length) *length = data->length;
  return data->bytes;
}

HalValueRef HalNumberCreate(double value) {
  HalValue* v = makeValue(kHalValueNumber, nullptr, 0);
  if (v) v->number = value;
  return v;
}

bool HalNumberGetValue(HalValueRef number, double* value) {
  if (!number || number->kind != kHalValueNumber || !value) return false;
  *value = number->number;
  return true;
}

uint64_t HalHostTimeNow(void) {
  const ClockSource* source = gClock.load(std::memory_order_acquire);
  if (source) return source->fn(source->context);
  return monotonicNanos();
}

void HalHostTimeBaseInfo(HalTimeBase* info) {
  // Host ticks are nanoseconds.
  if (info) {
    info->numerator = 1;
    info->denominator = 1;
  }
}

void HalSetHostClock(HalHostClockFn fn, void* context) {
  if (!fn) {
    gClock.store(nullptr, std::memory_order_release);
    return;
  }
  // Kept for the life of the process (reachable, so not a leak), because an
  // IO thread may still be reading an older source while it is replaced.
  static std::mutex keepLock;
  static std::vector<std::unique_ptr<ClockSource>> kept;
  std::lock_guard<std::mutex> guard(keepLock);
  kept.push_back(std::make_unique<ClockSource>(ClockSource{fn, context}));
  gClock.store(kept.back().get(), std::memory_order_release);
}

}  // extern "C"
