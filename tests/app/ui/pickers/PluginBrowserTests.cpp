// The plug-in browser sheet over the view model's plug-in list and scans.
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>

#include "PickerTestSupport.h"
#include "pickers/VST3PickerSheet.h"
#include "widgets/StudioControls.h"

namespace tandrel::test {
namespace {

using pickers::VST3PickerSheet;

// Drives the plug-in browser sheet with real clicks and key presses and checks its columns,
// titles, counts and effect on the selected device. Each test sets the scan answer if it needs
// plug-ins, starts the view model, and then opens the sheet through the presenter. This sample
// library gives two plug-ins each to EQ and Reverb and one to Dynamics, with one maker owning two
// of the five, so that category and manufacturer filters overlap without being equal. Closing is
// seen in two stages: the presenter's flag drops at once, and the sheet pointer clears when
// deferred deletions run.
std::vector<VST3PluginDTO> library() {
  return {plugin("Pro-Q 3", "Fx|EQ", "FabFilter"),  plugin("alpha Verb", "Fx", "acme"),
          plugin("Beta Comp", "Fx|Dynamics", "Zeta"), plugin("Channel EQ", "Fx|EQ", "Zeta", ""),
          plugin("Hall", "Fx|Reverb", "VST3")};
}

std::vector<std::string> names(const std::vector<VST3PluginDTO>& plugins) {
  std::vector<std::string> result;
  for (const auto& p : plugins) result.push_back(p.name);
  return result;
}

// Joins each group's name and count into one string such as "EQ 2", so that a single comparison
// covers the order, the names and the counts of the column.
QStringList groupNames(const VST3PickerSheet* sheet) {
  QStringList result;
  for (const auto& group : sheet->shownGroups()) result << group.name + QStringLiteral(" ") + QString::number(group.count);
  return result;
}

class PluginBrowser : public PickerTest {
 protected:
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a pointer. After a failure the test goes on with whatever pointer came
  // back.
  VST3PickerSheet* open() {
    presenter->openPluginBrowser();
    VST3PickerSheet* sheet = presenter->pluginBrowser();
    EXPECT_TRUE(sheet && sheet->isVisible());
    EXPECT_TRUE(presenter->showVST3Picker().value());
    return sheet;
  }
  // Row i of the list shows group i, so the index found by name is also the row to click. It
  // returns straight after the click, because the click may change the groups being walked.
  static void clickGroup(VST3PickerSheet* sheet, const QString& name) {
    for (std::size_t i = 0; i < sheet->shownGroups().size(); ++i) {
      if (sheet->shownGroups()[i].name == name) {
        click(sheet->groupList(), sheet->groupList()->rowRect(int(i)).center());
        return;
      }
    }
    ADD_FAILURE() << "no group " << name.toStdString();
  }
  // The index follows the order of the mode labels: 0 is "By Category", 1 is "By Manufacturer" and
  // 2 is "All Plugins".
  static void chooseMode(VST3PickerSheet* sheet, int index) {
    click(sheet->modeControl(), sheet->modeControl()->segmentRect(index).center());
  }
};

TEST_F(PluginBrowser, categoryAndManufacturerCombineAndTheChipClearsTheOther) {
  scanFinds(library());
  start();
  VST3PickerSheet* sheet = open();
  EXPECT_EQ(sheet->size(), QSize(680, 470));
  EXPECT_EQ(sheet->modeControl()->labels(), QStringList({"By Category", "By Manufacturer", "All Plugins"}));
  EXPECT_EQ(sheet->searchField()->placeholderText(), "Search name, type, vendor...");
  EXPECT_EQ(sheet->columnTitle()->text(), "Category (Type)");
  // "alpha Verb" has the bare category "Fx" and is counted under Reverb because of its name, next
  // to "Hall". Categories without plug-ins get no row, so there is no "Other" here.
  EXPECT_EQ(groupNames(sheet), QStringList({"All 5", "EQ 2", "Dynamics 1", "Reverb 2"}));
  EXPECT_EQ(sheet->listTitle()->text(), "All Categories");
  EXPECT_FALSE(sheet->chipButton()->isVisibleTo(sheet));
  EXPECT_EQ(sheet->countLabel()->text(), "5 plugins");
  EXPECT_EQ(names(sheet->shownPlugins()),
            (std::vector<std::string>{"alpha Verb", "Beta Comp", "Channel EQ", "Hall", "Pro-Q 3"}));

  clickGroup(sheet, "EQ");
  EXPECT_EQ(sheet->listTitle()->text(), "EQ");
  EXPECT_EQ(sheet->countLabel()->text(), "2 plugins");

  chooseMode(sheet, 1);
  EXPECT_EQ(sheet->columnTitle()->text(), "Manufacturer");
  EXPECT_EQ(groupNames(sheet), QStringList({"All 5", "acme 1", "FabFilter 1", "VST3 1", "Zeta 2"}));
  EXPECT_EQ(sheet->listTitle()->text(), "All Manufacturers");
  // The category chosen earlier still filters after the mode change. Its column is gone, so the
  // chip is what shows it and lets the user drop it.
  EXPECT_EQ(sheet->chipButton()->text(), QString::fromUtf8("Type: EQ \u00D7"));
  clickGroup(sheet, "Zeta");
  EXPECT_EQ(sheet->listTitle()->text(), "Zeta");
  // Both filters apply: Zeta makes "Beta Comp" and "Channel EQ", and the EQ category leaves the
  // second.
  EXPECT_EQ(names(sheet->shownPlugins()), (std::vector<std::string>{"Channel EQ"}));
  EXPECT_EQ(sheet->countLabel()->text(), "1 plugins");
  // The counts of the column never narrow with the other selection or the search.
  sheet->searchField()->setText("channel");
  EXPECT_EQ(groupNames(sheet), QStringList({"All 5", "acme 1", "FabFilter 1", "VST3 1", "Zeta 2"}));
  sheet->searchField()->clear();

  click(sheet->chipButton());
  // Removing the category keeps the manufacturer, so both Zeta plug-ins come back in name order.
  EXPECT_EQ(names(sheet->shownPlugins()), (std::vector<std::string>{"Beta Comp", "Channel EQ"}));
  EXPECT_FALSE(sheet->chipButton()->isVisibleTo(sheet));

  // Back to "By Category" with a manufacturer chosen: the vendor chip.
  chooseMode(sheet, 0);
  EXPECT_EQ(sheet->chipButton()->text(), QString::fromUtf8("Vendor: Zeta \u00D7"));
  // "All Plugins" resets both; coming back shows no chip.
  chooseMode(sheet, 2);
  EXPECT_FALSE(sheet->leftColumn()->isVisibleTo(sheet));
  EXPECT_EQ(sheet->listTitle()->text(), "All Plugins");
  EXPECT_EQ(sheet->shownPlugins().size(), 5u);
  chooseMode(sheet, 0);
  EXPECT_EQ(sheet->listTitle()->text(), "All Categories");
  EXPECT_FALSE(sheet->chipButton()->isVisibleTo(sheet));
}

// What a button shows of its text: "&&" is one "&", a single "&" marks the
// next character as the mnemonic and is not drawn.
QString shownText(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&')) {
      // The second "&" of a pair is appended and stepped over, so "A && B" gives "A & B". A single
      // "&" falls through to the continue and vanishes, also at the end of the text.
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) shown += text[++i];
      continue;
    }
    shown += text[i];
  }
  return shown;
}

