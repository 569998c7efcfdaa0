// Table-driven reading checks shared by the model tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "model/ModelJson.h"

namespace tandrel::testing {

inline bool isCanonicalUUID(const std::string& text) {
  static const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  return std::regex_match(text, pattern);
}

// One row of a reading table: a JSON object and either a check of the record
// read from it, or (check empty) the path at which the read must fail.
template <class T>
struct ReadCase {
  std::string name;
  std::string json;
  std::function<void(const T&)> check;
  std::string failurePath = {};
};

template <class T>
ReadCase<T> failsAt(std::string name, std::string json, std::string path) {
  return {std::move(name), std::move(json), nullptr, std::move(path)};
}

template <class T>
void expectReads(const std::vector<ReadCase<T>>& cases) {
  for (const ReadCase<T>& row : cases) {
    SCOPED_TRACE(row.name + ": " + row.json);
    const auto decoded = json::Codec<T>::read(json::Value::parse(row.json));
    if (row.check) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().text();
      row.check(*decoded);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().path, row.failurePath) << decoded.error().text();
    }
  }
}

// Telemetry records define no equality; this compares a meter field by field.
inline void expectMeter(const NodeMeterDTO& meter, const NodeMeterDTO& expected) {
  EXPECT_EQ(meter.nodeId, expected.nodeId);
  EXPECT_EQ(meter.channelPeaks, expected.channelPeaks);
  EXPECT_EQ(meter.isMissing, expected.isMissing);
  EXPECT_EQ(meter.isActive, expected.isActive);
}

// A record written and read back.
template <class T>
T roundTripped(const T& record) {
  auto written = json::Codec<T>::write(record);
  EXPECT_TRUE(written.ok()) << written.error().text();
  auto text = json::dumpText(*written);
  EXPECT_TRUE(text.ok());
  auto read = json::Codec<T>::read(json::Value::parse(*text));
  EXPECT_TRUE(read.ok()) << read.error().text();
  return std::move(read).value();
}

}  // namespace tandrel::testing
