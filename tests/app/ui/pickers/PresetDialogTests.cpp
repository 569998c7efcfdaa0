// The preset wizard, the save-preset sheet, the checklist card and the
// application-wide request that opens the wizard.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "PickerTestSupport.h"
#include "pickers/PresetQuickGuideBanner.h"
#include "pickers/PresetSheets.h"

namespace tandrel::test {
namespace {

using pickers::PresetSetupSheet;
using pickers::SavePresetSheet;

// The names of B and D contain the letters "eq" and A has a Dynamics category, while C has
// neither. That makes C the one row the EQ and dynamics toggle drops in the first test. The last
// argument is the text the search "seq co" finds.
std::vector<VST3PluginDTO> library() {
  return {plugin("A Gate", "Fx|Dynamics", "Acme"), plugin("B Frequency", "Fx", "VST3"),
          plugin("C Reverb", "Fx|Reverb", ""), plugin("D Sequencer", "Fx", "Seq Co")};
}

// Joins the visible texts of a chip without a separator, so number and name read as one string
// such as "1. A Gate". The result follows chainChips(), so comparing it checks order and numbering
// together.
QStringList chipTexts(const PresetSetupSheet* sheet) {
  QStringList texts;
  for (QWidget* chip : sheet->chainChips()) texts << visibleTexts(chip).join("");
  return texts;
}

class PresetWizard : public PickerTest {
 protected:
  // Goes through the presenter so that presetSetupKind() is set along with the sheet. The check is
  // an EXPECT because gtest's ASSERT macros need a function returning void.
  PresetSetupSheet* open(PresetGuideKind kind) {
    presenter->openPresetSetup(kind);
    PresetSetupSheet* sheet = presenter->presetSetupSheet();
    EXPECT_TRUE(sheet && sheet->isVisible());
    return sheet;
  }
  // Toggles one plug-in by clicking its row: the index in candidatePlugins() is also the row
  // number in the list. It therefore reaches just the rows that pass the current filter and
  // search, and a second call for the same name unticks it.
  static void tick(PresetSetupSheet* sheet, const std::string& name) {
    const auto& candidates = sheet->candidatePlugins();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].name == name) {
        click(sheet->pluginList(), sheet->pluginList()->rowRect(int(i)).center());
        return;
      }
    }
    // Without this a misspelt or filtered-out name would click nothing, and the test would fail
    // later at an unrelated line.
    ADD_FAILURE() << "not listed: " << name;
  }
};

