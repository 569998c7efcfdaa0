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

class CanvasPickers : public PickerTest {
 protected:
  TandrelCanvasView& page() {
    if (!page_) {
      TandrelCanvasView::setAnimationsEnabled(false);
      canvas::CanvasPresenters presenters;
      pickers::installPickers(presenters, vm());
      page_ = new TandrelCanvasView(vm(), std::move(presenters), nullptr, nullptr, &window);
      window.layout()->addWidget(page_);
      window.resize(1100, 800);
      QApplication::processEvents();
    }
    return *page_;
  }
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
  discover({device("mic", "Desk Mic", 2, 0), device("phones", "Headphones", 0, 2)});
  start();
  page().setShowAddSource(true);
  auto* sources = find<pickers::AddSourcePopover>();
  ASSERT_NE(sources, nullptr);
  ASSERT_EQ(sources->hardwareButtons().size(), 1u);
  click(sources->hardwareButtons()[0]);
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
  EXPECT_EQ(selected().name, "Zoom Mic & Audio");

  auto* banner = find<pickers::PresetQuickGuideBanner>();
  ASSERT_NE(banner, nullptr) << "the new device carries its checklist";
  EXPECT_EQ(banner->titleLabel()->text(), "Zoom Setup Checklist");
  click(banner->howToButton());
  EXPECT_TRUE(page().showHowTo());
  click(banner->dismissButton());
  flushDeletes();
  EXPECT_FALSE(selected().presetGuideKind);
  EXPECT_EQ(find<pickers::PresetQuickGuideBanner>(), nullptr);
}

}  // namespace
}  // namespace tandrel::test
