// The engine API object against the audio-server stand-in with the driver,
// in the stepped clock: a routing document written by the document model
// applies through the bridge, and its reports read back through the
// document model's report records with the values the engine holds; the
// live setters change the level an application records from the virtual
// device and the level a monitor plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CoreAudioSystem.h"
#include "QEVAudioEngineBridge.h"
#include "RouterGraph.h"
#include "scan/AUPluginScanner.h"
#include "hal/HalServer.h"
#include "hal/HalTesting.h"
#include "model/ModelJson.h"

namespace {

namespace fs = std::filesystem;
using namespace tandrel;

// The signals make the expected levels computable. "sim.mic" is a sine that peaks at 0.5, for the
// meters; "sim.dc" loops one sample, 1.0 x 0.5, and so holds a constant 0.5 that can be compared
// almost exactly. Two visible outputs let two virtual devices each have a monitor of their own,
// and "sim.hidden" is there to be absent from the device report.
constexpr char kDevices[] = R"({
  "defaultInput": "sim.mic", "defaultOutput": "sim.speakers",
  "devices": [
    {"uid": "sim.mic", "name": "Mic", "manufacturer": "Sim", "input": {"streams": [2], "latency": 12, "safetyOffset": 4,
      "signal": {"type": "sine", "amplitude": 0.5}}},
    {"uid": "sim.speakers", "name": "Speakers", "output": {"streams": [2], "latency": 20, "safetyOffset": 8}},
    {"uid": "sim.hidden", "name": "Hidden", "hidden": true, "output": {"streams": [2]}},
    {"uid": "sim.phones", "name": "Phones", "output": {"streams": [2], "latency": 0, "safetyOffset": 0}},
    {"uid": "sim.dc", "name": "Level", "input": {"streams": [2], "latency": 0, "safetyOffset": 0,
      "signal": {"type": "samples", "samples": [1.0], "loop": true, "amplitude": 0.5}}}
  ]})";