TEST_F(PresetWizard, chainOrderFollowsTickingAndChipCloseButtons) {
  // Plug-ins and devices are set up before start(), so they are there when the sheet first fills.
  // Changing the devices later takes a refreshDiscovery() as well, as in the microphone test.
  scanFinds(library());
  discover({device("mic", "USB Mic", 1, 0)});
  start();
  PresetSetupSheet* sheet = open(PresetGuideKind::teams);
  EXPECT_EQ(sheet->size(), QSize(580, 590));
  // With plug-in mode on and no row ticked there is nothing to build, so the button stays off and
  // the hint names the two ways out.
  EXPECT_FALSE(sheet->createButton()->isEnabled());
  EXPECT_EQ(sheet->createButton()->text(), "Create Microsoft Teams Patch");
  EXPECT_EQ(sheet->hintLabel()->text(), "Select at least 1 plugin above, or switch to Run Without Plugins.");
  EXPECT_FALSE(sheet->chainStrip()->isVisibleTo(sheet));

  tick(sheet, "A Gate");
  tick(sheet, "B Frequency");
  tick(sheet, "C Reverb");
  EXPECT_EQ(chipTexts(sheet), QStringList({"1. A Gate", "2. B Frequency", "3. C Reverb"}));
  EXPECT_EQ(sheet->chainTitle()->text(), "Chain order (3 selected):");
  EXPECT_TRUE(sheet->createButton()->isEnabled());
  EXPECT_EQ(sheet->hintLabel()->text(), "Creates a new Tandrel virtual bus with quick setup notes.");

  // The first call unticks A and closes the gap in the numbering, the second appends it at the
  // end: A, B, C becomes B, C and then B, C, A. A plug-in does not get its old place back.
  tick(sheet, "A Gate");
  tick(sheet, "A Gate");
  EXPECT_EQ(chipTexts(sheet), QStringList({"1. B Frequency", "2. C Reverb", "3. A Gate"}));
  // Chip 0 is now B Frequency, not A Gate, because chip indexes follow the chain and not the list.
  click(sheet->chipCloseButton(0));
  EXPECT_EQ(chipTexts(sheet), QStringList({"1. C Reverb", "2. A Gate"}));
  EXPECT_EQ(sheet->selectedPluginIDs().size(), 2u);

  // The keyword filter and the search hide rows but keep ticked plug-ins.
  click(sheet->eqDynToggle());
  // C Reverb is missing from this list although it is still ticked; its chip is checked again
  // after the search.
  std::vector<std::string> listed;
  for (const auto& p : sheet->candidatePlugins()) listed.push_back(p.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"A Gate", "B Frequency", "D Sequencer"}));
  // The match ignores case and looks beyond the name: "D Sequencer" does not contain "seq co", its
  // "Seq Co" argument does. Neither ticked plug-in is listed now, so the chips cannot be drawn
  // from the visible rows.
  sheet->pluginSearchField()->setText("seq co");
  ASSERT_EQ(sheet->candidatePlugins().size(), 1u);
  EXPECT_EQ(chipTexts(sheet), QStringList({"1. C Reverb", "2. A Gate"}));

  click(sheet->createButton());
  // Deferred deletions have to run first; until then the presenter could still be holding the
  // closed sheet.
  flushDeletes();
  EXPECT_EQ(presenter->presetSetupSheet(), nullptr);
  EXPECT_FALSE(presenter->presetSetupKind());
  const VirtualDeviceModel& created = selected();
  EXPECT_EQ(created.name, "Teams Mic & Audio");
  EXPECT_EQ(created.presetGuideKind, "teams");
  // The two hidden but ticked plug-ins must both arrive, in chip order. ASSERT guards the indexing
  // below.
  ASSERT_EQ(created.vst3Nodes.size(), 2u);
  EXPECT_EQ(created.vst3Nodes[0].name, "C Reverb");
  EXPECT_EQ(created.vst3Nodes[1].name, "A Gate");
  ASSERT_FALSE(created.sources.empty());
  const SourceModel& mic = created.sources.front();
  EXPECT_EQ(mic.deviceUID, "mic") << "the first input device is the default microphone";
  // A one-channel microphone feeds channel 1 of the first plug-in; the chain
  // runs on into the virtual output.
  auto has = [&](WireKind kind, const std::string& src, std::int64_t sc, const std::string& dst, std::int64_t dc) {
    return std::any_of(created.wires.begin(), created.wires.end(), [&](const WireModel& w) {
      return w.kind == kind && w.srcNodeId == src && w.srcChannel == sc && w.dstNodeId == dst && w.dstChannel == dc;
    });
  };
  // Channels count from 0 in wires. The single microphone channel fans out to both inputs of C
  // Reverb, 0 to 0 and 0 to 1, so a mono voice is not left on one side.
  EXPECT_TRUE(has(WireKind::sourceToVST3, mic.id, 0, created.vst3Nodes[0].id, 0));
  EXPECT_TRUE(has(WireKind::sourceToVST3, mic.id, 0, created.vst3Nodes[0].id, 1));
  // Between plug-ins the channels run in parallel, here 1 to 1 from C Reverb to A Gate.
  EXPECT_TRUE(has(WireKind::vst3ToVST3, created.vst3Nodes[0].id, 1, created.vst3Nodes[1].id, 1));
  // Adding the device to the model is not enough: the engine must have been given it too, at the
  // end of its list.
  EXPECT_EQ(h.pushedDevices().back().name, "Teams Mic & Audio");
}

