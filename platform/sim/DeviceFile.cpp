/*
 * Turns the JSON description of a set of simulated audio devices into checked specs, from a text,
 * a file or a built-in default. Loading a file reads it whole and hands the text to the parser
 * with the file's folder, against which relative WAV paths are resolved. The parser works down
 * from the root to devices, streams and signals, and each level refuses unknown keys before it
 * reads values. A helper that finds a bad value throws an error naming its place in the text; the
 * parser's entry point catches it and returns false with the message. The caller's contents are
 * replaced only when everything has passed.
 */
#include "DeviceFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace hal {

using nlohmann::json;

// Sums the channels over the streams. For a parsed device the limits below keep this to 16 * 64 =
// 1024.
uint32_t SimDeviceSpec::inputChannels() const {
  uint32_t n = 0;
  for (const auto& s : inputs) n += s.channels;
  return n;
}

uint32_t SimDeviceSpec::outputChannels() const {
  uint32_t n = 0;
  for (const auto& s : outputs) n += s.channels;
  return n;
}

namespace {

constexpr uint32_t kMaxStreamChannels = 64;
constexpr size_t kMaxStreams = 16;
constexpr uint32_t kMaxFrames = 16384;
// Bounds the safety offsets as well as the latencies.
constexpr uint32_t kMaxLatency = 1000000;
// Impulse positions and periods, in frames: far beyond any run (190 years at
// 1.5 MHz), and small enough that arithmetic on frame indexes cannot overflow.
constexpr int64_t kMaxSignalFrames = int64_t(1) << 53;

// Not derived from std::exception, so parseDeviceFile needs a handler of its own for it.
struct ParseError {
  std::string message;
};

// Messages read like "devices[0].uid: is required". As it does not return, the code after a failed
// check can rely on the value being good.
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw ParseError{where + ": " + what}; }

// Called before an object's keys are read, for two reasons: a misspelt key gives an error instead
// of silently leaving a default in force, and a value that is no object is stopped here, before it
// is indexed by name.
void onlyKeys(const json& object, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!object.is_object()) fail(where, "must be an object");
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* k : allowed) known = known || item.key() == k;
    if (!known) fail(where, "unknown key \"" + item.key() + "\"");
  }
}

// The pattern of all these getters: an absent key gives the fallback, a key of the wrong type is
// an error. The contains() test has to come first, because operator[] on a const json must not be
// used with a missing key.
bool getBool(const json& o, const char* key, const std::string& where, bool fallback) {
  if (!o.contains(key)) return fallback;
  if (!o[key].is_boolean()) fail(where + "." + key, "must be true or false");
  return o[key].get<bool>();
}

std::string getString(const json& o, const char* key, const std::string& where, const std::string& fallback) {
  if (!o.contains(key)) return fallback;
  if (!o[key].is_string()) fail(where + "." + key, "must be a string");
  return o[key].get<std::string>();
}

// Whole numbers are accepted too, so 48000 and 48000.0 read the same. The fallback is returned
// without a check.
double getNumber(const json& o, const char* key, const std::string& where, double fallback) {
  if (!o.contains(key)) return fallback;
  if (!o[key].is_number()) fail(where + "." + key, "must be a number");
  double v = o[key].get<double>();
  if (!std::isfinite(v)) fail(where + "." + key, "must be finite");
  return v;
}

uint32_t getCount(const json& v, const std::string& where, uint32_t lo, uint32_t hi) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) fail(where, "must be a whole number");
  // A value above the int64_t range turns negative in this conversion, so it fails the lower
  // bound: 18446744073709551615 becomes -1. Both bounds are compared as int64_t, which holds every
  // uint32_t.
  const int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) fail(where, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  return static_cast<uint32_t>(n);
}

// Only a value from the file is checked against the range; the caller must pass a fallback that
// already lies within it.
uint32_t getCount(const json& o, const char* key, const std::string& where, uint32_t lo, uint32_t hi,
                  uint32_t fallback) {
  if (!o.contains(key)) return fallback;
  return getCount(o[key], where + "." + key, lo, hi);
}

// A whole number of frames from lo to hi (a JSON integer of either sign).
bool frameCount(const json& v, int64_t lo, int64_t hi, int64_t* out) {
  int64_t n = 0;
  // Large unsigned values are compared before the conversion. Converted first,
  // 18446744073709551615 would become -1 and pass as a valid negative position. This needs `hi` to
  // be 0 or more.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) return false;
    n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    return false;
  }
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

