// The audio-unit scan: the registry's built-in effects, components the tests
// register, and a component library in the components folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "AUHost/AUPluginInstance.h"
#include "AUTestSupport.h"
#include "ExtrasIds.h"
#include "scan/AUPluginScanner.h"

namespace {

using namespace tandrel_test;
using qev::AUPluginInfo;

// The registry reads its folders once, on first use.
const bool kFolders = (setenv("AU_COMPONENT_PATH", TANDREL_TEST_COMPONENTS_DIR, 1), true);

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// It is null when no record has the uid, so callers assert before using it.
const AUPluginInfo* Find(const std::vector<AUPluginInfo>& records, const std::string& uid) {
  auto it = std::find_if(records.begin(), records.end(), [&](const AUPluginInfo& r) { return r.uid == uid; });
  return it == records.end() ? nullptr : &*it;
}

// A factory that makes nothing. The scan lists components from their registration alone, so these
// entries need no working unit.
au::Unit* NoUnit(const au::ComponentDescription&) { return nullptr; }

TEST(AUScan, RecordsNamesUidsVersionsAndCategories) {
  const auto records = qev::AUPluginScanner::scanSystemPlugins();
  const AUPluginInfo* gain = Find(records, "AU:61756678:7467616E:546E646C");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(*gain, (AUPluginInfo{"AU:61756678:7467616E:546E646C", "Gain", "Tandrel", "Effect|AudioUnit", "1.2.3",
                                 "AudioUnit"}));
  const AUPluginInfo* gate = Find(records, kGateUid);
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->category, "Fx|AudioUnit");
  EXPECT_EQ(gate->version, "2.0.0");
  // 61 75 is "au" in ASCII, the start of the type code. Searching backwards from position 0 can
  // match only at the start of the uid.
  for (const auto& r : records) EXPECT_EQ(r.uid.rfind("AU:6175", 0), 0u) << r.uid;
}

// The library is found because kFolders sets the folder variable during static initialisation,
// before a scan can make the registry read it.
TEST(AUScan, FindsTheComponentLibraryInTheComponentsFolder) {
  const auto records = qev::AUPluginScanner::scanSystemPlugins();
  const AUPluginInfo* tap = Find(records, AuUid(au::kTypeEffect, kExtrasSubType, kExtrasMaker));
  ASSERT_NE(tap, nullptr) << "the library in " << TANDREL_TEST_COMPONENTS_DIR;
  EXPECT_EQ(tap->name, "Level Tap");
  EXPECT_EQ(tap->vendor, "Tandrel Extras");
  EXPECT_EQ(tap->version, "3.2.1");
  // And it loads and runs like a built-in one.
  qev::AUPluginInstance instance;
  ASSERT_TRUE(instance.load(tap->bundlePath, tap->uid, 48000, 512, 2));
  float in[64], out[64];
  std::fill(std::begin(in), std::end(in), 0.8f);
  const float* ins[] = {in, in};
  float* outs[] = {out, out};
  instance.processBlock(ins, 1, outs, 1, 64);
  // The effect passes a quarter of the level: 0.8 becomes 0.2. One channel is passed in and out
  // although stereo was preferred at load.
  EXPECT_FLOAT_EQ(out[10], 0.2f);
}

// Registrations stay in the process-wide registry, so a maker code of this test's own keeps them
// apart from other components.
TEST(AUScan, SplitsVendorAtTheFirstColonSpaceAndSortsIgnoringCase) {
  const uint32_t maker = au::FourCC("TsSc");
  auto reg = [&](const char* sub, const char* name, uint32_t type = au::kTypeEffect) {
    // FourCC takes an array of five characters, and the cast gives the pointer that type back.
    // Each code must therefore be a literal of exactly four characters and its NUL. The version
    // 0x050607 reads as 5.6.7.
    au::RegisterComponent({type, au::FourCC(reinterpret_cast<const char(&)[5]>(*sub)), maker, 0, 0}, name, 0x050607,
                          NoUnit);
  };
  reg("sc01", "zeta");
  reg("sc02", "Acme: Tools: Gate");
  reg("sc03", "Alpha");
  reg("sc04", "beta", au::kTypeMusicEffect);
  reg("sc05", "");  // no name: left out
  reg("sc06", "Other: x", au::FourCC("aumu"));  // not an effect type
  const auto records = qev::AUPluginScanner::scanSystemPlugins();

  const AUPluginInfo* tools = Find(records, AuUid(au::kTypeEffect, au::FourCC("sc02"), maker));
  ASSERT_NE(tools, nullptr);
  // Only the first ": " separates, so "Acme: Tools: Gate" keeps "Tools: Gate" as its name. A name
  // without the separator, such as "zeta", gets the vendor "AudioUnit".
  EXPECT_EQ(tools->vendor, "Acme");
  EXPECT_EQ(tools->name, "Tools: Gate");
  const AUPluginInfo* zeta = Find(records, AuUid(au::kTypeEffect, au::FourCC("sc01"), maker));
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->vendor, "AudioUnit");
  EXPECT_EQ(zeta->version, "5.6.7");
  EXPECT_EQ(Find(records, AuUid(au::kTypeEffect, au::FourCC("sc05"), maker)), nullptr);
  EXPECT_EQ(Find(records, AuUid(au::FourCC("aumu"), au::FourCC("sc06"), maker)), nullptr);

  // Comparing neighbours is enough to prove the whole order, and equal names are allowed.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_LE(strcasecmp(records[i - 1].name.c_str(), records[i].name.c_str()), 0)
        << records[i - 1].name << " before " << records[i].name;
  }
  // Gives the index of the first record with that name, or the record count when there is none.
  auto position = [&](const char* name) {
    return std::find_if(records.begin(), records.end(), [&](const AUPluginInfo& r) { return r.name == name; }) -
           records.begin();
  };
  EXPECT_LT(position("Alpha"), position("beta"));
  EXPECT_LT(position("beta"), position("zeta"));
}

}  // namespace
