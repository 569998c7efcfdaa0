// The device configuration: its JSON reader and writer through 'qarc', slot
// assignment, storage, notifications, rate changes and unloading.
#include <clocale>
#include <cstdlib>
#include <map>

#include "DriverHarness.h"

namespace qevtest {
namespace {

// Builds an entry exactly as the driver writes it, with all five keys in fixed order and no white
// space, so the same text serves as input and as expected output. Nothing is escaped here: a name
// with a quote must be passed as it looks in JSON.
std::string Entry(const std::string& id, const std::string& name, int channels = 2, int rate = 48000,
                  bool enabled = true) {
  // The parentheses around the enabled choice are needed because + binds tighter than ?:.
  return R"({"id":")" + id + R"(","name":")" + name + R"(","channels":)" + std::to_string(channels) +
         R"(,"sampleRate":)" + std::to_string(rate) + R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
}

// The known state put in place before each parse case, so that a refused write has something to
// leave unchanged.
const std::string kBaseline = "[" + Entry("base", "Base") + "]";
// What the driver holds after initialization when storage has nothing usable, including a stored
// empty list.
const std::string kDefault = "[" + Entry("default-1", "Tandrel Bus 1") + "]";

// One text written through 'qarc' and its outcome. For a refused text the stored field stays empty
// and is not compared, because the test expects the baseline instead.
struct ParseCase {
  const char* what;
  std::string text;
  HalStatus status;
  std::string stored;  // what 'qarc' reads after an accepted write
};

// One entry more than the driver keeps, with ids e0 to e16 and no other keys, so the same text
// also exercises the defaults.
std::string SeventeenEntries() {
  std::string text = "[";
  for (int i = 0; i < 17; ++i) text += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i) + R"("})";
  return text + "]";
}

// The read-back of the seventeen entries: e0 to e15 stay in order with their defaults filled in,
// and e16 is dropped without an error.
std::string SixteenEntriesRead() {
  std::string text = "[";
  for (int i = 0; i < 16; ++i) text += (i ? "," : "") + Entry("e" + std::to_string(i), "QEV Virtual Device");
  return text + "]";
}

