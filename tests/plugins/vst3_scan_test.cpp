// The VST 3 scan: scanner output parsing, ordering, records from bundle
// information, and whole scans of the test bundles through the scanner.

#include <dirent.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestPluginIds.h"
#include "VST3Host/Base64.h"
#include "scan/VST3PluginScanner.h"

namespace fs = std::filesystem;
using namespace tandrel_test;
using qev::VST3PluginInfo;
using qev::VST3PluginScanner;

namespace {

// The UID carried by records that come from bundle information instead of a class. It is spelled
// out here, so a change of the text in the scanning code makes these tests fail.
const std::string kLazy = "__LAZY_LOAD__";

std::string Bundle(const std::string& name) { return std::string(TANDREL_TEST_VST3_DIR) + "/" + name + ".vst3"; }

// The count includes the entries for "." and ".." and the descriptor opendir itself uses. It is
// too high by the same amount each time, so only the difference between two calls means anything.
// If the folder cannot be opened the result is 0.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

TEST(ScannerOutput, ParsesLinesIntoRecords) {
  const std::string path = "/p/M.vst3";
  struct Case {
    std::string output;
    std::vector<VST3PluginInfo> records;
  };
  // A line becomes a record if it has a tab and a UID before it. Missing fields stay empty, fields
  // after the fifth are dropped, and lines that do not qualify are skipped without affecting their
  // neighbours.
  const Case cases[] = {
      {"U1\tName\tVendor\tFx|EQ\t1.0\n", {{"U1", "Name", "Vendor", "Fx|EQ", "1.0", path}}},
      {"U1\tOnly Name", {{"U1", "Only Name", "", "", "", path}}},  // no final line feed
      {"\tName\tVendor\n", {}},                                    // empty UID
      {"just one field\n\n\n", {}},
      {"U1\t\t\t\t\n", {{"U1", "", "", "", "", path}}},
      {"U1\tN\tV\tC\tR\textra\tmore\n", {{"U1", "N", "V", "C", "R", path}}},
      {"U1\tA\nnoise\n\nU2\tB\tV2\n", {{"U1", "A", "", "", "", path}, {"U2", "B", "V2", "", "", path}}},
      {"", {}},
  };
  // Whole records are compared, so the module path given by the caller must appear in each of
  // them.
  for (const Case& c : cases) EXPECT_EQ(qev::ParseScannerOutput(c.output, path), c.records) << c.output;
}

TEST(ScannerOutput, SortsByNameThenVendorAsBytes) {
  std::vector<VST3PluginInfo> records{
      {"1", "alpha", "", "", "", ""},      {"2", "Beta", "", "", "", ""},  {"3", "Multi Alpha", "", "", "", ""},
      {"4", "Multi", "Zed", "", "", ""},   {"5", "Multi", "Acme", "", "", ""},
      {"6", "\xC3\x89tude", "", "", "", ""},
  };
  qev::SortPluginInfos(records);
  std::vector<std::string> order;
  for (const auto& r : records) order.push_back(r.uid);
  // Capitals sort before small letters, so "Beta" and the "Multi" names precede "alpha". The two
  // plug-ins named "Multi" are ordered by vendor, and "Multi" comes before the longer "Multi
  // Alpha". The last name starts with byte 0xC3, which must compare as unsigned to land at the
  // end.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "5", "4", "3", "1", "6"}));
}

class BundleFallback : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the bundles of one test are gone before the next begins.
  void TearDown() override { fs::remove_all(root_); }

