// The plug-in browser's and the preset wizard's lists, and the preset
// checklist's texts, as pure functions.
#include <gtest/gtest.h>

#include "pickers/PluginLists.h"
#include "pickers/PresetChecklist.h"

namespace tandrel {
namespace {

// Checks the list logic behind the plug-in browser, the preset wizard and the setup checklist by
// calling it directly, without widgets or a view model. Browser functions take a plug-in list with
// a filter and return sorted rows, counted groups or header texts. Wizard functions narrow the
// candidates and keep the ticked ids, which are resolved against the current list to form the
// chain. The checklist functions turn a device and a preset kind into the texts shown to the user.
VST3PluginDTO plugin(std::string name, std::string category, std::string vendor, std::string path = {}) {
  VST3PluginDTO p;
  p.uid = "U-" + name;
  p.name = std::move(name);
  p.category = std::move(category);
  p.vendor = std::move(vendor);
  p.version = "1.0";
  // The path is built from p.name because the name parameter was moved from above. Passing a path
  // lets a test tell plug-ins with equal names apart.
  p.bundlePath = path.empty() ? "/plugins/" + p.name + ".vst3" : path;
  return p;
}

std::vector<std::string> names(const std::vector<VST3PluginDTO>& plugins) {
  std::vector<std::string> result;
  for (const VST3PluginDTO& p : plugins) result.push_back(p.name);
  return result;
}

// A small library: the classification gives EQ, Dynamics, Reverb and Other.
std::vector<VST3PluginDTO> library() {
  // "alpha Verb" and "Channel EQ" carry the bare category "Fx" and are classified by name.
  // "Widget" has neither a keyword nor a vendor, so it ends up under "Other" and "Unknown".
  return {
      plugin("Pro-Q 3", "Fx|EQ", "FabFilter"),
      plugin("alpha Verb", "Fx", "acme"),
      plugin("Beta Comp", "Fx|Dynamics", "Zeta"),
      plugin("Hall", "Fx|Reverb", "VST3"),
      plugin("Channel EQ", "Fx", "Zeta"),
      plugin("Widget", "Fx", ""),
  };
}

// Parsing is exact and case-sensitive: "all plugins" differs from the stored "All Plugins" by case
// alone and gives no mode, and neither does an empty string.
TEST(BrowserModes, rawValuesRoundTripAndNothingElseParses) {
  for (BrowseMode mode : kBrowseModes) EXPECT_EQ(browseModeFromRawValue(browseModeRawValue(mode)), mode);
  EXPECT_EQ(browseModeRawValue(BrowseMode::all), "All Plugins");
  EXPECT_FALSE(browseModeFromRawValue("all plugins"));
  EXPECT_FALSE(browseModeFromRawValue(""));
}

// One row of the filter table. The label describes the row and is printed when it fails.
struct FilterCase {
  const char* label;
  BrowserFilter filter;
  std::vector<std::string> expected;
};

class BrowserFilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(BrowserFilterTable, filtersAndSortsByName) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(names(browserFilteredPlugins(library(), c.filter)), c.expected) << c.label;
}

// A filter lists category, manufacturer and search text in that order, and a default one restricts
// nothing. The search reads the derived values as well as the raw ones: "REVERB" finds "alpha
// Verb", whose raw category is just "Fx", and "unknown" finds "Widget" through its cleaned vendor.
// A category that no plug-in has gives an empty list rather than falling back to all.
INSTANTIATE_TEST_SUITE_P(
    PluginBrowser, BrowserFilterTable,
    testing::Values(
        FilterCase{"everything, case-insensitive name order", {},
                   {"alpha Verb", "Beta Comp", "Channel EQ", "Hall", "Pro-Q 3", "Widget"}},
        FilterCase{"blank search filters nothing", {kAllFilter, kAllFilter, " \n\t "},
                   {"alpha Verb", "Beta Comp", "Channel EQ", "Hall", "Pro-Q 3", "Widget"}},
        FilterCase{"derived category matches the search", {kAllFilter, kAllFilter, "REVERB"}, {"alpha Verb", "Hall"}},
        FilterCase{"cleaned manufacturer matches the search", {kAllFilter, kAllFilter, "unknown"}, {"Widget"}},
        FilterCase{"raw category matches the search", {kAllFilter, kAllFilter, "fx|dyn"}, {"Beta Comp"}},
        FilterCase{"version and path are not searched", {kAllFilter, kAllFilter, "1.0"}, {}},
        FilterCase{"category filter", {"EQ", kAllFilter, ""}, {"Channel EQ", "Pro-Q 3"}},
        FilterCase{"category and manufacturer combine", {"EQ", "Zeta", ""}, {"Channel EQ"}},
        FilterCase{"a vanished selection lists nothing", {"Delay", kAllFilter, ""}, {}}));

TEST(BrowserColumns, categoriesFollowTheBrowserOrderAndCountEveryPlugin) {
  // The groups add up to the total, 2 + 1 + 2 + 1 = 6, so each plug-in is counted once. Categories
  // with no plug-ins are left out, but "All" stays even for an empty list.
  const std::vector<BrowserGroup> expected = {
      {"All", 6}, {"EQ", 2}, {"Dynamics", 1}, {"Reverb", 2}, {"Other", 1}};
  EXPECT_EQ(browserCategories(library()), expected);
  EXPECT_EQ(browserCategories({}), (std::vector<BrowserGroup>{{"All", 0}}));
}

TEST(BrowserColumns, manufacturersAreSortedCaseInsensitively) {
  // Plain byte order would put "acme" after "Zeta". The blank vendor is grouped and sorted under
  // its display name, "Unknown".
  const std::vector<BrowserGroup> expected = {
      {"All", 6}, {"acme", 1}, {"FabFilter", 1}, {"Unknown", 1}, {"VST3", 1}, {"Zeta", 2}};
  EXPECT_EQ(browserVendors(library()), expected);
}

TEST(BrowserColumns, equalNamesKeepTheirOrder) {
  // The three names are equal when case is ignored, and the vendors b, a, c are out of order, so a
  // sort that broke ties by vendor would fail here. The paths show that the input order survives.
  const std::vector<VST3PluginDTO> twins = {plugin("Gain", "Fx", "b", "/1"), plugin("gain", "Fx", "a", "/2"),
                                            plugin("GAIN", "Fx", "c", "/3")};
  const auto sorted = browserFilteredPlugins(twins, {});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].bundlePath, "/1");
  EXPECT_EQ(sorted[1].bundlePath, "/2");
  EXPECT_EQ(sorted[2].bundlePath, "/3");
}

