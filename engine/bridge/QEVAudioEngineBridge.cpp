// The engine API object: reports, the configuration parser, and forwarding
// to the graph. Every public operation catches at its boundary, so no
// exception leaves the object.
#include "QEVAudioEngineBridge.h"

#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "AppIcon.h"
#include "CoreAudioSystem.h"
#include "ProcessTapCapture.h"
#include "RouterGraph.h"
#include "Utf8.h"
#include "scan/AUPluginScanner.h"
#include "scan/VST3PluginScanner.h"

using nlohmann::json;

namespace {

// ---- Reading a configuration key: a key of another JSON type than the one
// expected counts as absent, so that no value can stop the engine. ----

const json* member(const json& object, const char* key)
{
    // The pointer leads into `object` itself, so it is good only while the parsed document lives
    // and stays unchanged. A key that is present with the value null gives a pointer, not nullptr,
    // and it is the type tests in the readers that turn it into the fallback.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Numbers are not converted to text: {"id": 7} gives the fallback, just as a missing id does.
std::string readText(const json& object, const char* key, const std::string& fallback)
{
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return fallback;
    // The reference avoids a temporary copy. The return then copies the text, so the result
    // outlives the document.
    return value->get_ref<const std::string&>();
}

// Only true and false count. 0, 1 and "true" give the fallback.
bool readBool(const json& object, const char* key, bool fallback)
{
    const json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return fallback;
    return value->get<bool>();
}

// Integers are accepted as well, so "volume": 1 gives 1.0f. Only the range of float is checked
// here: a negative or very large volume, fader or pan passes through unchanged.
float readFloat(const json& object, const char* key, float fallback)
{
    const json* value = member(object, key);
    if (value == nullptr || !value->is_number()) return fallback;
    const double number = value->get<double>();
    // The test must come before the cast, because converting a double beyond the range of float is
    // undefined. 1e39 is a finite double but exceeds the float maximum of about 3.4e38, so it
    // gives the fallback.
    if (!std::isfinite(number) || std::fabs(number) > double(std::numeric_limits<float>::max())) return fallback;
    return static_cast<float>(number);
}

// A whole number within [low, high]; fractional numbers and numbers out of
// range count as absent.
template <class Int>
Int readInteger(const json& object, const char* key, Int fallback)
{
    // The JSON library keeps a number in one of three forms (unsigned, signed, floating point),
    // and each form gets its own range check, made before the value is narrowed to Int.
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    constexpr auto low = std::numeric_limits<Int>::min();
    constexpr auto high = std::numeric_limits<Int>::max();
    // This test has to come first, because is_number_integer() is also true for unsigned values.
    // Reading a value above the int64 maximum as signed would turn it negative.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        // For a 32-bit unsigned Int, 4294967295 is accepted and 4294967296 gives the fallback
        // instead of wrapping round to 0.
        return number <= static_cast<std::uint64_t>(high) ? static_cast<Int>(number) : fallback;
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        // The lower bound is compared as signed and the upper one as unsigned, the latter only for
        // positive numbers, since a negative one cast to unsigned would look huge. With an
        // unsigned Int, low is 0, so -1 gives the fallback.
        if (number < static_cast<std::int64_t>(low) || (number > 0 && static_cast<std::uint64_t>(number) > high))
            return fallback;
        return static_cast<Int>(number);
    }
    // Whole numbers written with a fraction or exponent arrive here: 2.0 and 2e0 both give 2,
    // while 2.5 gives the fallback.
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) return fallback;
        // The limits of the 32-bit types used in this document are exact as double, so a number
        // that passes is certain to fit the cast. The maximum of a 64-bit type is rounded up as a
        // double, so the same test would not prove that for a 64-bit Int.
        if (number < static_cast<double>(low) || number > static_cast<double>(high)) return fallback;
        return static_cast<Int>(number);
    }
    return fallback;
}