  enum class Format { Xml, Binary, Garbage, None };
  // A bundle folder whose Info.plist holds the given string keys.
  std::string MakeBundle(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keys,
                         Format format = Format::Xml) {
    const fs::path bundle = root_ / name;
    fs::create_directories(bundle / "Contents");
    // The Contents folder exists by now, but it gets no Info.plist.
    if (format == Format::None) return bundle.string();
    // The closing tag is cut off. This text is what the Garbage format writes; the other two
    // replace it below.
    std::string bytes = "<plist><dict><key>CFBundleName</key></plist";
    if (format != Format::Garbage) {
      plist_t dict = plist_new_dict();
      // The dictionary takes over each new string node, so freeing the dictionary frees them all.
      for (const auto& [key, value] : keys) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
      char* data = nullptr;
      uint32_t length = 0;
      if (format == Format::Xml) plist_to_xml(dict, &data, &length);
      else plist_to_bin(dict, &data, &length);
      // Copied by length, because the binary form can contain NUL bytes that would end a C string
      // early.
      bytes.assign(data, length);
      std::free(data);
      plist_free(dict);
    }
    // The unnamed stream is closed at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary) << bytes;
    return bundle.string();
  }

  // The process ID keeps test processes that run at the same time out of each other's folders.
  fs::path root_ = fs::temp_directory_path() / ("tandrel-bundles-" + std::to_string(getpid()));
};

TEST_F(BundleFallback, NamesVendorsAndVersions) {
  struct Case {
    std::string bundle;
    std::vector<std::pair<std::string, std::string>> keys;
    Format format;
    std::string name, vendor, version;
  };
  // A display name goes before the bundle name, and an empty one leads to the file name, not to
  // the bundle name. The short version goes before the plain one. The vendor is the second part of
  // the identifier with each word capitalized: "com.acme.reverb" gives "Acme", and a hyphen starts
  // no new word. A one-letter part, or an identifier without a second part, gives "VST3". Some
  // vendors have a fixed spelling instead.
  const Case cases[] = {
      {"ProQ.vst3",
       {{"CFBundleName", "Pro-Q 3"}, {"CFBundleIdentifier", "com.fabfilter.pro-q.3"},
        {"CFBundleShortVersionString", "3.2"}, {"CFBundleVersion", "3.2.0.17"}},
       Format::Xml, "Pro-Q 3", "FabFilter", "3.2"},
      {"Verb.vst3",
       {{"CFBundleDisplayName", "Display Verb"}, {"CFBundleName", "Verb"}, {"CFBundleIdentifier", "com.acme.reverb"}},
       Format::Binary, "Display Verb", "Acme", ""},
      {"X.vst3", {{"CFBundleIdentifier", "com.x.reverb"}, {"CFBundleVersion", "77"}}, Format::Xml, "X", "VST3", "77"},
      {"NoId.vst3", {{"CFBundleName", "No Id"}}, Format::Xml, "No Id", "VST3", ""},
      {"Empty Display.vst3", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Bundle Name"}}, Format::Xml,
       "Empty Display", "VST3", ""},
      {"Bx.vst3", {{"CFBundleIdentifier", "org.Brainworx.bx_console"}}, Format::Xml, "Bx", "Plugin Alliance", ""},
      {"Ni.vst3", {{"CFBundleIdentifier", "com.native-instruments.x"}}, Format::Xml, "Ni", "Native Instruments", ""},
      {"Words.vst3", {{"CFBundleIdentifier", "COM.BIG sOUND-lab.x"}}, Format::Xml, "Words", "Big Sound-lab", ""},
      {"Short.vst3", {{"CFBundleIdentifier", "acme"}}, Format::Xml, "Short", "VST3", ""},
      {"Broken.vst3", {}, Format::Garbage, "Broken", "VST3", ""},
      {"Bare.vst3", {}, Format::None, "Bare", "VST3", ""},
  };
  for (const Case& c : cases) {
    const std::string path = MakeBundle(c.bundle, c.keys, c.format);
    const VST3PluginInfo info = qev::FallbackInfoFromBundle(path);
    // The placeholder UID and the sub-category "Fx" are the same for every bundle, since
    // Info.plist supplies neither.
    EXPECT_EQ(info, (VST3PluginInfo{kLazy, c.name, c.vendor, "Fx", c.version, path})) << c.bundle;
  }
  // A path with a trailing separator names the same bundle.
  EXPECT_EQ(qev::FallbackInfoFromBundle(MakeBundle("Slash.vst3", {}, Format::None) + "/").name, "Slash");
}

