/*
 * Loads driver libraries from bundles and presents their devices and streams as server objects. A
 * driver knows its objects by local ids, so ids in property values are rewritten to server ids on
 * the way out, while property calls travel down with the local id. PlugIn::load opens the library
 * and initialize then hands it the host callbacks; notifications and configuration requests coming
 * back are queued with the server. For IO, beginIO records rate, streams and operations,
 * startTimeline and followClock keep the clock line on the driver's timestamps, readInput and
 * writeOutput enclose one cycle, and endIO undoes beginIO. Driver calls go through a table whose
 * entries are mostly optional, so many are tested for null first.
 */
#include "PlugIn.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Formats.h"
#include "Server.h"

namespace hal {

namespace {

using nlohmann::json;

// The one client id used for all IO calls to a driver. AddDeviceClient, StartIO, the cycle
// operations, StopIO and RemoveDeviceClient must agree on it.
constexpr uint32_t kServerClientID = 1;
// IO operations the server offers a driver, in cycle order.
constexpr uint32_t kOperations[] = {kHalIOOperationCycle,      kHalIOOperationReadInput, kHalIOOperationConvertInput,
                                    kHalIOOperationProcessInput, kHalIOOperationProcessMix, kHalIOOperationConvertMix,
                                    kHalIOOperationWriteMix};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// Maps an operation to its place in kOperations, so ReadInput at index 1 gives 2 and WriteMix at
// index 6 gives 64. An operation outside the table gives 0, which makes every test against willDo_
// fail.
uint32_t operationBit(uint32_t op) {
  for (size_t i = 0; i < kOperationCount; ++i)
    if (kOperations[i] == op) return 1u << i;
  return 0;
}

// Accepts upper and lower case and ignores dashes wherever they stand, so two spellings of one
// UUID parse to equal bytes. On false, out is left untouched.
bool parseUUID(const std::string& text, HalUUIDBytes* out) {
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  if (hex.size() != 32) return false;
  // The digits were checked above, so stoi can't throw here. Characters 2i and 2i+1 form byte i.
  for (int i = 0; i < 16; ++i) out->bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return true;
}

bool sameUUID(const HalUUIDBytes& a, const HalUUIDBytes& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// A relative path that stays inside its folder.
bool safeRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::stringstream parts(path);
  std::string part;
  // Whole components are compared: "lib/../x.so" is refused, while a name such as "a..b" passes.
  while (std::getline(parts, part, '/'))
    if (part == "..") return false;
  return true;
}

// Asks for read permission, so a file that exists but can't be read by this process counts as
// absent.
bool fileExists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

const HalPropertyAddress kGlobal(HalSelector s) { return {s, kHalScopeGlobal, kHalElementMain}; }

// Selectors whose value is an array of object ids. translateValue rewrites only these, so a
// selector that carries ids but isn't listed here would hand the driver's local ids to clients.
bool selectorCarriesIDs(HalSelector s) {
  switch (s) {
    case kHalPropDeviceList:
    case kHalPropOwnedObjects:
    case kHalPropStreams:
    case kHalPropRelatedDevices:
    case kHalPropOwner:
    case kHalPropTranslateUIDToDevice:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading

PlugIn::PlugIn(ServerState& server, std::string bundlePath, std::string bundleID, std::string libraryPath)
    : Object(server.newObjectID()),
      server_(server),
      bundlePath_(std::move(bundlePath)),
      bundleID_(std::move(bundleID)),
      libraryPath_(std::move(libraryPath)),
      storage_(server.config().storageFolder, bundleID_) {
  // The driver receives only the address of host_.iface. These entries are static functions, and
  // host_.plugIn is how they find their way back to this object.
  host_.iface.PropertiesChanged = &PlugIn::hostPropertiesChanged;
  host_.iface.CopyFromStorage = &PlugIn::hostCopyFromStorage;
  host_.iface.WriteToStorage = &PlugIn::hostWriteToStorage;
  host_.iface.DeleteFromStorage = &PlugIn::hostDeleteFromStorage;
  host_.iface.RequestDeviceConfigurationChange = &PlugIn::hostRequestConfigurationChange;
  host_.plugIn = this;
}

// Also reached when load fails halfway. Calling unloadLibrary after shutdown already did so is
// harmless, because it clears both the driver reference and the handle.
PlugIn::~PlugIn() { unloadLibrary(); }

// Reads the manifest, opens the library, runs its factory and asks the result for the driver
// interface. The record is filled in on failure as well as success, but its plugIn id is set only
// at the end. The driver's Initialize is not called here; that is left to initialize().
std::shared_ptr<PlugIn> PlugIn::load(ServerState& server, const std::string& bundlePath, HalTestPlugInLoad* record) {
  record->bundlePath = bundlePath;
  auto failWith = [&](HalStatus status, const std::string& message) -> std::shared_ptr<PlugIn> {
    record->status = status;
    record->message = message;
    return nullptr;
  };
  const std::string manifestPath = bundlePath + "/Contents/Info.json";
  std::ifstream in(manifestPath, std::ios::binary);
  if (!in) return failWith(kHalUnspecifiedError, "no Contents/Info.json");
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().size() > (1u << 20)) return failWith(kHalUnspecifiedError, "Contents/Info.json is too large");

  std::string bundleID, library, factoryName;
  // A missing key or a value of the wrong kind throws from at() or get(), so every such manifest
  // error ends in the one catch below.
  try {
    const json manifest = json::parse(text.str());
    bundleID = manifest.at("bundleIdentifier").get<std::string>();
    library = manifest.at("library").get<std::string>();
    const json& factories = manifest.at("factories");
    const json& types = manifest.at("types");
    HalUUIDBytes pluginType = HAL_PLUGIN_TYPE_UUID_INIT;
    // The manifest links twice: "types" maps a type UUID to a list of factory UUIDs, and
    // "factories" maps a factory UUID to a function name. With types {T: [F1, F2]} and factories
    // {F2: "make"}, F1 finds nothing and F2 yields "make". The first factory with a name wins.
    // Keys that don't parse as UUIDs are passed over instead of failing the load.
    for (const auto& type : types.items()) {
      HalUUIDBytes uuid;
      if (!parseUUID(type.key(), &uuid) || !sameUUID(uuid, pluginType)) continue;
      for (const auto& factory : type.value()) {
        HalUUIDBytes factoryUUID;
        if (!parseUUID(factory.get<std::string>(), &factoryUUID)) continue;
        for (const auto& f : factories.items()) {
          HalUUIDBytes named;
          if (parseUUID(f.key(), &named) && sameUUID(named, factoryUUID)) {
            factoryName = f.value().get<std::string>();
            break;
          }
        }
        if (!factoryName.empty()) break;
      }
    }
  } catch (const json::exception& e) {
    return failWith(kHalUnspecifiedError, std::string("Contents/Info.json is invalid: ") + e.what());
  }
  // Stored before the checks below, so a report of a later failure still names the bundle.
  record->bundleID = bundleID;
  if (bundleID.empty()) return failWith(kHalUnspecifiedError, "the bundle has no bundleIdentifier");
  if (!safeRelativePath(library)) return failWith(kHalUnspecifiedError, "library path leaves the bundle");
  if (factoryName.empty()) return failWith(kHalUnspecifiedError, "no factory for the plug-in type");
  std::string libraryPath = bundlePath + "/" + library;
  // The library path may be relative to the bundle or to its Contents folder, with the bundle
  // tried first. When neither file is readable the first path stays, and dlopen supplies the error
  // text.
  if (!fileExists(libraryPath) && fileExists(bundlePath + "/Contents/" + library))
    libraryPath = bundlePath + "/Contents/" + library;

  // From here the object owns what is opened: any failing return drops the last reference, and the
  // destructor releases the driver and closes the library.
  std::shared_ptr<PlugIn> plugIn(new PlugIn(server, bundlePath, bundleID, libraryPath));
  // RTLD_NOW resolves undefined functions at once, so a missing one fails the load here and not at
  // its first call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  plugIn->handle_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugIn->handle_) {
    const char* why = dlerror();
    return failWith(kHalUnspecifiedError, std::string("dlopen failed: ") + (why ? why : "?"));
  }
  auto factory = reinterpret_cast<HalPlugInFactoryFn>(dlsym(plugIn->handle_, factoryName.c_str()));
  if (!factory) return failWith(kHalUnspecifiedError, "factory function '" + factoryName + "' not found");
  const HalUUIDBytes type = HAL_PLUGIN_TYPE_UUID_INIT;
  void* unknown = factory(nullptr, &type);
  if (!unknown) return failWith(kHalUnspecifiedError, "the factory returned nothing");
  // An interface pointer points to a pointer to its function table, hence the double indirection.
  const HalDriverInterface* table = *static_cast<HalDriverInterface**>(unknown);
  void* driver = nullptr;
  const HalUUIDBytes driverInterface = HAL_DRIVER_INTERFACE_UUID_INIT;
  // The query must come before the release below: if the factory's reference were the last one,
  // the driver could be gone before it was asked.
  HalStatus status = table->QueryInterface ? table->QueryInterface(unknown, driverInterface, &driver) : kHalNoInterfaceError;
  if (table->Release) table->Release(unknown);  // the factory's reference
  if (status != kHalNoError || !driver) return failWith(status ? status : kHalNoInterfaceError, "no driver interface");
  // The reference obtained from QueryInterface is now held by driver_, and unloadLibrary gives it
  // back.
  plugIn->driver_.ref = static_cast<HalDriverRef>(driver);
  // Trouble with the stored settings doesn't stop the load. The status is still kHalNoError, and
  // the message carries the storage error.
  std::string storageError;
  plugIn->storage_.load(&storageError);
  record->message = storageError;
  record->status = kHalNoError;
  record->plugIn = plugIn->id();
  return plugIn;
}

// Passes the driver a pointer into this object, so the PlugIn has to outlive the driver's use of
// its callbacks.
HalStatus PlugIn::initialize() {
  const HalDriverInterface* t = driver_.table();
  if (!t->Initialize) return kHalUnsupportedOperationError;
  return t->Initialize(driver_.ref, &host_.iface);
}

// Release comes before dlclose because its code lives in the library. Both members are cleared, so
// a second call does nothing.
void PlugIn::unloadLibrary() {
  if (driver_.ref) {
    const HalDriverInterface* t = driver_.table();
    if (t->Release) t->Release(driver_.ref);
    driver_.ref = nullptr;
  }
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
    // A library that stays mapped keeps its state into the next load.
    if (void* still = dlopen(libraryPath_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      // RTLD_NOLOAD loads nothing, but a handle it returns counts as one more reference. It is
      // given back here, so that the check itself doesn't keep the library mapped.
      dlclose(still);
      HalTestPlugInLoad r;
      r.bundlePath = bundlePath_;
      r.bundleID = bundleID_;
      r.status = kHalIllegalOperationError;
      r.message = "the library stayed loaded after dlclose";
      server_.diagnostics().logPlugInLoad(r);
    }
  }
}

// Walks a copy of the device list, so mutex_ is not held while a device queries the driver or
// restarts its IO.
void PlugIn::followFormats() {
  for (const auto& d : devices()) d->followFormatChange();
}

// The list is emptied under the lock and the devices are dismantled outside it. They call through
// the driver's table, so they must be killed before the library is unloaded.
void PlugIn::shutdown() {
  std::vector<std::shared_ptr<PlugInDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices.swap(devices_);
  }
  for (auto& d : devices) {
    d->kill();
    for (auto& s : d->streams()) server_.unregisterObject(s->id());
    server_.unregisterObject(d->id());
  }
  unloadLibrary();
}

// ---------------------------------------------------------------------------
// Host interface

PlugIn* PlugIn::fromHost(HalHostRef host) {
  // The driver passes back the address of host_.iface, and the cast treats it as the whole
  // HostBlock. This holds only while iface is the block's first member.
  return host ? reinterpret_cast<const HostBlock*>(host)->plugIn : nullptr;
}

// Called by the driver. The work is handed to the server's queue, so kHalNoError means accepted,
// not yet handled. The addresses are copied because the driver's array need not outlive the call.
// A null array is allowed when count is 0.
HalStatus PlugIn::hostPropertiesChanged(HalHostRef host, HalObjectID object, uint32_t count,
                                        const HalPropertyAddress* addresses) {
  PlugIn* p = fromHost(host);
  if (!p || (count && !addresses)) return kHalIllegalOperationError;
  DeferredWork work;
  work.kind = DeferredWork::kPlugInNotification;
  work.plugIn = p->shared();
  work.localObject = object;
  work.addresses.assign(addresses, addresses + count);
  p->server_.defer(std::move(work));
  return kHalNoError;
}

// Unlike notifications, the storage calls are answered directly within the driver's call, since
// the driver needs the value or the status at once.
HalStatus PlugIn::hostCopyFromStorage(HalHostRef host, HalStringRef key, HalValueRef* out) {
  PlugIn* p = fromHost(host);
  return p ? p->storage_.copy(key, out) : kHalIllegalOperationError;
}

HalStatus PlugIn::hostWriteToStorage(HalHostRef host, HalStringRef key, HalValueRef value) {
  PlugIn* p = fromHost(host);
  return p ? p->storage_.write(key, value) : kHalIllegalOperationError;
}

HalStatus PlugIn::hostDeleteFromStorage(HalHostRef host, HalStringRef key) {
  PlugIn* p = fromHost(host);
  return p ? p->storage_.remove(key) : kHalIllegalOperationError;
}

// Queued like a notification. The action and info values are not interpreted here; the driver gets
// them back unchanged through performConfigurationChange or abortConfigurationChange.
HalStatus PlugIn::hostRequestConfigurationChange(HalHostRef host, HalObjectID device, uint64_t action, void* info) {
  PlugIn* p = fromHost(host);
  if (!p) return kHalIllegalOperationError;
  DeferredWork work;
  work.kind = DeferredWork::kConfigChange;
  work.plugIn = p->shared();
  work.localObject = device;
  work.action = action;
  work.info = info;
  p->server_.defer(std::move(work));
  return kHalNoError;
}

// ---------------------------------------------------------------------------
// Devices and ids

std::vector<std::shared_ptr<PlugInDevice>> PlugIn::devices() {
  // Returns a copy, so callers can talk to the driver without holding mutex_. The shared pointers
  // keep a device alive for the caller even if a refresh drops it meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// Asks the driver for its present devices, compares them with devices_, and returns whether any
// came or went. refreshMutex_ is held throughout to keep refreshes apart. mutex_ is taken only to
// copy or replace the list, so readers don't wait for the driver.
bool PlugIn::refreshDevices() {
  std::lock_guard<std::mutex> refreshing(refreshMutex_);
  if (!driver_.ref) return false;
  const HalDriverInterface* t = driver_.table();
  const pid_t pid = getpid();
  const HalPropertyAddress list = kGlobal(kHalPropDeviceList);
  std::vector<HalObjectID> locals;
  uint32_t size = 0;
  // The list may shrink between the size call and the read, so the size actually got decides. If
  // ids take 4 bytes, a size of 12 makes room for three and a got of 8 keeps two. A failed call
  // counts as an empty list.
  if (t->GetPropertyDataSize(driver_.ref, kHalSystemObject, pid, &list, 0, nullptr, &size) == kHalNoError && size) {
    locals.resize(size / sizeof(HalObjectID));
    uint32_t got = 0;
    if (t->GetPropertyData(driver_.ref, kHalSystemObject, pid, &list, 0, nullptr, size, &got, locals.data()) != kHalNoError)
      got = 0;
    locals.resize(got / sizeof(HalObjectID));
  }
  std::vector<std::pair<HalObjectID, std::string>> listed;
  const HalPropertyAddress uidAddress = kGlobal(kHalPropDeviceUID);
  for (HalObjectID local : locals) {
    HalStringRef uid = nullptr;
    uint32_t got = 0;
    std::string text;
    if (t->GetPropertyData(driver_.ref, local, pid, &uidAddress, 0, nullptr, sizeof uid, &got, &uid) == kHalNoError &&
        got == sizeof uid) {
      size_t n = 0;
      if (const char* s = HalStringGetUTF8(uid, &n)) text.assign(s, n);
      // The driver hands over a reference to the string, which is released once the text is
      // copied. A device whose UID can't be read is still listed, with an empty text.
      HalRelease(uid);
    }
    listed.emplace_back(local, text);
  }

  // Only refreshes change devices_, and they are serialised.
  std::vector<std::shared_ptr<PlugInDevice>> current = devices(), added, removed, next;
  for (const auto& [local, uid] : listed) {
    // A device is the same only if both id and UID match. If the driver reuses local id 5 for "B"
    // where it was "A", the old object is removed and a new one with a new server id is added, so
    // clients don't mistake one device for the other.
    std::shared_ptr<PlugInDevice> keep;
    for (const auto& d : current)
      if (d->local() == local && d->uid() == uid) keep = d;
    if (!keep) {
      keep = std::make_shared<PlugInDevice>(server_, *this, local, uid);
      added.push_back(keep);
    }
    if (std::find(next.begin(), next.end(), keep) == next.end()) next.push_back(keep);
  }
  for (const auto& d : current)
    if (std::find(next.begin(), next.end(), d) == next.end()) removed.push_back(d);
  // New devices are registered before they appear in devices_, so a server id that toServerID
  // returns for a device can already be looked up.
  for (auto& d : added) server_.registerObject(d);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = next;
  }
  // The removed devices are out of devices_ by now, so toServerID no longer finds them. The
  // notification is sent before the device's id is unregistered.
  for (auto& d : removed) {
    d->kill();
    server_.notify(d->id(), {kGlobal(kHalPropDeviceIsAlive)});
    for (auto& s : d->streams()) server_.unregisterObject(s->id());
    server_.unregisterObject(d->id());
  }
  const bool changed = !added.empty() || !removed.empty();
  if (changed) server_.deviceListChanged();
  return changed;
}

// The driver's system object stands for the plug-in itself. Device ids are searched across all
// devices before stream ids. An id found in neither becomes a new stream when an owner is given,
// and kHalObjectUnknown otherwise, so a call with an owner can create and register objects.
HalObjectID PlugIn::toServerID(HalObjectID local, PlugInDevice* owner) {
  if (local == kHalObjectUnknown) return kHalObjectUnknown;
  if (local == kHalSystemObject) return id();
  std::vector<std::shared_ptr<PlugInDevice>> devices = this->devices();
  for (const auto& d : devices)
    if (d->local() == local) return d->id();
  for (const auto& d : devices)
    if (auto s = d->findStream(local)) return s->id();
  if (owner) return owner->streamFor(local)->id();
  return kHalObjectUnknown;
}

// Rewrites the ids in place and must run once per value: a second pass would take server ids for
// local ones. Leftover bytes too few for an id are not touched.
void PlugIn::translateValue(HalSelector selector, void* data, uint32_t size, PlugInDevice* owner) {
  if (!selectorCarriesIDs(selector) || !data) return;
  // Streams are listed by their device; everything else names devices or
  // the plug-in itself.
  PlugInDevice* streamOwner = selector == kHalPropStreams || (selector == kHalPropOwnedObjects && owner) ? owner : nullptr;
  auto* ids = static_cast<HalObjectID*>(data);
  const uint32_t count = size / sizeof(HalObjectID);
  for (uint32_t i = 0; i < count; ++i) {
    // Copied with memcpy because the caller's buffer need not be aligned for an id.
    HalObjectID local;
    std::memcpy(&local, ids + i, sizeof local);
    const HalObjectID global = toServerID(local, streamOwner);
    std::memcpy(ids + i, &global, sizeof global);
  }
}

void PlugIn::handleNotification(HalObjectID local, const std::vector<HalPropertyAddress>& addresses) {
  bool listChanged = false;
  for (const auto& a : addresses)
    listChanged = listChanged || a.selector == kHalPropDeviceList || a.selector == kHalPropOwnedObjects;
  // The refresh comes before toServerID below, so that clients who react to the notification find
  // the new list in place.
  if (local == kHalSystemObject && listChanged) refreshDevices();
  HalTestPlugInNotification record;
  record.bundleID = bundleID_;
  record.localObject = local;
  record.object = toServerID(local, nullptr);
  record.addresses = addresses;
  record.hostTime = HalHostTimeNow();
  server_.diagnostics().logNotification(record);
  // An object the server has no id for is still logged above, but there is no one to notify.
  if (record.object != kHalObjectUnknown) server_.notify(record.object, addresses);
}

// Returns action and info to the driver without the change being made. The logged device id is
// kHalObjectUnknown when the local id matches nothing.
void PlugIn::abortConfigurationChange(HalObjectID localDevice, uint64_t action, void* info) {
  const HalDriverInterface* t = driver_.table();
  if (t->AbortDeviceConfigurationChange) t->AbortDeviceConfigurationChange(driver_.ref, localDevice, action, info);
  HalTestConfigChange r;
  r.device = toServerID(localDevice, nullptr);
  r.action = action;
  server_.diagnostics().logConfigChange(r);
}

// Lets the driver make the change it asked for while the device's IO is paused, then compares
// values taken before and after to find what to announce.
void PlugIn::performConfigurationChange(HalObjectID localDevice, uint64_t action, void* info) {
  std::shared_ptr<PlugInDevice> device;
  for (const auto& d : devices())
    if (d->local() == localDevice) device = d;
  // The device may have gone since the request was queued. The driver then gets an abort in place
  // of a perform, so the request isn't left unanswered.
  if (!device || !device->alive()) {
    abortConfigurationChange(localDevice, action, info);
    return;
  }
  // Properties the server reports as changed when the driver changed them.
  struct Watched {
    HalObjectID object;
    HalPropertyAddress address;
  };
  std::vector<Watched> watched = {{device->id(), kGlobal(kHalPropNominalSampleRate)},
                                  {device->id(), {kHalPropStreamConfiguration, kHalScopeInput, kHalElementMain}},
                                  {device->id(), {kHalPropStreamConfiguration, kHalScopeOutput, kHalElementMain}}};
  auto snapshot = [&] {
    std::vector<std::vector<unsigned char>> values;
    for (const auto& w : watched) {
      // A failed read is kept as an empty value, so a property that becomes readable or unreadable
      // also counts as changed.
      std::vector<unsigned char> bytes(1024);
      PropertyOut out(bytes.data(), static_cast<uint32_t>(bytes.size()));
      PropertyQuery q;
      q.address = w.address;
      if (device->getProperty(q, out) == kHalNoError) bytes.resize(out.written());
      else bytes.clear();
      values.push_back(bytes);
    }
    return values;
  };
  const auto before = snapshot();
  HalTestConfigChange record;
  record.device = device->id();
  record.action = action;
  record.performed = true;
  // Must be read before the pause, which would hide whether IO was running.
  record.ioWasRunning = device->ioRunning();
  device->withIOPaused([&] {
    const HalDriverInterface* t = driver_.table();
    return t->PerformDeviceConfigurationChange
               ? t->PerformDeviceConfigurationChange(driver_.ref, localDevice, action, info)
               : kHalUnsupportedOperationError;
  });
  server_.diagnostics().logConfigChange(record);
  followFormats();  // the change may reach the device's partners too
  // Taken after followFormats, so the values compared are those left once restarts are done. If
  // the rate went from 44100 to 48000 and the channels stayed, only the sample rate is announced.
  const auto after = snapshot();
  for (size_t i = 0; i < watched.size(); ++i)
    if (before[i] != after[i]) server_.notify(watched[i].object, {watched[i].address});
}

// ---------------------------------------------------------------------------
// Forwarding

bool PlugIn::driverHas(HalObjectID local, const HalPropertyAddress& a) {
  // A driver without this entry is treated as having no properties. As in the other forwarding
  // calls, the process id given is the server's own.
  const HalDriverInterface* t = driver_.table();
  return t->HasProperty && t->HasProperty(driver_.ref, local, getpid(), &a);
}

HalStatus PlugIn::driverSettable(HalObjectID local, const HalPropertyAddress& a, bool* settable) {
  const HalDriverInterface* t = driver_.table();
  if (!t->IsPropertySettable) return kHalUnknownPropertyError;
  return t->IsPropertySettable(driver_.ref, local, getpid(), &a, settable);
}

HalStatus PlugIn::driverSize(HalObjectID local, const PropertyQuery& q, uint32_t* size) {
  const HalDriverInterface* t = driver_.table();
  if (!t->GetPropertyDataSize) return kHalUnknownPropertyError;
  return t->GetPropertyDataSize(driver_.ref, local, getpid(), &q.address, q.qualifierSize, q.qualifier, size);
}

// Measuring goes to driverSize, since there is no buffer to fill. Otherwise the driver writes
// straight into the caller's buffer and the ids in it are translated there. A device passes itself
// as owner so that streams listed for the first time get server objects.
HalStatus PlugIn::driverGet(HalObjectID local, const PropertyQuery& q, PropertyOut& out, PlugInDevice* owner) {
  if (out.measuring()) {
    uint32_t size = 0;
    HalStatus status = driverSize(local, q, &size);
    if (status == kHalNoError) out.setWritten(size);
    return status;
  }
  const HalDriverInterface* t = driver_.table();
  if (!t->GetPropertyData) return kHalUnknownPropertyError;
  uint32_t written = 0;
  HalStatus status = t->GetPropertyData(driver_.ref, local, getpid(), &q.address, q.qualifierSize, q.qualifier,
                                        out.capacity(), &written, out.buffer());
  if (status != kHalNoError) return status;
  // Limits the driver's own count to the buffer: a reported 64 for a capacity of 16 becomes 16, so
  // the loops below don't run past the end.
  written = std::min(written, out.capacity());
  // A device list naming a device the server has not seen yet: catch up.
  if (local == kHalSystemObject && (q.selector() == kHalPropDeviceList || q.selector() == kHalPropOwnedObjects)) {
    const auto* ids = static_cast<const HalObjectID*>(out.buffer());
    for (uint32_t i = 0; i < written / sizeof(HalObjectID); ++i) {
      HalObjectID id;
      std::memcpy(&id, ids + i, sizeof id);
      // This has to look at the local ids, so it comes before translateValue. One refresh covers
      // the whole list, hence the break; an id still not known afterwards is translated to
      // kHalObjectUnknown.
      if (toServerID(id, nullptr) == kHalObjectUnknown) {
        refreshDevices();
        break;
      }
    }
  }
  translateValue(q.selector(), out.buffer(), written, owner);
  out.setWritten(written);
  return kHalNoError;
}

HalStatus PlugIn::driverSet(HalObjectID local, const PropertyQuery& q, uint32_t size, const void* data) {
  const HalDriverInterface* t = driver_.table();
  if (!t->SetPropertyData) return kHalUnsupportedOperationError;
  const HalStatus status =
      t->SetPropertyData(driver_.ref, local, getpid(), &q.address, q.qualifierSize, q.qualifier, size, data);
  // A successful set can change the formats of this device or of others, so all of them are
  // checked. This is skipped while tCycleDevice is set, because following a format can restart IO.
  if (status == kHalNoError && !tCycleDevice) followFormats();
  return status;
}

// The bundle id is answered by the server in all five property methods, and the driver is not
// asked about it.
bool PlugIn::hasProperty(const HalPropertyAddress& a) {
  return a.selector == kHalPropBundleID || driverHas(kHalSystemObject, a);
}

HalStatus PlugIn::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  if (a.selector == kHalPropBundleID) {
    *settable = false;
    return kHalNoError;
  }
  return driverSettable(kHalSystemObject, a, settable);
}

