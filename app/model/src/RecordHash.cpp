// Hashes that take every field of a record, in field order, arrays element by
// element; they agree with the records' equality.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "RecordKeys.h"

namespace tandrel::detail {
namespace {

std::size_t combined(std::size_t seed, std::size_t hash) {
  // The seed is shifted into the sum, so the order of fields and elements matters. The added
  // constant keeps a zero hash on a zero seed from leaving the seed at zero. Unsigned overflow
  // simply wraps.
  return seed ^ (hash + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

// All three overloads are declared before any body, because a body calling hashOf on a standard
// type finds only those declared ahead of it.
template <class T>
std::size_t hashOf(const T& value);
template <class T>
std::size_t hashOf(const std::optional<T>& value);
template <class T>
std::size_t hashOf(const std::vector<T>& values);

template <class T>
std::size_t hashOf(const T& value) {
  // A nested record comes through here too: its std::hash, defined below, leads back to
  // hashRecord.
  return std::hash<T>{}(value);
}
template <class T>
std::size_t hashOf(const std::optional<T>& value) {
  // Starting from 1 keeps a present value whose hash is 0 apart from an empty optional.
  return value ? combined(1, hashOf(*value)) : 0;
}
template <class T>
std::size_t hashOf(const std::vector<T>& values) {
  std::size_t seed = values.size();
  // The cast names the element type, so vector<bool>, whose iterator may yield a proxy, is hashed
  // as bool.
  for (const auto& value : values) seed = combined(seed, hashOf(static_cast<const T&>(value)));
  return seed;
}

// Visits a record's key list like a writer, folding each field into the hash.
struct Hasher {
  std::size_t seed = 0;
  template <class T>
  void lenient(const char*, const T& field) {
    seed = combined(seed, hashOf(field));
  }
  template <class T>
  void required(const char*, const T& field) {
    seed = combined(seed, hashOf(field));
  }
};

}  // namespace

template <class Record>
std::size_t hashRecord(const Record& record) {
  Hasher hasher;
  keys(hasher, record);
  return hasher.seed;
}

}  // namespace tandrel::detail

#define TANDREL_DEFINE_RECORD_HASH(Record) \
  std::size_t std::hash<Record>::operator()(const Record& record) const noexcept { \
    return tandrel::detail::hashRecord(record);                                    \
  }

// The telemetry records have no line here, as they define no equality for a hash to agree with.
TANDREL_DEFINE_RECORD_HASH(tandrel::SourceModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::MonitorModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::WireModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::VirtualDeviceModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::VST3NodeModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::MixerChannelModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::MixerNodeModel)
TANDREL_DEFINE_RECORD_HASH(tandrel::CustomPatchPreset)
TANDREL_DEFINE_RECORD_HASH(tandrel::AudioDeviceDTO)
TANDREL_DEFINE_RECORD_HASH(tandrel::RunningAppDTO)
TANDREL_DEFINE_RECORD_HASH(tandrel::VST3PluginDTO)
