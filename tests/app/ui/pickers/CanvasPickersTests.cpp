// The pickers presented by the routing canvas page: its popovers hold the
// add popovers, its sheets are the browser, the save-preset sheet and the
// wizard, and its checklist slot holds the checklist card.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "PickerTestSupport.h"
#include "canvas/TandrelCanvasView.h"
#include "pickers/CanvasPickers.h"
#include "pickers/PresetQuickGuideBanner.h"

namespace tandrel::test {
namespace {

using canvas::TandrelCanvasView;

// Mounts the real routing canvas page in the test window with the pickers installed and works it
// as a user would. A test prepares discovery or scan results, starts the view model, then raises
// one of the page's show flags and looks the resulting picker up in the window by type. A click
// inside the picker should change the selected device or the saved presets and lower the flag
// again. Closed pickers go away through deferred deletion, so tests call flushDeletes before they
// check that one is gone.
class CanvasPickers : public PickerTest {
 protected:
  // Builds the page on the first call and returns the same one afterwards. The presenters must be
  // filled by installPickers before they are moved into the page. The window is the page's parent
  // and owns it, so page_ is a plain pointer that nothing here deletes.
  TandrelCanvasView& page() {
    if (!page_) {
      TandrelCanvasView::setAnimationsEnabled(false);
      canvas::CanvasPresenters presenters;
      pickers::installPickers(presenters, vm());
      page_ = new TandrelCanvasView(vm(), std::move(presenters), nullptr, nullptr, &window);
      // The page fills the window.
      anchor->hide();
      static_cast<QVBoxLayout*>(window.layout())->insertWidget(0, page_, 100);
      window.layout()->setContentsMargins(0, 0, 0, 0);
      window.resize(1100, 800);
      QApplication::processEvents();
    }
    return *page_;
  }
  // Searches all descendants of the window and returns the first visible T. A picker that exists
  // but is hidden counts as not found, so a null result means "not showing" rather than "not
  // created".
  template <class T>
  T* find() {
    const QList<T*> all = window.findChildren<T*>();
    for (T* found : all) {
      if (found->isVisible()) return found;
    }
    return nullptr;
  }
  TandrelCanvasView* page_ = nullptr;
};

TEST_F(CanvasPickers, thePagePresentsTheAddPopoversAndClosesThemAfterATap) {
  // One input-only and one output-only device, so each add popover has a single row and index 0 is
  // unambiguous.
  discover({device("mic", "Desk Mic", 2, 0), device("phones", "Headphones", 0, 2)});
  start();
  page().setShowAddSource(true);
  auto* sources = find<pickers::AddSourcePopover>();
  ASSERT_NE(sources, nullptr);
  ASSERT_EQ(sources->hardwareButtons().size(), 1u);
  window.layout()->activate();
  QApplication::processEvents();
  saveScreenshot(&window, "pickers_canvas_add_source");
  click(sources->hardwareButtons()[0]);
  // Checked before flushDeletes: the click itself lowers the flag, while the popover object goes
  // only with the deferred deletion.
  EXPECT_FALSE(page().showAddSource());
  flushDeletes();
  EXPECT_EQ(find<pickers::AddSourcePopover>(), nullptr);
  EXPECT_EQ(selected().sources.back().deviceUID, "mic");

  page().setShowAddOutput(true);
  auto* outputs = find<pickers::AddOutputPopover>();
  ASSERT_NE(outputs, nullptr);
  click(outputs->refreshButton());
  EXPECT_TRUE(page().showAddOutput()) << "refreshing keeps it open";
  click(outputs->physicalButtons()[0]);
  EXPECT_FALSE(page().showAddOutput());
  EXPECT_EQ(selected().monitors.size(), 1u);
}

TEST_F(CanvasPickers, thePagePresentsTheSheetsAndTheChecklist) {
  discover({device("mic", "Desk Mic", 1, 0)});
  scanFinds({plugin("Gain", "Fx", "Acme")});
  start();
  page().setShowAddVST3(true);
  auto* browser = find<pickers::VST3PickerSheet>();
  ASSERT_NE(browser, nullptr);
  click(browser->pluginList(), browser->pluginList()->rowRect(0).center());
  flushDeletes();
  EXPECT_FALSE(page().showAddVST3());
  EXPECT_EQ(selected().vst3Nodes.size(), 1u);

  page().setShowSavePreset(true);
  auto* save = find<pickers::SavePresetSheet>();
  ASSERT_NE(save, nullptr);
  // Return is pressed without typing a name first, and one preset must still be saved.
  QTest::keyClick(save->nameField(), Qt::Key_Return);
  flushDeletes();
  EXPECT_FALSE(page().showSavePreset());
  ASSERT_EQ(vm().customPresets().size(), 1u);

  page().openPresetSetup(QStringLiteral("zoom"));
  auto* wizard = find<pickers::PresetSetupSheet>();
  ASSERT_NE(wizard, nullptr);
  click(wizard->pluginModeControl(), wizard->pluginModeControl()->segmentRect(1).center());
  click(wizard->createButton());
  flushDeletes();
  EXPECT_FALSE(page().activePresetSetup());
  // The name is read through the selection, so this also shows that the device the wizard created
  // became the selected one.
  EXPECT_EQ(selected().name, "Zoom Mic & Audio");

  auto* banner = find<pickers::PresetQuickGuideBanner>();
  ASSERT_NE(banner, nullptr) << "the new device carries its checklist";
  EXPECT_EQ(banner->titleLabel()->text(), "Zoom Setup Checklist");
  click(banner->howToButton());
  EXPECT_TRUE(page().showHowTo());
  click(banner->dismissButton());
  flushDeletes();
  // Dismissing clears the guide kind stored on the device, not just the card on the page.
  EXPECT_FALSE(selected().presetGuideKind);
  EXPECT_EQ(find<pickers::PresetQuickGuideBanner>(), nullptr);
}

// The card on the page reads the device as it is now: its name in steps 1
// and 3, and whether it has plug-in nodes in step 3.
TEST_F(CanvasPickers, theChecklistFollowsTheRenamedDeviceAndItsPlugins) {
  scanFinds({plugin("Gain", "Fx", "Acme")});
  start();
  // Called only to build the page before the preset is applied, so the card has to appear through
  // a view model change.
  page();
  vm().applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, std::nullopt, false, {});
  QApplication::processEvents();
  // Handles pending events first so the card can catch up, then looks it up afresh on each call.
  // Without a card it returns four empty pairs, so index 0 (step 1) and index 2 (step 3) stay
  // valid and the comparison fails instead of reading out of range.
  auto steps = [this] {
    QApplication::processEvents();
    auto* banner = find<pickers::PresetQuickGuideBanner>();
    return banner ? banner->stepTexts() : std::vector<std::pair<QString, QString>>(4);
  };
  ASSERT_NE(find<pickers::PresetQuickGuideBanner>(), nullptr);
  EXPECT_TRUE(steps()[2].second.startsWith("Direct mode active")) << steps()[2].second.toStdString();