// Channels are rounded to the nearest integer and then held to 1 to 32, so 2.5 gives 3, 1.49 gives
// 1, -3 gives 1 and 64 gives 32. A rate that is not supported is skipped without an error and
// leaves the value read so far: 96000 followed by 12 stays 96000. A value of the wrong type
// refuses the whole text.
std::vector<ParseCase> ParseCases() {
  const HalStatus ok = kHalNoError;
  const HalStatus nope = kHalIllegalOperationError;
  const std::string unnamedA = "[" + Entry("a", "QEV Virtual Device") + "]";
  // The reader is lenient about structure but not about strings. Missing commas and text that ends
  // after a complete member are accepted, while an unterminated string, a nested array or a
  // non-object entry refuses everything, including entries already read. Some pairs differ by a
  // single character: a comma as the last byte passes, but a comma followed by a space does not.
  return {
      {"empty list", "[]", ok, "[]"},
      {"empty list with white space", " \t\r\n[ \n ] ", ok, "[]"},
      {"opening bracket alone", "[", ok, "[]"},
      {"entry without id is dropped", R"([{"name":"x","channels":4}])", ok, "[]"},
      {"entry with empty id is dropped", R"([{"id":"","name":"x"}])", ok, "[]"},
      {"text starting with an object", R"({"id":"a"})", nope, ""},
      {"empty text", "", nope, ""},
      {"white space only", " \n\t", nope, ""},
      {"form feed is no white space", "[\f]", nope, ""},
      {"defaults of a bare entry", R"([{"id":"a"}])", ok, unnamedA},
      {"empty name takes the default", R"([{"id":"a","name":""}])", ok, unnamedA},
      {"all keys", R"([{"id":"a","name":"Mic","channels":1,"sampleRate":44100,"enabled":false}])", ok,
       "[" + Entry("a", "Mic", 1, 44100, false) + "]"},
      {"white space around keys and values",
       "[ { \"id\" : \"a\" ,\n\"name\"\t:\t\"N\" , \"channels\" : 4 } ]", ok, "[" + Entry("a", "N", 4) + "]"},
      {"channels 0 becomes 1", R"([{"id":"a","name":"n","channels":0}])", ok, "[" + Entry("a", "n", 1) + "]"},
      {"channels -3 becomes 1", R"([{"id":"a","name":"n","channels":-3}])", ok, "[" + Entry("a", "n", 1) + "]"},
      {"channels 2.5 rounds up", R"([{"id":"a","name":"n","channels":2.5}])", ok, "[" + Entry("a", "n", 3) + "]"},
      {"channels 1.49 rounds down", R"([{"id":"a","name":"n","channels":1.49}])", ok, "[" + Entry("a", "n", 1) + "]"},
      {"channels 64 becomes 32", R"([{"id":"a","name":"n","channels":64}])", ok, "[" + Entry("a", "n", 32) + "]"},
      {"channels with a plus sign", R"([{"id":"a","name":"n","channels":+6}])", ok, "[" + Entry("a", "n", 6) + "]"},
      {"channels as a string fails", R"([{"id":"a","channels":"2"}])", nope, ""},
      {"channels without digits fails", R"([{"id":"a","channels":.}])", nope, ""},
      {"rate 44100", R"([{"id":"a","name":"n","sampleRate":44100}])", ok, "[" + Entry("a", "n", 2, 44100) + "]"},
      {"rate 88200.0", R"([{"id":"a","name":"n","sampleRate":88200.0}])", ok, "[" + Entry("a", "n", 2, 88200) + "]"},
      {"rate outside the four keeps 48000", R"([{"id":"a","name":"n","sampleRate":22050}])", ok,
       "[" + Entry("a", "n") + "]"},
      {"negative rate keeps 48000", R"([{"id":"a","name":"n","sampleRate":-44100}])", ok, "[" + Entry("a", "n") + "]"},
      {"a later valid rate applies", R"([{"id":"a","name":"n","sampleRate":12,"sampleRate":96000}])", ok,
       "[" + Entry("a", "n", 2, 96000) + "]"},
      {"a later invalid rate changes nothing", R"([{"id":"a","name":"n","sampleRate":96000,"sampleRate":12}])", ok,
       "[" + Entry("a", "n", 2, 96000) + "]"},
      {"rate as a string fails", R"([{"id":"a","sampleRate":"44100"}])", nope, ""},
      {"exponent fails at the letter", R"([{"id":"a","sampleRate":4.8e4}])", nope, ""},
      {"enabled 1 fails", R"([{"id":"a","enabled":1}])", nope, ""},
      {"enabled True fails", R"([{"id":"a","enabled":True}])", nope, ""},
      {"enabled false", R"([{"id":"a","name":"n","enabled":false}])", ok,
       "[" + Entry("a", "n", 2, 48000, false) + "]"},
      {"repeated key overwrites", R"([{"id":"a","name":"x","name":"y"}])", ok, "[" + Entry("a", "y") + "]"},
      {"missing comma between members", R"([{"id":"a" "name":"y"}])", ok, "[" + Entry("a", "y") + "]"},
      {"unknown string value with a brace", R"([{"id":"a","note":"}]","name":"y"}])", ok, "[" + Entry("a", "y") + "]"},
      {"unknown bare value", R"([{"id":"a","level":-1.5e3,"flag":null,"name":"y"}])", ok,
       "[" + Entry("a", "y") + "]"},
      {"unknown array value fails", R"([{"id":"a","list":[1,2],"name":"y"}])", nope, ""},
      {"unknown unterminated string fails", R"([{"id":"a","note":"abc)", nope, ""},
      {"unterminated id fails", R"([{"id":"a)", nope, ""},
      {"key that is no string fails", R"([{id:"a"}])", nope, ""},
      {"missing colon fails", R"([{"id" "a"}])", nope, ""},
      {"quote and backslash escapes", R"([{"id":"q","name":"a\"b\\c"}])", ok,
       "[" + Entry("q", R"(a\"b\\c)") + "]"},
      {"tab, line feed and carriage return", R"([{"id":"q","name":"1\t2\n3\r4"}])", ok,
       "[" + Entry("q", R"(1\t2\n3\r4)") + "]"},
      {"unicode escape is kept as text", R"([{"id":"q","name":"caf\u00e9"}])", ok,
       "[" + Entry("q", "cafu00e9") + "]"},
      {"other escapes keep the character", R"([{"id":"q","name":"\/\x"}])", ok, "[" + Entry("q", "/x") + "]"},
      {"multi-byte and control bytes are copied", "[{\"id\":\"q\",\"name\":\"Mikro \xC3\xA9\x01\"}]", ok,
       "[" + Entry("q", "Mikro \xC3\xA9\x01") + "]"},
      {"seventeen entries keep sixteen", SeventeenEntries(), ok, SixteenEntriesRead()},
      {"trailing comma at the very end", R"([{"id":"a"},)", ok, unnamedA},
      {"trailing comma and white space fails", R"([{"id":"a"}, )", nope, ""},
      {"entries without a comma", R"([{"id":"a"}{"id":"b"}])", ok,
       "[" + Entry("a", "QEV Virtual Device") + "," + Entry("b", "QEV Virtual Device") + "]"},
      {"entry cut off after a member", R"([{"id":"a","name":"Mic")", ok, "[" + Entry("a", "Mic") + "]"},
      {"entry cut off after a comma", R"([{"id":"a","name":"Mic",)", ok, "[" + Entry("a", "Mic") + "]"},
      {"text after the closing bracket is ignored", R"([{"id":"a"}] trailing {)", ok, unnamedA},
      {"something other than an object fails", R"([{"id":"a"},5])", nope, ""},
  };
}