TEST_F(PresetWizard, runWithoutPluginsWiresTheMicrophoneStraightThrough) {
  scanFinds(library());
  // The headphones have no inputs and the microphone no outputs, so each can turn up in one picker
  // only. The running app supplies the bundle ID that the capture source is checked for.
  discover({device("mic", "Desk Mic", 2, 0), device("phones", "Headphones", 0, 2)},
           {app(55, "us.zoom.xos", "zoom.us", true)});
  start();
  PresetSetupSheet* sheet = open(PresetGuideKind::zoom);
  // Ticked before the mode changes, so that the test can tell a selection that is kept from one
  // that is used: the chip must survive the switch, yet the created device must have no plug-in
  // nodes.
  tick(sheet, "A Gate");
  click(sheet->pluginModeControl(), sheet->pluginModeControl()->segmentRect(1).center());
  EXPECT_TRUE(sheet->createButton()->isEnabled());
  // isVisibleTo() asks whether the section itself is hidden within the sheet, whatever the state
  // of the window around it.
  EXPECT_FALSE(sheet->pluginSection()->isVisibleTo(sheet));
  EXPECT_TRUE(sheet->directNote()->isVisibleTo(sheet));
  EXPECT_TRUE(visibleTexts(sheet).contains("Direct bypass mode: wires your microphone straight to the Zoom Mic & "
                                           "Audio virtual output with zero plugin inserts."));
  // Back and forth keeps the selection.
  click(sheet->pluginModeControl(), sheet->pluginModeControl()->segmentRect(0).center());
  EXPECT_EQ(chipTexts(sheet), QStringList({"1. A Gate"}));
  click(sheet->pluginModeControl(), sheet->pluginModeControl()->segmentRect(1).center());

  // One entry for "None" and one for the headphones; Desk Mic has 0 outputs and is not offered.
  ASSERT_EQ(sheet->monitorPicker()->count(), 2);
  EXPECT_EQ(sheet->monitorPicker()->itemText(0), "None (Use App Default Output)");
  EXPECT_EQ(sheet->monitorPicker()->itemText(1), "Headphones (2 ch)");
  sheet->monitorPicker()->setCurrentIndex(1);
  // QComboBox emits activated() for a choice made by the user, not for setCurrentIndex(), so the
  // test has to send it itself for the sheet to take the choice.
  emit sheet->monitorPicker()->activated(1);
  click(sheet->createButton());
  flushDeletes();

  const VirtualDeviceModel& created = selected();
  EXPECT_EQ(created.name, "Zoom Mic & Audio");
  EXPECT_TRUE(created.vst3Nodes.empty()) << "Run Without Plugins passes no plug-ins";
  // The microphone comes first and the captured app second; the checks below rely on that order.
  ASSERT_EQ(created.sources.size(), 2u);
  ASSERT_EQ(created.monitors.size(), 1u);
  const SourceModel& zoom = created.sources[1];
  EXPECT_EQ(zoom.bundleID, "us.zoom.xos");
  EXPECT_TRUE(zoom.muteWhenCapturing);
  // Each comparison adds 0 or 1. Two stereo paths are expected: both microphone channels to the
  // virtual output, and both Zoom channels to the headphones.
  int direct = 0, monitor = 0;
  for (const WireModel& w : created.wires) {
    direct += w.kind == WireKind::sourceToVirtualOut && w.srcNodeId == created.sources[0].id;
    monitor += w.kind == WireKind::sourceToPhysicalOut && w.srcNodeId == zoom.id;
  }
  EXPECT_EQ(direct, 2);
  EXPECT_EQ(monitor, 2);

  // A second Zoom preset gets a numbered name.
  sheet = open(PresetGuideKind::zoom);
  // No plug-in is ticked in this new sheet, so the create button needs direct mode to be enabled.
  click(sheet->pluginModeControl(), sheet->pluginModeControl()->segmentRect(1).center());
  click(sheet->createButton());
  // No flushDeletes() is needed here, since the device is created during the click and just the
  // removal of the sheet can wait.
  EXPECT_EQ(selected().name, "Zoom Mic & Audio 2");
}

TEST_F(PresetWizard, microphonePickerDefaultsOnceAndEscapeOnlyCloses) {
  // The speakers come first on purpose: the default must be the first device with inputs, not
  // simply the first device.
  discover({device("out", "Speakers", 0, 2), device("m1", "Mic One", 1, 0), device("m2", "Mic Two", 2, 0)});
  start();
  PresetSetupSheet* sheet = open(PresetGuideKind::teams);
  EXPECT_EQ(sheet->micPicker()->itemText(0), "None (Add Later)");
  EXPECT_EQ(sheet->micPicker()->itemText(1), "Mic One (1 ch)");
  EXPECT_EQ(sheet->micPicker()->currentIndex(), 1);
  EXPECT_EQ(sheet->selectedMicUID(), "m1");
  // Choosing "None" is a decision by the user, which the refill below must not mistake for a
  // picker that still needs its default.
  sheet->micPicker()->setCurrentIndex(0);
  emit sheet->micPicker()->activated(0);
  EXPECT_EQ(sheet->selectedMicUID(), "");
  // A discovery pass refills the pickers and keeps the choice.
  discover({device("m1", "Mic One", 1, 0), device("m2", "Mic Two", 2, 0), device("m3", "Mic Three", 1, 0)});
  vm().refreshDiscovery();
  h.settle();
  // "None" and three microphones. Index 0 still being current shows that the default is applied
  // once per sheet and not on each refill.
  EXPECT_EQ(sheet->micPicker()->count(), 4);
  EXPECT_EQ(sheet->micPicker()->currentIndex(), 0);
  EXPECT_TRUE(sheet->captureToggle()->isChecked());
  EXPECT_EQ(sheet->captureToggle()->text(), "Add Microsoft Teams playback capture source");

  // A copy, so that the list can be compared after Escape to show that closing created or changed
  // no device.
  const auto devices = vm().devices();
  QTest::keyClick(sheet->pluginSearchField(), Qt::Key_Return);
  EXPECT_TRUE(sheet->isVisible()) << "the create button has no key";
  QTest::keyClick(sheet->pluginSearchField(), Qt::Key_Escape);
  flushDeletes();
  EXPECT_EQ(presenter->presetSetupSheet(), nullptr);
  EXPECT_FALSE(presenter->presetSetupKind());
  EXPECT_EQ(vm().devices(), devices);

  // The next presentation starts afresh.
  sheet = open(PresetGuideKind::teams);
  // Mic One is chosen again although the previous sheet ended on "None": the choice lives in the
  // sheet and goes with it.
  EXPECT_EQ(sheet->selectedMicUID(), "m1");
}

