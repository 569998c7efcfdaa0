// What every process backend's taps and tap aggregate devices have in common:
// the properties of a tap, of an aggregate device that reads taps and of its
// input streams, the settable rate and buffer size, and the description a
// client creates an aggregate device from. A backend subclasses these for
// its own IO and bookkeeping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Device.h"
#include "hal/HalTap.h"

namespace hal {

class ServerState;

// True when two UUID texts name the same UUID (case does not matter).
bool sameUUIDText(const std::string& a, const std::string& b);
// True for the canonical text of a UUID (8-4-4-4-12 hexadecimal digits).
bool isCanonicalUUIDText(const std::string& text);

// Fresh random (version 4) UUID texts.
class UUIDSource {
 public:
  std::string next();

 private:
  uint64_t state_ = 0;
};

// The UUID a new tap takes: the description's, or a fresh one when it names
// none; 'nope' when the named one is not canonical or `taken` says a tap has it.
HalStatus newTapUUID(const HalTapDescription& description, UUIDSource& fresh,
                     const std::function<bool(const std::string&)>& taken, std::string* out);
// The rate a new tap takes: the default output device's nominal rate, else 48 kHz.
double newTapRate(ServerState& server);

class Tap : public Object {
 public:
  Tap(HalObjectID id, const HalTapDescription& description, std::string uid, double rate);
  HalClassID classID() const override { return kHalClassTap; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;

  uint32_t channels() const { return mono ? 1 : 2; }
  // Takes the processes and the bundle ids (non-empty ones) a description lists.
  void takeListing(std::set<pid_t> processes, const HalTapDescription& description);

  const std::string uid, name;
  const bool isPrivate, mono, exclusive, processRestore;
  const double rate;
  // Control side, under the process backend's mutex.
  std::set<pid_t> listed;
  std::set<std::string> bundleIDs, restoreBundleIDs;
};

class TapAggregate;

// One input stream of a tap aggregate device, one per tap.
class TapAggregateStream : public Object {
 public:
  TapAggregateStream(HalObjectID id, TapAggregate& owner, uint32_t startingChannel, uint32_t channels);
  HalClassID classID() const override { return kHalClassStream; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;

 private:
  TapAggregate& owner_;
  uint32_t startingChannel_, channels_;
};

class TapAggregate : public Device {
 public:
  TapAggregate(ServerState& server, std::string uid, std::string name, bool isPrivate,
               std::vector<std::shared_ptr<Tap>> taps);
  void createStreams();
  const std::vector<std::shared_ptr<TapAggregateStream>>& streams() const { return streams_; }
  std::string uid() const override { return uid_; }
  const std::string& name() const { return name_; }
  double nominalRate() const;
  const std::vector<double>& rates() const { return rates_; }

  HalClassID classID() const override { return kHalClassAggregateDevice; }
  bool hasProperty(const HalPropertyAddress& address) override;
  HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) override;
  HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) override;
  HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) override;

  static constexpr uint32_t kMinFrames = 32, kMaxFrames = 4096;

 protected:
  // The buffer size IO runs with: the one a client set, or more where the
  // backend cannot run buffers that small (smallestFrames()).
  uint32_t bufferFrames() const;
  virtual uint32_t smallestFrames() const { return kMinFrames; }
  // The rate and buffer size IO starts with (read together).
  void ioSettings(double* rate, uint32_t* frames) const;
  // The format IO starts with: the settings and one input stream per tap.
  void fillIOFormat(IOFormat* format) const;

 private:
  uint32_t requestedFrames() const;

  std::string uid_, name_;
  bool private_;
  std::vector<std::shared_ptr<Tap>> tapObjects_;
  std::vector<std::shared_ptr<TapAggregateStream>> streams_;
  std::vector<double> rates_;
  mutable std::mutex propMutex_;
  double rate_;
  uint32_t frames_ = 512;
};

// A client's description of a tap aggregate device (JSON).
struct TapAggregateRequest {
  std::string uid, name;
  bool isPrivate = false;
  bool tapsValid = true;  // false when "taps" is not a list of objects with a "uid" text
  std::vector<std::string> tapUIDs;
};
// Reads a description: 'nope' (illegal) when it is no JSON object or has no
// "uid", 'unop' (unsupported) when it asks for subdevices.
HalStatus parseTapAggregateRequest(const std::string& text, TapAggregateRequest* out);

}  // namespace hal