// Runs each test against a fresh server with its own storage folder. The bridge is built with the
// fixture, before SetUp starts the server, and has to be gone before TearDown stops it.
class BridgeEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/qev-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        // The temporary stream closes at the end of this statement, so the whole text is written
        // out before the server is given the path.
        std::ofstream(root / "devices.json") << kDevices;
        // The settings hold plain character pointers. These strings are named so that they live
        // until HalServerStart returns; c_str() of a temporary would dangle by then. The plug-in
        // folder is the parent of the driver bundle, which is how the driver comes to be loaded in
        // the tests.
        const std::string plugIns = fs::path(QEV_DRIVER_BUNDLE_DIR).parent_path().string();
        const std::string storage = root.string();
        const std::string deviceFile = (root / "devices.json").string();
        HalServerSettings s;
        HalServerSettingsInit(&s);
        s.plugInFolder = plugIns.c_str();
        s.storageFolder = storage.c_str();
        s.deviceFile = deviceFile.c_str();
        s.clockMode = kHalClockStepped;
        s.realTimePriority = false;
        ASSERT_EQ(HalServerStart(&s), kHalNoError);
    }
    void TearDown() override
    {
        // The order matters: the engine goes while its server still runs, then the launched test
        // processes, then the server, and last the folder it was given for storage. GoogleTest
        // calls TearDown even when an ASSERT in SetUp failed, hence the check for a running server
        // and the ignored removal error.
        bridge.reset();
        HalTestProcessExitAll();
        if (HalServerIsRunning()) HalServerStop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Milliseconds to nanoseconds: 300 becomes 300,000,000. The cast comes before the
    // multiplication because an int product would overflow from 2148 ms on. A failing ASSERT
    // leaves only this function, so the calling test goes on with the failure recorded.
    static void Run(int milliseconds) { ASSERT_EQ(HalClockAdvance(uint64_t(milliseconds) * 1'000'000), kHalNoError); }

    static WireModel wire(WireKind kind, std::string src, int64_t sc, std::string dst, int64_t dc)
    {
        return WireModel{.kind = kind, .srcNodeId = src, .srcChannel = sc, .dstNodeId = dst, .dstChannel = dc};
    }

    // The document: the microphone through a mixer to the virtual output
    // and to the speakers.
    static std::vector<VirtualDeviceModel> Document()
    {
        VirtualDeviceModel::Fields d;
        d.id = "bus";
        d.name = "Bus";
        d.masterVolume = 0.9f;
        d.sources = {SourceModel({.id = "mic", .kind = SourceKind::hardware, .deviceUID = "sim.mic",
                                  .displayName = "Mic", .volume = 0.8f, .canvasX = 12.0})};
        MixerNodeModel::Fields m;
        m.id = "mix";
        m.name = "Desk";
        // The faders in these tests fit a gain of (fader / 0.8) squared: 0.8 gives 1 and 0.4 gives
        // 0.5 x 0.5 = 0.25. The hard left and right pans keep each strip in one output channel.
        m.channels = {MixerChannelModel({.fader = 0.8f, .pan = -1.0f}), MixerChannelModel({.fader = 0.4f, .pan = 1.0f})};
        d.mixerNodes = {MixerNodeModel(m)};
        d.monitors = {MonitorModel({.id = "spk", .deviceUID = "sim.speakers", .displayName = "Speakers",
                                    .volume = 0.5f})};
        d.wires = {wire(WireKind::sourceToMixer, "mic", 0, "mix", 0), wire(WireKind::sourceToMixer, "mic", 1, "mix", 1),
                   wire(WireKind::mixerToVirtualOut, "mix", 0, "", 0), wire(WireKind::mixerToVirtualOut, "mix", 1, "", 1),
                   wire(WireKind::mixerToPhysicalOut, "mix", 0, "spk", 0),
                   wire(WireKind::mixerToPhysicalOut, "mix", 1, "spk", 1)};
        d.presetGuideKind = "custom";
        d.virtualOutputCanvasX = 400.0;
        return {VirtualDeviceModel(d)};
    }

    static void ExpectMeters(const std::vector<NodeMeterDTO>& read, const std::vector<qev::NodeMeterSnapshot>& held)
    {
        // A fatal check, as the loop indexes held by the size of read. The peaks are compared for
        // equality, so the telemetry text has to carry each float without loss.
        ASSERT_EQ(read.size(), held.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].nodeId, held[i].nodeId);
            EXPECT_EQ(read[i].channelPeaks, held[i].channelPeaks) << read[i].nodeId;
            EXPECT_EQ(read[i].isMissing, held[i].isMissing) << read[i].nodeId;
            EXPECT_EQ(read[i].isActive, held[i].isActive) << read[i].nodeId;
        }
    }

    fs::path root;
    std::unique_ptr<QEVAudioEngineBridge> bridge = std::make_unique<QEVAudioEngineBridge>();
};