uint32_t fourCC(const std::string& text, const std::string& where) {
  // Counts bytes, so a character outside ASCII takes more than one of the four.
  if (text.size() != 4) fail(where, "must be a four-character code");
  return HAL_FOURCC(text[0], text[1], text[2], text[3]);
}

// Accepts a name from the table or a raw four-character code. The table is searched first, so
// "hdmi", itself four characters long, gives the table's constant. Any other text that is not four
// bytes long, the empty one included, is an error.
uint32_t transportType(const json& o, const std::string& where, uint32_t fallback) {
  if (!o.contains("transport")) return fallback;
  static const std::pair<const char*, uint32_t> names[] = {
      {"builtIn", kHalTransportBuiltIn}, {"usb", kHalTransportUSB},
      {"virtual", kHalTransportVirtual}, {"aggregate", kHalTransportAggregate},
      {"bluetooth", kHalTransportBluetooth}, {"hdmi", kHalTransportHDMI},
      {"displayPort", kHalTransportDisplayPort}, {"thunderbolt", kHalTransportThunderbolt},
      {"pci", kHalTransportPCI}, {"fireWire", kHalTransportFireWire},
      {"airPlay", kHalTransportAirPlay}, {"avb", kHalTransportAVB},
  };
  const std::string text = getString(o, "transport", where, "");
  for (const auto& [name, code] : names)
    if (text == name) return code;
  return fourCC(text, where + ".transport");
}

// Reads one signal. Except for "path", which matters to a wav signal alone, the keys are read and
// checked whatever the type is, so a bad "frequency" is an error even for silence. A missing
// "type" reads as "", matches no name and is refused.
HalSignal parseSignal(const json& s, const std::string& where, const std::string& baseFolder) {
  onlyKeys(s, where, {"type", "amplitude", "frequency", "phase", "position", "period", "seed", "path", "loop",
                      "samples", "sampleChannels", "channels"});
  HalSignal signal;
  const std::string type = getString(s, "type", where, "");
  static const std::pair<const char*, HalSignalKind> kinds[] = {
      {"silence", kHalSignalSilence}, {"sine", kHalSignalSine},   {"impulse", kHalSignalImpulse},
      {"noise", kHalSignalNoise},     {"ramp", kHalSignalRamp},   {"samples", kHalSignalSamples},
      {"wav", kHalSignalWav},
  };
  bool found = false;
  for (const auto& [name, kind] : kinds) {
    if (type == name) {
      signal.kind = kind;
      found = true;
    }
  }
  if (!found) fail(where + ".type", "must be one of silence, sine, impulse, noise, ramp, samples, wav");
  signal.amplitude = getNumber(s, "amplitude", where, 1.0);
  signal.frequency = getNumber(s, "frequency", where, 1000.0);
  if (signal.frequency < 0) fail(where + ".frequency", "must not be negative");
  signal.phase = getNumber(s, "phase", where, 0.0);
  if (s.contains("position") && !frameCount(s["position"], -kMaxSignalFrames, kMaxSignalFrames, &signal.position))
    fail(where + ".position", "must be a whole number within ±" + std::to_string(kMaxSignalFrames));
  if (s.contains("period") && !frameCount(s["period"], 0, kMaxSignalFrames, &signal.period))
    fail(where + ".period", "must be a whole number from 0 to " + std::to_string(kMaxSignalFrames));
  if (s.contains("seed")) {
    // The JSON reader stores a whole number without a minus sign as unsigned, so this one test
    // refuses negative numbers and fractions while keeping the full 64-bit range.
    if (!s["seed"].is_number_unsigned()) fail(where + ".seed", "must be a whole number, 0 or more");
    signal.seed = s["seed"].get<uint64_t>();
  }
  signal.loop = getBool(s, "loop", where, false);
  if (s.contains("samples")) {
    if (!s["samples"].is_array()) fail(where + ".samples", "must be a list of numbers");
    for (const auto& v : s["samples"]) {
      if (!v.is_number()) fail(where + ".samples", "must be a list of numbers");
      signal.samples.push_back(v.get<float>());
    }
  }
  // Samples are grouped into frames of this many values. A samples signal needs one complete
  // frame: with 2 sample channels a single value is refused, and so is an empty list, since the
  // smallest channel count is 1.
  signal.sampleChannels = getCount(s, "sampleChannels", where, 1, 256, 1);
  if (signal.kind == kHalSignalSamples && signal.samples.size() < signal.sampleChannels)
    fail(where + ".samples", "needs at least one frame");
  if (signal.kind == kHalSignalWav) {
    std::string path = getString(s, "path", where, "");
    if (path.empty()) fail(where + ".path", "is required for a wav signal");
    // An absolute path is kept as it is, and so is a relative one when no base folder is given.
    if (path[0] != '/' && !baseFolder.empty()) path = baseFolder + "/" + path;
    signal.path = path;
  }
  if (s.contains("channels")) {
    if (!s["channels"].is_array()) fail(where + ".channels", "must be a list of channel numbers");
    // Sets one bit per listed channel: [0, 3] adds 1 + 8 = 9, and a repeated number changes
    // nothing. The limit of 63 and the 64-bit 1 belong together, as shifting by 64 or more is
    // undefined.
    for (const auto& c : s["channels"]) signal.channelMask |= uint64_t(1) << getCount(c, where + ".channels", 0, 63);
  }
  return signal;
}

