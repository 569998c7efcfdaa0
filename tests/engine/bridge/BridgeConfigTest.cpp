// The engine API object's configuration parser: input faults, the parser's
// fallbacks for absent keys, keys of the wrong JSON type, skipped elements;
// and what the object answers with no audio server and no devices.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <string>

#include "QEVAudioEngineBridge.h"
#include "RouterGraph.h"
#include "Utf8.h"

namespace {

using Specs = std::vector<qev::VirtualDeviceSpec>;

// A rejected text is recorded as a non-fatal failure and comes back as an empty list, so the
// calling test keeps running. Callers that index the result therefore check its size first with an
// ASSERT.
Specs Parse(const std::string& json)
{
    auto specs = QEVAudioEngineBridge::parseConfigurationJSON(json);
    EXPECT_TRUE(specs.has_value()) << json;
    return specs.value_or(Specs{});
}

// One device holding `member` (a JSON object text) in `list`.
qev::VirtualDeviceSpec DeviceWith(const std::string& list, const std::string& member)
{
    // The text is glued in without quoting or escaping, so `member` must already be JSON. With
    // "wires" and {"kind":2.5} the parser sees [{"id":"d","wires":[{"kind":2.5}]}].
    const Specs specs = Parse(R"([{"id":"d",")" + list + R"(":[)" + member + "]}]");
    EXPECT_EQ(specs.size(), 1u);
    // EXPECT does not stop the function, so an empty list has to be caught here before element 0
    // is read. The caller then gets a default spec.
    return specs.empty() ? qev::VirtualDeviceSpec{} : specs[0];
}

TEST(BridgeConfigParser, InputFaultsApplyNothing)
{
    // The list mixes broken syntax with well-formed JSON whose root is not an array; the last of
    // these is a string that merely contains brackets. The two std::string entries are arrays by
    // syntax and fail on their bytes alone: 0xff never occurs in UTF-8, and 0xc0 0xaf is an
    // overlong form. A fault gives an empty optional, which differs from the empty list that "[]"
    // gives.
    for (const std::string& text : std::vector<std::string>{"", "{}", "{\"id\":\"x\"}", "not json", "[1,", "null", "3", "\"[]\"",
                                   std::string("[{\"name\":\"\xff\xfe\"}]"), std::string("[\"\xc0\xaf\"]")})
        EXPECT_FALSE(QEVAudioEngineBridge::parseConfigurationJSON(text).has_value()) << text;

    QEVAudioEngineBridge bridge;
    EXPECT_FALSE(bridge.applyConfigurationJSON("{}"));
    EXPECT_FALSE(bridge.applyConfigurationJSON("not json"));
    // An empty array is a valid configuration with no devices, so it succeeds where "{}" fails,
    // and the telemetry that follows has nothing to list.
    EXPECT_TRUE(bridge.applyConfigurationJSON("[]"));
    EXPECT_EQ(bridge.getTelemetryJSON(), "[]");
}

TEST(BridgeConfigParser, ConfigurationTheGraphCouldNotApplyIsAFailure)
{
    QEVAudioEngineBridge bridge;
    // The factory stands in for a plug-in host that cannot be created. Its exception must end as a
    // false return from applyConfigurationJSON; if it escaped, the EXPECT below would fail with an
    // uncaught exception.
    bridge.graph().setPluginHostFactory([](const std::string&) -> std::unique_ptr<qev::IPluginHost> {
        throw std::runtime_error("no plug-in host");
    });
    // This text parses without fault, so the false result comes from building the graph. The
    // device needs a vst3Nodes entry, since that is what makes the graph call the factory.
    EXPECT_FALSE(bridge.applyConfigurationJSON(R"([{"id":"d","vst3Nodes":[{"id":"n","classUID":"x"}]}])"));
    EXPECT_TRUE(bridge.applyConfigurationJSON("[]")) << "no plug-in node: nothing throws";
}

TEST(BridgeConfigParser, ElementsThatAreNotObjectsAreSkipped)
{
    // Skipping closes the gaps: of six root elements the two objects become specs 0 and 1, and of
    // five wire elements "w1" and "w2" become 0 and 1. An object in place of the "sources" list is
    // not taken as a single element; the list stays empty.
    const Specs specs = Parse(R"([1, "x", null, [], {"id":"a","wires":[{"id":"w1"}, 5, "w", null, {"id":"w2"}],
                                  "sources": {"id":"not a list"}}, {"id":"b"}])");
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].id, "a");
    ASSERT_EQ(specs[0].wires.size(), 2u);
    EXPECT_EQ(specs[0].wires[0].id, "w1");
    EXPECT_EQ(specs[0].wires[1].id, "w2");
    EXPECT_TRUE(specs[0].sources.empty());
    EXPECT_EQ(specs[1].id, "b");
    EXPECT_TRUE(Parse("[]").empty());
}