HalStatus PlugIn::getProperty(const PropertyQuery& q, PropertyOut& out) {
  if (q.selector() == kHalPropBundleID) return out.string(bundleID_);
  return driverGet(kHalSystemObject, q, out, nullptr);
}

// Must agree with what PropertyOut::string writes for the bundle id: one string reference,
// whatever the length of the text.
HalStatus PlugIn::getPropertySize(const PropertyQuery& q, uint32_t* size) {
  if (q.selector() == kHalPropBundleID) {
    *size = sizeof(HalStringRef);
    return kHalNoError;
  }
  return driverSize(kHalSystemObject, q, size);
}

HalStatus PlugIn::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  if (q.selector() == kHalPropBundleID) return kHalUnsupportedOperationError;
  return driverSet(kHalSystemObject, q, size, data);
}

// ---------------------------------------------------------------------------
// Streams

PlugInStream::PlugInStream(HalObjectID id, PlugIn& plugIn, HalObjectID local)
    : Object(id), plugIn_(plugIn), local_(local) {}

bool PlugInStream::hasProperty(const HalPropertyAddress& a) { return plugIn_.driverHas(local_, a); }
HalStatus PlugInStream::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  return plugIn_.driverSettable(local_, a, settable);
}
// No owner is passed, so ids in a stream's value are only looked up, and no new stream objects
// come from here.
HalStatus PlugInStream::getProperty(const PropertyQuery& q, PropertyOut& out) {
  return plugIn_.driverGet(local_, q, out, nullptr);
}
HalStatus PlugInStream::getPropertySize(const PropertyQuery& q, uint32_t* size) {
  return plugIn_.driverSize(local_, q, size);
}
HalStatus PlugInStream::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  return plugIn_.driverSet(local_, q, size, data);
}