TEST_F(BridgeEngine, DocumentAppliesAndTelemetryReadsBack)
{
    EXPECT_TRUE(bridge->isVirtualDriverLoaded());
    EXPECT_EQ(bridge->virtualDriverVersion(), "1.0.0");
    EXPECT_EQ(bridge->getTelemetryJSON(), "[]");

    auto text = encodeDevices(Document());
    ASSERT_TRUE(text.ok());
    bridge->setBufferSize(128, 48000.0);
    ASSERT_TRUE(bridge->applyConfigurationJSON(*text));
    Run(300);

    auto read = decodeTelemetry(bridge->getTelemetryJSON());
    ASSERT_TRUE(read.ok());
    // Taken straight from the graph with no Run since the text was read. The clock has not been
    // advanced between the two, so both describe the same moment and can be compared for equality;
    // a Run in between could move the peaks.
    const auto held = bridge->graph().getTelemetrySnapshots();
    ASSERT_EQ(read->size(), 1u);
    ASSERT_EQ(held.size(), 1u);
    const DeviceTelemetryDTO& t = read->front();
    const qev::DeviceTelemetrySnapshot& h = held.front();
    EXPECT_EQ(t.deviceId, "bus");
    EXPECT_EQ(t.masterPeak, h.masterPeak);
    EXPECT_EQ(t.outputChannelPeaks, h.outputChannelPeaks);
    ExpectMeters(t.sourceMeters, h.sourceMeters);
    ExpectMeters(t.vst3Meters, h.vst3Meters);
    ExpectMeters(t.mixerMeters, h.mixerMeters);
    ExpectMeters(t.monitorMeters, h.monitorMeters);
    EXPECT_TRUE(t.vst3Latencies.empty());
    EXPECT_TRUE(t.vst3Channels.empty());
    EXPECT_EQ(t.latency.sampleRate, h.sampleRate);
    EXPECT_EQ(t.latency.bufferSizeSamples, h.bufferSizeSamples);
    EXPECT_EQ(t.latency.inputHardwareSamples, h.inputHardwareSamples);
    EXPECT_EQ(t.latency.engineRingSamples, h.engineRingSamples);
    EXPECT_EQ(t.latency.vst3PdcSamples, h.vst3PdcSamples);
    EXPECT_EQ(t.latency.outputHardwareSamples, h.outputHardwareSamples);
    EXPECT_EQ(t.latency.virtualDriverSamples, h.virtualDriverSamples);
    EXPECT_EQ(t.latency.totalRoundtripSamples, h.totalRoundtripSamples);
    EXPECT_EQ(t.latency.totalRoundtripMs, h.totalRoundtripMs);
    EXPECT_EQ(t.latency.virtualBusSamples, h.virtualBusSamples);
    EXPECT_EQ(t.latency.virtualBusMs, h.virtualBusMs);

    // What the engine measured: the document's settings reached it.
    EXPECT_EQ(t.latency.bufferSizeSamples, 128);
    ASSERT_EQ(t.sourceMeters.size(), 1u);
    EXPECT_EQ(t.sourceMeters[0].nodeId, "mic");
    EXPECT_TRUE(t.sourceMeters[0].isActive);
    // The sine peaks at 0.5 and the source volume is 0.8, so the meter should show 0.4. The
    // tolerance covers samples that fall just beside the crest of the wave.
    EXPECT_NEAR(t.sourceMeters[0].channelPeaks.at(0), 0.5f * 0.8f, 0.01f);
    ASSERT_EQ(t.monitorMeters.size(), 1u);
    EXPECT_FALSE(t.monitorMeters[0].isMissing);
    // The left strip is at unity: 0.4 x master volume 0.9 = 0.36. The right one alone would come
    // to 0.4 x 0.25 x 0.9 = 0.09 and miss the bound, so this needs the louder strip's signal.
    EXPECT_GT(t.masterPeak, 0.1f);
    ASSERT_EQ(t.mixerMeters.size(), 1u);
    EXPECT_EQ(t.mixerMeters[0].nodeId, "mix");

    // The graph took the document's values.
    const auto specs = QEVAudioEngineBridge::parseConfigurationJSON(*text);
    ASSERT_TRUE(specs.has_value());
    ASSERT_EQ(specs->size(), 1u);
    EXPECT_EQ(specs->at(0).mixerNodes.at(0).channels.size(), 8u);  // the model writes all eight strips
    EXPECT_EQ(specs->at(0).mixerNodes.at(0).channels.at(1).fader, 0.4f);
    EXPECT_EQ(specs->at(0).masterVolume, 0.9f);

    // An empty list tears every runtime down.
    ASSERT_TRUE(bridge->applyConfigurationJSON("[]"));
    EXPECT_EQ(bridge->getTelemetryJSON(), "[]");
}

