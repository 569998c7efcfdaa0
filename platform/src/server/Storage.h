// Persistent storage of one plug-in bundle: value objects (strings, data,
// numbers) under string keys, kept in "<bundle id>.storage.json" in the
// server's storage folder (or, without a folder, in memory for the life of
// the process).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "hal/HalBase.h"

namespace hal {

class Storage {
 public:
  Storage(std::string folder, std::string bundleID);

  // Reads the file. A missing file is an empty store; an unreadable or
  // corrupt one is moved aside to "<file>.corrupt" and reported in `error`.
  void load(std::string* error);

  HalStatus copy(HalStringRef key, HalValueRef* out);
  HalStatus write(HalStringRef key, HalValueRef value);
  HalStatus remove(HalStringRef key);

  // File name used for a bundle id: characters other than letters, digits,
  // '-', '_' and '.' (and a leading '.') are written as %XX.
  static std::string fileNameFor(const std::string& bundleID);
  std::string path() const;

 private:
  struct Entry {
    HalValueKind kind = kHalValueString;
    std::string bytes;
    double number = 0;
  };
  HalStatus persistLocked();

  std::string folder_;
  std::string bundleID_;
  std::mutex mutex_;
  std::map<std::string, Entry> values_;
};

}  // namespace hal