// Runs the whole table against one initialized driver. Each accepted text must show up identically
// in the live configuration and in storage, and each refused one must leave both as they were.
TEST_F(DriverTest, ConfigurationReaderAndWriter) {
  Initialize();
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.what);
    // Resetting to the baseline is itself a stored write, so the write count has to be taken after
    // it.
    ASSERT_EQ(SetConfig(d(), kBaseline), kHalNoError);
    const int writes = host_.storageWrites();
    EXPECT_EQ(SetConfig(d(), c.text), c.status);
    if (c.status == kHalNoError) {
      EXPECT_EQ(Config(d()), c.stored);
      EXPECT_EQ(host_.storedText(kStorageKey), c.stored);
      // Exactly one write per accepted text, even where the result is an empty list.
      EXPECT_EQ(host_.storageWrites(), writes + 1);
    } else {
      EXPECT_EQ(Config(d()), kBaseline) << "a refused text changes nothing";
      EXPECT_EQ(host_.storedText(kStorageKey), kBaseline);
      EXPECT_EQ(host_.storageWrites(), writes);
    }
  }
}

// Checks that the driver's own output is a fixed point: reading it and writing it again gives the
// same text, with escapes neither lost nor doubled.
TEST_F(DriverTest, WriterOutputReadsBackUnchanged) {
  Initialize();
  // In a raw string the backslashes reach the driver as JSON escapes, so the name it holds has a
  // real tab, backslash, quotes and line feed.
  const std::string tricky = R"([{"id":"id \"1\" \\","name":"tab\there \\ \"quoted\"\n","channels":7}])";
  ASSERT_EQ(SetConfig(d(), tricky), kHalNoError);
  // This is compared with the second read-back and not with the input, because the driver adds the
  // sampleRate and enabled keys the input lacks.
  const std::string written = Config(d());
  ASSERT_EQ(SetConfig(d(), written), kHalNoError);
  EXPECT_EQ(Config(d()), written);
  // The app-facing device's name is the unescaped text.
  EXPECT_EQ(String(d(), AppDevice(0), kHalPropName), "tab\there \\ \"quoted\"\n");
  // The UID is a fixed prefix followed by the unescaped id, so quotes and backslashes in an id
  // appear in it as they are.
  EXPECT_EQ(String(d(), AppDevice(0), kHalPropDeviceUID), "com.qev.virodazarov.vdev.id \"1\" \\");
}