TEST(BridgeConfigParser, FallbacksOfAbsentKeys)
{
    // An empty object still counts as an element, unlike the non-objects that are skipped, so each
    // list here yields one entry made entirely of fallbacks.
    const Specs specs = Parse(R"([{"sources":[{}],"vst3Nodes":[{}],"mixerNodes":[{"channels":[{}]}],
                                  "monitors":[{}],"wires":[{}]}])");
    ASSERT_EQ(specs.size(), 1u);
    const auto& d = specs[0];
    EXPECT_EQ(d.id, "");
    EXPECT_EQ(d.name, "");
    // The fallback for "enabled" depends on the kind of element: devices, sources and monitors
    // start off, while plug-in and mixer nodes start on.
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(d.virtualOutputEnabled);
    EXPECT_EQ(d.masterVolume, 1.0f);
    EXPECT_EQ(d.outputChannels, 2u);

    // at(0) throws if the list came out empty, which fails the test instead of reading past the
    // end.
    const auto& s = d.sources.at(0);
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.pidHint, 0);
    EXPECT_EQ(s.channels, 2u);
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.muteWhenCapturing);
    EXPECT_EQ(s.volume, 1.0f);
    // The joined text is empty only if all four strings are, so one comparison covers them.
    EXPECT_EQ(s.deviceUID + s.bundleID + s.displayName + s.id, "");

    const auto& n = d.vst3Nodes.at(0);
    EXPECT_EQ(n.pluginFormat, "vst3");
    EXPECT_EQ(n.inputChannels, 2u);
    EXPECT_EQ(n.outputChannels, 2u);
    EXPECT_TRUE(n.enabled);
    EXPECT_FALSE(n.bypassed);
    EXPECT_EQ(n.id + n.bundlePath + n.classUID + n.name + n.stateBase64, "");

    const auto& m = d.mixerNodes.at(0);
    EXPECT_EQ(m.name, "Mixer");
    EXPECT_TRUE(m.enabled);
    EXPECT_FALSE(m.bypassed);
    EXPECT_EQ(m.masterFader, 0.8f);
    ASSERT_EQ(m.channels.size(), 1u);  // taken as it comes, not forced to 8
    EXPECT_EQ(m.channels[0].fader, 0.8f);
    EXPECT_EQ(m.channels[0].pan, 0.0f);
    EXPECT_FALSE(m.channels[0].muted);

    const auto& o = d.monitors.at(0);
    EXPECT_EQ(o.channels, 2u);
    EXPECT_FALSE(o.enabled);
    EXPECT_EQ(o.volume, 1.0f);

    const auto& w = d.wires.at(0);
    EXPECT_EQ(w.kind, 0);
    EXPECT_EQ(w.srcChannel, 0u);
    EXPECT_EQ(w.dstChannel, 0u);
}

