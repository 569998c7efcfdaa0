/*
 * Checks the texts and states behind the canvas chrome: the presets menu, the title bar's driver
 * status and the two banners. The functions under test take plain values and return entries,
 * strings or small state structs, so no widget is created. Expected texts are compared literally,
 * so a change of wording must be made here as well. Menu entries are checked by index, which makes
 * their order part of the contract.
 */
#include "canvas/ChromeState.h"

#include <gtest/gtest.h>

namespace tandrel::canvas {
namespace {

using Kind = PresetMenuEntry::Kind;
using Action = PresetMenuEntry::Action;

// Builds a preset from an id and a name; the device template is a bare filler that these tests
// never inspect.
CustomPatchPreset preset(std::string id, std::string name) {
  return CustomPatchPreset{.id = std::move(id), .name = std::move(name),
                           .deviceTemplate = VirtualDeviceModel({.name = "T"})};
}

TEST(PresetsMenu, WithoutUserPresetsEndsAtSave) {
  // Having a device changes only whether the save entry can be used. The five entries stay in
  // place, and both call presets remain enabled without a device.
  for (bool hasDevice : {false, true}) {
    const auto entries = presetsMenuEntries(hasDevice, {});
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].kind, Kind::section);
    EXPECT_EQ(entries[0].text, "App Call Presets");
    EXPECT_EQ(entries[1].text, "Microsoft Teams (Mic + App)...");
    EXPECT_EQ(entries[1].action, Action::teams);
    EXPECT_EQ(entries[2].text, "Zoom (Mic + App)...");
    EXPECT_EQ(entries[3].kind, Kind::separator);
    EXPECT_EQ(entries[4].text, "Save Current Setup to Presets...");
    EXPECT_EQ(entries[4].enabled, hasDevice);
    EXPECT_TRUE(entries[1].enabled && entries[2].enabled);
  }
}

TEST(PresetsMenu, SavedPresetsAndRemoval) {
  // Two presets share a name and the third has none, so the menu may neither merge duplicates nor
  // skip empty names.
  const auto entries = presetsMenuEntries(true, {preset("1", "Same"), preset("2", "Same"), preset("3", "")});
  // 5 fixed entries, a separator and a heading, 3 presets and the removal submenu give 11, so the
  // submenu is at index 10.
  ASSERT_EQ(entries.size(), 5u + 2u + 3u + 1u);
  EXPECT_EQ(entries[5].kind, Kind::separator);
  EXPECT_EQ(entries[6].text, "Saved Presets");
  EXPECT_EQ(entries[7].text, "Same");
  EXPECT_EQ(entries[8].presetId, "2");
  EXPECT_EQ(entries[9].text, "");
  EXPECT_EQ(entries[9].action, Action::applyPreset);
  const PresetMenuEntry& remove = entries[10];
  EXPECT_EQ(remove.kind, Kind::submenu);
  EXPECT_EQ(remove.text, "Remove Saved Preset");
  ASSERT_EQ(remove.children.size(), 3u);
  EXPECT_EQ(remove.children[0].text, "Delete \"Same\"");
  // Both "Same" entries read alike, so the id is what tells the deletion which preset is meant.
  EXPECT_EQ(remove.children[1].presetId, "2");
  EXPECT_EQ(remove.children[2].text, "Delete \"\"");
  EXPECT_TRUE(remove.children[2].destructive);
  EXPECT_EQ(remove.children[2].action, Action::deletePreset);
}

TEST(TitleBarDriver, ActivePillOrInstallButton) {
  const auto active = titleBarDriverStatus(true, false);
  EXPECT_TRUE(active.showsActivePill);
  EXPECT_EQ(active.text, "Driver Active");
  EXPECT_FALSE(active.buttonEnabled);
  EXPECT_TRUE(active.tooltip.isEmpty());
  const auto missing = titleBarDriverStatus(false, false);
  EXPECT_FALSE(missing.showsActivePill);
  EXPECT_EQ(missing.text, "Driver Not Installed");
  EXPECT_TRUE(missing.buttonEnabled);
  const auto installing = titleBarDriverStatus(false, true);
  EXPECT_EQ(installing.text, "Installing Driver...");
  EXPECT_FALSE(installing.buttonEnabled);
  // The tooltip stays while installing, although the button is disabled; only the text and the
  // button state differ from the missing driver.
  EXPECT_EQ(installing.tooltip, missing.tooltip);
  EXPECT_EQ(missing.tooltip, "CoreAudio Virtual Driver is not installed. Click to install now.");
}

TEST(Banners, UpdateBanner) {
  EXPECT_TRUE(updateBannerVisible(true, false));
  EXPECT_FALSE(updateBannerVisible(true, true));
  EXPECT_FALSE(updateBannerVisible(false, false));
  EXPECT_EQ(updateBannerTitle("1.2.0"), QStringLiteral("Update Available \u2014 Tandrel 1.2.0"));
  EXPECT_EQ(updateBannerDetail("1.0.1", "1.2.0", std::nullopt), "You are running v1.0.1. Download v1.2.0");
  // Empty release notes count as absent ones, otherwise the line would end in a dangling dash.
  EXPECT_EQ(updateBannerDetail("1.0.1", "1.2.0", std::string()), "You are running v1.0.1. Download v1.2.0");
  EXPECT_EQ(updateBannerDetail("1.0.1", "1.2.0", std::string("Fixes")),
            QStringLiteral("You are running v1.0.1. Download v1.2.0 \u2014 Fixes"));
}

TEST(Banners, DriverBanner) {
  EXPECT_TRUE(driverBannerVisible(false));
  EXPECT_FALSE(driverBannerVisible(true));
  const auto idle = driverBannerState(false, std::string("Failed to install driver."));
  EXPECT_TRUE(idle.buttonEnabled);
  EXPECT_FALSE(idle.showsSpinner);
  EXPECT_EQ(idle.buttonText, "Install Virtual Driver");
  EXPECT_EQ(idle.errorLine, QString("Failed to install driver."));
  const auto busy = driverBannerState(true, std::nullopt);
  EXPECT_FALSE(busy.buttonEnabled);
  EXPECT_TRUE(busy.showsSpinner);
  EXPECT_EQ(busy.buttonText, "Installing...");
  EXPECT_FALSE(busy.errorLine);
}

}  // namespace
}  // namespace tandrel::canvas
