/*
 * Turns plain application state into the texts and flags shown by the presets menu, the title
 * bar's driver status and the update and driver banners. The functions keep no state and touch no
 * widgets: the caller passes in the current values, gets a finished description and asks again
 * when something changes. The menu is returned as a list of entries, each with an action and, for
 * saved presets, the id to act on.
 */
#include "canvas/ChromeState.h"

namespace tandrel::canvas {

namespace {

PresetMenuEntry section(const char* text) {
  PresetMenuEntry e;
  e.kind = PresetMenuEntry::Kind::section;
  e.text = QString::fromUtf8(text);
  return e;
}

PresetMenuEntry separator() {
  PresetMenuEntry e;
  e.kind = PresetMenuEntry::Kind::separator;
  return e;
}

// Leaves kind at its default, unlike the two helpers above, and enables the entry unless told
// otherwise.
PresetMenuEntry item(QString text, PresetMenuEntry::Action action, bool enabled = true) {
  PresetMenuEntry e;
  e.text = std::move(text);
  e.action = action;
  e.enabled = enabled;
  return e;
}

}  // namespace

QString deletePresetItemText(const std::string& presetName) {
  return QStringLiteral("Delete \"") + QString::fromStdString(presetName) + QStringLiteral("\"");
}

std::vector<PresetMenuEntry> presetsMenuEntries(bool hasSelectedDevice,
                                                const std::vector<CustomPatchPreset>& presets) {
  using Action = PresetMenuEntry::Action;
  std::vector<PresetMenuEntry> entries;
  entries.push_back(section("App Call Presets"));
  entries.push_back(item(QStringLiteral("Microsoft Teams (Mic + App)..."), Action::teams));
  entries.push_back(item(QStringLiteral("Zoom (Mic + App)..."), Action::zoom));
  entries.push_back(separator());
  // Shown in either case but greyed out without a selected device, so the menu keeps its shape.
  entries.push_back(item(QStringLiteral("Save Current Setup to Presets..."), Action::savePreset, hasSelectedDevice));
  // Without saved presets the menu ends here with five entries. Two presets make ten: a separator,
  // a heading, the two presets and the submenu, which holds two delete entries.
  if (presets.empty()) return entries;
  entries.push_back(separator());
  entries.push_back(section("Saved Presets"));
  PresetMenuEntry remove;
  remove.kind = PresetMenuEntry::Kind::submenu;
  remove.text = QStringLiteral("Remove Saved Preset");
  for (const CustomPatchPreset& preset : presets) {
    PresetMenuEntry apply = item(QString::fromStdString(preset.name), Action::applyPreset);
    // The id, not the text, tells the presets apart, so two with the same name still act on the
    // right one.
    apply.presetId = preset.id;
    entries.push_back(apply);
    PresetMenuEntry del = item(deletePresetItemText(preset.name), Action::deletePreset);
    del.presetId = preset.id;
    del.destructive = true;
    remove.children.push_back(del);
  }
  // push_back stores a copy, so the submenu is added only after the loop has filled its children.
  entries.push_back(remove);
  return entries;
}

TitleBarDriverStatus titleBarDriverStatus(bool driverLoaded, bool isInstallingDriver) {
  TitleBarDriverStatus status;
  // A loaded driver wins over a running installation: the pill is shown, and the button fields
  // keep their defaults.
  if (driverLoaded) {
    status.showsActivePill = true;
    status.text = QStringLiteral("Driver Active");
    return status;
  }
  status.text = isInstallingDriver ? QStringLiteral("Installing Driver...") : QStringLiteral("Driver Not Installed");
  // Disabled while installing, so that a second click can't start another installation.
  status.buttonEnabled = !isInstallingDriver;
  status.tooltip = QStringLiteral("CoreAudio Virtual Driver is not installed. Click to install now.");
  return status;
}

bool updateBannerVisible(bool hasAvailableUpdate, bool isBannerDismissed) {
  return hasAvailableUpdate && !isBannerDismissed;
}

QString updateBannerTitle(const std::string& latestVersion) {
  return QStringLiteral("Update Available \u2014 Tandrel ") + QString::fromStdString(latestVersion);
}

QString updateBannerDetail(const std::string& currentVersion, const std::string& latestVersion,
                           const std::optional<std::string>& releaseNotes) {
  QString text = QStringLiteral("You are running v") + QString::fromStdString(currentVersion) +
                 QStringLiteral(". Download v") + QString::fromStdString(latestVersion);
  // Missing and empty notes are treated alike, so the text doesn't end in a dangling dash.
  if (releaseNotes && !releaseNotes->empty()) {
    text += QStringLiteral(" \u2014 ") + QString::fromStdString(*releaseNotes);
  }
  return text;
}

// Depends on the driver alone; unlike the update banner, it can't be dismissed.
bool driverBannerVisible(bool driverLoaded) { return !driverLoaded; }

DriverBannerState driverBannerState(bool isInstallingDriver, const std::optional<std::string>& installError) {
  DriverBannerState state;
  state.buttonEnabled = !isInstallingDriver;
  state.showsSpinner = isInstallingDriver;
  state.buttonText = isInstallingDriver ? QStringLiteral("Installing...") : QStringLiteral("Install Virtual Driver");
  // Set independently of the installing flag, so an error passed in during a new attempt appears
  // together with the spinner.
  if (installError) state.errorLine = QString::fromStdString(*installError);
  return state;
}

}  // namespace tandrel::canvas
