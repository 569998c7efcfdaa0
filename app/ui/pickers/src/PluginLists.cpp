/*
 * Turns a plugin list and the current filter, search text or selection into what two pickers show:
 * a browser with category and vendor groups, and a wizard that builds an ordered chain. The
 * browser functions compare the derived category and the cleaned vendor, so a group's name can be
 * handed back as a filter value, while the wizard functions read the raw vendor and category. A
 * chain is held as a list of plugin ids, which toggleChainSelection edits in place and
 * resolveChain turns into plugins.
 */
#include "pickers/PluginLists.h"

#include <QCollator>
#include <algorithm>
#include <map>

#include "pickers/PluginClassification.h"

namespace tandrel {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Text of nothing but spaces becomes empty, which both callers take as "no search".
QString query(const QString& text) { return text.trimmed().toLower(); }

// Built on the first call and then shared, so a default locale set later does not change the
// order.
const QCollator& nameCollator() {
  static const QCollator collator = [] {
    QCollator c;
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator;
}

}  // namespace

bool namesInOrder(const QString& a, const QString& b) { return nameCollator().compare(a, b) < 0; }

QString browseModeRawValue(BrowseMode mode) {
  switch (mode) {
    case BrowseMode::byCategory:
      return QStringLiteral("By Category");
    case BrowseMode::byManufacturer:
      return QStringLiteral("By Manufacturer");
    case BrowseMode::all:
      return QStringLiteral("All Plugins");
  }
  return {};
}

// The match is exact, including case: "by category" gives nullopt.
std::optional<BrowseMode> browseModeFromRawValue(const QString& rawValue) {
  for (BrowseMode mode : kBrowseModes) {
    if (browseModeRawValue(mode) == rawValue) return mode;
  }
  return std::nullopt;
}

std::vector<VST3PluginDTO> browserFilteredPlugins(const std::vector<VST3PluginDTO>& plugins,
                                                  const BrowserFilter& filter) {
  const QString q = query(filter.searchText);
  std::vector<VST3PluginDTO> result;
  for (const VST3PluginDTO& plugin : plugins) {
    const QString category = proToolsCategory(plugin);
    const QString vendor = cleanVendor(plugin);
    if (filter.category != kAllFilter && category != filter.category) continue;
    if (filter.vendor != kAllFilter && vendor != filter.vendor) continue;
    // Each field is tested on its own, so a search phrase that spans name and vendor finds
    // nothing.
    if (!q.isEmpty() && !qs(plugin.name).toLower().contains(q) && !vendor.toLower().contains(q) &&
        !category.toLower().contains(q) && !qs(plugin.category).toLower().contains(q)) {
      continue;
    }
    result.push_back(plugin);
  }
  // Stable, so plugins whose names compare equal stay in the order of the input.
  std::stable_sort(result.begin(), result.end(), [](const VST3PluginDTO& a, const VST3PluginDTO& b) {
    return namesInOrder(qs(a.name), qs(b.name));
  });
  return result;
}

std::vector<BrowserGroup> browserCategories(const std::vector<VST3PluginDTO>& plugins) {
  std::map<QString, long long> counts;
  for (const VST3PluginDTO& plugin : plugins) ++counts[proToolsCategory(plugin)];
  std::vector<BrowserGroup> groups{{kAllFilter, static_cast<long long>(plugins.size())}};
  // Starts at 1 because the row for all plugins is already in place. Groups follow categoryOrder,
  // and a category that is not in it counts only towards the total.
  for (std::size_t i = 1; i < categoryOrder.size(); ++i) {
    const QString name = QString::fromLatin1(categoryOrder[i]);
    if (auto found = counts.find(name); found != counts.end() && found->second >= 1) {
      groups.push_back({name, found->second});
    }
  }
  return groups;
}

std::vector<BrowserGroup> browserVendors(const std::vector<VST3PluginDTO>& plugins) {
  // Distinct manufacturers in order of first appearance, then sorted.
  std::vector<BrowserGroup> vendors;
  std::map<QString, std::size_t> index;
  for (const VST3PluginDTO& plugin : plugins) {
    const QString vendor = cleanVendor(plugin);
    // vendors.size() is the position a new vendor is about to take; a known vendor keeps its old
    // one. For vendors A, B, A the positions are 0, 1, 0 and the counts end as 2 and 1.
    auto [it, inserted] = index.try_emplace(vendor, vendors.size());
    if (inserted) vendors.push_back({vendor, 0});
    ++vendors[it->second].count;
  }
  std::stable_sort(vendors.begin(), vendors.end(),
                   [](const BrowserGroup& a, const BrowserGroup& b) { return namesInOrder(a.name, b.name); });
  // The total goes in after the sort, otherwise it would be sorted in among the vendors.
  std::vector<BrowserGroup> groups{{kAllFilter, static_cast<long long>(plugins.size())}};
  groups.insert(groups.end(), vendors.begin(), vendors.end());
  return groups;
}

// The first string names the filter being browsed, the second the other filter if it is set. By
// category, with no category chosen and vendor "A", this gives "All Categories" and "Vendor: A ×".
BrowserHeader browserHeader(BrowseMode mode, const BrowserFilter& filter) {
  switch (mode) {
    case BrowseMode::byCategory:
      return {filter.category == kAllFilter ? QStringLiteral("All Categories") : filter.category,
              filter.vendor == kAllFilter ? QString() : QStringLiteral("Vendor: ") + filter.vendor + QStringLiteral(" \u00D7")};
    case BrowseMode::byManufacturer:
      return {filter.vendor == kAllFilter ? QStringLiteral("All Manufacturers") : filter.vendor,
              filter.category == kAllFilter ? QString() : QStringLiteral("Type: ") + filter.category + QStringLiteral(" \u00D7")};
    case BrowseMode::all:
      return {QStringLiteral("All Plugins"), QString()};
  }
  return {};
}

std::vector<VST3PluginDTO> wizardCandidatePlugins(const std::vector<VST3PluginDTO>& plugins, bool eqOnlyFilter,
                                                  const QString& searchText) {
  static const char* const kKeywords[] = {"eq", "comp", "dyn", "filter", "channel", "voice", "gate", "limit"};
  const QString q = query(searchText);
  std::vector<VST3PluginDTO> result;
  for (const VST3PluginDTO& plugin : plugins) {
    if (eqOnlyFilter) {
      // The space stops a keyword from matching across the end of the name and the start of the
      // category.
      const QString text = (qs(plugin.name) + QLatin1Char(' ') + qs(plugin.category)).toLower();
      const bool keyword = std::any_of(std::begin(kKeywords), std::end(kKeywords),
                                       [&](const char* k) { return text.contains(QLatin1StringView(k)); });
      if (!keyword) continue;
    }
    if (!q.isEmpty() && !qs(plugin.name).toLower().contains(q) && !qs(plugin.vendor).toLower().contains(q)) continue;
    result.push_back(plugin);
  }
  return result;
}

// The order of selection is the chain order. Toggling a in [a, b, c] leaves [b, c]; toggling it
// again gives [b, c, a].
void toggleChainSelection(std::vector<std::string>& selection, const std::string& pluginId) {
  if (std::find(selection.begin(), selection.end(), pluginId) != selection.end()) {
    std::erase(selection, pluginId);
  } else {
    selection.push_back(pluginId);
  }
}

// Walks the selection, not the plugin list, to keep the chain order. An id with no plugin is
// skipped here but stays in the caller's selection.
std::vector<VST3PluginDTO> resolveChain(const std::vector<std::string>& selection,
                                        const std::vector<VST3PluginDTO>& plugins) {
  std::vector<VST3PluginDTO> chain;
  for (const std::string& id : selection) {
    auto found = std::find_if(plugins.begin(), plugins.end(), [&](const VST3PluginDTO& p) { return p.id() == id; });
    if (found != plugins.end()) chain.push_back(*found);
  }
  return chain;
}

QString wizardVendorLabel(const VST3PluginDTO& plugin) {
  if (plugin.vendor.empty() || plugin.vendor == "VST3") return QStringLiteral("Unknown");
  return qs(plugin.vendor);
}

}  // namespace tandrel