// The expected records of a scan of every test bundle, in scan order.
std::vector<VST3PluginInfo> ExpectedFolderScan() {
  // The bundle name is turned into the full path here, because the path is part of the comparison.
  auto effect = [](const ClassId& id, const std::string& name, const std::string& vendor, const std::string& sub,
                   const std::string& version, const std::string& bundle) {
    return VST3PluginInfo{IdHex(id), name, vendor, sub, version, Bundle(bundle)};
  };
  // Written in the order the scan returns, by name as bytes, so a new test class has to be
  // inserted at its sorted place. The records with the placeholder UID stand for bundles whose
  // scan gave no class: one crashes, one hangs, and one loads but holds no effect.
  std::vector<VST3PluginInfo> records{
      {kLazy, "Crashing Test", "FabFilter", "Fx", "3.1", Bundle("TandrelCrash")},
      effect(kEditorFixedId, "Editor Fixed", kTestVendor, "Fx", "1.0.0", "TandrelEditor"),
      effect(kEditorRefusesX11Id, "Editor Refuses X11", kTestVendor, "Fx", "1.0.0", "TandrelEditor"),
      effect(kEditorResizableId, "Editor Resizable", kTestVendor, "Fx", "1.0.0", "TandrelEditor"),
      effect(kEditorRunLoopId, "Editor Run Loop", kTestVendor, "Fx", "1.0.0", "TandrelEditor"),
      effect(kEditorSmallId, "Editor Small", kTestVendor, "", "", "TandrelEditor"),  // the first form only
      effect(kEditorXErrorId, "Editor X Error", kTestVendor, "Fx", "1.0.0", "TandrelEditor"),
      effect(kForkId, "Forking Effect", kTestVendor, "Fx", "1.0.0", "TandrelFork"),
      effect(kMultiAlphaId, "Multi Alpha", "Tandrel Tests  ", "Fx|Reverb", "2.0.0", "TandrelMulti"),
      effect(kMultiBetaId, "Multi Beta", kMultiFactoryVendor, "Fx|Delay", "2.0.1", "TandrelMulti"),
      effect(kQuirkMonoId, "Quirk Mono", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kQuirkNoProcessorId, "Quirk No Processor", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kQuirkRefusesActivationId, "Quirk Refuses Activation", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kQuirkRefusesSetupId, "Quirk Refuses Setup", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kQuirkSideChainId, "Quirk Side Chain", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kQuirkSixId, "Quirk Six", kTestVendor, "Fx|Surround", "1.0.0", "TandrelQuirks"),
      effect(kQuirkStatelessId, "Quirk Stateless", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kQuirkStereoFallbackId, "Quirk Stereo Fallback", kTestVendor, "Fx", "1.0.0", "TandrelQuirks"),
      effect(kGainId, "Tandrel Gain", kTestVendor, "Fx|Dynamics", "1.2.0", "TandrelGain"),
      effect(kLatencyId, "Tandrel Latency", kTestVendor, "Fx|Delay", "1.0.0", "TandrelLatency"),
      {kLazy, "TandrelHang", "Acme", "Fx", "7", Bundle("TandrelHang")},
      {kLazy, "TandrelNoEffect", "VST3", "Fx", "", Bundle("TandrelNoEffect")},
  };
  // These are appended in index order, which matches the scan only as long as WideName does not
  // sort a later index before an earlier one.
  for (int i = 0; i < kWideClassCount; ++i) {
    records.push_back(effect(WideId(i), WideName(i), kWideVendor, kWideSubCategories, kWideVersion, "TandrelWide"));
  }
  // Its small first letter puts this name after all those that start with a capital, far from the
  // other classes of its module.
  records.push_back(effect(kMultiGammaId, "multi gamma", kTestVendor, "", "0.9", "TandrelMulti"));
  return records;
}

