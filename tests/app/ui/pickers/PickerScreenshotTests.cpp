// Pictures of each popover and sheet in a typical state, written to
// <build>/screenshots, with a few pixel checks of their colours.
#include <QFileInfo>
#include <QLineEdit>
#include <QScrollBar>

#include "PickerTestSupport.h"
#include "pickers/AddPopovers.h"
#include "pickers/PresetQuickGuideBanner.h"
#include "pickers/PresetSheets.h"
#include "pickers/VST3PickerSheet.h"
#include "widgets/StudioTheme.h"

namespace tandrel::test {
namespace {

// Renders the pickers' popovers and sheets to image files and samples a few pixels to check their
// dark colours. The fixture puts the engine's discovery and scan answers in place and then starts
// the view model, so that the panels open over lists that are already filled. A test typically
// opens a panel through the presenter, brings it into the wanted state with text or clicks, and
// hands it to the shared helper, which checks its layout and writes the picture. The checklist
// banner goes another way: its test builds a plain host widget for it.
class PickerScreenshots : public PickerTest {
 protected:
  // The answers must be set before start(), which makes the view model and waits for its first
  // discovery and scan; set afterwards, they would miss that first pass.
  void SetUp() override {
    PickerTest::SetUp();
    discover({device("mic", "Shure MV7", 1, 0), device("iface", "Scarlett 2i2 USB", 2, 2),
              device("phones", "External Headphones", 0, 2), device("hdmi", "LG UltraFine Display Audio", 0, 8)},
             {app(401, "com.microsoft.teams2", "Microsoft Teams", true), app(402, "com.spotify.client", "Spotify", false),
              app(403, "com.apple.Music", "Music", true)});
    h.bridge->answer([](auto& a) { a.icons["com.spotify.client"] = testing::pngBytes(32, 32, 0xff1db954); });
    scanFinds({plugin("Pro-Q 3", "Fx|EQ", "FabFilter", "3.21"), plugin("Pro-C 2", "Fx|Dynamics", "FabFilter", "2.1"),
               plugin("ValhallaRoom", "Fx|Reverb", "Valhalla DSP", "1.6.2"),
               plugin("Voice Gate", "Fx", "VST3", ""), plugin("RX 10 De-click", "Fx|Restoration", "iZotope", "10.4"),
               plugin("EchoBoy", "Fx|Delay", "Soundtoys", "5.4"), plugin("Spectrum Analyzer", "Fx|Analyzer", "Acme", "1.0")});
    start();
  }
  // Pending repaints and layout events run before the check and the picture, so text or clicks
  // applied just before the call are included in both.
  void expectWritten(QWidget* widget, const std::string& name) {
    widget->repaint();
    QApplication::processEvents();
    expectNothingCutOrOverlapping(*widget);
    const std::string path = saveScreenshot(widget, name);
    // QFileInfo reports size 0 for a file that does not exist, so one check covers a failed write
    // as well as an empty file.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path)).size() > 0) << path;
  }
};

// Every scroll bar shown in the popovers and sheets is dark: no pixel of a
// bar is lighter than its translucent white handle over the dark panel.
TEST_F(PickerScreenshots, scrollBarsAreDark) {
  // Inputs enough for the add-source list to scroll, so that its bar shows.
  std::vector<AudioDeviceDTO> inputs;
  for (int i = 0; i < 12; ++i) inputs.push_back(device("in" + std::to_string(i), "Input " + std::to_string(i), 2, 0));
  discover(inputs);
  // The view model still holds the lists from SetUp, so the new answer needs a refresh, and
  // settle() lets it finish before the popover opens.
  vm().refreshDiscovery();
  h.settle();
  presenter->openAddSource(anchor);
  QApplication::processEvents();  // the list lays out its rows
  presenter->openPluginBrowser();
  presenter->openPresetSetup(PresetGuideKind::teams);
  int bars = 0;
  for (QWidget* panel : std::initializer_list<QWidget*>{presenter->addSourcePopover(), presenter->pluginBrowser(),
                                                        presenter->presetSetupSheet()}) {
    ASSERT_TRUE(panel);
    const QImage image = render(panel, StudioTheme::chromeBg);
    for (QScrollBar* bar : panel->findChildren<QScrollBar*>()) {
      if (!bar->isVisibleTo(panel) || bar->width() <= 0 || bar->height() <= 0) continue;
      ++bars;
      // The bar's corner is mapped into the panel's coordinates, and the cut with the image keeps
      // pixelColor() in range. QRect's bottom() and right() are the last row and column inside it,
      // hence the <= in the loops.
      const QRect area = QRect(bar->mapTo(panel, QPoint()), bar->size()) & image.rect();
      double lightest = 0;
      for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) lightest = std::max(lightest, double(image.pixelColor(x, y).lightnessF()));
      }
      EXPECT_LT(lightest, 0.45) << panel->metaObject()->className() << " bar " << bar->orientation();
      EXPECT_LE(bar->orientation() == Qt::Vertical ? bar->width() : bar->height(), 10) << "thin";
    }
  }
  // The checks above run per visible bar, so without this minimum the test would pass with no bar
  // shown at all.
  EXPECT_GE(bars, 2);
}