// ---------------------------------------------------------------------------
// Devices

PlugInDevice::PlugInDevice(ServerState& server, PlugIn& plugIn, HalObjectID local, std::string uid)
    : Device(server.newObjectID(), server), plugIn_(plugIn), local_(local), uid_(std::move(uid)) {}

// Only looks up and returns null for an id not seen yet; streamFor is the one that creates.
std::shared_ptr<PlugInStream> PlugInDevice::findStream(HalObjectID local) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(local);
  return it == streams_.end() ? nullptr : it->second;
}

// Returns the same object for the same local id, so a stream keeps its server id across repeated
// listings and IO restarts.
std::shared_ptr<PlugInStream> PlugInDevice::streamFor(HalObjectID local) {
  std::shared_ptr<PlugInStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reference into the map may be used only under the lock, so the new stream is copied out.
    // It is then registered with mutex_ released.
    auto& slot = streams_[local];
    if (slot) return slot;
    slot = std::make_shared<PlugInStream>(server_.newObjectID(), plugIn_, local);
    stream = slot;
  }
  server_.registerObject(stream);
  return stream;
}

std::vector<std::shared_ptr<PlugInStream>> PlugInDevice::streams() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<PlugInStream>> list;
  for (auto& [local, s] : streams_) list.push_back(s);
  return list;
}

