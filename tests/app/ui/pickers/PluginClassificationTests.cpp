// The browser's grouping keys: display category and display manufacturer.
#include <gtest/gtest.h>

#include <algorithm>

#include "pickers/PluginClassification.h"

namespace tandrel {
namespace {

// Checks, mostly through tables, how a plug-in's raw name, category and vendor become the display
// category and display manufacturer that the browser groups by. The category comes from an ordered
// list of rules where the first match wins, and the vendor is cleaned on its own, with the name as
// a fallback. Each table row is one test that builds a plug-in with this helper and compares the
// resulting text. The helper's uid and path are fixed, as the cases vary just the name, category
// and vendor.
VST3PluginDTO plugin(std::string name, std::string category, std::string vendor = "Acme") {
  VST3PluginDTO p;
  p.uid = "0123";
  p.name = std::move(name);
  p.category = std::move(category);
  p.vendor = std::move(vendor);
  p.bundlePath = "/plugins/x.vst3";
  return p;
}

// One row of the category table: the two inputs and the category they must give. An empty string
// stands for a plug-in that reports nothing in that field.
struct CategoryCase {
  const char* name;
  const char* category;
  const char* expected;
};

// Adds nothing of its own; it gives the parameterized tests a suite name and the type that
// GetParam() returns.
class CategoryTable : public testing::TestWithParam<CategoryCase> {};

// The message repeats both inputs because GoogleTest prints a plain struct without a print
// function as raw bytes, which would not tell which row failed.
TEST_P(CategoryTable, classifiesByTheFirstMatchingRule) {
  const CategoryCase& c = GetParam();
  EXPECT_EQ(proToolsCategory(plugin(c.name, c.category)).toStdString(), c.expected)
      << "name '" << c.name << "', category '" << c.category << "'";
}

// A rule can match on the name or on the raw category, and rules are tried in order, so an earlier
// rule's name match beats a later rule's category match: "Comp Verb" in "Fx|Reverb" is Dynamics.
// Keywords also match inside words, which makes "Frequency Shifter" an EQ, since "Frequency"
// contains "eq". Moving a rule or adding a short keyword can therefore change the result of names
// that look unrelated. Instrument is reached from the category alone, so "Synth Lead" without one
// is Other.
INSTANTIATE_TEST_SUITE_P(
    PluginClassification, CategoryTable,
    testing::Values(
        // Nothing to go by.
        CategoryCase{"", "", "Other"},
        CategoryCase{"Widget", "Fx", "Other"},
        CategoryCase{"Widget", "Fx|AudioUnit", "Other"},
        CategoryCase{"Widget", "Effect|AudioUnit", "Other"},
        // The raw category alone.
        CategoryCase{"Widget", "Fx|EQ", "EQ"},
        CategoryCase{"Widget", "Fx|Dynamics", "Dynamics"},
        CategoryCase{"Widget", "Fx|Pitch Shift", "Pitch Shift"},
        CategoryCase{"Widget", "Fx|Reverb", "Reverb"},
        CategoryCase{"Widget", "Fx|Delay", "Delay"},
        CategoryCase{"Widget", "Fx|Modulation", "Modulation"},
        CategoryCase{"Widget", "Fx|Distortion", "Harmonic / Distortion"},
        CategoryCase{"Widget", "Fx|Filter", "Filter"},
        CategoryCase{"Widget", "Fx|Restoration", "Restoration / Noise"},
        CategoryCase{"Widget", "Fx|Mastering", "Mastering"},
        CategoryCase{"Widget", "Fx|Spatial", "Spatial / Sound Field"},
        CategoryCase{"Widget", "Fx|Surround", "Spatial / Sound Field"},
        CategoryCase{"Widget", "Fx|Analyzer", "Analyzer / Metering"},
        CategoryCase{"Widget", "Instrument|Synth", "Instrument"},
        CategoryCase{"Widget", "Synth", "Instrument"},
        CategoryCase{"Widget", "RESTORATION", "Restoration / Noise"},
        // The name alone, as for every Audio Unit.
        CategoryCase{"Pro-Q 3", "Fx|AudioUnit", "EQ"},
        CategoryCase{"HighShelf", "", "EQ"},
        CategoryCase{"Bandpass", "", "EQ"},
        CategoryCase{"LA-2A Leveler", "", "Dynamics"},
        CategoryCase{"1176 Rev A", "", "Dynamics"},
        CategoryCase{"CLA-76", "", "Dynamics"},
        CategoryCase{"Maximizer", "", "Dynamics"},
        CategoryCase{"De-Esser", "", "Dynamics"},
        CategoryCase{"AlterBoy", "", "Pitch Shift"},
        CategoryCase{"Melodyne", "", "Pitch Shift"},
        CategoryCase{"Pro-R", "", "Reverb"},
        CategoryCase{"Timeless 3", "", "Delay"},
        CategoryCase{"Tape Echo", "", "Delay"},
        CategoryCase{"MicroShift", "", "Modulation"},
        CategoryCase{"Tremolo", "", "Modulation"},
        CategoryCase{"Decapitator", "", "Harmonic / Distortion"},
        CategoryCase{"Bitcrusher", "", "Harmonic / Distortion"},
        CategoryCase{"Volcano 3", "", "Filter"},
        CategoryCase{"Auto Wah", "", "Filter"},
        CategoryCase{"Mouth De-click", "", "Restoration / Noise"},
        CategoryCase{"Ozone 11", "", "Mastering"},
        CategoryCase{"Imager", "", "Spatial / Sound Field"},
        CategoryCase{"Youlean", "", "Analyzer / Metering"},
        CategoryCase{"Insight 2", "", "Analyzer / Metering"},
        CategoryCase{"Spectrum", "", "Analyzer / Metering"},
        // No name keywords lead to "Instrument".
        CategoryCase{"Synth Lead", "", "Other"},
        // Overlaps are settled by the order of the rules.
        CategoryCase{"Stereo Delay", "", "Delay"},
        CategoryCase{"Frequency Shifter", "", "EQ"},
        CategoryCase{"Vocal Tune Gate", "", "Dynamics"},
        CategoryCase{"RX Loudness Control", "", "Restoration / Noise"},
        CategoryCase{"Rx", "", "Other"},
        CategoryCase{"Master Bus Comp", "", "Dynamics"},
        CategoryCase{"Comp Verb", "Fx|Reverb", "Dynamics"},
        CategoryCase{"Widget", "Fx|EQ|Reverb", "EQ"},
        CategoryCase{"Span", "", "Spatial / Sound Field"},
        CategoryCase{"FreqAnalyst", "", "EQ"},
        CategoryCase{"RX De-reverb", "", "Reverb"},
        CategoryCase{"Valhalla Delay", "", "Reverb"},
        // The earlier rule's name keyword comes before a later rule's category keyword.
        CategoryCase{"Compressor", "Fx|Reverb", "Dynamics"},
        // Upper case and letters outside ASCII around a keyword.
        CategoryCase{"GRÖSSER HALL-REVERB", "", "Reverb"},
        CategoryCase{"SUPER DELAY", "", "Delay"}));

TEST(PluginClassification, everyResultIsAListedCategoryOtherThanAll) {
  // The category passed below is empty, so the name alone decides. "Widget" and the empty name
  // match no rule and cover the fallback to "Other".
  const char* names[] = {"", "EQ", "Comp", "Tune", "Verb", "Echo", "Chorus", "Crush", "Wah",
                         "De-hum", "Master", "Pan", "Meter", "Widget"};
  for (const char* name : names) {
    const std::string result = proToolsCategory(plugin(name, "")).toStdString();
    // The list holds C strings; comparing against a std::string compares their characters, not
    // their addresses.
    const auto at = std::find_if(categoryOrder.begin(), categoryOrder.end(),
                                 [&](const char* c) { return result == c; });
    // This has to stop the test, because the next check would also hold for end() and so let an
    // unlisted category through.
    ASSERT_NE(at, categoryOrder.end()) << result;
    EXPECT_NE(at, categoryOrder.begin()) << "never \"All\"";
  }
  // The loop takes the first entry to be "All", and these two checks pin that place and the place
  // of the fallback at the end.
  EXPECT_STREQ(categoryOrder.front(), "All");
  EXPECT_STREQ(categoryOrder.back(), "Other");
}

// The first vendor contains the keyword "Reverb" and must still give "Other". The second pair
// differs in the vendor alone and must agree.
TEST(PluginClassification, vendorNeverDecidesTheCategory) {
  EXPECT_EQ(proToolsCategory(plugin("Widget", "Fx", "Reverb Co")), "Other");
  EXPECT_EQ(proToolsCategory(plugin("Tape Echo", "", "Acme")),
            proToolsCategory(plugin("Tape Echo", "", "Other Maker")));
}

// One row of the vendor table. The name is an input too, because it is used when the vendor field
// says nothing useful.
struct VendorCase {
  const char* vendor;
  const char* name;
  const char* expected;
};

class VendorTable : public testing::TestWithParam<VendorCase> {};

// The helper takes the vendor last, so the fields are passed in another order than the struct
// declares them. The category is left empty.
TEST_P(VendorTable, cleansTheVendor) {
  const VendorCase& c = GetParam();
  EXPECT_EQ(cleanVendor(plugin(c.name, "", c.vendor)).toStdString(), c.expected)
      << "vendor '" << c.vendor << "', name '" << c.name << "'";
}

// The vendor is trimmed first, so " VST3 " counts as "VST3". If it is then blank or exactly
// "VST3", the start of the name may give a known maker; a maker's name later in the text does not
// count. When the name gives nothing, a blank vendor becomes "Unknown" while "VST3" stays as it
// is. Anything else is kept, even if the name suggests another maker, and so is "vst3", because
// the comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    PluginClassification, VendorTable,
    testing::Values(VendorCase{"  Acme Audio \n", "Widget", "Acme Audio"},
                    VendorCase{"", "FabFilter Widget", "FabFilter"},
                    VendorCase{"VST3", "RX Widget", "iZotope"},
                    VendorCase{"", "Widget", "Unknown"},
                    VendorCase{" \t\n", "Widget", "Unknown"},
                    VendorCase{"VST3", "Widget", "VST3"},
                    VendorCase{" VST3 ", "Widget", "VST3"},
                    VendorCase{"VST3", "RXWidget", "VST3"},
                    VendorCase{"vst3", "FabFilter Widget", "vst3"},
                    VendorCase{"AudioUnit", "RX Widget", "AudioUnit"},
                    VendorCase{"Acme", "FabFilter Widget", "Acme"},
                    VendorCase{"", "Pro-Q by fabfilter", "Unknown"}));

}  // namespace
}  // namespace tandrel
