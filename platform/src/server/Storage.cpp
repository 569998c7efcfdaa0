/*
 * Keeps one bundle's key/value settings in memory and saves the whole set after each change. load
 * fills the map from a JSON file, or from a process-wide map when no folder is set; copy answers
 * from the map alone, while write and remove change it and then call persistLocked. The object's
 * mutex covers both the change and the save, and gMemoryMutex is taken after it, so keep that
 * order. Binary values travel as base64 inside the JSON.
 */
#include "Storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace hal {

using nlohmann::json;

namespace {

// Stores of bundles without a storage folder, for the life of the process.
std::mutex gMemoryMutex;
// Maps bundle ID to key to the entry's JSON text. The map is never deleted, so it stays usable
// while other statics are destroyed at exit. Hold gMemoryMutex while using the returned reference.
std::map<std::string, std::map<std::string, std::string>>& memoryStores() {
  static auto* stores = new std::map<std::string, std::map<std::string, std::string>>;
  return *stores;
}

// A character's position is its 6-bit value; the encoder indexes this table and the decoder
// searches it.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each 3 bytes into 4 characters and pads the last group with '='. The single byte 0x41
// becomes 0x410000, whose top two 6-bit groups are both 16, giving "QQ==". The uint8_t casts stop
// bytes above 0x7F from sign-extending into their neighbours.
std::string base64Encode(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Returns false on malformed input, when *out may hold a partial result. Empty input decodes to an
// empty string.
bool base64Decode(const std::string& in, std::string* out) {
  if (in.size() % 4) return false;
  out->clear();
  uint32_t buffer = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      // Padding may only fill the last two places: "QQ==" passes, "Q===" fails.
      if (i + 2 < in.size()) return false;
      ++padding;
      continue;
    }
    if (padding) return false;
    const char* p = std::strchr(kBase64, c);
    // strchr also matches the table's terminating zero, so a zero byte needs its own test.
    if (!p || c == '\0') return false;
    buffer = (buffer << 6) | uint32_t(p - kBase64);
    bits += 6;
    // Emits a byte once 8 bits are waiting: after two characters 12 bits are held, one byte leaves
    // and 4 stay for the next. Bits left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return true;
}

// The member name records the kind, which load uses to tell entries apart. Data is encoded because
// JSON strings must be valid UTF-8.
json entryJson(HalValueKind kind, const std::string& bytes, double number) {
  switch (kind) {
    case kHalValueData: return json{{"data", base64Encode(bytes)}};
    case kHalValueNumber: return json{{"number", number}};
    default: return json{{"string", bytes}};
  }
}

}  // namespace

Storage::Storage(std::string folder, std::string bundleID) : folder_(std::move(folder)), bundleID_(std::move(bundleID)) {}