// Properties answered from the server's own state or computed by it. Only the buffer size can be
// set. Latency is not among them: its value comes from the driver and is merely added to.
bool PlugInDevice::serverKept(HalSelector s) const {
  return s == kHalPropBufferFrameSize || s == kHalPropBufferFrameSizeRange || s == kHalPropStreamConfiguration;
}

bool PlugInDevice::hasProperty(const HalPropertyAddress& a) {
  return serverKept(a.selector) || plugIn_.driverHas(local_, a);
}

HalStatus PlugInDevice::isPropertySettable(const HalPropertyAddress& a, bool* settable) {
  if (serverKept(a.selector)) {
    *settable = a.selector == kHalPropBufferFrameSize;
    return kHalNoError;
  }
  return plugIn_.driverSettable(local_, a, settable);
}

// Fills locals and channels so that entry i of both describes the same stream. locals is cleared
// here but channels is appended to, so callers must pass it empty. A device with no streams in the
// scope succeeds with empty lists. After an error the lists may be partly filled and must not be
// used.
HalStatus PlugInDevice::readStreams(HalScope scope, std::vector<HalObjectID>* locals, std::vector<uint32_t>* channels) {
  const HalDriverInterface* t = plugIn_.driver().table();
  const HalDriverRef ref = plugIn_.driver().ref;
  const pid_t pid = getpid();
  const HalPropertyAddress list = {kHalPropStreams, scope, kHalElementMain};
  uint32_t size = 0;
  HalStatus status = t->GetPropertyDataSize(ref, local_, pid, &list, 0, nullptr, &size);
  if (status != kHalNoError) return status;
  locals->clear();
  if (size < sizeof(HalObjectID)) return kHalNoError;
  locals->assign(size / sizeof(HalObjectID), 0);
  uint32_t got = 0;
  status = t->GetPropertyData(ref, local_, pid, &list, 0, nullptr, size, &got, locals->data());
  if (status != kHalNoError) return status;
  locals->resize(got / sizeof(HalObjectID));
  const HalPropertyAddress format = kGlobal(kHalPropStreamVirtualFormat);
  for (HalObjectID s : *locals) {
    HalStreamDescription d{};
    got = 0;
    status = t->GetPropertyData(ref, s, pid, &format, 0, nullptr, sizeof d, &got, &d);
    if (status != kHalNoError) return status;
    // IO takes only linear PCM with 1 to 256 channels, so one stream outside that makes the whole
    // read fail.
    if (got != sizeof d || d.formatID != kHalFormatLinearPCM || d.channelsPerFrame == 0 || d.channelsPerFrame > 256)
      return kHalBadStreamError;
    channels->push_back(d.channelsPerFrame);
  }
  return kHalNoError;
}