// Numbers are read and written the same way whatever the process locale.
TEST_F(DriverTest, NumbersIgnoreTheProcessLocale) {
  // The C library looks up LOCPATH when a locale is loaded, so it must be set before the setlocale
  // call that asks for the German one.
  ASSERT_EQ(setenv("LOCPATH", QEV_TEST_LOCALE_DIR, 1), 0);
  // A null argument queries the current locale. The result is copied into a string because a later
  // setlocale call may overwrite the returned buffer.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "German locale not generated";
  // Proves the locale is in force: with a decimal comma, strtod stops at the point and returns 2.
  // Without this check the test could pass under a locale that changes nothing.
  EXPECT_EQ(std::strtod("2.5", nullptr), 2.0) << "the locale must read a comma as the decimal mark";
  Initialize();
  // The fractions expose a parser that follows the locale: 2.5 and 1.6 must become 3 and 2,
  // whereas stopping at the point would give 2 and 1.
  const HalStatus status =
      SetConfig(d(), R"([{"id":"a","name":"n","channels":2.5,"sampleRate":44100.0},)"
                     R"({"id":"b","name":"m","channels":1.6,"sampleRate":88200.00}])");
  const std::string text = Config(d());
  // The locale belongs to the whole process, so it is put back before the results are checked.
  // Status and text were saved above for that reason.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(status, kHalNoError);
  EXPECT_EQ(text, "[" + Entry("a", "n", 3, 44100) + "," + Entry("b", "m", 2, 88200) + "]");
}

// Storage receives the driver's normalised text, not the caller's bytes: white space and unknown
// keys go, defaults are filled in and 2.6 channels become 3.
TEST_F(DriverTest, StoredTextAfterAWriteIsTheDriversOwn) {
  Initialize();
  EXPECT_EQ(host_.storageWrites(), 0) << "loading writes nothing";
  EXPECT_TRUE(host_.changes().empty()) << "loading announces nothing";
  // An unknown key may hold a bare value but not an object. This refused write must not count,
  // which is why the single write at the end belongs to the next line.
  ASSERT_EQ(SetConfig(d(), R"( [ {"id":"a", "extra":{}, "channels":2.6 } ] )"), kHalIllegalOperationError);
  ASSERT_EQ(SetConfig(d(), R"( [ {"id":"a", "extra":1, "channels":2.6 } ] )"), kHalNoError);
  EXPECT_EQ(host_.storedText(kStorageKey), "[" + Entry("a", "QEV Virtual Device", 3) + "]");
  EXPECT_EQ(host_.storageWrites(), 1);
}

// Leaves out Initialize on purpose. The driver then has no host to store through, notify or ask
// for a configuration change, yet it must still accept a configuration and create devices.
TEST_F(DriverTest, WritesBeforeInitializeApplyWithoutStoringOrAnnouncing) {
  EXPECT_EQ(Config(d()), "[]") << "a freshly loaded driver has no configuration";
  EXPECT_TRUE(IDs(d(), 1, kHalPropDeviceList).empty());
  ASSERT_EQ(SetConfig(d(), "[" + Entry("a", "A") + "]"), kHalNoError);
  // 100 and 1000 are the app and engine devices of slot 0.
  EXPECT_EQ(IDs(d(), 1, kHalPropDeviceList), (std::vector<uint32_t>{100, 1000}));
  // The call reports success although the rate stays at 48000, so the status alone does not tell a
  // caller that a change took place.
  EXPECT_EQ(SetRate(d(), AppDevice(0), 96000), kHalNoError);
  EXPECT_EQ(Rate(d(), AppDevice(0)), 48000) << "no host: a rate change has no effect";
  EXPECT_EQ(host_.storageWrites(), 0);
  EXPECT_TRUE(host_.changes().empty());
  EXPECT_EQ(host_.requestCount(), 0);
}

// One content of the storage before a load. At most one of stored and other is set, and with
// neither the storage stays empty. other is a function so that the value is created when its case
// runs, not when the table is built.
struct LoadCase {
  const char* what;
  std::optional<std::string> stored;  // nullopt: nothing stored
  HalValueRef (*other)();             // a stored value that is no string
  std::string loaded;
};