  // Renamed in the page's own name editor.
  click(page().nameButton());
  ASSERT_TRUE(page().isEditingTitle());
  // The editor opens on the existing name; without clearing it, the typed text would not be the
  // whole new name.
  page().nameEditor()->clear();
  QTest::keyClicks(page().nameEditor(), "Calls");
  QTest::keyClick(page().nameEditor(), Qt::Key_Return);
  ASSERT_EQ(selected().name, "Calls");
  EXPECT_EQ(steps()[0].second.toStdString(), "In Zoom Audio Settings, set Microphone -> \"Calls\" (requires Virtual Driver active).");

  // A plug-in inserted through the browser.
  page().setShowAddVST3(true);
  auto* browser = find<pickers::VST3PickerSheet>();
  ASSERT_NE(browser, nullptr);
  click(browser->pluginList(), browser->pluginList()->rowRect(0).center());
  flushDeletes();
  ASSERT_EQ(selected().vst3Nodes.size(), 1u);
  EXPECT_EQ(steps()[2].second.toStdString(), "Click any plugin preview card in the center rack to adjust your EQ/plugins; audio "
                               "flows Mic -> Plugin -> \"Calls\".");

  // Renamed again while it has a plug-in: both quoted names follow.
  vm().renameDevice(selected().id, "Standup");
  EXPECT_TRUE(steps()[0].second.contains("\"Standup\"")) << steps()[0].second.toStdString();
  EXPECT_TRUE(steps()[2].second.endsWith("-> \"Standup\".")) << steps()[2].second.toStdString();

  // The last plug-in removed: direct mode again.
  vm().removeVST3Node(selected().vst3Nodes[0].id);
  EXPECT_TRUE(steps()[2].second.startsWith("Direct mode active")) << steps()[2].second.toStdString();
  // Still the page's one card, with its actions.
  EXPECT_EQ(window.findChildren<pickers::PresetQuickGuideBanner*>().size(), 1);
  click(find<pickers::PresetQuickGuideBanner>()->howToButton());
  EXPECT_TRUE(page().showHowTo());
}

}  // namespace
}  // namespace tandrel::test