TEST_F(PresetWizard, opensForKnownKindsOnlyAndAnotherKindReplacesIt) {
  start();
  // An unknown kind is ignored without opening a sheet, so a request with an arbitrary string has
  // no effect.
  presenter->openPresetSetup(QStringLiteral("skype"));
  EXPECT_EQ(presenter->presetSetupSheet(), nullptr);
  presenter->openPresetSetup(QStringLiteral("zoom"));
  ASSERT_NE(presenter->presetSetupSheet(), nullptr);
  EXPECT_EQ(presenter->presetSetupKind(), PresetGuideKind::zoom);
  EXPECT_TRUE(visibleTexts(presenter->presetSetupSheet()).contains("Zoom Preset Setup"));
  // The Zoom sheet is still open here. Kind and sheet must change together, or the title would
  // belong to one preset and the state to another.
  presenter->openPresetSetup(QStringLiteral("teams"));
  EXPECT_EQ(presenter->presetSetupKind(), PresetGuideKind::teams);
  EXPECT_TRUE(visibleTexts(presenter->presetSetupSheet()).contains("Microsoft Teams Preset Setup"));
}

class SavePreset : public PickerTest {
 protected:
  SavePresetSheet* open() {
    presenter->openSavePreset();
    SavePresetSheet* sheet = presenter->savePresetSheet();
    EXPECT_TRUE(sheet && sheet->isVisible());
    return sheet;
  }
};

TEST_F(SavePreset, savesByCaseInsensitiveNameAndReturnFollowsTheEnableRule) {
  start();
  SavePresetSheet* sheet = open();
  EXPECT_EQ(sheet->nameField()->text(), "Tandrel Bus 1");
  EXPECT_EQ(sheet->nameField()->placeholderText(), "Preset Name");
  // Blank after trimming counts as empty. Return obeys the same rule as the button, so the sheet
  // stays open and no preset is stored.
  sheet->nameField()->setText("  \n ");
  EXPECT_FALSE(sheet->saveButton()->isEnabled());
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(vm().customPresets().empty());

  // The outer spaces are trimmed before storing, which gives "Podcast".
  sheet->nameField()->setText("  Podcast  ");
  EXPECT_TRUE(sheet->saveButton()->isEnabled());
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  flushDeletes();
  EXPECT_EQ(presenter->savePresetSheet(), nullptr);
  ASSERT_EQ(vm().customPresets().size(), 1u);
  EXPECT_EQ(vm().customPresets()[0].name, "Podcast");
  const std::string id = vm().customPresets()[0].id;

  // The same name in another case replaces that preset, spelled as typed.
  vm().renameDevice(selected().id, "Renamed Bus");
  sheet = open();
  EXPECT_EQ(sheet->nameField()->text(), "Renamed Bus") << "every showing refills the field";
  sheet->nameField()->setText("PODCAST");
  click(sheet->saveButton());
  // Replacing keeps the list at one entry with its old id, while the spelling and the device
  // template come from the new save.
  flushDeletes();
  ASSERT_EQ(vm().customPresets().size(), 1u);
  EXPECT_EQ(vm().customPresets()[0].id, id);
  EXPECT_EQ(vm().customPresets()[0].name, "PODCAST");
  EXPECT_EQ(vm().customPresets()[0].deviceTemplate.name, "Renamed Bus");
  EXPECT_TRUE(h.exists("presets.json"));
}

