/*
 * Counts calls by object, call and selector, and decides whether a fault rule should make a call
 * fail. Rules are tried in the order they were added and the first match wins, so a broad rule
 * added early hides a narrower one behind it. One mutex guards the rules, counters and logs, and
 * log readers get copies that later writes don't touch.
 */
#include "Diagnostics.h"

namespace hal {

namespace {
// The wildcard works only on the pattern side, so argument order matters.
bool matches(uint32_t pattern, uint32_t value) { return pattern == kHalWildcard || pattern == value; }
}  // namespace

bool Diagnostics::check(HalObjectID object, uint32_t call, HalSelector selector, HalStatus* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the rules are tried, so calls that a fault fails are included.
  ++counts_[{object, call, selector}];
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!matches(it->object, object) || !matches(it->call, call) || !matches(it->selector, selector)) continue;
    *status = it->status;
    // A rule with remaining 2 fires twice and is erased on the second hit; zero or below never
    // counts down. The erase invalidates the iterator, so the loop must end here.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

uint32_t Diagnostics::addFault(const FaultRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  FaultRule r = rule;
  r.id = nextFault_++;
  faults_.push_back(r);
  return r.id;
}

bool Diagnostics::removeFault(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->id == id) {
      faults_.erase(it);
      return true;
    }
  }
  return false;
}

void Diagnostics::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Sums all counters the pattern covers, so a wildcard selector adds up an object's counts over its
// selectors.
uint64_t Diagnostics::callCount(HalObjectID object, uint32_t call, HalSelector selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  for (const auto& [key, count] : counts_) {
    if (matches(object, std::get<0>(key)) && matches(call, std::get<1>(key)) && matches(selector, std::get<2>(key)))
      total += count;
  }
  return total;
}

void Diagnostics::resetCallCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.clear();
}

void Diagnostics::logNotification(HalTestPlugInNotification record) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.push_back(std::move(record));
}

void Diagnostics::logConfigChange(const HalTestConfigChange& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  configChanges_.push_back(record);
}

void Diagnostics::logPlugInLoad(const HalTestPlugInLoad& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  loads_.push_back(record);
}

std::vector<HalTestPlugInNotification> Diagnostics::notifications() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

std::vector<HalTestConfigChange> Diagnostics::configChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configChanges_;
}

std::vector<HalTestPlugInLoad> Diagnostics::plugInLoads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

void Diagnostics::clearLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.clear();
  configChanges_.clear();
  loads_.clear();
}

}  // namespace hal