// The object elements of the list under `key`; other elements and a value
// that is not a list give nothing.
template <class Fn>
void forEachObject(const json& object, const char* key, Fn&& fn)
{
    // `fn` runs in list order, and skipped elements leave no gap: of [{...}, 5, {...}] the
    // callback sees two objects, one after the other.
    const json* list = member(object, key);
    if (list == nullptr || !list->is_array()) return;
    for (const json& element : *list)
        if (element.is_object()) fn(element);
}

// Nothing is refused here. An object without any known key still gives a source, with empty texts,
// two channels, volume 1 and disabled. Sources, monitors and devices are off unless the
// configuration enables them, while plug-in nodes and mixers are on by default.
qev::SourceSpec parseSource(const json& o)
{
    qev::SourceSpec s;
    s.id = readText(o, "id", "");
    s.kind = readInteger<std::int32_t>(o, "kind", 0);
    s.deviceUID = readText(o, "deviceUID", "");
    s.bundleID = readText(o, "bundleID", "");
    s.pidHint = readInteger<std::int32_t>(o, "pidHint", 0);
    s.displayName = readText(o, "displayName", "");
    s.channels = readInteger<std::uint32_t>(o, "channels", 2);
    s.enabled = readBool(o, "enabled", false);
    s.muteWhenCapturing = readBool(o, "muteWhenCapturing", false);
    s.volume = readFloat(o, "volume", 1.0f);
    return s;
}

qev::VST3NodeSpec parsePluginNode(const json& o)
{
    qev::VST3NodeSpec n;
    n.id = readText(o, "id", "");
    n.bundlePath = readText(o, "bundlePath", "");
    n.classUID = readText(o, "classUID", "");
    n.name = readText(o, "name", "");
    n.pluginFormat = readText(o, "pluginFormat", "vst3");
    // "channels" is only the default for the two directions, so it must be read before them.
    // {"channels": 4, "outputChannels": 2} gives 4 inputs and 2 outputs, and with none of the
    // three keys both are 2.
    const std::uint32_t channels = readInteger<std::uint32_t>(o, "channels", 2);
    n.inputChannels = readInteger<std::uint32_t>(o, "inputChannels", channels);
    n.outputChannels = readInteger<std::uint32_t>(o, "outputChannels", channels);
    n.enabled = readBool(o, "enabled", true);
    n.bypassed = readBool(o, "bypassed", false);
    n.stateBase64 = readText(o, "stateBase64", "");
    return n;
}

qev::MixerNodeSpec parseMixer(const json& o)
{
    qev::MixerNodeSpec m;
    m.id = readText(o, "id", "");
    m.name = readText(o, "name", "Mixer");
    m.enabled = readBool(o, "enabled", true);
    m.bypassed = readBool(o, "bypassed", false);
    m.masterFader = readFloat(o, "masterFader", 0.8f);
    // A strip is known only by its position, since no id is read for it. An element that is not an
    // object is dropped and the later strips move up by one, whereas an empty object holds its
    // place with the default values.
    forEachObject(o, "channels", [&](const json& strip) {
        qev::MixerChannelSpec c;
        c.fader = readFloat(strip, "fader", 0.8f);
        c.pan = readFloat(strip, "pan", 0.0f);
        c.muted = readBool(strip, "muted", false);
        m.channels.push_back(c);
    });
    return m;
}

qev::MonitorSpec parseMonitor(const json& o)
{
    qev::MonitorSpec m;
    m.id = readText(o, "id", "");
    m.deviceUID = readText(o, "deviceUID", "");
    m.displayName = readText(o, "displayName", "");
    m.channels = readInteger<std::uint32_t>(o, "channels", 2);
    m.enabled = readBool(o, "enabled", false);
    m.volume = readFloat(o, "volume", 1.0f);
    return m;
}