TEST_F(BridgeEngine, PluginNodeThatDoesNotLoadIsReportedMissing)
{
    // Written by hand to be sparse and partly malformed: a bare 17 among the wires, a last wire
    // without a destination node, and a bundle path where no plug-in is. None of these may make
    // the apply fail; the plug-in's absence shows in the telemetry instead.
    ASSERT_TRUE(bridge->applyConfigurationJSON(
        R"([{"id":"d","enabled":true,"vst3Nodes":[{"id":"fx","bundlePath":"/nowhere/none.vst3","classUID":"00"}],
             "sources":[{"id":"s","deviceUID":"sim.mic","enabled":true}],
             "wires":[{"kind":2,"srcNodeId":"s","dstNodeId":"fx"}, 17, {"kind":4,"srcNodeId":"fx"}]}])"));
    Run(50);
    auto read = decodeTelemetry(bridge->getTelemetryJSON());
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    ASSERT_EQ(read->front().vst3Meters.size(), 1u);
    EXPECT_EQ(read->front().vst3Meters[0].nodeId, "fx");
    EXPECT_TRUE(read->front().vst3Meters[0].isMissing);
    EXPECT_FALSE(bridge->openVST3Editor("fx", "Editor"));
    EXPECT_EQ(bridge->captureVST3StateBase64("fx"), "");
    EXPECT_FALSE(bridge->captureVST3ThumbnailPNG("fx").has_value());
}

TEST_F(BridgeEngine, DeviceAndApplicationReportsReadBack)
{
    auto devices = decodeAudioDevices(bridge->enumerateAudioDevicesJSON());
    ASSERT_TRUE(devices.ok());
    const auto held = qev::CoreAudioSystem::enumerateDevices(false);
    ASSERT_EQ(devices->size(), held.size());
    bool sawDriver = false;
    for (size_t i = 0; i < held.size(); ++i) {
        const auto& d = (*devices)[i];
        EXPECT_EQ(d.deviceID, held[i].deviceID);
        EXPECT_EQ(d.uid, held[i].uid);
        EXPECT_EQ(d.name, held[i].name);
        EXPECT_EQ(d.manufacturer, held[i].manufacturer);
        EXPECT_EQ(d.inputChannels, held[i].inputChannels);
        EXPECT_EQ(d.outputChannels, held[i].outputChannels);
        EXPECT_EQ(d.sampleRate, held[i].sampleRate);
        EXPECT_EQ(d.bufferFrameSize, held[i].bufferFrameSize);
        EXPECT_EQ(d.inputLatencyFrames, held[i].inputLatencyFrames);
        EXPECT_EQ(d.outputLatencyFrames, held[i].outputLatencyFrames);
        EXPECT_EQ(d.isVirtualDriver, held[i].isVirtualDriver);
        // Fails by itself if the device marked hidden in kDevices gets into both lists, which the
        // pairwise checks above would accept.
        EXPECT_NE(d.uid, "sim.hidden");
        sawDriver = sawDriver || d.isVirtualDriver;
    }
    EXPECT_TRUE(sawDriver);
    const std::string text = bridge->enumerateAudioDevicesJSON();
    // A search of the raw text, because a decoder that skips unknown keys could hide them.
    for (const char* unreported : {"inputSafetyOffset", "outputSafetyOffset", "transportType"})
        EXPECT_EQ(text.find(unreported), std::string::npos) << unreported;

    EXPECT_EQ(bridge->enumerateRunningAppsJSON(), "[]");
    HalTestProcessSpec spec;
    spec.bundleID = "com.example.player";
    spec.name = "Player \"Ü\"";
    spec.activationPolicy = kHalActivationPolicyRegular;
    spec.audioObject = true;
    pid_t pid = 0;
    ASSERT_EQ(HalTestProcessLaunch(spec, &pid), kHalNoError);
    auto apps = decodeRunningApps(bridge->enumerateRunningAppsJSON());
    ASSERT_TRUE(apps.ok());
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ(apps->front().pid, pid);
    EXPECT_EQ(apps->front().bundleID, "com.example.player");
    EXPECT_EQ(apps->front().name, "Player \"Ü\"");
    EXPECT_FALSE(apps->front().isAudioRunning);
}