std::vector<LoadCase> LoadCases() {
  // The two entries differ in each field, so a mix-up between them would show. Cutting after the
  // first "}," plus one keeps the first closing brace; cutting 9 characters into the second name
  // lands just after the B, before its closing quote; the first 9 characters of the text end
  // inside the first id.
  const std::string ab = "[" + Entry("a", "A", 4, 96000) + "," + Entry("b", "B", 1, 44100, false) + "]";
  return {
      {"nothing stored", std::nullopt, nullptr, kDefault},
      {"a stored list", ab, nullptr, ab},
      {"cut off after the first entry", ab.substr(0, ab.find("},") + 1), nullptr, "[" + Entry("a", "A", 4, 96000) + "]"},
      {"cut off inside the second entry's name", ab.substr(0, ab.find(R"("name":"B)") + 9), nullptr,
       "[" + Entry("a", "A", 4, 96000) + "]"},
      {"cut off inside the first entry's id", ab.substr(0, 9), nullptr, kDefault},
      {"an empty list", "[]", nullptr, kDefault},
      {"not JSON", "hello", nullptr, kDefault},
      {"seventeen entries", SeventeenEntries(), nullptr, SixteenEntriesRead()},
      {"a number", std::nullopt, [] { return HalNumberCreate(1); }, kDefault},
      {"data bytes", std::nullopt, [] { return HalDataCreate("[]", 2); }, kDefault},
  };
}

// Loading is more forgiving than a write through 'qarc': entries completed before a damaged spot
// are kept instead of the whole text being refused. If no entry is left, even from a valid "[]",
// the default bus is used.
TEST_F(DriverTest, LoadFromStorage) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.what);
    // Each case needs a driver that has not loaded yet, so the order is reload, fill the storage,
    // then initialize.
    Reload();
    host_.clearStorage();
    if (c.stored) host_.storeText(kStorageKey, *c.stored);
    if (c.other) host_.storeValue(kStorageKey, c.other());
    const int writes = host_.storageWrites();
    Initialize();
    EXPECT_EQ(Config(d()), c.loaded);
    // Nothing is written back, not even when the default replaces unusable content, so the damaged
    // value remains in storage.
    EXPECT_EQ(host_.storageWrites(), writes);
    EXPECT_TRUE(host_.changes().empty());
  }
}

TEST_F(DriverTest, ConfigurationSurvivesAnUnloadAndOnlyThroughStorage) {
  Configure("[" + Entry("a", "A", 4, 88200) + "," + Entry("b", "B") + "]");
  const std::string written = Config(d());

  // The host object stays alive through this, and with it the stored text that the second half of
  // the test reads.
  driver_.reset();
  // If the library stayed mapped, its static state would survive and the checks for a fresh start
  // below would prove nothing.
  EXPECT_FALSE(IsLibraryMapped("/QEVVirodAzarov.so")) << "dlclose must really unload the driver";
  driver_.emplace();
  // The reloaded driver has a new reference, and the host must be given it before Initialize.
  host_.setDriver(d());
  // Fresh state: nothing from the previous load is left in memory.
  EXPECT_EQ(Config(d()), "[]");
  // A result of 3 means the count stood at 2 before this call. The Release below restores it.
  EXPECT_EQ(table()->AddRef(d()), 3u) << "reference count starts again";
  table()->Release(d());
  uint32_t value = 0;
  // Before initialization there are no device objects, so the id used in the previous load has to
  // be rejected as unknown.
  EXPECT_EQ(GetU32(d(), AppDevice(0), kHalPropClass, value), kHalBadObjectError);

  Initialize();
  EXPECT_EQ(Config(d()), written);
  EXPECT_EQ(String(d(), EngineDevice(1), kHalPropName), "[QEV Engine] B");
  EXPECT_EQ(Rate(d(), AppDevice(0)), 88200);
}

// An accepted write announces the device list first and then the names, while a refused one
// announces nothing.
TEST_F(DriverTest, AcceptedWriteAnnouncesDeviceListAndNames) {
  Initialize();
  host_.clearChanges();
  ASSERT_EQ(SetConfig(d(), "[" + Entry("a", "A") + "," + Entry("b", "B", 2, 48000, false) + "," + Entry("c", "C") +
                               "]"),
            kHalNoError);
  using Change = TestHost::PropertyChange;
  // The comparison covers order as well as content. Entry b is disabled and sits in slot 1, so no
  // name change is expected for AppDevice(1). Engine devices get no name announcement either.
  const std::vector<Change> expected = {
      {1, {kHalPropOwnedObjects, kHalPropDeviceList}},
      {AppDevice(0), {kHalPropName}},
      {AppDevice(2), {kHalPropName}},
  };
  EXPECT_EQ(host_.changes(), expected);
  host_.clearChanges();
  EXPECT_EQ(SetConfig(d(), "{}"), kHalIllegalOperationError);
  EXPECT_TRUE(host_.changes().empty());
  ASSERT_EQ(SetConfig(d(), "[]"), kHalNoError);
  // An empty list still announces the device list, because devices went away, but there is no name
  // left to announce.
  EXPECT_EQ(host_.changes(), (std::vector<Change>{{1, {kHalPropOwnedObjects, kHalPropDeviceList}}}));
  EXPECT_EQ(host_.storedText(kStorageKey), "[]");
}

