// What the canvas page's chrome shows as a function of the application
// state: the items of the presets menu and their enable rules, the driver
// status of the title bar, and the update and driver banners.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "model/Presets.h"

namespace tandrel::canvas {

struct PresetMenuEntry {
  enum class Kind { section, item, separator, submenu };
  enum class Action { none, teams, zoom, savePreset, applyPreset, deletePreset };

  Kind kind = Kind::item;
  QString text;
  Action action = Action::none;
  bool enabled = true;
  bool destructive = false;
  std::string presetId;  // applyPreset / deletePreset
  std::vector<PresetMenuEntry> children;  // submenu

  bool operator==(const PresetMenuEntry&) const = default;
};

// The presets menu, top to bottom. "Save Current Setup to Presets..." is
// disabled without a selected device; the saved presets and the removal
// submenu exist only while there are user presets.
std::vector<PresetMenuEntry> presetsMenuEntries(bool hasSelectedDevice,
                                                const std::vector<CustomPatchPreset>& presets);

// Text of a preset's removal item: Delete "name".
QString deletePresetItemText(const std::string& presetName);

// The driver status in the title bar: a passive "Driver Active" pill while
// the driver is loaded, else a button that installs it.
struct TitleBarDriverStatus {
  bool showsActivePill = false;
  QString text;
  bool buttonEnabled = false;
  QString tooltip;
};
TitleBarDriverStatus titleBarDriverStatus(bool driverLoaded, bool isInstallingDriver);

// The update banner is shown while an update is held and not dismissed.
bool updateBannerVisible(bool hasAvailableUpdate, bool isBannerDismissed);
QString updateBannerTitle(const std::string& latestVersion);
QString updateBannerDetail(const std::string& currentVersion, const std::string& latestVersion,
                           const std::optional<std::string>& releaseNotes);

// The driver banner is shown whenever the driver is not loaded.
bool driverBannerVisible(bool driverLoaded);
struct DriverBannerState {
  bool buttonEnabled = true;
  bool showsSpinner = false;
  QString buttonText;
  std::optional<QString> errorLine;
};
DriverBannerState driverBannerState(bool isInstallingDriver, const std::optional<std::string>& installError);

inline const char* const kDriverBannerTitle = "Virtual Audio Driver Not Installed \u2014 Virtual Devices Unavailable";
inline const char* const kDriverBannerBody =
    "Tandrel's CoreAudio HAL driver must be installed in /Library/Audio/Plug-Ins/HAL/ before virtual devices "
    "appear in Teams, Zoom, DAWs, or macOS Sound settings.";
inline const char* const kLayoutSwitchTooltip =
    "Switch between fixed 3-column Basic layout and draggable free-form Advanced canvas";

}  // namespace tandrel::canvas