TEST_F(BridgeEngine, AudioUnitScanReadsBack)
{
    auto plugins = decodePlugins(bridge->scanAUPluginsJSON());
    ASSERT_TRUE(plugins.ok());
    const auto held = qev::AUPluginScanner::scanSystemPlugins();
    ASSERT_EQ(plugins->size(), held.size());
    ASSERT_FALSE(held.empty());  // the built-in effects
    for (size_t i = 0; i < held.size(); ++i) {
        const auto& p = (*plugins)[i];
        EXPECT_EQ(p.uid, held[i].uid);
        EXPECT_EQ(p.name, held[i].name);
        EXPECT_EQ(p.vendor, held[i].vendor);
        EXPECT_EQ(p.category, held[i].category);
        EXPECT_EQ(p.version, held[i].version);
        EXPECT_EQ(p.bundlePath, held[i].bundlePath);
        EXPECT_EQ(p.pluginFormat, "au");
        EXPECT_TRUE(p.isAU());
    }
}

// The live setters, each with the ids of one node of a running device: the
// level an application records from the virtual device and the level the
// monitor plays, both stereo.
struct Levels {
    std::array<float, 2> bus, monitor;
};

struct LiveSetterCase {
    const char* name;
    std::function<void(QEVAudioEngineBridge&)> set;
    Levels expected;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const LiveSetterCase& c, std::ostream* os) { *os << c.name; }

class BridgeLiveSetter : public BridgeEngine, public ::testing::WithParamInterface<LiveSetterCase> {
protected:
    // Two devices whose nodes have the same ids, each a steady 0.5 on both
    // channels of "sim.dc" through the mixer (strips at fader 0.4, gain 0.25,
    // panned hard left and right) to its virtual output and to its own
    // monitor: 0.125 everywhere. "other" comes first, so a setter that found
    // the node without the device would reach it first.
    static std::vector<VirtualDeviceModel> LiveDocument()
    {
        // Both devices come from one recipe, so they differ in their ids and monitor device alone.
        // The monitor devices have to differ: on a shared one the capture would hear both virtual
        // devices at once.
        const auto device = [](std::string id, std::string monitorUID) {
            VirtualDeviceModel::Fields d;
            d.id = id;
            d.name = id;
            d.sources = {SourceModel({.id = "mic", .kind = SourceKind::hardware, .deviceUID = "sim.dc",
                                      .displayName = "Level"})};
            MixerNodeModel::Fields m;
            m.id = "mix";
            m.channels = {MixerChannelModel({.fader = 0.4f, .pan = -1.0f}),
                          MixerChannelModel({.fader = 0.4f, .pan = 1.0f})};
            d.mixerNodes = {MixerNodeModel(m)};
            d.monitors = {MonitorModel({.id = "spk", .deviceUID = monitorUID, .displayName = "Monitor"})};
            for (int64_t c = 0; c < 2; ++c) {
                d.wires.push_back(wire(WireKind::sourceToMixer, "mic", c, "mix", c));
                d.wires.push_back(wire(WireKind::mixerToVirtualOut, "mix", c, "", c));
                d.wires.push_back(wire(WireKind::mixerToPhysicalOut, "mix", c, "spk", c));
            }
            return VirtualDeviceModel(d);
        };
        return {device("other", "sim.phones"), device("bus", "sim.speakers")};
    }