TEST(BrowserHeaderTable, titleAndChipByMode) {
  struct Case {
    BrowseMode mode;
    BrowserFilter filter;
    const char* title;
    const char* chip;
  };
  // The title names the selection of the current mode, and the chip names the one from the other
  // mode. In the last row both are set, yet "All Plugins" shows neither.
  const Case cases[] = {
      {BrowseMode::byCategory, {}, "All Categories", ""},
      {BrowseMode::byCategory, {"EQ", "Zeta", ""}, "EQ", "Vendor: Zeta \u00D7"},
      {BrowseMode::byManufacturer, {}, "All Manufacturers", ""},
      {BrowseMode::byManufacturer, {"EQ", "Zeta", ""}, "Zeta", "Type: EQ \u00D7"},
      {BrowseMode::all, {"EQ", "Zeta", ""}, "All Plugins", ""},
  };
  for (const Case& c : cases) {
    const BrowserHeader header = browserHeader(c.mode, c.filter);
    // The multiplication sign takes two bytes in UTF-8, so the expected text has to be decoded
    // before it is compared.
    EXPECT_EQ(header.title, QString::fromUtf8(c.title));
    EXPECT_EQ(header.chip, QString::fromUtf8(c.chip));
  }
}

TEST(WizardCandidates, keywordFilterSearchesNameAndCategoryNotVendor) {
  const std::vector<VST3PluginDTO> plugins = {
      plugin("Frequency Shifter", "Fx", "Acme"),   // "eq" inside a word
      plugin("Sequencer", "Fx", "Acme"),           // likewise
      plugin("Room", "Fx|Dynamics", "Acme"),       // "dyn" in the category
      plugin("Shimmer", "Fx", "Gate Audio"),       // keyword in the vendor only
      plugin("Vocal Rider", "Fx|Voice", "Acme"),
      plugin("Plain", "Fx", "Acme"),
  };
  // The result keeps the input order, unlike the browser's sorted list: "Sequencer" stays ahead of
  // "Room".
  EXPECT_EQ(names(wizardCandidatePlugins(plugins, true, "")),
            (std::vector<std::string>{"Frequency Shifter", "Sequencer", "Room", "Vocal Rider"}));
  EXPECT_EQ(names(wizardCandidatePlugins(plugins, false, "")).size(), plugins.size());
  EXPECT_EQ(names(wizardCandidatePlugins(plugins, false, "   ")).size(), plugins.size());
  // The search reads names and vendors, never categories, ignoring case.
  EXPECT_EQ(names(wizardCandidatePlugins(plugins, false, "GATE")), (std::vector<std::string>{"Shimmer"}));
  EXPECT_EQ(names(wizardCandidatePlugins(plugins, false, "dynamics")), (std::vector<std::string>{}));
  // The keyword filter and the search must both match; "Room" passes the first by its category and
  // the second by its name.
  EXPECT_EQ(names(wizardCandidatePlugins(plugins, true, "room")), (std::vector<std::string>{"Room"}));
}

