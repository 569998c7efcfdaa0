// The hosting helpers: Base64, class identifiers, module loading and class
// information, module search, parameter change lists, the component handler.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestModules.h"
#include "VST3Host/Base64.h"
#include "VST3Host/ComponentHandler.h"
#include "VST3Host/Module.h"
#include "VST3Host/ParameterChanges.h"
#include "VST3Host/Uid.h"

namespace fs = std::filesystem;
using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace tandrel_test;
using qev::vst3::Module;

namespace {

// Each pair is checked in both directions, so the encoder and the strict decoder must agree on
// padding for inputs whose length leaves a remainder of zero, one or two bytes when divided by
// three.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The last case passes a length of 4 because a zero byte would otherwise end the string early.
  // Its first three bytes, FF FE 00, split into the six-bit values 63, 63, 56 and 0, giving
  // "//4A"; the left-over 7F gives "fw==".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x7f", 4), "//4Afw=="},
  };
  for (const auto& [plain, encoded] : cases) {
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(qev::Base64Encode(bytes), encoded);
    auto decoded = qev::Base64DecodeStrict(encoded);
    // Stops the test before the next line dereferences an empty result.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes) << encoded;
  }
}

// Characters outside the alphabet are dropped and the rest is decoded as far as whole bytes go,
// with or without padding. "Zg" carries 12 bits and yields one byte, while "Z" carries only 6 and
// yields none. The URL-safe characters '-' and '_' count as outside.
TEST(Base64, LenientDecodingSkipsWhatIsOutsideTheAlphabet) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {{"Zm9v\nYmFy", "foobar"}, {" Zm 9v ", "foo"}, {"Zm8=", "fo"}, {"Zm8", "fo"},
                        {"Zg", "f"}, {"Z", ""}, {"*-_!", ""}, {"", ""}};
  for (const Case& c : cases) {
    const auto bytes = qev::Base64DecodeLenient(c.text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
  }
}

// Besides foreign characters, the cases cover a length that is no multiple of four ("Zm9"), data
// after padding ("Zg=a"), and too much padding ("Z===", where one character holds less than a
// byte).
TEST(Base64, StrictDecodingRefusesAnythingOutsideTheAlphabet) {
  for (const char* text : {"Zm9v\n", "Zm9 v", " Zm9v", "Zm9", "Zg=a", "Z===", "====", "Zm9v*A==", "=Zm9",
                           "Zm=v", "Zm9v\r\n", "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(qev::Base64DecodeStrict(text)) << text;
  }
}

// The bytes are written in array order, with no swapping of the leading fields as some GUID
// notations do, and leading zeros are kept: 0x00, 0x01 becomes "0001".
TEST(ClassIdText, IsUpperCaseHexInMemoryOrder) {
  const uint8_t cid[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30,
                           0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xFF};
  EXPECT_EQ(qev::FUIDToHex(cid), "0001ABCDEF102030405060708090A0FF");
}

// Three ways to fail: a path that does not exist, a bundle directory with no library in it, and a
// regular file that is not a library.
TEST(ModuleLoading, RefusesWhatIsNotAModule) {
  const fs::path empty = fs::temp_directory_path() / ("tandrel-empty-" + std::to_string(getpid()) + ".vst3");
  fs::create_directories(empty / "Contents");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // loading attempt reads it.
  std::ofstream(fs::temp_directory_path() / "tandrel-not-a-module.so") << "not a library";
  for (const std::string& path : {std::string("/nonexistent/Nothing.vst3"), empty.string(),
                                  (fs::temp_directory_path() / "tandrel-not-a-module.so").string()}) {
    // Declared inside the loop so that each failure has to supply its own message; one left by an
    // earlier path cannot satisfy the check.
    std::string error;
    EXPECT_EQ(Module::create(path, error), nullptr) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
  fs::remove_all(empty);
  fs::remove(fs::temp_directory_path() / "tandrel-not-a-module.so");
}

TEST(ModuleLoading, FindsTheLibraryInsideTheBundle) {
  const std::string bundle = BundlePath("TandrelGain");
  const std::string library = Module::sharedLibraryPath(bundle);
  EXPECT_TRUE(fs::is_regular_file(library)) << library;
  // A trailing slash must not change the result, down to the exact text of the path.
  EXPECT_EQ(Module::sharedLibraryPath(bundle + "/"), library);
}

TEST(ModuleLoading, ReadsClassInformationAtEveryFactoryLevel) {
  std::string error;
  // Extended information; a class without a vendor takes the factory's.
  auto multi = Module::create(BundlePath("TandrelMulti"), error);
  ASSERT_NE(multi, nullptr) << error;
  EXPECT_EQ(multi->factory().info().vendor, kMultiFactoryVendor);
  auto classes = multi->factory().classInfos();
  // The size is asserted, not merely expected, because the indexing below would run past the end
  // of a shorter list.
  ASSERT_EQ(classes.size(), 4u);
  EXPECT_EQ(classes[0].name, "Multi Beta");
  EXPECT_EQ(classes[0].vendor, kMultiFactoryVendor);
  EXPECT_EQ(classes[0].subCategories, (std::vector<std::string>{"Fx", "Delay"}));
  EXPECT_EQ(classes[0].subCategoriesString(), "Fx|Delay");
  EXPECT_EQ(classes[0].version, "2.0.1");
  EXPECT_EQ(classes[0].uidText(), IdHex(kMultiBetaId));
  // Control characters in a vendor name come through unaltered, so code that writes class
  // information as text has to cope with tabs and line breaks.
  EXPECT_EQ(classes[1].vendor, "Tandrel\tTests\r\n");
  EXPECT_EQ(classes[2].category, "Component Controller Class");
  EXPECT_EQ(classes[3].subCategoriesString(), "");

  // Unicode information.
  auto gain = Module::create(BundlePath("TandrelGain"), error);
  ASSERT_NE(gain, nullptr) << error;
  classes = gain->factory().classInfos();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].category, qev::vst3::kAudioEffectClass);
  EXPECT_EQ(classes[0].name, "Tandrel Gain");
  EXPECT_EQ(classes[0].vendor, kTestVendor);
  EXPECT_EQ(classes[0].version, "1.2.0");
  EXPECT_EQ(classes[0].sdkVersion, "VST 3.7.2");

  // Plain information: names and categories only.
  auto plain = Module::create(BundlePath("TandrelNoEffect"), error);
  ASSERT_NE(plain, nullptr) << error;
  classes = plain->factory().classInfos();
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].name, "Lonely Controller");
  EXPECT_EQ(classes[0].vendor, kTestVendor);
  EXPECT_TRUE(classes[0].version.empty());

  // A Unicode factory that describes some classes only in an older form:
  // each class falls back to the richest form it has, and none is lost.
  auto mixed = Module::create(BundlePath("TandrelEditor"), error);
  ASSERT_NE(mixed, nullptr) << error;
  classes = mixed->factory().classInfos();
  ASSERT_EQ(classes.size(), 6u);
  EXPECT_EQ(classes[0].uidText(), IdHex(kEditorFixedId));
  EXPECT_EQ(classes[0].version, "1.0.0") << "the second form";
  EXPECT_EQ(classes[0].subCategoriesString(), "Fx");
  EXPECT_EQ(classes[1].name, "Editor Small");
  EXPECT_EQ(classes[1].category, qev::vst3::kAudioEffectClass) << "the first form";
  EXPECT_TRUE(classes[1].version.empty());
  EXPECT_EQ(classes[2].sdkVersion, "VST 3.7.2") << "the Unicode form";
}