// Each entry is either a bare channel count or an object with more detail: [1, {"channels": 2,
// "terminal": "line"}] gives two streams with 3 channels in all. `terminal` is the side's default,
// used where an entry names none.
std::vector<SimStreamSpec> parseStreams(const json& side, const std::string& where, uint32_t terminal) {
  std::vector<SimStreamSpec> streams;
  if (!side.contains("streams")) fail(where, "needs \"streams\"");
  const json& list = side["streams"];
  if (!list.is_array() || list.empty() || list.size() > kMaxStreams)
    fail(where + ".streams", "must be a list of 1 to 16 streams");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + ".streams[" + std::to_string(i) + "]";
    SimStreamSpec s;
    s.terminal = terminal;
    if (list[i].is_object()) {
      onlyKeys(list[i], at, {"channels", "latency", "terminal"});
      if (!list[i].contains("channels")) fail(at, "needs \"channels\"");
      s.channels = getCount(list[i]["channels"], at + ".channels", 1, kMaxStreamChannels);
      s.latency = getCount(list[i], "latency", at, 0, kMaxLatency, 0);
      if (list[i].contains("terminal")) s.terminal = fourCC(getString(list[i], "terminal", at, ""), at + ".terminal");
    } else {
      s.channels = getCount(list[i], at, 1, kMaxStreamChannels);
    }
    streams.push_back(s);
  }
  return streams;
}