// Escapes other bytes as %XX, including '%' itself, so different IDs give different names. A
// leading dot is escaped too: ".a b" becomes "%2Ea%20b.storage.json".
std::string Storage::fileNameFor(const std::string& bundleID) {
  static const char hex[] = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < bundleID.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bundleID[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  return name + ".storage.json";
}

std::string Storage::path() const { return folder_.empty() ? std::string() : folder_ + "/" + fileNameFor(bundleID_); }

// Replaces the current values. A store that does not exist yet leaves them empty without setting
// an error.
void Storage::load(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
  std::string text;
  if (folder_.empty()) {
    std::lock_guard<std::mutex> memoryLock(gMemoryMutex);
    auto it = memoryStores().find(bundleID_);
    if (it == memoryStores().end()) return;
    json values = json::object();
    for (const auto& [key, entry] : it->second) values[key] = json::parse(entry);
    text = json{{"values", values}}.dump();
  } else {
    std::ifstream in(path(), std::ios::binary);
    if (!in) return;  // nothing stored yet
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  try {
    const json root = json::parse(text);
    for (const auto& item : root.at("values").items()) {
      const json& v = item.value();
      Entry e;
      if (v.contains("string")) {
        e.kind = kHalValueString;
        e.bytes = v.at("string").get<std::string>();
      } else if (v.contains("data")) {
        e.kind = kHalValueData;
        if (!base64Decode(v.at("data").get<std::string>(), &e.bytes)) throw std::runtime_error("bad data value");
      } else {
        e.kind = kHalValueNumber;
        e.number = v.at("number").get<double>();
      }
      values_[item.key()] = std::move(e);
    }
  } catch (const std::exception& ex) {
    // One bad entry discards them all, including those already read. Renaming the file keeps its
    // content from being overwritten by the next save.
    values_.clear();
    if (error) *error = "storage file '" + path() + "' is unreadable (" + ex.what() + "); it was moved aside";
    if (!folder_.empty()) std::rename(path().c_str(), (path() + ".corrupt").c_str());
  }
}

HalStatus Storage::copy(HalStringRef key, HalValueRef* out) {
  // *out is cleared before the key is checked, so later failures leave it null.
  if (!out) return kHalIllegalOperationError;
  *out = nullptr;
  size_t length = 0;
  const char* k = HalStringGetUTF8(key, &length);
  if (!k) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(std::string(k, length));
  if (it == values_.end()) return kHalUnknownPropertyError;
  const Entry& e = it->second;
  switch (e.kind) {
    case kHalValueData: *out = HalDataCreate(e.bytes.data(), e.bytes.size()); break;
    case kHalValueNumber: *out = HalNumberCreate(e.number); break;
    default: *out = HalStringCreateWithUTF8(e.bytes.data(), e.bytes.size()); break;
  }
  return *out ? kHalNoError : kHalUnspecifiedError;
}

HalStatus Storage::write(HalStringRef key, HalValueRef value) {
  size_t length = 0;
  const char* k = HalStringGetUTF8(key, &length);
  if (!k || !value) return kHalIllegalOperationError;
  // The value is converted before the lock is taken, so an unsupported kind returns without
  // touching the map.
  Entry e;
  e.kind = HalValueGetKind(value);
  size_t n = 0;
  if (e.kind == kHalValueString) {
    const char* s = HalStringGetUTF8(value, &n);
    e.bytes.assign(s, n);
  } else if (e.kind == kHalValueData) {
    const void* d = HalDataGetBytes(value, &n);
    e.bytes.assign(static_cast<const char*>(d), n);
  } else if (e.kind == kHalValueNumber) {
    HalNumberGetValue(value, &e.number);
  } else {
    return kHalIllegalOperationError;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  values_[std::string(k, length)] = std::move(e);
  return persistLocked();
}

HalStatus Storage::remove(HalStringRef key) {
  size_t length = 0;
  const char* k = HalStringGetUTF8(key, &length);
  if (!k) return kHalIllegalOperationError;
  std::lock_guard<std::mutex> lock(mutex_);
  // An absent key returns here, without a save.
  if (values_.erase(std::string(k, length)) == 0) return kHalUnknownPropertyError;
  return persistLocked();
}

// The caller must hold mutex_. Every entry is rewritten, not just the changed one.
HalStatus Storage::persistLocked() {
  if (folder_.empty()) {
    std::lock_guard<std::mutex> memoryLock(gMemoryMutex);
    auto& store = memoryStores()[bundleID_];
    store.clear();
    for (const auto& [key, e] : values_) store[key] = entryJson(e.kind, e.bytes, e.number).dump();
    return kHalNoError;
  }
  json values = json::object();
  for (const auto& [key, e] : values_) values[key] = entryJson(e.kind, e.bytes, e.number);
  const std::string text = json{{"bundleIdentifier", bundleID_}, {"values", values}}.dump(2);
  std::error_code ec;
  // The error code is not checked here; if the folder is missing, the open below fails.
  std::filesystem::create_directories(folder_, ec);
  const std::string target = path();
  // The text goes to a neighbouring file that is then renamed over the target, so a failed write
  // leaves the previous file intact.
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kHalUnspecifiedError;
  size_t done = 0;
  // write may accept only part of the text, so the loop continues from what was done.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return kHalUnspecifiedError;
    }
    done += static_cast<size_t>(n);
  }
  // Syncing comes before the rename so the final name does not point to content that has yet to
  // reach the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || std::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return kHalUnspecifiedError;
  }
  return kHalNoError;
}

}  // namespace hal