// The node ids are taken as they stand. Whether they name a node of the same device is not checked
// while parsing.
qev::WireSpec parseWire(const json& o)
{
    qev::WireSpec w;
    w.id = readText(o, "id", "");
    w.kind = readInteger<std::int32_t>(o, "kind", 0);
    w.srcNodeId = readText(o, "srcNodeId", "");
    w.srcChannel = readInteger<std::uint32_t>(o, "srcChannel", 0);
    w.dstNodeId = readText(o, "dstNodeId", "");
    w.dstChannel = readInteger<std::uint32_t>(o, "dstChannel", 0);
    return w;
}

qev::VirtualDeviceSpec parseDevice(const json& o)
{
    qev::VirtualDeviceSpec d;
    d.id = readText(o, "id", "");
    d.name = readText(o, "name", "");
    d.enabled = readBool(o, "enabled", false);
    d.virtualOutputEnabled = readBool(o, "virtualOutputEnabled", true);
    d.masterVolume = readFloat(o, "masterVolume", 1.0f);
    d.outputChannels = readInteger<std::uint32_t>(o, "outputChannels", 2);
    // Each list is read independently and keeps its order. A missing list, or a value of another
    // type under its key, leaves that part of the device empty without affecting the others.
    forEachObject(o, "sources", [&](const json& e) { d.sources.push_back(parseSource(e)); });
    forEachObject(o, "vst3Nodes", [&](const json& e) { d.vst3Nodes.push_back(parsePluginNode(e)); });
    forEachObject(o, "mixerNodes", [&](const json& e) { d.mixerNodes.push_back(parseMixer(e)); });
    forEachObject(o, "monitors", [&](const json& e) { d.monitors.push_back(parseMonitor(e)); });
    forEachObject(o, "wires", [&](const json& e) { d.wires.push_back(parseWire(e)); });
    return d;
}

// ---- Writing reports ----

// Engine strings go out as text only when they are valid UTF-8.
std::string text(const std::string& s) { return qev::bridge::IsValidUTF8(s) ? s : std::string(); }

// A finished array, or "[]" when it is empty or cannot be serialised.
std::string serialise(const json& array)
{
    // dump() throws on a string that is not valid UTF-8, which would cost the whole report. The
    // writers therefore pass engine strings through text() first, so that one bad name empties
    // only its own field.
    if (!array.is_array() || array.empty()) return "[]";
    try {
        return array.dump();
    } catch (const std::exception&) {
        return "[]";
    }
}

// json::array() makes an empty list come out as [], where a default json value would come out as
// null. A peak that is NaN or infinite is written as null, because JSON has no such numbers.
json peaks(const std::vector<float>& values)
{
    json array = json::array();
    for (float v : values) array.push_back(v);
    return array;
}

// The nested braces become an object because every inner pair starts with a string. An inner
// element of another shape would make the library build an array instead.
json meters(const std::vector<qev::NodeMeterSnapshot>& snapshots)
{
    json array = json::array();
    for (const auto& m : snapshots)
        array.push_back({{"nodeId", text(m.nodeId)},
                         {"channelPeaks", peaks(m.channelPeaks)},
                         {"isMissing", m.isMissing},
                         {"isActive", m.isActive}});
    return array;
}