    // The last 10 ms an application recorded from the virtual device of
    // `deviceId` and `monitorUID` played, after 100 ms of audio; each channel
    // must be steady.
    static Levels Measure(const std::string& deviceId, const char* monitorUID)
    {
        const HalObjectID app = qev::CoreAudioSystem::findDeviceByUID("com.qev.virodazarov.vdev." + deviceId);
        const HalObjectID speakers = qev::CoreAudioSystem::findDeviceByUID(monitorUID);
        EXPECT_NE(app, 0u);
        HalTestAppClientConfig config;
        config.record = true;
        config.maxRecordFrames = 48000;
        HalTestAppClient* recorder = nullptr;
        EXPECT_EQ(HalTestAppClientCreate(app, config, &recorder), kHalNoError);
        EXPECT_EQ(HalTestCaptureStart(speakers, 48000), kHalNoError);
        EXPECT_EQ(HalTestAppClientStart(recorder), kHalNoError);
        Run(100);
        EXPECT_EQ(HalTestAppClientStop(recorder), kHalNoError);
        EXPECT_EQ(HalTestCaptureStop(speakers), kHalNoError);
        HalTestRecording bus, monitor;
        EXPECT_EQ(HalTestAppClientReadRecording(recorder, &bus), kHalNoError);
        EXPECT_EQ(HalTestCaptureRead(speakers, &monitor), kHalNoError);
        HalTestAppClientDestroy(recorder);
        const auto steady = [](const HalTestRecording& r, const char* what) {
            // Stays at -1 when the recording is unusable. No expected level is negative, so the
            // comparison in ExpectLevels fails as well instead of passing by chance.
            std::array<float, 2> level{-1.0f, -1.0f};
            const uint64_t frames = r.frames(), tail = 480;
            // Has to come before the loop. The subtraction below is unsigned: 300 - 480 would wrap
            // to a huge start index, the loop would not run, and high - low would be negative,
            // which the steadiness check accepts. Channel 1 must also exist to be read.
            if (r.channels < 2 || frames < tail) {
                ADD_FAILURE() << what << ": " << frames << " frames of " << r.channels << " channels";
                return level;
            }
            for (uint32_t c = 0; c < 2; ++c) {
                float low = 1e9f, high = -1e9f;
                // Samples are interleaved: frame 10 of channel 1 in a stereo recording is
                // samples[21]. Of 4800 frames only 4320 to 4799 are read, which leaves the signal
                // 90 ms to settle.
                for (uint64_t i = frames - tail; i < frames; ++i) {
                    low = std::min(low, r.samples[i * r.channels + c]);
                    high = std::max(high, r.samples[i * r.channels + c]);
                }
                // A constant input keeps low and high within 1e-5 of each other; a level still
                // moving towards a new value would spread them apart.
                EXPECT_LT(high - low, 1e-5f) << what << " channel " << c << " is not steady";
                level[c] = high;
            }
            return level;
        };
        return {steady(bus, "virtual device"), steady(monitor, "monitor")};
    }

    static void ExpectLevels(const Levels& got, const Levels& want)
    {
        for (int c = 0; c < 2; ++c) {
            // The tolerance is well under the smallest expected level, 0.0078125, so silence does
            // not pass for a quiet signal.
            EXPECT_NEAR(got.bus[c], want.bus[c], 1e-4f) << "virtual device channel " << c;
            EXPECT_NEAR(got.monitor[c], want.monitor[c], 1e-4f) << "monitor channel " << c;
        }
    }
};

// Each setter names device "bus"; the device "other", with nodes of the
// same ids, keeps its levels.
TEST_P(BridgeLiveSetter, ChangesTheLevelOfTheNodeItNamesInTheDeviceItNames)
{
    // The product 0.5 x 0.25 leaves no room for another factor, so the source, master and monitor
    // volumes that LiveDocument does not set must all count as 1.
    const Levels applied{{0.125f, 0.125f}, {0.125f, 0.125f}};
    auto text = encodeDevices(LiveDocument());
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(bridge->applyConfigurationJSON(*text));
    HalServerWaitIdle();
    Run(50);
    {
        SCOPED_TRACE("as applied");
        // Measured before the setter as well, so that a pass afterwards shows a change, or none
        // for "other", and not a level that was there from the start.
        ExpectLevels(Measure("bus", "sim.speakers"), applied);
        ExpectLevels(Measure("other", "sim.phones"), applied);
    }
    // Called on the running graph with no second apply. Measure then runs 100 ms and judges the
    // last 10, which gives the new value time to take effect.
    GetParam().set(*bridge);
    {
        SCOPED_TRACE("after the setter, the named device");
        ExpectLevels(Measure("bus", "sim.speakers"), GetParam().expected);
    }
    SCOPED_TRACE("after the setter, the other device");
    ExpectLevels(Measure("other", "sim.phones"), applied);
}

