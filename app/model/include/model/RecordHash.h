// Declares std::hash for a record whose hash takes all of its fields.
#pragma once

#include <cstddef>
#include <functional>

#define TANDREL_DECLARE_RECORD_HASH(Record)                           \
  template <>                                                         \
  struct std::hash<Record> {                                          \
    std::size_t operator()(const Record& record) const noexcept;      \
  }
