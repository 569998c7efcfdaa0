// QEVVirodAzarov: the virtual device driver, an audio-server plug-in.
//
// The audio server loads this bundle, calls QEVVirodAzarovPlugInFactory and
// from then on talks to the driver only through the function table
// gDriverInterface. The driver publishes up to 16 pairs of devices. Each pair
// is an app-facing device, which ordinary applications play into and record
// from, and a hidden engine device, which the router application's engine
// opens; the two are cross-connected loopbacks sharing one clock. Which pairs
// exist comes from a JSON list of device configurations that the application
// writes into the custom property 'qarc' and that the driver keeps in the
// server's storage.
//
// Object identifiers (k = slot 0..15): plug-in 1; app-facing device 100+20k,
// its input stream 101+20k, output stream 102+20k; engine device 1000+20k,
// its streams 1001+20k and 1002+20k.
//
// Threads: the server calls the entry points from several threads at once.
// Configuration changes and device/stream property reads take the one state
// mutex. The IO entry points (StartIO, StopIO, GetZeroTimeStamp, IO
// operations) take no lock and allocate nothing: they work on atomics only,
// including the ring samples, which are read and written as relaxed atomic
// 32-bit floats so that the configuration side may zero a ring while IO runs.
#include "hal/HalBase.h"
#include "hal/HalPlugIn.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>

#define QEV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------------------
// Constants

constexpr HalObjectID kPlugInObjectID = 1;
constexpr HalObjectID kAppDeviceBase = 100;
constexpr HalObjectID kEngineDeviceBase = 1000;
constexpr HalObjectID kSlotStride = 20;
constexpr uint32_t kSlotCount = 16;
constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kRingFrames = 65536;
constexpr uint64_t kRingFrameMask = kRingFrames - 1;
constexpr size_t kRingFloats = size_t(kRingFrames) * kMaxChannels;
constexpr uint32_t kZeroTimeStampPeriod = 16384;
// A writer that skips ahead by less than this many frames has the skipped
// frames filled with silence; a larger jump starts a new run.
constexpr int64_t kLargestFilledGap = kZeroTimeStampPeriod;
constexpr int64_t kNoData = INT64_MIN;
constexpr uint64_t kRateChangeAction = 1;
constexpr uint32_t kDefaultChannels = 2;
constexpr double kDefaultSampleRate = 48000;
constexpr double kSupportedRates[] = {44100, 48000, 88200, 96000};

constexpr HalSelector kSelectorConfiguration = HAL_FOURCC('q', 'a', 'r', 'c');
constexpr HalSelector kSelectorVersion = HAL_FOURCC('q', 'a', 'r', 'v');
constexpr uint32_t kClockDomain = HAL_FOURCC('Q', 'E', 'V', '1');

constexpr char kStorageKey[] = "qev_devices_config_v1";
constexpr char kManufacturer[] = "Velmora Audio";
constexpr char kDriverVersion[] = "1.0.0";
constexpr char kAppUIDPrefix[] = "com.qev.virodazarov.vdev.";
constexpr char kEngineUIDPrefix[] = "com.qev.virodazarov.eng.";
constexpr char kAppModelUID[] = "com.qev.virodazarov.vdev";
constexpr char kEngineModelUID[] = "com.qev.virodazarov.eng";
constexpr char kEngineNamePrefix[] = "[QEV Engine] ";
constexpr char kUnnamedDevice[] = "QEV Virtual Device";
constexpr char kDefaultDeviceID[] = "default-1";
constexpr char kDefaultDeviceName[] = "Tandrel Bus 1";

constexpr HalUUIDBytes kPlugInTypeUUID = HAL_PLUGIN_TYPE_UUID_INIT;
constexpr HalUUIDBytes kDriverInterfaceUUID = HAL_DRIVER_INTERFACE_UUID_INIT;
constexpr HalUUIDBytes kIUnknownUUID = HAL_IUNKNOWN_UUID_INIT;