// The surrogate pair D83C DFB5 joins into U+1F3B5, four bytes in UTF-8. The lone D800 becomes the
// replacement character U+FFFD, and the 'z' after it survives.
TEST(ModuleLoading, Utf16TextBecomesUtf8) {
  const char16_t text[] = {u'A', 0x00E9, 0x20AC, 0xD83C, 0xDFB5, 0xD800, u'z', 0, u'x'};
  // The limit of 9 covers the whole array, yet conversion ends at the zero in position 7, so the
  // final 'x' is not in the output.
  EXPECT_EQ(qev::vst3::Utf16ToUtf8(text, 9), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xEF\xBF\xBDz");
  EXPECT_EQ(qev::vst3::Utf16ToUtf8(text, 2), "A\xC3\xA9");  // no terminator needed
}

TEST(ModuleSearch, FindsBundlesAndFilesButDoesNotEnterBundles) {
  const fs::path root = fs::temp_directory_path() / ("tandrel-search-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "X.vst3" / "Contents");
  fs::create_directories(root / "a" / "Z.vst3" / "Contents" / "Inner.vst3");
  fs::create_directories(root / "a" / "sub");
  std::ofstream(root / "a" / "sub" / "Y.vst3") << "x";
  std::ofstream(root / "a" / "readme.txt") << "x";
  fs::create_directories(root / "b");
  std::ofstream(root / "b" / "W.vst3") << "x";

  const auto found =
      Module::findModules({(root / "a").string(), (root / "missing").string(), (root / "b").string()});
  // The order matters too: folders in the order given, and sorted paths within "a". The missing
  // folder is passed over without spoiling the rest, Inner.vst3 stays hidden inside its bundle,
  // and both directories and plain files with the extension count.
  EXPECT_EQ(found, (std::vector<std::string>{(root / "a" / "X.vst3").string(), (root / "a" / "Z.vst3").string(),
                                             (root / "a" / "sub" / "Y.vst3").string(),
                                             (root / "b" / "W.vst3").string()}));
  fs::remove_all(root);
}

TEST(ModuleSearch, StandardFoldersAreTheLinuxOnes) {
  const auto folders = Module::standardModuleFolders();
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], std::string(getenv("HOME")) + "/.vst3");
  EXPECT_EQ(folders[1], "/usr/lib/vst3");
  EXPECT_EQ(folders[2], "/usr/local/lib/vst3");
  EXPECT_EQ(fs::path(folders[3]).filename(), "vst3");
}