TEST_F(SavePreset, escapeAndCancelSaveNothing) {
  start();
  SavePresetSheet* sheet = open();
  QTest::keyClick(sheet->nameField(), Qt::Key_Escape);
  flushDeletes();
  EXPECT_EQ(presenter->savePresetSheet(), nullptr);
  // The presenter's flag must fall when the sheet closes itself, not just when the presenter
  // closes it. The open() that follows then presents a new sheet.
  EXPECT_FALSE(presenter->showSavePreset().value());
  click(open()->cancelButton());
  flushDeletes();
  EXPECT_TRUE(vm().customPresets().empty());

  // Without a selected device the field reads "Custom Patch" and saving
  // stores nothing.
  vm().setSelectedDeviceId(std::nullopt);
  sheet = open();
  EXPECT_EQ(sheet->nameField()->text(), "Custom Patch");
  click(sheet->saveButton());
  flushDeletes();
  EXPECT_EQ(presenter->savePresetSheet(), nullptr);
  EXPECT_TRUE(vm().customPresets().empty());
}

TEST_F(PickerTest, checklistFollowsTheSelectedDeviceUntilDismissed) {
  scanFinds(library());
  start();
  // The slot is a local whose parent is the fixture's window. It is destroyed before the window
  // and its destructor detaches it from the parent, so the window does not delete it again.
  pickers::PresetChecklistSlot slot(vm(), &window);
  window.layout()->addWidget(&slot);
  EXPECT_FALSE(slot.isVisibleTo(&window)) << "the default device carries no preset";

  // The empty plug-in list is what makes the third step read "Direct mode active".
  vm().applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, std::nullopt, false, {});
  const std::string first = selected().id;
  ASSERT_TRUE(slot.isVisibleTo(&window));
  // This pointer is used to the end of the test, so the slot has to update one banner in place
  // when the device or the selection changes.
  pickers::PresetQuickGuideBanner* banner = slot.banner();
  EXPECT_EQ(banner->titleLabel()->text(), "Zoom Setup Checklist");
  EXPECT_EQ(banner->dismissButton()->toolTip(), "Dismiss Setup Instructions");
  EXPECT_EQ(banner->howToButton()->text(), "How to...");
  EXPECT_TRUE(banner->stepTexts()[2].second.startsWith("Direct mode active"));

  // The third step depends on whether the chain is empty: adding a plug-in swaps the text at once,
  // and removing it below swaps it back.
  vm().addVST3Node(library()[0]);
  EXPECT_EQ(banner->stepTexts()[2].second, "Click any plugin preview card in the center rack to adjust your "
                                           "EQ/plugins; audio flows Mic -> Plugin -> \"Zoom Mic & Audio\".");
  vm().renameDevice(first, "Calls");
  EXPECT_EQ(banner->stepTexts()[0].second,
            "In Zoom Audio Settings, set Microphone -> \"Calls\" (requires Virtual Driver active).");
  vm().removeVST3Node(selected().vst3Nodes[0].id);
  EXPECT_TRUE(banner->stepTexts()[2].second.startsWith("Direct mode active"));

  int howTo = 0;
  QObject::connect(&slot, &pickers::PresetChecklistSlot::openHowTo, [&] { ++howTo; });
  click(banner->howToButton());
  EXPECT_EQ(howTo, 1);

  vm().applyBuiltInPreset(PresetGuideKind::teams, std::nullopt, std::nullopt, false, {});
  EXPECT_EQ(banner->titleLabel()->text(), "Microsoft Teams Setup Checklist");
  // Dismissing clears the kind on the Teams device itself rather than hiding the card, which is
  // why the Zoom device still shows its own.
  click(banner->dismissButton());
  EXPECT_FALSE(slot.isVisibleTo(&window));
  EXPECT_FALSE(selected().presetGuideKind);
  // The other preset device keeps its card.
  vm().setSelectedDeviceId(first);
  EXPECT_TRUE(slot.isVisibleTo(&window));
  EXPECT_EQ(banner->titleLabel()->text(), "Zoom Setup Checklist");
  // Saving is delayed, so the clock has to move on before the settings are read. The Teams device
  // was added last and is therefore back().
  h.advanceMs(400);
  EXPECT_EQ(h.savedSettings().devices.back().presetGuideKind, std::nullopt) << "the cleared kind is saved";
}

}  // namespace
}  // namespace tandrel::test