// The expected levels start from 0.5 x 0.25 = 0.125. Master volume 0.5 halves both outputs to
// 0.0625, so it acts on the monitor too; source volume 0.25 gives 0.03125 on both; monitor volume
// 0.5 touches the monitor alone. Strip 0 at unity gives 0.5 on the left only. The mixer's master
// fader multiplies the strip gain: 0.125 / 16 = 0.0078125. The names become test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Setters, BridgeLiveSetter,
    ::testing::Values(
        LiveSetterCase{"MasterVolume", [](QEVAudioEngineBridge& b) { b.setMasterVolume(0.5f, "bus"); },
                       {{0.0625f, 0.0625f}, {0.0625f, 0.0625f}}},
        LiveSetterCase{"SourceVolume", [](QEVAudioEngineBridge& b) { b.setSourceVolume(0.25f, "mic", "bus"); },
                       {{0.03125f, 0.03125f}, {0.03125f, 0.03125f}}},
        LiveSetterCase{"MonitorVolume", [](QEVAudioEngineBridge& b) { b.setMonitorVolume(0.5f, "spk", "bus"); },
                       {{0.125f, 0.125f}, {0.0625f, 0.0625f}}},
        // Fader 0.8 is unity; strip 1 stays as it was.
        LiveSetterCase{"MixerChannel",
                       [](QEVAudioEngineBridge& b) { b.setMixerChannel(0, 0.8f, -1.0f, false, "mix", "bus"); },
                       {{0.5f, 0.125f}, {0.5f, 0.125f}}},
        // Fader 0.2 gives a gain of 1/16.
        LiveSetterCase{"MixerMasterFader", [](QEVAudioEngineBridge& b) { b.setMixerMasterFader(0.2f, "mix", "bus"); },
                       {{0.0078125f, 0.0078125f}, {0.0078125f, 0.0078125f}}},
        // Bypassed, the mixer passes its even strips left and its odd strips
        // right without faders or pans.
        LiveSetterCase{"MixerBypassed", [](QEVAudioEngineBridge& b) { b.setMixerBypassed(true, "mix", "bus"); },
                       {{0.5f, 0.5f}, {0.5f, 0.5f}}}),
    [](const ::testing::TestParamInfo<LiveSetterCase>& info) { return std::string(info.param.name); });

#ifdef TANDREL_TEST_GAIN_BUNDLE
TEST_F(BridgeEngine, VST3ScanReadsBack)
{
    const fs::path home = root / "home";
    fs::create_directories(home / ".vst3");
    // The canonical path is absolute; a relative target would be resolved from the .vst3 folder.
    // TearDown's remove_all deletes the link, not the bundle it points to.
    fs::create_directory_symlink(fs::canonical(TANDREL_TEST_GAIN_BUNDLE), home / ".vst3" / "TandrelGain.vst3");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    auto plugins = decodePlugins(bridge->scanVST3PluginsJSON());
    // Put back before the first ASSERT, which on failure would leave the test with HOME still
    // pointing into root.
    if (oldHome) setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(plugins.ok());
    const auto it = std::find_if(plugins->begin(), plugins->end(), [](const VST3PluginDTO& p) {
        return p.bundlePath.find("TandrelGain.vst3") != std::string::npos;
    });
    ASSERT_NE(it, plugins->end());
    EXPECT_EQ(it->pluginFormat, "vst3");
    EXPECT_FALSE(it->name.empty());
    EXPECT_FALSE(it->uid.empty());
}
#endif

}  // namespace
