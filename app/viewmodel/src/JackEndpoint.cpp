/*
 * Hashes a jack endpoint by folding its role's hash and then the point's two coordinates into one
 * seed.
 */
#include "viewmodel/JackEndpoint.h"

namespace tandrel {

namespace {

void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

// +0.0 and -0.0 compare equal, so they must hash alike.
std::size_t hashCoordinate(double value) { return std::hash<double>{}(value == 0.0 ? 0.0 : value); }

}  // namespace

std::size_t JackEndpoint::Role::hash() const noexcept {
  std::size_t seed = 0;
  combine(seed, static_cast<std::size_t>(case_));
  // The id is left out for virtualOutIn, so two such roles that differ only in id hash alike.
  if (case_ != Case::virtualOutIn) combine(seed, std::hash<std::string>{}(id_));
  combine(seed, std::hash<std::int64_t>{}(channel_));
  return seed;
}

std::size_t JackEndpoint::hash() const noexcept {
  std::size_t seed = role.hash();
  combine(seed, hashCoordinate(point.x()));
  combine(seed, hashCoordinate(point.y()));
  return seed;
}

}  // namespace tandrel
