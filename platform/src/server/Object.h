// Base of every object of the audio server, and the helper that writes a
// property value into a caller's buffer with the server's size rules.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/HalClient.h"

namespace hal {

// A property request: address and qualifier.
struct PropertyQuery {
  HalPropertyAddress address;
  uint32_t qualifierSize = 0;
  const void* qualifier = nullptr;

  HalSelector selector() const { return address.selector; }
  HalScope scope() const { return address.scope; }
  // The qualifier as a string object, null when it is none.
  HalStringRef qualifierString() const {
    if (qualifierSize < sizeof(HalStringRef) || !qualifier) return nullptr;
    HalStringRef s;
    std::memcpy(&s, qualifier, sizeof s);
    return HalValueGetKind(s) == kHalValueString ? s : nullptr;
  }
};

// Writes one property value. In measuring mode (no buffer) it only records
// the size the whole value takes; nothing is created.
class PropertyOut {
 public:
  PropertyOut() : measuring_(true) {}
  PropertyOut(void* data, uint32_t capacity) : data_(static_cast<unsigned char*>(data)), capacity_(capacity) {}

  bool measuring() const { return measuring_; }
  uint32_t written() const { return written_; }
  // Direct access for values produced elsewhere (plug-in properties).
  void* buffer() const { return data_; }
  uint32_t capacity() const { return capacity_; }
  void setWritten(uint32_t size) { written_ = size; }

  HalStatus bytes(const void* value, uint32_t size) {
    if (measuring_) {
      written_ = size;
      return kHalNoError;
    }
    if (capacity_ < size) return kHalBadPropertySizeError;
    if (size) std::memcpy(data_, value, size);
    written_ = size;
    return kHalNoError;
  }
  template <class T>
  HalStatus value(const T& v) {
    return bytes(&v, sizeof(T));
  }
  HalStatus u32(uint32_t v) { return value(v); }
  HalStatus f64(double v) { return value(v); }
  // Whole elements that fit.
  template <class T>
  HalStatus list(const T* items, size_t count) {
    uint32_t size = static_cast<uint32_t>(count * sizeof(T));
    if (measuring_) {
      written_ = size;
      return kHalNoError;
    }
    uint32_t fit = static_cast<uint32_t>(capacity_ / sizeof(T));
    if (fit < count) size = static_cast<uint32_t>(fit * sizeof(T));
    if (size) std::memcpy(data_, items, size);
    written_ = size;
    return kHalNoError;
  }
  template <class T>
  HalStatus list(const std::vector<T>& items) {
    return list(items.data(), items.size());
  }
  // A new string object owned by the caller.
  HalStatus string(const std::string& text) {
    if (measuring_) {
      written_ = sizeof(HalStringRef);
      return kHalNoError;
    }
    if (capacity_ < sizeof(HalStringRef)) return kHalBadPropertySizeError;
    HalStringRef s = HalStringCreateWithUTF8(text.data(), text.size());
    if (!s) return kHalUnspecifiedError;
    std::memcpy(data_, &s, sizeof s);
    written_ = sizeof s;
    return kHalNoError;
  }

 private:
  bool measuring_ = false;
  unsigned char* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t written_ = 0;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(HalObjectID id) : id_(id) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HalObjectID id() const { return id_; }
  virtual HalClassID classID() const = 0;

  virtual bool hasProperty(const HalPropertyAddress& address) = 0;
  virtual HalStatus isPropertySettable(const HalPropertyAddress& address, bool* settable) {
    if (!hasProperty(address)) return kHalUnknownPropertyError;
    *settable = false;
    return kHalNoError;
  }
  // Writes the value into `out` (which may be measuring).
  virtual HalStatus getProperty(const PropertyQuery& query, PropertyOut& out) = 0;
  virtual HalStatus getPropertySize(const PropertyQuery& query, uint32_t* size) {
    PropertyOut measure;
    HalStatus status = getProperty(query, measure);
    if (status == kHalNoError) *size = measure.written();
    return status;
  }
  virtual HalStatus setProperty(const PropertyQuery& query, uint32_t size, const void* data) {
    (void)size;
    (void)data;
    return hasProperty(query.address) ? kHalUnsupportedOperationError : kHalUnknownPropertyError;
  }

 private:
  HalObjectID id_;
};

}  // namespace hal