json telemetryObject(const qev::DeviceTelemetrySnapshot& t)
{
    // Starting from an object keeps the field {} when there are no latencies. Node ids that are
    // not valid UTF-8 all become the key "", so they share one entry.
    json latencies = json::object();
    for (const auto& [nodeId, samples] : t.vst3Latencies) latencies[text(nodeId)] = samples;  // later one stands
    json channels = json::array();
    // A negative channel count is raised to 0 before the cast, as -1 would otherwise be reported
    // as 4294967295.
    for (const auto& c : t.vst3Channels)
        channels.push_back({{"nodeId", text(c.nodeId)},
                            {"inputChannels", static_cast<std::uint32_t>(std::max(c.inputChannels, 0))},
                            {"outputChannels", static_cast<std::uint32_t>(std::max(c.outputChannels, 0))}});
    return {{"deviceId", text(t.deviceId)},
            {"masterPeak", t.masterPeak},
            {"outputChannelPeaks", peaks(t.outputChannelPeaks)},
            {"sourceMeters", meters(t.sourceMeters)},
            {"vst3Meters", meters(t.vst3Meters)},
            {"mixerMeters", meters(t.mixerMeters)},
            {"monitorMeters", meters(t.monitorMeters)},
            {"vst3Latencies", latencies},
            {"vst3Channels", channels},
            {"latency",
             {{"sampleRate", t.sampleRate},
              {"bufferSizeSamples", t.bufferSizeSamples},
              {"inputHardwareSamples", t.inputHardwareSamples},
              {"engineRingSamples", t.engineRingSamples},
              {"vst3PdcSamples", t.vst3PdcSamples},
              {"outputHardwareSamples", t.outputHardwareSamples},
              {"virtualDriverSamples", t.virtualDriverSamples},
              {"totalRoundtripSamples", t.totalRoundtripSamples},
              {"totalRoundtripMs", t.totalRoundtripMs},
              {"virtualBusSamples", t.virtualBusSamples},
              {"virtualBusMs", t.virtualBusMs}}}};
}

// One template serves both scanners, so their record types must have the same field names.
// `format` is the same for the whole list and uses the key that parsePluginNode reads back, so a
// reported plug-in can be put into a configuration with its format.
template <class Info>
std::string pluginReport(const std::vector<Info>& records, const char* format)
{
    json array = json::array();
    for (const auto& p : records)
        array.push_back({{"uid", text(p.uid)},
                         {"name", text(p.name)},
                         {"vendor", text(p.vendor)},
                         {"category", text(p.category)},
                         {"version", text(p.version)},
                         {"bundlePath", text(p.bundlePath)},
                         {"pluginFormat", format}});
    return serialise(array);
}

}  // namespace

// ---- Life cycle ----

QEVAudioEngineBridge& QEVAudioEngineBridge::shared()
{
    // Created once, thread-safe, and deliberately never destroyed: device
    // clients and IO threads may still be winding down while static
    // destructors run at exit.
    static QEVAudioEngineBridge* const instance = new QEVAudioEngineBridge();
    // Since the instance is never destroyed, its destructor never calls stopAll(). If audio has to
    // stop before the process exits, stopAll() must be called explicitly.
    return *instance;
}

// Empty settings mean that the installation uses its default places.
QEVAudioEngineBridge::QEVAudioEngineBridge() : QEVAudioEngineBridge(QEVDriverInstallSettings{}) {}

QEVAudioEngineBridge::QEVAudioEngineBridge(QEVDriverInstallSettings installSettings)
    : _graph(std::make_unique<qev::RouterGraph>()), _installSettings(std::move(installSettings))
{
}

// The graph is stopped while it is still whole, before the member is destroyed. The catch is
// needed because an exception that leaves a destructor ends the process. An earlier stopAll() does
// not prevent this second call.
QEVAudioEngineBridge::~QEVAudioEngineBridge()
{
    try {
        _graph->stopAll();
    } catch (...) {
    }
}

// ---- Driver state ----

bool QEVAudioEngineBridge::isVirtualDriverLoaded()
{
    // The null pointer says that the version text is not wanted. An error while asking counts as
    // not loaded.
    try {
        return qev::CoreAudioSystem::isDriverInstalledAndLoaded(nullptr);
    } catch (...) {
        return false;
    }
}

std::string QEVAudioEngineBridge::virtualDriverVersion()
{
    try {
        std::string version;
        // The version is used only after a positive answer, so a text left behind by a failed
        // query is not reported.
        if (!qev::CoreAudioSystem::isDriverInstalledAndLoaded(&version)) return "";
        return text(version);
    } catch (...) {
        return "";
    }
}

// ---- Reports ----