// A bundle's Info.plist is outside input: strings with NUL bytes (on which
// libplist's string accessor aborts), in XML and in binary form, and files
// that are not property lists never end the scanning process.
TEST_F(BundleFallback, HostileInfoPlistsDoNotEndTheProcess) {
  // MakeBundle hands its values to libplist as C strings, which end at the first NUL, so these
  // files are written byte by byte.
  auto writeRaw = [&](const std::string& name, const std::string& bytes) {
    const fs::path bundle = root_ / name;
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary) << bytes;
    return bundle.string();
  };
  // XML with a raw NUL in the bundle name: the name falls back to the file's.
  const std::string xml = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>") +
                          "<key>CFBundleName</key><string>Bad" + std::string(1, '\0') + "Name</string>" +
                          "<key>CFBundleIdentifier</key><string>com.acme.thing</string>" +
                          "<key>CFBundleShortVersionString</key><string>2.5</string></dict></plist>";
  VST3PluginInfo info = qev::FallbackInfoFromBundle(writeRaw("NulXml.vst3", xml));
  // The NUL spoils only the value that holds it. The identifier and the version of the same file
  // are still used.
  EXPECT_EQ(info.name, "NulXml");
  EXPECT_EQ(info.vendor, "Acme");
  EXPECT_EQ(info.version, "2.5");

  // Binary, with UTF-16 strings holding a NUL: those keys count as absent.
  const auto binary = qev::Base64DecodeStrict(
      "YnBsaXN0MDDUAQIDBAUGBwhfEBNDRkJ1bmRsZURpc3BsYXlOYW1lXxASQ0ZCdW5kbGVJZGVudGlmaWVyXENGQnVuZG"
      "xlTmFtZV8QD0NGQnVuZGxlVmVyc2lvbmUAQgBhAGQAAADpWmNvbS5hY21lLnhZR29vZCBOYW1lYwA0AAAA6QgRJzxJW2ZxewAAAAAAAAEBAAAAAAAAAAkAAAAAAAAAAAAAAAAAAACC");
  // Stops the test here if the text does not decode, because the value is dereferenced several
  // times below.
  ASSERT_TRUE(binary.has_value());
  info = qev::FallbackInfoFromBundle(writeRaw("NulBinary.vst3", std::string(binary->begin(), binary->end())));
  // A key that counts as absent lets the next source supply the name, unlike an empty display
  // name, which leads straight to the file name.
  EXPECT_EQ(info.name, "Good Name");
  EXPECT_EQ(info.vendor, "Acme");
  EXPECT_EQ(info.version, "");

  // Truncated binary, deep nesting, and a property list that is not a dictionary.
  const std::string truncated(binary->begin(), binary->begin() + static_cast<long>(binary->size() / 2));
  std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // 100000 arrays are opened and none is closed. A reader that recursed once per level without a
  // limit could run out of stack.
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"Truncated", truncated}, {"Deep", deep}, {"Text", "<plist><string>x</string></plist>"}}) {
    // In all three cases nothing usable is read, so the name is that of the file without its
    // extension.
    EXPECT_EQ(qev::FallbackInfoFromBundle(writeRaw(name + ".vst3", bytes)).name, name);
  }
}