TEST_F(PluginBrowser, theChipShowsAManufacturerWithAnAmpersandAsWritten) {
  scanFinds({plugin("Tape", "Fx", "Smith & Sons"), plugin("Gain", "Fx", "Acme")});
  start();
  VST3PickerSheet* sheet = open();
  chooseMode(sheet, 1);
  clickGroup(sheet, "Smith & Sons");
  // A manufacturer appears on the chip only in the other mode, so the test goes back to "By
  // Category" after choosing it.
  chooseMode(sheet, 0);
  ASSERT_TRUE(sheet->chipButton()->isVisibleTo(sheet));
  EXPECT_EQ(shownText(sheet->chipButton()->text()).toStdString(), "Vendor: Smith & Sons \u00D7");
  EXPECT_TRUE(QKeySequence::mnemonic(sheet->chipButton()->text()).isEmpty()) << "no underlined character";
  click(sheet->chipButton());
  EXPECT_EQ(sheet->shownPlugins().size(), 2u);
}

TEST_F(PluginBrowser, rescanDisablesItselfUntilTheScanPublishes) {
  scanFinds({plugin("Gain", "Fx", "Acme")});
  start();
  VST3PickerSheet* sheet = open();
  clickGroup(sheet, "All");
  EXPECT_TRUE(sheet->rescanButton()->isEnabled());
  EXPECT_FALSE(sheet->spinner()->isVisibleTo(sheet));

  // The new answer is set before the click, since the click starts the scan. Until settle() lets
  // the scan finish, the button stays disabled and the spinner shows.
  scanFinds(library());
  click(sheet->rescanButton());
  EXPECT_FALSE(sheet->rescanButton()->isEnabled());
  EXPECT_TRUE(sheet->spinner()->isVisibleTo(sheet));
  h.settle();
  EXPECT_TRUE(sheet->rescanButton()->isEnabled());
  EXPECT_FALSE(sheet->spinner()->isVisibleTo(sheet));
  EXPECT_EQ(sheet->shownPlugins().size(), 5u) << "the finished scan fills the open sheet";
  EXPECT_TRUE(sheet->isVisible());

  // A selection whose category has gone stays in force with zero plug-ins.
  clickGroup(sheet, "Reverb");
  scanFinds({plugin("Gain", "Fx", "Acme")});
  vm().rescanVST3Plugins();
  h.settle();
  // The filter still says Reverb while the new list holds a single plug-in classified as "Other",
  // so nothing matches, although the column counts one.
  EXPECT_EQ(sheet->countLabel()->text(), "0 plugins");
  EXPECT_EQ(groupNames(sheet), QStringList({"All 1", "Other 1"}));
}