HalStatus PlugInDevice::getProperty(const PropertyQuery& q, PropertyOut& out) {
  switch (q.selector()) {
    case kHalPropBufferFrameSize: {
      std::lock_guard<std::mutex> lock(mutex_);
      return out.u32(frames_);
    }
    case kHalPropBufferFrameSizeRange: return out.value(HalValueRange{double(kMinFrames), double(kMaxFrames)});
    case kHalPropLatency: {
      const HalStatus status = plugIn_.driverGet(local_, q, out, this);
      // Only a real 4-byte value can be added to. Measuring stops here too, as the addition
      // doesn't change the size.
      if (status != kHalNoError || out.measuring() || out.written() != sizeof(uint32_t)) return status;
      std::lock_guard<std::mutex> lock(servedMutex_);
      if (!served_) return status;
      uint32_t latency;
      std::memcpy(&latency, out.buffer(), sizeof latency);
      // With 64 frames from the driver and 128 from served_, the client reads 192. served_ runs
      // with servedMutex_ held, so it must not call setServedLatency.
      latency += served_(q.scope());
      std::memcpy(out.buffer(), &latency, sizeof latency);
      return status;
    }
    case kHalPropStreamConfiguration: {
      std::vector<HalObjectID> locals;
      std::vector<uint32_t> channels;
      // Any scope other than input is answered with the output streams.
      HalStatus status = readStreams(q.scope() == kHalScopeInput ? kHalScopeInput : kHalScopeOutput, &locals, &channels);
      if (status != kHalNoError) return status;
      auto bytes = streamConfiguration(channels);
      return out.bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    default: return plugIn_.driverGet(local_, q, out, this);
  }
}

HalStatus PlugInDevice::getPropertySize(const PropertyQuery& q, uint32_t* size) {
  if (serverKept(q.selector())) return Device::getPropertySize(q, size);
  return plugIn_.driverSize(local_, q, size);
}

HalStatus PlugInDevice::setProperty(const PropertyQuery& q, uint32_t size, const void* data) {
  if (q.selector() == kHalPropBufferFrameSize) {
    if (size < sizeof(uint32_t)) return kHalBadPropertySizeError;
    uint32_t frames;
    std::memcpy(&frames, data, sizeof frames);
    // The bounds are those reported by kHalPropBufferFrameSizeRange, both included.
    if (frames < kMinFrames || frames > kMaxFrames) return kHalIllegalOperationError;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Setting the present size succeeds without interrupting IO or notifying anyone.
      if (frames == frames_) return kHalNoError;
    }
    // The size changes only while IO is paused, and beginIO copies it into the format at the next
    // start. The lock is taken inside the lambda and not around the call, since beginIO locks
    // mutex_ as well.
    HalStatus status = withIOPaused([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_ = frames;
      return kHalNoError;
    });
    if (status == kHalNoError) server_.notify(id(), {kGlobal(kHalPropBufferFrameSize)});
    return status;
  }
  if (serverKept(q.selector())) return kHalUnsupportedOperationError;
  if (tCycleDevice) return kHalIllegalOperationError;  // may ask for a configuration change
  return plugIn_.driverSet(local_, q, size, data);
}

