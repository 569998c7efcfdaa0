// The live meters of every running virtual device, written by the view
// model's 30 Hz telemetry poll and observed by the meter views.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <QObject>

#include "model/Telemetry.h"

namespace tandrel {

class MeterTelemetryStore : public QObject {
  Q_OBJECT

 public:
  using TelemetryMap = std::map<std::string, DeviceTelemetryDTO>;

  explicit MeterTelemetryStore(QObject* parent = nullptr);

  // Telemetry by device id; empty until the first successful poll.
  const TelemetryMap& telemetryByDevice() const { return telemetryByDevice_; }
  // The entry of one device, or none.
  std::optional<DeviceTelemetryDTO> telemetry(const std::string& deviceId) const;

  // Replaces the whole map; notifies on every call, also when nothing differs.
  void setTelemetryByDevice(TelemetryMap telemetry);

 signals:
  void telemetryByDeviceChanged();

 private:
  TelemetryMap telemetryByDevice_;
};

}  // namespace tandrel
