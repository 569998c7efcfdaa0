/*
 * Uses the edited device's id as the open flag: begin sets it, commit and cancel clear it, and the
 * draft stays readable after either.
 */
#include "canvas/DeviceNameEditing.h"

namespace tandrel::canvas {

void DeviceNameEditing::begin(const std::string& deviceId, const std::string& name) {
  editedDeviceId_ = deviceId;
  draft_ = name;
}

std::optional<DeviceNameEditing::Rename> DeviceNameEditing::commit(const std::optional<std::string>& selectedDeviceId) {
  if (!editedDeviceId_) return std::nullopt;
  const std::string edited = *editedDeviceId_;
  editedDeviceId_.reset();
  if (selectedDeviceId != edited) return std::nullopt;
  return Rename{edited, draft_};
}

void DeviceNameEditing::cancel() { editedDeviceId_.reset(); }

}  // namespace tandrel::canvas