// Collects what IO needs from the driver, then announces the client and starts. The rate and
// channel counts kept here are what followFormatChange later compares with. After success endIO
// must follow; on failure the client added here has been removed again.
HalStatus PlugInDevice::beginIO(IOFormat* format) {
  const HalDriverInterface* t = plugIn_.driver().table();
  const HalDriverRef ref = plugIn_.driver().ref;
  const pid_t pid = getpid();
  double rate = 0;
  uint32_t got = 0;
  const HalPropertyAddress rateAddress = kGlobal(kHalPropNominalSampleRate);
  HalStatus status = t->GetPropertyData(ref, local_, pid, &rateAddress, 0, nullptr, sizeof rate, &got, &rate);
  if (status != kHalNoError) return status;
  // Written as !(rate > 0) so that NaN is refused along with zero and negative rates.
  if (got != sizeof rate || !(rate > 0)) return kHalIllegalOperationError;
  std::vector<uint32_t> inChannels, outChannels;
  ioInputs_.clear();
  ioOutputs_.clear();
  if ((status = readStreams(kHalScopeInput, &ioInputs_, &inChannels)) != kHalNoError) return status;
  if ((status = readStreams(kHalScopeOutput, &ioOutputs_, &outChannels)) != kHalNoError) return status;
  ioInChannels_ = inChannels;
  ioOutChannels_ = outChannels;
  // Makes sure the streams used for IO have server objects even if no client has listed them yet.
  for (HalObjectID s : ioInputs_) streamFor(s);
  for (HalObjectID s : ioOutputs_) streamFor(s);
  // The offset is optional: a driver that lacks it, fails to read it or returns another size
  // counts as 0.
  auto safety = [&](HalScope scope) {
    const HalPropertyAddress a = {kHalPropSafetyOffset, scope, kHalElementMain};
    uint32_t v = 0, n = 0;
    if (t->HasProperty(ref, local_, pid, &a) && t->GetPropertyData(ref, local_, pid, &a, 0, nullptr, sizeof v, &n, &v) == kHalNoError &&
        n == sizeof v)
      return v;
    return 0u;
  };
  format->nominalRate = rate;
  format->actualRate = rate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    format->frames = frames_;
  }
  for (uint32_t c : inChannels) format->inputs.push_back({c});
  for (uint32_t c : outChannels) format->outputs.push_back({c});
  format->safetyIn = safety(kHalScopeInput);
  format->safetyOut = safety(kHalScopeOutput);
  // Rebuilt at each start. A driver that takes ReadInput and WriteMix ends with 2 | 64 = 66, and
  // runOperation skips the rest. The in-place answer is not used.
  willDo_ = 0;
  for (uint32_t op : kOperations) {
    bool willDo = false, inPlace = true;
    if (t->WillDoIOOperation && t->WillDoIOOperation(ref, local_, kServerClientID, op, &willDo, &inPlace) == kHalNoError &&
        willDo)
      willDo_ |= operationBit(op);
  }
  ioRate_ = rate;
  HalClientInfo client{};
  client.clientID = kServerClientID;
  client.processID = pid;
  client.isNativeEndian = true;
  // The client is added before StartIO and removed after StopIO, so the driver knows the id for as
  // long as IO runs.
  if (t->AddDeviceClient) t->AddDeviceClient(ref, local_, &client);
  status = t->StartIO ? t->StartIO(ref, local_, kServerClientID) : kHalUnsupportedOperationError;
  if (status != kHalNoError) {
    if (t->RemoveDeviceClient) t->RemoveDeviceClient(ref, local_, &client);
    return status;
  }
  return kHalNoError;
}

