// A small driver plug-in for the audio server's tests: one loopback device
// (what is written to its output comes back on its input at the same sample
// time), an extra device a test can publish and withdraw, persistent state
// in the host's storage, and a rate change through a configuration change
// asked for the loop device, which changes the extra device's rate too.
// Its state lives in statics, so a test can tell a fresh load from a reused
// library image.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "TestDriverProtocol.h"
#include "hal/HalPlugIn.h"

using namespace testdriver;

namespace {

// A power of two, so `& (kRingFrames - 1)` turns a sample time into a slot: frame 65540 goes to
// slot 4. At 48000 Hz the ring holds about 1.37 seconds.
constexpr int64_t kRingFrames = 65536;
// Nothing written since IO started. DoOp compares the head with this before it subtracts, as
// INT64_MIN minus a positive time would overflow.
constexpr int64_t kNoData = INT64_MIN;

// Starts at 1 because the factory hands out the interface without adding a reference. The
// interface is static, so the count is reported but frees nothing.
std::atomic<uint32_t> gRefs{1};
std::atomic<const HalHostInterface*> gHost{nullptr};
std::mutex gMutex;  // configuration side only
// Holds just initializeCount and bootsSeen, both under gMutex. Get fills the other fields of its
// copy from the atomics below.
Stats gStats{};
// Nothing sets these back to zero, neither Initialize nor StartIO. A test that meets a reused
// library image has to compare two readings.
std::atomic<uint64_t> gStartIO{0}, gStopIO{0}, gCycleBegins{0}, gCycleEnds{0}, gReads{0}, gWrites{0},
    gViolations{0}, gPerforms{0}, gPerformsWhileRunning{0}, gAborts{0};
// One rate for both devices: Perform changes it for the loop device, and the extra device's rate
// and stream format read the same value.
std::atomic<double> gRate{48000};
std::atomic<double> gLastInput{0}, gLastOutput{0};
std::atomic<uint32_t> gLastFrames{0};
// StartIO calls on the loop device not yet matched by a StopIO; a count, not a flag.
std::atomic<int32_t> gIORunning{0};
// True while Perform applies a change, so checkRunning can count an IO call that overlaps it.
std::atomic<bool> gInPerform{false};
// gAnchor is the host time of sample 0 on the current timeline, 0 before the first start. gSeed
// goes up when a rate change begins a new timeline.
std::atomic<uint64_t> gAnchor{0}, gSeed{1};
std::atomic<bool> gExtra{false};
// One past the last frame written, or kNoData. Its release store publishes the samples stored
// before it.
std::atomic<int64_t> gHead{kNoData};
// Interleaved by frame. The elements are atomic so that a read and a write on different threads
// are no data race; their order comes from gHead.
std::atomic<float> gRing[kRingFrames * kLoopChannels];

// Set compares against the same three values and Get sizes its answer for three, so a new rate has
// to be added in all three places.
const double kRates[] = {44100, 48000, 96000};

HalDriverInterface gInterface;
// A driver reference is the address of this pointer, so it has to live as long as the library
// does.
HalDriverInterface* gInterfacePtr = &gInterface;

// The extra device's ids count only while it is published. Once it is withdrawn, Has answers false
// and Get returns a bad-object error for them.
bool isDevice(HalObjectID id) { return id == kLoopDevice || (id == kExtraDevice && gExtra.load()); }
bool isStream(HalObjectID id) {
  return id == kLoopInput || id == kLoopOutput || (id == kExtraOutput && gExtra.load());
}

// The put helpers check the room, copy with memcpy so that `data` needs no alignment, and report
// the bytes written. On a size error `*out` stays untouched.
HalStatus putU32(uint32_t v, uint32_t size, uint32_t* out, void* data) {
  if (size < 4) return kHalBadPropertySizeError;
  std::memcpy(data, &v, 4);
  *out = 4;
  return kHalNoError;
}

// The caller receives a new string reference and has to release it. The size is checked before the
// string is made, so a short buffer leaks nothing.
HalStatus putString(const char* s, uint32_t size, uint32_t* out, void* data) {
  if (size < sizeof(HalStringRef)) return kHalBadPropertySizeError;
  HalStringRef r = HalStringCreateWithCString(s);
  std::memcpy(data, &r, sizeof r);
  *out = sizeof r;
  return kHalNoError;
}

// A short buffer is no error here: as many whole ids as fit are copied. Two ids into 6 bytes give
// one id and `*out` = 4.
HalStatus putIDs(const HalObjectID* ids, uint32_t n, uint32_t size, uint32_t* out, void* data) {
  const uint32_t fit = std::min<uint32_t>(n, size / 4);
  std::memcpy(data, ids, fit * 4);
  *out = fit * 4;
  return kHalNoError;
}

// `ids` needs room for two entries.
uint32_t deviceList(HalObjectID* ids) {
  uint32_t n = 0;
  ids[n++] = kLoopDevice;
  if (gExtra.load()) ids[n++] = kExtraDevice;
  return n;
}

// Tells the host that one property changed. Before Initialize there is no host yet and nothing is
// sent.
void announce(HalObjectID object, HalSelector selector) {
  const HalHostInterface* host = gHost.load();
  HalPropertyAddress a = {selector, kHalScopeGlobal, kHalElementMain};
  if (host) host->PropertiesChanged(host, object, 1, &a);
}

uint32_t streamChannels(HalObjectID stream) { return stream == kExtraOutput ? 1 : kLoopChannels; }

// Both accepted UUIDs lead to the same driver pointer, with one more reference for the caller. Any
// other UUID clears `*out`.
HalStatus QueryInterface(void* driver, HalUUIDBytes uuid, void** out) {
  const HalUUIDBytes unknown = HAL_IUNKNOWN_UUID_INIT, iface = HAL_DRIVER_INTERFACE_UUID_INIT;
  if (!out) return kHalBadObjectError;
  if (std::memcmp(&uuid, &unknown, 16) == 0 || std::memcmp(&uuid, &iface, 16) == 0) {
    gRefs.fetch_add(1);
    *out = driver;
    return kHalNoError;
  }
  *out = nullptr;
  return kHalNoInterfaceError;
}
// fetch_add and fetch_sub return the old value, so the new count needs the 1 applied again.
uint32_t AddRef(void*) { return gRefs.fetch_add(1) + 1; }
uint32_t Release(void*) { return gRefs.fetch_sub(1) - 1; }

// Keeps the host for later calls and raises the stored "boots" by one. With nothing stored,
// bootsSeen is 0 and 1 is written; the next Initialize sees 1. The stored number outlives the
// library image, while initializeCount starts again with it, which lets a test tell a reload from
// a reuse.
HalStatus Initialize(HalDriverRef, HalHostRef host) {
  gHost.store(host);
  std::lock_guard<std::mutex> lock(gMutex);
  ++gStats.initializeCount;
  HalStringRef key = HalStringCreateWithCString("boots");
  HalValueRef value = nullptr;
  double boots = 0;
  if (host->CopyFromStorage(host, key, &value) == kHalNoError) HalNumberGetValue(value, &boots);
  HalRelease(value);
  gStats.bootsSeen = boots;
  HalValueRef next = HalNumberCreate(boots + 1);
  host->WriteToStorage(host, key, next);
  HalRelease(next);
  HalRelease(key);
  return kHalNoError;
}

HalStatus Unsupported(HalDriverRef, HalValueRef, const HalClientInfo*, HalObjectID*) { return kHalUnsupportedOperationError; }
HalStatus Unsupported2(HalDriverRef, HalObjectID) { return kHalUnsupportedOperationError; }
HalStatus NoClientWork(HalDriverRef, HalObjectID, const HalClientInfo*) { return kHalNoError; }

// Applies a rate change asked for in Set. `info` is the heap double that Set passed with action 1;
// either this or Abort deletes it, so one request must not reach both.
HalStatus Perform(HalDriverRef, HalObjectID device, uint64_t action, void* info) {
  if (action == 1 && info) {
    gInPerform.store(true);
    gPerforms.fetch_add(1);
    // A change is meant to come while IO is stopped; one that comes during IO is counted but still
    // applied.
    if (gIORunning.load() > 0) gPerformsWhileRunning.fetch_add(1);
    double* rate = static_cast<double*>(info);
    if (device == kLoopDevice) {
      std::lock_guard<std::mutex> lock(gMutex);
      gRate.store(*rate);
      // A new seed and a new anchor restart the timeline at sample 0, since times counted at the
      // old rate no longer fit the new one.
      gSeed.fetch_add(1);
      gAnchor.store(HalHostTimeNow());
    }
    delete rate;
    gInPerform.store(false);
  }
  return kHalNoError;
}

// The request is dropped: the double is freed and the rate stays as it was.
HalStatus Abort(HalDriverRef, HalObjectID, uint64_t action, void* info) {
  if (action == 1 && info) {
    gAborts.fetch_add(1);
    delete static_cast<double*>(info);
  }
  return kHalNoError;
}

// Gates Get, Settable and Set, so it has to stay in step with Get's switches: a selector handled
// there but missing here is answered as unknown. The three test controls are listed so that they
// can be set; reading one gives 0.
bool Has(HalDriverRef, HalObjectID object, pid_t, const HalPropertyAddress* a) {
  if (!a) return false;
  const HalSelector s = a->selector;
  if (object == kHalSystemObject)
    return s == kHalPropBaseClass || s == kHalPropClass || s == kHalPropOwner || s == kHalPropManufacturer ||
           s == kHalPropOwnedObjects || s == kHalPropDeviceList || s == kHalPropTranslateUIDToDevice || s == kStats ||
           s == kExtra || s == kAnnounceName || s == kRateFromThread;
  if (isDevice(object))
    return s == kHalPropBaseClass || s == kHalPropClass || s == kHalPropOwner || s == kHalPropName ||
           s == kHalPropManufacturer || s == kHalPropDeviceUID || s == kHalPropTransportType ||
           s == kHalPropDeviceIsAlive || s == kHalPropDeviceIsRunning || s == kHalPropLatency ||
           s == kHalPropSafetyOffset || s == kHalPropStreams || s == kHalPropOwnedObjects ||
           s == kHalPropNominalSampleRate || s == kHalPropAvailableNominalSampleRates ||
           s == kHalPropZeroTimeStampPeriod || s == kHalPropDeviceCanBeDefault || s == kHalPropDeviceCanBeDefaultSystem ||
           s == kHalPropIsHidden || s == kHalPropRelatedDevices;
  if (isStream(object))
    return s == kHalPropBaseClass || s == kHalPropClass || s == kHalPropOwner || s == kHalPropStreamDirection ||
           s == kHalPropStreamVirtualFormat || s == kHalPropLatency;
  return false;
}

// The extra device's rate is not settable, although it follows the loop device's.
HalStatus Settable(HalDriverRef d, HalObjectID object, pid_t pid, const HalPropertyAddress* a, bool* out) {
  if (!a || !out) return kHalBadObjectError;
  if (!Has(d, object, pid, a)) return kHalUnknownPropertyError;
  *out = (object == kHalSystemObject &&
          (a->selector == kExtra || a->selector == kAnnounceName || a->selector == kRateFromThread)) ||
         (object == kLoopDevice && a->selector == kHalPropNominalSampleRate);
  return kHalNoError;
}

// The object is checked before the property, so a withdrawn device gives a bad-object error and
// not an unknown property.
HalStatus Get(HalDriverRef d, HalObjectID object, pid_t pid, const HalPropertyAddress* a, uint32_t qualifierSize,
              const void* qualifier, uint32_t size, uint32_t* out, void* data) {
  if (!a || !out || !data) return kHalBadObjectError;
  if (object != kHalSystemObject && !isDevice(object) && !isStream(object)) return kHalBadObjectError;
  if (!Has(d, object, pid, a)) return kHalUnknownPropertyError;
  const HalSelector s = a->selector;
  if (object == kHalSystemObject) {
    HalObjectID ids[2];
    switch (s) {
      case kHalPropBaseClass: return putU32(kHalClassObject, size, out, data);
      case kHalPropClass: return putU32(kHalClassPlugIn, size, out, data);
      case kHalPropOwner: return putU32(0, size, out, data);
      case kHalPropManufacturer: return putString("Tandrel Tests", size, out, data);
      case kHalPropOwnedObjects:
      case kHalPropDeviceList: return putIDs(ids, deviceList(ids), size, out, data);
      // The qualifier holds a string reference, not the text itself. A UID that is unknown, or
      // belongs to the unpublished extra device, gives object 0 with success.
      case kHalPropTranslateUIDToDevice: {
        HalStringRef uid = nullptr;
        if (qualifierSize < sizeof uid || !qualifier) return kHalBadPropertySizeError;
        std::memcpy(&uid, qualifier, sizeof uid);
        const char* text = HalStringGetUTF8(uid, nullptr);
        if (!text) return kHalIllegalOperationError;
        HalObjectID found = 0;
        if (std::strcmp(text, kLoopUID) == 0) found = kLoopDevice;
        if (std::strcmp(text, kExtraUID) == 0 && gExtra.load()) found = kExtraDevice;
        return putU32(found, size, out, data);
      }
      case kStats: {
        if (size < sizeof(Stats)) return kHalBadPropertySizeError;
        Stats st;
        {
          std::lock_guard<std::mutex> lock(gMutex);
          st = gStats;
        }
        // These are read one after another without a common lock, so during IO they are no single
        // snapshot: cycleBegins may be read as 10 just before cycle 11 begins and ends, and
        // cycleEnds then as 11.
        st.startIO = gStartIO;
        st.stopIO = gStopIO;
        st.cycleBegins = gCycleBegins;
        st.cycleEnds = gCycleEnds;
        st.reads = gReads;
        st.writes = gWrites;
        st.violations = gViolations;
        st.performs = gPerforms;
        st.performsWhileRunning = gPerformsWhileRunning;
        st.aborts = gAborts;
        st.rate = gRate;
        st.lastInputTime = gLastInput;
        st.lastOutputTime = gLastOutput;
        st.lastFrames = gLastFrames;
        st.ioRunning = static_cast<uint32_t>(gIORunning.load());
        std::memcpy(data, &st, sizeof st);
        *out = sizeof st;
        return kHalNoError;
      }
      default: return putU32(0, size, out, data);
    }
  }
  if (isDevice(object)) {
    const bool loop = object == kLoopDevice;
    switch (s) {
      case kHalPropBaseClass: return putU32(kHalClassObject, size, out, data);
      case kHalPropClass: return putU32(kHalClassDevice, size, out, data);
      case kHalPropOwner: return putU32(kHalSystemObject, size, out, data);
      case kHalPropName: return putString(loop ? "Test Loop" : "Test Extra", size, out, data);
      case kHalPropManufacturer: return putString("Tandrel Tests", size, out, data);
      case kHalPropDeviceUID: return putString(loop ? kLoopUID : kExtraUID, size, out, data);
      case kHalPropTransportType: return putU32(kHalTransportVirtual, size, out, data);
      case kHalPropDeviceIsAlive: return putU32(1, size, out, data);
      case kHalPropDeviceIsRunning: return putU32(loop && gIORunning.load() > 0, size, out, data);
      case kHalPropDeviceCanBeDefault:
      case kHalPropDeviceCanBeDefaultSystem: return putU32(loop ? 1 : 0, size, out, data);
      case kHalPropIsHidden: return putU32(0, size, out, data);
      case kHalPropLatency: return putU32(0, size, out, data);
      case kHalPropRelatedDevices: return putIDs(&object, 1, size, out, data);
      case kHalPropSafetyOffset:
        // Any scope other than input, the global one included, gets the output offset.
        return putU32(loop ? (a->scope == kHalScopeInput ? kLoopSafetyIn : kLoopSafetyOut) : 0, size, out, data);
      case kHalPropZeroTimeStampPeriod: return putU32(kZeroPeriod, size, out, data);
      case kHalPropStreams:
      case kHalPropOwnedObjects: {
        HalObjectID ids[2];
        uint32_t n = 0;
        // The scope filters the list: the loop device gives 11 and 12 for global, 11 for input and
        // 12 for output. The extra device has no input, so input scope gives an empty list.
        if (loop && a->scope != kHalScopeOutput) ids[n++] = kLoopInput;
        if (a->scope != kHalScopeInput) ids[n++] = loop ? kLoopOutput : kExtraOutput;
        return putIDs(ids, n, size, out, data);
      }
      case kHalPropNominalSampleRate: {
        if (size < 8) return kHalBadPropertySizeError;
        const double r = gRate.load();
        std::memcpy(data, &r, 8);
        *out = 8;
        return kHalNoError;
      }
      case kHalPropAvailableNominalSampleRates: {
        HalValueRange ranges[3];
        // Equal ends make each range a single rate. A short buffer gets the whole ranges that fit.
        for (int i = 0; i < 3; ++i) ranges[i] = {kRates[i], kRates[i]};
        const uint32_t fit = std::min<uint32_t>(3, size / sizeof(HalValueRange));
        std::memcpy(data, ranges, fit * sizeof(HalValueRange));
        *out = fit * sizeof(HalValueRange);
        return kHalNoError;
      }
      default: return kHalUnknownPropertyError;
    }
  }
  // Devices and the plug-in object have returned by now, so `object` is a stream.
  switch (s) {
    case kHalPropBaseClass: return putU32(kHalClassObject, size, out, data);
    case kHalPropClass: return putU32(kHalClassStream, size, out, data);
    case kHalPropOwner: return putU32(object == kExtraOutput ? kExtraDevice : kLoopDevice, size, out, data);
    case kHalPropStreamDirection: return putU32(object == kLoopInput ? 1 : 0, size, out, data);
    case kHalPropLatency: return putU32(0, size, out, data);
    case kHalPropStreamVirtualFormat: {
      if (size < sizeof(HalStreamDescription)) return kHalBadPropertySizeError;
      const uint32_t c = streamChannels(object);
      HalStreamDescription f{};
      f.sampleRate = gRate.load();
      f.formatID = kHalFormatLinearPCM;
      f.formatFlags = kHalFormatFlagIsFloat | kHalFormatFlagIsPacked;
      // 8 bytes a frame for the loop streams' two channels, 4 for the extra stream's one.
      f.bytesPerPacket = f.bytesPerFrame = 4 * c;
      f.framesPerPacket = 1;
      f.channelsPerFrame = c;
      f.bitsPerChannel = 32;
      std::memcpy(data, &f, sizeof f);
      *out = sizeof f;
      return kHalNoError;
    }
    default: return kHalUnknownPropertyError;
  }
}

// Finds the size by running Get into a scratch buffer, so sizes cannot drift from the data. The
// buffer has to hold the largest answer: lists are cut to fit without an error, and would then
// report too small a size.
HalStatus Size(HalDriverRef d, HalObjectID object, pid_t pid, const HalPropertyAddress* a, uint32_t qualifierSize,
               const void* qualifier, uint32_t* out) {
  if (!out) return kHalBadObjectError;
  alignas(8) unsigned char scratch[512];
  uint32_t got = 0;
  HalStatus status = Get(d, object, pid, a, qualifierSize, qualifier, sizeof scratch, &got, scratch);
  if (status != kHalNoError) return status;
  // Get made a string reference for these, which would leak on each size query. A new property
  // answered through putString has to be added here.
  if (a->selector == kHalPropName || a->selector == kHalPropManufacturer || a->selector == kHalPropDeviceUID) {
    HalStringRef r;
    std::memcpy(&r, scratch, sizeof r);
    HalRelease(r);
  }
  *out = got;
  return kHalNoError;
}

HalStatus Set(HalDriverRef d, HalObjectID object, pid_t pid, const HalPropertyAddress* a, uint32_t, const void*,
              uint32_t size, const void* data) {
  if (!a || !data) return kHalBadObjectError;
  if (!Has(d, object, pid, a)) return kHalUnknownPropertyError;
  if (object == kHalSystemObject && a->selector == kExtra) {
    if (size < 4) return kHalBadPropertySizeError;
    uint32_t on;
    std::memcpy(&on, data, 4);
    // Changed before the host is told, so a host that reads the device list in response sees the
    // new one. No lock is held during the call.
    gExtra.store(on != 0);
    const HalHostInterface* host = gHost.load();
    HalPropertyAddress list[2] = {{kHalPropOwnedObjects, kHalScopeGlobal, 0}, {kHalPropDeviceList, kHalScopeGlobal, 0}};
    if (host) host->PropertiesChanged(host, kHalSystemObject, 2, list);
    return kHalNoError;
  }
  // The value is ignored, but `data` still must not be null.
  if (object == kHalSystemObject && a->selector == kAnnounceName) {
    announce(kLoopDevice, kHalPropName);
    return kHalNoError;
  }
  if (object == kHalSystemObject && a->selector == kRateFromThread) {
    if (size < 8) return kHalBadPropertySizeError;
    double rate;
    std::memcpy(&rate, data, 8);
    const HalHostInterface* host = gHost.load();
    if (!host) return kHalIllegalOperationError;
    // The request comes from a thread other than the caller's, and the join keeps Set from
    // returning before that call has. The new double belongs to the request until Perform or Abort
    // frees it.
    std::thread([host, rate] { host->RequestDeviceConfigurationChange(host, kLoopDevice, 1, new double(rate)); }).join();
    return kHalNoError;
  }
  if (object == kLoopDevice && a->selector == kHalPropNominalSampleRate) {
    if (size < 8) return kHalBadPropertySizeError;
    double rate;
    std::memcpy(&rate, data, 8);
    // Whole rates are exact in a double, so plain comparison works. The rate is not stored here:
    // reads give the old one until Perform runs.
    if (rate != 44100 && rate != 48000 && rate != 96000) return kHalIllegalOperationError;
    const HalHostInterface* host = gHost.load();
    if (host) host->RequestDeviceConfigurationChange(host, kLoopDevice, 1, new double(rate));
    return kHalNoError;
  }
  return kHalUnsupportedOperationError;
}

// Starts nest. The first one sets the anchor and empties the ring by resetting the head; later
// ones leave the running timeline alone. The extra device accepts a start but keeps no count.
HalStatus StartIO(HalDriverRef, HalObjectID device, uint32_t) {
  if (device != kLoopDevice) return device == kExtraDevice && gExtra.load() ? kHalNoError : kHalBadObjectError;
  gStartIO.fetch_add(1);
  if (gIORunning.fetch_add(1) == 0) {
    gAnchor.store(HalHostTimeNow());
    gHead.store(kNoData);
  }
  return kHalNoError;
}

HalStatus StopIO(HalDriverRef, HalObjectID device, uint32_t) {
  if (device != kLoopDevice) return device == kExtraDevice && gExtra.load() ? kHalNoError : kHalBadObjectError;
  gStopIO.fetch_add(1);
  int32_t n = gIORunning.load();
  // Lowers the count but not below 0. After a surplus stop, a plain decrement would leave -1, and
  // the next StartIO would not see 0 and so would not reset the timeline.
  while (n > 0 && !gIORunning.compare_exchange_weak(n, n - 1)) {
  }
  return kHalNoError;
}

// Gives the latest whole multiple of kZeroPeriod at or before now, with its host time in
// nanoseconds. At 48000 Hz a period is about 85.33 ms, so 200 ms after the anchor k is 2, the
// sample time 8192 and the host time the anchor plus 170666666.
HalStatus ZeroTimeStamp(HalDriverRef, HalObjectID device, uint32_t, double* sample, uint64_t* host, uint64_t* seed) {
  if (!sample || !host || !seed) return kHalBadObjectError;
  const uint64_t now = HalHostTimeNow();
  const uint64_t anchor = gAnchor.load();
  const double rate = gRate.load();
  (void)device;
  *seed = gSeed.load();
  // No start yet, or another thread moved the anchor after `now` was read. Without this test the
  // unsigned `now - anchor` would wrap to a huge number.
  if (anchor == 0 || anchor > now) {
    *sample = 0;
    *host = now;
    return kHalNoError;
  }
  const double period = 1e9 / rate * kZeroPeriod;
  const uint64_t k = static_cast<uint64_t>(static_cast<double>(now - anchor) / period);
  *sample = static_cast<double>(k * kZeroPeriod);
  *host = anchor + static_cast<uint64_t>(period * static_cast<double>(k));
  return kHalNoError;
}

// The cycle operation is claimed along with reading and writing, as BeginOp and EndOp count cycles
// by it. DoOp works directly in the buffer it is given, hence in place.
HalStatus WillDo(HalDriverRef, HalObjectID, uint32_t, uint32_t op, bool* willDo, bool* inPlace) {
  if (!willDo || !inPlace) return kHalBadObjectError;
  *willDo = op == kHalIOOperationReadInput || op == kHalIOOperationWriteMix || op == kHalIOOperationCycle;
  *inPlace = true;
  return kHalNoError;
}

// Only counts a call that comes while stopped or during Perform; the call itself still goes on.
void checkRunning() {
  if (gIORunning.load() <= 0 || gInPerform.load()) gViolations.fetch_add(1);
}

HalStatus BeginOp(HalDriverRef, HalObjectID, uint32_t, uint32_t op, uint32_t, const HalIOCycleInfo*) {
  checkRunning();
  if (op == kHalIOOperationCycle) gCycleBegins.fetch_add(1);
  return kHalNoError;
}

HalStatus EndOp(HalDriverRef, HalObjectID, uint32_t, uint32_t op, uint32_t, const HalIOCycleInfo*) {
  checkRunning();
  if (op == kHalIOOperationCycle) gCycleEnds.fetch_add(1);
  return kHalNoError;
}

HalStatus DoOp(HalDriverRef, HalObjectID device, HalObjectID stream, uint32_t, uint32_t op, uint32_t frames,
               const HalIOCycleInfo* info, void* buffer, void*) {
  // Calls without frames, times or a buffer, and those for the extra device, succeed without being
  // counted, so audio written to the extra device is dropped.
  if (!frames || !info || !buffer) return kHalNoError;
  if (device != kLoopDevice) return kHalNoError;
  checkRunning();
  gLastFrames.store(frames);
  auto* p = static_cast<float*>(buffer);
  if (op == kHalIOOperationReadInput && stream == kLoopInput) {
    gReads.fetch_add(1);
    const int64_t t = std::llround(info->inputTime.sampleTime);
    gLastInput.store(info->inputTime.sampleTime);
    const int64_t head = gHead.load(std::memory_order_acquire);
    // A block is read whole or not at all. For t = 1000 and 512 frames the head must be at least
    // 1512, or the end is not written yet, and below 66536, or the start may be overwritten.
    // Otherwise the whole block is silence.
    const bool ok = head != kNoData && head >= t + frames && head - t < kRingFrames;
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < kLoopChannels; ++c)
        p[i * kLoopChannels + c] =
            ok ? gRing[((t + i) & (kRingFrames - 1)) * kLoopChannels + c].load(std::memory_order_relaxed) : 0.0f;
  } else if (op == kHalIOOperationWriteMix && stream == kLoopOutput) {
    gWrites.fetch_add(1);
    const int64_t t = std::llround(info->outputTime.sampleTime);
    gLastOutput.store(info->outputTime.sampleTime);
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < kLoopChannels; ++c)
        gRing[((t + i) & (kRingFrames - 1)) * kLoopChannels + c].store(p[i * kLoopChannels + c],
                                                                        std::memory_order_relaxed);
    // Stored after the samples, with release: a reader that acquires this head also sees the
    // samples below it.
    gHead.store(t + frames, std::memory_order_release);
  }
  return kHalNoError;
}