std::string QEVAudioEngineBridge::enumerateAudioDevicesJSON()
{
    try {
        // A device whose name or UID is not valid UTF-8 stays in the list with that field empty.
        // An exception while building drops the whole list, so a caller cannot tell "[]" after a
        // failure from "[]" for no devices.
        json array = json::array();
        for (const auto& d : qev::CoreAudioSystem::enumerateDevices(false))
            array.push_back({{"deviceID", d.deviceID},
                             {"uid", text(d.uid)},
                             {"name", text(d.name)},
                             {"manufacturer", text(d.manufacturer)},
                             {"inputChannels", d.inputChannels},
                             {"outputChannels", d.outputChannels},
                             {"sampleRate", d.sampleRate},
                             {"bufferFrameSize", d.bufferFrameSize},
                             {"inputLatencyFrames", d.inputLatencyFrames},
                             {"outputLatencyFrames", d.outputLatencyFrames},
                             {"isVirtualDriver", d.isVirtualDriver}});
        return serialise(array);
    } catch (...) {
        return "[]";
    }
}

std::string QEVAudioEngineBridge::enumerateRunningAppsJSON()
{
    try {
        // Entries keep the order in which the enumeration delivers them; nothing is sorted here.
        json array = json::array();
        for (const auto& a : qev::ProcessTapCapture::enumerateAudioProcesses())
            array.push_back({{"pid", a.pid},
                             {"bundleID", text(a.bundleID)},
                             {"name", text(a.name)},
                             {"isAudioRunning", a.isAudioRunning}});
        return serialise(array);
    } catch (...) {
        return "[]";
    }
}

std::string QEVAudioEngineBridge::scanVST3PluginsJSON()
{
    try {
        return pluginReport(qev::VST3PluginScanner::scanSystemPlugins(), "vst3");
    } catch (...) {
        return "[]";
    }
}

std::string QEVAudioEngineBridge::scanAUPluginsJSON()
{
    try {
        return pluginReport(qev::AUPluginScanner::scanSystemPlugins(), "au");
    } catch (...) {
        return "[]";
    }
}