TEST(WizardChain, tickingOrderIsTheChainOrder) {
  const std::vector<VST3PluginDTO> plugins = {plugin("A", "Fx", "x"), plugin("B", "Fx", "x"), plugin("C", "Fx", "x")};
  std::vector<std::string> selection;
  // Toggling an id that is not in the selection appends it, so three toggles give A, B, C.
  for (const auto& p : plugins) toggleChainSelection(selection, p.id());
  EXPECT_EQ(names(resolveChain(selection, plugins)), (std::vector<std::string>{"A", "B", "C"}));
  // The first toggle removes A and the second appends it again, so it moves from the front to the
  // end of the chain.
  toggleChainSelection(selection, plugins[0].id());
  toggleChainSelection(selection, plugins[0].id());
  EXPECT_EQ(names(resolveChain(selection, plugins)), (std::vector<std::string>{"B", "C", "A"}));
  // An id of a plug-in that left the list is skipped; a duplicate id goes
  // out entirely on the next toggle.
  selection.insert(selection.begin(), "vst3::/gone::G");
  // The selection is now the missing id, B, C, A, B. Resolving skips the missing id but keeps the
  // repeated B.
  selection.push_back(plugins[1].id());
  EXPECT_EQ(names(resolveChain(selection, plugins)), (std::vector<std::string>{"B", "C", "A", "B"}));
  // The toggle removes both entries of B instead of adding a third, which leaves C and A next to
  // the id that resolves to nothing.
  toggleChainSelection(selection, plugins[1].id());
  EXPECT_EQ(names(resolveChain(selection, plugins)), (std::vector<std::string>{"C", "A"}));
}

// The wizard treats the exact text "VST3" as no vendor, whereas the browser's manufacturer column
// shows it as a group. The check is case-sensitive, so "vst3" is shown unchanged.
TEST(WizardChain, vendorLabel) {
  EXPECT_EQ(wizardVendorLabel(plugin("A", "Fx", "")), "Unknown");
  EXPECT_EQ(wizardVendorLabel(plugin("A", "Fx", "VST3")), "Unknown");
  EXPECT_EQ(wizardVendorLabel(plugin("A", "Fx", "vst3")), "vst3");
  EXPECT_EQ(wizardVendorLabel(plugin("A", "Fx", "Acme")), "Acme");
}

TEST(PresetChecklistTexts, stepsFollowTheDeviceAndTheKind) {
  // The name holds an ampersand, which must appear unchanged in the steps because these functions
  // return plain text.
  VirtualDeviceModel device({.id = "d", .name = "Zoom Mic & Audio 2"});
  const auto direct = presetChecklistSteps(device, PresetGuideKind::zoom);
  // The checks below index the steps up to 3, so a shorter list has to stop the test here.
  ASSERT_EQ(direct.size(), 4u);
  EXPECT_EQ(presetChecklistTitle(PresetGuideKind::zoom), "Zoom Setup Checklist");
  EXPECT_EQ(direct[0], (ChecklistStep{"1.", "In Zoom Audio Settings, set Microphone -> \"Zoom Mic & Audio 2\" "
                                            "(requires Virtual Driver active)."}));
  EXPECT_EQ(direct[1].text, "Set Speaker inside Zoom to your headphones/interface (avoid routing call playback back "
                            "into Virtual Out to prevent echo).");
  EXPECT_EQ(direct[2].text, "Direct mode active: Mic routes straight to Virtual Out. Click + Add in Plugin Rack "
                            "anytime to insert EQ/Compression.");
  EXPECT_EQ(direct[3], (ChecklistStep{"4.", "For low latency (<10 ms green), use 64 or 128 samples in the top-right "
                                            "RTL pill."}));
  // One plug-in in the rack is enough to switch the third step from the direct route to the one
  // through a plug-in.
  device.vst3Nodes.push_back(VST3NodeModel{.id = "n", .bundlePath = "/p", .classUID = "c", .name = "EQ"});
  const auto chained = presetChecklistSteps(device, PresetGuideKind::teams);
  EXPECT_EQ(presetChecklistTitle(PresetGuideKind::teams), "Microsoft Teams Setup Checklist");
  // The first 24 characters reach exactly to the end of "Audio", enough to show that the step uses
  // the full name of the chosen kind.
  EXPECT_EQ(chained[0].text.left(24), "In Microsoft Teams Audio");
  EXPECT_EQ(chained[2].text, "Click any plugin preview card in the center rack to adjust your EQ/plugins; audio "
                             "flows Mic -> Plugin -> \"Zoom Mic & Audio 2\".");
}

}  // namespace
}  // namespace tandrel