TEST(BridgeConfigParser, PluginChannelsFromTheOlderKey)
{
    // "channels" is the fallback for each direction separately, and 2 is the fallback after that.
    // In the second case the input takes its own key, 2, while the output falls back to
    // "channels", 1. In the last case -1 and 1.5 are no valid counts, so both directions take 3.
    struct Case {
        const char* node;
        uint32_t in, out;
    } cases[] = {
        {R"({"channels":1})", 1, 1},
        {R"({"channels":1,"inputChannels":2})", 2, 1},
        {R"({"inputChannels":4,"outputChannels":6})", 4, 6},
        {R"({"channels":"one","outputChannels":3})", 2, 3},
        {R"({"channels":3,"inputChannels":-1,"outputChannels":1.5})", 3, 3},
    };
    for (const auto& c : cases) {
        const auto d = DeviceWith("vst3Nodes", c.node);
        ASSERT_EQ(d.vst3Nodes.size(), 1u) << c.node;
        EXPECT_EQ(d.vst3Nodes[0].inputChannels, c.in) << c.node;
        EXPECT_EQ(d.vst3Nodes[0].outputChannels, c.out) << c.node;
    }
}

// A key holding another JSON type than the one read counts as absent.
TEST(BridgeConfigParser, WrongTypedKeysTakeTheFallback)
{
    // Each check reads element 0 without testing the size, so `member` must be an object that the
    // parser keeps. A check folds its fields into one bool; the list name and JSON text printed on
    // failure identify the case.
    struct Case {
        const char* list;
        const char* member;
        std::function<bool(const qev::VirtualDeviceSpec&)> check;
    };
    const Case cases[] = {
        {"sources", R"({"id":7,"kind":"app","pidHint":1.5,"channels":-2,"enabled":1,"volume":"loud"})",
         [](const auto& d) {
             const auto& s = d.sources[0];
             return s.id == "" && s.kind == 0 && s.pidHint == 0 && s.channels == 2 && !s.enabled && s.volume == 1.0f;
         }},
        {"sources", R"({"id":null,"deviceUID":[],"bundleID":{},"displayName":true,"muteWhenCapturing":"yes"})",
         [](const auto& d) {
             const auto& s = d.sources[0];
             return s.id + s.deviceUID + s.bundleID + s.displayName == "" && !s.muteWhenCapturing;
         }},
        {"sources", R"({"channels":4294967296,"pidHint":2147483648,"kind":-1,"volume":1e300})",
         [](const auto& d) {
             // Numbers out of range count as absent too: 4294967296 is one past the largest
             // uint32_t, 2147483648 is one past the largest signed 32-bit value, and 1e300 does
             // not fit a float. A kind of -1 fits and is kept.
             const auto& s = d.sources[0];
             return s.channels == 2 && s.pidHint == 0 && s.kind == -1 && s.volume == 1.0f;
         }},
        {"sources", R"({"channels":4.0,"pidHint":-42,"volume":0})",
         [](const auto& d) {
             // A number with a zero fraction is accepted as an integer, so 4.0 gives 4, whereas
             // the pidHint of 1.5 in the first case is refused. An integer 0 is likewise accepted
             // for a float field.
             const auto& s = d.sources[0];
             return s.channels == 4 && s.pidHint == -42 && s.volume == 0.0f;
         }},
        {"vst3Nodes", R"({"pluginFormat":null,"enabled":"false","bypassed":0,"stateBase64":12})",
         [](const auto& d) {
             // Strings and numbers are not converted to booleans: the text "false" leaves the node
             // enabled, because the fallback is true.
             const auto& n = d.vst3Nodes[0];
             return n.pluginFormat == "vst3" && n.enabled && !n.bypassed && n.stateBase64 == "";
         }},
        {"mixerNodes", R"({"name":5,"masterFader":"0.5","enabled":null,"channels":{"fader":0.1}})",
         [](const auto& d) {
             const auto& m = d.mixerNodes[0];
             return m.name == "Mixer" && m.masterFader == 0.8f && m.enabled && m.channels.empty();
         }},
        {"mixerNodes", R"({"channels":[{"fader":"x","pan":null,"muted":1}, 3, {"fader":0.25}]})",
         [](const auto& d) {
             // The 3 is skipped, so the object after it moves up to index 1. The first object
             // stays in the list even though all its keys have the wrong type.
             const auto& c = d.mixerNodes[0].channels;
             return c.size() == 2 && c[0].fader == 0.8f && c[0].pan == 0.0f && !c[0].muted && c[1].fader == 0.25f;
         }},
        {"monitors", R"({"deviceUID":1,"channels":"2","enabled":"true","volume":[0.5]})",
         [](const auto& d) {
             const auto& m = d.monitors[0];
             return m.deviceUID == "" && m.channels == 2 && !m.enabled && m.volume == 1.0f;
         }},
        {"wires", R"({"kind":2.5,"srcChannel":-1,"dstChannel":"1","srcNodeId":false})",
         [](const auto& d) {
             const auto& w = d.wires[0];
             return w.kind == 0 && w.srcChannel == 0 && w.dstChannel == 0 && w.srcNodeId == "";
         }},
    };
    for (const auto& c : cases) {
        const auto d = DeviceWith(c.list, c.member);
        EXPECT_TRUE(c.check(d)) << c.list << " " << c.member;
    }

    // The same rule holds for the device's own keys. The device itself is kept, and a list key
    // that holds a string or a number gives an empty list.
    const Specs devices =
        Parse(R"([{"id":1,"name":null,"enabled":"yes","virtualOutputEnabled":0,"masterVolume":"1",
                   "outputChannels":-4,"sources":"none","wires":7}])");
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_EQ(d.id, "");
    EXPECT_EQ(d.name, "");
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(d.virtualOutputEnabled);
    EXPECT_EQ(d.masterVolume, 1.0f);
    EXPECT_EQ(d.outputChannels, 2u);
    EXPECT_TRUE(d.sources.empty());
    EXPECT_TRUE(d.wires.empty());
}

