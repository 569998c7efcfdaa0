// The plug-in lists of the plug-in browser and the preset wizard as pure
// functions of the scanned plug-ins and the user's choices, so each rule is
// tested without a display.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/EngineReports.h"

namespace tandrel {

// ---- Plug-in browser ----------------------------------------------------------

// How the browser's left column groups the plug-ins.
enum class BrowseMode { byCategory, byManufacturer, all };
// "By Category", "By Manufacturer", "All Plugins".
QString browseModeRawValue(BrowseMode mode);
// Exactly one of the three texts, else none.
std::optional<BrowseMode> browseModeFromRawValue(const QString& rawValue);
inline constexpr BrowseMode kBrowseModes[] = {BrowseMode::byCategory, BrowseMode::byManufacturer, BrowseMode::all};

// The filter value that means no filter.
inline const QString kAllFilter = QStringLiteral("All");

struct BrowserFilter {
  QString category = kAllFilter;
  QString vendor = kAllFilter;
  QString searchText;
};

// The plug-ins that pass the category, manufacturer and search tests, sorted
// by name (localized, case-insensitive, stable).
std::vector<VST3PluginDTO> browserFilteredPlugins(const std::vector<VST3PluginDTO>& plugins,
                                                  const BrowserFilter& filter);

// One row of a left column: a name and how many plug-ins it holds.
struct BrowserGroup {
  QString name;
  long long count = 0;
  bool operator==(const BrowserGroup&) const = default;
};
// ("All", every plug-in), then each category of the browser's order that
// holds a plug-in.
std::vector<BrowserGroup> browserCategories(const std::vector<VST3PluginDTO>& plugins);
// ("All", every plug-in), then each manufacturer by name.
std::vector<BrowserGroup> browserVendors(const std::vector<VST3PluginDTO>& plugins);

// The list header's title and its chip (empty when no chip is shown).
struct BrowserHeader {
  QString title;
  QString chip;
};
BrowserHeader browserHeader(BrowseMode mode, const BrowserFilter& filter);

// Sorts names by the platform's localized, case-insensitive order.
bool namesInOrder(const QString& a, const QString& b);

// ---- Preset wizard ----------------------------------------------------------------

// The plug-ins the wizard offers: with the keyword filter on, those whose
// name and raw category hold one of its keywords; with a query, those whose
// name or vendor holds it. In the order given.
std::vector<VST3PluginDTO> wizardCandidatePlugins(const std::vector<VST3PluginDTO>& plugins, bool eqOnlyFilter,
                                                  const QString& searchText);
// Ticks or unticks a plug-in id: every occurrence is removed when present,
// else it is appended (so a re-ticked plug-in goes to the end of the chain).
void toggleChainSelection(std::vector<std::string>& selection, const std::string& pluginId);
// The chain: for each id in order, the first plug-in with that id; ids of
// vanished plug-ins are skipped.
std::vector<VST3PluginDTO> resolveChain(const std::vector<std::string>& selection,
                                        const std::vector<VST3PluginDTO>& plugins);
// The vendor the wizard shows: "Unknown" for an empty vendor or the scanner's
// placeholder "VST3".
QString wizardVendorLabel(const VST3PluginDTO& plugin);

}  // namespace tandrel