// Replaces the function under the lock getProperty holds while calling it. An empty function
// leaves the driver's latency as it is.
void PlugInDevice::setServedLatency(ServedLatency served) {
  std::lock_guard<std::mutex> lock(servedMutex_);
  served_ = std::move(served);
}

// Restarts IO only if the driver's rate or channel counts differ from those beginIO recorded.
// Separate vectors are used for input and output because readStreams appends channels.
void PlugInDevice::followFormatChange() {
  restartIOIf([this] {
    const HalDriverInterface* t = plugIn_.driver().table();
    double rate = 0;
    uint32_t got = 0;
    const HalPropertyAddress rateAddress = kGlobal(kHalPropNominalSampleRate);
    if (t->GetPropertyData(plugIn_.driver().ref, local_, getpid(), &rateAddress, 0, nullptr, sizeof rate, &got, &rate) !=
        kHalNoError)
      return false;  // the device is going away; the device list will tell
    std::vector<HalObjectID> locals;
    std::vector<uint32_t> in, out;
    if (readStreams(kHalScopeInput, &locals, &in) != kHalNoError) return false;
    locals.clear();
    if (readStreams(kHalScopeOutput, &locals, &out) != kHalNoError) return false;
    return rate != ioRate_ || in != ioInChannels_ || out != ioOutChannels_;
  });
}