// A static object fills the table while the library loads, before the factory can be called. It
// has to stay below gInterface, as statics in one source file are constructed in order.
struct Setup {
  Setup() {
    gInterface.reserved = nullptr;
    gInterface.QueryInterface = QueryInterface;
    gInterface.AddRef = AddRef;
    gInterface.Release = Release;
    gInterface.Initialize = Initialize;
    gInterface.CreateDevice = Unsupported;
    gInterface.DestroyDevice = Unsupported2;
    gInterface.AddDeviceClient = NoClientWork;
    gInterface.RemoveDeviceClient = NoClientWork;
    gInterface.PerformDeviceConfigurationChange = Perform;
    gInterface.AbortDeviceConfigurationChange = Abort;
    gInterface.HasProperty = Has;
    gInterface.IsPropertySettable = Settable;
    gInterface.GetPropertyDataSize = Size;
    gInterface.GetPropertyData = Get;
    gInterface.SetPropertyData = Set;
    gInterface.StartIO = StartIO;
    gInterface.StopIO = StopIO;
    gInterface.GetZeroTimeStamp = ZeroTimeStamp;
    gInterface.WillDoIOOperation = WillDo;
    gInterface.BeginIOOperation = BeginOp;
    gInterface.DoIOOperation = DoOp;
    gInterface.EndIOOperation = EndOp;
  }
} gSetup;

}  // namespace

// C linkage and default visibility let a host find the function by its plain name. A missing or
// different plug-in type gives null.
extern "C" __attribute__((visibility("default"))) void* HalTestDriverFactory(const void*, const HalUUIDBytes* type) {
  const HalUUIDBytes pluginType = HAL_PLUGIN_TYPE_UUID_INIT;
  if (!type || std::memcmp(type, &pluginType, 16) != 0) return nullptr;
  return &gInterfacePtr;
}
