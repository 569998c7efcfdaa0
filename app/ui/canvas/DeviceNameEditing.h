// Editing the shown device's name in the canvas header. The editor remembers
// which device it was opened for: a commit (Return, "Save" or the field
// losing focus, whichever comes first) renames that device once, and is
// dropped when another device has been selected meanwhile, so a draft never
// lands on a device the user did not edit.
#pragma once

#include <optional>
#include <string>

namespace tandrel::canvas {

class DeviceNameEditing {
 public:
  struct Rename {
    std::string deviceId;
    std::string name;
  };

  bool isEditing() const { return editedDeviceId_.has_value(); }
  const std::string& draft() const { return draft_; }
  void setDraft(std::string text) { draft_ = std::move(text); }

  // Opens the editor on a device with its current name as the draft.
  void begin(const std::string& deviceId, const std::string& name);
  // Closes the editor; returns the rename to make, if any: none when it was
  // not open or when `selectedDeviceId` is no longer the edited device.
  std::optional<Rename> commit(const std::optional<std::string>& selectedDeviceId);
  // The selected device changed: closes the editor without a rename.
  void cancel();

 private:
  std::optional<std::string> editedDeviceId_;
  std::string draft_;
};

}  // namespace tandrel::canvas