TEST(BridgeConfigParser, ValuesArePassedWithoutClamping)
{
    // The parser hands on numbers that fit the field's type even when they look unusual, such as a
    // volume of -1 or a master volume of 3.5. Code that uses the specs cannot count on a limited
    // range.
    const Specs specs = Parse(R"([{"id":"dev","name":"Bus","enabled":true,"virtualOutputEnabled":false,
        "masterVolume":3.5,"outputChannels":64,"presetGuideKind":"zoom","isAdvancedMode":true,
        "sources":[{"id":"s","kind":1,"bundleID":"com.example.app","pidHint":4321,"channels":0,
                    "enabled":true,"muteWhenCapturing":true,"volume":-1,"canvasX":10}],
        "vst3Nodes":[{"id":"p","bundlePath":"/p.vst3","classUID":"AB","name":"EQ","pluginFormat":"au",
                      "inputChannels":1,"outputChannels":2,"enabled":false,"bypassed":true,"stateBase64":"AA=="}],
        "mixerNodes":[{"id":"m","name":"Desk","enabled":false,"bypassed":true,"masterFader":1.2,
                       "channels":[{"fader":0.5,"pan":-1,"muted":true}],"stereoLinkedPairs":[true]}],
        "monitors":[{"id":"o","deviceUID":"spk","displayName":"Speakers","channels":1,"enabled":true,"volume":0.25}],
        "wires":[{"id":"w","kind":11,"srcNodeId":"m","srcChannel":1,"dstNodeId":"o","dstChannel":0}]}])");
    ASSERT_EQ(specs.size(), 1u);
    const auto& d = specs[0];
    EXPECT_EQ(d.id, "dev");
    EXPECT_EQ(d.name, "Bus");
    EXPECT_TRUE(d.enabled);
    EXPECT_FALSE(d.virtualOutputEnabled);
    EXPECT_EQ(d.masterVolume, 3.5f);
    EXPECT_EQ(d.outputChannels, 64u);
    const auto& s = d.sources.at(0);
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.bundleID, "com.example.app");
    EXPECT_EQ(s.pidHint, 4321);
    // A zero that is present is not the same as an absent key: it stays 0 and does not become the
    // fallback of 2.
    EXPECT_EQ(s.channels, 0u);
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.muteWhenCapturing);
    EXPECT_EQ(s.volume, -1.0f);
    const auto& n = d.vst3Nodes.at(0);
    // The separators keep neighbouring fields apart, so text that landed in the wrong field cannot
    // join up to the same result.
    EXPECT_EQ(n.bundlePath + "|" + n.classUID + "|" + n.name + "|" + n.pluginFormat + "|" + n.stateBase64,
              "/p.vst3|AB|EQ|au|AA==");
    EXPECT_EQ(n.inputChannels, 1u);
    EXPECT_EQ(n.outputChannels, 2u);
    EXPECT_FALSE(n.enabled);
    EXPECT_TRUE(n.bypassed);
    const auto& m = d.mixerNodes.at(0);
    EXPECT_EQ(m.name, "Desk");
    EXPECT_FALSE(m.enabled);
    EXPECT_TRUE(m.bypassed);
    EXPECT_EQ(m.masterFader, 1.2f);
    EXPECT_EQ(m.channels.at(0).pan, -1.0f);
    EXPECT_TRUE(m.channels.at(0).muted);
    const auto& o = d.monitors.at(0);
    EXPECT_EQ(o.deviceUID + "|" + o.displayName, "spk|Speakers");
    EXPECT_EQ(o.channels, 1u);
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.volume, 0.25f);
    const auto& w = d.wires.at(0);
    EXPECT_EQ(w.kind, 11);
    EXPECT_EQ(w.srcNodeId + ">" + w.dstNodeId, "m>o");
    EXPECT_EQ(w.srcChannel, 1u);
    EXPECT_EQ(w.dstChannel, 0u);
}