TEST_F(PluginBrowser, clickingAPluginAddsItAndCloses) {
  scanFinds(library());
  start();
  VST3PickerSheet* sheet = open();
  // The search ignores case and the spaces around the text; one match remains, which makes row 0
  // the plug-in to add.
  sheet->searchField()->setText("  pro-q ");
  ASSERT_EQ(sheet->shownPlugins().size(), 1u);
  click(sheet->pluginList(), sheet->pluginList()->rowRect(0).center());
  EXPECT_FALSE(presenter->showVST3Picker().value());
  // The sheet is deleted later rather than inside its own click handler, so the presenter's
  // pointer is null only after the deferred deletions have run.
  flushDeletes();
  EXPECT_EQ(presenter->pluginBrowser(), nullptr);
  ASSERT_EQ(selected().vst3Nodes.size(), 1u);
  EXPECT_EQ(selected().vst3Nodes[0].name, "Pro-Q 3");
  EXPECT_EQ(selected().vst3Nodes[0].bundlePath, "/Library/Audio/Plug-Ins/VST3/Pro-Q 3.vst3");

  // Without a selected device the click adds nothing and still closes.
  vm().setSelectedDeviceId(std::nullopt);
  sheet = open();
  // auto makes a copy here, not a reference, so the comparison after the click is against the
  // state from before it.
  const auto devices = vm().devices();
  click(sheet->pluginList(), sheet->pluginList()->rowRect(0).center());
  flushDeletes();
  EXPECT_EQ(vm().devices(), devices);
  EXPECT_EQ(presenter->pluginBrowser(), nullptr);
}

TEST_F(PluginBrowser, cancelHasNoKeyAndNoButtonTakesReturn) {
  scanFinds(library());
  start();
  VST3PickerSheet* sheet = open();
  sheet->searchField()->setFocus();
  QTest::keyClick(sheet->searchField(), Qt::Key_Escape);
  QTest::keyClick(sheet->searchField(), Qt::Key_Return);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(vm().devices()[0].vst3Nodes.empty());
  // The one scan counted is the one from start(); a button that took Return as its default action
  // would have raised the count.
  EXPECT_EQ(h.bridge->count("scanVST3"), 1u) << "Return did not press Rescan";
  click(sheet->cancelButton());
  flushDeletes();
  EXPECT_EQ(presenter->pluginBrowser(), nullptr);
  EXPECT_FALSE(presenter->showVST3Picker().value());
}

TEST_F(PluginBrowser, emptyLibraryShowsOnlyTheAllRow) {
  // No scan answer is set, so the sheet opens over an empty list. The "All" row must stay even at
  // zero.
  start();
  VST3PickerSheet* sheet = open();
  EXPECT_EQ(groupNames(sheet), QStringList({"All 0"}));
  EXPECT_EQ(sheet->listTitle()->text(), "All Categories");
  EXPECT_EQ(sheet->countLabel()->text(), "0 plugins");
  EXPECT_EQ(sheet->pluginList()->rowCount(), 0);
}

}  // namespace
}  // namespace tandrel::test