bool IsSupportedRate(double rate) {
  for (double supported : kSupportedRates)
    if (rate == supported) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Configuration records and their JSON

struct VirtualDeviceConfig {
  std::string id;
  std::string name;
  uint32_t channels = kDefaultChannels;
  double sampleRate = kDefaultSampleRate;
  bool enabled = true;
};

// A forward-only reader over the configuration text. White space is space,
// tab, line feed and carriage return only.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void Advance() { ++pos_; }

  void SkipWhiteSpace() {
    while (!AtEnd()) {
      char c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      Advance();
    }
  }

  // A double-quoted string. A backslash takes the next character, turning t,
  // r and n into tab, carriage return and line feed and keeping any other.
  bool ReadString(std::string& out) {
    SkipWhiteSpace();
    if (AtEnd() || Peek() != '"') return false;
    Advance();
    out.clear();
    while (!AtEnd()) {
      char c = Peek();
      Advance();
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        c = Peek();
        Advance();
        if (c == 't') c = '\t';
        else if (c == 'r') c = '\r';
        else if (c == 'n') c = '\n';
      }
      out.push_back(c);
    }
    return false;
  }

  // An optional sign, then a run of digits and decimal points holding at
  // least one digit. No exponent. Converted without regard to the process
  // locale (std::from_chars), as far as the run forms a decimal number.
  bool ReadNumber(double& out) {
    SkipWhiteSpace();
    bool negative = false;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
      negative = Peek() == '-';
      Advance();
    }
    size_t start = pos_;
    bool sawDigit = false;
    while (!AtEnd()) {
      char c = Peek();
      bool digit = c >= '0' && c <= '9';
      if (!digit && c != '.') break;
      sawDigit = sawDigit || digit;
      Advance();
    }
    if (!sawDigit) return false;
    double value = 0;
    auto result = std::from_chars(text_.data() + start, text_.data() + pos_, value, std::chars_format::fixed);
    if (result.ec != std::errc()) return false;
    out = negative ? -value : value;
    return true;
  }

  bool ReadLiteral(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Skips a value of an unknown key up to, not including, the next "," or
  // "}" (or the end of the text).
  void SkipBareValue() {
    while (!AtEnd() && Peek() != ',' && Peek() != '}') Advance();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

uint32_t ClampedChannels(double value) {
  double rounded = std::round(value);  // halves away from zero
  if (!(rounded >= 1)) return 1;
  if (rounded > kMaxChannels) return kMaxChannels;
  return static_cast<uint32_t>(rounded);
}

// Reads one member value into `entry` by key. False on a malformed value.
bool ReadMember(JsonCursor& cursor, const std::string& key, VirtualDeviceConfig& entry) {
  if (key == "id") return cursor.ReadString(entry.id);
  if (key == "name") return cursor.ReadString(entry.name);
  if (key == "channels") {
    double value;
    if (!cursor.ReadNumber(value)) return false;
    entry.channels = ClampedChannels(value);
    return true;
  }
  if (key == "sampleRate") {
    double value;
    if (!cursor.ReadNumber(value)) return false;
    if (IsSupportedRate(value)) entry.sampleRate = value;
    return true;
  }
  if (key == "enabled") {
    if (cursor.ReadLiteral("true")) entry.enabled = true;
    else if (cursor.ReadLiteral("false")) entry.enabled = false;
    else return false;
    return true;
  }
  if (!cursor.AtEnd() && cursor.Peek() == '"') {
    std::string ignored;
    return cursor.ReadString(ignored);
  }
  cursor.SkipBareValue();
  return true;
}

// The configuration reader. Lenient in the ways the stored text and the
// engine's writer need: a missing "]" or "}" at the end of the text is
// accepted, a missing comma between members or entries too. At most 16
// entries are read. On failure the entries kept before it stay in `out`.
bool ParseConfigsJSON(std::string_view text, std::vector<VirtualDeviceConfig>& out) {
  out.clear();
  JsonCursor cursor(text);
  cursor.SkipWhiteSpace();
  if (cursor.AtEnd() || cursor.Peek() != '[') return false;
  cursor.Advance();
  cursor.SkipWhiteSpace();
  if (!cursor.AtEnd() && cursor.Peek() == ']') return true;
  for (;;) {
    if (cursor.AtEnd()) return true;
    if (out.size() >= kSlotCount) return true;
    cursor.SkipWhiteSpace();
    if (cursor.AtEnd()) return false;
    if (cursor.Peek() != '{') return false;
    cursor.Advance();
    VirtualDeviceConfig entry;
    for (;;) {
      if (cursor.AtEnd()) break;  // closed as if "}" had been read
      cursor.SkipWhiteSpace();
      if (!cursor.AtEnd() && cursor.Peek() == '}') {
        cursor.Advance();
        break;
      }
      std::string key;
      if (!cursor.ReadString(key)) return false;
      cursor.SkipWhiteSpace();
      if (cursor.AtEnd() || cursor.Peek() != ':') return false;
      cursor.Advance();
      cursor.SkipWhiteSpace();
      if (!ReadMember(cursor, key, entry)) return false;
      cursor.SkipWhiteSpace();
      if (!cursor.AtEnd() && cursor.Peek() == ',') cursor.Advance();
    }
    if (!entry.id.empty()) {
      if (entry.name.empty()) entry.name = kUnnamedDevice;
      out.push_back(std::move(entry));
    }
    cursor.SkipWhiteSpace();
    if (!cursor.AtEnd()) {
      if (cursor.Peek() == ']') return true;
      if (cursor.Peek() == ',') cursor.Advance();
    }
  }
}

// Escapes tab, line feed, carriage return, double quote and backslash; every
// other byte is copied unchanged.
std::string EscapeJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void AppendInteger(std::string& out, long long value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// The configuration writer: compact JSON, keys in the order id, name,
// channels, sampleRate, enabled; the rate as a whole number.
std::string SerializeConfigsJSON(const std::vector<VirtualDeviceConfig>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const VirtualDeviceConfig& entry = list[i];
    if (i) out += ',';
    out += "{\"id\":\"";
    out += EscapeJSON(entry.id);
    out += "\",\"name\":\"";
    out += EscapeJSON(entry.name);
    out += "\",\"channels\":";
    AppendInteger(out, entry.channels);
    out += ",\"sampleRate\":";
    AppendInteger(out, std::llround(entry.sampleRate));
    out += ",\"enabled\":";
    out += entry.enabled ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// Driver state

// One direction of a pair, owned by the device that writes it: the app-facing
// side writes ringToEngine (its head is deviceWriteHead), the engine side
// writes ringToApps (engineWriteHead).
struct LoopbackSide {
  // The device's IO state in one word, so that starting, stopping and the
  // IO path always see a count and a channel count that belong together:
  // low 32 bits, IO starts minus stops; high 32 bits, the channel count the
  // IO uses, taken from the slot when the count leaves 0. A configuration
  // change of the channel count therefore reaches the IO only after it has
  // stopped, so the IO never reads or writes past buffers sized for the
  // format it started with.
  std::atomic<uint64_t> ioState{0};
  // 65536 frames of 32 channels; channel c of ring frame f is float f*32+c.
  float* ring = nullptr;
  // One past the last sample time written; kNoData when nothing is.
  std::atomic<int64_t> writeHead{kNoData};
  // Lowest sample time written since the writer's current run began; a
  // reader gets silence below it, so ring contents from before the run (an
  // earlier run, or an earlier lap) never come back.
  std::atomic<int64_t> runStart{0};
  // Set by every write; lets the configuration side skip zeroing a ring that
  // holds nothing (which also keeps untouched ring pages unmapped).
  std::atomic<bool> ringDirty{false};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<double>::is_always_lock_free && std::atomic_ref<float>::is_always_lock_free,
              "the IO path must not take a lock inside an atomic");

constexpr uint32_t IORunningCount(uint64_t state) { return static_cast<uint32_t>(state); }
constexpr uint32_t IOLatchedChannels(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

struct VirtualDeviceSlot {
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> enabled{0};
  // Strings are read and written under the state mutex only.
  std::string id;
  std::string name;
  std::string deviceUID;
  std::string engineUID;
  std::atomic<uint32_t> channels{kDefaultChannels};
  std::atomic<double> sampleRate{kDefaultSampleRate};
  std::atomic<uint64_t> anchorHostTime{0};
  std::atomic<uint64_t> timeStampSeed{1};
  LoopbackSide app;     // app-facing device
  LoopbackSide engine;  // engine device

  LoopbackSide& Side(bool engineDevice) { return engineDevice ? engine : app; }
  LoopbackSide& Partner(bool engineDevice) { return engineDevice ? app : engine; }
};

// Channel count the IO of one side uses now: the latched count while its IO
// runs, else the slot's. The device's channel-dependent properties (stream
// formats, layout, stereo pair) report this count too, so a client reads the
// format the IO really runs with.
uint32_t IOChannels(const LoopbackSide& side, const VirtualDeviceSlot& slot) {
  uint64_t state = side.ioState.load(std::memory_order_acquire);
  uint32_t channels = IORunningCount(state) ? IOLatchedChannels(state) : slot.channels.load(std::memory_order_relaxed);
  return std::clamp<uint32_t>(channels, 1, kMaxChannels);
}

std::atomic_ref<float> RingSample(float* ring, uint64_t frame, uint32_t channel) {
  return std::atomic_ref<float>(ring[(frame & kRingFrameMask) * kMaxChannels + channel]);
}

// Zeroes a ring by handing its pages back to the system, which maps zero
// pages on the next touch: no 8 MiB of stores under the state mutex, and the
// memory of an idle ring is released. An IO cycle overlapping this sees each
// sample either as it was or as zero.
void ZeroRing(LoopbackSide& side) {
  if (!side.ringDirty.exchange(false, std::memory_order_relaxed)) return;
  if (madvise(side.ring, kRingFloats * sizeof(float), MADV_DONTNEED) == 0) return;
  for (size_t i = 0; i < kRingFloats; ++i) std::atomic_ref<float>(side.ring[i]).store(0.0f, std::memory_order_relaxed);
}

void ResetHeads(VirtualDeviceSlot& slot) {
  slot.app.writeHead.store(kNoData, std::memory_order_release);
  slot.engine.writeHead.store(kNoData, std::memory_order_release);
}

struct DriverState {
  DriverState();
  ~DriverState();
  DriverState(const DriverState&) = delete;
  DriverState& operator=(const DriverState&) = delete;

  void ApplyConfigsLocked(const std::vector<VirtualDeviceConfig>& list);

  HalDriverRef driverRef = nullptr;
  std::atomic<uint32_t> refCount{1};
  std::atomic<HalHostRef> host{nullptr};
  HalTimeBase timeBase{1, 1};
  double hostTicksPerSecond = 1e9;
  std::mutex mutex;
  VirtualDeviceSlot slots[kSlotCount];
  std::vector<VirtualDeviceConfig> configs;
  HalStringRef emptyString = nullptr;  // the resource-bundle path
  void* ringMemory = nullptr;          // the 32 rings, one anonymous mapping
  bool ready = false;                  // the rings were allocated
};

constexpr size_t kRingMemoryBytes = size_t(2) * kSlotCount * kRingFloats * sizeof(float);

DriverState::DriverState() {
  HalHostTimeBaseInfo(&timeBase);
  if (timeBase.numerator && timeBase.denominator)
    hostTicksPerSecond = double(timeBase.denominator) * 1e9 / double(timeBase.numerator);
  // Anonymous memory reads as zero and takes physical pages only where
  // written, so the 256 MiB cost nothing until rings carry audio.
  void* memory = mmap(nullptr, kRingMemoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (memory != MAP_FAILED) {
    ringMemory = memory;
    float* next = static_cast<float*>(memory);
    for (VirtualDeviceSlot& slot : slots) {
      for (LoopbackSide* side : {&slot.app, &slot.engine}) {
        side->ring = next;
        next += kRingFloats;
      }
    }
  }
  emptyString = HalStringCreateWithUTF8("", 0);
  ready = ringMemory && emptyString;
}

DriverState::~DriverState() {
  if (ringMemory) munmap(ringMemory, kRingMemoryBytes);
  HalRelease(emptyString);
}

void DriverState::ApplyConfigsLocked(const std::vector<VirtualDeviceConfig>& list) {
  configs = list;
  bool matched[kSlotCount] = {};
  std::vector<const VirtualDeviceConfig*> added;

  auto update = [](VirtualDeviceSlot& slot, const VirtualDeviceConfig& entry) {
    bool formatChanged = slot.channels.load(std::memory_order_relaxed) != entry.channels ||
                         slot.sampleRate.load(std::memory_order_relaxed) != entry.sampleRate;
    slot.name = entry.name;
    slot.channels.store(entry.channels, std::memory_order_relaxed);
    slot.sampleRate.store(entry.sampleRate, std::memory_order_relaxed);
    if (formatChanged) {
      slot.timeStampSeed.fetch_add(1, std::memory_order_acq_rel);
      ZeroRing(slot.app);
      ZeroRing(slot.engine);
      ResetHeads(slot);
    }
    slot.enabled.store(entry.enabled, std::memory_order_release);
  };

  for (const VirtualDeviceConfig& entry : list) {
    bool found = false;
    for (uint32_t k = 0; k < kSlotCount && !found; ++k) {
      VirtualDeviceSlot& slot = slots[k];
      if (slot.active.load(std::memory_order_acquire) && slot.id == entry.id) {
        matched[k] = true;
        update(slot, entry);
        found = true;
      }
    }
    if (!found) added.push_back(&entry);
  }

  for (uint32_t k = 0; k < kSlotCount; ++k) {
    VirtualDeviceSlot& slot = slots[k];
    if (slot.active.load(std::memory_order_acquire) && !matched[k]) {
      slot.enabled.store(0, std::memory_order_release);
      slot.active.store(0, std::memory_order_release);
      slot.id.clear();
    }
  }

  for (const VirtualDeviceConfig* entry : added) {
    // The same id twice in one list names one device: the later entry
    // updates the slot the earlier one took, so no two devices share a UID.
    VirtualDeviceSlot* taken = nullptr;
    for (VirtualDeviceSlot& slot : slots)
      if (slot.active.load(std::memory_order_acquire) && slot.id == entry->id) taken = &slot;
    if (taken) {
      update(*taken, *entry);
      continue;
    }
    VirtualDeviceSlot* slot = nullptr;
    for (VirtualDeviceSlot& candidate : slots) {
      if (!candidate.active.load(std::memory_order_acquire)) {
        slot = &candidate;
        break;
      }
    }
    if (!slot) continue;  // all 16 slots are taken
    slot->id = entry->id;
    slot->name = entry->name;
    slot->deviceUID = kAppUIDPrefix + entry->id;
    slot->engineUID = kEngineUIDPrefix + entry->id;
    slot->channels.store(entry->channels, std::memory_order_relaxed);
    slot->sampleRate.store(entry->sampleRate, std::memory_order_relaxed);
    // The IO-running counts are left as they are: IO that the server started
    // on these object identifiers before the slot was freed still runs, with
    // buffers sized for its format, until the server stops it (StopIO keeps
    // counting stops of a freed slot for this reason).
    slot->anchorHostTime.store(HalHostTimeNow(), std::memory_order_release);
    slot->timeStampSeed.fetch_add(1, std::memory_order_acq_rel);
    ZeroRing(slot->app);
    ZeroRing(slot->engine);
    ResetHeads(*slot);
    slot->enabled.store(entry->enabled, std::memory_order_release);
    slot->active.store(1, std::memory_order_release);
  }
}

DriverState gState;

// ---------------------------------------------------------------------------
// Object identifiers

enum class ObjectKind { None, PlugIn, Device, InputStream, OutputStream };

struct ObjectRef {
  ObjectKind kind = ObjectKind::None;
  uint32_t slot = 0;
  bool engine = false;
};

HalObjectID DeviceID(uint32_t slot, bool engine) {
  return (engine ? kEngineDeviceBase : kAppDeviceBase) + kSlotStride * slot;
}

// Resolves by arithmetic alone, whether or not the slot is active.
ObjectRef ResolveShape(HalObjectID id) {
  ObjectRef ref;
  if (id == kPlugInObjectID) {
    ref.kind = ObjectKind::PlugIn;
    return ref;
  }
  HalObjectID base;
  if (id >= kAppDeviceBase && id < kAppDeviceBase + kSlotStride * kSlotCount) base = kAppDeviceBase;
  else if (id >= kEngineDeviceBase && id < kEngineDeviceBase + kSlotStride * kSlotCount) base = kEngineDeviceBase;
  else return ref;
  uint32_t offset = id - base;
  ref.slot = offset / kSlotStride;
  ref.engine = base == kEngineDeviceBase;
  switch (offset % kSlotStride) {
    case 0: ref.kind = ObjectKind::Device; break;
    case 1: ref.kind = ObjectKind::InputStream; break;
    case 2: ref.kind = ObjectKind::OutputStream; break;
    default: break;
  }
  return ref;
}

// Resolves an identifier to an existing object: devices and streams exist
// only while their slot is active.
ObjectRef Resolve(HalObjectID id) {
  ObjectRef ref = ResolveShape(id);
  if (ref.kind != ObjectKind::None && ref.kind != ObjectKind::PlugIn &&
      !gState.slots[ref.slot].active.load(std::memory_order_acquire))
    ref.kind = ObjectKind::None;
  return ref;
}

// ---------------------------------------------------------------------------
// Property values

// One property value as the property calls hand it out: a fixed-size value,
// a list (cut to whole elements when the caller's buffer is short), or a
// string (a new string object for the caller).
struct PropertyValue {
  std::vector<uint8_t> bytes;
  uint32_t elementSize = 0;  // non-zero for lists
  bool isString = false;
  std::string text;
  HalStringRef constant = nullptr;  // a string handed out retained, not copied

  template <class T>
  void Fixed(const T& value) {
    bytes.resize(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
  }
  template <class T>
  void List(const T* items, size_t count) {
    elementSize = sizeof(T);
    bytes.resize(sizeof(T) * count);
    if (count) std::memcpy(bytes.data(), items, bytes.size());
  }
  void String(std::string value) {
    isString = true;
    text = std::move(value);
  }
  uint32_t Size() const { return isString ? uint32_t(sizeof(HalStringRef)) : uint32_t(bytes.size()); }
};

constexpr HalSelector kPlugInSelectors[] = {
    kHalPropBaseClass,    kHalPropClass,         kHalPropOwner,
    kHalPropManufacturer, kHalPropOwnedObjects,  kHalPropDeviceList,
    kHalPropTranslateUIDToDevice, kHalPropResourceBundle, kHalPropCustomPropertyInfoList,
    kSelectorConfiguration, kSelectorVersion,
};

constexpr HalSelector kDeviceSelectors[] = {
    kHalPropBaseClass, kHalPropClass, kHalPropOwner, kHalPropName, kHalPropManufacturer,
    kHalPropOwnedObjects, kHalPropDeviceUID, kHalPropModelUID, kHalPropTransportType,
    kHalPropRelatedDevices, kHalPropClockDomain, kHalPropDeviceIsAlive, kHalPropDeviceIsRunning,
    kHalPropDeviceCanBeDefault, kHalPropDeviceCanBeDefaultSystem, kHalPropLatency, kHalPropStreams,
    kHalPropControlList, kHalPropSafetyOffset, kHalPropNominalSampleRate,
    kHalPropAvailableNominalSampleRates, kHalPropIsHidden, kHalPropPreferredChannelsForStereo,
    kHalPropPreferredChannelLayout, kHalPropZeroTimeStampPeriod,
};

constexpr HalSelector kStreamSelectors[] = {
    kHalPropBaseClass, kHalPropClass, kHalPropOwner, kHalPropStreamIsActive, kHalPropStreamDirection,
    kHalPropStreamTerminalType, kHalPropStreamStartingChannel, kHalPropLatency,
    kHalPropStreamVirtualFormat, kHalPropStreamPhysicalFormat, kHalPropStreamAvailableVirtualFormats,
    kHalPropStreamAvailablePhysicalFormats,
};

template <size_t N>
bool Contains(const HalSelector (&table)[N], HalSelector selector) {
  return std::find(std::begin(table), std::end(table), selector) != std::end(table);
}

bool ObjectHasSelector(ObjectKind kind, HalSelector selector) {
  switch (kind) {
    case ObjectKind::PlugIn: return Contains(kPlugInSelectors, selector);
    case ObjectKind::Device: return Contains(kDeviceSelectors, selector);
    case ObjectKind::InputStream:
    case ObjectKind::OutputStream: return Contains(kStreamSelectors, selector);
    case ObjectKind::None: break;
  }
  return false;
}

// Active and enabled slots' devices, in slot order: app-facing then engine.
std::vector<HalObjectID> ListedDevicesLocked() {
  std::vector<HalObjectID> ids;
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    const VirtualDeviceSlot& slot = gState.slots[k];
    if (slot.active.load(std::memory_order_acquire) && slot.enabled.load(std::memory_order_acquire)) {
      ids.push_back(DeviceID(k, false));
      ids.push_back(DeviceID(k, true));
    }
  }
  return ids;
}

HalStreamDescription StreamFormat(double rate, uint32_t channels) {
  HalStreamDescription format{};
  format.sampleRate = rate;
  format.formatID = kHalFormatLinearPCM;
  format.formatFlags = kHalFormatFlagIsFloat | kHalFormatFlagIsPacked;
  format.bytesPerPacket = 4 * channels;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4 * channels;
  format.channelsPerFrame = channels;
  format.bitsPerChannel = 32;
  return format;
}

HalStatus ReadPlugInPropertyLocked(HalSelector selector, PropertyValue& value) {
  switch (selector) {
    case kHalPropOwnedObjects:
    case kHalPropDeviceList: {
      std::vector<HalObjectID> ids = ListedDevicesLocked();
      value.List(ids.data(), ids.size());
      return kHalNoError;
    }
    case kSelectorConfiguration: value.String(SerializeConfigsJSON(gState.configs)); return kHalNoError;
    default: return kHalUnknownPropertyError;
  }
}

HalStatus ReadPlugInProperty(HalSelector selector, PropertyValue& value) {
  switch (selector) {
    case kHalPropBaseClass: value.Fixed<uint32_t>(kHalClassObject); return kHalNoError;
    case kHalPropClass: value.Fixed<uint32_t>(kHalClassPlugIn); return kHalNoError;
    case kHalPropOwner: value.Fixed<uint32_t>(kHalObjectUnknown); return kHalNoError;
    case kHalPropManufacturer: value.String(kManufacturer); return kHalNoError;
    case kHalPropTranslateUIDToDevice: value.Fixed<uint32_t>(kHalObjectUnknown); return kHalNoError;
    case kHalPropResourceBundle:
      value.isString = true;
      value.constant = gState.emptyString;
      return kHalNoError;
    case kHalPropCustomPropertyInfoList: {
      const HalCustomPropertyInfo info[2] = {
          {kSelectorConfiguration, kHalCustomPropertyDataTypeString, 0},
          {kSelectorVersion, kHalCustomPropertyDataTypeString, 0},
      };
      value.Fixed(info);
      return kHalNoError;
    }
    case kSelectorVersion: value.String(kDriverVersion); return kHalNoError;
    case kHalPropOwnedObjects:
    case kHalPropDeviceList:
    case kSelectorConfiguration: {
      std::lock_guard<std::mutex> lock(gState.mutex);
      return ReadPlugInPropertyLocked(selector, value);
    }
    default: return kHalUnknownPropertyError;
  }
}

void StreamsForScope(HalObjectID device, HalScope scope, PropertyValue& value) {
  HalObjectID streams[2] = {device + 1, device + 2};
  if (scope == kHalScopeOutput) value.List(streams + 1, 1);
  else if (scope == kHalScopeInput) value.List(streams, 1);
  else value.List(streams, 2);
}

HalStatus ReadDevicePropertyLocked(uint32_t index, bool engine, const HalPropertyAddress& address,
                                   PropertyValue& value) {
  VirtualDeviceSlot& slot = gState.slots[index];
  const HalObjectID self = DeviceID(index, engine);
  const uint32_t channels = IOChannels(slot.Side(engine), slot);
  switch (address.selector) {
    case kHalPropBaseClass: value.Fixed<uint32_t>(kHalClassObject); break;
    case kHalPropClass: value.Fixed<uint32_t>(kHalClassDevice); break;
    case kHalPropOwner: value.Fixed<uint32_t>(kPlugInObjectID); break;
    case kHalPropName: value.String(engine ? kEngineNamePrefix + slot.name : slot.name); break;
    case kHalPropManufacturer: value.String(kManufacturer); break;
    case kHalPropOwnedObjects:
    case kHalPropStreams: StreamsForScope(self, address.scope, value); break;
    case kHalPropDeviceUID: value.String(engine ? slot.engineUID : slot.deviceUID); break;
    case kHalPropModelUID: value.String(engine ? kEngineModelUID : kAppModelUID); break;
    case kHalPropTransportType: value.Fixed<uint32_t>(kHalTransportVirtual); break;
    case kHalPropRelatedDevices: value.List(&self, 1); break;
    case kHalPropClockDomain: value.Fixed<uint32_t>(kClockDomain); break;
    case kHalPropDeviceIsAlive: value.Fixed<uint32_t>(1); break;
    case kHalPropDeviceIsRunning:
      value.Fixed<uint32_t>(IORunningCount(slot.Side(engine).ioState.load(std::memory_order_acquire)) != 0);
      break;
    case kHalPropDeviceCanBeDefault:
    case kHalPropDeviceCanBeDefaultSystem: value.Fixed<uint32_t>(engine ? 0 : 1); break;
    case kHalPropLatency:
    case kHalPropSafetyOffset: value.Fixed<uint32_t>(0); break;
    case kHalPropControlList: value.List<HalObjectID>(nullptr, 0); break;
    case kHalPropNominalSampleRate: value.Fixed<double>(slot.sampleRate.load(std::memory_order_relaxed)); break;
    case kHalPropAvailableNominalSampleRates: {
      HalValueRange ranges[4];
      for (int i = 0; i < 4; ++i) ranges[i] = {kSupportedRates[i], kSupportedRates[i]};
      value.List(ranges, 4);
      break;
    }
    case kHalPropIsHidden: value.Fixed<uint32_t>(engine ? 1 : 0); break;
    case kHalPropPreferredChannelsForStereo: {
      const uint32_t pair[2] = {1, channels == 1 ? 1u : 2u};
      value.Fixed(pair);
      break;
    }
    case kHalPropPreferredChannelLayout: {
      value.bytes.assign(offsetof(HalChannelLayout, descriptions) + sizeof(HalChannelDescription) * channels, 0);
      HalChannelLayout header{};
      header.channelDescriptionCount = channels;
      std::memcpy(value.bytes.data(), &header, offsetof(HalChannelLayout, descriptions));
      for (uint32_t c = 0; c < channels; ++c) {
        HalChannelDescription description{};
        if (channels == 1) description.label = kHalChannelLabelMono;
        else if (channels == 2) description.label = c == 0 ? kHalChannelLabelLeft : kHalChannelLabelRight;
        else description.label = kHalChannelLabelDiscrete0 + c;
        std::memcpy(value.bytes.data() + offsetof(HalChannelLayout, descriptions) + c * sizeof(description),
                    &description, sizeof(description));
      }
      break;
    }
    case kHalPropZeroTimeStampPeriod: value.Fixed<uint32_t>(kZeroTimeStampPeriod); break;
    default: return kHalUnknownPropertyError;
  }
  return kHalNoError;
}

HalStatus ReadStreamPropertyLocked(uint32_t index, bool engine, bool input, HalSelector selector,
                                   PropertyValue& value) {
  VirtualDeviceSlot& slot = gState.slots[index];
  switch (selector) {
    case kHalPropBaseClass: value.Fixed<uint32_t>(kHalClassObject); break;
    case kHalPropClass: value.Fixed<uint32_t>(kHalClassStream); break;
    case kHalPropOwner: value.Fixed<uint32_t>(DeviceID(index, engine)); break;
    case kHalPropStreamIsActive: value.Fixed<uint32_t>(1); break;
    case kHalPropStreamDirection: value.Fixed<uint32_t>(input ? 1 : 0); break;
    case kHalPropStreamTerminalType:
      value.Fixed<uint32_t>(input ? kHalTerminalMicrophone : kHalTerminalSpeaker);
      break;
    case kHalPropStreamStartingChannel: value.Fixed<uint32_t>(1); break;
    case kHalPropLatency: value.Fixed<uint32_t>(0); break;
    case kHalPropStreamVirtualFormat:
    case kHalPropStreamPhysicalFormat:
      value.Fixed(StreamFormat(slot.sampleRate.load(std::memory_order_relaxed), IOChannels(slot.Side(engine), slot)));
      break;
    case kHalPropStreamAvailableVirtualFormats:
    case kHalPropStreamAvailablePhysicalFormats: {
      const uint32_t channels = IOChannels(slot.Side(engine), slot);
      HalRangedStreamDescription formats[4];
      for (int i = 0; i < 4; ++i) {
        formats[i].format = StreamFormat(kSupportedRates[i], channels);
        formats[i].sampleRateRange = {kSupportedRates[i], kSupportedRates[i]};
      }
      value.List(formats, 4);
      break;
    }
    default: return kHalUnknownPropertyError;
  }
  return kHalNoError;
}

// Reads any property but the plug-in's 'uidd' (which needs its qualifier).
HalStatus ReadProperty(HalObjectID objectID, const HalPropertyAddress& address, PropertyValue& value) {
  ObjectRef ref = Resolve(objectID);
  if (ref.kind == ObjectKind::None) return kHalBadObjectError;
  if (ref.kind == ObjectKind::PlugIn) return ReadPlugInProperty(address.selector, value);
  std::lock_guard<std::mutex> lock(gState.mutex);
  // The slot may have been freed since the caller's last call.
  if (!gState.slots[ref.slot].active.load(std::memory_order_acquire)) return kHalBadObjectError;
  if (ref.kind == ObjectKind::Device) return ReadDevicePropertyLocked(ref.slot, ref.engine, address, value);
  return ReadStreamPropertyLocked(ref.slot, ref.engine, ref.kind == ObjectKind::InputStream, address.selector,
                                  value);
}

// Finds an active, enabled slot by either of its UIDs; 0 when none matches.
HalObjectID TranslateUIDLocked(std::string_view uid) {
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    const VirtualDeviceSlot& slot = gState.slots[k];
    if (!slot.active.load(std::memory_order_acquire) || !slot.enabled.load(std::memory_order_acquire)) continue;
    if (uid == slot.deviceUID) return DeviceID(k, false);
    if (uid == slot.engineUID) return DeviceID(k, true);
  }
  return kHalObjectUnknown;
}

// ---------------------------------------------------------------------------
// Host calls

void AnnounceChange(HalHostRef host, HalObjectID object, std::initializer_list<HalSelector> selectors) {
  if (!host->PropertiesChanged) return;
  HalPropertyAddress addresses[2];
  uint32_t count = 0;
  for (HalSelector selector : selectors) addresses[count++] = {selector, kHalScopeGlobal, kHalElementMain};
  host->PropertiesChanged(host, object, count, addresses);
}

void StoreConfiguration(HalHostRef host, const std::string& text) {
  if (!host->WriteToStorage) return;
  HalStringRef key = HalStringCreateWithCString(kStorageKey);
  HalStringRef value = HalStringCreateWithUTF8(text.data(), text.size());
  if (key && value) host->WriteToStorage(host, key, value);  // a failed write is ignored
  HalRelease(value);
  HalRelease(key);
}

// Setting 'qarc': parse, apply, store, announce.
HalStatus SetConfiguration(HalStringRef string) {
  if (!string || HalValueGetKind(string) != kHalValueString) return kHalIllegalOperationError;
  size_t length = 0;
  const char* bytes = HalStringGetUTF8(string, &length);
  if (!bytes) return kHalIllegalOperationError;
  std::vector<VirtualDeviceConfig> list;
  if (!ParseConfigsJSON(std::string_view(bytes, length), list)) return kHalIllegalOperationError;

  HalHostRef host = gState.host.load(std::memory_order_acquire);
  std::vector<HalObjectID> renamed;
  {
    std::lock_guard<std::mutex> lock(gState.mutex);
    gState.ApplyConfigsLocked(list);
    if (host) {
      StoreConfiguration(host, SerializeConfigsJSON(gState.configs));
      for (uint32_t k = 0; k < kSlotCount; ++k) {
        const VirtualDeviceSlot& slot = gState.slots[k];
        if (slot.active.load(std::memory_order_acquire) && slot.enabled.load(std::memory_order_acquire))
          renamed.push_back(DeviceID(k, false));
      }
    }
  }
  if (host) {
    AnnounceChange(host, kPlugInObjectID, {kHalPropOwnedObjects, kHalPropDeviceList});
    for (HalObjectID device : renamed) AnnounceChange(host, device, {kHalPropName});
  }
  return kHalNoError;
}

// Setting 'nsrt' on a device: asks the server for a configuration change,
// which it performs with IO of the device paused.
HalStatus RequestRateChange(HalObjectID deviceID, double rate) {
  if (!IsSupportedRate(rate)) return kHalIllegalOperationError;
  HalHostRef host = gState.host.load(std::memory_order_acquire);
  if (!host || !host->RequestDeviceConfigurationChange) return kHalNoError;
  auto* info = new (std::nothrow) double(rate);
  if (!info) return kHalUnspecifiedError;
  HalStatus status = host->RequestDeviceConfigurationChange(host, deviceID, kRateChangeAction, info);
  // A request the server refuses is never performed or aborted: the change
  // information is still ours.
  if (status != kHalNoError) delete info;
  return status;
}

// ---------------------------------------------------------------------------
// IO

// The cycle's sample time, rounded half away from zero. False for a time the
// ring arithmetic cannot take (not finite, or beyond ±2^62).
bool CycleSampleTime(double sampleTime, int64_t& out) {
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if (!std::isfinite(sampleTime) || std::fabs(sampleTime) >= kLimit) return false;
  out = static_cast<int64_t>(std::round(sampleTime));
  return true;
}

void ReadFromPartner(VirtualDeviceSlot& slot, bool engine, int64_t t, uint32_t frames, float* out) {
  const uint32_t channels = IOChannels(slot.Side(engine), slot);
  LoopbackSide& partner = slot.Partner(engine);
  const int64_t head = partner.writeHead.load(std::memory_order_acquire);
  if (head == kNoData || head < t + frames || head - t >= int64_t(kRingFrames)) {
    std::memset(out, 0, sizeof(float) * size_t(frames) * channels);
    return;
  }
  const int64_t runStart = partner.runStart.load(std::memory_order_acquire);
  // Channels the writer did not write this run read as silence.
  const uint32_t copied = std::min(channels, IOChannels(partner, slot));
  for (uint32_t i = 0; i < frames; ++i) {
    const int64_t sampleTime = t + i;
    float* frame = out + size_t(i) * channels;
    uint32_t c = 0;
    if (sampleTime >= runStart)
      for (; c < copied; ++c) frame[c] = RingSample(partner.ring, uint64_t(sampleTime), c).load(std::memory_order_relaxed);
    for (; c < channels; ++c) frame[c] = 0.0f;
  }
}

void WriteToRing(VirtualDeviceSlot& slot, bool engine, int64_t t, uint32_t frames, const float* in) {
  const uint32_t channels = IOChannels(slot.Side(engine), slot);
  LoopbackSide& own = slot.Side(engine);
  const int64_t head = own.writeHead.load(std::memory_order_relaxed);
  const int64_t runStart = own.runStart.load(std::memory_order_relaxed);
  if (head == kNoData || t < runStart || t - head >= kLargestFilledGap) {
    own.runStart.store(t, std::memory_order_relaxed);
  } else {
    // Frames skipped since the last write become silence, so that a reader
    // does not get what the ring held from an earlier lap.
    for (int64_t s = head; s < t; ++s)
      for (uint32_t c = 0; c < channels; ++c) RingSample(own.ring, uint64_t(s), c).store(0.0f, std::memory_order_relaxed);
  }
  for (uint32_t i = 0; i < frames; ++i) {
    const float* frame = in + size_t(i) * channels;
    for (uint32_t c = 0; c < channels; ++c)
      RingSample(own.ring, uint64_t(t + i), c).store(frame[c], std::memory_order_relaxed);
  }
  own.ringDirty.store(true, std::memory_order_relaxed);
  own.writeHead.store(t + frames, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The driver interface

HalStatus Driver_QueryInterface(void* driver, HalUUIDBytes uuid, void** outInterface) {
  if (!outInterface) return kHalBadObjectError;
  if (std::memcmp(&uuid, &kIUnknownUUID, sizeof uuid) == 0 ||
      std::memcmp(&uuid, &kDriverInterfaceUUID, sizeof uuid) == 0) {
    gState.refCount.fetch_add(1, std::memory_order_relaxed);
    *outInterface = driver;
    return kHalNoError;
  }
  *outInterface = nullptr;
  return kHalNoInterfaceError;
}

uint32_t Driver_AddRef(void*) { return gState.refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Driver_Release(void*) {
  uint32_t count = gState.refCount.load(std::memory_order_relaxed);
  while (count != 0 && !gState.refCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
  return count == 0 ? 0 : count - 1;
}

HalStatus Driver_Initialize(HalDriverRef, HalHostRef host) {
  gState.host.store(host, std::memory_order_release);
  std::vector<VirtualDeviceConfig> list;
  std::lock_guard<std::mutex> lock(gState.mutex);
  if (host && host->CopyFromStorage) {
    HalStringRef key = HalStringCreateWithCString(kStorageKey);
    HalValueRef stored = nullptr;
    if (key && host->CopyFromStorage(host, key, &stored) == kHalNoError && stored) {
      size_t length = 0;
      const char* text = HalStringGetUTF8(stored, &length);
      // A stored text that breaks off still gives the entries read before.
      if (text) ParseConfigsJSON(std::string_view(text, length), list);
    }
    HalRelease(stored);
    HalRelease(key);
  }
  if (list.empty()) {
    VirtualDeviceConfig fallback;
    fallback.id = kDefaultDeviceID;
    fallback.name = kDefaultDeviceName;
    list.push_back(fallback);
  }
  gState.ApplyConfigsLocked(list);
  return kHalNoError;
}

HalStatus Driver_CreateDevice(HalDriverRef, HalValueRef, const HalClientInfo*, HalObjectID*) {
  return kHalUnsupportedOperationError;
}

HalStatus Driver_DestroyDevice(HalDriverRef, HalObjectID) { return kHalUnsupportedOperationError; }

HalStatus Driver_AddDeviceClient(HalDriverRef, HalObjectID, const HalClientInfo*) { return kHalNoError; }

HalStatus Driver_RemoveDeviceClient(HalDriverRef, HalObjectID, const HalClientInfo*) { return kHalNoError; }

HalStatus Driver_PerformDeviceConfigurationChange(HalDriverRef, HalObjectID deviceID, uint64_t changeAction,
                                                  void* changeInfo) {
  if (changeAction != kRateChangeAction || !changeInfo) return kHalNoError;
  auto* info = static_cast<double*>(changeInfo);
  const double rate = *info;
  delete info;
  ObjectRef ref = Resolve(deviceID);
  if (ref.kind != ObjectKind::Device || !IsSupportedRate(rate)) return kHalNoError;
  std::lock_guard<std::mutex> lock(gState.mutex);
  VirtualDeviceSlot& slot = gState.slots[ref.slot];
  if (!slot.active.load(std::memory_order_acquire)) return kHalNoError;
  slot.sampleRate.store(rate, std::memory_order_relaxed);
  slot.timeStampSeed.fetch_add(1, std::memory_order_acq_rel);
  slot.anchorHostTime.store(HalHostTimeNow(), std::memory_order_release);
  for (VirtualDeviceConfig& entry : gState.configs)
    if (entry.id == slot.id) entry.sampleRate = rate;
  return kHalNoError;
}

HalStatus Driver_AbortDeviceConfigurationChange(HalDriverRef, HalObjectID, uint64_t changeAction, void* changeInfo) {
  if (changeAction == kRateChangeAction && changeInfo) delete static_cast<double*>(changeInfo);
  return kHalNoError;
}

bool Driver_HasProperty(HalDriverRef, HalObjectID objectID, pid_t, const HalPropertyAddress* address) {
  if (!address) return false;
  return ObjectHasSelector(Resolve(objectID).kind, address->selector);
}

HalStatus Driver_IsPropertySettable(HalDriverRef, HalObjectID objectID, pid_t, const HalPropertyAddress* address,
                                    bool* outIsSettable) {
  if (!address || !outIsSettable) return kHalBadObjectError;
  ObjectRef ref = Resolve(objectID);
  *outIsSettable = (ref.kind == ObjectKind::PlugIn && address->selector == kSelectorConfiguration) ||
                   (ref.kind == ObjectKind::Device && address->selector == kHalPropNominalSampleRate);
  return kHalNoError;
}

HalStatus Driver_GetPropertyDataSize(HalDriverRef, HalObjectID objectID, pid_t, const HalPropertyAddress* address,
                                     uint32_t, const void*, uint32_t* outDataSize) {
  if (!address || !outDataSize) return kHalBadObjectError;
  PropertyValue value;
  HalStatus status = ReadProperty(objectID, *address, value);
  if (status == kHalNoError) *outDataSize = value.Size();
  return status;
}

HalStatus GetTranslatedUID(uint32_t qualifierSize, const void* qualifier, uint32_t dataSize, uint32_t* outDataSize,
                           void* outData) {
  if (!qualifier || qualifierSize < sizeof(HalStringRef) || dataSize < sizeof(HalObjectID))
    return kHalBadPropertySizeError;
  HalStringRef uid;
  std::memcpy(&uid, qualifier, sizeof uid);
  if (!uid) return kHalBadPropertySizeError;  // no string: a missing qualifier
  size_t length = 0;
  const char* bytes = HalStringGetUTF8(uid, &length);
  if (!bytes) return kHalIllegalOperationError;  // a value of another kind
  HalObjectID device;
  {
    std::lock_guard<std::mutex> lock(gState.mutex);
    device = TranslateUIDLocked(std::string_view(bytes, length));
  }
  std::memcpy(outData, &device, sizeof device);
  *outDataSize = sizeof device;
  return kHalNoError;
}

HalStatus Driver_GetPropertyData(HalDriverRef, HalObjectID objectID, pid_t, const HalPropertyAddress* address,
                                 uint32_t qualifierSize, const void* qualifier, uint32_t dataSize,
                                 uint32_t* outDataSize, void* outData) {
  if (!address || !outDataSize || !outData) return kHalBadObjectError;
  if (objectID == kPlugInObjectID && address->selector == kHalPropTranslateUIDToDevice)
    return GetTranslatedUID(qualifierSize, qualifier, dataSize, outDataSize, outData);
  PropertyValue value;
  HalStatus status = ReadProperty(objectID, *address, value);
  if (status != kHalNoError) return status;
  if (value.isString) {
    if (dataSize < sizeof(HalStringRef)) return kHalBadPropertySizeError;
    HalStringRef string = value.constant ? HalRetain(value.constant)
                                         : HalStringCreateWithUTF8(value.text.data(), value.text.size());
    if (!string) return kHalUnspecifiedError;
    std::memcpy(outData, &string, sizeof string);
    *outDataSize = sizeof string;
    return kHalNoError;
  }
  uint32_t size = value.Size();
  if (value.elementSize) {
    size = std::min(size, dataSize / value.elementSize * value.elementSize);
  } else if (dataSize < size) {
    return kHalBadPropertySizeError;
  }
  if (size) std::memcpy(outData, value.bytes.data(), size);
  *outDataSize = size;
  return kHalNoError;
}

HalStatus Driver_SetPropertyData(HalDriverRef, HalObjectID objectID, pid_t, const HalPropertyAddress* address,
                                 uint32_t, const void*, uint32_t dataSize, const void* data) {
  if (!address || !data) return kHalBadObjectError;
  ObjectRef ref = Resolve(objectID);
  if (ref.kind == ObjectKind::PlugIn && address->selector == kSelectorConfiguration) {
    if (dataSize < sizeof(HalStringRef)) return kHalBadPropertySizeError;
    HalStringRef string;
    std::memcpy(&string, data, sizeof string);
    return SetConfiguration(string);
  }
  if (ref.kind == ObjectKind::Device && address->selector == kHalPropNominalSampleRate) {
    if (dataSize < sizeof(double)) return kHalBadPropertySizeError;
    double rate;
    std::memcpy(&rate, data, sizeof rate);
    return RequestRateChange(objectID, rate);
  }
  return kHalUnsupportedOperationError;
}

HalStatus Driver_StartIO(HalDriverRef, HalObjectID deviceID, uint32_t) {
  ObjectRef ref = Resolve(deviceID);
  if (ref.kind != ObjectKind::Device) return kHalBadObjectError;
  VirtualDeviceSlot& slot = gState.slots[ref.slot];
  LoopbackSide& own = slot.Side(ref.engine);
  uint64_t state = own.ioState.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t count = IORunningCount(state);
    if (count == UINT32_MAX) return kHalIllegalOperationError;
    const uint64_t next = count == 0 ? (uint64_t(slot.channels.load(std::memory_order_relaxed)) << 32) | 1u
                                     : state + 1;
    if (own.ioState.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (count == 0 &&
          IORunningCount(slot.Partner(ref.engine).ioState.load(std::memory_order_acquire)) == 0)
        slot.anchorHostTime.store(HalHostTimeNow(), std::memory_order_release);
      return kHalNoError;
    }
  }
}

HalStatus Driver_StopIO(HalDriverRef, HalObjectID deviceID, uint32_t) {
  // A stop is counted even when the device's slot was freed after its IO
  // started: the count belongs to the object identifier the server started.
  ObjectRef ref = ResolveShape(deviceID);
  if (ref.kind != ObjectKind::Device) return kHalBadObjectError;
  VirtualDeviceSlot& slot = gState.slots[ref.slot];
  const bool active = slot.active.load(std::memory_order_acquire);
  LoopbackSide& own = slot.Side(ref.engine);
  uint64_t state = own.ioState.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t count = IORunningCount(state);
    if (count == 0) return active ? kHalNoError : kHalBadObjectError;
    if (own.ioState.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (count == 1) own.writeHead.store(kNoData, std::memory_order_release);
      return kHalNoError;
    }
  }
}

HalStatus Driver_GetZeroTimeStamp(HalDriverRef, HalObjectID deviceID, uint32_t, double* outSampleTime,
                                  uint64_t* outHostTime, uint64_t* outSeed) {
  if (!outSampleTime || !outHostTime || !outSeed) return kHalBadObjectError;
  ObjectRef ref = Resolve(deviceID);
  if (ref.kind != ObjectKind::Device) return kHalBadObjectError;
  const VirtualDeviceSlot& slot = gState.slots[ref.slot];
  const uint64_t anchor = slot.anchorHostTime.load(std::memory_order_acquire);
  const uint64_t now = HalHostTimeNow();
  if (anchor == 0 || anchor > now) {
    *outSampleTime = 0;
    *outHostTime = now;
  } else {
    const double ticksPerPeriod =
        gState.hostTicksPerSecond / slot.sampleRate.load(std::memory_order_relaxed) * kZeroTimeStampPeriod;
    const uint64_t periods = static_cast<uint64_t>(double(now - anchor) / ticksPerPeriod);
    *outSampleTime = double(periods * kZeroTimeStampPeriod);
    *outHostTime = anchor + static_cast<uint64_t>(ticksPerPeriod * double(periods));
  }
  *outSeed = slot.timeStampSeed.load(std::memory_order_acquire);
  return kHalNoError;
}

HalStatus Driver_WillDoIOOperation(HalDriverRef, HalObjectID, uint32_t, uint32_t operationID, bool* outWillDo,
                                   bool* outWillDoInPlace) {
  if (!outWillDo || !outWillDoInPlace) return kHalBadObjectError;
  *outWillDo = operationID == kHalIOOperationReadInput || operationID == kHalIOOperationWriteMix;
  *outWillDoInPlace = true;
  return kHalNoError;
}

HalStatus Driver_BeginIOOperation(HalDriverRef, HalObjectID, uint32_t, uint32_t, uint32_t, const HalIOCycleInfo*) {
  return kHalNoError;
}

HalStatus Driver_DoIOOperation(HalDriverRef, HalObjectID deviceID, HalObjectID, uint32_t, uint32_t operationID,
                               uint32_t frameCount, const HalIOCycleInfo* cycleInfo, void* mainBuffer, void*) {
  if (frameCount == 0 || !cycleInfo || !mainBuffer) return kHalNoError;
  ObjectRef ref = Resolve(deviceID);
  if (ref.kind != ObjectKind::Device) return kHalBadObjectError;
  VirtualDeviceSlot& slot = gState.slots[ref.slot];
  auto* buffer = static_cast<float*>(mainBuffer);
  int64_t t;
  if (operationID == kHalIOOperationReadInput) {
    if (CycleSampleTime(cycleInfo->inputTime.sampleTime, t)) {
      ReadFromPartner(slot, ref.engine, t, frameCount, buffer);
    } else {
      std::memset(buffer, 0, sizeof(float) * size_t(frameCount) * IOChannels(slot.Side(ref.engine), slot));
    }
  } else if (operationID == kHalIOOperationWriteMix) {
    if (CycleSampleTime(cycleInfo->outputTime.sampleTime, t)) WriteToRing(slot, ref.engine, t, frameCount, buffer);
  }
  return kHalNoError;
}

HalStatus Driver_EndIOOperation(HalDriverRef, HalObjectID, uint32_t, uint32_t, uint32_t, const HalIOCycleInfo*) {
  return kHalNoError;
}

HalDriverInterface gDriverInterface = {
    nullptr,
    Driver_QueryInterface,
    Driver_AddRef,
    Driver_Release,
    Driver_Initialize,
    Driver_CreateDevice,
    Driver_DestroyDevice,
    Driver_AddDeviceClient,
    Driver_RemoveDeviceClient,
    Driver_PerformDeviceConfigurationChange,
    Driver_AbortDeviceConfigurationChange,
    Driver_HasProperty,
    Driver_IsPropertySettable,
    Driver_GetPropertyDataSize,
    Driver_GetPropertyData,
    Driver_SetPropertyData,
    Driver_StartIO,
    Driver_StopIO,
    Driver_GetZeroTimeStamp,
    Driver_WillDoIOOperation,
    Driver_BeginIOOperation,
    Driver_DoIOOperation,
    Driver_EndIOOperation,
};

HalDriverInterface* gDriverInterfacePtr = &gDriverInterface;

}  // namespace

// The bundle's factory for the audio-server plug-in type.
QEV_EXPORT void* QEVVirodAzarovPlugInFactory(const void* allocator, const HalUUIDBytes* requestedType) {
  (void)allocator;
  if (!requestedType || std::memcmp(requestedType, &kPlugInTypeUUID, sizeof *requestedType) != 0) return nullptr;
  if (!gState.ready) return nullptr;  // the rings could not be allocated at load
  gState.driverRef = &gDriverInterfacePtr;
  return gState.driverRef;
}
