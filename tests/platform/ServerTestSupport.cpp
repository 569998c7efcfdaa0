/*
 * Helpers that let a test start the server, read and write object properties through the C
 * interface, and prepare folders and processes. A Server object brackets the server's life: the
 * constructor starts it and keeps the result in status, which the test has to check itself.
 * Property calls build an address with addr and hand over a buffer with its size. The number
 * getters record a test failure when a call fails, while the string, list and lookup helpers
 * report it through their return value.
 */
#include "ServerTestSupport.h"

#include <filesystem>
#include <fstream>

namespace haltest {

Server::Server(HalClockMode mode, const std::string& deviceFile, const std::string& plugInFolder,
               const std::string& storageFolder) {
  HalServerSettings s;
  HalServerSettingsInit(&s);
  s.clockMode = mode;
  // These pointers borrow from the constructor's arguments, so they are good only until it
  // returns.
  s.deviceFile = deviceFile.c_str();
  s.plugInFolder = plugInFolder.c_str();
  s.storageFolder = storageFolder.c_str();
  s.realTimePriority = false;
  status = HalServerStart(&s);
}

Server::~Server() {
  // Asks the server rather than status, so a failed start or a test that already stopped it leads
  // to no second stop.
  if (HalServerIsRunning()) HalServerStop();
}

HalPropertyAddress addr(HalSelector selector, HalScope scope) { return {selector, scope, kHalElementMain}; }

uint32_t getU32(HalObjectID object, HalSelector selector, HalScope scope) {
  HalPropertyAddress a = addr(selector, scope);
  // The preset value comes back if the call fails without writing, next to the recorded failure.
  uint32_t v = 0xDEADBEEF, size = sizeof v;
  EXPECT_EQ(HalObjectGetPropertyData(object, &a, 0, nullptr, &size, &v), kHalNoError) << fourCC(selector);
  return v;
}

double getF64(HalObjectID object, HalSelector selector, HalScope scope) {
  HalPropertyAddress a = addr(selector, scope);
  double v = -1;
  uint32_t size = sizeof v;
  EXPECT_EQ(HalObjectGetPropertyData(object, &a, 0, nullptr, &size, &v), kHalNoError) << fourCC(selector);
  return v;
}

std::string getString(HalObjectID object, HalSelector selector, HalScope scope) {
  HalPropertyAddress a = addr(selector, scope);
  HalStringRef s = nullptr;
  uint32_t size = sizeof s;
  if (HalObjectGetPropertyData(object, &a, 0, nullptr, &size, &s) != kHalNoError || !s) return "<error>";
  size_t n = 0;
  const char* p = HalStringGetUTF8(s, &n);
  // Copies the text out before the release below, since p points into the string object.
  std::string text = p ? std::string(p, n) : "<not a string>";
  HalRelease(s);
  return text;
}

std::vector<HalObjectID> getIDs(HalObjectID object, HalSelector selector, HalScope scope) {
  HalPropertyAddress a = addr(selector, scope);
  uint32_t size = 0;
  if (HalObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kHalNoError) return {};
  std::vector<HalObjectID> ids(size / sizeof(HalObjectID));
  if (HalObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data()) != kHalNoError) return {};
  // The second call may report fewer bytes than the first, so the list shrinks to what was
  // delivered.
  ids.resize(size / sizeof(HalObjectID));
  return ids;
}

std::vector<uint32_t> streamChannels(HalObjectID device, HalScope scope) {
  HalPropertyAddress a = addr(kHalPropStreamConfiguration, scope);
  uint32_t size = 0;
  if (HalObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kHalNoError) return {};
  // 64-bit words give the buffer list its alignment, and the extra one covers the rounding down:
  // 20 bytes take 3 words, 24 bytes.
  std::vector<uint64_t> words(size / 8 + 1);
  if (HalObjectGetPropertyData(device, &a, 0, nullptr, &size, words.data()) != kHalNoError) return {};
  const auto* list = reinterpret_cast<const HalBufferList*>(words.data());
  std::vector<uint32_t> channels;
  for (uint32_t i = 0; i < list->count; ++i) channels.push_back(list->buffers[i].channels);
  return channels;
}

HalStatus setU32(HalObjectID object, HalSelector selector, uint32_t value) {
  HalPropertyAddress a = addr(selector);
  return HalObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

HalStatus setF64(HalObjectID object, HalSelector selector, double value) {
  HalPropertyAddress a = addr(selector);
  return HalObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

// The text travels as the qualifier, which is the string reference itself and not its characters.
// A failed lookup gives 0.
static HalObjectID translate(HalSelector selector, const std::string& text) {
  HalStringRef s = HalStringCreateWithCString(text.c_str());
  HalPropertyAddress a = addr(selector);
  HalObjectID id = 0;
  uint32_t size = sizeof id;
  HalStatus status = HalObjectGetPropertyData(kHalSystemObject, &a, sizeof s, &s, &size, &id);
  HalRelease(s);
  return status == kHalNoError ? id : 0;
}

HalObjectID deviceByUID(const std::string& uid) { return translate(kHalSystemPropTranslateUIDToDevice, uid); }
HalObjectID plugInByBundleID(const std::string& id) { return translate(kHalPropTranslateBundleIDToPlugIn, id); }

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hal-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path = buffer.data();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload reports failure without throwing out of the destructor. An empty path
  // means no folder was made.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string TempFolder::write(const std::string& name, const std::string& contents) const {
  const std::string file = path + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the path is returned.
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string fourCC(uint32_t code) {
  char text[12];
  return HalFourCCToText(code, text);
}

HalSignal constantSignal(float value) {
  HalSignal s;
  s.kind = kHalSignalSamples;
  // One looped sample holds the signal at this value.
  s.samples = {value};
  s.loop = true;
  return s;
}

pid_t launchProcess(const std::string& bundleID, const std::string& name, int32_t activationPolicy,
                    bool audioObject, pid_t parent) {
  HalTestProcessSpec spec;
  spec.bundleID = bundleID;
  spec.name = name;
  spec.activationPolicy = activationPolicy;
  spec.audioObject = audioObject;
  spec.parentPID = parent;
  pid_t pid = 0;
  // A failed launch does not end the test here; the caller still gets pid, which starts as 0.
  EXPECT_EQ(HalTestProcessLaunch(spec, &pid), kHalNoError) << bundleID;
  return pid;
}

}  // namespace haltest
