/*
 * Holds the latest telemetry by device; an update replaces the whole map before signalling, so a
 * device missing from the new map has none afterwards.
 */
#include "viewmodel/MeterTelemetryStore.h"

#include <utility>

namespace tandrel {

MeterTelemetryStore::MeterTelemetryStore(QObject* parent) : QObject(parent) {}

std::optional<DeviceTelemetryDTO> MeterTelemetryStore::telemetry(const std::string& deviceId) const {
  const auto found = telemetryByDevice_.find(deviceId);
  if (found == telemetryByDevice_.end()) return std::nullopt;
  // A copy, so it stays valid after the map is replaced.
  return found->second;
}

void MeterTelemetryStore::setTelemetryByDevice(TelemetryMap telemetry) {
  telemetryByDevice_ = std::move(telemetry);
  emit telemetryByDeviceChanged();
}

}  // namespace tandrel