// Slot of each id, found through its UID; -1 when the id has no device.
std::map<std::string, int> SlotsOf(HalDriverRef d, const std::vector<std::string>& ids) {
  std::map<std::string, int> slots;
  for (const std::string& id : ids) {
    HalObjectID device = 0;
    // An unknown UID is no error: the call succeeds and gives object 0, which becomes slot -1
    // below.
    EXPECT_EQ(TranslateUID(d, "com.qev.virodazarov.vdev." + id, device), kHalNoError);
    // App devices start at 100 and are 20 apart, so device 140 is slot 2.
    slots[id] = device ? int(device - 100) / 20 : -1;
    HalObjectID engine = 0;
    EXPECT_EQ(TranslateUID(d, "com.qev.virodazarov.eng." + id, engine), kHalNoError);
    // The engine device is 900 above its app device, as 1000 is to 100. Both must exist together
    // or be missing together.
    EXPECT_EQ(engine, device ? device + 900 : 0) << id;
  }
  return slots;
}

// Slots give the devices their object ids, so an id that stays in the configuration must keep its
// slot whatever its position in the list.
TEST_F(DriverTest, SlotAssignmentOverASequenceOfWrites) {
  Initialize();
  // Each step starts from the slots the previous one left, so the steps cannot be reordered. After
  // "removing two", slots 1 and 3 are taken; x, y and z therefore get 0, 2 and 4.
  struct Step {
    const char* what;
    std::vector<std::string> ids;  // written in this order
    // Names each id that is live after the step, and with -1 some that must be gone. The device
    // list check below relies on no live id being left out.
    std::map<std::string, int> slots;
  } steps[] = {
      {"first write", {"a", "b", "c"}, {{"a", 0}, {"b", 1}, {"c", 2}, {"default-1", -1}}},
      {"same ids in another order", {"c", "b", "a"}, {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"removing a frees slot 0", {"b", "c"}, {{"a", -1}, {"b", 1}, {"c", 2}}},
      {"new ids take the lowest free slots", {"b", "c", "d", "e"}, {{"b", 1}, {"c", 2}, {"d", 0}, {"e", 3}}},
      {"removing two", {"e", "b"}, {{"b", 1}, {"c", -1}, {"d", -1}, {"e", 3}}},
      {"freed slots are reused lowest first", {"x", "y", "e", "b", "z"},
       {{"x", 0}, {"y", 2}, {"z", 4}, {"e", 3}, {"b", 1}}},
      {"a returning id gets a free slot, not its old one", {"a", "x"}, {{"a", 1}, {"x", 0}, {"y", -1}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::string json = "[";
    for (size_t i = 0; i < step.ids.size(); ++i) json += (i ? "," : "") + Entry(step.ids[i], "N" + step.ids[i]);
    ASSERT_EQ(SetConfig(d(), json + "]"), kHalNoError);
    // Taken from the expected slots and not from the written ids, so that removed ids are looked
    // up too.
    std::vector<std::string> ids;
    for (auto& [id, slot] : step.slots) ids.push_back(id);
    EXPECT_EQ(SlotsOf(d(), ids), step.slots);
    // The device list follows slot order.
    std::vector<uint32_t> listed;
    // Walks the slots from 0 to 15 to get slot order, since the map is sorted by id. An id at -1
    // matches no slot and adds nothing.
    for (uint32_t k = 0; k < 16; ++k)
      for (auto& [id, slot] : step.slots)
        if (slot == int(k)) listed.insert(listed.end(), {AppDevice(k), EngineDevice(k)});
    EXPECT_EQ(IDs(d(), 1, kHalPropDeviceList), listed);
  }
}

// Two entries with the same id share one slot and the later one wins: channels 2 and then 4 give a
// device with 4.
TEST_F(DriverTest, RepeatedIdNamesOneDevice) {
  Initialize();
  ASSERT_EQ(SetConfig(d(), "[" + Entry("a", "First", 2) + "," + Entry("a", "Second", 4) + "]"), kHalNoError);
  EXPECT_EQ(IDs(d(), 1, kHalPropDeviceList), (std::vector<uint32_t>{100, 1000}));
  EXPECT_EQ(String(d(), AppDevice(0), kHalPropName), "Second");
  EXPECT_EQ(Channels(d(), AppDevice(0) + 1), 4u);
  // Repeated with the id already holding a slot, because finding an existing slot and taking a
  // free one must both end in a single device.
  ASSERT_EQ(SetConfig(d(), "[" + Entry("a", "Again", 4) + "," + Entry("a", "Twice", 6) + "]"), kHalNoError);
  EXPECT_EQ(IDs(d(), 1, kHalPropDeviceList), (std::vector<uint32_t>{100, 1000}));
  EXPECT_EQ(String(d(), EngineDevice(0), kHalPropName), "[QEV Engine] Twice");
}

// Gives the clock seed, which changes when a device's clock restarts. It uses EXPECT because
// ASSERT cannot be used in a function that returns a value.
uint64_t Seed(HalDriverRef d, HalObjectID device) {
  double sampleTime = 0;
  uint64_t hostTime = 0, seed = 0;
  EXPECT_EQ((*d)->GetZeroTimeStamp(d, device, 0, &sampleTime, &hostTime, &seed), kHalNoError);
  return seed;
}

// Audio written before a configuration write must still be readable after it unless the channel
// count or the rate changed.
TEST_F(DriverTest, NameChangesKeepAudioAndClockFormatChangesResetThem) {
  Configure("[" + Entry("a", "A") + "]");
  // The cases build on each other: each next text differs from the one before in a single
  // property, so a reset can be traced to that property.
  struct Case {
    const char* what;
    std::string next;
    bool reset;
  } cases[] = {
      {"rename", "[" + Entry("a", "Renamed") + "]", false},
      {"disable", "[" + Entry("a", "Renamed", 2, 48000, false) + "]", false},
      {"channel count", "[" + Entry("a", "Renamed", 3, 48000, false) + "]", true},
      {"rate", "[" + Entry("a", "Renamed", 3, 96000, false) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before the change, since the ramp must match the format in force when it is written.
    // The buffer for reading is sized after the change, 64 * 3 samples once there are three
    // channels.
    const uint32_t channels = Channels(d(), EngineDevice(0) + 2);
    std::vector<float> ramp = Ramp(64, channels, 1.0f);
    ASSERT_EQ(Write(d(), EngineDevice(0), 1000, 64, ramp.data()), kHalNoError);
    const uint64_t seed = Seed(d(), AppDevice(0));
    ASSERT_EQ(SetConfig(d(), c.next), kHalNoError);
    // The seed was taken from the app device and is compared on the engine device, so this also
    // shows that the pair shares one clock.
    EXPECT_EQ(Seed(d(), EngineDevice(0)), c.reset ? seed + 1 : seed);
    // Filled with -1 so that a read that leaves the buffer untouched matches neither the silence
    // nor the ramp.
    std::vector<float> got(64 * Channels(d(), AppDevice(0) + 1), -1.0f);
    ASSERT_EQ(Read(d(), AppDevice(0), 1000, 64, got.data()), kHalNoError);
    if (c.reset) EXPECT_EQ(got, std::vector<float>(got.size(), 0.0f));
    else EXPECT_EQ(got, ramp);
  }
}

// A rate change is a request to the host, and the driver applies it when the host performs it. The
// sections take the possible answers in turn and share one driver, so each starts from the rate
// the last one left.
TEST_F(DriverTest, RateChangeGoesThroughTheHost) {
  ManualClock clock(5'000'000'000);
  Configure("[" + Entry("a", "A") + "," + Entry("b", "B") + "]");
  const int writes = host_.storageWrites();
  const uint64_t seed = Seed(d(), AppDevice(1));
  // Time moves on after the configuration, so a zero time stamp of sample 0 at the current host
  // time shows a restart that happened later.
  clock.advance(1'000'000'000);

  // Performed at once by the host.
  ASSERT_EQ(SetRate(d(), EngineDevice(1), 96000), kHalNoError);
  EXPECT_EQ(host_.requestCount(), 1);
  EXPECT_EQ(Rate(d(), AppDevice(1)), 96000);
  EXPECT_EQ(Rate(d(), EngineDevice(1)), 96000);
  EXPECT_EQ(Rate(d(), AppDevice(0)), 48000);
  // The live configuration shows the new rate although storage does not, as the write count below
  // confirms.
  EXPECT_EQ(Config(d()), "[" + Entry("a", "A") + "," + Entry("b", "B", 2, 96000) + "]");
  EXPECT_EQ(Seed(d(), AppDevice(1)), seed + 1);
  double sampleTime = -1;
  uint64_t hostTime = 0, newSeed = 0;
  ASSERT_EQ(table()->GetZeroTimeStamp(d(), AppDevice(1), 0, &sampleTime, &hostTime, &newSeed), kHalNoError);
  EXPECT_EQ(sampleTime, 0) << "the pair's clock restarts";
  EXPECT_EQ(hostTime, clock.now());
  EXPECT_EQ(host_.storageWrites(), writes) << "a rate change is not stored";
  EXPECT_TRUE(host_.changes().empty()) << "a rate change is not announced by the driver";

  // Deferred: nothing changes until the host performs it.
  host_.setConfigChangeMode(TestHost::ConfigChangeMode::Defer);
  // Success here means that the host took the request. The rate stays at 48000 until the test,
  // acting as the host, performs it.
  ASSERT_EQ(SetRate(d(), AppDevice(0), 44100), kHalNoError);
  EXPECT_EQ(Rate(d(), EngineDevice(0)), 48000);
  auto pending = host_.takePendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].device, AppDevice(0));
  EXPECT_EQ(pending[0].action, 1u);
  // The device, action and information go back exactly as they came. Each pending request is
  // handed back once, to either perform or abort, because that call releases the information.
  EXPECT_EQ(table()->PerformDeviceConfigurationChange(d(), pending[0].device, pending[0].action, pending[0].info),
            kHalNoError);
  EXPECT_EQ(Rate(d(), EngineDevice(0)), 44100);

  // Aborted: the information is released and nothing changes.
  ASSERT_EQ(SetRate(d(), AppDevice(0), 88200), kHalNoError);
  pending = host_.takePendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(table()->AbortDeviceConfigurationChange(d(), pending[0].device, pending[0].action, pending[0].info),
            kHalNoError);
  EXPECT_EQ(Rate(d(), AppDevice(0)), 44100);

  // A request that names a slot freed in the meantime does nothing.
  ASSERT_EQ(SetRate(d(), AppDevice(1), 44100), kHalNoError);
  pending = host_.takePendingRequests();
  // Removes b while its request is still pending, so slot 1 is free by the time the request is
  // performed. The call must still succeed and must not bring the device back.
  ASSERT_EQ(SetConfig(d(), "[" + Entry("a", "A", 2, 44100) + "]"), kHalNoError);
  EXPECT_EQ(table()->PerformDeviceConfigurationChange(d(), pending[0].device, pending[0].action, pending[0].info),
            kHalNoError);
  EXPECT_EQ(IDs(d(), 1, kHalPropDeviceList), (std::vector<uint32_t>{100, 1000}));

  // Refused by the host: the caller learns of it and the information is freed
  // (the leak checker of the sanitizer build would report it otherwise).
  host_.setConfigChangeMode(TestHost::ConfigChangeMode::Refuse);
  EXPECT_EQ(SetRate(d(), AppDevice(0), 96000), kHalIllegalOperationError);
  EXPECT_EQ(Rate(d(), AppDevice(0)), 44100);

  // Not a valid rate: no request at all.
  const int requests = host_.requestCount();
  // An unsupported rate is refused before the host is asked, which the unchanged request count
  // shows. The refusal above has the same status but did reach the host.
  EXPECT_EQ(SetRate(d(), AppDevice(0), 32000), kHalIllegalOperationError);
  EXPECT_EQ(host_.requestCount(), requests);

  // Other actions and missing information are ignored.
  EXPECT_EQ(table()->PerformDeviceConfigurationChange(d(), AppDevice(0), 2, nullptr), kHalNoError);
  // Action 1 is the rate change, so here the missing information is what makes the call do
  // nothing. The call before it has an action the driver does not use.
  EXPECT_EQ(table()->PerformDeviceConfigurationChange(d(), AppDevice(0), 1, nullptr), kHalNoError);
  EXPECT_EQ(table()->AbortDeviceConfigurationChange(d(), AppDevice(0), 1, nullptr), kHalNoError);
  EXPECT_EQ(Rate(d(), AppDevice(0)), 44100);
}

}  // namespace
}  // namespace qevtest
