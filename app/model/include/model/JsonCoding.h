// The model's JSON reading and writing rules, in one place:
// - lenient key: absent or null keeps the field's default; required key:
//   absent or null fails;
// - a value of the wrong JSON type fails the whole document; unknown keys are
//   ignored;
// - a whole number is accepted for a floating-point field; an integer field
//   takes a number without fraction that fits its range; a number too large
//   for a 32-bit float fails;
// - writing leaves absent optionals out (never writes null) and fails on a
//   not-a-number or infinite value;
// - 32-bit floats are written in their shortest text that reads back to the
//   same float; output is compact UTF-8 with keys in field order.
// Nothing here throws: every failure comes back as a json::Error that names
// where it happened ("devices[0].wires[1].kind").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Result.h"

namespace tandrel::json {

// Parsed input (objects keyed by a sorted map: fast lookup, no key order).
using Value = nlohmann::json;
// Output (objects keep insertion order, so keys come out in field order).
using OrderedValue = nlohmann::ordered_json;

struct Error {
  std::string path;  // "" for the document itself
  std::string message;

  Error inKey(std::string_view key) const;
  Error atIndex(std::size_t index) const;
  // "path: message", or the message alone at the top.
  std::string text() const;
};

template <class T>
using Decoded = Result<T, Error>;
using Encoded = Result<OrderedValue, Error>;

inline Failure<Error> fail(std::string message) { return {Error{{}, std::move(message)}}; }

// Codec<T>::read(const Value&) -> Decoded<T> and Codec<T>::write(const T&)
// -> Encoded. Defined here for the primitive types and containers, and in
// ModelJson.h for the model's records.
template <class T>
struct Codec;

#define TANDREL_JSON_CODEC(Type)                \
  template <>                                   \
  struct Codec<Type> {                          \
    static Decoded<Type> read(const Value& value); \
    static Encoded write(const Type& value);    \
  }

TANDREL_JSON_CODEC(bool);
TANDREL_JSON_CODEC(std::string);
TANDREL_JSON_CODEC(float);
TANDREL_JSON_CODEC(double);
TANDREL_JSON_CODEC(std::int32_t);
TANDREL_JSON_CODEC(std::uint32_t);
TANDREL_JSON_CODEC(std::int64_t);

template <class T>
struct Codec<std::vector<T>> {
  static Decoded<std::vector<T>> read(const Value& value) {
    if (!value.is_array()) return fail("expected an array");
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = Codec<T>::read(value[i]);
      if (!item) return Failure{item.error().atIndex(i)};
      items.push_back(std::move(item).value());
    }
    return items;
  }
  static Encoded write(const std::vector<T>& items) {
    OrderedValue array = OrderedValue::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = Codec<T>::write(items[i]);
      if (!item) return Failure{item.error().atIndex(i)};
      array.push_back(std::move(item).value());
    }
    return array;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> read(const Value& value) {
    if (!value.is_object()) return fail("expected an object");
    std::map<std::string, T> entries;
    for (const auto& [key, member] : value.items()) {
      auto item = Codec<T>::read(member);
      if (!item) return Failure{item.error().inKey(key)};
      entries.emplace(key, std::move(item).value());
    }
    return entries;
  }
  static Encoded write(const std::map<std::string, T>& entries) {
    OrderedValue object = OrderedValue::object();
    for (const auto& [key, member] : entries) {
      auto item = Codec<T>::write(member);
      if (!item) return Failure{item.error().inKey(key)};
      object[key] = std::move(item).value();
    }
    return object;
  }
};

// Reads the fields of one record from a JSON object. Calls after the first
// failure do nothing; ok() and error() tell the outcome.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& value);

  // Absent or null keeps `field` as it is.
  template <class T>
  void lenient(std::string_view key, T& field) {
    if (const Value* member = present(key)) read(key, *member, field);
  }
  // Absent or null leaves the optional empty.
  template <class T>
  void lenient(std::string_view key, std::optional<T>& field) {
    if (const Value* member = present(key)) {
      T item{};
      if (read(key, *member, item)) field = std::move(item);
    }
  }
  // Absent or null fails.
  template <class T>
  void required(std::string_view key, T& field) {
    if (error_) return;
    if (const Value* member = present(key)) {
      read(key, *member, field);
    } else {
      error_ = Error{std::string(key), "required key missing or null"};
    }
  }

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }

 private:
  // The member under `key` unless it is absent or null, or a read failed.
  const Value* present(std::string_view key) const;

  template <class T>
  bool read(std::string_view key, const Value& member, T& field) {
    auto item = Codec<T>::read(member);
    if (!item) {
      error_ = item.error().inKey(key);
      return false;
    }
    field = std::move(item).value();
    return true;
  }

  const Value& object_;
  std::optional<Error> error_;
};

// Writes the fields of one record, in call order, into a JSON object. The
// same key lists serve reading and writing, so lenient() and required()
// both simply write.
class ObjectWriter {
 public:
  template <class T>
  void lenient(std::string_view key, const T& field) {
    write(key, field);
  }
  template <class T>
  void required(std::string_view key, const T& field) {
    write(key, field);
  }
  Encoded finish() &&;

 private:
  template <class T>
  void write(std::string_view key, const T& field) {
    if (error_) return;
    auto item = Codec<T>::write(field);
    if (item) {
      object_[std::string(key)] = std::move(item).value();
    } else {
      error_ = item.error().inKey(key);
    }
  }
  template <class T>
  void write(std::string_view key, const std::optional<T>& field) {
    if (field) write(key, *field);  // an absent optional is left out
  }

  OrderedValue object_ = OrderedValue::object();
  std::optional<Error> error_;
};

// JSON text to a Value; any syntax error fails.
Result<Value> parseText(std::string_view text);
// A Value to compact UTF-8 text; text that is not valid UTF-8 fails.
Result<std::string> dumpText(const OrderedValue& value);

template <class T>
Result<T> decodeText(std::string_view text) {
  auto parsed = parseText(text);
  if (!parsed) return Failure{parsed.error()};
  auto decoded = Codec<T>::read(*parsed);
  if (!decoded) return Failure{decoded.error().text()};
  return std::move(decoded).value();
}

template <class T>
Result<std::string> encodeText(const T& value) {
  auto encoded = Codec<T>::write(value);
  if (!encoded) return Failure{encoded.error().text()};
  return dumpText(*encoded);
}

}  // namespace tandrel::json
