/*
 * Converts between JSON text and typed values, returning failures as values instead of throwing.
 * parseText builds a Value, a Codec read checks the type and range of one node, and a Codec write
 * yields an OrderedValue for dumpText. An Error starts with a message alone; enclosing levels then
 * wrap it with inKey or atIndex, so its path grows from the inside out. ObjectReader and
 * ObjectWriter keep an error in error_ until their caller asks for the outcome.
 */
#include "model/JsonCoding.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

namespace tandrel::json {

namespace {

// `head` followed by `path`, with a dot before a key name.
std::string joinPath(std::string head, const std::string& path) {
  // An empty path leaves the head bare, so an error on the key itself gets no trailing dot. Head
  // "devices" with path "[2].volume" gives "devices[2].volume"; head "[2]" with path "volume"
  // gives "[2].volume".
  if (!path.empty()) {
    if (path.front() != '[') head += '.';
    head += path;
  }
  return head;
}

Decoded<double> readFiniteNumber(const Value& value) {
  if (!value.is_number()) return fail("expected a number");
  const double number = value.get<double>();
  // The parser turns a number too large for a double into infinity.
  if (!std::isfinite(number)) return fail("number out of range");
  return number;
}

template <class Int>
Decoded<Int> readInteger(const Value& value) {
  // Unsigned goes first because is_number_integer is also true for unsigned values. Fetched as
  // int64, 18446744073709551615 would turn into -1 and pass the range check.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (!std::in_range<Int>(number)) return fail("integer out of range");
    return static_cast<Int>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (!std::in_range<Int>(number)) return fail("integer out of range");
    return static_cast<Int>(number);
  }
  if (value.is_number_float()) {
    // A number written with a decimal point or exponent is taken when it has
    // no fraction (2.0, 1e3), as the platform's decoder does.
    const double number = value.get<double>();
    if (!std::isfinite(number) || number != std::trunc(number)) return fail("expected an integer");
    const double lowest = static_cast<double>(std::numeric_limits<Int>::min());
    // The bound is exclusive because the largest int64 has no exact double: it rounds up to 2^63.
    // Comparing with <= would admit 2^63, and the cast below would then be undefined. For uint32
    // the limit is 4294967296.
    const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);  // max + 1
    if (!(number >= lowest && number < limit)) return fail("integer out of range");
    return static_cast<Int>(number);
  }
  return fail("expected an integer");
}

Encoded writeFinite(double number) {
  // JSON has no notation for infinity or NaN; the library would write null instead, and the number
  // would be lost without an error.
  if (!std::isfinite(number)) return fail("not a finite number");
  return OrderedValue(number);
}

}  // namespace

Error Error::inKey(std::string_view key) const { return {joinPath(std::string(key), path), message}; }

Error Error::atIndex(std::size_t index) const {
  return {joinPath("[" + std::to_string(index) + "]", path), message};
}

std::string Error::text() const { return path.empty() ? message : path + ": " + message; }

Decoded<bool> Codec<bool>::read(const Value& value) {
  if (!value.is_boolean()) return fail("expected a boolean");
  return value.get<bool>();
}
Encoded Codec<bool>::write(const bool& value) { return OrderedValue(value); }

Decoded<std::string> Codec<std::string>::read(const Value& value) {
  if (!value.is_string()) return fail("expected a string");
  return value.get<std::string>();
}
Encoded Codec<std::string>::write(const std::string& value) { return OrderedValue(value); }

Decoded<double> Codec<double>::read(const Value& value) { return readFiniteNumber(value); }
Encoded Codec<double>::write(const double& value) { return writeFinite(value); }

Decoded<float> Codec<float>::read(const Value& value) {
  auto number = readFiniteNumber(value);
  if (!number) return Failure{number.error()};
  // Values below this bound round to a finite float; from it on to infinity.
  constexpr double kFloatLimit = 0x1.ffffffp+127;
  if (!(std::fabs(*number) < kFloatLimit)) return fail("number out of range for a 32-bit float");
  // Only large magnitudes are refused. A value too small for a float rounds towards zero, so 1e-50
  // is accepted and becomes 0.
  return static_cast<float>(*number);
}

Encoded Codec<float>::write(const float& value) {
  if (!std::isfinite(value)) return fail("not a finite number");
  // The float's shortest decimal text, as the double nearest to it: the
  // output stays short (0.1, not 0.10000000149011612) and reads back to the
  // same float. Should that ever not hold, the exact value is written.
  char text[32];
  double number = value;
  // The float overload is what keeps the text short; given the widened double, to_chars would
  // produce every digit of 0.10000000149011612.
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  double shortest = 0.0;
  if (error == std::errc() && std::from_chars(text, end, shortest).ec == std::errc() &&
      static_cast<float>(shortest) == value) {
    number = shortest;
  }
  return OrderedValue(number);
}

Decoded<std::int32_t> Codec<std::int32_t>::read(const Value& value) { return readInteger<std::int32_t>(value); }
Encoded Codec<std::int32_t>::write(const std::int32_t& value) { return OrderedValue(value); }

Decoded<std::uint32_t> Codec<std::uint32_t>::read(const Value& value) { return readInteger<std::uint32_t>(value); }
Encoded Codec<std::uint32_t>::write(const std::uint32_t& value) { return OrderedValue(value); }

Decoded<std::int64_t> Codec<std::int64_t>::read(const Value& value) { return readInteger<std::int64_t>(value); }
Encoded Codec<std::int64_t>::write(const std::int64_t& value) { return OrderedValue(value); }

ObjectReader::ObjectReader(const Value& value) : object_(value) {
  // The path stays empty here; the caller that knows the key or index adds it.
  if (!value.is_object()) error_ = Error{{}, "expected an object"};
}

// Absent and null members look the same to callers, and so does any key once an error is set. A
// null pointer therefore means "missing" only while error_ is empty. The result points into
// object_ and must not outlive it.
const Value* ObjectReader::present(std::string_view key) const {
  if (error_) return nullptr;
  const auto member = object_.find(std::string(key));
  if (member == object_.end() || member->is_null()) return nullptr;
  return &*member;
}

Encoded ObjectWriter::finish() && {
  // An error wins over the members collected so far, so a partly filled object is not handed out.
  // Both branches move from the writer, which is spent afterwards.
  if (error_) return Failure{std::move(*error_)};
  return std::move(object_);
}

Result<Value> parseText(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const std::exception& error) {
    return Failure{std::string("malformed JSON: ") + error.what()};
  }
}

Result<std::string> dumpText(const OrderedValue& value) {
  // The library throws on strings that are not valid UTF-8. The string codec does not check for
  // that, so such text first fails here.
  try {
    return value.dump();
  } catch (const std::exception& error) {
    return Failure{std::string("cannot write JSON: ") + error.what()};
  }
}

}  // namespace tandrel::json
