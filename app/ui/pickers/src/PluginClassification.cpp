/*
 * Derives a display category and a vendor name for a plug-in from the text it reports about
 * itself. Names are lowered before they are compared with fixed keywords or prefixes, so those
 * have to be written in lower case. When nothing fits, a fallback word comes back, never an empty
 * string.
 */
#include "pickers/PluginClassification.h"

#include <initializer_list>

namespace tandrel {
namespace {

// The lists refer to arrays that live as long as the table, because each rule is initialised as a
// plain aggregate; a constructor that copied the lists would leave them dangling.
struct CategoryRule {
  const char* result;
  std::initializer_list<const char*> categoryKeywords;
  std::initializer_list<const char*> nameKeywords;
};

// Tried in this order; the first rule with one matching keyword decides.
// Within a rule the raw category is tested before the name. Overlaps between
// rules are settled by this order alone (a name holding "span" also holds
// "pan", one holding "de-reverb" also holds "verb", and so on).
const CategoryRule kRules[] = {
    {"EQ", {"eq"},
     {"eq", "pro-q", "bandpass", "lowshelf", "highshelf", "parametriceq", "graphiceq", "nbandeq"}},
    {"Dynamics", {"dynamics"},
     {"comp", "limit", "pro-c", "pro-g", "pro-l", "pro-mb", "pro-ds", "gate", "de-ess", "deess",
      "la-2a", "1176", "cla-", "maximizer", "dynamicsprocessor", "peaklimiter",
      "multibandcompressor"}},
    {"Pitch Shift", {"pitch"}, {"pitch", "tune", "alterboy", "melodyne"}},
    {"Reverb", {"reverb"}, {"reverb", "pro-r", "valhalla", "verb"}},
    {"Delay", {"delay"}, {"delay", "echo", "timeless"}},
    {"Modulation", {"modulation"}, {"chorus", "flanger", "phaser", "tremolo", "microshift"}},
    {"Harmonic / Distortion", {"distortion"},
     {"saturn", "distort", "saturat", "decapitator", "exciter", "overdrive", "crush"}},
    {"Filter", {"filter"}, {"filter", "volcano", "wah", "lowpass", "highpass"}},
    {"Restoration / Noise", {"restoration"},
     {"rx ", "de-click", "de-hum", "de-noise", "de-reverb", "de-plosive", "mouth"}},
    {"Mastering", {"mastering"}, {"ozone", "master"}},
    {"Spatial / Sound Field", {"spatial", "surround"}, {"spatial", "imager", "stereo", "pan"}},
    {"Analyzer / Metering", {"analyzer"},
     {"loudness", "youlean", "meter", "freqanalyst", "insight", "span", "spectrum"}},
    {"Instrument", {"instrument", "synth"}, {}},
};

// Matches parts of words too, and an empty list matches nothing, so "Instrument" can be reached
// through the raw category alone.
bool containsAny(const QString& text, std::initializer_list<const char*> keywords) {
  for (const char* keyword : keywords) {
    if (text.contains(QLatin1StringView(keyword))) return true;
  }
  return false;
}

}  // namespace

QString proToolsCategory(const VST3PluginDTO& plugin) {
  const QString category = QString::fromStdString(plugin.category).toLower();
  const QString name = QString::fromStdString(plugin.name).toLower();
  for (const CategoryRule& rule : kRules) {
    // An earlier rule's name match beats a later rule's category match: "Stereo Delay" with the
    // category "Fx|Spatial" becomes "Delay", since that rule is tried before the spatial one.
    if (containsAny(category, rule.categoryKeywords) || containsAny(name, rule.nameKeywords)) {
      return QString::fromLatin1(rule.result);
    }
  }
  return QStringLiteral("Other");
}

QString cleanVendor(const VST3PluginDTO& plugin) {
  const QString vendor = QString::fromStdString(plugin.vendor).trimmed();
  const QString placeholder = QStringLiteral("VST3");
  // A real vendor is returned trimmed. Only an empty one or the exact text "VST3" goes on to the
  // name prefixes, and after those an empty vendor becomes "Unknown" while "VST3" stays.
  if (!vendor.isEmpty() && vendor != placeholder) return vendor;
  const QString name = QString::fromStdString(plugin.name).toLower();
  if (name.startsWith(QLatin1StringView("fabfilter"))) return QStringLiteral("FabFilter");
  if (name.startsWith(QLatin1StringView("rx "))) return QStringLiteral("iZotope");
  if (vendor.isEmpty()) return QStringLiteral("Unknown");
  return placeholder;
}

}  // namespace tandrel