TEST(ParameterChanges, KeepsItsCapacityAndOrdersPoints) {
  // Room for two queues of three points each, which is why the third parameter and the fourth
  // distinct offset below are refused.
  qev::vst3::ParameterChanges changes(2, 3);
  int32 index = -1;
  IParamValueQueue* first = changes.addParameterData(7, index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(changes.addParameterData(7, index), first);  // same parameter, same queue
  ASSERT_NE(changes.addParameterData(9, index), nullptr);
  EXPECT_EQ(changes.addParameterData(11, index), nullptr);  // full
  EXPECT_EQ(changes.getParameterCount(), 2);

  // Points are kept in offset order; a repeated offset replaces the value.
  int32 at = -1;
  EXPECT_EQ(first->addPoint(20, 0.2, at), kResultTrue);
  // Offset 5 goes in front of 20, so it reports index 0 and moves the earlier point to index 1.
  EXPECT_EQ(first->addPoint(5, 0.1, at), kResultTrue);
  EXPECT_EQ(at, 0);
  // Replacing the value at index 1 uses up no room, so offset 30 still fits as the third point.
  EXPECT_EQ(first->addPoint(20, 0.25, at), kResultTrue);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(first->addPoint(30, 0.3, at), kResultTrue);
  EXPECT_EQ(first->addPoint(40, 0.4, at), kResultFalse);  // full
  int32 offset = 0;
  ParamValue value = 0;
  ASSERT_EQ(first->getPoint(1, offset, value), kResultTrue);
  EXPECT_EQ(offset, 20);
  EXPECT_DOUBLE_EQ(value, 0.25);
  EXPECT_EQ(first->getPoint(3, offset, value), kResultFalse);

  changes.clear();
  EXPECT_EQ(changes.getParameterCount(), 0);
  EXPECT_EQ(changes.getParameterData(0), nullptr);
  EXPECT_TRUE(changes.appendSingle(3, 0, 0.5));
  EXPECT_EQ(changes.getParameterData(0)->getParameterId(), 3u);
  // The first queue held three points before the clearing; a count of 1 shows that none of them
  // carried over.
  EXPECT_EQ(changes.getParameterData(0)->getPointCount(), 1);
}

TEST(ComponentHandler, QueuesOneChangePerParameterUpToTheLimit) {
  auto queue = std::make_shared<qev::vst3::PendingParamQueue>();
  // Flags are summed rather than stored, so a second callback with the same flag would show up as
  // a doubled value.
  int restarts = 0;
  // The handler is reference counted and starts with one reference held by this test, which is
  // given up by release() at the end, not by delete.
  auto* handler = new qev::vst3::HostComponentHandler(queue, [&](int32 flags) { restarts += flags; });
  EXPECT_EQ(handler->performEdit(1, 0.1), kResultOk);
  EXPECT_EQ(handler->performEdit(2, 0.2), kResultOk);
  // A second edit of parameter 1 overwrites its waiting entry in place, so the queue stays at two
  // entries and parameter 1 keeps its position.
  EXPECT_EQ(handler->performEdit(1, 0.3), kResultOk);
  ASSERT_EQ(queue->pending.size(), 2u);
  EXPECT_EQ(queue->pending[0].paramId, 1u);
  EXPECT_DOUBLE_EQ(queue->pending[0].value, 0.3);

  // The loop ends only because each new id adds an entry. Starting at 100 avoids ids 1 and 2,
  // which would update existing entries instead.
  for (ParamID id = 100; queue->pending.size() < qev::vst3::PendingParamQueue::kCapacity; ++id) {
    handler->performEdit(id, 0.5);
  }
  // A plug-in still gets kResultOk when its edit finds no room, so the return value does not tell
  // whether the change was queued.
  EXPECT_EQ(handler->performEdit(99999, 0.5), kResultOk);  // dropped
  EXPECT_EQ(queue->pending.size(), qev::vst3::PendingParamQueue::kCapacity);
  EXPECT_EQ(handler->performEdit(2, 0.9), kResultOk);  // still updates a queued one
  EXPECT_DOUBLE_EQ(queue->pending[1].value, 0.9);

  EXPECT_EQ(handler->restartComponent(kLatencyChanged), kResultOk);
  EXPECT_EQ(restarts, kLatencyChanged);

  // After detaching, calls are answered and change nothing.
  handler->detach();
  // The queue is still full here; emptying it first lets the check below show that a detached
  // handler adds nothing.
  queue->pending.clear();
  EXPECT_EQ(handler->performEdit(1, 0.1), kResultOk);
  EXPECT_EQ(handler->restartComponent(kLatencyChanged), kResultOk);
  EXPECT_TRUE(queue->pending.empty());
  EXPECT_EQ(restarts, kLatencyChanged);

  void* answer = nullptr;
  // A successful query adds a reference, making two, which is why the two releases at the end
  // return 1 and then 0.
  EXPECT_EQ(handler->queryInterface(IComponentHandler::iid, &answer), kResultOk);
  EXPECT_EQ(answer, static_cast<IComponentHandler*>(handler));
  // The refused query must also clear the output, which still holds the pointer from the
  // successful one.
  EXPECT_EQ(handler->queryInterface(IEditController::iid, &answer), kNoInterface);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(handler->release(), 1u);
  EXPECT_EQ(handler->release(), 0u);
}

}  // namespace
