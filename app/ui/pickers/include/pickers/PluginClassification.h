// How the plug-in browser groups scanned plug-ins: a display category from
// keyword rules over the plug-in's name and raw category, and a display
// manufacturer from its vendor text. Both are pure functions of the record.
#pragma once

#include <QString>
#include <array>

#include "model/EngineReports.h"

namespace tandrel {

// The browser's categories in the order it lists them. "All" is the entry that
// means no category filter; no plug-in is ever classified as "All".
inline constexpr std::array<const char*, 15> categoryOrder = {
    "All",
    "EQ",
    "Dynamics",
    "Pitch Shift",
    "Reverb",
    "Delay",
    "Modulation",
    "Harmonic / Distortion",
    "Filter",
    "Restoration / Noise",
    "Mastering",
    "Spatial / Sound Field",
    "Analyzer / Metering",
    "Instrument",
    "Other",
};

// One of the 14 display categories (every entry of categoryOrder but "All").
// The vendor plays no part.
QString proToolsCategory(const VST3PluginDTO& plugin);

// The display manufacturer, never empty: the trimmed vendor text, or for an
// empty vendor or the scanner's placeholder "VST3" a name taken from the
// plug-in's name.
QString cleanVendor(const VST3PluginDTO& plugin);

}  // namespace tandrel