// The order of the steps matters: the streams are read before the signals, which are assigned per
// channel, the rates before the default of "sampleRateSettable", and the buffer range before the
// buffer size.
SimDeviceSpec parseDevice(const json& d, const std::string& where, const std::string& baseFolder) {
  onlyKeys(d, where, {"uid", "name", "manufacturer", "modelUID", "hidden", "transport", "input", "output",
                      "sampleRate", "sampleRates", "sampleRateSettable", "bufferFrameSize", "bufferFrameSizeRange",
                      "bufferFrameSizeSettable", "clockErrorPpm", "canBeDefault", "canBeDefaultSystem"});
  SimDeviceSpec spec;
  spec.uid = getString(d, "uid", where, "");
  if (spec.uid.empty()) fail(where + ".uid", "is required");
  spec.name = getString(d, "name", where, "");
  if (spec.name.empty()) fail(where + ".name", "is required");
  spec.manufacturer = getString(d, "manufacturer", where, spec.manufacturer);
  spec.modelUID = getString(d, "modelUID", where, spec.uid);
  spec.hidden = getBool(d, "hidden", where, false);
  spec.transport = transportType(d, where, kHalTransportBuiltIn);
  spec.canBeDefault = getBool(d, "canBeDefault", where, true);
  // Follows canBeDefault unless the file says otherwise, so turning that off turns off both.
  spec.canBeDefaultSystem = getBool(d, "canBeDefaultSystem", where, spec.canBeDefault);

  if (d.contains("input")) {
    const json& in = d["input"];
    const std::string at = where + ".input";
    onlyKeys(in, at, {"streams", "latency", "safetyOffset", "signal", "signals"});
    spec.inputs = parseStreams(in, at, kHalTerminalMicrophone);
    spec.inputLatency = getCount(in, "latency", at, 0, kMaxLatency, 0);
    spec.inputSafetyOffset = getCount(in, "safetyOffset", at, 0, kMaxLatency, 0);
    const uint32_t channels = spec.inputChannels();
    // One signal per channel, numbered across all streams of the side: streams [2, 1] give signals
    // 0 to 2. Channels that the file says nothing about keep the default HalSignal.
    spec.inputSignals.assign(channels, HalSignal{});
    if (in.contains("signal") && in.contains("signals")) fail(at, "has both \"signal\" and \"signals\"");
    if (in.contains("signal")) spec.inputSignals.assign(channels, parseSignal(in["signal"], at + ".signal", baseFolder));
    if (in.contains("signals")) {
      const json& list = in["signals"];
      // The list may be shorter than the channel count, and a null skips a channel; both leave the
      // default in place. A longer list is refused, as it would write past the end of
      // inputSignals.
      if (!list.is_array() || list.size() > channels) fail(at + ".signals", "must list at most one signal per channel");
      for (size_t c = 0; c < list.size(); ++c)
        if (!list[c].is_null())
          spec.inputSignals[c] = parseSignal(list[c], at + ".signals[" + std::to_string(c) + "]", baseFolder);
    }
  }
  if (d.contains("output")) {
    const json& out = d["output"];
    const std::string at = where + ".output";
    onlyKeys(out, at, {"streams", "latency", "safetyOffset"});
    spec.outputs = parseStreams(out, at, kHalTerminalSpeaker);
    spec.outputLatency = getCount(out, "latency", at, 0, kMaxLatency, 0);
    spec.outputSafetyOffset = getCount(out, "safetyOffset", at, 0, kMaxLatency, 0);
  }
  if (spec.inputs.empty() && spec.outputs.empty()) fail(where, "needs an \"input\" or an \"output\"");

  spec.sampleRate = getNumber(d, "sampleRate", where, 48000.0);
  if (spec.sampleRate < 1000 || spec.sampleRate > 768000) fail(where + ".sampleRate", "must be 1000 to 768000");
  if (d.contains("sampleRates")) {
    const json& list = d["sampleRates"];
    if (!list.is_array() || list.empty()) fail(where + ".sampleRates", "must be a list of rates");
    for (const auto& r : list) {
      if (!r.is_number() || r.get<double>() < 1000 || r.get<double>() > 768000)
        fail(where + ".sampleRates", "must hold rates of 1000 to 768000");
      spec.sampleRates.push_back(r.get<double>());
    }
    // unique removes only neighbouring duplicates, so the list must be sorted first: [48000,
    // 44100, 48000] becomes [44100, 48000].
    std::sort(spec.sampleRates.begin(), spec.sampleRates.end());
    spec.sampleRates.erase(std::unique(spec.sampleRates.begin(), spec.sampleRates.end()), spec.sampleRates.end());
  } else {
    spec.sampleRates = {spec.sampleRate};
  }
  // The check covers the default of 48000 too, so a device whose list lacks that rate must state
  // its "sampleRate".
  if (std::find(spec.sampleRates.begin(), spec.sampleRates.end(), spec.sampleRate) == spec.sampleRates.end())
    fail(where + ".sampleRate", "must be one of sampleRates");
  // Settable by default when there is a choice, judged after duplicates are gone: [48000, 48000]
  // leaves one rate and gives false.
  spec.sampleRateSettable = getBool(d, "sampleRateSettable", where, spec.sampleRates.size() > 1);

  if (d.contains("bufferFrameSizeRange")) {
    const json& r = d["bufferFrameSizeRange"];
    if (!r.is_array() || r.size() != 2) fail(where + ".bufferFrameSizeRange", "must be [minimum, maximum]");
    spec.bufferFrameSizeMin = getCount(r[0], where + ".bufferFrameSizeRange[0]", 1, kMaxFrames);
    spec.bufferFrameSizeMax = getCount(r[1], where + ".bufferFrameSizeRange[1]", 1, kMaxFrames);
    // Must come before the clamp below, whose result is undefined when the minimum is above the
    // maximum.
    if (spec.bufferFrameSizeMin > spec.bufferFrameSizeMax)
      fail(where + ".bufferFrameSizeRange", "minimum is above maximum");
  }
  // Without a stated size, 512 is moved into the range: a range of [1024, 4096] gives 1024 and
  // [64, 256] gives 256. A stated size is not moved but refused when it lies outside.
  spec.bufferFrameSize = getCount(d, "bufferFrameSize", where, 1, kMaxFrames,
                                  std::clamp<uint32_t>(512, spec.bufferFrameSizeMin, spec.bufferFrameSizeMax));
  if (spec.bufferFrameSize < spec.bufferFrameSizeMin || spec.bufferFrameSize > spec.bufferFrameSizeMax)
    fail(where + ".bufferFrameSize", "is outside bufferFrameSizeRange");
  spec.bufferFrameSizeSettable = getBool(d, "bufferFrameSizeSettable", where, true);
  spec.clockErrorPpm = getNumber(d, "clockErrorPpm", where, 0.0);
  if (std::fabs(spec.clockErrorPpm) > 10000) fail(where + ".clockErrorPpm", "must be within ±10000");
  return spec;
}