TEST(BridgeUtf8, ValidityRules)
{
    using qev::bridge::IsValidUTF8;
    EXPECT_TRUE(IsValidUTF8(""));
    // The sample covers the multi-byte lengths: two bytes for the German letters, three for the
    // CJK character and four for the emoji.
    EXPECT_TRUE(IsValidUTF8("Grüße, 音, 🎧"));
    EXPECT_FALSE(IsValidUTF8("\xc0\x80"));          // overlong
    // Decoded, these bytes would give U+D800, the first of the surrogates, which UTF-8 may not
    // encode. The next case would give U+110000, one past the last code point.
    EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(IsValidUTF8("\xe2\x82"));          // cut short
    // A continuation byte with no lead byte before it.
    EXPECT_FALSE(IsValidUTF8("\x80"));
}

// With no audio server: empty reports, no driver, a failed ping; nothing
// throws.
TEST(BridgeWithoutServer, ReportsAreEmpty)
{
    QEVAudioEngineBridge bridge;
    EXPECT_EQ(bridge.enumerateAudioDevicesJSON(), "[]");
    EXPECT_EQ(bridge.getTelemetryJSON(), "[]");
    EXPECT_FALSE(bridge.isVirtualDriverLoaded());
    EXPECT_EQ(bridge.virtualDriverVersion(), "");
    // -1 is the failure value here, so callers must test for it before using the result as a time.
    EXPECT_EQ(bridge.measureLoopbackPing("nope-out", "nope-in"), -1);
    // No configuration has been applied, so "none" matches no node. Each query reports that in its
    // own way: false, an empty string or an empty optional.
    EXPECT_FALSE(bridge.openVST3Editor("none", "Title"));
    EXPECT_EQ(bridge.captureVST3StateBase64("none"), "");
    EXPECT_FALSE(bridge.captureVST3ThumbnailPNG("none").has_value());
    // These calls have no result to compare; the test only requires that unknown ids, and stopping
    // when nothing was started, pass without an exception or a crash.
    bridge.setMasterVolume(0.5f, "none");
    bridge.setMixerChannel(3, 0.5f, 0.0f, true, "none", "none");
    bridge.stopAll();
}

TEST(BridgeShared, OneInstance)
{
    QEVAudioEngineBridge* first = nullptr;
    // The other thread may reach shared() at the same time as this one, so first use can be
    // concurrent, and both must still get the same object.
    std::thread other([&] { first = &QEVAudioEngineBridge::shared(); });
    QEVAudioEngineBridge& second = QEVAudioEngineBridge::shared();
    // The join has to come before `first` is read: it guarantees that the other thread's write is
    // finished and visible here.
    other.join();
    EXPECT_EQ(first, &second);
    // The tests above work on local bridges and leave the shared one alone, so these are the
    // values its graph starts with.
    EXPECT_EQ(second.graph().globalBufferSize(), 64u);
    EXPECT_EQ(second.graph().globalSampleRate(), 48000.0);
}

}  // namespace