class FolderScan : public ::testing::Test {
 protected:
  // Both settings are made once, before the first test of the suite, and stay in force for the
  // rest of the process. The scanners inherit the environment variable.
  static void SetUpTestSuite() {
    // A crashing module should just die, not be reported by a sanitizer.
    setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0", 1);
    // Orphans of the scanners become this process's children, so the test
    // can see whether any survive.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
};

TEST_F(FolderScan, ProbesEveryBundleAndLeavesNothingBehind) {
  const fs::path pidFile = fs::temp_directory_path() / ("tandrel-fork-" + std::to_string(getpid()));
  // A file left by an earlier process with the same ID could otherwise supply a stale process ID.
  fs::remove(pidFile);
  // Passed through the environment because the module that forks is loaded in the scanner, a
  // different process from this one.
  setenv("TANDREL_TEST_FORK_PIDFILE", pidFile.c_str(), 1);
  const int descriptors = OpenDescriptors();

  qev::VST3ScanOptions options;
  options.moduleFolders = std::vector<std::string>{TANDREL_TEST_VST3_DIR};
  options.scannerPath = TANDREL_SCANNER_PATH;
  const std::vector<VST3PluginInfo> records = VST3PluginScanner::scan(options);
  // Removed at once so that modules loaded by later tests do not write the file again.
  unsetenv("TANDREL_TEST_FORK_PIDFILE");

  const std::vector<VST3PluginInfo> expected = ExpectedFolderScan();
  // Fatal, because the loop below indexes both lists up to the expected size.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(records[i], expected[i]) << "record " << i;
  // Bundles whose names end in "-ARA.vst3" are left out of a scan altogether; they do not even get
  // a record from their bundle information.
  for (const auto& record : records) EXPECT_EQ(record.bundlePath.find("-ARA.vst3"), std::string::npos);

  // An equal count shows that the pipes to all scanners were closed, including those of the
  // scanners that crashed or ran out of time.
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // The child the forking module left holding the scanner's output was
  // killed with its scanner's process group.
  pid_t forked = 0;
  std::ifstream(pidFile) >> forked;
  fs::remove(pidFile);
  // If the file is missing or unreadable the value is 0, and waitpid would take that to mean any
  // child in this process group.
  ASSERT_GT(forked, 0);
  int status = 0;
  pid_t reaped = 0;
  // waitpid gives 0 while the child is still running, so the loop polls for up to 500 * 10 ms = 5
  // s. It works only because this process adopts orphans; otherwise the result would be -1.
  for (int i = 0; i < 500 && (reaped = waitpid(forked, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reaped, forked);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // No scanner, and nothing a scanner started, is left.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(FolderScan, ModulesAreListedFromTheirBundlesWhenTheScannerCannotRun) {
  const std::vector<std::string> modules{Bundle("TandrelGain"), Bundle("TandrelCrash")};
  // The modules are passed with the gain first, but the records come back sorted. "Tandrel Gain
  // Bundle" is the name in Info.plist; the class itself is called "Tandrel Gain", so the two
  // sources can be told apart.
  const std::vector<VST3PluginInfo> expected{
      {kLazy, "Crashing Test", "FabFilter", "Fx", "3.1", Bundle("TandrelCrash")},
      {kLazy, "Tandrel Gain Bundle", "Tandrel", "Fx", "1.2", Bundle("TandrelGain")},
  };
  // No scanner at all, and a scanner that cannot be started.
  EXPECT_EQ(VST3PluginScanner::scanModules(modules, "", std::chrono::milliseconds(900), 4), expected);
  // A scanner that fails to start must give the same result as having none: one record per module
  // and no error.
  EXPECT_EQ(VST3PluginScanner::scanModules(modules, "/nonexistent/QEVVST3Scanner", std::chrono::milliseconds(900), 4),
            expected);
  // The test executable's folder holds no scanner.
  EXPECT_EQ(VST3PluginScanner::findScannerExecutable(), "");
}

TEST_F(FolderScan, ScannerThatOutlivesItsTimeGivesTheBundleRecord) {
  const auto records =
      VST3PluginScanner::scanModules({Bundle("TandrelHang")}, TANDREL_SCANNER_PATH, std::chrono::milliseconds(100), 4);
  EXPECT_EQ(records, (std::vector<VST3PluginInfo>{{kLazy, "TandrelHang", "Acme", "Fx", "7", Bundle("TandrelHang")}}));
  int status = 0;
  // The scanner that was stopped has also been collected by the time the call returns, so no
  // zombie is left.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(FolderScan, FoldersWithoutModulesGiveNothing) {
  const fs::path empty = fs::temp_directory_path() / ("tandrel-nomodules-" + std::to_string(getpid()));
  // The folder's only entry has the right extension but also the "-ARA" ending, so it gives no
  // record, not even one from its bundle information.
  fs::create_directories(empty / "TandrelARA-ARA.vst3");
  qev::VST3ScanOptions options;
  // A folder that does not exist is passed over like an empty one and does not fail the scan.
  options.moduleFolders = std::vector<std::string>{empty.string(), "/nonexistent/folder"};
  options.scannerPath = TANDREL_SCANNER_PATH;
  EXPECT_TRUE(VST3PluginScanner::scan(options).empty());
  fs::remove_all(empty);
}

}  // namespace