TEST_F(PickerScreenshots, addSourcePopover) {
  presenter->openAddSource(anchor);
  auto* popover = presenter->addSourcePopover();
  const QImage image = render(popover);
  EXPECT_TRUE(near(pixel(image, 4, 4), StudioTheme::chromeBg)) << "the popover's background";
  expectWritten(popover, "pickers_add_source");
  popover->searchField()->setText("mus");
  expectWritten(popover, "pickers_add_source_search");
}

TEST_F(PickerScreenshots, addOutputPopover) {
  presenter->openAddOutput(anchor);
  expectWritten(presenter->addOutputPopover(), "pickers_add_output");
}

TEST_F(PickerScreenshots, pluginBrowser) {
  presenter->openPluginBrowser();
  auto* sheet = presenter->pluginBrowser();
  const QImage image = render(sheet);
  EXPECT_TRUE(near(pixel(image, 3, 3), StudioTheme::chromeBg));
  expectWritten(sheet, "pickers_plugin_browser");
}

TEST_F(PickerScreenshots, presetWizard) {
  presenter->openPresetSetup(PresetGuideKind::teams);
  auto* sheet = presenter->presetSetupSheet();
  // Row 2 is clicked before row 0, so the plug-ins are not ticked in list order.
  click(sheet->pluginList(), sheet->pluginList()->rowRect(2).center());
  click(sheet->pluginList(), sheet->pluginList()->rowRect(0).center());
  expectWritten(sheet, "pickers_preset_wizard");
  click(sheet->pluginModeControl(), sheet->pluginModeControl()->segmentRect(1).center());
  expectWritten(sheet, "pickers_preset_wizard_direct");
}

TEST_F(PickerScreenshots, savePresetSheet) {
  presenter->openSavePreset();
  auto* sheet = presenter->savePresetSheet();
  EXPECT_EQ(sheet->width(), 390);
  expectWritten(sheet, "pickers_save_preset");
}

TEST_F(PickerScreenshots, checklistBanner) {
  vm().applyBuiltInPreset(PresetGuideKind::zoom, vm().audioDevices()[0], std::nullopt, true, {});
  QWidget host;
  host.setAutoFillBackground(true);
  QPalette pal = host.palette();
  pal.setColor(QPalette::Window, StudioTheme::canvasBg);
  host.setPalette(pal);
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 10, 0, 10);
  pickers::PresetChecklistSlot slot(vm(), &host);
  layout->addWidget(&slot);
  host.resize(760, 100);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // The wrapped text needs a height that depends on the width, so the host is resized once more
  // after it is shown, to what the layout asks for at 760.
  host.resize(760, layout->totalHeightForWidth(760));
  QApplication::processEvents();
  const QImage image = render(&slot, StudioTheme::canvasBg);
  EXPECT_TRUE(near(pixel(image, 40, image.height() / 2), StudioTheme::cardBg)) << "the card's fill";
  // The host's layout has no side margins, so the strip at x = 6 belongs to the slot itself, to
  // the left of its card.
  EXPECT_TRUE(near(pixel(image, 6, image.height() / 2), StudioTheme::canvasBg)) << "outside the card";
  expectWritten(&host, "pickers_checklist_banner");
}

}  // namespace
}  // namespace tandrel::test
