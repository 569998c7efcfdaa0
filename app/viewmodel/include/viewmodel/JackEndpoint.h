// One jack on the routing canvas: which channel of which card (its role),
// and where the jack is drawn. The canvas and the jack views use it to draw
// and make wires; the user interface keys jack positions by role.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <QHashFunctions>
#include <QPointF>

namespace tandrel {

struct JackEndpoint {
  // Which jack. Channels are 0-based. Two roles are equal when they are the
  // same case with the same identifier and channel; the hash feeds the case
  // index, then the identifier (cases that have one), then the channel.
  class Role {
   public:
    // In this order; the order is the case index.
    enum class Case : std::uint8_t {
      sourceOut = 0,      // an output channel of a source card
      vstIn = 1,          // an input channel of a plug-in node
      vstOut = 2,         // an output channel of a plug-in node
      mixerIn = 3,        // an input strip of a mixer node
      mixerOut = 4,       // an output channel of a mixer node
      virtualOutIn = 5,   // an input channel of the device's virtual output
      physicalOutIn = 6,  // an input channel of a physical output (monitor)
    };

    static Role sourceOut(std::string sourceId, std::int64_t channel) {
      return Role(Case::sourceOut, std::move(sourceId), channel);
    }
    static Role vstIn(std::string nodeId, std::int64_t channel) { return Role(Case::vstIn, std::move(nodeId), channel); }
    static Role vstOut(std::string nodeId, std::int64_t channel) {
      return Role(Case::vstOut, std::move(nodeId), channel);
    }
    static Role mixerIn(std::string mixerId, std::int64_t channel) {
      return Role(Case::mixerIn, std::move(mixerId), channel);
    }
    static Role mixerOut(std::string mixerId, std::int64_t channel) {
      return Role(Case::mixerOut, std::move(mixerId), channel);
    }
    static Role virtualOutIn(std::int64_t channel) { return Role(Case::virtualOutIn, {}, channel); }
    static Role physicalOutIn(std::string monitorId, std::int64_t channel) {
      return Role(Case::physicalOutIn, std::move(monitorId), channel);
    }

    Case kind() const { return case_; }
    // The source, node, mixer or monitor id; "" for virtualOutIn.
    const std::string& nodeId() const { return id_; }
    std::int64_t channel() const { return channel_; }
    // True for the jacks a wire starts at (sourceOut, vstOut, mixerOut).
    bool isOutputEnd() const { return case_ == Case::sourceOut || case_ == Case::vstOut || case_ == Case::mixerOut; }

    bool operator==(const Role&) const = default;
    std::size_t hash() const noexcept;

   private:
    Role(Case c, std::string id, std::int64_t channel) : case_(c), id_(std::move(id)), channel_(channel) {}

    Case case_;
    std::string id_;
    std::int64_t channel_;
  };

  Role role;
  QPointF point = QPointF(0.0, 0.0);  // canvas coordinates

  JackEndpoint(Role r, QPointF p = QPointF(0.0, 0.0)) : role(std::move(r)), point(p) {}

  // Equal roles and exactly equal coordinates (no fuzzy comparison).
  bool operator==(const JackEndpoint& other) const {
    return role == other.role && point.x() == other.point.x() && point.y() == other.point.y();
  }
  // The role's hash combined with x, then y.
  std::size_t hash() const noexcept;
};

inline std::size_t qHash(const JackEndpoint::Role& role, std::size_t seed = 0) noexcept {
  return role.hash() ^ seed;
}
inline std::size_t qHash(const JackEndpoint& endpoint, std::size_t seed = 0) noexcept {
  return endpoint.hash() ^ seed;
}

}  // namespace tandrel

template <>
struct std::hash<tandrel::JackEndpoint::Role> {
  std::size_t operator()(const tandrel::JackEndpoint::Role& role) const noexcept { return role.hash(); }
};
template <>
struct std::hash<tandrel::JackEndpoint> {
  std::size_t operator()(const tandrel::JackEndpoint& endpoint) const noexcept { return endpoint.hash(); }
};