std::optional<std::vector<uint8_t>> QEVAudioEngineBridge::iconPNGForBundleID(const std::string& bundleID)
{
    try {
        return qev::bridge::AppIconPNG(bundleID);
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Configuration ----

std::optional<std::vector<qev::VirtualDeviceSpec>> QEVAudioEngineBridge::parseConfigurationJSON(
    const std::string& jsonText)
{
    try {
        // The bytes are checked before parsing, so input in another encoding is refused as a whole
        // instead of giving damaged ids or paths.
        if (!qev::bridge::IsValidUTF8(jsonText)) return std::nullopt;
        // With exceptions off, a syntax error gives a discarded value, which the next line must
        // test before the document is used.
        const json document = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
        if (document.is_discarded() || !document.is_array()) return std::nullopt;
        // An empty vector and an empty optional mean different things. "[]" is a valid
        // configuration without devices, while "{}" is an input fault. In [1, {"id": "a"}] the
        // number is skipped and one device remains.
        std::vector<qev::VirtualDeviceSpec> specs;
        for (const json& element : document)
            if (element.is_object()) specs.push_back(parseDevice(element));
        return specs;
    } catch (...) {
        return std::nullopt;
    }
}

bool QEVAudioEngineBridge::applyConfigurationJSON(const std::string& jsonText)
{
    // The text is parsed completely before the graph is touched, so faulty input leaves the
    // running configuration as it was. "[]" passes the test below and reaches the graph as a
    // configuration with no devices.
    auto specs = parseConfigurationJSON(jsonText);
    if (!specs) return false;
    // What the graph could not start shows in the telemetry; a configuration
    // the graph gave up on half way was not applied.
    try {
        _graph->applyConfiguration(*specs);
    } catch (...) {
        return false;
    }
    return true;
}

// There is no result, so a failure in the graph goes unnoticed by the caller. The same holds for
// the live setters below.
void QEVAudioEngineBridge::setBufferSize(uint32_t frames, double sampleRate)
{
    try {
        _graph->setGlobalAudioSettings(frames, sampleRate);
    } catch (...) {
    }
}

void QEVAudioEngineBridge::setMasterVolume(float volume, const std::string& deviceID)
{
    try {
        _graph->setDeviceMasterVolume(deviceID, volume);
    } catch (...) {
    }
}

void QEVAudioEngineBridge::setSourceVolume(float volume, const std::string& sourceID, const std::string& deviceID)
{
    try {
        // The graph takes the ids from the outside in and the value last, the reverse of this
        // object's order. Both ids are strings, so the compiler would not notice if they were
        // exchanged.
        _graph->setSourceVolume(deviceID, sourceID, volume);
    } catch (...) {
    }
}

void QEVAudioEngineBridge::setMonitorVolume(float volume, const std::string& monitorID, const std::string& deviceID)
{
    try {
        _graph->setMonitorVolume(deviceID, monitorID, volume);
    } catch (...) {
    }
}

// The three values of a strip travel together. A caller that changes only the fader must also pass
// the current pan and mute state, or it overwrites them.
void QEVAudioEngineBridge::setMixerChannel(uint32_t index, float fader, float pan, bool muted,
                                           const std::string& mixerID, const std::string& deviceID)
{
    try {
        _graph->setMixerChannelParams(deviceID, mixerID, index, fader, pan, muted);
    } catch (...) {
    }
}

void QEVAudioEngineBridge::setMixerMasterFader(float fader, const std::string& mixerID, const std::string& deviceID)
{
    try {
        _graph->setMixerMasterFader(deviceID, mixerID, fader);
    } catch (...) {
    }
}

void QEVAudioEngineBridge::setMixerBypassed(bool bypassed, const std::string& mixerID, const std::string& deviceID)
{
    try {
        _graph->setMixerBypassed(deviceID, mixerID, bypassed);
    } catch (...) {
    }
}

void QEVAudioEngineBridge::stopAll()
{
    try {
        _graph->stopAll();
    } catch (...) {
    }
}

void QEVAudioEngineBridge::refreshApplicationCaptures()
{
    try {
        _graph->refreshApplicationCaptures();
    } catch (...) {
    }
}

// ---- Plug-in access ----

bool QEVAudioEngineBridge::openVST3Editor(const std::string& instanceID, const std::string& title)
{
    try {
        return _graph->openVST3Editor(instanceID, title);
    } catch (...) {
        return false;
    }
}

std::string QEVAudioEngineBridge::captureVST3StateBase64(const std::string& instanceID)
{
    try {
        // Text that is not valid UTF-8 becomes "", which the caller sees as no state.
        return text(_graph->captureVST3StateBase64(instanceID));
    } catch (...) {
        return "";
    }
}

std::optional<std::vector<uint8_t>> QEVAudioEngineBridge::captureVST3ThumbnailPNG(const std::string& instanceID)
{
    try {
        auto bytes = _graph->captureVST3ThumbnailPNG(instanceID);
        // An empty byte list becomes an empty optional, so callers need one test only and never
        // receive an image of zero bytes.
        if (bytes.empty()) return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Telemetry and ping ----

std::string QEVAudioEngineBridge::getTelemetryJSON()
{
    try {
        // The report is all or nothing: an exception in any device's entry gives "[]", not a
        // shortened list.
        json array = json::array();
        for (const auto& t : _graph->getTelemetrySnapshots()) array.push_back(telemetryObject(t));
        return serialise(array);
    } catch (...) {
        return "[]";
    }
}

int32_t QEVAudioEngineBridge::measureLoopbackPing(const std::string& outputUID, const std::string& inputUID)
{
    try {
        // The graph's own result is passed on unchanged, and an exception is turned into the
        // failure value -1.
        return _graph->measureLoopbackPing(outputUID, inputUID);
    } catch (...) {
        return -1;
    }
}