// Lays the clock line through the driver's latest zero timestamp at the nominal rate and picks the
// first buffer boundary after now. With 512 frames and a current sample of 1300, floor gives 2 and
// firstN is 1536. Exactly on 1024 it is also 1536, so the first buffer starts in the future.
HalStatus PlugInDevice::startTimeline(const IOFormat& format, uint64_t now, ClockLine* line, int64_t* firstN) {
  const HalDriverInterface* t = plugIn_.driver().table();
  double sample = 0;
  uint64_t host = 0, seed = 0;
  HalStatus status = t->GetZeroTimeStamp(plugIn_.driver().ref, local_, kServerClientID, &sample, &host, &seed);
  if (status != kHalNoError) return status;
  line->anchorHost = host;
  line->anchorSample = sample;
  line->rate = format.nominalRate;
  const double current = line->sampleAt(now);
  *firstN = (static_cast<int64_t>(std::floor(current / format.frames)) + 1) * format.frames;
  lastSeed_ = seed;
  return kHalNoError;
}

// Reverses beginIO: IO stops first, then the client goes. The client is described with the same
// values as when it was added.
void PlugInDevice::endIO() {
  const HalDriverInterface* t = plugIn_.driver().table();
  const HalDriverRef ref = plugIn_.driver().ref;
  if (t->StopIO) t->StopIO(ref, local_, kServerClientID);
  HalClientInfo client{};
  client.clientID = kServerClientID;
  client.processID = getpid();
  client.isNativeEndian = true;
  if (t->RemoveDeviceClient) t->RemoveDeviceClient(ref, local_, &client);
}

// Moves the line to a new zero timestamp. If the driver gives none, the old line stays in force.
void PlugInDevice::followClock(uint64_t now, ClockLine* line, int64_t* nextN, uint32_t frames) {
  double sample = 0;
  uint64_t host = 0, seed = 0;
  const HalDriverInterface* t = plugIn_.driver().table();
  if (t->GetZeroTimeStamp(plugIn_.driver().ref, local_, kServerClientID, &sample, &host, &seed) != kHalNoError) return;
  // The same timestamp as last time carries no news, so the line isn't published again.
  if (host == line->anchorHost && sample == line->anchorSample && seed == lastSeed_) return;
  line->anchorHost = host;
  line->anchorSample = sample;
  line->rate = ioRate_;
  // With an unchanged seed nextN is left alone and buffers follow one another without a gap. After
  // a jump, a current sample of 1300 with 512 frames sets nextN to 1024, the start of the buffer
  // now under way, unlike startTimeline, which picks the next one.
  if (seed != lastSeed_) {
    // The driver's clock jumped: go on from the latest whole buffer.
    lastSeed_ = seed;
    *nextN = static_cast<int64_t>(std::floor(line->sampleAt(now) / frames)) * frames;
  }
  publishLine(*line);
}

void PlugInDevice::runOperation(uint32_t op, const std::vector<HalObjectID>& streams, HalBufferList* list,
                                uint32_t frames, const HalIOCycleInfo& info) {
  // Operations the driver declined in beginIO are skipped whole, including their begin and end
  // calls.
  if (!(willDo_ & operationBit(op))) return;
  const HalDriverInterface* t = plugIn_.driver().table();
  const HalDriverRef ref = plugIn_.driver().ref;
  if (t->BeginIOOperation) t->BeginIOOperation(ref, local_, kServerClientID, op, frames, &info);
  // Stream i works on buffer i, and the shorter of the two lists sets the end. The single buffer
  // is changed in place, as no second one is passed.
  for (size_t i = 0; i < streams.size() && i < list->count; ++i)
    t->DoIOOperation(ref, local_, streams[i], kServerClientID, op, frames, &info, list->buffers[i].data, nullptr);
  if (t->EndIOOperation) t->EndIOOperation(ref, local_, kServerClientID, op, frames, &info);
}

// Opens the cycle and must run before writeOutput, which uses the cycleInfo_ filled in here. The
// begin call for the Cycle operation is made here and its end call in writeOutput, so it encloses
// all the others.
void PlugInDevice::readInput(const CycleTimes& times, IOBuffers& io) {
  cycleInfo_.cycleCounter = times.counter;
  cycleInfo_.nominalIOBufferFrameSize = times.frames;
  cycleInfo_.inputTime = times.input;
  cycleInfo_.outputTime = times.output;
  cycleInfo_.currentTime = times.now;
  const HalDriverInterface* t = plugIn_.driver().table();
  if ((willDo_ & operationBit(kHalIOOperationCycle)) && t->BeginIOOperation)
    t->BeginIOOperation(plugIn_.driver().ref, local_, kServerClientID, kHalIOOperationCycle, times.frames, &cycleInfo_);
  io.inList.reset();
  // Cleared first, so a stream the driver doesn't fill is heard as silence and not as the previous
  // cycle's samples.
  std::fill(io.inData.begin(), io.inData.end(), 0.0f);
  // The order matters: samples are read, then converted, then processed, each step working on the
  // buffers the last one left.
  for (uint32_t op : {kHalIOOperationReadInput, kHalIOOperationConvertInput, kHalIOOperationProcessInput})
    runOperation(op, ioInputs_, io.inList.list(), times.frames, cycleInfo_);
}

// Runs the mix through processing, conversion and writing in that order, then closes the Cycle
// operation that readInput opened.
void PlugInDevice::writeOutput(const CycleTimes& times, IOBuffers& io) {
  for (uint32_t op : {kHalIOOperationProcessMix, kHalIOOperationConvertMix, kHalIOOperationWriteMix})
    runOperation(op, ioOutputs_, io.mixList.list(), times.frames, cycleInfo_);
  const HalDriverInterface* t = plugIn_.driver().table();
  if ((willDo_ & operationBit(kHalIOOperationCycle)) && t->EndIOOperation)
    t->EndIOOperation(plugIn_.driver().ref, local_, kServerClientID, kHalIOOperationCycle, times.frames, &cycleInfo_);
}

}  // namespace hal