// "sim/devices.json" gives "sim", "/devices.json" gives "/" and "devices.json" gives ".". The
// result is never empty, so relative WAV paths in a loaded file are joined to a folder.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool parseDeviceFile(const std::string& text, const std::string& baseFolder, DeviceFileContents* out,
                     std::string* error) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    *error = std::string("device file is not valid JSON: ") + e.what();
    return false;
  } catch (const std::exception& e) {
    // Anything else the reader throws, such as a number beyond a double (1e888).
    *error = std::string("device file cannot be read: ") + e.what();
    return false;
  }
  // Results are gathered in a local object and moved to `out` at the end, so a failure halfway
  // leaves the caller's contents as they were. The second handler below takes what the JSON
  // library or the standard library throws.
  try {
    DeviceFileContents contents;
    onlyKeys(root, "device file", {"devices", "defaultInput", "defaultOutput"});
    if (!root.contains("devices") || !root["devices"].is_array()) fail("device file", "needs a \"devices\" list");
    std::set<std::string> uids;
    const json& list = root["devices"];
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string where = "devices[" + std::to_string(i) + "]";
      SimDeviceSpec spec = parseDevice(list[i], where, baseFolder);
      // insert() reports false in `second` when the UID is already in the set. Uniqueness lets the
      // default lookup below stop at its first match.
      if (!uids.insert(spec.uid).second) fail(where + ".uid", "\"" + spec.uid + "\" is used twice");
      contents.devices.push_back(std::move(spec));
    }
    contents.defaultInput = getString(root, "defaultInput", "device file", "");
    contents.defaultOutput = getString(root, "defaultOutput", "device file", "");
    // Checks a default by UID once all devices are known. An empty UID means that no default was
    // named and passes; otherwise the device must exist and have streams in the wanted direction.
    auto check = [&](const std::string& uid, bool input, const char* key) {
      if (uid.empty()) return;
      for (const auto& d : contents.devices) {
        if (d.uid == uid) {
          if ((input ? d.inputs : d.outputs).empty()) fail(key, "\"" + uid + "\" has no streams in that direction");
          return;
        }
      }
      fail(key, "no device has the UID \"" + uid + "\"");
    };
    check(contents.defaultInput, true, "defaultInput");
    check(contents.defaultOutput, false, "defaultOutput");
    *out = std::move(contents);
    return true;
  } catch (const ParseError& e) {
    *error = e.message;
    return false;
  } catch (const std::exception& e) {
    *error = std::string("device file: ") + e.what();
    return false;
  }
}

bool loadDeviceFile(const std::string& path, DeviceFileContents* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open device file '" + path + "'";
    return false;
  }
  std::stringstream text;
  // An empty file adds nothing to the stream, so the parser gets "" and reports it as invalid
  // JSON.
  text << in.rdbuf();
  return parseDeviceFile(text.str(), folderOf(path), out, error);
}

DeviceFileContents defaultDevices() {
  // Written in the device file's own format, so that the default set is read
  // exactly as a file would be (platform/DEVICES.md).
  static const char* const kDefaults = R"({
    "defaultInput": "hal.sim.builtin-microphone",
    "defaultOutput": "hal.sim.builtin-output",
    "devices": [
      {"uid": "hal.sim.builtin-microphone", "name": "Built-in Microphone", "transport": "builtIn",
       "sampleRates": [44100, 48000],
       "input": {"streams": [1], "latency": 24, "safetyOffset": 16}},
      {"uid": "hal.sim.builtin-output", "name": "Built-in Output", "transport": "builtIn",
       "sampleRates": [44100, 48000],
       "output": {"streams": [2], "latency": 32, "safetyOffset": 16}},
      {"uid": "hal.sim.usb-interface", "name": "USB Audio Interface", "transport": "usb",
       "sampleRates": [44100, 48000, 88200, 96000],
       "input": {"streams": [{"channels": 2, "terminal": "line"}], "latency": 40, "safetyOffset": 24},
       "output": {"streams": [{"channels": 2, "terminal": "line"}], "latency": 40, "safetyOffset": 24}}
    ]})";
  // If the text above were refused, `contents` would stay empty and the error text would be
  // dropped, so an edit must keep to the parser's rules: unique UIDs, defaults that name a listed
  // device with streams in that direction, and 48000 among the rates of a device that states no
  // "sampleRate". The base folder is empty because no WAV path is used.
  DeviceFileContents contents;
  std::string error;
  parseDeviceFile(kDefaults, "", &contents, &error);
  return contents;
}

}  // namespace hal
